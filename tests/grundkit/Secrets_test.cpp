// The one masking rule for logs and printed settings.

#include "Secrets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

TEST(Secrets, KeysNamedLikeSecretsAndBranchesOfKeyMaterial)
{
    struct Case {
        const char* path;
        bool secret;
    } cases[] = {
        {"password", true},
        {"mqtt/Password", true},
        {"tls/privateKeyPassword", true},
        {"ftp/pwd", true},
        {"PASS", true},
        {"x/secret", true},
        {"oauth/clientSecrets", true},
        {"api/token", true},
        {"api/accessTokens", true},
        {"sam/unlockKey", true},
        {"keys/0", true},                 // below a branch of key material
        {"sam/keys/3/value", true},
        {"mqtt/password/0", true},
        {"username", false},
        {"url", false},
        {"keepAliveSec", false},
        {"log/payload", false},
        {"tls/keyStore", false},          // a file name
        {"keyboard", false},
        {"tokenizer", false},
        {"passenger/count", false},
        {"", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Secrets::isSecretPath(k.path), k.secret) << k.path;
}

TEST(Secrets, PayloadsForTheLog)
{
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    struct Case {
        std::string payload;
        std::string shown;
    } cases[] = {
        {R"({"a": 1})", R"({"a":1})"},
        {R"({"password": "pw", "user": "u"})", R"({"password":"********","user":"u"})"},
        // Empty and null show only that nothing is set.
        {R"({"password": "", "token": null})", R"({"password":"","token":null})"},
        {R"({"keys": [{"v": "00AA"}], "n": {"unlockKey": 7}})", R"({"keys":"********","n":{"unlockKey":"********"}})"},
        {R"([{"Token": 5}, "x"])", R"([{"Token":"********"},"x"])"},
        {R"("bare")", R"("bare")"},
        // The texts of failure answers: an RPC reply and an error-topic answer.
        {R"({"completed": false, "error": {"description": "x", "n": 3}, "data": "d"})",
         R"({"completed":false,"data":"d","error":{"description":"<hidden>","n":3}})"},
        {R"({"command": "a/set", "error": "bad x"})", R"({"command":"a/set","error":"<hidden>"})"},
        {R"({"completed": true, "error": "kept"})", R"({"completed":true,"error":"kept"})"},
        {"", ""},
        // Not JSON: a cut-off object, plain text, too deep to walk. Only the length shows.
        {R"({"password": "abc")", "<18 bytes, not shown>"},
        {"s3cret", "<6 bytes, not shown>"},
        {deep, "<130 bytes, not shown>"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Secrets::maskedPayload(k.payload), k.shown) << k.payload;

    // Failure texts, which may quote a request, are hidden in log forms only; the value
    // itself is left alone.
    const nlohmann::json v = {{"pwd", "x"}, {"n", {{"exception", "last read: 'x'"}}}};
    EXPECT_EQ(Secrets::masked(v), (nlohmann::json{{"pwd", "********"}, {"n", {{"exception", "last read: 'x'"}}}}));
    EXPECT_EQ(Secrets::forLog(v), (nlohmann::json{{"pwd", "********"}, {"n", {{"exception", "<hidden>"}}}}));
    EXPECT_EQ(v["pwd"], "x");
}

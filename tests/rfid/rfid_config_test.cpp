// RFID::Config: the "rfid" section's defaults, the shallow update from the file, the typed
// reads with the JSON library's errors, and the setters (whose printout hides credentials).
#include "rfid/Config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using RFID::Config;
using nlohmann::json;

namespace {

// Runs f and returns the text of the JSON exception it throws ("" when it throws none).
std::string failure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(RfidConfig, DefaultsAreTheWholeSection)
{
    const json expected = json::parse(R"({
        "device": "/dev/rfid", "baudrate": 115200, "tagTypes": {"highFreq": 1, "lowFreq": 0},
        "samCheckMsec": 600000, "samEnabled": true, "samKeyStorePath": "./keystore",
        "firmwarePath": ".", "initReTries": 0,
        "cardTypes": {"ultralight": ["VornLUC", "VornLUCv2"],
                      "desfire": {"A9C002": "VornDESv2", "A9C003": "VornDESv3", "A9C004": "VornDESv4"}},
        "samServer": {"broker": "", "username": "", "password": "",
                      "topics": ["vorn/rfid", "vorn/+/rfid", "vorn/+/+/rfid"]},
        "hsm": {"host": "", "user": "", "pass": "", "path": "", "mode": "passive", "template": "",
                "cert": "", "verbose": false, "verifyPeer": true, "verifyHost": true, "useTLS": false}})");
    const Config config;
    EXPECT_EQ(config.toJson(), expected);

    EXPECT_EQ(config.device(), "/dev/rfid");
    EXPECT_EQ(config.baudrate(), 115200u);
    EXPECT_EQ(config.tagTypesHF(), 1u);
    EXPECT_EQ(config.tagTypesLF(), 0u);
    EXPECT_EQ(config.samCheckPeriod(), 600000u);
    EXPECT_TRUE(config.samEnabled());
    EXPECT_EQ(config.samKeyStorePath(), "./keystore");
    EXPECT_EQ(config.firmwarePath(), ".");
    EXPECT_EQ(config.initReTries(), 0);
    EXPECT_EQ(config.ultralightCardTemplates(), (std::vector<std::string>{"VornLUC", "VornLUCv2"}));
    EXPECT_EQ(config.desfireCardTemplates(),
              (std::map<int, std::string>{{0xA9C002, "VornDESv2"}, {0xA9C003, "VornDESv3"}, {0xA9C004, "VornDESv4"}}));
    const auto server = config.samServer();
    EXPECT_EQ(server.broker, "");
    EXPECT_EQ(server.topics, (std::vector<std::string>{"vorn/rfid", "vorn/+/rfid", "vorn/+/+/rfid"}));
    const auto hsm = config.hsm();
    EXPECT_EQ(hsm.mode, "passive");
    EXPECT_EQ(hsm.templateName, "");
    EXPECT_FALSE(hsm.verbose);
    EXPECT_TRUE(hsm.verifyPeer);
    EXPECT_TRUE(hsm.verifyHost);
    EXPECT_FALSE(hsm.useTLS);

    // The file's section over the defaults: what it gives wins, the rest stays.
    const Config fromFile(json{{"device", "/dev/ttyACM0"}});
    json changed = expected;
    changed["device"] = "/dev/ttyACM0";
    EXPECT_EQ(fromFile.toJson(), changed);
}

TEST(RfidConfig, FileObjectsReplaceDefaultsWholeAndNothingIsReadPastAMissingKey)
{
    const Config config(json::parse(R"({
        "tagTypes": {"highFreq": 3},
        "samServer": {"broker": "tcp://sams:1883"},
        "hsm": {"host": "keys"},
        "cardTypes": {"desfire": {}},
        "extra": {"kept": [1, 2]}})"));
    EXPECT_EQ(config.toJson()["tagTypes"], json({{"highFreq", 3}}));
    EXPECT_EQ(config.toJson()["extra"], json({{"kept", {1, 2}}}));
    EXPECT_EQ(config.tagTypesHF(), 3u);

    // A key the file's object lacks is an error that names it, never a default or a read past.
    const struct {
        const char* what;
        std::function<void()> read;
        const char* key;
    } missing[] = {
        {"tagTypesLF", [&] { config.tagTypesLF(); }, "'lowFreq'"},
        {"samServer", [&] { config.samServer(); }, "'username'"},
        {"hsm", [&] { config.hsm(); }, "'user'"},
        {"ultralight", [&] { config.ultralightCardTemplates(); }, "'ultralight'"},
    };
    for (const auto& m : missing) {
        const std::string text = failure(m.read);
        EXPECT_NE(text.find(m.key), std::string::npos) << m.what << ": " << text;
        EXPECT_NE(text.find("[json.exception.out_of_range.403]"), std::string::npos) << m.what << ": " << text;
    }
    EXPECT_TRUE(config.desfireCardTemplates().empty());

    // A nested key read through a value that is no object.
    const Config flat(json{{"tagTypes", 5}});
    EXPECT_TRUE(endsWith(failure([&] { flat.tagTypesHF(); }), "cannot use operator[] with a string argument with number"));

    // The section itself must be an object.
    for (const json& bad : {json::array(), json("rfid"), json()}) {
        const std::string text = failure([&] { Config c(bad); });
        EXPECT_TRUE(endsWith(text, "cannot use update() with " + std::string(bad.type_name()))) << text;
    }
}

TEST(RfidConfig, TypedReadsConvertOrFailWithTheLibrarysTypeError)
{
    const struct {
        json value;
        unsigned int expected;
        const char* error; // tail of the exception text; empty: no exception
    } baud[] = {
        {9600, 9600, ""},
        {9600.7, 9600, ""},
        {true, 1, ""},
        {"9600", 0, "type must be number, but is string"},
        {json(), 0, "type must be number, but is null"},
        {json::array({9600}), 0, "type must be number, but is array"},
    };
    for (const auto& c : baud) {
        const Config config(json{{"baudrate", c.value}});
        unsigned int got = 0;
        const std::string text = failure([&] { got = config.baudrate(); });
        if (*c.error) {
            EXPECT_TRUE(endsWith(text, c.error)) << c.value.dump() << ": " << text;
            EXPECT_NE(text.find("type_error.302"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "") << c.value.dump();
            EXPECT_EQ(got, c.expected) << c.value.dump();
        }
    }

    // Flags take booleans only, strings take strings only.
    const struct {
        json section;
        std::function<void(const Config&)> read;
        const char* error;
    } strict[] = {
        {{{"samEnabled", 1}}, [](const Config& c) { c.samEnabled(); }, "type must be boolean, but is number"},
        {{{"samEnabled", "true"}}, [](const Config& c) { c.samEnabled(); }, "type must be boolean, but is string"},
        {{{"hsm", {{"host", ""}, {"user", ""}, {"pass", ""}, {"path", ""}, {"mode", ""}, {"template", ""},
                   {"cert", ""}, {"verbose", 0}, {"verifyPeer", true}, {"verifyHost", true}, {"useTLS", false}}}},
         [](const Config& c) { c.hsm(); }, "type must be boolean, but is number"},
        {{{"device", 5}}, [](const Config& c) { c.device(); }, "type must be string, but is number"},
        {{{"initReTries", "-1"}}, [](const Config& c) { c.initReTries(); }, "type must be number, but is string"},
        {{{"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", {"a", 1}}}}},
         [](const Config& c) { c.samServer(); }, "type must be string, but is number"},
    };
    for (const auto& c : strict) {
        const Config config(c.section);
        const std::string text = failure([&] { c.read(config); });
        EXPECT_TRUE(endsWith(text, c.error)) << c.section.dump() << ": " << text;
    }
    EXPECT_EQ(Config(json{{"initReTries", -1}}).initReTries(), -1);
}

TEST(RfidConfig, CardTypeTables)
{
    const auto ultralight = [](const json& value) {
        return Config(json{{"cardTypes", {{"ultralight", value}, {"desfire", json()}}}}).ultralightCardTemplates();
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(ultralight("VornLUC"), Names{"VornLUC"});
    EXPECT_EQ(ultralight(json::array({"UrbiLUCv1", "VornLUC"})), (Names{"UrbiLUCv1", "VornLUC"}));
    for (const json& other : {json(), json::object(), json(5), json(true), json::array()})
        EXPECT_EQ(ultralight(other), Names{}) << other.dump();
    EXPECT_TRUE(endsWith(failure([&] { ultralight(json::array({"VornLUC", 5})); }), "type must be string, but is number"));

    const auto desfire = [](const json& value) {
        return Config(json{{"cardTypes", {{"ultralight", json()}, {"desfire", value}}}}).desfireCardTemplates();
    };
    using Table = std::map<int, std::string>;
    EXPECT_EQ(desfire({{"a9c002", "lower"}}), (Table{{0xA9C002, "lower"}}));
    EXPECT_EQ(desfire({{"A9C002", "upper"}}), (Table{{0xA9C002, "upper"}}));
    EXPECT_EQ(desfire({{"Vorn", "x"}}), (Table{{0, "x"}}));
    // Two names for one AID: the later in byte order wins ('a' sorts after 'A', "A9..." after "00...").
    EXPECT_EQ(desfire({{"a9c002", "lower"}, {"A9C002", "upper"}}), (Table{{0xA9C002, "lower"}}));
    EXPECT_EQ(desfire({{"A9C002", "plain"}, {"00A9C002", "padded"}}), (Table{{0xA9C002, "plain"}}));
    EXPECT_EQ(desfire(json()), Table{});
    EXPECT_TRUE(endsWith(failure([&] { desfire({{"A9C002", 7}}); }), "type must be string, but is number"));
}

TEST(RfidConfig, SettersChangeMemoryAndPrintTheSectionWithCredentialsMasked)
{
    Config config(json::parse(R"({"samServer": {"broker": "b", "username": "u", "password": "s3cret",
                                                "topics": []},
                                  "hsm": {"host": "h", "user": "u", "pass": "ftp-pw", "path": "", "mode": "",
                                          "template": "", "cert": "", "verbose": false, "verifyPeer": true,
                                          "verifyHost": true, "useTLS": false}})"));

    testing::internal::CaptureStdout();
    config.setDesfireCardTemplates({{0xA9C002, "VornDESv9"}, {0x000001, "NDC"}});
    config.setUltralightCardTemplates({});
    const std::string printed = testing::internal::GetCapturedStdout();

    // Members named by six upper-case digits, in ascending AID order, one printout each.
    EXPECT_EQ(config.toJson()["cardTypes"]["desfire"]["A9C002"], "VornDESv9");
    EXPECT_EQ(config.toJson()["cardTypes"]["desfire"]["000001"], "NDC");
    EXPECT_EQ(config.desfireCardTemplates().at(0xA9C002), "VornDESv9");
    EXPECT_EQ(config.desfireCardTemplates().at(0xA9C003), "VornDESv3");
    EXPECT_TRUE(config.toJson()["cardTypes"]["ultralight"].is_null());
    EXPECT_TRUE(config.ultralightCardTemplates().empty());

    json shown = config.toJson();
    shown["samServer"]["password"] = "********";
    shown["hsm"]["pass"] = "********";
    json first = shown;
    first["cardTypes"]["desfire"]["A9C002"] = "VornDESv2";
    first["cardTypes"]["ultralight"] = {"VornLUC", "VornLUCv2"};
    json second = shown;
    second["cardTypes"]["ultralight"] = {"VornLUC", "VornLUCv2"};
    EXPECT_EQ(printed, first.dump() + "\n" + second.dump() + "\n" + shown.dump() + "\n");
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
    EXPECT_EQ(printed.find("ftp-pw"), std::string::npos);
    // Memory keeps the credentials.
    EXPECT_EQ(config.samServer().password, "s3cret");
    EXPECT_EQ(config.hsm().pass, "ftp-pw");

    // Empty credentials print as they are; the mask reaches any depth.
    EXPECT_EQ(Config::masked(json::parse(R"({"a": [{"pass": "x"}], "password": "", "pass": null})")),
              json::parse(R"({"a": [{"pass": "********"}], "password": "", "pass": null})"));
}

TEST(RfidConfig, ScalarAndObjectSetters)
{
    Config config(json{{"tagTypes", {{"highFreq", 3}}}});
    config.setDevice("/dev/ttyUSB1");
    config.setBaudrate(9600);
    config.setTagTypesLF(2);
    config.setSamCheckPeriod(0);
    config.setSamEnabled(false);
    config.setInitReTries(-1);
    config.setFirmwarePath("/fw");
    config.setSamKeyStorePath("/ks");
    config.setSamServer({"tcp://x", "user", "pw", {}, {"getKUCEntry"}, "/srv/sam"});
    EXPECT_EQ(config.device(), "/dev/ttyUSB1");
    EXPECT_EQ(config.baudrate(), 9600u);
    EXPECT_EQ(config.tagTypesHF(), 3u);
    EXPECT_EQ(config.tagTypesLF(), 2u);
    EXPECT_EQ(config.samCheckPeriod(), 0u);
    EXPECT_FALSE(config.samEnabled());
    EXPECT_EQ(config.initReTries(), -1);
    EXPECT_EQ(config.firmwarePath(), "/fw");
    EXPECT_EQ(config.samKeyStorePath(), "/ks");
    EXPECT_EQ(config.toJson()["samServer"],
              json({{"broker", "tcp://x"}, {"username", "user"}, {"password", "pw"}, {"topics", json::array()},
                    {"serveCommands", {"getKUCEntry"}}, {"dataDir", "/srv/sam"}}));
    EXPECT_EQ(config.samServer().serveCommands, std::vector<std::string>{"getKUCEntry"});
    EXPECT_EQ(config.samServer().dataDir, "/srv/sam");
    EXPECT_TRUE(config.samServer().topics.empty());
    EXPECT_TRUE(config.toJson()["baudrate"].is_number_unsigned());
    EXPECT_TRUE(config.toJson()["initReTries"].is_number_integer());

    // A setter whose path runs through a value that is no object fails as a read does.
    Config flat(json{{"tagTypes", "none"}});
    EXPECT_TRUE(endsWith(failure([&] { flat.setTagTypesHF(1); }), "cannot use operator[] with a string argument with string"));
    // fromJson lays a section over the present content without the defaults.
    EXPECT_EQ(config.fromJson(json{{"device", "/dev/x"}}).device(), "/dev/x");
    EXPECT_EQ(config.baudrate(), 9600u);
}

TEST(RfidConfig, LenderSettingsHaveDefaultsWhenLeftOutAndAreCheckedWhenGiven)
{
    const json connection = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
    const auto withServer = [&](const json& extra) {
        json server = connection;
        server.update(extra);
        return Config(json{{"samServer", server}});
    };

    const auto absent = withServer(json::object()).samServer();
    EXPECT_EQ(absent.serveCommands, Config::defaultServeCommands());
    EXPECT_EQ(absent.dataDir, "samdata");
    EXPECT_EQ(Config().samServer().dataDir, "samdata");
    for (const char* name : {"unlock", "personalize", "enable", "disable", "getKUCEntry", "changeKeyPICC", "verifyMac",
                             "getSAMbalance", "onlineAuth"}) {
        const auto& all = Config::defaultServeCommands();
        EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
    }
    EXPECT_EQ(withServer(json::object()).check(), "");

    const auto given = withServer({{"serveCommands", {"getKUCEntry", "generateMac"}}, {"dataDir", ""}}).samServer();
    EXPECT_EQ(given.serveCommands, (std::vector<std::string>{"getKUCEntry", "generateMac"}));
    EXPECT_EQ(given.dataDir, "");
    EXPECT_TRUE(withServer({{"serveCommands", json::array()}}).samServer().serveCommands.empty());

    const struct {
        json extra;
        const char* check;
    } bad[] = {
        {{{"serveCommands", "getKUCEntry"}}, "rfid.samServer.serveCommands: type must be array, but is string"},
        {{{"serveCommands", {"getKUCEntry", 3}}}, "rfid.samServer.serveCommands[1]: type must be string, but is number"},
        {{{"dataDir", json()}}, "rfid.samServer.dataDir: type must be string, but is null"},
    };
    for (const auto& c : bad) {
        const Config config = withServer(c.extra);
        EXPECT_EQ(config.check(), c.check);
        EXPECT_NE(failure([&] { config.samServer(); }).find("type must be"), std::string::npos) << c.extra.dump();
    }
}

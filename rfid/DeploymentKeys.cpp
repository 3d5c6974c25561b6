/*
 * Turns a JSON file of key material into one DeploymentKeys value and keeps a copy for the whole
 * process. read sets the defaults first, then overlays each member that passes its type and length
 * test, so a bad member costs only itself. load runs read, hands the store cipher key to KeyStore
 * and keeps the result; current returns the kept copy and calls load when there is none yet.
 */
#include "rfid/DeploymentKeys.h"

#include "rfid/KeyStore.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace RFID {

namespace {

using json = nlohmann::json;

// Hex text of exactly one of the given byte lengths; nothing otherwise. The text itself is
// never part of a message.
std::optional<NFC::Bytes> hexOfLength(const json& value, std::initializer_list<size_t> lengths)
{
    // Tested before get, which would throw the JSON library's type error for a non-string; the
    // catch below covers only std::invalid_argument.
    if (!value.is_string()) return std::nullopt;
    try {
        NFC::Bytes bytes = String::fromHex(value.get<std::string>());
        // Lengths count bytes, not digits: {16, 24} accepts 32 or 48 digits, while 40 digits give
        // 20 bytes and end in nullopt.
        for (size_t n : lengths)
            if (bytes.size() == n) return bytes;
    } catch (const std::invalid_argument&) {
    }
    return std::nullopt;
}

// Takes only the member's name and the expected form, so a caller has no parameter through which a
// key value could reach the log.
void invalid(const std::string& member, const char* expected)
{
    Log::error("[DeploymentKeys] ERROR: \"%s\" must be %s; ignored", member.c_str(), expected);
}

std::optional<int> byteNumber(const json& value)
{
    if (!value.is_number_integer()) return std::nullopt;
    // The range is tested at 64 bits, before narrowing: 4294967296 cast to int first could turn
    // into 0 and pass as a valid number.
    const int64_t n = value.get<int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    return static_cast<int>(n);
}

// All or nothing: the first bad element discards the whole table. An empty array is valid and
// gives an empty table, which is not the same result as nullopt.
std::optional<std::vector<DeploymentKeys::UnlockKey>> unlockTable(const json& value)
{
    if (!value.is_array()) {
        invalid("unlockKeys", "an array of {\"name\", \"entry\", \"version\", \"key\"}");
        return std::nullopt;
    }
    std::vector<DeploymentKeys::UnlockKey> table;
    for (size_t i = 0; i < value.size(); ++i) {
        const json& element = value[i];
        const std::string where = String::format("unlockKeys[%zu]", i);
        if (!element.is_object()) {
            invalid(where, "an object");
            return std::nullopt;
        }
        DeploymentKeys::UnlockKey key;
        auto member = [&](const char* name) -> const json& {
            // Stands in for every missing member. It is null, so it fails the type tests like a
            // wrong value would, and static because the lambda returns a reference to it.
            static const json none;
            auto it = element.find(name);
            return it == element.end() ? none : *it;
        };
        // The name becomes a key identifier in the key cache file, one CSV line per key.
        if (!member("name").is_string() || member("name").get<std::string>().empty() ||
            member("name").get<std::string>().find_first_of(":\r\n") != std::string::npos) {
            invalid(where + ".name", "a non-empty text without ':' or line breaks");
            return std::nullopt;
        }
        key.name = member("name").get<std::string>();
        const auto entry = byteNumber(member("entry"));
        const auto version = byteNumber(member("version"));
        const auto bytes = hexOfLength(member("key"), {16, 24});
        // All three results are tested before returning, so one run logs every bad member among
        // them.
        if (!entry) invalid(where + ".entry", "a number from 0 to 255");
        if (!version) invalid(where + ".version", "a number from 0 to 255");
        if (!bytes) invalid(where + ".key", "32 or 48 hexadecimal digits");
        if (!entry || !version || !bytes) return std::nullopt;
        key.entry = *entry;
        key.version = *version;
        key.key = *bytes;
        table.push_back(std::move(key));
    }
    return table;
}

// Guards kept, which stays empty until a load has finished.
std::mutex keptMutex;
std::optional<DeploymentKeys> kept;

} // namespace

DeploymentKeys DeploymentKeys::read(const std::string& path)
{
    DeploymentKeys keys;
    keys.storeCipherKey = KeyStore::defaultSecret();
    keys.samFactoryKey = NFC::Bytes(16, 0x00);

    json doc = json::object();
    if (!Utils::fileExists(path)) {
        Log::info("[DeploymentKeys] No deployment keys file '%s': defaults apply", path.c_str());
    } else {
        const std::vector<char> content = Utils::readFile(path);
        // Parsed without exceptions: a parse error's text would quote the file.
        doc = json::parse(content.begin(), content.end(), nullptr, false);
        // With exceptions off, a syntax error yields a discarded value; valid JSON such as [1] is
        // refused here too. Both become an empty object, so the lookups below find nothing and the
        // defaults stand.
        if (doc.is_discarded() || !doc.is_object()) {
            Log::error("[DeploymentKeys] ERROR: '%s' is not a JSON object; defaults apply", path.c_str());
            doc = json::object();
        }
    }

    if (auto it = doc.find("storeCipherKey"); it != doc.end()) {
        if (auto bytes = hexOfLength(*it, {24}))
            keys.storeCipherKey = *bytes;
        else
            invalid("storeCipherKey", "48 hexadecimal digits");
    }
    // Tells an accepted table from an absent or refused one; an accepted "[]" therefore does not
    // produce the log line below.
    bool haveTable = false;
    if (auto it = doc.find("unlockKeys"); it != doc.end()) {
        if (auto table = unlockTable(*it)) {
            keys.unlockKeys = std::move(*table);
            haveTable = true;
        }
    }
    if (!haveTable) Log::info("[DeploymentKeys] No \"unlockKeys\": the built-in unlock key table is empty");
    if (auto it = doc.find("samFactoryKey"); it != doc.end()) {
        if (auto bytes = hexOfLength(*it, {16}))
            keys.samFactoryKey = *bytes;
        else
            invalid("samFactoryKey", "32 hexadecimal digits");
    }
    if (auto it = doc.find("dumpPasswordSha256"); it != doc.end()) {
        if (auto bytes = hexOfLength(*it, {32}))
            keys.dumpPasswordSha256 = *bytes;
        else
            invalid("dumpPasswordSha256", "64 hexadecimal digits");
    }
    if (auto it = doc.find("ndcCardMasterKey"); it != doc.end()) {
        if (auto bytes = hexOfLength(*it, {16}))
            keys.ndcCardMasterKey = *bytes;
        else
            invalid("ndcCardMasterKey", "32 hexadecimal digits");
    }
    return keys;
}

DeploymentKeys DeploymentKeys::load(const std::string& path)
{
    // The file is read before the lock is taken. The cipher key and the kept copy are then set
    // under one lock, so a thread that gets the copy from current knows the key store already has
    // its secret.
    DeploymentKeys keys = read(path);
    std::lock_guard<std::mutex> lock(keptMutex);
    KeyStore::setSecret(keys.storeCipherKey);
    kept = keys;
    return keys;
}

DeploymentKeys DeploymentKeys::current()
{
    {
        // The inner block releases the mutex before load takes it again; std::mutex is not
        // recursive, so holding it would deadlock. Two first callers may therefore both read the
        // file, and the later one to lock sets the kept copy.
        std::lock_guard<std::mutex> lock(keptMutex);
        if (kept) return *kept;
    }
    return load();
}

} // namespace RFID

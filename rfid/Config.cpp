/*
 * Keeps the RFID settings as one JSON object, laid over built-in defaults, and reads each value
 * from it when asked. The defaults do double duty: check() takes them as the schema for keys and
 * types. Neither the constructor nor the setters check anything, so a caller that wants a readable
 * message runs check() before the getters, which throw on a missing key or a wrong type. Setters
 * write into the same object, so the getters see the change at once.
 */
#include "rfid/Config.h"

#include "Secrets.h"
#include "String.h"

#include <algorithm>
#include <iostream>

namespace RFID {

using nlohmann::json;

namespace {

// A member that must be there: a missing key throws the library's out-of-range error naming
// it, a parent that is not an object the type error of operator[] ("cannot use operator[]
// with a string argument with ..."). Never reads past a missing key.
const json& member(const json& parent, const char* key)
{
    if (parent.is_object())
        return parent.at(key);
    return parent[key]; // the const operator[] throws for anything but an object
}

// Both levels must be there; the exception names the one that is missing.
const json& member(const json& parent, const char* key, const char* inner)
{
    return member(member(parent, key), inner);
}

} // namespace

Config::Config() { defaults(); }

// The merge goes one level deep: a top-level key in the section replaces the default whole. With
// {"tagTypes": {"highFreq": 3}} the default lowFreq is gone, check() reports it missing and
// tagTypesLF() throws. A section that is not an object throws here.
Config::Config(const json& section)
{
    defaults();
    m_json.update(section);
}

// Each key set here is also one that check() demands, and the type of its value is the type
// demanded. A key that may be left out therefore does not belong here; serveCommands and dataDir
// get their defaults in samServer() instead.
void Config::defaults()
{
    m_json["device"] = "/dev/rfid";
    m_json["baudrate"] = 115200;
    m_json["tagTypes"] = {{"highFreq", 1}, {"lowFreq", 0}};
    m_json["samCheckMsec"] = 600000;
    m_json["samEnabled"] = true;
    m_json["samKeyStorePath"] = "./keystore";
    m_json["firmwarePath"] = ".";
    m_json["initReTries"] = 0;
    m_json["cardTypes"] = {
        {"ultralight", json::array({"VornLUC", "VornLUCv2"})},
        {"desfire", {{"A9C002", "VornDESv2"}, {"A9C003", "VornDESv3"}, {"A9C004", "VornDESv4"}}},
    };
    m_json["samServer"] = {
        {"broker", ""},
        {"username", ""},
        {"password", ""},
        {"topics", json::array({"vorn/rfid", "vorn/+/rfid", "vorn/+/+/rfid"})},
    };
    m_json["hsm"] = {
        {"host", ""},      {"user", ""},         {"pass", ""},         {"path", ""},
        {"mode", "passive"}, {"template", ""},   {"cert", ""},         {"verbose", false},
        {"verifyPeer", true}, {"verifyHost", true}, {"useTLS", false},
    };
}

// Merges over the present values, not over fresh defaults: top-level keys missing from the section
// keep what they hold now, and those given are replaced whole.
Config& Config::fromJson(const json& section)
{
    m_json.update(section);
    return *this;
}

json Config::masked(const json& value)
{
    // The one rule for secrets in what is shown, shared with the settings of both daemons.
    return Secrets::masked(value);
}

namespace {

// At the root the path is empty and no dot is put in front.
std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// With the path "rfid.baudrate" and a text value this gives "rfid.baudrate: type must be number,
// but is string".
std::string mustBe(const std::string& path, const char* type, const json& value)
{
    return path + ": type must be " + type + ", but is " + value.type_name();
}

// Each element (or member value) must be a string.
std::string stringsOnly(const json& value, const std::string& path)
{
    if (value.is_object()) {
        for (const auto& [key, element] : value.items())
            if (!element.is_string())
                return mustBe(path + "." + key, "string", element);
        return {};
    }
    // A null has no elements and passes, which check() relies on for a null desfire table and null
    // topics. A number as the second topic is reported at "topics[1]".
    size_t i = 0;
    for (const auto& element : value) {
        if (!element.is_string())
            return mustBe(path + "[" + std::to_string(i) + "]", "string", element);
        ++i;
    }
    return {};
}

// Goes by the schema's keys, so extra keys in the value pass unnoticed, and stops at the first
// failure. An empty text means no failure. Two paths are carried along: path has the caller's
// prefix and is for messages, relative starts at the root of the schema and is matched against
// free.
std::string walk(const json& schema, const json& value, const std::string& path, const std::string& relative,
                 const std::vector<std::string>& free)
{
    if (!value.is_object())
        return mustBe(path, "object", value);
    for (const auto& [key, def] : schema.items()) {
        const std::string at = join(path, key);
        const std::string rel = join(relative, key);
        const auto it = value.find(key);
        // Stands before the test for free keys: a free key may hold anything, but it must be
        // there.
        if (it == value.end())
            return at + " missing";
        if (std::find(free.begin(), free.end(), rel) != free.end())
            continue;
        const json& v = *it;
        if (def.is_string() && !v.is_string())
            return mustBe(at, "string", v);
        if (def.is_boolean() && !v.is_boolean())
            return mustBe(at, "boolean", v);
        // A boolean passes for a number, as the library converts it when a getter asks for an int:
        // true reads as 1.
        if (def.is_number() && !v.is_number() && !v.is_boolean())
            return mustBe(at, "number", v);
        // The recursion also reports a value that is not an object, so this needs no type test of
        // its own.
        if (def.is_object()) {
            std::string inner = walk(def, v, at, rel, free);
            if (!inner.empty())
                return inner;
        }
    }
    return {};
}

} // namespace

std::string Config::checkAgainst(const json& schema, const json& value, const std::string& path,
                                 const std::vector<std::string>& free)
{
    // The relative path starts empty, so entries in free are written without the caller's prefix.
    return walk(schema, value, path, "", free);
}

std::string Config::check(const std::string& path) const
{
    // The tables of card formats and the SAM server's topics are free in their members; what
    // their accessors refuse is checked below.
    std::string failure = checkAgainst(Config().toJson(), m_json, path,
                                       {"cardTypes.ultralight", "cardTypes.desfire", "samServer.topics"});
    if (!failure.empty())
        return failure;
    // The const operator[] must not meet a missing key. The walk above has proved that cardTypes,
    // samServer and the members read here exist, so these lookups have to stay behind it.
    const json& ultralight = m_json["cardTypes"]["ultralight"];
    // Other types are let through, because ultralightCardTemplates() reads a single string as one
    // name and anything else as an empty list.
    if (ultralight.is_array() && !(failure = stringsOnly(ultralight, path + ".cardTypes.ultralight")).empty())
        return failure;
    const json& desfire = m_json["cardTypes"]["desfire"];
    // Null is accepted, as desfireCardTemplates() turns it into an empty table.
    if (!desfire.is_null() && !desfire.is_object())
        return mustBe(path + ".cardTypes.desfire", "object", desfire);
    if (!(failure = stringsOnly(desfire, path + ".cardTypes.desfire")).empty())
        return failure;
    const json& server = m_json["samServer"];
    const json& topics = server["topics"];
    if (!topics.is_null() && !topics.is_array())
        return mustBe(path + ".samServer.topics", "array", topics);
    if (!(failure = stringsOnly(topics, path + ".samServer.topics")).empty())
        return failure;
    // The lender's two keys may be left out; given, they must be readable.
    if (const auto served = server.find("serveCommands"); served != server.end()) {
        if (!served->is_array())
            return mustBe(path + ".samServer.serveCommands", "array", *served);
        if (!(failure = stringsOnly(*served, path + ".samServer.serveCommands")).empty())
            return failure;
    }
    if (const auto dir = server.find("dataDir"); dir != server.end() && !dir->is_string())
        return mustBe(path + ".samServer.dataDir", "string", *dir);
    return {};
}

// Stands in when the samServer section has no serveCommands key. The list is built once and the
// reference stays valid until the program ends.
const std::vector<std::string>& Config::defaultServeCommands()
{
    static const std::vector<std::string> names{
        // The SAM manager's own.
        "unlock", "personalize", "enable", "disable",
        // MIFARE SAM.
        "getKeyEntry", "getKUCEntry", "changeKUCEntry", "authenticatePICCPart1", "authenticatePICCPart2",
        "activateOfflineKey", "generateMac", "verifyMac", "encipherData", "decipherData", "encipherOfflineData",
        "decipherOfflineData", "changeKeyPICC",
        // ZQ SAM.
        "generateMACforReload", "initSAMforCardReload", "debitSAMforCardReload", "checkIssueCertUL48",
        "encryptDecryptData", "decryptTpassData", "encryptTpassData", "decryptTvalueData", "encryptTvalueData",
        "initAddCommonKey", "initAddIssuerKey", "initUpdateCommonKey", "initUpdateIssuerKey", "initUpdateParameter",
        "addCommonKey", "addIssuerKey", "updateCommonKey", "updateIssuerKey", "updateParameter",
        "initLoadSAMbalance", "initUnloadSAMbalance", "loadSAMbalance", "unloadSAMbalance", "initUpdateIssuer",
        "updateIssuer", "initOnlineAuth", "onlineAuth", "getSAMbalance"};
    return names;
}

// The getters convert on each call and keep no copy, so a bad value shows as an exception at the
// call that reads it, not at construction.
std::string Config::device() const { return member(m_json, "device").get<std::string>(); }
unsigned int Config::baudrate() const { return member(m_json, "baudrate").get<unsigned int>(); }
unsigned int Config::tagTypesHF() const { return member(m_json, "tagTypes", "highFreq").get<unsigned int>(); }
unsigned int Config::tagTypesLF() const { return member(m_json, "tagTypes", "lowFreq").get<unsigned int>(); }
unsigned int Config::samCheckPeriod() const { return member(m_json, "samCheckMsec").get<unsigned int>(); }
bool Config::samEnabled() const { return member(m_json, "samEnabled").get<bool>(); }
std::string Config::samKeyStorePath() const { return member(m_json, "samKeyStorePath").get<std::string>(); }
std::string Config::firmwarePath() const { return member(m_json, "firmwarePath").get<std::string>(); }
int Config::initReTries() const { return member(m_json, "initReTries").get<int>(); }

// Null gives an empty list, and with that the factory refuses every Ultralight card.
std::vector<std::string> Config::ultralightCardTemplates() const
{
    const json& value = member(m_json, "cardTypes", "ultralight");
    std::vector<std::string> names;
    if (value.is_array()) {
        for (const auto& element : value)
            names.push_back(element.get<std::string>());
    } else if (value.is_string()) {
        names.push_back(value.get<std::string>());
    }
    return names;
}

// Keys are hex texts: "A9C002" becomes 0xA9C002, the number under which the factory looks up an
// AID read from the card. If "0A9C002" is there too, "A9C002" sorts after it and its template
// stays.
std::map<int, std::string> Config::desfireCardTemplates() const
{
    const json& value = member(m_json, "cardTypes", "desfire");
    std::map<int, std::string> table;
    if (value.is_null())
        return table;
    // Through a map sorted by name, so that of two names giving one AID the later wins.
    for (const auto& [name, templateName] : value.get<std::map<std::string, std::string>>())
        table[static_cast<int>(String::toInteger(name, 16))] = templateName;
    return table;
}

Config::SAMServer Config::samServer() const
{
    const json& section = member(m_json, "samServer");
    SAMServer server;
    server.broker = member(section, "broker").get<std::string>();
    server.username = member(section, "username").get<std::string>();
    server.password = member(section, "password").get<std::string>();
    const json& topics = member(section, "topics");
    // Null topics leave the member as SAMServer initialises it.
    if (!topics.is_null())
        server.topics = topics.get<std::vector<std::string>>();
    const auto served = section.find("serveCommands");
    // The default list is for a missing key alone. An empty array is kept as it is and names no
    // commands.
    server.serveCommands =
        served == section.end() ? defaultServeCommands() : served->get<std::vector<std::string>>();
    const auto dir = section.find("dataDir");
    server.dataDir = dir == section.end() ? std::string("samdata") : dir->get<std::string>();
    return server;
}

// All eleven members must be there. As a configured hsm section replaces the default one whole, it
// has to list each of them, even those that keep their default value.
Config::HSM Config::hsm() const
{
    const json& section = member(m_json, "hsm");
    HSM hsm;
    hsm.host = member(section, "host").get<std::string>();
    hsm.user = member(section, "user").get<std::string>();
    hsm.pass = member(section, "pass").get<std::string>();
    hsm.path = member(section, "path").get<std::string>();
    hsm.mode = member(section, "mode").get<std::string>();
    hsm.cert = member(section, "cert").get<std::string>();
    hsm.templateName = member(section, "template").get<std::string>();
    hsm.verbose = member(section, "verbose").get<bool>();
    hsm.verifyPeer = member(section, "verifyPeer").get<bool>();
    hsm.verifyHost = member(section, "verifyHost").get<bool>();
    hsm.useTLS = member(section, "useTLS").get<bool>();
    return hsm;
}

// The setters store the value unchecked. Those for tag types change one mask and leave the other
// as it is.
void Config::setDevice(const std::string& device) { m_json["device"] = device; }
void Config::setBaudrate(unsigned int baudrate) { m_json["baudrate"] = baudrate; }
void Config::setTagTypesHF(unsigned int mask) { m_json["tagTypes"]["highFreq"] = mask; }
void Config::setTagTypesLF(unsigned int mask) { m_json["tagTypes"]["lowFreq"] = mask; }
void Config::setSamCheckPeriod(unsigned int msec) { m_json["samCheckMsec"] = msec; }
void Config::setSamEnabled(bool enabled) { m_json["samEnabled"] = enabled; }
void Config::setInitReTries(int retries) { m_json["initReTries"] = retries; }
void Config::setFirmwarePath(const std::string& path) { m_json["firmwarePath"] = path; }
void Config::setSamKeyStorePath(const std::string& path) { m_json["samKeyStorePath"] = path; }

void Config::setUltralightCardTemplates(const std::vector<std::string>& names)
{
    // An empty list is stored as null, not as an empty array; the getter reads both as no names.
    m_json["cardTypes"]["ultralight"] = names.empty() ? json() : json(names);
    print();
}

void Config::setDesfireCardTemplates(const std::map<int, std::string>& templates)
{
    for (const auto& [aid, name] : templates) {
        // Adds to the table or overwrites in it; AIDs not named in templates keep their entry. Six
        // upper-case digits match the form of the default keys, so 0xA9C002 replaces "A9C002"
        // instead of standing beside it.
        m_json["cardTypes"]["desfire"][String::format("%06X", static_cast<unsigned int>(aid))] = name;
        print();
    }
}

// Replaces the section whole, dropping keys the struct does not carry. As serveCommands and
// dataDir are now written out, their defaults no longer apply: an empty command list stays empty.
void Config::setSamServer(const SAMServer& server)
{
    m_json["samServer"] = {
        {"broker", server.broker},
        {"username", server.username},
        {"password", server.password},
        {"topics", json(server.topics)},
        {"serveCommands", json(server.serveCommands)},
        {"dataDir", server.dataDir},
    };
}

void Config::print() const
{
    // Shown, so the credentials are masked; the section itself keeps them.
    std::cout << masked(m_json).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

} // namespace RFID

#include "rfid/Config.h"

#include "Secrets.h"
#include "String.h"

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

const json& member(const json& parent, const char* key, const char* inner)
{
    return member(member(parent, key), inner);
}

} // namespace

Config::Config() { defaults(); }

Config::Config(const json& section)
{
    defaults();
    m_json.update(section);
}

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

std::string Config::device() const { return member(m_json, "device").get<std::string>(); }
unsigned int Config::baudrate() const { return member(m_json, "baudrate").get<unsigned int>(); }
unsigned int Config::tagTypesHF() const { return member(m_json, "tagTypes", "highFreq").get<unsigned int>(); }
unsigned int Config::tagTypesLF() const { return member(m_json, "tagTypes", "lowFreq").get<unsigned int>(); }
unsigned int Config::samCheckPeriod() const { return member(m_json, "samCheckMsec").get<unsigned int>(); }
bool Config::samEnabled() const { return member(m_json, "samEnabled").get<bool>(); }
std::string Config::samKeyStorePath() const { return member(m_json, "samKeyStorePath").get<std::string>(); }
std::string Config::firmwarePath() const { return member(m_json, "firmwarePath").get<std::string>(); }
int Config::initReTries() const { return member(m_json, "initReTries").get<int>(); }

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
    if (!topics.is_null())
        server.topics = topics.get<std::vector<std::string>>();
    return server;
}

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
    m_json["cardTypes"]["ultralight"] = names.empty() ? json() : json(names);
    print();
}

void Config::setDesfireCardTemplates(const std::map<int, std::string>& templates)
{
    for (const auto& [aid, name] : templates) {
        m_json["cardTypes"]["desfire"][String::format("%06X", static_cast<unsigned int>(aid))] = name;
        print();
    }
}

void Config::setSamServer(const SAMServer& server)
{
    m_json["samServer"] = {
        {"broker", server.broker},
        {"username", server.username},
        {"password", server.password},
        {"topics", json(server.topics)},
    };
}

void Config::print() const
{
    // Shown, so the credentials are masked; the section itself keeps them.
    std::cout << masked(m_json).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

} // namespace RFID

#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace RFID {

/// The "rfid" section of the daemon's configuration: reader device, SAM settings, the card
/// reader factory's format tables, the SAM server and the key server, held as one JSON object
/// over built-in defaults.
///
/// Accessors read with the JSON library's typed reads and throw its exceptions: a type error
/// for a value of the wrong type, and an out-of-range error naming the key when a nested
/// object that the file replaced whole lacks it (no default is read in its place).
class Config {
public:
    struct SAMServer
    {
        std::string broker;
        std::string username;
        std::string password;
        std::vector<std::string> topics;
        /// The SAM commands this daemon serves to clients ("serveCommands"); when the file
        /// leaves it out, every command there is a server for (`defaultServeCommands`).
        std::vector<std::string> serveCommands;
        /// The only directory a SAM command may read a file from ("dataDir"); "samdata" in the
        /// working directory when left out, and "" for none.
        std::string dataDir;
    };

    /// Every SAM command name with a server in this system: the manager's own four, the
    /// MIFARE SAM's and the ZQ SAM's.
    static const std::vector<std::string>& defaultServeCommands();

    struct HSM
    {
        std::string host;
        std::string user;
        std::string pass;
        std::string path;
        std::string mode;
        std::string cert;
        std::string templateName; // "template"
        bool verbose = false;
        bool verifyPeer = true;
        bool verifyHost = true;
        bool useTLS = false;
    };

    /// The defaults.
    Config();
    /// The defaults, then the section laid over them key by key: a key of the section replaces
    /// the default whole (a nested object too), keys the section alone has stay. A section that
    /// is not an object throws the JSON library's type error "cannot use update() with ...".
    explicit Config(const nlohmann::json& section);

    /// Writes the default of every key.
    void defaults();
    const nlohmann::json& toJson() const { return m_json; }
    /// The same shallow update over the current content, without the defaults first.
    Config& fromJson(const nlohmann::json& section);

    /// A copy of the JSON with the value of every key named like a secret (Secrets::masked:
    /// "password", "pass", "pwd", "secret", "token", "key" and names ending in them), at any
    /// depth, replaced by eight asterisks when it is not empty: the form in which a
    /// configuration is shown.
    static nlohmann::json masked(const nlohmann::json& json);

    /// What keeps an accessor from reading the section: the first key that is missing or of
    /// a type its accessor refuses, as "rfid.samServer.broker missing" or
    /// "rfid.baudrate: type must be number, but is string" (`path` is the section's name).
    /// Empty when every accessor can read its key.
    std::string check(const std::string& path = "rfid") const;
    /// The same test of `value` against `schema`, a section's defaults: every key of the
    /// schema present in the value, with the type of the default (a number may also be a
    /// boolean), nested objects checked key by key. Keys named in `free` (paths below `path`,
    /// such as "cardTypes.desfire") need only be present.
    static std::string checkAgainst(const nlohmann::json& schema, const nlohmann::json& value, const std::string& path,
                                    const std::vector<std::string>& free = {});

    std::string device() const;
    unsigned int baudrate() const;
    unsigned int tagTypesHF() const;
    unsigned int tagTypesLF() const;
    unsigned int samCheckPeriod() const;
    bool samEnabled() const;
    std::string samKeyStorePath() const;
    std::string firmwarePath() const;
    int initReTries() const;
    /// An array gives its strings in order, a single string a list of one; any other value
    /// (null included) an empty list.
    std::vector<std::string> ultralightCardTemplates() const;
    /// AID (the member name read as hexadecimal, 0 when it is not) to template name; of two
    /// names giving one AID the later in byte order wins. Null gives an empty table.
    std::map<int, std::string> desfireCardTemplates() const;
    /// "serveCommands" and "dataDir" are read with their defaults when the object lacks them;
    /// the other four keys must be there.
    SAMServer samServer() const;
    HSM hsm() const;

    void setDevice(const std::string& device);
    void setBaudrate(unsigned int baudrate);
    void setTagTypesHF(unsigned int mask);
    void setTagTypesLF(unsigned int mask);
    void setSamCheckPeriod(unsigned int msec);
    void setSamEnabled(bool enabled);
    void setInitReTries(int retries);
    void setFirmwarePath(const std::string& path);
    void setSamKeyStorePath(const std::string& path);
    /// An empty list stores null (read back as an empty list). Prints the section afterwards.
    void setUltralightCardTemplates(const std::vector<std::string>& names);
    /// Sets each AID's member (six upper-case hex digits) in ascending AID order, printing the
    /// section after each; members not named stay.
    void setDesfireCardTemplates(const std::map<int, std::string>& templates);
    /// Writes the four connection keys and the two lender keys.
    void setSamServer(const SAMServer& server);

private:
    /// The section as compact JSON and a newline on standard output, credentials masked.
    void print() const;

    nlohmann::json m_json;
};

} // namespace RFID

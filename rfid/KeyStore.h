#pragma once

#include "rfid/Key.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

// A named set of SAM keys filed by identifier, read from and written to key-store files.
// The path's extension picks the format: ".csv" CSV lines, ".json" JSON, anything else DAT
// (the CSV text enciphered with three-key 3DES-ECB under the store cipher key).
// A store holds shared key objects: copying a store shares its keys. No lock of its own.
class KeyStore {
public:
    using KeyPtr = std::shared_ptr<Key>;
    using Bytes = NFC::Bytes;

    KeyStore() = default;
    // Loads the path; the load's result is not reported, its exceptions pass on.
    explicit KeyStore(const std::string& path);

    const std::string& name() const { return m_name; }
    size_t size() const { return m_keys.size(); }
    bool empty() const { return m_keys.empty(); }

    KeyPtr find(const std::string& id) const;
    // The first key, in identifier order, at this position.
    KeyPtr at(int position) const;
    // By ascending position; keys of one position in identifier order.
    std::vector<KeyPtr> keys() const;
    // The key after this very object in the order of keys(); null at the end or when the
    // object is not in the store (another object of the same identifier does not count).
    KeyPtr next(const KeyPtr& key) const;
    std::vector<std::string> ids() const;

    // Gives the key object the identifier, then files it under it.
    void add(const std::string& id, const KeyPtr& key);
    void add(const KeyPtr& key);
    void remove(const std::string& id);
    void remove(const std::vector<std::string>& ids);
    // A store without a name holding the key objects whose identifiers match the wildcard.
    KeyStore findAny(const std::string& pattern) const;

    // Adds the file's keys; true when the store then holds a key. A line that is not a key
    // empties the store; bad hex in a key field throws (keys added before it stay).
    bool load(const std::string& path);
    // Writes a temporary file (mode 0600) beside the target and renames it over the target
    // only when everything was written. An empty store is not written as CSV or DAT (false).
    bool save(const std::string& path);

    std::string toCSV() const;
    void fromCSV(const std::string& text);
    // An array of the keys' object forms; an empty store gives null.
    nlohmann::json toJson(bool showKeys) const;
    void fromJson(const nlohmann::json& value);

    static Bytes encrypt(const std::string& text);
    // Trailing zero bytes removed.
    static std::string decrypt(const Bytes& data);

    // The key table without key values.
    std::string toString() const;
    void print() const;
    // The table of key values: for the key-store tool's output only, never for the log.
    std::string dumpKeys() const;

    static std::string nameFromFile(const std::string& path);
    bool readFile(const std::string& path, std::string& content);
    bool writeFile(const std::string& path, const std::string& content);

    // The store cipher key of the process (24 bytes: K1 K2 K3). Set once from the deployment
    // keys file before any key-store file is read or written; false for another length.
    static bool setSecret(const Bytes& key);
    static const Bytes& defaultSecret();

private:
    enum class Format { CSV, JSON, DAT };
    static Format formatOf(const std::string& path);

    std::map<std::string, KeyPtr> m_keys;
    std::string m_name;
};

} // namespace RFID

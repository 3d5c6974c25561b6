/*
 * Holds shared key objects in a map sorted by identifier and moves them between memory and files.
 * Loading runs from readFile() through the parser picked by the path's extension to add(), while
 * saving builds the whole content in memory before writeFile() touches the disk. DAT is the CSV
 * text passed through encrypt() or decrypt(), which fetch one cipher key shared by the whole
 * process. That key has a mutex of its own, and a DAT file reads back only under the key it was
 * written with.
 */
#include "rfid/KeyStore.h"

#include "Log.h"
#include "String.h"
#include "TDES.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace RFID {

namespace {

using json = nlohmann::json;

// Taken by currentSecret() and setSecret() around their use of secretValue(). It does not cover
// the maps of the stores.
std::mutex secretMutex;

// Built on first use as a copy of the default, so it does not depend on the order in which global
// objects are constructed. It hands out a reference, so the caller must hold secretMutex for as
// long as it uses it.
KeyStore::Bytes& secretValue()
{
    static KeyStore::Bytes value = KeyStore::defaultSecret();
    return value;
}

// The copy is made while the lock is held, so a cipher run keeps one consistent key even if
// setSecret() replaces the value meanwhile.
KeyStore::Bytes currentSecret()
{
    std::lock_guard<std::mutex> lock(secretMutex);
    return secretValue();
}

std::string joinLines(const std::vector<std::string>& lines) { return String::join(lines, "\n"); }

// The directory a temporary file beside `path` goes into.
std::string directoryOf(const std::string& path)
{
    // rename() cannot cross file systems, so the temporary file has to share the target's
    // directory. "a/k.dat" gives "a", "k.dat" gives "." and "/k.dat" gives "/".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write() may take only part of the data, so the loop goes on from `done` until everything is
// accepted. Empty content succeeds without a call.
bool writeAll(int fd, const std::string& content)
{
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A signal came before any byte was written: `done` is unchanged and the same range is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

const KeyStore::Bytes& KeyStore::defaultSecret()
{
    // Files written with this default must stay readable with it.
    static const Bytes value = String::fromHex("5E1D9A7B3C0F6248E2A9D71B4C8F0E3A6B5D2C19F7048E6A");
    return value;
}

// Takes effect at the next encrypt() or decrypt() of any store, as both fetch the key on each
// call. Keys already loaded are not touched.
bool KeyStore::setSecret(const Bytes& key)
{
    // Tested before the assignment, so a refused key leaves the current one in force.
    if (key.size() != 24) return false;
    std::lock_guard<std::mutex> lock(secretMutex);
    secretValue() = key;
    return true;
}

KeyStore::KeyStore(const std::string& path)
{
    // On a new store load() fails exactly when no key was added, so empty() tells the caller how
    // it went.
    load(path);
}

KeyStore::KeyPtr KeyStore::find(const std::string& id) const
{
    auto it = m_keys.find(id);
    return it == m_keys.end() ? nullptr : it->second;
}

KeyStore::KeyPtr KeyStore::at(int position) const
{
    // Positions have no index, so this walks the map. If "A1" and "B1" both sit at position 3,
    // "A1" is returned.
    for (const auto& [id, key] : m_keys)
        if (key->position() == position) return key;
    return nullptr;
}

std::vector<KeyStore::KeyPtr> KeyStore::keys() const
{
    // The list is a snapshot: a later add() or remove() does not change it, but the key objects in
    // it are those of the store.
    std::vector<KeyPtr> out;
    out.reserve(m_keys.size());
    for (const auto& [id, key] : m_keys) out.push_back(key);
    // Stable over identifier order, so a walk with next() never loops on equal positions.
    std::stable_sort(out.begin(), out.end(),
                     [](const KeyPtr& a, const KeyPtr& b) { return a->position() < b->position(); });
    return out;
}

// Builds and sorts the list anew on each call, so keys() is cheaper for a full walk over a large
// store.
KeyStore::KeyPtr KeyStore::next(const KeyPtr& key) const
{
    const std::vector<KeyPtr> list = keys();
    auto it = std::find(list.begin(), list.end(), key);
    // The increment runs only when the key was found, because stepping past end() is undefined.
    if (it == list.end() || ++it == list.end()) return nullptr;
    return *it;
}

std::vector<std::string> KeyStore::ids() const
{
    std::vector<std::string> out;
    out.reserve(m_keys.size());
    for (const auto& entry : m_keys) out.push_back(entry.first);
    return out;
}

void KeyStore::add(const std::string& id, const KeyPtr& key)
{
    if (!key) return;
    // Set before filing so that the object's identifier and its name in the map agree. The object
    // may be shared, so other stores holding it see the new identifier too. A key already filed
    // under this name is replaced.
    key->setId(id);
    m_keys[id] = key;
}

void KeyStore::add(const KeyPtr& key)
{
    // fromJson() passes the result of Key::fromJson() straight in, so a null result simply adds
    // nothing.
    if (!key) return;
    m_keys[key->id()] = key;
}

// Drops only this store's share: the object lives on while someone else holds it. An unknown
// identifier changes nothing.
void KeyStore::remove(const std::string& id) { m_keys.erase(id); }

void KeyStore::remove(const std::vector<std::string>& ids)
{
    for (const auto& id : ids) m_keys.erase(id);
}

KeyStore KeyStore::findAny(const std::string& pattern) const
{
    KeyStore out;
    for (const auto& [id, key] : m_keys)
        if (Utils::match(id, pattern)) out.m_keys[id] = key;
    return out;
}

KeyStore::Format KeyStore::formatOf(const std::string& path)
{
    const std::string ext = Utils::getFileExtension(path);
    if (ext == ".csv") return Format::CSV;
    if (ext == ".json") return Format::JSON;
    return Format::DAT;
}

bool KeyStore::load(const std::string& path)
{
    std::string content;
    // A successful read has already set the store's name, so the name changes even when the
    // parsing below fails.
    if (!readFile(path, content)) return false;
    switch (formatOf(path)) {
    case Format::CSV:
        Log::debug("[KeyStore] Loading from CSV file : %s", path.c_str());
        fromCSV(content);
        break;
    case Format::JSON: {
        Log::debug("[KeyStore] Loading from JSON file : %s", path.c_str());
        // With exceptions switched off, a syntax error comes back as a discarded value. The keys
        // held so far stay as they are in that case.
        json value = json::parse(content, nullptr, false);
        if (value.is_discarded()) {
            Log::error("[KeyStore] ERROR: JSON parse error");
            return false;
        }
        fromJson(value);
        break;
    }
    case Format::DAT:
        Log::debug("[KeyStore] Loading from DAT file : %s", path.c_str());
        // A short last block would decipher to a garbled end: refuse it rather than read it.
        if (content.size() % 8 != 0) {
            Log::error("[KeyStore] ERROR: DAT file '%s' is not a whole number of 8-byte blocks.", path.c_str());
            return false;
        }
        // Zero bytes left after the last line feed would count as one more line and could make
        // fromCSV() empty the store, so it matters that decrypt() strips them.
        fromCSV(decrypt(Bytes(content.begin(), content.end())));
        break;
    }
    return !m_keys.empty();
}

bool KeyStore::save(const std::string& path)
{
    const Format format = formatOf(path);
    // A line with such an identifier would not read back, and one bad line empties the whole
    // store when the file is loaded: keep the old file instead.
    if (format != Format::JSON) {
        // The object's own identifier is tested, not its name in the map, because the object
        // itself writes the line.
        for (const auto& entry : m_keys) {
            if (entry.second->id().find_first_of(":\n") != std::string::npos) {
                Log::error("[KeyStore] ERROR: could not save file '%s': a key identifier holds ':' or a line feed.",
                           path.c_str());
                return false;
            }
        }
    }
    std::string content;
    switch (format) {
    case Format::CSV:
        Log::debug("[KeyStore] Saving to CSV file : %s", path.c_str());
        content = toCSV();
        break;
    case Format::JSON:
        Log::debug("[KeyStore] Saving to JSON file : %s", path.c_str());
        try {
            // An empty store dumps as the text "null", which passes the emptiness test below and
            // is written. fromJson() reads it back as no keys.
            content = toJson(true).dump(4);
        } catch (const json::type_error&) {
            // An identifier that is not UTF-8 text cannot go into JSON.
            Log::error("[KeyStore] ERROR: could not save file '%s'.", path.c_str());
            return false;
        }
        break;
    case Format::DAT: {
        Log::debug("[KeyStore] Saving to DAT file : %s", path.c_str());
        const Bytes cipher = encrypt(toCSV());
        content.assign(cipher.begin(), cipher.end());
        break;
    }
    }
    if (content.empty()) return false;
    return writeFile(path, content);
}

std::string KeyStore::toCSV() const
{
    std::string out;
    for (const auto& entry : m_keys) {
        // Every line, the last included, ends in a line feed, and lines come in identifier order,
        // so the same keys give the same text.
        out += entry.second->toCSV(":");
        out += '\n';
    }
    return out;
}

// Adds to the keys already held, and a later line with the same identifier replaces the earlier
// key. For "a:1\n\nb:2" the lines start at 0, 4 and 5; the empty one at 4 is skipped, and the last
// ends at the text's size, 8.
void KeyStore::fromCSV(const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        KeyPtr key = Key::fromCSV(line, ":");
        if (!key) {
            // This also drops keys that were in the store before the call.
            m_keys.clear();
            return;
        }
        add(key);
    }
}

nlohmann::json KeyStore::toJson(bool showKeys) const
{
    if (m_keys.empty()) return nullptr;
    json out = json::array();
    for (const auto& entry : m_keys) out.push_back(entry.second->toJson(showKeys, 2));
    return out;
}

void KeyStore::fromJson(const nlohmann::json& value)
{
    if (value.is_null()) return;
    // Each member of an object is taken as a key of its own, so the object form of a single key
    // has to sit inside an array or another object.
    if (value.is_array() || value.is_object()) {
        // An object's members come in ascending order of their names, which play no part.
        for (const auto& element : value) add(Key::fromJson(element));
        return;
    }
    // Reached only by a value that is neither null, array nor object, such as a string.
    add(Key::fromJson(value));
}

KeyStore::Bytes KeyStore::encrypt(const std::string& text)
{
    Bytes out;
    TDES::encryptECB(currentSecret(), text, out);
    return out;
}

std::string KeyStore::decrypt(const Bytes& data)
{
    std::string out;
    TDES::decryptECB(currentSecret(), data, out);
    return out;
}

std::string KeyStore::toString() const
{
    static const char* const border =
        "+-----+-----------+----+----+----+--------+----------+----------+-----------+----------+------+--------+---------------+-----------------+";
    std::vector<std::string> lines{
        border,
        "|   # | ID        | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | ExtSET | Key Class     | Key Type        |",
        border};
    for (const auto& key : keys()) {
        const auto e = key->entry();
        // The SET column shows the field as stored; class and type are those of the entry the
        // SAM holds, whose SET is the field with its two bytes exchanged ("0024": AES128).
        auto held = e;
        // 0x1234 becomes 0x3412: the low byte 0x34 moves up and the high byte 0x12 moves down.
        // Only the copy changes, so the SET column still prints 0x1234.
        held.SET = static_cast<uint16_t>(((e.SET & 0xFF) << 8) | (e.SET >> 8));
        lines.push_back(String::format(
            "| %3d | %-9s | %02x | %02x | %02x | %06x | % 8d | % 8d | % 9d | % 8d | %04x |     %02x | %-13s | %-15s |",
            key->position(), key->id().c_str(), e.va, e.vb, e.vc, e.DF_AID, e.DF_KeyNo, e.keyNoCEK, e.keyVCEK,
            e.refNoKUC, e.SET, e.extSET, held.keyClass().c_str(), held.keyType().c_str()));
    }
    lines.push_back(border);
    return joinLines(lines);
}

void KeyStore::print() const { Log::info("[KeyStore] Key entries :\n%s", toString().c_str()); }

std::string KeyStore::dumpKeys() const
{
    static const char* const border =
        "+-----+-----------+----------------------------------+----------------------------------+----------------------------------+";
    std::vector<std::string> lines{
        border,
        "|   # | ID        | Key A                            | Key B                            | Key C                            |",
        border};
    for (const auto& key : keys()) {
        // A width of 32 fits the hex of 16 bytes. It is a minimum, so a longer value widens its
        // row instead of being cut. The temporary strings live until the call ends, which keeps
        // their c_str() pointers valid.
        lines.push_back(String::format("| %3d | %-9s | %-32s | %-32s | %-32s |", key->position(), key->id().c_str(),
                                       String::toHex(key->data(0)).c_str(), String::toHex(key->data(1)).c_str(),
                                       String::toHex(key->data(2)).c_str()));
    }
    lines.push_back(border);
    return joinLines(lines);
}

std::string KeyStore::nameFromFile(const std::string& path)
{
    const std::string file = Utils::getFilenameFromFilepath(path);
    const size_t dot = file.find_last_of('.');
    // Only the last extension goes: "/x/keys.v2.dat" gives "keys.v2".
    return dot == std::string::npos ? file : file.substr(0, dot);
}

bool KeyStore::readFile(const std::string& path, std::string& content)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer and hold the
    // caller's thread; only a regular file is read, and for one the flag changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // The order matters: fstat() runs only on an opened descriptor, and st_mode is looked at only
    // once fstat() has filled it.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        Log::warning("[KeyStore] WARNING: could not load SAM Key Store file '%s'.", path.c_str());
        return false;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // A failed lseek() returns -1 and ends here too, before the size is used for the buffer.
    if (size <= 0) {
        ::close(fd);
        Log::error("[KeyStore] ERROR: Empty file '%s'.", path.c_str());
        return false;
    }
    std::string data(static_cast<size_t>(size), '\0');
    size_t done = 0;
    // Finding the size left the offset at the end, where read() would return 0 at once.
    if (::lseek(fd, 0, SEEK_SET) == 0) {
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (done != data.size()) {
        Log::error("[KeyStore] ERROR: incomplete file read (read=%d, expected=%d).", static_cast<int>(done),
                   static_cast<int>(size));
        return false;
    }
    // Caller's text and store name change only after a complete read.
    content = std::move(data);
    m_name = nameFromFile(path);
    return true;
}

bool KeyStore::writeFile(const std::string& path, const std::string& content)
{
    // Written beside the target and renamed over it only when complete, so a failed write
    // never leaves a truncated key file. mkstemp creates it with mode 0600.
    std::string temp = directoryOf(path) + "/." + Utils::getFilenameFromFilepath(path) + ".XXXXXX";
    // mkstemp() replaces the six X in place, so afterwards `temp` holds the real name that
    // rename() and unlink() need. For "/etc/k.dat" it starts with "/etc/.k.dat.".
    const int fd = ::mkstemp(temp.data());
    bool ok = fd >= 0;
    if (ok) {
        // Flushed before the rename, so that after a crash the target's name does not point to
        // data that never reached the disk.
        ok = writeAll(fd, content) && ::fsync(fd) == 0;
        // close() stands first so that it runs even after a failed write; the other way round the
        // descriptor would leak.
        ok = ::close(fd) == 0 && ok;
        // The directory entry is swapped, so the target takes on the temporary file's mode, and a
        // symbolic link at this path is replaced, not followed.
        ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
        if (!ok) ::unlink(temp.c_str());
    }
    if (!ok) {
        Log::error("[KeyStore] ERROR: could not save file '%s'.", path.c_str());
        return false;
    }
    m_name = nameFromFile(path);
    return true;
}

} // namespace RFID

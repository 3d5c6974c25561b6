/*
 * Builds one key-store file per SAM from a JSON template, shows such a file again after a
 * password, and makes master keys from seeds typed at the console. create() reads the template
 * first, may replace its master key, and then works SAM by SAM. Within a SAM the entry at position
 * 0 must be completed by deriveMasterKey() before deriveKey() runs on the other entries, because
 * their values come from that entry. No state is kept between calls: what one step hands to the
 * next travels in the Template and the key store.
 */
#include "rfid/KST.h"

#include "rfid/DeploymentKeys.h"

#include "String.h"
#include "nfc/NFCCrypto.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace KST {

namespace {

using json = nlohmann::json;
using NFC::Bytes;
using NFC::Crypto;

// One line from standard input after the prompt; false when the input had ended.
bool readLine(const std::string& prompt, std::string& line)
{
    std::cout << prompt << std::flush;
    line.clear();
    // A last line without a line end still counts as an answer, and so does an empty line. Only
    // input that ends before any character gives false.
    if (!std::getline(std::cin, line) && line.empty()) return false;
    // Input with CRLF line ends leaves a '\r' here. Left in place, it would make a hex seed fail
    // the digit test in normalizeKey() and be hashed instead.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// As readLine, without echo when standard input is a terminal.
std::string readSecret(const std::string& prompt)
{
    termios saved{};
    // Piped input skips both terminal changes. The saved settings must have been read, since they
    // are written back after the answer.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only the echo bit is cleared, so line editing such as backspace keeps working while the
        // password is typed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    // The result is not needed: ended input leaves the line empty, and read() compares that like
    // any other answer.
    readLine(prompt, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cout << std::endl; // the typed line end was not echoed
    }
    return line;
}

// Used for messages only. The ".." parts are removed in the text without asking the disk: in
// /opt/app, "../a.json" becomes /opt/a.json. If the working folder cannot be found, the path is
// shown as given.
std::string resolved(const std::string& path)
{
    std::error_code ec;
    const auto full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

// The differences of all bytes are gathered before the answer is given, so the time taken does not
// tell where the first mismatch lies.
bool sameBytes(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// The path without the extension of its file name: a dot in a directory name stays.
std::string templateName(const std::string& path)
{
    // Example: "conf.d/site.json" has its last dot after the slash and gives "conf.d/site", while
    // "conf.d/site" has its only dot before the slash and comes back whole.
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// A parse error's text ends with the bytes last read, which may be part of a key.
std::string withoutInput(const std::string& message)
{
    const size_t cut = message.find("; last read:");
    return cut == std::string::npos ? message : message.substr(0, cut);
}

// The reference points into the document, which must outlive its use. Both callers in
// readTemplate() copy or convert the text at once.
const std::string& textMember(const json& doc, const char* name)
{
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string())
        throw std::runtime_error(String::format("\"%s\" is missing or not a text", name));
    return it->get_ref<const std::string&>();
}

// True for empty data as well, so callers test the length first.
bool allZero(const Bytes& data)
{
    for (uint8_t b : data)
        if (b != 0) return false;
    return true;
}

} // namespace

// Ended input and an empty line both come back as an empty text; a caller that must tell them
// apart uses readLine().
Variant input(const std::string& prompt)
{
    std::string line;
    readLine(prompt, line);
    return Variant(line);
}

// Example with n = 16: "abc" becomes "0abc", thus the bytes 0A BC, with 14 zero bytes put in
// front. An empty text passes the digit test and ends as 16 zero bytes.
Bytes normalizeKey(const std::string& text, int n)
{
    bool hex = true;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
    // A single character that is no hex digit sends the whole text through the hash: "12 34" is
    // hashed, not read as two bytes.
    Bytes key = hex ? String::fromHex(text.size() % 2 ? "0" + text : text) : Crypto::sha256(text, 16);
    if (n > 0 && key.size() < static_cast<size_t>(n)) key.insert(key.begin(), static_cast<size_t>(n) - key.size(), 0x00);
    return key;
}

bool readTemplate(const std::string& path, Template& tmpl)
{
    try {
        std::ifstream in(path, std::ios::binary);
        // The program works in its own folder: the path it tried says where a relative one led.
        if (!in) throw std::runtime_error(resolved(path) + ": " + std::strerror(errno));
        json doc;
        try {
            doc = json::parse(in);
        } catch (const json::parse_error& e) {
            throw std::runtime_error(withoutInput(e.what()));
        }
        if (!doc.is_object()) throw std::runtime_error("the template is not a JSON object");

        // Filled apart from the caller's template and moved over at the very end, so a failure
        // halfway leaves tmpl unchanged.
        Template result;
        result.name = templateName(path);
        result.masterKey = normalizeKey(textMember(doc, "masterKey"), 16);
        result.salt = textMember(doc, "salt");
        auto sams = doc.find("sams");
        // An object names its SAMs, an array numbers them "0", "1" and so on, and an absent or
        // null member means no SAMs, which still counts as success.
        if (sams != doc.end() && sams->is_object()) {
            for (const auto& [samName, keys] : sams->items()) result.sams[samName].fromJson(keys);
        } else if (sams != doc.end() && sams->is_array()) {
            for (size_t i = 0; i < sams->size(); ++i) result.sams[std::to_string(i)].fromJson((*sams)[i]);
        } else if (sams != doc.end() && !sams->is_null()) {
            throw std::runtime_error("\"sams\" is not an object");
        }
        tmpl = std::move(result);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "ERROR: Could not parse JSON file : " << e.what() << std::endl;
        return false;
    }
}

std::optional<Bytes> genMasterKey(int n)
{
    long count = input("# of seeds (default=3) : ").toInt();
    if (count == 0) count = 3;

    std::vector<Bytes> seeds;
    for (long i = 1; i <= count; ++i) {
        std::string answer;
        // readLine() rather than input(), because an ended input must stop the ceremony instead of
        // passing for an empty seed.
        if (!readLine(String::format("Seed #%-2ld : ", i), answer)) {
            std::cerr << "ERROR: Input ended before seed #" << i << std::endl;
            return std::nullopt;
        }
        Bytes seed = normalizeKey(answer, n);
        // The XOR runs over the first seed's length; a shorter seed cannot take part.
        if (!seeds.empty() && seed.size() < seeds.front().size()) {
            std::cerr << String::format("ERROR: Seed #%ld is shorter than seed #1 (%zu bytes, %zu needed)", i,
                                        seed.size(), seeds.front().size())
                      << std::endl;
            return std::nullopt;
        }
        seeds.push_back(std::move(seed));
    }
    const Bytes key = Crypto::joinKey(seeds);

    const char* const border = "+----------+----------------------------------+--------+";
    std::cout << border << '\n' << "|          | Value                            | KCV    |" << '\n' << border << '\n';
    // The column of 32 characters fits 16 bytes in hex; a longer seed is printed whole and widens
    // its row.
    for (size_t i = 0; i < seeds.size(); ++i)
        std::cout << String::format("| Seed #%2zu | %32s | %6s |", i + 1, String::toHex(seeds[i]).c_str(),
                                    String::toHex(Crypto::kcv(seeds[i])).c_str())
                  << '\n';
    std::cout << border << '\n'
              << String::format("| KEY      | %32s | %6s |", String::toHex(key).c_str(),
                                String::toHex(Crypto::kcv(key)).c_str())
              << '\n'
              << border << std::endl;
    return key;
}

// Fills only empty values, in place, and returns the same entry. Keys B and C come from the
// masterKey argument, even when the entry brought a key A of its own. The index, the salt and the
// entry's identifier all enter the derivation, so altering the "msk-" text or an identifier
// changes the resulting keys.
std::shared_ptr<RFID::Key> deriveMasterKey(const Bytes& masterKey, const std::shared_ptr<RFID::Key>& entry,
                                           const std::string& salt)
{
    if (entry->data(0).empty()) entry->setData(masterKey, 0);
    for (int v = 1; v <= 2; ++v) {
        if (entry->data(v).empty())
            entry->setData(Crypto::hkdf(masterKey, masterKey.size(), "msk-" + std::to_string(v) + "-" + salt,
                                        entry->id()),
                           v);
    }
    return entry;
}

// Overwrites values without looking whether they are set, so create() passes only keys whose key A
// is empty. Each result is as long as the master value it comes from.
std::shared_ptr<RFID::Key> deriveKey(const std::shared_ptr<RFID::Key>& masterEntry,
                                     const std::shared_ptr<RFID::Key>& key, const std::string& salt)
{
    for (int v = 0; v <= 2; ++v) {
        const Bytes& x = masterEntry->data(v);
        if (x.size() == 16 && allZero(x)) continue;
        key->setData(Crypto::hkdf(x, x.size(), "key-" + std::to_string(v) + "-" + salt, key->id()), v);
    }
    return key;
}

int create(const std::string& path, const std::string& masterKey)
{
    RFID::DeploymentKeys::load();
    std::cout << "Reading Key Storage template file : " << path << std::endl;
    Template tmpl;
    if (!readTemplate(path, tmpl)) return 1;
    // Replaced before the zero test, so a zero key given as argument leads to the same question as
    // one from the template.
    if (!masterKey.empty()) tmpl.masterKey = normalizeKey(masterKey, 16);

    // normalizeKey() pads an empty text to 16 zero bytes, so this one test covers both cases the
    // question names. Any answer but yes goes on with the zero key.
    if (tmpl.masterKey.size() == 16 && allZero(tmpl.masterKey)) {
        if (String::toBool(input("WARN: Master key is empty or 0. Generate a new one? ").toString())) {
            auto generated = genMasterKey(16);
            if (!generated) return 1;
            tmpl.masterKey = *generated;
        }
    }

    int result = 0;
    // A SAM that fails sets the result to 1 and the loop moves on, so the remaining files are
    // still written.
    for (const auto& [samName, keys] : tmpl.sams) {
        // The file must land beside the template: a name that is a path would leave it.
        if (samName.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
            std::cerr << "ERROR: SAM name is not a file name : " << samName << std::endl;
            result = 1;
            continue;
        }
        RFID::KeyStore store = keys;
        std::cout << "Deriving keys for SAM : " << samName << '\n' << store.toString() << std::endl;
        auto master = store.at(0);
        if (!master) {
            std::cerr << "ERROR: No master key (position 0) for SAM : " << samName << std::endl;
            result = 1;
            continue;
        }
        deriveMasterKey(tmpl.masterKey, master, tmpl.salt);
        // The walk starts behind the master entry. A key that brings its own key A is left
        // entirely as the template gave it, including an empty key B or C.
        for (auto key = store.next(master); key; key = store.next(key))
            if (key->data(0).empty()) deriveKey(master, key, tmpl.salt);

        // Example: template "conf/site.json" and SAM "AV2" give "conf/site-av2.dat".
        const std::string file = tmpl.name + "-" + String::toLower(samName) + ".dat";
        std::cout << "Saving file : " << file << std::endl;
        if (!store.save(file)) {
            std::cerr << "ERROR: Could not save file : " << resolved(file) << std::endl;
            result = 1;
        }
    }
    return result;
}

int read(const std::string& path)
{
    const RFID::DeploymentKeys keys = RFID::DeploymentKeys::load();
    std::cout << "Reading key store file : " << path << std::endl;
    // Tested before the prompt, since no answer's hash could equal an empty value.
    if (keys.dumpPasswordSha256.empty()) {
        std::cerr << "ERROR: No dump password configured (\"dumpPasswordSha256\" in "
                  << RFID::DeploymentKeys::FileName << ")" << std::endl;
        return 1;
    }
    const std::string answer = readSecret("Enter password : ");
    if (!sameBytes(Crypto::sha256(answer), keys.dumpPasswordSha256)) {
        std::cerr << "ERROR: Wrong password" << std::endl;
        return 1;
    }

    RFID::KeyStore store;
    // Stays false when load() throws, so a thrown error and a plain refusal share one message.
    bool loaded = false;
    try {
        loaded = store.load(path);
    } catch (const std::exception&) {
        // Bad hex in a key field: the file is as unusable as one that does not parse.
    }
    if (!loaded) {
        std::cout << "ERROR: Failed to load file : " << resolved(path) << std::endl;
        return 1;
    }
    std::cout << store.toString() << '\n' << store.dumpKeys() << std::endl;
    return 0;
}

// The test asks whether a key was made, not what its bytes are.
int generateMSK() { return genMasterKey(16) ? 0 : 1; }

} // namespace KST

#pragma once

#include "rfid/KeyStore.h"

#include "Variant.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

// The offline key-store tool behind the program's options -k, -r and -m. It talks to the
// person at the console through standard input, output and error; the key store's own
// messages go to the log.
namespace KST {

// A parsed key-store template.
struct Template {
    // The template's path without the extension of its file name; directories stay.
    std::string name;
    NFC::Bytes masterKey;
    std::string salt;
    // One key list per SAM, by SAM name.
    std::map<std::string, RFID::KeyStore> sams;
};

// -k: one DAT key-store file per SAM of the template, missing key values derived from the
// master key (the template's own when masterKey is empty). 0 when the template was read and
// every file written, else 1.
int create(const std::string& path, const std::string& masterKey);
// -r: after the dump password, the key table and the key values of a key-store file. 0 on
// success; 1 for a wrong or unconfigured password or a file that does not load.
int read(const std::string& path);
// -m: a master key from seeds typed in by several people. 0, or 1 when a seed was refused.
int generateMSK();

// Hex digits (an odd count gets a leading '0') or, for any other text, the first 16 bytes of
// its SHA-256; zero bytes in front up to n bytes, a longer result not cut.
NFC::Bytes normalizeKey(const std::string& text, int n);
// Writes "ERROR: Could not parse JSON file : " and the reason to standard error on failure.
bool readTemplate(const std::string& path, Template& tmpl);
// Asks for the seeds and prints them with the XOR-joined key and the check values. Nothing
// when a seed is shorter than the first or the input ends (with a message on standard error).
std::optional<NFC::Bytes> genMasterKey(int n);
// Key A := master key when empty; B and C when empty by HKDF from the master key.
std::shared_ptr<RFID::Key> deriveMasterKey(const NFC::Bytes& masterKey, const std::shared_ptr<RFID::Key>& entry,
                                           const std::string& salt);
// Every key value by HKDF from the master entry's value of the same index; a master value of
// 16 zero bytes leaves the key's value as it is.
std::shared_ptr<RFID::Key> deriveKey(const std::shared_ptr<RFID::Key>& masterEntry, const std::shared_ptr<RFID::Key>& key,
                                     const std::string& salt);
// Writes the prompt, reads one line; the line end is not part of the answer.
Variant input(const std::string& prompt);

} // namespace KST

// A key-store template through KST::readTemplate and the derivation of every SAM's keys, as
// -k runs it (without writing the files). A template is read or refused with a message;
// the walk over a SAM's keys ends.
#include "FuzzTempFile.h"
#include "rfid/KST.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzfile::write("template.json", data, size);
    std::ostringstream sink;
    std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
    KST::Template tmpl;
    const bool read = KST::readTemplate(path, tmpl);
    std::cerr.rdbuf(err);
    if (!read) {
        if (sink.str().rfind("ERROR: Could not parse JSON file : ", 0) != 0) std::abort();
        return 0;
    }
    if (tmpl.masterKey.size() < 16) std::abort();
    for (auto& [name, keys] : tmpl.sams) {
        RFID::KeyStore store = keys;
        auto master = store.at(0);
        if (!master) continue;
        KST::deriveMasterKey(tmpl.masterKey, master, tmpl.salt);
        size_t steps = 0;
        for (auto key = store.next(master); key; key = store.next(key)) {
            if (++steps > store.size()) std::abort();
            if (key->data(0).empty()) KST::deriveKey(master, key, tmpl.salt);
        }
        store.toCSV();
    }
    return 0;
}

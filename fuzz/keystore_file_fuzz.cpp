// Key-store file content in the three formats, chosen by the first byte (the rest is the
// file): load gives true with keys, false, or an exception of a key field; a loaded store
// saved in the same format loads back to the same keys.
#include "FuzzTempFile.h"
#include "rfid/KeyStore.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const char* const names[] = {"keys.csv", "keys.json", "keys.dat"};
    const std::string name = names[data[0] % 3];
    const std::string path = fuzzfile::write(name, data + 1, size - 1);

    RFID::KeyStore store;
    bool loaded = false;
    try {
        loaded = store.load(path);
    } catch (const std::exception&) {
        return 0;
    }
    if (loaded != !store.empty()) std::abort();
    if (!loaded) return 0;

    const std::string csv = store.toCSV();
    store.toString();
    store.dumpKeys();
    if (!store.save(path)) {
        // Only JSON refuses, for an identifier that is not UTF-8 text.
        if (name != "keys.json") std::abort();
        return 0;
    }
    RFID::KeyStore again;
    if (!again.load(path) || again.toCSV() != csv) std::abort();
    return 0;
}

#pragma once
// The fixtures of the Ultralight C transit cards (both versions) from the Python cross-check
// (golden/quedarluc.txt): SAM images, diversified card keys, card images of pages 4 to 31 and
// the maps a read must give.

#include "VariantMap.h"
#include "nfc/NFCDriver.h"
#include "support/Golden.h"

#include <map>
#include <string>
#include <vector>

namespace QuedarLUCTesting {

struct CardKey
{
    NFC::Bytes uid, l, k1, k2, key;
};

struct Fixtures
{
    std::map<std::string, std::string> samImage;  // "a" (L with its top bit clear), "b" (set)
    std::map<std::string, NFC::Bytes> hostKey;    // entry 0 of each image
    std::map<std::string, std::map<std::string, CardKey>> cardKeys; // image -> "blank", "card", "other"
    std::map<std::string, NFC::Bytes> pages;      // "v1", "v2" unsigned; "v1s", "v2s" signed under "a"
    std::map<std::string, NFC::Bytes> written;    // "v1s", "v2s" after a write of requests[tag]
    std::map<std::string, NFC::Bytes> defaults;   // "v1", "v2": what create writes under "a"
    std::map<std::string, VariantMap> values;     // what a read of pages[tag] gives
    std::map<std::string, VariantMap> requests;   // the write behind written[tag]
    std::vector<GoldenCase> subkeys, offline;
};
const Fixtures& fixtures();

// The SAM image for a contact slot, as the simulator's scene takes it ("kind" included).
std::string scenarioSam(const std::string& image);

} // namespace QuedarLUCTesting

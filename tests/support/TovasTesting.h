#pragma once
// The TovasDESv1 tests' card and SAM images and record fixtures, from the cross-check's golden
// file tools/crosscheck/golden/tovasdesv1.txt (made by its own bit encoder).

#include "nfc/NFCDriver.h"
#include "support/Golden.h"

#include <string>
#include <vector>

namespace TovasTesting {

/// The line with this op and name.
inline GoldenCase golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("tovasdesv1.txt");
    return findGolden(cases, op, name);
}

/// A 29-byte record fixture.
inline NFC::Bytes record(const std::string& name) { return golden("file", name).b("data"); }

/// A card or SAM image as JSON text.
inline std::string image(const std::string& name)
{
    const NFC::Bytes b = golden("image", name).b("json");
    return std::string(b.begin(), b.end());
}

/// The host key (entry 0) that unlocks the SAM image "tovasdesv1_sam".
inline NFC::Bytes hostKey() { return golden("key", "tovasdesv1_host").b("key"); }

} // namespace TovasTesting

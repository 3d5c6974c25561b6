/*
 * Turns mismatches reported by a scripted NFC driver into failures of the running gtest test, and
 * builds the byte strings that expected frames are written with.
 */
#include "support/NfcTesting.h"

#include "String.h"

#include <gtest/gtest.h>

namespace NfcTesting {

std::shared_ptr<Sim::ScriptedDriver> scriptedDriver()
{
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
    return driver;
}

void expectScriptDone(const Sim::ScriptedDriver& driver)
{
    EXPECT_TRUE(driver.done()) << driver.pending() << " scripted step(s) never called";
}

NFC::Bytes hex(const std::string& text) { return String::fromHex(text); }

NFC::Bytes filled(size_t n, uint8_t first)
{
    NFC::Bytes out(n);
    // The cast wraps the count past 255: filled(4, 0xFE) gives FE FF 00 01.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

NFC::Bytes cat(std::initializer_list<NFC::Bytes> parts)
{
    NFC::Bytes out;
    for (const NFC::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace NfcTesting

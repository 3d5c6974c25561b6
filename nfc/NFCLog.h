#pragma once

#include "nfc/NFCDriver.h"

#include <atomic>
#include <string>

namespace NFC {

/// The library's trace logger: one bit per module, fixed frame-trace formats, written at
/// debug level through the foundation logger.
class Log {
public:
    enum Module : int {
        NFCReader = 1,
        NFCCrypto = 2,
        Card = 4,
        SAM = 8,
        ISO7816 = 16,
        ISO14443 = 32,
    };

    /// Module mask; all six modules are on at start.
    static std::atomic<int> Modules;

    static void enable(int module);
    static void disable(int module);

    /// The module's prefix, or an empty text for a value that is not exactly one module.
    static const std::string& prefix(int module);

    /// One debug line when the module's bits meet the mask. Outside text (card, device,
    /// client payload) goes in as an argument, never as the format: use the ready-text form.
    static void print(int module, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void print(int module, const std::string& text);

    static void outgoingPICC(const Bytes& frame);
    static void incomingPICC(const Bytes& frame);
    static void outgoingPDU(const Driver::TPDUHeader& header, const Bytes* data);
    static void outgoingPDU(const Driver::APDUHeader& header, const Bytes* data);
    static void incomingPDU(const Bytes* response, int sw);

    /// True when a trace of the module would be written (mask and logger level). The frame
    /// traces test this before they build any hex text.
    static bool traced(int module);
};

} // namespace NFC

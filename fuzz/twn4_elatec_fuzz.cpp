// TWN4 API client: every function that decodes an answer, over answers of any shape. The first
// input byte picks the function, the rest is the answer as the binary framing delivers it (the
// device's result byte, then the response bytes d). A function that fails leaves its outputs
// as they were (where the client promises so); one that succeeds took them from d as the
// reader's API lays them out, never from beyond its end.
#include "Twn4FuzzPort.h"

#include "nfc/elatec/Elatec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Ends the process when a condition fails, so the fuzzer keeps the input that broke it. Unlike
// assert, it stays active in builds that define NDEBUG.
void require(bool condition)
{
    if (!condition) std::abort();
}

// Reads four bytes, low byte first: 78 56 34 12 gives 0x12345678. There is no bounds check, so at
// + 4 must not exceed d.size().
uint32_t le32(const Elatec::Bytes& d, size_t at)
{
    // The top byte is widened before its shift because 0x80 or more shifted left by 24 does not
    // fit a signed int.
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a selector byte there is nothing to run, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const uint8_t which = data[0];
    // The answer as the binary framing delivers it: length field, then the bytes.
    auto input = std::make_shared<PRS::Bytes>();
    const size_t n = size - 1;
    // The length goes low byte first, so 300 bytes are announced as 2C 01. Only its low 16 bits
    // are kept.
    input->push_back(static_cast<uint8_t>(n));
    input->push_back(static_cast<uint8_t>(n >> 8));
    input->insert(input->end(), data + 1, data + size);
    // The whole answer is queued before the client sends anything, and the client is built anew
    // for each input.
    Elatec e(std::make_unique<PRS>(std::make_unique<Twn4FuzzPort>(input), PRS::Binary));
    // The response bytes after the result byte, for checking what a success decoded.
    const Elatec::Bytes d(size > 2 ? data + 2 : data + size, data + size);

    using Bytes = Elatec::Bytes;
    // The sentinel marks an output nobody wrote. c is the request payload, and its length of three
    // matters again in the fs_write check.
    const Bytes sentinel{0xEE}, c{1, 2, 3};
    Bytes b = sentinel;
    std::string s = "unset";
    int i1 = -7, i2 = -7;
    uint32_t u1 = 0xEEEE, u2 = 0xEEEE;
    uint8_t u8 = 0xEE;
    Elatec::CardType type = 0xEEEE;
    Elatec::USBType_t usb = static_cast<Elatec::USBType_t>(0xEEEE);
    Elatec::DeviceType_t device = static_cast<Elatec::DeviceType_t>(0xEEEE);
    Elatec::Error_t err = static_cast<Elatec::Error_t>(0xEEEE);
    // Nine header bytes go to the APDU call and five to the TPDU call in cases 9 and 10.
    const Bytes header9(9, 0), header5(5, 0);
    // Outputs written only on success; `ok` is the function's result.
    auto onlyOnSuccess = [&](bool ok, bool untouched) { require(ok || untouched); };

    // Selector 51 runs case 3, for example. Remainder 47 has no label and falls to default, so a
    // new case needs both a label and a larger modulus, which also changes what existing corpus
    // inputs select.
    switch (which % 48) {
    case 0: {
        const bool ok = e.getVersionString(s);
        onlyOnSuccess(ok, s == "unset");
        // The text is d without its first byte: five bytes give four characters. The max lets an
        // empty d pass with an empty string.
        if (ok) require(s.size() + 1 == std::max<size_t>(d.size(), 1));
        break;
    }
    case 1: onlyOnSuccess(e.getUSBType(usb), usb == 0xEEEE); break;
    case 2: e.getDeviceUID(b); break; // replaced by any complete answer
    case 3: {
        const bool ok = e.searchTag(b, type);
        onlyOnSuccess(ok, b == sentinel);
        // d[2] counts bits, so 56 must give a 7-byte ID. The size test comes first to guard the
        // indexing.
        if (ok) require(d.size() >= 4 && b.size() == d[2] / 8u && type == d[1]);
        break;
    }
    case 4: {
        const bool ok = e.getTagTypes(u1, u2);
        // Success alone is not enough here: with fewer than eight bytes the call may succeed, but
        // both outputs must then still hold their markers.
        if (ok && d.size() >= 8) require(u1 == le32(d, 0) && u2 == le32(d, 4));
        else require(u1 == 0xEEEE && u2 == 0xEEEE);
        break;
    }
    case 5: {
        const bool ok = e.ISO7816_IccPowerOn(0, b, i1, i2);
        onlyOnSuccess(ok, b == sentinel && i1 == -7 && i2 == -7);
        // The two integers come from the end of d. Ten bytes leave six for b, with i1 from d[8]
        // and i2 from d[9].
        if (ok) require(d.size() >= 4 && b.size() == d.size() - 4 && i1 == d[d.size() - 2] && i2 == d.back());
        break;
    }
    case 6: onlyOnSuccess(e.ISO7816_IccPowerOff(1, &b), b == sentinel); break;
    case 7: e.ISO7816_setCommSettings(0, c); break;
    case 8: {
        const bool ok = e.ISO7816_transceive(0, c, b);
        // The length at d[1] and d[2], low byte first, must match what was delivered: 05 00 means
        // five bytes.
        if (ok) require(d.size() >= 3 && b.size() == static_cast<size_t>(d[1] | d[2] << 8));
        else require(b.empty()); // emptied before the exchange
        break;
    }
    case 9:
    case 10: {
        const bool ok = which % 48 == 9 ? e.ISO7816_exchangeAPDU(0, header9, &c, &b, i1)
                                        : e.ISO7816_exchangeTPDU(0, header5, nullptr, &b, i1);
        onlyOnSuccess(ok, b == sentinel && i1 == -7);
        // The status is the last two bytes, low byte first, so an ending of 00 90 gives 0x9000.
        // Both calls share this layout.
        if (ok) require(d.size() >= 5 && b.size() == d.size() - 5 && i1 == d[d.size() - 2] + 256 * d.back());
        break;
    }
    case 11: onlyOnSuccess(e.ISO14443A_getATS(b), b == sentinel); break;
    case 12: onlyOnSuccess(e.ISO14443B_getATQB(b), b == sentinel); break;
    case 13: e.ISO14443_4_checkPresence(); break;
    case 14: {
        const bool ok = e.ISO14443_4_TDX(c, &b);
        onlyOnSuccess(ok, b == sentinel);
        if (ok) require(d.size() >= 2 && b.size() == d.size() - 2);
        break;
    }
    case 15: {
        const bool ok = e.ISO14443A_getATQA(b);
        onlyOnSuccess(ok, b == sentinel);
        if (ok) require(b.size() == 2);
        break;
    }
    case 16: {
        const bool ok = e.ISO14443A_getSAK(b);
        onlyOnSuccess(ok, b == sentinel);
        if (ok) require(b.size() == 1);
        break;
    }
    case 17: {
        const bool ok = e.ISO14443_3_TDX(c, &b);
        if (ok) require(d.size() >= 2 && b.size() == d.size() - 2);
        else require(b.empty()); // emptied before the exchange
        break;
    }
    case 18: {
        const bool ok = e.getLastError(err);
        onlyOnSuccess(ok, err == 0xEEEE);
        // Relies on a success implying at least four bytes in d.
        if (ok) require(err == le32(d, 0));
        break;
    }
    case 19: {
        const bool ok = e.MifareClassic_readValueBlock(4, i1);
        onlyOnSuccess(ok, i1 == -7);
        // Compared as unsigned so that negative values match by bit pattern: FF FF FF FF after the
        // first byte is -1.
        if (ok) require(static_cast<uint32_t>(i1) == le32(d, 1));
        break;
    }
    case 20: {
        const bool ok = e.MifareUltralightEV1_fastRead(0, 4, b);
        onlyOnSuccess(ok, b == sentinel);
        if (ok) require(d.size() >= 2 && b.size() == d[1]);
        break;
    }
    case 21: onlyOnSuccess(e.MifareUltralightEV1_readCounter(0, i1), i1 == -7); break;
    case 22: {
        const bool ok = e.MifareUltralightEV1_readSignature(b);
        onlyOnSuccess(ok, b == sentinel);
        // Only a lower bound is required, so a longer signature passes too.
        if (ok) require(b.size() >= 32);
        break;
    }
    case 23: {
        const bool ok = e.MifareUltralightEV1_getVersion(b);
        onlyOnSuccess(ok, b == sentinel);
        if (ok) require(b.size() >= 8);
        break;
    }
    case 24: onlyOnSuccess(e.MifareUltralightEV1_checkTearingEvent(0, u8), u8 == 0xEE); break;
    case 25: {
        // The buffer is both input and output, so a failed call is checked against c instead of
        // the sentinel.
        Bytes io = c;
        onlyOnSuccess(e.Crypto_decrypt(io), io == c);
        break;
    }
    case 26: onlyOnSuccess(e.ISO7816_getSlotStatus(0, b), b == sentinel); break;
    case 27: onlyOnSuccess(e.fs_tell(0, 0, u1), u1 == 0xEEEE); break;
    case 28: onlyOnSuccess(e.fs_read(0, 16, b), b == sentinel); break;
    case 29: {
        const bool ok = e.fs_write(0, c);
        // A success must report all three bytes of c as written; a smaller count has to come back
        // as a failure.
        if (ok) require(d.size() >= 3 && (d[1] | d[2] << 8) == static_cast<int>(c.size()));
        break;
    }
    case 30: onlyOnSuccess(e.fs_findFirst(u1, u2), u1 == 0xEEEE && u2 == 0xEEEE); break;
    case 31: {
        const bool ok = e.fs_getStorageInfo(u1, u2);
        onlyOnSuccess(ok, u1 == 0xEEEE && u2 == 0xEEEE);
        // The two numbers start at offsets 2 and 6, so a success must have brought at least ten
        // bytes.
        if (ok) require(u1 == le32(d, 2) && u2 == le32(d, 6));
        break;
    }
    case 32: onlyOnSuccess(e.getDeviceType(device), device == 0xEEEE); break;
    case 33: onlyOnSuccess(e.rng(u8), u8 == 0xEE); break;
    case 34: onlyOnSuccess(e.GPIOTestBit(1, i1), i1 == -7); break;
    case 35: onlyOnSuccess(e.DiagLEDIsOn(i1), i1 == -7); break;
    case 36: {
        const bool ok = e.getSupportedTagTypes(u1, u2);
        if (ok && d.size() >= 8) require(u1 == le32(d, 0) && u2 == le32(d, 4));
        else require(u1 == 0xEEEE && u2 == 0xEEEE);
        break;
    }
    case 37: onlyOnSuccess(e.MifareClassic_readDataBlock(4, b), b == sentinel); break;
    case 38: onlyOnSuccess(e.MifareUltralight_readPage(4, b), b == sentinel); break;
    case 39: {
        Bytes io = c;
        onlyOnSuccess(e.Crypto_encrypt(io), io == c);
        break;
    }
    case 40: onlyOnSuccess(e.fs_findNext(u1, u2), u1 == 0xEEEE && u2 == 0xEEEE); break;
    case 41: {
        const bool ok = e.setParameters(c);
        // Here d[0] must be exactly 1, whereas the login check below accepts any nonzero value.
        if (ok) require(!d.empty() && d[0] == 1);
        break;
    }
    case 42: {
        const bool ok = e.MifareClassic_login(Bytes(6, 0xFF), 0, 4);
        if (ok) require(!d.empty() && d[0] != 0);
        break;
    }
    case 43: e.MifareUltralightEV1_incrCounter(0, 1); break;
    case 44: e.ISO7816_IccPowerOff(0); break;
    // With a null response pointer there is no output to compare, so this and the next case only
    // exercise the path that discards the data.
    case 45: e.ISO14443_4_TDX(c, nullptr); break;
    case 46: e.ISO14443_3_TDX(c, nullptr); break;
    default: e.reset(); break;
    }
    return 0;
}

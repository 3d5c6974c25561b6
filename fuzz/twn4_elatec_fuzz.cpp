// TWN4 API client: every decoder of the driver's functions over answers of any shape.
#include "Twn4FuzzPort.h"

#include "nfc/elatec/Elatec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t which = data[0];
    // The answer as the binary framing delivers it: length field, then the bytes.
    auto input = std::make_shared<PRS::Bytes>();
    const size_t n = size - 1;
    input->push_back(static_cast<uint8_t>(n));
    input->push_back(static_cast<uint8_t>(n >> 8));
    input->insert(input->end(), data + 1, data + size);
    Elatec e(std::make_unique<PRS>(std::make_unique<Twn4FuzzPort>(input), PRS::Binary));

    Elatec::Bytes b, c{1, 2, 3};
    std::string s;
    int i1 = 0, i2 = 0;
    uint32_t u1 = 0, u2 = 0;
    uint8_t u8 = 0;
    Elatec::CardType type = 0;
    Elatec::USBType_t usb{};
    Elatec::Error_t err{};
    const Elatec::Bytes header9(9, 0), header5(5, 0);
    switch (which % 32) {
    case 0: e.getVersionString(s); break;
    case 1: e.getUSBType(usb); break;
    case 2: e.getDeviceUID(b); break;
    case 3: e.searchTag(b, type); break;
    case 4: e.getTagTypes(u1, u2); break;
    case 5: e.ISO7816_IccPowerOn(0, b, i1, i2); break;
    case 6: e.ISO7816_IccPowerOff(1, &b); break;
    case 7: e.ISO7816_setCommSettings(0, c); break;
    case 8: e.ISO7816_transceive(0, c, b); break;
    case 9: e.ISO7816_exchangeAPDU(0, header9, &c, &b, i1); break;
    case 10: e.ISO7816_exchangeTPDU(0, header5, nullptr, &b, i1); break;
    case 11: e.ISO14443A_getATS(b); break;
    case 12: e.ISO14443B_getATQB(b); break;
    case 13: e.ISO14443_4_checkPresence(); break;
    case 14: e.ISO14443_4_TDX(c, &b); break;
    case 15: e.ISO14443A_getATQA(b); break;
    case 16: e.ISO14443A_getSAK(b); break;
    case 17: e.ISO14443_3_TDX(c, &b); break;
    case 18: e.getLastError(err); break;
    case 19: e.MifareClassic_readValueBlock(4, i1); break;
    case 20: e.MifareUltralightEV1_fastRead(0, 4, b); break;
    case 21: e.MifareUltralightEV1_readCounter(0, i1); break;
    case 22: e.MifareUltralightEV1_readSignature(b); break;
    case 23: e.MifareUltralightEV1_getVersion(b); break;
    case 24: e.MifareUltralightEV1_checkTearingEvent(0, u8); break;
    case 25: e.Crypto_decrypt(c); break;
    case 26: e.ISO7816_getSlotStatus(0, b); break;
    case 27: e.fs_tell(0, 0, u1); break;
    case 28: e.fs_read(0, 16, b); break;
    case 29: e.fs_write(0, c); break;
    case 30: e.fs_findFirst(u1, u2); break;
    default: e.fs_getStorageInfo(u1, u2); break;
    }
    return 0;
}

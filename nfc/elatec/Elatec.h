#pragma once

#include "nfc/elatec/PRS.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Host-side client of the TWN4 reader's simple protocol: one method per reader function,
/// each one request/response exchange through the framing. Multi-byte numbers on the wire are
/// little-endian; a contact slot s is addressed as the byte s + 0x20. Every method returns
/// false on a transport failure, a CRC error, a non-zero device result or a short answer, and
/// writes its outputs only on success unless its comment says otherwise.
class Elatec {
public:
    using Bytes = std::vector<uint8_t>;

    // Values the reader hands over and that are passed on unchanged.
    enum USBType_t : uint32_t { USB_None = 0, USB_CDC = 1, USB_Keyboard = 4 };
    enum DeviceType_t : uint32_t { Device_Unknown = 0, Device_TWN4_MultiTech = 0x18 };
    enum Error_t : uint32_t { Error_None = 0 };
    enum GPIO_PullUD_t : uint8_t { GPIO_NoPull = 0, GPIO_PullUp = 1, GPIO_PullDown = 2 };
    enum GPIO_OutputType_t : uint8_t { GPIO_PushPull = 0, GPIO_OpenDrain = 1 };
    /// The reader's tag-type byte: 0x80 ISO 14443 A family, 0x81 ISO 14443 B.
    using CardType = uint32_t;

    /// Opens the line and detects the framing.
    explicit Elatec(const std::string& device);
    /// Over a framing made elsewhere (tests, fuzzing).
    explicit Elatec(std::unique_ptr<PRS> prs);
    ~Elatec();
    Elatec(const Elatec&) = delete;
    Elatec& operator=(const Elatec&) = delete;

    PRS& prs() { return *m_prs; }

    // System
    bool reset();
    /// The text after the device's length byte.
    bool getVersionString(std::string& version);
    bool getUSBType(USBType_t& type);
    bool getDeviceType(DeviceType_t& type);
    bool sleep(int time);
    /// Written whenever an answer arrived, whatever its result byte.
    bool getDeviceUID(Bytes& uid);
    bool setParameters(const Bytes& parameters);
    bool getLastError(Error_t& error);
    bool rng(uint8_t& value);

    // Peripherals
    bool GPIOConfigureOutputs(uint8_t bits, GPIO_PullUD_t pull, GPIO_OutputType_t type);
    bool GPIOConfigureInputs(uint8_t bits, GPIO_PullUD_t pull);
    bool GPIOSetBits(uint8_t bits);
    bool GPIOClearBits(uint8_t bits);
    bool GPIOToggleBits(uint8_t bits);
    bool GPIOBlinkBits(uint8_t bits, uint16_t on, uint16_t off);
    bool GPIOTestBit(uint8_t bit, int& state);
    bool beep(uint8_t volume, uint16_t frequency, uint16_t on, uint16_t off);
    bool DiagLEDOn();
    bool DiagLEDOff();
    bool DiagLEDToggle();
    bool DiagLEDIsOn(int& state);
    bool initLED(uint8_t mask);
    bool turnOnLED(uint8_t mask);
    bool turnOffLED(uint8_t mask);
    bool toogleLED(uint8_t mask);
    bool blinkLED(uint8_t mask, int on, int off);

    // RF field and tag search
    bool searchTag(Bytes& uid, CardType& type);
    bool setRFOff();
    bool setTagTypes(uint32_t lf, uint32_t hf);
    /// True on status 0; the masks are written only when the answer holds both.
    bool getTagTypes(uint32_t& lf, uint32_t& hf);
    bool getSupportedTagTypes(uint32_t& lf, uint32_t& hf);

    // MIFARE Classic
    bool MifareClassic_login(const Bytes& key, int p2, int p3);
    bool MifareClassic_readDataBlock(int block, Bytes& data);
    bool MifareClassic_writeDataBlock(int block, const Bytes& data);
    bool MifareClassic_readValueBlock(int block, int& value);
    bool MifareClassic_writeValueBlock(int block, int value);
    bool MifareClassic_incrementValueBlock(int block, int value);
    bool MifareClassic_decrementValueBlock(int block, int value);
    bool MifareClassic_copyValueBlock(int p1, int p2);

    // MIFARE Ultralight, Ultralight C and EV1
    bool MifareUltralight_readPage(int page, Bytes& data);
    bool MifareUltralight_writePage(int page, const Bytes& data);
    bool MifareUltralightC_authenticate(const Bytes& key);
    bool MifareUltralightC_authenticateSAM(int p1, int p2, const Bytes& data);
    bool MifareUltralightC_writeKeyFromSAM(int p1, int p2, const Bytes& data);
    bool MifareUltralightEV1_fastRead(int p1, int p2, Bytes& data);
    bool MifareUltralightEV1_incrCounter(int p1, int p2);
    bool MifareUltralightEV1_readCounter(int p1, int& value);
    bool MifareUltralightEV1_readSignature(Bytes& signature);
    bool MifareUltralightEV1_getVersion(Bytes& version);
    /// Sends the first 4 password bytes and the first 2 pack bytes; false when either is
    /// shorter.
    bool MifareUltralightEV1_pwdAuth(const Bytes& password, const Bytes& pack);
    bool MifareUltralightEV1_checkTearingEvent(int p1, uint8_t& value);

    // The reader's crypto engine
    bool Crypto_init(int keyType, const Bytes& key);
    bool Crypto_encrypt(Bytes& data);
    bool Crypto_decrypt(Bytes& data);
    bool Crypto_resetInitVector();

    // ISO 7816 contact slots
    bool ISO7816_getSlotStatus(int slot, Bytes& status);
    bool ISO7816_IccPowerOn(int slot, Bytes& atr, int& s1, int& s2);
    bool ISO7816_IccPowerOff(int slot, Bytes* status = nullptr);
    bool ISO7816_setCommSettings(int slot, const Bytes& parameters);
    bool ISO7816_transceive(int slot, const Bytes& tx, Bytes& rx);
    /// Status word = SW1 << 8 | SW2 (the reader sends SW2 first).
    bool ISO7816_exchangeAPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw);
    bool ISO7816_exchangeTPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw);

    // ISO 14443
    bool ISO14443A_getATS(Bytes& ats);
    bool ISO14443B_getATQB(Bytes& atqb);
    bool ISO14443_4_checkPresence();
    bool ISO14443_4_TDX(const Bytes& tx, Bytes* rx);
    bool ISO14443A_getATQA(Bytes& atqa);
    bool ISO14443A_getSAK(Bytes& sak);
    bool ISO14443_3_TDX(const Bytes& tx, Bytes* rx);

    // File system
    bool fs_mount(uint32_t p1);
    bool fs_format();
    bool fs_open(uint8_t p1, uint32_t p2, uint8_t p3);
    bool fs_close(uint8_t p1);
    bool fs_closeAll();
    bool fs_seek(uint8_t p1, uint8_t p2, uint32_t p3);
    bool fs_tell(uint8_t p1, uint8_t p2, uint32_t& position);
    bool fs_read(uint8_t p1, uint16_t count, Bytes& data);
    bool fs_write(uint8_t p1, const Bytes& data);
    bool fs_findFirst(uint32_t& a, uint32_t& b);
    bool fs_findNext(uint32_t& a, uint32_t& b);
    bool fs_delete(uint32_t p1);
    bool fs_rename(uint32_t p1, uint32_t p2);
    bool fs_getStorageInfo(uint32_t& a, uint32_t& b);

private:
    int call(uint16_t code, const Bytes& params, Bytes& d);
    bool shapeR(uint16_t code, const Bytes& params = {});
    bool shapeF(uint16_t code, const Bytes& params = {}, bool exactlyOne = false);
    bool shapeV(uint16_t code, const Bytes& params, uint32_t& out);
    bool flagData(uint16_t code, const Bytes& params, size_t minSize, Bytes& out, size_t from);
    bool exchangePDU(uint16_t code, int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw,
                     uint8_t option);

    std::unique_ptr<PRS> m_prs;
};

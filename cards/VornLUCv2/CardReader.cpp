/*
 * Turns a map of ticket fields into page images of a card and back, and runs creation, reading and
 * writing over the base class's page access. Reading goes from password to header, then to the
 * layout the selector names, its MAC check and the decoding; writing encodes first, signs, and
 * then stores page by page. The methods share the cached password, the list of activated keys, the
 * held card and the knowledge of which layout is current. A null m_sam switches all of them to
 * unprotected operation. Authentication has to come before page access on a protected card, which
 * create, read and write see to.
 */
#include "cards/VornLUCv2/CardReader.h"

#include "Clock.h"
#include "String.h"
#include "cards/CardFields.h"
#include "cards/OfflineSam.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"
#include "rfid/UltralightProbes.h"

#include <algorithm>

namespace VornLUCv2 {

namespace {

using CardFields::Field;
using Kind = CardFields::Kind;

// Pages hold 4 bytes, so the 7 header pages are the 28 bytes of HeaderSize and the 11 layout pages
// the 44 bytes of LayoutSize. Layout A fills pages 12-22 with its MAC in 23, layout B pages 24-34
// with its MAC in 35.
constexpr int HeaderPage = 4;
constexpr int HeaderPages = 7;
constexpr int SelectorPage = 11;
constexpr int LayoutAPage = 12;
constexpr int LayoutBPage = 24;
constexpr int LayoutPages = 11; // the MAC page follows
// Page 11 lies 7 pages after page 4, and 7 x 4 = 28, the first byte past the header fields.
constexpr size_t SelectorOffset = 28; // of the header as read (pages 4-11)

constexpr uint8_t PasswordKey = 0x15, MacKey = 0x16;
constexpr int PasswordChannel = 1, MacChannel = 2;

// The order of the entries is the byte order on the card, so moving or inserting one shifts the
// fields after it. The sizes must add up to 28: the issue timestamp, for example, lies at offsets
// 12-15 and the top-up timestamp at 24-27. The entry with false keeps the cursor on its byte, so
// the device type and the version share offset 8.
const std::vector<Field>& headerFields()
{
    static const std::vector<Field> table = {
        {Kind::U8, "state/status"},
        {Kind::U8, "state/passengerType"},
        {Kind::U16, "state/statusDeviceId"},
        {Kind::DateTimeC, "state/statusTimestamp"},
        {Kind::Bits, "state/statusDeviceType", 0xF0, false},
        {Kind::Bits, "info/version", 0x0F},
        {Kind::U8, "info/carrierId"},
        {Kind::U16, "info/issuerId"},
        {Kind::DateTimeC, "info/issueTimestamp"},
        {Kind::U8, "topupLog/transactionType"},
        {Kind::U8, "topupLog/deviceType"},
        {Kind::U16, "topupLog/deviceId"},
        {Kind::U8, "topupLog/transactionAmount"},
        {Kind::Reserved, nullptr},
        {Kind::U16, "topupLog/productId"},
        {Kind::DateTimeC, "topupLog/transactionTimestamp"},
    };
    return table;
}

// The layout up to the zone bytes (offsets 0-33). The products are stored in mirrored order.
const std::vector<Field>& layoutFields()
{
    // Product 0 takes offsets 0-9, product 1 offsets 10-19 and the usage log 20-33. The two
    // products list the same fields in different order, so one table cannot serve both.
    static const std::vector<Field> table = {
        {Kind::U16, "product0/productId"},
        {Kind::U8, "product0/initialValue"},
        {Kind::U8, "product0/remainingValue"},
        {Kind::DateTimeC, "product0/activationTimestamp"},
        {Kind::U8, "product0/productType"},
        {Kind::U8, "product0/status"},
        {Kind::U8, "product1/status"},
        {Kind::U8, "product1/productType"},
        {Kind::DateTimeC, "product1/activationTimestamp"},
        {Kind::U16, "product1/productId"},
        {Kind::U8, "product1/initialValue"},
        {Kind::U8, "product1/remainingValue"},
        {Kind::U8, "usageLog/transactionType"},
        {Kind::U8, "usageLog/deviceType"},
        {Kind::U16, "usageLog/deviceId"},
        {Kind::U16, "usageLog/productId"},
        {Kind::U16, "usageLog/vehicleId"},
        {Kind::U16, "usageLog/routeId"},
        {Kind::U16, "usageLog/routeExecutionId"},
        {Kind::U16, "usageLog/fromStopId"},
    };
    return table;
}

// Offsets 34 and 35: id in the high half, count in the low half. Written by encodeData itself.
const std::vector<Field>& zoneFields()
{
    // Used for decoding only: a byte 0x32 gives id 3 and count 2. A change of this split must also
    // be made in zoneByte and heldZoneByte, which build the same bytes by hand.
    static const std::vector<Field> table = {
        {Kind::Bits, "usageLog/zone0Id", 0xF0, false},
        {Kind::Bits, "usageLog/zone0Count", 0x0F},
        {Kind::Bits, "usageLog/zone1Id", 0xF0, false},
        {Kind::Bits, "usageLog/zone1Count", 0x0F},
    };
    return table;
}

// These fill offsets 36-43, the last 8 of the 44 layout bytes. They form a table of their own
// because the zone bytes before them are not encoded from a table.
const std::vector<Field>& timestampFields()
{
    static const std::vector<Field> table = {
        {Kind::DateTimeC, "usageLog/transactionTimestamp"},
        {Kind::DateTimeC, "usageLog/initialTimestamp"},
    };
    return table;
}

// A zone byte from the request: an id of 16 or more gives 0, a count above 15 gives 15.
uint8_t zoneByte(const VariantMap& data, const char* idKey, const char* countKey)
{
    // Id 3 with count 2 gives 0x32; id 16 with count 20 gives 0x0F. The limits keep one half of
    // the byte from spilling into the other.
    const unsigned long id = data[idKey].toUInt();
    const unsigned long count = data[countKey].toUInt();
    return static_cast<uint8_t>((id < 16 ? id << 4 : 0) | (count <= 15 ? count : 15));
}

// A zone byte from the held card: id x 16 + count, cut to 8 bits.
uint8_t heldZoneByte(const VariantMap& held, const char* idKey, const char* countKey)
{
    return static_cast<uint8_t>(held.get(idKey).toUInt() * 16 + held.get(countKey).toUInt());
}

} // namespace

// The base is initialised first, so its SAM is already set when it is cast here. The qualified
// name is needed because this class has an m_sam of its own that hides the base's. The cast gives
// null for another kind of SAM, and the reader then works as if it had none.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::UltralightEV1CardReader("VornLUCv2", std::move(tag), RFID::OfflineSam::first(sams)),
      m_sam(std::dynamic_pointer_cast<NFC::MifareSAM>(RFID::CardReader::m_sam))
{
}

CardReader::~CardReader() = default;

uint8_t CardReader::readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight)
{
    // A null pointer gives 0 as well, which cannot be mistaken for this format, whose version byte
    // is 2.
    return ultralight ? static_cast<uint8_t>(RFID::UltralightProbes::vornLUCv2CardVersion(ultralight)) : 0;
}

NFC::Bytes CardReader::uid() const { return m_tag ? m_tag->uid() : NFC::Bytes{}; }

bool CardReader::isKeyActive(int channel, int entry, int version) const
{
    // Channel, entry and version are folded into one number, so the same entry on another channel
    // counts as a different key.
    return std::find(m_activeKeys.begin(), m_activeKeys.end(), RFID::OfflineSam::keyId(channel, entry, version)) !=
           m_activeKeys.end();
}

void CardReader::addActiveKey(int channel, int entry, int version)
{
    // Adds without looking for duplicates; activateKey checks isKeyActive beforehand.
    m_activeKeys.push_back(RFID::OfflineSam::keyId(channel, entry, version));
}

// The channel argument serves only the bookkeeping and the log, so the caller must already have
// selected that channel and made sure that m_sam is not null. A failed activation is not recorded,
// and the next call tries again.
bool CardReader::activateKey(const char* operation, int channel, uint8_t entry)
{
    if (isKeyActive(channel, entry, 0))
        return true;
    log(Log::Debug, "Activating Offline Key (channel=%d, pos=%d, ver=%d)", channel, entry, 0);
    const NFC::MifareSAM::ErrorCode st = m_sam->activateOfflineKey(entry, 0, uid());
    if (st != NFC::MifareSAM::Success) {
        setError(operation, NFC::MifareSAM::errorToStr(st));
        return false;
    }
    addActiveKey(channel, entry, 0);
    return true;
}

// --- SAM -----------------------------------------------------------------------------------------

bool CardReader::generatePassword(const NFC::Bytes& uid, uint32_t& pwd, uint16_t& pack)
{
    log(Log::Info, "Generating password for %s", String::toHex(uid).c_str());
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        pwd = 0;
        pack = 0;
        return true;
    }
    // The initial values 0xFFFFFFFF and 0xFFFF mean that nothing has been derived yet. The cached
    // pair is returned without comparing the uid, which ties one reader object to one card.
    if (m_password != 0xFFFFFFFF && m_pack != 0xFFFF) {
        log(Log::Debug, "Skipping password generation");
        pwd = m_password;
        pack = m_pack;
        return true;
    }
    // Must stand before activateKey, which works on the SAM's current channel. As a scope object
    // it also ends properly on the early error returns below.
    RFID::OfflineSam::ChannelScope scope(*m_sam, PasswordChannel);
    if (!activateKey("generatePassword", PasswordChannel, PasswordKey))
        return false;
    log(Log::Debug, "Enciphering Offline data (size=%d)", static_cast<int>(uid.size()));
    NFC::Bytes cipher;
    NFC::MifareSAM::ErrorCode st;
    {
        // The answer is the password.
        NFC::SensitiveExchange hide;
        st = m_sam->encipherOfflineData(uid, cipher);
    }
    if (st != NFC::MifareSAM::Success) {
        setError("generatePassword", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // Splits the enciphered UID straight into the two members, which is what fills the cache for
    // later calls.
    if (!RFID::OfflineSam::password(cipher, m_password, m_pack)) {
        setError("generatePassword", "Invalid SAM response size");
        return false;
    }
    pwd = m_password;
    pack = m_pack;
    return true;
}

bool CardReader::authenticate()
{
    // Without a SAM no password command is sent, and the card is taken to be open.
    if (!m_sam)
        return true;
    uint32_t pwd = 0;
    uint16_t pack = 0;
    return generatePassword(uid(), pwd, pack) && verifyPassword(pwd, pack);
}

bool CardReader::generateSignature(NFC::Bytes& mac, const NFC::Bytes& data)
{
    log(Log::Info, "Generating signature (size=%d)", static_cast<int>(data.size()));
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        // The zero MAC keeps the image at its full size; verifySignature accepts it as long as the
        // reader has no SAM.
        mac.assign(MacSize, 0x00);
        return true;
    }
    RFID::OfflineSam::ChannelScope scope(*m_sam, MacChannel);
    if (!activateKey("generateSignature", MacChannel, MacKey))
        return false;
    log(Log::Debug, "Generating  MAC (trunc=%d)", static_cast<int>(MacSize));
    NFC::Bytes answer;
    const NFC::MifareSAM::ErrorCode st = m_sam->generateMAC(data, answer, MacSize);
    if (st != NFC::MifareSAM::Success) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // The card has room for exactly 4 bytes.
    if (answer.size() != MacSize) {
        setError("generateSignature", "Invalid SAM response size");
        return false;
    }
    // The output is set only here, so a failure leaves the caller's MAC untouched.
    mac = answer;
    return true;
}

bool CardReader::verifySignature(const NFC::Bytes& dataAndMac)
{
    // Both sizes are cast before the subtraction, since an unsigned difference would wrap for
    // input shorter than the MAC. A layout as read has 48 bytes and logs 44.
    log(Log::Info, "Verifying signature (size=%d)", static_cast<int>(dataAndMac.size()) - static_cast<int>(MacSize));
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        return true;
    }
    RFID::OfflineSam::ChannelScope scope(*m_sam, MacChannel);
    if (!activateKey("verifySignature", MacChannel, MacKey))
        return false;
    log(Log::Debug, "Verifying MAC (trunc=%d)", static_cast<int>(MacSize));
    // The MAC is expected as the last 4 bytes of the same buffer, which is how readCardData gets
    // it from the card.
    const NFC::MifareSAM::ErrorCode st = m_sam->verifyMAC(dataAndMac, MacSize);
    if (st != NFC::MifareSAM::Success) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

// --- card image ----------------------------------------------------------------------------------

bool CardReader::writeDefaultConfig()
{
    if (!m_sam)
        return true;
    log(Log::Info, "Writing default configuration to card.");
    uint32_t pwd = 0;
    uint16_t pack = 0;
    if (!generatePassword(uid(), pwd, pack))
        return false;
    // Password from page 4 on, for reads too; no limit of failed attempts.
    Configuration config;
    config.mod = 0x00;
    // Protection starting at page 4 leaves page 3 readable without the password, so create can
    // look at the version byte before it authenticates.
    config.auth0 = 0x04;
    config.access = 0x80;
    config.vctid = 0x05;
    config.pwd = pwd;
    config.pack = pack;
    return writeConfig(config);
}

bool CardReader::writeDefaultData()
{
    log(Log::Info, "Writing default data to card.");
    // Both layouts start as the same 44 zero bytes, so one MAC, computed once, serves for both.
    const NFC::Bytes empty(LayoutSize, 0x00);
    NFC::Bytes mac;
    if (!generateSignature(mac, empty) || !writeOTP({0x02, 0x00, 0x00, 0x00}))
        return false;
    // The image covers pages 4-35 in one piece: 32 bytes of header and selector, then twice 44 + 4
    // bytes, which makes 128 bytes or 32 pages.
    NFC::Bytes image(HeaderSize + 4, 0x00);
    image[8] = 0x03;              // status device type 0, version 3
    // With B current, the first write to a new card goes to layout A.
    image[SelectorOffset] = 0x01; // layout B current
    for (int layout = 0; layout < 2; ++layout) {
        image.insert(image.end(), empty.begin(), empty.end());
        image.insert(image.end(), mac.begin(), mac.end());
    }
    return writePages(HeaderPage, 32, image);
}

bool CardReader::readCardData(CardData& out)
{
    NFC::Bytes header, data;
    if (!fastReadPages(HeaderPage, 8, header))
        return false;
    const bool layoutB = header[SelectorOffset] != 0;
    log(Log::Info, layoutB ? "Reading Card Layout B" : "Reading Card Layout A");
    // One page more than the layout is read to bring in its MAC. With selector 1 these are pages
    // 24-35.
    if (!fastReadPages(layoutB ? LayoutBPage : LayoutAPage, LayoutPages + 1, data) || !verifySignature(data))
        return false;
    // Output and layout state change only after the MAC has been verified, so a failed read leaves
    // both as they were.
    out.header = header;
    out.data = data;
    m_layoutB = layoutB;
    m_layoutKnown = true;
    return true;
}

bool CardReader::writeCardData(const CardData& card)
{
    if (card.header.size() < HeaderSize || card.data.size() < LayoutSize) {
        setError("writeCardData", "Invalid card data size");
        return false;
    }
    if (!m_layoutKnown) {
        // No read of the card data succeeded on this reader: find the current layout on the
        // card, so that the write cannot land on it. Without it nothing is written.
        NFC::Bytes selector;
        if (!fastReadPages(SelectorPage, 1, selector))
            return false;
        m_layoutB = selector[0] != 0;
        m_layoutKnown = true;
    }
    // Cut to 44 bytes so that an image obtained by readCardData, which still carries its old MAC,
    // can be passed in too; the MAC is always computed anew.
    const NFC::Bytes layout(card.data.begin(), card.data.begin() + LayoutSize);
    NFC::Bytes mac;
    if (!generateSignature(mac, layout))
        return false;

    // The other layout and its MAC first, then the header, the selector last: until the
    // selector changes, the card reads as it did before.
    const bool toB = !m_layoutB;
    log(Log::Info, toB ? "Writing Card Layout B" : "Writing Card Layout A");
    // If A is current, pages 24-34 take the layout, page 35 the MAC, pages 4-10 the header, and
    // page 11 finally 01 00 00 00.
    const int target = toB ? LayoutBPage : LayoutAPage;
    const NFC::Bytes header(card.header.begin(), card.header.begin() + HeaderSize);
    if (!writePages(target, LayoutPages, layout) || !writePages(target + LayoutPages, 1, mac) ||
        !writePages(HeaderPage, HeaderPages, header))
        return false;
    if (!writePages(SelectorPage, 1, {static_cast<uint8_t>(toB ? 0x01 : 0x00), 0x00, 0x00, 0x00})) {
        // The card may have taken the selector before its answer was lost: the next write
        // reads it again rather than guess which layout is current.
        m_layoutKnown = false;
        return false;
    }
    m_layoutB = toB;
    return true;
}

CardReader::CardData CardReader::encodeData(const VariantMap& data)
{
    CardData out;
    // The last 4 bytes stay zero and are not a selector: writeCardData drops them and writes page
    // 11 itself.
    out.header.assign(HeaderSize + 4, 0x00);
    out.data.assign(LayoutSize, 0x00);
    try {
        // The cursors advance through the buffers, so the calls must follow the offsets: 0-33 from
        // the table, 34 and 35 for the zones, 36-43 for the timestamps.
        WriteCursor header(out.header);
        CardFields::encode(header, headerFields(), data);
        WriteCursor layout(out.data);
        CardFields::encode(layout, layoutFields(), data);
        if (data.exists("usageLog/toStopId")) {
            // A request of the first card version: the zones stay as the card holds them.
            log(Log::Warning, "WARN: Invalid field 'usageLog.toStopId'. Skipping writing.");
            const VariantMap held = m_activeCard ? m_activeCard->data() : VariantMap();
            pushByte(layout, heldZoneByte(held, "usageLog/zone0Id", "usageLog/zone0Count"));
            pushByte(layout, heldZoneByte(held, "usageLog/zone1Id", "usageLog/zone1Count"));
        } else {
            pushByte(layout, zoneByte(data, "usageLog/zone0Id", "usageLog/zone0Count"));
            pushByte(layout, zoneByte(data, "usageLog/zone1Id", "usageLog/zone1Count"));
        }
        CardFields::encode(layout, timestampFields(), data);
    } catch (const std::exception& e) {
        setError("encodeData", e.what());
        // The empty header is the sign by which write recognises the failure.
        return {};
    }
    return out;
}

VariantMap CardReader::decodeData(const CardData& card)
{
    // Longer input is fine: the selector behind the header and the MAC behind the layout are
    // simply not decoded.
    if (card.header.size() < HeaderSize || card.data.size() < LayoutSize)
        return {};
    VariantMap out;
    ReadCursor header(card.header);
    CardFields::decode(header, headerFields(), out);
    ReadCursor layout(card.data);
    CardFields::decode(layout, layoutFields(), out);
    CardFields::decode(layout, zoneFields(), out);
    CardFields::decode(layout, timestampFields(), out);
    return out;
}

// --- card operations -------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Log::Info, "Creating Card");
    const double start = Clock::millis();
    NFC::Bytes otp;
    if (!readOTP(otp))
        return nullptr;
    bool written;
    if (otp[0] == 0x02) {
        // Already of this format, hence protected: the password opens it first.
        if (!authenticate())
            return nullptr;
        written = writeDefaultData();
    } else {
        // The password is derived before anything is written: a card left with the version
        // byte but without its password could not be created again.
        uint32_t pwd = 0;
        uint16_t pack = 0;
        if (m_sam && !generatePassword(uid(), pwd, pack))
            return nullptr;
        if (!writeDefaultData())
            return nullptr;
        // Comes after the data, so that the default pages are written before the password
        // protection is configured.
        written = writeDefaultConfig();
    }
    if (!written)
        return nullptr;
    // The read that follows activates its keys again.
    m_activeKeys.clear();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Reads back layout B, which the default data made current, and so checks the new card's
    // password and MAC before it is returned. The cached password is kept for this.
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, "VornLUCv2");
    log(Log::Info, "Reading Card");
    const double start = Clock::millis();
    CardData data;
    if (!authenticate() || !readCardData(data))
        return nullptr;
    card->setData(decodeData(data));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // The reader keeps its own card and hands out a clone, because encodeData and write later rely
    // on the held data.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // A failed read does not stop the write; an empty card then stands in for the held one, and
    // writeCardData finds the current layout from the selector if it is not yet known.
    if (!m_activeCard && !read(0, 0))
        m_activeCard = RFID::Card::make(m_tag, "VornLUCv2");
    log(Log::Info, "Writing Card");
    const double start = Clock::millis();
    if (!authenticate())
        return nullptr;
    const CardData card = encodeData(data);
    if (card.header.empty() || !writeCardData(card))
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Reached only after the selector has been written, so a failed write leaves the held card's
    // data unchanged.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

} // namespace VornLUCv2

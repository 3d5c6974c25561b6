/*
 * Reads, issues and rewrites a transit card kept in Ultralight pages 4 to 35, holding its records
 * as one byte image whose ciphers a SAM makes and opens. read() loads the pages and chip counters,
 * checks the issuer certificate, deciphers the image in place and decodes it into a map of named
 * fields. write() goes the other way: it packs and enciphers the map, writes the pages and raises
 * the two counters last. The pass and value records are deciphered with those counters, so the
 * next read() can recognise and finish a write that was cut short. create() writes the issuer
 * block and protection settings, then ends in read(). m_activeCard, the cached counters and the
 * SAM handle are shared by these operations.
 */
#include "cards/UrbiLUCv1/CardReader.h"

#include "Clock.h"
#include "Date.h"
#include "DateTime.h"
#include "Log.h"
#include "String.h"
#include "cards/CardUtils.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/ZQsam.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace UrbiLUCv1 {

namespace {

using NFC::Bytes;

constexpr const char* Name = "UrbiLUCv1";
// Both ends are inclusive: 32 pages of 4 bytes make 128 image bytes. A record at image offset n
// starts at page 4 + n / 4, so Value at 84 starts at page 25. The page numbers in decryptRecord()
// and write() follow this rule and must move together with the offsets.
constexpr int FirstPage = 4;
constexpr int LastPage = 35;
// Key numbers handed to the SAM: CertKey for the issuer certificate, DataKey for TPASS and TVALUE,
// EpKey for both the card password and TTRANS_OD.
constexpr uint8_t CertKey = 32, DataKey = 33, EpKey = 35;

// Image offsets of the records.
constexpr size_t Issue = 0, Pass = 12, Trans = 28, TransOD = 68, Value = 84, Backup = 100, Reload = 116;

const char* const DateFormat = "%Y-%m-%d";
const char* const DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// One value shared by every reader in the process. It goes into idep() and into the input of
// generatePassword(), so changing it changes the password computed for a card and the TTRANS_OD
// cipher.
uint8_t s_idepPrefix = 0x00;

std::string hex(const Bytes& bytes) { return String::toHex(bytes); }

// Copies the half-open range [from, to) without a bounds check, so the caller must know that
// `bytes` reaches `to`.
Bytes cut(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + static_cast<long>(from),
                                                                     bytes.begin() + static_cast<long>(to)); }

// Overwrites in place and never grows `image`; at + bytes.size() must already lie within it.
void put(Bytes& image, size_t at, const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at)); }

Bytes be32(uint32_t v) { return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                 static_cast<uint8_t>(v)}; }

// Big-endian read of n bytes, at most 4 or the top bytes are shifted out. Bytes 01 11 70 give
// 0x011170 = 70000.
uint32_t beAt(const Bytes& b, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
}

// A request field of `bits` bits; a value that does not fit is refused, not cut.
uint32_t field(const VariantMap& data, const std::string& key, int bits)
{
    const Variant& v = data[key]; // throws "Key not found: <key>"
    // Fields of up to 16 bits are read as signed, so a negative request stays negative and is
    // refused below instead of turning into a large positive number.
    const long value = bits > 16 ? static_cast<long>(v.toUInt()) : v.toInt();
    // For a 4-bit field the limit is 1 << 4 = 16: 15 passes and 16 throws. A 32-bit field has no
    // upper test. Refusing here keeps an oversized value from spilling into the neighbouring bits
    // when the serializers shift and OR the fields together.
    if (value < 0 || (bits < 32 && value >= (1L << bits)))
        throw std::invalid_argument(String::format("Value out of range for %s: %s", key.c_str(), v.toString().c_str()));
    return static_cast<uint32_t>(value);
}

// Lets the cursor encoder fill two bytes and joins them big-endian, so that serializeIssueData()
// can merge the date with the holder bit. Throws when the key is absent.
uint16_t dateC2(const VariantMap& data, const std::string& key)
{
    Bytes out(2, 0);
    WriteCursor c(out);
    pushReverseDateC2(c, Date::fromString(data[key].toString(), DateFormat));
    return static_cast<uint16_t>(out[0] << 8 | out[1]);
}

// Returns the four encoded bytes as they are, since every record that uses them stores them whole.
Bytes dateTimeC2(const VariantMap& data, const std::string& key)
{
    Bytes out(4, 0);
    WriteCursor c(out);
    pushReverseDateTimeC2(c, DateTime::fromString(data[key].toString(), DateTimeFormat));
    return out;
}

// Inverse of dateC2(): splits the number into two big-endian bytes for the cursor decoder. The
// caller has to mask off the holder bit first.
std::string dateText(uint16_t v)
{
    const Bytes b{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    ReadCursor c(b);
    return popReverseDateC2(c).toString(DateFormat);
}

// Decodes the four bytes starting at `at`; they are cut out first so that the cursor starts at the
// date.
std::string dateTimeText(const Bytes& b, size_t at)
{
    const Bytes four = cut(b, at, at + 4);
    ReadCursor c(four);
    return popReverseDateTimeC2(c).toString(DateTimeFormat);
}

// Checks [from, to). read() uses it to spot a card without records and create() to spot a blank
// one.
bool allZero(const Bytes& b, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (b[i]) return false;
    return true;
}

// Runs one encoding step: an exception ends it through setError with the step's name.
template <typename Step>
bool guarded(RFID::CardReader& reader, const char* operation, Step step)
{
    try {
        // A step that returns false has already called setError with its own text, which stays in
        // place. Only exceptions, such as a missing request key or a value out of range, get their
        // message from the handler below.
        return step();
    } catch (const std::exception& e) {
        reader.setError(operation, e.what());
        return false;
    }
}

} // namespace

uint8_t CardReader::idepPrefix() { return s_idepPrefix; }

void CardReader::setIDepPrefix(uint8_t prefix) { s_idepPrefix = prefix; }

// The first SAM in the list is used. The cast leaves this class's m_sam null when the list is
// empty or the SAM is of another type, which is why the operations test m_sam before relying on
// it. A null tag is tolerated here, with empty uid and ats.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::CardReader(Name, tag, sams.empty() ? nullptr : sams.front()),
      m_ultralight(tag ? tag->iso14443() : nullptr, tag ? tag->uid() : Bytes{}, tag ? tag->ats() : Bytes{}),
      m_sam(std::dynamic_pointer_cast<NFC::ZQsam>(RFID::CardReader::m_sam)),
      m_pages(*this, m_ultralight, true)
{
}

CardReader::~CardReader() = default;

Bytes CardReader::uid() const { return m_tag ? m_tag->uid() : Bytes{}; }

// The prefix byte followed by the uid, given to the SAM as the card identity when TTRANS_OD is
// enciphered or deciphered. Both directions must use the same prefix.
Bytes CardReader::idep() const
{
    Bytes out{s_idepPrefix};
    const Bytes id = uid();
    out.insert(out.end(), id.begin(), id.end());
    return out;
}

// --- pages -------------------------------------------------------------------------------------

bool CardReader::readPages(int first, int last, Bytes& out)
{
    Bytes bytes;
    // m_pages takes an exclusive end while the read methods here take an inclusive last page,
    // hence the + 1: reading 4 to 35 asks for [4, 36).
    if (!m_pages.readPages(first, last + 1, bytes))
        return false;
    // Appends to `out`, and only after the whole range was read, so a failed read leaves the
    // caller's bytes as they were.
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

int CardReader::cacheRead(int first, int last, RFID::EV1Pages::PageMap& pages)
{
    return m_pages.cacheRead(first, last + 1, pages);
}

bool CardReader::fastRead(int first, int last, RFID::EV1Pages::PageMap& pages)
{
    return m_pages.fastRead(first, last + 1, pages);
}

bool CardReader::normalRead(int first, int last, RFID::EV1Pages::PageMap& pages)
{
    return m_pages.normalRead(first, last + 1, pages);
}

// Unlike the read methods above, this takes an exclusive end page: (4, 6) writes pages 4 and 5 and
// needs 8 bytes of data.
bool CardReader::writePages(int first, int end, const Bytes& data) { return m_pages.writePages(first, end, data); }

bool CardReader::readConfig(Configuration& out) { return m_pages.readConfig(out); }

bool CardReader::writeConfig(const Configuration& config) { return m_pages.writeConfig(config); }

bool CardReader::verifyPassword(uint32_t pwd, uint16_t pack) { return m_pages.verifyPassword(pwd, pack); }

// --- counters and password ---------------------------------------------------------------------

bool CardReader::readCounters()
{
    int value = 0;
    // The chip numbers its counters from 0 while the logs and members count from 1, so index 1 is
    // counter #2 and index 2 is counter #3.
    if (m_ultralight.readCounter(1, value) != NFC::Ultralight::None) {
        setError("readCounters", "Error read counter #2");
        return false;
    }
    m_counter2 = static_cast<uint32_t>(value);
    log(Log::Info, "Counter #2 value %d", value);
    if (m_ultralight.readCounter(2, value) != NFC::Ultralight::None) {
        setError("readCounters", "Error read counter #3");
        return false;
    }
    m_counter3 = static_cast<uint32_t>(value);
    log(Log::Info, "Counter #3 value %d", value);
    // Set only after both counters were read. write() relies on it to know that m_counter3 holds a
    // value taken from the card.
    m_countersRead = true;
    return true;
}

// Raises both chip counters by one and keeps the cached copies in step, each only after the chip
// accepted its increment. It must run after the pages are written: the new TPASS cipher is made
// for m_counter3 + 1 and opens with the plain counter value only once this has succeeded.
bool CardReader::writeCounters()
{
    log(Log::Info, "Increasing counter #2 value from %d to %d", static_cast<int>(m_counter2),
        static_cast<int>(m_counter2 + 1));
    if (m_ultralight.incrCounter(1, 1) != NFC::Ultralight::None) {
        setError("writeCounters", "Error writing counter #2");
        return false;
    }
    ++m_counter2;
    log(Log::Info, "Increasing counter #3 value from %d to %d", static_cast<int>(m_counter3),
        static_cast<int>(m_counter3 + 1));
    if (m_ultralight.incrCounter(2, 1) != NFC::Ultralight::None) {
        log(Log::Error, "Last command 'counter #3 increase' failed ===> Set reason to 'unconfirmed'");
        // By now the pages are written and counter #2 is raised, so the card may well hold the new
        // data; hence "unconfirmed" rather than a plain write error. A later read() finds that
        // TPASS opens with counter3 + 1 and raises the counter itself.
        setError("writeCounters", "unconfirmed");
        return false;
    }
    ++m_counter3;
    return true;
}

// Has the SAM encipher the prefixed uid under EpKey for issue centre 1 and takes the password and
// pack from the reply. Without a SAM it returns true and leaves pwd and pack untouched, so callers
// must not take success as proof that a password was produced.
bool CardReader::generatePassword(const Bytes& uid, uint8_t keyVersion, uint32_t& pwd, uint16_t& pack)
{
    log(Log::Info, "Generating password for %s", hex(uid).c_str());
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        return true;
    }
    Bytes ep{s_idepPrefix};
    // The same bytes serve as the card identity and as the data to encipher, which makes the
    // password depend on the card's uid, the prefix and the key version alone.
    ep.insert(ep.end(), uid.begin(), uid.end());
    Bytes reply;
    NFC::ZQsam::ErrorCode st;
    {
        // The answer is the password.
        NFC::SensitiveExchange hide;
        st = m_sam->encryptDecryptData(EpKey, 1, keyVersion, ep, true, ep, reply);
    }
    if (st != 0) {
        log(Log::Error, "Failed generate password");
        setError("generatePassword", NFC::ZQsam::errorToStr(st));
        return false;
    }
    if (reply.size() != 8) {
        setError("generatePassword", String::format("Wrong password/pack length received (received: (%d)  - expected (8)",
                                                    static_cast<int>(reply.size())));
        return false;
    }
    // Bytes 4 and 5 of the reply are ignored. A reply of 11 22 33 44 55 66 77 88 gives pwd
    // 0x11223344 and pack 0x7788.
    pwd = beAt(reply, 0, 4);
    pack = static_cast<uint16_t>(beAt(reply, 6, 2));
    return true;
}

bool CardReader::sendPassword(uint8_t keyVersion, uint8_t mapVersion)
{
    // Map versions below 2 are handled without a password, so this reports success and sends
    // nothing. Cards issued by create() carry map version 2 and do go through verification.
    if (mapVersion < 2 || !m_sam)
        return true;
    uint32_t pwd = 0;
    uint16_t pack = 0;
    return generatePassword(uid(), keyVersion, pwd, pack) && verifyPassword(pwd, pack);
}

// --- records: encoders -------------------------------------------------------------------------

NFC::Bytes CardReader::serializeData(const VariantMap& data)
{
    Bytes image(ImageSize, 0x00);
    // The order matters: each encrypt step takes the plain record its serialize step has just put
    // into the image and overwrites it with the cipher. The first failing step stops the chain
    // with its error set, and the caller sees an empty result. The TTRANS and backup areas stay
    // zero, and write() does not send them.
    if (serializeIssueData(image, data) && serializePassData(image, data) && encryptPassData(image, data) &&
        serializeValueData(image, data) && encryptValueData(image, data) && serializeEncTransData(image, data) &&
        encryptEncTransData(image, data) && serializeReloadData(image, data))
        return image;
    return {};
}

bool CardReader::serializeIssueData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "serializeIssueData", [&] {
        const uint32_t centre = field(data, "issueData/issueCenter", 4);
        const uint32_t holder = field(data, "issueData/cardHolder", 5);
        const uint16_t date = dateC2(data, "issueData/issueDate");
        const uint32_t keyVersion = field(data, "issueData/keyVersion", 2);
        const uint32_t mapVersion = field(data, "issueData/mapVersion", 2);
        const uint32_t status = field(data, "issueData/cardStatus", 4);
        // The 5-bit holder straddles two bytes: its upper four bits go here and its lowest bit
        // becomes the top bit of the next byte, above the 15-bit date. Centre 1 with holder 1
        // gives 0x10 here and 0x80 plus the date's high bits next.
        image[Issue] = static_cast<uint8_t>(centre << 4 | holder >> 1);
        image[Issue + 1] = static_cast<uint8_t>((holder & 1) << 7 | date >> 8);
        image[Issue + 2] = static_cast<uint8_t>(date);
        // Two bits, two bits and four bits: key version 1, map version 2 and status 1 give 0x40 |
        // 0x20 | 0x01 = 0x61.
        image[Issue + 3] = static_cast<uint8_t>(keyVersion << 6 | mapVersion << 4 | status);
        return true;
    });
}

bool CardReader::serializePassData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "serializePassData", [&] {
        Bytes p(12, 0x00);
        // Four small fields share the byte: index in bits 7-4, timeDevision in 3-2, startStatus in
        // 1 and passType in 0. p[3] is left zero.
        p[0] = static_cast<uint8_t>(field(data, "passData/passIndex", 4) << 4 | field(data, "passData/timeDevision", 2) << 2 |
                                    field(data, "passData/startStatus", 1) << 1 | field(data, "passData/passType", 1));
        p[1] = static_cast<uint8_t>(field(data, "passData/permittedPeriod", 8));
        p[2] = static_cast<uint8_t>(field(data, "passData/permittedCount", 8));
        p[4] = static_cast<uint8_t>(field(data, "passData/transFlag", 1) << 4 | field(data, "passData/discountCode", 4));
        // The area is stored in tens.
        const uint32_t area = field(data, "passData/passArea", 8) / 10;
        if (area > 15)
            throw std::invalid_argument(String::format("Value out of range for passData/passArea: %u", area * 10));
        p[5] = static_cast<uint8_t>(area << 4 | field(data, "passData/productAgencyId", 4));
        p[6] = static_cast<uint8_t>(field(data, "passData/productGroupId", 8));
        p[7] = static_cast<uint8_t>(field(data, "passData/productCode", 8));
        put(p, 8, dateTimeC2(data, "passData/purchaseOrStartDate"));
        put(image, Pass, p);
        return true;
    });
}

bool CardReader::encryptPassData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "encryptPassData", [&] {
        // The value chip counter 2 takes when this write completes.
        const Bytes counter = be32(m_counter3 + 1);
        const uint8_t trt = static_cast<uint8_t>(data["topupLog/trt"].toUInt());
        // Checked before the SAM is called, so an unsupported type such as 7 or 12 fails without
        // spending a SAM operation.
        if (trt < 8 || trt > 11) {
            log(Log::Error, "Unsupported transaction type received: %d", trt);
            setError("encryptPassData", "Unsupported transaction type received!");
            return false;
        }
        log(Log::Info, "TRT received: %d", trt);
        Bytes out;
        // Issue centre and key version were range-checked by serializeIssueData() earlier in the
        // chain, so the narrowing casts lose nothing.
        const NFC::ZQsam::ErrorCode st = m_sam->encryptTpassData(
            DataKey, static_cast<uint8_t>(data["issueData/issueCenter"].toUInt()),
            static_cast<uint8_t>(data["issueData/keyVersion"].toUInt()), trt, uid(), counter, cut(image, Pass, Pass + 12), out);
        if (st != 0) {
            log(Log::Error, "Failed to encrypt TPASS data");
            setError("encryptPassData", NFC::ZQsam::errorToStr(st));
            return false;
        }
        if (out.size() != 16) {
            setError("encryptPassData",
                     String::format("Wrong encrypted TPASS data length received from LSAM (expected: %d - received: %d)",
                                    16, static_cast<int>(out.size())));
            return false;
        }
        // Twelve plain bytes become sixteen, filling offsets 12 to 27 (pages 7 to 10) right up to
        // the start of TTRANS.
        put(image, Pass, out);
        return true;
    });
}

bool CardReader::serializeValueData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "serializeValueData", [&] {
        Bytes v(12, 0x00);
        const uint32_t trips = field(data, "value/passRemainTrips", 10);
        const uint32_t used = field(data, "value/usedAmount", 14);
        const uint32_t balance = field(data, "value/cardBalance", 18);
        // The value counter keeps its low 24 bits.
        const uint32_t counter = static_cast<uint32_t>(data["value/counter"].toUInt()) & 0xFFFFFF;
        v[0] = static_cast<uint8_t>(field(data, "value/valueIndex", 4) << 4 | field(data, "value/trt", 4));
        // The 10-bit trip count is split: its top two bits go below accumCntBackup and the rest
        // fill the next byte. Bits 4-2 stay zero.
        v[1] = static_cast<uint8_t>(field(data, "value/accumCntBackup", 3) << 5 | trips >> 8);
        v[2] = static_cast<uint8_t>(trips);
        v[3] = static_cast<uint8_t>(field(data, "value/permittedZone", 8));
        // usedAmount (14 bits) and cardBalance (18 bits) are packed back to back into four bytes.
        // Used 1000 and balance 70000 give 0F, then 40 << 2 | 1 = A1, then 11 70.
        v[4] = static_cast<uint8_t>(used >> 6);
        v[5] = static_cast<uint8_t>((used & 0x3F) << 2 | balance >> 16);
        v[6] = static_cast<uint8_t>(balance >> 8);
        v[7] = static_cast<uint8_t>(balance);
        // Bytes 1 to 3 of the big-endian number are its low 24 bits; byte 0 is already zero
        // because of the mask above.
        put(v, 8, cut(be32(counter), 1, 4));
        v[11] = static_cast<uint8_t>(field(data, "value/accTopUpCnt", 6) << 2 | field(data, "value/airportIn", 1) << 1 |
                                     field(data, "value/airportOut", 1));
        put(image, Value, v);
        return true;
    });
}

bool CardReader::encryptValueData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "encryptValueData", [&] {
        const Bytes price = be32(static_cast<uint32_t>(data["topupLog/reloadOrPassAmt"].toUInt()));
        const uint8_t trt = static_cast<uint8_t>(data["topupLog/trt"].toUInt());
        const uint32_t period = static_cast<uint32_t>(data["passData/permittedPeriod"].toUInt());
        const uint32_t count = static_cast<uint32_t>(data["passData/permittedCount"].toUInt());
        uint32_t remain;
        // Type 9 hands the permitted count to the SAM as the remaining value, and the other types
        // hand over the permitted period. The type comes from topupLog/trt, which
        // encryptPassData() has already limited to 8 to 11, and not from value/trt.
        if (trt == 9) {
            remain = count;
            log(Log::Info, "Remained Value (cnt): %d", static_cast<int>(remain));
        } else {
            remain = period;
            log(Log::Info, "Remained Value (period): %d", static_cast<int>(remain));
        }
        Bytes out;
        const NFC::ZQsam::ErrorCode st = m_sam->encryptTvalueData(
            DataKey, static_cast<uint8_t>(data["issueData/issueCenter"].toUInt()),
            static_cast<uint8_t>(data["issueData/keyVersion"].toUInt()), trt, uid(), price, be32(remain),
            cut(image, Value, Value + 12), out);
        if (st != 0) {
            log(Log::Error, "Failed to encrypt TVALUE data");
            setError("encryptValueData", NFC::ZQsam::errorToStr(st));
            return false;
        }
        if (out.size() != 60) {
            setError("encryptValueData",
                     String::format("Wrong encrypted TVALUE data length received from LSAM (expected: %d - received: %d)",
                                    60, static_cast<int>(out.size())));
            return false;
        }
        // Only the first 16 of the 60 bytes belong on the card. Bytes 55 to 58 are kept aside as
        // the top-up signature, which write() returns as topUpSign once the card is written.
        put(image, Value, cut(out, 0, 16));
        m_topUpSign = cut(out, 55, 59);
        return true;
    });
}

// Packs the trip origin and destination record. Bytes 4 to 6 stay zero and byte 7 holds the check
// byte.
bool CardReader::serializeEncTransData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "serializeEncTransData", [&] {
        Bytes od(16, 0x00);
        put(od, 0, dateTimeC2(data, "transOD/tripStartDate"));
        auto be16 = [&](size_t at, const char* key) {
            const uint32_t v = field(data, key, 16);
            od[at] = static_cast<uint8_t>(v >> 8);
            od[at + 1] = static_cast<uint8_t>(v);
        };
        be16(8, "transOD/tripStartStationId");
        const uint32_t amount = field(data, "transOD/accumAmtDay", 12);
        // The 4-bit count and 12-bit amount share two bytes: count 3 and amount 500 (0x1F4) give
        // 31 F4.
        od[10] = static_cast<uint8_t>(field(data, "transOD/accumCntDay", 4) << 4 | amount >> 8);
        od[11] = static_cast<uint8_t>(amount);
        be16(12, "transOD/startStationId");
        be16(14, "transOD/endStationId");
        // Must come after the other bytes are in place and while od[7] is still zero. Storing the
        // XOR of the rest makes the XOR of all 16 bytes zero (0x5A ^ 0x5A = 0), which is what
        // deserializeData() tests.
        od[7] = makeBCC(od);
        put(image, TransOD, od);
        return true;
    });
}

bool CardReader::encryptEncTransData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "encryptEncTransData", [&] {
        Bytes out;
        // This cipher is bound to the idep and not to a chip counter, so it has no "counter + 1"
        // case to recover, and 16 bytes in must give 16 out.
        const NFC::ZQsam::ErrorCode st = m_sam->encryptDecryptData(
            EpKey, static_cast<uint8_t>(data["issueData/issueCenter"].toUInt()),
            static_cast<uint8_t>(data["issueData/keyVersion"].toUInt()), idep(), true, cut(image, TransOD, TransOD + 16), out);
        if (st != 0) {
            log(Log::Error, "Failed to encrypt TTRANS_OD data");
            setError("encryptEncTransData", NFC::ZQsam::errorToStr(st));
            return false;
        }
        if (out.size() != 16) {
            setError("encryptEncTransData",
                     String::format("Wrong encrypted TTRANS_OD data length received from LSAM (expected: %d - received: %d)",
                                    16, static_cast<int>(out.size())));
            return false;
        }
        put(image, TransOD, out);
        return true;
    });
}

// Runs last in the chain. The record is stored unenciphered, so the twelve bytes packed here are
// exactly what lands on pages 33 to 35.
bool CardReader::serializeReloadData(Bytes& image, const VariantMap& data)
{
    return guarded(*this, "serializeReloadData", [&] {
        Bytes r(12, 0x00);
        const uint32_t amount = field(data, "topupLog/reloadOrPassAmt", 18);
        r[0] = static_cast<uint8_t>(field(data, "topupLog/reloadIndex", 4) << 4 | field(data, "topupLog/trt", 4));
        // The upper two bits of the 18-bit amount sit below the 6-bit profile code: code 5 and
        // amount 70000 give 5 << 2 | 1 = 0x15, followed by 11 70.
        r[1] = static_cast<uint8_t>(field(data, "topupLog/discountProfileCode", 6) << 2 | amount >> 16);
        r[2] = static_cast<uint8_t>(amount >> 8);
        r[3] = static_cast<uint8_t>(amount);
        put(r, 4, dateTimeC2(data, "topupLog/reloadDateTime"));
        put(r, 8, be32(field(data, "topupLog/devIDorProdInfo", 32)));
        put(image, Reload, r);
        return true;
    });
}

// --- records: decoders -------------------------------------------------------------------------

uint8_t CardReader::makeBCC(const Bytes& bytes)
{
    uint8_t x = 0;
    for (const uint8_t b : bytes) x ^= b;
    return x;
}

// Decodes an already deciphered image; given ciphers it would still return values, but meaningless
// ones. The bit positions mirror the serializers above, so a change to one side needs the same
// change on the other. TTRANS has a decoder here but no encoder.
VariantMap CardReader::deserializeData(const Bytes& plain)
{
    Bytes b = plain;
    // Pads a short image with zeros so that the fixed offsets below can be read without further
    // checks.
    b.resize(ImageSize, 0x00);
    VariantMap m;
    auto i = [&m](const char* key, uint32_t v) { m[key] = static_cast<int>(v); };
    // Used for values that are full 32-bit numbers and could turn negative as int, and also for
    // the balance, counter and reload amount.
    auto u = [&m](const char* key, uint32_t v) { m[key] = v; };

    // TISSUE
    i("issueData/issueCenter", b[0] >> 4);
    i("issueData/cardHolder", (b[0] & 0x0F) << 1 | b[1] >> 7);
    m["issueData/issueDate"] = dateText(static_cast<uint16_t>((b[1] & 0x7F) << 8 | b[2]));
    i("issueData/keyVersion", b[3] >> 6);
    i("issueData/mapVersion", (b[3] >> 4) & 0x03);
    i("issueData/cardStatus", b[3] & 0x0F);
    m["issueData/issueCert"] = hex(cut(b, 4, 6));
    i("issueData/groupCDcodeBackup", b[8]);
    i("issueData/typeAccumCntBackup", b[9] >> 1);
    // Only 17 bits of this date are stored, so the missing upper bits are filled with zeros before
    // decoding.
    m["issueData/useDateBackup"] = dateTimeText(Bytes{0x00, static_cast<uint8_t>(b[9] & 1), b[10], b[11]}, 0);

    // TPASS
    const size_t p = Pass;
    i("passData/passIndex", b[p] >> 4);
    i("passData/timeDevision", (b[p] >> 2) & 0x03);
    i("passData/startStatus", (b[p] >> 1) & 0x01);
    i("passData/passType", b[p] & 0x01);
    i("passData/permittedPeriod", b[p + 1]);
    i("passData/permittedCount", b[p + 2]);
    i("passData/transFlag", (b[p + 4] >> 4) & 0x01);
    i("passData/discountCode", b[p + 4] & 0x0F);
    i("passData/passArea", (b[p + 5] >> 4) * 10);
    i("passData/productAgencyId", b[p + 5] & 0x0F);
    i("passData/productGroupId", b[p + 6]);
    i("passData/productCode", b[p + 7]);
    m["passData/purchaseOrStartDate"] = dateTimeText(b, p + 8);

    // TTRANS
    const size_t t = Trans;
    i("usageLog/usingIndex", b[t] >> 4);
    i("usageLog/transNo", (b[t] & 0x0F) << 1 | b[t + 1] >> 7);
    i("usageLog/boardingType", (b[t + 1] >> 5) & 0x03);
    i("usageLog/accTransCnt", b[t + 1] & 0x1F);
    i("usageLog/transGroupCd", b[t + 2] >> 5);
    i("usageLog/transCode", b[t + 2] & 0x1F);
    i("usageLog/passType", b[t + 3] >> 4);
    i("usageLog/passengersNr", b[t + 3] & 0x0F);
    i("usageLog/transVer", b[t + 4] >> 6);
    i("usageLog/firstTrip", (b[t + 4] >> 2) & 0x03);
    // Eight bits spread over two bytes: the low two bits of one and the top six of the next. 01
    // followed by A0 gives 1 << 6 | 40 = 104.
    i("usageLog/remainDayMin", (b[t + 4] & 0x03) << 6 | b[t + 5] >> 2);
    i("usageLog/remainTripCnt", (b[t + 5] & 0x03) << 8 | b[t + 6]);
    i("usageLog/zoneId", b[t + 7]);
    i("usageLog/routeId", beAt(b, t + 8, 2));
    i("usageLog/stationId", beAt(b, t + 10, 2));
    m["usageLog/useDateTime"] = dateTimeText(b, t + 12);
    i("usageLog/penaltyFare", static_cast<uint32_t>(b[t + 16]) << 6 | b[t + 17] >> 2);
    // A 10-bit value stored in tens, so a stored 25 reads as 250.
    i("usageLog/accAmtBackup", ((b[t + 17] & 0x03) << 8 | b[t + 18]) * 10);
    u("usageLog/transDeviceId", beAt(b, t + 20, 4));
    i("usageLog/stageId", beAt(b, t + 24, 2));
    u("usageLog/vehicleId", beAt(b, t + 28, 4));
    m["usageLog/previousUseDate"] = dateTimeText(b, t + 32);
    // The four date bytes are not adjacent: the first sits at offset 19 and the other three at 36
    // to 38, so they are gathered before decoding.
    m["usageLog/tripStartDtBackup"] = dateTimeText(Bytes{b[t + 19], b[t + 36], b[t + 37], b[t + 38]}, 0);
    // The last of the 40 record bytes must equal the XOR of the 39 before it. A mismatch is only
    // reported as false in the map; it does not fail the read.
    m["usageLog/bccResult"] = b[t + 39] == makeBCC(cut(b, t, t + 39));

    // TTRANS_OD
    const size_t o = TransOD;
    m["transOD/tripStartDate"] = dateTimeText(b, o);
    i("transOD/tripStartStationId", beAt(b, o + 8, 2));
    i("transOD/accumCntDay", b[o + 10] >> 4);
    i("transOD/accumAmtDay", (b[o + 10] & 0x0F) << 8 | b[o + 11]);
    i("transOD/startStationId", beAt(b, o + 12, 2));
    i("transOD/endStationId", beAt(b, o + 14, 2));
    // The check byte lies inside the record, so here the XOR of all 16 bytes has to be zero. An
    // all-zero record passes too.
    m["transOD/bccODresult"] = makeBCC(cut(b, o, o + 16)) == 0;

    // TVALUE
    const size_t v = Value;
    i("value/valueIndex", b[v] >> 4);
    i("value/trt", b[v] & 0x0F);
    i("value/accumCntBackup", b[v + 1] >> 5);
    i("value/passRemainTrips", (b[v + 1] & 0x03) << 8 | b[v + 2]);
    i("value/permittedZone", b[v + 3]);
    i("value/usedAmount", static_cast<uint32_t>(b[v + 4]) << 6 | b[v + 5] >> 2);
    u("value/cardBalance", static_cast<uint32_t>(b[v + 5] & 0x03) << 16 | beAt(b, v + 6, 2));
    u("value/counter", beAt(b, v + 8, 3));
    i("value/accTopUpCnt", b[v + 11] >> 2);
    i("value/airportIn", (b[v + 11] >> 1) & 0x01);
    i("value/airportOut", b[v + 11] & 0x01);

    // TRELOAD
    const size_t r = Reload;
    i("topupLog/reloadIndex", b[r] >> 4);
    i("topupLog/trt", b[r] & 0x0F);
    i("topupLog/discountProfileCode", b[r + 1] >> 2);
    u("topupLog/reloadOrPassAmt", static_cast<uint32_t>(b[r + 1] & 0x03) << 16 | beAt(b, r + 2, 2));
    m["topupLog/reloadDateTime"] = dateTimeText(b, r + 4);
    u("topupLog/devIDorProdInfo", beAt(b, r + 8, 4));
    return m;
}

// Takes the raw fields the SAM calls need, before any decoding. The date stays in its two encoded
// bytes, with the holder bit masked off, because the certificate check takes it in that form.
CardReader::IssuerData CardReader::extractIssuerData(const Bytes& image)
{
    IssuerData d;
    d.issueCenter = image[0] >> 4;
    d.issueDate = {static_cast<uint8_t>(image[1] & 0x7F), image[2]};
    d.keyVersion = image[3] >> 6;
    d.mapVersion = (image[3] >> 4) & 0x03;
    d.issueCert = cut(image, 4, 6);
    return d;
}

// Builds the 8 bytes for pages 4 and 5. The SAM later checks the certificate against the date
// stored here, so that date and the one generateIssuerCert() puts into its input belong together.
void CardReader::prepareIssuerData(uint8_t keyVersion, const Bytes& cert, Bytes& out)
{
    out.assign(8, 0x00);
    Bytes date(2, 0);
    WriteCursor c(date);
    pushReverseDateC2(c, Date::currentDate());
    out[0] = 0x10;                                  // issue centre 1, holder bits 4-1 zero
    out[1] = static_cast<uint8_t>(0x80 | date[0]); // holder bit 0: holder type 1
    out[2] = date[1];
    // Key version 1 gives 64 + 0x21 = 0x61 and key version 0 gives 0x21, the same layout
    // serializeIssueData() produces.
    out[3] = static_cast<uint8_t>(keyVersion * 64 + 0x21); // map version 2, card status 1
    for (size_t i = 0; i < 2 && i < cert.size(); ++i) out[4 + i] = cert[i];
}

// --- SAM steps ---------------------------------------------------------------------------------

bool CardReader::verifyIssuerCert(const Bytes& image)
{
    const IssuerData d = extractIssuerData(image);
    log(Log::Info, "Checking certificate for %s (size=%d)", hex(uid()).c_str(), static_cast<int>(d.issueCert.size()));
    const NFC::ZQsam::ErrorCode st =
        m_sam->checkIssueCertUL48(CertKey, d.issueCenter, d.keyVersion, uid(), d.issueDate, d.issueCert);
    if (st != 0) {
        log(Log::Error, "Failed to check issuer certificate");
        setError("verifyIssuerCert", NFC::ZQsam::errorToStr(st));
        return false;
    }
    return true;
}

bool CardReader::generateIssuerCert(uint8_t keyVersion, Bytes& cert)
{
    // The input is centre 1, key version, uid and today's encoded date, in that order. The centre
    // matches the 0x10 that prepareIssuerData() writes.
    Bytes input{0x01, keyVersion};
    const Bytes id = uid();
    input.insert(input.end(), id.begin(), id.end());
    Bytes date(2, 0);
    WriteCursor c(date);
    pushReverseDateC2(c, Date::currentDate());
    input.insert(input.end(), date.begin(), date.end());
    log(Log::Info, "Generating certificate for %s (size=2)", hex(id).c_str());
    if (!m_sam) {
        log(Log::Warning, "No active SAM ===> Use empty (all zeros) cert");
        cert.assign(2, 0x00);
        return true;
    }
    const NFC::ZQsam::ErrorCode st = m_sam->generateIssuerCert(1, keyVersion, CertKey, input, cert);
    if (st != 0) {
        log(Log::Error, "Failed to generate issuer certificate");
        setError("generateIssuerCert", NFC::ZQsam::errorToStr(st));
        return false;
    }
    return true;
}

// Opens TPASS or TVALUE into `plain`, repairing the card after a write that was cut short. It
// tries the record with the current counter, the record with counter + 1, then the backup pages
// with the same two values. Success with counter + 1 means the data was written but the counter
// was not raised, so the counter is raised now; success from the backup means the record's own
// pages must be rewritten.
bool CardReader::decryptRecord(bool pass, Bytes& image, const IssuerData& issuer, Bytes& plain)
{
    const char* record = pass ? "TPASS" : "TVALUE";
    const char* name = pass ? "counter3" : "counter2";
    const int chipCounter = pass ? 2 : 1;
    // A reference, so that raising the chip counter below also updates the member used by later
    // steps and by the next write().
    uint32_t& counter = pass ? m_counter3 : m_counter2;
    const size_t at = pass ? Pass : Value;
    const int firstPage = pass ? 7 : 25;
    const Bytes id = uid();
    NFC::ZQsam::ErrorCode st = 0;
    auto decipher = [&](const Bytes& cipher, uint32_t value) {
        // Cleared before each attempt so that a failed one leaves no bytes behind. `st` keeps the
        // result of the latest attempt for the final error message.
        plain.clear();
        st = pass ? m_sam->decryptTpassData(DataKey, issuer.issueCenter, issuer.keyVersion, id, be32(value), cipher, plain)
                  : m_sam->decryptTvalueData(DataKey, issuer.issueCenter, issuer.keyVersion, id, be32(value), cipher, plain);
        return st == 0;
    };
    // Brings the chip counter up to the value the cipher was made for. With the chip at 5 and a
    // cipher made for 6, the counter becomes 6 and the next read opens the record at the first
    // attempt.
    auto raise = [&](const char* source) {
        log(Log::Info, "%s data successfully decrypted using '%s + 1' value ===> Increase '%s' value", source, name, name);
        const NFC::Ultralight::Error e = m_ultralight.incrCounter(chipCounter, 1);
        if (e != NFC::Ultralight::None) {
            log(Log::Error, "Failed to increase '%s' value during %s data recovery process ===> Card Reading FAILED!", name,
                source);
            setError("decryptData", String::format("Error increasing counter %d: %d", pass ? 3 : 2, static_cast<int>(e)));
            return false;
        }
        ++counter;
        return true;
    };

    const Bytes cipher = cut(image, at, at + 16);
    bool ok = decipher(cipher, counter);
    if (!ok) {
        // The repair steps below raise a counter and may rewrite pages, so the password goes
        // first. It is sent only on this path; a record that opens at once needs no password here.
        if (issuer.mapVersion >= 2 && !sendPassword(issuer.keyVersion, issuer.mapVersion)) {
            log(Log::Error, "Failed to send/verify password during %s data recovery ===> Card Reading FAILED!", record);
            return false;
        }
        log(Log::Error, "Failed to decrypt %s data using '%s' value ===> Try '%s + 1' value", record, name, name);
        if (decipher(cipher, counter + 1)) {
            if (!raise(record))
                return false;
            ok = true;
        }
    }
    if (!ok) {
        log(Log::Error, "Failed to decrypt %s data using '%s + 1' value ===> Try TBACKUP data using '%s' value", record,
            name, name);
        // TPASS and TVALUE share this one backup slot, and it holds whichever of them was written
        // last. Whether it belongs to this record shows only by whether it deciphers.
        const Bytes backup = cut(image, Backup, Backup + 16);
        if (!decipher(backup, counter)) {
            log(Log::Error, "Failed to decrypt TBACKUP data using '%s' value ===> Try '%s + 1' value", name, name);
            if (!decipher(backup, counter + 1)) {
                log(Log::Error, "Failed to decrypt TBACKUP data using '%s + 1' value ===> Card Reading FAILED!", name);
                setError("decryptData", NFC::ZQsam::errorToStr(st));
                return false;
            }
            // When the backup opened with the current counter value there is nothing to raise, and
            // only the restore below is needed.
            if (!raise("TBACKUP"))
                return false;
        }
        log(Log::Info, "TBACKUP data successfully decrypted ===> Restore %s data", record);
        if (!writePages(firstPage, firstPage + 4, backup)) {
            log(Log::Error, "Failed to restore %s data ===> Card Reading FAILED!", record);
            return false;
        }
        // Keeps the image equal to the card after the four record pages were rewritten.
        put(image, at, backup);
    }
    if (plain.size() != 12) {
        setError("decryptData",
                 String::format("Wrong plain %s data length received from LSAM (expected: %d - received: %d)", record, 12,
                                static_cast<int>(plain.size())));
        return false;
    }
    return true;
}

// Replaces the three enciphered records in the image with their plain form. It may also write to
// the card, through decryptRecord().
bool CardReader::decryptData(Bytes& image)
{
    const IssuerData issuer = extractIssuerData(image);
    Bytes plain;
    if (!decryptRecord(true, image, issuer, plain))
        return false;
    // Twelve plain bytes replace the start of a 16-byte cipher. The last four cipher bytes stay in
    // the image, and deserializeData() does not read them; the same holds for TVALUE below.
    put(image, Pass, plain);

    Bytes od;
    const NFC::ZQsam::ErrorCode st = m_sam->encryptDecryptData(EpKey, issuer.issueCenter, issuer.keyVersion, idep(), false,
                                                               cut(image, TransOD, TransOD + 16), od);
    if (st != 0) {
        log(Log::Error, "Failed to decrypt TTRANS_OD data");
        setError("decryptData", NFC::ZQsam::errorToStr(st));
        return false;
    }
    if (od.size() != 16) {
        setError("decryptData",
                 String::format("Wrong plain TTRANS_OD data length received from LSAM (expected: %d - received: %d)", 16,
                                static_cast<int>(od.size())));
        return false;
    }
    put(image, TransOD, od);

    if (!decryptRecord(false, image, issuer, plain))
        return false;
    put(image, Value, plain);
    return true;
}

// Returns false with the map untouched when there is no SAM or it gives no balance. Callers only
// log this, since the card operation itself has already succeeded.
bool CardReader::samBalance(VariantMap& map)
{
    NFC::ZQsam::SAMbalanceData b;
    if (!m_sam || m_sam->getSAMbalance(b) != 0)
        return false;
    map["samMetadata/samTransSN"] = b.samTransSN;
    map["samMetadata/countBal"] = b.countBal;
    map["samMetadata/daysBal"] = b.daysBal;
    map["samMetadata/minutesBal"] = b.minutesBal;
    map["samMetadata/valueBal"] = b.valueBal;
    return true;
}

// Attaches the SAM balances to the error already set and returns null on every path, so a failing
// operation can end with a single return. The error has to be set before the call.
std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError()
{
    if (!m_sam)
        return nullptr;
    NFC::ZQsam::SAMbalanceData b;
    if (m_sam->getSAMbalance(b) != 0) {
        log(Log::Error, "Failed to get samMetadata after a card reading/writing error!");
        return nullptr;
    }
    addSamMetadata(nlohmann::json{{"samTransSN", b.samTransSN},
                                  {"countBal", b.countBal},
                                  {"daysBal", b.daysBal},
                                  {"minutesBal", b.minutesBal},
                                  {"valueBal", b.valueBal}});
    return nullptr;
}

// --- card operations ---------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Reading Card");
    const double start = Clock::millis();
    if (!m_sam) {
        log(Log::Error, "No active SAM");
        // Reported too: the manager would otherwise answer with a stale or empty error.
        setError("read", "No active SAM");
        return addSamMetadataToError();
    }
    Bytes image;
    // The calls run left to right and stop at the first failure. The counters must be read before
    // decryptData(), which deciphers with them.
    if (!readPages(FirstPage, LastPage, image) || !readCounters() || !verifyIssuerCert(image))
        return addSamMetadataToError();
    // An issued card that was never loaded has nothing after the issuer block, and deciphering its
    // zeros would fail and start the recovery steps.
    if (allZero(image, Pass, ImageSize))
        log(Log::Info, "New (issued) card ===> Skip data decryption");
    else if (!decryptData(image))
        return addSamMetadataToError();
    VariantMap map = deserializeData(image);
    if (!samBalance(map))
        log(Log::Error, "Failed to get samMetadata after successful card reading!");
    card->setData(map);
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Kept for write(), which takes the key and map versions from it. It is replaced only by a
    // successful read, so a failed one leaves the earlier card in place.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Log::Info, "Creating Card...");
    const double start = Clock::millis();
    Bytes issued;
    // Two pages, 4 and 5, since the last page is inclusive. They hold the issuer block and tell a
    // blank card from an issued one.
    if (!readPages(FirstPage, FirstPage + 1, issued))
        return addSamMetadataToError();
    uint8_t keyVersion = 0;
    if (m_sam) {
        Bytes versions;
        if (m_sam->getIssuerKeyVersion(versions) != 0) {
            log(Log::Error, "Unable to retrieve VKSETissuer from LSAM");
            // Reported too: the manager would otherwise answer with a stale or empty error.
            setError("create", "Unable to retrieve VKSETissuer from LSAM");
            return addSamMetadataToError();
        }
        log(Log::Info, "%d VKSETissuer(s) found in LSAM", static_cast<int>(versions.size()));
        for (size_t i = 0; i < versions.size(); ++i) {
            log(Log::Info, "VKSETissuer[%d]: %d", static_cast<int>(i), versions[i]);
            // Only version 1 is picked out: a list of 0 and 1 selects 1, while a list without 1
            // leaves key version 0.
            if (versions[i] == 1) {
                log(Log::Info, "Production keyset %d found in LSAM!", 1);
                keyVersion = 1;
            }
        }
    }
    Bytes cert, block;
    if (!generateIssuerCert(keyVersion, cert))
        return addSamMetadataToError();
    prepareIssuerData(keyVersion, cert, block);
    uint32_t pwd = 0;
    uint16_t pack = 0;
    // Computed before anything is written, so a SAM failure leaves the card unchanged. The same
    // password unlocks a protected card below and is then stored by writeConfig().
    if (m_sam && !generatePassword(uid(), keyVersion, pwd, pack))
        return addSamMetadataToError();
    bool open = allZero(issued, 0, issued.size());
    if (open) {
        log(Log::Info, "Empty card ===> Skip password verification");
    } else if (m_sam) {
        // A card whose protection was never switched on (a create cut short) is issued as a
        // blank one: it has no password to give yet.
        Configuration config;
        if (!readConfig(config))
            return addSamMetadataToError();
        if (config.auth0 > LastPage) {
            log(Log::Info, "Card not protected ===> Skip password verification");
            open = true;
        } else if (!verifyPassword(pwd, pack)) {
            return addSamMetadataToError();
        }
    }
    if (!writePages(FirstPage, FirstPage + 2, block))
        return addSamMetadataToError();
    // Done after the issuer block. If create() stops between the two, the next attempt finds a
    // card that is not empty, and the auth0 test above lets it be issued again.
    if (m_sam && !writeConfig(Configuration{0x00, 0x04, 0x00, 0x05, pwd, pack}))
        return addSamMetadataToError();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // The result is whatever read() makes of the new card, so a read failure returns null even
    // though the card has been written.
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // Cleared first so that a signature from an earlier top-up cannot end up in this result.
    m_topUpSign.clear();
    // A successful read() sets m_activeCard itself. When it fails, a bare card takes its place, so
    // the code below has an object to take versions from and to store the result in.
    if (!m_activeCard && !read(0, 0))
        m_activeCard = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Writing Card");
    const double start = Clock::millis();
    if (!m_sam) {
        log(Log::Error, "No active SAM");
        setError("write", "No active SAM");
        return addSamMetadataToError();
    }
    const VariantMap& held = m_activeCard->data();
    const uint8_t keyVersion = static_cast<uint8_t>(held.get("issueData/keyVersion").toUInt());
    const uint8_t mapVersion = static_cast<uint8_t>(held.get("issueData/mapVersion").toUInt());
    log(Log::Info, "Key Version: %d, Map Version: %d", keyVersion, mapVersion);
    if (!sendPassword(keyVersion, mapVersion))
        return addSamMetadataToError();
    // TPASS is bound to the counter: never encipher it for a value this reader has not read.
    if (!m_countersRead && !readCounters())
        return addSamMetadataToError();
    // The whole image is built and enciphered before the first page is written, so a bad request
    // or SAM failure leaves the pages untouched.
    const Bytes image = serializeData(data);
    if (image.empty())
        return addSamMetadataToError();
    struct Group
    {
        int first, end;
        size_t at;
    };
    // Each row sends 4 * (end - first) bytes from offset `at`. TPASS and TVALUE go to backup pages
    // 29 to 32 before their own pages, so if the second write is cut short, decryptRecord() can
    // restore the record from the backup. The order of the rows must be kept for that. The first
    // row covers page 4 alone and so leaves the certificate on page 5 as it is.
    static const Group groups[] = {{4, 5, Issue},      {29, 33, Pass},   {7, 11, Pass},     {29, 33, Value},
                                   {25, 29, Value},    {21, 25, TransOD}, {33, 36, Reload}};
    for (const Group& g : groups)
        if (!writePages(g.first, g.end, cut(image, g.at, g.at + 4 * static_cast<size_t>(g.end - g.first))))
            return addSamMetadataToError();
    // Comes after the last page write because the ciphers are made for the raised value. If this
    // fails, the next read() opens the records with counter + 1 and catches up.
    if (!writeCounters())
        return addSamMetadataToError();
    // The returned card holds the request's own fields plus the signature and SAM balances, not
    // data read back from the card.
    VariantMap map = data;
    if (m_topUpSign.size() == 4)
        map["topUpSign"] = hex(m_topUpSign);
    else
        log(Log::Info, "No topUpSign data found!");
    if (!samBalance(map))
        log(Log::Error, "Failed to get samMetadata after successful card writing!");
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(map);
    return m_activeCard->clone();
}

} // namespace UrbiLUCv1

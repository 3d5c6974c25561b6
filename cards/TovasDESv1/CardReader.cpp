/*
 * Reads a DESFire transit card whose files are packed bit streams, encodes its file 0, and lays
 * out new cards. A read runs a fixed list of steps; the decoders take bits off the front of a
 * file's stream, with bitmaps saying which fields of the tables follow. The result is held in
 * m_activeCard and handed out as a clone, and write changes just that held card. The encoder walks
 * the same tables in the same order as the decoder, so both sides must change together. Creating
 * picks a layout by the SAM and prePerso, then ends with a read.
 */
#include "cards/TovasDESv1/CardReader.h"

#include "Clock.h"
#include "String.h"
#include "cards/TovasDESv1/TovasUtils.h"

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace TovasDESv1 {

using NFC::DESFire;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* TemplateName = "TovasDESv1";
// Both directions share this format, so a date text that a read puts in the map can be parsed
// again by pushField.
constexpr const char* DateFormat = "%Y-%m-%d";

// --- field tables (shared by the decoders and the encoder of file 0) -------------------------

enum class Kind {
    Number,  // unsigned n bits
    Days,    // 14-bit day count, a "%Y-%m-%d" text
    Minutes, // 11-bit minute count, a "%H:%M:%S" text
    Bcd,     // 32-bit BCD date, a "%Y-%m-%d" text
    Text,    // raw bytes as characters, NULs kept
    Hex,     // raw bytes as upper-case hex
    Network, // 24 bits as upper-case hex without leading zeros
};

// One entry of a field table. Its place in the table is its bit number in the announcing bitmap,
// and popGroup takes the table length as the bitmap width, so moving, adding or removing an entry
// changes how existing cards decode.
struct Field
{
    Kind kind;
    // Bits taken from or added to the stream. Days, Minutes and Bcd go through date and time
    // helpers that are not passed this value, so changing it there has no effect.
    int width;
    // Appended to a prefix: env and holder keys are complete paths used with an empty prefix,
    // profile keys are relative to the profile's own map, and event and contract keys start with a
    // slash to follow names such as eventLog1.
    const char* key;
};

using Fields = std::initializer_list<Field>;

// Record 0. The environment bitmap: bits 0 to 5 these, bit 6 the environment-data group.
const Fields EnvFields = {{Kind::Network, 24, "env/networkId"},
                          {Kind::Number, 8, "env/applicationIssuerId"},
                          {Kind::Days, 14, "env/applicationValidityEndDate"},
                          {Kind::Number, 11, "env/payMethod"},
                          {Kind::Number, 16, "env/authenticator"},
                          {Kind::Number, 32, "env/selectList"}};
// Announced by a 2-bit bitmap of its own. data2 is 10 bits, one whole byte and 2 bits of a second,
// which is why checkEnv asks for at least 2 bytes.
const Fields EnvDataFields = {{Kind::Number, 1, "env/dataCardStatus"}, {Kind::Hex, 10, "env/data2"}};
// The holder bitmap: bit 0 the name group, bit 1 the birth group, bits 2 to 5 these, bit 6 the
// profiles, bit 7 the holder-data group.
const Fields NameFields = {{Kind::Text, 85, "holder/surname"}, {Kind::Text, 85, "holder/forename"}};
// The 115-bit birth place is 14 whole bytes and 3 bits, so at most 14 characters survive in full.
const Fields BirthFields = {{Kind::Bcd, 32, "holder/birthDate"}, {Kind::Text, 115, "holder/birthPlace"}};
const Fields HolderFields = {{Kind::Text, 85, "holder/birthName"},
                             {Kind::Number, 32, "holder/idNumber"},
                             {Kind::Number, 24, "holder/countryAlpha"},
                             {Kind::Number, 32, "holder/company"}};
// Kept out of the tables because it is a count that a list of profiles follows. Its mere existence
// sets holder bit 6 when encoding, even when the count is 0.
constexpr const char* ProfilesNr = "holder/profilesNr";
const Fields HolderDataFields = {{Kind::Number, 4, "holder/dataCardStatus"},
                                 {Kind::Number, 4, "holder/dataTeleReglement"},
                                 {Kind::Number, 17, "holder/dataResidence"},
                                 {Kind::Number, 6, "holder/dataCommercialID"},
                                 {Kind::Number, 17, "holder/dataWorkPlace"},
                                 {Kind::Number, 17, "holder/dataStudyPlace"},
                                 {Kind::Number, 16, "holder/dataSaleDevice"},
                                 {Kind::Number, 16, "holder/dataAuthenticator"},
                                 {Kind::Days, 14, "holder/dataProfileStartDate1"},
                                 {Kind::Days, 14, "holder/dataProfileStartDate2"},
                                 {Kind::Days, 14, "holder/dataProfileStartDate3"},
                                 {Kind::Days, 14, "holder/dataProfileStartDate4"}};
// A profile: its network identifier is a number here, not text.
const Fields ProfileFields = {{Kind::Number, 24, "networkId"},
                              {Kind::Number, 8, "profileNumber"},
                              {Kind::Days, 14, "profileValidityEndDate"}};

// Event records: bitmap bits 0 to 26 these, bit 27 the event-data group; the tail of the event
// logs has a bitmap of its own.
const Fields EventFields = {
    {Kind::Number, 8, "/eventDisplayData"},        {Kind::Number, 24, "/eventNetworkId"},
    {Kind::Number, 8, "/eventCode"},               {Kind::Number, 8, "/eventResult"},
    {Kind::Number, 8, "/eventServiceProvider"},    {Kind::Number, 8, "/eventNotokCounter"},
    {Kind::Number, 24, "/eventSerialNumber"},      {Kind::Number, 16, "/eventDestination"},
    {Kind::Number, 16, "/eventLocationId"},        {Kind::Number, 8, "/eventLocationGate"},
    {Kind::Number, 16, "/eventDevice"},            {Kind::Number, 16, "/eventRouteNumber"},
    {Kind::Number, 8, "/eventRouteVariant"},       {Kind::Number, 16, "/eventJourneyRun"},
    {Kind::Number, 16, "/eventVehicleId"},         {Kind::Number, 8, "/eventVehicleClass"},
    {Kind::Number, 5, "/eventLocationType"},       {Kind::Number, 10, "/eventEmployee"},
    {Kind::Number, 10, "/eventLocationReference"}, {Kind::Number, 8, "/eventJourneyInterchanges"},
    {Kind::Number, 16, "/eventPeriodJourneys"},    {Kind::Number, 16, "/eventTotalJourneys"},
    {Kind::Number, 16, "/eventJourneyDistance"},   {Kind::Number, 16, "/eventPriceAmount"},
    {Kind::Number, 16, "/eventPriceUnit"},         {Kind::Number, 5, "/eventContractPointer"},
    {Kind::Number, 16, "/eventAuthenticator"}};
const Fields EventDataFields = {{Kind::Days, 14, "/eventData/dateFirstStamp"},
                                {Kind::Minutes, 11, "/eventData/timeFirstStamp"},
                                {Kind::Number, 1, "/eventData/simulation"},
                                {Kind::Number, 2, "/eventData/trip"},
                                {Kind::Number, 2, "/eventData/routeDirection"}};
// Read after the event record of a log with no announcing bit, so its 4-bit bitmap is there even
// when no field follows.
const Fields SpecialEventFields = {{Kind::Number, 24, "/specialEvent/networkId"},
                                   {Kind::Number, 8, "/specialEvent/provider"},
                                   {Kind::Number, 2, "/specialEvent/seriousness"},
                                   {Kind::Number, 5, "/specialEvent/pointer"}};

// Contract records: bitmap bits 0 to 3 these, bit 4 the validity group, bit 5 the status,
// bit 6 the contract-data rows (17 bits; a row may hold several fields, read in row order).
const Fields ContractFields = {{Kind::Number, 8, "/provider"},
                               {Kind::Number, 16, "/tariff"},
                               {Kind::Number, 32, "/serialNumber"},
                               {Kind::Number, 8, "/passengerClass"}};
const Fields ValidityFields = {{Kind::Days, 14, "/validityStartDate"}, {Kind::Days, 14, "/validityEndDate"}};
// The outer position is the row's bit number, and one bit brings the whole row. Bit 3, for
// example, announces the sale row of 14 + 16 + 8 = 38 bits.
const std::initializer_list<Fields> ContractDataRows = {
    {{Kind::Number, 16, "/dataValidityZones48_1"},
     {Kind::Number, 16, "/dataValidityZones48_2"},
     {Kind::Number, 16, "/dataValidityZones48_3"}},
    {{Kind::Number, 16, "/dataJourneyOrigin2"}, {Kind::Number, 16, "/dataJourneyDestination2"}},
    {{Kind::Number, 8, "/dataValidityZone1"}, {Kind::Number, 8, "/dataValidityZone2"}},
    {{Kind::Days, 14, "/dataSaleDate"}, {Kind::Number, 16, "/dataSaleDevice"}, {Kind::Number, 8, "/dataSaleAgent"}},
    {{Kind::Number, 11, "/dataPayMethod"},
     {Kind::Number, 16, "/dataPriceAmount"},
     {Kind::Number, 1, "/dataReceiptDelivered"}},
    {{Kind::Number, 6, "/dataPassengerTotal"}},
    // A plain number, not a day count.
    {{Kind::Number, 14, "/dataEndPeriod"}, {Kind::Number, 8, "/dataSoldPeriod2"}},
    {{Kind::Number, 8, "/dataSoldX"}, {Kind::Number, 5, "/dataDebitSoldX"}},
    {{Kind::Number, 4, "/dataVehicleAllowed"}},
    {{Kind::Number, 5, "/dataLinkedContract"}},
    {{Kind::Minutes, 11, "/validityStartTime"}},
    {{Kind::Minutes, 11, "/validityEndTime"}},
    {{Kind::Days, 14, "/dataEndInhibitionDate"}},
    {{Kind::Days, 14, "/dataValidityLimitDate"}},
    {{Kind::Number, 14, "/dataJourneyLine1"}},
    {{Kind::Number, 14, "/dataJourneyLine2"}},
    {{Kind::Number, 16, "/dataValidityJourneys"}}};

// --- decoding ----------------------------------------------------------------------------------

void popField(VariantMap& map, Bytes& stream, const std::string& key, Kind kind, int width)
{
    // Takes one field off the front of the stream and stores it under key. The stream has no
    // markers between fields, so a wrong width here would shift whatever is read afterwards.
    switch (kind) {
    case Kind::Number: map[key] = popBits(stream, width); break;
    case Kind::Days: map[key] = popDateDataC(stream).toString(DateFormat); break;
    case Kind::Minutes: map[key] = popTime2(stream).toString("%H:%M:%S"); break;
    case Kind::Bcd: map[key] = popDateDataF(stream).toString(DateFormat); break;
    case Kind::Text: {
        // An 85-bit text gives 11 characters, 10 whole bytes and one made of the last 5 bits, so a
        // short name comes back with trailing NULs.
        const Bytes raw = popVector(stream, width);
        map[key] = std::string(raw.begin(), raw.end());
        break;
    }
    case Kind::Hex: map[key] = String::toHex(popVector(stream, width)); break;
    // At least one digit is kept, so 0 gives "0" and 0x000250 gives "250"; networkBytes puts the
    // zeros back when encoding.
    case Kind::Network: map[key] = String::toUpper(String::fromInteger(popBits(stream, width), 16, 1, '0')); break;
    }
}

bool isSet(uint32_t bitmap, size_t bit) { return (bitmap >> bit) & 1; }

// The fields of the set bits of bitmap, bit 0's first.
void popFields(VariantMap& map, Bytes& stream, const std::string& prefix, const Fields& fields, uint32_t bitmap)
{
    // The position moves on for every field, set or not. With bitmap 5 (bits 0 and 2) EnvFields
    // yields the 24-bit network identifier, then the 14-bit end date. Bits past the end of the
    // table are ignored, so callers may pass a bitmap that also holds group flags.
    size_t bit = 0;
    for (const Field& f : fields)
        if (isSet(bitmap, bit++)) popField(map, stream, prefix + f.key, f.kind, f.width);
}

// A bitmap of one bit per field, then the fields it announces.
void popGroup(VariantMap& map, Bytes& stream, const std::string& prefix, const Fields& fields)
{
    // The bitmap is as wide as the table is long: 5 bits for EventDataFields, 2 for
    // ValidityFields. It has to leave the stream before the fields do, which holds here because
    // arguments are evaluated before the called function runs.
    popFields(map, stream, prefix, fields, popBits(stream, static_cast<int>(fields.size())));
}

// --- encoding of file 0 ----------------------------------------------------------------------------

// The card's form of a text or byte field, as popVector gives it back: floor(n/8) whole bytes,
// then the low n mod 8 bits of the next byte. The bytes hold at least ceil(n/8) bytes.
void pushRaw(Bytes& image, const Bytes& bytes, int width)
{
    // For 85 bits this is 85 / 8 = 10 whole bytes (80 bits), then the 85 % 8 = 5 low bits of
    // bytes[10]. Bytes beyond that are dropped, and the top 3 bits of the eleventh are lost.
    const auto whole = static_cast<size_t>(width / 8);
    pushVector(image, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole)), width / 8 * 8);
    if (width % 8) pushBits(image, bytes[whole], width % 8, false);
}

// The six hex digits of a network identifier, left-padded; refused when longer or not hex.
Bytes networkBytes(const std::string& text)
{
    // Checked first because 6 - text.size() is unsigned and would wrap for a longer text. "250"
    // becomes "000250" and then the bytes 00 02 50; an empty text becomes 0.
    if (text.size() > 6) throw std::invalid_argument("Network identifier of more than 6 hex digits");
    return String::fromHex(std::string(6 - text.size(), '0') + text);
}

// The counterpart of popField for the kinds found in file 0. Both must agree on width and form, or
// the next read decodes something else.
void pushField(Bytes& image, const Variant& value, Kind kind, int width)
{
    switch (kind) {
    case Kind::Number: pushBits(image, static_cast<uint32_t>(value.toUInt()), width, false); break;
    case Kind::Days: pushDateDataC(image, Date::fromString(value.toString(), DateFormat)); break;
    case Kind::Bcd: pushDateDataF(image, Date::fromString(value.toString(), DateFormat)); break;
    case Kind::Text: {
        const std::string text = value.toString();
        Bytes bytes(text.begin(), text.end());
        // Adds one zero byte per bit of width, far more than the ceil(n/8) bytes pushRaw needs, so
        // even an empty text is long enough. A longer text is cut by pushRaw.
        bytes.resize(bytes.size() + static_cast<size_t>(width), 0);
        pushRaw(image, bytes, width);
        break;
    }
    // Nothing is padded here, so the text itself must hold enough bytes. checkEnv makes sure of it
    // for env/data2, the one Hex field in the tables.
    case Kind::Hex: pushRaw(image, String::fromHex(value.toString()), width); break;
    case Kind::Network: {
        const Bytes b = networkBytes(value.toString());
        // Most significant byte first: 00 02 50 becomes 0x000250, the number popField turns back
        // into text.
        pushBits(image, static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2], width, false);
        break;
    }
    // Minute counts occur just in the event and contract tables, so reaching this line means a
    // table of file 0 was given a kind its encoder does not handle.
    case Kind::Minutes: throw std::logic_error("no minute count in file 0");
    }
}

// Bit k set when the key of field k exists.
uint32_t presence(const VariantMap& map, const Fields& fields)
{
    // The shift moves on for every field, so absent keys keep their place as 0 bits. EnvFields
    // fills bits 0 to 5, which leaves bit 6 for the group flag encodeEnv adds.
    uint32_t bitmap = 0;
    size_t bit = 0;
    for (const Field& f : fields) bitmap |= static_cast<uint32_t>(map.exists(f.key)) << bit++;
    return bitmap;
}

void pushFields(Bytes& image, const VariantMap& map, const Fields& fields, uint32_t bitmap)
{
    // Walks the table exactly as popFields does. The bitmap comes from the caller, so that the one
    // written into the stream is also the one that picks the fields.
    size_t bit = 0;
    for (const Field& f : fields)
        if (isSet(bitmap, bit++)) pushField(image, map[f.key], f.kind, f.width);
}

void pushGroup(Bytes& image, const VariantMap& map, const Fields& fields)
{
    // An empty group still costs its bitmap, so encodeEnv calls this directly only for groups of
    // which some key exists.
    const uint32_t bitmap = presence(map, fields);
    pushBits(image, bitmap, static_cast<int>(fields.size()), false);
    pushFields(image, map, fields, bitmap);
}

// Refuses, before anything is pushed, what the card cannot hold or the read would not give back.
void checkEnv(const VariantMap& data)
{
    // Called for its exceptions alone; the bytes are thrown away and made again by pushField.
    if (data.exists("env/networkId")) networkBytes(data["env/networkId"].toString());
    if (data.exists("env/data2") && String::fromHex(data["env/data2"].toString()).size() < 2)
        throw std::invalid_argument("Environment data 2 of fewer than 2 bytes");
    // The count is stored in 4 bits, so 15 is the largest value that fits.
    if (data.exists(ProfilesNr) && data[ProfilesNr].toUInt() > 15)
        throw std::invalid_argument("More than 15 profiles");
}

// --- layouts -----------------------------------------------------------------------------------

enum class FileType { Data, Backup, Value, Linear, Cyclic };

struct LayoutFile
{
    uint32_t no;
    FileType type;
    uint32_t size; // bytes; the record size of record files; the initial value of test value files
};

// The production application, in creation order. Every file in MAC mode.
struct ProductionFile
{
    LayoutFile file;
    // DESFire access rights as four hex digits for read, write, read and write, and change: 0 to D
    // name a key, E is free and F is never. 0xE32F thus means free reading, writing with key 3,
    // both with key 2, and rights that cannot be changed.
    uint16_t access;
};

// The file numbers must match what the readers compute: event logs 3 to 6, special events 9 to 11,
// counters 12 to 15, contracts 16 to 23. The size of the value files plays no part, as createFile
// starts them at 0.
const ProductionFile Production[] = {
    {{0, FileType::Backup, 29}, 0xE11F},  {{1, FileType::Linear, 1}, 0xE31F},   {{2, FileType::Backup, 29}, 0xE32F},
    {{3, FileType::Backup, 29}, 0xE32F},  {{4, FileType::Backup, 29}, 0xE32F},  {{5, FileType::Backup, 29}, 0xE32F},
    {{6, FileType::Backup, 29}, 0xE32F},  {{8, FileType::Data, 32}, 0xEFFF},    {{9, FileType::Backup, 29}, 0xE32F},
    {{10, FileType::Backup, 29}, 0xE32F}, {{11, FileType::Backup, 29}, 0xE32F}, {{12, FileType::Value, 4}, 0x332F},
    {{13, FileType::Value, 4}, 0x332F},   {{14, FileType::Value, 4}, 0x332F},   {{15, FileType::Value, 4}, 0x332F},
    {{16, FileType::Backup, 29}, 0xE22F}, {{17, FileType::Backup, 29}, 0xE22F}, {{18, FileType::Backup, 29}, 0xE22F},
    {{19, FileType::Backup, 29}, 0xE22F}, {{20, FileType::Backup, 29}, 0xE22F}, {{21, FileType::Backup, 29}, 0xE22F},
    {{22, FileType::Backup, 29}, 0xE22F}, {{23, FileType::Backup, 29}, 0xE22F}, {{24, FileType::Backup, 31}, 0xE32F},
    {{25, FileType::Backup, 30}, 0xE32F}, {{27, FileType::Backup, 32}, 0x344F}, {{28, FileType::Backup, 32}, 0x344F},
    {{29, FileType::Linear, 1}, 0xE34F},  {{30, FileType::Data, 2}, 0xE32F},
};

// The test layout: plain files, every right with key 0.
const LayoutFile TestLayout[] = {
    {1, FileType::Data, 16},   {2, FileType::Backup, 16},  {3, FileType::Backup, 16},  {4, FileType::Backup, 16},
    {5, FileType::Value, 0},   {8, FileType::Value, 0},    {9, FileType::Value, 0xFFFF}, {10, FileType::Cyclic, 32},
    {11, FileType::Cyclic, 32}, {12, FileType::Data, 32},  {13, FileType::Backup, 24}, {14, FileType::Backup, 24},
};

// The card key createProductionLayout tries first, and the key with which it opens the application
// it has just created.
const Bytes ZeroKey(16, 0x00);

} // namespace

// The SAM may be null: create then builds the test layout instead of touching a production one.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid)
    : DESFireCardReader(TemplateName, std::move(tag), std::move(sam)), m_aid(aid)
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                   unsigned int aid)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam), aid);
}

// --- reading ---------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    // Both log counts are ignored, and the same files are read each time. The new card stays local
    // until all steps have succeeded, so a failed read leaves m_activeCard as it was.
    const auto card = RFID::Card::make(m_tag, name());
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_aid)) return nullptr;
    VariantMap& map = card->data();
    using Step = bool (CardReader::*)(VariantMap&);
    // Run in this order until one step fails, which fails the whole read. The steps fill separate
    // branches of the map, so none needs the result of another.
    static constexpr Step steps[] = {
        &CardReader::readEnvFile,           &CardReader::readContractListFile,  &CardReader::readEventLog1File,
        &CardReader::readEventLog2File,     &CardReader::readEventLog3File,     &CardReader::readEventLog4File,
        &CardReader::readSpecialEvent1File, &CardReader::readSpecialEvent2File, &CardReader::readSpecialEvent3File,
        &CardReader::readCounter1,          &CardReader::readCounter2,          &CardReader::readCounter3,
        &CardReader::readCounter4,          &CardReader::readContract1File,     &CardReader::readContract2File,
        &CardReader::readContract3File,     &CardReader::readContract4File,     &CardReader::readContract5File,
        &CardReader::readContract6File,     &CardReader::readContract7File,     &CardReader::readContract8File,
    };
    for (Step step : steps)
        if (!(this->*step)(map)) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    // The caller gets a copy, so changing it does not touch the card held for later writes.
    return m_activeCard->clone();
}

// Turns an exception into a recorded error and false. Guards nest: when fillEventLog throws
// inside, its own guard records its name and returns false, so the outer guard sees no exception
// and the more exact name stays.
bool CardReader::guarded(const char* name, const std::function<bool()>& step)
{
    try {
        return step();
    } catch (const std::exception& e) {
        setError(name, e.what());
        return false;
    }
}

bool CardReader::readRecordFile(uint32_t fileNo, const char* name, const std::function<bool(Bytes&)>& decode)
{
    // The decoder consumes this buffer as it goes, and bits left over at the end are ignored. A
    // failed file read returns before the guard, so the name given here is recorded only for
    // decoding errors.
    Bytes stream;
    if (!readDataFile(fileNo, RecordSize, stream, 0, false)) return false;
    return guarded(name, [&] { return decode(stream); });
}

// Decodes file 0 in the order encodeEnv writes it: version, environment bitmap and fields, then
// holder bitmap and groups. Each pop depends on those before it, so an order changed here must
// change there too.
bool CardReader::readEnvFile(VariantMap& map)
{
    return readRecordFile(0, "readEnvFile", [&](Bytes& s) {
        map["env/applicationVersionNumber"] = popBits(s, 6);
        const uint32_t env = popBits(s, 7);
        popFields(map, s, "", EnvFields, env);
        if (isSet(env, 6)) popGroup(map, s, "", EnvDataFields);

        const uint32_t holder = popBits(s, 8);
        if (isSet(holder, 0)) popGroup(map, s, "", NameFields);
        if (isSet(holder, 1)) popGroup(map, s, "", BirthFields);
        // Moves holder bits 2 to 5 down to 0 to 3, the places of HolderFields. A bitmap of 0x24
        // (bits 2 and 5) becomes 9, which reads the birth name and the company. The flags of bits
        // 6 and 7 land past the table and are ignored.
        popFields(map, s, "", HolderFields, holder >> 2);
        if (isSet(holder, 6)) {
            // Four bits allow 0 to 15 profiles. The count alone says how many records follow, as
            // nothing in the stream marks their end.
            const int profiles = static_cast<int>(popBits(s, 4));
            map[ProfilesNr] = profiles;
            for (int i = 0; i < profiles; ++i)
                if (!fillHolderProfile(map, s, i)) return false;
        }
        if (isSet(holder, 7)) popGroup(map, s, "", HolderDataFields);
        return true;
    });
}

bool CardReader::fillHolderProfile(VariantMap& map, Bytes& stream, int index)
{
    return guarded("fillHolderProfile", [&] {
        // Built apart and attached once complete, so a profile that throws half way leaves nothing
        // of itself in map.
        VariantMap profile;
        popGroup(profile, stream, "", ProfileFields);
        map.set(String::format("holder/profiles/%d", index), profile);
        return true;
    });
}

bool CardReader::readContractListFile(VariantMap& map)
{
    return readRecordFile(2, "readContractListFile", [&](Bytes& s) {
        const int count = static_cast<int>(popBits(s, 4));
        map["activeContracts/contractsNr"] = count;
        for (int i = 0; i < count; ++i)
            if (!fillContractList(map, s, i)) return false;
        return true;
    });
}

bool CardReader::fillContractList(VariantMap& map, Bytes& stream, int index)
{
    return guarded("fillContractList", [&] {
        VariantMap entry;
        // Bit 0 of the entry bitmap announces nothing.
        const uint32_t bitmap = popBits(stream, 3);
        if (isSet(bitmap, 1)) entry["providerId"] = popBits(stream, 4);
        if (isSet(bitmap, 2)) entry["type"] = popBits(stream, 8);
        // Priority and index have no bitmap bit and are in every entry, so an entry takes 3 + 4 +
        // 5 = 12 bits at least and 12 + 4 + 8 = 24 bits with provider and type.
        entry["priority"] = popBits(stream, 4);
        entry["index"] = popBits(stream, 5);
        map.set(String::format("activeContracts/contractList/%d", index), entry);
        return true;
    });
}

namespace {

// The event record both event kinds share; the event logs add a tail.
void popEvent(VariantMap& map, Bytes& stream, const std::string& prefix)
{
    // Date and time come before the bitmap and are always present: 14 + 11 bits, then 28 bits of
    // bitmap, which makes 53 bits before the first optional field.
    map[prefix + "/eventDateStamp"] = popDateDataC(stream).toString(DateFormat);
    map[prefix + "/eventTimeStamp"] = popTime2(stream).toString("%H:%M:%S");
    const uint32_t bitmap = popBits(stream, 28);
    popFields(map, stream, prefix, EventFields, bitmap);
    // EventFields has 27 entries, so popFields has passed over bit 27 and the group is still
    // waiting in the stream.
    if (isSet(bitmap, 27)) popGroup(map, stream, prefix, EventDataFields);
}

} // namespace

// Decodes the shared event record, then a 4-bit number and the special-event group, stored under
// names such as eventLog1/specialEvent/provider.
bool CardReader::fillEventLog(VariantMap& map, Bytes& stream, int index)
{
    return guarded("fillEventLog", [&] {
        const std::string prefix = String::format("eventLog%d", index);
        popEvent(map, stream, prefix);
        map[prefix + "/specialEventNumber"] = popBits(stream, 4);
        popGroup(map, stream, prefix, SpecialEventFields);
        return true;
    });
}

// Decodes the shared record alone; the special-event tail belongs to the event logs.
bool CardReader::fillSpecialEvent(VariantMap& map, Bytes& stream, int index)
{
    return guarded("fillSpecialEvent", [&] {
        popEvent(map, stream, String::format("specialEvent%d", index));
        return true;
    });
}

// Pops a 7-bit bitmap and then what it announces, in bit order. ContractFields uses bits 0 to 3
// and popFields ignores the higher ones, so the whole bitmap can be passed to it.
bool CardReader::fillContractData(VariantMap& map, Bytes& stream, int index)
{
    return guarded("fillContractData", [&] {
        const std::string prefix = String::format("contract%d", index);
        const uint32_t bitmap = popBits(stream, 7);
        popFields(map, stream, prefix, ContractFields, bitmap);
        if (isSet(bitmap, 4)) popGroup(map, stream, prefix, ValidityFields);
        if (isSet(bitmap, 5)) map[prefix + "/status"] = popBits(stream, 8);
        if (isSet(bitmap, 6)) {
            // One bit for each of the 17 rows of ContractDataRows. With rows = 6 (bits 1 and 2)
            // the journey pair of 32 bits is read, then the zone pair of 16 bits.
            const uint32_t rows = popBits(stream, 17);
            size_t bit = 0;
            for (const Fields& row : ContractDataRows)
                if (isSet(rows, bit++))
                    for (const Field& f : row) popField(map, stream, prefix + f.key, f.kind, f.width);
        }
        return true;
    });
}

// index must be 1 to 4: it gives files 3 to 6 and names[0] to names[3], and another value would
// read outside the names array.
bool CardReader::readEventLog(int index, VariantMap& map)
{
    static const char* const names[] = {"readEventLog1File", "readEventLog2File", "readEventLog3File",
                                        "readEventLog4File"};
    return readRecordFile(static_cast<uint32_t>(2 + index), names[index - 1],
                          [&](Bytes& s) { return fillEventLog(map, s, index); });
}

// index must be 1 to 3 and gives files 9 to 11.
bool CardReader::readSpecialEvent(int index, VariantMap& map)
{
    static const char* const names[] = {"readSpecialEvent1File", "readSpecialEvent2File", "readSpecialEvent3File"};
    return readRecordFile(static_cast<uint32_t>(8 + index), names[index - 1],
                          [&](Bytes& s) { return fillSpecialEvent(map, s, index); });
}

// index must be 1 to 8 and gives files 16 to 23.
bool CardReader::readContract(int index, VariantMap& map)
{
    static const char* const names[] = {"readContract1File", "readContract2File", "readContract3File",
                                        "readContract4File", "readContract5File", "readContract6File",
                                        "readContract7File", "readContract8File"};
    return readRecordFile(static_cast<uint32_t>(15 + index), names[index - 1],
                          [&](Bytes& s) { return fillContractData(map, s, index); });
}

bool CardReader::readCounter(int index, VariantMap& map)
{
    // Only the first counter of a read authenticates: the base keeps the pair.
    if (!authenticate(3, 0x22, false, 0x01, true, 0xFF)) return false;
    // Counters 1 to 4 are value files 12 to 15 of the production table. Their access word 0x332F
    // names key 3 for reading, the key authenticated above.
    uint32_t value = 0;
    if (!readValueFile(static_cast<uint32_t>(11 + index), value, false)) return false;
    map[String::format("counter%d", index)] = value;
    return true;
}

// These wrappers exist for the steps table in read: a member pointer cannot carry an index, so
// each file needs a method of its own with the same signature.
bool CardReader::readEventLog1File(VariantMap& map) { return readEventLog(1, map); }
bool CardReader::readEventLog2File(VariantMap& map) { return readEventLog(2, map); }
bool CardReader::readEventLog3File(VariantMap& map) { return readEventLog(3, map); }
bool CardReader::readEventLog4File(VariantMap& map) { return readEventLog(4, map); }
bool CardReader::readSpecialEvent1File(VariantMap& map) { return readSpecialEvent(1, map); }
bool CardReader::readSpecialEvent2File(VariantMap& map) { return readSpecialEvent(2, map); }
bool CardReader::readSpecialEvent3File(VariantMap& map) { return readSpecialEvent(3, map); }
bool CardReader::readCounter1(VariantMap& map) { return readCounter(1, map); }
bool CardReader::readCounter2(VariantMap& map) { return readCounter(2, map); }
bool CardReader::readCounter3(VariantMap& map) { return readCounter(3, map); }
bool CardReader::readCounter4(VariantMap& map) { return readCounter(4, map); }
bool CardReader::readContract1File(VariantMap& map) { return readContract(1, map); }
bool CardReader::readContract2File(VariantMap& map) { return readContract(2, map); }
bool CardReader::readContract3File(VariantMap& map) { return readContract(3, map); }
bool CardReader::readContract4File(VariantMap& map) { return readContract(4, map); }
bool CardReader::readContract5File(VariantMap& map) { return readContract(5, map); }
bool CardReader::readContract6File(VariantMap& map) { return readContract(6, map); }
bool CardReader::readContract7File(VariantMap& map) { return readContract(7, map); }
bool CardReader::readContract8File(VariantMap& map) { return readContract(8, map); }

// --- writing ---------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // A held card is needed to take the data, so a write without an earlier read fetches one first
    // and gives null when that fails.
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Nothing goes to the card: the held card takes the request as it is.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

// Prepares the image of file 0 in m_envImage. One image holds both branches, so a change in either
// encodes both again, since a field added or removed moves the bits after it. On failure the
// former image stays.
bool CardReader::writeEnvFile(const VariantMap& data)
{
    return guarded("writeEnvFile", [&] {
        // Comparing a branch dumps it as JSON, which refuses text that is not UTF-8.
        if (!dataChanged(0, RecordSize, "env", data) && !dataChanged(0, RecordSize, "holder", data)) {
            // An empty image stands for no change. An encoded one cannot be empty, as version and
            // the two bitmaps alone take 6 + 7 + 8 = 21 bits.
            m_envImage.clear();
            return true;
        }
        checkEnv(data);
        Bytes image;
        // A failed profile is reported by pushHolderProfile.
        if (!encodeEnv(data, image)) return false;
        m_envImage = image;
        return true;
    });
}

// Writes what readEnvFile reads, in the same order. It expects checkEnv to have passed: the
// profile count and the length of env/data2 are not tested again here.
bool CardReader::encodeEnv(const VariantMap& data, Bytes& image)
{
    pushBits(image, static_cast<uint32_t>(data["env/applicationVersionNumber"].toUInt()), 6, true);
    const bool envData = presence(data, EnvDataFields) != 0;
    // Bit 6 announces the environment-data group. With just env/networkId and env/data2 in the map
    // this is 0x01 | 0x40 = 0x41: the 24-bit identifier follows, then the group's 2-bit bitmap and
    // 10 bits of data.
    const uint32_t env = presence(data, EnvFields) | static_cast<uint32_t>(envData) << 6;
    pushBits(image, env, 7, false);
    pushFields(image, data, EnvFields, env);
    if (envData) pushGroup(image, data, EnvDataFields);

    const uint32_t name = presence(data, NameFields);
    const uint32_t birth = presence(data, BirthFields);
    const bool profiles = data.exists(ProfilesNr);
    const bool holderData = presence(data, HolderDataFields) != 0;
    // Mirrors the tests in readEnvFile. A surname, an idNumber and a profile count give bit 0, bit
    // 1 + 2 = 3 and bit 6, so 0x01 | 0x08 | 0x40 = 0x49.
    const uint32_t holder = static_cast<uint32_t>(name != 0) | static_cast<uint32_t>(birth != 0) << 1
        | presence(data, HolderFields) << 2 | static_cast<uint32_t>(profiles) << 6
        | static_cast<uint32_t>(holderData) << 7;
    pushBits(image, holder, 8, false);
    if (name) pushGroup(image, data, NameFields);
    if (birth) pushGroup(image, data, BirthFields);
    pushFields(image, data, HolderFields, holder >> 2);
    if (profiles) {
        // The count comes from the profilesNr key, not from the profiles found in the map, so the
        // caller must keep the two in step.
        const auto count = static_cast<int>(data[ProfilesNr].toUInt() & 0xFF);
        pushBits(image, static_cast<uint32_t>(count), 4, false);
        for (int i = 0; i < count; ++i) {
            const VariantMap profile = data.get(String::format("holder/profiles/%d", i)).toMap();
            if (!pushHolderProfile(profile, image, i)) return false;
        }
    }
    if (holderData) pushGroup(image, data, HolderDataFields);
    return true;
}

bool CardReader::pushHolderProfile(const VariantMap& profile, Bytes& image, int)
{
    return guarded("pushHolderProfile", [&] {
        pushGroup(image, profile, ProfileFields);
        return true;
    });
}

// The argument is not used: the same fixed list is written whatever the caller passes.
bool CardReader::writeContractListFile(const VariantMap&)
{
    return guarded("writeContractListFile", [&] {
        // One entry: bitmap 6, provider 1, contract type 0x47, priority 9, index 1.
        Bytes list(RecordSize, 0x00);
        // Most significant bit first, 1C 28 F2 10 splits into 0001 (count), 110 (bitmap), 0001
        // (provider), 01000111 (type), 1001 (priority) and 00001 (index), in the order
        // readContractListFile and fillContractList pop them. The bits left over are zero.
        list[0] = 0x1C;
        list[1] = 0x28;
        list[2] = 0xF2;
        list[3] = 0x10;
        // Authentication must follow the selection, because selecting an application on a DESFire
        // drops the current authentication. Nothing has been written when this fails, so there is
        // nothing to abort.
        if (!selectApplication(m_aid) || !authenticate(3, 0x22, false, 0x11, false, 0)) return false;
        // File 2 is a backup file: the write counts only once committed, and nothing of a
        // failed one may wait for another operation's commit.
        if (writeDataFile(2, RecordSize, list, 0, false, true, {}) && commitTransaction()) return true;
        abortTransaction();
        return false;
    });
}

// --- creating --------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create(bool prePerso)
{
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    bool done;
    // Without a SAM the test layout is built whatever prePerso says. With one, prePerso formats
    // the card and builds the production layout, while its absence overwrites files of the
    // existing application in place.
    if (!m_sam)
        done = createTestLayout();
    else if (!prePerso)
        done = resetProductionCard();
    else
        done = createProductionLayout();
    if (!done) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Reading back makes the new content the held card. A card that was laid out but cannot be
    // read still gives null.
    return read(0, 0);
}

namespace {

// Creates one file of a layout through the base's operation of its type.
bool createFile(RFID::DESFireCardReader& reader, const LayoutFile& f, bool test, DESFire::FileCommSet commSet,
                uint16_t access)
{
    switch (f.type) {
    case FileType::Data: return reader.createDataFile(f.no, f.size, commSet, access);
    case FileType::Backup: return reader.createBackupDataFile(f.no, f.size, commSet, access);
    case FileType::Linear: return reader.createLinearRecordFile(f.no, f.size, 10, commSet, access);
    case FileType::Cyclic: return reader.createCyclicRecordFile(f.no, f.size, 10, commSet, access);
    // Production value files start at 0 and ignore the size column, while test file 9, for
    // example, starts at its 0xFFFF.
    case FileType::Value:
        // The test layout's value files start at the size column's value, with limited credit
        // and free GetValue.
        return test ? reader.createValueFile(f.no, f.size, 0, 0xFFFFFF, commSet, access, true, true)
                    : reader.createValueFile(f.no, 0, 0, 0x7FFFFFFF, commSet, access, false, false);
    }
    // Reached only by a value outside the enum, since each case above returns.
    return false;
}

} // namespace

bool CardReader::createTestLayout()
{
    // The chain fixes the order: formatting and creating an application are card-level commands,
    // so application 0 is selected and opened first, and the new application only once it exists.
    // Formatting erases the card, and a later failure does not bring the old content back.
    if (!selectApplication(0) || !authenticate(0, 0x07, false, 0x11, false, 0) || !format()
        || !createApplication(m_aid, 1, true) || !selectApplication(m_aid)
        || !authenticate(5, 0x13, false, 0x11, false, 0))
        return false;
    // Stops at the first file refused. Those already created stay on the card until another run
    // formats it.
    for (const LayoutFile& f : TestLayout)
        if (!createFile(*this, f, true, DESFire::Plain, 0xEEEE)) return false;
    return true;
}

bool CardReader::resetProductionCard()
{
    if (!selectApplication(m_aid) || !authenticate(5, 0x13, false, 0x11, false, 0)) return false;
    log(Log::Warning, "Production card detected. Resetting card.");
    Bytes file0(RecordSize, 0x00);
    file0[0] = 0x01;
    const auto zeros = [](size_t n) { return Bytes(n, 0x00); };
    const auto data = [this](uint32_t no, const Bytes& bytes) {
        return writeDataFile(no, bytes.size(), bytes, 0, true, false, {});
    };
    // Evaluation stops at the first step that fails, so commitTransaction is reached only after
    // all the others succeeded. It has to be last: DESFire backup, value and record files keep
    // their old content until the commit.
    return data(0, file0) && data(1, zeros(16)) && data(2, zeros(16)) && data(3, zeros(16)) && data(4, zeros(16))
        && writeValueFile(5, 0) && writeValueFile(8, 0) && clearRecords(10) && clearRecords(11)
        && data(12, zeros(32)) && data(13, zeros(24)) && data(14, zeros(24)) && commitTransaction();
}

bool CardReader::createProductionLayout()
{
    // Nothing is erased until one of two keys has opened the card: first the zero key, then entry
    // 0x06 through the SAM. When both fail, the card is left as it was.
    if (!selectApplication(0)) return false;
    if (authenticate(0, ZeroKey)) {
        log(Log::Info, "Successful authentication with fixed zeros key ===> This is an empty card!");
    } else if (authenticate(0, 0x06, true, 0x11, false, 0)) {
        log(Log::Info, "Successful authentication with 0x%02X SAM key ===> This is an already personalized card!",
            0x06);
    } else {
        log(Log::Error, "Authentication failed ===> Pre-personalization aborted!");
        return false;
    }
    // The order matters: selecting the new application drops the card-level authentication, so key
    // 0 is authenticated again, this time the application's own.
    if (!format() || !createApplication(m_aid, 6, false) || !selectApplication(m_aid) || !authenticate(0, ZeroKey))
        return false;
    // Files are created in table order, all in MAC mode, and the first refusal ends the run
    // without undoing the earlier ones.
    for (const ProductionFile& f : Production)
        if (!createFile(*this, f.file, false, DESFire::Mac, f.access)) return false;
    return true;
}

} // namespace TovasDESv1

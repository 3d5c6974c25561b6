#include "cards/UrbiDESv1/Layout.h"

#include "String.h"
#include "Utils.h"
#include "cards/CardUtils.h"
#include "cards/UrbiDESv1/CardReader.h"

namespace UrbiDESv1::Layout {

namespace {

using Reader = UrbiDESv1::CardReader;

constexpr const char* DateFormat = "%Y-%m-%d";
constexpr const char* DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// 8- and 16-bit fields are published as signed integers, 32-bit ones as unsigned.
int u8(ReadCursor& c) { return popByte(c); }
int be16(ReadCursor& c) { return popReverseShort(c); }
uint32_t be32(ReadCursor& c) { return popReverseLong(c); }
std::string dateC(ReadCursor& c) { return popReverseDateC(c).toString(DateFormat); }
std::string dateTimeC2(ReadCursor& c) { return popReverseDateTimeC2(c).toString(DateTimeFormat); }
std::string bcdDate(ReadCursor& c) { return popReverseBCDDate(c).toString(DateFormat); }

void skip(ReadCursor& c, size_t n) { popVector(c, n); }

} // namespace

VariantMap decodeCardInfo(const std::vector<uint8_t>& file)
{
    VariantMap m;
    ReadCursor c(file);
    skip(c, 2);
    m["cardInfo/version"] = u8(c);
    const uint8_t type = popByte(c);
    m["cardInfo/cardType/prepaid"] = (type & 0x01) != 0;
    m["cardInfo/cardType/pass"] = (type & 0x02) != 0;
    m["cardInfo/cardType/postPayment"] = (type & 0x04) != 0;
    m["cardInfo/cardType/autoReload"] = (type & 0x08) != 0;
    m["cardInfo/mediaType"] = Reader::mediaTypeToStr(static_cast<Reader::MediaType>(type >> 4));
    const uint8_t user = popByte(c);
    m["cardInfo/userClass/customer"] = (user & 0x01) != 0;
    m["cardInfo/userClass/maintenance"] = (user & 0x02) != 0;
    m["cardInfo/userClass/staff"] = (user & 0x04) != 0;
    m["cardInfo/staffType"] = Reader::staffTypeToStr(static_cast<Reader::StaffType>(user >> 4));
    const uint8_t algorithm = popByte(c);
    m["cardInfo/algorithm"] = algorithm == 0x1A ? "3DES" : algorithm == 0x01 ? "AES" : "unknown";
    m["cardInfo/keyVersion"] = u8(c);
    m["cardInfo/idCenter"] = u8(c);
    m["cardInfo/provider"] = u8(c);
    m["cardInfo/cardId"] = popHexString(c, 8);
    m["cardInfo/alterCardId"] = popHexString(c, 5);
    m["cardInfo/issueDate"] = bcdDate(c);
    m["cardInfo/expireDate"] = bcdDate(c);
    m["cardInfo/userCode"] = u8(c);
    m["cardInfo/cardState"] = Reader::cardStateToStr(static_cast<Reader::CardState>(popByte(c)));
    m["cardInfo/controlFlag"] = popHexString(c, 2);
    m["cardInfo/regionCode"] = u8(c);
    m["cardInfo/deposit"] = u8(c);
    m["cardInfo/maxBalance"] = be32(c);
    m["cardInfo/maxTransAmount"] = be32(c);
    m["cardInfo/productCode"] = be16(c);
    m["cardInfo/extraInfo"] = popByte(c) == 1;
    skip(c, 1);
    return m;
}

VariantMap decodeHolderProfile(const std::vector<uint8_t>& file)
{
    VariantMap m;
    ReadCursor c(file);
    skip(c, 2);
    const uint8_t issue = popByte(c);
    m["profileInfo/issueStatus"] = Reader::issueStatusToStr(static_cast<Reader::IssueStatus>(issue));
    m["profileInfo/issueStatusCode"] = static_cast<int>(issue);
    m["profileInfo/startDate"] = dateC(c);
    m["profileInfo/expireDate"] = dateC(c);
    m["profileInfo/language"] = Reader::profileLanguageToStr(static_cast<Reader::ProfileLanguage>(popByte(c)));
    m["profileInfo/profileCode"] = Reader::profileCodeToStr(static_cast<Reader::ProfileCode>(popByte(c)));
    m["profileInfo/URBIdiscProfile/code"] = u8(c);
    m["profileInfo/URBIdiscProfile/expireDate"] = dateC(c);
    m["profileInfo/LokomardiscProfile/code"] = u8(c);
    m["profileInfo/LokomardiscProfile/expireDate"] = dateC(c);
    const uint8_t sale = popByte(c);
    m["profileInfo/saleStatus"] = sale == 0 ? "no sale" : sale == 1 ? "sale" : "unknown";
    m["profileInfo/saleStatusCode"] = static_cast<int>(sale);
    m["profileInfo/agencyId"] = u8(c);
    skip(c, 17);
    m["profileInfo/profileId"] = be32(c);
    m["profileInfo/birthDate"] = bcdDate(c);
    skip(c, 8);
    return m;
}

VariantMap decodeProduct(const std::vector<uint8_t>& record, int n)
{
    VariantMap m;
    ReadCursor c(record);
    const uint8_t head = popByte(c);
    m["mapVersion"] = static_cast<int>(head >> 4);
    m["lokomar/allowPassInURBI"] = (head & 0x01) != 0;
    const uint8_t type = popByte(c);
    m["productType"] = type ? std::string(1, static_cast<char>(type)) : std::string();
    m["regionCode"] = u8(c);
    m["agencyId"] = u8(c);
    m["groupId"] = u8(c);
    m["productCode"] = u8(c);
    m["issueDate"] = dateTimeC2(c);
    m["useStartDate"] = popByte(c) == 0;
    m["startDate"] = dateC(c);
    m["permtDaysCnt"] = be16(c);
    m["permtTripsCnt"] = be16(c);
    m["permitMins"] = be16(c);
    const int zone0 = u8(c);
    const int zone1 = u8(c);
    if (zone0 == 0xFF) {
        m["zone/type"] = "normal";
        m["zone/start"] = 0;
        m["zone/end"] = 0;
        m["zone/allowedCount"] = zone1;
    } else {
        m["zone/type"] = "limited";
        m["zone/start"] = zone0;
        m["zone/end"] = zone1;
        m["zone/allowedCount"] = 0;
    }
    m["expDaysCnt"] = be16(c);
    m["deviceId"] = be32(c);
    m["discountCode"] = u8(c);
    m["lokomar/startStationId"] = be16(c);
    m["lokomar/stopStationId"] = be16(c);
    m["productNr"] = n;
    return m;
}

VariantMap decodeUtil1(const std::vector<uint8_t>& file)
{
    VariantMap m;
    ReadCursor c(file);
    m["busTramInfo/statusCode"] = u8(c);
    m["busTramInfo/transGroupCode"] = u8(c);
    m["busTramInfo/transTypeCode"] = u8(c);
    m["busTramInfo/routeId"] = be16(c);
    m["busTramInfo/stopId"] = be16(c);
    m["busTramInfo/vehicleId"] = be32(c);
    m["busTramInfo/driverConsoleId"] = be32(c);
    m["busTramInfo/loginTime"] = dateTimeC2(c);
    skip(c, 13);
    return m;
}

VariantMap decodeTopupRecord(const std::vector<uint8_t>& record)
{
    VariantMap m;
    ReadCursor c(record);
    skip(c, 2);
    m["transType"] = u8(c);
    m["balance"] = be32(c);
    m["transSN"] = be32(c);
    m["amount"] = be32(c);
    m["samId"] = popHexString(c, 8);
    m["samTransSN"] = be32(c);
    m["loadingTime"] = dateTimeC2(c);
    m["discProfileCode"] = u8(c);
    m["discountCode"] = u8(c);
    m["regionCode"] = u8(c);
    m["prodAgencyId"] = u8(c);
    m["prodGroupId"] = u8(c);
    m["productCode"] = u8(c);
    skip(c, 1);
    return m;
}

VariantMap decodeUsageRecord(const std::vector<uint8_t>& record)
{
    VariantMap m;
    ReadCursor c(record);
    skip(c, 2);
    const uint8_t head = popByte(c);
    m["mapVersion"] = static_cast<int>(head >> 6);
    m["checkOut"] = (head & 0x20) != 0;
    m["accumulatedCnt"] = static_cast<int>(head & 0x1F);
    m["serialNo"] = u8(c);
    skip(c, 1);
    const uint8_t trans = popByte(c);
    m["groupCode"] = static_cast<int>(trans >> 5);
    m["typeCode"] = static_cast<int>(trans & 0x1F);
    m["agencyId"] = u8(c);
    m["zoneId"] = u8(c);
    m["stageId"] = be16(c);
    m["routeId"] = be16(c);
    m["stopId"] = be16(c);
    m["terminalId"] = be32(c);
    const uint8_t pass = popByte(c);
    m["transPassType"] = static_cast<int>(pass >> 4);
    m["transPassSlotNo"] = static_cast<int>(pass & 0x0F);
    m["passInfo/regionId"] = u8(c);
    m["passInfo/agencyId"] = u8(c);
    m["passInfo/groupId"] = u8(c);
    m["passInfo/detailId"] = u8(c);
    m["useDate"] = dateTimeC2(c);
    m["useAmount"] = be16(c);
    m["penaltyFare"] = be16(c);
    m["passInfo/remainTrips"] = be16(c);
    skip(c, 1);
    m["vehicleId"] = be32(c);
    m["startTrip/date"] = dateTimeC2(c);
    m["startTrip/samId"] = be32(c);
    m["startTrip/stasionId"] = be16(c);
    // The one little-endian word of the format: byte 49 is the high byte.
    const int acc = popShort(c);
    m["accTripCount"] = acc >> 12;
    m["accTripAmount"] = acc & 0x0FFF;
    const uint8_t airport = popByte(c);
    // Only the bit of pass 2's check-out is known; the other three flags are published false.
    m["airport/pass1/checkIn"] = false;
    m["airport/pass1/checkOut"] = false;
    m["airport/pass2/checkIn"] = false;
    m["airport/pass2/checkOut"] = (airport & 0x01) != 0;
    skip(c, 1);
    return m;
}

uint32_t counterOf(uint32_t fileValue) { return CounterBase - fileValue; }

std::string startDateOf(uint32_t fileValue)
{
    const std::vector<uint8_t> bytes = Utils::serialEncode(fileValue, false);
    ReadCursor c(bytes);
    return popInvertedDateTimeC2(c).toString(DateTimeFormat);
}

} // namespace UrbiDESv1::Layout

/*
 * Runs named JSON requests against one ZQ SAM and turns its answers back into JSON. A request
 * enters at command(), which looks its name up in a static table and runs the member found there
 * on the SAM's channel. A handler that takes arguments checks that they are present, converts them
 * to numbers and bytes, calls the SAM and writes the answer as hex text or as an object of named
 * fields. A non-zero SAM status becomes an Error through convertSamError, and the result is then
 * left as it was passed. The administration commands come in pairs: an "init" request fetches a
 * record from the SAM, and the host answers it with the matching add, update, load, unload or
 * authentication request.
 */
#include "samshare/ZQMqttHandler.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"
#include "samshare/CommandServing.h"
#include "samshare/MqttHandler.h"

#include <cctype>
#include <initializer_list>

namespace RFID {

using NFC::Bytes;
using nlohmann::json;

namespace {

// The lengths the administration records are built for.
constexpr size_t SamIdLength = 8, HostRandomLength = 8, Sign2Length = 4, ParameterLength = 66, KeyRecordLength = 28;

// The text stays empty, so the host learns the code alone and not which argument was absent;
// refused() is for arguments that are there but do not fit.
Error missing() { return Error(Error::InvalidParameter, "", json()); }
Error refused(const std::string& why) { return Error(Error::InvalidParameter, why, json()); }

// A JSON number or boolean (0 or 1) as a 64-bit value whose low bits the SAM parameter keeps;
// a floating value is cut toward zero and one beyond the range reads as 0. Anything else
// throws the JSON library's type error.
uint64_t integer(const json& value)
{
    // The order of the tests matters: a floating value has to be caught here, because the 64-bit
    // reads below would convert it without the range test.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting a double beyond the integer's range is undefined in C++, hence the bounds,
        // which lie just inside the 64-bit limits (about 9.22e18). A NaN fails both comparisons
        // and also reads as 0. For example 3.9 gives 3, and -1.5 gives -1, which u8() then cuts to
        // 255.
        return d > -9.0e18 && d < 9.0e18 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : 0;
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned values are read as such, so that those above the signed 64-bit maximum keep their
    // bits.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // Negative numbers end here and wrap to their two's complement: -1 becomes all ones, 255 as u8
    // and 4294967295 as u32. Text, null, arrays and objects throw from this get.
    return static_cast<uint64_t>(value.get<int64_t>());
}

// The arguments of one request, tested for presence, then read in order.
class Args
{
public:
    // Keeps a reference and no copy, so the JSON passed in must outlive this object; the handlers
    // use it just within one call.
    explicit Args(const json& args) : m_args(args) { }

    // Every key is there, whatever its value (null included).
    bool present(std::initializer_list<const char*> keys) const
    {
        // A request whose arguments are null, an array or a plain value counts as one with missing
        // keys, so the handler answers with an error instead of letting at() throw.
        if (!m_args.is_object()) return false;
        for (const char* key : keys)
            if (!m_args.contains(key)) return false;
        // True says nothing about types: a key holding the wrong kind of value gets past this test
        // and throws in the reader that converts it.
        return true;
    }
    // Keeps the low 8 bits without a range error: 300 becomes 44 (300 - 256), and 256 becomes 0.
    uint8_t u8(const char* key) const { return static_cast<uint8_t>(integer(m_args.at(key))); }
    uint32_t u32(const char* key) const { return static_cast<uint32_t>(integer(m_args.at(key))); }
    Bytes hex(const char* key) const { return ZQMqttHandler::readDataFromJson(m_args.at(key)); }
    // Stricter than the number readers: it takes a JSON true or false and throws for 0 or 1,
    // whereas u8() accepts a boolean as a number.
    bool flag(const char* key) const { return m_args.at(key).get<bool>(); }
    std::string text(const char* key) const { return m_args.at(key).get<std::string>(); }

private:
    const json& m_args;
};

// The records are fixed-length: a value of another length would shift every field after it
// (or leave the SAM waiting for bytes), so it is refused before anything is sent.
bool sized(const Bytes& value, size_t length, const char* name, Error& error)
{
    // The error is written on failure alone, so callers can chain several tests with || and return
    // the one Error they share; the first value of a wrong length names itself in it.
    if (value.size() == length) return true;
    error = refused(std::string(name) + " must be " + std::to_string(length) + " bytes");
    return false;
}

// "CCYY-MM-DDThh:mm:ssZ" as 7 BCD bytes, the text's own digits, century first; false for a
// text of another shape or a day that does not exist.
bool bcdDate(const std::string& text, Bytes& bcd)
{
    // A 'd' stands for any digit and every other character for itself. sizeof counts the closing
    // zero, hence the - 1: the text must have exactly 20 characters.
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof shape - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative char values. Once this loop
        // has passed, every position read below holds a digit, so subtracting '0' gives 0 to 9.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    // Reads the two digits at a text offset. For "2024-02-29T12:30:45Z" field(0) is 20 and
    // field(2) is 24, making the year 2024; field(5) is 2 and field(8) is 29.
    const auto field = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int year = field(0) * 100 + field(2), month = field(5), day = field(8);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be tested before it is used as an index into days below.
    if (month < 1 || month > 12 || day < 1) return false;
    // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not. So 2024-02-29 passes and
    // 2023-02-29 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    // Hour 24 and a leap second written as 60 are refused. The fields are unsigned digit pairs, so
    // they need no lower bound.
    if (field(11) > 23 || field(14) > 59 || field(17) > 59) return false;
    // The output is touched only after all checks, so a refused text leaves it unchanged.
    bcd.clear();
    // The offsets of the seven digit pairs, skipping the separators. Each pair is packed as high
    // and low nibble, so "24" becomes 0x24 and the example above becomes 20 24 02 29 12 30 45.
    for (size_t at : {0, 2, 5, 8, 11, 14, 17})
        bcd.push_back(static_cast<uint8_t>(((text[at] - '0') << 4) | (text[at + 1] - '0')));
    return true;
}

// 7 BCD bytes as "CCYY-MM-DDThh:mm:ssZ", the digits as they stand.
std::string dateText(const Bytes& bcd)
{
    // A field of another length, such as one left empty, gives an empty text, which also keeps the
    // substr offsets below within the string.
    if (bcd.size() != 7) return "";
    // Seven bytes make 14 hex digits, two to a byte, so the offsets below count digits. The
    // nibbles are not checked: one above 9 shows up as a hex letter in the text.
    const std::string d = String::toHex(bcd);
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) + ":" + d.substr(10, 2)
        + ":" + d.substr(12, 2) + "Z";
}

using H = ZQMqttHandler;

} // namespace

// The keys are the command names as they arrive in a request and are matched exactly, including
// case, so renaming one changes the protocol. A new command needs an entry here as well as its
// handler. The card operations and the balance query are the operations ZQMqttAdapter forwards to
// an owner; the administration commands have no remote form there.
const std::map<std::string, ZQMqttHandler::Handler> ZQMqttHandler::m_commandHandlers {
    {"authenticatePICCPart1", &H::handleAuthenticatePICCPart1Cmd},
    {"authenticatePICCPart2", &H::handleAuthenticatePICCPart2Cmd},
    {"generateMac", &H::handleGenerateMacCmd},
    {"generateMACforReload", &H::handleGenerateMacforReloadCmd},
    {"verifyMac", &H::handleVerifyMacCmd},
    {"initSAMforCardReload", &H::handleInitSAMforCardReload},
    {"debitSAMforCardReload", &H::handleDebitSAMforCardReload},
    {"checkIssueCertUL48", &H::handleCheckIssueCertUL48},
    {"encryptDecryptData", &H::handleEncryptDecryptData},
    {"decryptTpassData", &H::handleDecryptTpassData},
    {"encryptTpassData", &H::handleEncryptTpassData},
    {"decryptTvalueData", &H::handleDecryptTvalueData},
    {"encryptTvalueData", &H::handleEncryptTvalueData},
    {"initAddCommonKey", &H::handleInitAddCommonKey},
    {"initAddIssuerKey", &H::handleInitAddIssuerKey},
    {"initUpdateCommonKey", &H::handleInitUpdateCommonKey},
    {"initUpdateIssuerKey", &H::handleInitUpdateIssuerKey},
    {"initUpdateParameter", &H::handleInitUpdateParameter},
    {"addCommonKey", &H::handleAddCommonKey},
    {"addIssuerKey", &H::handleAddIssuerKey},
    {"updateCommonKey", &H::handleUpdateCommonKey},
    {"updateIssuerKey", &H::handleUpdateIssuerKey},
    {"updateParameter", &H::handleUpdateParameter},
    {"initLoadSAMbalance", &H::handleInitLoadSAMbalance},
    {"initUnloadSAMbalance", &H::handleInitUnloadSAMbalance},
    {"loadSAMbalance", &H::handleLoadSAMbalance},
    {"unloadSAMbalance", &H::handleUnloadSAMbalance},
    {"initUpdateIssuer", &H::handleInitUpdateIssuer},
    {"updateIssuer", &H::handleUpdateIssuer},
    {"initOnlineAuth", &H::handleInitOnlineAuth},
    {"onlineAuth", &H::handleOnlineAuth},
    {"getSAMbalance", &H::handleGetSAMbalance},
};

// The SAM may be null; command() then answers NoActiveSAM before a handler can use the pointer.
ZQMqttHandler::ZQMqttHandler(std::shared_ptr<NFC::ZQsam> sam) : m_sam(std::move(sam)) { }

// Entry point for one request. `result` is written by the handler, and not at all for an unknown
// command or an empty slot.
Error ZQMqttHandler::command(int channel, const std::string& name, const json& args, json& result)
{
    // The name is looked up before the SAM is tested, so an unknown command reads as not supported
    // even when the slot has no SAM.
    const auto handler = m_commandHandlers.find(name);
    if (handler == m_commandHandlers.end()) return Error(Error::SAMCommandNotSupported, "", json());
    if (!m_sam) return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized", json());
    // The handler runs inside the callback given to serveOnChannel, together with its argument
    // checks. The lambda captures by reference, so it has to run before this function returns.
    return serveOnChannel(m_sam, channel, [&] { return handler->second(*this, channel, args, result); });
}

// Maps a SAM status to the host's error code. Meant for failures: 0 is not in the list and would
// come out as DeviceIOError, so the handlers call it, through convertSamError, with a non-zero
// status.
Error::Code ZQMqttHandler::zqSAMtoRFIDerror(NFC::ZQsam::ErrorCode status)
{
    // Built once, on the first call, by a lambda that is run on the spot; C++ guarantees that
    // concurrent first calls build it only once.
    static const std::map<NFC::ZQsam::ErrorCode, Error::Code> known = [] {
        static const int codes[] = {0x6400, 0x6401, 0x6502, 0x6503, 0x6581, 0x6700, 0x6883, 0x6981, 0x6982, 0x6983,
            0x6984, 0x6985, 0x6986, 0x6988, 0x6A80, 0x6A81, 0x6A82, 0x6A83, 0x6A84, 0x6A85, 0x6A86, 0x6C00, 0x6D00,
            0x6E00, 0x6F00, 0x901E, 0x9101, 0x9103, 0x9104, 0x9105, 0x910B, 0x910C, 0x910D, 0x9110, 0x9111, 0x9112,
            0x9113, 0x9114, 0x9120, 0x9131, 0x9132, 0x9133, 0x9141, 0x9151, 0x9152, 0x9153, 0x9154, 0x9155, 0x9156,
            0x9157, 0x9158, 0x9159, 0x915A, 0x915B, 0x915C, 0x91A1, 0x91A2, 0x91A3, 0xFF01, 0xFF02, 0xFF03, 0xFF04,
            0xFF05, 0xFF06, 0xFF07, 0xFF08};
        std::map<NFC::ZQsam::ErrorCode, Error::Code> map;
        // The number is kept and just changes type, so a status belongs in this list only if
        // Error::Code uses the same value for it.
        for (int code : codes)
            map.emplace(code, static_cast<Error::Code>(code));
        return map;
    }();
    // For example 0x91A1 is listed and stays 0x91A1, while 0x9200 is not listed and becomes
    // DeviceIOError.
    const auto it = known.find(status);
    return it == known.end() ? Error::DeviceIOError : it->second;
}

// The text is taken from the raw status and not from the mapped code, so a status that falls back
// to DeviceIOError is still described by its own value.
Error ZQMqttHandler::convertSamError(NFC::ZQsam::ErrorCode status)
{
    return Error(zqSAMtoRFIDerror(status), NFC::ZQsam::errorToStr(status), json());
}

// Hex text reads as for the MIFARE SAM's server.
Bytes ZQMqttHandler::readDataFromJson(const json& value) { return MqttHandler::readDataFromJson(value); }

// Stricter than Args::present: a key whose value is null counts as absent.
bool ZQMqttHandler::contains(const json& args, const std::string& key) const
{
    if (!args.is_object()) return false;
    const auto it = args.find(key);
    return it != args.end() && !it->is_null();
}

// --- card operations ----------------------------------------------------------------------------

Error ZQMqttHandler::handleAuthenticatePICCPart1Cmd(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"key", "rndB", "divinput", "IDcenter", "VKSETissuer"})) return missing();
    // The arguments are read into locals, one after another, before the SAM is called. A value
    // that cannot be converted therefore throws before anything is sent, and with two bad values
    // the first in this order is the one reported.
    const uint8_t key = a.u8("key");
    const Bytes rndB = a.hex("rndB"), divinput = a.hex("divinput");
    const uint8_t IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer");
    Bytes out;
    // The SAM returns 0 for success, so the branch is taken for failures alone. The lengths of
    // rndB and divinput are not tested here, unlike those of the administration records.
    if (const auto status = m_sam->authenticatePICCPart1(key, rndB, divinput, IDcenter, VKSETissuer, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

// There is no data to return: the empty Error is the whole answer, and the result stays as it was
// passed.
Error ZQMqttHandler::handleAuthenticatePICCPart2Cmd(int, const json& args, json&)
{
    const Args a(args);
    if (!a.present({"encRndAI"})) return missing();
    if (const auto status = m_sam->authenticatePICCPart2(a.hex("encRndAI"))) return convertSamError(status);
    return Error();
}

Error ZQMqttHandler::handleGenerateMacCmd(int, const json& args, json& result)
{
    if (!contains(args, "data")) return missing();
    const Bytes data = Args(args).hex("data");
    // An empty text is treated like an absent one, so the SAM is not asked for a MAC over no data.
    if (data.empty()) return missing();
    Bytes mac;
    if (const auto status = m_sam->generateMAC(data, mac)) return convertSamError(status);
    result = String::toHex(mac);
    return Error();
}

// The same steps as for generateMac, but with the SAM's separate reload operation; the two are not
// interchangeable.
Error ZQMqttHandler::handleGenerateMacforReloadCmd(int, const json& args, json& result)
{
    if (!contains(args, "data")) return missing();
    const Bytes data = Args(args).hex("data");
    if (data.empty()) return missing();
    Bytes mac;
    if (const auto status = m_sam->generateMACforReload(data, mac)) return convertSamError(status);
    result = String::toHex(mac);
    return Error();
}

// The verdict is the status itself: a MAC the SAM rejects comes back as an error. Unlike the two
// generating commands, this one passes empty data on to the SAM.
Error ZQMqttHandler::handleVerifyMacCmd(int, const json& args, json&)
{
    if (!contains(args, "data")) return missing();
    if (const auto status = m_sam->verifyMAC(Args(args).hex("data"))) return convertSamError(status);
    return Error();
}

Error ZQMqttHandler::handleInitSAMforCardReload(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"key", "rndB", "divinput", "IDcenter", "VKSETissuer", "trt"})) return missing();
    // Takes the arguments of authenticatePICCPart1 plus trt, which goes to the SAM as one byte.
    const uint8_t key = a.u8("key");
    const Bytes rndB = a.hex("rndB"), divinput = a.hex("divinput");
    const uint8_t IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer"), trt = a.u8("trt");
    Bytes out;
    if (const auto status = m_sam->initSAMforCardReload(key, rndB, divinput, IDcenter, VKSETissuer, trt, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

Error ZQMqttHandler::handleDebitSAMforCardReload(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present(
            {"IDcenter", "VKSETissuer", "trt", "divinput", "transCnt", "balanceOrPriceAmt", "encRndAI", "nativeCMD"}))
        return missing();
    const uint8_t IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer"), trt = a.u8("trt");
    // These five values share one type, so the compiler would not notice if two were swapped in
    // the call below; the same holds for the three single bytes above.
    const Bytes divinput = a.hex("divinput"), transCnt = a.hex("transCnt"),
                balanceOrPriceAmt = a.hex("balanceOrPriceAmt"), encRndAI = a.hex("encRndAI"),
                nativeCMD = a.hex("nativeCMD");
    Bytes out;
    if (const auto status = m_sam->debitSAMforCardReload(
            IDcenter, VKSETissuer, trt, divinput, transCnt, balanceOrPriceAmt, encRndAI, nativeCMD, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

// Nothing but the status tells the outcome: success means that the SAM accepted the certificate
// for this uid and issue date.
Error ZQMqttHandler::handleCheckIssueCertUL48(int, const json& args, json&)
{
    const Args a(args);
    if (!a.present({"IDkey", "IDcenter", "VKSETissuer", "uid", "issueDate", "issueCert"})) return missing();
    const uint8_t IDkey = a.u8("IDkey"), IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer");
    const Bytes uid = a.hex("uid"), issueDate = a.hex("issueDate"), issueCert = a.hex("issueCert");
    if (const auto status = m_sam->checkIssueCertUL48(IDkey, IDcenter, VKSETissuer, uid, issueDate, issueCert))
        return convertSamError(status);
    return Error();
}

Error ZQMqttHandler::handleEncryptDecryptData(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"IDkey", "IDcenter", "VKSETissuer", "IDep", "encrypt", "encDecData"})) return missing();
    const uint8_t IDkey = a.u8("IDkey"), IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer");
    const Bytes IDep = a.hex("IDep");
    // One command serves both directions, chosen by this flag. It must be a JSON boolean; a 0 or 1
    // throws.
    const bool encrypt = a.flag("encrypt");
    const Bytes encDecData = a.hex("encDecData");
    Bytes out;
    if (const auto status = m_sam->encryptDecryptData(IDkey, IDcenter, VKSETissuer, IDep, encrypt, encDecData, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

Error ZQMqttHandler::handleDecryptTpassData(int, const json& args, json& result)
{
    const Args a(args);
    // Decryption takes no trt, whereas encryptTpassData requires it.
    if (!a.present({"IDkey", "IDcenter", "VKSETissuer", "uid", "counter", "encData"})) return missing();
    const uint8_t IDkey = a.u8("IDkey"), IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer");
    const Bytes uid = a.hex("uid"), counter = a.hex("counter"), encData = a.hex("encData");
    Bytes out;
    if (const auto status = m_sam->decryptTpassData(IDkey, IDcenter, VKSETissuer, uid, counter, encData, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

Error ZQMqttHandler::handleEncryptTpassData(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "counter", "plainData"})) return missing();
    const uint8_t IDkey = a.u8("IDkey"), IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer"),
                  trt = a.u8("trt");
    const Bytes uid = a.hex("uid"), counter = a.hex("counter"), plainData = a.hex("plainData");
    Bytes out;
    if (const auto status = m_sam->encryptTpassData(IDkey, IDcenter, VKSETissuer, trt, uid, counter, plainData, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

Error ZQMqttHandler::handleDecryptTvalueData(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"IDkey", "IDcenter", "VKSETissuer", "uid", "counter", "encData"})) return missing();
    const uint8_t IDkey = a.u8("IDkey"), IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer");
    const Bytes uid = a.hex("uid"), counter = a.hex("counter"), encData = a.hex("encData");
    Bytes out;
    if (const auto status = m_sam->decryptTvalueData(IDkey, IDcenter, VKSETissuer, uid, counter, encData, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

Error ZQMqttHandler::handleEncryptTvalueData(int, const json& args, json& result)
{
    const Args a(args);
    // Encryption takes passPrice and remainValue where decryptTvalueData takes a single counter,
    // so the two requests do not mirror each other.
    if (!a.present({"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "passPrice", "remainValue", "plainData"}))
        return missing();
    const uint8_t IDkey = a.u8("IDkey"), IDcenter = a.u8("IDcenter"), VKSETissuer = a.u8("VKSETissuer"),
                  trt = a.u8("trt");
    const Bytes uid = a.hex("uid"), passPrice = a.hex("passPrice"), remainValue = a.hex("remainValue"),
                plainData = a.hex("plainData");
    Bytes out;
    if (const auto status
        = m_sam->encryptTvalueData(IDkey, IDcenter, VKSETissuer, trt, uid, passPrice, remainValue, plainData, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

// The arguments are ignored, so a request without any is valid.
Error ZQMqttHandler::handleGetSAMbalance(int, const json&, json& result)
{
    NFC::ZQsam::SAMbalanceData balance;
    if (const auto status = m_sam->getSAMbalance(balance)) return convertSamError(status);
    // The braces become a JSON object because each inner pair starts with a string. Keep all five
    // counters: ZQMqttAdapter refuses a balance answer that lacks one.
    result = {{"samTransSN", balance.samTransSN}, {"valueBal", balance.valueBal}, {"countBal", balance.countBal},
        {"daysBal", balance.daysBal}, {"minutesBal", balance.minutesBal}};
    return Error();
}

// --- key sets -----------------------------------------------------------------------------------

Error ZQMqttHandler::handleInitAddCommonKey(int channel, const json& args, json& result)
{
    // The number selects the record the SAM prepares: 3 and 4 for adding a common or an issuer key
    // set, 5 and 6 for updating one. initRecord relies on the range 3 to 6 to recognise the
    // key-set records.
    return handleInitKeyMessage(3, channel, args, result);
}
Error ZQMqttHandler::handleInitAddIssuerKey(int channel, const json& args, json& result)
{
    return handleInitKeyMessage(4, channel, args, result);
}
Error ZQMqttHandler::handleInitUpdateCommonKey(int channel, const json& args, json& result)
{
    return handleInitKeyMessage(5, channel, args, result);
}
Error ZQMqttHandler::handleInitUpdateIssuerKey(int channel, const json& args, json& result)
{
    return handleInitKeyMessage(6, channel, args, result);
}
Error ZQMqttHandler::handleAddCommonKey(int channel, const json& args, json& result)
{
    // The first flag tells adding (true) from updating (false), the second an issuer set (true)
    // from a common one (false); the three wrappers below cover the other combinations.
    return handleAddUpdateKeyMessage(true, false, channel, args, result);
}
Error ZQMqttHandler::handleAddIssuerKey(int channel, const json& args, json& result)
{
    return handleAddUpdateKeyMessage(true, true, channel, args, result);
}
Error ZQMqttHandler::handleUpdateCommonKey(int channel, const json& args, json& result)
{
    return handleAddUpdateKeyMessage(false, false, channel, args, result);
}
Error ZQMqttHandler::handleUpdateIssuerKey(int channel, const json& args, json& result)
{
    return handleAddUpdateKeyMessage(false, true, channel, args, result);
}

// Shared by the init commands except those for the balance, which have a record of their own. The
// callers pass fixed types from 2 to 10, so the cast to a byte loses nothing.
Error ZQMqttHandler::initRecord(int initType, json& result)
{
    NFC::ZQsam::SAMinitData data;
    if (const auto status = m_sam->initializeSAM(static_cast<uint8_t>(initType), data)) return convertSamError(status);
    // The add and update key commands require samId, issuerId, algoId, keyVer, keyType and samType
    // under these same names, so a rename here has to be made there too.
    json record = {{"issuerId", data.issuerId}, {"keyVer", data.keyVer}, {"algoId", data.algoId},
        {"samType", data.samType}, {"samId", String::toHex(data.samId)}, {"sign1", String::toHex(data.sign1)},
        {"transSeq", data.transSeq}, {"randomNum", String::toHex(data.randomNum)}};
    // Only the key-set records carry the key type, only the online authentication its limits.
    if (initType >= 3 && initType <= 6) record["keyType"] = data.keyType;
    if (initType == 10) {
        record["authRequired"] = data.authRequired;
        record["authMaxCnt"] = data.authMaxCnt;
    }
    // Assigned last, so the caller sees either the complete record or its result unchanged.
    result = std::move(record);
    return Error();
}

// The channel and the arguments are not used: the record depends on the type alone.
Error ZQMqttHandler::handleInitKeyMessage(int initType, int, const json&, json& result)
{
    return initRecord(initType, result);
}

// Serves all four key-set commands. The new keys arrive as one run of bytes, keyNum records of 28
// bytes each, so 3 keys need 84 bytes, and the SAM's answer goes back as hex text.
Error ZQMqttHandler::handleAddUpdateKeyMessage(bool add, bool issuer, int, const json& args, json& result)
{
    const Args a(args);
    // The common commands do not send "issuerId" but ask for it all the same.
    if (!a.present({"algoId", "issuerId", "keyData", "keyVer", "samId", "keyNum", "keyType", "samType"}))
        return missing();
    const uint8_t algoId = a.u8("algoId"), issuerId = a.u8("issuerId"), keyVer = a.u8("keyVer"),
                  keyNum = a.u8("keyNum"), keyType = a.u8("keyType"), samType = a.u8("samType");
    const Bytes samId = a.hex("samId"), keyData = a.hex("keyData");
    Error wrong;
    if (!sized(samId, SamIdLength, "samId", wrong)) return wrong;
    // Each command takes its length from keyData and keyNum together: any other amount of key
    // bytes would send records cut short or none at all.
    if (keyNum > 0 && keyData.size() != keyNum * KeyRecordLength)
        return refused("keyData must be keyNum x " + std::to_string(KeyRecordLength) + " bytes");
    // A count of 0 skips the length test above and is not refused: the call to the SAM is still
    // made, and the log is the only sign that no key was meant to change.
    if (keyNum == 0)
        Log::warning("[RFID::ZQMqttHandler] Received keyNum==0 from host ===> SAM keys will not be updated");
    Bytes out;
    // The SAM call has its own argument order, with samId between issuerId and algoId, followed by
    // a row of single bytes the compiler cannot tell apart. Check it against addUpdateKeySet when
    // changing either side.
    if (const auto status
        = m_sam->addUpdateKeySet(add, issuer, issuerId, samId, algoId, samType, keyVer, keyType, keyNum, keyData, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

// --- parameters, issuer, online authentication --------------------------------------------------

Error ZQMqttHandler::handleInitUpdateParameter(int, const json&, json& result) { return initRecord(7, result); }
// Type 2 lies outside the ranges initRecord tests, so this record carries neither a key type nor
// authentication limits.
Error ZQMqttHandler::handleInitUpdateIssuer(int, const json&, json& result) { return initRecord(2, result); }
// Type 10 is the one for which initRecord adds authRequired and authMaxCnt.
Error ZQMqttHandler::handleInitOnlineAuth(int, const json&, json& result) { return initRecord(10, result); }

Error ZQMqttHandler::handleUpdateParameter(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"samId", "paramId", "samType", "hostRandom", "paramValue", "sign2", "hostSN"})) return missing();
    const Bytes samId = a.hex("samId"), paramId = a.hex("paramId"), paramValue = a.hex("paramValue"),
                hostRandom = a.hex("hostRandom"), sign2 = a.hex("sign2");
    const uint8_t samType = a.u8("samType");
    // The host sends hostSN as a number, while the SAM call takes bytes. It is cut to 32 bits
    // first, so 4294967296 would be sent as 0.
    const Bytes hostSN = Utils::serialEncode<uint32_t>(a.u32("hostSN"), true);
    Error wrong;
    // The tests run from left to right and stop at the first failure, so a request with several
    // wrong lengths reports just the first.
    if (!sized(samId, SamIdLength, "samId", wrong) || !sized(hostRandom, HostRandomLength, "hostRandom", wrong)
        || !sized(sign2, Sign2Length, "sign2", wrong))
        return wrong;
    // Only the sum is tested: 2 and 64 bytes pass, and so does any other split that makes 66. The
    // total keeps the record's length right; where the identifier ends is up to the host.
    if (paramId.size() + paramValue.size() != ParameterLength)
        return refused("paramId and paramValue must be " + std::to_string(ParameterLength) + " bytes together");
    Bytes out;
    if (const auto status = m_sam->updateParameter(samId, samType, paramId, paramValue, hostRandom, hostSN, sign2, out))
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

Error ZQMqttHandler::handleUpdateIssuer(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"samId", "issuerId", "sign2"})) return missing();
    const Bytes samId = a.hex("samId");
    const uint8_t issuerId = a.u8("issuerId");
    const Bytes sign2 = a.hex("sign2");
    Error wrong;
    if (!sized(samId, SamIdLength, "samId", wrong) || !sized(sign2, Sign2Length, "sign2", wrong)) return wrong;
    Bytes out;
    // The status is kept outside an if, unlike in the other handlers, because one non-zero value
    // has to go on to the result below. For other commands the same 0x91A1 is returned as an
    // error.
    const auto status = m_sam->updateIssuer(samId, issuerId, sign2, out);
    // An ID-center error of this command is no failure for the host; the answer is then empty.
    if (status == 0x91A1)
        Log::info("[RFID::ZQMqttHandler] ID_CENTER_ERR received ===> Ignore error");
    else if (status)
        return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

// Completes what initOnlineAuth began. All three values have fixed lengths, and each is checked
// before the SAM is called.
Error ZQMqttHandler::handleOnlineAuth(int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"samId", "hostRandom", "sign2"})) return missing();
    const Bytes samId = a.hex("samId"), hostRandom = a.hex("hostRandom"), sign2 = a.hex("sign2");
    Error wrong;
    if (!sized(samId, SamIdLength, "samId", wrong) || !sized(hostRandom, HostRandomLength, "hostRandom", wrong)
        || !sized(sign2, Sign2Length, "sign2", wrong))
        return wrong;
    Bytes out;
    if (const auto status = m_sam->onlineAuth(samId, hostRandom, sign2, out)) return convertSamError(status);
    result = String::toHex(out);
    return Error();
}

// --- balance ------------------------------------------------------------------------------------

Error ZQMqttHandler::handleInitLoadSAMbalance(int channel, const json& args, json& result)
{
    // The flag tells loading (true) from unloading (false); it reaches the SAM unchanged, and both
    // directions share their arguments and answer.
    return handleInitReloadSAM(true, channel, args, result);
}
Error ZQMqttHandler::handleInitUnloadSAMbalance(int channel, const json& args, json& result)
{
    return handleInitReloadSAM(false, channel, args, result);
}
Error ZQMqttHandler::handleLoadSAMbalance(int channel, const json& args, json& result)
{
    return handleReloadSAM(true, channel, args, result);
}
Error ZQMqttHandler::handleUnloadSAMbalance(int channel, const json& args, json& result)
{
    return handleReloadSAM(false, channel, args, result);
}

// Fetches the SAM's balances, their maxima and its last load record, from which the host prepares
// the load or unload request.
Error ZQMqttHandler::handleInitReloadSAM(bool load, int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"loadType"})) return missing();
    NFC::ZQsam::SAMinitReloadData d;
    if (const auto status = m_sam->initReloadSAM(load, a.u8("loadType"), d)) return convertSamError(status);
    const NFC::ZQsam::LastLoadRec& last = d.lastLoadRec;
    // Built in one assignment after the SAM has succeeded, so a failure leaves no partial answer.
    // The nested lastLoadRec repeats some names of the outer object, such as valueBal and
    // samTransSN, with values of that earlier load. Its date is an empty text when the record does
    // not hold 7 bytes.
    result = {{"issuerId", d.issuerId}, {"keyVer", d.keyVer}, {"algoId", d.algoId}, {"samId", String::toHex(d.samId)},
        {"samTransSN", d.samTransSN}, {"valueBal", d.valueBal}, {"valueMaxBal", d.valueMaxBal},
        {"countBal", d.countBal}, {"countMaxBal", d.countMaxBal}, {"daysBal", d.daysBal}, {"daysMaxBal", d.daysMaxBal},
        {"minutesBal", d.minutesBal}, {"minutesMaxBal", d.minutesMaxBal}, {"transSubType", d.transSubType},
        {"sign1", String::toHex(d.sign1)},
        {"lastLoadRec",
            {{"transType", last.transType}, {"transSubType", last.transSubType}, {"samTransSN", last.samTransSN},
                {"hostTransSN", last.hostTransSN}, {"valueBal", last.valueBal}, {"countBal", last.countBal},
                {"daysBal", last.daysBal}, {"minutesBal", last.minutesBal}, {"transValueBal", last.transValueBal},
                {"transCountBal", last.transCountBal}, {"transDaysBal", last.transDaysBal},
                {"transMinutesBal", last.transMinutesBal}, {"date", dateText(last.date)}, {"keyVer", last.keyVer},
                {"algoId", last.algoId}}},
        {"slLlog", String::toHex(d.slLlog)}, {"random", String::toHex(d.random)}};
    return Error();
}

// Carries out a load or an unload. The amounts, the host's serial number, the date and sign2 go to
// the SAM in one request, and the booked result comes back.
Error ZQMqttHandler::handleReloadSAM(bool load, int, const json& args, json& result)
{
    const Args a(args);
    if (!a.present({"loadType", "valueBal", "countBal", "daysBal", "minutesBal", "hostTransSN", "date", "sign2",
            "hostRandom"}))
        return missing();
    const uint8_t loadType = a.u8("loadType");
    NFC::ZQsam::SAMreloadReq request;
    // The amounts are cut to 32 bits without a range error, as in u32(): a negative number wraps
    // to a large one.
    request.valueBal = a.u32("valueBal");
    request.countBal = a.u32("countBal");
    request.daysBal = a.u32("daysBal");
    request.minutesBal = a.u32("minutesBal");
    request.hostTransSN = a.u32("hostTransSN");
    // The date goes to the SAM as the host wrote it, field by field: no zone is applied.
    if (!bcdDate(a.text("date"), request.date)) return refused("date must read as %Y-%m-%dT%H:%M:%SZ");
    // Read after the date has passed, so a date of the wrong form is reported before a fault in
    // these two texts.
    request.sign2 = a.hex("sign2");
    request.hostRandom = a.hex("hostRandom");
    Error wrong;
    if (!sized(request.sign2, Sign2Length, "sign2", wrong)
        || !sized(request.hostRandom, HostRandomLength, "hostRandom", wrong))
        return wrong;
    NFC::ZQsam::SAMreloadResp r;
    // The direction and the load type travel beside the request record, not in it.
    if (const auto status = m_sam->reloadSAM(load, loadType, request, r)) return convertSamError(status);
    // The date goes back in the form the host uses for its request, so a text sent as
    // "2024-02-29T12:30:45Z" and returned by the SAM as the same 7 bytes reads the same again.
    result = {{"transType", r.transType}, {"loadType", r.loadType}, {"samId", String::toHex(r.samId)},
        {"samTransSN", r.samTransSN}, {"hostTransSN", r.hostTransSN}, {"valueBal", r.valueBal},
        {"countBal", r.countBal}, {"daysBal", r.daysBal}, {"minutesBal", r.minutesBal},
        {"transValueBal", r.transValueBal}, {"transCountBal", r.transCountBal}, {"transDaysBal", r.transDaysBal},
        {"transMinutesBal", r.transMinutesBal}, {"date", dateText(r.date)}, {"keyVer", r.keyVer}, {"algoId", r.algoId},
        {"signInd", String::toHex(r.signInd)}, {"sign3", String::toHex(r.sign3)}};
    return Error();
}

} // namespace RFID

/*
 * Presents a ZQ SAM that belongs to another daemon as if it were a local one. Slot, ATR, unlocked
 * state and version are read from the status element given to the constructor, without asking the
 * owner. Card operations become a named command with JSON arguments, byte strings written as hex,
 * and wait for the reply: plainCommand yields a status, bytesCommand also yields bytes of a length
 * fixed in advance, and getSAMbalance reads an object. Output arguments are written only once the
 * whole answer has been read and accepted.
 */
#include "samshare/ZQMqttAdapter.h"

#include "Date.h"
#include "String.h"
#include "samshare/RemoteSamRpc.h"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace RFID {

namespace {

// Answer lengths of the local SAM's card operations, which the callers rely on.
constexpr size_t DebitLength = 52;
constexpr size_t MacLength = 8;
// Each direction has its own length: encryptTpassData must be answered with 16 bytes and
// decryptTpassData with 12. Any other length ends as WrongSize in readBytes.
constexpr size_t TpassEncryptedLength = 16;
constexpr size_t TpassPlainLength = 12;
constexpr size_t TvalueEncryptedLength = 60;
constexpr size_t TvaluePlainLength = 12;

// A counter of the owner's balance answer: any JSON number (its low 32 bits; a fraction cut
// off) or a boolean; anything else is a malformed answer.
uint32_t counter(const nlohmann::json& value)
{
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Keeps the low 32 bits, so 4294967297 gives 1.
    if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
    // Negative numbers arrive here and wrap: -1 gives 4294967295.
    if (value.is_number_integer()) return static_cast<uint32_t>(value.get<int64_t>());
    if (value.is_number_float()) {
        // Cuts toward zero, so 3.9 gives 3 and -3.9 gives -3. The limit of 9.2e18 lies just inside
        // the int64_t range, and the negated form of the test also refuses NaN.
        const double d = std::trunc(value.get<double>());
        // Outside the 64-bit range the cast would be undefined.
        if (!(d >= -9.2e18 && d <= 9.2e18)) throw std::out_of_range("counter");
        // The step through int64_t is needed because casting a negative or too large double
        // straight to uint32_t is undefined; -3.0 becomes 4294967293 this way.
        return static_cast<uint32_t>(static_cast<int64_t>(d));
    }
    // Text, null, arrays and objects end here; readBalance turns the exception into NoDiagnosis.
    throw std::invalid_argument("counter is no number");
}

// One byte of the version record from a text in automatic base ("0x1F", "12", "017").
uint8_t byteFromText(const nlohmann::json& value)
{
    // The cast keeps the low 8 bits, so "256" would give 0. A JSON number instead of text throws a
    // type error, which getVersion catches.
    return static_cast<uint8_t>(String::toInteger(value.get<std::string>()));
}

} // namespace

// The constructor throws when the element's "atr" is not hex text, and then no adapter exists. The
// body must read m_info, because samInfo has already been moved from.
ZQMqttAdapter::ZQMqttAdapter(std::shared_ptr<MQTT::Client> client, std::string prefix, nlohmann::json samInfo)
    : NFC::ZQsam(nullptr, NFC::Bytes()), m_client(std::move(client)), m_prefix(std::move(prefix)),
      m_info(std::move(samInfo))
{
    // The status element that leads makeAdapter to this class has type ZQ; the adapter reports
    // ZQRemote, so a borrowed SAM can be told from a local one.
    m_type = NFC::SAM::ZQRemote;
    m_remoteAtr = RemoteSamRpc::elementAtr(m_info);
}

// --- answered locally ---------------------------------------------------------------------------

int ZQMqttAdapter::slot() const
{
    // Read on the manager thread and the status path: a value of another type answers a slot
    // that addresses no SAM of the owner instead of throwing.
    if (!m_info.is_object()) return -1;
    const auto found = m_info.find("slot");
    if (found == m_info.end()) return -1;
    // Stays -1 for text, null, arrays and objects, which none of the branches below takes.
    int64_t value = -1;
    if (found->is_boolean())
        value = found->get<bool>() ? 1 : 0;
    else if (found->is_number_unsigned())
        value = static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), INT64_MAX));
    else if (found->is_number_integer())
        value = found->get<int64_t>();
    else if (found->is_number_float()) {
        // The range is tested on the double, before the cast, since casting a value out of range
        // is undefined. 2.7 gives slot 2, while -1.5 and 1e12 give -1.
        const double d = std::trunc(found->get<double>());
        value = d >= 0 && d <= std::numeric_limits<int>::max() ? static_cast<int64_t>(d) : -1;
    }
    // Refuses instead of narrowing: 2147483648 gives -1 by this test, not by wrapping around in
    // the cast.
    if (value < 0 || value > std::numeric_limits<int>::max()) return -1;
    return static_cast<int>(value);
}

int ZQMqttAdapter::type() const { return NFC::SAM::ZQRemote; }

// The reference points into this adapter and must not outlive it.
const NFC::Bytes& ZQMqttAdapter::atr() const { return m_remoteAtr; }

// Looks at the broker connection alone and sends nothing, so true does not prove that the owner or
// its SAM still answers.
bool ZQMqttAdapter::check() { return RemoteSamRpc::connected(m_client); }

// The state as the status element recorded it, not a fresh query to the owner.
bool ZQMqttAdapter::unlocked() const { return RemoteSamRpc::elementUnlocked(m_info); }

// The status is 0 on every path, even when nothing could be read, so a caller has to look at the
// fields to learn what was filled in. Fields whose key is absent keep the value the caller passed.
ZQMqttAdapter::ErrorCode ZQMqttAdapter::getVersion(Version& version)
{
    if (!m_info.is_object()) return 0;
    // Filled in a copy: an element with a value of another type changes nothing.
    Version out = version;
    try {
        if (m_info.contains("uid")) out.uid = String::fromHex(m_info.at("uid").get<std::string>());
        if (m_info.contains("production")) {
            const Date date = Date::fromString(m_info.at("production").get<std::string>(), "%Y-%m-%d");
            out.productionDay = static_cast<uint8_t>(date.day());
            out.productionMonth = static_cast<uint8_t>(date.month());
            // Stored as an offset from 2000 to fit one byte: 2019 becomes 19.
            out.productionYear = static_cast<uint8_t>(date.year() - 2000);
        }
        // The owner publishes the single batch and mode bytes as decimal text; appended, as the
        // local SAM appends what its selection answers.
        if (m_info.contains("batch")) out.batchNo.push_back(byteFromText(m_info.at("batch")));
        // push_back adds to what the caller's Version already holds, so a Version used for two
        // calls ends up with two mode bytes.
        if (m_info.contains("mode")) out.mode.push_back(byteFromText(m_info.at("mode")));
        if (m_info.contains("version")) {
            const auto pieces = String::tokenizeV(m_info.at("version").get<std::string>(), "v.");
            // With fewer than two pieces major and minor stay as they were, and the other fields
            // are still delivered.
            if (pieces.size() >= 2) {
                out.major = static_cast<uint8_t>(String::toInteger(pieces[0]));
                out.minor = static_cast<uint8_t>(String::toInteger(pieces[1]));
            }
        }
    } catch (const std::exception&) {
        // Drops the whole copy: a bad "mode" also discards a "uid" that was read correctly before
        // it.
        return 0;
    }
    version = std::move(out);
    return 0;
}

// --- the envelope -------------------------------------------------------------------------------

int ZQMqttAdapter::executeRpc(const nlohmann::json& request, nlohmann::json& response)
{
    // Blocks the calling thread for up to TimeoutMs (2000 ms), and so does every operation built
    // on it. On the client's delivery thread the reply could not come in while this waits.
    return RemoteSamRpc::execute(m_client, m_prefix, request, response);
}

int ZQMqttAdapter::executeRpc(const nlohmann::json& request)
{
    // For commands whose status is the whole answer; "data" in a successful reply is dropped.
    nlohmann::json ignored;
    return executeRpc(request, ignored);
}

nlohmann::json ZQMqttAdapter::request(const char* command, nlohmann::json args) const
{
    // Slot and logical channel are read anew for each request, so the channel must be set before
    // the operation is called. An unreadable slot goes out as -1.
    return RemoteSamRpc::makeRequest(command, slot(), logicalChannel(), std::move(args));
}

// The owner's status is the SAM status as it stands: the SAM's own status words, or the
// owner's error codes (-1 included). readReply never gives 0 for a failure.
ZQMqttAdapter::ErrorCode ZQMqttAdapter::plainCommand(const char* command, nlohmann::json args)
{
    // NoDiagnosis for a missing or malformed reply comes back through the same status, so 0 is the
    // one value that means the owner completed the command.
    return executeRpc(request(command, std::move(args)));
}

// On a failed command the reply is not read and `out` stays untouched. `expected` is the exact
// length in bytes after hex decoding, not a maximum.
ZQMqttAdapter::ErrorCode ZQMqttAdapter::bytesCommand(const char* command, nlohmann::json args, size_t expected,
                                                     NFC::Bytes& out)
{
    nlohmann::json data;
    const int result = executeRpc(request(command, std::move(args)), data);
    return result != 0 ? result : readBytes(data, expected, out);
}

// --- reading the data of a reply ----------------------------------------------------------------

ZQMqttAdapter::ErrorCode ZQMqttAdapter::readBytes(const nlohmann::json& data, size_t expected, NFC::Bytes& out)
{
    NFC::Bytes read;
    try {
        // A reply with "completed" true but no "data" arrives here as null and is refused, even
        // when `expected` is 0.
        if (!data.is_string()) return RemoteSamRpc::NoDiagnosis;
        read = String::fromHex(data.get<std::string>());
    } catch (const std::exception&) {
        return RemoteSamRpc::NoDiagnosis;
    }
    // The callers size their next card command by this answer, as with a local SAM.
    if (read.size() != expected) return WrongSize;
    out = std::move(read);
    return 0;
}

// Tells two failures apart: an answer that is no object or lacks a key gives TransmitFailed, while
// a key with an unusable value gives NoDiagnosis. A null value counts as present and so falls
// under the second. Additional keys are ignored.
ZQMqttAdapter::ErrorCode ZQMqttAdapter::readBalance(const nlohmann::json& data, SAMbalanceData& balance)
{
    static const char* const keys[] = {"samTransSN", "valueBal", "countBal", "daysBal", "minutesBal"};
    if (!data.is_object()) return TransmitFailed;
    for (const char* key : keys)
        if (!data.contains(key)) return TransmitFailed;
    // Read into a local first, so that an exception at the fourth counter does not leave the
    // caller with three new values and two old ones.
    SAMbalanceData read;
    try {
        read.samTransSN = counter(data.at("samTransSN"));
        read.valueBal = counter(data.at("valueBal"));
        read.countBal = counter(data.at("countBal"));
        read.daysBal = counter(data.at("daysBal"));
        read.minutesBal = counter(data.at("minutesBal"));
    } catch (const std::exception&) {
        return RemoteSamRpc::NoDiagnosis;
    }
    balance = read;
    return 0;
}

// --- sent to the owner --------------------------------------------------------------------------

ZQMqttAdapter::ErrorCode ZQMqttAdapter::authenticatePICCPart1(uint8_t key, const NFC::Bytes& rndB,
                                                              const NFC::Bytes& divinput, uint8_t IDcenter,
                                                              uint8_t VKSETissuer, NFC::Bytes& out)
{
    // The answer must be twice as long as rndB: 16 bytes ask for 32, 8 bytes for 16. The uint8_t
    // arguments travel as JSON numbers, not as hex text like the byte strings.
    return bytesCommand("authenticatePICCPart1",
                        {{"key", key},
                         {"rndB", String::toHex(rndB)},
                         {"divinput", String::toHex(divinput)},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer}},
                        2 * rndB.size(), out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::authenticatePICCPart2(const NFC::Bytes& encRndAI)
{
    // Carries neither key nor divinput, so it relies on a first part run before it on the same
    // slot and logical channel. The double braces matter: the outer list holds one name and value
    // pair and becomes an object, whereas single braces would make an array of two strings.
    return plainCommand("authenticatePICCPart2", {{"encRndAI", String::toHex(encRndAI)}});
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::initSAMforCardReload(uint8_t key, const NFC::Bytes& rndB,
                                                             const NFC::Bytes& divinput, uint8_t IDcenter,
                                                             uint8_t VKSETissuer, uint8_t trt, NFC::Bytes& out)
{
    // Same arguments and length rule as authenticatePICCPart1, with `trt` added; the command name
    // selects the operation on the owner's side.
    return bytesCommand("initSAMforCardReload",
                        {{"key", key},
                         {"rndB", String::toHex(rndB)},
                         {"divinput", String::toHex(divinput)},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"trt", trt}},
                        2 * rndB.size(), out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                                              const NFC::Bytes& divinput, const NFC::Bytes& transCnt,
                                                              const NFC::Bytes& balanceOrPriceAmt,
                                                              const NFC::Bytes& encRndAI,
                                                              const NFC::Bytes& nativeCMD, NFC::Bytes& out)
{
    // Sent once and not repeated here. NoDiagnosis after a timeout does not tell whether the owner
    // ran the command, so a caller must not take it as proof that nothing happened.
    return bytesCommand("debitSAMforCardReload",
                        {{"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"trt", trt},
                         {"divinput", String::toHex(divinput)},
                         {"transCnt", String::toHex(transCnt)},
                         {"balanceOrPriceAmt", String::toHex(balanceOrPriceAmt)},
                         {"encRndAI", String::toHex(encRndAI)},
                         {"nativeCMD", String::toHex(nativeCMD)}},
                        DebitLength, out);
}

// The MAC travels under "data"; the command names of the two MAC operations differ in case
// from the reload one, as the owner's command table spells them.
ZQMqttAdapter::ErrorCode ZQMqttAdapter::verifyMAC(const NFC::Bytes& data)
{
    // The verdict is the status itself: a lost or malformed reply gives NoDiagnosis and so cannot
    // pass for a verified MAC.
    return plainCommand("verifyMac", {{"data", String::toHex(data)}});
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::generateMACforReload(const NFC::Bytes& data, NFC::Bytes& mac)
{
    // The MAC must be 8 bytes whatever the length of `data`. The command name is all that
    // separates this request from the one of generateMAC.
    return bytesCommand("generateMACforReload", {{"data", String::toHex(data)}}, MacLength, mac);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::generateMAC(const NFC::Bytes& data, NFC::Bytes& mac)
{
    return bytesCommand("generateMac", {{"data", String::toHex(data)}}, MacLength, mac);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                           const NFC::Bytes& uid, const NFC::Bytes& issueDate,
                                                           const NFC::Bytes& issueCert)
{
    // As with verifyMAC the status is the verdict, and 0 means the owner completed the check.
    return plainCommand("checkIssueCertUL48", {{"IDkey", IDkey},
                                               {"IDcenter", IDcenter},
                                               {"VKSETissuer", VKSETissuer},
                                               {"uid", String::toHex(uid)},
                                               {"issueDate", String::toHex(issueDate)},
                                               {"issueCert", String::toHex(issueCert)}});
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                           const NFC::Bytes& IDep, bool encrypt,
                                                           const NFC::Bytes& encDecData, NFC::Bytes& out)
{
    // Both directions share one command, chosen by the JSON boolean "encrypt". The answer must be
    // as long as the input, 32 bytes for 32; nothing is padded here.
    return bytesCommand("encryptDecryptData",
                        {{"IDkey", IDkey},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"IDep", String::toHex(IDep)},
                         {"encrypt", encrypt},
                         {"encDecData", String::toHex(encDecData)}},
                        encDecData.size(), out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                         uint8_t trt, const NFC::Bytes& uid, const NFC::Bytes& counter,
                                                         const NFC::Bytes& plainData, NFC::Bytes& out)
{
    // In this method `counter` is the byte string parameter, which hides the helper function of
    // that name above. The expected 16 bytes do not depend on the length of plainData.
    return bytesCommand("encryptTpassData",
                        {{"IDkey", IDkey},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"trt", trt},
                         {"uid", String::toHex(uid)},
                         {"counter", String::toHex(counter)},
                         {"plainData", String::toHex(plainData)}},
                        TpassEncryptedLength, out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                         const NFC::Bytes& uid, const NFC::Bytes& counter,
                                                         const NFC::Bytes& encData, NFC::Bytes& out)
{
    // Unlike the encrypting command this one sends no `trt`; a key added to one of the two
    // requests does not belong in the other by itself.
    return bytesCommand("decryptTpassData",
                        {{"IDkey", IDkey},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"uid", String::toHex(uid)},
                         {"counter", String::toHex(counter)},
                         {"encData", String::toHex(encData)}},
                        TpassPlainLength, out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                          uint8_t trt, const NFC::Bytes& uid,
                                                          const NFC::Bytes& passPrice, const NFC::Bytes& remainValue,
                                                          const NFC::Bytes& plainData, NFC::Bytes& out)
{
    // Takes passPrice and remainValue where decryptTvalueData takes a counter, so the argument
    // lists of the two are not interchangeable. The answer must be 60 bytes.
    return bytesCommand("encryptTvalueData",
                        {{"IDkey", IDkey},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"trt", trt},
                         {"uid", String::toHex(uid)},
                         {"passPrice", String::toHex(passPrice)},
                         {"remainValue", String::toHex(remainValue)},
                         {"plainData", String::toHex(plainData)}},
                        TvalueEncryptedLength, out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                                          const NFC::Bytes& uid, const NFC::Bytes& counter,
                                                          const NFC::Bytes& encData, NFC::Bytes& out)
{
    // Differs from decryptTpassData in the command name; both expect 12 bytes, though each has its
    // own constant.
    return bytesCommand("decryptTvalueData",
                        {{"IDkey", IDkey},
                         {"IDcenter", IDcenter},
                         {"VKSETissuer", VKSETissuer},
                         {"uid", String::toHex(uid)},
                         {"counter", String::toHex(counter)},
                         {"encData", String::toHex(encData)}},
                        TvaluePlainLength, out);
}

ZQMqttAdapter::ErrorCode ZQMqttAdapter::getSAMbalance(SAMbalanceData& data)
{
    nlohmann::json answer;
    // The nullptr becomes a JSON null, so the request still has its "args" key. The reply's data
    // is an object of counters, not hex text, which is why bytesCommand does not serve here.
    const int result = executeRpc(request("getSAMbalance", nullptr), answer);
    return result != 0 ? result : readBalance(answer, data);
}

} // namespace RFID

/*
 * Forwards MIFARE SAM commands to a remote owner over MQTT and turns its replies back into SAM
 * statuses and output values. A command packs its arguments into JSON, with byte strings as hex
 * text; request() adds slot and logical channel, and RemoteSamRpc::execute does the exchange. A
 * nonzero result goes through status(), while the data of a zero one goes through a read function
 * that fills the output only when the data is well formed. Command and argument names are part of
 * the protocol: MqttHandler looks them up by the same spelling.
 */
#include "samshare/MqttAdapter.h"

#include "Date.h"
#include "String.h"
#include "rfid/Error.h"
#include "samshare/RemoteSamRpc.h"

#include <exception>
#include <limits>
#include <stdexcept>

namespace RFID {

namespace {

// A member of the owner's answer as an integer of the field's width: anything else (missing,
// another JSON type, out of range) is a malformed answer.
template <typename T>
T integerMember(const nlohmann::json& data, const char* key)
{
    // at() throws for a missing member and for data that is no object, so callers must run this
    // inside a try block.
    const nlohmann::json& value = data.at(key);
    if (!value.is_number_integer()) throw std::invalid_argument(std::string("not an integer: ") + key);
    // The JSON library keeps a parsed non-negative number as unsigned. Comparing it as uint64_t
    // stops a value above INT64_MAX from turning negative first. For uint8_t, 255 passes and 256
    // throws.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) throw std::out_of_range(key);
        return static_cast<T>(v);
    }
    const int64_t v = value.get<int64_t>();
    // Negative numbers arrive here: -1 is below the minimum of uint8_t and throws, while for int,
    // as readRandom uses it, -1 is a valid value.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        throw std::out_of_range(key);
    return static_cast<T>(v);
}

// The SAM's own status for bad command data, also what the local client answers for input it
// refuses before sending.
constexpr NFC::MifareSAM::ErrorCode WrongData = 0x6A80;

} // namespace

MqttAdapter::MqttAdapter(std::shared_ptr<MQTT::Client> client, std::string prefix, nlohmann::json samInfo)
    : NFC::MifareSAM(nullptr, NFC::Bytes()), m_client(std::move(client)), m_prefix(std::move(prefix)),
      m_info(std::move(samInfo))
{
    m_type = NFC::SAM::MifareRemote;
    // Decoded from m_info because samInfo has already been moved from. It is kept as a member
    // since atr() hands out a reference.
    m_remoteAtr = RemoteSamRpc::elementAtr(m_info);
}

// --- answered locally ---------------------------------------------------------------------------

int MqttAdapter::slot() const
{
    // A slot that addresses no SAM of the owner when the element has none usable.
    if (!m_info.is_object()) return -1;
    const auto found = m_info.find("slot");
    if (found == m_info.end() || !found->is_number_integer()) return -1;
    // An unsigned value is clamped to INT64_MAX before the cast so that it cannot wrap. Such a
    // value then fails the int limit below and gives -1 like any other unusable slot.
    const int64_t value = found->is_number_unsigned()
                              ? static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), INT64_MAX))
                              : found->get<int64_t>();
    if (value < 0 || value > std::numeric_limits<int>::max()) return -1;
    return static_cast<int>(value);
}

int MqttAdapter::type() const { return NFC::SAM::MifareRemote; }

const NFC::Bytes& MqttAdapter::atr() const { return m_remoteAtr; }

bool MqttAdapter::check() { return RemoteSamRpc::connected(m_client); }

bool MqttAdapter::setDefaultPPS() { return true; }

bool MqttAdapter::setPPS(Protocol, const uint8_t*) { return false; }

// Reflects the element as it was at construction; an unlock at the owner after that does not show
// here.
bool MqttAdapter::unlocked() const { return RemoteSamRpc::elementUnlocked(m_info); }

// Returns Success on every path, so the status does not tell whether anything was filled in. A
// member the element lacks leaves the caller's value in that field.
MqttAdapter::ErrorCode MqttAdapter::getVersion(Version& version)
{
    if (!m_info.is_object()) return Success;
    // Filled in a copy: an element with a value of another type changes nothing.
    Version out = version;
    try {
        if (m_info.contains("uid")) out.uid = String::fromHex(m_info.at("uid").get<std::string>());
        if (m_info.contains("production")) {
            const Date date = Date::fromString(m_info.at("production").get<std::string>(), "%Y-%m-%d");
            out.productionDay = static_cast<uint8_t>(date.day());
            out.productionMonth = static_cast<uint8_t>(date.month());
            // The year is stored as an offset in one byte: 2019 becomes 19.
            out.productionYear = static_cast<uint8_t>(date.year() - 2000);
        }
        if (m_info.contains("batch")) out.batchNo = String::fromHex(m_info.at("batch").get<std::string>());
        if (m_info.contains("mode")) {
            // A SAM in AV3 mode answers its clients as an AV2 one.
            const std::string mode = m_info.at("mode").get<std::string>();
            out.mode = mode == "AV2" || mode == "AV3" ? 0xA2 : 0xA1;
        }
        if (m_info.contains("version")) {
            const auto pieces = String::tokenizeV(m_info.at("version").get<std::string>(), "v.");
            // The element has one version text for both hardware and software, so pieces "2" and
            // "1" set both majors to 2 and both minors to 1. With fewer than two pieces all four
            // fields stay as they were.
            if (pieces.size() >= 2) {
                out.hwMajorVersion = out.swMajorVersion = static_cast<uint8_t>(String::toInteger(pieces[0]));
                out.hwMinorVersion = out.swMinorVersion = static_cast<uint8_t>(String::toInteger(pieces[1]));
            }
        }
    } catch (const std::exception&) {
        // Drops the whole copy, including fields read before the one that failed.
        return Success;
    }
    version = out;
    return Success;
}

// --- the envelope -------------------------------------------------------------------------------

int MqttAdapter::executeRpc(const nlohmann::json& request, nlohmann::json& response)
{
    return RemoteSamRpc::execute(m_client, m_prefix, request, response);
}

int MqttAdapter::executeRpc(const nlohmann::json& request)
{
    // For commands whose status is the whole answer; any data in the reply is thrown away.
    nlohmann::json ignored;
    return executeRpc(request, ignored);
}

nlohmann::json MqttAdapter::request(const char* command, nlohmann::json args) const
{
    // Slot and channel are looked up for each request, so a change of logical channel applies from
    // the next command on. Without a usable slot, -1 is sent.
    return RemoteSamRpc::makeRequest(command, slot(), logicalChannel(), std::move(args));
}

MqttAdapter::ErrorCode MqttAdapter::status(int rpcStatus)
{
    // The owner's error codes are passed on as SAM statuses (-1 arrives as 0xFFFF); one whose
    // low 16 bits are zero must not read as success.
    const auto narrowed = static_cast<ErrorCode>(rpcStatus);
    // For example, 304 becomes 0x0130 and is passed on, while 0x10000 would narrow to 0 and is
    // replaced by NoDiagnosis. A real 0 stays 0, which is success.
    return rpcStatus != 0 && narrowed == 0 ? static_cast<ErrorCode>(RemoteSamRpc::NoDiagnosis) : narrowed;
}

MqttAdapter::ErrorCode MqttAdapter::plainCommand(const char* command, nlohmann::json args)
{
    return status(executeRpc(request(command, std::move(args))));
}

MqttAdapter::ErrorCode MqttAdapter::bytesCommand(const char* command, nlohmann::json args, NFC::Bytes& out)
{
    nlohmann::json data;
    const int result = executeRpc(request(command, std::move(args)), data);
    // The data is looked at only after result 0, so a refused command leaves `out` as the caller
    // had it.
    return result != 0 ? status(result) : readBytes(data, out);
}

// --- reading the data of a reply ----------------------------------------------------------------

MqttAdapter::ErrorCode MqttAdapter::readBytes(const nlohmann::json& data, NFC::Bytes& out)
{
    try {
        if (!data.is_string()) return RemoteSamRpc::NoDiagnosis;
        // Decoding finishes before the assignment, so text that is not hex throws while `out`
        // still has its old content.
        out = String::fromHex(data.get<std::string>());
    } catch (const std::exception&) {
        return RemoteSamRpc::NoDiagnosis;
    }
    return Success;
}

MqttAdapter::ErrorCode MqttAdapter::readKeyEntry(const nlohmann::json& data, KeyEntry& entry)
{
    // Starts from the caller's entry, so a field with no member in the reply keeps its value. The
    // copy is written back only after all ten members have been converted; one bad member changes
    // nothing.
    KeyEntry read = entry;
    try {
        read.va = integerMember<uint8_t>(data, "va");
        read.vb = integerMember<uint8_t>(data, "vb");
        read.vc = integerMember<uint8_t>(data, "vc");
        read.DF_AID = integerMember<uint32_t>(data, "DF_AID");
        read.DF_KeyNo = integerMember<uint8_t>(data, "DF_KeyNo");
        read.keyNoCEK = integerMember<uint8_t>(data, "keyNoCEK");
        read.keyVCEK = integerMember<uint8_t>(data, "keyVCEK");
        read.refNoKUC = integerMember<uint8_t>(data, "refNoKUC");
        read.SET = integerMember<uint16_t>(data, "SET");
        read.extSET = integerMember<uint8_t>(data, "extSET");
    } catch (const std::exception&) {
        return RemoteSamRpc::NoDiagnosis;
    }
    entry = read;
    return Success;
}

MqttAdapter::ErrorCode MqttAdapter::readKUCEntry(const nlohmann::json& data, KUCEntry& entry)
{
    // Collected apart from `entry` for the same reason as in readKeyEntry: a reply with a good
    // "limit" but a bad "curVal" must not leave a half-updated entry.
    KUCEntry read;
    try {
        read.limit = integerMember<uint32_t>(data, "limit");
        read.keyNoCKUC = integerMember<uint8_t>(data, "keyNoCKUC");
        read.keyVCKUC = integerMember<uint8_t>(data, "keyVCKUC");
        read.curVal = integerMember<uint32_t>(data, "curVal");
    } catch (const std::exception&) {
        return RemoteSamRpc::NoDiagnosis;
    }
    entry = read;
    return Success;
}

MqttAdapter::ErrorCode MqttAdapter::readRandom(const nlohmann::json& data, int& value)
{
    try {
        // The reply is a bare number, but integerMember looks its value up by key, so the number
        // is wrapped in a one-member object to get the same type and range checks.
        value = integerMember<int>(nlohmann::json{{"value", data}}, "value");
    } catch (const std::exception&) {
        return RemoteSamRpc::NoDiagnosis;
    }
    return Success;
}

// --- sent to the owner --------------------------------------------------------------------------

MqttAdapter::ErrorCode MqttAdapter::getKeyEntry(int keyNo, KeyEntry& entry)
{
    nlohmann::json data;
    const int result = executeRpc(request("getKeyEntry", {{"keyNo", keyNo}}), data);
    return result != 0 ? status(result) : readKeyEntry(data, entry);
}

MqttAdapter::ErrorCode MqttAdapter::getKUCEntry(int refNo, KUCEntry& entry)
{
    nlohmann::json data;
    const int result = executeRpc(request("getKUCEntry", {{"refNoKUC", refNo}}), data);
    return result != 0 ? status(result) : readKUCEntry(data, entry);
}

MqttAdapter::ErrorCode MqttAdapter::getRandom(int& value)
{
    nlohmann::json data;
    // The command takes no arguments, so null is passed in place of an argument object.
    const int result = executeRpc(request("getRandom", nullptr), data);
    return result != 0 ? status(result) : readRandom(data, value);
}

// A lender of this system serves neither command, so sending them would only carry the key
// in the clear over the broker to be refused: they are refused here with the lender's status.
MqttAdapter::ErrorCode MqttAdapter::lockUnlock(const NFC::Bytes&, uint8_t, uint8_t, bool, bool)
{
    return Error::SAMCommandNotSupported;
}

MqttAdapter::ErrorCode MqttAdapter::authenticateHost(const NFC::Bytes&, uint8_t, uint8_t)
{
    return Error::SAMCommandNotSupported;
}

MqttAdapter::ErrorCode MqttAdapter::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const NFC::Bytes& divInput)
{
    // The key goes as a reference, position and version, never as key bytes. MqttHandler takes
    // both from it here, unlike in authenticatePICCPart1.
    return plainCommand("activateOfflineKey", {{"key", {{"position", keyNo}, {"version", keyVer}}},
                                               {"divinput", String::toHex(divInput)}});
}

MqttAdapter::ErrorCode MqttAdapter::loadInitVector(const NFC::Bytes& iv)
{
    return plainCommand("loadInitVector", {{"iv", String::toHex(iv)}});
}

MqttAdapter::ErrorCode MqttAdapter::killAuthentication() { return plainCommand("killAuthentication", nullptr); }

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const NFC::Bytes& encRndB,
                                                          const NFC::Bytes& divInput, NFC::Bytes& out, uint8_t keyVer)
{
    // The key reference always says version 0: the owner takes the version from "keyVersion".
    return bytesCommand("authenticatePICCPart1",
                        {{"key", {{"position", keyNo}, {"version", 0}}},
                         {"authmode", authMode},
                         {"rndB", String::toHex(encRndB)},
                         {"divinput", String::toHex(divInput)},
                         {"keyVersion", keyVer}},
                        out);
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart2(const NFC::Bytes& piccAnswer)
{
    // Second half of the exchange begun by authenticatePICCPart1. The SAM keeps its session per
    // channel, so both calls must be made on the same logical channel; the status alone tells the
    // outcome.
    return plainCommand("authenticatePICCPart2", {{"encRndAI", String::toHex(piccAnswer)}});
}

MqttAdapter::ErrorCode MqttAdapter::generateMAC(const NFC::Bytes& data, NFC::Bytes& mac, uint8_t macLength)
{
    // macLength is passed on as given, 0 included, which leaves the choice of length to the SAM at
    // the owner's side.
    return bytesCommand("generateMac", {{"data", String::toHex(data)}, {"size", macLength}}, mac);
}

MqttAdapter::ErrorCode MqttAdapter::verifyMAC(const NFC::Bytes& data, uint8_t macLength)
{
    // A length of 0 stands for a MAC of 8 bytes when finding where the MAC begins; the request
    // still carries the original 0.
    const size_t n = macLength == 0 ? 8 : macLength;
    // No MAC to split off: refused here as bad data, as the SAM itself would, without a request.
    if (data.size() < n) return WrongData;
    // The input is the message with its MAC at the end. With 20 bytes and macLength 4, the first
    // 16 go as "data" and the last 4 as "mac"; MqttHandler::verifyMac joins them again. Because of
    // the length check above, the split point cannot fall before the start.
    const auto split = data.end() - static_cast<std::ptrdiff_t>(n);
    return plainCommand("verifyMac", {{"data", String::toHex(NFC::Bytes(data.begin(), split))},
                                      {"mac", String::toHex(NFC::Bytes(split, data.end()))},
                                      {"size", macLength}});
}

MqttAdapter::ErrorCode MqttAdapter::decipherData(const NFC::Bytes& cipher, NFC::Bytes& plain, uint64_t plainSize)
{
    // plainSize goes as a JSON integer, and MqttHandler reads it back at its full 64 bits.
    return bytesCommand("decipherData", {{"cipher", String::toHex(cipher)}, {"plainSize", plainSize}}, plain);
}

MqttAdapter::ErrorCode MqttAdapter::encipherData(const NFC::Bytes& plain, NFC::Bytes& cipher, int offset)
{
    return bytesCommand("encipherData", {{"plain", String::toHex(plain)}, {"offset", offset}}, cipher);
}

MqttAdapter::ErrorCode MqttAdapter::decipherOfflineData(const NFC::Bytes& cipher, NFC::Bytes& plain)
{
    return bytesCommand("decipherOfflineData", {{"cipher", String::toHex(cipher)}}, plain);
}

MqttAdapter::ErrorCode MqttAdapter::encipherOfflineData(const NFC::Bytes& plain, NFC::Bytes& cipher)
{
    return bytesCommand("encipherOfflineData", {{"plain", String::toHex(plain)}}, cipher);
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                                  uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                                  uint8_t keyVerNew, const NFC::Bytes& divInput,
                                                  NFC::Bytes& cryptogram)
{
    // MqttHandler refuses this command if one of these eight members is absent or null. An empty
    // diversification input is therefore still sent, as a string. The name here is "divInput",
    // while the other commands spell it "divinput".
    return bytesCommand("changeKeyPICC",
                        {{"keyCompMethod", keyCompMethod},
                         {"desKeyNum", desKeyNum},
                         {"isMasterKey", isMasterKey},
                         {"keyNumCur", keyNumCur},
                         {"keyVerCur", keyVerCur},
                         {"keyNumNew", keyNumNew},
                         {"keyVerNew", keyVerNew},
                         {"divInput", String::toHex(divInput)}},
                        cryptogram);
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int refNo, const KUCEntry& entry)
{
    return plainCommand("changeKUCEntry", {{"refNoKUC", refNo},
                                           {"limit", entry.limit},
                                           {"keyNoCKUC", entry.keyNoCKUC},
                                           {"keyVCKUC", entry.keyVCKUC}});
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int refNo, const NFC::Bytes& data)
{
    // Sends the prepared change data as it is. No "keyNoCKUC" goes along, so MqttHandler activates
    // no offline key before the change; a key that is needed has to be activated by a call of its
    // own.
    return plainCommand("changeKUCEntry", {{"refNoKUC", refNo}, {"crypto", String::toHex(data)}});
}

} // namespace RFID

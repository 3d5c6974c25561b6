/*
 * Serves SAM commands that arrive as a name with JSON arguments, running them on a local SAM
 * object. command() finds the handler by name and runs it through serveOnChannel, which selects
 * the logical channel and turns an exception from an argument reader into a bad-argument error;
 * handlers can therefore read arguments without catching anything. A handler checks that its
 * required arguments exist, converts them, calls m_sam and writes `result` only on success.
 * Sessions and activated keys live in the SAM between commands, so related commands depend on
 * their order and on using the same channel.
 */
#include "samshare/MqttHandler.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"
#include "rfid/Key.h"
#include "rfid/SAM.h"
#include "samshare/CommandServing.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace RFID {

using nlohmann::json;
using NFC::Bytes;

namespace {

// One code for every refusal by the SAM; which status it was is told only by the text that
// convertSamError adds.
constexpr int SamRefused = 304;
// A file name from a client is quoted in the log only up to this length.
constexpr size_t LoggedNameLength = 200;

Error missing() { return Error(Error::InvalidParameter, "", json()); }

// The two argument tests: present whatever the value (null too), or given with a value.
bool present(const json& args, const char* key) { return args.is_object() && args.contains(key); }

// A JSON number (or boolean) as a 64-bit value; a floating value is cut toward zero and one
// beyond the range reads as 0. Anything else throws the JSON library's type error.
int64_t integer(const json& value)
{
    if (value.is_number_float()) {
        // The bounds lie just inside the int64_t range of about 9.22e18, because casting a double
        // beyond that range is undefined. NaN fails both comparisons and also gives 0. For
        // example, 2.9 gives 2, -2.9 gives -2 and 1e19 gives 0.
        const double d = value.get<double>();
        return d > -9.0e18 && d < 9.0e18 ? static_cast<int64_t>(d) : 0;
    }
    // A value above INT64_MAX turns negative here, but number<uint64_t> casts it back to the
    // original, so 64-bit sizes survive the detour.
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    return value.get<int64_t>();
}

// Narrowed to the width of the SAM parameter it becomes.
template <typename T> T number(const json& args, const char* key) { return static_cast<T>(integer(args.at(key))); }

// Throws when the member is missing or is not text, which serveOnChannel reports as a bad
// argument.
Bytes bytes(const json& args, const char* key) { return MqttHandler::readDataFromJson(args.at(key)); }

// Bytes of an optional argument that counts when present (null included: null then fails
// to read, as any other wrong type).
Bytes optionalBytes(const json& args, const char* key) { return present(args, key) ? bytes(args, key) : Bytes(); }

std::string quoted(const std::string& name) { return name.substr(0, LoggedNameLength); }

// A name may only go down from the directory it is read in.
bool relativeDownward(const std::string& name)
{
    if (name.empty() || name.front() == '/') return false;
    // Compares whole path components, so "a/../b" and a final ".." are refused while "..a" is an
    // ordinary name. Without a further slash, find() gives npos and min() cuts the last component
    // at the end of the name.
    for (size_t at = 0; at <= name.size();) {
        const size_t end = std::min(name.find('/', at), name.size());
        if (name.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    return true;
}

std::string realPath(const std::string& path, bool& found)
{
    // With a null buffer realpath allocates the result, which has to be released with free() after
    // it has been copied. It fails for a path that does not exist, so `found` also tells whether
    // the target is there.
    char* resolved = ::realpath(path.c_str(), nullptr);
    found = resolved != nullptr;
    if (!found) return {};
    std::string text = resolved;
    ::free(resolved);
    return text;
}

} // namespace

// The complete set of commands served; another name is answered with SAMCommandNotSupported. The
// keys are matched exactly, case included, and are what MqttAdapter sends: "generateMac", not the
// method name generateMAC.
const std::map<std::string, MqttHandler::Handler> MqttHandler::m_commandHandlers{
    {"unlock", &MqttHandler::unlock},
    {"getKeyEntry", &MqttHandler::getKeyEntry},
    {"getKUCEntry", &MqttHandler::getKUCEntry},
    {"changeKUCEntry", &MqttHandler::changeKUCEntry},
    {"authenticatePICCPart1", &MqttHandler::authenticatePICCPart1},
    {"authenticatePICCPart2", &MqttHandler::authenticatePICCPart2},
    {"activateOfflineKey", &MqttHandler::activateOfflineKey},
    {"generateMac", &MqttHandler::generateMac},
    {"verifyMac", &MqttHandler::verifyMac},
    {"encipherData", &MqttHandler::encipherData},
    {"decipherData", &MqttHandler::decipherData},
    {"encipherOfflineData", &MqttHandler::encipherOfflineData},
    {"decipherOfflineData", &MqttHandler::decipherOfflineData},
    {"changeKeyPICC", &MqttHandler::changeKeyPICC},
};

MqttHandler::MqttHandler(std::shared_ptr<NFC::MifareSAM> sam, std::string dataDir)
    : m_sam(std::move(sam)), m_dataDir(std::move(dataDir))
{
}

Error MqttHandler::command(int channel, const std::string& name, const json& args, json& result)
{
    const auto handler = m_commandHandlers.find(name);
    // The name is tested before the SAM, so an unknown command gets the same answer whether or not
    // there is a SAM. The channel is tested last, inside serveOnChannel.
    if (handler == m_commandHandlers.end()) return Error(Error::SAMCommandNotSupported, "", json());
    if (!m_sam) return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized", json());
    // The lambda may capture by reference because serveOnChannel calls it before returning.
    return serveOnChannel(m_sam, channel, [&] { return (this->*handler->second)(channel, args, result); });
}

Error MqttHandler::convertSamError(NFC::MifareSAM::ErrorCode status)
{
    return Error(SamRefused, NFC::MifareSAM::errorToStr(status), json());
}

Bytes MqttHandler::readDataFromJson(const json& value)
{
    std::string text = value.get<std::string>();
    // An odd number of digits gets a leading zero, so "123" is read as "0123" and gives the bytes
    // 01 23.
    if (text.size() % 2 != 0) text.insert(text.begin(), '0');
    return String::fromHex(text);
}

// False means the name is refused, which callers report as a bad argument. A file that cannot be
// found or read is logged and gives true with `data` unchanged.
bool MqttHandler::readDataFromFile(const std::string& name, Bytes& data) const
{
    Log::debug("[RFID::MqttHandler] Reading data from file : %s", quoted(name).c_str());
    // The name comes from any client of the broker, and the daemon may run as root: only a
    // regular file inside the data directory, links followed, is read; nothing else is opened
    // (a FIFO would hold the manager thread).
    if (m_dataDir.empty() || !relativeDownward(name)) return false;
    bool found = false;
    // The directory is resolved as well as the file. If it were itself reached through a link, the
    // prefix test below would compare a resolved path with an unresolved one and refuse every
    // file.
    const std::string root = realPath(m_dataDir, found);
    std::string path;
    if (found) path = realPath(root + "/" + name, found);
    if (!found) {
        Log::error("[RFID::MqttHandler] ERROR: Could not open file : %s", quoted(name).c_str());
        return true;
    }
    // relativeDownward has judged only the text of the name; this catches a link inside the
    // directory that leads out of it. The slash belongs to the prefix: without it, root
    // "/srv/data" would also accept "/srv/database/x".
    if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
    struct stat st {};
    // Tested before the file is opened, since merely opening a FIFO can block until a writer
    // appears.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string content, why;
    if (!Utils::readRegularFile(path, content, why)) {
        Log::error("[RFID::MqttHandler] ERROR: Could not open file : %s", quoted(name).c_str());
        return true;
    }
    data.assign(content.begin(), content.end());
    return true;
}

bool MqttHandler::contains(const json& args, const std::string& key)
{
    if (!args.is_object()) return false;
    const auto it = args.find(key);
    // Stricter than present(): a null value counts as not given. Handlers using this fall back to
    // their default on null, whereas those using present() go on to read the null and fail.
    return it != args.end() && !it->is_null();
}

// --- the commands -------------------------------------------------------------------------------

Error MqttHandler::unlock(int, const json& args, json&)
{
    if (!present(args, "key")) return missing();
    const auto key = Key::fromJson(args.at("key"));
    // The two false arguments are switchToAV2 and lock: the SAM is unlocked and its mode is not
    // switched. This call needs the key's bytes, where the other handlers pass only its position
    // or version.
    if (const auto status = m_sam->lockUnlock(key->data(0), static_cast<uint8_t>(key->position()),
                                              static_cast<uint8_t>(key->version()), false, false))
        return convertSamError(status);
    return Error();
}

Error MqttHandler::getKeyEntry(int, const json& args, json& result)
{
    if (!contains(args, "keyNo")) return missing();
    const int keyNo = number<int>(args, "keyNo");
    NFC::MifareSAM::KeyEntry entry;
    if (const auto status = m_sam->getKeyEntry(keyNo, entry)) return convertSamError(status);
    // Apart from "keyNo", which echoes the request, these are the ten members
    // MqttAdapter::readKeyEntry requires. Dropping or renaming one makes that side reject the
    // whole reply.
    result = {{"keyNo", keyNo},
              {"va", entry.va},
              {"vb", entry.vb},
              {"vc", entry.vc},
              {"DF_AID", entry.DF_AID},
              {"DF_KeyNo", entry.DF_KeyNo},
              {"keyNoCEK", entry.keyNoCEK},
              {"keyVCEK", entry.keyVCEK},
              {"refNoKUC", entry.refNoKUC},
              {"SET", entry.SET},
              {"extSET", entry.extSET}};
    return Error();
}

Error MqttHandler::getKUCEntry(int, const json& args, json& result)
{
    const bool byKeyNo = contains(args, "keyNo"), byRefNo = contains(args, "refNoKUC");
    if (!byKeyNo && !byRefNo) return missing();
    // Either name selects the entry, and "refNoKUC" wins: with refNoKUC 3 and keyNo 5, entry 3 is
    // read.
    const int refNo = byRefNo ? number<int>(args, "refNoKUC") : number<int>(args, "keyNo");
    NFC::MifareSAM::KUCEntry entry;
    if (const auto status = m_sam->getKUCEntry(refNo, entry)) return convertSamError(status);
    result = {{"refNoKUC", refNo},
              {"limit", entry.limit},
              {"keyNoCKUC", entry.keyNoCKUC},
              {"keyVCKUC", entry.keyVCKUC},
              {"curVal", entry.curVal}};
    return Error();
}

Error MqttHandler::changeKUCEntry(int, const json& args, json&)
{
    const bool byKeyNo = contains(args, "keyNo"), byRefNo = contains(args, "refNoKUC");
    if (!byKeyNo && !byRefNo) return missing();
    const int refNo = byRefNo ? number<int>(args, "refNoKUC") : number<int>(args, "keyNo");
    // The new values are accepted only as prepared "crypto" data, which is handed to the SAM
    // unchanged.
    if (!contains(args, "crypto")) return missing();
    // When the change key is named, it is activated first, without diversification and with
    // version 0 unless "keyVCKUC" is given. Otherwise the SAM works with the state earlier
    // commands left on the channel.
    if (contains(args, "keyNoCKUC")) {
        const auto keyNo = number<uint8_t>(args, "keyNoCKUC");
        const auto keyVer = contains(args, "keyVCKUC") ? number<uint8_t>(args, "keyVCKUC") : uint8_t(0);
        if (const auto status = m_sam->activateOfflineKey(keyNo, keyVer, Bytes())) return convertSamError(status);
    }
    const Bytes crypto = bytes(args, "crypto");
    if (const auto status = m_sam->changeKUCEntry(refNo, crypto)) return convertSamError(status);
    return Error();
}

Error MqttHandler::authenticatePICCPart1(int, const json& args, json& result)
{
    if (!present(args, "key") || !present(args, "authmode") || !present(args, "rndB")) return missing();
    // The key version travels apart, in "keyVersion"; the reference's own is not used.
    const auto key = Key::fromJson(args.at("key"));
    const auto authMode = number<uint8_t>(args, "authmode");
    const Bytes rndB = bytes(args, "rndB");
    const Bytes divInput = optionalBytes(args, "divinput");
    // An absent "keyVersion" means version 0, even if the key reference states another one.
    const auto keyVersion = present(args, "keyVersion") ? number<uint8_t>(args, "keyVersion") : uint8_t(0);
    Bytes out;
    if (const auto status = m_sam->authenticatePICCPart1(static_cast<uint8_t>(key->position()), authMode, rndB,
                                                         divInput, out, keyVersion))
        return convertSamError(status);
    // This answer leads to authenticatePICCPart2, which has to run on the same channel because the
    // SAM keeps the open session there.
    result = String::toHex(out);
    return Error();
}

Error MqttHandler::authenticatePICCPart2(int, const json& args, json&)
{
    if (!present(args, "encRndAI")) return missing();
    if (const auto status = m_sam->authenticatePICCPart2(bytes(args, "encRndAI"))) return convertSamError(status);
    return Error();
}

Error MqttHandler::activateOfflineKey(int, const json& args, json&)
{
    if (!present(args, "key")) return missing();
    const auto key = Key::fromJson(args.at("key"));
    const Bytes divInput = optionalBytes(args, "divinput");
    // Position and version both come from the key reference here. The key stays activated in the
    // SAM for later commands on this channel.
    if (const auto status = m_sam->activateOfflineKey(static_cast<uint8_t>(key->position()),
                                                      static_cast<uint8_t>(key->version()), divInput))
        return convertSamError(status);
    return Error();
}

bool MqttHandler::macInput(const json& args, Bytes& data) const
{
    // "data" takes precedence over the file's content when both are given, but the file is handled
    // first, so a refused file name fails the command even if "data" is present.
    if (contains(args, "filename") && !readDataFromFile(args.at("filename").get<std::string>(), data)) return false;
    if (contains(args, "data")) data = bytes(args, "data");
    return true;
}

NFC::MifareSAM::ErrorCode MqttHandler::activateGivenKey(const json& args)
{
    // Without a key nothing is activated and this counts as success; the MAC is then made or
    // checked with whatever key an earlier activateOfflineKey left active on the channel.
    if (!contains(args, "key")) return NFC::MifareSAM::Success;
    const auto key = Key::fromJson(args.at("key"));
    const Bytes divInput = contains(args, "divinput") ? bytes(args, "divinput") : Bytes();
    return m_sam->activateOfflineKey(static_cast<uint8_t>(key->position()), static_cast<uint8_t>(key->version()),
                                     divInput);
}

Error MqttHandler::generateMac(int, const json& args, json& result)
{
    Bytes data;
    // An empty message is refused, which also covers a file that could not be read when no "data"
    // replaced it.
    if (!macInput(args, data) || data.empty()) return missing();
    const auto size = contains(args, "size") ? number<uint8_t>(args, "size") : uint8_t(0);
    // Has to come before generateMAC, as that call takes no key and uses the activated one.
    if (const auto status = activateGivenKey(args)) return convertSamError(status);
    Bytes mac;
    if (const auto status = m_sam->generateMAC(data, mac, size)) return convertSamError(status);
    result = String::toHex(mac);
    return Error();
}

Error MqttHandler::verifyMac(int, const json& args, json&)
{
    if (!contains(args, "mac")) return missing();
    Bytes data;
    if (!macInput(args, data)) return missing();
    const Bytes mac = bytes(args, "mac");
    const auto size = contains(args, "size") ? number<uint8_t>(args, "size") : uint8_t(0);
    if (const auto status = activateGivenKey(args)) return convertSamError(status);
    // verifyMAC expects one buffer with the MAC at the end: 16 bytes of data and a 4-byte MAC make
    // 20 bytes, with size 4 telling where the MAC starts. This undoes the split made by
    // MqttAdapter::verifyMAC.
    data.insert(data.end(), mac.begin(), mac.end());
    if (const auto status = m_sam->verifyMAC(data, size)) return convertSamError(status);
    return Error();
}

Error MqttHandler::encipherData(int, const json& args, json& result)
{
    if (!present(args, "plain")) return missing();
    const Bytes plain = bytes(args, "plain");
    // The offset is optional and defaults to 0, but a null one fails to read.
    const int offset = present(args, "offset") ? number<int>(args, "offset") : 0;
    Bytes cipher;
    if (const auto status = m_sam->encipherData(plain, cipher, offset)) return convertSamError(status);
    result = String::toHex(cipher);
    return Error();
}

Error MqttHandler::decipherData(int, const json& args, json& result)
{
    if (!present(args, "cipher") || !present(args, "plainSize")) return missing();
    const Bytes cipher = bytes(args, "cipher");
    // Read at full width; a narrower type would cut large sizes without notice.
    const auto plainSize = number<uint64_t>(args, "plainSize");
    Bytes plain;
    if (const auto status = m_sam->decipherData(cipher, plain, plainSize)) return convertSamError(status);
    result = String::toHex(plain);
    return Error();
}

Error MqttHandler::encipherOfflineData(int, const json& args, json& result)
{
    if (!present(args, "plain")) return missing();
    Bytes cipher;
    // The request names no key, so the key must have been activated on this channel beforehand.
    if (const auto status = m_sam->encipherOfflineData(bytes(args, "plain"), cipher)) return convertSamError(status);
    result = String::toHex(cipher);
    return Error();
}

Error MqttHandler::decipherOfflineData(int, const json& args, json& result)
{
    if (!present(args, "cipher")) return missing();
    Bytes plain;
    if (const auto status = m_sam->decipherOfflineData(bytes(args, "cipher"), plain)) return convertSamError(status);
    result = String::toHex(plain);
    return Error();
}

Error MqttHandler::changeKeyPICC(int, const json& args, json& result)
{
    // All eight arguments are required and null counts as missing; a change without
    // diversification therefore has to send an empty "divInput" string.
    for (const char* key : {"keyCompMethod", "desKeyNum", "isMasterKey", "keyNumCur", "keyVerCur", "keyNumNew",
                            "keyVerNew", "divInput"})
        if (!contains(args, key)) return missing();
    const auto keyCompMethod = number<uint8_t>(args, "keyCompMethod");
    const auto desKeyNum = number<uint8_t>(args, "desKeyNum");
    // Must be a real JSON boolean: the library throws for 1 or 0, although the numeric arguments
    // around it would accept true as 1.
    const bool isMasterKey = args.at("isMasterKey").get<bool>();
    const auto keyNumCur = number<uint8_t>(args, "keyNumCur");
    const auto keyVerCur = number<uint8_t>(args, "keyVerCur");
    const auto keyNumNew = number<uint8_t>(args, "keyNumNew");
    const auto keyVerNew = number<uint8_t>(args, "keyVerNew");
    const Bytes divInput = bytes(args, "divInput");
    Bytes cryptogram;
    if (const auto status = m_sam->changeKeyPICC(keyCompMethod, desKeyNum, isMasterKey, keyNumCur, keyVerCur,
                                                 keyNumNew, keyVerNew, divInput, cryptogram))
        return convertSamError(status);
    result = String::toHex(cryptogram);
    return Error();
}

} // namespace RFID

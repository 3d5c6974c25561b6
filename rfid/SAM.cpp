/*
 * Wraps one SAM, MIFARE or ZQ, behind a common description, unlock call and enabled flag, and
 * writes a key store into a MIFARE one. The constructor keeps the chip pointer that fits and
 * stores what it reads from the chip in m_info; info() hands out copies. personalize picks the AV2
 * or AV3 flow by the mode in that description, and both flows share the steps that write keys,
 * write the template name and lock. These steps pass along the key the host is authenticated with,
 * so that a new authentication is sent only when another key is needed. m_infoMutex guards the
 * description but not the traffic with the SAM, so callers must keep SAM operations from
 * overlapping.
 */
#include "rfid/SAM.h"

#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/ZQsam.h"
#include "rfid/DeploymentKeys.h"
#include "rfid/Key.h"
#include "rfid/KeyStore.h"

#include <cmath>
#include <cstdarg>
#include <limits>

namespace RFID {

namespace {

constexpr int SamRefused = 304; // a SAM refused or did not answer; the message is the SAM's text
// The template name is stored in the limit fields of KUC entries 12 to 15, four characters in
// each. TemplateKUCs times 4 must stay equal to TemplateLength, because writeTemplStr indexes the
// name up to 3 * 4 + 3 = 15.
constexpr int TemplateFirstKUC = 12;
constexpr int TemplateKUCs = 4;
constexpr size_t TemplateLength = 16;
constexpr uint32_t NoTemplate = 0xFFFFFFFF;
constexpr size_t KeyValueLength = 16; // every value of a key entry, whatever its type
// MSK is the master key the SAM shall end up with. cur/MSK is optional and names the one it holds
// before personalisation.
const char* const MasterKeyId = "MSK";
const char* const CurrentMasterKeyId = "cur/MSK";

// Passes a SAM status on unchanged as the error code. Callers give it non-zero statuses only,
// since the flows test an Error for truth to see whether a step failed.
Error samError(int status) { return Error(status, "", nlohmann::json()); }

Error missingKey() { return Error(Error::InvalidParameter, "", nlohmann::json()); }

/// The text as it stands when it is UTF-8, else with U+FFFD for every bad sequence.
std::string validUtf8(const std::string& text)
{
    const nlohmann::json value = text;
    // The default error handler of dump would throw on a bad sequence; the replace handler lets
    // the text through.
    const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Parsing the dumped string again takes off the quotes and escapes that dump added, so a name
    // with a quote or backslash in it comes back as it was.
    return nlohmann::json::parse(dumped).get<std::string>();
}

/// A number member as int: integers, unsigned numbers and booleans convert, floating values
/// are truncated and held to the int range (NaN gives 0); other types throw the type error.
int intMember(const nlohmann::json& value, const char* key)
{
    const nlohmann::json& member = value.at(key);
    if (!member.is_number_float()) return member.get<int>();
    const double d = member.get<double>();
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast because converting a double outside the int range is
    // undefined behaviour. So 3e9 gives 2147483647, while -2.7 passes both tests and becomes -2.
    if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(d);
}

// The SAM's year counts from 2000: 19 gives 2019.
Date productionDate(int yearAfter2000, int month, int day) { return Date(2000 + yearAfter2000, month, day); }

} // namespace

// --- Info ---------------------------------------------------------------------------------------

nlohmann::json SAM::Info::toJson() const
{
    // Texts such as the name and the template are raw bytes from the chip and need not be UTF-8.
    // They are repaired here because a later dump of the object with the default handler would
    // throw on them.
    return {
        {"slot", slot},
        {"type", type},
        {"template", validUtf8(templateName)},
        {"unlocked", unlocked},
        {"uid", validUtf8(uid)},
        {"name", validUtf8(name)},
        {"production", production.toString("%Y-%m-%d")},
        {"batch", validUtf8(batch)},
        {"mode", validUtf8(mode)},
        {"vendor", validUtf8(vendor)},
        {"version", validUtf8(version)},
        {"atr", validUtf8(atr)},
        {"enabled", enabled},
    };
}

// Every member has to be present, as at() throws on a missing one. The members are assigned one
// after the other, so an exception leaves those before it already changed; parse into a fresh Info
// if the old one must survive.
void SAM::Info::fromJson(const nlohmann::json& value)
{
    slot = intMember(value, "slot");
    type = intMember(value, "type");
    templateName = value.at("template").get<std::string>();
    uid = value.at("uid").get<std::string>();
    name = value.at("name").get<std::string>();
    batch = value.at("batch").get<std::string>();
    mode = value.at("mode").get<std::string>();
    vendor = value.at("vendor").get<std::string>();
    version = value.at("version").get<std::string>();
    atr = value.at("atr").get<std::string>();
    unlocked = value.at("unlocked").get<bool>();
    enabled = value.at("enabled").get<bool>();
    production = Date::fromString(value.at("production").get<std::string>(), "%Y-%m-%d");
}

// The width of 20 pads short values but does not cut long ones, so a text of more than 20
// characters pushes the right border out. The ATR is not in the table, and the last line has no
// newline.
std::string SAM::Info::toString() const
{
    std::string out;
    out += "+-----------------------------------+\n";
    out += "| SAM                               |\n";
    out += "+------------+----------------------+\n";
    out += String::format("| Slot       : %-20d |\n", slot);
    out += String::format("| Type       : %-20d |\n", type);
    out += String::format("| Template   : %-20s |\n", templateName.c_str());
    out += String::format("| Name       : %-20s |\n", name.c_str());
    out += String::format("| UID        : %-20s |\n", uid.c_str());
    out += String::format("| Mode       : %-20s |\n", mode.c_str());
    out += String::format("| Version    : %-20s |\n", version.c_str());
    out += String::format("| Vendor     : %-20s |\n", vendor.c_str());
    out += String::format("| Batch      : %-20s |\n", batch.c_str());
    out += String::format("| Production : %-20s |\n", production.toString("%Y-%m-%d").c_str());
    out += String::format("| Unlocked   : %-20s |\n", unlocked ? "Yes" : "No");
    out += String::format("| Enabled    : %-20s |\n", enabled ? "Yes" : "No");
    out += "+------------+----------------------+";
    return out;
}

// --- channel guard ------------------------------------------------------------------------------

SAM::SAMChannelInitializer::SAMChannelInitializer(std::shared_ptr<NFC::SAM> sam, int channel)
    : m_sam(std::move(sam)), m_previous(m_sam ? m_sam->logicalChannel() : 0)
{
    // A null SAM makes the guard do nothing. The channel is narrowed to one byte, so 256 would
    // select channel 0.
    if (m_sam) m_sam->setLogicalChannel(static_cast<uint8_t>(channel));
}

// Puts the earlier channel back on every way out of the scope, which is why the flows can return
// at any failed step without restoring it themselves.
SAM::SAMChannelInitializer::~SAMChannelInitializer()
{
    if (m_sam) m_sam->setLogicalChannel(m_previous);
}

// --- the wrapper --------------------------------------------------------------------------------

SAM::SAM(std::shared_ptr<NFC::SAM> sam)
{
    Info info;
    if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam)) {
        m_mifareSam = std::move(mifare);
        info = readMifareSamInfo();
    } else if (auto zq = std::dynamic_pointer_cast<NFC::ZQsam>(sam)) {
        m_zqSam = std::move(zq);
        info = readZQsamInfo();
    } else {
        // Null or another kind of SAM: both pointers stay null and the description keeps its
        // defaults. check() then gives false, and unlock() answers NoActiveSAM once the key has
        // passed its size check.
        return;
    }
    // Locked only after the chip has been read: the two read methods lock m_infoMutex themselves,
    // and std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_info = info;
}

// Takes a ready description and sends the SAM nothing, unlike the constructor above, which reads
// version and template from the chip.
SAM::SAM(std::shared_ptr<NFC::SAM> sam, Info info) : m_info(std::move(info))
{
    if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
        m_mifareSam = std::move(mifare);
    else if (auto zq = std::dynamic_pointer_cast<NFC::ZQsam>(sam))
        m_zqSam = std::move(zq);
}

SAM::~SAM() = default;

SAM::Info SAM::info() const
{
    Info out;
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        out = m_info;
    }
    // The unlocked state is asked of the chip object at the time of the call and replaces the
    // stored flag in the copy. Without a chip object it is false.
    out.unlocked = m_mifareSam ? m_mifareSam->unlocked() : (m_zqSam ? m_zqSam->unlocked() : false);
    return out;
}

bool SAM::check()
{
    const auto sam = nfcSam();
    return sam && sam->check();
}

// The constructors set at most one of the two pointers, so the order of the tests does not matter.
// The result is null when neither is set.
std::shared_ptr<NFC::SAM> SAM::nfcSam()
{
    if (m_zqSam) return m_zqSam;
    return m_mifareSam;
}

// Must not be called with m_infoMutex held, because slot() locks it. The arguments have to match
// the caller's format only, as the prefix is already plain text when the two are joined.
void SAM::log(Log::Level level, const char* format, ...) const
{
    // The slot goes in as text; the caller's format stays the only format.
    const std::string line = String::format("[SAM-%d] ", slot()) + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, line.c_str(), args);
    va_end(args);
}

// Builds the description in a local object and touches only the slot in m_info, so the caller
// decides when the rest is published. The template is read before the version and is therefore
// kept when the version cannot be read; the fields after that point then hold their defaults. The
// enabled flag is not set here.
SAM::Info SAM::readMifareSamInfo()
{
    Info info;
    info.slot = m_mifareSam->slot();
    info.type = m_mifareSam->type();
    info.atr = String::toHex(m_mifareSam->atr());
    info.name = historicalBytesFromAtr(m_mifareSam->atr());
    info.unlocked = m_mifareSam->unlocked();
    // The slot of the log prefix, before the description is in place.
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_info.slot = info.slot;
    }
    info.templateName = readTemplStr();

    NFC::MifareSAM::Version version;
    const int status = m_mifareSam->getVersion(version);
    if (status != 0) {
        log(Log::Error, "ERROR: Could not read version: %s", NFC::MifareSAM::errorToStr(status).c_str());
        return info;
    }
    info.vendor = "NXP";
    info.uid = String::toHex(version.uid);
    info.version = String::format("v%d.%d", version.hwMajorVersion, version.hwMinorVersion);
    info.production = productionDate(version.productionYear, version.productionMonth, version.productionDay);
    info.batch = String::toHex(version.batchNo);
    // Every mode byte other than 0xA2 and 0xA3 counts as AV1. The text matters beyond display:
    // personalize chooses its flow by it.
    info.mode = version.mode == 0xA2 ? "AV2" : (version.mode == 0xA3 ? "AV3" : "AV1");
    return info;
}

// Name and vendor are fixed texts here, not read from the SAM. As with the MIFARE variant, a
// failed version read still returns what was gathered before it.
SAM::Info SAM::readZQsamInfo()
{
    Info info;
    info.slot = m_zqSam->slot();
    info.type = m_zqSam->type();
    info.atr = String::toHex(m_zqSam->atr());
    info.name = "ZQ_URBI_SAM";
    info.vendor = "ZQ";
    {
        std::lock_guard<std::mutex> lock(m_infoMutex);
        m_info.slot = info.slot;
    }
    log(Log::Debug, "Getting ZQ SAM application version...");
    NFC::ZQsam::Version version;
    const int status = m_zqSam->getVersion(version);
    if (status != 0) {
        log(Log::Error, "ERROR: Could not read version: %s", NFC::ZQsam::errorToStr(status).c_str());
        return info;
    }
    info.version = String::format("v%d.%d", version.major, version.minor);
    log(Log::Debug, "Version retrieved: %s", info.version.c_str());
    info.uid = String::toHex(version.uid);
    // Only the first element is shown, as a decimal number: 0x1F gives "31". The test for empty
    // guards the access to element 0; the mode below is treated the same way.
    info.batch = version.batchNo.empty() ? "" : std::to_string(version.batchNo[0]);
    info.mode = version.mode.empty() ? "" : std::to_string(version.mode[0]);
    info.production = productionDate(version.productionYear, version.productionMonth, version.productionDay);
    return info;
}

// Walks the interface bytes of an ATR to find where the historical bytes begin. For 3B 82 01 41
// 42, T0 is 82: two historical bytes, and one more indicator byte follows. That byte is 01 and
// announces nothing further, so the text starts at index 3 and the result is "AB".
std::string SAM::historicalBytesFromAtr(const NFC::Bytes& atr)
{
    if (atr.empty()) return "unknown";
    if (atr.size() < 2) return "";
    const uint8_t t0 = atr[1];
    const size_t count = t0 & 0x0F;
    size_t pos = 2;
    uint8_t indicator = t0;
    for (;;) {
        // Bits 0x10, 0x20 and 0x40 each announce one interface byte, which is skipped unread. Bit
        // 0x80 announces a further indicator byte whose high bits describe the next group in the
        // same way.
        for (uint8_t bit : {0x10, 0x20, 0x40})
            if (indicator & bit) ++pos;
        // The bounds test has to come before the read below, as an ATR cut short may announce
        // bytes it does not have. Such an ATR ends with an empty text.
        if (!(indicator & 0x80) || pos >= atr.size()) break;
        indicator = atr[pos++];
    }
    if (pos >= atr.size()) return "";
    // A count larger than what is left is cut to the end of the ATR. A check byte behind the
    // historical bytes stays out, because the count does not include it.
    const size_t end = std::min(atr.size(), pos + count);
    return std::string(atr.begin() + static_cast<std::ptrdiff_t>(pos), atr.begin() + static_cast<std::ptrdiff_t>(end));
}

// An empty result means that the SAM is not a MIFARE one or that an entry could not be read; an
// entry without a template gives "Unknown" instead.
std::string SAM::readTemplStr()
{
    if (!m_mifareSam) return "";
    std::string text;
    for (int no = TemplateFirstKUC; no < TemplateFirstKUC + TemplateKUCs; ++no) {
        NFC::MifareSAM::KUCEntry entry;
        const int status = m_mifareSam->getKUCEntry(no, entry);
        if (status != 0) {
            log(Log::Error, "ERROR: Could not read KUC#%d: %s", no, NFC::MifareSAM::errorToStr(status).c_str());
            return "";
        }
        // One such entry is enough: text collected from the entries before it is dropped.
        if (entry.limit == NoTemplate) return "Unknown";
        // The lowest byte is the first character: a limit of 0x44434241 gives "ABCD".
        // writeTemplStr packs in the same order, so the two must change together.
        for (int shift = 0; shift < 32; shift += 8) text.push_back(static_cast<char>((entry.limit >> shift) & 0xFF));
    }
    return String::trim(text);
}

// Stores the store's name in the SAM under the master key. A store without a name is a success and
// sends nothing. On return, current names the key the host is authenticated with; it is changed
// only after an authentication has succeeded.
Error SAM::writeTemplStr(const KeyStore& store, std::shared_ptr<Key>& current)
{
    std::string name = store.name();
    if (name.empty()) return Error();
    if (!m_mifareSam) return Error(Error::NoActiveSAM, "", nlohmann::json());
    const auto master = store.find(MasterKeyId);
    if (!master) {
        log(Log::Error, "ERROR: Master Key not found at position 0");
        return missingKey();
    }
    // Compares the objects, not the positions: another key object leads to a new authentication
    // even if it has the same position.
    if (current != master) {
        log(Log::Info, "Authenticating host with SAM Master Key (AV2 mode) : %s", master->id().c_str());
        const int status = authenticateWith(*master);
        if (status != 0) {
            log(Log::Error, "ERROR: Authentication with SAM Master Key failed");
            return Error(status, "", nlohmann::json());
        }
        current = master;
    }
    // Longer names are cut to 16 characters and shorter ones filled with zero bytes, so all four
    // entries are rewritten and nothing of a longer old name stays behind.
    name.resize(TemplateLength, '\0');
    log(Log::Info, "Writing SAM template string : %s", name.c_str());
    for (int i = 0; i < TemplateKUCs; ++i) {
        // The entry has to be a new one in each round, as the bytes are OR-ed into its limit.
        NFC::MifareSAM::KUCEntry entry;
        // "ABCD" becomes 0x44434241. The cast to uint8_t comes first because a signed char above
        // 0x7F would otherwise be sign-extended and set all the higher bytes.
        for (int b = 0; b < 4; ++b)
            entry.limit |= uint32_t(static_cast<uint8_t>(name[static_cast<size_t>(i * 4 + b)])) << (8 * b);
        const int no = TemplateFirstKUC + i;
        const int status = m_mifareSam->changeKUCEntry(no, entry);
        // Entries written before a failure stay written, so the SAM can be left with a mix of old
        // and new name.
        if (status != 0) {
            log(Log::Error, "ERROR: Could not write KUC#%d: %s", no, NFC::MifareSAM::errorToStr(status).c_str());
            return Error(status, "", nlohmann::json());
        }
    }
    return Error();
}

// Uses the first of the key's three values. Needs a MIFARE SAM, which callers have checked before,
// and returns the SAM's status, 0 for success.
int SAM::authenticateWith(const Key& key)
{
    return m_mifareSam->authenticateHost(key.data(0), static_cast<uint8_t>(key.position()),
                                         static_cast<uint8_t>(key.version()));
}

// --- personalisation ----------------------------------------------------------------------------

Error SAM::personalize(int channel, const KeyStore& store)
{
    if (!m_mifareSam) {
        log(Log::Error, "ERROR: Only MIFARE SAM can be personalized");
        return Error(Error::SAMCommandNotSupported, "", nlohmann::json());
    }
    // The current master key only opens the SAM and must not be written into it. It is taken out
    // of a copy of the store, so that the flows' lookups by position cannot return it.
    KeyStore keys = store;
    const auto currentMaster = keys.find(CurrentMasterKeyId);
    if (currentMaster) keys.remove(CurrentMasterKeyId);
    // ChangeKeyEntry carries three 16-byte values: a shorter or missing one would go out as
    // zero bytes or not at all, so such a store is refused before anything is sent.
    for (const auto& key : keys.keys()) {
        for (int i = 0; i < 3; ++i) {
            // The size must match exactly: a 24-byte value, which isValidKey accepts for
            // unlocking, is refused here.
            if (key->data(i).size() == KeyValueLength) continue;
            const std::string message =
                String::format("Key '%s' needs keys A, B and C of 16 bytes to be written into a SAM", key->id().c_str());
            log(Log::Error, "ERROR: %s", message.c_str());
            return Error(Error::InvalidParameter, message, nlohmann::json());
        }
    }

    // Any mode but AV3 goes to the AV2 flow, which also takes a SAM still in AV1 mode and switches
    // it first.
    const Error result = info().mode == "AV3" ? personalizeAV3(channel, keys, currentMaster)
                                              : personalizeAV2(channel, keys, currentMaster);

    // The description as the flow left the SAM, failed or not; it is enabled again.
    Info fresh = readMifareSamInfo();
    fresh.enabled = true;
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_info = fresh;
    return result;
}

// Brings the SAM under the new master key, then writes the other keys and the template name. A
// failed step ends the flow at once and nothing is rolled back, so the changes made before it
// remain in the SAM.
Error SAM::personalizeAV2(int channel, const KeyStore& store, std::shared_ptr<Key> currentMaster)
{
    const SAMChannelInitializer guard(m_mifareSam, channel);
    const KeyStore keys = store;
    const std::string mode = info().mode;
    log(Log::Info, "Personalizing SAM %s\n%s", mode.c_str(), keys.toString().c_str());

    std::shared_ptr<Key> current = std::move(currentMaster);
    const auto master = keys.find(MasterKeyId);
    if (!master) {
        log(Log::Error, "ERROR: Master Key not found at position 0");
        return missingKey();
    }
    const auto position = static_cast<uint8_t>(master->position());
    const auto version = static_cast<uint8_t>(master->version());

    if (mode == "AV1") {
        // As delivered: only the factory key opens it, in the AV1 form; the master key goes in
        // under that session, then the switch to AV2 mode, which takes the new master key.
        log(Log::Info, "Authenticating SAM in AV1 compatbility mode, with default key");
        NFC::Bytes session;
        int status = m_mifareSam->authenticateHostAV1mode(DeploymentKeys::current().samFactoryKey, 0, 0, session);
        if (status != 0) {
            log(Log::Error, "ERROR: Authentication failed");
            return samError(status);
        }
        log(Log::Info, "Changing SAM Master Key");
        status = m_mifareSam->changeKeyEntryAV1Mode(master->position(), master->entry(), session);
        if (status != 0) {
            log(Log::Error, "ERROR: Changing the SAM Master Key failed");
            return samError(status);
        }
        log(Log::Info, "Switching to AV2 mode");
        // The last two arguments choose what lockUnlock does: true, false activates the mode here,
        // false, true locks in lockWithMaster, and false, false unlocks in unlockMifareSAM.
        status = m_mifareSam->lockUnlock(master->data(0), position, version, true, false);
        if (status != 0) {
            log(Log::Error, "ERROR: Switching to AV2 mode failed");
            return samError(status);
        }
        // The new master key is in place now, so a cur/MSK from the store no longer applies. This
        // also skips the key change below, while the authentication in AV2 mode still takes place.
        current = master;
    }
    // An AV2 SAM without the current master key in the store is taken to hold the new one.
    if (!current) current = master;

    log(Log::Info, "Authenticating host with SAM Master Key (AV2 mode) : %s", current->id().c_str());
    if (const int status = authenticateWith(*current); status != 0) {
        log(Log::Error, "ERROR: Authentication with SAM Master Key failed");
        return samError(status);
    }
    if (current != master) {
        log(Log::Info, "Changing SAM Master Key : %s", master->id().c_str());
        if (const int status = m_mifareSam->changeKeyEntry(master->position(), master->entry()); status != 0) {
            log(Log::Error, "ERROR: Failed to change key in position %d", master->position());
            return samError(status);
        }
        log(Log::Info, "Authenticating host with new SAM Master Key (AV2 mode) : %s", master->id().c_str());
        // changeKeys trusts current and sends no authentication when the position matches, so
        // current may name the new master key only once this has succeeded.
        if (const int status = authenticateWith(*master); status != 0) {
            log(Log::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(status);
        }
        current = master;
    }

    // The master key was dealt with above, so the loop starts at position 1. It may end under
    // another key; current tells writeTemplStr whether it has to go back to the master key.
    if (Error error = changeKeys(keys, 1, current)) return error;
    if (Error error = writeTemplStr(keys, current)) return error;
    if (mode != "AV1") return Error();

    // The switch left the factory lock settings: lock under the new master key.
    return lockWithMaster(master, current, "Authenticating host with SAM Master Key (AV2 mode) : %s");
}

// Tries to activate the SAM with the factory key to learn its condition. If that works, the
// factory key opens the session and the flow ends with a lock. If not, the SAM is opened with
// cur/MSK when the store had one, otherwise with the new master key.
Error SAM::personalizeAV3(int channel, const KeyStore& store, std::shared_ptr<Key> currentMaster)
{
    const SAMChannelInitializer guard(m_mifareSam, channel);
    log(Log::Info, "Personalizing SAM %s", info().mode.c_str());
    // The master key is found by position here but by the id MSK in writeTemplStr, so a store that
    // names a template needs MSK at position 0.
    const auto master = store.at(0);
    if (!master) {
        log(Log::Error, "ERROR: Master Key not found at position 0");
        return missingKey();
    }

    log(Log::Info, "Activating SAM with default key");
    const Key factory(0, 0, DeploymentKeys::current().samFactoryKey);
    // Any failure status counts as already activated, whatever its cause; the authentication that
    // follows then decides whether the flow can go on.
    const bool activated = m_mifareSam->lockUnlock(factory.data(0), 0, 0, true, false) == 0;
    if (activated) {
        log(Log::Info, "SAM activated. Authenticating with default key");
        if (const int status = authenticateWith(factory); status != 0) {
            log(Log::Error, "ERROR: Authentication with default key failed");
            return samError(status);
        }
    } else {
        const std::shared_ptr<Key> first = currentMaster ? currentMaster : master;
        log(Log::Warning, "WARN: SAM activation failed. Assuming already activated.");
        log(Log::Info, "Authenticating SAM with Master Key : %s", first->id().c_str());
        if (const int status = authenticateWith(*first); status != 0) {
            log(Log::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(status);
        }
    }

    log(Log::Info, "Changing SAM Master Key : %s", master->id().c_str());
    // Sent on both paths, even when the SAM was just opened with this same master key. The AV2
    // flow skips the change in that case.
    if (const int status = m_mifareSam->changeKeyEntry(master->position(), master->entry()); status != 0) {
        log(Log::Error, "ERROR: Changing the SAM Master Key failed");
        return samError(status);
    }
    log(Log::Info, "Authenticating host with SAM Master Key: %s", master->id().c_str());
    if (const int status = authenticateWith(*master); status != 0) {
        log(Log::Error, "ERROR: Authentication with SAM Master Key failed");
        return samError(status);
    }

    // No current key: the loop authenticates before its first change, even with the master key.
    std::shared_ptr<Key> current;
    if (Error error = changeKeys(store, 1, current)) return error;
    if (Error error = writeTemplStr(store, current)) return error;
    // A SAM that was activated before keeps its lock settings.
    if (!activated) return Error();

    return lockWithMaster(master, current, "Authenticating host with SAM Master Key: %s");
}

// Locks under the master key, authenticating first only if the last steps ended under another key.
// authenticationLine is used as a log format and must contain exactly one %s, for the key id.
Error SAM::lockWithMaster(const std::shared_ptr<Key>& master, const std::shared_ptr<Key>& current,
                          const char* authenticationLine)
{
    if (current != master) {
        log(Log::Info, authenticationLine, master->id().c_str());
        if (const int status = authenticateWith(*master); status != 0) {
            log(Log::Error, "ERROR: Authentication with SAM Master Key failed");
            return samError(status);
        }
    }
    log(Log::Info, "Locking SAM to overwrite factory lock settings");
    if (const int status = m_mifareSam->lockUnlock(master->data(0), static_cast<uint8_t>(master->position()),
                                                   static_cast<uint8_t>(master->version()), false, true);
        status != 0) {
        log(Log::Error, "ERROR: SAM lock failed");
        return samError(status);
    }
    return Error();
}

Error SAM::changeKeys(const KeyStore& store, int start, std::shared_ptr<Key>& current)
{
    auto key = store.at(start);
    if (!key) {
        // Nothing is written from a store that lacks the start position; say which keys that
        // leaves out, so such a store does not pass unnoticed.
        std::string skipped;
        for (const auto& k : store.keys()) {
            if (k->position() <= start) continue;
            skipped += String::format("%s%s (pos=%d)", skipped.empty() ? "" : ", ", k->id().c_str(), k->position());
        }
        if (!skipped.empty())
            log(Log::Error, "ERROR: No key at position %d in the key store. Keys not written : %s", start,
                skipped.c_str());
        return Error();
    }
    // Each round reads the entry the SAM holds, authenticates with the key that entry names for
    // changes, and writes the new entry. Keys written before a failure stay written.
    while (key) {
        const int position = key->position();
        NFC::MifareSAM::KeyEntry held;
        if (const int status = m_mifareSam->getKeyEntry(position, held); status != 0) {
            log(Log::Error, "ERROR: Failed to get KeyEntry at position %d", position);
            return samError(status);
        }
        // The change key is the one the SAM's entry names now, not the one the new entry names.
        const int keyNoCEK = held.keyNoCEK;
        // The value sent is the one from the store, so the SAM must already hold it at that
        // position: the master key at 0, for instance, or a key written in an earlier round.
        const auto changeKey = store.at(keyNoCEK);
        if (!changeKey) {
            log(Log::Error, "ERROR: Failed to find KeyNoCEK %d for Key %d in provided keys", keyNoCEK, position);
            return missingKey();
        }
        // Entries that share a change key need one authentication. When entries 1, 2 and 3 all
        // name key 0 and the caller passes the master key at position 0 as current, none is sent;
        // with a null current, only the first round sends one.
        if (!current || current->position() != changeKey->position()) {
            log(Log::Info, "Authenicate host with key (pos=%02X) : %s", changeKey->position(), changeKey->id().c_str());
            if (const int status = authenticateWith(*changeKey); status != 0) {
                log(Log::Error, "ERROR: Failed to authenticate with key : %s", changeKey->id().c_str());
                return samError(status);
            }
            current = changeKey;
        }
        log(Log::Info, "Changing key (pos=%02X, keyNoCEK=%02X) : %s", position, keyNoCEK, key->id().c_str());
        if (const int status = m_mifareSam->changeKeyEntry(position, key->entry()); status != 0) {
            log(Log::Error, "ERROR: Failed to change key in position %d", position);
            return samError(status);
        }
        key = store.next(key);
    }
    return Error();
}

// Looks at the first value only, the one unlockMifareSAM sends. Refusing null here lets unlock
// dereference the key afterwards.
bool SAM::isValidKey(const std::shared_ptr<Key>& key)
{
    if (!key) return false;
    const size_t size = key->data(0).size();
    return size == 16 || size == 24;
}

Error SAM::unlock(int cla, std::shared_ptr<Key> key)
{
    // Cleared before anything can fail, so that each error return below leaves the stored flag
    // false.
    setUnlocked(false);
    // Checked for both kinds of SAM: a ZQ SAM also needs a key of valid size, although unlockZQsam
    // does not use it.
    if (!isValidKey(key)) return Error(Error::InvalidKeySize, "", nlohmann::json());
    if (m_mifareSam) {
        const int status = unlockMifareSAM(cla, *key);
        // The caller gets the fixed code 304 with the status as text, whereas the personalisation
        // steps return the status itself as the code.
        if (status != 0) return Error(SamRefused, NFC::MifareSAM::errorToStr(static_cast<uint16_t>(status)), nlohmann::json());
    } else if (!m_zqSam) {
        return Error(Error::NoActiveSAM, "", nlohmann::json());
    } else {
        const int status = unlockZQsam();
        if (status != 0) return Error(SamRefused, NFC::ZQsam::errorToStr(status), nlohmann::json());
    }
    setUnlocked(true);
    return Error();
}

void SAM::setUnlocked(bool unlocked)
{
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_info.unlocked = unlocked;
}

// Changes only the flag in the description; the SAM is sent nothing.
void SAM::setStatus(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_info.enabled = enabled;
}

bool SAM::isEnabled() const
{
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_info.enabled;
}

int SAM::slot() const
{
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_info.slot;
}

// Decides by the entry in the SAM, not by the key passed in, of which only the position is used. A
// SET of 0x0420 has bit 0x0400 and gives true. An entry that cannot be read gives false, so
// unlockMifareSAM then tries a host authentication.
bool SAM::isUnlockKey(const Key& key)
{
    NFC::MifareSAM::KeyEntry entry;
    if (m_mifareSam->getKeyEntry(key.position(), entry) != 0) {
        log(Log::Error, "ERROR: Could not read key entry : %d", key.position());
        return false;
    }
    return (entry.SET & 0x0400) != 0;
}

int SAM::unlockMifareSAM(int cla, const Key& key)
{
    log(Log::Debug, "Unlocking SAM (cla=%d, keyPos=%d, keyVer=%d)", cla, key.position(), key.version());
    // cla serves as the logical channel, both for the entry read in isUnlockKey and for the unlock
    // command. The previous channel returns when the method ends.
    const SAMChannelInitializer channel(m_mifareSam, cla);
    const auto position = static_cast<uint8_t>(key.position());
    const auto version = static_cast<uint8_t>(key.version());
    if (isUnlockKey(key)) {
        log(Log::Debug, "Sending LockUnlock");
        return m_mifareSam->lockUnlock(key.data(0), position, version, false, false);
    }
    log(Log::Debug, "Sending AuthenticateHost");
    return m_mifareSam->authenticateHost(key.data(0), position, version);
}

int SAM::unlockZQsam()
{
    // Selecting the application is what opens this SAM, so one that is already open counts as
    // success without another command.
    if (m_zqSam->unlocked()) {
        log(Log::Debug, "ZQ SAM application already selected!");
        return 0;
    }
    log(Log::Debug, "Selecting ZQ SAM application...");
    NFC::ZQsam::SAMinfo info;
    if (m_zqSam->selectFile(info) != 0) {
        log(Log::Debug, "ZQ SAM application failed to be selected!");
        // One answer whatever the SAM said: callers only need to know it stays closed.
        return 0x6883;
    }
    log(Log::Debug, "ZQ SAM application successfully selected!");
    return 0;
}

void SAM::printKeySettings()
{
    if (!m_mifareSam) {
        log(Log::Error, "Not a MIFARE SAM");
        return;
    }
    const std::string rule(123, '-');
    log(Log::Info, "%s", rule.c_str());
    log(Log::Info, "   # | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | ExtSET | "
                   "Key Class     | Key Type       ");
    log(Log::Info, "%s", rule.c_str());
    for (int no = 0; no < 128; ++no) {
        NFC::MifareSAM::KeyEntry e;
        const int status = m_mifareSam->getKeyEntry(no, e);
        if (status != 0) {
            log(Log::Error, "ERROR: getGetEntry() : %s", NFC::MifareSAM::errorToStr(static_cast<uint16_t>(status)).c_str());
            // An unreadable entry costs only its own row; the listing goes on with the next
            // number.
            continue;
        }
        // Entries with bit 0x0002 in SET get no row, so gaps in the printed numbers are normal.
        if (e.SET & 0x0002) continue;
        log(Log::Info, " %3d | %02x | %02x | %02x | %06x | % 8d | % 8d | % 9d | % 8d | %04x |     %02x | %-13s | %-15s", no,
            e.va, e.vb, e.vc, e.DF_AID, e.DF_KeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC, e.SET, e.extSET,
            e.keyClass().c_str(), e.keyType().c_str());
    }
    log(Log::Info, "%s", rule.c_str());
}

} // namespace RFID

/*
 * Prepares a DESFire card to carry the applications of other formats, lists them and adds new ones
 * through the readers of those formats. create ends in read, and read fills m_activeCard, which
 * write needs and updates. write checks the whole request, then calls createApplication for one
 * entry after another; each call drives another reader on the same tag. The base class keeps a
 * record of the selected application and the authentication, so forgetChipState has to follow the
 * steps that change the chip without it.
 */
#include "cards/NDC/CardReader.h"

#include "Clock.h"
#include "Log.h"
#include "String.h"
#include "nfc/NFCSam.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/DeploymentKeys.h"

namespace NDC {

using NFC::DESFire;

namespace {

const char* const Name = "NDC";

std::string entryKey(int index, const char* member) { return String::format("templates/%d/", index) + member; }

NFC::Bytes defaultKey() { return NFC::Bytes(16, 0x00); }

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams)
    : DESFireCardReader(Name, std::move(tag), nullptr), m_sams(sams)
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, const Sams& sams)
{
    return std::make_shared<CardReader>(std::move(tag), sams);
}

bool CardReader::identify(const std::shared_ptr<NFC::DESFire>& desfire)
{
    if (!desfire) return false;
    NFC::DESFire::Error status = desfire->selectApplication(0);
    if (status != NFC::DESFire::None) {
        Log::error("[NDC] ERROR: Could not select aid 0 : %d", static_cast<int>(status));
        return false;
    }
    NFC::DESFire::KeySettings1 settings1;
    NFC::DESFire::KeySettings2 settings2;
    status = desfire->getKeySettings(settings1, settings2);
    if (status != NFC::DESFire::None) {
        Log::error("[NDC] ERROR: Could not get key settings : %d", static_cast<int>(status));
        return false;
    }
    // A card still on the factory key is blank (or only pre-personalised), not a carrier.
    if (desfire->authenticate(0, NFC::Bytes(16, 0x00)) == NFC::DESFire::None) return false;
    // Reached only when the default key was not accepted. create sets this flag on the cards it
    // prepares.
    return settings1.freeCreateDelete;
}

std::string CardReader::applicationName(uint32_t aid)
{
    switch (aid) {
    case 0x415431: return "UrbiDESv1-Dummy";
    case 0xA9C002: return "VornDESv2";
    case 0xA9C003: return "VornDESv3";
    case 0xA9C004: return "VornDESv4";
    case 0xF01010: return "UrbiDESv1"; // the operator's application, whichever reader it is read with
    default: break;
    }
    // The upper 12 bits select the block and the lower 12 are the number, printed in decimal:
    // 0xA9D01F gives "DRAV#31" and 0xA9D000 gives "DRAV#0".
    if ((aid >> 12) == 0xA9D) return "DRAV#" + String::fromInteger(aid & 0xFFF, 10, 1, '0');
    return "Unknown";
}

std::shared_ptr<NFC::SAM> CardReader::findSAM(int slot) const
{
    for (const auto& sam : m_sams)
        if (sam && sam->slot() == slot) return sam;
    return nullptr;
}

void CardReader::forgetChipState()
{
    // -1 equals no application id, so application 0 cannot be taken for still selected. Both
    // fields go together, since selecting an application ends the authentication.
    m_selectedAid = -1;
    m_authPair = -1;
}

void CardReader::adoptError(const RFID::Error& error)
{
    const std::string& what = error.what();
    // The text is split at the first ": ", and later ones stay in the message: "write: Error: 5"
    // becomes operation "write" and text "Error: 5". Without a separator the operation is
    // "createApplication" and the text is kept whole.
    const size_t colon = what.find(": ");
    const std::string operation = colon == std::string::npos ? "createApplication" : what.substr(0, colon);
    const std::string text = colon == std::string::npos ? what : what.substr(colon + 2);
    setEMVerror(operation, text, static_cast<RFID::Error::Code>(error.code()));
}

// --- create --------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create(bool prePerso)
{
    // Finds out which key opens the card, formats it, writes the settings, changes key 0 if needed
    // and reads the result. Once the format has succeeded the applications are gone, and a later
    // failure restores nothing.
    log(Log::Info, "Creating Card");
    const double start = Clock::millis();
    // The configured key, looked up only when a step needs it; never logged.
    NFC::Bytes masterKey;
    const auto needMasterKey = [&]() {
        // A key of another length than 16 bytes counts as not configured. masterKey is kept for
        // the key change below.
        masterKey = RFID::DeploymentKeys::current().ndcCardMasterKey;
        if (masterKey.size() == 16) return true;
        setError("create", "No card master key configured");
        return false;
    };

    if (!selectApplication(0)) return nullptr;
    NFC::Bytes current = defaultKey();
    if (!authenticate(0, current)) {
        log(Log::Warning, "WARN: Card has already been initialized");
        if (!needMasterKey()) return nullptr;
        current = masterKey;
        if (!authenticate(0, current)) return nullptr;
    }
    const bool onDefault = current == defaultKey();
    // A card to be given the card master key must not be formatted when there is none.
    if (!prePerso && onDefault && !needMasterKey()) return nullptr;
    log(Log::Info, "Current card key : %s, %zu bytes", onDefault ? "default" : "card master", current.size());

    // Selecting and authenticating again gives the settings change a fresh session; the format
    // does not alter key 0.
    if (!format() || !selectApplication(0) || !authenticate(0, current)) return nullptr;

    log(Log::Info, "Changing Card Key Settings");
    DESFire::KeySettings1 settings; // 0x0F
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = true;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    if (!changeKeySettings(settings)) return nullptr;

    // By now masterKey is filled on each path that uses it. The key can change in two cases: from
    // master to default for a pre-personalised card, and from default to master otherwise. When
    // the wanted key is already in force, the block is skipped.
    const NFC::Bytes newKey = prePerso ? defaultKey() : masterKey;
    if (newKey != current) {
        log(Log::Info, "Changing card master key : %zu bytes", newKey.size());
        // Key 0 is changed while authenticated with key 0: the card takes the new key alone.
        if (!authenticate(0, current) || !changeKeyPICC(0, newKey, {}) || !authenticate(0, newKey))
            return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return read(0, 0);
}

// --- read ----------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    const auto card = RFID::Card::make(m_tag, Name);
    VariantMap& map = card->data();
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!std::dynamic_pointer_cast<DESFire>(m_tag)) {
        setError("read", "Not a DESFire card");
        return nullptr;
    }
    // Always sent, past the base's record: another reader may have moved the card. It goes
    // through this reader's own chip object, so that the secure-messaging session of an
    // earlier authentication ends with the card's (the listing's answer then carries no MAC).
    // The base's record of the selection and of the authentication no longer holds.
    const DESFire::Error status = m_desfire->selectApplication(0);
    // Done before the status is looked at, because after a failed select the old record cannot be
    // relied on either.
    forgetChipState();
    if (status != DESFire::None) {
        setError("selectApplication", m_desfire->errorstr(status));
        return nullptr;
    }
    std::vector<uint32_t> aids;
    if (!getApplicationIds(aids)) return nullptr;
    map["templates/_size"] = static_cast<int>(aids.size());
    for (size_t i = 0; i < aids.size(); ++i) {
        const int index = static_cast<int>(i);
        map[entryKey(index, "name")] = applicationName(aids[i]);
        map[entryKey(index, "aid")] = String::fromInteger(aids[i], 16, 6, '0');
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Replaced only after a complete listing; a failed read leaves the previous card in place for
    // write.
    m_activeCard = card;
    return m_activeCard->clone();
}

// --- write ---------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::createApplication(const std::string& name, uint32_t aid,
                                                          std::shared_ptr<NFC::SAM> sam)
{
    log(Log::Warning, "WARN: Creating Application %s with aid : %06X", name.c_str(), aid);
    const auto reader = RFID::CardReaderFactory::createFromTemplateName(name, m_tag, {std::move(sam)}, aid);
    if (!reader) {
        log(Log::Error, "ERROR: Could not find template : %s", name.c_str());
        setError("createApplication", "Could not find template : " + name);
        return nullptr;
    }
    // The other reader moves the chip to its application and authenticates there.
    const auto created = reader->create(true);
    // Needed on failure too: the other reader may have moved the chip before it gave up.
    forgetChipState();
    if (!created) {
        log(Log::Error, "ERROR: Could not create template : %s", name.c_str());
        adoptError(reader->error());
        return nullptr;
    }
    // The write starts from the data the other reader has just returned, with the status set. If
    // it fails, nothing here removes the application created a moment ago.
    VariantMap data = created->data();
    data["state/status"] = 1;
    auto written = reader->write(data);
    forgetChipState();
    if (!written) {
        log(Log::Error, "ERROR: Could not initialize application data : %s", name.c_str());
        adoptError(reader->error());
        return nullptr;
    }
    return written;
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    struct Entry
    {
        std::string name;
        std::string aid;
        int slot = 0;
        std::shared_ptr<NFC::SAM> sam;
    };
    // Every entry is checked before the card is touched: a refusal after the first creation
    // would leave the request half done.
    std::vector<Entry> entries;
    const int count = data.get("templates/_size").toInt();
    for (int i = 0; i < count; ++i) {
        Entry e;
        e.name = data.get(entryKey(i, "name")).toString();
        e.aid = data.get(entryKey(i, "aid")).toString();
        const bool slotGiven = data.exists(entryKey(i, "sam"));
        e.slot = slotGiven ? data.get(entryKey(i, "sam")).toInt() : 0;
        // A given slot must match a SAM exactly, with no fallback to another. Without one, the
        // first list entry is used, and an empty list or a null first entry ends in the refusal
        // below.
        e.sam = slotGiven ? findSAM(e.slot) : (m_sams.empty() ? nullptr : m_sams.front());
        if (!RFID::CardReaderFactory::knows(e.name)) {
            log(Log::Error, "ERROR: Could not find template : %s", e.name.c_str());
            setError("createApplication", "Could not find template : " + e.name);
            return nullptr;
        }
        if (!e.sam) {
            log(Log::Error, "ERROR: No active SAM in slot : %d", e.slot);
            setError("write", String::format("No active SAM in slot : %d", e.slot));
            return nullptr;
        }
        // Its create formats the card: every application on it would be erased.
        if (e.name == Name) {
            setError("write", "NDC cannot be created on a carrier");
            return nullptr;
        }
        entries.push_back(std::move(e));
    }

    // m_activeCard must exist before it is updated at the end; an earlier listing is reused,
    // otherwise the card is read now.
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    VariantMap result; // stays empty for a request without entries
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // The text is taken as hexadecimal, as read writes it: "f01010" becomes 0xF01010. The
        // result keeps the text as requested.
        const uint32_t aid = static_cast<uint32_t>(String::toInteger(e.aid, 16));
        // Returning here skips setData, so the held card does not change although earlier entries
        // may already be on the card.
        if (!createApplication(e.name, aid, e.sam)) return nullptr;
        const int index = static_cast<int>(i);
        result[entryKey(index, "name")] = e.name;
        result[entryKey(index, "aid")] = e.aid;
        result[entryKey(index, "sam")] = e.slot;
        // Raised with each entry, so the count fits the entries stored: 3 after index 2.
        result["templates/_size"] = index + 1;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(result);
    return m_activeCard->clone();
}

} // namespace NDC

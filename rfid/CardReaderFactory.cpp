/*
 * Turns a detected tag into a card reader by finding a template name and calling the maker stored
 * under it. Registration fills a static table shared by the whole process, so it has to come
 * before the first tag. create() branches on the tag type; the Ultralight and DESFire paths
 * question the card first, while EMV goes straight to its name. These paths meet in
 * createFromTemplateName, which hands back an empty pointer when no maker is there.
 */
#include "rfid/CardReaderFactory.h"

#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"
#include "nfc/Ultralight.h"
#include "rfid/UltralightProbes.h"

#include <algorithm>
#include <array>
#include <cstdarg>

namespace RFID {

namespace {

// Tells which of a row's three makers is used, and so which arguments the reader is built from.
enum class Form { FirstSam, FirstSamAid, AllSams };

// Registration fills just the slot that matches the form; the other two stay empty.
struct Row
{
    const char* name;
    Form form;
    unsigned int defaultAid; // rows of the FirstSamAid form
    CardReaderFactory::SamMaker samMaker;
    CardReaderFactory::AidMaker aidMaker;
    CardReaderFactory::SamsMaker samsMaker;
};

using Table = std::array<Row, 17>;

// The array size must follow the number of rows. With fewer rows than the size, the rest would
// hold a null name, which find() must not compare. Lookup goes by name, so the order has no
// effect.
Table emptyTable()
{
    return {{
        {"QuedarDES", Form::FirstSam, 0, {}, {}, {}},
        {"QuedarLUC", Form::AllSams, 0, {}, {}, {}},
        {"QuedarLUCv2", Form::AllSams, 0, {}, {}, {}},
        {"VornDESv1", Form::FirstSam, 0, {}, {}, {}},
        {"VornDESv2", Form::FirstSamAid, 0xA9C002, {}, {}, {}},
        {"VornDESv3", Form::FirstSamAid, 0xA9C003, {}, {}, {}},
        {"VornDESv4", Form::FirstSamAid, 0xA9C004, {}, {}, {}},
        {"TovasDESv1", Form::FirstSamAid, 0xF01010, {}, {}, {}},
        {"VornLUC", Form::AllSams, 0, {}, {}, {}},
        {"VornLUCv2", Form::AllSams, 0, {}, {}, {}},
        {"EMV", Form::FirstSam, 0, {}, {}, {}},
        {"Pavik", Form::AllSams, 0, {}, {}, {}},
        {"PavikAcc", Form::AllSams, 0, {}, {}, {}},
        {"PavikFac", Form::AllSams, 0, {}, {}, {}},
        {"UrbiDESv1", Form::FirstSam, 0, {}, {}, {}},
        {"UrbiLUCv1", Form::AllSams, 0, {}, {}, {}},
        {"NDC", Form::AllSams, 0, {}, {}, {}},
    }};
}

// Filled at start-up, read-only afterwards.
Table& table()
{
    // Built on the first call, so a registration that runs during static initialisation already
    // finds its row.
    static Table rows = emptyTable();
    return rows;
}

// The pointer leads into the shared table, so a write through it changes the registry. Names must
// match exactly, case included.
Row* find(const std::string& name)
{
    for (Row& row : table())
        if (name == row.name)
            return &row;
    return nullptr;
}

// The member pointer picks the slot, so one body serves the three overloads. The form is compared
// before anything is written: an AidMaker for "EMV", a FirstSam row, gives false and leaves the
// table as it was.
template <typename Maker>
bool fill(const std::string& name, Form form, Maker maker, Maker Row::*slot)
{
    Row* row = find(name);
    if (!row || row->form != form)
        return false;
    row->*slot = std::move(maker);
    return true;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Wakes the card after a failed command: one more search through the tag's own driver. What
// it finds and whether it succeeds do not matter.
void reselect(const std::shared_ptr<NFC::Tag>& tag)
{
    // A tag without an ISO 14443 channel or a driver is left as it is; the caller goes on either
    // way.
    const auto channel = tag->iso14443();
    const auto driver = channel ? channel->driver() : nullptr;
    if (!driver)
        return;
    int type = 0;
    NFC::Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
}

} // namespace

// Holds a full copy of the table. Defined here, it keeps Row out of the header.
class CardReaderFactory::Registry {
public:
    Table rows;
};

bool CardReaderFactory::registerReader(const std::string& name, SamMaker maker)
{
    return fill(name, Form::FirstSam, std::move(maker), &Row::samMaker);
}

bool CardReaderFactory::registerReader(const std::string& name, AidMaker maker)
{
    return fill(name, Form::FirstSamAid, std::move(maker), &Row::aidMaker);
}

bool CardReaderFactory::registerReader(const std::string& name, SamsMaker maker)
{
    return fill(name, Form::AllSams, std::move(maker), &Row::samsMaker);
}

// The copy is taken by value, so later registrations do not reach it.
std::shared_ptr<const CardReaderFactory::Registry> CardReaderFactory::registry()
{
    auto copy = std::make_shared<Registry>();
    copy->rows = table();
    return copy;
}

// An empty pointer brings back the names without makers, so template names stay registrable but
// make no reader until then.
void CardReaderFactory::restore(const std::shared_ptr<const Registry>& registry)
{
    table() = registry ? registry->rows : emptyTable();
}

CardReaderFactory::Reader CardReaderFactory::create(const Config& config, Tag tag, const Sams& sams)
{
    if (!tag)
        return nullptr;
    const int type = tag->type();
    switch (type) {
    case NFC::Tag::Ultralight: return processUltralightCard(config.ultralightCardTemplates(), tag, sams);
    case NFC::Tag::DESFire: return processDESFireCard(config.desfireCardTemplates(), tag, sams);
    // No configured list is asked here, so EMV cards cannot be switched off through the card
    // templates.
    case NFC::Tag::EMV:
        Log::info("Detected EMV card");
        return createFromTemplateName("EMV", tag, sams, 0);
    default: log(Log::Error, "ERROR: Card type is not supported : %d", type); return nullptr;
    }
}

CardReaderFactory::Reader CardReaderFactory::processUltralightCard(std::vector<std::string> allowed, Tag tag,
                                                                   Sams sams)
{
    const auto ultralight = std::dynamic_pointer_cast<NFC::Ultralight>(tag);
    if (!ultralight) {
        log(Log::Warning, "Not an Ultralight card");
        return nullptr;
    }

    // The family is told by whether the card answers GET_VERSION at all (an Ultralight C does
    // not); the version bytes are not looked at. The format is told by one byte read after.
    std::string name;
    // Time-outs at retries 0, 1 and 2 wake the card and ask again. A fourth, at retries 3, falls
    // through and the card is taken for an Ultralight C, as it is at once after other errors.
    for (int retries = 0;; ++retries) {
        NFC::Bytes version;
        const NFC::Ultralight::Error result = ultralight->getVersion(version);
        if (result == NFC::Ultralight::None) {
            log(Log::Info, "Detected Ultralight EV1 card.");
            // The probe decides for VornLUCv2 first. UrbiLUCv1 and VornLUC are told apart by the
            // allowed list alone: with both in it UrbiLUCv1 wins, and with neither the name
            // becomes VornLUC and is refused below.
            if (UltralightProbes::vornLUCv2CardVersion(ultralight) == 2) {
                name = "VornLUCv2";
            } else if (contains(allowed, "UrbiLUCv1")) {
                name = "UrbiLUCv1";
                log(Log::Info, "Template %s found!", name.c_str());
            } else {
                name = "VornLUC";
            }
            break;
        }
        if (result == NFC::Ultralight::VersionUnavailable) {
            // A payment terminal that cannot run the command: asking again would not help.
            log(Log::Error, "ERROR: Error during LUC Get Version command");
            return nullptr;
        }
        if (result == NFC::Ultralight::Timeout && retries < 3) {
            log(Log::Info, "Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: %d)",
                retries);
            reselect(tag);
            continue;
        }
        log(Log::Info, "Detected Ultralight C card.");
        // The NAK (or the time-out) left the card mute until it is selected again.
        reselect(tag);
        name = UltralightProbes::quedarLUCv2CardVersion(ultralight) == 2 ? "QuedarLUC" : "QuedarLUCv2";
        break;
    }

    // Tested after detection, so the log names the format that was refused. An empty list refuses
    // every Ultralight card.
    if (!contains(allowed, name)) {
        log(Log::Error, "ERROR: Card template not allowed : %s", name.c_str());
        return nullptr;
    }
    return createFromTemplateName(name, tag, sams, 0);
}

CardReaderFactory::Reader CardReaderFactory::processDESFireCard(std::map<int, std::string> applications, Tag tag,
                                                                Sams sams)
{
    log(Log::Info, "Detected DESFire card");
    const auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(tag);
    if (!desfire) {
        log(Log::Warning, "Not a DESFire card.");
        return nullptr;
    }

    std::vector<uint32_t> aids;
    const NFC::DESFire::Error e = desfire->getApplicationIDs(aids);
    if (e != NFC::DESFire::None) {
        log(Log::Error, "ERROR: Could not read application IDs : %s", desfire->errorstr(e).c_str());
        return nullptr;
    }
    log(Log::Info, "Application IDs found : %d", static_cast<int>(aids.size()));
    if (aids.empty()) {
        log(Log::Error, "ERROR: This is an empty card");
        return nullptr;
    }

    // The pointer leads into this call's own copy of the map, which outlives both loops. Null
    // means the AID is not configured.
    const auto templateOf = [&applications](uint32_t aid) {
        const auto it = applications.find(static_cast<int>(aid));
        return it == applications.end() ? nullptr : &it->second;
    };
    // Every application is logged before one is chosen, so the log also shows those without a
    // template, with an empty name.
    for (size_t i = 0; i < aids.size(); ++i) {
        const std::string* name = templateOf(aids[i]);
        log(Log::Info, "   [%d] %06x : %s", static_cast<int>(i + 1), aids[i], name ? name->c_str() : "");
    }
    // The card's order decides, not the table's; only the first known AID is tried.
    for (const uint32_t aid : aids) {
        if (const std::string* name = templateOf(aid)) {
            log(Log::Info, "Processing App ID   : %06x", aid);
            // The AID found on the card goes along, so a template configured under another AID
            // than its default opens the one that is there. With 0xA9C003 before 0xA9C002 on the
            // card and both configured, the template of 0xA9C003 is made.
            return createFromTemplateName(*name, tag, sams, aid);
        }
    }
    log(Log::Warning, "WARN: No supported applications found.");
    return nullptr;
}

CardReaderFactory::Reader CardReaderFactory::createFromTemplateName(const std::string& name, Tag tag,
                                                                    const Sams& sams, unsigned int aid)
{
    log(Log::Info, "Using template name : %s", name.c_str());
    const Row* row = find(name);
    if (!row)
        return nullptr;
    const Sam first = sams.empty() ? nullptr : sams.front();
    // Each maker is tested before the call, because calling an empty std::function throws. For
    // "VornDESv2", aid 0 becomes 0xA9C002, while any other aid is passed on unchanged.
    switch (row->form) {
    case Form::FirstSam: return row->samMaker ? row->samMaker(tag, first) : nullptr;
    case Form::FirstSamAid:
        return row->aidMaker ? row->aidMaker(tag, first, aid != 0 ? aid : row->defaultAid) : nullptr;
    case Form::AllSams: return row->samsMaker ? row->samsMaker(tag, sams) : nullptr;
    }
    return nullptr;
}

// Looks at the same slot that createFromTemplateName would call; a new form needs a case in both.
bool CardReaderFactory::knows(const std::string& name)
{
    const Row* row = find(name);
    if (!row)
        return false;
    switch (row->form) {
    case Form::FirstSam: return static_cast<bool>(row->samMaker);
    case Form::FirstSamAid: return static_cast<bool>(row->aidMaker);
    case Form::AllSams: return static_cast<bool>(row->samsMaker);
    }
    return false;
}

void CardReaderFactory::log(Log::Level level, const char* format, ...)
{
    // A line the level drops costs no prefix string.
    if (!Log::enabled(level))
        return;
    // The prefix holds no '%', so it can stand in front of the format without doubling.
    const std::string prefixed = std::string("[RFIDCardReaderFactory] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace RFID

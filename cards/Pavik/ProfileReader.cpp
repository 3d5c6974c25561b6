#include "cards/Pavik/ProfileReader.h"

#include "Clock.h"
#include "String.h"
#include "rfid/Key.h"

#include <exception>

#include <nlohmann/json.hpp>

namespace Pavik {

namespace {

// Name, card key number, SAM key entry; all version 0, the key material in the SAM. "CMK" and
// "CAK" belong to the issuer's tools: no operation here uses them.
struct NamedKey
{
    const char* name;
    int cardKey;
    int samEntry;
};
constexpr NamedKey KeyTable[] = {
    {"CMK", 0, 0x10}, {"CAK", 0, 0x11}, {"PRK1", 1, 0x12}, {"PRK2", 2, 0x13}, {"PRK3", 3, 0x14}, {"PRWK", 4, 0x15},
};

constexpr uint16_t FreeAccess = 0xEEEE;

std::shared_ptr<NFC::SAM> firstOf(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

} // namespace

RFID::DESFireReaderBase::NamedKeys ProfileReader::namedKeys()
{
    RFID::DESFireReaderBase::NamedKeys keys;
    for (const NamedKey& k : KeyTable) keys[k.name] = {k.cardKey, std::make_shared<RFID::Key>(k.samEntry, 0)};
    return keys;
}

ProfileReader::ProfileReader(const Layout& layout, std::shared_ptr<NFC::Tag> tag,
                             const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : DESFireCardReader(layout.name, std::move(tag), firstOf(sams), namedKeys()), m_layout(layout)
{
}

ProfileReader::~ProfileReader() = default;

VariantMap ProfileReader::decode(const File& file, const Bytes& bytes)
{
    VariantMap map = CardFields::decode(file.fields, bytes);
    if (map.empty()) return map;
    map[std::string(file.branch) + "/rawdata"] = String::toHex(bytes);
    return map;
}

ProfileReader::Bytes ProfileReader::encode(const File& file, const VariantMap& request)
{
    return CardFields::encode(file.fields, request, file.size);
}

// --- flows ---------------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> ProfileReader::read(unsigned int, unsigned int)
{
    const auto card = RFID::Card::make(m_tag, name());
    VariantMap& map = card->data();
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_layout.aid)) return nullptr;
    for (size_t i = 0; i < m_layout.files.size(); ++i)
        if (!readProfile(i, map)) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> ProfileReader::write(const VariantMap& data)
{
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_layout.aid)) return nullptr;
    // Every changed file is encoded before the card is touched: a request that cannot be
    // encoded writes nothing.
    std::vector<Planned> planned;
    for (const File& file : m_layout.files)
        if (!plan(file, data, planned)) return nullptr;
    for (const Planned& p : planned) {
        if (!send(p)) {
            abortTransaction();
            return nullptr;
        }
    }
    if (!commitTransaction()) {
        abortTransaction();
        return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> ProfileReader::create(bool)
{
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    if (m_sam) {
        // An issued card: its application and keys stay, only the files are blanked.
        if (!selectApplication(m_layout.aid) || !authenticate(WriteKey)) return nullptr;
        for (const File& file : m_layout.files)
            if (!writeDataFile(file.no, file.size, Bytes(file.size, 0x00), 0, true, false, {})) return nullptr;
    } else {
        // The test application: the card is erased (every other application with it), and the
        // new one has a single key and plain files with free access. Without a SAM the base
        // opens card key 0 with the default key; the second authentication is the same pair and
        // sends nothing, which the free create/delete setting allows.
        if (!selectApplication(0) || !authenticate(0, 0, false, 0x11, false, 0) || !format()
            || !createApplication(m_layout.aid, 1, true) || !selectApplication(m_layout.aid)
            || !authenticate(0, 0, false, 0x11, false, 0))
            return nullptr;
        for (const File& file : m_layout.files)
            if (!createDataFile(file.no, file.size, NFC::DESFire::FileCommSet::Plain, FreeAccess)) return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return read(0, 0);
}

// --- steps ---------------------------------------------------------------------------------------------

bool ProfileReader::readProfile(size_t index, VariantMap& map)
{
    const File& file = m_layout.files.at(index);
    Bytes bytes;
    if (!authenticate(file.readKey) || !readDataFile(file.no, file.size, bytes, 0, true)) return false;
    map.merge(decode(file, bytes));
    return true;
}

bool ProfileReader::changed(const File& file, const VariantMap& data)
{
    try {
        return dataChanged(file.no, file.size, file.branch, data);
    } catch (const nlohmann::json::type_error&) {
        // Branches are compared as JSON, which cannot hold a text that an older card keeps in
        // an 8-bit code page. Only a branch the request holds gets that far: it counts as
        // changed and is encoded (the base still skips bytes equal to its copy of the file).
        return true;
    }
}

bool ProfileReader::plan(const File& file, const VariantMap& data, std::vector<Planned>& out)
{
    try {
        if (changed(file, data)) out.push_back({&file, encode(file, data)});
        return true;
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return false;
    }
}

bool ProfileReader::send(const Planned& planned)
{
    return authenticate(WriteKey)
        && writeDataFile(planned.file->no, planned.file->size, planned.bytes, 0, true, false, {});
}

bool ProfileReader::writeProfile(size_t index, const VariantMap& data)
{
    std::vector<Planned> planned;
    if (!plan(m_layout.files.at(index), data, planned)) return false;
    return planned.empty() || send(planned.front());
}

} // namespace Pavik

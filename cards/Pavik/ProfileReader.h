#pragma once

#include "cards/CardFields.h"
#include "cards/DESFireCardReader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Pavik {

/// The flows that the Pavik academic card and its faculty variant share: one DESFire EV1
/// application with three standard data files (16, 16 and 283 bytes), each read whole after
/// its own key ("PRK1" to "PRK3", SAM entries 0x12 to 0x14 diversified with the UID) and
/// deciphered, and written whole after "PRWK" (entry 0x15) enciphered. A format gives its
/// application, its names and one field table per file; everything else lives here.
///
/// `write` encodes every changed file before the first authentication, so a request that
/// cannot be encoded leaves the card untouched. Standard data files take no part in a
/// transaction: a card pulled between two file writes keeps the first, and the same request
/// sent again completes it. A write that fails after touching the card aborts, so that nothing
/// this reader believed about the card (caches, selection, key) is used again.
///
/// Without a SAM the base opens card key 0 with the default key, and `create` builds the test
/// application (one key, plain files); such a card serves readers without a SAM only.
class ProfileReader : public RFID::DESFireCardReader {
public:
    using Bytes = std::vector<uint8_t>;

    struct File
    {
        uint32_t no;
        uint32_t size;
        const char* branch;  // "profile1": the fields' keys start with it, "<branch>/rawdata" holds the file
        const char* readKey; // "PRK1"
        std::vector<CardFields::Field> fields;
        const char* writer; // operation name of its write step
    };
    struct Layout
    {
        const char* name;
        uint32_t aid;
        std::array<File, 3> files;
    };

    static constexpr const char* WriteKey = "PRWK";

    /// The key table of both formats: name, card key number, SAM entry, version 0.
    static RFID::DESFireReaderBase::NamedKeys namedKeys();

    /// The branch of one file as read decodes it: its fields, then "<branch>/rawdata". Empty
    /// when the bytes are fewer than the fields need.
    static VariantMap decode(const File& file, const Bytes& bytes);
    /// The file's bytes from the request's branch; throws as the field codecs do ("Key not
    /// found: <key>", "Odd length!", ...).
    static Bytes encode(const File& file, const VariantMap& request);

    ~ProfileReader() override;

    /// With a SAM, blanks the three files of the card's application; without one, erases the
    /// card and builds the test application. Then the card as read, or empty.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// A clone of the new active card, or empty (the active card unchanged). No logs.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    /// The changed files written and committed; a clone of the active card carrying data, or empty.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    const Layout& layout() const { return m_layout; }

protected:
    ProfileReader(const Layout& layout, std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    /// File index 0 to 2 into the map; false on a failure already reported.
    bool readProfile(size_t index, VariantMap& map);
    /// One file from the request: skipped when its branch is unchanged, else encoded, then
    /// written after "PRWK".
    bool writeProfile(size_t index, const VariantMap& data);

private:
    struct Planned
    {
        const File* file;
        Bytes bytes;
    };
    /// dataChanged, also for a card branch whose text JSON cannot hold.
    bool changed(const File& file, const VariantMap& data);
    /// Encodes the file when its branch changed; false (error set under its writer) when the
    /// request cannot be encoded.
    bool plan(const File& file, const VariantMap& data, std::vector<Planned>& out);
    bool send(const Planned& planned);

    const Layout& m_layout;
};

} // namespace Pavik

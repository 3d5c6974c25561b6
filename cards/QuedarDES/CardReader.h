#pragma once

#include "cards/DESFireEV2CardReader.h"
#include "cards/QuedarDES/Layout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuedarDES {

/// Reader of the QuedarDES transit product: application 0x000005 of a DESFire EV2 card, every
/// file plain with free access, read and written in one EV2 session under "AppRwLimited" (card
/// key 10, MIFARE SAM offline entry 0x3C diversified with the UID). Card map: "info/...",
/// "state/...", "counters/...", "contract0/" to "contract4/", and the entries of the two
/// cyclic logs under "usageLog/<n>" and "topupLog/<n>" with their "_size" (entry 0 the newest).
/// Each top-up record carries a 4-byte MAC made by the SAM's offline key 0x71: a record whose
/// MAC does not verify ends the top-up log of a read.
///
/// `write` takes the card's map with the wanted changes: files 1 to 3 are written when their
/// branch differs from the held card's, the contract slots present in the map when their bytes
/// differ from the card's, and every log entry below "_size" is appended (in index order, the
/// last one becomes the newest record; a client sends only the entries to add), one commit per
/// entry since the chip takes one new record per file and transaction. Everything is encoded and
/// every top-up MAC made before the card is touched; a write that fails after that aborts the
/// card's transaction.
///
/// Without a SAM the base opens key 0 with the default key whatever key is asked and MACs are
/// neither made (four zero bytes) nor checked: the test mode of cards made by `create`.
class CardReader : public RFID::DESFireEV2CardReader {
public:
    using Bytes = std::vector<uint8_t>;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    /// Without a SAM, formats the card (its master key must be the default DES key) and makes the
    /// application with its files; with one, changes nothing. Then the card as read, or empty.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// A clone of the new held card, or empty (the held card unchanged). A top-up log that cannot
    /// be read whole ends where it failed, without its "_size"; the read still succeeds.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    /// A clone of the held card carrying data as its map, or empty.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Steps of reading; false on a failure already reported through setError (a MAC that does
    // not verify with a SAM of another kind only logs).
    bool readCardInfo(VariantMap& map);
    bool readCardState(VariantMap& map);
    bool readCardCounters(VariantMap& map);
    bool readContracts(VariantMap& map);
    /// Record `index` (0 the newest) under "usageLog/<index>"; nothing when the card has no such
    /// record.
    bool readUsageLog(VariantMap& map, unsigned int index);
    bool readTopupLog(VariantMap& map, unsigned int index);
    /// Up to `count` records and "_size", the number found.
    bool readUsageLogs(VariantMap& map, unsigned int count);
    bool readTopupLogs(VariantMap& map, unsigned int count);

    /// The signature (4 bytes) checked over the signed bytes; true without any SAM.
    bool verifySignature(const Bytes& signature, const Bytes& data);
    /// The 4-byte signature of data; four zero bytes without any SAM.
    bool generateSignature(Bytes& signature, const Bytes& data);

private:
    struct DataFile;
    struct LogFile;
    /// What a write sends, in order.
    struct Plan
    {
        struct DataWrite
        {
            uint32_t file;
            uint32_t offset;
            Bytes bytes;
        };
        struct Log
        {
            uint32_t count = 0;
            std::vector<std::pair<uint32_t, Bytes>> entries; // index and record; absent indexes are skipped
        };
        std::vector<DataWrite> data;
        std::optional<Log> usage, topup; // none: the map has no "_size" for the log
    };

    static const DataFile& infoFile();
    static const DataFile& stateFile();
    static const DataFile& countersFile();
    static const LogFile& usageLog();
    static const LogFile& topupLog();

    bool readDataBranch(const DataFile& file, VariantMap& map);
    bool readLog(const LogFile& file, VariantMap& map, unsigned int index);
    bool readLogs(const LogFile& file, VariantMap& map, unsigned int count);

    /// Encodes a changed file, the present contract slots and the log entries of data, and signs
    /// the top-up entries; false (error set under the writer's name) when any of it fails.
    bool prepare(const VariantMap& data, Plan& out);
    bool planDataFile(const DataFile& file, const VariantMap& data, Plan& out);
    bool planContracts(const VariantMap& data, Plan& out);
    bool planLog(const LogFile& file, const VariantMap& data, std::optional<Plan::Log>& out);
    /// Sends the plan and the final commit.
    bool carryOut(const Plan& plan);
    bool appendEntries(const LogFile& file, const std::optional<Plan::Log>& planned);
};

} // namespace QuedarDES

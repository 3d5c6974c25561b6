#pragma once

#include "cards/DESFireCardReader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace TovasDESv1 {

/// Reader of the operator's bit-packed DESFire EV1 product (application 0xF01010 by default).
/// Its records are 29-byte files holding fields of any width, most significant bit first, with
/// presence bitmaps deciding which fields follow (the codecs of TovasUtils):
///   file 0        environment and holder, with up to 15 holder profiles ("env/", "holder/")
///   file 2        contract list ("activeContracts/")
///   files 3 to 6  event logs 1 to 4 ("eventLog%d")
///   files 9 to 11 special events 1 to 3 ("specialEvent%d")
///   files 12-15   counters 1 to 4 (value files, "counter1" to "counter4")
///   files 16-23   contracts 1 to 8 ("contract%d")
/// Bit k of a bitmap is the bit of value 2^k, so the last bitmap bit on the card is bit 0, and
/// the announced fields follow in increasing bit order. Every number is stored unsigned, except
/// "holder/profilesNr" and "activeContracts/contractsNr"; dates, times and texts are texts.
///
/// Keys: the data files read freely; the counters take card key 3 through SAM entry 0x22
/// (version 0xFF, diversified with 0x88 and the UID), the contract list is written under the
/// same card key and entry with version 0 and the plain UID. Without a SAM the base
/// authenticates card key 0 with the default key instead.
///
/// create: without a SAM a test layout (no file 0: the closing read fails); with a SAM and
/// without pre-personalisation a reset of the production card under card key 5 (SAM entry
/// 0x13); with pre-personalisation the card is formatted and the production layout built, the
/// application keys left at their defaults (so the closing read fails at the counters). write
/// replaces the held card's data and sends nothing. writeEnvFile only builds the image of
/// file 0 (envImage), which the read decodes back to the map it came from.
///
/// The bit buffer of the pushes is process-wide and unlocked: like every reader, this one runs
/// on the manager thread only.
class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t DefaultAID = 0xF01010;
    static constexpr uint32_t RecordSize = 29;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t aid);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                  unsigned int aid);

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// Both counts are ignored: the format has no log records to count.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Per-file readers; false on a failure already reported through setError.
    bool readEnvFile(VariantMap& map);
    bool readContractListFile(VariantMap& map);
    bool readEventLog1File(VariantMap& map);
    bool readEventLog2File(VariantMap& map);
    bool readEventLog3File(VariantMap& map);
    bool readEventLog4File(VariantMap& map);
    bool readSpecialEvent1File(VariantMap& map);
    bool readSpecialEvent2File(VariantMap& map);
    bool readSpecialEvent3File(VariantMap& map);
    bool readCounter1(VariantMap& map);
    bool readCounter2(VariantMap& map);
    bool readCounter3(VariantMap& map);
    bool readCounter4(VariantMap& map);
    bool readContract1File(VariantMap& map);
    bool readContract2File(VariantMap& map);
    bool readContract3File(VariantMap& map);
    bool readContract4File(VariantMap& map);
    bool readContract5File(VariantMap& map);
    bool readContract6File(VariantMap& map);
    bool readContract7File(VariantMap& map);
    bool readContract8File(VariantMap& map);

    // Record decoders: each takes its record off the front of the stream. A field the stream
    // cannot hold is reported under the decoder's name with the codec's text.
    bool fillHolderProfile(VariantMap& map, std::vector<uint8_t>& stream, int index);
    bool fillContractList(VariantMap& map, std::vector<uint8_t>& stream, int index);
    bool fillEventLog(VariantMap& map, std::vector<uint8_t>& stream, int index);
    bool fillSpecialEvent(VariantMap& map, std::vector<uint8_t>& stream, int index);
    bool fillContractData(VariantMap& map, std::vector<uint8_t>& stream, int index);

    /// Builds the image of file 0 from the map's "env" and "holder" branches (nothing when
    /// both equal the held card's); sends nothing. A field is present when its key exists. The
    /// request is checked whole before the first bit is pushed: a network identifier of more
    /// than six hex digits or not hex, "env/data2" not hex or shorter than two bytes, or more
    /// than 15 profiles fail it.
    bool writeEnvFile(const VariantMap& data);
    /// One profile (bare sub-keys) into the image; the index is not used.
    bool pushHolderProfile(const VariantMap& profile, std::vector<uint8_t>& image, int index);
    /// Writes the fixed one-entry contract list to file 2 with a MAC and commits it, whatever
    /// the map holds; a failure after the write aborts the transaction.
    bool writeContractListFile(const VariantMap& data);

    /// The image the last writeEnvFile built; empty when it built none.
    const std::vector<uint8_t>& envImage() const { return m_envImage; }
    uint32_t aid() const { return m_aid; }

private:
    /// Runs step; an exception it raises is reported under name and gives false.
    bool guarded(const char* name, const std::function<bool()>& step);
    /// Reads file fileNo whole and hands it to decode; an exception that reaches here is
    /// reported under name.
    bool readRecordFile(uint32_t fileNo, const char* name, const std::function<bool(std::vector<uint8_t>&)>& decode);
    bool readEventLog(int index, VariantMap& map);
    bool readSpecialEvent(int index, VariantMap& map);
    bool readContract(int index, VariantMap& map);
    bool readCounter(int index, VariantMap& map);
    bool createTestLayout();
    bool resetProductionCard();
    bool createProductionLayout();
    /// False when a profile failed (reported by pushHolderProfile); throws on the rest.
    bool encodeEnv(const VariantMap& data, std::vector<uint8_t>& image);

    uint32_t m_aid;
    std::vector<uint8_t> m_envImage;
};

} // namespace TovasDESv1

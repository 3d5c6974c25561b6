#pragma once
// The rig of the VornDESv2, VornDESv3 and VornDESv4 reader tests: a card image of the
// cross-check in the simulated reader, the MIFARE SAM model of their key plan in slot 0
// (unlocked with the host key), and the reader under test over both. Another DESFire format
// brings its own card images and SAM through the fixture's two hooks.

#include "nfc/MifareSAM.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "support/DESFireReaderTesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VornDESTesting {

/// A MIFARE SAM image in slot 0 of the rig, unlocked with the host key (entry 0, version 0);
/// empty (with a failure) when it fails.
inline std::shared_ptr<NFC::MifareSAM> unlockedSam(DESFireReaderTesting::Rig& rig, const std::string& samImage,
                                                   const NFC::Bytes& hostKey)
{
    if (!rig.core->insertSam(0, Sim::MifareSamModel::fromJson(samImage))) {
        ADD_FAILURE() << "SAM not inserted";
        return nullptr;
    }
    auto slot = std::make_shared<NFC::ISO7816>(rig.driver, 0);
    NFC::Bytes atr;
    if (!slot->powerOn(&atr)) {
        ADD_FAILURE() << "SAM not powered";
        return nullptr;
    }
    auto sam = std::make_shared<NFC::MifareSAM>(slot, atr);
    EXPECT_TRUE(sam->setDefaultPPS());
    EXPECT_EQ(sam->lockUnlock(hostKey, 0, 0, false, false), 0);
    return sam;
}

/// The SAM of the key plan in slot 0 of the rig, unlocked; empty (with a failure) when it fails.
inline std::shared_ptr<NFC::MifareSAM> unlockedSam(DESFireReaderTesting::Rig& rig)
{
    using DESFireReaderTesting::golden;
    return unlockedSam(rig, DESFireReaderTesting::image("vorndesv3_sam"), golden("key", "vorndesv3_host").b("key"));
}

template <class Reader, uint32_t Aid>
class Format : public ::testing::Test {
protected:
    /// mode: 0 in process, else the pty simulator's framing mode.
    void setUp(const std::string& card, bool withSam = true, int mode = 0)
    {
        reader.reset();
        sam.reset();
        rig = std::make_unique<DESFireReaderTesting::Rig>(cardImage(card), mode);
        if (withSam) {
            sam = insertSam();
            ASSERT_TRUE(sam);
        }
        reader = std::make_shared<Reader>(rig->tag, sam, Aid);
        clear();
    }
    /// The card image of that name: the cross-check's DESFire cards, unless a format has its own.
    virtual std::string cardImage(const std::string& name) const { return DESFireReaderTesting::image(name); }
    /// The format's SAM in slot 0 of the rig, unlocked.
    virtual std::shared_ptr<NFC::MifareSAM> insertSam() { return unlockedSam(*rig); }
    void clear()
    {
        rig->clear();
        capture.clear();
    }
    size_t samExchanges() const
    {
        size_t n = 0;
        for (const auto& e : rig->core->log()) n += e.medium == Sim::ReaderCore::Medium::Sam;
        return n;
    }
    /// The file number of every card exchange with this command, in order.
    std::vector<int> files(uint8_t command) const
    {
        std::vector<int> out;
        for (const auto& e : rig->core->log())
            if (e.medium == Sim::ReaderCore::Medium::Card && e.request.size() > 1 && e.request[0] == command)
                out.push_back(e.request[1]);
        return out;
    }
    /// The files created (standard, backup, value, linear, cyclic), in order.
    std::vector<int> created() const
    {
        std::vector<int> out;
        for (const auto& e : rig->core->log())
            if (e.medium == Sim::ReaderCore::Medium::Card && e.request.size() > 1
                && (e.request[0] == 0xCD || e.request[0] == 0xCB || e.request[0] == 0xCC || e.request[0] == 0xC1
                    || e.request[0] == 0xC0))
                out.push_back(e.request[1]);
        return out;
    }
    std::shared_ptr<RFID::Card> read(unsigned int u = 0, unsigned int t = 0)
    {
        auto card = reader->read(u, t);
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    std::shared_ptr<RFID::Card> write(const VariantMap& map)
    {
        auto card = reader->write(map);
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    Sim::DESFireCard::File& file(uint8_t no) { return rig->model->application(Aid)->files.at(no); }
    /// An info (I) or warning (W) line of the reader since the last clear.
    bool logs(const std::string& text, char level = 'I') const
    {
        return DESFireReaderTesting::logged(capture, std::string(1, level) + " [" + reader->name() + "] " + text);
    }

    /// What the reader sends again for the card it has read, step by step: the data files,
    /// values, file settings, selection and key pair it holds cost nothing; records are always
    /// read; a commit the card answers with "no changes" ends the card's session (select and
    /// authenticate again) but keeps what the reader holds. usageFile and topupFile are the
    /// format's two record files; samPerRecord the SAM exchanges of one enciphered record read.
    void expectRepeatCosts(uint8_t usageFile, uint8_t topupFile, size_t samPerRecord)
    {
        using Commands = std::vector<uint8_t>;
        ASSERT_TRUE(read(1, 1));
        const std::shared_ptr<RFID::Card> plain = read(0, 0);
        ASSERT_TRUE(plain);
        Commands records;
        if (!file(usageFile).records.empty())
            records.push_back(0xBB);
        if (!file(topupFile).records.empty())
            records.push_back(0xBB);
        ASSERT_FALSE(records.empty()) << "a card image with log records";
        struct Row
        {
            const char* what;
            std::function<bool()> step;
            Commands commands;
            size_t sam;
        };
        const Row rows[] = {
            {"read without logs", [&] { return read(0, 0) != nullptr; }, {}, 0},
            {"read with logs: the records only", [&] { return read(1, 1) != nullptr; }, records,
             records.size() * samPerRecord},
            {"unchanged write: the commit only", [&] { return write(plain->data()) != nullptr; }, {0xC7}, 0},
            {"read after it: select and authenticate only", [&] { return read(0, 0) != nullptr; },
             {0x5A, 0x0A, 0xAF}, 2},
            {"and again: nothing", [&] { return read(0, 0) != nullptr; }, {}, 0},
        };
        for (const Row& r : rows) {
            clear();
            ASSERT_TRUE(r.step()) << r.what;
            EXPECT_EQ(rig->commands(), r.commands) << r.what;
            EXPECT_EQ(samExchanges(), r.sam) << r.what;
        }
    }

    LogCapture capture;
    std::unique_ptr<DESFireReaderTesting::Rig> rig;
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<Reader> reader;
};

} // namespace VornDESTesting

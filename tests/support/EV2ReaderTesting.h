#pragma once
// The EV2 card and MIFARE SAM models of the cross-check's reader images in the simulated
// reader, reached in process (Sim::CoreDriver) or through the TWN4 simulator on a pty: the rig
// of the DESFire EV2 application-reader tests and benchmark. The SAM sits in slot 0, powered
// and unlocked with the host key; the card is found and its tag made.

#include "nfc/DESFire.h"
#include "nfc/ISO7816.h"
#include "nfc/MifareSAM.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/Twn4Testing.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace EV2ReaderTesting {

constexpr uint32_t AID = 0xE20001;       // keys 0 and 1: the SAM's offline entry, diversified
constexpr uint32_t DefaultAID = 0xE20002; // key 0 all zero
constexpr uint8_t SamEntry = 0x20;

/// A field of the line of tools/crosscheck/golden/desfire_ev2.txt with this op and name.
inline NFC::Bytes golden(const std::string& op, const std::string& name, const std::string& field)
{
    static const std::vector<GoldenCase> cases = readGolden("desfire_ev2.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c.b(field);
    throw std::runtime_error("no golden line " + op + " " + name);
}

inline std::string image(const std::string& name)
{
    const NFC::Bytes b = golden("image", name, "json");
    return std::string(b.begin(), b.end());
}

struct Rig
{
    /// pty: through the TWN4 simulator and the real TWN4 driver, else in process.
    explicit Rig(bool pty = false)
        : Rig(image("ev2reader_card"), image("ev2reader_sam"), golden("key", "ev2reader_host", "key"),
              pty ? PRS::Binary : 0)
    {
    }
    /// The card and SAM of these images, the SAM unlocked with hostKey (entry 0). mode: 0 in
    /// process, else the framing of the TWN4 simulator on a pty.
    Rig(const std::string& cardImage, const std::string& samImage, const NFC::Bytes& hostKey, int mode = 0)
    {
        card = Sim::DESFireEV2Card::fromJson(cardImage);
        samModel = Sim::MifareSamModel::fromJson(samImage);
        core->placeCard(card);
        if (!core->insertSam(0, samModel)) throw std::runtime_error("SAM not inserted");
        if (mode) {
            sim = std::make_unique<Sim::Twn4Simulator>(core, mode);
            if (!sim->start()) throw std::runtime_error("simulator: " + sim->error());
            auto twn4 = std::make_shared<ElatecTWN::Driver>();
            std::string error;
            if (!twn4->open(sim->path(), 115200, &error)) throw std::runtime_error("open: " + error);
            driver = twn4;
        } else {
            driver = std::make_shared<Sim::CoreDriver>(core);
            driver->open("sim", 0, nullptr);
        }
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        NFC::Bytes atr;
        if (!slot->powerOn(&atr)) throw std::runtime_error("SAM power-on failed");
        sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        sam->setDefaultPPS();
        if (sam->lockUnlock(hostKey, 0, 0, false, false) != 0)
            throw std::runtime_error("SAM unlock failed");
        int type = 0;
        NFC::Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 1000)) throw std::runtime_error("no card found");
        tag = std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        clear();
    }
    ~Rig()
    {
        driver->close();
        if (sim) sim->stop();
    }

    /// The command byte of every card exchange since the last clear (AF for a chained frame).
    std::vector<uint8_t> commands() const { return DESFireReaderTesting::cardCommands(*core); }
    size_t count(uint8_t command) const { return DESFireReaderTesting::countCommand(*core, command); }
    /// Card and SAM exchanges, and the bytes both ways, since the last clear.
    struct Traffic
    {
        size_t card = 0, sam = 0, bytes = 0;
    };
    Traffic traffic() const
    {
        Traffic t;
        for (const auto& e : core->log()) {
            if (e.medium == Sim::ReaderCore::Medium::Card) ++t.card;
            else if (e.medium == Sim::ReaderCore::Medium::Sam) ++t.sam;
            else continue;
            t.bytes += e.request.size() + e.answer.size();
        }
        return t;
    }
    void clear() { core->clearLog(); }

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Twn4Testing::PatientProbes probes; // the simulated reader answers through a thread and a pty
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<NFC::Driver> driver;
    std::shared_ptr<Sim::DESFireEV2Card> card;
    std::shared_ptr<Sim::MifareSamModel> samModel;
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<NFC::Tag> tag;
};

} // namespace EV2ReaderTesting

#pragma once
// A DESFire card model in the simulated reader, reached in process (Sim::CoreDriver) or through
// the TWN4 simulator on a pty and the real TWN4 driver, with the card exchanges of the log as
// command bytes: the rig of the DESFire application-reader tests.

#include "nfc/DESFire.h"
#include "nfc/NFCReader.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/Golden.h"
#include "support/LogCapture.h"

#include <syslog.h>
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace DESFireReaderTesting {

/// The line of tools/crosscheck/golden/desfire_cards.txt with this op and name.
inline GoldenCase golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("desfire_cards.txt");
    return findGolden(cases, op, name);
}

/// A hex field of a golden line as text.
inline std::string goldenText(const GoldenCase& c, const std::string& key)
{
    const NFC::Bytes b = c.b(key);
    return std::string(b.begin(), b.end());
}

/// The captured lines up to info level as "<E|W|I> <text>" (exchange traces left out).
inline std::vector<std::string> logged(const LogCapture& capture)
{
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        const int p = line.priority & LOG_PRIMASK;
        if (p > LOG_INFO) continue;
        const char level = p == LOG_ERR ? 'E' : p == LOG_WARNING ? 'W' : p == LOG_INFO ? 'I' : '?';
        out.push_back(std::string(1, level) + " " + LogCapture::stripPrefix(line.text));
    }
    return out;
}

inline bool logged(const LogCapture& capture, const std::string& line)
{
    for (const auto& l : logged(capture))
        if (l == line) return true;
    return false;
}

/// A card or SAM image of the cross-check.
inline std::string image(const std::string& name) { return goldenText(golden("image", name), "json"); }

/// The command byte of every card exchange in the core's log (AF for a chained frame).
inline std::vector<uint8_t> cardCommands(const Sim::ReaderCore& core)
{
    std::vector<uint8_t> out;
    for (const auto& e : core.log())
        if (e.medium == Sim::ReaderCore::Medium::Card && !e.request.empty()) out.push_back(e.request[0]);
    return out;
}

inline size_t countCommand(const Sim::ReaderCore& core, uint8_t command)
{
    size_t n = 0;
    for (uint8_t c : cardCommands(core)) n += c == command;
    return n;
}

struct Rig
{
    /// mode: 0 in process, else the pty simulator's framing mode (PRS::Binary, ...).
    explicit Rig(const std::string& image, int mode = 0)
    {
        model = Sim::DESFireCard::fromJson(image);
        core->placeCard(model);
        if (mode) {
            sim = std::make_unique<Sim::Twn4Simulator>(core, mode);
            EXPECT_TRUE(sim->start()) << sim->error();
            auto twn4 = std::make_shared<ElatecTWN::Driver>();
            std::string error;
            EXPECT_TRUE(twn4->open(sim->path(), 115200, &error)) << error;
            driver = twn4;
        } else {
            EXPECT_TRUE(driver->open("sim", 0, nullptr));
        }
        int type = 0;
        NFC::Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 1000));
        tag = std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }
    ~Rig()
    {
        driver->close();
        if (sim) sim->stop();
    }

    /// The command byte of every card exchange since the last clear (AF for a chained frame).
    std::vector<uint8_t> commands() const { return cardCommands(*core); }
    size_t count(uint8_t command) const { return countCommand(*core, command); }
    void clear() { core->clearLog(); }

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Twn4Testing::PatientProbes probes; // the simulated reader answers through a thread and a pty
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<NFC::Driver> driver = std::make_shared<Sim::CoreDriver>(core);
    std::shared_ptr<Sim::DESFireCard> model;
    std::shared_ptr<NFC::Tag> tag;
};

} // namespace DESFireReaderTesting

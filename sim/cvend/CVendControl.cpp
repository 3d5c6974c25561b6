/*
 * Adds the TCP connection's part to the control commands of T2151Control. The constructor gives
 * the base the extra setting names, and the overrides supply the settings, raw sending, own
 * commands and state. They all work on one shared CVendSimulator.
 */
#include "sim/cvend/CVendControl.h"

namespace Sim {

CVendControl::CVendControl(std::shared_ptr<CVendSimulator> simulator)
    : T2151Control(simulator,
                   {{"appResult", &T2151Terminal::Identity::appUpdateResult},
                    {"sysResult", &T2151Terminal::Identity::sysUpdateResult}},
                   {"silentAfterAccept"}, {"late", "lateMs"}),
      m_sim(std::move(simulator))
{
}

// Reads the value at once but returns the change as a function to be run afterwards, so a wrong
// JSON type throws before the simulator is touched. Without the key, the present value is written
// back.
T2151Control::Apply CVendControl::readLast(const json& j)
{
    const bool silent =
        j.contains("silentAfterAccept") ? j.at("silentAfterAccept").get<bool>() : m_sim->silentAfterAccept();
    return [this, silent] { m_sim->setSilentAfterAccept(silent); };
}

std::string CVendControl::send(const NFC::Bytes& bytes)
{
    return m_sim->sendRaw(bytes) ? std::string() : "no connection";
}

bool CVendControl::handleOwn(const std::string& cmd, const json&, json& answer)
{
    if (cmd == "close") {
        // A failed close still counts as handled: the command was known, and the answer carries
        // the failure.
        if (!m_sim->closeConnection())
            answer = fail("no connection");
    } else if (cmd == "accepts") {
        answer["accepts"] = m_sim->accepts();
    } else {
        return false;
    }
    return true;
}

T2151Control::json CVendControl::terminalState()
{
    // The values come from separate calls, so a state taken while the connection is busy may mix
    // moments that lie slightly apart.
    CVendSimulator& sim = *m_sim;
    T2151Terminal& t = sim.terminal();
    const auto [configText, configNumber] = t.cvendConfig();
    const auto id = t.identity();
    json out{{"address", sim.address()}, {"port", sim.port()}};
    addIdentity(out);
    out["appResult"] = id.appUpdateResult;
    out["sysResult"] = id.sysUpdateResult;
    out["configText"] = configText;
    out["configNumber"] = configNumber;
    addSettings(out);
    out["silentAfterAccept"] = sim.silentAfterAccept();
    out["pendingAnswers"] = t.pendingFaults();
    out["connected"] = sim.connected();
    out["accepts"] = sim.accepts();
    out["commands"] = sim.commands();
    out["dropped"] = sim.dropped();
    out["transfers"] = sim.transfers();
    out["filesReceived"] = sim.filesReceived();
    out["transferring"] = sim.transferring();
    out["store"] = sim.store();
    return out;
}

} // namespace Sim

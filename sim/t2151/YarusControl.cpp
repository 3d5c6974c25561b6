/*
 * Connects the shared control layer to one serial simulator: it checks a requested line speed,
 * puts raw bytes on the line and gathers the state into JSON.
 */
#include "sim/t2151/YarusControl.h"

#include <stdexcept>

namespace Sim {

// The base is initialised first and gets a copy of the pointer; only then is the parameter moved
// into the member.
YarusControl::YarusControl(std::shared_ptr<YarusSimulator> simulator)
    : T2151Control(simulator, {}, {"baud"}, {"late"}), m_sim(std::move(simulator))
{
}

// Bad speeds throw here, before anything changes; a good one comes back as a deferred action, and
// an empty result means there is nothing to apply.
T2151Control::Apply YarusControl::readFirst(const json& j)
{
    if (!j.contains("baud"))
        return {};
    const int baud = number(j, "baud", 4000000);
    if (!T2151Terminal::supportedBaud(baud))
        throw std::invalid_argument("baud " + std::to_string(baud) + " is not a speed the terminal takes");
    // A pseudo-terminal has no such speed: a terminal there would never be heard.
    if (baud == 14400)
        throw std::invalid_argument("baud 14400 cannot be carried by a pseudo-terminal");
    if (!baud)
        return {};
    // The action captures this, so it must not run after the control is gone.
    return [this, baud] { m_sim->terminal().setBaudrate(baud); };
}

// An empty string means the bytes were handed over; otherwise the text gives the reason.
std::string YarusControl::send(const NFC::Bytes& bytes)
{
    if (m_sim->core()->unplugged() || m_sim->devicePath().empty())
        return "the terminal has no line";
    m_sim->sendRaw(bytes);
    return {};
}

T2151Control::json YarusControl::terminalState()
{
    YarusSimulator& sim = *m_sim;
    T2151Terminal& t = sim.terminal();
    json out{{"baud", t.baudrate()}, {"lineSpeed", sim.lineSpeed()}, {"option", t.option()}};
    addIdentity(out);
    addSettings(out);
    // Counts the armed faults still waiting for a reply.
    out["pendingAnswers"] = t.pendingFaults();
    out["commands"] = sim.commands();
    out["dropped"] = sim.dropped();
    out["wrongSpeed"] = sim.wrongSpeed();
    out["transfers"] = sim.transfers();
    out["filesReceived"] = sim.filesReceived();
    out["transferring"] = sim.transferring();
    out["store"] = sim.store();
    out["device"] = sim.devicePath();
    return out;
}

} // namespace Sim

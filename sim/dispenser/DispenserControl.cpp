/*
 * Turns one line of JSON into one action on the simulated dispenser and one line of JSON in
 * return. handle() parses the line, picks a branch by its "cmd" and calls the simulator for the
 * line side (pacing, plug, log) or its model for the device side (level, sensors, card, faults). A
 * refusal or an exception comes back as ok false with an error text. No lock is taken here: the
 * simulator and the model lock inside their own calls, so a command made of several calls is not
 * one atomic step.
 */
#include "sim/dispenser/DispenserControl.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Sim {

namespace {

using json = nlohmann::ordered_json;
using Model = Els10091Model;

json fail(const std::string& error) { return json { { "ok", false }, { "error", error } }; }

// The high nibble comes first and there are no separators: 02 1F becomes "021F".
std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// A command byte given as a one-character text ("I") or as a number (73).
int byteOf(const json& j, const char* what)
{
    // The text is taken as a character, not as digits: "5" is byte 53, while the number 5 is byte
    // 5. Going through unsigned char keeps a byte above 7F from turning negative, which in a fault
    // would mean any command.
    if (j.is_string() && j.get<std::string>().size() == 1)
        return static_cast<unsigned char>(j.get<std::string>()[0]);
    if (j.is_number_integer() && j.get<int>() >= 0 && j.get<int>() <= 255)
        return j.get<int>();
    throw std::invalid_argument(std::string(what) + " must be one character or a byte value");
}

// The getters lock one by one, so fields may come from slightly different moments while the line
// is in use.
json state(Els10091Simulator& sim)
{
    Model& m = sim.model();
    json sensors = json::array();
    for (bool s : m.sensors())
        sensors.push_back(s);
    json line = nullptr;
    Els10091Simulator::LineSettings ls;
    if (sim.lineSettings(ls))
        line = json { { "baud", ls.baud }, { "dataBits", ls.dataBits }, { "parity", ls.parity },
            { "stopBits", ls.stopBits }, { "raw", ls.raw }, { "flowControl", ls.flowControl } };
    return json { { "level", Model::levelName(m.level()) }, { "sensors", sensors }, { "jam", m.jammed() },
        { "card", Model::cardName(m.card()) }, { "firmware", m.firmware() }, { "pacing", sim.pacing() },
        { "unplugged", sim.unplugged() }, { "pendingFaults", m.pendingFaults() },
        { "replyPending", m.replyPending() }, { "device", sim.devicePath() }, { "line", line },
        { "commandFrames", sim.commandFrames() }, { "polls", sim.polls() } };
}

// Works on a copy of the log, so the simulator's thread can go on adding entries meanwhile.
json logOf(const Els10091Simulator& sim)
{
    json entries = json::array();
    for (const auto& e : sim.log()) {
        json j { { "seq", e.seq }, { "kind", e.kind }, { "frame", hex(e.frame) } };
        if (e.kind == "command") {
            j["command"] = std::string(1, static_cast<char>(e.command));
            j["lrcOk"] = e.lrcOk;
        }
        j["answered"] = e.answered;
        j["answer"] = hex(e.answer);
        entries.push_back(j);
    }
    return entries;
}

} // namespace

DispenserControl::DispenserControl(std::shared_ptr<Els10091Simulator> simulator)
    : m_sim(std::move(simulator))
{
}

std::string DispenserControl::handle(const std::string& line)
{
    try {
        const json j = json::parse(line);
        if (!j.is_object())
            throw std::invalid_argument("a command is a JSON object");
        // A missing cmd reads as empty text and ends in the unknown-command answer; a cmd that is
        // not a string throws.
        const std::string cmd = j.value("cmd", "");
        Els10091Simulator& sim = *m_sim;
        Model& model = sim.model();
        json answer { { "ok", true } };
        // The keys are applied in the order below, each as soon as it is checked: with a good
        // level and a bad card, the level is already set when the error goes out.
        if (cmd == "set") {
            if (j.contains("level")) {
                Model::Level level;
                if (!Model::levelFromName(j.at("level").get<std::string>(), level))
                    return fail("level must be full, normal, reserve, empty or missing").dump();
                model.setLevel(level);
            }
            if (j.contains("sensors")) {
                const auto& s = j.at("sensors");
                if (!s.is_array() || s.size() != 6)
                    return fail("sensors must be an array of six booleans").dump();
                // Filled completely before the model sees it, so an entry that is not a boolean
                // throws with the old sensors still in place.
                std::array<bool, 6> sensors {};
                for (size_t i = 0; i < 6; ++i)
                    sensors[i] = s.at(i).get<bool>();
                model.setSensors(sensors);
            }
            if (j.contains("jam"))
                model.setJammed(j.at("jam").get<bool>());
            if (j.contains("card")) {
                Model::CardAt at;
                if (!Model::cardFromName(j.at("card").get<std::string>(), at))
                    return fail("card must be none, antenna or mouth").dump();
                model.setCard(at);
            }
            if (j.contains("firmware"))
                model.setFirmware(j.at("firmware").get<std::string>());
            if (j.contains("pacing"))
                sim.setPacing(j.at("pacing").get<bool>());
        } else if (cmd == "fault") {
            // Armed only after all the checks, so a refused fault leaves the model unchanged.
            Model::Fault f;
            const std::string kind = j.value("kind", "");
            if (!Model::faultKind(kind, f.kind))
                return fail("unknown fault \"" + kind + "\"").dump();
            if (j.contains("command"))
                f.command = byteOf(j.at("command"), "command");
            f.sticky = j.value("sticky", false);
            // A reply command may be given as a character, like the command itself; the other
            // kinds take a plain number.
            if (j.contains("value"))
                f.value = f.kind == Model::Fault::ReplyCommand ? byteOf(j.at("value"), "value") : j.at("value").get<int>();
            f.text = j.value("text", "");
            // The text becomes c0 c1 c2 of the reply, so "020" reports outcome 2.
            if ((f.kind == Model::Fault::Code && f.text.size() != 3))
                return fail("a code is three characters").dump();
            // This kind has no default: -1 would go out as byte FF.
            if (f.kind == Model::Fault::ReplyCommand && f.value < 0)
                return fail("replyCommand needs a value").dump();
            model.arm(f);
        } else if (cmd == "clearFaults") {
            model.clearFaults();
        } else if (cmd == "unplug") {
            sim.unplug();
        } else if (cmd == "plug") {
            sim.plug();
        } else if (cmd == "state") {
            answer["state"] = state(sim);
        } else if (cmd == "log") {
            answer["entries"] = logOf(sim);
            answer["counters"] = json { { "commandFrames", sim.commandFrames() }, { "polls", sim.polls() } };
        } else if (cmd == "clearLog") {
            sim.clearLog();
        } else if (cmd == "quit") {
            requestQuit();
        } else {
            return fail("unknown command \"" + cmd + "\"").dump();
        }
        return answer.dump();
    } catch (const std::exception& e) {
        return fail(e.what()).dump();
    }
}

} // namespace Sim

/*
 * Runs a simulated reader from text: each command is one JSON object, and the answer is one JSON
 * object whose "ok" tells success. The command name picks a branch that converts the arguments
 * with the helpers below, checks them and then calls the simulator. Commands and fault kinds
 * without a branch here go unchanged to the inner reader control, which works on the same
 * simulator's core; set, state, log and clearLog combine both. Malformed input surfaces as an
 * exception inside the helpers and is turned into an error answer in one place, so helpers need no
 * error return.
 */
#include "sim/monet/MonetControl.h"

#include "String.h"
#include "sim/twn4/ModelFactory.h"

#include <nlohmann/json.hpp>

namespace Sim {

namespace {

using json = nlohmann::ordered_json;
using Bytes = MonetSimulator::Bytes;

json fail(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

// A missing key gives no bytes, so callers that need a length check it themselves. A present value
// must be a string; JSON null throws.
Bytes hexBytes(const json& j, const char* key)
{
    if (!j.contains(key))
        return {};
    const std::string text = j.at(key).get<std::string>();
    // Checked before conversion: "0A1" is refused for its odd length and "0x" for the letter x,
    // while "0a1B" gives the two bytes 0A 1B.
    if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument(std::string("\"") + key + "\" is not hexadecimal text");
    return String::fromHex(text);
}

uint8_t byteOf(const json& j, const char* key)
{
    // Read as an int first so that 256 or -1 is refused rather than wrapped by the cast. A missing
    // key counts as 0.
    const int v = j.value(key, 0);
    if (v < 0 || v > 255)
        throw std::invalid_argument(std::string("\"") + key + "\" must be 0 to 255");
    return static_cast<uint8_t>(v);
}

// Accepts two notations. An object such as {"A":"1"} keeps its written order, because the json
// alias is the ordered kind, but holds a key once; the list [["A","1"],["A","2"]] can repeat an
// id. Null gives no fields.
MonetSimulator::Fields fieldsOf(const json& j)
{
    MonetSimulator::Fields out;
    // Both notations pass through here, so the one-character id and the string value are enforced
    // alike; a number as value throws.
    const auto add = [&](const std::string& id, const json& value) {
        if (id.size() != 1)
            throw std::invalid_argument("a field id is one character");
        out.emplace_back(id[0], value.get<std::string>());
    };
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            add(it.key(), it.value());
    } else if (j.is_array()) {
        for (const auto& pair : j) {
            if (!pair.is_array() || pair.size() != 2)
                throw std::invalid_argument("a field is [id, value]");
            add(pair[0].get<std::string>(), pair[1]);
        }
    } else if (!j.is_null()) {
        throw std::invalid_argument("fields are an object or a list of [id, value]");
    }
    return out;
}

// An absent member keeps its default: no delay and type 1. The body is taken as literal text, not
// as hexadecimal.
MonetSimulator::Datagram datagramOf(const json& j)
{
    MonetSimulator::Datagram d;
    d.delayMs = j.value("delayMs", 0);
    d.type = j.value("type", 1);
    if (j.contains("fields"))
        d.fields = fieldsOf(j.at("fields"));
    if (j.contains("subFields"))
        d.subFields = fieldsOf(j.at("subFields"));
    if (j.contains("body"))
        d.body = j.at("body").get<std::string>();
    return d;
}

// Writes the fault when the name matches and leaves it untouched otherwise, so the caller may read
// it after a true result and not after a false one.
bool udpFault(const std::string& name, MonetSimulator::Fault& fault)
{
    static const std::pair<const char*, MonetSimulator::Fault> names[] = {
        {"foreign", MonetSimulator::Fault::Foreign},
        {"short37", MonetSimulator::Fault::Short37},
        {"short38", MonetSimulator::Fault::Short38},
        {"malformedBody", MonetSimulator::Fault::MalformedBody},
    };
    for (const auto& [n, f] : names)
        if (name == n) {
            fault = f;
            return true;
        }
    return false;
}

json fieldsJson(const MonetSimulator::Fields& fields)
{
    // Starts as an array so that an empty list is logged as [] and not null. Pairs, unlike object
    // keys, preserve repeated ids and their order.
    json out = json::array();
    for (const auto& [id, value] : fields)
        out.push_back({std::string(1, id), value});
    return out;
}

// A negative setting is reported as null, which keeps it apart from a real 0.
json settingJson(int value) { return value < 0 ? json(nullptr) : json(value); }

} // namespace

// The reader control is built from the member because the parameter has been moved from by then.
// This needs a non-null simulator and m_sim declared before m_reader, since members are
// initialised in declaration order.
MonetControl::MonetControl(std::shared_ptr<MonetSimulator> sim) : m_sim(std::move(sim)), m_reader(m_sim->core()) { }

std::string MonetControl::handle(const std::string& line)
{
    json answer;
    try {
        json j = json::parse(line);
        if (!j.is_object())
            throw std::invalid_argument("a command is a JSON object");
        const std::string cmd = j.value("cmd", "");
        MonetSimulator& sim = *m_sim;
        // Branches add to this success answer or return early with a failure.
        answer = json{{"ok", true}};
        if (cmd == "place") {
            std::string error;
            auto card = ModelFactory::card(j.at("card").dump(), error);
            if (!card)
                return fail(error).dump();
            // Left without a value when the command has no "kind", which the simulator can tell
            // apart from three given bytes.
            std::optional<Bytes> kind;
            if (j.contains("kind")) {
                kind = hexBytes(j, "kind");
                if (kind->size() != 3)
                    return fail("\"kind\" is three bytes: X Y Z").dump();
            }
            sim.placeCard(card, kind);
        } else if (cmd == "tapEmv") {
            MonetSimulator::EmvTap tap;
            tap.token = hexBytes(j, "token");
            tap.a = byteOf(j, "a");
            tap.b = byteOf(j, "b");
            tap.uid = j.value("uid", "");
            tap.brand = j.value("brand", "");
            tap.pan = j.value("pan", "");
            tap.delayMs = j.value("delayMs", 0);
            // "state" and "frame" are read in the branches that use them, so a bad value there
            // goes unnoticed with another "then".
            const std::string then = j.value("then", "tapResult");
            if (then == "tapResult") {
                tap.then = MonetSimulator::EmvTap::Then::TapResult;
            } else if (then == "displayState") {
                tap.then = MonetSimulator::EmvTap::Then::DisplayState;
                tap.state = byteOf(j, "state");
            } else if (then == "nothing") {
                tap.then = MonetSimulator::EmvTap::Then::Nothing;
            } else if (then == "frame") {
                tap.then = MonetSimulator::EmvTap::Then::Frame;
                tap.frame = hexBytes(j, "frame");
            } else {
                return fail("\"then\" is tapResult, displayState, nothing or frame").dump();
            }
            if (!sim.tapEmv(tap))
                return fail("no host on the side channel").dump();
        } else if (cmd == "notify") {
            if (!sim.notify(hexBytes(j, "frame"), j.value("delayMs", 0)))
                return fail("no host on the side channel").dump();
        } else if (cmd == "set") {
            // Settings are applied one by one as they are read. If a later one throws, the earlier
            // ones stay in force although the answer is an error.
            if (j.contains("version"))
                sim.setVersion(j.at("version").get<std::string>());
            if (j.contains("terminalId"))
                sim.setTerminalId(j.at("terminalId").get<std::string>());
            if (j.contains("tapMode"))
                sim.setTapMode(j.at("tapMode").get<bool>());
            // Null is tested first because it clears the override, whereas hexBytes would throw on
            // it.
            if (j.contains("aidResults")) {
                if (j.at("aidResults").is_null())
                    sim.side().setAidResults(std::nullopt);
                else
                    sim.side().setAidResults(hexBytes(j, "aidResults"));
            }
            if (j.contains("callParams")) {
                // A list of answers, one per coming CallParams request; each a list of datagrams.
                for (const auto& request : j.at("callParams")) {
                    // [[d1, d2], [d3]] makes two script calls: the first answer holds two
                    // datagrams, the second holds one.
                    std::vector<MonetSimulator::Datagram> datagrams;
                    for (const auto& d : request)
                        datagrams.push_back(datagramOf(d));
                    sim.script(0x90, std::move(datagrams));
                }
            }
            // The reader's own settings (latency, LEDs, ...) go to the core.
            for (const char* own : {"version", "terminalId", "tapMode", "aidResults", "callParams"})
                j.erase(own);
            // "cmd" itself remains after the erasing, so a size of 1 means nothing is left for the
            // reader. With "tapMode" and one reader setting the size is 2, and the reduced command
            // is forwarded.
            if (j.size() > 1) {
                // A refusal by the reader is returned as it stands; its success is dropped in
                // favour of the common answer.
                const json r = json::parse(m_reader.handle(j.dump()));
                if (!r.value("ok", false))
                    return r.dump();
            }
        } else if (cmd == "silent") {
            const std::string channel = j.value("channel", "all");
            // With neither argument given, the command silences all channels; "on": false lifts
            // it.
            const bool on = j.value("on", true);
            if (channel == "all")
                sim.setSilent(on);
            else if (channel == "b")
                sim.setSilent(MonetSimulator::Channel::B, on);
            else if (channel == "n")
                sim.setSilent(MonetSimulator::Channel::N, on);
            else if (channel == "s")
                sim.setSilent(MonetSimulator::Channel::S, on);
            else
                return fail("\"channel\" is b, n, s or all").dump();
        } else if (cmd == "fault") {
            const std::string kind = j.value("kind", "");
            MonetSimulator::Fault udp;
            MonetSimulator::SideFault side;
            // Names are tried as a datagram fault, then as a side-channel fault, and what neither
            // knows falls to the reader. A name added to an earlier group therefore hides the same
            // name in a later one.
            if (udpFault(kind, udp)) {
                sim.armFault(udp);
            } else if (MonetSimulator::sideFaultKind(kind, side.kind)) {
                // The kind is already filled in by the lookup. The delay defaults to -1 here, not
                // 0 as in the other commands, so an omitted delay stays distinguishable from an
                // immediate one.
                side.value = j.value("value", 0);
                side.bytes = hexBytes(j, "frame");
                side.delayMs = j.value("delayMs", -1);
                // Checked before arming, so a refused Stale fault leaves nothing pending.
                if (side.kind == MonetSimulator::SideFault::Kind::Stale && !sim.connected())
                    return fail("no host on the side channel").dump();
                sim.armSideFault(side);
            } else {
                return m_reader.handle(line);
            }
        } else if (cmd == "state") {
            const auto s = sim.side().settings();
            // JSON object keys are text, hence the slot number is converted; without entries the
            // result is {} rather than null.
            json clock = json::object();
            for (const auto& [slot, bytes] : s.samClock)
                clock[std::to_string(slot)] = String::toHex(bytes);
            const auto trips = sim.tripTexts();
            // The reader's own state is nested under "reader". Its "state" member is required: if
            // absent, the whole command ends as an error.
            answer["state"] = {
                {"tapMode", sim.tapMode()},
                {"connected", sim.connected()},
                {"terminalId", sim.terminalId()},
                {"aids", s.aids},
                {"leds", settingJson(s.leds)},
                {"uiConfig", settingJson(s.uiConfig)},
                {"passThrough", settingJson(s.passThrough)},
                {"passBackTimeout", s.passBackTimeoutSet ? json(String::toHex(s.passBackTimeout)) : json(nullptr)},
                {"nonEmvCardOver", settingJson(s.nonEmvCardOver)},
                {"nonEmvCardOverCount", s.nonEmvCardOverCount},
                {"samClock", clock},
                {"trips", trips.size()},
                {"lastTrip", trips.empty() ? json(nullptr) : json(trips.back())},
                {"acknowledgements", sim.acknowledgements()},
                {"silent",
                 {{"b", sim.silent(MonetSimulator::Channel::B)},
                  {"n", sim.silent(MonetSimulator::Channel::N)},
                  {"s", sim.silent(MonetSimulator::Channel::S)}}},
                {"pendingSideFaults", sim.pendingSideFaults()},
                {"reader", json::parse(m_reader.handle(R"({"cmd":"state"})")).at("state")}};
        } else if (cmd == "log") {
            // Requests are listed first and sent datagrams after them, so positions in the array
            // do not show how the two directions interleaved. A request with a zero protocol byte
            // gets the channel "?".
            json datagrams = json::array();
            for (const auto& r : sim.requests())
                datagrams.push_back({{"dir", "in"},
                                     {"channel", std::string(1, r.protocol ? r.protocol : '?')},
                                     {"command", r.command},
                                     {"type", r.type},
                                     {"fields", fieldsJson(r.fields)},
                                     {"subFields", fieldsJson(r.subFields)},
                                     {"raw", r.raw}});
            for (const auto& [channel, raw] : sim.sentDatagrams())
                datagrams.push_back({{"dir", "out"}, {"channel", std::string(1, channel)}, {"raw", raw}});
            json frames = json::array();
            for (const auto& f : sim.sideFrames()) {
                json e{{"dir", f.fromHost ? "in" : "out"}, {"body", String::toHex(f.body)}};
                if (!f.note.empty())
                    e["note"] = f.note;
                frames.push_back(std::move(e));
            }
            // The reader's log stays separate as "exchanges", its "entries" copied unchanged.
            const json reader = json::parse(m_reader.handle(R"({"cmd":"log"})"));
            answer["datagrams"] = datagrams;
            answer["frames"] = frames;
            answer["exchanges"] = reader.at("entries");
        } else if (cmd == "clearLog") {
            // Clears the sources that "log" reads, on both the simulator and the reader; the
            // reader's answer is not examined.
            sim.clearRequests();
            sim.clearSideFrames();
            m_reader.handle(R"({"cmd":"clearLog"})");
        } else if (cmd == "quit") {
            // Control still reaches the normal return, so the sender gets its answer to the quit
            // command.
            requestQuit();
        } else {
            // remove, insertSam, removeSam, clearFaults, dump, unplug/plug: the reader's own.
            return m_reader.handle(line);
        }
    } catch (const std::exception& e) {
        // Catches JSON syntax errors, missing required keys, wrong types and the helpers' own
        // checks. The partly built answer is discarded, but changes already made to the simulator
        // are not undone.
        return fail(e.what()).dump();
    }
    return answer.dump();
}

} // namespace Sim

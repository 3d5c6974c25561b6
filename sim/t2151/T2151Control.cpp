/*
 * Turns one line of JSON into one line of JSON: handle() parses a command, works on the terminal
 * or the link, and hands what neither it nor the derived control knows to the reader core's own
 * control. An exception on the way ends in one catch and becomes an answer with "ok" false. `set`
 * and `answer` both gather all they need before they touch the terminal, so new fields must be
 * read ahead of that point. `state` and `log` start from the core's answer and add the terminal's
 * part to it. The derived control joins in through readFirst(), readLast(), send(), handleOwn()
 * and terminalState().
 */
#include "sim/t2151/T2151Control.h"

#include "String.h"
#include "nfc/NFCCrypto.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Sim {

namespace {

using json = nlohmann::ordered_json;
using Fault = T2151Terminal::Fault;

NFC::Bytes hexField(const json& j, const char* name)
{
    // A field that is absent or no string throws here, outside the try, and keeps the JSON
    // library's own message; only a failed conversion gets the message that names the field.
    const std::string text = j.at(name).get<std::string>();
    try {
        return String::fromHex(text);
    } catch (const std::exception&) {
        throw std::invalid_argument(std::string(name) + " is not hexadecimal");
    }
}

// The reply elements of an `answer` command: [tag, "HEX"] pairs.
NFC::Bytes replyPayload(const json& elements)
{
    if (!elements.is_array())
        throw std::invalid_argument("elements is a list of [tag, \"HEX\"] pairs");
    TlvElements list;
    for (const json& e : elements) {
        // The order of the tests matters: the size must be known before e[0] and e[1] are indexed,
        // and the type before get<int>(). [21, "9000"] passes, while [256, "00"] and [-1, "00"]
        // are refused.
        if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || !e[1].is_string() || e[0].get<int>() > 255)
            throw std::invalid_argument("elements is a list of [tag, \"HEX\"] pairs");
        NFC::Bytes value;
        try {
            value = String::fromHex(e[1].get<std::string>());
        } catch (const std::exception&) {
            throw std::invalid_argument("element value is not hexadecimal");
        }
        list.push_back(TlvElement{e[0].get<int>(), std::move(value)});
    }
    // The payload only: finish() puts the frame around it when the fault is used, as it does for a
    // reply of the terminal's own.
    return T2151Wire::encode(list);
}

json frames(const T2151Terminal& t)
{
    json out = json::array();
    // log() returns a copy taken under the terminal's lock, so the loop runs without holding up
    // commands. "reply" is what the terminal made, "sent" what was left of it after the faults.
    for (const auto& e : t.log())
        out.push_back({{"seq", e.seq},
                       {"code", e.code},
                       {"request", String::toHex(e.request)},
                       {"reply", String::toHex(e.reply)},
                       {"sent", String::toHex(e.sent)},
                       {"answered", e.answered},
                       {"faults", e.faults}});
    return out;
}

// Lists the regular files directly in dir by name, size and SHA-256; subfolders are not entered.
// An empty name, or one that is no folder, gives an empty list and not an error, since there may
// be no store before the first transfer.
json files(const std::string& dir)
{
    namespace fs = std::filesystem;
    json out = json::array();
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec))
        return out;
    std::vector<fs::path> paths;
    // The error_code forms report trouble by ending the loop or returning false, where the plain
    // ones would throw and turn the command into a failure.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file(ec))
            paths.push_back(entry.path());
    // A directory iterator has no fixed order; sorting makes the answer the same from one call to
    // the next.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // The size and the hash come from this one read, so they agree even if the file grows in
        // the meantime.
        const std::string data = content.str();
        out.push_back({{"name", p.filename().string()},
                       {"size", data.size()},
                       {"sha256", String::toHex(NFC::Crypto::sha256(data))}});
    }
    return out;
}

// The core's answer as JSON, for commands whose answer the terminal adds to.
json coreAnswer(Control& core, const char* cmd) { return json::parse(core.handle(json{{"cmd", cmd}}.dump())); }

} // namespace

// The simulator parameter is moved from first, so the core is fetched through m_sim; this relies
// on m_sim being declared before m_core. lateKeys needs at least one name, because handle() uses
// its last one in an error text.
T2151Control::T2151Control(std::shared_ptr<T2151Simulator> simulator, std::vector<IdentityText> identityTexts,
                           std::vector<std::string> ownSettings, std::vector<std::string> lateKeys)
    : m_sim(std::move(simulator)),
      m_core(m_sim->core()),
      m_identityTexts(std::move(identityTexts)),
      m_ownSettings(std::move(ownSettings)),
      m_lateKeys(std::move(lateKeys))
{
}

json T2151Control::fail(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

int T2151Control::number(const json& j, const char* name, int max)
{
    const json& v = j.at(name);
    // Compared as 64 bits before it is narrowed: 4294967296 is refused and does not wrap to 0. A
    // negative, fractional or quoted value fails the type test. A missing field throws from at(),
    // so callers test contains() first.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > static_cast<uint64_t>(max))
        throw std::invalid_argument(std::string(name) + " is a whole number from 0 to " + std::to_string(max));
    return v.get<int>();
}

void T2151Control::addIdentity(json& state) const
{
    // One copy serves all five fields, so they belong to the same identity even if another thread
    // sets a new one meanwhile.
    const auto id = m_sim->terminal().identity();
    state["manufacturer"] = id.manufacturer;
    state["model"] = id.model;
    state["firmware"] = id.firmware;
    state["count"] = id.count;
    state["ledCount"] = id.ledCount;
}

void T2151Control::addSettings(json& state) const
{
    T2151Terminal& t = m_sim->terminal();
    const auto [result, reboot] = t.firmwareResultSetting();
    state["hardwareStatus"] = t.hardwareStatus();
    state["leds"] = t.leds();
    state["beeps"] = t.beeps();
    state["reboots"] = t.reboots();
    state["firmwareResult"] = result;
    // A negative flag means the result frame has no reboot element. It is shown as "none", the
    // same word `set` takes, so a value read here can be sent back.
    state["rebootFlag"] = reboot < 0 ? json("none") : json(reboot);
    state["breakTransfer"] = m_sim->transferBreaks();
}

std::string T2151Control::handle(const std::string& line)
{
    // Branches with a complete reply of their own return early; the others add to this object or
    // leave it as it is.
    json answer{{"ok", true}};
    try {
        const json j = json::parse(line);
        if (!j.is_object())
            throw std::invalid_argument("a command is a JSON object");
        // A missing cmd becomes "", which matches no branch below and so travels on to handleOwn()
        // and the core.
        const std::string cmd = j.value("cmd", "");
        T2151Simulator& sim = *m_sim;
        T2151Terminal& terminal = sim.terminal();
        if (cmd == "set") {
            // A name added here must also be read below, or it would be accepted and ignored.
            // Names outside this list, m_identityTexts and m_ownSettings are refused, so a typing
            // error such as "modle" is reported.
            static const char* const known[] = {"manufacturer", "model", "firmware", "count", "ledCount",
                "hardwareStatus", "rebootFlag", "firmwareResult", "breakTransfer", "latency"};
            for (const auto& [key, value] : j.items())
                if (key != "cmd" &&
                    std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) ==
                        std::end(known) &&
                    std::none_of(m_identityTexts.begin(), m_identityTexts.end(),
                                 [&](const IdentityText& t) { return key == t.name; }) &&
                    std::find(m_ownSettings.begin(), m_ownSettings.end(), key) == m_ownSettings.end())
                    return fail("set knows no \"" + key + "\"").dump();
            // Everything is read before anything changes: a bad field changes nothing.
            const Apply first = readFirst(j);
            // Starts from the present identity, so fields the command leaves out keep their values
            // when the whole struct is written back.
            auto id = terminal.identity();
            std::vector<IdentityText> texts{{"manufacturer", &T2151Terminal::Identity::manufacturer},
                                            {"model", &T2151Terminal::Identity::model},
                                            {"firmware", &T2151Terminal::Identity::firmware}};
            // The order of this list decides which of several bad texts is named in the error: the
            // shared three come first, then the simulator's own.
            texts.insert(texts.end(), m_identityTexts.begin(), m_identityTexts.end());
            for (const IdentityText& t : texts)
                if (j.contains(t.name))
                    id.*t.field = j.at(t.name).get<std::string>();
            if (j.contains("count"))
                id.count = number(j, "count", 255);
            if (j.contains("ledCount"))
                id.ledCount = number(j, "ledCount", 255);
            // -1 stands for "not given"; number() returns 0 to 255 here, so the two cannot be
            // confused.
            const int hardware = j.contains("hardwareStatus") ? number(j, "hardwareStatus", 255) : -1;
            // Both values are set in one call later, so the one the command does not mention has
            // to be carried over.
            auto [result, reboot] = terminal.firmwareResultSetting();
            if (j.contains("firmwareResult"))
                result = number(j, "firmwareResult", 255);
            if (j.contains("rebootFlag")) {
                const json& r = j.at("rebootFlag");
                if (r == "none")
                    reboot = -1;
                else if (r == 0 || r == 1)
                    reboot = r.get<int>();
                else
                    return fail("rebootFlag is \"none\", 0 or 1").dump();
            }
            const bool breaks = j.contains("breakTransfer") ? j.at("breakTransfer").get<bool>() : sim.transferBreaks();
            const Apply last = readLast(j);
            if (j.contains("latency")) {
                // The core both checks and applies the latency, so this comes after the last check
                // and before the first change to the terminal: a refusal returns with the terminal
                // untouched.
                const json reply = json::parse(m_core.handle(json{{"cmd", "set"}, {"latency", j.at("latency")}}.dump()));
                if (!reply.value("ok", false))
                    return reply.dump();
            }
            // The default hooks return an empty function, and calling one of those would throw.
            if (first)
                first();
            terminal.setIdentity(id);
            if (hardware >= 0)
                terminal.setHardwareStatus(hardware);
            terminal.setFirmwareResult(result, reboot);
            sim.breakTransfer(breaks);
            if (last)
                last();
        } else if (cmd == "answer") {
            // Without a code the fault gets -1, which arm() matches with any command.
            const int code = j.value("code", -1);
            if (code < -1 || code > 255)
                return fail("code is a command code, 0 to 255").dump();
            const bool sticky = j.value("sticky", false);
            // One command may ask for several faults. They share code and sticky, and arm() merges
            // them: badCrc together with noise sends the noise bytes and then a frame with a wrong
            // end.
            std::vector<Fault> faults;
            if (j.contains("elements"))
                faults.emplace_back(Fault::Kind::Reply, code, replyPayload(j.at("elements")), 0, sticky);
            if (j.value("badCrc", false))
                faults.emplace_back(Fault::Kind::BadCrc, code, NFC::Bytes{}, 0, sticky);
            // A cut longer than the frame is allowed; finish() limits it to the frame's length.
            if (j.contains("cut"))
                faults.emplace_back(Fault::Kind::Cut, code, NFC::Bytes{}, number(j, "cut", 0xFFFF), sticky);
            // noise: the bytes, or true for the default byte.
            if (j.contains("noise") && (j.at("noise").is_string() || j.at("noise").get<bool>()))
                faults.emplace_back(Fault::Kind::Noise, code,
                    j.at("noise").is_string() ? hexField(j, "noise") : NFC::Bytes{}, 0, sticky);
            // The reply goes out that late, after the host may have stopped waiting.
            for (const std::string& late : m_lateKeys)
                if (j.contains(late))
                    faults.emplace_back(Fault::Kind::Late, code, NFC::Bytes{}, number(j, late.c_str(), 600000), sticky);
            if (j.value("silent", false))
                faults.emplace_back(Fault::Kind::Silence, code, NFC::Bytes{}, 0, sticky);
            // Reached also by {"cmd":"answer","silent":false}, which names a fault but asks for
            // none.
            if (faults.empty())
                return fail("answer wants elements, badCrc, cut, noise, " + m_lateKeys.back() + " or silent").dump();
            for (const Fault& f : faults)
                terminal.injectFault(f);
        } else if (cmd == "send") {
            const NFC::Bytes bytes = hexField(j, "hex");
            const std::string error = send(bytes);
            if (!error.empty())
                return fail(error).dump();
        } else if (cmd == "files") {
            answer["store"] = sim.store();
            answer["files"] = files(sim.store());
        } else if (cmd == "state") {
            json reply = coreAnswer(m_core, "state");
            // The TWN4's own identity and settings mean nothing here.
            for (const char* twn4 : {"version", "deviceUID", "usbType", "leds", "tagTypes", "lineEndSplit"})
                reply["state"].erase(twn4);
            reply["state"]["terminal"] = terminalState();
            return reply.dump();
        } else if (cmd == "log") {
            json reply = coreAnswer(m_core, "log");
            reply["frames"] = frames(terminal);
            return reply.dump();
        } else if (cmd == "clearLog") {
            // The terminal's half is cleared here, then the same line goes to the core, whose
            // answer becomes the reply.
            terminal.clearLog();
            return m_core.handle(line);
        } else if (cmd == "clearFaults") {
            terminal.clearFaults();
            return m_core.handle(line);
        } else if (cmd == "quit") {
            requestQuit();
        } else if (!handleOwn(cmd, j, answer)) {
            // The line is passed on as it came, so the core's control also gives the answer for a
            // command nobody knows.
            return m_core.handle(line);
        }
    } catch (const std::exception& e) {
        // Text that is not JSON ends here too, so the sender gets an answer to a broken line as
        // well.
        return fail(e.what()).dump();
    }
    return answer.dump();
}

} // namespace Sim

/*
 * Turns a line of JSON into calls on the reader core and returns a line of JSON. handle() picks
 * the branch by cmd and starts from an ok answer, to which state, log and dump add their results.
 * Failed checks and standard exceptions, such as those from parsing, a missing key or a helper,
 * become an answer with ok false and an error text instead of reaching the caller. No lock is
 * taken here, so a command that makes several core calls is not one atomic step.
 */
#include "sim/twn4/Control.h"

#include "String.h"
#include "sim/twn4/ModelFactory.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace Sim {

namespace {

using json = nlohmann::ordered_json;

json fail(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

// Model dumps are JSON text, and parsing nests them in the answer as objects instead of quoted
// strings: the text {} becomes an empty object. Text that does not parse is passed on as a string,
// and empty text becomes null.
json parsedOrText(const std::string& text)
{
    if (text.empty())
        return nullptr;
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        return text;
    }
}

// An empty name means the same as "any". An unknown one throws, which handle() turns into an error
// answer.
ReaderCore::Medium medium(const std::string& name)
{
    if (name == "card")
        return ReaderCore::Medium::Card;
    if (name == "sam")
        return ReaderCore::Medium::Sam;
    if (name == "reader")
        return ReaderCore::Medium::Reader;
    if (name == "any" || name.empty())
        return ReaderCore::Medium::Any;
    throw std::invalid_argument("unknown medium \"" + name + "\"");
}

int slotOf(const ReaderCore& core, const json& j)
{
    // A missing slot becomes -1 and fails the range check, so it gets the same message as a wrong
    // one. With 4 slots, 0 to 3 pass.
    const int slot = j.value("slot", -1);
    if (slot < 0 || slot >= core.slots())
        throw std::invalid_argument("slot must be 0 to " + std::to_string(core.slots() - 1));
    return slot;
}

// Pieced together from separate core calls, so a change made by another thread meanwhile can show
// in one part and not in another.
json state(const ReaderCore& core)
{
    json slots = json::array();
    for (int s = 0; s < core.slots(); ++s) {
        // Fetched once for both the null test and kind(); a second call could find the SAM already
        // removed. The card below is handled the same way.
        const auto sam = core.sam(s);
        slots.push_back({{"state", core.slotState(s)},
                         {"protocol", core.slotProtocol(s)},
                         {"kind", sam ? json(sam->kind()) : json(nullptr)}});
    }
    const auto card = core.card();
    uint32_t lf = 0, hf = 0;
    core.tagTypes(lf, hf);
    return json{{"version", core.version()},
                {"deviceUID", String::toHex(core.deviceUID())},
                {"usbType", core.usbType()},
                {"leds", core.leds()},
                {"field", core.fieldOn()},
                {"tagTypes", {lf, hf}},
                {"latency", core.latency()},
                {"lineEndSplit", core.lineEndSplit()},
                {"silent", core.silent()},
                {"unplugged", core.unplugged()},
                {"pendingFaults", core.pendingFaults()},
                {"card", card ? json{{"kind", card->kind()}, {"uid", String::toHex(card->uid())}} : json(nullptr)},
                {"slots", slots}};
}

} // namespace

Control::Control(std::shared_ptr<ReaderCore> core) : m_core(std::move(core)) { }

std::string Control::handle(const std::string& line)
{
    json answer;
    try {
        const json j = json::parse(line);
        // An array or a bare number is valid JSON too, but has no keys to look up.
        if (!j.is_object())
            throw std::invalid_argument("a command is a JSON object");
        const std::string cmd = j.value("cmd", "");
        ReaderCore& core = *m_core;
        answer = json{{"ok", true}};
        if (cmd == "place") {
            std::string error;
            // The factory takes JSON text, so the nested object is written out again. If it cannot
            // build the card, its error is returned and the card in the field stays.
            auto card = ModelFactory::card(j.at("card").dump(), error);
            if (!card)
                return fail(error).dump();
            core.placeCard(card);
        } else if (cmd == "remove") {
            core.removeCard();
        } else if (cmd == "insertSam") {
            // The slot is checked before the SAM is built, so a bad slot is reported first.
            const int slot = slotOf(core, j);
            std::string error;
            auto sam = ModelFactory::sam(j.at("sam").dump(), error);
            if (!sam)
                return fail(error).dump();
            core.insertSam(slot, sam);
        } else if (cmd == "removeSam") {
            core.removeSam(slotOf(core, j));
        } else if (cmd == "fault") {
            ReaderCore::Fault f;
            if (!ReaderCore::faultKind(j.value("kind", ""), f.kind))
                return fail("unknown fault \"" + j.value("kind", "") + "\"").dump();
            f.medium = medium(j.value("medium", "any"));
            // Not read through slotOf(), since that would refuse the -1 used when no slot is
            // given. A command with just a kind thus gives medium Any, slot -1, after 1 and value
            // 0.
            f.slot = j.value("slot", -1);
            f.after = j.value("after", 1);
            f.value = j.value("value", 0);
            core.injectFault(f);
        } else if (cmd == "clearFaults") {
            core.clearFaults();
        } else if (cmd == "silent") {
            // Without "on" this switches silence on; ending it takes "on" set to false.
            core.setSilent(j.value("on", true));
        } else if (cmd == "unplug") {
            core.setUnplugged(true);
        } else if (cmd == "plug") {
            core.setUnplugged(false);
        } else if (cmd == "set") {
            // Keys that are absent leave their setting alone. The others are applied in this
            // order, and a value of the wrong type throws at its turn: a bad latency gives an
            // error answer, but a version in the same command has already been set.
            if (j.contains("version"))
                core.setVersion(j.at("version").get<std::string>());
            if (j.contains("deviceUID"))
                core.setDeviceUID(String::fromHex(j.at("deviceUID").get<std::string>()));
            if (j.contains("usbType"))
                core.setUsbType(j.at("usbType").get<uint8_t>());
            if (j.contains("latency"))
                core.setLatency(j.at("latency").get<int>());
            if (j.contains("lineEndSplit"))
                core.setLineEndSplit(j.at("lineEndSplit").get<int>());
            if (j.contains("leds"))
                core.setLeds(j.at("leds").get<uint8_t>());
        } else if (cmd == "state") {
            answer["state"] = state(core);
        } else if (cmd == "log") {
            json entries = json::array();
            for (const auto& e : core.log())
                entries.push_back({{"seq", e.seq},
                                   {"medium", ReaderCore::mediumName(e.medium)},
                                   {"slot", e.slot},
                                   {"what", e.what},
                                   {"request", String::toHex(e.request)},
                                   {"answer", String::toHex(e.answer)},
                                   {"answered", e.answered}});
            // Read in a second call after the log, so the counters may already include something
            // that is not among the entries.
            const auto c = core.counters();
            answer["entries"] = entries;
            answer["counters"] = {{"searches", c.searches},         {"cardsFound", c.cardsFound},
                                  {"cardExchanges", c.cardExchanges}, {"samExchanges", c.samExchanges},
                                  {"readerCalls", c.readerCalls},     {"faultsFired", c.faultsFired}};
        } else if (cmd == "clearLog") {
            core.clearLog();
        } else if (cmd == "dump") {
            const std::string target = j.value("target", "card");
            if (target == "card") {
                // Checked first so that an empty field gives an error and not a null state. The
                // SAM branch does the same for an empty slot.
                if (!core.card())
                    return fail("no card in the field").dump();
                answer["state"] = parsedOrText(core.dumpCard());
            } else if (target == "sam") {
                const int slot = slotOf(core, j);
                if (!core.sam(slot))
                    return fail("no SAM in that slot").dump();
                answer["state"] = parsedOrText(core.dumpSam(slot));
            } else {
                return fail("dump target is \"card\" or \"sam\"").dump();
            }
        } else if (cmd == "quit") {
            // Control continues to the end of handle(), so this command still returns its ok line.
            requestQuit();
        } else {
            return fail("unknown command \"" + cmd + "\"").dump();
        }
    } catch (const std::exception& e) {
        return fail(e.what()).dump();
    }
    return answer.dump();
}

} // namespace Sim

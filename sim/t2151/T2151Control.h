#pragma once

#include "sim/common/ControlChannel.h"
#include "sim/t2151/T2151Simulator.h"
#include "sim/twn4/Control.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Sim {

/// The control commands the Yarus and cVend simulators share (listed in sim/README.md), safe
/// from any number of threads: the reader core's commands as the TWN4 simulator takes them
/// (cards, SAMs, core faults, silent, unplug and plug, dump), and the terminal's `set`,
/// `answer`, `send` and `files`; `state`, `log`, `clearLog` and `clearFaults` cover the core
/// and the terminal. A simulator's control adds its own settings, commands and state.
class T2151Control : public ControlChannel {
public:
    std::string handle(const std::string& line) override;

protected:
    using json = nlohmann::ordered_json;
    /// Work that applies settings once every field of `set` has been read.
    using Apply = std::function<void()>;
    /// A text of the terminal's identity that `set` takes under a name.
    struct IdentityText {
        const char* name;
        std::string T2151Terminal::Identity::*field;
    };

    /// identityTexts: the identity's texts `set` takes beyond manufacturer, model and
    /// firmware (read after those); ownSettings: the other names the simulator's
    /// readFirst and readLast take; lateKeys: the names of `answer`'s delay in ms.
    T2151Control(std::shared_ptr<T2151Simulator> simulator, std::vector<IdentityText> identityTexts,
                 std::vector<std::string> ownSettings, std::vector<std::string> lateKeys);

    /// `set`: the simulator's own fields read before the shared ones, and after them (so a
    /// command with several bad fields names the same one as ever). Each throws
    /// std::invalid_argument on a bad field and returns the work that applies what it read:
    /// the first before the shared settings are applied, the second after them.
    virtual Apply readFirst(const json&) { return {}; }
    virtual Apply readLast(const json&) { return {}; }
    /// `send`: writes bytes on the link; the error text when there is none.
    virtual std::string send(const NFC::Bytes& bytes) = 0;
    /// A command of the simulator's own: false when cmd is none of them. answer holds
    /// {"ok":true}; the command adds to it or replaces it.
    virtual bool handleOwn(const std::string&, const json&, json&) { return false; }
    /// The terminal's part of `state`.
    virtual json terminalState() = 0;

    /// Parts of terminalState() in their places: the identity (manufacturer to ledCount),
    /// and the settings from hardwareStatus to breakTransfer.
    void addIdentity(json& state) const;
    void addSettings(json& state) const;

    static json fail(const std::string& error);
    /// A whole number from 0 to max.
    static int number(const json& j, const char* name, int max);

private:
    const std::shared_ptr<T2151Simulator> m_sim;
    Control m_core;
    const std::vector<IdentityText> m_identityTexts;
    const std::vector<std::string> m_ownSettings;
    const std::vector<std::string> m_lateKeys;
};

} // namespace Sim

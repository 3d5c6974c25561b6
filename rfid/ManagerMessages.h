#pragma once

#include "Signal.h"
#include "VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Error.h"
#include "rfid/SAM.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// The request messages of the card manager: plain payloads that travel through the manager's
// queue, each with a one-shot reply signal shared by the requester and the queued copies.

namespace RFID {

class Key;

template <typename Value>
struct ReplyArgument
{
    using type = Value;
};
template <>
struct ReplyArgument<nlohmann::json>
{
    using type = const nlohmann::json&;
};

/// A reply: the error of the request (code 0 on success) and the result.
template <typename Value>
using ReplySignal = Signal<const Error&, typename ReplyArgument<Value>::type>;

/// Held only by the queued copies of one request message. A message that is deleted without
/// having been answered (the manager went away with it still queued, or the queue refused
/// it) answers 104 on its way out, so that no requester waits for ever.
template <typename Value>
class ReplyGuard {
public:
    explicit ReplyGuard(std::shared_ptr<ReplySignal<Value>> signal) : m_signal(std::move(signal)) { }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;
    ~ReplyGuard()
    {
        if (m_answered.load())
            return;
        try {
            m_signal->emit(Error(Error::CommandTimeout, "", nlohmann::json()), Value());
        } catch (...) {
            // Only the requester's own slot is connected; it does not throw.
        }
    }

    void answer(const Error& error, typename ReplyArgument<Value>::type value)
    {
        m_answered = true;
        m_signal->emit(error, value);
    }

private:
    std::shared_ptr<ReplySignal<Value>> m_signal;
    std::atomic<bool> m_answered{false};
};

/// The reply part of a request payload: the reply signal, made by the default constructor.
template <typename Value>
struct ReplyTo
{
    std::shared_ptr<ReplySignal<Value>> signal;
    std::shared_ptr<ReplyGuard<Value>> guard;

    ReplyTo() : signal(std::make_shared<ReplySignal<Value>>()), guard(std::make_shared<ReplyGuard<Value>>(signal)) { }

    void answer(const Error& error, typename ReplyArgument<Value>::type value) const { guard->answer(error, value); }
};

/// Reply part of the card-type requests (and the beeps).
struct SignalMessage : ReplyTo<std::shared_ptr<Card>>
{
};

struct StopMessage
{
};

struct EnableRFMessage : SignalMessage
{
    bool autoread = false;
    uint64_t usageLogs = 0;
    uint64_t topupLogs = 0;
};

struct DisableRFMessage : SignalMessage
{
};

struct CreateCardMessage : SignalMessage
{
    std::string templateName;
    bool prePerso = false;
    VariantMap data;
};

struct ReadCardMessage : SignalMessage
{
    std::string templateName;
    uint64_t usageLogs = 0;
    uint64_t topupLogs = 0;
};

struct WriteCardMessage : SignalMessage
{
    std::string templateName;
    std::string uid;
    VariantMap data;
};

struct BeepMessage : SignalMessage
{
    int32_t volume = 0;
    int32_t frequency = 0;
    int32_t onMs = 0;
    int32_t offMs = 0;
};

struct UnlockSamMessage : ReplyTo<std::shared_ptr<SAM>>
{
    int slot = 0;
    std::shared_ptr<Key> key;
};

struct SetSamEnableMessage : ReplyTo<std::shared_ptr<SAM>>
{
    int slot = 0;
};

struct SetSamDisableMessage : ReplyTo<std::shared_ptr<SAM>>
{
    int slot = 0;
};

struct SamCommandMessage : ReplyTo<nlohmann::json>
{
    int slot = 0;
    int channel = 0;
    std::string command;
    nlohmann::json params;
};

} // namespace RFID

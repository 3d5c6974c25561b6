#include "ipc/mqtt/MQTTService.h"

#include "Utils.h"

#include <cstdarg>
#include <stdexcept>
#include <thread>

using nlohmann::json;

namespace IPC::MQTT {

namespace {

constexpr int RetryMs = 2000;
const char* const RequestMark = "/request/";
const char* const WillPayload = "{ \"service\": false }";
const char* const PowerTopic = "vorn/pellarin-lpc/power/set";

// Refusals made before a request reaches its handler.
const char* const RetainedIgnored = "Retained request ignored";
const char* const NotAnObject = "Payload is not a JSON object";
const char* const QueueFull = "Queue full";
constexpr int QueueFullCode = 104;

// New connection settings that have not connected after this many attempts, or this long,
// are given up for the last ones that did.
constexpr int TrialAttempts = 3;
constexpr auto TrialTime = std::chrono::seconds(30);

// A retained request comes back at every subscription; only these may be answered again.
bool readOnly(const std::string& command)
{
    return command == "status/get" || command == "info/get" || command == "config/get";
}

// "config/set" refuses a payload that is not an object itself, with the library's text.
bool refusesNonObjectItself(const std::string& command) { return command == "config/set"; }

// A payload that is there, is JSON and is not an object. Text that is not JSON is left to
// the handler, which reports the parser's error (or, for "led/set", "Malformed json").
bool nonObjectPayload(const std::string& payload)
{
    if (payload.empty())
        return false;
    try {
        return !parseJson(payload).is_object();
    } catch (const std::exception&) {
        return false;
    }
}

bool sameConnection(const Config& a, const Config& b)
{
    return a.url() == b.url() && a.username() == b.username() && a.password() == b.password() &&
           a.base() == b.base();
}

// Payloads of these commands can carry a SAM key or the broker password: only their length
// is logged.
bool secretPayload(const std::string& relative)
{
    return relative == "config/set" || relative.rfind("config/set/request/", 0) == 0 ||
           relative.rfind("sam/", 0) == 0;
}

} // namespace

Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService<Service>("", 100, 100)
    , m_config(config)
    , m_manager(manager)
    , m_client(std::make_unique<MQTTClient>(this))
{
    // A connection key of the wrong type would only fail later, on a callback thread, at
    // every publication and reconnection: refuse it here, where the caller sees it.
    (void)m_config.url();
    (void)m_config.username();
    (void)m_config.password();
    (void)m_config.base();

    auto keep = [this](auto& signal, auto member) {
        int id = signal.connect_member(this, member);
        m_disconnects.push_back([&signal, id] { signal.disconnect(id); });
    };
    keep(m_manager.onInfoChanged, &Service::onRFIDInfoChanged);
    keep(m_manager.onStateChanged, &Service::onRFIDStateChanged);
    keep(m_manager.onError, &Service::onRFIDError);
    keep(m_manager.onCardFound, &Service::onRFIDCardFound);
    keep(m_manager.onCardRemoved, &Service::onRFIDCardRemoved);
    keep(m_manager.onCardAutoRead, &Service::onRFIDCardAutoRead);
    keep(m_manager.onSamFound, &Service::onRFIDSamFound);
    keep(m_manager.onSamRemoved, &Service::onRFIDSamRemoved);
    keep(m_manager.onSamChanged, &Service::onRFIDSamChanged);
    keep(m_manager.onUpdateProgress, &Service::onRFIDUpdateProgress);
    keep(m_manager.onReaderResetRequired, &Service::onRFIDResetRequired);
}

Service::~Service()
{
    // Disconnecting waits for a slot that is running on the manager thread.
    for (auto& disconnect : m_disconnects)
        disconnect();
    {
        std::lock_guard<std::mutex> g(m_pauseMutex);
        m_closing = true;
    }
    m_pauseCond.notify_all();
    stop();
    waitStop();
    // Waits for the client's callbacks in progress; none retries any more.
    m_client.reset();
}

void Service::log(Log::Level level, const char* format, ...)
{
    // A line the level drops costs no prefix string.
    if (!Log::enabled(level))
        return;
    const std::string prefixed = std::string("[MQTT] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

Config Service::config() const
{
    std::lock_guard<std::mutex> g(m_configMutex);
    return m_config;
}

std::string Service::base() const
{
    std::lock_guard<std::mutex> g(m_configMutex);
    return m_config.base();
}

bool Service::waitConnected(int ms) { return m_connected.Wait(ms); }

void Service::subscribe(const std::string& topic) { m_client->subscribe(Utils::combinePath(base(), topic), 0); }

void Service::publish(const Message& message)
{
    const std::string topic = Utils::combinePath(base(), message.topic);
    // The line follows the hand-over, so the answer does not wait for the log.
    m_client->publish(topic, message.payload, message.qos, message.retained);
    log(Log::Info, "Publishing to : %s", topic.c_str());
}

void Service::publishRepaired(const std::string& topic, const json& payload, bool retained)
{
    bool repaired = false;
    Message message{topic, dumpRepaired(payload, repaired), 0, retained};
    if (repaired)
        log(Log::Warning, "Invalid UTF-8 replaced in message on '%s'.", topic.c_str());
    publish(message);
}

std::string Service::removeBase(const std::string& topic) const
{
    const std::string b = base();
    const size_t at = topic.find(b);
    if (at == std::string::npos)
        return topic;
    std::string relative = topic.substr(at + b.size());
    if (!b.empty() && b.back() != '/' && !relative.empty() && relative[0] == '/')
        relative.erase(0, 1);
    return relative;
}

std::string Service::extractRpcCommand(const std::string& topic)
{
    const size_t at = topic.find(RequestMark);
    return at == std::string::npos ? topic : topic.substr(0, at);
}

std::string Service::extractRpcID(const std::string& topic)
{
    const size_t at = topic.find(RequestMark);
    return at == std::string::npos ? std::string() : topic.substr(at + std::char_traits<char>::length(RequestMark));
}

bool Service::matchTopic(const std::string& topic, const std::string& key)
{
    std::string pattern = key;
    for (char& c : pattern)
        if (c == '+' || c == '#')
            c = '*';
    return Utils::match(extractRpcCommand(topic), pattern);
}

bool Service::isRpc(const std::string& topic) const
{
    log(Log::Debug, "Checking for RPC command.");
    if (topic.find(RequestMark) == std::string::npos) {
        log(Log::Debug, "No /request/ found. Not RPC command.");
        return false;
    }
    return getRpcHandler(topic) != nullptr;
}

Service::RpcHandler Service::getRpcHandler(const std::string& topic)
{
    for (const auto& [key, handler] : RpcMessageHandlers)
        if (matchTopic(topic, key))
            return handler;
    return nullptr;
}

void Service::refuse(const std::string& relative, int code, const std::string& text)
{
    try {
        if (relative.find(RequestMark) != std::string::npos && getRpcHandler(relative) != nullptr) {
            const std::string command = extractRpcCommand(relative);
            publishRepaired(command + "/response/" + extractRpcID(relative), rpcErrorJson(command, code, text, json()),
                            false);
        } else {
            publishRepaired("error", errorJson(relative, code, text), false);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "Failed to report the refusal of %s: %s", relative.c_str(), e.what());
    }
}

void Service::onMessage(Received received)
{
    // Counted down once the answer is handed to the client, so a read-only request answered
    // at once on the delivery thread cannot overtake it.
    struct Done {
        std::atomic<int>& pending;
        ~Done() { pending.fetch_sub(1, std::memory_order_release); }
    } done{m_pending};
    onMessage(std::move(received.message));
}

void Service::onMessage(Message message)
{
    const std::string& topic = message.topic;
    bool rpc = false;
    std::string command;
    std::string id;
    {
        const std::string plainCommand =
            topic.find(RequestMark) != std::string::npos && getRpcHandler(topic) ? extractRpcCommand(topic) : topic;
        const char* refusal = nullptr;
        if (message.retained && !readOnly(plainCommand))
            refusal = RetainedIgnored; // carried out when it was sent, never again at a reconnection
        else if (!refusesNonObjectItself(plainCommand) && nonObjectPayload(message.payload))
            refusal = NotAnObject;
        if (refusal) {
            log(Log::Warning, "%s: %s", refusal, topic.c_str());
            refuse(topic, -1, refusal);
            runDeferredSubscriptions();
            return;
        }
    }
    try {
        Message answer;
        if (isRpc(topic)) {
            rpc = true;
            command = extractRpcCommand(topic);
            id = extractRpcID(topic);
            RpcHandler handler = getRpcHandler(topic);
            log(Log::Debug, "RPC Command   : cmd=%s, id=%s", command.c_str(), id.c_str());
            answer = (this->*handler)(command, id, message.payload);
        } else {
            auto it = MessageHandlers.find(topic);
            if (it == MessageHandlers.end())
                throw std::invalid_argument("Invalid topic");
            log(Log::Debug, "Command       : %s", topic.c_str());
            answer = (this->*(it->second))(message.payload);
        }
        if (!answer.topic.empty())
            publish(answer);
    } catch (const std::exception& e) {
        log(Log::Warning, "Command failed: %s, reason: %s", topic.c_str(), e.what());
        try {
            publishRepaired("error", errorJson(topic, -1, e.what()), false);
            // The caller of a remote call waits on its response topic: answer it there too.
            if (rpc)
                publishRepaired(command + "/response/" + id, rpcErrorJson(command, -1, e.what(), json()), false);
        } catch (const std::exception& again) {
            log(Log::Error, "Failed to report the failure of %s: %s", topic.c_str(), again.what());
        }
    }
    if (m_reconnectForBase) {
        m_reconnectForBase = false;
        // While no connection is up, the retries under way pick the new section up at their
        // next attempt: one reconnection chain only.
        if (m_client->isConnected()) {
            log(Log::Info, "Base topic changed: reconnecting.");
            m_client->disconnect(1000);
        }
    }
    runDeferredSubscriptions();
}

void Service::onIdle() { runDeferredSubscriptions(); }

void Service::runDeferredSubscriptions()
{
    std::vector<std::string> due;
    {
        std::lock_guard<std::mutex> g(m_deferredMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_deferred.begin(); it != m_deferred.end();) {
            if (it->first <= now) {
                due.push_back(it->second);
                it = m_deferred.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& topic : due)
        m_client->subscribe(topic, 0);
}

bool Service::pause(int ms)
{
    std::unique_lock<std::mutex> g(m_pauseMutex);
    m_pauseCond.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_closing; });
    return !m_closing;
}

void Service::connectAgain()
{
    const Config c = config();
    {
        std::lock_guard<std::mutex> g(m_configMutex);
        // Settings that differ from the last attempt's start a new trial.
        if (!m_attempted || !sameConnection(*m_attempted, c)) {
            m_trialAttempts = 0;
            m_trialStart = std::chrono::steady_clock::now();
        }
        m_attempted = c;
    }
    m_client->setUrl(c.url());
    m_client->setUsername(c.username());
    m_client->setPassword(c.password());
    // The will follows the base, which a "config/set" may have changed.
    m_client->setWill(Utils::combinePath(c.base(), "status"), WillPayload, 1, true);
    m_client->connect();
}

void Service::onStart()
{
    const std::string clientId = "kestrion_" + Utils::getProcessId();
    const Config c = config();
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", c.url().c_str(), clientId.c_str());
    m_client->setClientId(clientId);
    connectAgain();
}

void Service::onStop() { m_client->disconnect(0); }

void Service::onConnected()
{
    log(Log::Info, "Connected to MQTT Broker");
    for (const auto& entry : MessageHandlers)
        subscribe(entry.first);
    for (const auto& entry : RpcMessageHandlers)
        subscribe(entry.first + "/request/+");
    bool reverted = false;
    {
        std::lock_guard<std::mutex> g(m_configMutex);
        if (m_attempted)
            m_connectedWith = m_attempted;
        reverted = m_reverted;
        m_reverted = false;
    }
    m_connected.Post();
    publishEvent("status", [this] { publishRepaired("status", statusToJson(m_manager.status()), true); });
    // The retained "config" of the settings given up named settings no longer in force.
    if (reverted)
        publishEvent("config", [this] { publish(Message{"config", dump(maskedConfig()), 0, true}); });
}

bool Service::revertIfTrialFailed(const std::string& reason)
{
    std::unique_lock<std::mutex> g(m_configMutex);
    if (!m_connectedWith || !m_attempted || sameConnection(*m_connectedWith, *m_attempted))
        return false;
    // A "config/set" made since the attempt replaces the trial: its settings are tried next.
    if (!sameConnection(m_config, *m_attempted))
        return false;
    ++m_trialAttempts;
    if (m_trialAttempts < TrialAttempts && std::chrono::steady_clock::now() - m_trialStart < TrialTime)
        return false;
    const int attempts = m_trialAttempts;
    m_config = *m_connectedWith;
    m_reverted = true;
    const std::string url = m_config.url();
    const std::string base = m_config.base();
    g.unlock();
    log(Log::Error, "New connection settings failed %d times (reason=%s): back to the last settings that connected (%s, base %s).",
        attempts, reason.c_str(), url.c_str(), base.c_str());
    return true;
}

void Service::onDisconnected()
{
    log(Log::Info, "Disconnected from MQTT Broker.");
    if (!isRunning() || !pause(RetryMs) || !isRunning())
        return;
    connectAgain();
}

void Service::onConnectFailed(const std::string& reason)
{
    log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
    // Only while the service runs: after it stopped nobody waits for a connection, and the
    // owner may be destroying it.
    revertIfTrialFailed(reason);
    if (!isRunning() || !pause(RetryMs) || !isRunning())
        return;
    // The section as it is now: a "config/set" made meanwhile, or the fallback, is the one tried.
    connectAgain();
}

void Service::onSubscribeFailed(const std::string& topic)
{
    log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
    // Retried from the service thread, so this callback thread is not held.
    std::lock_guard<std::mutex> g(m_deferredMutex);
    m_deferred.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(RetryMs), topic);
}

void Service::onSubscribed(const std::string& topic) { log(Log::Info, "Subscribed to : %s", topic.c_str()); }
void Service::onUnsubscribed(const std::string& topic) { log(Log::Info, "Unsubscribed from : %s", topic.c_str()); }
void Service::onUnsubscribeFailed(const std::string& topic)
{
    log(Log::Info, "Failed to unsubscribe from : %s.", topic.c_str());
}
void Service::onMessageSent(int messageId) { log(Log::Debug, "Message sent  : id=%d", messageId); }
void Service::onMessageDelivered(int messageId) { log(Log::Debug, "Message delivered : id=%d.", messageId); }
void Service::onMessageSendFailed(int messageId) { log(Log::Error, "Message send failed (id=%d).", messageId); }

void Service::logReceived(const std::string& topic, const std::string& relative, const std::string& payload, int qos,
                          bool retained)
{
    log(Log::Info, "Received from : %s", topic.c_str());
    if (Log::enabled(Log::Debug)) {
        log(Log::Debug, "QoS      : %d", qos);
        log(Log::Debug, "Retained : %s", retained ? "true" : "false");
        if (secretPayload(relative))
            log(Log::Debug, "Data     : (%zu bytes)", payload.size());
        else
            log(Log::Debug, "Data     : %s", ::Log::cut(payload).c_str());
    }
}

bool Service::answerAtOnce(const std::string& topic, const std::string& relative, const std::string& payload, int qos,
                           bool retained)
{
    if (m_pending.load(std::memory_order_acquire) != 0 || !isRunning())
        return false;
    const bool rpc = relative.find(RequestMark) != std::string::npos;
    const RpcHandler rpcHandler = rpc ? getRpcHandler(relative) : nullptr;
    if (rpc && !rpcHandler)
        return false;
    const std::string command = rpc ? extractRpcCommand(relative) : relative;
    // Refusals, failures and everything that acts go the usual way, through the queue.
    if (!readOnly(command) || nonObjectPayload(payload))
        return false;
    const auto plain = rpc ? MessageHandlers.end() : MessageHandlers.find(command);
    if (!rpc && plain == MessageHandlers.end())
        return false;
    Message answer;
    try {
        answer = rpc ? (this->*rpcHandler)(command, extractRpcID(relative), payload) : (this->*(plain->second))(payload);
    } catch (const std::exception&) {
        return false; // nothing was changed: the queued turn reports the failure
    }
    if (answer.topic.empty())
        return false; // not one of ours: the queued turn decides
    const std::string answerTopic = Utils::combinePath(base(), answer.topic);
    m_client->publish(answerTopic, answer.payload, answer.qos, answer.retained);
    // The lines the queued turn writes, in its order, once the answer is on its way.
    logReceived(topic, relative, payload, qos, retained);
    if (Log::enabled(Log::Debug)) {
        log(Log::Debug, "Checking for RPC command.");
        if (rpc) {
            log(Log::Debug, "RPC Command   : cmd=%s, id=%s", command.c_str(), extractRpcID(relative).c_str());
        } else {
            log(Log::Debug, "No /request/ found. Not RPC command.");
            log(Log::Debug, "Command       : %s", relative.c_str());
        }
    }
    log(Log::Info, "Publishing to : %s", answerTopic.c_str());
    return true;
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    const std::string relative = removeBase(topic);
    if (answerAtOnce(topic, relative, payload, qos, retained))
        return;
    logReceived(topic, relative, payload, qos, retained);
    m_pending.fetch_add(1, std::memory_order_relaxed);
    if (!sendMsg(Received{Message{relative, payload, qos, retained}})) {
        m_pending.fetch_sub(1, std::memory_order_release);
        if (isRunning()) {
            // Answered at once rather than lost: publishing only hands the answer to the client
            // library, so this callback thread is not held.
            log(Log::Warning, "%s: %s", QueueFull, topic.c_str());
            refuse(relative, QueueFullCode, QueueFull);
        }
    }
}

// Event slots ------------------------------------------------------------------------------

template <typename Build>
void Service::publishEvent(const char* what, Build&& build)
{
    try {
        build();
    } catch (const std::exception& e) {
        log(Log::Error, "Event %s not published: %s", what, e.what());
    } catch (...) {
        log(Log::Error, "Event %s not published.", what);
    }
}

void Service::onRFIDInfoChanged(RFID::Info info)
{
    publishEvent("info", [&] { publishRepaired("info", infoMessageJson(info), true); });
}

void Service::onRFIDStateChanged(RFID::Manager::State)
{
    publishEvent("status", [&] { publishRepaired("status", statusToJson(m_manager.status()), true); });
}

void Service::onRFIDError(RFID::Error error)
{
    publishEvent("error", [&] { publishRepaired("error", errorJson("none", error.code(), error.what()), false); });
}

void Service::onRFIDCardFound(std::shared_ptr<NFC::Tag> tag)
{
    publishEvent("card/found", [&] { publish(makeNFCTagMessage("card/found", tag)); });
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag)
{
    publishEvent("card/removed", [&] { publish(makeNFCTagMessage("card/removed", tag)); });
}

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error)
{
    publishEvent("card/autoread", [&] {
        publishRepaired("card/autoread", cardMessageJson(card, error ? *error : RFID::Error()), false);
    });
}

void Service::onRFIDSamFound(const RFID::SAM::Info& info)
{
    publishEvent("sam/found", [&] { publishRepaired("sam/found", info.toJson(), false); });
}

void Service::onRFIDSamRemoved(const RFID::SAM::Info& info)
{
    publishEvent("sam/removed", [&] { publishRepaired("sam/removed", info.toJson(), false); });
}

void Service::onRFIDSamChanged(const RFID::SAM::Info& info)
{
    publishEvent("sam/changed", [&] { publishRepaired("sam/changed", info.toJson(), false); });
}

void Service::onRFIDUpdateProgress(int percent, int minutes, int seconds)
{
    publishEvent("update/progress", [&] { publish(makeUpdateProgressMessage(percent, minutes, seconds)); });
}

void Service::onRFIDResetRequired()
{
    publishEvent("power", [&] {
        // Absolute topic: the board manager listens outside our base.
        Message off = makeRFIDPowerSetMessage(PowerTopic, false);
        log(Log::Debug, "Resetting RFID...");
        m_client->publish(off.topic, off.payload, 0, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(RetryMs));
        Message on = makeRFIDPowerSetMessage(PowerTopic, true);
        m_client->publish(on.topic, on.payload, 0, false);
    });
}

} // namespace IPC::MQTT

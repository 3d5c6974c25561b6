#include "Client.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <typeinfo>
#include <thread>
#include <vector>

#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include "KeyPath.h"
#include "Secrets.h"
#include "String.h"
#include "Utils.h"

namespace MQTT {

namespace {

using json = nlohmann::json;

// One refresh of the LambdaTree publication per process, whichever client connects first.
std::atomic<bool> alreadyUpdated{false};

// Compact JSON with non-ASCII bytes as they are. Invalid UTF-8 (a handler's exception text,
// say) is replaced rather than thrown, so an answer always goes out.
std::string compact(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

int mqttQos(QoS qos)
{
    switch (qos) {
    case AtLeastOnce: return 1;
    case ExactlyOnce: return 2;
    default: return 0;
    }
}

QoS fromMqttQos(int qos)
{
    switch (qos) {
    case 1: return AtLeastOnce;
    case 2: return ExactlyOnce;
    default: return AtMostOnce;
    }
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Levels of a topic or filter, empty levels kept ("a//b" has three).
std::vector<std::string> levels(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// The exception's type, for a log line in place of its text: the text may quote the payload
// (the JSON parser's "last read: ..."), and payloads carry keys and passwords.
std::string typeName(const std::exception& e)
{
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return "exception " + out;
}

// An error value for a log line: members named like secrets masked, and the exception
// texts of failed getters and setters ({"<node>": {"exception": text}}) not shown.
std::string errorForLog(const json& error)
{
    return compact(Secrets::forLog(error));
}

std::string requestFilter(const std::string& base, const std::string& name, const char* tail)
{
    return Utils::combinePath(Utils::combinePath(base, name), tail);
}

// A one-shot reply: the first message fills it, later ones are dropped. The reply callback
// shares it, so a reply that comes after its caller gave up lands here harmlessly.
struct ReplySlot {
    std::promise<Message> promise;
    std::atomic<bool> filled{false};

    void fill(const Message& message)
    {
        if (!filled.exchange(true))
            promise.set_value(message);
    }
};

} // namespace

class Client::TreeLock {
public:
    explicit TreeLock(Client& c) : m_c(c)
    {
        m_c.m_treeMutex.lock();
        m_c.m_treeOwner.store(std::this_thread::get_id());
    }
    ~TreeLock()
    {
        m_c.m_treeOwner.store(std::thread::id());
        m_c.m_treeMutex.unlock();
        m_c.runDeferredTreeWork();
    }
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

private:
    Client& m_c;
};

Client::Client(const std::string& base, const std::string& logName)
    : m_logName(logName), m_config(base, logName), m_threads(std::make_shared<ThreadCount>()),
      m_client(this)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    uint64_t seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) %
                    2147483647u;
    m_random.seed(seed == 0 ? 1 : static_cast<std::minstd_rand0::result_type>(seed));
    Settings s;
    s.base = m_config.getBase();
    s.url = m_config.getUrl();
    s.logPayload = m_config.getLogPayload();
    s.logSubscriptions = m_config.getLogSubscriptions();
    s.logPublished = m_config.getLogPublished();
    s.logReceived = m_config.getLogReceived();
    s.logfmt = m_config.getLogfmt();
    m_settings = s;
}

Client::~Client()
{
    try {
        std::lock_guard<std::mutex> g(m_lifecycleMutex);
        if (m_running.load())
            stopSteps();
    } catch (...) {
        // A stopping slot that throws must not stop the destruction.
        m_running.store(false);
    }
    // No new subscriptions thread from here on; wait for the ones still running. The broker
    // connection goes first among the members and waits for the callbacks in flight.
    {
        std::unique_lock<std::mutex> l(m_threads->mutex);
        m_threads->closing = true;
        m_threads->done.wait(l, [this] { return m_threads->running == 0; });
    }
    // Unbind the tree from the application's signals while the locks that its change
    // callbacks take still exist; an emission in progress is waited for.
    TreeLock lock(*this);
    m_lambdaTree.erase(m_lambdaTree.begin(), m_lambdaTree.end());
}

// ---- settings and lifecycle ----

Client::Settings Client::settings() const
{
    std::lock_guard<std::mutex> g(m_configMutex);
    return m_settings;
}

bool Client::setConfig(const Config& config)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    {
        std::lock_guard<std::mutex> g(m_configMutex);
        if (m_config.toJson() == config.toJson())
            return true;
        m_config = config;
        m_settings.base = m_config.getBase();
        m_settings.url = m_config.getUrl();
        m_settings.logPayload = m_config.getLogPayload();
        m_settings.logSubscriptions = m_config.getLogSubscriptions();
        m_settings.logPublished = m_config.getLogPublished();
        m_settings.logReceived = m_config.getLogReceived();
        m_settings.logfmt = m_config.getLogfmt();
    }
    if (m_running.load()) {
        stopSteps();
        startSteps();
    }
    return true;
}

Config Client::getConfig() const
{
    std::lock_guard<std::mutex> g(m_configMutex);
    return m_config;
}

void Client::setLogName(const std::string& logName)
{
    std::lock_guard<std::mutex> g(m_configMutex);
    m_logName = logName;
}

std::string Client::getLogName() const
{
    std::lock_guard<std::mutex> g(m_configMutex);
    return m_logName;
}

void Client::start()
{
    std::lock_guard<std::mutex> g(m_lifecycleMutex);
    if (!m_running.load())
        startSteps();
}

void Client::startSteps()
{
    log(Log::Info, "Starting...");
    starting.emit();
    m_running.store(true);
    const Config config = getConfig();
    std::string clientId = config.getClientId();
    if (clientId.empty())
        clientId = Utils::getProcessId();
    const std::string url = config.getUrl();
    log(Log::Info, "Connecting to broker:%s with clientId: %s).", url.c_str(), clientId.c_str());
    m_client.setClientId(clientId);
    m_client.setUrl(url);
    m_client.setUsername(config.getUsername());
    m_client.setPassword(config.getPassword());
    m_client.setKeepAlive(static_cast<int>(config.getKeepAlive()));
    m_client.setLogEnabled(config.getLogLowLevel());
    m_client.setLogPayload(config.getLogPayload());
    // Switched on for TLS and never off again here.
    if (startsWith(url, "ssl://"))
        m_client.setEnableServerCertAuth(true);
    m_client.connect();
    log(Log::Info, "Started!");
}

void Client::stop()
{
    std::lock_guard<std::mutex> g(m_lifecycleMutex);
    if (m_running.load())
        stopSteps();
}

void Client::restart()
{
    std::lock_guard<std::mutex> g(m_lifecycleMutex);
    if (!m_running.load())
        return;
    stopSteps();
    startSteps();
}

void Client::stopSteps()
{
    log(Log::Info, "Stopping...");
    stopping.emit();
    // sleep_for sleeps again after a signal until the whole time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        // Under the pause mutex, so that a retry pause in progress sees it and wakes.
        std::lock_guard<std::mutex> g(m_pauseMutex);
        m_running.store(false);
    }
    m_pauseWake.notify_all();
    // The running flag is already clear: the disconnect report that follows reconnects nothing.
    // A start that follows at once (restart, setConfig) sets the flag again before that report
    // may arrive, so the report is also marked as asked for.
    m_disconnectAsked.store(true);
    if (!m_client.disconnect(0))
        m_disconnectAsked.store(false);
    log(Log::Info, "Stopped!");
}

bool Client::retryPause(int ms)
{
    std::unique_lock<std::mutex> l(m_pauseMutex);
    return !m_pauseWake.wait_for(l, std::chrono::milliseconds(ms), [this] { return !m_running.load(); });
}

bool Client::isConnected() const
{
    return m_client.isConnected();
}

bool Client::waitConnected(int ms)
{
    return m_connected.Wait(ms);
}

// ---- logging ----

void Client::vlog(Log::Level level, const char* fmt, va_list args) const
{
    std::string name;
    bool logfmt;
    {
        std::lock_guard<std::mutex> g(m_configMutex);
        name = m_logName;
        logfmt = m_settings.logfmt;
    }
    std::string format;
    if (logfmt)
        format = "lib=grundkit module=mqtt class=Client client=\"" + String::formatLiteral(name) + "\" message=\"" + fmt + "\"";
    else
        format = "[" + String::formatLiteral(name) + "::Client] " + fmt;
    Log::vprint(level, format.c_str(), args);
}

void Client::log(Log::Level level, const char* fmt, ...) const
{
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}

void Client::logLine(Log::Level level, const Message& message, bool received) const
{
    std::string name;
    Settings s;
    {
        std::lock_guard<std::mutex> g(m_configMutex);
        name = m_logName;
        s = m_settings;
    }
    if (!(received ? s.logReceived : s.logPublished))
        return;
    const bool retained = message.retained == Retain;
    const int qos = static_cast<int>(message.qos);
    if (s.logfmt) {
        std::string payload;
        if (s.logPayload)
            payload = " payload=\"" + String::escape(Log::cut(Secrets::maskedPayload(message.payload))) + "\"";
        Log::print(level, "lib=grundkit module=mqtt class=Client client=\"%s\" method=%s topic=%s qos=%d retained=%s%s",
                   name.c_str(), received ? "received" : "publish", message.topic.c_str(), qos,
                   retained ? "true" : "false", payload.c_str());
        return;
    }
    const std::string payload = s.logPayload ? " : " + Log::cut(Secrets::maskedPayload(message.payload)) : std::string();
    if (received)
        log(level, "%s message received (qos=%d): %s%s", retained ? "Retained" : "New", qos,
            message.topic.c_str(), payload.c_str());
    else
        log(level, "Publishing%s message (qos=%d): %s%s", retained ? " retained" : "", qos,
            message.topic.c_str(), payload.c_str());
}

std::string Client::shownPayload(const std::string& payload) const
{
    return settings().logPayload ? Log::cut(Secrets::maskedPayload(payload)) : "<hidden>";
}

void Client::logReceived(Log::Level level, const Message& message) const
{
    logLine(level, message, true);
}

void Client::logPublished(Log::Level level, const Message& message) const
{
    logLine(level, message, false);
}

// ---- publishing and errors ----

bool Client::publish(const Message& message, bool internal)
{
    const std::string topic = internal ? Utils::combinePath(settings().base, message.topic) : message.topic;
    const bool ok = m_client.publish(topic, message.payload, mqttQos(message.qos), message.retained == Retain);
    logPublished(Log::Info, message);
    return ok;
}

Message Client::makeErrorMessage(const nlohmann::json& error, const std::string& topic)
{
    return errorMessage(error, topic, errorForLog(error));
}

Message Client::errorMessage(const nlohmann::json& error, const std::string& topic, const std::string& logged)
{
    // A topic of up to 64 KiB is cut, in the line and in the answer alike.
    const std::string shown = MQTTClient::shortTopic(topic);
    log(Log::Warning, "Handling of topic '%s' failed: %s", shown.c_str(), logged.c_str());
    json payload = json::object();
    payload["command"] = shown;
    payload["error"] = error;
    return Message{"error", compact(payload), NoRetain, AtMostOnce};
}

// ---- topic helpers ----

bool Client::topicMatch(const std::string& topic, std::string filter)
{
    if (topic == filter)
        return true;
    if (filter.find_first_of("+#") == std::string::npos)
        return false;
    const std::vector<std::string> t = levels(topic);
    const std::vector<std::string> f = levels(filter);
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "#" && i + 1 == f.size())
            return true;   // the parent level and everything below it
        if (i >= t.size())
            return false;
        if (f[i] != "+" && f[i] != t[i])
            return false;
    }
    return t.size() == f.size();
}

std::string Client::removeTopicPart(const std::string& topic, const std::string& part)
{
    if (part.empty() || topic.empty())
        return topic;
    const size_t at = topic.find(part);
    if (at == std::string::npos)
        return topic;
    std::string erased = topic;
    erased.erase(at, part.size());
    std::string out;
    out.reserve(erased.size());
    for (char c : erased) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    if (!out.empty() && out[0] == '/')
        out.erase(0, 1);
    return out;
}

// ---- connection callbacks ----

void Client::onConnected()
{
    try {
        log(Log::Info, "Connected to broker: '%s'", settings().url.c_str());
        // The report of an asked-for disconnect that never came (the connection was replaced
        // first) must not swallow a later loss.
        m_disconnectAsked.store(false);
        std::shared_ptr<ThreadCount> threads = m_threads;
        bool startThread;
        {
            std::lock_guard<std::mutex> g(threads->mutex);
            startThread = !threads->closing;
            if (startThread)
                ++threads->running;
        }
        if (startThread) {
            try {
                std::thread([this, threads] {
                    try {
                        log(Log::Info, "Subscriptions thread started!");
                        subscriptionFunction();
                        if (!alreadyUpdated.exchange(true))
                            updateLambdaTreeSubscriptions("", false);
                        log(Log::Info, "Subscriptions thread ended!");
                        ready.emit();
                    } catch (const std::exception& e) {
                        log(Log::Error, "Subscriptions thread failed: %s", e.what());
                    } catch (...) {
                        log(Log::Error, "Subscriptions thread failed");
                    }
                    // From here on only the shared count is touched: the client may be gone
                    // as soon as the count drops.
                    std::lock_guard<std::mutex> g(threads->mutex);
                    --threads->running;
                    threads->done.notify_all();
                }).detach();
            } catch (...) {
                std::lock_guard<std::mutex> g(threads->mutex);
                --threads->running;
                threads->done.notify_all();
                throw;
            }
        }
        m_connected.Post();
    } catch (const std::exception& e) {
        log(Log::Error, "onConnected failed: %s", e.what());
    } catch (...) {
        log(Log::Error, "onConnected failed");
    }
}

void Client::subscriptionFunction()
{
    const Settings s = settings();
    std::vector<std::string> topics;
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        auto add = [&](const char* what, const std::string& topic, const std::string& shown) {
            if (!m_running.load())
                return false;
            if (s.logSubscriptions)
                log(Log::Debug, what, shown.c_str());
            topics.push_back(topic);
            return true;
        };
        for (const auto& entry : m_externalCommands)
            if (!add("Subscribing to external command '%s'...", entry.first, entry.first))
                return;
        for (const auto& entry : m_internalCommands) {
            const std::string topic = Utils::combinePath(s.base, entry.first);
            if (!add("Subscribing to command '%s'...", topic, topic))
                return;
        }
        for (const auto& entry : m_rpcHandlers) {
            const std::string one = requestFilter(s.base, entry.first, "request/+");
            const std::string two = requestFilter(s.base, entry.first, "request/+/+");
            if (!add("Subscribing to rpc '%s'...", one, one) || !add("Subscribing to rpc '%s'...", two, two))
                return;
        }
        for (const auto& target : m_expectedRpcs)
            if (!add("Subscribing to expected rpc '%s'...", Utils::combinePath(target, "response/+"), target))
                return;
        for (const auto& topic : m_expectedResponses)
            if (!add("Subscribing to expected response '%s'...", topic, topic))
                return;
    }
    for (const auto& topic : topics)
        m_client.subscribe(topic, 0);
}

void Client::onDisconnected()
{
    try {
        log(Log::Info, "Disconnected from broker.");
        const bool asked = m_disconnectAsked.exchange(false);
        disconnected.emit();
        if (!asked && m_running.load() && retryPause(2000))
            m_client.connect();
    } catch (const std::exception& e) {
        log(Log::Error, "onDisconnected failed: %s", e.what());
    } catch (...) {
        log(Log::Error, "onDisconnected failed");
    }
}

void Client::onConnectFailed(const std::string& reason)
{
    try {
        log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
        connectFailed.emit();
        if (m_running.load() && retryPause(2000))
            m_client.connect();
    } catch (const std::exception& e) {
        log(Log::Error, "onConnectFailed failed: %s", e.what());
    } catch (...) {
        log(Log::Error, "onConnectFailed failed");
    }
}

void Client::onSubscribed(const std::string& topic)
{
    try {
        if (settings().logSubscriptions)
            log(Log::Info, "Subscribed to topic '%s'.", topic.c_str());
        subscribed.emit(topic);
    } catch (...) {
        log(Log::Error, "A slot of 'subscribed' failed for '%s'", topic.c_str());
    }
}

void Client::onSubscribeFailed(const std::string& topic)
{
    try {
        // A listener takes over the retry.
        if (subscribeFailed.size() > 0) {
            subscribeFailed.emit(topic);
            return;
        }
        log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
        if (retryPause(2000))
            m_client.subscribe(topic, 0);
    } catch (const std::exception& e) {
        log(Log::Error, "onSubscribeFailed failed: %s", e.what());
    } catch (...) {
        log(Log::Error, "onSubscribeFailed failed");
    }
}

void Client::onUnsubscribed(const std::string& topic)
{
    if (settings().logSubscriptions)
        log(Log::Info, "Unsubscribed from topic '%s'.", topic.c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic)
{
    log(Log::Error, "Failed to unsubscribe from topic '%s'", topic.c_str());
    if (retryPause(2000))
        m_client.unsubscribe(topic);
}

void Client::onMessageSendFailed(int messageId)
{
    log(Log::Error, "Message send failed (id=%d).", messageId);
}

// ---- dispatch ----

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    try {
        dispatch(Message{topic, payload, retained ? Retain : NoRetain, fromMqttQos(qos)});
    } catch (...) {
        // Nothing may reach the library from here; dispatch has answered what it could.
        log(Log::Error, "Handling of topic '%s' failed", MQTTClient::shortTopic(topic).c_str());
    }
}

void Client::dispatch(const Message& message)
{
    logReceived(Log::Info, message);
    json error;
    std::string logged;
    try {
        if (handleReceivedCommandResponse(message) || handleReceivedCommandInternal(message) ||
            handleReceivedCommandExternal(message) || handleReceivedRpcRequest(message) ||
            handleReceivedRpcResponse(message))
            return;
        error = "Unknown topic";
    } catch (const std::exception& e) {
        // The sender gets the whole text; the log only the type.
        error = e.what();
        logged = typeName(e);
    } catch (...) {
        error = "Unknown exception";
    }
    publish(logged.empty() ? makeErrorMessage(error, message.topic) : errorMessage(error, message.topic, logged), true);
}

bool Client::handleReceivedCommandResponse(const Message& message)
{
    ReplyCallback callback;
    std::string key;
    {
        std::lock_guard<std::mutex> g(m_commandMutex);
        for (const auto& entry : m_pendingCommands)
            if (topicMatch(message.topic, entry.first)) {
                key = entry.first;
                callback = entry.second.callback;
                break;
            }
    }
    if (!callback)
        return false;
    log(Log::Debug, "Detected command response '%s'", key.c_str());
    callback(message);
    return true;
}

bool Client::handleReceivedCommandInternal(const Message& message)
{
    // The base is a run of whole levels at the front, as for RPC requests: with base a/b,
    // a/bc/x and z/a/b/x are no internal commands.
    const std::string base = settings().base;
    if (!base.empty() && message.topic != base) {
        const std::string front = base.back() == '/' ? base : base + '/';
        if (!startsWith(message.topic, front))
            return false;
    }
    const std::string relative = removeTopicPart(message.topic, base);
    CommandHandler handler;
    std::string key;
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        for (const auto& entry : m_internalCommands)
            if (topicMatch(relative, entry.first)) {
                key = entry.first;
                handler = entry.second;
                break;
            }
    }
    if (!handler)
        return false;
    log(Log::Debug, "Detected internal command '%s'", key.c_str());
    Message copy = message;
    copy.topic = relative;
    handler(copy);
    return true;
}

bool Client::handleReceivedCommandExternal(const Message& message)
{
    CommandHandler handler;
    std::string key;
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        for (const auto& entry : m_externalCommands)
            if (topicMatch(message.topic, entry.first)) {
                key = entry.first;
                handler = entry.second;
                break;
            }
    }
    if (!handler)
        return false;
    log(Log::Debug, "Detected command '%s'", key.c_str());
    handler(message);
    return true;
}

bool Client::handleReceivedRpcRequest(const Message& message)
{
    const RpcData rpc = parseRpcTopicRequest(message.topic);
    if (rpc.name.empty())
        return false;
    RpcHandler handler;
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        for (const auto& entry : m_rpcHandlers)
            if (topicMatch(rpc.name, entry.first)) {
                handler = entry.second;
                break;
            }
    }
    if (!handler)
        return false;
    log(Log::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'", rpc.name.c_str(), rpc.id.c_str(),
        rpc.issuer.c_str());
    Message reply;
    std::string topic = Utils::combinePath(rpc.name, "response");
    if (!rpc.issuer.empty())
        topic = Utils::combinePath(topic, rpc.issuer);
    reply.topic = Utils::combinePath(topic, rpc.id);
    reply.retained = NoRetain;
    reply.qos = message.qos;
    // A reply topic that no broker takes (one byte over the longest topic, say) would cost
    // the connection: the request is answered on the error topic and its handler not run.
    if (const char* fault = MQTTClient::topicError(Utils::combinePath(settings().base, reply.topic))) {
        publish(makeErrorMessage(std::string("Reply topic not allowed: ") + fault, message.topic), true);
        return true;
    }
    try {
        reply.payload = handler(rpc.name, message.payload, rpc.id);
    } catch (const std::exception& e) {
        // The caller gets the whole text. The payload lines of the log show no failure text
        // of an answer (Secrets::masked): it may quote the request.
        reply.payload = makeRpcFailed(json{{"description", e.what()}}, nullptr);
    } catch (...) {
        // The caller waits for an answer whatever was thrown.
        reply.payload = makeRpcFailed(json{{"description", "Unknown exception"}}, nullptr);
    }
    publish(reply, true);
    return true;
}

bool Client::handleReceivedRpcResponse(const Message& message)
{
    const RpcData rpc = parseRpcTopicResponse(message.topic);
    if (rpc.id.empty())
        return false;
    bool expected = false;
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        for (const auto& target : m_expectedRpcs)
            if (topicMatch(rpc.name, target)) {
                expected = true;
                break;
            }
    }
    if (!expected)
        return false;
    ReplyCallback callback;
    {
        std::lock_guard<std::mutex> g(m_rpcMutex);
        auto it = m_pendingRpcs.find(rpc.id);
        if (it != m_pendingRpcs.end())
            callback = it->second.callback;
    }
    if (!callback) {
        log(Log::Debug, "Detected RPC response '%s' with unexpected id '%s', ignoring...", rpc.name.c_str(),
            rpc.id.c_str());
        return true;
    }
    log(Log::Debug, "Detected RPC response '%s' with id '%s'", rpc.name.c_str(), rpc.id.c_str());
    callback(message);
    return true;
}

// ---- RPC topics and envelopes ----

Client::RpcData Client::parseRpcTopicRequest(const std::string& topic) const
{
    static const std::string marker = "/request/";
    std::string base = settings().base;
    // The base is a whole run of levels: "a/b" is not a prefix of "a/bc/...".
    if (!base.empty() && base.back() != '/')
        base += '/';
    if (!startsWith(topic, base))
        return {};
    const std::string rest = topic.substr(base.size());
    const size_t at = rest.find(marker);
    if (at == std::string::npos || at == 0)
        return {};
    RpcData out;
    out.name = rest.substr(0, at);
    const std::string tail = rest.substr(at + marker.size());
    const size_t slash = tail.find('/');
    if (slash == std::string::npos) {
        if (tail.empty())
            return {};
        out.id = tail;
        return out;
    }
    if (slash == 0)
        return {};
    out.issuer = tail.substr(0, slash);
    out.id = tail.substr(slash + 1);
    return out;
}

Client::RpcData Client::parseRpcTopicResponse(const std::string& topic) const
{
    static const std::string marker = "/response/";
    const size_t at = topic.find(marker);
    if (at == std::string::npos)
        return {};
    RpcData out;
    out.name = topic.substr(0, at);
    out.id = topic.substr(at + marker.size());
    return out;
}

namespace {
bool leftOut(const json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}
} // namespace

std::string Client::makeRpcCompleted(const nlohmann::json& data)
{
    json out = json::object();
    out["completed"] = true;
    if (!leftOut(data))
        out["data"] = data;
    return compact(out);
}

std::string Client::makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data)
{
    json out = json::object();
    out["completed"] = false;
    if (!leftOut(error))
        out["error"] = error;
    if (!leftOut(data))
        out["data"] = data;
    return compact(out);
}

// ---- registries ----

bool Client::subscribeTopic(const std::string& topic, const char* what, const std::string& shown)
{
    if (settings().logSubscriptions)
        log(Log::Debug, what, shown.c_str());
    return m_client.subscribe(topic, 0);
}

bool Client::subscribeCommand(const std::string& topic, CommandHandler handler, bool internal)
{
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        (internal ? m_internalCommands : m_externalCommands).emplace(topic, std::move(handler));
    }
    if (!m_running.load())
        return true;
    const std::string full = internal ? Utils::combinePath(settings().base, topic) : topic;
    return subscribeTopic(full, "Subscribing to command '%s'...", full);
}

bool Client::unsubscribeCommand(const std::string& topic, bool internal)
{
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        auto& map = internal ? m_internalCommands : m_externalCommands;
        if (map.erase(topic) == 0)
            return false;
    }
    if (!m_running.load())
        return true;
    return m_client.unsubscribe(internal ? Utils::combinePath(settings().base, topic) : topic);
}

bool Client::subscribeRpc(const std::string& name, RpcHandler handler)
{
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        m_rpcHandlers.emplace(name, std::move(handler));
    }
    if (!m_running.load())
        return true;
    const Settings s = settings();
    const std::string one = requestFilter(s.base, name, "request/+");
    const std::string two = requestFilter(s.base, name, "request/+/+");
    if (s.logSubscriptions) {
        log(Log::Debug, "Subscribing to rpc '%s'...", two.c_str());
        log(Log::Debug, "Subscribing to rpc '%s'...", one.c_str());
    }
    return m_client.subscribe(one, 0) && m_client.subscribe(two, 0);
}

bool Client::unsubscribeRpc(const std::string& name)
{
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        if (m_rpcHandlers.erase(name) == 0)
            return false;
    }
    if (!m_running.load())
        return true;
    const std::string base = settings().base;
    return m_client.unsubscribe(requestFilter(base, name, "request/+")) &&
           m_client.unsubscribe(requestFilter(base, name, "request/+/+"));
}

bool Client::addExpectation(std::set<std::string>& set, std::map<std::string, Expectation>& uses,
                            const std::string& key, bool direct, const std::string& topic, const char* what)
{
    std::lock_guard<std::mutex> expect(m_expectMutex);
    Expectation& use = uses[key];
    if (direct)
        use.direct = true;
    else
        ++use.calls;
    bool inserted;
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        inserted = set.insert(key).second;
    }
    if (!inserted || !m_running.load())
        return true;
    // Still under m_expectMutex: a second call to the same target must not publish its
    // request before this subscription has been handed to the broker connection.
    return subscribeTopic(topic, what, topic);
}

bool Client::dropExpectation(std::set<std::string>& set, std::map<std::string, Expectation>& uses,
                             const std::string& key, bool direct, const std::string& topic)
{
    std::lock_guard<std::mutex> expect(m_expectMutex);
    auto it = uses.find(key);
    if (it == uses.end())
        return true;
    if (direct)
        it->second.direct = false;
    else if (it->second.calls > 0)
        --it->second.calls;
    // Another call still waits for a reply there, or a direct subscription keeps it.
    if (it->second.calls > 0 || it->second.direct)
        return true;
    uses.erase(it);
    {
        std::lock_guard<std::mutex> g(m_subscriptionMutex);
        set.erase(key);
    }
    if (!m_running.load())
        return true;
    return m_client.unsubscribe(topic);
}

bool Client::subscribeExpectedRpc(const std::string& target)
{
    return addExpectation(m_expectedRpcs, m_expectedRpcUses, target, true, Utils::combinePath(target, "response/+"),
                          "Subscribing to expected rpc '%s'...");
}

bool Client::unsubscribeExpectedRpc(const std::string& target)
{
    return dropExpectation(m_expectedRpcs, m_expectedRpcUses, target, true, Utils::combinePath(target, "response/+"));
}

bool Client::subscribeExpectedResponse(const std::string& topic)
{
    return addExpectation(m_expectedResponses, m_expectedResponseUses, topic, true, topic,
                          "Subscribing to expected response '%s'...");
}

bool Client::unsubscribeExpectedResponse(const std::string& topic)
{
    return dropExpectation(m_expectedResponses, m_expectedResponseUses, topic, true, topic);
}

// ---- blocking calls ----

std::string Client::drawId()
{
    // One range object per process; the generator is this client's. Called under m_rpcMutex.
    static std::uniform_int_distribution<int> distribution(10000, 99999);
    static std::mutex distributionMutex;
    std::string id;
    do {
        std::lock_guard<std::mutex> g(distributionMutex);
        id = std::to_string(distribution(m_random));
        // A pending call keeps its id: a reply must reach the call that asked for it.
    } while (m_pendingRpcs.count(id) != 0);
    return id;
}

std::pair<bool, std::string> Client::rpc(const std::string& target, const std::string& payload,
                                         unsigned long timeoutMs)
{
    return call(true, target, target, payload, std::string(), timeoutMs);
}

std::pair<bool, std::string> Client::command(const std::string& topic, const std::string& responseTopic,
                                             const std::string& payload, unsigned long timeoutMs)
{
    return call(false, topic, responseTopic, payload, responseTopic, timeoutMs);
}

std::pair<bool, std::string> Client::call(bool isRpc, const std::string& requestTopic, const std::string& expectKey,
                                          const std::string& payload, const std::string& pendingKey,
                                          unsigned long timeoutMs)
{
    auto slot = std::make_shared<ReplySlot>();
    std::future<Message> reply = slot->promise.get_future();
    ReplyCallback callback = [slot](const Message& message) { slot->fill(message); };
    const uint64_t serial = ++m_serial;

    const std::string expectTopic = isRpc ? Utils::combinePath(expectKey, "response/+") : expectKey;
    auto& set = isRpc ? m_expectedRpcs : m_expectedResponses;
    auto& uses = isRpc ? m_expectedRpcUses : m_expectedResponseUses;
    addExpectation(set, uses, expectKey, false, expectTopic,
                   isRpc ? "Subscribing to expected rpc '%s'..." : "Subscribing to expected response '%s'...");

    std::string key = pendingKey;
    std::string topic = requestTopic;
    if (isRpc) {
        std::lock_guard<std::mutex> g(m_rpcMutex);
        key = drawId();
        m_pendingRpcs[key] = Pending{serial, callback};
        topic = Utils::combinePath(Utils::combinePath(requestTopic, "request"), key);
    } else {
        std::lock_guard<std::mutex> g(m_commandMutex);
        m_pendingCommands[key] = Pending{serial, callback};
    }

    // A request that never went out gets no reply: no use waiting for one.
    if (publish(Message{topic, payload, NoRetain, ExactlyOnce}, false)) {
        // Far beyond any real time-out, and short of the clock's overflow.
        const auto wait = std::chrono::milliseconds(std::min<unsigned long>(timeoutMs, 1000000000000ul));
        reply.wait_for(wait);
    }

    {
        std::mutex& mutex = isRpc ? m_rpcMutex : m_commandMutex;
        auto& pending = isRpc ? m_pendingRpcs : m_pendingCommands;
        std::lock_guard<std::mutex> g(mutex);
        auto it = pending.find(key);
        // A later command on the same response topic may have taken the entry over.
        if (it != pending.end() && it->second.serial == serial)
            pending.erase(it);
    }
    dropExpectation(set, uses, expectKey, false, expectTopic);

    // A reply that came in while the call was being taken down still counts.
    if (reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
        return {true, reply.get().payload};
    return {false, std::string()};
}

// ---- LambdaTree publication ----

void Client::deferTreeWork(const std::string& path, std::function<void()> work)
{
    {
        // A refresh of that node already waiting covers this change too.
        std::lock_guard<std::mutex> g(m_deferredMutex);
        m_deferred.emplace(path, std::move(work));
    }
    // On the thread that holds the tree lock (a getter or setter emitted the signal) the work
    // waits until the tree operation in progress is over.
    if (m_treeOwner.load() != std::this_thread::get_id())
        runDeferredTreeWork();
}

void Client::runDeferredTreeWork()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_deferredMutex);
            if (m_deferred.empty())
                return;
        }
        // Whoever holds the lock now runs the queue when it lets go.
        std::unique_lock<std::mutex> l(m_treeMutex, std::try_to_lock);
        if (!l.owns_lock())
            return;
        m_treeOwner.store(std::this_thread::get_id());
        std::map<std::string, std::function<void()>> work;
        {
            std::lock_guard<std::mutex> g(m_deferredMutex);
            work.swap(m_deferred);
        }
        for (auto& w : work) {
            try {
                w.second();
            } catch (const std::exception& e) {
                log(Log::Error, "LambdaTree change notification failed: %s", typeName(e).c_str());
            } catch (...) {
                log(Log::Error, "LambdaTree change notification failed");
            }
        }
        m_treeOwner.store(std::thread::id());
    }
}

namespace {

json errorsObject(const LambdaTree::Errors& errors)
{
    json out = json::object();
    for (const auto& entry : errors)
        out[entry.first] = entry.second;
    return out;
}

const char* const kindNames[3] = {"get", "set", "monitor"};

const char* const noValueTopic = "The root has no value topic under an empty base";

// Reads the JSON of a tree request. Fails with "Malformed json", or with the value model's
// text for a value nested deeper than it takes; such a value is refused here, before the
// tree copies it level by level.
bool readPayload(const std::string& payload, json& value, std::string& failure)
{
    value = json::parse(payload, nullptr, false);
    if (value.is_discarded()) {
        failure = "Malformed json";
        return false;
    }
    try {
        KeyPath::checkDepth(value);
    } catch (const std::out_of_range& e) {
        value = nullptr;
        failure = e.what();
        return false;
    }
    return true;
}

// Last notification time per request form (plain, RPC), nanoseconds since the epoch; 0 until
// the first change of that form in the process.
std::atomic<int64_t> lastNotification[2] = {{0}, {0}};

int64_t wallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool Client::valueTopicMissing(const std::string& path, const Message& request)
{
    if (!Utils::combinePath(settings().base, path).empty())
        return false;
    publish(makeErrorMessage(noValueTopic, request.topic), true);
    return true;
}

bool Client::publishNodeLocked(const std::string& path, Retained retained, QoS qos)
{
    if (!m_lambdaTree.topicExists(path))
        return false;
    m_lambdaTree.update(path);
    // The root under an empty base has no topic of its own: its value goes nowhere.
    if (Utils::combinePath(settings().base, path).empty())
        return false;
    return publish(Message{path, compact(m_lambdaTree.get(path)), retained, qos}, true);
}

bool Client::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos)
{
    TreeLock lock(*this);
    return publishNodeLocked(path, retained, qos);
}

void Client::registerLambdaTopics(const std::string& path, const std::vector<std::string> (&lists)[3], bool subscribe,
                                  bool& ok)
{
    using Command = void (Client::*)(const std::string&, const Message&);
    using Rpc = std::string (Client::*)(const std::string&, const std::string&, const std::string&,
                                        const std::string&);
    static const Command commands[3] = {&Client::handleLambdaTreeGet, &Client::handleLambdaTreeSet,
                                        &Client::handleLambdaTreeMonitor};
    static const Rpc rpcs[3] = {&Client::handleLambdaTreeRpcGet, &Client::handleLambdaTreeRpcSet,
                                &Client::handleLambdaTreeRpcMonitor};
    for (int kind = 0; kind < 3; ++kind) {
        for (const auto& entry : lists[kind]) {
            const std::string node = Utils::combinePath(path, entry);
            const std::string topic = Utils::combinePath(node, kindNames[kind]);
            if (!subscribe) {
                ok = unsubscribeRpc(topic) && ok;
                ok = unsubscribeCommand(topic, true) && ok;
                continue;
            }
            const Rpc rpc = rpcs[kind];
            const Command command = commands[kind];
            ok = subscribeRpc(topic,
                              [this, node, rpc](const std::string& name, const std::string& payload,
                                                const std::string& id) { return (this->*rpc)(node, name, payload, id); }) &&
                 ok;
            ok = subscribeCommand(topic, [this, node, command](const Message& m) { (this->*command)(node, m); }, true) &&
                 ok;
        }
    }
}

bool Client::updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore)
{
    // Per kind: get, set, monitor.
    std::vector<std::string> before[3], after[3], drop[3], add[3];
    bool updated;
    {
        std::lock_guard<std::mutex> registry(m_subscriptionMutex);
        TreeLock lock(*this);
        if (m_lambdaTree.size() == 0 || (!path.empty() && !m_lambdaTree.topicExists(path)))
            return false;
        const uint8_t bits[3] = {LambdaTree::Get, LambdaTree::Set, LambdaTree::Monitor};
        if (collectBefore) {
            before[0] = m_lambdaTree.topicDump(path, LambdaTree::Get);
            before[2] = m_lambdaTree.topicDump(path, LambdaTree::Monitor);
            before[1] = m_lambdaTree.topicDump(path, LambdaTree::Set);
        }
        log(Log::Debug, "Collected %d topics of '%s' before the update",
            static_cast<int>(before[0].size() + before[1].size() + before[2].size()), path.c_str());
        log(Log::Debug, "Calling update on '%s'...", path.c_str());
        updated = m_lambdaTree.update(path).empty();
        static const char* const collected[3] = {"Collected %d get topics of '%s' after the update",
                                                 "Collected %d set topics of '%s' after the update",
                                                 "Collected %d notify topics of '%s' after the update"};
        for (int kind = 0; kind < 3; ++kind) {
            after[kind] = m_lambdaTree.topicDump(path, bits[kind]);
            log(Log::Debug, collected[kind], static_cast<int>(after[kind].size()), path.c_str());
        }
        auto missing = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
            const std::set<std::string> present(in.begin(), in.end());
            std::vector<std::string> out;
            for (const auto& entry : from)
                if (present.count(entry) == 0)
                    out.push_back(entry);
            return out;
        };
        log(Log::Debug, "Filtering topics to unsubscribe");
        for (int kind = 0; kind < 3; ++kind)
            drop[kind] = missing(before[kind], after[kind]);
        log(Log::Debug, "Filtering topics to subscribe");
        for (int kind = 0; kind < 3; ++kind)
            add[kind] = missing(after[kind], before[kind]);
    }
    bool ok = updated;
    log(Log::Debug, "Unsubscribing...");
    registerLambdaTopics(path, drop, false, ok);
    log(Log::Debug, "Subscribing...");
    registerLambdaTopics(path, add, true, ok);
    return ok;
}

bool Client::subscribeLambdaTree(const LambdaTree& tree, const std::string& path)
{
    {
        std::lock_guard<std::mutex> registry(m_subscriptionMutex);
        TreeLock lock(*this);
        LambdaTree* node = &m_lambdaTree;
        for (const auto& key : String::tokenizeV(path, "/"))
            node = &node->insert({key, LambdaTree()}).first->second;
        // Copies: they bind themselves to the signals of signal-bound nodes, so an emission
        // reaches the caller's tree and this one alike.
        for (const auto& child : tree)
            node->insert(child);
    }
    if (!m_running.load())
        return true;
    bool ok = true;
    for (const auto& child : tree)
        ok = updateLambdaTreeSubscriptions(Utils::combinePath(path, child.first), false) && ok;
    return ok;
}

bool Client::unsubscribeLambdaTree(const std::string& path)
{
    if (path.empty())
        return false;
    std::vector<std::string> lists[3];
    {
        std::lock_guard<std::mutex> registry(m_subscriptionMutex);
        TreeLock lock(*this);
        if (!m_lambdaTree.topicExists(path))
            return false;
        lists[0] = m_lambdaTree.topicDump(path, LambdaTree::Get);
        lists[1] = m_lambdaTree.topicDump(path, LambdaTree::Set);
        lists[2] = m_lambdaTree.topicDump(path, LambdaTree::Monitor);
        const std::vector<std::string> keys = String::tokenizeV(path, "/");
        LambdaTree* holder = &m_lambdaTree;
        for (size_t i = 0; i + 1 < keys.size(); ++i)
            holder = &holder->at(keys[i]);
        holder->erase(keys.back());
    }
    bool ok = true;
    registerLambdaTopics(path, lists, false, ok);
    return ok;
}

void Client::handleLambdaTreeGet(const std::string& path, const Message& message)
{
    if (valueTopicMissing(path, message))
        return;
    TreeLock lock(*this);
    const LambdaTree::Errors errors = m_lambdaTree.update(path);
    if (!errors.empty())
        publish(makeErrorMessage(errorsObject(errors), message.topic), true);
    publish(Message{path, compact(m_lambdaTree.get(path)), NoRetain, AtMostOnce}, true);
}

std::string Client::handleLambdaTreeRpcGet(const std::string& path, const std::string&, const std::string& payload,
                                           const std::string&)
{
    log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), shownPayload(payload).c_str());
    TreeLock lock(*this);
    const LambdaTree::Errors errors = m_lambdaTree.update(path);
    const json value = m_lambdaTree.get(path);
    return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsObject(errors), value);
}

void Client::handleLambdaTreeSet(const std::string& path, const Message& message)
{
    if (valueTopicMissing(path, message))
        return;
    if (message.payload.empty()) {
        publishLambdaTreeNode(path, NoRetain, AtMostOnce);
        return;
    }
    json value;
    std::string failure;
    if (!readPayload(message.payload, value, failure)) {
        publish(makeErrorMessage(failure, message.topic), true);
        return;
    }
    TreeLock lock(*this);
    const LambdaTree::Errors errors = m_lambdaTree.set(path, value);
    if (!errors.empty())
        publish(makeErrorMessage(errorsObject(errors), message.topic), true);
    log(Log::Debug, "Publishing node '%s'", path.c_str());
    publishNodeLocked(path, NoRetain, AtMostOnce);
}

std::string Client::handleLambdaTreeRpcSet(const std::string& path, const std::string&, const std::string& payload,
                                           const std::string&)
{
    log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), shownPayload(payload).c_str());
    if (payload.empty()) {
        TreeLock lock(*this);
        publishNodeLocked(path, NoRetain, AtMostOnce);
        return makeRpcCompleted(m_lambdaTree.get(path));
    }
    json value;
    std::string failure;
    if (!readPayload(payload, value, failure))
        return makeRpcFailed(json{{"description", failure}}, nullptr);
    TreeLock lock(*this);
    const LambdaTree::Errors errors = m_lambdaTree.set(path, value);
    publishNodeLocked(path, NoRetain, AtMostOnce);
    const json now = m_lambdaTree.get(path);
    return errors.empty() ? makeRpcCompleted(now) : makeRpcFailed(errorsObject(errors), now);
}

void Client::handleLambdaTreeMonitor(const std::string& path, const Message& message)
{
    monitorRequest(path, message.payload, message.topic, 0);
}

std::string Client::handleLambdaTreeRpcMonitor(const std::string& path, const std::string&, const std::string& payload,
                                               const std::string&)
{
    return monitorRequest(path, payload, std::string(), 1);
}

std::string Client::monitorRequest(const std::string& path, const std::string& payload, const std::string& topic,
                                   int form)
{
    bool active = true;
    int64_t skip = 0;
    std::string failure;
    json request;
    if (Utils::combinePath(settings().base, path).empty()) {
        // A monitor publishes on the node's value topic, and the root under an empty base
        // has none.
        failure = noValueTopic;
    } else if (!payload.empty()) {
        if (readPayload(payload, request, failure)) {
            if (!request.is_object() || !request.contains("active") || !request["active"].is_boolean()) {
                failure = "'active' must be boolean";
            } else {
                active = request["active"].get<bool>();
                const json& ms = request.contains("skipChangesForMs") ? request["skipChangesForMs"] : json();
                // Read as a signed number: what does not fit saturates.
                if (ms.is_number_unsigned())
                    skip = static_cast<int64_t>(std::min<uint64_t>(ms.get<uint64_t>(), INT64_MAX));
            }
        }
    }
    if (!failure.empty()) {
        if (form == 1)
            return makeRpcFailed(json{{"description", failure}}, nullptr);
        publish(makeErrorMessage(failure, topic), true);
        return std::string();
    }

    log(Log::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)", active ? "enable" : "disable", path.c_str(),
        static_cast<size_t>(skip));
    TreeLock lock(*this);
    if (!active) {
        log(Log::Info, "Stopping monitor '%s'", path.c_str());
        auto it = m_lambdaTreeMonitors.find(path);
        if (it != m_lambdaTreeMonitors.end()) {
            m_lambdaTree.disconnect(path, static_cast<int>(it->second));
            m_lambdaTreeMonitors.erase(it);
        }
        return form == 1 ? makeRpcCompleted(json{{"active", false}}) : std::string();
    }
    auto it = m_lambdaTreeMonitors.find(path);
    if (it != m_lambdaTreeMonitors.end()) {
        log(Log::Warning, "Monitor '%s' already enabled. Disabling", path.c_str());
        m_lambdaTree.disconnect(path, static_cast<int>(it->second));
        m_lambdaTreeMonitors.erase(it);
    }
    log(Log::Info, "Activating monitor for '%s'", path.c_str());
    // The window in nanoseconds; a skip time too large to count in nanoseconds never ends.
    const int64_t window = skip > INT64_MAX / 1000000 ? INT64_MAX : skip * 1000000;
    auto onChange = [this, path, form, window] {
        // One last-notification time per form for the whole process: the first change of a
        // form only starts the clock, so with a window above 0 it publishes nothing.
        int64_t unset = 0;
        lastNotification[form].compare_exchange_strong(unset, wallNanos());
        const int64_t now = wallNanos();
        if (now - lastNotification[form].load() <= window)
            return;
        lastNotification[form].store(now);
        // Inside the emitting signal's lock: the refresh runs under the tree lock, now or
        // when its holder lets go.
        deferTreeWork(path, [this, path] {
            log(Log::Debug, "Notified of change under %s. Notifying!", path.c_str());
            m_lambdaTree.update(path);
            publish(Message{path, compact(m_lambdaTree.get(path)), NoRetain, AtMostOnce}, true);
        });
    };
    m_lambdaTreeMonitors[path] = static_cast<uint64_t>(m_lambdaTree.connect(path, onChange));
    if (form == 1)
        return makeRpcCompleted(json{{"active", true}, {"skipChangesForMs", skip}});
    publish(Message{path, compact(m_lambdaTree.get(path)), NoRetain, AtMostOnce}, true);
    return std::string();
}

} // namespace MQTT

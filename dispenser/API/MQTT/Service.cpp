#include "dispenser/API/MQTT/Service.h"

#include "Utils.h"
#include "dispenser/ProgramInfo.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vorn::Quillomat::API::MQTT {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

const std::string RequestMark = "/request/";
const std::string RetainedIgnored = "Retained request ignored";

} // namespace

const std::map<std::string, Service::Handler> Service::mSubscriptions = {
    { "config/get", &Service::getConfig },
    { "config/set", &Service::setConfig },
    { "info/get", &Service::getInfo },
    { "status/get", &Service::getStatus },
};

const std::map<std::string, Service::RpcHandler> Service::mRpcSubscriptions = {
    { "accept", &Service::accept },
    { "dispose", &Service::dispose },
    { "eject", &Service::eject },
    { "issue", &Service::issue },
};

bool Service::Gate::enter()
{
    std::lock_guard<std::mutex> g(mutex);
    if (closed)
        return false;
    ++inside;
    return true;
}

void Service::Gate::leave()
{
    std::lock_guard<std::mutex> g(mutex);
    if (--inside == 0)
        idle.notify_all();
}

void Service::Gate::close()
{
    std::unique_lock<std::mutex> g(mutex);
    closed = true;
    idle.wait(g, [this] { return inside == 0; });
}

template <typename F>
auto Service::guarded(const std::shared_ptr<Gate>& gate, F&& f)
{
    using R = decltype(f());
    if (!gate->enter())
        return R();
    struct Leave {
        Gate& g;
        ~Leave() { g.leave(); }
    } leave{ *gate };
    return f();
}

Service::Service(std::shared_ptr<vorn::Quillomat::Quillomat> manager)
    : Logger("MQTT::Service"), mManager(std::move(manager)), mGate(std::make_shared<Gate>()),
      mClient(this)
{
    // The manager outlives the service (it holds a reference) and keeps its callbacks: each
    // goes through the gate, which is closed once the service is gone.
    auto gate = mGate;
    mManager->addStatusCallback([this, gate](Dispensers::Status status) {
        guarded(gate, [&] { statusCallback(std::move(status)); });
    });
    mManager->addGetConfigCallback("mqtt", [this, gate] {
        return guarded(gate, [&] { return getConfigCallback(); });
    });
    mManager->addSetConfigCallback("mqtt", [this, gate](const json& section) {
        guarded(gate, [&] { setConfigCallback(section); });
    });
    // Refuses a section whose merged settings would not convert back to JSON, before the
    // manager changes anything.
    mManager->addCheckConfigCallback("mqtt", [this, gate](const json& section) {
        guarded(gate, [&] {
            Config merged = configCopy();
            merged.fromJson(section);
            (void)merged.toJson();
        });
    });
    mReconnectThread = std::thread([this] { reconnectLoop(); });
    mRestartThread = std::thread([this] { restartLoop(); });
    mPublisherThread = std::thread([this] { publisherLoop(); });
}

Service::~Service()
{
    mClosing = true;
    mStarted = false;
    {
        std::lock_guard<std::mutex> g(mPauseMutex);
        ++mGeneration;
    }
    mPauseWake.notify_all();
    mReconnectThread.join();
    {
        std::lock_guard<std::mutex> g(mOutboxMutex);
        mOutboxClosed = true;
    }
    mOutboxWake.notify_all();
    mPublisherThread.join();
    mGate->close();
    {
        std::lock_guard<std::mutex> g(mRestartMutex);
        mRestartClosed = true;
    }
    mRestartWake.notify_all();
    mRestartThread.join();
    // mClient goes next (declared last) and waits for the notifications still running.
}

Config Service::configCopy() const
{
    std::lock_guard<std::mutex> g(mConfigMutex);
    return mConfig;
}

void Service::start()
{
    std::lock_guard<std::recursive_mutex> lifecycle(mLifecycleMutex);
    if (mClosing || mStarted.exchange(true))
        return;
    log(Log::Info, "MQTT::Service starting...");
    mClientId = "dispsrvd" + Utils::getProcessId();
    const Config config = configCopy();
    const std::string url = config.url();
    {
        std::lock_guard<std::mutex> g(mPublishMutex);
        mSaidGoodbye = false;
    }
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", url.c_str(), mClientId.c_str());
    mClient.setClientId(mClientId);
    mClient.setUrl(url);
    mClient.setUsername(config.username());
    mClient.setPassword(config.password());
    {
        // A connect the library still holds from before a stop keeps its own start time.
        std::lock_guard<std::mutex> g(mPauseMutex);
        mRetryWanted = false;
        if (!mUnanswered)
            mUnanswered = Clock::now();
    }
    if (!mClient.connect()) {
        std::lock_guard<std::mutex> g(mPauseMutex);
        mRetryWanted = true;
    }
    mPauseWake.notify_all();
}

void Service::stop()
{
    std::lock_guard<std::recursive_mutex> lifecycle(mLifecycleMutex);
    if (!mStarted.exchange(false))
        return;
    {
        // A retry still pausing ends now and does not connect; one connecting has asked for
        // its connection before the disconnect below.
        std::lock_guard<std::mutex> attempt(mAttemptMutex);
        std::lock_guard<std::mutex> g(mPauseMutex);
        ++mGeneration;
        mRetryWanted = false;
    }
    mPauseWake.notify_all();

    log(Log::Info, "Publishing last will...");
    // The last word says "service": false even when the dispenser does not answer now: a
    // retained "status" must not keep calling a stopped service alive.
    try {
        Message reply;
        statusReply(reply, true);
        send(reply, true);
    } catch (const std::exception& e) {
        log(Log::Warning, "Last status not published: %s", e.what());
    }
    {
        std::lock_guard<std::mutex> g(mPublishMutex);
        mSaidGoodbye = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log(Log::Info, "Stopping MQTT::Service...");
    mClient.disconnect(0);
    log(Log::Info, "MQTT::Service stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Service::restart()
{
    std::lock_guard<std::recursive_mutex> lifecycle(mLifecycleMutex);
    log(Log::Info, "Restarting...");
    if (mStarted) {
        stop();
        start();
    }
    log(Log::Info, "Restarted!");
}

void Service::subscribe(const std::string& topic)
{
    log(Log::Info, "Subscribing to topic '%s'.", topic.c_str());
    mClient.subscribe(topic, 0);
}

void Service::publish(const Message& message)
{
    send(message, false);
}

void Service::send(const Message& message, bool goodbye)
{
    const std::string topic = Utils::combinePath(configCopy().base(), message.topic);
    {
        // The client is never called under this lock: a thread of the library calls in here
        // holding the library's own lock.
        std::unique_lock<std::mutex> g(mPublishMutex);
        if (goodbye) {
            // Nothing is admitted from now on; what was admitted goes first.
            mSaidGoodbye = true;
            mPublishIdle.wait(g, [this] { return mSending == 0; });
        } else if (mSaidGoodbye || (!mStarted && message.topic == "status")) {
            // While stopping, a "status" would say "service": false a second time; after the
            // last status nothing of this run may follow it.
            log(Log::Info, "Not published while stopping: %s", topic.c_str());
            return;
        } else {
            ++mSending;
        }
    }
    struct Done {
        Service* s;
        bool counted;
        ~Done()
        {
            if (!counted)
                return;
            std::lock_guard<std::mutex> g(s->mPublishMutex);
            if (--s->mSending == 0)
                s->mPublishIdle.notify_all();
        }
    } done{ this, !goodbye };
    log(Log::Info, "Publishing message %s", topic.c_str());
    mClient.publish(topic, message.payload, message.qos, message.retained);
}

std::string Service::dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Service::removeBase(const std::string& topic) const
{
    const std::string base = configCopy().base();
    const size_t at = topic.find(base);
    if (at == std::string::npos)
        return topic;
    const size_t from = at + base.size() + 1;
    return from < topic.size() ? topic.substr(from) : std::string();
}

bool Service::isRpc(const std::string& topic) const
{
    log(Log::Debug, "Checking for RCP command..");
    const size_t at = topic.find(RequestMark);
    if (at == std::string::npos) {
        log(Log::Debug, "No /request/ found. Not RPC command.");
        return false;
    }
    if (mRpcSubscriptions.count(topic.substr(0, at)) == 0) {
        log(Log::Debug, "Not in subscription list. Not RPC command.");
        return false;
    }
    return true;
}

std::string Service::extractRpcCommand(const std::string& topic)
{
    const size_t at = topic.find(RequestMark);
    return at == std::string::npos ? topic : topic.substr(0, at);
}

std::string Service::extractRpcID(const std::string& topic)
{
    const size_t at = topic.find(RequestMark);
    return at == std::string::npos ? std::string() : topic.substr(at + RequestMark.size());
}

::ErrorCode Service::statusReply(Message& reply, bool always)
{
    Dispensers::Status status;
    const ::ErrorCode ec = mManager->getStatus(status);
    if (ec != Success && !always)
        return ec;
    reply.topic = "status";
    reply.payload = dump(json{ { "device", status.toJson() }, { "service", mStarted.load() } });
    reply.qos = 2;
    reply.retained = true;
    return ec;
}

::ErrorCode Service::getStatus(const Message&, Message& reply)
{
    return statusReply(reply, false);
}

::ErrorCode Service::getInfo(const Message&, Message& reply)
{
    std::string model, type, manufacturer, firmware;
    ::ErrorCode ec = mManager->getModel(model);
    if (ec == Success)
        ec = mManager->getConnectionType(type);
    if (ec == Success)
        ec = mManager->getManufacturer(manufacturer);
    if (ec == Success)
        ec = mManager->getFirmwareVersion(firmware);
    if (ec != Success)
        return ec;
    const json payload = {
        { "device",
          { { "firmware", firmware }, { "manufacturer", manufacturer }, { "model", model }, { "type", type } } },
        { "service", { { "type", "dispenser" }, { "version", getProjectVersion() } } },
    };
    reply = Message{ "info", dump(payload), 2, true };
    return Success;
}

::ErrorCode Service::getConfig(const Message&, Message& reply)
{
    json config;
    const ::ErrorCode ec = mManager->getConfig(config);
    if (ec != Success)
        return ec;
    // The file keeps the broker password; what goes to the broker never carries it.
    if (config.is_object()) {
        auto mqtt = config.find("mqtt");
        if (mqtt != config.end() && mqtt->is_object())
            mqtt->erase("password");
    }
    reply = Message{ "config", dump(config), 2, true };
    return Success;
}

::ErrorCode Service::setConfig(const Message& request, Message& reply)
{
    // One JSON value with nothing but blanks after it; the parse error text goes to "error".
    const json value = json::parse(request.payload);
    const ::ErrorCode ec = mManager->setConfig(value);
    if (ec != Success)
        return ec;
    return getConfig(request, reply);
}

::ErrorCode Service::accept(const Message&) { return mManager->accept(); }
::ErrorCode Service::dispose(const Message&) { return mManager->dispose(); }
::ErrorCode Service::eject(const Message&) { return mManager->eject(); }
::ErrorCode Service::issue(const Message&) { return mManager->issue(); }

void Service::statusCallback(Dispensers::Status status)
{
    if (mClosing || !mStarted)
        return;
    Message message{ "status", dump(json{ { "device", status.toJson() }, { "service", true } }), 0, true };
    {
        std::lock_guard<std::mutex> g(mOutboxMutex);
        if (mOutbox.size() >= OutboxCapacity) {
            log(Log::Warning, "Status events pile up: the oldest one is dropped");
            mOutbox.pop_front();
        }
        mOutbox.push_back(std::move(message));
    }
    mOutboxWake.notify_one();
}

void Service::publisherLoop()
{
    std::unique_lock<std::mutex> g(mOutboxMutex);
    for (;;) {
        mOutboxWake.wait(g, [this] { return mOutboxClosed || !mOutbox.empty(); });
        if (mOutboxClosed)
            return;
        const Message message = std::move(mOutbox.front());
        mOutbox.pop_front();
        g.unlock();
        // Without a connection there is nobody to tell; every connection publishes the status
        // as it is then.
        if (!mClient.isConnected()) {
            log(Log::Info, "Status change not published: not connected");
        } else {
            try {
                publish(message);
            } catch (const std::exception& e) {
                log(Log::Warning, "Status change not published: %s", e.what());
            }
        }
        g.lock();
    }
}

json Service::getConfigCallback()
{
    std::lock_guard<std::mutex> g(mConfigMutex);
    return mConfig.toJson();
}

void Service::setConfigCallback(const json& section)
{
    {
        std::lock_guard<std::mutex> g(mConfigMutex);
        mConfig.fromJson(section);
    }
    // The new settings reach the client in start(). The restart runs on a thread of its own:
    // on this library thread the last status could not complete its QoS 2 handshake before
    // the disconnect (the library reads the broker's acknowledgements on it).
    log(Log::Info, "Restarting...");
    if (mStarted && !mClosing) {
        // Begun once the request has been answered (dispatch): the answer goes out on the old
        // connection, before its last status.
        mRestartWanted = true;
        return;
    }
    log(Log::Info, "Restarted!");
}

void Service::restartLater()
{
    if (!mRestartWanted.exchange(false) || !mStarted || mClosing)
        return;
    {
        std::lock_guard<std::mutex> g(mRestartMutex);
        mRestartDue = true;
    }
    mRestartWake.notify_all();
}

void Service::restartLoop()
{
    std::unique_lock<std::mutex> g(mRestartMutex);
    for (;;) {
        mRestartWake.wait(g, [this] { return mRestartDue || mRestartClosed; });
        if (mRestartClosed)
            return;
        // Requests that came while none had begun are served by one restart: start reads
        // the settings as they are then.
        mRestartDue = false;
        g.unlock();
        try {
            std::lock_guard<std::recursive_mutex> lifecycle(mLifecycleMutex);
            if (mStarted && !mClosing) {
                stop();
                start();
            }
            log(Log::Info, "Restarted!");
        } catch (const std::exception& e) {
            log(Log::Error, "Restart failed: %s", e.what());
        }
        g.lock();
    }
}

Message Service::makeErrorMessage(const std::string& error, const std::string& topic) const
{
    log(Log::Info, "Command %s failed. Error message published to MQTT broker", topic.c_str());
    return Message{ "error", dump(json{ { "command", topic }, { "error", error } }), 0, false };
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    if (mClosing)
        return;
    // A stopping service starts no card command: its answer could no longer be published.
    if (!mStarted) {
        log(Log::Info, "Request on %s ignored: the service is stopping", topic.c_str());
        return;
    }
    // Nothing may leave a listener call: the library thread would end with it.
    try {
        dispatch(topic, payload, qos, retained);
    } catch (const std::exception& e) {
        log(Log::Error, "Message on %s not handled: %s", topic.c_str(), e.what());
    } catch (...) {
        log(Log::Error, "Message on %s not handled.", topic.c_str());
    }
    try {
        restartLater();
    } catch (const std::exception& e) {
        log(Log::Error, "Restart failed: %s", e.what());
    }
}

void Service::dispatch(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    log(Log::Info, "%s message received (qos=%d): %s", retained ? "Retained" : "New", qos, topic.c_str());
    const Message request{ removeBase(topic), payload, qos, retained };
    Message reply;
    try {
        if (!isRpc(request.topic)) {
            auto it = mSubscriptions.find(request.topic);
            if (it == mSubscriptions.end())
                throw std::invalid_argument("Invalid topic");
            // A broker hands a live request over with the retained flag clear; a set flag is a
            // replay at (re)connection, which must not change the configuration again (a new
            // "mqtt" section would restart the connection without end).
            if (retained && it->first == "config/set") {
                log(Log::Warning, "%s: %s", RetainedIgnored.c_str(), topic.c_str());
                throw std::invalid_argument(RetainedIgnored);
            }
            log(Log::Info, "Calling: %s", request.topic.c_str());
            (this->*(it->second))(request, reply);
        } else {
            const std::string command = extractRpcCommand(request.topic);
            const std::string id = extractRpcID(request.topic);
            log(Log::Info, "Command: %s", command.c_str());
            log(Log::Info, "ID     : %s", id.c_str());
            json answer;
            if (retained) {
                // A replayed card command would hand out a ticket at every reconnection.
                log(Log::Warning, "%s: %s", RetainedIgnored.c_str(), topic.c_str());
                answer = { { "completed", false }, { "error", { { "code", 1 }, { "description", RetainedIgnored } } } };
            } else {
                try {
                    const ::ErrorCode ec = (this->*(mRpcSubscriptions.at(command)))(request);
                    if (ec == Success)
                        answer = { { "completed", true } };
                    else
                        answer = { { "completed", false },
                                   { "error", { { "code", static_cast<int>(ec) }, { "description", Helpers::ecToString(ec) } } } };
                } catch (const std::exception& e) {
                    answer = { { "completed", false }, { "error", { { "code", 1 }, { "description", e.what() } } } };
                }
            }
            reply = Message{ command + "/response/" + id, dump(answer), 0, false };
        }
        if (!reply.payload.empty())
            publish(reply);
    } catch (const std::exception& e) {
        log(Log::Warning, "Command failed: %s, reason: %s", request.topic.c_str(), e.what());
        publish(makeErrorMessage(e.what(), topic));
    }
}

void Service::onConnected()
{
    if (mClosing)
        return;
    {
        std::lock_guard<std::mutex> g(mPauseMutex);
        mUnanswered.reset();
        mRetryWanted = false;
    }
    mPauseWake.notify_all();
    log(Log::Info, "Connected to MQTT Broker");
    const std::string base = configCopy().base();
    for (const auto& entry : mSubscriptions)
        subscribe(Utils::combinePath(base, entry.first));
    for (const auto& entry : mRpcSubscriptions)
        subscribe(Utils::combinePath(base, entry.first + "/request/+"));
    for (Handler handler : { &Service::getStatus, &Service::getConfig, &Service::getInfo }) {
        try {
            Message reply;
            (this->*handler)(Message{}, reply);
            if (!reply.payload.empty())
                publish(reply);
        } catch (const std::exception& e) {
            log(Log::Warning, "Publication at connection failed: %s", e.what());
        }
    }
}

bool Service::retryPause()
{
    std::unique_lock<std::mutex> g(mPauseMutex);
    const uint64_t generation = mGeneration;
    mPauseWake.wait_for(g, std::chrono::milliseconds(RetryPauseMs),
                        [&] { return mGeneration != generation || mClosing.load(); });
    return mGeneration == generation && live();
}

void Service::reconnectLater()
{
    if (!live())
        return;
    {
        std::lock_guard<std::mutex> g(mPauseMutex);
        mRetryWanted = true;
    }
    mPauseWake.notify_all();
}

void Service::reconnectLoop()
{
    const auto bound = std::chrono::milliseconds(ConnectOutcomeMs);
    std::unique_lock<std::mutex> g(mPauseMutex);
    // While a connect waits for its outcome, no other is asked; once it has waited too long,
    // a fresh one is.
    const auto due = [&] {
        if (!live())
            return false;
        return mUnanswered ? Clock::now() >= *mUnanswered + bound : mRetryWanted;
    };
    while (!mClosing) {
        if (!due()) {
            if (mUnanswered && live())
                mPauseWake.wait_until(g, *mUnanswered + bound);
            else
                mPauseWake.wait(g);
            continue;
        }
        const uint64_t generation = mGeneration;
        mPauseWake.wait_for(g, std::chrono::milliseconds(RetryPauseMs),
                            [&] { return mGeneration != generation || mClosing.load(); });
        // A stop, or an outcome that came during the pause, is looked at afresh.
        if (mGeneration != generation || !due())
            continue;
        const bool afresh = mUnanswered.has_value();
        g.unlock();
        reconnect(generation, afresh);
        g.lock();
    }
}

void Service::reconnect(uint64_t generation, bool afresh)
{
    std::lock_guard<std::mutex> attempt(mAttemptMutex);
    const bool connected = mClient.isConnected();
    {
        std::lock_guard<std::mutex> g(mPauseMutex);
        if (mGeneration != generation || !live())
            return;
        mRetryWanted = false;
        if (connected) {
            mUnanswered.reset();
            return;
        }
        if (afresh || !mUnanswered)
            mUnanswered = Clock::now();
    }
    const Config config = configCopy();
    mClient.setUsername(config.username());
    mClient.setPassword(config.password());
    bool asked = false;
    try {
        if (afresh) {
            log(Log::Warning, "No outcome of the connection attempt within %d s: connecting with a fresh client.",
                ConnectOutcomeMs / 1000);
            asked = mClient.connectAfresh();
        } else {
            asked = mClient.connect();
        }
    } catch (const std::exception& e) {
        log(Log::Error, "Connection attempt failed: %s", e.what());
    }
    if (!asked) {
        // Asked again after the pause, or, while the library still holds a connect of its
        // own, once that has had its outcome or has waited too long.
        std::lock_guard<std::mutex> g(mPauseMutex);
        mRetryWanted = true;
    }
}

void Service::onDisconnected()
{
    if (mClosing)
        return;
    log(Log::Info, "Disconnected from MQTT Broker.");
    reconnectLater();
}

void Service::onConnectFailed(const std::string& reason)
{
    if (mClosing)
        return;
    log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
    {
        std::lock_guard<std::mutex> g(mPauseMutex);
        mUnanswered.reset();
    }
    reconnectLater();
}

void Service::onSubscribeFailed(const std::string& topic)
{
    if (mClosing)
        return;
    log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
    if (retryPause())
        mClient.subscribe(topic, 0);
}

void Service::onUnsubscribeFailed(const std::string& topic)
{
    if (mClosing)
        return;
    log(Log::Error, "Failed to unsubscribe from topic '%s'", topic.c_str());
    if (retryPause())
        mClient.unsubscribe(topic);
}

void Service::onSubscribed(const std::string& topic)
{
    log(Log::Info, "Subscribed to topic '%s'.", topic.c_str());
}

void Service::onUnsubscribed(const std::string& topic)
{
    log(Log::Info, "Unsubscribed from topic '%s'.", topic.c_str());
}

void Service::onMessageSent(int messageId)
{
    log(Log::Debug, "MQTT message sent (id=%d).", messageId);
}

void Service::onMessageDelivered(int messageId)
{
    log(Log::Debug, "MQTT message delivered (id=%d).", messageId);
}

void Service::onMessageSendFailed(int messageId)
{
    log(Log::Error, "Message send failed (id=%d).", messageId);
}

} // namespace vorn::Quillomat::API::MQTT

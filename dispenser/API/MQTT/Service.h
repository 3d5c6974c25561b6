#pragma once

#include "MQTTClient.h"
#include "MQTTClientListener.h"
#include "dispenser/API/MQTT/Config.h"
#include "dispenser/API/MQTT/Logger.h"
#include "dispenser/API/MQTT/Message.h"
#include "dispenser/ErrorCode.h"
#include "dispenser/Quillomat.h"
#include "dispenser/Status.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vorn::Quillomat::API::MQTT {

// The only client interface of dispsrvd: one broker connection, requests under the "base"
// topic run against the manager, answers published as retained "info", "status" and "config",
// card commands answered on "<command>/response/<id>", failures on "error", and every status
// change published as a retained "status".
//
// Threads: start and stop come from the main thread and, after a "config/set" with an
// "mqtt" section, from a restart thread of the service; listener calls and request
// handlers run on the MQTT library's threads; statusCallback on the manager's timer thread.
// Reconnection runs on a thread of the service's own, never on a library thread.
// Destroy it from the main thread only, after stop.
class Service : public MQTTClientListener, public Logger {
public:
    using Handler = ::ErrorCode (Service::*)(const Message& request, Message& reply);
    using RpcHandler = ::ErrorCode (Service::*)(const Message& request);

    explicit Service(std::shared_ptr<vorn::Quillomat::Quillomat> manager);
    // Publishes nothing. Manager callbacks and library notifications still running are waited
    // for; none reaches the service afterwards.
    ~Service() override;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void start();
    // Publishes the last "status" with "service": false and disconnects; pending retries end.
    // That last status is the only one with "service": false, and nothing is published after
    // it until the next start.
    void stop();
    void restart();
    bool started() const { return mStarted.load(); }

    void subscribe(const std::string& topic);
    // Publishes nothing once the last status of a stop has gone, and no "status" while stopping.
    void publish(const Message& message);

    std::string removeBase(const std::string& topic) const;
    bool isRpc(const std::string& topic) const;
    static std::string extractRpcCommand(const std::string& topic);
    static std::string extractRpcID(const std::string& topic);

    ::ErrorCode getInfo(const Message& request, Message& reply);
    ::ErrorCode getStatus(const Message& request, Message& reply);
    ::ErrorCode getConfig(const Message& request, Message& reply);
    ::ErrorCode setConfig(const Message& request, Message& reply);
    ::ErrorCode accept(const Message& request);
    ::ErrorCode dispose(const Message& request);
    ::ErrorCode eject(const Message& request);
    ::ErrorCode issue(const Message& request);

    void statusCallback(Dispensers::Status status);
    nlohmann::json getConfigCallback();
    void setConfigCallback(const nlohmann::json& section);

    Message makeErrorMessage(const std::string& error, const std::string& topic) const;

    // Compact JSON, members in name order; bytes that are not UTF-8 become U+FFFD.
    static std::string dump(const nlohmann::json& j);

    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override;
    void onMessageDelivered(int messageId) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId) override;

    static const std::map<std::string, Handler> mSubscriptions;
    static const std::map<std::string, RpcHandler> mRpcSubscriptions;

    // The pause between retries of a connection, subscription or unsubscription.
    static constexpr int RetryPauseMs = 2000;
    // How long a connection attempt may go without success or failure before it is abandoned
    // for a fresh one: the library's own limit (5 s, tried as MQTT 3.1.1 and as 3.1) with
    // room for a loaded machine.
    static constexpr int ConnectOutcomeMs = 15000;

private:
    // Lets the manager's callbacks in while the service lives; the destructor closes it and
    // waits for those inside. Callbacks are refused, never blocked, so closing cannot deadlock
    // with the manager's driver mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable idle;
        int inside = 0;
        bool closed = false;
        bool enter();
        void leave();
        void close();
    };
    template <typename F>
    static auto guarded(const std::shared_ptr<Gate>& gate, F&& f);

    void dispatch(const std::string& topic, const std::string& payload, int qos, bool retained);
    // The status the manager wrote (even when its query failed) as "status", QoS 2, retained.
    ::ErrorCode statusReply(Message& reply, bool always);
    // Waits RetryPauseMs, or less when the service stops or goes; true when still started.
    bool retryPause();
    // Asks the reconnection thread for a new attempt after a pause.
    void reconnectLater();
    // The reconnection thread: one attempt at a time, each after RetryPauseMs; an attempt
    // that gets no outcome within ConnectOutcomeMs is replaced by one on a fresh library
    // client. A loss and a failed attempt of the same moment (a restart's own disconnect,
    // say) do not make two connections.
    void reconnectLoop();
    void reconnect(uint64_t generation, bool afresh);
    bool live() const { return mStarted.load() && !mClosing.load(); }
    // Hands a message to the client unless the gate below refuses it; `goodbye` for the last
    // status of a stop, which closes the gate.
    void send(const Message& message, bool goodbye);
    Config configCopy() const;

    std::shared_ptr<vorn::Quillomat::Quillomat> mManager;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mClosing{false};
    // start, stop and a restart from "config/set" one at a time, so that a shutdown never
    // meets a restart half done.
    std::recursive_mutex mLifecycleMutex;
    // Set by setConfigCallback while started: the restart for new "mqtt" settings that
    // restartLater asks for once the request is answered.
    std::atomic<bool> mRestartWanted{false};
    void restartLater();
    // The restarts for new "mqtt" settings, one after the other, on a thread of the service's
    // own that the destructor joins. A library thread only asks for one and never waits for
    // it: the library holds its own lock while it delivers a request, and a restart's stop and
    // start call into the library.
    void restartLoop();
    std::mutex mRestartMutex;
    std::condition_variable mRestartWake;
    bool mRestartDue = false;    // under mRestartMutex
    bool mRestartClosed = false; // under mRestartMutex
    std::thread mRestartThread;
    // Counted up by every stop (and the destructor): a retry paused before it gives up.
    uint64_t mGeneration = 0;
    std::string mClientId;
    mutable std::mutex mConfigMutex;
    Config mConfig;
    std::mutex mPauseMutex;
    std::condition_variable mPauseWake;
    // Guarded by mPauseMutex: a new attempt is wanted; the time the connect still without
    // outcome was asked, if one is.
    bool mRetryWanted = false;
    std::optional<std::chrono::steady_clock::time_point> mUnanswered;
    // Held from the last look at the generation until a reconnection's connect has been
    // asked, so that a stop comes wholly before or after it.
    std::mutex mAttemptMutex;
    std::thread mReconnectThread;
    std::shared_ptr<Gate> mGate;
    // Status events wait here for the publisher thread. The manager calls statusCallback with
    // its driver mutex held, while a thread of the MQTT library may wait for that mutex in a
    // request handler, holding the library's own lock: a status event that called into the
    // library on the manager's thread could wait for that thread for ever.
    void publisherLoop();
    std::mutex mOutboxMutex;
    std::condition_variable mOutboxWake;
    std::deque<Message> mOutbox;
    bool mOutboxClosed = false;
    std::thread mPublisherThread;
    static constexpr size_t OutboxCapacity = 100;
    // Orders every publication against the last status of a stop: none follows it (a status
    // event of the poll or the answer to a request still being handled).
    std::mutex mPublishMutex;
    std::condition_variable mPublishIdle;
    bool mSaidGoodbye = false; // under mPublishMutex; cleared by start
    int mSending = 0;          // under mPublishMutex: publications handed to the client now
    // Last, so that it goes first: its destructor waits for library notifications still
    // running, which use the members above.
    MQTTClient mClient;
};

} // namespace vorn::Quillomat::API::MQTT

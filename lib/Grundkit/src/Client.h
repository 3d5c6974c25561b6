#pragma once

// The library's high-level MQTT client: one broker connection under a base topic, registries
// of command and RPC handlers that are subscribed again after every connect, a dispatch that
// offers every received message to the registries in a fixed order and answers what nobody
// claims on <base>/error, blocking request/response calls (rpc, command), and the publication
// of a LambdaTree with get, set and monitor topics.
//
// Threads: every listener callback, and with it every handler, runs on a thread of the MQTT
// library. rpc() and command() block their caller up to the time-out and must not be called
// from a handler of the same client (the reply would come through that very thread).
//
// nlohmann/json and Paho stay out of this header.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Config.h"
#include "LambdaTree.h"
#include "Log.h"
#include "MQTTClient.h"
#include "MQTTClientListener.h"
#include "Semaphore.h"
#include "Signal.h"

namespace MQTT {

// The numbers are not MQTT levels: AtLeastOnce goes out at MQTT QoS 1, AtMostOnce at QoS 0.
enum QoS : int {
    AtLeastOnce = 0,
    AtMostOnce = 1,
    ExactlyOnce = 2,
};

enum Retained : int {
    Retain = 0,
    NoRetain = 1,
};

struct Message {
    std::string topic;
    std::string payload;
    Retained retained = NoRetain;
    QoS qos = AtMostOnce;
};

class Client : public MQTTClientListener {
public:
    using CommandHandler = std::function<void(const Message&)>;
    // (name, request payload, id) -> reply payload.
    using RpcHandler = std::function<std::string(const std::string&, const std::string&, const std::string&)>;
    using ReplyCallback = std::function<void(const Message&)>;

    // The parts of an RPC topic; all three empty: not an RPC topic.
    struct RpcData {
        std::string issuer;
        std::string name;
        std::string id;
    };

    Client(const std::string& base, const std::string& logName);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Signal<> ready;
    Signal<> connectFailed;
    Signal<> disconnected;
    Signal<> starting;
    Signal<> stopping;
    Signal<std::string> subscribed;
    Signal<std::string> subscribeFailed;

    // Takes the settings when their JSON form differs from the current one, and then
    // reconnects a running client. Always true.
    bool setConfig(const Config& config);
    Config getConfig() const;
    void setLogName(const std::string& logName);
    std::string getLogName() const;

    void start();
    void stop();
    void restart();
    bool isRunning() const { return m_running.load(); }
    bool isConnected() const;
    // Takes one count of the connects: ms < 0 without limit, 0 only tries.
    bool waitConnected(int ms);

    // internal: the topic is relative to the base. False when the broker connection could
    // not take the message (no connection yet, or the library refused it).
    bool publish(const Message& message, bool internal);

    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    // Payloads appear only with "log/payload" on, with members named like secrets masked.
    void logReceived(Log::Level level, const Message& message) const;
    void logPublished(Log::Level level, const Message& message) const;

    // {"command": topic, "error": error} for <base>/error, not retained, MQTT QoS 0. Its
    // warning line masks members named like secrets and shows no exception text of a
    // getter or setter.
    Message makeErrorMessage(const nlohmann::json& error, const std::string& topic);

    // MQTT filter matching ('+' one level, a final '#' the parent and any levels below).
    static bool topicMatch(const std::string& topic, std::string filter);
    // Erases the first occurrence of part wherever it stands, then squeezes '/' runs and
    // drops one leading '/'.
    static std::string removeTopicPart(const std::string& topic, const std::string& part);

    // Registries. Registering a key again keeps the first handler.
    bool subscribeCommand(const std::string& topic, CommandHandler handler, bool internal);
    bool unsubscribeCommand(const std::string& topic, bool internal);
    bool subscribeRpc(const std::string& name, RpcHandler handler);
    bool unsubscribeRpc(const std::string& name);
    bool subscribeExpectedRpc(const std::string& target);
    bool unsubscribeExpectedRpc(const std::string& target);
    bool subscribeExpectedResponse(const std::string& topic);
    bool unsubscribeExpectedResponse(const std::string& topic);

    // Sends target/request/<id> and waits for target/response/<id>: (true, reply payload),
    // or (false, "") after the time-out, or at once when the request could not be published.
    std::pair<bool, std::string> rpc(const std::string& target, const std::string& payload,
                                     unsigned long timeoutMs);
    // Publishes to topic and waits for the first message on a topic matching responseTopic;
    // the same results as rpc.
    std::pair<bool, std::string> command(const std::string& topic, const std::string& responseTopic,
                                         const std::string& payload, unsigned long timeoutMs);

    RpcData parseRpcTopicRequest(const std::string& topic) const;
    RpcData parseRpcTopicResponse(const std::string& topic) const;
    static std::string makeRpcCompleted(const nlohmann::json& data);
    static std::string makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data);

    // The dispatch stages; true when the stage claims the message.
    bool handleReceivedCommandResponse(const Message& message);
    bool handleReceivedCommandInternal(const Message& message);
    bool handleReceivedCommandExternal(const Message& message);
    bool handleReceivedRpcRequest(const Message& message);
    bool handleReceivedRpcResponse(const Message& message);

    void subscriptionFunction();

    // LambdaTree publication: every node of the root tree below the base, with get, set and
    // monitor as internal commands and as RPCs as far as its abilities go; its value on B/P.
    // Getters and setters run under the client's tree lock (and, in
    // updateLambdaTreeSubscriptions, under the registry lock): they must not call registry
    // operations of the same client.
    bool subscribeLambdaTree(const LambdaTree& tree, const std::string& path);
    bool unsubscribeLambdaTree(const std::string& path);
    bool updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore);
    bool publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos);
    void handleLambdaTreeGet(const std::string& path, const Message& message);
    void handleLambdaTreeSet(const std::string& path, const Message& message);
    void handleLambdaTreeMonitor(const std::string& path, const Message& message);
    std::string handleLambdaTreeRpcGet(const std::string& path, const std::string& name, const std::string& payload,
                                       const std::string& id);
    std::string handleLambdaTreeRpcSet(const std::string& path, const std::string& name, const std::string& payload,
                                       const std::string& id);
    std::string handleLambdaTreeRpcMonitor(const std::string& path, const std::string& name,
                                           const std::string& payload, const std::string& id);

    // MQTTClientListener
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override {}
    void onMessageDelivered(int messageId) override {}
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId) override;

private:
    // The settings that callbacks read on every message, copied out of m_config.
    struct Settings {
        std::string base;
        std::string url;
        bool logPayload = false;
        bool logSubscriptions = false;
        bool logPublished = false;
        bool logReceived = false;
        bool logfmt = false;
    };
    // Counts the running subscriptions threads; shared with them so that the last one can
    // report its end after the client is gone from under it.
    struct ThreadCount {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
        bool closing = false;
    };
    // One expected target or response topic: the rpc/command calls that use it right now,
    // and whether a direct subscribeExpected... call asked for it.
    struct Expectation {
        int calls = 0;
        bool direct = false;
    };
    struct Pending {
        uint64_t serial;
        ReplyCallback callback;
    };

    Settings settings() const;
    // A request payload for a debug line: masked when "log/payload" is on, else "<hidden>".
    std::string shownPayload(const std::string& payload) const;
    // makeErrorMessage with the text its log line shows in place of the error.
    Message errorMessage(const nlohmann::json& error, const std::string& topic, const std::string& logged);
    void vlog(Log::Level level, const char* fmt, va_list args) const __attribute__((format(printf, 3, 0)));
    void logLine(Log::Level level, const Message& message, bool received) const;
    bool subscribeTopic(const std::string& topic, const char* what, const std::string& shown);
    // Both with m_lifecycleMutex held.
    void startSteps();
    void stopSteps();
    // Sleeps up to ms, cut short by a stop; true when still running afterwards.
    bool retryPause(int ms);
    void dispatch(const Message& message);
    std::string drawId();

    bool addExpectation(std::set<std::string>& set, std::map<std::string, Expectation>& uses,
                        const std::string& key, bool direct, const std::string& topic, const char* what);
    bool dropExpectation(std::set<std::string>& set, std::map<std::string, Expectation>& uses,
                         const std::string& key, bool direct, const std::string& topic);
    // The tree lock. A change callback runs inside the emitting signal's lock, while
    // grafting and pruning take signal locks under the tree lock; so a change callback never
    // waits for the tree lock: it queues its work, and whoever holds the lock runs the queue
    // on its way out.
    class TreeLock;
    void runDeferredTreeWork();
    void deferTreeWork(const std::string& path, std::function<void()> work);
    bool publishNodeLocked(const std::string& path, Retained retained, QoS qos);
    // True, with an error answer to the request published, when the node's value topic would
    // be empty (the root under an empty base).
    bool valueTopicMissing(const std::string& path, const Message& request);
    void registerLambdaTopics(const std::string& path, const std::vector<std::string> (&lists)[3], bool subscribe,
                              bool& ok);
    // form: 0 plain command, 1 RPC. Returns the reply text for the RPC form.
    std::string monitorRequest(const std::string& path, const std::string& payload, const std::string& topic,
                               int form);

    std::pair<bool, std::string> call(bool isRpc, const std::string& requestTopic,
                                      const std::string& expectKey, const std::string& payload,
                                      const std::string& pendingKey, unsigned long timeoutMs);

    std::atomic<bool> m_running{false};
    std::string m_logName;
    Config m_config;
    std::minstd_rand0 m_random;
    Semaphore m_connected{"", 0, 1};

    std::mutex m_subscriptionMutex;
    LambdaTree m_lambdaTree;
    std::map<std::string, uint64_t> m_lambdaTreeMonitors;
    std::map<std::string, CommandHandler> m_internalCommands;
    std::map<std::string, CommandHandler> m_externalCommands;
    std::map<std::string, RpcHandler> m_rpcHandlers;
    std::set<std::string> m_expectedRpcs;
    std::set<std::string> m_expectedResponses;

    std::mutex m_rpcMutex;
    std::map<std::string, Pending> m_pendingRpcs;
    std::mutex m_commandMutex;
    std::map<std::string, Pending> m_pendingCommands;

    // Serialises the changes of the expected sets together with their (un)subscription, so
    // that a call never publishes its request before the broker has been asked for the
    // reply topic. Callbacks never take it.
    std::mutex m_expectMutex;
    std::map<std::string, Expectation> m_expectedRpcUses;
    std::map<std::string, Expectation> m_expectedResponseUses;

    mutable std::mutex m_configMutex;       // m_config, m_settings, m_logName
    Settings m_settings;
    std::mutex m_lifecycleMutex;            // start, stop, restart, setConfig
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseWake;
    std::atomic<uint64_t> m_serial{0};
    std::atomic<bool> m_disconnectAsked{false};
    std::mutex m_treeMutex;
    std::atomic<std::thread::id> m_treeOwner{};
    std::mutex m_deferredMutex;
    std::map<std::string, std::function<void()>> m_deferred;   // by node path
    std::shared_ptr<ThreadCount> m_threads;
    // Last, so that it goes first: its destruction waits for the callbacks still running,
    // which use everything above.
    MQTTClient m_client;
};

} // namespace MQTT

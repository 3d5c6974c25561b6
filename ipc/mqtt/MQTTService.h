#pragma once

#include "MQTTClient.h"
#include "MQTTClientListener.h"
#include "MsgService.h"
#include "Semaphore.h"
#include "ipc/mqtt/MQTTConfig.h"
#include "ipc/mqtt/MQTTMessage.h"
#include "rfid/Manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace IPC::MQTT {

/// The daemon's MQTT front end: one broker connection under a base topic, the plain and
/// remote-call command topics served by handlers that call the card manager, and every event
/// of the manager published as JSON.
///
/// Threads: commands are queued by the client's callback threads and handled one at a time
/// on the service thread; event slots publish from the thread that emits them (the manager's
/// thread). The section is guarded by a lock, since the service thread replaces it while
/// callback threads and event slots read it.
class Service : public MQTTClientListener, public MsgService<Service> {
public:
    using Handler = Message (Service::*)(const std::string& payload);
    using RpcHandler = Message (Service::*)(const std::string& command, const std::string& id,
                                            const std::string& payload);

    static const std::map<std::string, Handler> MessageHandlers;
    static const std::map<std::string, RpcHandler> RpcMessageHandlers;

    Service(const Config& config, RFID::Manager& manager);
    /// Stops the service, waits for its thread, for event slots and for client callbacks in
    /// progress, then releases the connection.
    ~Service() override;

    using MsgService<Service>::run;
    using MsgService<Service>::stop;
    using MsgService<Service>::waitStop;
    using MsgService<Service>::isRunning;

    /// Waits for a connection: a negative time without limit, 0 tries once.
    bool waitConnected(int ms);
    void subscribe(const std::string& topic);
    void publish(const Message& message);
    std::string removeBase(const std::string& topic) const;
    static std::string extractRpcCommand(const std::string& topic);
    static std::string extractRpcID(const std::string& topic);
    static bool matchTopic(const std::string& topic, const std::string& key);
    bool isRpc(const std::string& topic) const;
    /// The handler of the first key in map order that matches; null when none does.
    static RpcHandler getRpcHandler(const std::string& topic);
    /// Dispatch of one received command (on the service thread).
    void onMessage(Message message);
    /// A command queued by the delivery thread: dispatched, then no longer counted as pending.
    struct Received
    {
        Message message;
    };
    void onMessage(Received received);

    /// A copy of the running section.
    Config config() const;

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Listener slots (client callback threads).
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override;
    void onMessageDelivered(int messageId) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId) override;

    /// Argument building of the "sam/+" remote calls: the command name and the arguments
    /// handed to the manager. Throws the JSON library's errors for a bad payload.
    static void samArguments(const std::string& command, const nlohmann::json& payload, std::string& name,
                             nlohmann::json& args);

    /// The LED request of "led/set": the lowest byte of a hexadecimal "mask", or the colour
    /// flags (red 8, green 4, yellow 2, blue 1). `failure` holds the conversion's text when
    /// the mask holds no number. A "mask" that is not a text throws the JSON type error.
    struct LedRequest
    {
        bool fromMask = false;
        unsigned char mask = 0;
        std::string failure;
    };
    static LedRequest ledRequest(const nlohmann::json& payload);

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    // Plain handlers.
    Message enableRF(const std::string& payload);
    Message disableRF(const std::string& payload);
    Message getInfo(const std::string& payload);
    Message getStatus(const std::string& payload);
    Message getConfig(const std::string& payload);
    Message setConfig(const std::string& payload);
    Message beepBuzzer(const std::string& payload);
    Message beepBuzzerValid(const std::string& payload);
    Message beepBuzzerInvalid(const std::string& payload);
    Message readCard(const std::string& payload);
    Message writeCard(const std::string& payload);
    Message createCard(const std::string& payload);
    Message enableSAM(const std::string& payload);
    Message disableSAM(const std::string& payload);
    Message setLed(const std::string& payload);
    Message switchSAM(const std::string& command, const std::string& payload, bool enable);

    // Remote-call handlers.
    Message rpcGetInfo(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetStatus(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetConfig(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSetConfig(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcBeepBuzzer(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcEnableRF(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcDisableRF(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcCreateCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcReadCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcWriteCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSamCommand(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSetLed(const std::string& command, const std::string& id, const std::string& payload);

    // Manager event slots (the emitting thread).
    void onRFIDInfoChanged(RFID::Info info);
    void onRFIDStateChanged(RFID::Manager::State state);
    void onRFIDError(RFID::Error error);
    void onRFIDCardFound(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
    void onRFIDSamFound(const RFID::SAM::Info& info);
    void onRFIDSamRemoved(const RFID::SAM::Info& info);
    void onRFIDSamChanged(const RFID::SAM::Info& info);
    void onRFIDUpdateProgress(int percent, int minutes, int seconds);
    void onRFIDResetRequired();

    // Builds and publishes an event message; nothing escapes (an event slot runs inside the
    // manager's emission), and text that is not UTF-8 is replaced rather than lost.
    template <typename Build>
    void publishEvent(const char* what, Build&& build);
    // Publishes a message whose JSON may hold outside text, repairing invalid UTF-8.
    void publishRepaired(const std::string& topic, const nlohmann::json& payload, bool retained);

    // The section's JSON with the password masked, as "config/get" shows it.
    nlohmann::json maskedConfig() const;
    // The new section from a "config/set" payload; throws for a payload that is not an
    // object or whose connection keys are not texts. Replaces the running section.
    nlohmann::json replaceConfig(const std::string& payload);
    std::string base() const;
    // Waits up to ms unless the service is being destroyed; false when it is.
    bool pause(int ms);
    void connectAgain();
    // After a failed attempt: when the section tried is not the one that last connected and
    // has failed often or long enough, the running section goes back to that one. True then.
    bool revertIfTrialFailed(const std::string& reason);
    // Answers a request that is not carried out: on its response topic for a remote call,
    // on "error" otherwise.
    void refuse(const std::string& relative, int code, const std::string& text);
    void runDeferredSubscriptions();
    // A read-only request that arrives while nothing is queued or being handled is answered
    // on the callback thread itself, with no hand-off to the service thread: no earlier
    // command can be overtaken. False when it must go through the queue.
    bool answerAtOnce(const std::string& topic, const std::string& relative, const std::string& payload, int qos,
                      bool retained);
    void logReceived(const std::string& topic, const std::string& relative, const std::string& payload, int qos,
                     bool retained);

    mutable std::mutex m_configMutex;
    Config m_config;
    // Guarded by m_configMutex: the section of the last connection attempt, of the last
    // connection made, and the trial of settings that have not connected yet.
    std::optional<Config> m_attempted;
    std::optional<Config> m_connectedWith;
    int m_trialAttempts = 0;
    std::chrono::steady_clock::time_point m_trialStart;
    bool m_reverted = false;
    RFID::Manager& m_manager;
    Semaphore m_connected{"", 0, 1};

    // Set when a "config/set" changed the base: the connection is dropped after the answer,
    // so the next one subscribes under the new base and carries the will there.
    bool m_reconnectForBase = false;

    std::mutex m_pauseMutex;
    std::condition_variable m_pauseCond;
    bool m_closing = false;

    // Commands queued or being handled. Only the client's delivery thread adds to it, so when
    // it reads 0 every earlier command has been answered.
    std::atomic<int> m_pending{0};

    std::mutex m_deferredMutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> m_deferred;

    // Undo the manager signal connections (each waits for a slot in progress).
    std::vector<std::function<void()>> m_disconnects;
    // Last member: destroyed first, waiting for the client's callbacks in progress.
    std::unique_ptr<MQTTClient> m_client;
};

} // namespace IPC::MQTT

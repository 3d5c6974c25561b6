#pragma once

#include <string>

// What an owner of an MQTTClient is told. Every call comes on a thread of the MQTT library
// (or, for an attempt the library refused outright, on the attempt's own thread), never from
// inside an MQTTClient operation, and calls are not serialised against each other.
class MQTTClientListener {
public:
    virtual ~MQTTClientListener() = default;

    virtual void onConnected() = 0;
    // The connection was lost, or a disconnect completed.
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(const std::string& topic) = 0;
    virtual void onUnsubscribed(const std::string& topic) = 0;
    virtual void onMessageSent(int messageId) = 0;
    // A QoS 1 or 2 publication was acknowledged by the broker.
    virtual void onMessageDelivered(int messageId) = 0;
    virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                                   bool retained) = 0;
    virtual void onConnectFailed(const std::string& reason) = 0;
    virtual void onSubscribeFailed(const std::string& topic) = 0;
    virtual void onUnsubscribeFailed(const std::string& topic) = 0;
    virtual void onMessageSendFailed(int messageId) = 0;
};

#pragma once

// The system's one connection to an MQTT broker, over the Paho C++ asynchronous client.
// No operation waits for the broker: each starts the work in the library and returns, and
// the outcome arrives later through the MQTTClientListener, on library threads. The client
// never reconnects by itself; its owners call connect() again from onDisconnected and
// onConnectFailed.
//
// The Paho headers stay in MQTTClient.cpp: this header is included wherever an MQTT client
// is owned.

#include <memory>
#include <string>

#include "Log.h"
#include "MQTTClientListener.h"

class MQTTClient {
public:
    // The listener is not owned and may be null (then nothing is reported).
    explicit MQTTClient(MQTTClientListener* listener);
    // Destroys the library client without a disconnect (the broker publishes the will). Waits
    // for a connection attempt still running and for notifications still being delivered.
    ~MQTTClient();
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // Connection settings, read by the next connection attempt.
    void setUrl(const std::string& url);
    const std::string& url() const;
    void setClientId(const std::string& clientId);
    const std::string& clientId() const;
    void setUsername(const std::string& username);
    std::string username() const;
    void setPassword(const std::string& password);
    std::string password() const;
    void setKeepAlive(int seconds);
    void setCleanSession(bool cleanSession);

    // TLS: files of trusted certificates, of the client's certificate and its private key,
    // that key's password, and the allowed cipher suites.
    void setTrustStore(const std::string& file);
    void setKeyStore(const std::string& file);
    void setPrivateKey(const std::string& file);
    void setPrivateKeyPassword(const std::string& password);
    void setEnabledCipherSuites(const std::string& suites);
    // Whether the server's certificate is verified. Verification includes the check that the
    // certificate names the host connected to: a certificate of a trusted CA made out for
    // another host is refused.
    void setEnableServerCertAuth(bool enable);

    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    void setLogEnabled(bool enabled);
    // Whether the payload lines show payloads (with secret-named members masked); off, they
    // show "<hidden>". Off at construction.
    void setLogPayload(bool enabled);

    // The dispenser program's build (VORN_DISPENSER_BUILD): issues the request on the calling
    // thread and keeps the first library client (URL and client id of the first connect;
    // user name and password of each); a request the library refuses gives "[ERROR] %s"
    // and false.
    // Otherwise: starts a connection attempt on a thread of its own and returns true at once. Each call
    // makes a fresh library client from the settings of that moment; a connection that is
    // still up is abandoned with its library client.
    bool connect();
#ifdef VORN_DISPENSER_BUILD
    // Replaces the library client, with whatever connect it still has pending, by a new one
    // (same URL and client id) and connects with it. Never from a library thread: it waits
    // for the replaced client's notifications to return.
    bool connectAfresh();
#endif
    // Requests; true when the library accepted the request (or, for disconnect, started it).
    // Before the first connect they fail with "Client not connected.".
    bool disconnect(int timeoutMs);
    bool subscribe(const std::string& topic, int qos);
    bool unsubscribe(const std::string& topic);
    // A publish that cannot go out (no library client, the library refuses it, or a topic
    // that no broker takes) is logged at error level with its topic, whatever the log switch.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);

    // Why a topic cannot be published to (empty, longer than MQTT allows, a wildcard or a NUL
    // in it), or null when it can.
    static const char* topicError(const std::string& topic);
    // The topic for a log line or an error answer: a topic longer than 256 bytes is cut and
    // marked "...(cut, <n> bytes)".
    static std::string shortTopic(const std::string& topic);

    bool isConnected() const;
    // Waits for the last request's token: none gives false; -1 waits without limit; 0 only
    // looks; a token that completed with an error raises mqtt::exception.
    bool wait(int timeoutMs);

    // When the log switch is on: the format with "[MQTTClient] " in front, at that level.
    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    // Number of entries in the in-flight message store (diagnostics and soak tests).
    size_t persistenceSize() const;
    // Connection attempts that connect() started and that have not yet made and started their
    // library client (diagnostics and tests); at 0 the current library client is the last.
    int pendingAttempts() const;
    // The client's own descriptor of its live connection to the broker, on which it sets
    // TCP_NODELAY at every connect and TCP_QUICKACK after each QoS 1/2 exchange; -1 while
    // there is none (diagnostics and tests; it stays the client's, never close it).
    int connectionSocket() const;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

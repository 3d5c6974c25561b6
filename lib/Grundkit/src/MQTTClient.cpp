#include "MQTTClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "MQTTMemoryPersistence.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a replaced library client must have been quiet before it is destroyed: the
// library still runs a little of its own code after one of our notifications has returned.
constexpr auto quietGrace = std::chrono::milliseconds(100);
// A client that keeps receiving is destroyed as soon as no notification runs, at the latest
// after this long.
constexpr auto quietPatience = std::chrono::milliseconds(2000);

const std::string& reasonText(int code)
{
    static const std::map<int, std::string> errorCodes = {
        {0, "Connection accepted"},
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {5, "Not authorized"},
        {-1, "Connection timeout"},
    };
    static const std::string unknown = "Unknown reason";
    auto it = errorCodes.find(code);
    return it == errorCodes.end() ? unknown : it->second;
}

std::string firstTopic(const mqtt::token& tok)
{
    auto topics = tok.get_topics();
    return topics && topics->size() > 0 ? (*topics)[0] : std::string();
}

const char* yesNo(bool b)
{
    return b ? "yes" : "no";
}

} // namespace

struct Session;

// Counts the notifications of one library client that are running, so that a replaced
// client is destroyed only once none of them is.
class Busy {
public:
    explicit Busy(Session& s);
    ~Busy();

private:
    Session& m_s;
};

// The action listeners: each reports one kind of request outcome to the listener.
class MQTTActionListener : public virtual mqtt::iaction_listener {
public:
    MQTTActionListener(MQTTClient::Impl& d, Session& s) : m_d(d), m_s(s) {}

protected:
    MQTTClient::Impl& m_d;
    Session& m_s;
};

class MQTTConnectListener : public MQTTActionListener {
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;
};

class MQTTDisconnectListener : public MQTTActionListener {
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;
};

class MQTTSubscribeListener : public MQTTActionListener {
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;
};

class MQTTUnSubscribeListener : public MQTTActionListener {
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;
};

class MQTTPublishListener : public MQTTActionListener {
public:
    using MQTTActionListener::MQTTActionListener;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;
};

// The library's notifications for one library client, forwarded to the MQTTClient.
class MQTTSessionCallback : public virtual mqtt::callback {
public:
    MQTTSessionCallback(MQTTClient::Impl& d, Session& s) : m_d(d), m_s(s) {}
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void delivery_complete(mqtt::delivery_token_ptr tok) override;

private:
    MQTTClient::Impl& m_d;
    Session& m_s;
};

// One library client with the objects that its tokens and notifications point to. The
// library client is declared last, so it goes first, before anything it refers to.
struct Session {
    Session(MQTTClient::Impl& d, const std::string& uri, const std::string& clientId,
            mqtt::iclient_persistence* store, MQTTClientListener* l)
        : listener(l), callback(d, *this), connectListener(d, *this), disconnectListener(d, *this),
          subscribeListener(d, *this), unsubscribeListener(d, *this), publishListener(d, *this),
          client(std::make_unique<mqtt::async_client>(uri, clientId, store))
    {
        client->set_callback(callback);
    }

    // The listener to report to; none once this library client has been replaced. A
    // replaced client lives on until it is quiet and may still see its connection taken
    // over by its successor: that must not reach the owner as a loss.
    MQTTClientListener* target() const
    {
        return replaced.load(std::memory_order_acquire) ? nullptr : listener;
    }

    MQTTClientListener* const listener;
    std::atomic<bool> replaced{false};
    std::atomic<int> busy{0};
    std::atomic<Clock::rep> quietSince{Clock::now().time_since_epoch().count()};
    MQTTSessionCallback callback;
    MQTTConnectListener connectListener;
    MQTTDisconnectListener disconnectListener;
    MQTTSubscribeListener subscribeListener;
    MQTTUnSubscribeListener unsubscribeListener;
    MQTTPublishListener publishListener;
    std::unique_ptr<mqtt::async_client> client;
};

Busy::Busy(Session& s) : m_s(s)
{
    m_s.busy.fetch_add(1, std::memory_order_acq_rel);
}

Busy::~Busy()
{
    m_s.quietSince.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    m_s.busy.fetch_sub(1, std::memory_order_acq_rel);
}

class MQTTClient::Impl {
public:
    explicit Impl(MQTTClientListener* l) : listener(l)
    {
        connectOptions.set_keep_alive_interval(20);
        connectOptions.set_clean_session(true);
        connectOptions.set_connect_timeout(5);
    }

    ~Impl()
    {
        std::unique_lock<std::mutex> g(mutex);
        closing = true;
        // A detached attempt thread uses this object until it ends.
        attemptsDone.wait(g, [this] { return attempts == 0; });
        std::shared_ptr<Session> last = std::move(session);
        lastToken.reset();
        g.unlock();
        if (last) {
            last->replaced.store(true, std::memory_order_release);
            waitQuiet(*last);
            while (last.use_count() > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void vlog(Log::Level level, const char* fmt, va_list args) const
    {
        if (!logEnabled.load(std::memory_order_relaxed))
            return;
        std::string f = std::string("[MQTTClient] ") + fmt;
        Log::vprint(level, f.c_str(), args);
    }

    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, fmt);
        vlog(level, fmt, ap);
        va_end(ap);
    }

    std::shared_ptr<Session> current() const
    {
        std::lock_guard<std::mutex> g(mutex);
        return session;
    }

    void setLastToken(mqtt::token_ptr tok)
    {
        std::lock_guard<std::mutex> g(mutex);
        lastToken = std::move(tok);
    }

    void applySsl()
    {
        // Checking the server's certificate without checking that it names the host would
        // let any certificate of a trusted CA stand in for any broker.
        sslOptions.set_verify(sslOptions.get_enable_server_cert_auth());
        connectOptions.set_ssl(sslOptions);
    }

    static bool quiet(const Session& s, std::chrono::milliseconds grace)
    {
        const auto now = Clock::now().time_since_epoch().count();
        const auto g = std::chrono::duration_cast<Clock::duration>(grace).count();
        return s.busy.load(std::memory_order_acquire) == 0 &&
               now - s.quietSince.load(std::memory_order_acquire) >= g;
    }

    // Waits until no notification of the library client runs and none has for a moment.
    static void waitQuiet(const Session& s)
    {
        const auto giveUp = Clock::now() + quietPatience;
        while (!quiet(s, Clock::now() < giveUp ? quietGrace : std::chrono::milliseconds(0)))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    void attempt();
    void retire(std::shared_ptr<Session> old);

    template <typename Call>
    bool request(Call&& call)
    {
        std::shared_ptr<Session> s = current();
        if (!s) {
            log(Log::Error, "Client not connected.");
            return false;
        }
        try {
            setLastToken(call(*s));
            return true;
        } catch (const mqtt::exception& e) {
            log(Log::Error, "[ERROR] %s", e.what());
            return false;
        }
    }

    MQTTClientListener* const listener;
    std::atomic<bool> logEnabled{false};
    std::string clientId = "vorn_mqtt_client";
    std::string url;

    // Guards the settings below while an attempt copies them, the current and the replaced
    // library clients, the last token and the attempt count.
    mutable std::mutex mutex;
    mqtt::connect_options connectOptions;
    mqtt::ssl_options sslOptions;
    mqtt::will_options will;
    MQTTMemoryPersistence persistence;
    std::shared_ptr<Session> session;
    mqtt::token_ptr lastToken;
    int attempts = 0;
    bool closing = false;
    std::condition_variable attemptsDone;
    // One attempt at a time replaces the library client.
    std::mutex attemptMutex;
};

// One connection attempt, on its own thread. Kept apart from connect() so that a build can
// run it on the caller's thread instead.
void MQTTClient::Impl::attempt()
{
    std::string failure;
    bool failed = false;
    {
        std::lock_guard<std::mutex> serial(attemptMutex);
        std::shared_ptr<Session> old;
        {
            std::lock_guard<std::mutex> g(mutex);
            old = std::move(session);
        }
        // Without a connected client left, the library stops its shared threads here (about
        // 100 ms) and starts them again for the new client.
        retire(std::move(old));
        std::string uri, id;
        mqtt::connect_options options;
        {
            std::lock_guard<std::mutex> g(mutex);
            uri = url;
            id = clientId;
            options = connectOptions;
        }
        try {
            auto fresh = std::make_shared<Session>(*this, uri, id, &persistence, listener);
            {
                std::lock_guard<std::mutex> g(mutex);
                session = fresh;
            }
            setLastToken(fresh->client->connect(options, nullptr, fresh->connectListener));
        } catch (const mqtt::exception& e) {
            // A URI the library refuses, for instance. Reported like any failed attempt, so
            // that the owner's retry goes on.
            log(Log::Error, "[ERROR] %s", e.what());
            failure = reasonText(e.get_return_code());
            failed = true;
        } catch (const std::exception& e) {
            log(Log::Error, "[ERROR] %s", e.what());
            failure = reasonText(-2);
            failed = true;
        }
    }
    if (failed && listener)
        listener->onConnectFailed(failure);
}

// Destroys the replaced library client before its successor is made. The owners call
// connect() from inside one of its notifications, so this waits (on the attempt thread, never
// a library thread) until that notification and any other have returned; the replaced client
// reports nothing more. Two library clients are never alive at once: each restores the
// in-flight store when it is made, and the library crashes when another live client is
// writing to it; and a replaced client still connecting could otherwise complete its
// connection later and push its successor off the broker with the same client id.
// Until the successor is installed, requests find no library client.
void MQTTClient::Impl::retire(std::shared_ptr<Session> old)
{
    if (!old)
        return;
    old->replaced.store(true, std::memory_order_release);
    waitQuiet(*old);
    {
        std::lock_guard<std::mutex> g(mutex);
        // A token of the destroyed client would never complete: waiting on it would hang.
        if (lastToken && lastToken->get_client() == old->client.get())
            lastToken.reset();
    }
    // A request that took the client just before may still be using it.
    while (old.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    old.reset();
}

void MQTTConnectListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onConnectFailed(reasonText(tok.get_return_code()));
}

void MQTTConnectListener::on_success(const mqtt::token&) {}

void MQTTDisconnectListener::on_failure(const mqtt::token&)
{
    Busy b(m_s);
    // Written whatever the log switch says.
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onDisconnected();
}

void MQTTSubscribeListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onSubscribeFailed(firstTopic(tok));
}

void MQTTSubscribeListener::on_success(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onSubscribed(firstTopic(tok));
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onUnsubscribeFailed(firstTopic(tok));
}

void MQTTUnSubscribeListener::on_success(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onUnsubscribed(firstTopic(tok));
}

void MQTTPublishListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onMessageSendFailed(tok.get_message_id());
}

void MQTTPublishListener::on_success(const mqtt::token& tok)
{
    Busy b(m_s);
    if (auto* l = m_s.target())
        l->onMessageSent(tok.get_message_id());
}

void MQTTSessionCallback::connected(const std::string& cause)
{
    Busy b(m_s);
    m_d.log(Log::Debug, "Connected (cause=%s).", cause.c_str());
    if (auto* l = m_s.target())
        l->onConnected();
}

void MQTTSessionCallback::connection_lost(const std::string& cause)
{
    Busy b(m_s);
    m_d.log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
    if (auto* l = m_s.target())
        l->onDisconnected();
}

void MQTTSessionCallback::delivery_complete(mqtt::delivery_token_ptr tok)
{
    Busy b(m_s);
    const int id = tok ? tok->get_message_id() : 0;
    m_d.log(Log::Debug, "Message delivered (id=%d)", id);
    if (auto* l = m_s.target())
        l->onMessageDelivered(id);
}

void MQTTSessionCallback::message_arrived(mqtt::const_message_ptr msg)
{
    Busy b(m_s);
    if (!msg)
        return;
    const std::string topic = msg->get_topic();
    const std::string payload = msg->to_string();
    m_d.log(Log::Debug, "New message received.");
    m_d.log(Log::Debug, "Topic     = %s", topic.c_str());
    m_d.log(Log::Debug, "QoS       = %d", msg->get_qos());
    m_d.log(Log::Debug, "Retained  = %s", yesNo(msg->is_retained()));
    m_d.log(Log::Debug, "Duplicate = %s", yesNo(msg->is_duplicate()));
    m_d.log(Log::Debug, "Data      = '%s'", payload.c_str());
    if (auto* l = m_s.target())
        l->onMessageReceived(topic, payload, msg->get_qos(), msg->is_retained());
}

// ---------------------------------------------------------------------------------------

MQTTClient::MQTTClient(MQTTClientListener* listener) : d(std::make_unique<Impl>(listener)) {}

MQTTClient::~MQTTClient() = default;

void MQTTClient::setUrl(const std::string& url)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->url = url;
}

const std::string& MQTTClient::url() const
{
    std::lock_guard<std::mutex> g(d->mutex);
    return d->url;
}

void MQTTClient::setClientId(const std::string& clientId)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->clientId = clientId;
}

const std::string& MQTTClient::clientId() const
{
    std::lock_guard<std::mutex> g(d->mutex);
    return d->clientId;
}

void MQTTClient::setUsername(const std::string& username)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->connectOptions.set_user_name(username);
}

std::string MQTTClient::username() const
{
    std::lock_guard<std::mutex> g(d->mutex);
    return d->connectOptions.get_user_name();
}

void MQTTClient::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->connectOptions.set_password(password);
}

std::string MQTTClient::password() const
{
    std::lock_guard<std::mutex> g(d->mutex);
    return d->connectOptions.get_password_str();
}

void MQTTClient::setKeepAlive(int seconds)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setCleanSession(bool cleanSession)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->connectOptions.set_clean_session(cleanSession);
}

void MQTTClient::setTrustStore(const std::string& file)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->sslOptions.set_trust_store(file);
    d->applySsl();
}

void MQTTClient::setKeyStore(const std::string& file)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->sslOptions.set_key_store(file);
    d->applySsl();
}

void MQTTClient::setPrivateKey(const std::string& file)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->sslOptions.set_private_key(file);
    d->applySsl();
}

void MQTTClient::setPrivateKeyPassword(const std::string& password)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->sslOptions.set_private_key_password(password);
    d->applySsl();
}

void MQTTClient::setEnabledCipherSuites(const std::string& suites)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->sslOptions.set_enabled_cipher_suites(suites);
    d->applySsl();
}

void MQTTClient::setEnableServerCertAuth(bool enable)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->sslOptions.set_enable_server_cert_auth(enable);
    d->applySsl();
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    std::lock_guard<std::mutex> g(d->mutex);
    d->will.set_topic(topic);
    d->will.set_payload(mqtt::binary_ref(payload));
    d->will.set_retained(retained);
    d->will.set_qos(qos);
    d->connectOptions.set_will(d->will);
}

void MQTTClient::setLogEnabled(bool enabled)
{
    d->logEnabled.store(enabled, std::memory_order_relaxed);
}

#ifdef VORN_DISPENSER_BUILD
// The dispenser program's connect: the request goes out on the calling thread and the first
// library client is kept for the life of this object, so URL and client id are those of the
// first connect; user name and password are connect options and apply every time. The
// program restarts its connection from the library's own callback thread, where a library
// client must not be destroyed. A client the library cannot make (a URL it refuses) leaves
// as the library's exception.
bool MQTTClient::connect()
{
    std::shared_ptr<Session> s;
    mqtt::connect_options options;
    {
        std::lock_guard<std::mutex> g(d->mutex);
        d->log(Log::Debug, "Connecting to '%s'", d->url.c_str());
        if (d->closing)
            return true;
        if (!d->session)
            d->session = std::make_shared<Session>(*d, d->url, d->clientId, &d->persistence, d->listener);
        s = d->session;
        options = d->connectOptions;
    }
    try {
        d->setLastToken(s->client->connect(options, nullptr, s->connectListener));
        return true;
    } catch (const mqtt::exception& e) {
        d->log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}
#else
bool MQTTClient::connect()
{
    {
        std::lock_guard<std::mutex> g(d->mutex);
        d->log(Log::Debug, "Connecting to '%s'", d->url.c_str());
        // Owners reconnect from their listener; once destruction has begun there is nobody
        // left to connect for.
        if (d->closing)
            return true;
        ++d->attempts;
    }
    Impl* impl = d.get();
    std::thread([impl] {
        impl->attempt();
        std::lock_guard<std::mutex> g(impl->mutex);
        --impl->attempts;
        impl->attemptsDone.notify_all();
    }).detach();
    return true;
}
#endif

bool MQTTClient::disconnect(int timeoutMs)
{
    d->log(Log::Debug, "Disconnecting from '%s'", url().c_str());
    return d->request([&](Session& s) {
        return s.client->disconnect(timeoutMs, nullptr, s.disconnectListener);
    });
}

bool MQTTClient::subscribe(const std::string& topic, int qos)
{
    d->log(Log::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
    return d->request([&](Session& s) {
        return s.client->subscribe(topic, qos, nullptr, s.subscribeListener);
    });
}

bool MQTTClient::unsubscribe(const std::string& topic)
{
    d->log(Log::Debug, "Unsubscribing from '%s'", topic.c_str());
    return d->request([&](Session& s) {
        return s.client->unsubscribe(topic, nullptr, s.unsubscribeListener);
    });
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    d->log(Log::Debug, "Publishing message.");
    d->log(Log::Debug, "Topic     = %s", topic.c_str());
    d->log(Log::Debug, "QoS       = %d", qos);
    d->log(Log::Debug, "Retained  = %s", yesNo(retained));
    d->log(Log::Debug, "Data      = '%s'", payload.c_str());
    int messageId = 0;
    bool ok = d->request([&](Session& s) {
        auto msg = mqtt::make_message(topic, payload, qos, retained);
        auto tok = s.client->publish(msg, nullptr, s.publishListener);
        messageId = tok->get_message_id();
        return mqtt::token_ptr(tok);
    });
    if (ok)
        d->log(Log::Debug, "ID        = '%d'", messageId);
    return ok;
}

bool MQTTClient::isConnected() const
{
    auto s = d->current();
    return s && s->client->is_connected();
}

bool MQTTClient::wait(int timeoutMs)
{
    mqtt::token_ptr tok;
    {
        std::lock_guard<std::mutex> g(d->mutex);
        tok = d->lastToken;
    }
    if (!tok)
        return false;
    if (timeoutMs < 0) {
        tok->wait();
        return true;
    }
    if (timeoutMs == 0)
        return tok->try_wait();
    return tok->wait_for(static_cast<long>(timeoutMs));
}

void MQTTClient::log(Log::Level level, const char* fmt, ...) const
{
    va_list ap;
    va_start(ap, fmt);
    d->vlog(level, fmt, ap);
    va_end(ap);
}

size_t MQTTClient::persistenceSize() const
{
    return d->persistence.size();
}

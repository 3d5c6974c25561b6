#include "MQTTClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mqtt/async_client.h>

#include "MQTTMemoryPersistence.h"
#include "Secrets.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a replaced library client must have been quiet before it is destroyed: the
// library still runs a little of its own code after one of our notifications has returned.
constexpr auto quietGrace = std::chrono::milliseconds(100);
// A client that keeps receiving is destroyed as soon as no notification runs, at the latest
// after this long.
constexpr auto quietPatience = std::chrono::milliseconds(2000);
// How long a replaced or destroyed library client is given to finish a disconnect that was
// asked of it, so that its completion is reported (a restart, the end of the program) instead
// of being cut off. A disconnect with time-out 0 completes within milliseconds, also when the
// broker is gone.
constexpr auto disconnectPatience = std::chrono::milliseconds(2000);
// How long a request waits for the library to let go of the token its own replaces (see
// releaseToken): the rest of a notification that has already begun.
constexpr auto requestPatience = std::chrono::milliseconds(200);
// Messages the library takes before it refuses a publish, also while connected. Its default
// of 100 is far below a burst of requests that all want an answer (a flood of RPC requests
// answered at once, or error answers to a burst of bad ones); each waiting message costs
// its own size in memory, and only while it waits.
constexpr int maxBufferedMessages = 10000;
// Longest piece of a topic that goes into a log line.
constexpr size_t shownTopicBytes = 256;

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

// Why a connection failed: the broker's refusal code, or, for a failure the library saw
// itself (a connection the broker closed, a refused socket), the library's own text.
std::string failureText(const mqtt::token& tok)
{
    const int rc = tok.get_return_code();
    if (rc == MQTTASYNC_FAILURE) {
        try {
            const_cast<mqtt::token&>(tok).try_wait();
        } catch (const mqtt::exception& e) {
            if (!e.get_message().empty())
                return e.get_message();
        }
    }
    return reasonText(rc);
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

// ---- The client's own TCP connection -------------------------------------------------------
//
// Paho leaves Nagle's algorithm on and never asks for a quick ACK. Every exchange at QoS 1
// or 2 then waits for a delayed ACK (about 40 ms on Linux): our next publish waits behind
// the unacknowledged last one, and a broker with Nagle on (mosquitto's default) holds its
// reply until we ACK the PUBCOMP it has just sent. So on every connect the client sets
// TCP_NODELAY on its connection, and sets TCP_QUICKACK again whenever the broker has
// answered it (one of its QoS 1/2 publishes completes, a subscription or unsubscription is
// acknowledged) or a QoS 1/2 message arrives: the kernel clears the flag after use.
//
// Paho does not hand out its socket. The client finds it among the process's descriptors:
// the one TCP socket to the broker's resolved address and port that was not there before
// this library client connected. Connects of all MQTTClients of the process pass one at a
// time through ConnectGate, from just before the library connects until the outcome is
// known, so within that window no other client's connection can appear; a socket to the
// broker that existed before (another client's, anyone's) is in the snapshot and left
// alone. The client works on a duplicate of the descriptor, closed with the connection, so
// an option never reaches a number that has been closed and reused meanwhile. Options are
// only set from the library's threads, never read or written through.
// Nothing else in the client, nor above it, knows of this.

namespace {

// How long one client may hold the connect window before another takes it over: the
// library's attempt (5 s, tried as MQTT 3.1.1 and as 3.1) with room to spare.
constexpr auto gateTimeout = std::chrono::seconds(15);

class ConnectGate {
public:
    // Waits for the window; false when `abandon` says to give up first.
    bool enter(const void* who, const std::function<bool()>& abandon)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        while (m_owner && Clock::now() - m_since < gateTimeout) {
            if (abandon())
                return false;
            m_free.wait_for(g, std::chrono::milliseconds(50));
        }
        m_owner = who;
        m_since = Clock::now();
        return true;
    }
    void leave(const void* who)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_owner == who) {
            m_owner = nullptr;
            m_free.notify_all();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    const void* m_owner = nullptr;
    Clock::time_point m_since;
};

ConnectGate& connectGate()
{
    static ConnectGate gate;
    return gate;
}

bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

// The addresses the broker URL resolves to: "host:port", "tcp://host:port",
// "ssl://host:port", "[v6]:port", the port defaulting to 1883 (8883 for TLS).
std::vector<sockaddr_storage> brokerAddresses(const std::string& url)
{
    std::string rest = url;
    std::string port = "1883";
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = rest.substr(0, scheme);
        if (name == "ssl" || name == "mqtts")
            port = "8883";
        rest.erase(0, scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    std::string host = rest;
    const size_t close = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<sockaddr_storage> out;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
        out.push_back(s);
    }
    freeaddrinfo(found);
    return out;
}

// The process's sockets, inode -> descriptor, read from the links in /proc/self/fd: no
// descriptor of anyone else is touched (they may be opened and closed meanwhile).
std::map<ino_t, int> processSockets()
{
    std::map<ino_t, int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return out;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0')
            continue;
        char link[64];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(link, "socket:[%llu]", &inode) == 1)
            out[static_cast<ino_t>(inode)] = static_cast<int>(fd);
    }
    closedir(dir);
    return out;
}

// Inodes of the TCP connections whose remote end is one of the addresses, from the kernel's
// tables (/proc/net/tcp and tcp6: addresses as the raw 32-bit words in hex, ports in hex).
std::set<ino_t> connectionsTo(const std::vector<sockaddr_storage>& peers)
{
    std::set<ino_t> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Read in as few calls as possible: the kernel walks its table afresh for each, and
        // a connection that closes meanwhile would shift the walk past another.
        const int fd = open(table, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text;
        std::vector<char> chunk(1 << 20);
        for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) > 0;)
            text.append(chunk.data(), static_cast<size_t>(n));
        close(fd);
        size_t at = text.find('\n');   // after the heading
        while (at != std::string::npos && at + 1 < text.size()) {
            const size_t next = text.find('\n', at + 1);
            const std::string line = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            at = next;
            char remote[64];
            unsigned port = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %63[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %llu", remote, &port,
                            &inode) != 3)
                continue;
            sockaddr_storage r{};
            const size_t digits = std::strlen(remote);
            if (digits == 8) {
                auto& v4 = reinterpret_cast<sockaddr_in&>(r);
                v4.sin_family = AF_INET;
                v4.sin_port = htons(static_cast<uint16_t>(port));
                v4.sin_addr.s_addr = static_cast<uint32_t>(std::strtoul(remote, nullptr, 16));
            } else if (digits == 32) {
                auto& v6 = reinterpret_cast<sockaddr_in6&>(r);
                v6.sin6_family = AF_INET6;
                v6.sin6_port = htons(static_cast<uint16_t>(port));
                for (int w = 0; w < 4; ++w) {
                    const uint32_t word = static_cast<uint32_t>(std::strtoul(std::string(remote + 8 * w, 8).c_str(), nullptr, 16));
                    std::memcpy(reinterpret_cast<char*>(&v6.sin6_addr) + 4 * w, &word, 4);
                }
            } else {
                continue;
            }
            for (const auto& p : peers)
                if (sameEndpoint(r, p))
                    out.insert(static_cast<ino_t>(inode));
        }
    }
    return out;
}

// The process's TCP sockets connected to one of the addresses: inode -> descriptor.
std::map<ino_t, int> socketsTo(const std::vector<sockaddr_storage>& peers)
{
    std::map<ino_t, int> mine = processSockets();
    const std::set<ino_t> toPeer = connectionsTo(peers);
    for (auto it = mine.begin(); it != mine.end();)
        it = toPeer.count(it->first) ? std::next(it) : mine.erase(it);
    return mine;
}

// One library client's connection to the broker, as far as this client can see it.
class OwnConnection {
public:
    ~OwnConnection()
    {
        forget();
        connectGate().leave(this);
    }

    // On the attempt thread, just before the library connects: waits for the connect window
    // and notes the sockets to the broker that already exist. False when given up.
    bool beforeConnect(const std::string& url, const std::function<bool()>& abandon)
    {
        if (!connectGate().enter(this, abandon))
            return false;
        m_peers = brokerAddresses(url);
        // Twice: a walk of the kernel's tables may miss a connection (see connectionsTo).
        for (int walk = 0; walk < 2; ++walk)
            for (const auto& entry : socketsTo(m_peers))
                m_before.insert(entry.first);
        return true;
    }
    // The attempt ended without a connection.
    void failed() { connectGate().leave(this); }

    // On the connected notification: takes the one new socket to the broker and sets
    // TCP_NODELAY and TCP_QUICKACK on it. False when there is not exactly one.
    bool connected()
    {
        std::map<ino_t, int> now;
        // The kernel's tables are read while other connections of the host come and go; a
        // walk that missed ours is made again.
        for (int attempt = 0; attempt < 3 && now.size() != 1; ++attempt) {
            now = socketsTo(m_peers);
            for (ino_t old : m_before)
                now.erase(old);
        }
        connectGate().leave(this);
        std::lock_guard<std::mutex> g(m_mutex);
        closeLocked();
        if (now.size() != 1)
            return false;
        const int fd = fcntl(now.begin()->second, F_DUPFD_CLOEXEC, 0);
        struct stat st;
        // The library may have closed it, and the number gone elsewhere, since the scan.
        if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_ino != now.begin()->first)) {
            close(fd);
            return false;
        }
        if (fd < 0)
            return false;
        m_fd = fd;
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        return true;
    }

    // After an exchange that would otherwise leave the ACK delayed.
    void quickAck()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_fd >= 0) {
            const int on = 1;
            setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
    }

    // The connection is gone: the duplicate goes, so the socket closes with the library's.
    void forget()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        closeLocked();
    }

    int fd() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_fd;
    }

private:
    void closeLocked()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    std::vector<sockaddr_storage> m_peers;
    std::set<ino_t> m_before;
    mutable std::mutex m_mutex;
    int m_fd = -1;
};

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
          client(std::make_unique<mqtt::async_client>(uri, clientId, createOptions(), store))
    {
        client->set_callback(callback);
    }

    static mqtt::create_options createOptions()
    {
        mqtt::create_options o(MQTTVERSION_DEFAULT);
        o.set_max_buffered_messages(maxBufferedMessages);
        return o;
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
    // Its TCP connection (see OwnConnection); destroyed after the library client.
    OwnConnection connection;
    // A disconnect was asked of this library client and has not completed yet.
    std::atomic<bool> disconnecting{false};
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

namespace {
// Notifications of any library client that this thread is running now.
thread_local int notificationDepth = 0;
} // namespace

Busy::Busy(Session& s) : m_s(s)
{
    ++notificationDepth;
    m_s.busy.fetch_add(1, std::memory_order_acq_rel);
}

Busy::~Busy()
{
    --notificationDepth;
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
        g.unlock();
        // The last library client goes as a replaced one does, its last token with it: a
        // disconnect asked just before (a stop) may still be completing on a library thread.
        retire(std::move(last));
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

    // The token of a request just made on the library client of `s`; the one it replaces is
    // let go as releaseToken says.
    void setLastToken(mqtt::token_ptr tok, Session& s)
    {
        mqtt::token_ptr previous;
        {
            std::lock_guard<std::mutex> g(mutex);
            previous = std::move(lastToken);
            lastToken = std::move(tok);
        }
        releaseToken(std::move(previous), s, requestPatience, false);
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

    // Waits, within disconnectPatience, until a disconnect asked of the library client has
    // completed and its report has gone out.
    static void waitDisconnected(const Session& s)
    {
        const auto giveUp = Clock::now() + disconnectPatience;
        while (s.disconnecting.load(std::memory_order_acquire) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void attempt();
    void retire(std::shared_ptr<Session> old);
    // `outside`: the caller is none of the library client's notifications and may wait for
    // them.
    static void releaseToken(mqtt::token_ptr tok, Session& s, Clock::duration patience, bool outside);

    // Runs a request on the current library client. On failure, `why` (when given) gets the
    // reason.
    template <typename Call>
    bool request(Call&& call, std::string* why = nullptr)
    {
        std::shared_ptr<Session> s = current();
        if (!s) {
            log(Log::Error, "Client not connected.");
            if (why)
                *why = "Client not connected.";
            return false;
        }
        try {
            setLastToken(call(*s), *s);
            return true;
        } catch (const mqtt::exception& e) {
            log(Log::Error, "[ERROR] %s", e.what());
            if (why)
                *why = e.what();
            return false;
        }
    }

    // What the "Data" lines show of a payload: payloads carry keys and passwords.
    std::string shownPayload(const std::string& payload) const
    {
        if (!logEnabled.load(std::memory_order_relaxed))
            return std::string();
        return logPayload.load(std::memory_order_relaxed) ? Log::cut(Secrets::maskedPayload(payload)) : "<hidden>";
    }

    MQTTClientListener* const listener;
    std::atomic<bool> logEnabled{false};
    std::atomic<bool> logPayload{false};
    // The one warning that the connection's socket was not found has been written.
    std::atomic<bool> socketWarned{false};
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
        std::shared_ptr<Session> fresh;
        try {
            fresh = std::make_shared<Session>(*this, uri, id, &persistence, listener);
            {
                std::lock_guard<std::mutex> g(mutex);
                session = fresh;
            }
            // Destruction waits for this thread: it does not wait for another client's
            // connect window on top.
            if (!fresh->connection.beforeConnect(uri, [this] {
                    std::lock_guard<std::mutex> g(mutex);
                    return closing;
                }))
                return;
            setLastToken(fresh->client->connect(options, nullptr, fresh->connectListener), *fresh);
        } catch (const mqtt::exception& e) {
            if (fresh)
                fresh->connection.failed();
            // A URI the library refuses, for instance. Reported like any failed attempt, so
            // that the owner's retry goes on.
            log(Log::Error, "[ERROR] %s", e.what());
            failure = reasonText(e.get_return_code());
            failed = true;
        } catch (const std::exception& e) {
            if (fresh)
                fresh->connection.failed();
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
    // A disconnect asked just before (a restart) is reported before the client is replaced.
    waitDisconnected(*old);
    old->replaced.store(true, std::memory_order_release);
    waitQuiet(*old);
    mqtt::token_ptr tok;
    {
        std::lock_guard<std::mutex> g(mutex);
        // A token of the destroyed client would never complete: waiting on it would hang.
        if (lastToken && lastToken->get_client() == old->client.get())
            tok = std::move(lastToken);
    }
    releaseToken(std::move(tok), *old, disconnectPatience, true);
    // A request that took the client just before may still be using it.
    while (old.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    old.reset();
}

// Lets go of our reference to a token of the library client of `s`. The library completes a
// token on one of its threads, and after our listener has returned it still signals the
// token's waiters and then drops the token from the client's list under the client's lock; our
// release may be the last one and free the token. So a completed token is held, within
// `patience`, until the library has dropped it, and the client's lock is taken once: whatever
// the library did to the token comes before the release. A token still without an outcome is
// in the library's list, which releases it when it is done or goes with the client.
void MQTTClient::Impl::releaseToken(mqtt::token_ptr tok, Session& s, Clock::duration patience, bool outside)
{
    if (!tok || tok->get_client() != s.client.get() || !tok->is_complete())
        return;
    // A request made from inside a notification (a reply, a subscription at connection) waits
    // for nothing: the library runs its notifications under its own lock, so another one that
    // completed the token has wholly returned, and the token may even be the one this very
    // notification reports.
    if (!outside && notificationDepth > 0)
        return;
    // The library's own references once it is done: none, or for a connect the client's
    // current connect token.
    const long kept = tok->get_type() == mqtt::token::Type::CONNECT ? 2 : 1;
    const auto giveUp = Clock::now() + patience;
    while (tok.use_count() > kept && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken and released under the client's lock.
    (void)s.client->get_pending_delivery_tokens();
    // A delivery report runs after that lock: it has returned once nothing of ours runs.
    while (outside && s.busy.load(std::memory_order_acquire) != 0 && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tok.reset();
}

void MQTTConnectListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    m_s.connection.failed();
    if (auto* l = m_s.target())
        l->onConnectFailed(failureText(tok));
}

void MQTTConnectListener::on_success(const mqtt::token&) {}

void MQTTDisconnectListener::on_failure(const mqtt::token&)
{
    Busy b(m_s);
    m_s.disconnecting.store(false, std::memory_order_release);
    // Written whatever the log switch says.
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&)
{
    Busy b(m_s);
    // The listener is taken before the flag goes: whoever waits for the flag replaces the
    // library client only afterwards, and waits for this call to return.
    MQTTClientListener* l = m_s.target();
    m_s.connection.forget();
    m_s.disconnecting.store(false, std::memory_order_release);
    if (l)
        l->onDisconnected();
}

void MQTTSubscribeListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    m_s.connection.quickAck();
    if (auto* l = m_s.target())
        l->onSubscribeFailed(firstTopic(tok));
}

void MQTTSubscribeListener::on_success(const mqtt::token& tok)
{
    Busy b(m_s);
    // The broker answered: nothing it sends next waits for our ACK of the answer.
    m_s.connection.quickAck();
    if (auto* l = m_s.target())
        l->onSubscribed(firstTopic(tok));
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& tok)
{
    Busy b(m_s);
    m_s.connection.quickAck();
    if (auto* l = m_s.target())
        l->onUnsubscribeFailed(firstTopic(tok));
}

void MQTTUnSubscribeListener::on_success(const mqtt::token& tok)
{
    Busy b(m_s);
    m_s.connection.quickAck();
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
    if (!m_s.connection.connected() && !m_d.socketWarned.exchange(true))
        Log::warning("[MQTTClient] The connection to the broker was not found among the process's sockets: "
                     "TCP_NODELAY and TCP_QUICKACK stay off, and exchanges may wait for delayed ACKs.");
    if (auto* l = m_s.target())
        l->onConnected();
}

void MQTTSessionCallback::connection_lost(const std::string& cause)
{
    Busy b(m_s);
    m_s.connection.forget();
    m_d.log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
    if (auto* l = m_s.target())
        l->onDisconnected();
}

void MQTTSessionCallback::delivery_complete(mqtt::delivery_token_ptr tok)
{
    Busy b(m_s);
    // A QoS 1 or 2 publish completed: whatever the broker sends next is not held back
    // waiting for our ACK.
    m_s.connection.quickAck();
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
    if (msg->get_qos() > 0)
        m_s.connection.quickAck();
    const std::string topic = msg->get_topic();
    const std::string payload = msg->to_string();
    m_d.log(Log::Debug, "New message received.");
    m_d.log(Log::Debug, "Topic     = %s", topic.c_str());
    m_d.log(Log::Debug, "QoS       = %d", msg->get_qos());
    m_d.log(Log::Debug, "Retained  = %s", yesNo(msg->is_retained()));
    m_d.log(Log::Debug, "Duplicate = %s", yesNo(msg->is_duplicate()));
    m_d.log(Log::Debug, "Data      = '%s'", m_d.shownPayload(payload).c_str());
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

void MQTTClient::setLogPayload(bool enabled)
{
    d->logPayload.store(enabled, std::memory_order_relaxed);
}

#ifdef VORN_DISPENSER_BUILD
// The dispenser program's connect: the request goes out on the calling thread and the first
// library client is kept for the life of this object (connectAfresh aside), so URL and
// client id are those of the first connect; user name and password are connect options and
// apply every time. It may run on the library's own callback thread, where a library client
// must not be destroyed. A client the library cannot make (a URL it refuses) leaves as the
// library's exception.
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
    // The connect window and the sockets to the broker before it, as for every attempt, so
    // the new connection is found when it comes up.
    if (!s->connection.beforeConnect(s->client->get_server_uri(), [this] {
            std::lock_guard<std::mutex> g(d->mutex);
            return d->closing;
        }))
        return true;
    try {
        d->setLastToken(s->client->connect(options, nullptr, s->connectListener), *s);
        return true;
    } catch (const mqtt::exception& e) {
        s->connection.failed();
        d->log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

// Under load the library now and then leaves a connect without any outcome: the request
// stays queued, no callback comes, and every further connect is refused with "command
// ignored". Only a new library client gets out of that. It keeps the URL and client id of
// the one it replaces, which goes as a replaced client does (see retire): this waits for its
// notifications, so it never runs on a library thread.
bool MQTTClient::connectAfresh()
{
    std::shared_ptr<Session> old;
    {
        std::lock_guard<std::mutex> g(d->mutex);
        if (d->closing)
            return true;
        old = std::move(d->session);
    }
    if (old) {
        const std::string uri = old->client->get_server_uri();
        const std::string id = old->client->get_client_id();
        d->retire(std::move(old));
        std::lock_guard<std::mutex> g(d->mutex);
        if (d->closing)
            return true;
        d->session = std::make_shared<Session>(*d, uri, id, &d->persistence, d->listener);
    }
    return connect();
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
        s.disconnecting.store(true, std::memory_order_release);
        try {
            return s.client->disconnect(timeoutMs, nullptr, s.disconnectListener);
        } catch (...) {
            s.disconnecting.store(false, std::memory_order_release);
            throw;
        }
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
    const std::string shown = shortTopic(topic);
    d->log(Log::Debug, "Publishing message.");
    d->log(Log::Debug, "Topic     = %s", shown.c_str());
    d->log(Log::Debug, "QoS       = %d", qos);
    d->log(Log::Debug, "Retained  = %s", yesNo(retained));
    d->log(Log::Debug, "Data      = '%s'", d->shownPayload(payload).c_str());
    int messageId = 0;
    std::string why;
    bool ok;
    if (const char* fault = topicError(topic)) {
        // The library would send it, and the broker would drop the connection for it.
        why = fault;
        ok = false;
    } else {
        ok = d->request([&](Session& s) {
            auto msg = mqtt::make_message(topic, payload, qos, retained);
            auto tok = s.client->publish(msg, nullptr, s.publishListener);
            messageId = tok->get_message_id();
            return mqtt::token_ptr(tok);
        }, &why);
    }
    if (ok) {
        d->log(Log::Debug, "ID        = '%d'", messageId);
        return true;
    }
    // Whatever the log switch says: a message that never went out must leave a trace. The
    // payload may hold secrets and stays out.
    Log::error("[MQTTClient] Message to '%s' not published: %s", shown.c_str(), why.c_str());
    return false;
}

const char* MQTTClient::topicError(const std::string& topic)
{
    if (topic.empty())
        return "empty topic";
    if (topic.size() > 65535)
        return "topic longer than 65535 bytes";
    if (topic.find_first_of("+#") != std::string::npos)
        return "wildcard in topic";
    if (topic.find('\0') != std::string::npos)
        return "NUL in topic";
    return nullptr;
}

std::string MQTTClient::shortTopic(const std::string& topic)
{
    if (topic.size() <= shownTopicBytes)
        return topic;
    // Cut on a character boundary of UTF-8.
    size_t cut = shownTopicBytes;
    while (cut > 0 && (static_cast<unsigned char>(topic[cut]) & 0xC0) == 0x80)
        --cut;
    return topic.substr(0, cut) + "...(cut, " + std::to_string(topic.size()) + " bytes)";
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

int MQTTClient::pendingAttempts() const
{
    std::lock_guard<std::mutex> g(d->mutex);
    return d->attempts;
}

int MQTTClient::connectionSocket() const
{
    auto s = d->current();
    return s ? s->connection.fd() : -1;
}

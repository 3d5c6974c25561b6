/*
 * Plays the terminal on the network: one thread, run, polls two UDP sockets, a TCP listener with
 * at most one host connection, and a wake pipe. Datagrams are recorded and answered from a script
 * or by default, while TCP frames go through MonetSideChannel. Answers and notifications wait in
 * m_outgoing with a due time until sendDue sends them on that same thread. The public methods may
 * run on other threads; they share state under m_mutex, and those that queue something write to
 * the pipe to end the poll. start opens the sockets before the thread exists, and stop joins it
 * before closing them.
 */
#include "sim/monet/MonetSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>

namespace Sim {

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char FS = 0x1C;
constexpr char GS = 0x1D;

// Due times use the steady clock, so setting the wall clock neither delays nor hurries queued
// answers.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string hex2(int value)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
    return buf;
}

// Bounds the sent-datagram log and the side-channel frame log; past it the oldest entry goes.
constexpr size_t kLogLimit = 20000;

// A name's position here is the numeric value of its SideFault::Kind, as sideFaultName and
// sideFaultKind convert by index. The order must follow the enum.
const char* const kSideFaultNames[] = {"shortBody", "missingStatus", "status", "plain", "stale", "notifyFirst"};

std::string hexText(const std::vector<uint8_t>& bytes)
{
    std::string out;
    for (uint8_t b : bytes)
        out += hex2(b);
    return out;
}

// Returns the listening socket, or -1 with the reason in error. It is non-blocking so that accept
// cannot stall the run thread if a connection vanishes between poll and accept.
int listenTcp(const std::string& address, uint16_t port, std::string& error)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        error = "bad address " + address;
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        // The text is built before close, which may overwrite errno.
        error = address + ":" + std::to_string(port) + " (TCP): " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of the bytes to a non-blocking socket, waiting up to a second at a time while the
// peer does not read.
bool writeAll(int fd, const std::string& bytes)
{
    // send may take only part of the data, so done tracks the progress. A full buffer is waited
    // out with poll; a second without room, or another error, gives false and can leave a frame
    // partly sent. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0)
                continue;
        }
        return false;
    }
    return true;
}

int bindUdp(const std::string& address, uint16_t port, std::string& error)
{
    // This socket blocks, unlike the listener; run reads it only after poll reports data.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        error = "bad address " + address;
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the first match. An absent field and an empty one both give an empty string, so callers
// that care pass found.
std::string field(const MonetSimulator::Fields& list, char id, bool* found = nullptr)
{
    for (const auto& [k, v] : list)
        if (k == id) {
            if (found)
                *found = true;
            return v;
        }
    if (found)
        *found = false;
    return {};
}

} // namespace

// Members are initialized in the order of their declaration, so m_config must stay declared before
// the members that read it, and m_core before m_side. A core given in the configuration is shared
// with its owner; otherwise a new one with four slots is made.
MonetSimulator::MonetSimulator(Config config)
    : m_config(std::move(config)),
      m_version(m_config.version),
      m_terminalId(m_config.terminalId),
      m_core(m_config.core ? m_config.core : std::make_shared<ReaderCore>(MonetSideChannel::Slots)),
      m_side(m_core)
{
}

MonetSimulator::~MonetSimulator()
{
    stop();
}

bool MonetSimulator::start()
{
    std::string error;
    // Each socket is opened only if the one before it succeeded, so error keeps the text of the
    // first failure and the later descriptors stay unopened.
    m_bSocket = bindUdp(m_config.address, m_config.bPort, error);
    if (m_bSocket >= 0)
        m_nSocket = bindUdp(m_config.address, m_config.nPort, error);
    if (m_nSocket >= 0)
        m_foreignSocket = bindUdp(m_config.foreignAddress, 0, error);
    if (m_foreignSocket >= 0)
        m_listen = listenTcp(m_config.address, m_config.sPort, error);
    if (m_listen >= 0) {
        // With a configured port of 0 the system picks one; reading it back lets sidePort report
        // the real number.
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_sidePort = ntohs(sa.sin_port);
    }
    if (m_listen < 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::lock_guard lock(m_mutex);
        // An empty error here means all sockets opened and pipe2 failed, so errno is the pipe's.
        m_error = error.empty() ? std::strerror(errno) : error;
        for (int* fd : {&m_bSocket, &m_nSocket, &m_foreignSocket, &m_listen})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        return false;
    }
    // The thread starts last and finds every descriptor in place, which is why it can read them
    // without the lock.
    m_thread = std::thread([this] { run(); });
    return true;
}

void MonetSimulator::stop()
{
    // The flag is set before the byte is written, so the thread woken by the pipe finds m_stop
    // true. Without the byte it would notice only when the poll timeout runs out.
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        char c = 'q';
        [[maybe_unused]] auto r = ::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    {
        std::lock_guard lock(m_mutex);
        closeHost();
    }
    // Closed only after the join, since the thread polls these descriptors. Setting them to -1
    // keeps a second call, such as the destructor's, from closing them again.
    for (int* fd : {&m_bSocket, &m_nSocket, &m_foreignSocket, &m_listen, &m_wake[0], &m_wake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

uint16_t MonetSimulator::sidePort() const
{
    return m_sidePort;
}

std::string MonetSimulator::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

// Queues one answer for one future request with this command; several calls are used up in order.
// An empty vector also takes its turn, and that request gets no reply.
void MonetSimulator::script(int command, std::vector<Datagram> answer)
{
    std::lock_guard lock(m_mutex);
    m_scripts[command].push_back(std::move(answer));
}

void MonetSimulator::clearScripts()
{
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
}

void MonetSimulator::setSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silentB = m_silentN = m_silentS = silent;
}

void MonetSimulator::setSilent(Channel channel, bool silent)
{
    std::lock_guard lock(m_mutex);
    (channel == Channel::B ? m_silentB : channel == Channel::N ? m_silentN : m_silentS) = silent;
}

bool MonetSimulator::silent(Channel channel) const
{
    std::lock_guard lock(m_mutex);
    return channel == Channel::B ? m_silentB : channel == Channel::N ? m_silentN : m_silentS;
}

void MonetSimulator::setVersion(const std::string& version)
{
    std::lock_guard lock(m_mutex);
    m_version = version;
}

void MonetSimulator::setTerminalId(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    m_terminalId = id;
}

std::string MonetSimulator::terminalId() const
{
    std::lock_guard lock(m_mutex);
    return m_terminalId;
}

// Faults are used up one per outgoing datagram, in the order armed, so a scripted answer of two
// datagrams can consume two.
void MonetSimulator::armFault(Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back(fault);
}

void MonetSimulator::setTap(const Tap& tap)
{
    std::lock_guard lock(m_mutex);
    m_tap = tap;
}

void MonetSimulator::setTapMode(bool on)
{
    std::lock_guard lock(m_mutex);
    m_tapMode = on;
}

std::vector<std::pair<char, std::string>> MonetSimulator::sentDatagrams() const
{
    std::lock_guard lock(m_mutex);
    return {m_sentDatagrams.begin(), m_sentDatagrams.end()};
}

bool MonetSimulator::tapMode() const
{
    std::lock_guard lock(m_mutex);
    return m_tapMode;
}

std::vector<MonetSimulator::Request> MonetSimulator::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Empties the request and sent-datagram logs only; the trip texts and the two counters keep their
// values.
void MonetSimulator::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_sentDatagrams.clear();
}

std::vector<std::string> MonetSimulator::tripTexts() const
{
    std::lock_guard lock(m_mutex);
    return m_trips;
}

size_t MonetSimulator::acknowledgements() const
{
    std::lock_guard lock(m_mutex);
    return m_acks;
}

size_t MonetSimulator::sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

// n is the total recorded since the last clearRequests, not the number of new ones, so the call
// returns at once if enough are already there. False means the time ran out.
bool MonetSimulator::waitRequests(size_t n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

// The header takes 37 bytes: STX, protocol, type digit, "01", 8 of terminal id, 12 of local time,
// "0000", 4 hex digits of body length and "A5A5". With ETX an empty body makes 38 bytes, and a
// body of 26 bytes has the length "001A".
std::string MonetSimulator::frame(char protocol, int type, const std::string& terminalId, const std::string& body)
{
    char stamp[16] = {};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tm);
    char length[8];
    std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(body.size() & 0xFFFF));
    std::string id = terminalId;
    // Pads a short id with spaces and cuts a long one, as handle reads the fields behind it at
    // fixed offsets.
    id.resize(8, ' ');
    std::string out;
    out += STX;
    out += protocol;
    out += static_cast<char>('0' + type);
    out += "01";
    out += id;
    out += stamp;
    out += "0000";
    out += length;
    out += "A5A5";
    out += body;
    out += ETX;
    return out;
}

std::string MonetSimulator::body(const Fields& fields, const Fields& subFields)
{
    std::string out;
    for (const auto& [id, value] : fields) {
        out += FS;
        out += id;
        out += value;
    }
    // The sub-fields go last under the id '9', because parseBody accepts that container only at
    // the end of the body.
    if (!subFields.empty()) {
        out += FS;
        out += '9';
        for (const auto& [id, value] : subFields) {
            out += GS;
            out += id;
            out += value;
        }
    }
    return out;
}

// Splits FS T80 FS 9 GS uAB into the field T = "80" and the sub-field u = "AB". An empty body is
// valid and gives no fields. When it returns false, the lists may already hold what was read
// before the error.
bool MonetSimulator::parseBody(const std::string& body, Fields& fields, Fields& subFields)
{
    fields.clear();
    subFields.clear();
    if (body.empty())
        return true;
    if (body[0] != FS)
        return false;
    size_t pos = 1;
    // The bound includes body.size() so that a trailing FS yields one more, empty piece and is
    // refused; the sub-field loop treats a trailing GS the same way.
    while (pos <= body.size()) {
        size_t next = body.find(FS, pos);
        const std::string piece = body.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (piece.empty())
            return false;
        if (piece[0] == '9') {
            // The sub-field container closes the body.
            if (next != std::string::npos || piece.size() < 3 || piece[1] != GS)
                return false;
            size_t s = 2;
            while (s <= piece.size()) {
                size_t g = piece.find(GS, s);
                const std::string sub = piece.substr(s, g == std::string::npos ? std::string::npos : g - s);
                if (sub.empty())
                    return false;
                subFields.emplace_back(sub[0], sub.substr(1));
                if (g == std::string::npos)
                    break;
                s = g + 1;
            }
            return true;
        }
        if (piece.find(GS) != std::string::npos)
            return false;
        fields.emplace_back(piece[0], piece.substr(1));
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return true;
}

// Collects four characters into 24 bits and emits up to three bytes. "QUI=" gives 16, 20, 8 and
// one pad, so 414200 in hex, and the single pad drops the last byte: "AB". Empty text decodes to
// an empty string, not to a failure.
std::optional<std::string> MonetSimulator::base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t acc = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group's last two places.
                if (i + 4 != text.size() || j < 2)
                    return std::nullopt;
                ++pad;
                acc <<= 6;
                continue;
            }
            // Once a '=' was seen, only another '=' may follow in the group.
            if (pad)
                return std::nullopt;
            const size_t v = alphabet.find(c);
            if (v == std::string::npos)
                return std::nullopt;
            acc = (acc << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>((acc >> 16) & 0xFF);
        if (pad < 2)
            out += static_cast<char>((acc >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(acc & 0xFF);
    }
    return out;
}

std::optional<std::string> MonetSimulator::gunzip(const std::string& data)
{
    z_stream zs{};
    // 15 is the largest window size, and adding 16 makes zlib accept a gzip header and trailer
    // only.
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc;
    // Each round empties the 4096-byte buffer into out. Truncated input ends the loop too: with
    // nothing left to read, inflate returns something other than Z_OK.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    // The stream must end properly and use up all the input, so extra bytes behind the gzip data
    // count as a failure.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole)
        return std::nullopt;
    return out;
}

void MonetSimulator::run()
{
    for (;;) {
        // The poll sleeps 200 ms at most, or until the earliest queued entry is due: one due in 50
        // ms gives 50, an overdue one gives 0.
        int timeout = 200;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            if (!m_outgoing.empty()) {
                const int64_t due = std::min_element(m_outgoing.begin(), m_outgoing.end(), [](auto& a, auto& b) {
                                        return a.dueMs < b.dueMs;
                                    })->dueMs;
                timeout = static_cast<int>(std::clamp<int64_t>(due - nowMs(), 0, 200));
            }
        }
        // The host comes last so that passing a count of 4 leaves it out while nobody is
        // connected. m_host is read without the lock because it changes only on this thread while
        // the thread runs.
        pollfd fds[5] = {{m_bSocket, POLLIN, 0},
                         {m_nSocket, POLLIN, 0},
                         {m_wake[0], POLLIN, 0},
                         {m_listen, POLLIN, 0},
                         {m_host, POLLIN, 0}};
        const int n = ::poll(fds, m_host >= 0 ? 5 : 4, timeout);
        if (n > 0) {
            // One datagram per socket is read in each pass; if more are waiting, the next poll
            // returns at once.
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                char buf[65536];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t r = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (r < 0)
                    continue;
                char addr[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
                handle(fds[i].fd, i == 0 ? m_config.bPort : m_config.nPort, std::string(buf, static_cast<size_t>(r)),
                       addr, ntohs(from.sin_port));
            }
            if (fds[2].revents & POLLIN) {
                char c;
                // Empties the pipe, as a byte left behind would make every later poll return
                // immediately. The read end is non-blocking, so the loop ends when nothing is
                // left.
                while (::read(m_wake[0], &c, 1) > 0) {
                }
            }
            // After an accept, fds[4] still describes the connection that was just replaced, so it
            // is not read in this pass.
            if (fds[3].revents & POLLIN)
                acceptHost();
            else if (m_host >= 0 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR)))
                readHost();
        }
        // The flag is taken under the lock but acted on outside it, because presentCard locks
        // m_mutex itself.
        bool present = false;
        {
            std::lock_guard lock(m_mutex);
            std::swap(present, m_presentPending);
        }
        if (present)
            presentCard();
        // Running last, it sends answers without a delay in the same pass that queued them.
        sendDue();
    }
}

void MonetSimulator::handle(int socket, uint16_t localPort, const std::string& data, const std::string& from,
                            uint16_t fromPort)
{
    Request req;
    req.raw = data;
    req.senderAddress = from;
    req.senderPort = fromPort;
    req.localPort = localPort;
    const bool nProtocol = localPort == m_config.nPort;
    // 38 bytes is the header plus ETX. A shorter datagram is still recorded, with its raw bytes
    // and its sender.
    if (data.size() >= 38) {
        req.protocol = data[1];
        req.type = (data[2] >= '0' && data[2] <= '9') ? data[2] - '0' : -1;
        req.terminalId = data.substr(5, 8);
        req.time = data.substr(13, 12);
        req.lengthField = data.substr(29, 4);
        // The body lies between the 37 header bytes and the final ETX, hence size - 38.
        const std::string bodyText = data.substr(37, data.size() - 38);
        char expect[8];
        std::snprintf(expect, sizeof expect, "%04X", static_cast<unsigned>(bodyText.size()));
        // The results for length, framing and body are kept for the caller to inspect; none of
        // them stops the answer. What counts is whether a command can be read from T.
        req.lengthOk = req.lengthField == expect;
        req.framingOk = data.front() == STX && data.back() == ETX && data.compare(3, 2, "01") == 0 &&
                        data.compare(25, 4, "0000") == 0 && data.compare(33, 4, "A5A5") == 0;
        req.bodyOk = parseBody(bodyText, req.fields, req.subFields);
        const std::string t = field(req.fields, 'T');
        // Exactly two hex digits are required before std::stoi, which throws on text that is not a
        // number.
        if (t.size() == 2 && std::isxdigit(static_cast<unsigned char>(t[0])) &&
            std::isxdigit(static_cast<unsigned char>(t[1])))
            req.command = std::stoi(t, nullptr, 16);
    }

    std::lock_guard lock(m_mutex);
    // Recorded before any early return, so waitRequests also counts datagrams that get no answer.
    m_requests.push_back(req);
    m_cond.notify_all();
    if (req.command < 0)
        return;

    // State changes happen whether the answer is scripted or not.
    const bool wasTapMode = m_tapMode;
    if (req.command == 0x85) {
        m_tapMode = true;
        // A card lying on the terminal is found as soon as it polls the field.
        if (!wasTapMode)
            m_presentPending = true;
    }
    else if (req.command == 0x86)
        m_tapMode = false;
    // The sub-field F holds gzip data in base64. A text that fails either step is stored as a
    // marker, so the list still has one entry per F received.
    if (req.command == 0x87) {
        bool found = false;
        const std::string f = field(req.subFields, 'F', &found);
        if (found) {
            auto raw = base64Decode(f);
            auto text = raw ? gunzip(*raw) : std::nullopt;
            m_trips.push_back(text ? *text : std::string("<undecodable>"));
        }
    }
    // A 90 of type 0 is an acknowledgement: it is counted and gets no reply. Other types go on to
    // the answer "000".
    if (req.command == 0x90 && req.type == 0) {
        ++m_acks;
        return;
    }

    std::vector<Datagram> answer;
    // A scripted answer takes precedence over the default one; when the queue for this command is
    // empty, the defaults apply again.
    auto it = m_scripts.find(req.command);
    if (it != m_scripts.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
    } else {
        Datagram d;
        d.fields.emplace_back('T', hex2(req.command));
        switch (req.command) {
        case 0x80:
            d.fields.emplace_back('R', "000");
            d.fields.emplace_back('g', nProtocol ? m_config.maintenanceVersion : m_version);
            break;
        case 0x45:
        case 0x95:
            d.fields.emplace_back('R', wasTapMode ? "030" : "000");
            break;
        case 0x85:
            d.fields.emplace_back('R', wasTapMode ? "022" : "000");
            break;
        case 0x86:
            d.fields.emplace_back('R', wasTapMode ? "000" : "022");
            break;
        case 0x87:
            d.fields.emplace_back('R', "000");
            if (!m_tap.token.empty())
                d.fields.emplace_back('1', m_tap.token);
            if (!m_tap.brand.empty())
                d.fields.emplace_back('J', m_tap.brand);
            if (!m_tap.pan.empty())
                d.fields.emplace_back('P', m_tap.pan);
            if (!m_tap.uid.empty())
                d.subFields.emplace_back('u', m_tap.uid);
            break;
        case 0x88:
            d.fields.emplace_back('R', "000");
            if (!m_tap.token.empty())
                d.fields.emplace_back('1', m_tap.token);
            if (!m_tap.expiry.empty())
                d.fields.emplace_back('E', m_tap.expiry);
            if (!m_tap.pan.empty())
                d.fields.emplace_back('P', m_tap.pan);
            break;
        case 0x91:
        case 0x90:
            d.fields.emplace_back('R', "000");
            break;
        default:
            d.fields.emplace_back('R', "E01");
            break;
        }
        answer.push_back(std::move(d));
    }
    // Tested after the state changes and the script step, so a request met with silence still
    // switches tap mode and uses up a scripted answer.
    if (nProtocol ? m_silentN : m_silentB)
        return;

    const int64_t now = nowMs();
    for (auto& d : answer) {
        bool hasCommand = false;
        field(d.fields, 'T', &hasCommand);
        // A scripted answer that names no T gets the request's command in front; one with its own
        // T or a raw body is left alone.
        if (!d.body && !hasCommand)
            d.fields.insert(d.fields.begin(), {'T', hex2(req.command)});
        Outgoing out;
        out.dueMs = now + d.delayMs;
        out.seq = m_seq++;
        out.socket = socket;
        out.to = from;
        // The reply goes to the sender's address but to the port number the request arrived on
        // here, not to the sender's source port, which is only recorded.
        out.port = localPort;
        const char letter = nProtocol ? 'N' : 'B';
        const std::string bodyText = d.body ? *d.body : body(d.fields, d.subFields);
        out.bytes = frame(letter, d.type, m_terminalId, bodyText);
        out.channel = letter;
        if (!m_faults.empty()) {
            const Fault fault = m_faults.front();
            m_faults.pop_front();
            switch (fault) {
            case Fault::Foreign:
                // The bytes stay intact; only the socket changes, so the datagram comes from the
                // foreign address.
                out.socket = m_foreignSocket;
                break;
            case Fault::Short37:
                // A header alone: its terminal id must not be learned.
                out.bytes = frame(letter, d.type, "SHORT-37", "").substr(0, 37);
                break;
            case Fault::Short38:
                // A complete frame of 38 bytes whose body has no fields.
                out.bytes = frame(letter, d.type, m_terminalId, "");
                break;
            case Fault::MalformedBody:
                // The body has T = 80 whatever the request's command was, then an R without a
                // value; the length field and framing still fit it.
                out.bytes = frame(letter, d.type, m_terminalId, std::string{FS, 'T', '8', '0', FS, 'R'});
                break;
            }
        }
        m_outgoing.push_back(std::move(out));
    }
    char c = 'w';
    [[maybe_unused]] auto r = ::write(m_wake[1], &c, 1);
}

void MonetSimulator::sendDue()
{
    std::vector<Outgoing> due;
    {
        std::lock_guard lock(m_mutex);
        const int64_t now = nowMs();
        // Moves the due entries behind those that must wait, then takes them out of the queue.
        // Sending happens without the lock, because writeAll may wait for a slow host and would
        // block the other threads.
        auto split = std::stable_partition(m_outgoing.begin(), m_outgoing.end(),
                                           [&](const Outgoing& o) { return o.dueMs > now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(m_outgoing.end()));
        m_outgoing.erase(split, m_outgoing.end());
    }
    // seq breaks ties between equal due times, so entries queued together leave in the order they
    // were queued.
    std::sort(due.begin(), due.end(), [](auto& a, auto& b) { return std::tie(a.dueMs, a.seq) < std::tie(b.dueMs, b.seq); });
    for (const auto& o : due) {
        // A negative socket marks a side-channel entry. It is sent only if the connection it was
        // queued for is still current; otherwise a new host would receive the old one's answers.
        if (o.socket < 0) {
            int fd = -1;
            {
                std::lock_guard lock(m_mutex);
                if (o.conn == m_hostGen)
                    fd = m_host;
            }
            if (fd < 0 || !writeAll(fd, o.bytes))
                continue;
            // Logged only once all of the bytes were written, so the log holds no frame that was
            // dropped.
            std::lock_guard lock(m_mutex);
            if (o.logFrame)
                logFrameLocked(false, o.body, o.note);
            continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(o.port);
        ::inet_pton(AF_INET, o.to.c_str(), &to.sin_addr);
        // Only datagrams the socket accepted are counted and logged; side-channel frames don't
        // enter m_sent.
        if (::sendto(o.socket, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
            std::lock_guard lock(m_mutex);
            ++m_sent;
            m_sentDatagrams.emplace_back(o.channel, o.bytes);
            if (m_sentDatagrams.size() > kLogLimit)
                m_sentDatagrams.pop_front();
        }
    }
}

// ---- Side channel

const char* MonetSimulator::sideFaultName(SideFault::Kind kind)
{
    return kSideFaultNames[static_cast<int>(kind)];
}

bool MonetSimulator::sideFaultKind(const std::string& name, SideFault::Kind& kind)
{
    for (size_t i = 0; i < std::size(kSideFaultNames); ++i)
        if (name == kSideFaultNames[i]) {
            kind = static_cast<SideFault::Kind>(i);
            return true;
        }
    return false;
}

// The write end is non-blocking. If the pipe is full the write fails, but then the bytes already
// in it end the poll anyway.
void MonetSimulator::wake()
{
    char c = 'w';
    [[maybe_unused]] auto r = ::write(m_wake[1], &c, 1);
}

// The caller holds m_mutex. The notification lets waitHostFrames recount.
void MonetSimulator::logFrameLocked(bool fromHost, const Bytes& body, const std::string& note)
{
    m_frames.push_back({fromHost, body, note});
    if (m_frames.size() > kLogLimit)
        m_frames.pop_front();
    m_cond.notify_all();
}

// The caller holds m_mutex. Entries still queued for this connection are dropped by sendDue, which
// finds no host or a newer generation.
void MonetSimulator::closeHost()
{
    if (m_host >= 0) {
        ::close(m_host);
        m_host = -1;
        m_cond.notify_all();
    }
}

void MonetSimulator::acceptHost()
{
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Without Nagle's algorithm, short frames go out at once instead of waiting for earlier data
    // to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(m_mutex);
    // One host at a time: a new connection replaces the old one.
    closeHost();
    m_host = fd;
    // The new generation keeps entries queued for the old host from reaching this one, and
    // clearing m_rx keeps a half-received frame from being joined to the new host's bytes.
    ++m_hostGen;
    m_rx.clear();
    m_cond.notify_all();
}

void MonetSimulator::readHost()
{
    uint8_t buf[4096];
    const ssize_t r = ::recv(m_host, buf, sizeof buf, 0);
    // Zero means the host closed its side. EAGAIN and EINTR leave the connection open; other
    // errors end it.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        std::lock_guard lock(m_mutex);
        closeHost();
        m_rx.clear();
        return;
    }
    if (r < 0)
        return;
    m_rx.insert(m_rx.end(), buf, buf + r);
    // TCP keeps no frame borders, so one read may bring part of a frame or several. The bytes 00
    // 02 0C 01 give the body 0C 01; an incomplete frame stays in m_rx for the next read.
    while (m_rx.size() >= 2) {
        const size_t length = (static_cast<size_t>(m_rx[0]) << 8) | m_rx[1];
        if (m_rx.size() < 2 + length)
            break;
        const Bytes body(m_rx.begin() + 2, m_rx.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        m_rx.erase(m_rx.begin(), m_rx.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        handleFrame(body);
    }
}

// The caller holds m_mutex. The entry gets the current connection's generation, and no socket is
// set, which is how sendDue tells it from a datagram.
void MonetSimulator::queueRaw(const Bytes& bytes, int delayMs, const std::string& note)
{
    Outgoing out;
    out.dueMs = nowMs() + delayMs;
    out.seq = m_seq++;
    out.bytes.assign(bytes.begin(), bytes.end());
    out.conn = m_hostGen;
    out.channel = 'S';
    out.note = note;
    m_outgoing.push_back(std::move(out));
}

void MonetSimulator::queueFrame(const Bytes& body, int delayMs, const std::string& note)
{
    Bytes bytes{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    queueRaw(bytes, delayMs, note);
    // Relies on queueRaw having appended its entry at the end; the log gets the body without the
    // length prefix.
    m_outgoing.back().logFrame = true;
    m_outgoing.back().body = body;
}

void MonetSimulator::handleFrame(const Bytes& body)
{
    std::vector<std::string> notes;
    // The core's models run outside the simulator's lock (a core fault may delay them).
    const auto answer = m_side.handle(body, &notes);
    std::lock_guard lock(m_mutex);
    if (body.empty())
        notes.push_back("empty frame");
    if (answer && m_silentS)
        notes.push_back("not answered (silent)");
    std::string note;
    for (const auto& n : notes)
        note += (note.empty() ? "" : "; ") + n;
    // Logged after the core has done the command, so once waitHostFrames returns, the effects of
    // the counted frames are in place.
    logFrameLocked(true, body, note);
    // Silence returns before the fault queue is touched, so an armed fault waits for the next
    // answer that is really sent.
    if (!answer || m_silentS)
        return;
    // An answer has at least its code and status, which the indexing and the clamp below depend
    // on.
    Bytes out = *answer;
    if (m_sideFaults.empty()) {
        queueFrame(out, 0);
        wake();
        return;
    }
    const SideFault f = m_sideFaults.front();
    m_sideFaults.pop_front();
    const std::string faultNote = std::string("fault ") + sideFaultName(f.kind);
    switch (f.kind) {
    case SideFault::Kind::ShortBody: {
        Bytes bytes{static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
        bytes.insert(bytes.end(), out.begin(), out.end());
        // The length prefix announces the full body while the last held bytes are kept back. For
        // 8C 00 with value 1 the host first gets 00 02 8C, then 00 after delayMs, or nothing more
        // if that is negative. The clamp lets the prefix itself go out whole.
        const size_t held = std::clamp<size_t>(f.value > 0 ? static_cast<size_t>(f.value) : 1, 1, out.size());
        const Bytes first(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(held));
        const Bytes rest(bytes.end() - static_cast<std::ptrdiff_t>(held), bytes.end());
        queueRaw(first, 0, faultNote);
        m_outgoing.back().logFrame = true;
        m_outgoing.back().body = Bytes(first.begin() + 2, first.end());
        if (f.delayMs >= 0) {
            queueRaw(rest, f.delayMs, faultNote + " (rest)");
            m_outgoing.back().logFrame = true;
            m_outgoing.back().body = rest;
        }
        break;
    }
    case SideFault::Kind::MissingStatus:
        queueFrame({out[0]}, 0, faultNote);
        break;
    case SideFault::Kind::Status:
        queueFrame({out[0], static_cast<uint8_t>(f.value ? f.value : 0x56)}, 0, faultNote);
        break;
    case SideFault::Kind::Plain: {
        // Clears bit 7 of the code and leaves out the status, so 80 00 11 becomes 00 11.
        Bytes plain{static_cast<uint8_t>(out[0] & 0x7F)};
        plain.insert(plain.end(), out.begin() + 2, out.end());
        queueFrame(plain, 0, faultNote);
        break;
    }
    case SideFault::Kind::NotifyFirst:
        // Both frames may fall due in the same millisecond; their seq keeps the notification ahead
        // of the answer.
        queueFrame(f.bytes.empty() ? Bytes{MonetSideChannel::DisplayState, 0x02} : f.bytes, 0, faultNote);
        queueFrame(out, 0);
        break;
    case SideFault::Kind::Stale: // sent when armed; never queued
        queueFrame(out, 0);
        break;
    }
    wake();
}

bool MonetSimulator::connected() const
{
    std::lock_guard lock(m_mutex);
    return m_host >= 0;
}

bool MonetSimulator::waitConnected(int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_host >= 0; });
}

// Outside tap mode the card just lies in the core, and the command 85 that turns the mode on has
// it announced through m_presentPending. kind replaces the previous override even when it holds
// nothing.
void MonetSimulator::placeCard(std::shared_ptr<CardModel> card, std::optional<Bytes> kind)
{
    m_core->placeCard(std::move(card));
    bool present = false;
    {
        std::lock_guard lock(m_mutex);
        m_placedKind = std::move(kind);
        present = m_tapMode;
    }
    if (present)
        presentCard();
}

// Must be called without m_mutex, which it takes after the core has searched. The search takes
// place even with no host connected; false means no card or no host.
bool MonetSimulator::presentCard()
{
    const auto card = m_core->card();
    if (!card)
        return false;
    uint8_t type = 0;
    NFC::Bytes uid;
    // The terminal selects the card and lends it to the host.
    m_core->search(type, uid);
    std::lock_guard lock(m_mutex);
    if (m_host < 0)
        return false;
    Bytes body{MonetSideChannel::NonEMVcardPresent};
    const Bytes description = MonetSideChannel::nonEmvCardPresent(*card, m_placedKind);
    body.insert(body.end(), description.begin(), description.end());
    queueFrame(body, 0, "NonEMVcardPresent");
    wake();
    return true;
}

// True means the frame was queued for the connected host, not that it was delivered.
bool MonetSimulator::notify(const Bytes& body, int delayMs)
{
    std::lock_guard lock(m_mutex);
    if (m_host < 0)
        return false;
    queueFrame(body, delayMs, "notification");
    wake();
    return true;
}

bool MonetSimulator::tapEmv(const EmvTap& tap)
{
    std::lock_guard lock(m_mutex);
    // The tap data is stored even without a host, since the datagram answers to 87 and 88 use it.
    // The token is replaced even by an empty one, while an empty uid, brand or pan keeps the
    // earlier value.
    m_tap.token = hexText(tap.token);
    if (!tap.uid.empty())
        m_tap.uid = tap.uid;
    if (!tap.brand.empty())
        m_tap.brand = tap.brand;
    if (!tap.pan.empty())
        m_tap.pan = tap.pan;
    if (m_host < 0)
        return false;
    queueFrame({MonetSideChannel::EMVcardDetected}, 0, "EMVcardDetected");
    // The follow-up waits tap.delayMs after the tap itself; with no delay it still leaves after
    // EMVcardDetected because of its later seq.
    switch (tap.then) {
    case EmvTap::Then::TapResult: {
        Bytes body{MonetSideChannel::TapResult};
        const Bytes data = MonetSideChannel::tapResult(tap.a, tap.b, tap.token);
        body.insert(body.end(), data.begin(), data.end());
        queueFrame(body, tap.delayMs, "TapResult");
        break;
    }
    case EmvTap::Then::DisplayState:
        queueFrame({MonetSideChannel::DisplayState, tap.state}, tap.delayMs, "DisplayState");
        break;
    case EmvTap::Then::Frame:
        queueFrame(tap.frame, tap.delayMs, "notification");
        break;
    case EmvTap::Then::Nothing:
        break;
    }
    wake();
    return true;
}

void MonetSimulator::armSideFault(SideFault fault)
{
    std::lock_guard lock(m_mutex);
    // The other kinds wait in the queue to alter a later answer. Stale frames go out right away
    // and are not stored, so without a host they are simply dropped.
    if (fault.kind != SideFault::Kind::Stale) {
        m_sideFaults.push_back(std::move(fault));
        return;
    }
    if (m_host < 0)
        return;
    // Late answers nobody asked for: an error status, so a host that took one for its answer
    // would fail.
    const Bytes body = fault.bytes.empty() ? Bytes{0x80 | MonetSideChannel::SetLEDs, 0x01} : fault.bytes;
    // A value of 3 sends three copies; zero or a negative value sends one.
    for (int i = 0; i < std::max(1, fault.value); ++i)
        queueFrame(body, 0, "fault stale");
    wake();
}

size_t MonetSimulator::pendingSideFaults() const
{
    std::lock_guard lock(m_mutex);
    return m_sideFaults.size();
}

std::vector<MonetSimulator::SideFrame> MonetSimulator::sideFrames() const
{
    std::lock_guard lock(m_mutex);
    return {m_frames.begin(), m_frames.end()};
}

void MonetSimulator::clearSideFrames()
{
    std::lock_guard lock(m_mutex);
    m_frames.clear();
}

// Counts only the host's frames still in the log, so n covers those since the last
// clearSideFrames, and the frames sent to the host don't matter.
bool MonetSimulator::waitHostFrames(size_t n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count_if(m_frames.begin(), m_frames.end(),
                                                 [](const SideFrame& f) { return f.fromHost; })) >= n;
    });
}

} // namespace Sim

/*
 * Serves text lines on a Unix socket with one accepting thread and one thread per client. start()
 * binds the path and launches acceptLoop(), which gives each connection to serve(), where bytes
 * collect until a newline completes a request. Both loops poll for at most 50 ms at a time, so
 * that they notice the m_stop flag that stop() sets before joining them. The handler may be called
 * from several client threads at once.
 */
#include "sim/common/LineServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Sim {

LineServer::LineServer(Handler handler, std::string path)
    : m_handler(std::move(handler))
    , m_path(std::move(path))
{
}

LineServer::~LineServer() { stop(); }

bool LineServer::start()
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too: the last byte stays zero, from the cleared addr,
    // and ends the text.
    if (m_path.size() >= sizeof addr.sun_path) {
        m_error = "socket path too long";
        return false;
    }
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) {
        m_error = std::strerror(errno);
        return false;
    }
    // Only a socket left behind by an earlier run is replaced, never another kind of file.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(m_path.c_str());
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0) {
        m_error = std::strerror(errno);
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { acceptLoop(); });
    return true;
}

void LineServer::stop()
{
    m_stop = true;
    // The accepting thread ends first, so no client can join the list after it is swapped out
    // below.
    if (m_thread.joinable())
        m_thread.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clients.swap(m_clients);
    }
    for (auto& t : clients)
        t.join();
    // A failed start() leaves -1 here, so the path is removed only if this object bound it.
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
        ::unlink(m_path.c_str());
    }
}

void LineServer::acceptLoop()
{
    while (!m_stop) {
        pollfd p { m_listen, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.emplace_back([this, fd] { serve(fd); });
    }
}

void LineServer::serve(int fd)
{
    std::string buffer;
    char chunk[1024];
    while (!m_stop) {
        pollfd p { fd, POLLIN, 0 };
        const int r = ::poll(&p, 1, 50);
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        const ssize_t n = r > 0 ? ::read(fd, chunk, sizeof chunk) : -1;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        // One read may bring several lines or part of one: of "a\nb", "a" is answered and "b"
        // stays for the next read.
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            const std::string answer = m_handler(line) + "\n";
            size_t done = 0;
            while (done < answer.size()) {
                // May take only part of the answer, hence the loop. MSG_NOSIGNAL makes a departed
                // client an error here instead of a SIGPIPE that ends the process.
                const ssize_t w = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                done += static_cast<size_t>(w);
            }
        }
    }
    ::close(fd);
}

} // namespace Sim

#pragma once
// A connected socket pair whose far end already holds the fuzz input and is shut for writing,
// for targets whose decoder reads from a descriptor: reads see the bytes, then end of stream.
// Only the first `cap` bytes go in, so that they fit the socket buffer without a reader.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzzsocket {

class Preloaded {
public:
    Preloaded(const uint8_t* data, size_t size, size_t cap)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fd) != 0) {
            m_fd[0] = m_fd[1] = -1;
            return;
        }
        size = std::min(size, cap);
        size_t done = 0;
        while (done < size) {
            const ssize_t w = ::write(m_fd[1], data + done, size - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        ::shutdown(m_fd[1], SHUT_WR);
    }
    ~Preloaded()
    {
        if (m_fd[0] >= 0) {
            ::close(m_fd[0]);
            ::close(m_fd[1]);
        }
    }
    Preloaded(const Preloaded&) = delete;
    Preloaded& operator=(const Preloaded&) = delete;

    bool ok() const { return m_fd[0] >= 0; }
    /// The end the decoder reads.
    int fd() const { return m_fd[0]; }

private:
    int m_fd[2];
};

} // namespace fuzzsocket

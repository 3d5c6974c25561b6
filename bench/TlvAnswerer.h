#pragma once
// A terminal for the T2151/cVend link benchmarks: on the far end of a pty or socket it answers
// every whole frame (start byte 0x1A, length, payload, CRC) with the same reply.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

class TlvAnswerer {
public:
    TlvAnswerer(int fd, std::vector<uint8_t> reply)
        : m_fd(fd), m_reply(std::move(reply)), m_thread([this] { run(); })
    {
    }
    ~TlvAnswerer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        std::vector<uint8_t> in;
        uint8_t buf[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            in.insert(in.end(), buf, buf + n);
            while (in.size() >= 3 && in[0] == 0x1A) {
                const size_t len = 5u + ((static_cast<size_t>(in[1]) << 8) | in[2]);
                if (in.size() < len)
                    break;
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
                size_t done = 0;
                while (done < m_reply.size())
                    done += static_cast<size_t>(
                        std::max<ssize_t>(0, ::write(m_fd, m_reply.data() + done, m_reply.size() - done)));
            }
            if (!in.empty() && in[0] != 0x1A)
                in.clear();
        }
    }

    int m_fd;
    std::vector<uint8_t> m_reply;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace bench

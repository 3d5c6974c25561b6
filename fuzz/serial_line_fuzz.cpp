// The serial line reader on bytes from the far end of a pseudo-terminal, as a reader or a
// dispenser would send them. The first input byte picks the reader (even: getline() with any
// line end; odd: getline(line, delimiter) with the delimiter in its upper seven bits), the rest
// is the traffic. Every byte sent must come back exactly once, cut into lines as the rules of
// the call say, and a raw line passes every byte value unchanged.
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

// One pair for the whole run; its device side stays open here so the line never hangs up
// between inputs.
struct Line
{
    int master = -1;
    int slave = -1;
    std::string path;

    Line()
    {
        char name[256];
        require(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        path = name;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
};

Line& line()
{
    static Line pair;
    return pair;
}

void send(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        require(::poll(&p, 1, 2000) == 1);
    }
}

bool lineEnd(char c) { return c == '\r' || c == '\n'; }

// getline(): a line ends at CR or LF, and the other of the two right behind it belongs to the
// same end; the text after the last end comes as a line of its own when the line goes quiet.
std::vector<std::string> expectedLines(const std::string& t)
{
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < t.size();) {
        const char c = t[i++];
        if (!lineEnd(c)) {
            current.push_back(c);
            continue;
        }
        if (i < t.size() && lineEnd(t[i]) && t[i] != c) ++i;
        lines.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

// getline(line, delimiter): text up to the delimiter without CR and LF; what follows the last
// delimiter comes back unfinished (false) when the line goes quiet.
std::vector<std::pair<std::string, bool>> expectedRecords(const std::string& t, char delimiter)
{
    std::vector<std::pair<std::string, bool>> records;
    std::string current;
    bool pending = false;
    for (char c : t) {
        pending = true;
        if (c == delimiter) {
            records.emplace_back(std::move(current), true);
            current.clear();
            pending = false;
        } else if (!lineEnd(c)) {
            current.push_back(c);
        }
    }
    if (pending) records.emplace_back(current, false);
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    // Within what the pseudo-terminal holds unread.
    const std::string traffic(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 4000));

    Line& pty = line();
    SerialPort port;
    require(port.open(pty.path, 115200, 0, 8, 1, 0));
    send(pty.master, traffic);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.available() < static_cast<int>(traffic.size())) {
        require(std::chrono::steady_clock::now() < deadline);
        ::usleep(50);
    }
    require(port.available() == static_cast<int>(traffic.size()));

    if (mode % 2 == 0) {
        std::vector<std::string> lines;
        while (port.available() > 0) lines.push_back(port.getline());
        require(lines == expectedLines(traffic));
    } else {
        const char delimiter = static_cast<char>(mode >> 1);
        std::vector<std::pair<std::string, bool>> records;
        while (port.available() > 0) {
            std::string text;
            const bool found = port.getline(text, delimiter);
            records.emplace_back(std::move(text), found);
        }
        require(records == expectedRecords(traffic, delimiter));
    }
    require(port.close());
    return 0;
}

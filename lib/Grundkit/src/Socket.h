#pragma once
// Small pieces shared by the TCP and UDP classes.

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Socket {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// getaddrinfo for a socket type of any address family, the port written in decimal as
// the service; passive for binding. Returns the resolver's code (0 on success) and the
// list, released by its owner.
int resolve(const std::string& host, uint16_t port, int type, bool passive, AddressList& found);
// The text of a resolver code, the system's text for EAI_SYSTEM.
const char* resolveError(int code);

// Waits up to ms (negative: without limit) for events on fd with poll(), which, unlike
// select(), also watches descriptors of 1024 and above. A signal does not end the wait
// early: it goes on for the time left. Returns >0 ready, 0 time-out, <0 failure with
// errno set (EBADF for a closed descriptor).
int wait(int fd, short events, int ms);

// The address of a socket address as text: dotted for IPv4, the usual colon form for
// IPv6; empty for other families.
std::string host(const sockaddr_storage& sa);
// Its port in host byte order, 0 for other families.
uint16_t port(const sockaddr_storage& sa);

// The peer's (peer true) or the local (false) address of a socket; false when the system
// call fails.
bool name(int fd, bool peer, sockaddr_storage& sa);

// Sets SO_RCVTIMEO or SO_SNDTIMEO from ms (0: none); the setsockopt result.
int setTimeout(int fd, int option, int ms);

}  // namespace Socket

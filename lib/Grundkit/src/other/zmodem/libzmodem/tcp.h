#ifndef LIBZMODEM_TCP_H
#define LIBZMODEM_TCP_H

#ifdef __cplusplus
extern "C" {
#endif

/* A TCP pseudo-transport for the engine; the entry points of this library do not use it.
 * tcp_server writes its address as "[host] <port>" into buf (at least 300 bytes). */
int tcp_server(char *buf);
int tcp_accept(int d);
int tcp_connect(char *buf);

#ifdef __cplusplus
}
#endif

#endif

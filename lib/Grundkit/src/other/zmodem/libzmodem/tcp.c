/*
 * Sets up one IPv4 stream connection whose address travels between two processes as a line of
 * text. The listening side binds, fills in a line such as "[box] <4021>" and then waits in
 * tcp_accept, while the connecting side parses that same line. Waits are bounded by SIGALRM. A
 * malformed line or a failed socket, bind, listen, accept or connect is logged and ends the
 * process, so callers get no error value to test.
 */
#define _GNU_SOURCE
#include "tcp.h"
#include "log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Has to exist although it does nothing: a caught signal interrupts a blocking call with EINTR,
   while SIGALRM's default action would kill the process. */
static void tcp_alarm_handler(int sig)
{
    (void)sig;
}

static void fatal_exit(void)
{
    exit(1);
}

int tcp_server(char *buf)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        log_fatal("socket: %s", strerror(errno));
        fatal_exit();
    }
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    struct sockaddr_in s;
    memset(&s, 0, sizeof(s));
    s.sin_family = AF_INET;
    /* Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose. */
    s.sin_port = 0;
    s.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, (struct sockaddr *)&s, sizeof(s)) < 0) {
        log_fatal("bind: %s", strerror(errno));
        fatal_exit();
    }
    if (listen(sock, 1) < 0) {
        log_fatal("listen: %s", strerror(errno));
        fatal_exit();
    }
    socklen_t len = sizeof(s);
    getsockname(sock, (struct sockaddr *)&s, &len);
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    snprintf(buf, 300, "[%s] <%d>\n", host, ntohs(s.sin_port));
    return sock;
}

int tcp_accept(int d)
{
    struct sockaddr_in s;
    socklen_t len;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = tcp_alarm_handler;
    sigaction(SIGALRM, &sa, &old);

    int so = -1;
    /* The handler is installed without SA_RESTART, so each alarm breaks accept with EINTR. Six
       tries of 30 seconds give the peer about three minutes. */
    for (int tries = 0; tries < 6; tries++) {
        len = sizeof(s);
        alarm(30);
        so = accept(d, (struct sockaddr *)&s, &len);
        alarm(0);
        if (so >= 0 || errno != EINTR)
            break;
    }
    sigaction(SIGALRM, &old, NULL);
    if (so < 0) {
        log_fatal("accept: %s", strerror(errno));
        fatal_exit();
    }
    return so;
}

int tcp_connect(char *buf)
{
    if (!buf || !*buf) {
        log_fatal("tcp_connect hostname is empty");
        fatal_exit();
    }
    if (*buf != '[') {
        log_fatal("tcp_connect: invalid format1 '%s'", buf);
        fatal_exit();
    }
    /* The line is cut up in place, so buf must be writable and is changed: "[box] <4021>" leaves
       host "box" and port "4021". Text after '>' is ignored. */
    char *host = buf + 1;
    char *p = strchr(host, ']');
    if (!p) {
        log_fatal("tcp_connect: illegal format2");
        fatal_exit();
    }
    *p++ = '\0';
    while (*p == ' ')
        p++;
    if (*p != '<') {
        log_fatal("tcp_connect: illegal format3");
        fatal_exit();
    }
    char *port = ++p;
    p = strchr(port, '>');
    if (!p) {
        log_fatal("tcp_connect: illegal format4");
        fatal_exit();
    }
    *p = '\0';
    char *end = NULL;
    long portno = strtol(port, &end, 10);
    if (!*port || *end || portno <= 0 || portno > 65535) {
        log_fatal("tcp_connect: illegal format5");
        fatal_exit();
    }

    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &res) != 0 || !res) {
        log_fatal("connect: %s", "cannot resolve host");
        fatal_exit();
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        freeaddrinfo(res);
        log_fatal("socket: %s", strerror(errno));
        fatal_exit();
    }

    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = tcp_alarm_handler;
    sigaction(SIGALRM, &sa, &old);
    alarm(30);
    int rc = connect(sock, res->ai_addr, res->ai_addrlen);
    /* Saved at once, since the calls that follow may overwrite errno before it is logged. */
    int err = errno;
    alarm(0);
    sigaction(SIGALRM, &old, NULL);
    freeaddrinfo(res);
    if (rc < 0) {
        log_fatal("connect: %s", strerror(err));
        fatal_exit();
    }
    return sock;
}

/*
 * Refills and empties the buffer behind the inline zreadline_getc, which counts readline_left down
 * and calls in here once it runs out. A refill comes from the memory source if one is set,
 * otherwise from the descriptor, after a poll unless no_timeout is set. Time-out, end of input and
 * read failure all come back as -2. Writes bypass the buffer.
 */
#define _GNU_SOURCE
#include "zreadline.h"
#include "log.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char canistr[] = { 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 0 };

zreadline_t *zreadline_init(int fd, size_t readnum, size_t bufsize, int no_timeout)
{
    zreadline_t *zr = calloc(1, sizeof(*zr));
    /* Taking the larger size lets a full refill fit: readnum 1024 with bufsize 256 gives 1024
       bytes. */
    size_t size = readnum > bufsize ? readnum : bufsize;
    if (zr)
        zr->readline_buffer = malloc(size ? size : 1);
    if (!zr || !zr->readline_buffer) {
        free(zr);
        log_fatal("out of memory");
        return NULL;
    }
    zr->readline_fd = fd;
    zr->readline_readnum = readnum ? readnum : 1;
    zr->no_timeout = no_timeout;
    zr->readline_ptr = zr->readline_buffer;
    zr->readline_left = 0;
    return zr;
}

void zreadline_deinit(zreadline_t *zr)
{
    if (!zr)
        return;
    free(zr->readline_buffer);
    free(zr);
}

void zreadline_set_source(zreadline_t *zr, const void *data, size_t len)
{
    zr->mem = data;
    zr->mem_len = data ? len : 0;
    zr->mem_pos = 0;
    zr->readline_left = 0;
    zr->readline_ptr = zr->readline_buffer;
}

int zreadline_pending(const zreadline_t *zr)
{
    return zr->readline_left > 0 ? zr->readline_left : 0;
}

int zreadline_getc_internal(zreadline_t *zr, int timeout)
{
    ssize_t n;

    if (zr->mem) {
        size_t rest = zr->mem_len - zr->mem_pos;
        if (rest == 0) {
            /* zreadline_getc has already counted this down to -1; back at 0, the next call tries a
               refill again. */
            zr->readline_left = 0;
            return -2;
        }
        n = (ssize_t)(rest < zr->readline_readnum ? rest : zr->readline_readnum);
        memcpy(zr->readline_buffer, zr->mem + zr->mem_pos, (size_t)n);
        zr->mem_pos += (size_t)n;
    } else if (zr->no_timeout) {
        n = read(zr->readline_fd, zr->readline_buffer, zr->readline_readnum);
    } else {
        /* Whole seconds only: a wait of 1 to 9 tenths is a mere look. */
        int secs = timeout / 10;
        /* A negative wait would make poll block without limit. */
        if (secs < 0)
            secs = 0;
        struct pollfd pfd = { .fd = zr->readline_fd, .events = POLLIN };
        int rc;
        /* A signal restarts the wait at its full length. */
        do {
            rc = poll(&pfd, 1, secs * 1000);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            zr->readline_left = 0;
            return -2;
        }
        n = read(zr->readline_fd, zr->readline_buffer, zr->readline_readnum);
        alarm(0);
    }

    if (n <= 0) {
        if (n < 0)
            log_trace("Read failure :%s\n", strerror(errno));
        zr->readline_left = 0;
        return -2;
    }
    /* The first byte is handed out at once, so a read of 5 leaves 4. Unsigned keeps a data byte
       0xFE at 254, where a signed char would give -2, the time-out result. */
    zr->readline_left = (int)n - 1;
    zr->readline_ptr = zr->readline_buffer;
    return (unsigned char)*zr->readline_ptr++;
}

void zreadline_flush(zreadline_t *zr)
{
    zr->readline_left = 0;
    zr->readline_ptr = zr->readline_buffer;
}

void zreadline_flushline(zreadline_t *zr)
{
    zreadline_flush(zr);
    /* On a seekable file this also skips what was not yet read; on a pipe it fails and only the
       buffer is dropped. */
    if (!zr->mem)
        lseek(zr->readline_fd, 0, SEEK_END);
}

void zreadline_write(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        /* The rest is dropped and the caller is not told. */
        if (n <= 0)
            return;
        buf += n;
        len -= (size_t)n;
    }
}

void zreadline_canit(zreadline_t *zr, int fd)
{
    if (zr)
        zreadline_flushline(zr);
    zreadline_write(fd, canistr, CANISTR_LEN);
    if (fd == 0)
        zreadline_write(1, canistr, CANISTR_LEN);
}

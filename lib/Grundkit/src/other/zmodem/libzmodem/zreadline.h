#ifndef LIBZMODEM_ZREADLINE_H
#define LIBZMODEM_ZREADLINE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffered reader of the line with time-outs in tenths of a second. */
typedef struct zreadline_ {
    char *readline_ptr;      /* next unread byte */
    int readline_left;       /* bytes left in the buffer; negative once exhausted */
    size_t readline_readnum; /* size of every read request */
    int readline_fd;
    char *readline_buffer;
    int no_timeout;          /* reads wait without limit */
    /* Memory source instead of the descriptor (tests and fuzzing): when set, reads take
     * up to readnum bytes from it and report a time-out once it is used up. */
    const unsigned char *mem;
    size_t mem_len;
    size_t mem_pos;
} zreadline_t;

/* NULL when out of memory (logged as FATAL "out of memory"). */
zreadline_t *zreadline_init(int fd, size_t readnum, size_t bufsize, int no_timeout);
void zreadline_deinit(zreadline_t *zr);
int zreadline_getc_internal(zreadline_t *zr, int timeout);
void zreadline_flush(zreadline_t *zr);
void zreadline_flushline(zreadline_t *zr);
void zreadline_canit(zreadline_t *zr, int fd);
void zreadline_set_source(zreadline_t *zr, const void *data, size_t len);
/* Writes all of buf to fd straight, past the standard output stream. */
void zreadline_write(int fd, const char *buf, size_t len);
/* Bytes already read from the line and not yet consumed. */
int zreadline_pending(const zreadline_t *zr);

/* A byte 0..255, or -2 (time-out, end of input or read failure). Time-outs are whole
 * seconds: timeout / 10, so 1 to 9 tenths do not wait at all. */
static inline int zreadline_getc(zreadline_t *zr, int timeout)
{
    if (--zr->readline_left >= 0)
        return (unsigned char)*zr->readline_ptr++;
    return zreadline_getc_internal(zr, timeout);
}

/* 10 CAN, then 10 backspaces. */
extern const char canistr[];
#define CANISTR_LEN 20

#ifdef __cplusplus
}
#endif

#endif

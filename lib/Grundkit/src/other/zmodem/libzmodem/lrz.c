/* ZMODEM receiver. */
#define _GNU_SOURCE
#include "lrz.h"
#include "log.h"
#include "rbsb.h"
#include "timing.h"
#include "zm.h"
#include "zmodem.h"

#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

/* Longest attention string accepted. The attn buffer has two bytes more, so its terminator fits
   even at index 33. */
#define ZATTNLEN 32
/* Largest subpacket accepted. secbuf is two bytes longer because rz_parse_file_info writes a
   terminator just past the data. */
#define MAX_BLOCK 8192
/* Used as the file size when the sender announces none; progress and the resume check then work
   with this number. */
#define NO_SIZE 2000000000L
#define RZ_FAILED (-1)

/* The file in progress. path is owned here and is freed when the next file starts or the session
   ends. bytes_received is the offset the next data must begin at, so a resumed file starts above
   zero. */
struct rz_file {
    char *path;
    long size;
    time_t modtime;
    mode_t mode;
    long bytes_received;
};

/* State of one zmodem_receive call, zeroed by calloc. It lasts over all files of the session,
   while fi is cleared for each of them. */
typedef struct rz_ {
    zm_t *zm;
    char attn[ZATTNLEN + 2];
    char secbuf[MAX_BLOCK + 2];
    size_t secbuf_len;
    FILE *fout;
    /* Path of the file being received, and whether this call created or truncated it
     * and has not completed it: only such a file is removed after a failure. */
    char *recorded_path;
    int removable;
    int zconv;
    int zmanag;
    int ztrans;
    /* Set from the ZMSKNOLOC bit of the offer. The file is then opened with "r+", which fails for
       a missing file, and that failure becomes a skip. */
    int skip_if_absent;
    int Lzmanag;
    int thisbinary;
    int text_eof;
    /* The header the next session startup sends first: ZRINIT to ask for a file, ZSKIP to decline
       the last one, ZFERR after a failed close. */
    int tryzhdrtype;
    int restricted;
    int attempts;
    uint64_t min_bps;
    long min_bps_time;
    time_t stop_time;
    zmodem_approver_cb approver;
    zmodem_tick_cb tick;
    zmodem_complete_cb complete;
    void *udata;
    /* Borrowed from the caller, not copied. Null or empty means the working directory. */
    const char *directory;
    struct rz_file fi;
    int not_printed;
    long last_bps;
    long last_reported;
    time_t low_bps_since;
} rz_t;

/* Subpackets that arrived ahead of their position, kept until the gap is filled. */
struct oosb {
    long pos;
    size_t len;
    char *data;
    struct oosb *next;
};
/* One list for the whole process, so two receives must not overlap. zmodem_receive empties it
   before returning. */
static struct oosb *saved_blocks;

static void free_saved_blocks(void)
{
    while (saved_blocks) {
        struct oosb *b = saved_blocks;
        saved_blocks = b->next;
        free(b->data);
        free(b);
    }
}

/* ------------------------------------------------------------------ parsing */

static int has_dotdot_component(const char *name)
{
    const char *p = name;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        /* Only a whole component counts: "a/../b" and ".." match, while "a..b" and "..." do not. */
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

/* Returns 1 when the file must not be written; rz_file then ends the whole session instead of
   skipping the file. The sender's name is checked for an absolute path and for ".." components,
   the joined path for "../", so a store directory written with "../" gets each file refused. A
   path beginning with a dot is refused only if something already exists there. */
int rz_path_refused(const char *name, const char *local_path)
{
    struct stat st;
    if (name[0] == '/' || has_dotdot_component(name))
        return 1;
    if (strstr(local_path, "../"))
        return 1;
    if (local_path[0] == '.' && stat(local_path, &st) == 0)
        return 1;
    return 0;
}

/* Splits the ZFILE data, a name, a zero byte and an info text, into out. The block is modified and
   needs one writable byte after len. out->name points into it and is valid only as long as the
   block is, while local_path is allocated and passes to the caller. Returns -1 when memory runs
   out. */
int rz_parse_file_info(const char *directory, char *block, size_t len, int zconv,
                       struct rz_file_info *out)
{
    memset(out, 0, sizeof(*out));
    out->size = NO_SIZE;
    block[len] = '\0';

    char *name = block;
    size_t nlen = strlen(name);
    /* Without a zero byte inside the data, info points at the added terminator and counts as
       empty. */
    char *info = nlen < len ? block + nlen + 1 : block + len;

    out->binary = 1;
    if (zconv == ZCNL)
        out->binary = 0;
    if (*info) {
        long size = NO_SIZE;
        unsigned long mtime = 0;
        unsigned int mode = 0;
        /* The size is decimal, time and mode are octal: "1024 12 100644" gives size 1024, time 10
           and mode 0100644. Fields that are missing keep their defaults. */
        int n = sscanf(info, "%ld%lo%o", &size, &mtime, &mode);
        if (n >= 1)
            out->size = size;
        if (n >= 2)
            out->modtime = (time_t)mtime;
        if (n >= 3)
            out->mode = (mode_t)mode;
        /* File type bits in the mode, as in 0100644, make the file binary even when ZCNL asked for
           newline conversion. */
        if (out->mode & S_IFMT)
            out->binary = 1;
        out->has_info = 1;
    } else {
        /* With no info text the name is flattened: "dir/a.txt." becomes "dir_a.txt". */
        for (char *q = name; *q; ++q)
            if (*q == '/')
                *q = '_';
        if (nlen > 0 && name[nlen - 1] == '.')
            name[nlen - 1] = '\0';
    }
    out->name = name;

    if (directory && *directory) {
        size_t dlen = strlen(directory);
        int slash = directory[dlen - 1] != '/';
        /* Room for directory, separator if needed, name and terminator: "/srv/in" with "a.txt"
           takes 7 + 1 + 5 + 1 = 14 bytes. */
        out->local_path = malloc(dlen + (size_t)slash + strlen(name) + 1);
        if (!out->local_path)
            return -1;
        strcpy(out->local_path, directory);
        if (slash)
            strcat(out->local_path, "/");
        strcat(out->local_path, name);
    } else {
        out->local_path = strdup(name);
        if (!out->local_path)
            return -1;
    }
    return 0;
}

void rz_file_info_free(struct rz_file_info *info)
{
    free(info->local_path);
    /* Cleared so that a second call is harmless. rz_file does not call this function, because it
       moves local_path into fi.path. */
    info->local_path = NULL;
}

/* ------------------------------------------------------------------ helpers */

static void rz_canit(rz_t *rz)
{
    /* Output still in the buffer is discarded, so it cannot go out ahead of the cancel. */
    __fpurge(stdout);
    zreadline_canit(rz->zm->zr, 1);
}

static void rz_send_hex(rz_t *rz, int type, uint32_t payload)
{
    zm_set_header_payload(rz->zm, payload);
    zm_send_hex_header(rz->zm, type);
}

/* The sender's attention string: 0xDD sends a break, 0xDE pauses a second. */
static void rz_send_attn(rz_t *rz)
{
    for (const char *p = rz->attn; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == 0xDD) {
            /* Flushed first so that the characters before the break also reach the line before it. */
            fflush(stdout);
            sendbrk(1);
        } else if (c == 0xDE) {
            fflush(stdout);
            sleep(1);
        } else {
            putchar(c);
        }
    }
    fflush(stdout);
}

static int rz_putsec(rz_t *rz, const char *buf, size_t n)
{
    if (!rz->fout || n == 0)
        return 0;
    if (rz->thisbinary) {
        /* The result is not checked here: a failed write sets the stream's error flag, which
           rz_closeit tests before it reports success. */
        fwrite(buf, 1, n, rz->fout);
    } else {
        if (rz->text_eof)
            return 0;
        /* Text mode drops carriage returns and stops at octal 032 (Ctrl-Z): "a\r\nb" is stored as
           "a\nb". text_eof makes later blocks of the file write nothing, but callers still count
           their full length, so positions keep matching the sender's. */
        for (size_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\r')
                continue;
            if (c == 032) {
                rz->text_eof = 1;
                break;
            }
            putc(c, rz->fout);
        }
    }
    return 0;
}

static void rz_apply_saved(rz_t *rz)
{
again:
    /* The list is not sorted by position, so the search restarts after each removal. With 1024
       bytes received and 1024-byte blocks saved at 2048 and 1024, the first pass writes the one at
       1024 and the next pass the one at 2048, reaching 3072. Each restart has freed one block, so
       the loop ends. */
    for (struct oosb **pp = &saved_blocks; *pp; pp = &(*pp)->next) {
        struct oosb *b = *pp;
        if (b->pos == rz->fi.bytes_received) {
            log_debug("using saved out-of-sync-paket %lx, len %ld", (unsigned long)b->pos,
                      (long)b->len);
            rz_putsec(rz, b->data, b->len);
            rz->fi.bytes_received += (long)b->len;
        } else if (b->pos < rz->fi.bytes_received) {
            log_debug("removing unneeded saved out-of-sync-paket %lx, len %ld",
                      (unsigned long)b->pos, (long)b->len);
        } else {
            continue;
        }
        *pp = b->next;
        free(b->data);
        free(b);
        goto again;
    }
}

static void rz_save_block(long pos, const char *buf, size_t len)
{
    /* The first block saved for a position is kept, and a repeat is ignored. */
    for (struct oosb *b = saved_blocks; b; b = b->next)
        if (b->pos == pos)
            return;
    struct oosb *b = calloc(1, sizeof(*b));
    /* Losing a block for lack of memory does no harm: bytes_received has not moved, so the sender
       is asked for that data again. */
    if (!b)
        return;
    /* malloc(0) may return null, which would look like a failure. */
    b->data = malloc(len ? len : 1);
    if (!b->data) {
        free(b);
        return;
    }
    memcpy(b->data, buf, len);
    b->pos = pos;
    b->len = len;
    b->next = saved_blocks;
    saved_blocks = b;
    log_debug("saving out-of-sync-block %lx, len %lu", (unsigned long)pos, (unsigned long)len);
}

static int rz_closeit(rz_t *rz)
{
    /* Having no open file counts as success. On -1 the file has been deleted. */
    if (!rz->fout)
        return 0;
    /* A write that failed earlier (disk full) must not pass as a complete file. */
    int write_failed = ferror(rz->fout);
    /* Saved because fclose may change errno; its own error is used only when no earlier write had
       failed. */
    int err = errno;
    if (fclose(rz->fout) != 0 || write_failed) {
        if (!write_failed)
            err = errno;
        rz->fout = NULL;
        log_error("file close error: %s", strerror(err ? err : EIO));
        if (rz->fi.path)
            unlink(rz->fi.path);
        rz->removable = 0;
        return -1;
    }
    rz->fout = NULL;
    /* From here the file counts as complete, and a later failure of the session no longer removes
       it. */
    rz->removable = 0;
    /* The time is set after fclose, whose last flush would otherwise overwrite it. Zero means the
       sender gave no time. */
    if (rz->fi.modtime) {
        struct timeval tv[2];
        gettimeofday(&tv[0], NULL);
        tv[1].tv_sec = rz->fi.modtime;
        tv[1].tv_usec = 0;
        utimes(rz->fi.path, tv);
    }
    /* The mode is applied only if the sender marked a regular file, and only its permission bits:
       0104755 becomes 0755. */
    if (S_ISREG(rz->fi.mode))
        chmod(rz->fi.path, rz->fi.mode & 0777);
    return 0;
}

static void rz_report(rz_t *rz)
{
    if (!rz->tick && !rz->min_bps && !rz->stop_time)
        return;
    /* Limits the reports. After one at 20000 bytes and 10000 bytes per second, the next comes once
       more than 25000 bytes are in, or on the ninth call at the latest. */
    if (rz->not_printed > 7 || rz->fi.bytes_received > rz->last_bps / 2 + rz->last_reported) {
        time_t now;
        double d = timing(0, &now);
        /* Avoids a division by zero when no time has been measured yet. */
        if (d <= 0.0)
            d = 0.5;
        long bps = (long)(rz->fi.bytes_received / d);
        int minleft = 0, secleft = 0;
        /* Below one byte per second the estimate stays 00:00. Otherwise 300000 bytes left at 2000
           per second make 150 seconds, shown as 02:30. */
        if (bps >= 1) {
            long left = (rz->fi.size - rz->fi.bytes_received) / bps;
            minleft = (int)(left / 60);
            secleft = (int)(left % 60);
        }
        if (rz->min_bps) {
            if ((uint64_t)bps < rz->min_bps) {
                if (rz->low_bps_since && now - rz->low_bps_since >= rz->min_bps_time)
                    log_info("rz_receive_file: bps rate %ld below min %ld", bps,
                             (long)rz->min_bps);
                else if (!rz->low_bps_since)
                    rz->low_bps_since = now;
            } else {
                rz->low_bps_since = 0;
            }
        }
        if (rz->stop_time && now >= rz->stop_time)
            log_info("rz_receive_file: reached stop time");
        log_info("\rBytes received: %7ld/%7ld   BPS:%-6ld ETA %02d:%02d  ",
                 rz->fi.bytes_received, rz->fi.size, bps, minleft, secleft);
        if (rz->tick)
            rz->tick(rz->fi.path, rz->fi.bytes_received, rz->fi.size, bps, minleft, secleft,
                     rz->udata);
        rz->last_reported = rz->fi.bytes_received;
        rz->last_bps = bps;
        rz->not_printed = 0;
    } else {
        rz->not_printed++;
    }
}

/* ------------------------------------------------------------------ startup */

static int rz_zmodem_session_startup(rz_t *rz)
{
    zm_t *zm = rz->zm;
    int passes = 0;
    int zrqinits = 0;
    int c;

    /* Each ZRQINIT gives its pass back, so with attempts = 1 one ZRQINIT still leaves a pass to
       answer the sender. The tenth ends the loop. Running out of passes returns 0, which
       zmodem_receive treats as a failure. */
    while (passes < rz->attempts + zrqinits && zrqinits < 10) {
        passes++;
        zm_set_header_payload_bytes(zm, 0, 0, 0,
                                    (unsigned char)(CANFC32 | CANFDX | CANOVIO |
                                                    (zm->zctlesc ? ESCCTL : 0)));
        zm_send_hex_header(zm, rz->tryzhdrtype);
        /* A skip is announced once only; repeated, it could be taken as the answer to the next
           offer. */
        if (rz->tryzhdrtype == ZSKIP)
            rz->tryzhdrtype = ZRINIT;
again:
        /* Jumping back to again waits for another header without sending ours and without using a
           pass, while continue does both. */
        switch (c = zm_get_header(zm, NULL)) {
        case ZRQINIT:
            zrqinits++;
            continue;
        /* ZRINIT is a receiver's own header, so there is no sender at the other end. */
        case ZRINIT:
            log_info("got ZRINIT");
            return RZ_FAILED;
        case ZSINIT: {
            /* The sender wants control characters escaped. The escape table must be updated before
               anything more is sent. */
            if (zm->rx_header[ZF0] & TESCCTL) {
                zm->zctlesc = 1;
                zm_escape_sequence_update(zm);
            }
            size_t n = 0;
            memset(rz->attn, 0, sizeof(rz->attn));
            if (zm_receive_data(zm, rz->attn, ZATTNLEN, &n) == GOTCRCW) {
                rz->attn[n < ZATTNLEN + 1 ? n : ZATTNLEN + 1] = '\0';
                rz_send_hex(rz, ZACK, 1);
            } else {
                rz->attn[0] = '\0';
                rz_send_hex(rz, ZNAK, 0);
            }
            goto again;
        }
        case ZFILE: {
            rz->zconv = zm->rx_header[ZF0];
            /* A zero conversion byte means the sender has no preference, and the file is taken as
               binary. */
            if (!rz->zconv)
                rz->zconv = ZCBIN;
            rz->zmanag = zm->rx_header[ZF1] & 0x7f;
            rz->skip_if_absent = (zm->rx_header[ZF1] & ZMSKNOLOC) ? 1 : 0;
            rz->ztrans = zm->rx_header[ZF2];
            rz->tryzhdrtype = ZRINIT;
            size_t n = 0;
            memset(rz->secbuf, 0, sizeof(rz->secbuf));
            c = zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &n);
            rz->secbuf_len = n;
            zm->baudrate = io_mode(0, 3);
            /* Only a subpacket ending in GOTCRCW is accepted as file information. Anything else is
               answered with ZNAK, and the wait goes on for the sender to repeat it. */
            if (c == GOTCRCW)
                return ZFILE;
            rz_send_hex(rz, ZNAK, 0);
            goto again;
        }
        case ZFIN:
            zm_ackbibi(zm);
            return ZCOMPL;
        case ZCOMPL:
            goto again;
        case ZCAN:
            log_info("got ZCAN");
            return RZ_FAILED;
        case ZFREECNT:
            /* The sender asks for the free space. The largest 32-bit number is sent, so no limit
               is announced. */
            rz_send_hex(rz, ZACK, 0xFFFFFFFFu);
            goto again;
        default:
            continue;
        }
    }
    return 0;
}

/* ------------------------------------------------------------------ one file */

/* One of the file's retries used; false when none was left. */
static int rz_retry(int *n, int c)
{
    /* Starting at 20, twenty calls succeed and the twenty-first fails. A good subpacket puts the
       counter back to 20, so only failures without progress between them add up. */
    if (--*n < 0) {
        log_debug("rz_receive_file: zm_get_header returned %d", c);
        return 0;
    }
    return 1;
}

static int rz_receive_file(rz_t *rz)
{
    zm_t *zm = rz->zm;
    int n = 20;
    int c;
    uint32_t rxpos;
    size_t bytes;

    for (;;) {
        /* Each continue of the outer loop comes back here and asks the sender to go on from the
           first byte not yet stored. A jump to nxthdr waits for a header without asking. */
        rz_send_hex(rz, ZRPOS, (uint32_t)rz->fi.bytes_received);
nxthdr:
        c = zm_get_header(zm, &rxpos);
        switch (c) {
        case ZNAK:
        case ZM_TIMEOUT:
            if (!rz_retry(&n, c))
                return RZ_FAILED;
            /* fall through */
        case ZFILE:
            /* A repeated ZFILE brings its information again, which has to be read off the line
               before ZRPOS is sent. Overwriting secbuf is harmless by now, since rz_file has taken
               over what it needs. */
            zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes);
            continue;
        case ZEOF:
            if ((long)rxpos != rz->fi.bytes_received) {
                /* A ZEOF somewhere else: not the end of this file yet. */
                rz_apply_saved(rz);
                goto nxthdr;
            }
            /* Closing comes before the complete callback, so the callback finds the file fully
               written, with its time and mode set. */
            if (rz_closeit(rz)) {
                rz->tryzhdrtype = ZFERR;
                log_debug("rz_receive_file: rz_closeit returned <> 0");
                return RZ_FAILED;
            }
            log_debug("rz_receive_file: normal EOF");
            if (rz->complete)
                rz->complete(rz->fi.path, 0, (uint64_t)rz->fi.bytes_received,
                             (int64_t)rz->fi.modtime, rz->udata);
            {
                double d = timing(0, NULL);
                if (d <= 0.0)
                    d = 0.5;
                log_debug("Bytes received: %7ld/%7ld   BPS:%-6ld", rz->fi.bytes_received,
                          rz->fi.size, (long)(rz->fi.bytes_received / d));
            }
            return ZEOF;
        case ZM_ERROR:
            if (!rz_retry(&n, c))
                return RZ_FAILED;
            /* Interrupts a sender that is still streaming, so that it looks for the ZRPOS that
               follows. */
            rz_send_attn(rz);
            continue;
        case ZSKIP:
            /* The file is closed in the normal way, so the part received so far stays on disk. */
            rz_closeit(rz);
            log_debug("rz_receive_file: Sender SKIPPED file");
            return ZSKIP;
        case ZDATA:
            if ((long)rxpos != rz->fi.bytes_received) {
                if (--n < 0) {
                    log_debug("rz_receive_file: out of sync");
                    return RZ_FAILED;
                }
                /* The subpacket is read even at a wrong position. With 1024 bytes received and a
                   header for 3072, a good block is saved for later and 1024 is requested again;
                   one from behind is a repeat and is dropped. */
                c = zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes);
                if (c >= GOTCRCE && c <= GOTCRCW && (long)rxpos > rz->fi.bytes_received)
                    rz_save_block((long)rxpos, rz->secbuf, bytes);
                rz_send_attn(rz);
                continue;
            }
moredata:
            /* Further subpackets of the same frame come without a header, so the loop returns here
               and not to nxthdr. */
            rz_report(rz);
            switch (c = zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes)) {
            case ZCAN:
                log_debug("rz_receive_file: zm_receive_data returned %d", c);
                return RZ_FAILED;
            case ZM_ERROR:
                if (!rz_retry(&n, c))
                    return RZ_FAILED;
                rz_send_attn(rz);
                continue;
            case ZM_TIMEOUT:
                if (!rz_retry(&n, c))
                    return RZ_FAILED;
                continue;
            case GOTCRCW:
            case GOTCRCQ:
            case GOTCRCG:
            case GOTCRCE:
                n = 20;
                /* Write, count, then look for saved blocks: the new position may be the one a
                   saved block was waiting for. */
                rz_putsec(rz, rz->secbuf, bytes);
                rz->fi.bytes_received += (long)bytes;
                rz_apply_saved(rz);
                /* The ending decides what follows. GOTCRCW ends the frame and wants an answer,
                   GOTCRCQ wants an answer while data goes on, GOTCRCE ends the frame without one,
                   and GOTCRCG simply continues. */
                if (c == GOTCRCW) {
                    /* with bit 7 set, so that an XON follows it */
                    rz_send_hex(rz, ZACK | 0x80, (uint32_t)rz->fi.bytes_received);
                    goto nxthdr;
                }
                if (c == GOTCRCQ)
                    rz_send_hex(rz, ZACK, (uint32_t)rz->fi.bytes_received);
                if (c == GOTCRCE)
                    goto nxthdr;
                goto moredata;
            default:
                log_debug("rz_receive_file: zm_receive_data returned %d", c);
                return RZ_FAILED;
            }
        default:
            log_debug("rz_receive_file: zm_get_header returned %d", c);
            return RZ_FAILED;
        }
    }
}

static int rz_skip(rz_t *rz)
{
    log_info("Skipped");
    /* Nothing is sent here; the next session startup sends ZSKIP in place of ZRINIT. */
    rz->tryzhdrtype = ZSKIP;
    return ZSKIP;
}

/* The file offered by the last ZFILE: ZEOF when stored, ZSKIP when skipped, or
 * RZ_FAILED. */
static int rz_file(rz_t *rz)
{
    struct rz_file_info info;
    long pos = 0;

    /* Restarts the clock from which rates and remaining times are computed. */
    timing(1, NULL);
    if (rz_parse_file_info(rz->directory, rz->secbuf, rz->secbuf_len, rz->zconv, &info) != 0) {
        log_fatal("out of memory");
        return RZ_FAILED;
    }
    free(rz->fi.path);
    memset(&rz->fi, 0, sizeof(rz->fi));
    /* Ownership of the path moves from info to fi. */
    rz->fi.path = info.local_path;
    rz->fi.size = info.size;
    rz->fi.modtime = info.modtime;
    rz->fi.mode = info.mode;
    rz->thisbinary = info.binary;
    rz->text_eof = 0;
    /* recorded_path may still point at the path just freed. While this is 0, rz_fail does not use
       it. */
    rz->removable = 0;

    log_debug("zmanag=%d, Lzmanag=%d", rz->zmanag, rz->Lzmanag);
    log_debug("zconv=%d", rz->zconv);
    /* This receiver always replaces an existing file, whatever the sender asks. */
    rz->zmanag = rz->Lzmanag;
    const char *openmode = "w";
    if (rz->zmanag == ZMAPND && rz->zconv != ZCRESUM)
        openmode = "a";
    if (rz->skip_if_absent)
        openmode = "r+";

    /* Asked before any file is opened, so a rejected offer leaves the disk untouched. */
    if (rz->approver &&
        !rz->approver(rz->fi.path, (uint64_t)rz->fi.size, (int64_t)rz->fi.modtime, rz->udata)) {
        log_info("%s: rejected by approver callback", rz->fi.path);
        return rz_skip(rz);
    }

    log_info("Receiving: %s", rz->fi.path);
    rz->recorded_path = rz->fi.path;

    /* Files land only below the store directory (or the working directory). */
    if (rz->restricted && rz_path_refused(info.name, rz->fi.path))
        return RZ_FAILED;

    if (rz->thisbinary && rz->zconv == ZCRESUM) {
        rz->fout = fopen(rz->fi.path, "r+");
        if (rz->fout) {
            struct stat st;
            if (fstat(fileno(rz->fout), &st) == 0 && (long)st.st_size <= rz->fi.size) {
                /* Resuming goes back to a multiple of 1024: with 5000 bytes on disk it continues
                   at 4096 and the tail is fetched again. removable stays 0, so a failure keeps the
                   part already there. */
                pos = (long)st.st_size & ~1023L;
                if (fseek(rz->fout, pos, SEEK_SET) != 0) {
                    /* The file starts over. */
                    fclose(rz->fout);
                    rz->fout = NULL;
                    pos = 0;
                }
            } else {
                /* Longer than announced: not a part of this file, start over. */
                fclose(rz->fout);
                rz->fout = NULL;
                pos = 0;
            }
        }
    }
    if (!rz->fout) {
        rz->fout = fopen(rz->fi.path, openmode);
        /* A file that cannot be opened is skipped, and the session goes on with the next one. */
        if (!rz->fout) {
            log_error("cannot open %s: %s", rz->fi.path, strerror(errno));
            return rz_skip(rz);
        }
        /* "r+" keeps what is there: cut it, so a shorter file does not keep an old tail. */
        if (rz->skip_if_absent && ftruncate(fileno(rz->fout), 0) != 0) {
            log_error("cannot open %s: %s", rz->fi.path, strerror(errno));
            fclose(rz->fout);
            rz->fout = NULL;
            return rz_skip(rz);
        }
        /* A file opened for appending holds older content and must survive a failure. */
        rz->removable = (openmode[0] != 'a');
    }
    /* Makes the first ZRPOS ask for the data after the part kept on disk. */
    rz->fi.bytes_received = pos;
    rz->not_printed = 0;
    rz->last_bps = 0;
    rz->last_reported = 0;

    int c = rz_receive_file(rz);
    /* The sender itself gave up this file, so the next startup asks for another one and does not
       answer with a skip. */
    if (c == ZSKIP)
        rz->tryzhdrtype = ZRINIT;
    return c;
}

static int rz_fail(rz_t *rz)
{
    rz_canit(rz);
    if (rz->fout) {
        /* Closed without the checks of rz_closeit, because the file is either deleted next or kept
           as a partial one. */
        fclose(rz->fout);
        rz->fout = NULL;
    }
    if (rz->removable && rz->recorded_path) {
        unlink(rz->recorded_path);
        log_info("%s: %s removed.", "lrz", rz->recorded_path);
    }
    rz->removable = 0;
    rz_canit(rz);
    io_mode(0, 0);
    if (!rz->zm->header_seen)
        rz_canit(rz);
    log_info("Transfer incomplete");
    return 128;
}

/* Returns 0 when the sender finished the session and 128 otherwise. A negative timeout waits
   without limit; zero allows a single startup pass; a positive one is used as the number of
   passes, each with a receive timeout of 10, so 30 gives thirty passes. directory and udata must
   stay valid until the return. */
int zmodem_receive(const char *directory, zmodem_approver_cb approver, zmodem_tick_cb tick,
                   zmodem_complete_cb complete, uint64_t min_bps, uint32_t flags, void *udata,
                   int timeout)
{
    (void)min_bps;
    (void)flags;
    int no_timeout = 0, rx_timeout = 0, attempts = 1;
    if (timeout < 0) {
        no_timeout = 1;
    } else if (timeout > 0) {
        rx_timeout = 10;
        attempts = timeout;
    }

    /* Level 4 is ZLOG_ERROR, so the info and debug messages of this receiver are suppressed. */
    log_set_level(4);
    rz_t *rz = calloc(1, sizeof(*rz));
    if (!rz) {
        log_fatal("out of memory");
        return 128;
    }
    rz->zm = zm_init(0, 8192, 16384, no_timeout, rx_timeout, 0, 0, 115200, 0, 1400);
    if (!rz->zm) {
        free(rz);
        return 128;
    }
    rz->tryzhdrtype = ZRINIT;
    rz->Lzmanag = 4;
    /* Turns on the path check in rz_file. */
    rz->restricted = 1;
    rz->thisbinary = 1;
    rz->attempts = attempts;
    rz->approver = approver;
    rz->tick = tick;
    rz->complete = complete;
    rz->udata = udata;
    rz->directory = directory;

    rz->zm->baudrate = io_mode(0, 1);
    log_info("Baudrate : %d", rz->zm->baudrate);
    log_info("%s waiting to receive.", "lrz");

    int result = 128;
    int c = rz_zmodem_session_startup(rz);
    /* Startup and file reception alternate: each ZFILE leads to rz_file, and a stored or skipped
       file leads back to startup, until ZCOMPL ends the session or another result fails it. */
    for (;;) {
        if (c == ZCOMPL) {
            io_mode(0, 0);
            log_info("Transfer complete");
            result = 0;
            break;
        }
        if (c != ZFILE) {
            result = rz_fail(rz);
            break;
        }
        c = rz_file(rz);
        if (c != ZEOF && c != ZSKIP) {
            result = rz_fail(rz);
            break;
        }
        c = rz_zmodem_session_startup(rz);
    }

    if (rz->fout)
        fclose(rz->fout);
    /* recorded_path refers to this same string and must not be freed separately. */
    free(rz->fi.path);
    free_saved_blocks();
    zm_deinit(rz->zm);
    free(rz);
    return result;
}

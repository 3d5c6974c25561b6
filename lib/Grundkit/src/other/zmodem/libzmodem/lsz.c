/* ZMODEM sender, with a YMODEM fallback for receivers that start with 'C', 'G' or NAK. */
#define _GNU_SOURCE
#include "crctab.h"
#include "log.h"
#include "rbsb.h"
#include "timing.h"
#include "zm.h"
#include "zmodem.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Must hold the longest offer: a name of up to PATH_LIMIT bytes, its NUL and the file information
   after it, which leaves 4095 bytes for the latter. Data blocks read through stdio use the same
   buffer. */
#define SZ_BUFSIZE 8192
#define MAX_BLOCK 1024
/* Framing bytes charged to each subpacket in the cost estimate of calc_blklen; OVER_ERR is the
   further charge for one that fails and is sent again. */
#define OVERHEAD 18
#define OVER_ERR 20
#define PATH_LIMIT 4096
/* Size announced for a pipe, whose st_size says nothing about the data to come. The real end is
   found by reading. */
#define FIFO_SIZE 2000000000L
#define SZ_SKIPPED ZSKIP /* sz_transmit_pathname: the receiver skipped the file */

/* State of one file, on the stack of sz_transmit_file for as long as that file is handled. */
struct sz_file {
    const char *name; /* the path as given: reported to the callbacks */
    time_t modtime;
    mode_t mode;
    long size;
    /* File offset of the next byte to send, not a count of line traffic: a ZRPOS from the receiver
       sets it back or ahead. */
    long bytes_sent;
    long bytes_skipped;
    /* Set together with the block that reaches the end; sz_getinsync clears it on ZRPOS so that
       the data loop can run again. */
    int eof_seen;
    int is_stdin;
};

/* State of one zmodem_send call. The open file is held either as input_f or as the mapping
   mm_addr, and sz_close_current releases whichever is set. */
typedef struct sz_ {
    zm_t *zm;
    char txbuf[SZ_BUFSIZE];
    FILE *input_f;
    char *mm_addr;
    size_t mm_size;
    /* Moves along with bytes_sent during ZMODEM data. When it equals lastsync, nothing has been
       sent since the last reposition, and the next subpacket asks for an acknowledgement. */
    long bytcnt;
    long lastsync;
    /* Last offset the receiver reported by ZACK or ZRPOS; bytes_sent minus this is the data still
       unacknowledged. */
    long rx_pos;
    int error_count;
    /* Most unacknowledged bytes allowed; 0 turns the window checks off. */
    unsigned Txwindow;
    unsigned Txwspac;
    unsigned Txwcnt;
    int blklen;
    int start_blklen;
    int max_blklen;
    int Rxbuflen;
    int Tframlen;
    int blkopt;
    int rxflags;
    int rxflags2;
    int want_crc32;
    int zrqinits_sent;
    int files_opened;
    int files_failed;
    int exitcode;
    int files_left;
    long bytes_left;
    /* 1 for a regular file, -1 for anything else. Only a 1 may be mapped, and a -1 is not read
       ahead for a checksum because the bytes could not be read again. */
    int rereadable;
    /* YMODEM */
    int crcflg;
    int firstsec;
    /* Set when the receiver starts with 'G': sectors then go out without waiting for an ACK. */
    int optiong;
    /* The byte before the current one, kept because a lone CAN may be noise while a repeated one
       is a cancel. */
    int lastrx;
    int totsecs;
    uint64_t min_bps;
    long min_bps_time;
    time_t stop_time;
    char lzconv;
    char lzmanag;
    char lztrans;
    int skip_if_absent;
    zmodem_tick_cb tick;
    zmodem_complete_cb complete;
    void *udata;
} sz_t;

/* Process-wide, kept from call to call. */
static struct {
    long total;        /* reference total of the cost estimate */
    int calcs_done;
    int last_blklen;
    int last_error_count;
    long last_bytes_per_error;
    /* Estimated bytes sent, framing included; divided by the error count it gives the bytes per
       error. */
    long running_total;
} blk;

static struct {
    int not_printed;
    long last_bps;
    long last_reported;
    time_t low_bps_since;
} prog;

/* Unexpected bytes heard during the data phase; more than 3 make every further subpacket short of
   the end wait for an acknowledgement. */
static int junkcount;
static int last_insync;
static const char Myattn[] = "";
/* Holds back the ZRQINIT of the first round in sz_zrinit_exchange, as zmodem_send has sent one
   already. Cleared there and not set again. */
static int dont_send_zrqinit = 1;

static int sz_transmit_files(sz_t *sz, int argc, const char **argv);
static int sz_transmit_file(sz_t *sz, const char *oname);
static int sz_transmit_pathname(sz_t *sz, struct sz_file *f, const char *name);
static int sz_getnak(sz_t *sz);
static int sz_zsendfile(sz_t *sz, struct sz_file *f, size_t blen);
static int sz_transmit_file_contents_by_zmodem(sz_t *sz, struct sz_file *f);
static int sz_getinsync(sz_t *sz, struct sz_file *f, int flag);
static int sz_transmit_sector(sz_t *sz, const char *buf, int sectnum, int cseclen);
static int sz_ymodem_send_data(sz_t *sz, struct sz_file *f);

/* May be called repeatedly: the pointers are cleared, so a second call does nothing. Error paths
   rely on this, since an inner function has often closed the file before its caller does. */
static void sz_close_current(sz_t *sz)
{
    if (sz->mm_addr) {
        munmap(sz->mm_addr, sz->mm_size);
        sz->mm_addr = NULL;
        sz->mm_size = 0;
    }
    if (sz->input_f) {
        fclose(sz->input_f);
        sz->input_f = NULL;
    }
}

/* Cancel string straight to the line; output still buffered for it is stale. */
static void sz_canit(sz_t *sz)
{
    __fpurge(stdout);
    zreadline_canit(sz->zm->zr, 1);
}

/* The CRC width comes from zm, not from want_crc32, which is just our wish. frameend tells the
   receiver what follows: ZCRCG more data, ZCRCQ more data but acknowledge, ZCRCW stop and
   acknowledge, ZCRCE end of frame. */
static void sz_send_data(sz_t *sz, const char *buf, size_t len, int frameend)
{
    if (sz->zm->data_crc32)
        zm_send_data32(sz->zm, buf, len, frameend);
    else
        zm_send_data(sz->zm, buf, len, frameend);
}

/* Returns 0 when the batch went through and 128 otherwise. A file that cannot be opened does not
   stop the others but still makes the result 128; a file the receiver skips does not. A negative
   timeout means none. */
int zmodem_send(int file_count, const char **file_list, zmodem_tick_cb tick,
                zmodem_complete_cb complete, uint64_t min_bps, uint32_t flags, void *udata,
                int timeout)
{
    (void)min_bps;
    (void)flags;
    int no_timeout = timeout < 0;
    /* Scaled by ten, so 60 becomes 600; a value whose product would overflow is clamped to
       INT_MAX. */
    int rx_timeout = no_timeout ? 0 : (timeout > INT_MAX / 10 ? INT_MAX : timeout * 10);

    log_set_level(4);

    sz_t *sz = calloc(1, sizeof(*sz));
    if (!sz) {
        log_fatal("out of memory");
        return 128;
    }
    sz->zm = zm_init(0, 128, 256, no_timeout, rx_timeout, 0, 0, 2400, 1, 1400);
    if (!sz->zm) {
        free(sz);
        return 128;
    }
    sz->lastsync = 0;
    sz->blklen = 128;
    /* Equal to max_blklen, so calc_blklen stays at 1024 for as long as no error is counted. */
    sz->start_blklen = 1024;
    sz->max_blklen = 1024;
    sz->Rxbuflen = 16384;
    sz->want_crc32 = 1;
    sz->rereadable = 1;
    sz->tick = tick;
    sz->complete = complete;
    sz->udata = udata;
    log_info("initial protocol is ZMODEM");

    /* The speed returned here later decides the block length in sz_zrinit_exchange. The mode set
       on descriptor 0 lasts until the io_mode(0, 0) below, which both success and failure reach. */
    sz->zm->baudrate = io_mode(0, 1);
    log_disp("%s", "rz\r");

    /* Whatever the line held before the start is not an answer to it. */
    zreadline_flushline(sz->zm->zr);
    {
        char junk[256];
        struct pollfd pfd = { .fd = 0, .events = POLLIN };
        /* A zero poll timeout takes just what is already waiting. End of file or a read error must
           leave the loop too, as poll may go on reporting the descriptor as readable. */
        while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            if (read(0, junk, sizeof(junk)) <= 0)
                break;
        }
    }
    zreadline_flush(sz->zm->zr);

    zm_set_header_payload(sz->zm, 0);
    zm_send_hex_header(sz->zm, ZRQINIT);
    /* Counted because sz_getnak and sz_zrinit_exchange limit their repeats by this number. */
    sz->zrqinits_sent = 1;
    fflush(stdout);

    if (sz_transmit_files(sz, file_count, file_list) == -1) {
        sz->exitcode = 128;
        sz_canit(sz);
    }
    fflush(stdout);
    io_mode(0, 0);

    int result;
    if (sz->exitcode || sz->files_failed) {
        log_info("Transfer incomplete");
        result = 128;
    } else {
        log_info("Transfer complete");
        result = 0;
    }
    sz_close_current(sz);
    zm_deinit(sz->zm);
    free(sz);
    return result;
}

/* Sends the files in order and then closes the session. A return of -1 means that the session
   itself is lost, and the caller then sends the cancel string. */
static int sz_transmit_files(sz_t *sz, int argc, const char **argv)
{
    sz->crcflg = 0;
    sz->firstsec = 1;
    sz->bytcnt = -1;
    for (int i = 0; i < argc; i++) {
        sz->totsecs = 0;
        if (sz_transmit_file(sz, argv[i]) == -1)
            return -1;
    }
    sz->totsecs = 0;
    /* Also reached with an empty list. Files that failed to open were passed over above without an
       error return. */
    if (sz->files_opened == 0) {
        sz_canit(sz);
        log_info("Can't open any requested files.");
        return -1;
    }
    /* A ZMODEM header from the receiver settles the protocol for the whole session, so it also
       decides which farewell is due. */
    if (sz->zm->header_seen) {
        zm_saybibi(sz->zm);
    } else {
        /* YMODEM end of batch: block 0 with an empty name, after the receiver's start. */
        if (sz_getnak(sz) == -1)
            return -1;
        memset(sz->txbuf, 0, sizeof(sz->txbuf));
        /* header_seen is tested again because sz_getnak may just have met a ZMODEM receiver, for
           which the empty block 0 would be wrong. */
        if (!sz->zm->header_seen && sz_transmit_sector(sz, sz->txbuf, 0, 128) == -1)
            return -1;
    }
    return 0;
}

/* Returns 0 for a file sent, skipped or not openable, so the batch goes on, and -1 when the
   transfer broke and the batch must stop. The complete callback runs for files sent in full, not
   for the others. */
static int sz_transmit_file(sz_t *sz, const char *oname)
{
    struct sz_file f;
    char name[PATH_LIMIT + 1];
    struct stat st;

    memset(&f, 0, sizeof(f));
    f.name = oname;
    if (strcmp(oname, "-") == 0) {
        /* Data from standard input has no name of its own: ONAME supplies one, else the process id
           does, so process 1234 offers "s1234.lsz". */
        const char *on = getenv("ONAME");
        if (on && *on)
            snprintf(name, sizeof(name), "%s", on);
        else
            snprintf(name, sizeof(name), "s%lu.lsz", (unsigned long)getpid());
        /* A duplicate, because sz_close_current closes the stream and descriptor 0 must stay open
           for the receiver's answers. */
        int fd = dup(0);
        sz->input_f = fd >= 0 ? fdopen(fd, "rb") : NULL;
        if (!sz->input_f) {
            if (fd >= 0)
                close(fd);
            log_error("cannot open %s: %s", name, strerror(errno));
            sz->files_failed++;
            return 0;
        }
        f.is_stdin = 1;
    } else {
        /* A longer path would not fit the name buffer: refused like an unopenable file. */
        if (strlen(oname) > PATH_LIMIT) {
            log_error("cannot open %s: %s", oname, strerror(ENAMETOOLONG));
            sz->files_failed++;
            return 0;
        }
        strcpy(name, oname);
        sz->input_f = fopen(oname, "rb");
        if (!sz->input_f) {
            log_error("cannot open %s: %s", name, strerror(errno));
            sz->files_failed++;
            return 0;
        }
    }
    if (fstat(fileno(sz->input_f), &st) != 0) {
        log_error("cannot open %s: %s", name, strerror(errno));
        sz_close_current(sz);
        sz->files_failed++;
        return 0;
    }
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
        log_error("is not a file: %s", name);
        sz_close_current(sz);
        sz->files_failed++;
        return 0;
    }
    f.modtime = st.st_mtime;
    f.mode = st.st_mode;
    f.size = S_ISFIFO(st.st_mode) ? FIFO_SIZE : (long)st.st_size;
    sz->rereadable = S_ISREG(st.st_mode) ? 1 : -1;

    /* Starts the clock that sz_report and the rate below read with timing(0, ...). */
    timing(1, NULL);
    sz->files_opened++;

    /* With a ZMODEM receiver this call sends the contents as well; with YMODEM it sends just block
       0, and the data follows below. */
    switch (sz_transmit_pathname(sz, &f, name)) {
    case -1:
        sz_close_current(sz);
        return -1;
    case SZ_SKIPPED:
        log_error("skipped: %s", name);
        sz_close_current(sz);
        return 0;
    default:
        break;
    }
    if (!sz->zm->header_seen && sz_ymodem_send_data(sz, &f) == -1) {
        sz_close_current(sz);
        return -1;
    }
    sz_close_current(sz);

    double t = timing(0, NULL);
    /* A very short transfer may measure as zero time; half a second keeps the division valid. */
    if (t <= 0.0)
        t = 0.5;
    log_debug("Bytes Sent:%7ld   BPS:%-8ld", f.bytes_sent, (long)(f.bytes_sent / t));
    if (sz->complete)
        sz->complete(f.name, 0, (uint64_t)f.bytes_sent, (int64_t)f.modtime, sz->udata);
    return 0;
}

/* ------------------------------------------------------------------ negotiation */

static int sz_sendzsinit(sz_t *sz)
{
    /* Repeats ZSINIT until the receiver answers ZACK, giving up on ZCAN or after 20 other answers,
       timeouts included. The attention string travels with its terminating NUL, hence the + 1. */
    zm_t *zm = sz->zm;
    for (int tries = 0;;) {
        zm_set_header_payload(zm, 0);
        if (zm->zctlesc) {
            zm->tx_header[ZF0] |= TESCCTL;
            zm_send_hex_header(zm, ZSINIT);
        } else {
            zm_send_binary_header(zm, ZSINIT);
        }
        sz_send_data(sz, Myattn, strlen(Myattn) + 1, ZCRCW);
        switch (zm_get_header(zm, NULL)) {
        case ZCAN:
            return -1;
        case ZACK:
            return 0;
        default:
            if (++tries >= 20)
                return -1;
            break;
        }
    }
}

/* After the receiver's first ZPAD: wait for its ZRINIT and take its capabilities. */
static int sz_zrinit_exchange(sz_t *sz)
{
    zm_t *zm = sz->zm;
    uint32_t rxpos;
    int old_timeout = zm->rx_timeout;
    int timeouts_or_cans = 0;

    /* A fixed wait during negotiation, in place of the caller's, which may be unlimited. Every way
       out of the loop puts the old value back, and ZSINIT already runs with it. */
    zm->rx_timeout = 100;
    for (int n = 10; --n >= 0;) {
        if (sz->zrqinits_sent <= 3 && !dont_send_zrqinit) {
            zm_set_header_payload(zm, 0);
            zm_send_hex_header(zm, ZRQINIT);
            sz->zrqinits_sent++;
        }
        dont_send_zrqinit = 0;

        switch (zm_get_header(zm, &rxpos)) {
        /* The receiver checks that a real sender is there: its number has to come back unchanged
           in a ZACK. */
        case ZCHALLENGE:
            zm_set_header_payload(zm, rxpos);
            zm_send_hex_header(zm, ZACK);
            continue;
        case ZRQINIT:
            if (zm->rx_header[ZF0] == ZCOMMAND)
                continue;
            zm_set_header_payload(zm, 0);
            zm_send_hex_header(zm, ZNAK);
            continue;
        case ZCAN:
        case ZM_TIMEOUT:
            /* One cancel or timeout is forgiven; the second of either kind ends the negotiation,
               as both share the counter. */
            if (timeouts_or_cans++ == 0)
                continue;
            zm->rx_timeout = old_timeout;
            log_debug("sz_getnak failed");
            return -1;
        case ZRINIT: {
            sz->rxflags = zm->rx_header[ZF0] & 0xff;
            sz->rxflags2 = zm->rx_header[ZF1] & 0xff;
            /* 32-bit checks need both sides: our wish and the receiver's CANFC32 bit. */
            zm->use_crc32 = sz->want_crc32 && (sz->rxflags & CANFC32);
            /* The receiver wants control characters escaped. The escape table depends on zctlesc
               and must be rebuilt before anything more is sent. */
            if ((sz->rxflags & ESCCTL) && !zm->zctlesc) {
                zm->zctlesc = 1;
                zm_escape_sequence_update(zm);
            }
            /* Buffer length, low byte first: ZP0 = 0x00 and ZP1 = 0x04 give 1024. */
            sz->Rxbuflen = (zm->rx_header[ZP0] & 0xff) + ((zm->rx_header[ZP1] & 0xff) << 8);
            if (!(sz->rxflags & CANFDX))
                sz->Txwindow = 0;
            log_debug("Rxbuflen=%d Tframlen=%d", sz->Rxbuflen, sz->Tframlen);
            io_mode(0, 2);
            /* A receiver announcing 0 sets no limit of its own; 1024 stands in so that the caps
               below have a number to work with. */
            if (sz->Rxbuflen == 0) {
                sz->Rxbuflen = 1024;
                log_debug("Rxbuflen=%d", sz->Rxbuflen);
            }
            struct stat st;
            /* Descriptor 0 is not a terminal-like device, for instance a pipe or socket; the
               announced length is then replaced, whatever it was. */
            if (fstat(0, &st) == 0 && !S_ISCHR(st.st_mode))
                sz->Rxbuflen = 8192;
            if (sz->input_f && fstat(fileno(sz->input_f), &st) == 0 && !S_ISREG(st.st_mode))
                sz->rereadable = -1;
            /* Faster lines afford longer blocks: 1200 gives 256, 2400 gives 512, 9600 gives 1024,
               and up to 300 the length stays as it was. */
            if (sz->blklen < 1024 && zm->baudrate > 300) {
                if (zm->baudrate <= 1200)
                    sz->blklen = 256;
                else if (zm->baudrate <= 2400)
                    sz->blklen = 512;
                else
                    sz->blklen = 1024;
            }
            /* The caps come after the choice by speed, so that neither the receiver's buffer nor
               blkopt can be exceeded by it. */
            if (sz->Rxbuflen && sz->blklen > sz->Rxbuflen)
                sz->blklen = sz->Rxbuflen;
            if (sz->blkopt && sz->blklen > sz->blkopt)
                sz->blklen = sz->blkopt;
            log_debug("Rxbuflen=%d blklen=%d", sz->Rxbuflen, sz->blklen);
            log_debug("Txwindow = %u Txwspac = %d", sz->Txwindow, (int)sz->Txwspac);
            zm->rx_timeout = old_timeout;

            /* ZSINIT is needed when we escape control characters without the receiver having asked
               for it; if it did ask, it knows already. */
            if (Myattn[0] || (zm->zctlesc && !(sz->rxflags & ESCCTL))) {
                if (sz_sendzsinit(sz) != 0) {
                    log_debug("sz_getnak failed");
                    return -1;
                }
            }
            return 0;
        }
        default:
            zm_set_header_payload(zm, 0);
            zm_send_hex_header(zm, ZNAK);
            continue;
        }
    }
    zm->rx_timeout = old_timeout;
    log_debug("sz_getnak failed");
    return -1;
}

/* Waits for the receiver's first sign and picks the protocol from it: ZPAD begins a ZMODEM header,
   'C' asks for YMODEM with CRC, 'G' for the same without ACKs, NAK for checksums and 128-byte
   blocks. Returns 0 when ready, -1 on cancel or silence. */
static int sz_getnak(sz_t *sz)
{
    zm_t *zm = sz->zm;
    int reads = 0;

    sz->lastrx = 0;
    for (;;) {
        int c = zreadline_getc(zm->zr, 100);
        reads++;
        switch (c) {
        case ZPAD:
            return sz_zrinit_exchange(sz);
        case WANTCRC:
            sz->crcflg = 1;
            sz->blklen = 1024;
            return 0;
        case WANTG:
            io_mode(0, 2);
            sz->optiong = 1;
            sz->blklen = 1024;
            sz->crcflg = 1;
            return 0;
        case NAK:
            sz->crcflg = 0;
            sz->blklen = 128;
            return 0;
        case CAN:
            /* CANs are taken in pairs: the first pair leaves CAN in lastrx, and the second pair
               then fails the session, so four in a row cancel. */
            c = zreadline_getc(zm->zr, 20);
            if (c == CAN && sz->lastrx == CAN) {
                log_debug("sz_getnak failed");
                return -1;
            }
            sz->lastrx = c;
            break;
        case ZM_TIMEOUT:
            /* reads counts noise bytes as well as timeouts, so a timeout ends the wait from the
               third read on. */
            if (reads >= 3) {
                log_error("Timeout on pathname");
                return -1;
            }
            /* On a silent line with one ZRQINIT sent, the first timeout sends nothing, the second
               repeats the request and the third gives up above. */
            if (sz->zrqinits_sent == 2 || sz->zrqinits_sent == 3 ||
                (sz->zrqinits_sent <= 1 && reads != 1)) {
                zm_set_header_payload(zm, 0);
                zm_send_hex_header(zm, ZRQINIT);
                sz->zrqinits_sent++;
            }
            break;
        default:
            sz->lastrx = c;
            break;
        }
    }
}

/* ------------------------------------------------------------------ file offer */

static int sz_transmit_pathname(sz_t *sz, struct sz_file *f, const char *name)
{
    /* Later files of a ZMODEM session need no new start; under YMODEM the receiver asks again
       before each block 0. */
    if (!sz->zm->header_seen && sz_getnak(sz) == -1)
        return -1;

    /* YMODEM sends 128 bytes whatever the length of the text, so what the previous file left in
       the buffer must be gone. */
    memset(sz->txbuf, 0, sizeof(sz->txbuf));
    /* Only the last path component is offered: "dir/a.txt" goes out as "a.txt". */
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    size_t nlen = strlen(base);
    memcpy(sz->txbuf, base, nlen);
    /* The information starts after the name's NUL. Standard input gets none, which leaves an empty
       string there and a blen of nlen + 2. */
    char *p = sz->txbuf + nlen + 1;
    if (!f->is_stdin)
        snprintf(p, (size_t)(sz->txbuf + sizeof(sz->txbuf) - p), "%lu %lo %o 0 %d %ld",
                 (unsigned long)f->size, (unsigned long)f->modtime, (unsigned)f->mode,
                 sz->files_left, sz->bytes_left);
    size_t blen = (size_t)(p - sz->txbuf) + strlen(p) + 1;
    log_info("Sending: %s", name);

    /* Nothing is counted ahead, so every offer announces 0 files and 0 bytes left. */
    int files_left_before = sz->files_left;
    if (sz->files_left > 0)
        sz->files_left--;
    sz->bytes_left -= f->size;
    if (sz->bytes_left < 0 || files_left_before < 2)
        sz->bytes_left = 0;

    if (sz->txbuf[125]) {
        sz->blklen = 1024;
    } else {
        /* Number of 128-byte sectors, rounded up, high byte first: 1000 bytes give (1000 + 127) >>
           7 = 8, stored as 0 and 8. */
        sz->txbuf[126] = (char)(((f->size + 127) >> 15) & 0xff);
        sz->txbuf[127] = (char)(((f->size + 127) >> 7) & 0xff);
    }

    if (sz->zm->header_seen)
        return sz_zsendfile(sz, f, blen);
    if (sz_transmit_sector(sz, sz->txbuf, 0, 128) == -1)
        return -1;
    return 0;
}

/* CRC-32 of the first upto bytes, or of the whole file when upto is 0 or beyond its size. Gives
   all ones without reading when the input cannot be read twice. Runs before the file is mapped, so
   it depends on input_f. */
static unsigned long sz_file_crc(sz_t *sz, struct sz_file *f, uint32_t upto)
{
    if (sz->rereadable == -1 || !sz->input_f)
        return 0xFFFFFFFFUL;
    long len = f->size;
    if (upto > 0 && (long)upto < len)
        len = (long)upto;
    unsigned long crc = 0xFFFFFFFFUL;
    rewind(sz->input_f);
    char buf[4096];
    while (len > 0) {
        size_t want = len > (long)sizeof(buf) ? sizeof(buf) : (size_t)len;
        size_t n = fread(buf, 1, want, sz->input_f);
        if (n == 0)
            break;
        for (size_t i = 0; i < n; i++)
            crc = UPDC32((unsigned char)buf[i], crc);
        len -= (long)n;
    }
    clearerr(sz->input_f);
    /* Needed for the data phase: sz_zsendfile does not seek when the receiver asks for offset 0. */
    rewind(sz->input_f);
    return ~crc & 0xFFFFFFFFUL;
}

/* Offers the file and, once the receiver names an offset, sends the contents from there. Returning
   to the top of the loop repeats the offer; "again" just reads the next header. */
static int sz_zsendfile(sz_t *sz, struct sz_file *f, size_t blen)
{
    zm_t *zm = sz->zm;
    uint32_t rxpos;
    int c;

    for (;;) {
        zm_set_header_payload_bytes(zm, 0, (unsigned char)sz->lztrans, (unsigned char)sz->lzmanag,
                                    (unsigned char)sz->lzconv);
        if (sz->skip_if_absent)
            zm->tx_header[ZF1] |= ZMSKNOLOC;
        zm_send_binary_header(zm, ZFILE);
        sz_send_data(sz, sz->txbuf, blen, ZCRCW);
again:
        c = zm_get_header(zm, &rxpos);
        switch (c) {
        case ZRINIT:
            /* This ZRINIT may be a late repeat from before the offer. If a ZPAD follows, the real
               answer is starting and is read without offering again; otherwise the offer is
               repeated. */
            while ((c = zreadline_getc(zm->zr, 50)) > 0)
                if (c == ZPAD)
                    goto again;
            continue;
        case ZCAN:
            log_info("got ZCAN");
            return -1;
        case ZRQINIT:
            log_info("got ZRQINIT");
            return -1;
        case ZM_TIMEOUT:
        case ZABORT:
        case ZFIN:
            return -1;
        /* The receiver wants to compare its own copy before deciding; rxpos is the number of bytes
           to cover, and its decision comes in a further header. */
        case ZCRC: {
            unsigned long crc = sz_file_crc(sz, f, rxpos);
            zm_set_header_payload(zm, (uint32_t)crc);
            zm_send_binary_header(zm, ZCRC);
            goto again;
        }
        case ZSKIP:
            sz_close_current(sz);
            log_debug("receiver skipped");
            return SZ_SKIPPED;
        case ZRPOS:
            /* A non-zero offset resumes a partly received file. */
            if (rxpos && !sz->mm_addr && sz->input_f) {
                if (fseek(sz->input_f, (long)rxpos, SEEK_SET) != 0) {
                    log_debug("fseek failed: %s", strerror(errno));
                    return -1;
                }
            }
            if (rxpos)
                f->bytes_skipped = (long)rxpos;
            f->bytes_sent = (long)rxpos;
            sz->bytcnt = (long)rxpos;
            /* One less than bytcnt, so the two differ: the first subpacket can stream, and a first
               ZRPOS back to this same offset is not yet counted as an error. */
            sz->lastsync = (long)rxpos - 1;
            return sz_transmit_file_contents_by_zmodem(sz, f);
        default:
            continue;
        }
    }
}

/* ------------------------------------------------------------------ data phase */

static int calc_blklen(sz_t *sz, long total)
{
    long this_bytes_per_error;
    long best_bytes = 0;
    int best_size = 0;

    /* The reference total is the size of the file being sent. */
    blk.total = total;

    /* The first five calls in the process have too little history for an estimate and use the
       starting length. */
    if (blk.calcs_done++ < 5) {
        if (sz->error_count && sz->start_blklen > 1024)
            return blk.last_blklen = 1024;
        return blk.last_blklen = sz->start_blklen;
    }

    /* Without errors the longest block is best. LONG_MAX makes the expected failures in the
       estimate 0 when there is still room to grow. */
    if (!sz->error_count) {
        if (sz->start_blklen == sz->max_blklen)
            return sz->start_blklen;
        this_bytes_per_error = LONG_MAX;
        goto calcit;
    }

    if (sz->error_count != blk.last_error_count) {
        /* Errors come in bursts: shorten until a subpacket gets through. */
        if (sz->error_count & 2) {
            blk.last_blklen /= 2;
            if (blk.last_blklen < 32)
                blk.last_blklen = 32;
            else if (blk.last_blklen > 512)
                blk.last_blklen = 512;
            log_trace("sz_calculate_block_length: reduced to %d due to error\n", blk.last_blklen);
        }
        blk.last_error_count = sz->error_count;
        /* Zero forces a fresh estimate once errors stop: the rate is at least 100, so the
           difference test below cannot return the old length. */
        blk.last_bytes_per_error = 0;
        return blk.last_blklen;
    }

    this_bytes_per_error = blk.running_total / sz->error_count;
    if (this_bytes_per_error < 100)
        this_bytes_per_error = 100;
    {
        long d = blk.last_bytes_per_error > this_bytes_per_error
                     ? blk.last_bytes_per_error - this_bytes_per_error
                     : this_bytes_per_error - blk.last_bytes_per_error;
        if (d < 4) {
            log_trace("sz_calculate_block_length: returned old value %d due to low bpe diff\n",
                      blk.last_blklen);
            return blk.last_blklen;
        }
    }
    blk.last_bytes_per_error = this_bytes_per_error;

calcit:
    /* Picks the power of two with the lowest expected traffic. For 10000 bytes and 5000 bytes per
       error, 1024 needs 10 subpackets, 2 of them failing: 10000 + 180 + 2 * 1062 = 12304. For 256
       it is 40 and 2: 10000 + 720 + 2 * 294 = 11308, so 256 wins. */
    for (int i = 32; i <= sz->max_blklen; i *= 2) {
        long ok = blk.total / i + 1;
        long failed = ((long)i + OVERHEAD) * ok / this_bytes_per_error;
        long transmitted = blk.total + ok * OVERHEAD + failed * ((long)i + OVERHEAD + OVER_ERR);
        if (transmitted < best_bytes || !best_bytes) {
            best_bytes = transmitted;
            best_size = i;
        }
    }
    /* Grows by at most a factor of two per call, so one good estimate after a burst of errors does
       not jump straight to long blocks. */
    if (best_size > 2 * blk.last_blklen)
        best_size = 2 * blk.last_blklen;
    if (best_size < 32)
        best_size = 32;
    blk.last_blklen = best_size;
    log_trace("sz_calculate_block_length: returned %d as best\n", blk.last_blklen);
    return blk.last_blklen;
}

static int sz_calculate_block_length(sz_t *sz, long total)
{
    int n = calc_blklen(sz, total);
    /* Adds the planned length, even if the block at the end of the file turns out shorter: 1024
       counts as 1042. */
    blk.running_total += n + OVERHEAD;
    return n;
}

/* Progress report before a subpacket; -1 aborts the transfer. */
static int sz_report(sz_t *sz, struct sz_file *f)
{
    if (!sz->tick && !sz->min_bps && !sz->stop_time)
        return 0;
    int limit = sz->min_bps ? 3 : 7;
    /* Reports after about half a second's worth of data at the last measured rate, or once enough
       calls have passed without a report. */
    if (prog.not_printed > limit || f->bytes_sent > prog.last_bps / 2 + prog.last_reported) {
        time_t now;
        double d = timing(0, &now);
        if (d <= 0.0)
            d = 0.5;
        long bps = (long)(f->bytes_sent / d);
        int minleft = 0, secleft = 0;
        /* A rate below 1 would divide by zero; the remaining time then stays 0:00. Otherwise 125
           seconds left become 2 and 5. */
        if (bps >= 1) {
            long left = (f->size - f->bytes_sent) / bps;
            minleft = (int)(left / 60);
            secleft = (int)(left % 60);
        }
        if (sz->min_bps) {
            if ((uint64_t)bps < sz->min_bps) {
                /* The rate must stay low for min_bps_time without a break: the first low reading
                   starts the clock and a good one resets it. */
                if (prog.low_bps_since) {
                    if (now - prog.low_bps_since >= sz->min_bps_time) {
                        log_info("sz_transmit_file_contents_by_zmodem: bps rate %ld below min %ld",
                                 bps, (long)sz->min_bps);
                        return -1;
                    }
                } else {
                    prog.low_bps_since = now;
                }
            } else {
                prog.low_bps_since = 0;
            }
        }
        if (sz->stop_time && now >= sz->stop_time) {
            log_info("sz_transmit_file_contents_by_zmodem: reached stop time");
            return -1;
        }
        log_debug("Bytes Sent:%7ld/%7ld   BPS:%-8ld ETA %02d:%02d  ", f->bytes_sent, f->size, bps,
                  minleft, secleft);
        /* A zero return from the callback is the caller's way to cancel the transfer. */
        if (sz->tick && !sz->tick(f->name, f->bytes_sent, f->size, bps, minleft, secleft,
                                  sz->udata)) {
            log_info("sz_transmit_file_contents_by_zmodem: tick callback returns FALSE");
            return -1;
        }
        prog.last_reported = f->bytes_sent;
        prog.last_bps = bps;
    } else {
        prog.not_printed++;
    }
    return 0;
}

/* True while the receiver has sent something that is not read yet. */
static int sz_line_pending(sz_t *sz)
{
    /* Both places count: bytes already taken into the reader's buffer no longer show up on the
       descriptor. */
    return zreadline_pending(sz->zm->zr) > 0 || rdchk(0) > 0;
}

/* Streams the file from bytes_sent, listening between subpackets so that a ZRPOS can turn it back
   at once. Returns 0 when the receiver is ready for the next file, SZ_SKIPPED, or -1 when the
   transfer is over. */
static int sz_transmit_file_contents_by_zmodem(sz_t *sz, struct sz_file *f)
{
    zm_t *zm = sz->zm;
    int c, e = ZCRCG;

    /* An empty file cannot be mapped. If mapping fails, input_f stays open and the loop reads
       through stdio; if it works, the stream can go, as a mapping outlives its descriptor. */
    if (sz->input_f && !sz->mm_addr && sz->rereadable == 1 && f->size > 0) {
        void *m = mmap(NULL, (size_t)f->size, PROT_READ, MAP_SHARED, fileno(sz->input_f), 0);
        if (m != MAP_FAILED) {
            sz->mm_addr = m;
            sz->mm_size = (size_t)f->size;
            fclose(sz->input_f);
            sz->input_f = NULL;
        }
    }
    sz->rx_pos = 0;
    junkcount = 0;

/* Each return here opens a new ZDATA frame at bytes_sent, which sz_getinsync has moved if the
   receiver asked for another offset. */
somemore:
    zm_set_header_payload(zm, (uint32_t)f->bytes_sent);
    zm_send_binary_header(zm, ZDATA);
    do {
        int n = sz_calculate_block_length(sz, f->size);
        if (n != sz->blklen) {
            log_trace("blklen now %d\n", n);
            sz->blklen = n;
        }
        const char *data = sz->txbuf;
        size_t len = 0;
        if (sz->mm_addr) {
            long pos = f->bytes_sent;
            /* Also covers a receiver that asks for an offset past the end: it gets an empty last
               subpacket. */
            if (pos < 0 || (size_t)pos >= sz->mm_size) {
                len = 0;
                f->eof_seen = 1;
            } else if ((size_t)pos + (size_t)n >= sz->mm_size) {
                len = sz->mm_size - (size_t)pos;
                f->eof_seen = 1;
            } else {
                len = (size_t)n;
            }
            if (len)
                data = sz->mm_addr + pos;
        } else if (sz->input_f) {
            len = fread(sz->txbuf, 1, (size_t)n, sz->input_f);
            if (len < (size_t)n) {
                f->eof_seen = 1;
            } else {
                /* Looks one byte ahead so that a file of exactly 2048 bytes is marked as ended
                   with its second 1024-byte block, not with an empty third one. */
                int ch = getc(sz->input_f);
                if (ch == EOF)
                    f->eof_seen = 1;
                else
                    ungetc(ch, sz->input_f);
            }
        } else {
            f->eof_seen = 1;
        }

        /* The order matters: the end of the file must close the frame whatever else holds. Then
           come the cases that stop for an acknowledgement, on a noisy line or right after a
           reposition, and last the window and plain streaming. */
        if (f->eof_seen) {
            e = ZCRCE;
            log_trace("e=ZCRCE/eof seen");
        } else if (junkcount > 3) {
            e = ZCRCW;
            log_trace("e=ZCRCW/junkcount > 3");
        } else if (sz->bytcnt == sz->lastsync) {
            e = ZCRCW;
            log_trace("e=ZCRCW/bytcnt == sz->lastsync == %ld", sz->lastsync);
        } else if (sz->Txwindow && ++sz->Txwcnt >= sz->Txwspac) {
            sz->Txwcnt = 0;
            e = ZCRCQ;
            log_trace("e=ZCRCQ/Window");
        } else {
            e = ZCRCG;
            log_trace("e=ZCRCG");
        }

        if (sz_report(sz, f) == -1) {
            sz_close_current(sz);
            return -1;
        }

        sz_send_data(sz, data, len, e);
        /* Advanced before any wait, because sz_getinsync compares the offset in a ZACK with
           bytes_sent. */
        f->bytes_sent += (long)len;
        sz->bytcnt += (long)len;

        if (e == ZCRCW) {
            c = sz_getinsync(sz, f, 0);
            goto gotack;
        }

        /* The receiver can answer just what has left the stdio buffer. */
        fflush(stdout);
        while (sz_line_pending(sz)) {
            switch (zreadline_getc(zm->zr, 1)) {
            case CAN:
            case ZPAD:
                /* Either byte can begin a header. A ZACK for any offset lets streaming go on; any
                   other result leaves the frame. */
                c = sz_getinsync(sz, f, 1);
                if (c == ZACK)
                    break;
                /* An empty ZCRCE subpacket ends the open frame, so that a new ZDATA header can
                   follow. */
                sz_send_data(sz, sz->txbuf, 0, ZCRCE);
                goto gotack;
            /* The receiver asks for a pause, with or without the high bit set: hold until the next
               byte arrives or the wait runs out. */
            case XOFF:
            case XOFF | 0200:
                zreadline_getc(zm->zr, 100);
                break;
            case ZM_TIMEOUT:
                goto drained;
            default:
                ++junkcount;
                break;
            }
        }
drained:
        if (sz->Txwindow) {
            while ((unsigned long)(f->bytes_sent - sz->rx_pos) >= sz->Txwindow) {
                /* Ask for an acknowledgement if the last subpacket did not; otherwise the receiver
                   would have no reason to answer and the wait would be in vain. */
                if (e != ZCRCQ) {
                    e = ZCRCQ;
                    sz_send_data(sz, sz->txbuf, 0, ZCRCQ);
                }
                c = sz_getinsync(sz, f, 1);
                if (c != ZACK) {
                    sz_send_data(sz, sz->txbuf, 0, ZCRCE);
                    goto gotack;
                }
            }
        }
    } while (!f->eof_seen);

    /* The offset in ZEOF lets the receiver check that it has everything. A ZRPOS means that it has
       not, and sending resumes there; ZRINIT means that the file is accepted; a ZACK just brings
       the ZEOF again. */
    for (;;) {
        zm_set_header_payload(zm, (uint32_t)f->bytes_sent);
        zm_send_binary_header(zm, ZEOF);
        switch (sz_getinsync(sz, f, 0)) {
        case ZACK:
            continue;
        case ZRPOS:
            goto somemore;
        case ZRINIT:
            return 0;
        case ZSKIP:
            sz_close_current(sz);
            return SZ_SKIPPED;
        default:
            sz_close_current(sz);
            return -1;
        }
    }

/* Decides on the receiver's last answer in c. Further headers already waiting are read first,
   since a newer ZRPOS replaces the older one, and each is judged by the same switch. */
gotack:
    for (;;) {
        switch (c) {
        case ZRINIT:
            return 0;
        case ZSKIP:
            sz_close_current(sz);
            return SZ_SKIPPED;
        case ZACK:
        case ZRPOS:
            break;
        default:
            sz_close_current(sz);
            return -1;
        }
        int again = 0;
        while (!again && sz_line_pending(sz)) {
            switch (zreadline_getc(zm->zr, 1)) {
            case CAN:
            case ZPAD:
                c = sz_getinsync(sz, f, 1);
                again = 1;
                break;
            case XOFF:
            case XOFF | 0200:
                zreadline_getc(zm->zr, 100);
                break;
            case ZM_TIMEOUT:
                goto restart;
            default:
                ++junkcount;
                break;
            }
        }
        if (!again)
            break;
    }
restart:
    goto somemore;
}

/* Reads headers until one settles where the receiver stands, and updates the offsets from it. With
   flag set any ZACK will do; without it only one for exactly bytes_sent, and older ones are passed
   over. Returns the header type, or -1 when the session is lost. */
static int sz_getinsync(sz_t *sz, struct sz_file *f, int flag)
{
    zm_t *zm = sz->zm;
    uint32_t rxpos;
    for (;;) {
        int c = zm_get_header(zm, &rxpos);
        switch (c) {
        case ZCAN:
        case ZABORT:
        case ZFIN:
        case ZM_TIMEOUT:
            return last_insync = -1;
        case ZRPOS:
            if (sz->input_f)
                clearerr(sz->input_f);
            /* A mapped file needs no seek, as its data is addressed by bytes_sent. */
            if (!sz->mm_addr && sz->input_f && fseek(sz->input_f, (long)rxpos, SEEK_SET) != 0)
                return last_insync = -1;
            f->eof_seen = 0;
            sz->bytcnt = sz->rx_pos = f->bytes_sent = (long)rxpos;
            /* The same offset asked for twice means that the data sent from there failed again.
               That count makes calc_blklen shorten the blocks. */
            if (sz->lastsync == (long)rxpos)
                ++sz->error_count;
            /* Now equal to bytcnt, which makes the next subpacket wait for an acknowledgement
               before streaming resumes. */
            sz->lastsync = (long)rxpos;
            return last_insync = ZRPOS;
        case ZACK:
            sz->rx_pos = (long)rxpos;
            if (flag || f->bytes_sent == (long)rxpos)
                return last_insync = ZACK;
            continue;
        case ZRINIT:
        case ZSKIP:
            sz_close_current(sz);
            return last_insync = c;
        default:
            ++sz->error_count;
            zm_send_binary_header(zm, ZNAK);
            continue;
        }
    }
}

/* ------------------------------------------------------------------ YMODEM */

static int sz_transmit_sector(sz_t *sz, const char *buf, int sectnum, int cseclen)
{
    /* Sends one sector: start byte, number, its complement, data, then CRC or checksum. Repeats it
       up to 11 times until the receiver sends ACK. Returns 0, or -1 on a cancel or when the
       attempts run out. */
    zm_t *zm = sz->zm;
    int firstch = 0;
    int attempts;

    for (attempts = 0; attempts <= 10; attempts++) {
        sz->lastrx = firstch;
        putchar(cseclen == 1024 ? STX : SOH);
        putchar(sectnum & 0xff);
        /* The complement lets the receiver detect a damaged number: sector 1 goes out as 01 FE.
           Numbers wrap, so sector 256 is sent as 0. */
        putchar((~sectnum) & 0xff);
        fwrite(buf, 1, (size_t)cseclen, stdout);
        if (sz->crcflg) {
            unsigned short crc = 0;
            for (int i = 0; i < cseclen; i++)
                crc = updcrc((unsigned char)buf[i], crc);
            /* Two zero bytes push the last data bits through this form of the CRC; the result then
               goes out high byte first. */
            crc = updcrc(0, updcrc(0, crc));
            putchar(crc >> 8);
            putchar(crc & 0xff);
        } else {
            unsigned char sum = 0;
            for (int i = 0; i < cseclen; i++)
                sum = (unsigned char)(sum + (unsigned char)buf[i]);
            putchar(sum);
        }
        fflush(stdout);
        if (sz->optiong) {
            sz->firstsec = 0;
            return 0;
        }
        firstch = zreadline_getc(zm->zr, zm->rx_timeout);
gotnak:
        switch (firstch) {
        case CAN:
            /* One CAN may be noise, so it falls through to the loop below, where a second one
               directly after it cancels. */
            if (sz->lastrx == CAN) {
cancan:
                log_error("Cancelled");
                log_debug("sz_transmit_sector failed");
                return -1;
            }
            break;
        case ZM_TIMEOUT:
            log_error("Timeout on sector ACK");
            continue;
        /* Before any sector was accepted, a 'C' means that the receiver still wants CRC, so the
           repeat uses it. Later it counts as a plain NAK. */
        case WANTCRC:
            if (sz->firstsec)
                sz->crcflg = 1;
            /* fall through */
        case NAK:
            log_error("NAK on sector");
            continue;
        case ACK:
            sz->firstsec = 0;
            /* Counted in units of 128 bytes: a 1024-byte sector adds 8. */
            sz->totsecs += (cseclen >> 7);
            return 0;
        default:
            log_error("Got %02x for sector ACK", firstch);
            break;
        }
        /* After an unexpected byte, read on until the line falls silent or the receiver asks
           again; both lead to a repeat. */
        for (;;) {
            sz->lastrx = firstch;
            if ((firstch = zreadline_getc(zm->zr, zm->rx_timeout)) == ZM_TIMEOUT)
                break;
            if (firstch == NAK || firstch == WANTCRC)
                goto gotnak;
            if (firstch == CAN && sz->lastrx == CAN)
                goto cancan;
        }
    }
    log_error("Retry Count Exceeded");
    log_debug("sz_transmit_sector failed");
    return -1;
}

/* Sends the contents after block 0, once the receiver asks for them or stays silent for the whole
   timeout. Ends with EOT, which must be acknowledged. */
static int sz_ymodem_send_data(sz_t *sz, struct sz_file *f)
{
    zm_t *zm = sz->zm;
    int c;

    for (;;) {
        c = zreadline_getc(zm->zr, zm->rx_timeout);
        if (c == NAK || c == ZM_TIMEOUT)
            break;
        if (c == WANTCRC || c == WANTG) {
            sz->crcflg = 1;
            break;
        }
        if (c == CAN) {
            log_error("Receiver Cancelled");
            return -1;
        }
    }
    log_debug("sz_transmit_file_contents:file length=%ld", f->size);

    int sectnum = 0;
    f->bytes_sent = 0;
    for (;;) {
        long remaining = f->size - f->bytes_sent;
        /* Up to 896 bytes fit in seven short sectors, so a 1024-byte one would mostly carry
           padding. A file of 1500 bytes goes as one of 1024 and four of 128. With blklen 128 all
           sectors are short. */
        int len = remaining > 896 ? sz->blklen : 128;
        if (len != 1024)
            len = 128;
        size_t n = sz->input_f ? fread(sz->txbuf, 1, (size_t)len, sz->input_f) : 0;
        /* Reading decides the end; the size is used just to choose the sector length, which suits
           pipes with their made-up size. */
        if (n == 0)
            break;
        /* Sectors have a fixed length, so the last one is filled up with 0x1a. The padding is not
           added to bytes_sent. */
        if (n < (size_t)len)
            memset(sz->txbuf + n, 0x1a, (size_t)len - n);
        ++sectnum;
        if (sz_transmit_sector(sz, sz->txbuf, sectnum, len) == -1)
            return -1;
        f->bytes_sent += (long)n;
    }

    /* A receiver may refuse the first EOT to make sure it was no line error, so anything but ACK
       leads to another, ten in all. */
    for (int attempts = 0; attempts < 10; attempts++) {
        putchar(EOT);
        fflush(stdout);
        if (zreadline_getc(zm->zr, zm->rx_timeout) == ACK)
            return 0;
    }
    log_error("No ACK on EOT");
    return -1;
}

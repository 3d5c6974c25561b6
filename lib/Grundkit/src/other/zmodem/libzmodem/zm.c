/*
 * Builds and parses ZMODEM headers and data subpackets, and runs the closing handshake and the
 * file CRC query on top of them. Outgoing bytes go through stdout, escaped by a table, except that
 * hex headers are written straight to descriptor 1 after a flush; incoming bytes come from the
 * reader in zm->zr. zm_get_header must run before zm_receive_data, because the kind of header it
 * records selects CRC-16 or CRC-32. Results share one int: negative values are read failures, 0 to
 * 255 are bytes or frame types, and larger values are subpacket ends or a cancel.
 */
#define _GNU_SOURCE
#include "zm.h"
#include "crctab.h"
#include "log.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Indexed by code plus FTOFFSET, so the names of the negative read results come before the frame
   types. The order must follow the numeric codes; the last entry stands for codes out of range. */
const char *const frametypes[] = {
    "Carrier Lost", "TIMEOUT",  "ERROR",    "ZRQINIT", "ZRINIT",   "ZSINIT",     "ZACK",
    "ZFILE",        "ZSKIP",    "ZNAK",     "ZABORT",  "ZFIN",     "ZRPOS",      "ZDATA",
    "ZEOF",         "ZFERR",    "ZCRC",     "ZCHALLENGE", "ZCOMPL", "ZCAN",      "ZFREECNT",
    "ZCOMMAND",     "ZSTDERR",  "xxxxx",
};

const char *const Zendnames[] = { "ZCRCE", "ZCRCG", "ZCRCQ", "ZCRCW" };

static const char hexdigits[] = "0123456789abcdef";

static const char *frame_name(int c)
{
    if (c >= -3 && c <= FRTYPES - FTOFFSET)
        return frametypes[c + FTOFFSET];
    return frametypes[FRTYPES + 1];
}

static uint32_t header_value(const unsigned char *hdr)
{
    /* Low byte first: 00 04 00 00 reads as 1024. The casts keep the shift by 24 out of the sign
       bit of int. */
    return (uint32_t)hdr[0] | ((uint32_t)hdr[1] << 8) | ((uint32_t)hdr[2] << 16) |
           ((uint32_t)hdr[3] << 24);
}

/* The returned object owns its reader, and zm_deinit frees both. Returns NULL if either allocation
   fails, with nothing left behind. Fields not given here start at zero, so binary headers use
   CRC-16 until use_crc32 is set. */
zm_t *zm_init(int fd, size_t readnum, size_t bufsize, int no_timeout, int rx_timeout,
              int nulls_before_data, int intro_mode, int baudrate, int zctlesc, int rx_window)
{
    zm_t *zm = calloc(1, sizeof(*zm));
    if (!zm) {
        log_fatal("out of memory");
        return NULL;
    }
    zm->zr = zreadline_init(fd, readnum, bufsize, no_timeout);
    if (!zm->zr) {
        free(zm);
        return NULL;
    }
    zm->rx_timeout = rx_timeout;
    zm->nulls_before_data = nulls_before_data;
    zm->intro_mode = intro_mode;
    zm->baudrate = baudrate;
    zm->zctlesc = zctlesc;
    zm->rx_window = rx_window;
    /* Comes after zctlesc is stored, because the table is computed from it. */
    zm_escape_sequence_update(zm);
    return zm;
}

void zm_deinit(zm_t *zm)
{
    if (!zm)
        return;
    zreadline_deinit(zm->zr);
    free(zm);
}

int zm_get_zctlesc(zm_t *zm) { return zm->zctlesc; }
/* Reading follows the new value at once, but sending keeps the old escape table until
   zm_escape_sequence_update is called. */
void zm_set_zctlesc(zm_t *zm, int zctlesc) { zm->zctlesc = zctlesc; }

/* Fills the table that the senders look up per byte: 0 goes out as it is, 1 is always escaped, 2
   is escaped only after '@'. */
void zm_escape_sequence_update(zm_t *zm)
{
    for (int i = 0; i < 256; i++) {
        /* Bytes with bit 5 or 6 set are not control codes, so only 0x00-0x1f and 0x80-0x9f can
           need an escape. */
        if (i & 0140) {
            zm->escape_table[i] = 0;
        } else if (zm->zctlesc) {
            zm->escape_table[i] = 1;
        } else {
            switch (i) {
            case ZDLE:
            case XON:
            case XOFF:
            case 0x10:
            case 0x90:
            case XON | 0x80:
            case XOFF | 0x80:
                zm->escape_table[i] = 1;
                break;
            case 0x0d:
            case 0x8d:
                /* CR only after '@': "@CR" would otherwise read as a Telenet escape. */
                zm->escape_table[i] = 2;
                break;
            default:
                zm->escape_table[i] = 0;
                break;
            }
        }
    }
}

void zm_set_header_payload(zm_t *zm, uint32_t val)
{
    zm->tx_header[0] = (unsigned char)(val & 0xff);
    zm->tx_header[1] = (unsigned char)((val >> 8) & 0xff);
    zm->tx_header[2] = (unsigned char)((val >> 16) & 0xff);
    zm->tx_header[3] = (unsigned char)((val >> 24) & 0xff);
}

/* The bytes go out in argument order, so b0 is the lowest byte when the header is read as a
   number. */
void zm_set_header_payload_bytes(zm_t *zm, unsigned char b0, unsigned char b1, unsigned char b2,
                                 unsigned char b3)
{
    zm->tx_header[0] = b0;
    zm->tx_header[1] = b1;
    zm->tx_header[2] = b2;
    zm->tx_header[3] = b3;
}

uint32_t zm_reclaim_send_header(zm_t *zm) { return header_value(zm->tx_header); }
uint32_t zm_reclaim_receive_header(zm_t *zm) { return header_value(zm->rx_header); }

/* ------------------------------------------------------------------ sending */

static void zsendline(zm_t *zm, int c)
{
    c &= 0xff;
    switch (zm->escape_table[c]) {
    case 0:
        putchar(zm->last_sent = c);
        break;
    case 1:
        putchar(ZDLE);
        /* Flipping bit 6 turns a control code into a printable byte: XON 0x11 goes out as ZDLE
           0x51. The reader flips it back. */
        c ^= 0100;
        putchar(zm->last_sent = c);
        break;
    case 2:
        /* last_sent holds the byte as it went on the wire, and the mask lets '@' with the parity
           bit set count too. Any path that writes data must keep it current. */
        if ((zm->last_sent & 0177) != '@') {
            putchar(zm->last_sent = c);
        } else {
            putchar(ZDLE);
            c ^= 0100;
            putchar(zm->last_sent = c);
        }
        break;
    }
}

void zm_put_escaped_char(zm_t *zm, int c)
{
    zsendline(zm, c);
}

/* Writes no terminating NUL; the returned 2 lets the caller advance its length. */
static size_t puthex(char *s, int c)
{
    s[0] = hexdigits[(c >> 4) & 0xf];
    s[1] = hexdigits[c & 0xf];
    return 2;
}

void zm_send_hex_header(zm_t *zm, int type)
{
    char s[32];
    size_t len = 0;
    unsigned short crc;

    log_trace("zm_send_hex_header: %s %lx", frame_name(type & 0x7f),
              (unsigned long)header_value(zm->tx_header));
    s[len++] = ZPAD;
    s[len++] = ZPAD;
    s[len++] = ZDLE;
    s[len++] = ZHEX;
    len += puthex(s + len, type & 0x7f);
    crc = updcrc((unsigned)(type & 0x7f), 0);
    for (int n = 0; n < 4; n++) {
        len += puthex(s + len, zm->tx_header[n]);
        crc = updcrc(zm->tx_header[n], crc);
    }
    /* Two zero bytes push the CRC through, so that a receiver running the same CRC over type,
       payload and both CRC bytes ends at 0, which is what zrhhdr tests. */
    crc = updcrc(0, updcrc(0, crc));
    len += puthex(s + len, crc >> 8);
    len += puthex(s + len, crc & 0xff);
    s[len++] = '\r';
    s[len++] = (char)0x8a;
    /* A plain ZACK (answer to ZCRCQ) goes without XON; one sent with bit 7 set gets it. */
    if (type != ZFIN && type != ZACK)
        s[len++] = XON;
    /* The header bypasses stdio, so anything still buffered has to leave first or it would arrive
       after the header. */
    fflush(stdout);
    zreadline_write(1, s, len);
    /* Data after a hex header is checked with CRC-16; zm_receive_data uses CRC-32 only after a
       ZBIN32 header. */
    zm->data_crc32 = 0;
}

void zm_send_binary_header(zm_t *zm, int type)
{
    log_trace("zm_send_binary_header: %s %lx", frame_name(type),
              (unsigned long)header_value(zm->tx_header));
    if (type == ZDATA)
        for (int n = zm->nulls_before_data; --n >= 0;)
            putchar(0);

    putchar(ZPAD);
    putchar(ZDLE);
    zm->data_crc32 = zm->use_crc32;
    if (zm->use_crc32) {
        unsigned long crc;
        putchar(ZBIN32);
        zsendline(zm, type);
        crc = UPDC32((unsigned)type & 0xff, 0xFFFFFFFFUL);
        for (int n = 0; n < 4; n++) {
            zsendline(zm, zm->tx_header[n]);
            crc = UPDC32(zm->tx_header[n], crc);
        }
        /* The complement goes out low byte first. Run through the receiver's CRC with the rest, it
           leaves the fixed residue 0xDEBB20E3. */
        crc = ~crc & 0xFFFFFFFFUL;
        for (int i = 0; i < 4; i++) {
            zsendline(zm, (int)(crc & 0xff));
            crc >>= 8;
        }
    } else {
        unsigned short crc;
        putchar(ZBIN);
        zsendline(zm, type);
        crc = updcrc((unsigned)type & 0xff, 0);
        for (int n = 0; n < 4; n++) {
            zsendline(zm, zm->tx_header[n]);
            crc = updcrc(zm->tx_header[n], crc);
        }
        crc = updcrc(0, updcrc(0, crc));
        zsendline(zm, crc >> 8);
        zsendline(zm, crc & 0xff);
    }
    /* A ZDATA header stays in the buffer to leave together with the data that follows; other
       headers may be awaiting an answer and must go now. */
    if (type != ZDATA)
        fflush(stdout);
}

void zm_send_data(zm_t *zm, const char *buf, size_t length, int frameend)
{
    unsigned short crc = 0;
    for (size_t i = 0; i < length; i++) {
        int c = (unsigned char)buf[i];
        zsendline(zm, c);
        crc = updcrc((unsigned)c, crc);
    }
    /* The end marker follows ZDLE unescaped, which is how the reader tells it from data, yet it
       counts in the CRC. A length of 0 is valid and sends just the marker and the CRC. */
    putchar(ZDLE);
    putchar(frameend);
    crc = updcrc((unsigned)frameend, crc);
    crc = updcrc(0, updcrc(0, crc));
    zsendline(zm, crc >> 8);
    zsendline(zm, crc & 0xff);
    /* ZCRCW asks the peer for an answer, so the bytes cannot stay buffered. XON restarts a peer
       that flow control may have stopped. */
    if (frameend == ZCRCW) {
        putchar(XON);
        fflush(stdout);
    }
}

void zm_send_data32(zm_t *zm, const char *buf, size_t length, int frameend)
{
    unsigned long crc = 0xFFFFFFFFUL;
    size_t i = 0;
    while (i < length) {
        /* A run of bytes that need no escape leaves in one stream write. */
        size_t start = i;
        while (i < length && zm->escape_table[(unsigned char)buf[i]] == 0) {
            crc = UPDC32((unsigned char)buf[i], crc);
            i++;
        }
        if (i > start) {
            fwrite(buf + start, 1, i - start, stdout);
            /* The run skipped zsendline, so its last byte is recorded here. With "a@" followed by
               CR, the CR is then still escaped. */
            zm->last_sent = (unsigned char)buf[i - 1];
        }
        if (i < length) {
            int c = (unsigned char)buf[i++];
            zsendline(zm, c);
            crc = UPDC32((unsigned)c, crc);
        }
    }
    putchar(ZDLE);
    putchar(frameend);
    crc = UPDC32((unsigned)frameend, crc);
    crc = ~crc & 0xFFFFFFFFUL;
    for (int n = 0; n < 4; n++) {
        zsendline(zm, (int)(crc & 0xff));
        crc >>= 8;
    }
    if (frameend == ZCRCW) {
        putchar(XON);
        fflush(stdout);
    }
}

/* ------------------------------------------------------------------ reading */

/* A byte with its parity bit dropped, XON/XOFF skipped, and with zctlesc other control
 * bytes skipped too (CR, LF and ZDLE always come through). */
static int noxrd7(zm_t *zm)
{
    int c;
    for (;;) {
        if ((c = zreadline_getc(zm->zr, zm->rx_timeout)) < 0)
            return c;
        switch (c &= 0177) {
        case XON:
        case XOFF:
            continue;
        case '\r':
        case '\n':
        case ZDLE:
            return c;
        default:
            if (zm->zctlesc && !(c & 0140))
                continue;
            return c;
        }
    }
}

/* Two lower-case hex digits; anything else is an error. */
static int zgethex(zm_t *zm)
{
    int c, n, m;
    if ((c = noxrd7(zm)) < 0)
        return c;
    n = c - '0';
    /* Letters are moved down by 39 to follow the digits: 'b' is 98 - 48 = 50, then 11. 'A' becomes
       17 - 39 = -22, and a negative value fails the mask test below. */
    if (n > 9)
        n -= ('a' - ':');
    if (n & ~0xF)
        return ZM_ERROR;
    if ((c = noxrd7(zm)) < 0)
        return c;
    m = c - '0';
    if (m > 9)
        m -= ('a' - ':');
    if (m & ~0xF)
        return ZM_ERROR;
    return (n << 4) | m;
}

/* One byte of a binary header or data subpacket, ZDLE escapes resolved. Values above
 * 255: subpacket ends (GOTCRCx) and the cancel sequence (GOTCAN). */
static int zm_get_escaped_char(zm_t *zm)
{
    int c;
again:
    c = zreadline_getc(zm->zr, zm->rx_timeout);
    if (c < 0)
        return c;
    /* Quick way out for ordinary bytes; ZDLE and the flow control codes have neither bit set. */
    if (c & 0140)
        return c;
    switch (c) {
    case ZDLE:
        break;
    case XOFF:
    case XOFF | 0200:
    case XON:
    case XON | 0200:
        goto again;
    default:
        if (zm->zctlesc && !(c & 0140))
            goto again;
        return c;
    }
again2:
    if ((c = zreadline_getc(zm->zr, zm->rx_timeout)) < 0)
        return c;
    /* CAN and ZDLE are the same code, so the ZDLE already read counts as the first. If c is still
       CAN after these three steps, five came in a row. With fewer, the byte that ended the run is
       decoded as the escaped one. */
    if (c == CAN && (c = zreadline_getc(zm->zr, zm->rx_timeout)) < 0)
        return c;
    if (c == CAN && (c = zreadline_getc(zm->zr, zm->rx_timeout)) < 0)
        return c;
    if (c == CAN && (c = zreadline_getc(zm->zr, zm->rx_timeout)) < 0)
        return c;
    switch (c) {
    case CAN:
        return GOTCAN;
    case ZCRCE:
    case ZCRCG:
    case ZCRCQ:
    case ZCRCW:
        /* GOTOR lifts the marker above 255, so callers can tell it from a data byte of the same
           value. */
        return c | GOTOR;
    /* 0x7f and 0xff have their own codes, since flipping bit 6 produces only control codes. */
    case ZRUB0:
        return 0177;
    case ZRUB1:
        return 0377;
    case XOFF:
    case XOFF | 0200:
    case XON:
    case XON | 0200:
        /* Flow control may slip in between ZDLE and its partner; the escape stays pending until
           the partner arrives. */
        goto again2;
    default:
        if (zm->zctlesc && !(c & 0140))
            goto again2;
        if ((c & 0140) == 0100)
            return c ^ 0100;
        break;
    }
    log_debug("Bad escape sequence %x", c);
    return ZM_ERROR;
}

static unsigned long crc_step(int crc32, unsigned int c, unsigned long crc)
{
    return crc32 ? UPDC32(c, crc) : updcrc(c, (unsigned int)crc);
}

/* One data subpacket: CRC-16 (must come out 0) or CRC-32 (must leave the residue). */
static int zrdata(zm_t *zm, char *buf, int capacity, size_t *received, int crc32)
{
    int c, d;
    unsigned long crc = crc32 ? 0xFFFFFFFFUL : 0;
    char *p = buf;
    char *end = buf + capacity;

    for (;;) {
        /* True for negative results as well as for values above 255, so everything except a plain
           byte goes to the switch. */
        if ((c = zm_get_escaped_char(zm)) & ~0377) {
crcfoo:
            switch (c) {
            case GOTCRCE:
            case GOTCRCG:
            case GOTCRCQ:
            case GOTCRCW:
                /* Kept aside because c is reused for the CRC bytes; d tells the caller which kind
                   of end was received. */
                d = c;
                crc = crc_step(crc32, (unsigned)c & 0377, crc);
                for (int i = 0; i < (crc32 ? 4 : 2); i++) {
                    /* CRC bytes may be escaped like data. A failure or marker in their place is
                       handled by the same switch. */
                    if ((c = zm_get_escaped_char(zm)) & ~0377)
                        goto crcfoo;
                    crc = crc_step(crc32, (unsigned)c, crc);
                }
                /* On a mismatch *received stays at the 0 set by zm_receive_data, although buf has
                   already been written to. */
                if (crc32 ? crc != 0xDEBB20E3UL : (crc & 0xFFFF) != 0) {
                    log_error("Bad CRC");
                    return ZM_ERROR;
                }
                *received = (size_t)(p - buf);
                return d;
            case GOTCAN:
                log_error("Sender Canceled");
                return ZCAN;
            case ZM_TIMEOUT:
                log_error("TIMEOUT");
                return c;
            default:
                log_error("Bad data subpacket");
                return c;
            }
        }
        /* capacity + 1 bytes fit (the callers' buffers have room for them) */
        if (p > end) {
            log_error("Data subpacket too long");
            return ZM_ERROR;
        }
        *p++ = (char)c;
        crc = crc_step(crc32, (unsigned)c, crc);
    }
}

/* Reads one subpacket and returns its GOTCRCx end code, or ZCAN or a negative failure. received
   may be NULL. */
int zm_receive_data(zm_t *zm, char *buf, int capacity, size_t *received)
{
    size_t dummy;
    if (!received)
        received = &dummy;
    *received = 0;
    if (capacity < 0)
        capacity = 0;
    return zrdata(zm, buf, capacity, received, zm->rx_frame_kind == ZBIN32);
}

/* Binary header: CRC-16, or CRC-32 sent low byte first. */
static int zrbhdr(zm_t *zm, unsigned char *hdr, int crc32)
{
    int c;
    unsigned long crc = crc32 ? 0xFFFFFFFFUL : 0;
    if ((c = zm_get_escaped_char(zm)) & ~0377)
        return c;
    int type = c;
    crc = crc_step(crc32, (unsigned)c, crc);
    /* Four payload bytes, then 4 or 2 CRC bytes. All enter the CRC, but only the payload is
       stored. */
    for (int n = 0; n < 4 + (crc32 ? 4 : 2); n++) {
        if ((c = zm_get_escaped_char(zm)) & ~0377)
            return c;
        crc = crc_step(crc32, (unsigned)c, crc);
        if (n < 4)
            hdr[n] = (unsigned char)c;
    }
    if (crc32 ? crc != 0xDEBB20E3UL : (crc & 0xFFFF) != 0) {
        log_error("Bad CRC");
        return ZM_ERROR;
    }
    return type;
}

/* Hex header; the CR LF after it is consumed if it is already there. */
static int zrhhdr(zm_t *zm, unsigned char *hdr)
{
    int c;
    unsigned short crc;
    if ((c = zgethex(zm)) < 0)
        return c;
    int type = c;
    crc = updcrc((unsigned)c, 0);
    for (int n = 0; n < 4; n++) {
        if ((c = zgethex(zm)) < 0)
            return c;
        crc = updcrc((unsigned)c, crc);
        hdr[n] = (unsigned char)c;
    }
    if ((c = zgethex(zm)) < 0)
        return c;
    crc = updcrc((unsigned)c, crc);
    if ((c = zgethex(zm)) < 0)
        return c;
    crc = updcrc((unsigned)c, crc);
    if (crc & 0xFFFF) {
        log_error("Bad CRC");
        return ZM_ERROR;
    }
    c = zreadline_getc(zm->zr, 1);
    if (c == 0215 || c == 015)
        zreadline_getc(zm->zr, 1);
    return type;
}

/* Hunts for ZPAD, ZDLE and a format byte, skipping whatever else arrives, and returns the frame
   type or a failure. After a failure the payload is that of the last good header. */
int zm_get_header(zm_t *zm, uint32_t *payload)
{
    int c, cancount;
    unsigned char hdr[4] = { 0, 0, 0, 0 };
    int kind = 0;
    /* Bounds the text collected ahead of the first header; the extra byte allocated holds the
       terminating NUL. */
    size_t intro_max = (size_t)(zm->baudrate > 0 ? zm->baudrate : 0) +
                       (size_t)(zm->rx_window > 0 ? zm->rx_window : 0);
    size_t intro_len = 0;
    char *intro = malloc(intro_max + 1);
    if (!intro) {
        log_fatal("out of memory");
        return ZM_ERROR;
    }

    zm->rx_frame_kind = 0;
    zm->rx_frame_type = 0;

startover:
    /* Five CANs without other bytes between them mean cancel: each one lowers the count, and the
       fifth brings it to 0. Any other skipped byte starts the count again. */
    cancount = 5;
again:
    switch (c = zreadline_getc(zm->zr, zm->rx_timeout)) {
    case ZM_RCDO:
    case ZM_TIMEOUT:
        goto fifi;
    case CAN:
gotcan:
        if (--cancount <= 0) {
            c = ZCAN;
            goto fifi;
        }
        switch (c = zreadline_getc(zm->zr, 1)) {
        case ZM_TIMEOUT:
            goto again;
        /* ZDLE ZCRCW ends a subpacket whose sender now waits for an answer. Reporting an error at
           once lets the caller react instead of waiting for a timeout. */
        case ZCRCW:
            c = ZM_ERROR;
            goto fifi;
        case ZM_RCDO:
            goto fifi;
        case CAN:
            if (--cancount <= 0) {
                c = ZCAN;
                goto fifi;
            }
            goto again;
        default:
            break;
        }
        /* fall through */
    default:
agn2:
        /* Mode 1 keeps printable bytes only, higher modes keep all. The test on c is needed
           because a negative read result can also arrive here. */
        if (zm->intro_mode && c >= 0) {
            if (intro_len >= intro_max) {
                log_error("Intro message length exceeded");
                c = ZM_ERROR;
                goto fifi;
            }
            if (zm->intro_mode > 1 || ((c & 0177) >= 040 && (c & 0177) < 0177))
                intro[intro_len++] = (char)c;
        }
        goto startover;
    case ZPAD | 0200:
    case ZPAD:
        break;
    }
    cancount = 5;
splat:
    switch (c = noxrd7(zm)) {
    /* Hex headers start with two ZPADs and binary ones with one, so a run of any length is
       accepted. */
    case ZPAD:
        goto splat;
    case ZM_RCDO:
    case ZM_TIMEOUT:
        goto fifi;
    default:
        goto agn2;
    case ZDLE:
        break;
    }

    switch (c = noxrd7(zm)) {
    case ZM_RCDO:
    case ZM_TIMEOUT:
        goto fifi;
    case ZBIN:
        kind = ZBIN;
        c = zrbhdr(zm, hdr, 0);
        break;
    case ZBIN32:
        kind = ZBIN32;
        c = zrbhdr(zm, hdr, 1);
        break;
    case ZHEX:
        kind = ZHEX;
        c = zrhhdr(zm, hdr);
        break;
    case CAN:
        goto gotcan;
    default:
        goto agn2;
    }
    /* Stored only once the header has passed its CRC; negative results and GOTCAN leave the
       previous header untouched. */
    if (c >= 0 && c <= 0xff) {
        memcpy(zm->rx_header, hdr, 4);
        zm->rx_frame_kind = kind;
        zm->rx_frame_type = c;
        zm->header_seen = 1;
    }

fifi:
    if (intro_len > 0) {
        intro[intro_len] = '\0';
        log_info("zm_get_header: received intro msg from sender...");
        log_info("%s", intro);
    }
    switch (c) {
    /* A cancel inside a binary header is turned into ZCAN, so callers have one value to test. */
    case GOTCAN:
        c = ZCAN;
        /* fall through */
    case ZNAK:
    case ZCAN:
    case ZM_ERROR:
    case ZM_TIMEOUT:
    case ZM_RCDO:
        log_error("Got %s", frame_name(c));
        /* fall through */
    default:
        log_trace("zm_get_header: %s %lx", frame_name(c),
                  (unsigned long)header_value(zm->rx_header));
        break;
    }
    if (payload)
        *payload = header_value(zm->rx_header);
    free(intro);
    return c;
}

/* ------------------------------------------------------------------ closing */

void zm_ackbibi(zm_t *zm)
{
    log_debug("ackbibi:");
    /* Answers the sender's ZFIN and waits for its "OO", at most three times. Pending input is
       dropped before each try so that old bytes are not taken for the reply. */
    for (int n = 3; --n >= 0;) {
        zreadline_flushline(zm->zr);
        zm_set_header_payload(zm, 0);
        zm_send_hex_header(zm, ZFIN);
        switch (zreadline_getc(zm->zr, 100)) {
        case 'O':
            zreadline_getc(zm->zr, 1); /* the second 'O' */
            log_debug("ackbibi complete");
            return;
        case ZM_RCDO:
            return;
        default:
            break;
        }
    }
}

void zm_saybibi(zm_t *zm)
{
    /* Repeats ZFIN whenever some other frame arrives, for instance one still under way from the
       transfer. A ZFIN in return is acknowledged with "OO". */
    for (;;) {
        zm_set_header_payload(zm, 0);
        zm_send_hex_header(zm, ZFIN);
        switch (zm_get_header(zm, NULL)) {
        case ZFIN:
            putchar('O');
            putchar('O');
            fflush(stdout);
            return;
        case ZCAN:
        case ZM_TIMEOUT:
            return;
        default:
            break;
        }
    }
}

/* Asks the peer for the CRC of its copy and compares: 1 means equal, 0 different, -1 undecided.
   Reading starts at the current position of f, so f should be at its beginning. */
int zm_do_crc_check(zm_t *zm, FILE *f, size_t remote_bytes, size_t check_bytes)
{
    struct stat st;
    unsigned long crc = 0xFFFFFFFFUL;
    uint32_t rxpos;
    int c;

    if (!f || fstat(fileno(f), &st) != 0)
        return -1;
    if (check_bytes > 0) {
        for (size_t i = 0; i < check_bytes && (c = getc(f)) != EOF; i++)
            crc = UPDC32((unsigned)c, crc);
    } else {
        /* With check_bytes 0 the whole file counts, so different sizes settle the matter without
           asking the peer. */
        if ((size_t)st.st_size != remote_bytes)
            return 0;
        while ((c = getc(f)) != EOF)
            crc = UPDC32((unsigned)c, crc);
    }
    crc = ~crc & 0xFFFFFFFFUL;
    /* Reading may have hit the end of the file; this leaves f ready to be read from the start
       again. */
    clearerr(f);
    rewind(f);

    zm_set_header_payload(zm, (uint32_t)check_bytes);
    zm_send_hex_header(zm, ZCRC);
    for (;;) {
        switch (zm_get_header(zm, &rxpos)) {
        case ZCRC:
            /* The peer's ZCRC reply carries its result in the payload, in the same complemented
               form as crc. */
            return (uint32_t)crc == rxpos ? 1 : 0;
        case ZRINIT:
        case ZFIN:
            return -1;
        case ZCAN:
            log_info("got ZCAN");
            return -1;
        case ZM_TIMEOUT:
            /* A silent line would keep this loop waiting for ever. */
            return -1;
        default:
            break;
        }
    }
}

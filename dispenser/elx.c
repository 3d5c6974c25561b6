/*
 * Drives a card ticket dispenser over a serial line by sending a framed command, reading its
 * one-byte answer, then polling until the device hands over a reply. The caller fills an elx_conf
 * with init_conf, may change its settings, and opens the line with open_dev; the other calls share
 * that struct and its descriptors. Input goes through rdch_dev or the draining loop, and both wait
 * in waitInput, which also watches the stop descriptor. Replies are heap records that pass to the
 * caller, who frees them with release_reply.
 */
#define _GNU_SOURCE
#include "dispenser/elx.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Wait results of waitInput. */
enum { WAIT_READY, WAIT_TIMEOUT, WAIT_FAILED, WAIT_STOPPED };

/* Keeps the retry loops from ending without a single wait when the setting is zero or negative. */
static int retryCount(const elx_conf* conf)
{
    return conf->retries < 1 ? 1 : conf->retries;
}

/* The zero time-out makes this a look, not a wait. Nothing is read from the descriptor, so a stop
   stays visible to later checks; a pipe whose write end was closed counts as a stop too. */
static int stopRequested(const elx_conf* conf)
{
    if (conf->stopFd < 0)
        return 0;
    struct pollfd p = { conf->stopFd, POLLIN, 0 };
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

static struct timespec monotonicNow(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

/* Time left until `end`, never negative. */
static struct timespec timeLeft(struct timespec end)
{
    struct timespec now = monotonicNow();
    struct timespec left = { end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec };
    /* Borrows one second when the nanoseconds go negative: from 4 s 900000000 to 5 s 100000000 the
       raw difference is 1 s and -800000000, which becomes 0 s and 200000000. */
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    /* A passed deadline becomes zero, because ppoll rejects a negative time with EINVAL and the
       wait would then count as failed instead of timed out. */
    if (left.tv_sec < 0)
        left.tv_sec = left.tv_nsec = 0;
    return left;
}

static struct timespec deadlineAfter(long long sec, long long nsec)
{
    struct timespec end = monotonicNow();
    end.tv_sec += (time_t)sec;
    end.tv_nsec += (long)nsec;
    /* Carries whole seconds so that tv_nsec stays below one second; timeLeft borrows only once and
       relies on that. 700000000 plus 500000000 becomes one more second and 200000000. */
    while (end.tv_nsec >= 1000000000L) {
        end.tv_nsec -= 1000000000L;
        ++end.tv_sec;
    }
    return end;
}

/* Waits until `fd` (when >= 0) has input, the stop descriptor fires, or `end` has passed.
   A signal does not cut the wait short. */
static int waitInput(const elx_conf* conf, int fd, struct timespec end, int* error)
{
    for (;;) {
        struct pollfd p[2];
        nfds_t n = 0;
        int stopAt = -1;
        /* The line, when given, is at index 0 and the stop descriptor comes after it. With
           neither, ppoll watches nothing and is a plain sleep. */
        if (fd >= 0) {
            p[n].fd = fd;
            p[n].events = POLLIN;
            p[n].revents = 0;
            ++n;
        }
        if (conf->stopFd >= 0) {
            stopAt = (int)n;
            p[n].fd = conf->stopFd;
            p[n].events = POLLIN;
            p[n].revents = 0;
            ++n;
        }
        /* Worked out anew on each round from the fixed deadline, so repeated signals cannot
           stretch the wait. Even with no time left ppoll looks once, and input already there is
           still found. */
        struct timespec left = timeLeft(end);
        int r = ppoll(p, n, &left, NULL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return WAIT_FAILED;
        }
        /* Looked at before the line, so a stop wins when both are ready. */
        if (stopAt >= 0 && p[stopAt].revents)
            return WAIT_STOPPED;
        if (r == 0)
            return WAIT_TIMEOUT;
        /* An error or hang-up on the line also counts as ready; the read that follows then reports
           it. */
        if (fd >= 0 && p[0].revents)
            return WAIT_READY;
    }
}

/* Callers ask for a new deadline for each byte, so the time-out bounds the gap between bytes and
   not the length of a whole reply. */
static struct timespec byteDeadline(const elx_conf* conf)
{
    return deadlineAfter(conf->byteTimeout.tv_sec, (long long)conf->byteTimeout.tv_usec * 1000);
}

/* Sleeps `ms` milliseconds; 0 when the stop descriptor fired. */
static int pauseMs(const elx_conf* conf, int ms)
{
    int error = 0;
    /* 1500 ms is split into 1 s and 500000000 ns. A failed wait counts as a finished pause; only a
       stop gives 0. */
    return waitInput(conf, -1, deadlineAfter(ms / 1000, (long long)(ms % 1000) * 1000000), &error) != WAIT_STOPPED;
}

void dbg(elx_conf* conf, const char* format, ...)
{
    if (!conf || !conf->debug || !conf->debugFile)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(conf->debugFile, format, args);
    va_end(args);
    fflush(conf->debugFile);
}

/* UTC without zero padding: 5 March 2024, 07:04:09 gives 2024-3-5_7.4.9. The caller frees the
   text, which is null when memory runs out. */
char* elx_timefmt(void)
{
    char* text = malloc(64);
    if (!text)
        return NULL;
    time_t now = time(NULL);
    struct tm utc;
    gmtime_r(&now, &utc);
    snprintf(text, 64, "%d-%d-%d_%d.%d.%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
        utc.tm_min, utc.tm_sec);
    return text;
}

int get_elx_version(void)
{
    return ELX_VERSION;
}

/* Overwrites the whole struct without closing anything, so it must not be called on a conf whose
   line or trace file is still in use. The defaults allow up to 10 waits of 1 s for a byte, and 100
   polls with 200 ms pauses, about 20 s of pausing. */
void init_conf(elx_conf* conf, uint8_t debug)
{
    memset(conf, 0, sizeof *conf);
    conf->pollSleepMs = 200;
    conf->maxPolls = 100;
    conf->address = 0;
    conf->byteTimeout.tv_sec = 1;
    conf->byteTimeout.tv_usec = 0;
    conf->retries = 10;
    conf->debug = debug;
    char* stamp = elx_timefmt();
    snprintf(conf->debugFileName, sizeof conf->debugFileName, "dbg_elx_%s.log", stamp ? stamp : "");
    free(stamp);
    conf->debugFile = debug ? fopen(conf->debugFileName, "we") : NULL;
    conf->path = "/dev/ttyUSB0";
    conf->baud = B9600;
    /* Zero is a valid descriptor, so the cleared struct would otherwise point both fields at
       standard input. */
    conf->fd = -1;
    conf->stopFd = -1;
}

int open_dev(elx_conf* conf)
{
    dbg(conf, "Opening serial port '%s'\r\n", conf->path);
    conf->fd = open(conf->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (conf->fd < 0) {
        conf->fd = -1;
        dbg(conf, "error opening %s\r\n", conf->path);
        return -1;
    }
    dbg(conf, "Opened serial port (FD=%d)\r\n", conf->fd);
    /* A fresh setting, not derived from whatever the line had: raw 8N1 without flow control. */
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = (tcflag_t)conf->baud | CS8 | CREAD | CLOCAL;
    t.c_lflag = 0;
    cfsetispeed(&t, (speed_t)conf->baud);
    cfsetospeed(&t, (speed_t)conf->baud);
    /* A read blocks until one byte is there; the time limit comes from waitInput, which runs
       before each read. */
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    /* Drops input that arrived before the opening, so it is not taken for an answer. */
    tcflush(conf->fd, TCIFLUSH);
    tcsetattr(conf->fd, TCSANOW, &t);
    return conf->fd;
}

int close_dev(elx_conf* conf)
{
    dbg(conf, "Closing serial port '%s' (FD=%d)\r\n", conf->path, conf->fd);
    int r = close(conf->fd);
    /* Cleared even when close fails, so that a reused descriptor number is never touched. Later
       waits on the line just run out, and writes fail. */
    conf->fd = -1;
    return r;
}

/* The return value tells a received FF (255) from a time-out (-1), which the stored byte cannot.
   send_cmd decides on the stored byte, replyByte and poll_dev on the return value. */
int rdch_dev(elx_conf* conf, uint8_t* out)
{
    int error = 0;
    int r = -1;
    uint8_t byte = 0xFF;
    switch (waitInput(conf, conf->fd, byteDeadline(conf), &error)) {
    case WAIT_TIMEOUT:
        break;
    case WAIT_STOPPED:
        dbg(conf, "stopped\r\n");
        r = -2;
        byte = 0xFE;
        break;
    case WAIT_FAILED:
        dbg(conf, "select error: %d.\r\n", error);
        r = -2;
        byte = 0xFE;
        break;
    default: {
        ssize_t n;
        do {
            n = read(conf->fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) {
            r = byte;
        } else {
            r = -3;
            byte = 0xFD;
        }
    }
    }
    if (out)
        *out = byte;
    return r;
}

int wrch_dev(elx_conf* conf, uint8_t c)
{
    ssize_t n;
    do {
        n = write(conf->fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 1 : -1;
}

int send_cmd(elx_cmd* cmd, elx_conf* conf)
{
    /* The upper bound keeps the frame within its buffer: 4 header bytes, 1152 of data and 4
       trailer bytes fill it exactly. */
    if (!cmd || cmd->dataLength < 0 || cmd->dataLength > ELX_MAX_CMD_DATA || (cmd->dataLength > 0 && !cmd->data))
        return -1;
    if (stopRequested(conf))
        return -2;
    uint8_t frame[ELX_MAX_CMD_DATA + 8];
    size_t n = 0;
    frame[n++] = 0x12;
    frame[n++] = 0x02;
    frame[n++] = conf->address ? conf->address : 0x42;
    frame[n++] = cmd->cmd;
    if (cmd->dataLength > 0)
        memcpy(frame + n, cmd->data, (size_t)cmd->dataLength);
    n += (size_t)cmd->dataLength;
    frame[n++] = 0x03;
    /* For address 0, command 30 and no data, the XOR of 12 02 42 30 03 is 61, sent as 36 31. */
    uint8_t lrc = 0;
    for (size_t i = 0; i < n; ++i)
        lrc ^= frame[i];
    frame[n++] = (uint8_t)(0x30 | (lrc >> 4));
    frame[n++] = (uint8_t)(0x30 | (lrc & 0x0F));
    frame[n++] = 0x04;

    dbg(conf, "TX> ");
    for (size_t i = 0; i < n; ++i) {
        int w = wrch_dev(conf, frame[i]);
        dbg(conf, "%.2X ", frame[i]);
        if (w < 0)
            return -1;
    }
    dbg(conf, "\r\n");
    dbg(conf, "RX> ");
    /* The decision is taken on the stored byte, as the device's documentation has it: a
       received FF reads as a time-out, FE and FD as failures. */
    uint8_t byte = 0xFF;
    int timeouts = 0;
    const int retries = retryCount(conf);
    /* Only a time-out goes round again. With 3 retries, two time-outs and then 06, the count stays
       at 2 and 06 is returned; a byte other than 06 is returned as it came, so callers compare
       with ELX_ACK. */
    for (int i = 0; i < retries; ++i) {
        rdch_dev(conf, &byte);
        dbg(conf, "%.2X ", byte);
        if (byte == 0xFF) {
            ++timeouts;
            continue;
        }
        if (byte == 0xFE || byte == 0xFD) {
            dbg(conf, "\r\n");
            return -2;
        }
        break;
    }
    dbg(conf, "\r\n");
    if (timeouts == retries)
        return -2;
    return byte;
}

/* One reply byte within the byte waits: 1 with the byte, 0 when none came or the read failed. */
static int replyByte(elx_conf* conf, uint8_t* byte)
{
    const int retries = retryCount(conf);
    for (int i = 0; i < retries; ++i) {
        int r = rdch_dev(conf, byte);
        if (r >= 0)
            return 1;
        /* Only a time-out is worth another wait; a stop or a failed wait or read ends the reply at
           once. */
        if (r != -1)
            return 0;
    }
    return 0;
}

/* Common exit for failures: frees a partly filled reply and clears the caller's pointer, so no
   stale record is left behind. */
static elx_reply* noReply(elx_reply** out, elx_reply* reply)
{
    release_reply(&reply);
    if (out)
        *out = NULL;
    return NULL;
}

/* The returned pointer and the one stored in `out` are the same record, to be released once. */
elx_reply* poll_dev(elx_conf* conf, elx_reply** out)
{
    if (stopRequested(conf))
        return noReply(out, NULL);
    uint8_t frame[3] = { 0x12, 0x05, conf->address };
    const int n = conf->address ? 3 : 2;
    dbg(conf, "TX> ");
    for (int i = 0; i < n; ++i) {
        int w = wrch_dev(conf, frame[i]);
        dbg(conf, "%.2X ", frame[i]);
        if (w < 0) {
            dbg(conf, "\r\n");
            return noReply(out, NULL);
        }
    }
    dbg(conf, "\r\n");
    dbg(conf, "RX> \r\n");

    uint8_t byte = 0xFF;
    const int retries = retryCount(conf);
    int got = 0;
    for (int i = 1; i <= retries; ++i) {
        int r = rdch_dev(conf, &byte);
        if (r >= 0) {
            got = 1;
            break;
        }
        if (r != -1)
            return noReply(out, NULL);
        dbg(conf, "rdch_dev timeout %d/%d\r\n", i, retries);
    }
    if (!got) {
        dbg(conf, "Reached max retries %d\r\n", retries);
        return noReply(out, NULL);
    }
    dbg(conf, "Got response\r\n");
    dbg(conf, "%.2X ", byte);

    /* Zeroed, so fields that a busy answer or a short reply does not carry read as 0. */
    elx_reply* reply = calloc(1, sizeof *reply);
    if (!reply)
        return noReply(out, NULL);
    if (byte == ELX_REPLY_BUSY) {
        reply->type = ELX_REPLY_BUSY;
        if (out)
            *out = reply;
        return reply;
    }
    if (byte != ELX_REPLY_DATA_TYPE)
        return noReply(out, reply);
    reply->type = ELX_REPLY_DATA_TYPE;

    /* Positions: 0 addr, 1 cmd, 2..4 code, 5 data up to 03, 6 and 7 check characters,
       8 skipping to 04. A 04 anywhere ends the reply; after a data byte it is kept as data,
       right after the code it leaves the data empty. */
    enum { ADDR, CMD, CODE0, CODE1, CODE2, DATA, LRC1, LRC2, TAIL };
    /* After the leading 02, the bytes 00 31 30 30 30 41 42 03 36 35 04 give addr 00, cmd 31, code
       30 30 30, data 41 42 and lrc 0x3635. */
    int at = ADDR;
    size_t dataCount = 0;
    uint8_t lrc1 = 0, lrc2 = 0;
    for (;;) {
        if (!replyByte(conf, &byte))
            return noReply(out, reply);
        dbg(conf, "%.2X ", byte);
        if (at == DATA) {
            if (byte == 0x03) {
                at = LRC1;
                continue;
            }
            if (byte == 0x04 && dataCount == 0)
                break;
            /* More data than the record holds: nothing is written past it. */
            if (dataCount == ELX_REPLY_DATA)
                return noReply(out, reply);
            reply->data[dataCount++] = byte;
            if (byte == 0x04)
                break;
            continue;
        }
        if (byte == 0x04)
            break;
        switch (at) {
        case ADDR:
            reply->addr = byte;
            break;
        case CMD:
            reply->cmd = byte;
            break;
        case CODE0:
        case CODE1:
        case CODE2:
            reply->code[at - CODE0] = byte;
            break;
        case LRC1:
            lrc1 = byte;
            break;
        case LRC2:
            lrc2 = byte;
            break;
        default:
            break;
        }
        /* Stays at TAIL once there, so extra bytes are dropped until 04 arrives. */
        if (at < TAIL)
            ++at;
    }
    reply->lrc = (lrc1 << 8) | lrc2;
    reply->data_len = (uint8_t)dataCount;
    reply->error = ELX_REPLY_OK;
    dbg(conf, "\r\n");
    if (out)
        *out = reply;
    return reply;
}

/* The callback gets each reply's type, -1 for a failed poll and -2 for a spent budget. With
   maxPolls 2 and a device that stays busy it sees 0x10, 0x10, -2, and the busy record comes back
   marked ELX_REPLY_BUDGET_SPENT. */
elx_reply* wait_reply(elx_conf* conf, elx_reply** out, elx_callback callback)
{
    elx_reply* busy = NULL;
    int busyPolls = 0;
    for (int i = 0; i < conf->maxPolls; ++i) {
        /* The previous busy record is freed only when another poll follows, so the last one
           outlives the loop and can be returned. */
        release_reply(&busy);
        elx_reply* reply = poll_dev(conf, NULL);
        if (!reply) {
            /* A stopped link reports nothing: its owner gave the exchange up. */
            if (callback && !stopRequested(conf))
                callback(-1);
            return noReply(out, NULL);
        }
        if (callback)
            callback(reply->type);
        if (reply->type == ELX_REPLY_DATA_TYPE) {
            if (out)
                *out = reply;
            return reply;
        }
        ++busyPolls;
        dbg(conf, "sleeping %d/%d\r\n", busyPolls, conf->maxPolls);
        if (!pauseMs(conf, conf->pollSleepMs))
            return noReply(out, reply);
        busy = reply;
    }
    /* Reached without a record only when the budget allowed no poll at all. */
    if (!busy)
        return noReply(out, NULL);
    if (callback)
        callback(-2);
    busy->error = ELX_REPLY_BUDGET_SPENT;
    if (out)
        *out = busy;
    return busy;
}

elx_reply* send_cmd_and_wait_reply(elx_cmd* cmd, elx_conf* conf, elx_reply** out, elx_callback callback)
{
    /* Refused data, a failed write, silence and an answer other than ACK all end here: no poll is
       sent, the callback is not called, and the record has type 0. It is null only when memory
       runs out. */
    if (send_cmd(cmd, conf) != ELX_ACK) {
        elx_reply* reply = calloc(1, sizeof *reply);
        if (reply)
            reply->error = ELX_REPLY_NOT_ACKNOWLEDGED;
        if (out)
            *out = reply;
        return reply;
    }
    return wait_reply(conf, out, callback);
}

/* Each dropped byte starts a new wait, so a normal end costs one full byte time-out of silence. A
   stop, a failure or a byte of 0x80 or above ends it sooner, and that byte is consumed too. */
void consume_usb_inbuffer(elx_conf* conf)
{
    for (;;) {
        int error = 0;
        int w = waitInput(conf, conf->fd, byteDeadline(conf), &error);
        if (w == WAIT_FAILED)
            dbg(conf, "select error: %d.\r\n", error);
        if (w != WAIT_READY)
            return;
        uint8_t byte;
        ssize_t n;
        do {
            n = read(conf->fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1 || byte >= 0x80)
            return;
    }
}

/* Clears the caller's pointer, so a second call on the same variable does nothing. */
void release_reply(elx_reply** reply)
{
    if (!reply)
        return;
    free(*reply);
    *reply = NULL;
}

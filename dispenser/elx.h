#ifndef DISPENSER_ELX_H
#define DISPENSER_ELX_H

/*
 * elx: the serial link of the ELS10091 card ticket dispenser.
 *
 * Command frame: 12 02 addr cmd data.. 03 L1 L2 04, where L1 L2 carry the two nibbles of the
 * XOR of every byte from the leading 12 through the 03, each as the character 0x30..0x3F.
 * The device answers a command frame with one byte (06 accepts it). The reply is fetched
 * with polls (12 05 [addr]): 10 while the device is busy, else
 * 02 addr cmd c0 c1 c2 data.. 03 l1 l2 04.
 *
 * No threads, no locks: every call blocks on the caller's thread, and one elx_conf must not
 * be used by two threads at once. Every byte is traced to debugFile when debug is set.
 */

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ELX_VERSION 0x30001
/* The command frame buffer holds 1160 bytes: 4 header bytes, data, 4 trailer bytes. */
#define ELX_MAX_CMD_DATA 1152
#define ELX_REPLY_DATA 1024

/* Reply types and the answer byte that accepts a command. */
#define ELX_REPLY_DATA_TYPE 0x02
#define ELX_REPLY_BUSY 0x10
#define ELX_ACK 0x06

/* Reply errors. */
#define ELX_REPLY_OK 0
#define ELX_REPLY_BUDGET_SPENT 1
#define ELX_REPLY_NOT_ACKNOWLEDGED 2

typedef struct elx_conf {
    int pollSleepMs;            /* pause after a busy answer before the next poll */
    int maxPolls;               /* poll budget of wait_reply; below 1 means no poll at all */
    uint8_t address;            /* 0: command frames carry 0x42, polls no address byte */
    struct timeval byteTimeout; /* wait for one input byte */
    int8_t retries;             /* byte waits for the answer byte and each reply byte; below 1 counts as 1 */
    uint8_t debug;              /* trace switch */
    char debugFileName[128];
    FILE* debugFile;            /* never closed by the library */
    const char* path;           /* kept alive by the owner */
    int baud;                   /* termios speed constant */
    int fd;
    /* A descriptor of the owner, -1 for none. Once it is readable the link gives up: at the
       start of a frame (nothing is written), at every byte wait and in the pause between
       polls. A frame already being written is always finished, so the device never sees
       half a frame. */
    int stopFd;
} elx_conf;

typedef struct elx_cmd {
    uint8_t cmd;
    const uint8_t* data;
    int dataLength;
} elx_cmd;

typedef struct elx_reply {
    uint8_t type;
    uint8_t cmd;
    uint8_t addr;
    uint8_t code[3];
    uint8_t data[ELX_REPLY_DATA];
    uint8_t data_len; /* kept in 8 bits: counts above 255 wrap */
    int lrc;          /* (first check character << 8) | second; never verified */
    uint8_t error;
} elx_reply;

typedef void (*elx_callback)(int);

void init_conf(elx_conf* conf, uint8_t debug);
int open_dev(elx_conf* conf);
int close_dev(elx_conf* conf);
/* The byte (0..255); -1 time-out, -2 failed (or stopped) wait, -3 failed read. `out` gets
   the byte or 0xFF, 0xFE, 0xFD respectively. */
int rdch_dev(elx_conf* conf, uint8_t* out);
int wrch_dev(elx_conf* conf, uint8_t c);
/* The answer byte (0x06 ACK); -1 refused data or failed write, -2 no answer. */
int send_cmd(elx_cmd* cmd, elx_conf* conf);
elx_reply* poll_dev(elx_conf* conf, elx_reply** out);
elx_reply* wait_reply(elx_conf* conf, elx_reply** out, elx_callback callback);
elx_reply* send_cmd_and_wait_reply(elx_cmd* cmd, elx_conf* conf, elx_reply** out, elx_callback callback);
void consume_usb_inbuffer(elx_conf* conf);
void release_reply(elx_reply** reply);
char* elx_timefmt(void);
int get_elx_version(void);
void dbg(elx_conf* conf, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif

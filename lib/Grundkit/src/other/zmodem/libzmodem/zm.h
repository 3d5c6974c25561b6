#ifndef LIBZMODEM_ZM_H
#define LIBZMODEM_ZM_H

/* ZMODEM framing: headers and data subpackets over descriptor 0 (read through a
 * zreadline buffer) and standard output (the buffered stream; hex headers go to
 * descriptor 1 in one write). */

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "zreadline.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZPAD '*'
#define ZDLE 030
#define ZDLEE (ZDLE ^ 0100)
#define ZBIN 'A'
#define ZHEX 'B'
#define ZBIN32 'C'

/* Frame types */
#define ZRQINIT 0
#define ZRINIT 1
#define ZSINIT 2
#define ZACK 3
#define ZFILE 4
#define ZSKIP 5
#define ZNAK 6
#define ZABORT 7
#define ZFIN 8
#define ZRPOS 9
#define ZDATA 10
#define ZEOF 11
#define ZFERR 12
#define ZCRC 13
#define ZCHALLENGE 14
#define ZCOMPL 15
#define ZCAN 16
#define ZFREECNT 17
#define ZCOMMAND 18
#define ZSTDERR 19

/* Subpacket ends */
#define ZCRCE 'h'
#define ZCRCG 'i'
#define ZCRCQ 'j'
#define ZCRCW 'k'
#define ZRUB0 'l'
#define ZRUB1 'm'

/* Results of the reading functions */
#define ZM_ERROR (-1)
#define ZM_TIMEOUT (-2)
#define ZM_RCDO (-3)
#define GOTOR 0400
#define GOTCRCE (ZCRCE | GOTOR)
#define GOTCRCG (ZCRCG | GOTOR)
#define GOTCRCQ (ZCRCQ | GOTOR)
#define GOTCRCW (ZCRCW | GOTOR)
#define GOTCAN (GOTOR | 030)

/* Header byte positions: payloads are little-endian, ZP0 lowest, ZF0 highest. */
#define ZF0 3
#define ZF1 2
#define ZF2 1
#define ZF3 0
#define ZP0 0
#define ZP1 1
#define ZP2 2
#define ZP3 3

/* ZRINIT capabilities (ZF0) */
#define CANFDX 0x01
#define CANOVIO 0x02
#define CANBRK 0x04
#define CANCRY 0x08
#define CANLZW 0x10
#define CANFC32 0x20
#define ESCCTL 0x40
#define ESC8 0x80
/* ZSINIT flag (ZF0) */
#define TESCCTL 0x40
/* ZFILE conversion (ZF0) */
#define ZCBIN 1
#define ZCNL 2
#define ZCRESUM 3
/* ZFILE management (ZF1) */
#define ZMSKNOLOC 0x80
#define ZMMASK 0x1f
#define ZMCRC 3
#define ZMAPND 3

#define XON 021
#define XOFF 023
#define CAN 030
#define SOH 1
#define STX 2
#define EOT 4
#define ACK 6
#define NAK 025
#define WANTCRC 'C'
#define WANTG 'G'

extern const char *const frametypes[];
#define FTOFFSET 3
#define FRTYPES 22 /* highest index of frametypes */
extern const char *const Zendnames[];

typedef struct zm_ {
    zreadline_t *zr;
    unsigned char rx_header[4];
    unsigned char tx_header[4];
    int rx_timeout;        /* tenths of a second */
    int nulls_before_data;
    int intro_mode;        /* 0 drop, 1 keep printable, 2 keep all bytes before a header */
    int baudrate;
    int rx_window;
    int zctlesc;           /* escape every control character */
    int use_crc32;         /* binary headers (and the data after them) with CRC-32 */
    int rx_frame_type;
    char escape_table[256];
    int last_sent;
    int data_crc32;        /* the data subpackets now being sent use CRC-32 */
    int rx_frame_kind;     /* 'A', 'B' or 'C' of the last header read */
    int header_seen;       /* a header with a good CRC has been read */
} zm_t;

/* NULL when out of memory. */
zm_t *zm_init(int fd, size_t readnum, size_t bufsize, int no_timeout, int rx_timeout,
              int nulls_before_data, int intro_mode, int baudrate, int zctlesc, int rx_window);
void zm_deinit(zm_t *zm);

int zm_get_zctlesc(zm_t *zm);
void zm_set_zctlesc(zm_t *zm, int zctlesc);
void zm_escape_sequence_update(zm_t *zm);

void zm_set_header_payload(zm_t *zm, uint32_t val);
void zm_set_header_payload_bytes(zm_t *zm, unsigned char b0, unsigned char b1, unsigned char b2,
                                 unsigned char b3);
uint32_t zm_reclaim_send_header(zm_t *zm);
uint32_t zm_reclaim_receive_header(zm_t *zm);

void zm_send_hex_header(zm_t *zm, int type);
void zm_send_binary_header(zm_t *zm, int type);
void zm_send_data(zm_t *zm, const char *buf, size_t length, int frameend);
void zm_send_data32(zm_t *zm, const char *buf, size_t length, int frameend);
void zm_put_escaped_char(zm_t *zm, int c);

/* buf must hold capacity + 1 bytes. */
int zm_receive_data(zm_t *zm, char *buf, int capacity, size_t *received);
int zm_get_header(zm_t *zm, uint32_t *payload);

void zm_ackbibi(zm_t *zm);
void zm_saybibi(zm_t *zm);
int zm_do_crc_check(zm_t *zm, FILE *f, size_t remote_bytes, size_t check_bytes);

#ifdef __cplusplus
}
#endif

#endif

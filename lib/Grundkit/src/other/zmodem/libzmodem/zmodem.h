#ifndef LIBZMODEM_ZMODEM_H
#define LIBZMODEM_ZMODEM_H

/* Entry points of the ZMODEM engine. Both work on descriptors 0 and 1 of the process,
 * which the caller has made the line, and keep process-wide state: one transfer per
 * process at a time. Both return 0 for a complete transfer and 128 otherwise. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* false skips the offered file. */
typedef bool (*zmodem_approver_cb)(const char *filename, uint64_t size, int64_t date, void *udata);
/* Sender: false aborts the transfer. Receiver: the result is not consulted. */
typedef bool (*zmodem_tick_cb)(const char *filename, int64_t bytes_done, int64_t bytes_total,
                               int64_t bytes_per_sec, int minutes_left, int seconds_left,
                               void *udata);
typedef void (*zmodem_complete_cb)(const char *filename, int result, uint64_t size, int64_t date,
                                   void *udata);

/* timeout in seconds; negative waits without limit. min_bps and flags are ignored. */
int zmodem_send(int file_count, const char **file_list, zmodem_tick_cb tick,
                zmodem_complete_cb complete, uint64_t min_bps, uint32_t flags, void *udata,
                int timeout);

/* directory may be NULL (the working directory). */
int zmodem_receive(const char *directory, zmodem_approver_cb approver, zmodem_tick_cb tick,
                   zmodem_complete_cb complete, uint64_t min_bps, uint32_t flags, void *udata,
                   int timeout);

#ifdef __cplusplus
}
#endif

#endif

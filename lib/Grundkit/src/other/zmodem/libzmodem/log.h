#ifndef LIBZMODEM_LOG_H
#define LIBZMODEM_LOG_H

/* The engine's own small logger: lines go to standard error (never standard output,
 * which is the line during a transfer), optionally to a log file as well. */

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZLOG_TRACE, ZLOG_DEBUG, ZLOG_INFO, ZLOG_WARN, ZLOG_ERROR, ZLOG_FATAL };

typedef void (*log_LockFn)(void *udata, int lock);

void log_set_udata(void *udata);
void log_set_lock(log_LockFn fn);
void log_set_fp(FILE *fp);
void log_set_level(int level);
void log_set_quiet(int enable);
void log_set_nodisplay(int enable);

void log_log(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_display(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define log_trace(...) log_log(ZLOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(ZLOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...) log_log(ZLOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...) log_log(ZLOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(ZLOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_log(ZLOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)
#define log_disp(...) log_display(__FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif

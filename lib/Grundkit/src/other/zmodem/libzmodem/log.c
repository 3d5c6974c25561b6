/*
 * Formats the engine's messages and writes them to standard error, to a log file, or to both;
 * log_display uses standard output in place of standard error. The setters fill the single static
 * state L, which starts zeroed: lowest level, standard error on, no file and no lock. Settings
 * last until changed, across transfers too. log_log filters by level and calls the lock hook
 * around its output, while log_display does neither.
 */
#define _GNU_SOURCE
#include "log.h"

#include <stdarg.h>
#include <time.h>

static struct {
    void *udata;
    log_LockFn lock;
    FILE *fp;
    int level;
    int quiet;
    int nodisplay;
} L;

static const char *level_names[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };

void log_set_udata(void *udata) { L.udata = udata; }
void log_set_lock(log_LockFn fn) { L.lock = fn; }
void log_set_fp(FILE *fp) { L.fp = fp; }
void log_set_level(int level) { L.level = level; }
void log_set_quiet(int enable) { L.quiet = enable ? 1 : 0; }
void log_set_nodisplay(int enable) { L.nodisplay = enable ? 1 : 0; }

static const char *level_name(int level)
{
    /* Keeps an unknown level from indexing outside the table; it prints as "?". */
    return (level >= 0 && level <= ZLOG_FATAL) ? level_names[level] : "?";
}

static void write_line(FILE *fp, const char *when, const char *level, const char *file, int line,
                       const char *fmt, va_list args)
{
    fprintf(fp, "%s %-5s %s:%d: ", when, level, file, line);
    vfprintf(fp, fmt, args);
    fprintf(fp, "\n");
    fflush(fp);
}

void log_log(int level, const char *file, int line, const char *fmt, ...)
{
    if (level < L.level)
        return;
    if (L.lock)
        L.lock(L.udata, 1);

    time_t t = time(NULL);
    struct tm lt;
    localtime_r(&t, &lt);
    va_list args;

    if (!L.quiet) {
        char buf[16];
        /* strftime returns the number of characters written, 8 for "14:05:09", or 0 when the text
           does not fit, so the buffer is terminated either way. */
        buf[strftime(buf, sizeof(buf), "%H:%M:%S", &lt)] = '\0';
        va_start(args, fmt);
        write_line(stderr, buf, level_name(level), file, line, fmt, args);
        va_end(args);
    }
    if (L.fp) {
        char buf[32];
        buf[strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt)] = '\0';
        /* vfprintf uses up the argument list, so each destination starts it afresh. */
        va_start(args, fmt);
        write_line(L.fp, buf, level_name(level), file, line, fmt, args);
        va_end(args);
    }

    if (L.lock)
        L.lock(L.udata, 0);
}

/* Writes to standard output, which during a transfer is the line itself. */
void log_display(const char *file, int line, const char *fmt, ...)
{
    va_list args;
    /* This switch silences standard output only; a log file still gets the line. */
    if (!L.nodisplay) {
        va_start(args, fmt);
        vfprintf(stdout, fmt, args);
        va_end(args);
        fprintf(stdout, "\n");
        fflush(stdout);
    }
    if (L.fp) {
        time_t t = time(NULL);
        struct tm lt;
        localtime_r(&t, &lt);
        char buf[32];
        buf[strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt)] = '\0';
        va_start(args, fmt);
        write_line(L.fp, buf, "DISPLAY", file, line, fmt, args);
        va_end(args);
    }
}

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
    return (level >= 0 && level <= ZLOG_FATAL) ? level_names[level] : "?";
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

    if (!L.quiet) {
        char buf[16];
        buf[strftime(buf, sizeof(buf), "%H:%M:%S", &lt)] = '\0';
        fprintf(stderr, "%s %-5s %s:%d: ", buf, level_name(level), file, line);
        va_list args;
        va_start(args, fmt);
        vfprintf(stderr, fmt, args);
        va_end(args);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    if (L.fp) {
        char buf[32];
        buf[strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt)] = '\0';
        fprintf(L.fp, "%s %-5s %s:%d: ", buf, level_name(level), file, line);
        va_list args;
        va_start(args, fmt);
        vfprintf(L.fp, fmt, args);
        va_end(args);
        fprintf(L.fp, "\n");
        fflush(L.fp);
    }

    if (L.lock)
        L.lock(L.udata, 0);
}

/* Writes to standard output, which during a transfer is the line itself. */
void log_display(const char *file, int line, const char *fmt, ...)
{
    if (!L.nodisplay) {
        va_list args;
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
        fprintf(L.fp, "%s %-5s %s:%d: ", buf, "DISPLAY", file, line);
        va_list args;
        va_start(args, fmt);
        vfprintf(L.fp, fmt, args);
        va_end(args);
        fprintf(L.fp, "\n");
        fflush(L.fp);
    }
}

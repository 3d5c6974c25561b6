/*
 * Measures elapsed wall-clock seconds from a single static start time, so a reset by one caller
 * affects all others.
 */
#define _GNU_SOURCE
#include "timing.h"

#include <sys/time.h>

static double start_time;

double timing(int reset, time_t *nowp)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    double now = (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
    if (nowp)
        *nowp = tv.tv_sec;
    if (reset) {
        start_time = now;
        return now;
    }
    return now - start_time;
}

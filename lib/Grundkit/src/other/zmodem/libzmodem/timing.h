#ifndef LIBZMODEM_TIMING_H
#define LIBZMODEM_TIMING_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stopwatch of the process: with reset set, (re)starts it and returns the current time;
 * otherwise returns the seconds since the last reset. nowp, when given, receives the
 * current time in whole seconds. */
double timing(int reset, time_t *nowp);

#ifdef __cplusplus
}
#endif

#endif

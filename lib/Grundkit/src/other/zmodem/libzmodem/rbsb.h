#ifndef LIBZMODEM_RBSB_H
#define LIBZMODEM_RBSB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Line modes: 1 raw (3 adds input flow control), 2 raw with XON/XOFF output flow control,
 * 0 back to the settings found at the start of the transfer. Returns the line speed in
 * bits per second (38400 when the line has none, as a socket). */
int io_mode(int fd, int mode);
int rdchk(int fd);
void sendbrk(int fd);
void from_cu(void);

#ifdef __cplusplus
}
#endif

#endif

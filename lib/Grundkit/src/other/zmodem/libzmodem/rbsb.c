#define _GNU_SOURCE
#include "rbsb.h"
#include "log.h"

#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

/* Settings found on the line when the current transfer first switched it. They are taken
 * afresh by the first switch after a restore, so every transfer gets back its own line's
 * settings, not those of whatever line the process used first. */
static struct termios oldtty;
static int did0;
static int line_differs; /* standard output and standard error are different devices */

static const struct {
    speed_t code;
    int bps;
} speeds[] = {
    { B110, 110 },     { B300, 300 },     { B600, 600 },       { B1200, 1200 },
    { B2400, 2400 },   { B4800, 4800 },   { B9600, 9600 },     { B19200, 19200 },
    { B38400, 38400 }, { B57600, 57600 }, { B115200, 115200 }, { B230400, 230400 },
    { B460800, 460800 },
};

static int getspeed(speed_t code)
{
    for (size_t i = 0; i < sizeof(speeds) / sizeof(speeds[0]); i++)
        if (speeds[i].code == code)
            return speeds[i].bps;
    return 38400;
}

int io_mode(int fd, int mode)
{
    struct termios tty;

    log_debug("mode:%d", mode);
    switch (mode) {
    case 1:
    case 2:
    case 3:
        if (!did0) {
            /* A socket has no settings: nothing is saved and nothing restored. */
            if (tcgetattr(fd, &oldtty) == 0)
                did0 = 1;
            else
                memset(&oldtty, 0, sizeof(oldtty));
        }
        tty = oldtty;
        if (mode == 2) {
            tty.c_iflag = BRKINT | IXON;
            tty.c_oflag = 0;
            tty.c_lflag = 0;
            tty.c_cc[VINTR] = 0xff;
            tty.c_cc[VQUIT] = 0;
        } else {
            tty.c_iflag = IGNBRK;
            if (mode == 3)
                tty.c_iflag |= IXOFF;
            tty.c_oflag = 0;
            tty.c_lflag &= ~(ECHO | ICANON | ISIG);
        }
        tty.c_cflag &= ~(PARENB | CSIZE);
        tty.c_cflag |= CS8;
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 1;
        tcsetattr(fd, TCSADRAIN, &tty);
        return getspeed(cfgetospeed(&tty));
    case 0:
        if (!did0)
            return 0;
        tcdrain(fd);
        tcflush(fd, TCIOFLUSH);
        tcsetattr(fd, TCSADRAIN, &oldtty);
        tcflow(fd, TCOON);
        did0 = 0;
        return getspeed(cfgetospeed(&oldtty));
    default:
        return 0;
    }
}

int rdchk(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

void sendbrk(int fd)
{
    tcsendbreak(fd, 0);
}

void from_cu(void)
{
    struct stat a, b;
    if (fstat(1, &a) == 0 && fstat(2, &b) == 0)
        line_differs = (a.st_rdev != b.st_rdev);
    else
        line_differs = 1;
}

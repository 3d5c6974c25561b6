/*
 * A stand-in for the few libudev calls the dispenser's device discovery makes, loaded with
 * LD_PRELOAD into whole programs on a machine without the USB adapter. Every pseudo-terminal
 * slave (any pty number, so a plug onto a new pty still matches) is served as the tty of an
 * FTDI FT232R adapter: tty -> usb-serial port -> USB interface -> USB device, the last one
 * carrying "manufacturer" "FTDI" and "product" "FT232R USB UART". Any other device number has
 * no udev device (ENODEV).
 *
 * libudev's reference rules hold: a device holds a reference on its context, a parent belongs
 * to its child and goes with it. Misuse (unreferencing an object with no reference left or a
 * parent the caller does not own, a null argument) aborts the program.
 *
 * Under a sanitizer its runtime must come first in LD_PRELOAD.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

struct udev {
    int refs;
};

struct udev_device {
    int refs;
    int level; /* 0 tty, 1 usb-serial port, 2 interface, 3 USB device */
    struct udev* udev;
    struct udev_device* parent;
    struct udev_device* child; /* the owner of a parent; NULL for the device asked for */
};

static void misuse(const char* what)
{
    fprintf(stderr, "udev stand-in: %s\n", what);
    abort();
}

struct udev* udev_new(void)
{
    struct udev* u = calloc(1, sizeof *u);
    if (u == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    u->refs = 1;
    return u;
}

struct udev* udev_ref(struct udev* u)
{
    if (u == NULL || u->refs <= 0)
        misuse("udev_ref of a released context");
    ++u->refs;
    return u;
}

struct udev* udev_unref(struct udev* u)
{
    if (u == NULL)
        return NULL;
    if (u->refs <= 0)
        misuse("udev_unref of a released context");
    if (--u->refs == 0)
        free(u);
    return NULL;
}

/* Pseudo-terminal slaves: the Unix98 pty majors 136 to 143. */
static int isPtySlave(dev_t devnum)
{
    unsigned major = major(devnum);
    return major >= 136 && major <= 143;
}

static void freeChain(struct udev_device* d)
{
    while (d != NULL) {
        struct udev_device* parent = d->parent;
        free(d);
        d = parent;
    }
}

struct udev_device* udev_device_new_from_devnum(struct udev* u, char type, dev_t devnum)
{
    if (u == NULL || u->refs <= 0)
        misuse("udev_device_new_from_devnum without a context");
    if (type != 'c' || !isPtySlave(devnum)) {
        errno = ENODEV;
        return NULL;
    }
    struct udev_device* first = NULL;
    struct udev_device* below = NULL;
    for (int level = 0; level <= 3; ++level) {
        struct udev_device* d = calloc(1, sizeof *d);
        if (d == NULL) {
            freeChain(first);
            errno = ENOMEM;
            return NULL;
        }
        d->level = level;
        d->udev = u;
        d->child = below;
        if (below != NULL)
            below->parent = d;
        else
            first = d;
        below = d;
    }
    first->refs = 1;
    udev_ref(u);
    return first;
}

struct udev_device* udev_device_get_parent(struct udev_device* d)
{
    if (d == NULL)
        misuse("udev_device_get_parent of null");
    return d->parent;
}

struct udev_device* udev_device_ref(struct udev_device* d)
{
    if (d == NULL || d->child != NULL || d->refs <= 0)
        misuse("udev_device_ref of a parent or a released device");
    ++d->refs;
    return d;
}

struct udev_device* udev_device_unref(struct udev_device* d)
{
    if (d == NULL)
        return NULL;
    if (d->child != NULL)
        misuse("udev_device_unref of a parent: it belongs to its child");
    if (d->refs <= 0)
        misuse("udev_device_unref of a released device");
    if (--d->refs == 0) {
        struct udev* u = d->udev;
        freeChain(d);
        udev_unref(u);
    }
    return NULL;
}

const char* udev_device_get_sysattr_value(struct udev_device* d, const char* name)
{
    if (d == NULL || name == NULL)
        misuse("udev_device_get_sysattr_value with a null argument");
    if (d->level == 3) {
        if (strcmp(name, "manufacturer") == 0)
            return "FTDI";
        if (strcmp(name, "product") == 0)
            return "FT232R USB UART";
        if (strcmp(name, "idVendor") == 0)
            return "0403";
        if (strcmp(name, "idProduct") == 0)
            return "6001";
    }
    if (d->level == 2 && strcmp(name, "interface") == 0)
        return "FT232R USB UART";
    errno = ENOENT;
    return NULL;
}

#ifndef LIBZMODEM_LRZ_H
#define LIBZMODEM_LRZ_H

/* Parts of the receiver that work on outside bytes without touching the line, exposed
 * for tests and fuzzing. */

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rz_file_info {
    const char *name;   /* the received name (inside the parsed block) */
    char *local_path;   /* malloc'ed: directory and name */
    long size;          /* 2000000000 when none was announced */
    time_t modtime;     /* 0 when none */
    mode_t mode;        /* 0 when none */
    int has_info;
    int binary;
};

/* Parses the information subpacket of a ZFILE: the name, a NUL, and optionally
 * "size mtime(octal) mode(octal) ...". block must hold len + 1 bytes; it is changed in
 * place (terminated, and the name rewritten when no information follows it).
 * Returns 0, or -1 when out of memory. Release with rz_file_info_free. */
int rz_parse_file_info(const char *directory, char *block, size_t len, int zconv,
                       struct rz_file_info *out);
void rz_file_info_free(struct rz_file_info *info);

/* Non-zero when a received name must not be written: an absolute name, a ".."
 * component, a local path containing "../", or a path beginning with '.' that names an
 * existing file. */
int rz_path_refused(const char *name, const char *local_path);

#ifdef __cplusplus
}
#endif

#endif

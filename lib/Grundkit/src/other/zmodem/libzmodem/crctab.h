#ifndef LIBZMODEM_CRCTAB_H
#define LIBZMODEM_CRCTAB_H

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned short crctab[256];
extern const unsigned long cr3tab[256];

/* CRC-16 with the byte shifted in at the low end: a CRC over some data is finished by
 * feeding two zero bytes after it, and a block followed by its own CRC comes out 0. */
static inline unsigned short updcrc(unsigned int cp, unsigned int crc)
{
    return (unsigned short)(crctab[(crc >> 8) & 0xff] ^ ((crc << 8) & 0xffff) ^ (cp & 0xff));
}

/* One step of the table-driven reflected CRC-32. */
static inline unsigned long UPDC32(unsigned int b, unsigned long crc)
{
    return (cr3tab[(crc ^ b) & 0xff] ^ ((crc & 0xffffffffUL) >> 8)) & 0xffffffffUL;
}

#ifdef __cplusplus
}
#endif

#endif

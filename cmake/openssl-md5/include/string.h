/* The C library calls OpenSSL's digest code makes, for a freestanding image (the image's runtime
   supplies them). */
#ifndef EFI_OPENSSL_SHIM_STRING_H
#define EFI_OPENSSL_SHIM_STRING_H
#include <stddef.h>
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
#endif

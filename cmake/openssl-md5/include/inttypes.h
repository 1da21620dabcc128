/* The fixed-width types come from the compiler's own freestanding stdint.h. */
#ifndef EFI_OPENSSL_SHIM_INTTYPES_H
#define EFI_OPENSSL_SHIM_INTTYPES_H
#include <stdint.h>
#endif

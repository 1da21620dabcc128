/* Nothing of stdlib is used by the digest code; the include only has to resolve. */
#ifndef EFI_OPENSSL_SHIM_STDLIB_H
#define EFI_OPENSSL_SHIM_STDLIB_H
#include <stddef.h>
#endif

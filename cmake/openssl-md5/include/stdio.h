/* Nothing of stdio is used by the digest code; the include only has to resolve. */
#ifndef EFI_OPENSSL_SHIM_STDIO_H
#define EFI_OPENSSL_SHIM_STDIO_H
#include <stddef.h>
#endif

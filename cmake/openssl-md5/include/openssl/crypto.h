/* The one libcrypto service the digest code calls: wiping its block buffer. */
#ifndef EFI_OPENSSL_SHIM_CRYPTO_H
#define EFI_OPENSSL_SHIM_CRYPTO_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void OPENSSL_cleanse(void *Pointer, size_t Length);
#ifdef __cplusplus
}
#endif
#endif

/* Build configuration for the digest sources in a UEFI image (what OpenSSL's Configure would generate,
   reduced to what the MD5 code reads): the 3.0 API, no assembler, no threads. */
#ifndef EFI_OPENSSL_SHIM_CONFIGURATION_H
#define EFI_OPENSSL_SHIM_CONFIGURATION_H
#define OPENSSL_CONFIGURED_API 30000
#ifndef OPENSSL_NO_ASM
#define OPENSSL_NO_ASM
#endif
#endif

/* Version of the OpenSSL sources the image's MD5 is compiled from (pinned in cmake/OpenSslMd5.cmake). */
#ifndef EFI_OPENSSL_SHIM_OPENSSLV_H
#define EFI_OPENSSL_SHIM_OPENSSLV_H
#define OPENSSL_VERSION_MAJOR 3
#define OPENSSL_VERSION_MINOR 0
#define OPENSSL_VERSION_PATCH 22
#define OPENSSL_VERSION_NUMBER 0x30000160L
#endif

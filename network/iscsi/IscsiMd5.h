// MD5 for CHAP responses (RFC 1994: MD5 of identifier, secret and challenge), computed by OpenSSL's
// digest: libcrypto's EVP calls in the host image, OpenSSL's own MD5 sources compiled into the aarch64
// image. Nothing else in the driver knows which one it got.
#pragma once
#include "../../uefi/Uefi.h"

inline constexpr UINTN ISCSI_MD5_DIGEST_SIZE = 16;

// Opaque to callers; large enough for either implementation's state, so it can live on the stack or
// inside a session record without an allocation of its own.
struct ISCSI_MD5_CONTEXT {
  alignas(8) UINT8 Opaque[128];
};

// Starts a digest in Context. EFI_INVALID_PARAMETER for a null Context; EFI_OUT_OF_RESOURCES or
// EFI_DEVICE_ERROR when the library refuses. A context that started must be ended by IscsiMd5Final
// (on every path, also when the caller gives up), which releases whatever the library holds.
EFI_STATUS IscsiMd5Init(ISCSI_MD5_CONTEXT *Context);

// Adds Length bytes at Data (Data may be null only when Length is 0). EFI_INVALID_PARAMETER for a null
// or never-started Context; EFI_DEVICE_ERROR when the library fails (the context must still be ended).
EFI_STATUS IscsiMd5Update(ISCSI_MD5_CONTEXT *Context, const VOID *Data, UINTN Length);

// Writes the 16-byte digest to Digest (may be null to abandon the digest) and ends the context; the
// context may be started again afterwards. EFI_INVALID_PARAMETER for a null or never-started Context;
// EFI_DEVICE_ERROR when the library fails (the context is ended anyway and Digest is zeroed).
EFI_STATUS IscsiMd5Final(ISCSI_MD5_CONTEXT *Context, UINT8 *Digest);

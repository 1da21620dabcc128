// MD5 of the aarch64 image: OpenSSL's own MD5 sources, compiled for the image (cmake/OpenSslMd5.cmake).
// The digest state lives inside the caller's opaque record; nothing is allocated.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_Init/Update/Final are the 3.0 low-level calls; EVP is not linked here
#include <openssl/crypto.h>          // OPENSSL_cleanse
#include <openssl/md5.h>

#include "network/iscsi/IscsiMd5.h"

namespace {

constexpr UINT32 kStarted = 0x4D44354DU;  // marks a context Init has set up

struct ImageState {
  UINT32 Magic;
  MD5_CTX Digest;
};
static_assert(sizeof(ImageState) <= sizeof(ISCSI_MD5_CONTEXT::Opaque));
static_assert(MD5_DIGEST_LENGTH == ISCSI_MD5_DIGEST_SIZE);

ImageState *StateOf(ISCSI_MD5_CONTEXT *Context) { return reinterpret_cast<ImageState *>(Context->Opaque); }

void Wipe(ISCSI_MD5_CONTEXT *Context) { OPENSSL_cleanse(Context, sizeof *Context); }

}  // namespace

EFI_STATUS IscsiMd5Init(ISCSI_MD5_CONTEXT *Context) {
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  Wipe(Context);
  ImageState *State = StateOf(Context);
  if (MD5_Init(&State->Digest) != 1) return EFI_DEVICE_ERROR;
  State->Magic = kStarted;
  return EFI_SUCCESS;
}

EFI_STATUS IscsiMd5Update(ISCSI_MD5_CONTEXT *Context, const VOID *Data, UINTN Length) {
  if (Context == nullptr || StateOf(Context)->Magic != kStarted) return EFI_INVALID_PARAMETER;
  if (Length == 0) return EFI_SUCCESS;
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  return MD5_Update(&StateOf(Context)->Digest, Data, Length) == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS IscsiMd5Final(ISCSI_MD5_CONTEXT *Context, UINT8 *Digest) {
  if (Context == nullptr || StateOf(Context)->Magic != kStarted) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 Out[ISCSI_MD5_DIGEST_SIZE];
  if (MD5_Final(Out, &StateOf(Context)->Digest) != 1) Status = EFI_DEVICE_ERROR;
  if (Digest != nullptr) {
    for (UINTN I = 0; I < ISCSI_MD5_DIGEST_SIZE; ++I) Digest[I] = Status == EFI_SUCCESS ? Out[I] : 0;
  }
  OPENSSL_cleanse(Out, sizeof Out);
  Wipe(Context);
  return Status;
}

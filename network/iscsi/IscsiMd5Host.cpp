// MD5 of the host image: libcrypto's EVP digest. Hosted code (OpenSSL's headers need the C library);
// the EVP context is libcrypto's own allocation, held in the caller's opaque record until Final.
#include <openssl/evp.h>

#include <cstring>

#include "network/iscsi/IscsiMd5.h"

namespace {

// Init stores this mark only once libcrypto has accepted the digest, and Update and Final refuse a
// record without it. Final clears it with the rest, so a second Final returns
// EFI_INVALID_PARAMETER instead of freeing the EVP context twice.
constexpr UINT64 kStarted = 0x4845'564D'4435'4D44ULL;  // marks a context Init has set up

struct HostState {
  UINT64 Magic;
  EVP_MD_CTX *Digest;
};
static_assert(sizeof(HostState) <= sizeof(ISCSI_MD5_CONTEXT::Opaque));

HostState *StateOf(ISCSI_MD5_CONTEXT *Context) { return reinterpret_cast<HostState *>(Context->Opaque); }

}  // namespace

EFI_STATUS IscsiMd5Init(ISCSI_MD5_CONTEXT *Context) {
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  HostState *State = StateOf(Context);
  // Clearing first leaves Magic zero when a later step fails, so a context whose Init failed is
  // refused by Update and needs no Final. A pointer already held here is dropped, not freed, hence
  // a running digest must be ended before it is started again.
  std::memset(Context, 0, sizeof *Context);
  EVP_MD_CTX *Digest = EVP_MD_CTX_new();
  if (Digest == nullptr) return EFI_OUT_OF_RESOURCES;
  if (EVP_DigestInit_ex(Digest, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(Digest);
    return EFI_DEVICE_ERROR;
  }
  State->Digest = Digest;
  State->Magic = kStarted;
  return EFI_SUCCESS;
}

EFI_STATUS IscsiMd5Update(ISCSI_MD5_CONTEXT *Context, const VOID *Data, UINTN Length) {
  if (Context == nullptr || StateOf(Context)->Magic != kStarted) return EFI_INVALID_PARAMETER;
  if (Length == 0) return EFI_SUCCESS;
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  return EVP_DigestUpdate(StateOf(Context)->Digest, Data, Length) == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS IscsiMd5Final(ISCSI_MD5_CONTEXT *Context, UINT8 *Digest) {
  if (Context == nullptr || StateOf(Context)->Magic != kStarted) return EFI_INVALID_PARAMETER;
  HostState *State = StateOf(Context);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Digest != nullptr) {
    // Sized for libcrypto's largest digest; only 16 bytes are passed on, so the caller's buffer
    // needs no more.
    unsigned char Out[EVP_MAX_MD_SIZE];
    unsigned int Size = 0;
    if (EVP_DigestFinal_ex(State->Digest, Out, &Size) == 1 && Size == ISCSI_MD5_DIGEST_SIZE) {
      std::memcpy(Digest, Out, ISCSI_MD5_DIGEST_SIZE);
    } else {
      std::memset(Digest, 0, ISCSI_MD5_DIGEST_SIZE);
      Status = EFI_DEVICE_ERROR;
    }
    OPENSSL_cleanse(Out, sizeof Out);
  }
  // Reached with a null Digest and after a failed final too, so ending always releases libcrypto's
  // allocation.
  EVP_MD_CTX_free(State->Digest);
  std::memset(Context, 0, sizeof *Context);
  return Status;
}

// libFuzzer target for the package-list files drvcfg -i reads: the walker must refuse every file whose
// lengths or device-path nodes do not hold together, and must only hand out paths that lie whole inside
// the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/commands/driver1/PackageListFile.h"

namespace {

struct Bounds {
  const UINT8 *Start;
  size_t Size;
  size_t Visits;
};

EFI_STATUS Check(const EFI_HII_PACKAGE_LIST_HEADER *List, const EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Context) {
  auto *B = static_cast<Bounds *>(Context);
  auto *ListBytes = reinterpret_cast<const UINT8 *>(List);
  auto *Node = reinterpret_cast<const UINT8 *>(Path);
  if (ListBytes < B->Start || Node < ListBytes || Node >= B->Start + B->Size) std::abort();
  UINT32 ListLength = 0;
  std::memcpy(&ListLength, ListBytes + 16, 4);
  if (ListBytes + ListLength > B->Start + B->Size) std::abort();
  // Walk the path as a consumer would: every node must lie inside the list.
  for (;;) {
    if (Node + 4 > ListBytes + ListLength) std::abort();
    size_t Length = Node[2] | (Node[3] << 8);
    if (Length < 4 || Node + Length > ListBytes + ListLength) std::abort();
    if (Node[0] == 0x7F && Node[1] == 0xFF) break;
    Node += Length;
  }
  ++B->Visits;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // A copy of exactly Size bytes, so a read past the end is caught.
  std::vector<UINT8> Copy(Data, Data + Size);
  Bounds B = {Copy.data(), Size, 0};
  EFI_STATUS Checked = WalkPackageListFile(Copy.data(), Size, nullptr, nullptr);
  EFI_STATUS Walked = WalkPackageListFile(Copy.data(), Size, Check, &B);
  if (Checked != Walked) std::abort();
  if (EFI_ERROR(Checked) && B.Visits != 0) std::abort();  // a refused file visits nothing
  return 0;
}

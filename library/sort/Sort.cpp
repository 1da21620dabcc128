#include "Sort.h"

#include "../devicepath/DevicePath.h"
#include "../memory/Memory.h"
#include "../runtime/ImageGlobals.h"
#include "../strings/Strings.h"
#include "../../uefi/Protocol/UnicodeCollation.h"

static VOID SwapElements(UINT8 *A, UINT8 *B, UINTN Size, VOID *SwapBuffer) {
  MemoryCopy(SwapBuffer, A, Size);
  MemoryCopy(A, B, Size);
  MemoryCopy(B, SwapBuffer, Size);
}

// Lomuto partition with the last element as pivot; ties go to the left part. The smaller part is sorted
// by recursion and the larger one by the loop, so the depth stays within log2(Count) even on sorted
// input (directory listings), where recursing on one fixed side would go Count levels deep.
VOID QuickSortElements(VOID *Base, UINTN Count, UINTN ElementSize, SORT_COMPARE Compare, VOID *SwapBuffer) {
  if (ElementSize == 0 || SwapBuffer == nullptr) return;
  auto *First = static_cast<UINT8 *>(Base);
  while (Count >= 2) {
    UINT8 *Pivot = First + (Count - 1) * ElementSize;
    UINTN Store = 0;
    for (UINTN Index = 0; Index < Count - 1; ++Index) {
      UINT8 *Element = First + Index * ElementSize;
      if (Compare(Element, Pivot) <= 0) {
        SwapElements(First + Store * ElementSize, Element, ElementSize, SwapBuffer);
        ++Store;
      }
    }
    SwapElements(Pivot, First + Store * ElementSize, ElementSize, SwapBuffer);
    UINTN LeftCount = Store;
    UINTN RightCount = Count - Store - 1;
    UINT8 *Right = First + (Store + 1) * ElementSize;
    if (LeftCount <= RightCount) {
      if (LeftCount >= 2) QuickSortElements(First, LeftCount, ElementSize, Compare, SwapBuffer);
      First = Right;
      Count = RightCount;
    } else {
      if (RightCount >= 2) QuickSortElements(Right, RightCount, ElementSize, Compare, SwapBuffer);
      Count = LeftCount;
    }
  }
}

// Bottom-up: runs of Width merged pairwise between Base and Scratch, so no recursion at all.
VOID MergeSortElements(VOID *Base, UINTN Count, UINTN ElementSize, SORT_COMPARE Compare, VOID *Scratch) {
  if (ElementSize == 0 || Scratch == nullptr || Count < 2) return;
  auto *From = static_cast<UINT8 *>(Base);
  auto *To = static_cast<UINT8 *>(Scratch);
  for (UINTN Width = 1; Width < Count; Width *= 2) {
    for (UINTN Start = 0; Start < Count; Start += 2 * Width) {
      UINTN Middle = Start + Width < Count ? Start + Width : Count;
      UINTN End = Middle + Width < Count ? Middle + Width : Count;
      UINTN Left = Start, Right = Middle, Out = Start;
      while (Left < Middle && Right < End) {
        // Ties take the left run: that keeps the sort stable.
        if (Compare(From + Right * ElementSize, From + Left * ElementSize) < 0) {
          MemoryCopy(To + Out++ * ElementSize, From + Right++ * ElementSize, ElementSize);
        } else {
          MemoryCopy(To + Out++ * ElementSize, From + Left++ * ElementSize, ElementSize);
        }
      }
      if (Left < Middle) MemoryCopy(To + Out * ElementSize, From + Left * ElementSize, (Middle - Left) * ElementSize);
      Out += Middle - Left;
      if (Right < End) MemoryCopy(To + Out * ElementSize, From + Right * ElementSize, (End - Right) * ElementSize);
    }
    UINT8 *Swap = From;
    From = To;
    To = Swap;
  }
  if (From != Base) MemoryCopy(Base, From, Count * ElementSize);
}

VOID SortDevicePathList(EFI_DEVICE_PATH_PROTOCOL **Paths, UINTN Count) {
  VOID *SwapBuffer = PoolAllocZeroed(sizeof(EFI_DEVICE_PATH_PROTOCOL *));
  if (SwapBuffer == nullptr) return;
  QuickSortElements(Paths, Count, sizeof(EFI_DEVICE_PATH_PROTOCOL *), CompareDevicePathsByText, SwapBuffer);
  PoolRelease(SwapBuffer);
}

static EFI_UNICODE_COLLATION2_PROTOCOL *gCollation = nullptr;

VOID SortForgetProtocols() { gCollation = nullptr; }

// The first collation instance, kept once found.
static EFI_UNICODE_COLLATION2_PROTOCOL *Collation() {
  if (gCollation == nullptr) {
    VOID *Interface = nullptr;
    if (gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
      gCollation = static_cast<EFI_UNICODE_COLLATION2_PROTOCOL *>(Interface);
    }
  }
  return gCollation;
}

// Without a collation protocol: a-z folded to A-Z, every other character compared by value.
static INTN CompareLatinNoCase(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && UpcaseLatinChar(*A) == UpcaseLatinChar(*B)) {
    ++A;
    ++B;
  }
  return static_cast<INTN>(UpcaseLatinChar(*A)) - static_cast<INTN>(UpcaseLatinChar(*B));
}

static INTN CompareTexts(CHAR16 *A, CHAR16 *B) {
  EFI_UNICODE_COLLATION2_PROTOCOL *Protocol = Collation();
  if (Protocol == nullptr) return CompareLatinNoCase(A, B);
  return Protocol->StriColl(Protocol, A, B);
}

INTN CompareStringsNoCase(const VOID *A, const VOID *B) {
  return CompareTexts(*static_cast<CHAR16 *const *>(A), *static_cast<CHAR16 *const *>(B));
}

INTN CompareDevicePathsByText(const VOID *A, const VOID *B) {
  auto *PathA = *static_cast<EFI_DEVICE_PATH_PROTOCOL *const *>(A);
  auto *PathB = *static_cast<EFI_DEVICE_PATH_PROTOCOL *const *>(B);
  if (PathA == nullptr) return PathB == nullptr ? 0 : -1;
  if (PathB == nullptr) return 1;
  CHAR16 *TextA = DevicePathAsText(PathA, FALSE, FALSE);
  CHAR16 *TextB = DevicePathAsText(PathB, FALSE, FALSE);
  INTN Result;
  if (TextA == nullptr) {
    Result = -1;
  } else if (TextB == nullptr) {
    Result = 1;
  } else {
    Result = CompareTexts(TextA, TextB);
  }
  PoolRelease(TextA);
  PoolRelease(TextB);
  return Result;
}

// Generic in-place quick sort over arrays of fixed-size elements, and the compare callbacks that order
// names and device paths case-insensitively through the firmware's Unicode collation protocol.
#pragma once
#include "../../uefi/Uefi.h"

// Receives pointers to two array elements (for arrays of pointers: pointers to the pointers). Negative
// when A sorts first, 0 when equal, positive when B sorts first.
typedef INTN (*SORT_COMPARE)(const VOID *A, const VOID *B);

// Sorts Count elements of ElementSize bytes at Base (not stable). SwapBuffer is caller memory of one
// element. Stack use is logarithmic in Count whatever the input order.
VOID QuickSortElements(VOID *Base, UINTN Count, UINTN ElementSize, SORT_COMPARE Compare, VOID *SwapBuffer);
// Sorts Count elements of ElementSize bytes at Base, keeping equal elements in their order. Scratch is
// caller memory of Count elements. Count log Count compares whatever the input order.
VOID MergeSortElements(VOID *Base, UINTN Count, UINTN ElementSize, SORT_COMPARE Compare, VOID *Scratch);
// Sorts an array of device-path pointers with CompareDevicePathsByText; null entries come first. Leaves
// the array as it was when no swap buffer can be allocated.
VOID SortDevicePathList(EFI_DEVICE_PATH_PROTOCOL **Paths, UINTN Count);
// A and B point to CHAR16 string pointers. Case-insensitive: the collation protocol's StriColl, or a
// Latin case-folding compare when the image has no collation protocol.
INTN CompareStringsNoCase(const VOID *A, const VOID *B);
// A and B point to device-path pointers. A null path sorts first; otherwise the full texts of the two
// paths are compared as CompareStringsNoCase does (a path without text sorts first).
INTN CompareDevicePathsByText(const VOID *A, const VOID *B);

// Drops the collation protocol located so far, for host tests that boot a new platform in one process.
VOID SortForgetProtocols();

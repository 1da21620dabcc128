// String routines every image carries: plain length/compare/search for UCS-2 and 8-bit text, the checked
// copy and append family (the only way text goes into fixed buffers), text-to-number conversions with
// overflow detection, hexadecimal helpers, shell-path clean-up and 64-bit arithmetic helpers.
//
// Lengths and capacities count characters, never bytes, unless a name ends in ByteSize. A capacity
// (DestMax) counts the terminator. Only the duplicates allocate (pool, the caller frees); in-place
// routines return their pointer.
#pragma once
#include "../../uefi/Uefi.h"

// Largest capacity and length limit the checked routines accept, and the longest text the number
// conversions read.
inline constexpr UINTN SAFE_STRING_MAX = 1000000;

// Plain routines: no checks beyond those stated.
UINTN WideLength(const CHAR16 *String);
// (length + 1) x 2.
UINTN WideByteSize(const CHAR16 *String);
UINTN AsciiLength(const CHAR8 *String);
UINTN AsciiByteSize(const CHAR8 *String);
// 0 for a null string or a Maximum of 0; Maximum when no terminator lies within it; else the length.
UINTN WideLengthBounded(const CHAR16 *String, UINTN Maximum);
UINTN AsciiLengthBounded(const CHAR8 *String, UINTN Maximum);
// First minus second of the first differing characters (as unsigned values); 0 when equal.
INTN WideCompare(const CHAR16 *First, const CHAR16 *Second);
// The same over at most Length characters; 0 when Length is 0.
INTN WideCompareN(const CHAR16 *First, const CHAR16 *Second, UINTN Length);
INTN AsciiCompareN(const CHAR8 *First, const CHAR8 *Second, UINTN Length);
// First occurrence of Needle; Haystack itself for an empty Needle; null when absent.
CHAR16 *WideFind(const CHAR16 *Haystack, const CHAR16 *Needle);

// Pool copy of Text; null for a null Text or when out of memory.
CHAR16 *WideDuplicate(const CHAR16 *Text);
// Pool copy of the first Length characters of Text (which must hold that many), terminated; null for a
// null Text or when out of memory.
CHAR16 *WideDuplicateN(const CHAR16 *Text, UINTN Length);
// Pool string of the first Count characters of Text followed by Suffix; null when out of memory.
CHAR16 *WideJoin(const CHAR16 *Text, UINTN Count, const CHAR16 *Suffix);
// TRUE for "." and "..".
BOOLEAN IsDotName(const CHAR16 *Name);
// A blank is a space or a tab.
BOOLEAN IsBlank(CHAR16 Char);

BOOLEAN CharIsHexDigit(CHAR16 Char);
// Folds a-z only; no other alphabet.
CHAR16 UpcaseLatinChar(CHAR16 Char);
// The caller has checked the character with CharIsHexDigit.
UINTN HexDigitCharValue(CHAR16 Char);

// Cuts the last item off a shell path in place (the separator stays). TRUE when something was cut.
BOOLEAN PathTrimLastItem(CHAR16 *Path);
// Slashes to backslashes, doubled backslashes, "\." and "\.." items resolved, in place. Returns Path.
CHAR16 *PathNormalize(CHAR16 *Path);

// Checked routines. On success the destination is terminated; on failure nothing is written.
// EFI_INVALID_PARAMETER: null pointer, DestMax 0 or over SAFE_STRING_MAX, Length over SAFE_STRING_MAX.
// EFI_BAD_BUFFER_SIZE (append forms): Destination holds no terminator within DestMax.
// EFI_BUFFER_TOO_SMALL: the text and its terminator do not fit.
// EFI_ACCESS_DENIED: the source text overlaps the destination buffer.
EFI_STATUS WideCopyChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
EFI_STATUS WideCopyNChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
EFI_STATUS WideAppendChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
EFI_STATUS WideAppendNChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
// 8-bit characters are widened without translation.
EFI_STATUS AsciiToWideChecked(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);

// Length hexadecimal characters (even, need not be terminated) into Length / 2 bytes, high nibble first.
// EFI_UNSUPPORTED for a non-hex character; all are checked before anything is written.
EFI_STATUS WideHexToBytesChecked(const CHAR16 *String, UINTN Length, UINT8 *Buffer, UINTN MaxBufferSize);
// Skips blanks, tabs and leading zeros, reads decimal digits. EndPointer gets the first character that
// is not a digit. On overflow Data is all ones, EndPointer is at the offending digit, EFI_UNSUPPORTED.
EFI_STATUS WideDecimalToUintnChecked(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
// Skips blanks, tabs and leading zeros, then an optional x after a zero. Stops at the first non-hex
// character. On overflow Data is all ones and the result is EFI_UNSUPPORTED.
EFI_STATUS WideHexToUintnChecked(const CHAR16 *String, UINT64 *Data);
// The value of WideHexToUintnChecked without its status (0 when the text could not be read).
UINT64 WideHexToUintn(const CHAR16 *String);
// Sizes in UCS-2 characters. TRUE when [A, A + SizeA) and [B, B + SizeB) do not overlap.
BOOLEAN WideRangesDisjoint(const CHAR16 *BufferA, UINTN SizeA, const CHAR16 *BufferB, UINTN SizeB);

// 64-bit arithmetic. Division by zero yields a quotient of 0 (and the dividend as the remainder).
UINT64 Divide64By64(UINT64 Dividend, UINT64 Divisor);
UINT64 Divide64By32(UINT64 Dividend, UINT32 Divisor);
UINT64 Divide64By32Rem(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
// Low 64 bits of the product.
UINT64 Multiply64By32(UINT64 Multiplicand, UINT32 Multiplier);
// Logical shifts; Count is taken modulo 64.
UINT64 ShiftLeft64(UINT64 Value, UINTN Count);
UINT64 ShiftRight64(UINT64 Value, UINTN Count);
UINT32 ReverseBytes32(UINT32 Value);

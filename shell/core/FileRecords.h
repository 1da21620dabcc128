// The shell's own file records. Each implements EFI_FILE_PROTOCOL (revision 0x10000: the ten
// original members; the revision-2 members are null), so commands use them like real files through the
// shell protocol's file members:
//   - the standard streams and the NUL device (static, never freed);
//   - memory files (pipes, help text), UCS-2 (starting with a 0xFEFF mark) or 8-bit;
//   - variable files: a shell variable seen as a file (redirection to and from variables);
//   - wrapped files: an 8-bit file seen as UCS-2 text (ASCII redirection and pipes).
// A made record is freed by its own Close (or Delete).
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/Shell.h"

inline constexpr UINT64 SHELL_FILE_RECORD_REVISION = 0x10000;

extern EFI_FILE_PROTOCOL StdInFileObject;   // Read: the line editor
extern EFI_FILE_PROTOCOL StdOutFileObject;  // Write: the system table's ConOut
extern EFI_FILE_PROTOCOL StdErrFileObject;  // Write: the system table's StdErr
extern EFI_FILE_PROTOCOL NulFileObject;     // reads nothing, swallows writes

struct MEMORY_FILE {
  EFI_FILE_PROTOCOL Interface;
  VOID *Buffer;       // pool
  UINT64 Position;    // bytes
  UINT64 BufferSize;  // bytes allocated
  BOOLEAN Unicode;
  UINT64 FileSize;  // bytes held
};

struct ENV_VAR_FILE {
  EFI_FILE_PROTOCOL Interface;
  UINT32 Attributes;  // what appends are written with (volatility taken at creation)
  UINT64 Position;    // bytes delivered by Read, mark included
  CHAR16 Name[1];     // the variable's name, inline
};

struct WRAPPED_FILE {
  EFI_FILE_PROTOCOL Interface;
  BOOLEAN Unicode;           // always FALSE as made
  EFI_FILE_PROTOCOL *Inner;  // the 8-bit file
  BOOLEAN MarkGiven;         // the 0xFEFF mark was read since the last SetPosition
};

// Null when out of memory.
MEMORY_FILE *CreateMemoryFile(BOOLEAN Unicode);
// Null for a null name or when the variable's volatility cannot be learnt (absent counts as volatile).
ENV_VAR_FILE *CreateEnvVarFile(const CHAR16 *Name);
// Null when out of memory. Closing the wrapper closes Inner.
WRAPPED_FILE *WrapFileForShell(EFI_FILE_PROTOCOL *Inner);

// Writes the two bytes of 0xFEFF through the shell protocol's WriteFile.
EFI_STATUS WriteUnicodeMark(SHELL_FILE_HANDLE Handle);
// Success when the named file begins with 0xFEFF, EFI_BUFFER_TOO_SMALL when it does not (or its first
// two bytes cannot be read), the open error otherwise.
EFI_STATUS StartsWithUnicodeMark(const CHAR16 *FileName);
// Zeroes the header's CRC32, computes it over HeaderSize bytes with the boot service and stores it.
VOID RefreshTableCrc(EFI_TABLE_HEADER *Header);

// The standard streams' writers, also used by the dispatcher.
EFI_STATUS WriteStdOutFile(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
EFI_STATUS WriteStdErrFile(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);

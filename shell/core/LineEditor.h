// The interactive line editor behind the standard-input record: insert and overwrite, cursor movement
// across wrapped rows, history recall (Up/Down, F7 listing), TAB file-name completion and scrolling
// back through the console logger's history (Page Up/Down).
//
// History lives in gShellSession.History (at most SHELL_HISTORY_MAX lines, oldest first).
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimpleFileSystem.h"

inline constexpr UINTN SHELL_HISTORY_MAX = 32;

// Reads one edited line into Buffer (UCS-2, terminated). *BufferSize is the buffer's size in bytes on
// entry and the line's size (characters x 2, terminator not counted) on return. Below 4 bytes:
// EFI_BUFFER_TOO_SMALL with *BufferSize 4. A console read error empties the line and is returned.
EFI_STATUS ReadStdInLine(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

// Frees every history line (at exit).
VOID FreeCommandHistory();

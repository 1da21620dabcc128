// The console logger: the text output the shell puts in front of the firmware's console. It passes
// everything on and keeps the text and colours of the last screens, so the line editor can scroll back;
// it also refuses output under -noconsoleout, holds it after Ctrl-S and breaks it into pages on request.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimpleText.h"

inline constexpr UINT64 SCREEN_LOG_SIGNATURE = 0x44506F63;  // "coPD"

struct SCREEN_LOG {
  UINT64 Signature;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL TextOut;  // Mode is the real console's record
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *PriorTextOut;
  EFI_HANDLE PriorTextOutHandle;
  UINTN ScreensKept;
  CHAR16 *Text;    // ScreensKept x Rows rows of Columns + 2 characters; 0 = never written
  UINTN TextSize;  // bytes
  UINTN FirstRow;  // history row at the top of the live screen
  UINTN ShownRow;  // history row at the top of the screen now (differs while scrolled back)
  UINTN Rows, Columns;
  INT32 *Attrs;                         // ScreensKept x Rows rows of Columns attributes
  UINTN AttrsSize;                      // bytes
  SIMPLE_TEXT_OUTPUT_MODE HistoryMode;  // the cursor as the history sees it (row is a history row)
  BOOLEAN Enabled;                      // FALSE after a page-break Quit: output then fails until the next prompt
  UINTN RowCounter;                     // rows written since the last page-break prompt
};
static_assert(sizeof(SCREEN_LOG) == 216);

// Builds a logger in front of Prior (installed under PriorHandle) keeping ScreensKept screens. Null when
// out of memory. The caller installs &Log->TextOut and frees with FreeScreenLog.
SCREEN_LOG *MakeScreenLog(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Prior, EFI_HANDLE PriorHandle, UINTN ScreensKept);
// Frees both histories and the record (null ignored).
VOID FreeScreenLog(SCREEN_LOG *Log);

// Reallocates both histories, zeroed, for the console's current mode; takes the real console's mode
// record as the history mode. EFI_OUT_OF_RESOURCES leaves both freed.
EFI_STATUS ScreenLogResetBuffers(SCREEN_LOG *Log);
// Redraws the real screen from history row ShownRow.
EFI_STATUS ScreenLogRedraw(SCREEN_LOG *Log);
// Records Text as the real console shows it.
VOID AppendToScreenHistory(const CHAR16 *Text, SCREEN_LOG *Log);

// Line-editor scroll-back: Page Up (Back TRUE) or Page Down by up to half a screen; nothing when there
// is nowhere to go.
VOID ScreenLogScroll(SCREEN_LOG *Log, BOOLEAN Back);
// Back to the live screen after scrolling (nothing when not scrolled).
VOID ScreenLogShowLive(SCREEN_LOG *Log);
// The prompt loop's reset before every command line: output enabled, no rows counted.
VOID ScreenLogNewCommand(SCREEN_LOG *Log);

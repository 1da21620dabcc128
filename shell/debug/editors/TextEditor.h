// "edit": the full-screen text editor.
#pragma once
#include "shell/library/CommandLibrary.h"
#include "shell/debug/editors/TextBuffer.h"

COMMAND_STATUS ExecuteEditCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Moves the cursor to a document position, scrolling the view as needed; returns the new current line.
TEXT_EDIT_LINE *MoveTextCursor(UINT64 NewRow, UINT64 NewColumn);

// Drawing pieces shared by the engine's pop-ups (Popup.cpp, HiiPopup.cpp) and the editors' dialog.
#pragma once
#include "uefi/Uefi.h"

// The area a pop-up is centred in: the page geometry once a page has been laid out, else the console.
struct POPUP_AREA {
  UINTN Left;
  UINTN Right;
  UINTN Top;
  UINTN Bottom;
};
VOID GetPopupArea(POPUP_AREA *Area);

// Where the last DrawDialogFrame put its box: border columns, and the row of its first line. The editors
// draw their input field on row FirstRow + 2 between Left and Right.
struct DIALOG_FRAME {
  UINTN Left;
  UINTN Right;
  UINTN FirstRow;
  UINTN LineCount;
};
extern DIALOG_FRAME gDialogFrame;

// A border row of box-drawing characters from Left to Right (both included), in the current attribute.
VOID DrawBorderRow(UINTN Left, UINTN Right, UINTN Row, CHAR16 First, CHAR16 Fill, CHAR16 Last);
// One line inside a box: borders at Left and Right, the text centred between them in 0x17, or, for a
// line that begins with a blank, in 0x07 without that blank.
VOID DrawBoxLine(UINTN Left, UINTN Right, UINTN Row, const CHAR16 *Line);

// Internal seam of the page layout, key loop and editors: record accessors over the browser's RENDER_*
// records, the banner table, help-text paging state and the drawing routines of Layout.cpp.
#pragma once
#include "setup/display/FormLayout.h"
#include "setup/display/RecordAccess.h"

// ---- Banner table (front page only) ----
inline constexpr UINTN BANNER_LINES = 6;
inline constexpr UINTN BANNER_ALIGNMENTS = 3;
extern EFI_STRING_ID gBannerData[BANNER_LINES][BANNER_ALIGNMENTS];
VOID ClearBannerData();

// ---- Help text of the highlighted item ----
struct HELP_TEXT_STATE {
  CHAR16 **Lines;  // pool strings, owned here
  UINTN LineCount;
  UINTN Page;
};
VOID PrepareHelpText(HELP_TEXT_STATE *Help, SCREEN_MENU_ITEM *Item);
VOID DrawHelpText(HELP_TEXT_STATE *Help);
UINTN HelpPageCount(const HELP_TEXT_STATE *Help);
VOID FreeHelpLines(HELP_TEXT_STATE *Help);

// ---- Page pieces ----
// Sets gFrontPage and the banner table from the form's statements.
VOID DetectFrontPage(RENDER_FORM *Form);
// Fills gScreenGeometry; EFI_INVALID_PARAMETER for a screen descriptor that does not fit.
EFI_STATUS ComputeGeometry(RENDER_FORM *Form);
// Title and key-help frames (or the front-page banner) and the status line.
VOID DrawFrame(RENDER_FORM *Form);
VOID DrawStatusLine(RENDER_FORM *Form);
// A box of box-drawing characters in the current attribute; Right and Bottom are included.
VOID DrawBox(UINTN Left, UINTN Right, UINTN Top, UINTN Bottom);

// ---- Items ----
BOOLEAN IsQuestionOpcode(UINT8 Code);
UINT64 NumericStep(const UINT8 *Op);
// SCREEN_MENU_ITEM nodes, one per statement (three per date or time), nested statements included.
EFI_STATUS BuildMenuItems(RENDER_FORM *Form, LIST_LINK *Items);
VOID FreeMenuItems(LIST_LINK *Items);
UINTN ItemDescriptionWidth(const SCREEN_MENU_ITEM *Item);
// Rows the item takes (the first two parts of a date or time take none).
UINTN ItemLineCount(SCREEN_MENU_ITEM *Item);
BOOLEAN ItemSelectable(SCREEN_MENU_ITEM *Item);
// Draws the item from its line SkipLines on, its first shown line on Row, cut at the last item row.
// StatementHighlighted draws the description highlighted; PartHighlighted the value of a date or time part.
EFI_STATUS DrawMenuItem(SCREEN_MENU_ITEM *Item, UINTN Row, UINTN SkipLines, BOOLEAN StatementHighlighted,
                        BOOLEAN PartHighlighted);

// Form page layout and key loop of the display engine: screen geometry, the menu items of one page,
// line breaking and printing, key help, and RenderForm itself.
//
// Ownership: the item list lives only inside one RenderForm call; the geometry, the repaint flag, the
// highlight memory and the pending scan code are engine-wide and persist between calls.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/FormBrowser.h"
#include "uefi/Protocol/Hii.h"
#include "library/lists/Lists.h"

struct RENDER_FORM;
struct RENDER_STATEMENT;
struct RENDER_USER_INPUT;

// ---- Geometry (recomputed by every RenderForm; zero until the first page) ----
struct SCREEN_GEOMETRY {
  UINTN Left;
  UINTN Right;
  UINTN Top;
  UINTN Bottom;
  UINTN FooterHeight;
  UINTN MenuTop;   // the up-arrow row
  UINTN FrameRow;  // top row of the key-help frame
  UINTN FirstRow;  // first item row
  UINTN LastRow;   // last item row
  UINTN RowCount;
  UINTN Width;
  UINTN DescriptionWidth;
  UINTN OptionWidth;
  UINTN HelpWidth;
  UINTN DescriptionColumn;
  UINTN OptionColumn;
  UINTN HelpColumn;
  BOOLEAN Modal;
  UINTN ModalItemWidth;  // item width of a modal form
};
extern SCREEN_GEOMETRY gScreenGeometry;

// The next RenderForm clears the whole area first (set at load and by ClearDisplay).
extern BOOLEAN gRepaintRequired;
// Set when the page is a front page (Algorithms 2 of the layout).
extern BOOLEAN gFrontPage;
// The browser's refresh or value fix-up asks the next page to keep the remembered highlight.
extern BOOLEAN gKeepHighlight;
// First key an editor takes instead of reading the console (0 Enter, SCAN_RIGHT "+", SCAN_LEFT "-");
// the editor clears it. gPendingKeyValid is false when the editor must read the console.
extern UINT16 gPendingScanCode;
extern BOOLEAN gPendingKeyValid;

// ---- Attributes ----
inline constexpr UINTN FD_ATTR_CLEAR = 0x07;
inline constexpr UINTN FD_ATTR_MENU = 0x70;
inline constexpr UINTN FD_ATTR_HIGHLIGHT = 0x07;
inline constexpr UINTN FD_ATTR_GRAYED = 0x78;
inline constexpr UINTN FD_ATTR_SUBTITLE = 0x71;
inline constexpr UINTN FD_ATTR_HELP = 0x71;
inline constexpr UINTN FD_ATTR_MORE = 0x7E;
inline constexpr UINTN FD_ATTR_ARROW = 0x7C;
inline constexpr UINTN FD_ATTR_FRAME = 0x1F;
inline constexpr UINTN FD_ATTR_CHANGED = 0x0E;
inline constexpr UINTN FD_ATTR_ERROR = 0x0C;
inline constexpr UINTN FD_ATTR_KEY_HELP = 0x07;

// Narrow/wide markers inside display strings.
inline constexpr CHAR16 NARROW_CHAR = 0xFFF0;
inline constexpr CHAR16 WIDE_CHAR = 0xFFF1;

// ---- Menu items ----
inline constexpr UINT32 SCREEN_MENU_ITEM_SIGNATURE = 'u' | ('i' << 8) | ('m' << 16) | ('m' << 24);

struct SCREEN_MENU_ITEM {
  UINTN Signature;
  LIST_LINK Link;
  EFI_HII_HANDLE Handle;
  RENDER_STATEMENT *Statement;
  UINT16 EntryNumber;
  UINTN Row;
  UINTN DescriptionColumn;
  UINTN ValueColumn;
  CHAR16 *Description;  // the prompt, owned by the item
  UINTN LineCount;      // 0: not computed yet
  UINTN Part;           // 0, 1, 2 of a date or time
  BOOLEAN Grayed;
  BOOLEAN ReadOnly;
  BOOLEAN IsQuestion;
  BOOLEAN Nested;
};

// Screen operations produced from keys.
enum SCREEN_OPERATION : UINTN {
  UiNone = 0,
  UiSelect = 1,
  UiUp = 2,
  UiDown = 3,
  UiLeft = 4,
  UiRight = 5,
  UiReset = 6,  // escape
  UiPageUp = 8,
  UiPageDown = 9,
  UiHotKey = 10,
};

// ---- Opcode access ----
inline UINT8 OpcodeOf(const UINT8 *Op) { return Op[0]; }
inline UINT8 OpcodeLength(const UINT8 *Op) { return Op[1] & 0x7F; }
// The statement's opcode bytes.
const UINT8 *StatementOpcode(const RENDER_STATEMENT *Statement);

// ---- Text and printing ----
// Display columns of String (0xFFF0/0xFFF1 markers honoured; wide characters count two).
UINTN DisplayWidth(const CHAR16 *String);
// Next line of String at *Index, at most Width columns (see the layout rules); a new pool string the
// caller frees, or null at the end of the string. *Index moves past the line.
CHAR16 *NextDisplayLine(const CHAR16 *String, UINTN Width, UINTN *Index);
// Number of lines String breaks into at Width (at least 1).
UINTN CountDisplayLines(const CHAR16 *String, UINTN Width);
// Prints String at (Column, Row) in the current attribute, padded with blanks to Width columns (0: no
// padding) and cut at Width. Returns the columns printed.
UINTN PrintAt(UINTN Width, UINTN Column, UINTN Row, const CHAR16 *String);
// The same in Attribute (the current attribute is left at Attribute).
UINTN PrintAtWithAttribute(UINTN Width, UINTN Column, UINTN Row, UINTN Attribute, const CHAR16 *String);
// A copy of what PrintAt last left in each screen cell, so that a redraw sends only the cells that change
// (each cell costs time on a serial console). While it is kept, PrintAt between BeginScreenFrame and
// EndScreenFrame only notes the cells it would write; EndScreenFrame sends the ones that differ from the
// copy. Whoever draws other than through PrintAt while it is kept calls ForgetScreenCells.
VOID StartScreenCells();
// Forgets the copy without freeing it: for a page whose last run was cut short (its pool is gone).
VOID DropScreenCells();
VOID StopScreenCells();
VOID ForgetScreenCells();
VOID BeginScreenFrame();
VOID EndScreenFrame();
// Shows or removes "!!" on the status line (editors: an invalid key).
VOID ShowInputError(BOOLEAN Show);

// ---- Key help ----
// Draws the key help of the highlighted statement (may be null); Editing selects the editing form.
VOID DrawKeyHelp(RENDER_FORM *Form, RENDER_STATEMENT *Statement, BOOLEAN Editing);

// ---- The page ----
// FORM_RENDERER_PROTOCOL.RenderForm.
EFI_STATUS EFIAPI RenderForm(RENDER_FORM *Form, RENDER_USER_INPUT *UserInput);
// Drops the highlight memory (at load and unload; frees the opcode copies).
VOID ResetHighlightMemory();

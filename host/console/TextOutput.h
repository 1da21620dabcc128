// Simple text output (UEFI 2.10 section 12.4) over an exchangeable screen device: the protocol keeps the
// Mode record and the cursor and decides wrapping and scrolling; the device only draws.
#pragma once
#include <memory>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

// What a back end (terminal, plain stream, in-memory grid) is told to do. Positions are 0-based and
// always inside the current size.
class ScreenDevice {
 public:
  virtual ~ScreenDevice() = default;
  // The text mode changed; a Clear follows.
  virtual void Resize(UINTN Columns, UINTN Rows) = 0;
  // Every cell becomes a blank in Attribute.
  virtual void Clear(INT32 Attribute) = 0;
  virtual void PutGlyph(UINTN Column, UINTN Row, CHAR16 Glyph, INT32 Attribute) = 0;
  // Everything moves up one row; the new bottom row is blank in Attribute.
  virtual void ScrollUp(INT32 Attribute) = 0;
  // A line feed was written (a plain stream ends its line here; wrapping does not call this).
  virtual void LineFeed() {}
  // Where the cursor rests now, and whether it is shown.
  virtual void MoveCursor(UINTN Column, UINTN Row) = 0;
  virtual void ShowCursor(bool Visible) = 0;
  // The raw string handed to OutputString, before any of the above.
  virtual void Written(const CHAR16 *String) {}
  // End of one protocol call: push buffered output out. False when the output failed.
  virtual bool Flush() { return true; }
};

struct TextModeSize {
  UINTN Columns = 0;
  UINTN Rows = 0;
  bool Usable = true;  // false: QueryMode answers EFI_UNSUPPORTED for it
};

class TextOutput;
// The interface handed to images; Protocol comes first so This leads back to the owner.
struct TextOutputInterface {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  TextOutput *Owner;
};

// True for the characters every back end can show; other characters are skipped with a warning.
bool IsPrintableGlyph(CHAR16 Char);

class TextOutput {
 public:
  // Modes are listed in number order; mode 0 must be usable. The device is cleared into InitialMode.
  TextOutput(std::unique_ptr<ScreenDevice> Device, std::vector<TextModeSize> Modes, UINTN InitialMode = 0);
  TextOutput(const TextOutput &) = delete;
  TextOutput &operator=(const TextOutput &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &Interface.Protocol; }
  ScreenDevice *Device() { return Screen.get(); }
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return ModeRecord; }

  EFI_STATUS Reset(BOOLEAN ExtendedVerification);
  EFI_STATUS OutputString(const CHAR16 *String);
  EFI_STATUS TestString(const CHAR16 *String);
  EFI_STATUS QueryMode(UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
  EFI_STATUS SetMode(UINTN ModeNumber);
  EFI_STATUS SetAttribute(UINTN Attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN Column, UINTN Row);
  EFI_STATUS EnableCursor(BOOLEAN Visible);

 private:
  void NextRow();
  EFI_STATUS PlaceCursor();

  TextOutputInterface Interface{};
  SIMPLE_TEXT_OUTPUT_MODE ModeRecord{};
  std::unique_ptr<ScreenDevice> Screen;
  std::vector<TextModeSize> Modes;
  UINTN Columns = 0;
  UINTN Rows = 0;
};

}  // namespace host

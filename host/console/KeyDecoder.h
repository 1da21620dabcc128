// Turns the bytes a terminal (or a pipe) sends into UEFI keys: UTF-8 characters, control characters and
// the common xterm / VT100 / VT220 escape sequences.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

// Shift state reported for a Ctrl-letter typed on a terminal.
inline constexpr UINT32 kCtrlKeyShiftState = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;

class KeyDecoder {
 public:
  // Decodes one byte; complete keys are appended to Keys. A byte may complete nothing (the middle of an
  // escape sequence or of a UTF-8 character).
  void Feed(UINT8 Byte, std::vector<EFI_KEY_DATA> &Keys);
  void Feed(const std::string &Bytes, std::vector<EFI_KEY_DATA> &Keys);
  // No more bytes are coming soon: a pending lone ESC becomes SCAN_ESC, an unfinished sequence is dropped.
  void Flush(std::vector<EFI_KEY_DATA> &Keys);
  // True while the bytes seen so far are the start of something longer.
  bool Pending() const { return State != Idle; }
  // Forgets any partial sequence and the CR-LF pairing.
  void Reset();

 private:
  enum DecodeState { Idle, Escape, Csi, Ss3, LinuxFunction, Utf8 };
  void EmitCharacter(UINT32 CodePoint, std::vector<EFI_KEY_DATA> &Keys);
  void FinishCsi(UINT8 Final, std::vector<EFI_KEY_DATA> &Keys);

  DecodeState State = Idle;
  std::string Sequence;    // parameter bytes of the CSI sequence being read
  UINT32 CodePoint = 0;    // UTF-8 character being assembled
  int Continuations = 0;   // UTF-8 continuation bytes still expected
  UINT32 Minimum = 0;      // smallest code point the UTF-8 length may encode (rejects overlong forms)
  bool LastWasCr = false;  // a LF right after a CR is the same Enter
};

}  // namespace host

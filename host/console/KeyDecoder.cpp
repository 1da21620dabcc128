// Byte-to-key decoding for terminal and piped input.
#include "host/console/KeyDecoder.h"

namespace host {
namespace {

EFI_KEY_DATA MakeKey(UINT16 Scan, CHAR16 Char, UINT32 Shift = 0) {
  EFI_KEY_DATA Key{};
  Key.Key.ScanCode = Scan;
  Key.Key.UnicodeChar = Char;
  Key.KeyState.KeyShiftState = Shift;
  return Key;
}

// xterm encodes modifiers as 1 + (shift | alt << 1 | ctrl << 2 | meta << 3).
UINT32 ShiftStateFromModifier(int Modifier) {
  if (Modifier <= 1) return 0;
  int Bits = Modifier - 1;
  UINT32 State = EFI_SHIFT_STATE_VALID;
  if (Bits & 1) State |= EFI_LEFT_SHIFT_PRESSED;
  if (Bits & 2) State |= EFI_LEFT_ALT_PRESSED;
  if (Bits & 4) State |= EFI_LEFT_CONTROL_PRESSED;
  if (Bits & 8) State |= EFI_LEFT_LOGO_PRESSED;
  return State;
}

// Scan code of a VT220-style "ESC [ n ~" key, or SCAN_NULL.
UINT16 ScanFromTildeNumber(int Number) {
  switch (Number) {
    case 1:
    case 7:
      return SCAN_HOME;
    case 2:
      return SCAN_INSERT;
    case 3:
      return SCAN_DELETE;
    case 4:
    case 8:
      return SCAN_END;
    case 5:
      return SCAN_PAGE_UP;
    case 6:
      return SCAN_PAGE_DOWN;
    case 11:
      return SCAN_F1;
    case 12:
      return SCAN_F2;
    case 13:
      return SCAN_F3;
    case 14:
      return SCAN_F4;
    case 15:
      return SCAN_F5;
    case 17:
      return SCAN_F6;
    case 18:
      return SCAN_F7;
    case 19:
      return SCAN_F8;
    case 20:
      return SCAN_F9;
    case 21:
      return SCAN_F10;
    case 23:
      return SCAN_F11;
    case 24:
      return SCAN_F12;
    default:
      return SCAN_NULL;
  }
}

// Scan code of a final letter shared by the CSI and SS3 forms, or SCAN_NULL.
UINT16 ScanFromFinal(UINT8 Final) {
  switch (Final) {
    case 'A':
      return SCAN_UP;
    case 'B':
      return SCAN_DOWN;
    case 'C':
      return SCAN_RIGHT;
    case 'D':
      return SCAN_LEFT;
    case 'H':
      return SCAN_HOME;
    case 'F':
      return SCAN_END;
    case 'P':
      return SCAN_F1;
    case 'Q':
      return SCAN_F2;
    case 'R':
      return SCAN_F3;
    case 'S':
      return SCAN_F4;
    default:
      return SCAN_NULL;
  }
}

constexpr size_t kMaxSequence = 32;

}  // namespace

void KeyDecoder::Reset() {
  State = Idle;
  Sequence.clear();
  Continuations = 0;
  LastWasCr = false;
}

void KeyDecoder::Feed(const std::string &Bytes, std::vector<EFI_KEY_DATA> &Keys) {
  for (char Byte : Bytes) Feed(static_cast<UINT8>(Byte), Keys);
}

void KeyDecoder::EmitCharacter(UINT32 Char, std::vector<EFI_KEY_DATA> &Keys) {
  bool WasCr = LastWasCr;
  LastWasCr = false;
  if (Char == '\r') {
    LastWasCr = true;
    Keys.push_back(MakeKey(SCAN_NULL, CHAR_CARRIAGE_RETURN));
  } else if (Char == '\n') {
    // CR LF from a pipe or a script is one Enter.
    if (!WasCr) Keys.push_back(MakeKey(SCAN_NULL, CHAR_CARRIAGE_RETURN));
  } else if (Char == 0x7F || Char == 0x08) {
    Keys.push_back(MakeKey(SCAN_NULL, CHAR_BACKSPACE));
  } else if (Char == 0x09) {
    Keys.push_back(MakeKey(SCAN_NULL, CHAR_TAB));
  } else if (Char >= 0x01 && Char <= 0x1A) {
    // Ctrl-letter: the letter with the Ctrl state, as a keyboard reports it; ReadKeyStroke turns it
    // back into the control character for callers that see no shift state.
    Keys.push_back(MakeKey(SCAN_NULL, static_cast<CHAR16>('a' + Char - 1), kCtrlKeyShiftState));
  } else if (Char >= 0x1C && Char <= 0x1F) {
    Keys.push_back(MakeKey(SCAN_NULL, static_cast<CHAR16>(Char + 0x40), kCtrlKeyShiftState));
  } else if (Char == 0 || (Char >= 0x80 && Char <= 0x9F)) {
    // NUL (Ctrl-Space) and C1 controls carry nothing a UEFI key can say.
  } else {
    Keys.push_back(MakeKey(SCAN_NULL, static_cast<CHAR16>(Char)));
  }
}

void KeyDecoder::FinishCsi(UINT8 Final, std::vector<EFI_KEY_DATA> &Keys) {
  // Private sequences (ESC [ ? ..., ESC [ < ... mouse reports) are not keys.
  if (!Sequence.empty() && (Sequence[0] < '0' || Sequence[0] > ';')) return;
  int Params[2] = {0, 0};
  int Count = 0;
  for (char C : Sequence) {
    if (C == ';') {
      if (++Count >= 2) break;
    } else if (C >= '0' && C <= '9') {
      Params[Count] = Params[Count] * 10 + (C - '0');
      if (Params[Count] > 1000) return;
    } else {
      return;  // intermediate bytes: not a key we know
    }
  }
  UINT32 Shift = ShiftStateFromModifier(Params[1]);
  UINT16 Scan = SCAN_NULL;
  if (Final == '~') {
    Scan = ScanFromTildeNumber(Params[0]);
  } else if (Final == 'Z') {
    Keys.push_back(MakeKey(SCAN_NULL, CHAR_TAB, EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED));
    return;
  } else {
    Scan = ScanFromFinal(Final);
  }
  if (Scan != SCAN_NULL) Keys.push_back(MakeKey(Scan, CHAR_NULL, Shift));
}

void KeyDecoder::Feed(UINT8 Byte, std::vector<EFI_KEY_DATA> &Keys) {
  switch (State) {
    case Idle:
      if (Byte == 0x1B) {
        State = Escape;
      } else if (Byte < 0x80) {
        EmitCharacter(Byte, Keys);
      } else if ((Byte & 0xE0) == 0xC0) {
        CodePoint = Byte & 0x1F, Continuations = 1, Minimum = 0x80, State = Utf8;
      } else if ((Byte & 0xF0) == 0xE0) {
        CodePoint = Byte & 0x0F, Continuations = 2, Minimum = 0x800, State = Utf8;
      } else if ((Byte & 0xF8) == 0xF0) {
        CodePoint = Byte & 0x07, Continuations = 3, Minimum = 0x10000, State = Utf8;
      }
      // Any other byte cannot start a UTF-8 character and is dropped.
      return;
    case Utf8:
      if ((Byte & 0xC0) != 0x80) {
        State = Idle;  // truncated character: drop it, then read this byte afresh
        Feed(Byte, Keys);
        return;
      }
      CodePoint = (CodePoint << 6) | (Byte & 0x3F);
      if (--Continuations == 0) {
        State = Idle;
        // CHAR16 holds only the basic plane; surrogates and overlong forms are not characters.
        bool Surrogate = CodePoint >= 0xD800 && CodePoint <= 0xDFFF;
        if (CodePoint >= Minimum && CodePoint <= 0xFFFF && !Surrogate) EmitCharacter(CodePoint, Keys);
      }
      return;
    case Escape:
      if (Byte == '[') {
        State = Csi;
        Sequence.clear();
      } else if (Byte == 'O') {
        State = Ss3;
      } else {
        // ESC followed by anything else (Alt-key, or ESC typed before another key): the ESC stands alone.
        LastWasCr = false;
        Keys.push_back(MakeKey(SCAN_ESC, CHAR_NULL));
        State = Idle;
        Feed(Byte, Keys);
      }
      return;
    case Csi:
      if (Sequence.empty() && Byte == '[') {
        State = LinuxFunction;
      } else if (Byte >= 0x20 && Byte <= 0x3F) {
        Sequence.push_back(static_cast<char>(Byte));
        if (Sequence.size() > kMaxSequence) State = Idle;  // garbage; drop it
      } else if (Byte >= 0x40 && Byte <= 0x7E) {
        State = Idle;
        LastWasCr = false;
        FinishCsi(Byte, Keys);
      } else {
        State = Idle;  // a control byte cuts the sequence short
        Feed(Byte, Keys);
      }
      return;
    case Ss3: {
      State = Idle;
      LastWasCr = false;
      UINT16 Scan = ScanFromFinal(Byte);
      if (Scan != SCAN_NULL) {
        Keys.push_back(MakeKey(Scan, CHAR_NULL));
      } else if (Byte == 'M') {
        Keys.push_back(MakeKey(SCAN_NULL, CHAR_CARRIAGE_RETURN));  // keypad Enter
      } else if (Byte < 0x20 || Byte == 0x7F) {
        Feed(Byte, Keys);
      }
      return;
    }
    case LinuxFunction:
      State = Idle;
      LastWasCr = false;
      if (Byte >= 'A' && Byte <= 'E') Keys.push_back(MakeKey(static_cast<UINT16>(SCAN_F1 + (Byte - 'A')), CHAR_NULL));
      return;
  }
}

void KeyDecoder::Flush(std::vector<EFI_KEY_DATA> &Keys) {
  if (State == Escape) {
    LastWasCr = false;
    Keys.push_back(MakeKey(SCAN_ESC, CHAR_NULL));
  }
  State = Idle;
  Sequence.clear();
}

}  // namespace host

// Descriptor and scripted key sources.
#include "host/console/KeySources.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace host {
namespace {

// How long the rest of an escape sequence may take to follow its ESC before the ESC counts alone.
constexpr int kEscapeTimeoutMs = 50;

// A timeout of 0 only asks whether input is there now. End of file and hang-up also count as
// readable, since poll reports them in Ready too, so the read that follows is what discovers the
// end.
bool WaitReadable(int Fd, int TimeoutMs) {
  pollfd Wait{Fd, POLLIN, 0};
  int Ready;
  do {
    Ready = poll(&Wait, 1, TimeoutMs);
  } while (Ready < 0 && errno == EINTR);
  return Ready > 0;
}

struct NamedKey {
  const char *Name;
  UINT16 Scan;
  CHAR16 Char;
};

// Names are lower case because PushText lowers the text between braces before comparing. Each
// entry sets either a scan code or a character, with the other left null.
constexpr NamedKey kNamedKeys[] = {
    {"enter", SCAN_NULL, CHAR_CARRIAGE_RETURN},
    {"esc", SCAN_ESC, CHAR_NULL},
    {"bs", SCAN_NULL, CHAR_BACKSPACE},
    {"tab", SCAN_NULL, CHAR_TAB},
    {"up", SCAN_UP, CHAR_NULL},
    {"down", SCAN_DOWN, CHAR_NULL},
    {"left", SCAN_LEFT, CHAR_NULL},
    {"right", SCAN_RIGHT, CHAR_NULL},
    {"home", SCAN_HOME, CHAR_NULL},
    {"end", SCAN_END, CHAR_NULL},
    {"ins", SCAN_INSERT, CHAR_NULL},
    {"del", SCAN_DELETE, CHAR_NULL},
    {"pgup", SCAN_PAGE_UP, CHAR_NULL},
    {"pgdn", SCAN_PAGE_DOWN, CHAR_NULL},
    {"f1", SCAN_F1, CHAR_NULL},
    {"f2", SCAN_F2, CHAR_NULL},
    {"f3", SCAN_F3, CHAR_NULL},
    {"f4", SCAN_F4, CHAR_NULL},
    {"f5", SCAN_F5, CHAR_NULL},
    {"f6", SCAN_F6, CHAR_NULL},
    {"f7", SCAN_F7, CHAR_NULL},
    {"f8", SCAN_F8, CHAR_NULL},
    {"f9", SCAN_F9, CHAR_NULL},
    {"f10", SCAN_F10, CHAR_NULL},
    {"f11", SCAN_F11, CHAR_NULL},
    {"f12", SCAN_F12, CHAR_NULL},
};

EFI_KEY_DATA MakeKey(UINT16 Scan, CHAR16 Char, UINT32 Shift = 0) {
  EFI_KEY_DATA Key{};
  Key.Key.ScanCode = Scan;
  Key.Key.UnicodeChar = Char;
  Key.KeyState.KeyShiftState = Shift;
  return Key;
}

}  // namespace

// Drains the descriptor without blocking, except for the short wait on a partial sequence. Keys
// gather in a local list and join Decoded at the end, behind the ones not yet handed out.
void DescriptorKeySource::ReadAvailable() {
  std::vector<EFI_KEY_DATA> Keys;
  while (!EndOfInput && WaitReadable(Fd, 0)) {
    char Buffer[256];
    ssize_t Count = read(Fd, Buffer, sizeof Buffer);
    // An interrupted or empty read is not the end of input, so the loop goes back to poll.
    if (Count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (Count <= 0) {
      EndOfInput = true;  // end of file, or the terminal hung up
      break;
    }
    for (ssize_t I = 0; I < Count; ++I) Decoder.Feed(static_cast<UINT8>(Buffer[I]), Keys);
    // An escape sequence cut in two by the read: give the rest a moment to come.
    if (Decoder.Pending() && !WaitReadable(Fd, kEscapeTimeoutMs)) Decoder.Flush(Keys);
  }
  // At end of file nothing can complete a partial sequence, so a last lone ESC becomes a key here.
  if (EndOfInput) Decoder.Flush(Keys);
  Decoded.insert(Decoded.end(), Keys.begin(), Keys.end());
}

// Piped input is still read ahead into Decoded; only the handing over is held to one key per empty
// queue.
void DescriptorKeySource::Poll(std::vector<EFI_KEY_DATA> &Keys, bool QueueEmpty) {
  ReadAvailable();
  if (Interactive) {
    Keys.insert(Keys.end(), Decoded.begin(), Decoded.end());
    Decoded.clear();
  } else if (QueueEmpty && !Decoded.empty()) {
    Keys.push_back(Decoded.front());
    Decoded.pop_front();
  }
}

// Parses into Parsed with a copy of the decoder and commits both only at the end, so a bad name or
// a missing closing brace leaves Keys and Decoder as they were.
bool KeyScript::PushText(std::string_view Text) {
  std::vector<EFI_KEY_DATA> Parsed;
  KeyDecoder Trial = Decoder;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '{') {
      Trial.Feed(static_cast<UINT8>(Text[I]), Parsed);
      continue;
    }
    if (I + 1 < Text.size() && Text[I + 1] == '{') {
      Trial.Feed(static_cast<UINT8>('{'), Parsed);
      ++I;
      continue;
    }
    size_t Close = Text.find('}', I);
    if (Close == std::string_view::npos) return false;
    std::string Name;
    for (char C : Text.substr(I + 1, Close - I - 1))
      Name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(C))));
    I = Close;
    // A named key ends whatever text came before it: "\x1b{up}" gives Esc and then Up. The Reset
    // also drops the CR pairing, so "\r{ctrl-j}" is two Enters.
    Trial.Flush(Parsed);
    Trial.Reset();
    if (Name.size() == 6 && Name.compare(0, 5, "ctrl-") == 0 && Name[5] >= 'a' && Name[5] <= 'z') {
      // 'c' becomes byte 3, which the decoder reports as the letter c with the Ctrl state. Letters
      // whose byte has its own key follow that: {ctrl-m} is byte 13, an Enter.
      Trial.Feed(static_cast<UINT8>(Name[5] - 'a' + 1), Parsed);
      continue;
    }
    bool Found = false;
    for (const NamedKey &Key : kNamedKeys) {
      if (Name == Key.Name) {
        Parsed.push_back(MakeKey(Key.Scan, Key.Char));
        Found = true;
        break;
      }
    }
    if (!Found) return false;
  }
  Trial.Flush(Parsed);
  // Flush leaves no partial sequence but keeps the CR pairing, so a text ending in "\r" and a next
  // one starting with "\n" make one Enter.
  Decoder = Trial;
  Keys.insert(Keys.end(), Parsed.begin(), Parsed.end());
  return true;
}

// Bypasses the decoder, so a test can give scan code, shift and toggle states that no terminal
// byte produces.
void KeyScript::PushKey(UINT16 ScanCode, CHAR16 Char, UINT32 ShiftState, EFI_KEY_TOGGLE_STATE ToggleState) {
  EFI_KEY_DATA Key = MakeKey(ScanCode, Char, ShiftState);
  Key.KeyState.KeyToggleState = ToggleState;
  Keys.push_back(Key);
}

void KeyScript::Poll(std::vector<EFI_KEY_DATA> &Out, bool QueueEmpty) {
  if (!QueueEmpty || Keys.empty()) return;
  Out.push_back(Keys.front());
  Keys.pop_front();
}

}  // namespace host

// Key sources: a file descriptor (terminal in raw mode, or piped standard input) and a test's key script.
#pragma once
#include <deque>
#include <string>
#include <string_view>

#include "host/console/KeyDecoder.h"
#include "host/console/TextInput.h"

namespace host {

// Bytes from a descriptor, decoded. A terminal hands over every key as soon as it is typed; piped input
// is played like a typist, one key at a time once the previous one has been read, so that a Ctrl-C
// later in the input does not interrupt what comes before it. End of file exhausts the source.
class DescriptorKeySource final : public KeySource {
 public:
  DescriptorKeySource(int Fd, bool Interactive) : Fd(Fd), Interactive(Interactive) {}
  void Poll(std::vector<EFI_KEY_DATA> &Keys, bool QueueEmpty) override;
  bool Exhausted() const override { return EndOfInput && Decoded.empty(); }
  int Descriptor() const override { return EndOfInput ? -1 : Fd; }

 private:
  void ReadAvailable();

  int Fd;
  bool Interactive;
  bool EndOfInput = false;
  KeyDecoder Decoder;
  std::deque<EFI_KEY_DATA> Decoded;
};

// The keys a test types. Keys arrive one at a time: the next when every earlier one has been read.
//
// PushText notation: ordinary text is taken as the bytes a terminal would send and decoded the same way
// (UTF-8; "\r", "\n" and "\r\n" are one Enter; "\x7f" is Backspace; "\x03" is Ctrl-C; "\x1b[A" is Up;
// a trailing "\x1b" is Esc). Braces name a key, case-insensitively:
//   {enter} {esc} {bs} {tab} {up} {down} {left} {right} {home} {end} {ins} {del} {pgup} {pgdn}
//   {f1} ... {f12}   {ctrl-x} (Ctrl plus the letter x, as the terminal reports it)   {{ (a literal "{")
// An unknown name makes PushText return false and push nothing of that text.
class KeyScript final : public KeySource {
 public:
  bool PushText(std::string_view Text);
  void PushKey(UINT16 ScanCode, CHAR16 Char, UINT32 ShiftState = 0, EFI_KEY_TOGGLE_STATE ToggleState = 0);
  // With this set (the default), the run ends cleanly when an image waits for a key after the last one.
  void SetEndAtExhaustion(bool End) { EndAtExhaustion = End; }
  // Keys pushed but not yet arrived.
  size_t Pending() const { return Keys.size(); }
  void Clear() { Keys.clear(); }

  void Poll(std::vector<EFI_KEY_DATA> &Out, bool QueueEmpty) override;
  bool Exhausted() const override { return EndAtExhaustion && Keys.empty(); }

 private:
  std::deque<EFI_KEY_DATA> Keys;
  KeyDecoder Decoder;
  bool EndAtExhaustion = true;
};

}  // namespace host

// A host simple-pointer device with scripted movement and buttons, for the full-screen editors' tests.
//
//   host::InstallPointer({});                   // resolution 4 counts per mm on X and Y
//   host::ConsolePointer()->Push({8, 0, true}, host::ConsoleKeys()->Pending());
//
// A state is handed out by GetState once the key script holds at most KeysLeft keys that have not yet
// arrived, so a test orders pointer events between its keys: a state pushed with the count of keys
// still pending comes before the next key pushed after it is handled.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimplePointer.h"

#include <cstddef>
#include <deque>

namespace host {

struct PointerConfig {
  UINT64 ResolutionX = 4;  // 0: the device does not report that axis
  UINT64 ResolutionY = 4;
  UINT64 ResolutionZ = 0;
  bool OnConsoleIn = false;  // on the console-in handle, else on a handle of its own
};

struct PointerMove {
  INT32 X = 0;
  INT32 Y = 0;
  bool Left = false;
  bool Right = false;
};

class PointerScript {
 public:
  void Push(const PointerMove &Move, size_t KeysLeft = 0) { Moves.push_back({Move, KeysLeft}); }
  size_t Pending() const { return Moves.size(); }
  // The next state when its turn has come.
  bool Take(PointerMove *Move);
  bool Ready() const;

 private:
  struct Entry {
    PointerMove Move;
    size_t KeysLeft;
  };
  std::deque<Entry> Moves;
};

// Installs the device (call after the consoles); null on failure. It goes away at Shutdown.
EFI_HANDLE InstallPointer(const PointerConfig &Config);
// The script of the installed device, or null.
PointerScript *ConsolePointer();
EFI_SIMPLE_POINTER_PROTOCOL *PointerProtocol();

}  // namespace host

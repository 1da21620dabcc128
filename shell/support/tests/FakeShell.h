// Test support: a minimal shell for the client library to bind to. The shell protocol's file members
// forward to the EFI_FILE_PROTOCOL behind each handle, as the real shell's do; standard output is a
// memory file that can also echo to the console (so the screen grid shows colours).
#pragma once
#include <string>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"

namespace shell_test {

// An in-memory EFI_FILE_PROTOCOL. The record starts with the protocol, so a handle is the file.
struct MemoryFile {
  EFI_FILE_PROTOCOL Protocol;
  std::vector<UINT8> Data;
  UINT64 Position = 0;
  bool ToConsole = false;  // writes also go to the system table's ConOut
  EFI_STATUS WriteStatus = EFI_SUCCESS;

  MemoryFile();
  SHELL_FILE_HANDLE Handle() { return &Protocol; }
  std::u16string Text() const;  // Data read as UCS-2
};

// The fake shell: installs the shell protocol and a parameters record on the firmware handle (the image
// handle of library tests) and binds the client library to them.
class FakeShell {
 public:
  FakeShell();
  ~FakeShell();
  // The Argv/Argc commands see.
  void SetArgs(const std::vector<std::u16string> &Args);
  MemoryFile &Out() { return StdOut; }
  EFI_SHELL_PROTOCOL &Protocol() { return Record; }
  EFI_SHELL_PARAMETERS_PROTOCOL &Parameters() { return Params; }
  bool PageBreakOn() const;

 private:
  EFI_SHELL_PROTOCOL Record{};
  EFI_SHELL_PARAMETERS_PROTOCOL Params{};
  MemoryFile StdOut;
  std::vector<std::u16string> ArgText;
  std::vector<CHAR16 *> ArgPointers;
};

}  // namespace shell_test

// Brings the shell engine up inside a test or benchmark program, on a host machine, without the
// image's prompt loop: the registry with every command set, the shell's strings, its parameters
// record with the standard streams, the shell protocol and the variable list. Lines then run through
// RunCommandLine as the prompt would run them.
#pragma once
#include "host/firmware/Machine.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/core/CommandLine.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Dispatch.h"
#include "shell/core/Environment.h"
#include "shell/core/FileRecords.h"
#include "shell/core/Mappings.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ShellClient.h"

#include "ShellStrings.h"

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace in_process_shell {

// Text and host-file helpers the shell's tests share.
inline std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) Out += static_cast<char>(*Text);
  return Out;
}

inline std::u16string Widen(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

inline std::string ReadHostFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

inline void WriteHostFile(const std::filesystem::path &Path, const std::string &Data) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}

// Text as UCS-2 with the 0xFEFF mark, as editors on the firmware write files.
inline std::string MarkedUcs2(const std::string &Text) {
  std::string Data = "\xFF\xFE";
  for (char Char : Text) {
    Data += Char;
    Data += '\0';
  }
  return Data;
}

// What one command line printed on the console, the "lasterror" it left ("<absent>" when unset) and
// what the line road returned.
struct LineOutcome {
  std::string Output;
  std::string LastError;
  EFI_STATUS Status = EFI_SUCCESS;
};

// Runs Line through the shell's whole line path, as typed at the prompt.
inline LineOutcome RunLine(const std::string &Line) {
  size_t Before = host::ConsoleGrid()->Transcript().size();
  std::u16string Text = Widen(Line);
  EFI_STATUS Status = EFI_SUCCESS;
  LineOutcome Out;
  Out.Status = RunCommandLine(Text.c_str(), &Status);
  Out.Output = host::ConsoleGrid()->Transcript().substr(Before);
  const CHAR16 *Value = GetEnv(u"lasterror");
  Out.LastError = Value != nullptr ? Narrow(Value) : "<absent>";
  RestoreReturnedBuffers(nullptr);
  return Out;
}

inline EFI_STATUS Start(const host::MachineConfig &Config = {}) {
  EFI_STATUS Status = host::BootMachine(Config);
  if (EFI_ERROR(Status)) return Status;
  gImageHandle = host::FirmwareHandle();
  gST = host::SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;

  MemoryZero(&gShellSession, sizeof(gShellSession));
  ListInit(&gShellSession.ReturnedBuffers);
  ListInit(&gShellSession.History.Lines);
  ListInit(&gShellSession.PipeStack);
  ListInit(&gShellSession.DisplacedShells);
  gShellSession.IsRoot = TRUE;
  ListInit(&gEnvVarList);
  InitCommandLibrary();
  BindCommandCollation();
  RegisterBuiltinCommands(gImageHandle);
  constexpr EFI_GUID PackageGuid = SHELL_STRINGS_PACKAGE_GUID;
  gShellSession.HiiHandle = HiiPublishPackages(&PackageGuid, gImageHandle, ShellStrings, nullptr);
  auto *Parameters =
      static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(PoolAllocZeroed(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL)));
  if (Parameters == nullptr || gShellSession.HiiHandle == nullptr) return EFI_OUT_OF_RESOURCES;
  Parameters->StdIn = &StdInFileObject;
  Parameters->StdOut = &StdOutFileObject;
  Parameters->StdErr = &StdErrFileObject;
  gShellSession.Parameters = Parameters;
  EFI_HANDLE Handle = gImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, Parameters);
  if (EFI_ERROR(Status)) return Status;
  Status = InstallShellProtocol(gImageHandle);
  if (EFI_ERROR(Status)) return Status;
  BindShellClient(gImageHandle);
  return LoadEnvList(&gEnvVarList);
}

// A folder of its own under /tmp, removed with everything in it when the owner goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string &Prefix) {
    std::string Template = "/tmp/" + Prefix + "-XXXXXX";
    if (mkdtemp(Template.data()) != nullptr) Folder = Template;
  }
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  ~ScratchFolder() {
    std::error_code Ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, Ignored);
  }
  const std::filesystem::path &Path() const { return Folder; }
  bool Made() const { return !Folder.empty(); }

 private:
  std::filesystem::path Folder;
};

// Start with Folder as the machine's one volume, mapped as fs0: and made the current directory.
inline EFI_STATUS StartOnFolder(const std::filesystem::path &Folder) {
  host::MachineConfig Config;
  Config.Volumes = {Folder.string()};
  EFI_STATUS Status = Start(Config);
  if (EFI_ERROR(Status)) return Status;
  Status = BuildStartupMappings();
  if (EFI_ERROR(Status)) return Status;
  RunLine("fs0:");
  return EFI_SUCCESS;
}

inline void Stop() {
  RestoreReturnedBuffers(nullptr);
  UnbindShellClient(gImageHandle);
  RestoreDisplacedShells(&gShellProtocolRecord);
  gBS->CloseEvent(gShellProtocolRecord.ExecutionBreak);
  gShellProtocolRecord.ExecutionBreak = nullptr;
  gShellSession.ShellRecord = nullptr;
  gBS->UninstallProtocolInterface(gImageHandle, &gEfiShellParametersProtocolGuid, gShellSession.Parameters);
  PoolRelease(gShellSession.Parameters);
  gShellSession.Parameters = nullptr;
  HiiWithdrawPackages(gShellSession.HiiHandle);
  gShellSession.HiiHandle = nullptr;
  FreeEnvList(&gEnvVarList);
  WithdrawCommandSetPackages();
  FreeCommandLibrary();
  // The handle numbers name this platform's handles; the next test's platform starts afresh.
  FreeHandleIndex();
  host::Shutdown();
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

}  // namespace in_process_shell

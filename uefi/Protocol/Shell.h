// Shell protocols of the UEFI Shell Specification 2.2: the shell protocol, the shell-parameters protocol
// every started image receives, the dynamic-command protocol and the shell's file-list entry.
#pragma once
#include "../Base.h"
#include "../SystemTable.h"
#include "DevicePath.h"
#include "SimpleFileSystem.h"

// Declares what the UEFI shell offers to the programs it starts and to the images that extend it.
// A started program finds its arguments and standard streams in the parameters protocol, and calls
// the shell protocol for environment, mappings and files. File handles are opaque and go back to
// the shell's own file members, so redirected streams work like files. A dynamic command goes the
// other way: an image publishes a name and a handler, and the shell calls it with both protocols
// as arguments.
#define EFI_SHELL_PROTOCOL_GUID                                                    \
  {                                                                                \
    0x6302D008, 0x7F9B, 0x4F30, { 0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E } \
  }
#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID                                         \
  {                                                                                \
    0x752F3136, 0x4E16, 0x4FDC, { 0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA } \
  }
#define EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID                                    \
  {                                                                                \
    0x3C7200E9, 0x005F, 0x4EA4, { 0x87, 0xDE, 0xA3, 0xDF, 0xAC, 0x8A, 0x27, 0xC3 } \
  }
// Vendor GUIDs under which shell variables and aliases live in the variable store.
#define SHELL_VARIABLE_GUID                                                        \
  {                                                                                \
    0x158DEF5A, 0xF656, 0x419C, { 0xB0, 0x27, 0x7A, 0x31, 0x92, 0xC0, 0x79, 0xD2 } \
  }
#define SHELL_ALIAS_VARIABLE_GUID                                                  \
  {                                                                                \
    0x0053D9D6, 0x2659, 0x4599, { 0xA2, 0x6B, 0xEF, 0x45, 0x36, 0xE6, 0x31, 0xA9 } \
  }

// A file the shell hands out: a real file's EFI_FILE_PROTOCOL, or one of the shell's own records that
// implement the same interface.
typedef VOID *SHELL_FILE_HANDLE;

// One entry of a shell file list (a LIST_LINK head record whose Link chains the entries).
struct EFI_SHELL_FILE_INFO {
  // Being first, it shares the entry's address, so a link pointer converts to its entry by a cast.
  // The head record is no file: a walk starts at the link after it and stops on coming back to it.
  LIST_LINK Link;
  EFI_STATUS Status;
  const CHAR16 *FullName;
  const CHAR16 *FileName;
  SHELL_FILE_HANDLE Handle;
  EFI_FILE_INFO *Info;
};

enum SHELL_DEVICE_NAME_FLAGS : UINT32 {
  EFI_DEVICE_NAME_USE_COMPONENT_NAME = 0x1,
  EFI_DEVICE_NAME_USE_DEVICE_PATH = 0x2,
};

struct EFI_SHELL_PROTOCOL {
  // Two results come back: the return value tells whether the command line could be run, and
  // *StatusCode what the command itself returned. A null Environment means the current one.
  EFI_STATUS(*Execute)
  (EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *StatusCode);
  // The string belongs to the shell and must not be freed. A null Name returns all the variable
  // names, each ended by a null, with an empty string closing the list.
  const CHAR16 *(*GetEnv)(const CHAR16 *Name);
  // An empty Value deletes the variable. A Volatile one is not kept across a reset.
  EFI_STATUS (*SetEnv)(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
  const CHAR16 *(*GetAlias)(const CHAR16 *Alias, BOOLEAN *Volatile);
  EFI_STATUS (*SetAlias)(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile);
  // *HelpText is a pool buffer that the caller frees.
  EFI_STATUS (*GetHelpText)(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText);
  const EFI_DEVICE_PATH_PROTOCOL *(*GetDevicePathFromMap)(const CHAR16 *Mapping);
  // *DevicePath is in and out: on success it is moved past the part the mapping covers and points
  // at the remainder, so pass a copy of the pointer if the start is still needed.
  const CHAR16 *(*GetMapFromDevicePath)(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  // The returned path is allocated for the caller, unlike the one from GetDevicePathFromMap, which
  // stays the shell's.
  EFI_DEVICE_PATH_PROTOCOL *(*GetDevicePathFromFilePath)(const CHAR16 *Path);
  CHAR16 *(*GetFilePathFromDevicePath)(const EFI_DEVICE_PATH_PROTOCOL *Path);
  EFI_STATUS (*SetMap)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Mapping);
  const CHAR16 *(*GetCurDir)(const CHAR16 *FileSystemMapping);
  EFI_STATUS (*SetCurDir)(const CHAR16 *FileSystem, const CHAR16 *Dir);
  // A list already in *FileList is extended and not replaced, so set it to null before the first
  // call.
  EFI_STATUS (*OpenFileList)(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);
  // Also closes the handles still open in the entries; a handle taken from an entry must not be
  // used afterwards.
  EFI_STATUS (*FreeFileList)(EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS (*RemoveDupInFileList)(EFI_SHELL_FILE_INFO **FileList);
  BOOLEAN (*BatchIsActive)();
  BOOLEAN (*IsRootShell)();
  VOID (*EnablePageBreak)();
  VOID (*DisablePageBreak)();
  BOOLEAN (*GetPageBreak)();
  EFI_STATUS (*GetDeviceName)(EFI_HANDLE DeviceHandle, UINT32 Flags, CHAR8 *Language, CHAR16 **BestDeviceName);
  EFI_FILE_INFO *(*GetFileInfo)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS (*SetFileInfo)(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO *FileInfo);
  EFI_STATUS (*OpenFileByName)(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode);
  EFI_STATUS (*CloseFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS (*CreateFile)(const CHAR16 *FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE *FileHandle);
  EFI_STATUS (*ReadFile)(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer);
  EFI_STATUS (*WriteFile)(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer);
  // The handle is closed even when the deletion fails, so do not call CloseFile after it.
  EFI_STATUS (*DeleteFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS (*DeleteFileByName)(const CHAR16 *FileName);
  EFI_STATUS (*GetFilePosition)(SHELL_FILE_HANDLE FileHandle, UINT64 *Position);
  EFI_STATUS (*SetFilePosition)(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
  EFI_STATUS (*FlushFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS (*FindFiles)(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS (*FindFilesInDir)(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS (*GetFileSize)(SHELL_FILE_HANDLE FileHandle, UINT64 *Size);
  EFI_STATUS (*OpenRoot)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle);
  EFI_STATUS (*OpenRootByHandle)(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle);
  // Signalled when the user asks to break off; a long-running command should poll it.
  EFI_EVENT ExecutionBreak;
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  // These members lie behind the version numbers, so a caller can check those before using them.
  EFI_STATUS (*RegisterGuidName)(const EFI_GUID *Guid, const CHAR16 *GuidName);
  EFI_STATUS (*GetGuidName)(const EFI_GUID *Guid, const CHAR16 **GuidName);
  EFI_STATUS (*GetGuidFromName)(const CHAR16 *GuidName, EFI_GUID *Guid);
  const CHAR16 *(*GetEnvEx)(const CHAR16 *Name, UINT32 *Attributes);
};

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // Argv[0] is the program's own name, so real arguments start at index 1 and Argc is at least 1
  // for a command line.
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);

// A command another image adds to the shell.
struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL {
  const CHAR16 *CommandName;
  UINT64(*Handler)
  (EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, EFI_SYSTEM_TABLE *SystemTable,
   EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters, EFI_SHELL_PROTOCOL *Shell);
  // The text is allocated for the caller, who frees it.
  CHAR16 *(*GetHelp)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, const CHAR8 *Language);
};

#define EFI_SHELL_MAJOR_VERSION 2
#define EFI_SHELL_MINOR_VERSION 2

inline constexpr EFI_GUID gEfiShellProtocolGuid = EFI_SHELL_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiShellDynamicCommandProtocolGuid = EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID;
inline constexpr EFI_GUID gShellVariableGuid = SHELL_VARIABLE_GUID;
inline constexpr EFI_GUID gShellAliasGuid = SHELL_ALIAS_VARIABLE_GUID;

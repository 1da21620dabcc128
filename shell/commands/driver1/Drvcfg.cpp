// drvcfg: lists configurable drivers, runs the driver configuration protocols and carries out the action
// a driver then asks for, and exports or imports the HII package lists of a device.
#include "Driver1Internal.h"
#include "PackageListFile.h"

#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ArgParser.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ProtocolNames.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/DriverSupport.h"
#include "uefi/Protocol/HiiConfig.h"

using namespace driver1;

namespace {

// Configures drivers through their configuration protocols, or moves HII package lists between the
// database and a file. ExecuteDrvcfgCommand tries two option tables, checks the flags against each
// other and then chooses a path. RunDriverConfiguration walks drivers, controllers and children,
// calls ConfigureOne for each pair and leaves the follow-up a driver asks for to
// CarryOutConfigAction. ExportOrImport handles the files and finds the database entry of a device
// by comparing device paths. Without a handle or an action, the command lists what can be
// configured.
const ARG_OPTION kTableA[] = {{u"-s", ArgKindFlag},  {u"-l", ArgKindValue}, {u"-f", ArgKindValue},
                              {u"-o", ArgKindValue}, {u"-i", ArgKindValue}, {nullptr, ArgKindEnd}};
// Only this table knows -c and -v, and only the first one knows -o and -i. The command remembers
// which table matched, because that also decides which path it takes.
const ARG_OPTION kTableB[] = {{u"-c", ArgKindFlag},  {u"-s", ArgKindFlag},  {u"-v", ArgKindFlag},
                              {u"-l", ArgKindValue}, {u"-f", ArgKindValue}, {nullptr, ArgKindEnd}};

constexpr UINTN kManagedController = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CONTROLLER;
constexpr UINTN kMadeChild = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CHILD;

UINT32 NumberOf(EFI_HANDLE Handle) { return static_cast<UINT32>(IndexFromHandle(Handle)); }

// Holds the action back until the user has read the message. The answer is not used, but it is
// allocated by the prompt and has to be released.
void WaitForEnter(const CHAR16 *What) {
  Say(STR_D1_ACTION_PRESS_ENTER, What);
  VOID *Answer = nullptr;
  PromptForAnswer(PromptEnterContinue, nullptr, &Answer);
  PoolRelease(Answer);
}

// Carries out what the driver asked for after its options changed. Each action that disturbs a
// device or the platform is announced and waits for Enter first. Child may be null, in which case
// the disconnect covers the whole controller.
EFI_STATUS CarryOutConfigAction(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child,
                                EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED Action) {
  switch (Action) {
    case EfiDriverConfigurationActionNone:
      Say(STR_D1_ACTION_NONE);
      return EFI_SUCCESS;
    case EfiDriverConfigurationActionStopController:
      Say(STR_D1_ACTION_STOP);
      WaitForEnter(u"stop controller");
      gBS->DisconnectController(Controller, Driver, Child);
      Say(STR_D1_ACTION_DONE, u"stopped");
      return EFI_SUCCESS;
    case EfiDriverConfigurationActionRestartController: {
      Say(STR_D1_ACTION_RESTART, u"controller");
      WaitForEnter(u"restart controller");
      gBS->DisconnectController(Controller, Driver, Child);
      // ConnectController expects a list that ends with null. Naming just this driver puts it
      // first in line for the controller it was just disconnected from.
      EFI_HANDLE List[2] = {Driver, nullptr};
      gBS->ConnectController(Controller, List, nullptr, TRUE);
      Say(STR_D1_ACTION_DONE, u"restarted");
      return EFI_SUCCESS;
    }
    case EfiDriverConfigurationActionRestartPlatform:
      Say(STR_D1_ACTION_RESTART, u"platform");
      WaitForEnter(u"restart platform");
      // A successful reset does not return, so the line below matters only to the compiler and to
      // a reset that did not take place.
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// One parsed request, passed unchanged through the whole walk. A null Driver means every driver
// with a configuration protocol, and a null Controller means no particular one was named. Language
// and the handles are borrowed.
struct ConfigRequest {
  const CHAR8 *Language;
  BOOLEAN Force;
  UINT32 ForceType;
  BOOLEAN AllChildren;
  BOOLEAN Validate;
  BOOLEAN Set;
  EFI_HANDLE Driver, Controller, Child;
};

void ClearScreen() {
  // The console output can be absent, and then there is nothing to clear.
  if (gST->ConOut != nullptr) gST->ConOut->ClearScreen(gST->ConOut);
}

// One controller (and child) of one driver: the heading line, then the requested call.
COMMAND_STATUS ConfigureOne(EFI_DRIVER_CONFIGURATION2_PROTOCOL *Config, const ConfigRequest &R, EFI_HANDLE Driver,
                            EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Best, BOOLEAN ListMode) {
  // Kept as a lambda because the set path prints the heading twice: the screen is cleared around
  // the driver's own dialogue, which wipes the first one.
  auto Heading = [&] {
    if (Child == nullptr) {
      Say(STR_D1_CFG_CTRL, NumberOf(Driver), NumberOf(Controller), Best);
    } else {
      Say(STR_D1_CFG_CHILD, NumberOf(Driver), NumberOf(Controller), NumberOf(Child), Best);
    }
  };
  Heading();
  EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED Action = 0;
  // The order of these tests matters. ListMode is also TRUE for a force or validate request
  // without -s, so testing it earlier would print a plain list line instead of calling the driver.
  if (R.Force) {
    EFI_STATUS Status = Config->ForceDefaults(Config, Controller, Child, R.ForceType, &Action);
    if (EFI_ERROR(Status)) {
      Say(STR_D1_CFG_FORCE_FAILED, Status);
      return SHELL_DEVICE_ERROR;
    }
    Say(STR_D1_CFG_FORCED);
    // Runs only after the driver accepted the defaults, since Action has a meaning only when the
    // call succeeded.
    CarryOutConfigAction(Driver, Controller, Child, Action);
  } else if (R.Validate) {
    EFI_STATUS Status = Config->OptionsValid(Config, Controller, Child);
    if (EFI_ERROR(Status)) {
      Say(STR_D1_CFG_NOT_VALID, Status);
      return SHELL_DEVICE_ERROR;
    }
    Say(STR_D1_CFG_VALID);
  } else if (ListMode) {
    Say(STR_D1_LINE_END);
  } else {
    // The driver may draw a full-screen dialogue here, so the screen is cleared before it starts
    // and again after it ends, and the heading is then repeated above the result.
    ClearScreen();
    EFI_STATUS Status = Config->SetOptions(Config, Controller, Child, Best, &Action);
    ClearScreen();
    Heading();
    if (EFI_ERROR(Status)) {
      Say(STR_D1_CFG_NOT_SET, Status);
      return SHELL_DEVICE_ERROR;
    }
    Say(STR_D1_CFG_SET);
    CarryOutConfigAction(Driver, Controller, Child, Action);
  }
  return SHELL_SUCCESS;
}

// Walks the chosen driver or all drivers. A driver that fails does not end the walk: the failure
// is stored in Result and the next driver is tried. Later failures replace earlier ones, and a
// success does not clear them, so success is returned only if no step recorded a failure.
COMMAND_STATUS RunDriverConfiguration(const ConfigRequest &R) {
  if (R.Force) {
    Say(STR_D1_CFG_FORCE_HEADING, R.ForceType);
  } else if (R.Validate) {
    Say(STR_D1_CFG_VALIDATE_HEADING);
  }
  BOOLEAN ListMode = !R.Set || (R.AllChildren && R.Child == nullptr);
  if (!R.Force && !R.Validate && !ListMode) Say(STR_D1_CFG_SET_HEADING);

  EFI_HANDLE *Drivers = nullptr;
  if (R.Driver != nullptr) {
    // Two zeroed entries hold the named driver and the null that ends the loop below, so a single
    // driver and a full list go through the same code.
    Drivers = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
    if (Drivers == nullptr) return SHELL_OUT_OF_RESOURCES;
    Drivers[0] = R.Driver;
  } else {
    const EFI_GUID *Both[3] = {&gEfiDriverConfigurationProtocolGuid, &gEfiDriverConfiguration2ProtocolGuid, nullptr};
    Drivers = GetHandlesWithAnyProtocol(Both);
  }
  // Null means that no list could be had, and the caller relies on SHELL_NOT_FOUND to tell this
  // case from a driver that failed.
  if (Drivers == nullptr) return SHELL_NOT_FOUND;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  for (UINTN Index = 0; Drivers[Index] != nullptr; ++Index) {
    EFI_HANDLE Driver = Drivers[Index];
    VOID *Interface = nullptr;
    BOOLEAN Version2 = TRUE;
    // The newer protocol is preferred and the older one is tried only when it is absent. A driver
    // with neither is skipped and the result becomes SHELL_UNSUPPORTED, which the caller turns
    // into a message.
    if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiDriverConfiguration2ProtocolGuid, &Interface, gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      Version2 = FALSE;
      if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiDriverConfigurationProtocolGuid, &Interface, gImageHandle, nullptr,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        Result = SHELL_UNSUPPORTED;
        continue;
      }
    }
    // Both protocol versions have the same member layout, so one pointer type serves for either.
    // They differ in how languages are written, which is why Version2 is still needed below.
    auto *Config = static_cast<EFI_DRIVER_CONFIGURATION2_PROTOCOL *>(Interface);
    const CHAR8 *Wanted = R.Language != nullptr ? R.Language : "";
    // The second argument selects the language code format: the older protocol uses three-letter
    // ISO 639-2 codes, the newer one RFC 4646 tags. The driver's own list is also passed as a last
    // choice, so a language it lacks can still lead to one it has.
    CHAR8 *Best =
        Version2 ? ChooseBestLanguage(Config->SupportedLanguages, FALSE, Wanted, Config->SupportedLanguages, nullptr)
                 : ChooseBestLanguage(Config->SupportedLanguages, TRUE, Wanted, Config->SupportedLanguages, nullptr);
    if (Best == nullptr) {
      Say(STR_D1_MISSING_VALUE, u"drvcfg", u"-l");
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    // Goes through controllers when one was named or when listing, forcing or validating. The
    // remaining case is -s without a controller, handled in the else branch.
    if (ListMode || R.Controller != nullptr) {
      UINTN Count = 0;
      EFI_HANDLE *Controllers = nullptr;
      if (R.Controller != nullptr) {
        Controllers = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
        if (Controllers != nullptr) {
          Controllers[0] = R.Controller;
          // Count stays 0 if the allocation failed, so the loop below is skipped and Controllers
          // is not read.
          Count = 1;
        }
      } else if (EFI_ERROR(FindRelatedHandles(Driver, nullptr, kManagedController, &Count, &Controllers))) {
        Count = 0;
      }
      for (UINTN Which = 0; Which < Count; ++Which) {
        EFI_HANDLE Controller = Controllers[Which];
        // When a child is named, only that child is handled. Its controller gets no call of its
        // own.
        if (R.Child == nullptr) {
          COMMAND_STATUS One = ConfigureOne(Config, R, Driver, Controller, nullptr, Best, ListMode);
          if (One != SHELL_SUCCESS) Result = One;
        }
        // Children are visited for -c or for a named child; otherwise the controller alone was
        // enough.
        if (!R.AllChildren && R.Child == nullptr) continue;
        UINTN ChildCount = 0;
        EFI_HANDLE *Children = nullptr;
        if (R.Child != nullptr) {
          Children = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
          if (Children != nullptr) {
            Children[0] = R.Child;
            ChildCount = 1;
          }
        } else if (EFI_ERROR(FindRelatedHandles(Driver, Controller, kMadeChild, &ChildCount, &Children))) {
          ChildCount = 0;
        }
        for (UINTN Child = 0; Child < ChildCount; ++Child) {
          COMMAND_STATUS One = ConfigureOne(Config, R, Driver, Controller, Children[Child], Best, ListMode);
          if (One != SHELL_SUCCESS) Result = One;
        }
        PoolRelease(Children);
      }
      PoolRelease(Controllers);
    } else {
      // The driver is asked once with no controller, which leaves the choice of what to configure
      // to the driver. It reports one action, and that action is then applied to each controller
      // it manages.
      ClearScreen();
      EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED Action = 0;
      EFI_STATUS Status = Config->SetOptions(Config, nullptr, nullptr, Best, &Action);
      ClearScreen();
      Say(STR_D1_CFG_NO_CTRL, NumberOf(Driver), static_cast<const CHAR8 *>(Best));
      if (EFI_ERROR(Status)) {
        Say(STR_D1_CFG_NOT_SET, Status);
        Result = SHELL_DEVICE_ERROR;
      } else {
        Say(STR_D1_CFG_SET);
        UINTN Count = 0;
        EFI_HANDLE *Controllers = nullptr;
        if (!EFI_ERROR(FindRelatedHandles(Driver, nullptr, kManagedController, &Count, &Controllers))) {
          for (UINTN Which = 0; Which < Count; ++Which)
            CarryOutConfigAction(Driver, Controllers[Which], nullptr, Action);
          PoolRelease(Controllers);
        }
      }
    }
    // Chosen anew for each driver, so it is released on each pass. The earlier continue statements
    // are reached only while it is unset or null.
    PoolRelease(Best);
  }
  PoolRelease(Drivers);
  return Result;
}

// ---- HII package lists ----

// A pool copy of every package list of the HII handle (ExportPackageLists), with its size.
EFI_HII_PACKAGE_LIST_HEADER *ExportLists(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE Handle, UINTN *Size,
                                         EFI_STATUS *Status) {
  *Size = 0;
  *Status = Database->ExportPackageLists(Database, Handle, Size, nullptr);
  // The first call passes no buffer and is expected to fail with the needed size. Any other
  // status, success included, leaves nothing to copy and gives null.
  if (*Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *Lists = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(PoolAlloc(*Size));
  if (Lists == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  *Status = Database->ExportPackageLists(Database, Handle, Size, Lists);
  // The list can grow between the two calls, in which case the second one fails and the buffer is
  // dropped. The caller reads the reason from Status.
  if (EFI_ERROR(*Status)) {
    PoolRelease(Lists);
    return nullptr;
  }
  return Lists;
}

// What ComparePath looks for, with the result. Size is worked out once, so it is not measured
// again for each list visited.
struct MatchPath {
  const EFI_DEVICE_PATH_PROTOCOL *Path;
  UINTN Size;
  BOOLEAN Found;
};

// The sizes are compared first, so the byte comparison never reads past the shorter path and a
// path that merely begins like the other does not match. Success is returned either way, because a
// mismatch is no error of the walk.
EFI_STATUS ComparePath(const EFI_HII_PACKAGE_LIST_HEADER *, const EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Context) {
  auto *Match = static_cast<MatchPath *>(Context);
  if (DevicePathByteSize(Path) == Match->Size && MemoryCompare(Path, Match->Path, Match->Size) == 0) {
    Match->Found = TRUE;
  }
  return EFI_SUCCESS;
}

// Finds the HII handle whose package list carries exactly this device path. The database is asked
// for lists with a device-path package, each one is exported, and WalkPackageListFile hands its
// path to ComparePath. HiiHandle is written only on a match.
EFI_STATUS FindHiiHandleForDevice(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HII_HANDLE *HiiHandle,
                                  EFI_HII_DATABASE_PROTOCOL *Database) {
  UINTN Size = 0;
  EFI_STATUS Status = Database->ListPackageLists(Database, EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &Size, nullptr);
  // With no buffer, success means that there is no such list at all, so it is reported as not
  // found.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
  auto *Handles = static_cast<EFI_HII_HANDLE *>(PoolAlloc(Size));
  if (Handles == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Database->ListPackageLists(Database, EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &Size, Handles);
  if (EFI_ERROR(Status)) {
    PoolRelease(Handles);
    return Status;
  }
  MatchPath Match = {Path, DevicePathByteSize(Path), FALSE};
  Status = EFI_NOT_FOUND;
  // Size is in bytes, so 24 bytes with 8-byte handles make 3 entries. The second call may have
  // lowered it, and the loop uses that final value.
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HII_HANDLE) && !Match.Found; ++Index) {
    UINTN ListSize = 0;
    EFI_STATUS ExportStatus = EFI_SUCCESS;
    EFI_HII_PACKAGE_LIST_HEADER *Lists = ExportLists(Database, Handles[Index], &ListSize, &ExportStatus);
    // A list that cannot be exported ends the search with its own error, since the wanted path
    // might have been in it.
    if (Lists == nullptr) {
      Status = ExportStatus;
      break;
    }
    WalkPackageListFile(reinterpret_cast<const UINT8 *>(Lists), ListSize, ComparePath, &Match);
    PoolRelease(Lists);
    if (Match.Found) {
      *HiiHandle = Handles[Index];
      Status = EFI_SUCCESS;
    }
  }
  PoolRelease(Handles);
  return Status;
}

EFI_STATUS FindHiiHandleOfHandle(EFI_HANDLE Handle, EFI_HII_HANDLE *HiiHandle, EFI_HII_DATABASE_PROTOCOL *Database) {
  if (Database == nullptr) return EFI_INVALID_PARAMETER;
  *HiiHandle = nullptr;
  // A null handle gives a null HII handle with success. ExportPackageLists takes that to mean
  // every list in the database, which is how an export without a device works.
  if (Handle == nullptr) return EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handle);
  if (Path == nullptr) return EFI_NOT_FOUND;
  return FindHiiHandleForDevice(Path, HiiHandle, Database);
}

struct ImportState {
  EFI_HII_DATABASE_PROTOCOL *Database;
  COMMAND_STATUS Result;
};

// Called for each package list of an import file when no device was named. The device path inside
// the list decides which database entry it updates. A list whose device is not present here is
// reported and skipped, so one file can serve machines with different devices.
EFI_STATUS ImportOne(const EFI_HII_PACKAGE_LIST_HEADER *List, const EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Context) {
  auto *State = static_cast<ImportState *>(Context);
  EFI_HII_HANDLE HiiHandle = nullptr;
  if (EFI_ERROR(FindHiiHandleForDevice(Path, &HiiHandle, State->Database))) {
    CHAR16 *Text = DevicePathAsText(Path, TRUE, TRUE);
    Say(STR_D1_CFG_SKIPPED, static_cast<const CHAR16 *>(Text != nullptr ? Text : u""));
    PoolRelease(Text);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = State->Database->UpdatePackageList(State->Database, HiiHandle, List);
  if (EFI_ERROR(Status)) {
    Say(STR_D1_UEFI_FUNCTION, u"drvcfg", u"HiiDatabase->UpdatePackageList", Status);
    // The caller does not look at the status of the walk, so the failure has to be stored here as
    // well.
    State->Result = SHELL_DEVICE_ERROR;
    return Status;
  }
  // LocateDevicePath moves the pointer it is given past the part it matched. A separate variable
  // keeps Path itself unchanged.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  // This lookup serves only the message. The update is already done, so a device without config
  // access just gets no line.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiHiiConfigAccessProtocolGuid, &Remaining, &Handle))) {
    Say(STR_D1_CFG_UPDATED, NumberOf(Handle));
  }
  return EFI_SUCCESS;
}

// Reads a whole file into pool memory.
EFI_STATUS ReadWholeFile(SHELL_FILE_HANDLE File, UINT8 **Data, UINTN *Size) {
  UINT64 FileSize = 0;
  EFI_STATUS Status = ClientGetFileSize(File, &FileSize);
  if (EFI_ERROR(Status)) return Status;
  // Keeps the cast from cutting a 64-bit size on a 32-bit platform, and keeps Size + 1 in the
  // allocation below from wrapping to 0.
  if (FileSize >= MAX_UINTN) return EFI_VOLUME_CORRUPTED;
  *Size = static_cast<UINTN>(FileSize);
  *Data = static_cast<UINT8 *>(PoolAlloc(*Size + 1));
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Read = *Size;
  Status = ClientReadFile(File, &Read, *Data);
  // A short read counts as a failure: 100 bytes expected and 60 read gives EFI_END_OF_FILE. Data
  // is set back to null, so the caller has nothing to release on this path.
  if (EFI_ERROR(Status) || Read != *Size) {
    PoolRelease(*Data);
    *Data = nullptr;
    return EFI_ERROR(Status) ? Status : EFI_END_OF_FILE;
  }
  return EFI_SUCCESS;
}

// Export writes the lists of one device, or all lists when Driver is null. Import reads the file,
// checks it whole, and then updates either the named device or whichever device each list belongs
// to. The file is opened first in both directions and closed by FileGuard on every return.
COMMAND_STATUS ExportOrImport(const CHAR16 *FileName, BOOLEAN Export, EFI_HANDLE Driver) {
  SHELL_FILE_HANDLE File = nullptr;
  UINT64 Mode = Export ? (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE) : EFI_FILE_MODE_READ;
  if (EFI_ERROR(OpenNamedFile(FileName, &File, Mode, 0))) {
    return Fail(SHELL_DEVICE_ERROR, STR_D1_CANNOT_OPEN, u"drvcfg", FileName);
  }
  struct FileGuard {
    SHELL_FILE_HANDLE File;
    ~FileGuard() {
      if (File != nullptr) ClientCloseFile(&File);
    }
  } Owned{File};
  auto *Database = static_cast<EFI_HII_DATABASE_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid));
  if (Database == nullptr) {
    return Fail(SHELL_NOT_FOUND, STR_D1_PROTOCOL_REQUIRED, u"drvcfg", u"EfiHiiDatabaseProtocol",
                static_cast<const EFI_GUID *>(&gEfiHiiDatabaseProtocolGuid));
  }
  if (Export) {
    EFI_HII_HANDLE HiiHandle = nullptr;
    if (EFI_ERROR(FindHiiHandleOfHandle(Driver, &HiiHandle, Database))) {
      return Fail(SHELL_DEVICE_ERROR, STR_D1_NOT_VALID, u"drvcfg", NumberOf(Driver), u"Device");
    }
    UINTN Size = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    EFI_HII_PACKAGE_LIST_HEADER *Lists = ExportLists(Database, HiiHandle, &Size, &Status);
    // ClientWriteFile gets a count it may change, so the wanted size is kept in Size. A write that
    // ends early is an error even when its status is good.
    UINTN Written = Size;
    if (Lists == nullptr || EFI_ERROR(ClientWriteFile(File, &Written, Lists)) || Written != Size) {
      PoolRelease(Lists);
      return Fail(SHELL_DEVICE_ERROR, STR_D1_WRITE_ERROR, u"drvcfg", FileName);
    }
    PoolRelease(Lists);
    Say(STR_D1_CFG_COMPLETE);
    return SHELL_SUCCESS;
  }

  UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadWholeFile(File, &Data, &Size)))
    return Fail(SHELL_DEVICE_ERROR, STR_D1_READ_ERROR, u"drvcfg", FileName);
  // Taken over only after a successful read, since a failed one leaves no buffer behind. The
  // package lists used below point into this memory and need it until the end.
  struct DataGuard {
    UINT8 *Data;
    ~DataGuard() { PoolRelease(Data); }
  } OwnedData{Data};
  // The file is refused whole when any length or device-path node in it does not hold together.
  if (EFI_ERROR(WalkPackageListFile(Data, Size, nullptr, nullptr))) {
    return Fail(SHELL_DEVICE_ERROR, STR_D1_READ_ERROR, u"drvcfg", FileName);
  }
  // With a named device the file is taken as one package list for that device, and the device path
  // stored in it is not compared. Without one, ImportOne places each list by its path.
  if (Driver != nullptr) {
    EFI_HII_HANDLE HiiHandle = nullptr;
    if (EFI_ERROR(FindHiiHandleOfHandle(Driver, &HiiHandle, Database))) {
      return Fail(SHELL_DEVICE_ERROR, STR_D1_NOT_VALID, u"drvcfg", NumberOf(Driver), u"Device");
    }
    EFI_STATUS Status =
        Database->UpdatePackageList(Database, HiiHandle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Data));
    if (EFI_ERROR(Status)) {
      return Fail(SHELL_DEVICE_ERROR, STR_D1_UEFI_FUNCTION, u"drvcfg", u"HiiDatabase->UpdatePackageList", Status);
    }
  } else {
    ImportState State = {Database, SHELL_SUCCESS};
    WalkPackageListFile(Data, Size, ImportOne, &State);
    // ImportOne has already printed the message, so the result is passed on without another one.
    if (State.Result != SHELL_SUCCESS) return State.Result;
  }
  Say(STR_D1_CFG_COMPLETE);
  return SHELL_SUCCESS;
}

}  // namespace

COMMAND_STATUS ExecuteDrvcfgCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (EFI_ERROR(RebindShellClient())) return SHELL_NOT_FOUND;
  EnsureCommandCollation();
  ARG_PACKAGE *Package = nullptr;
  CHAR16 *Problem = nullptr;
  BOOLEAN TableB = FALSE;
  // The first table is only a trial. Its complaint is thrown away, because the same line may be
  // valid under the second table, which prints its own errors.
  EFI_STATUS Status = ParseCommandArgs(kTableA, &Package, &Problem, TRUE);
  PoolRelease(Problem);
  Problem = nullptr;
  // Position 0 counts too, so more than 2 means more than one handle: "drvcfg 1A 2B" counts 3 and
  // is parsed again. Options such as -c and -v get here through the parse error.
  if (EFI_ERROR(Status) || CountPositionalArgs(Package) > 2) {
    FreeArgPackage(Package);
    Package = nullptr;
    TableB = TRUE;
    COMMAND_STATUS Result = SHELL_SUCCESS;
    if (!StartBuiltinCommand(kTableB, TRUE, u"drvcfg", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                             &Result)) {
      return Result == SHELL_INVALID_PARAMETER ? Result : SHELL_SUCCESS;
    }
  }
  // Created only after the final parse, so it owns the package that is really used. The language
  // passed on in ConfigRequest stays valid until the command returns.
  struct Guard {
    ARG_PACKAGE *Package;
    CHAR8 *Language;
    ~Guard() {
      FreeArgPackage(Package);
      PoolRelease(Language);
    }
  } Owned{Package, nullptr};

  // Driver, controller and child make at most three handles. The zero test keeps the unsigned
  // subtraction from wrapping.
  UINTN Handles = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  if (Handles > 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"drvcfg");
  const CHAR16 *const ValueFlags[] = {u"-l", u"-f"};
  for (const CHAR16 *Flag : ValueFlags) {
    if (HasArgFlag(Package, Flag) && GetArgValue(Package, Flag) == nullptr) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"drvcfg", Flag);
    }
  }
  Owned.Language = LanguageOption(GetArgValue(Package, u"-l"));
  // The second table has no file options, so they are not looked up in its package.
  const CHAR16 *Out = TableB ? nullptr : GetArgValue(Package, u"-o");
  const CHAR16 *In = TableB ? nullptr : GetArgValue(Package, u"-i");
  if (Out != nullptr && In != nullptr)
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, u"drvcfg", u"-i", u"-o");
  // An export refuses to write over an existing file, and this must be tested before
  // ExportOrImport opens the file, as that open creates it.
  if (Out != nullptr && !EFI_ERROR(FileExistsByPattern(Out))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_FILE_EXISTS, u"drvcfg", Out);
  }
  if (In != nullptr && EFI_ERROR(FileExistsByPattern(In))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_FILE_NOT_FOUND, u"drvcfg", In);
  }
  UINT64 ForceType = 0;
  const CHAR16 *ForceText = GetArgValue(Package, u"-f");
  if (ForceText != nullptr && EFI_ERROR(TextToUint64(ForceText, &ForceType, FALSE, FALSE))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_BAD_VALUE, u"drvcfg", ForceText, u"-f");
  }
  // The position gives the meaning: driver, controller, child. Entries that are not given stay
  // null, which the later steps read as "not named".
  EFI_HANDLE Given[3] = {};
  for (UINTN Which = 0; Which < Handles; ++Which) {
    const CHAR16 *Text = GetPositionalArg(Package, Which + 1);
    if (!IsNumberText(Text, TRUE)) continue;
    Given[Which] = HandleFromText(Text);
    if (Given[Which] == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"drvcfg", Text);
  }
  BOOLEAN Force = ForceText != nullptr, Set = HasArgFlag(Package, u"-s"), Validate = HasArgFlag(Package, u"-v");
  // Force, set and validate exclude each other, so from here on at most one of them is TRUE.
  // ConfigureOne and RunDriverConfiguration rely on that.
  if (Validate && Force) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, u"drvcfg", u"-v", u"-f");
  if (Validate && Set) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, u"drvcfg", u"-v", u"-s");
  if (Set && Force) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, u"drvcfg", u"-s", u"-f");
  // A file operation does not mix with the configuration calls.
  if ((In != nullptr || Out != nullptr) && (Force || Set || Validate)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, u"drvcfg", In != nullptr ? u"-i" : u"-o",
                Force ? u"-f"
                : Set ? u"-s"
                      : u"-v");
  }

  // Such a handle is configured through HII and not through the driver configuration protocols,
  // and a file operation on a named handle requires it.
  BOOLEAN DriverHasAccess = Given[0] != nullptr && HandleHas(Given[0], gEfiHiiConfigAccessProtocolGuid);
  // The driver configuration protocols are used for an explicit action, for any line that needed
  // the second table, and for a handle without HII config access. File operations never come this
  // way.
  if (In == nullptr && Out == nullptr &&
      (Force || Set || Validate || TableB || (Given[0] != nullptr && !DriverHasAccess))) {
    ConfigRequest Request = {
        Owned.Language, Force,   static_cast<UINT32>(ForceType), HasArgFlag(Package, u"-c"), Validate, Set, Given[0],
        Given[1],       Given[2]};
    COMMAND_STATUS Result = RunDriverConfiguration(Request);
    if (Result == SHELL_UNSUPPORTED) Say(STR_D1_CFG_NOT_SUPPORTED, NumberOf(Given[0]));
    return Result;
  }
  if ((In != nullptr || Out != nullptr) && Given[0] != nullptr && !DriverHasAccess) {
    return Fail(SHELL_UNSUPPORTED, STR_D1_CFG_NOT_SUPPORTED, NumberOf(Given[0]));
  }
  if (Out != nullptr) return ExportOrImport(Out, TRUE, Given[0]);
  if (In != nullptr) return ExportOrImport(In, FALSE, Given[0]);

  // What is left for a named handle is one with HII config access and no action requested, so it
  // is simply listed.
  if (Given[0] != nullptr) {
    Say(STR_D1_CFG_HII_LINE, NumberOf(Given[0]));
    return SHELL_SUCCESS;
  }
  EFI_HANDLE *Access = GetHandlesWithProtocol(&gEfiHiiConfigAccessProtocolGuid);
  // Remembered before the array is released, because the closing message depends on it.
  BOOLEAN Listed = Access != nullptr && Access[0] != nullptr;
  for (UINTN Index = 0; Access != nullptr && Access[Index] != nullptr; ++Index) {
    Say(STR_D1_CFG_HII_LINE, NumberOf(Access[Index]));
  }
  PoolRelease(Access);
  // All handles are null and no action is set, so this run only lists drivers with their
  // controllers.
  ConfigRequest Request = {Owned.Language, FALSE,   0,      HasArgFlag(Package, u"-c"), FALSE, FALSE,
                           nullptr,        nullptr, nullptr};
  COMMAND_STATUS Result = RunDriverConfiguration(Request);
  // The message appears only when both searches came up empty: no handle with HII config access
  // and no driver with a configuration protocol. Other results of the listing do not change the
  // command's success.
  if (Result == SHELL_NOT_FOUND && !Listed) Say(STR_D1_CFG_NONE_FOUND);
  return SHELL_SUCCESS;
}

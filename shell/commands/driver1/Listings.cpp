// devices, drivers, devtree and openinfo: read-only views of the driver model.
#include "Driver1Internal.h"

#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/support/ArgParser.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ProtocolNames.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverSupport.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Shell.h"

using namespace driver1;

namespace {

// Shared by devices and drivers, which take the same options. The entry with a null name ends each
// table, so new options go before it. A value option takes the argument after it; a flag stands
// alone.
const ARG_OPTION kDevicesOptions[] = {{u"-sfo", ArgKindFlag}, {u"-l", ArgKindValue}, {nullptr, ArgKindEnd}};
const ARG_OPTION kDevtreeOptions[] = {{u"-d", ArgKindFlag}, {u"-l", ArgKindValue}, {nullptr, ArgKindEnd}};
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

// Owns what StartListing fills in, so every return of a command, early failures included, releases
// the parsed arguments and the language. Other allocations, such as handle lists and names, are
// not covered and have to be released by hand on each path.
struct PackageGuard {
  ARG_PACKAGE *Package = nullptr;
  CHAR8 *Language = nullptr;
  ~PackageGuard() {
    FreeArgPackage(Package);
    // Language stays null when -l was not given, so PoolRelease has to accept null here.
    PoolRelease(Language);
  }
};

// The common opening of the listings: parse, then "-l" (when the table has it) into Guard.Language.
// FALSE with *Result set when the command ends here.
BOOLEAN StartListing(const ARG_OPTION *Table, const CHAR16 *Name, PackageGuard &Guard, COMMAND_STATUS *Result) {
  // The package goes straight into the guard, so the caller's guard releases it even when the
  // command ends here.
  if (!StartBuiltinCommand(Table, TRUE, Name, gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG, &Guard.Package, Result)) {
    // When the opening stops the command for a reason other than a bad parameter, the command
    // still counts as successful. Only SHELL_INVALID_PARAMETER is passed on unchanged.
    if (*Result != SHELL_INVALID_PARAMETER) *Result = SHELL_SUCCESS;
    return FALSE;
  }
  // A table without -l, such as the one openinfo uses, leaves Guard.Language null, and the calls
  // that take a language then get null.
  if (HasArgFlag(Guard.Package, u"-l")) {
    const CHAR16 *Value = GetArgValue(Guard.Package, u"-l");
    // Catches -l given as the last word with nothing after it. The command ends before any header
    // is printed.
    if (Value == nullptr) {
      *Result = Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, Name, u"-l");
      return FALSE;
    }
    Guard.Language = LanguageOption(Value);
  }
  return TRUE;
}

// Positional argument 0 is the command's own name, so it is taken off the count: "devtree 4F" has
// two positional arguments and yields 1. The test for zero keeps the unsigned subtraction from
// wrapping. The first handle is therefore read with GetPositionalArg(Package, 1).
UINTN HandleArgCount(const ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  return Count > 0 ? Count - 1 : 0;
}

// Gives null both without a shell client and when the lookup fails, so callers need a single test.
// A name that is returned belongs to the caller, who releases it with PoolRelease.
CHAR16 *DeviceName(EFI_HANDLE Handle, UINT32 Flags, CHAR8 *Language) {
  CHAR16 *Name = nullptr;
  if (gClientShell == nullptr || EFI_ERROR(gClientShell->GetDeviceName(Handle, Flags, Language, &Name))) return nullptr;
  return Name;
}

// Does any of the drivers carry one of the protocols (tested without opening)?
BOOLEAN AnyDriverHas(EFI_HANDLE *Drivers, UINTN Count, const EFI_GUID &First, const EFI_GUID *Second) {
  // With a count of zero the array is never read, so Drivers may be null then. Second is optional
  // and lets a caller accept either of two protocols, as devices does for the two diagnostics
  // protocols.
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (HandleHas(Drivers[Index], First) || (Second != nullptr && HandleHas(Drivers[Index], *Second))) return TRUE;
  }
  return FALSE;
}

// Role masks for the relation searches. The first finds the drivers managing a given controller,
// the second the controllers a given driver manages, and the third the children a driver made on
// one controller.
constexpr UINTN kManagingDriver = HANDLE_ROLE_DEVICE_DRIVER | HANDLE_ROLE_DRIVER_BINDING;
constexpr UINTN kManagedController = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CONTROLLER;
constexpr UINTN kMadeChild = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CHILD;

// Children are recorded per controller, so this first finds the controllers the driver manages and
// then adds up its children on each. A driver with 3 children on one controller and 1 on another
// gives 4. A failed search counts as 0, the same as a driver without children.
UINTN DriverChildCount(EFI_HANDLE Driver) {
  UINTN Count = 0;
  EFI_HANDLE *Controllers = nullptr;
  if (EFI_ERROR(FindRelatedHandles(Driver, nullptr, kManagedController, &Count, &Controllers))) return 0;
  UINTN Children = 0;
  for (UINTN Index = 0; Index < Count; ++Index) Children += CountRelated(Driver, Controllers[Index], kMadeChild);
  PoolRelease(Controllers);
  return Children;
}

// Two characters of a count in the normal drivers list: "-" for none, the decimal number up to 99, "99+"
// does not fit, so larger counts show as "**".
void CountText(CHAR16 (&Out)[4], UINTN Count) {
  // Out is a reference to an array, not a pointer, so sizeof(Out) is the size of the whole buffer.
  // The longest text is two characters plus the terminator: 7 gives "7", 99 gives "99" and 100
  // gives "**".
  if (Count == 0) {
    FormatWideToBuffer(Out, sizeof(Out), u"-");
  } else if (Count > 99) {
    FormatWideToBuffer(Out, sizeof(Out), u"**");
  } else {
    FormatWideToBuffer(Out, sizeof(Out), u"%d", static_cast<UINT32>(Count));
  }
}

// The image of a driver: with FileSystemPath (drivers -sfo) its whole path as a file-system path, else
// its name in the firmware volume it came from, else the text of its file path. A new pool string.
CHAR16 *ImagePathText(EFI_HANDLE ImageHandle, BOOLEAN FileSystemPath) {
  VOID *Interface = nullptr;
  // Opening with GET_PROTOCOL only fetches the interface and needs no matching CloseProtocol.
  if (ImageHandle == nullptr || EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface,
                                                            gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  // The name lookup is left out for -sfo, which wants a path instead. When it finds no name,
  // control falls through to the text of the file path at the end.
  if (!FileSystemPath) {
    CHAR16 *Named = GetImageUiName(Image);
    if (Named != nullptr) return Named;
  }
  if (FileSystemPath && gClientShell != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathOfHandle(Image->DeviceHandle);
    // The image's FilePath covers only the part below its device, so it is joined to the device's
    // own path before the shell is asked to map it. The joined path is a new allocation, released
    // as soon as it has been used.
    EFI_DEVICE_PATH_PROTOCOL *Whole = Device != nullptr ? DevicePathJoin(Device, Image->FilePath) : nullptr;
    CHAR16 *Path = Whole != nullptr ? gClientShell->GetFilePathFromDevicePath(Whole) : nullptr;
    PoolRelease(Whole);
    if (Path != nullptr) return Path;
    // The shell had no file-system path for it. The joined path was already released, so it is
    // built again and turned into text, which still names the device as well as the file.
    if (Device != nullptr) {
      Whole = DevicePathJoin(Device, Image->FilePath);
      Path = Whole != nullptr ? DevicePathAsText(Whole, TRUE, TRUE) : nullptr;
      PoolRelease(Whole);
      if (Path != nullptr) return Path;
    }
  }
  return DevicePathAsText(Image->FilePath, TRUE, TRUE);
}

// The name of a driver for openinfo and dh: component name, else the image's file path, else null.
const CHAR16 *AttributeName(UINT32 Attributes) {
  // Matches the whole attribute value instead of testing bits, so a combination needs its own
  // case: 48 is 16 + 32, driver and exclusive together. Any other mix shows as Unknown. The names
  // are padded to nine characters to keep the columns that follow aligned.
  switch (Attributes) {
    case 1:
      return u"HandProt ";
    case 2:
      return u"GetProt  ";
    case 4:
      return u"TestProt ";
    case 8:
      return u"Child    ";
    case 16:
      return u"Driver   ";
    case 32:
      return u"Exclusive";
    case 48:
      return u"DriverEx ";
    default:
      return u"Unknown  ";
  }
}

// Prints one line for the handle, then calls itself for each child controller with the indent
// raised by 2. The first status other than success stops the siblings too and travels up to the
// caller.
COMMAND_STATUS ShowControllerTree(EFI_HANDLE Handle, CHAR8 *Language, BOOLEAN DevicePaths, UINTN Indent) {
  if (IsBreakRequested()) return SHELL_ABORTED;
  // Driver and image handles are not part of the device tree. They print nothing and report
  // success, so the parent's loop goes on to the next child.
  if (HandleHas(Handle, gEfiDriverBindingProtocolGuid) || HandleHas(Handle, gEfiLoadedImageProtocolGuid)) {
    return SHELL_SUCCESS;
  }
  // Asking for device paths changes the name flags from 3 to 2, leaving out the lowest bit.
  CHAR16 *Name = DeviceName(Handle, DevicePaths ? 2 : 3, Language);
  // Room for Indent + 1 blanks and the terminator, which the zeroed allocation already supplies. A
  // root with indent 0 gets one blank, its children with indent 2 get three.
  CHAR16 *Blanks = static_cast<CHAR16 *>(PoolAllocZeroed((Indent + 2) * sizeof(CHAR16)));
  if (Blanks == nullptr) {
    PoolRelease(Name);
    return SHELL_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index <= Indent; ++Index) Blanks[Index] = u' ';
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s", static_cast<const CHAR16 *>(Blanks));
  PoolRelease(Blanks);
  SayIn(Language, STR_D1_TREE_LINE, static_cast<UINT32>(IndexFromHandle(Handle)),
        static_cast<const CHAR16 *>(Name != nullptr ? Name : u"Unknown"));
  // Name and blanks are released before going down, so deep trees do not hold them at every level.
  // Only the list of children stays allocated during the recursion.
  PoolRelease(Name);
  UINTN Count = 0;
  EFI_HANDLE *Children = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!EFI_ERROR(FindChildControllers(Handle, &Count, &Children))) {
    for (UINTN Index = 0; Index < Count && Result == SHELL_SUCCESS; ++Index) {
      Result = ShowControllerTree(Children[Index], Language, DevicePaths, Indent + 2);
    }
    PoolRelease(Children);
  }
  return Result;
}

}  // namespace

COMMAND_STATUS ExecuteDevicesCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartListing(kDevicesOptions, u"devices", Guard, &Result)) return Result;
  // Checked before the header is printed, so a wrong call shows just the error.
  if (HandleArgCount(Guard.Package) > 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"devices");
  BOOLEAN Sfo = HasArgFlag(Guard.Package, u"-sfo");
  if (Sfo) {
    SayIn(Guard.Language, STR_D1_SFO_HEADER, u"devices");
  } else {
    SayIn(Guard.Language, STR_D1_DEVICES_HEADER);
  }
  // A null protocol asks for all handles. The list ends with a null entry, and the list itself may
  // be null, in which case only the header appears.
  EFI_HANDLE *All = GetHandlesWithProtocol(nullptr);
  for (UINTN Index = 0; All != nullptr && All[Index] != nullptr; ++Index) {
    if (IsBreakRequested()) {
      // The guard does not own this list, so a break has to release it here.
      PoolRelease(All);
      return SHELL_ABORTED;
    }
    EFI_HANDLE Handle = All[Index];
    CHAR16 *Name = DeviceName(Handle, 3, Guard.Language);
    // Handles without a name are left out. Nothing else has been allocated for this handle yet, so
    // there is nothing to release.
    if (Name == nullptr) continue;
    UINTN Parents = CountRelated(nullptr, Handle, HANDLE_ROLE_PARENT);
    UINTN DriverCount = 0;
    EFI_HANDLE *Drivers = nullptr;
    // Zeroing the count after a failed search keeps AnyDriverHas away from a list that was not
    // filled.
    if (EFI_ERROR(FindRelatedHandles(nullptr, Handle, kManagingDriver, &DriverCount, &Drivers))) DriverCount = 0;
    UINTN Children = CountChildren(Handle);
    // A named handle with no parents, drivers or children has no place in the driver model and
    // gets no line.
    if (Parents + DriverCount + Children != 0) {
      // R is a root without parents, D a device with parents but no children, B a bus with both.
      // Parents are tested first, so a root with children still shows R; 1 parent and 0 children
      // gives D, 1 parent and 4 children gives B.
      CHAR16 Type = Parents == 0 ? u'R' : Children == 0 ? u'D' : u'B';
      BOOLEAN Cfg = AnyDriverHas(Drivers, DriverCount, gEfiDriverConfigurationProtocolGuid, nullptr);
      BOOLEAN Diag =
          AnyDriverHas(Drivers, DriverCount, gEfiDriverDiagnostics2ProtocolGuid, &gEfiDriverDiagnosticsProtocolGuid);
      UINT32 Number = static_cast<UINT32>(IndexFromHandle(Handle));
      if (Sfo) {
        SayIn(Guard.Language, STR_D1_DEVICES_SFO, Number, Type, static_cast<CHAR16>(Cfg ? u'Y' : u'N'),
              static_cast<CHAR16>(Diag ? u'Y' : u'N'), static_cast<INT32>(Parents), static_cast<INT32>(DriverCount),
              static_cast<INT32>(Children), static_cast<const CHAR16 *>(Name));
      } else {
        SayIn(Guard.Language, STR_D1_DEVICES_LINE, Number, Type, static_cast<CHAR16>(Cfg ? u'X' : u'-'),
              static_cast<CHAR16>(Diag ? u'X' : u'-'), static_cast<INT32>(Parents), static_cast<INT32>(DriverCount),
              static_cast<INT32>(Children), static_cast<const CHAR16 *>(Name));
      }
    }
    PoolRelease(Drivers);
    PoolRelease(Name);
  }
  PoolRelease(All);
  return SHELL_SUCCESS;
}

COMMAND_STATUS ExecuteDriversCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartListing(kDevicesOptions, u"drivers", Guard, &Result)) return Result;
  if (HandleArgCount(Guard.Package) > 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"drivers");
  BOOLEAN Sfo = HasArgFlag(Guard.Package, u"-sfo");
  if (Sfo) {
    SayIn(Guard.Language, STR_D1_SFO_HEADER, u"drivers");
  } else {
    SayIn(Guard.Language, STR_D1_DRIVERS_HEADER);
  }
  // Each handle carrying a driver binding is one line, whether or not the driver manages anything
  // at the moment.
  EFI_HANDLE *Drivers = GetHandlesWithProtocol(&gEfiDriverBindingProtocolGuid);
  for (UINTN Index = 0; Drivers != nullptr && Drivers[Index] != nullptr; ++Index) {
    if (IsBreakRequested()) {
      PoolRelease(Drivers);
      return SHELL_ABORTED;
    }
    EFI_HANDLE Driver = Drivers[Index];
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiDriverBindingProtocolGuid, &Interface, gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
    UINTN Controllers = CountRelated(Driver, nullptr, kManagedController);
    UINTN Children = DriverChildCount(Driver);
    // Children are tested first: a driver that made any is a bus driver (B), one that only manages
    // controllers is a device driver (D), and one that does neither shows a question mark.
    CHAR16 Type = Children > 0 ? u'B' : Controllers > 0 ? u'D' : u'?';
    BOOLEAN Cfg = HandleHas(Driver, gEfiDriverConfigurationProtocolGuid);
    BOOLEAN Diag =
        HandleHas(Driver, gEfiDriverDiagnostics2ProtocolGuid) || HandleHas(Driver, gEfiDriverDiagnosticsProtocolGuid);
    const CHAR16 *Name = GetDriverNameOfHandle(Driver, Guard.Language);
    UINT32 Number = static_cast<UINT32>(IndexFromHandle(Driver));
    // Sfo selects the full path instead of the short name. The result can be null, which prints as
    // an empty column, and is released at the end of the round.
    CHAR16 *Image = ImagePathText(Binding->ImageHandle, Sfo);
    if (Sfo) {
      SayIn(Guard.Language, STR_D1_DRIVERS_SFO, Number, Binding->Version, Type, static_cast<CHAR16>(Cfg ? u'Y' : u'N'),
            static_cast<CHAR16>(Diag ? u'Y' : u'N'), static_cast<INT32>(Controllers), static_cast<INT32>(Children),
            Name != nullptr ? Name : u"", static_cast<const CHAR16 *>(Image != nullptr ? Image : u""));
    } else {
      CHAR16 ControllerText[4], ChildText[4];
      CountText(ControllerText, Controllers);
      CountText(ChildText, Children);
      // The name column holds 35 characters.
      CHAR16 Cut[36] = {};
      if (Name != nullptr) {
        // Stops at 35 characters, so the last element of the zeroed array remains as the
        // terminator. The -sfo form above prints the name uncut.
        for (UINTN Char = 0; Char < 35 && Name[Char] != 0; ++Char) Cut[Char] = Name[Char];
      }
      SayIn(Guard.Language, STR_D1_DRIVERS_LINE, Number, Binding->Version, Type, static_cast<CHAR16>(Cfg ? u'X' : u'-'),
            static_cast<CHAR16>(Diag ? u'X' : u'-'), static_cast<const CHAR16 *>(ControllerText),
            static_cast<const CHAR16 *>(ChildText), static_cast<const CHAR16 *>(Cut),
            static_cast<const CHAR16 *>(Image != nullptr ? Image : u""));
    }
    PoolRelease(Image);
  }
  PoolRelease(Drivers);
  return SHELL_SUCCESS;
}

COMMAND_STATUS ExecuteDevtreeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartListing(kDevtreeOptions, u"devtree", Guard, &Result)) return Result;
  if (HandleArgCount(Guard.Package) > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"devtree");
  BOOLEAN DevicePaths = HasArgFlag(Guard.Package, u"-d");
  // With a handle given, the tree starts there even if it has parents; the root tests further down
  // apply only to the full listing.
  if (HandleArgCount(Guard.Package) == 1) {
    const CHAR16 *Text = GetPositionalArg(Guard.Package, 1);
    EFI_HANDLE Handle = HandleFromText(Text);
    if (Handle == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"devtree", Text);
    return ShowControllerTree(Handle, Guard.Language, DevicePaths, 0);
  }
  // Every number given so far, gaps included: a handle that went away hides no later root.
  if (HandleIndexNext == 0) BuildHandleIndex();
  Result = SHELL_SUCCESS;
  for (UINTN Index = 1; Index < HandleIndexNext; ++Index) {
    EFI_HANDLE Handle = HandleFromIndex(Index);
    // A number whose handle is gone yields null and is skipped. Of the rest, only handles with a
    // device path can be roots.
    if (Handle == nullptr || !HandleHas(Handle, gEfiDevicePathProtocolGuid)) continue;
    // A handle with parents is reached through them by the recursion, so starting from it as well
    // would print its branch twice.
    if (CountRelated(nullptr, Handle, HANDLE_ROLE_PARENT) != 0) continue;
    Result = ShowControllerTree(Handle, Guard.Language, DevicePaths, 0);
    // Only a break ends the whole listing. Another failing status in one tree still lets the
    // remaining roots be shown.
    if (Result == SHELL_ABORTED) break;
  }
  return Result;
}

COMMAND_STATUS ExecuteOpeninfoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartListing(kNoOptions, u"openinfo", Guard, &Result)) return Result;
  UINTN Handles = HandleArgCount(Guard.Package);
  if (Handles > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"openinfo");
  // openinfo has no listing of all handles, so exactly one handle is required.
  if (Handles == 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"openinfo");
  const CHAR16 *Text = GetPositionalArg(Guard.Package, 1);
  EFI_HANDLE Handle = HandleFromText(Text);
  if (Handle == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"openinfo", Text);
  Say(STR_D1_OPENINFO_HEADER, static_cast<UINT32>(IndexFromHandle(Handle)), static_cast<VOID *>(Handle));

  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  // Returns an array of pointers to GUIDs. The array is released at the end, but the GUIDs belong
  // to the firmware and must not be.
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) {
    return Fail(SHELL_NOT_FOUND, STR_D1_HANDLE_NOT_FOUND, u"openinfo", Text);
  }
  EFI_STATUS Last = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; ++Index) {
    CHAR16 *Name = ProtocolGuidToName(Protocols[Index], nullptr);
    // A protocol without a known name is passed over together with its openers.
    if (Name == nullptr) continue;
    Say(STR_D1_OPENINFO_PROTOCOL, static_cast<const CHAR16 *>(Name));
    PoolRelease(Name);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN EntryCount = 0;
    Last = gBS->OpenProtocolInformation(Handle, Protocols[Index], &Entries, &EntryCount);
    if (EFI_ERROR(Last)) continue;
    for (UINTN Entry = 0; Entry < EntryCount; ++Entry) {
      const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Open = Entries[Entry];
      UINT32 Agent = static_cast<UINT32>(IndexFromHandle(Open.AgentHandle));
      UINT32 Controller = static_cast<UINT32>(IndexFromHandle(Open.ControllerHandle));
      const CHAR16 *Driver = GetDriverNameOfHandle(Open.AgentHandle, nullptr);
      const CHAR16 *Attribute = AttributeName(Open.Attributes);
      // Number 0 stands for no controller, as handle numbers start at 1. The other message is used
      // then, so no meaningless 0 is shown as a controller.
      if (Controller == 0) {
        Say(STR_D1_OPENINFO_LINE_NO_CTRL, Agent, Open.OpenCount, Attribute, Driver != nullptr ? Driver : u"");
      } else {
        Say(STR_D1_OPENINFO_LINE, Agent, Controller, Open.OpenCount, Attribute, Driver != nullptr ? Driver : u"");
      }
    }
    // Each protocol gets its own entry list from OpenProtocolInformation, released before the next
    // one is asked for.
    PoolRelease(Entries);
  }
  PoolRelease(Protocols);
  if (EFI_ERROR(Last)) return Fail(SHELL_NOT_FOUND, STR_D1_HANDLE_NOT_FOUND, u"openinfo", Text);
  return SHELL_SUCCESS;
}

// dh: handles with their protocols, protocol names decoded, and the driver-model relations of a handle.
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

// Lists handles with the protocols installed on them, shows one handle in more detail, or
// translates between protocol GUIDs and names. ExecuteDhCommand turns the flags into an Options
// value and picks one of those three jobs. ShowAllHandles and the single-handle path both end in
// ShowOneHandle, which prints either a comma-separated record or a text built by
// ShowHandleProtocols. With -d, ShowDriverModel adds parents, drivers and children, held in
// Related objects that release their own arrays. The text helpers return pool strings or null, so
// callers print a fallback for null and release the string afterwards.
const ARG_OPTION kDhOptions[] = {{u"-p", ArgKindValue},      {u"-d", ArgKindFlag},   {u"-v", ArgKindFlag},
                                 {u"-verbose", ArgKindFlag}, {u"-sfo", ArgKindFlag}, {u"-l", ArgKindValue},
                                 {nullptr, ArgKindEnd}};

// The roles are ORed so that one lookup asks for both. This mask goes with a null driver and a
// known controller, kManagedController with a known driver and a null controller, and kMadeChild
// with both handles given.
constexpr UINTN kManagingDriver = HANDLE_ROLE_DEVICE_DRIVER | HANDLE_ROLE_DRIVER_BINDING;
constexpr UINTN kManagedController = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CONTROLLER;
constexpr UINTN kMadeChild = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CHILD;

struct Options {
  BOOLEAN Verbose;
  BOOLEAN Sfo;
  BOOLEAN DriverModel;
  // Borrowed from the Guard in ExecuteDhCommand, which releases it when the command returns, so
  // nothing that receives an Options may free or keep it.
  CHAR8 *Language;
};

// Exactly 36 characters of 8-4-4-4-12 hexadecimal digits.
EFI_STATUS ParseGuidText(const CHAR16 *Text, EFI_GUID *Guid) {
  // The length test comes first: 32 digits and 4 hyphens make 36. Callers take an error as a sign
  // that the text may be a protocol name and try that next.
  if (Text == nullptr || WideLength(Text) != 36) return EFI_UNSUPPORTED;
  return TextToGuid(Text, Guid);
}

CHAR16 *DeviceName(EFI_HANDLE Handle, CHAR8 *Language) {
  CHAR16 *Name = nullptr;
  // Null stands both for an absent shell protocol and for a failed name lookup, so callers test
  // just the pointer. A name that is returned belongs to the caller, who releases it.
  if (gClientShell == nullptr || EFI_ERROR(gClientShell->GetDeviceName(Handle, 3, Language, &Name))) return nullptr;
  return Name;
}

CHAR16 *ImageFilePathText(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  // An open with EFI_OPEN_PROTOCOL_GET_PROTOCOL needs no matching CloseProtocol, so neither path
  // has anything to undo. A handle that is not a loaded image ends here with null.
  if (Handle == nullptr || EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiLoadedImageProtocolGuid, &Interface, gImageHandle,
                                                       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return DevicePathAsText(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->FilePath, TRUE, TRUE);
}

// The driver's component name (a pool copy), else its image's file path, else null.
CHAR16 *DriverText(EFI_HANDLE Driver, CHAR8 *Language) {
  const CHAR16 *Name = GetDriverNameOfHandle(Driver, Language);
  // The name found is only borrowed, while the file path below is a fresh pool string. Copying the
  // name lets the caller release the result without knowing which source it came from.
  if (Name != nullptr) return static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
  return ImageFilePathText(Driver);
}

// Text of a handle's protocols. The result is printed as an argument of "%s", so a % in it stays text;
// colour markers in it still take effect.
CHAR16 *ShowHandleProtocols(EFI_HANDLE Handle, CHAR8 *Language, const CHAR16 *Separator, BOOLEAN Addresses,
                            BOOLEAN Dumps) {
  // The firmware allocates this array of pointers, but the GUIDs they point to stay its own. Only
  // the array is released at the end.
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) return nullptr;
  CHAR16 *Text = nullptr;
  // AppendFormat leaves its input allocated and returns a new string, so the old text is released
  // here. The argument is evaluated before this body runs, which means Text is still valid while
  // it is being read.
  auto Append = [&](CHAR16 *Grown) {
    PoolRelease(Text);
    Text = Grown;
  };
  for (UINTN Index = 0; Index < Count; ++Index) {
    // The separator goes before each protocol except the first, and one more is added after the
    // loop, so a text that is not null ends with a separator.
    if (Index > 0) Append(AppendFormat(Text, u"%s", Separator));
    CHAR16 *Name = ProtocolGuidToName(Protocols[Index], Language);
    if (Name != nullptr) {
      // The doubled percent signs leave %H and %N in the text itself, where they switch the colour
      // on and off when the finished string is printed.
      Append(AppendFormat(Text, u"%%H%s%%N", static_cast<const CHAR16 *>(Name)));
    } else {
      Append(AppendFormat(Text, u"%%H%g%%N", static_cast<const EFI_GUID *>(Protocols[Index])));
    }
    PoolRelease(Name);
    if (Addresses) {
      VOID *Interface = nullptr;
      gBS->HandleProtocol(Handle, Protocols[Index], &Interface);
      Append(AppendFormat(Text, u"(%%H%Lx%%N)", static_cast<UINT64>(reinterpret_cast<UINTN>(Interface))));
    }
    if (Dumps) {
      CHAR16 *Dump = DumpProtocolOnHandle(Handle, Protocols[Index], Addresses);
      if (Dump != nullptr) {
        // Without addresses the dump sits in brackets: protocols A with dump D and B without one,
        // separated by a space, give "A(D) B ". With addresses 1F0 and 2A0 and newlines as
        // separator, the lines are A(1F0), D and B(2A0). Colour markers are left out of both
        // examples.
        if (Addresses) {
          Append(AppendFormat(Text, u"%s%s", Separator, static_cast<const CHAR16 *>(Dump)));
        } else {
          Append(AppendFormat(Text, u"(%s)", static_cast<const CHAR16 *>(Dump)));
        }
      }
      PoolRelease(Dump);
    }
    // A failed append leaves Text null, and the loop gives up instead of starting a new text
    // halfway through the list.
    if (Text == nullptr) break;
  }
  // The test keeps a lone separator from being returned for a handle without protocols or after a
  // failed append; the caller gets null instead.
  if (Text != nullptr) Append(AppendFormat(Text, u"%s", Separator));
  PoolRelease(Protocols);
  return Text;
}

// Names of the handle's protocols joined by ";" for -sfo (no markers, no addresses).
CHAR16 *ProtocolNameList(EFI_HANDLE Handle, CHAR8 *Language) {
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) return nullptr;
  // The loop runs only while Text is not null, so it needs an allocated text to start from. Null
  // later on means that an append failed.
  CHAR16 *Text = AppendFormat(nullptr, u"");
  for (UINTN Index = 0; Index < Count && Text != nullptr; ++Index) {
    CHAR16 *Name = ProtocolGuidToName(Protocols[Index], Language);
    // The semicolon is written before each name but the first, so A and B give "A;B" with nothing
    // trailing. A protocol without a known name appears as its GUID.
    CHAR16 *Grown =
        Name != nullptr
            ? AppendFormat(Text, u"%s%s", Index > 0 ? u";" : u"", static_cast<const CHAR16 *>(Name))
            : AppendFormat(Text, u"%s%g", Index > 0 ? u";" : u"", static_cast<const EFI_GUID *>(Protocols[Index]));
    PoolRelease(Name);
    PoolRelease(Text);
    Text = Grown;
  }
  PoolRelease(Protocols);
  return Text;
}

// Related handles as a pool array (may be null) with their count.
struct Related {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  Related(EFI_HANDLE Driver, EFI_HANDLE Controller, UINTN Mask) {
    // Users of this type loop on Count and do not test Handles, so a failed lookup must read as
    // zero entries.
    if (EFI_ERROR(FindRelatedHandles(Driver, Controller, Mask, &Count, &Handles))) Count = 0;
  }
  explicit Related(EFI_HANDLE Controller) {
    if (EFI_ERROR(FindChildControllers(Controller, &Count, &Handles))) Count = 0;
  }
  // The object owns the array, and a copy would release it a second time. Pass it by reference, as
  // ShowNamedList takes it.
  ~Related() { PoolRelease(Handles); }
};

const CHAR16 *YesNo(BOOLEAN Value) { return Value ? u"YES" : u"NO"; }

// An empty list prints its heading with <None> and no lines below it. It serves parents and
// children, which have device names; managing drivers are named through DriverText in
// ShowDriverModel instead.
void ShowNamedList(EFI_STRING_ID Heading, EFI_STRING_ID Line, const Related &List, CHAR8 *Language) {
  Say(Heading, List.Count == 0 ? u"<None>" : u"");
  for (UINTN Index = 0; Index < List.Count; ++Index) {
    CHAR16 *Name = DeviceName(List.Handles[Index], Language);
    Say(Line, static_cast<UINT32>(IndexFromHandle(List.Handles[Index])),
        static_cast<const CHAR16 *>(Name != nullptr ? Name : u"<Unknown>"));
    PoolRelease(Name);
  }
}

// Looks at the handle twice, first as a controller and then as a driver, and prints a part only
// where it applies. The controller part needs at least one parent, managing driver or child; the
// driver part needs the driver binding protocol. A handle that meets both conditions gets both
// parts.
void ShowDriverModel(EFI_HANDLE Handle, CHAR8 *Language) {
  Related Parents(nullptr, Handle, HANDLE_ROLE_PARENT);
  Related Drivers(nullptr, Handle, kManagingDriver);
  Related Children(Handle);
  if (Parents.Count + Drivers.Count + Children.Count != 0) {
    CHAR16 *Name = DeviceName(Handle, Language);
    Say(STR_D1_DH_CTRL_NAME, static_cast<const CHAR16 *>(Name != nullptr ? Name : u"<Unknown>"));
    PoolRelease(Name);
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handle);
    CHAR16 *PathText = Path != nullptr ? DevicePathAsText(Path, TRUE, TRUE) : nullptr;
    BOOLEAN Cfg = HandleHas(Handle, gEfiDriverConfigurationProtocolGuid) ||
                  HandleHas(Handle, gEfiDriverConfiguration2ProtocolGuid);
    BOOLEAN Diag =
        HandleHas(Handle, gEfiDriverDiagnosticsProtocolGuid) || HandleHas(Handle, gEfiDriverDiagnostics2ProtocolGuid);
    // The parent test comes first, so a controller without parents is ROOT even when it has
    // children. With one parent, three children make it BUS and no children make it DEVICE.
    Say(STR_D1_DH_CTRL_BODY, static_cast<const CHAR16 *>(PathText != nullptr ? PathText : u"<None>"),
        Parents.Count == 0    ? u"ROOT"
        : Children.Count != 0 ? u"BUS"
                              : u"DEVICE",
        YesNo(Cfg), YesNo(Diag));
    PoolRelease(PathText);
    Say(STR_D1_DH_MANAGED_BY, Drivers.Count == 0 ? u"<None>" : u"");
    for (UINTN Index = 0; Index < Drivers.Count; ++Index) {
      CHAR16 *Text = DriverText(Drivers.Handles[Index], Language);
      Say(STR_D1_DH_MANAGED_DRV, static_cast<UINT32>(IndexFromHandle(Drivers.Handles[Index])),
          static_cast<const CHAR16 *>(Text != nullptr ? Text : u"<Unknown>"));
      PoolRelease(Text);
    }
    ShowNamedList(STR_D1_DH_PARENTS, STR_D1_DH_PARENT, Parents, Language);
    ShowNamedList(STR_D1_DH_CHILDREN, STR_D1_DH_CHILD, Children, Language);
  }

  VOID *Interface = nullptr;
  // A handle without a driver binding is no driver and stops here. The Related objects above
  // release their arrays on this return too.
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiDriverBindingProtocolGuid, &Interface, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return;
  }
  auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
  Related Controllers(Handle, nullptr, kManagedController);
  UINTN ChildTotal = 0;
  for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
    // Children are added up over all managed controllers, because one with children is enough to
    // make the driver a bus driver. Two controllers with 3 and 0 children give 3 and "Bus"; 0 and
    // 0 give "Device".
    ChildTotal += CountRelated(Handle, Controllers.Handles[Index], kMadeChild);
  }
  // This name is borrowed and must not be released, unlike Image on the next line.
  const CHAR16 *Name = GetDriverNameOfHandle(Handle, Language);
  CHAR16 *Image = ImageFilePathText(Handle);
  Say(STR_D1_DH_DRIVER_NAME, static_cast<UINT32>(IndexFromHandle(Handle)), Name != nullptr ? Name : u"<Unknown>");
  Say(STR_D1_DH_DRIVER_IMAGE, static_cast<const CHAR16 *>(Image != nullptr ? Image : u"<Unknown>"));
  PoolRelease(Image);
  BOOLEAN Cfg =
      HandleHas(Handle, gEfiDriverConfigurationProtocolGuid) || HandleHas(Handle, gEfiDriverConfiguration2ProtocolGuid);
  BOOLEAN Diag =
      HandleHas(Handle, gEfiDriverDiagnosticsProtocolGuid) || HandleHas(Handle, gEfiDriverDiagnostics2ProtocolGuid);
  Say(STR_D1_DH_DRIVER_BODY, Binding->Version,
      ChildTotal != 0          ? u"Bus"
      : Controllers.Count != 0 ? u"Device"
                               : u"<Unknown>",
      YesNo(Cfg), YesNo(Diag));
  Say(STR_D1_DH_MANAGING, Controllers.Count == 0 ? u"None" : u"");
  for (UINTN Index = 0; Index < Controllers.Count; ++Index) {
    EFI_HANDLE Controller = Controllers.Handles[Index];
    CHAR16 *ControllerName = DeviceName(Controller, Language);
    Say(STR_D1_DH_MANAGED_CTRL, static_cast<UINT32>(IndexFromHandle(Controller)),
        static_cast<const CHAR16 *>(ControllerName != nullptr ? ControllerName : u"<Unknown>"));
    PoolRelease(ControllerName);
    // Declared inside the loop, so each controller's child array is released before the next one
    // is looked up.
    Related Made(Handle, Controller, kMadeChild);
    for (UINTN Child = 0; Child < Made.Count; ++Child) {
      CHAR16 *ChildName = DeviceName(Made.Handles[Child], Language);
      Say(STR_D1_DH_MANAGED_CHILD, static_cast<UINT32>(IndexFromHandle(Made.Handles[Child])),
          static_cast<const CHAR16 *>(ChildName != nullptr ? ChildName : u"<Unknown>"));
      PoolRelease(ChildName);
    }
  }
}

// Prints one handle in one of three layouts. With -sfo it is a single record and the function
// returns before the driver-model part, so -d adds nothing there. InList tells a row of the full
// listing from a handle the user named, which changes the record label and how -v is laid out.
void ShowOneHandle(EFI_HANDLE Handle, const Options &How, BOOLEAN InList) {
  UINT32 Number = static_cast<UINT32>(IndexFromHandle(Handle));
  if (How.Sfo) {
    // Values quoted and comma-separated, so parse reads them: driver name, controller name, number,
    // device path and the protocol names.
    const CHAR16 *Driver = GetDriverNameOfHandle(Handle, How.Language);
    CHAR16 *Controller = DeviceName(Handle, How.Language);
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handle);
    CHAR16 *PathText = Path != nullptr ? DevicePathAsText(Path, TRUE, TRUE) : nullptr;
    CHAR16 *Names = ProtocolNameList(Handle, How.Language);
    // A missing value still fills its argument, so the message gets the same six arguments for
    // every handle and the columns stay in place.
    Say(STR_D1_DH_SFO, InList ? u"HandlesInfo" : u"HandleInfo", Driver != nullptr ? Driver : u"",
        static_cast<const CHAR16 *>(Controller != nullptr ? Controller : u""), Number,
        static_cast<const CHAR16 *>(PathText != nullptr ? PathText : u""),
        static_cast<const CHAR16 *>(Names != nullptr ? Names : u""));
    PoolRelease(Controller);
    PoolRelease(PathText);
    PoolRelease(Names);
    return;
  }
  // With -v a single handle gets one item per line together with its handle address. In a listing
  // -v only adds interface addresses to the one-line form, and without -v both cases use that form
  // with no addresses.
  if (!InList && How.Verbose) {
    CHAR16 *Text = ShowHandleProtocols(Handle, How.Language, u"\r\n", TRUE, TRUE);
    Say(STR_D1_DH_VERBOSE_LINE, Number, static_cast<UINT64>(reinterpret_cast<UINTN>(Handle)),
        static_cast<const CHAR16 *>(Text != nullptr ? Text : u""));
    PoolRelease(Text);
  } else {
    CHAR16 *Text = ShowHandleProtocols(Handle, How.Language, u" ", InList && How.Verbose, TRUE);
    Say(STR_D1_DH_LINE, Number, static_cast<const CHAR16 *>(Text != nullptr ? Text : u""));
    PoolRelease(Text);
  }
  if (How.DriverModel) ShowDriverModel(Handle, How.Language);
}

COMMAND_STATUS ShowAllHandles(const EFI_GUID *Protocol, const Options &How) {
  if (!How.Sfo) {
    if (Protocol == nullptr) {
      Say(STR_D1_DH_HEADER);
    } else {
      CHAR16 *Name = ProtocolGuidToName(Protocol, How.Language);
      if (Name != nullptr) {
        Say(STR_D1_DH_HEADER_NAMED, static_cast<const CHAR16 *>(Name));
      } else {
        Say(STR_D1_DH_HEADER_GUID, Protocol);
      }
      PoolRelease(Name);
    }
  } else {
    Say(STR_D1_SFO_HEADER, u"dh");
  }
  EFI_HANDLE *Handles = GetHandlesWithProtocol(Protocol);
  // The array ends with a null handle instead of carrying a count. A null array prints no rows,
  // and the command still succeeds.
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr; ++Index) {
    // Checked before each handle, so a long listing can be stopped between rows. The array has to
    // be released on this path as well.
    if (IsBreakRequested()) {
      PoolRelease(Handles);
      return SHELL_ABORTED;
    }
    ShowOneHandle(Handles[Index], How, TRUE);
  }
  PoolRelease(Handles);
  return SHELL_SUCCESS;
}

void DecodeAll(CHAR8 *Language) {
  UINTN Count = 0;
  // The first call has no buffer and only fetches the count, which sizes the array for the second
  // call.
  ListKnownGuids(nullptr, &Count);
  auto *Guids = static_cast<EFI_GUID *>(PoolAlloc(Count * sizeof(EFI_GUID)));
  if (Guids == nullptr || EFI_ERROR(ListKnownGuids(Guids, &Count))) {
    PoolRelease(Guids);
    return;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    CHAR16 *Name = ProtocolGuidToName(&Guids[Index], Language);
    if (Name != nullptr) {
      Say(STR_D1_DH_DECODE, static_cast<const CHAR16 *>(Name), static_cast<const EFI_GUID *>(&Guids[Index]));
    } else {
      Say(STR_D1_DH_GUID_UNKNOWN, static_cast<const EFI_GUID *>(&Guids[Index]));
    }
    PoolRelease(Name);
  }
  PoolRelease(Guids);
}

}  // namespace

COMMAND_STATUS ExecuteDhCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kDhOptions, TRUE, u"dh", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package, &Result)) {
    // A false return does not always mean failure, since the start-up step may have dealt with the
    // command itself. Only an invalid parameter is passed on as an error.
    return Result == SHELL_INVALID_PARAMETER ? Result : SHELL_SUCCESS;
  }
  // Releases the argument package and the language on every return below. The strings taken from
  // the package point into it, so they are good only until then.
  struct Guard {
    ARG_PACKAGE *Package;
    CHAR8 *Language;
    ~Guard() {
      FreeArgPackage(Package);
      PoolRelease(Language);
    }
  } Owned{Package, nullptr};
  // A flag that is present without a value is caught here; otherwise the next step would treat it
  // as absent and quietly use the default language.
  if (HasArgFlag(Package, u"-l") && GetArgValue(Package, u"-l") == nullptr) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"dh", u"-l");
  }
  Owned.Language = LanguageOption(GetArgValue(Package, u"-l") != nullptr ? GetArgValue(Package, u"-l") : u"en-us");
  // Position 0 is not a user argument, so it is taken off the count: "dh 1A" counts 2 and gives 1.
  // The test for zero keeps the unsigned subtraction from wrapping.
  UINTN Positional = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  if (Positional > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"dh");
  Options How = {HasArgFlag(Package, u"-v") || HasArgFlag(Package, u"-verbose"), HasArgFlag(Package, u"-sfo"),
                 HasArgFlag(Package, u"-d"), Owned.Language};
  BOOLEAN HasP = HasArgFlag(Package, u"-p");
  const CHAR16 *ProtocolText = GetArgValue(Package, u"-p");
  const CHAR16 *Argument = Positional == 1 ? GetPositionalArg(Package, 1) : nullptr;

  // This has to come before the handle lookup, which would reject the word "decode" as an unknown
  // handle.
  if (Argument != nullptr && CommandStriColl(Argument, u"decode") == 0) {
    if (HasP && ProtocolText == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"dh", u"-p");
    if (ProtocolText == nullptr) {
      DecodeAll(How.Language);
      return SHELL_SUCCESS;
    }
    EFI_GUID Guid;
    // The text is tried as a GUID first and as a name only if that fails. Both directions print
    // the same pair of name and GUID.
    if (!EFI_ERROR(ParseGuidText(ProtocolText, &Guid))) {
      CHAR16 *Name = ProtocolGuidToName(&Guid, How.Language);
      if (Name != nullptr) {
        Say(STR_D1_DH_DECODE, static_cast<const CHAR16 *>(Name), static_cast<const EFI_GUID *>(&Guid));
      } else {
        Say(STR_D1_DH_GUID_UNKNOWN, static_cast<const EFI_GUID *>(&Guid));
      }
      PoolRelease(Name);
      return SHELL_SUCCESS;
    }
    const EFI_GUID *Found = nullptr;
    // An unknown name is reported here but the command still succeeds, whereas the same name given
    // to -p for a listing returns SHELL_NOT_FOUND.
    if (EFI_ERROR(ProtocolNameToGuid(ProtocolText, How.Language, &Found))) {
      Say(STR_D1_DH_NAME_UNKNOWN, ProtocolText);
    } else {
      Say(STR_D1_DH_DECODE, ProtocolText, Found);
    }
    return SHELL_SUCCESS;
  }

  if (Argument != nullptr) {
    // A single handle and a protocol filter exclude each other, so -p is refused next to a handle
    // number.
    if (HasP) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"dh");
    EFI_HANDLE Handle = HandleFromText(Argument);
    if (Handle == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"dh", Argument);
    // ShowOneHandle prints only the record, so the table header is written here. ShowAllHandles
    // writes its own.
    if (How.Sfo) Say(STR_D1_SFO_HEADER, u"dh");
    ShowOneHandle(Handle, How, FALSE);
    return SHELL_SUCCESS;
  }

  const EFI_GUID *Protocol = nullptr;
  // Declared at function level because Protocol may point to it until ShowAllHandles returns.
  EFI_GUID Parsed;
  if (HasP) {
    if (ProtocolText == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"dh", u"-p");
    if (!EFI_ERROR(ParseGuidText(ProtocolText, &Parsed))) {
      Protocol = &Parsed;
    } else if (EFI_ERROR(ProtocolNameToGuid(ProtocolText, How.Language, &Protocol))) {
      return Fail(SHELL_NOT_FOUND, STR_D1_DH_NAME_UNKNOWN, ProtocolText);
    }
  }
  return ShowAllHandles(Protocol, How);
}

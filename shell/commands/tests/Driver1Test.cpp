// The protocol names and the driver-model commands end to end: the shell engine inside the test program,
// the fixture driver world on the host firmware, command lines run as the prompt runs them. Relation
// counts are checked against the firmware's own open-protocol records, read here independently.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/boot/BootDevices.h"
#include "host/fixtures/DriverWorld.h"
#include "shell/commands/driver1/Driver1Commands.h"
#include "shell/core/Mappings.h"
#include "shell/commands/tests/FixtureImageDriver.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ProtocolNames.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/AdapterInformation.h"
#include "uefi/Protocol/DebugSupport.h"
#include "uefi/Protocol/Edid.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/DriverSupportedEfiVersion.h"
#include "uefi/Protocol/FirmwareManagement.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PartitionInfo.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleText.h"
#include "uefi/Protocol/UsbIo.h"

// Types driver-model command lines into a shell inside the test program and checks output,
// LastError and what happened to the handles. Driver1Test starts the shell and installs the
// fixture drivers, whose call log and list of made children show what the commands caused.
// DumpFixture adds faked protocols for the text dumps, DrvcfgTest a volume backed by a temporary
// directory, and ImageDriverTest real driver images loaded from it. A test has to connect before
// it looks at the bus driver's children, since they exist only while that driver runs. ImageMain
// itself does nothing.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using in_process_shell::Narrow;
using in_process_shell::Widen;

using Outcome = in_process_shell::LineOutcome;

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

// Moves on by one character, not by the length of Part, so overlapping matches count: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string &Text, const std::string &Part) {
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++Count;
  return Count;
}

// Width is a minimum filled with zeros: 5 gives "05", or "5" with width 1, and 0x123 gives "123".
// The commands print two digits in brackets, while the -sfo rows are compared with width 1.
std::string Hex(UINTN Value, int Width = 2) {
  char Buffer[32];
  // The cast fixes the argument's size to what %llX reads, whatever type UINTN is on the host.
  std::snprintf(Buffer, sizeof Buffer, "%0*llX", Width, static_cast<unsigned long long>(Value));
  return Buffer;
}

// "%2x": blank-padded.
std::string Pad2(UINTN Value) {
  std::string Text = Hex(Value, 1);
  return Text.size() < 2 ? " " + Text : Text;
}

// The relations of the handle graph, computed from OpenProtocolInformation alone.
struct Graph {
  // Sets, not counters: a driver that holds several protocols open on one controller is still one
  // driver of it, which is how the listings are expected to count.
  std::map<EFI_HANDLE, std::set<EFI_HANDLE>> Parents, Drivers, Children;  // per controller
  std::map<EFI_HANDLE, std::set<EFI_HANDLE>> Managed, Made;               // per driver
  std::vector<EFI_HANDLE> All;

  // Takes a snapshot. It has to be built after the commands whose effect is checked, and built
  // again after a further connect or disconnect.
  Graph() {
    EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
    // Copies the handles out so that the firmware's buffer can be released before the walk starts.
    All.assign(Handles, Handles + Count);
    Bs->FreePool(Handles);
    for (EFI_HANDLE Handle : All) {
      EFI_GUID **Protocols = nullptr;
      UINTN ProtocolCount = 0;
      Bs->ProtocolsPerHandle(Handle, &Protocols, &ProtocolCount);
      for (UINTN P = 0; P < ProtocolCount; ++P) {
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
        UINTN Entry = 0;
        // A protocol whose records cannot be read adds nothing, and there is no buffer to free for
        // it.
        if (EFI_ERROR(Bs->OpenProtocolInformation(Handle, Protocols[P], &Entries, &Entry))) continue;
        for (UINTN E = 0; E < Entry; ++E) {
          const auto &Open = Entries[E];
          // Tests the bit, not the whole value, so an open that is exclusive as well as by-driver
          // counts too.
          if (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
            Drivers[Handle].insert(Open.AgentHandle);
            Managed[Open.AgentHandle].insert(Handle);
          }
          // In a by-child record the ControllerHandle is the child, and the handle that carries
          // the protocol is its parent. The agent is entered as driver of the parent here as well;
          // the sets absorb the duplicate when it also has a by-driver record.
          if (Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
            Drivers[Handle].insert(Open.AgentHandle);
            Managed[Open.AgentHandle].insert(Handle);
            Children[Handle].insert(Open.ControllerHandle);
            Parents[Open.ControllerHandle].insert(Handle);
            Made[Open.AgentHandle].insert(Open.ControllerHandle);
          }
        }
        Bs->FreePool(Entries);
      }
      Bs->FreePool(Protocols);
    }
  }
  // A handle without relations has no entry in the map and counts as 0. Looking it up with find
  // keeps the map unchanged.
  size_t Of(const std::map<EFI_HANDLE, std::set<EFI_HANDLE>> &Map, EFI_HANDLE Handle) const {
    auto Found = Map.find(Handle);
    return Found == Map.end() ? 0 : Found->second.size();
  }
};

// Open records of one protocol on one handle as "attributes by agent for controller" triples.
std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpensOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Out;
  // The result is empty both when the handle lacks the protocol and when nobody has it open, so a
  // test for emptiness does not tell the two apart.
  if (EFI_ERROR(Bs->OpenProtocolInformation(Handle, &Protocol, &Entries, &Count))) return Out;
  Out.assign(Entries, Entries + Count);
  Bs->FreePool(Entries);
  return Out;
}

class Driver1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the drivers are installed into the firmware that Start brings up, and the
    // names are registered with the shell that runs on it.
    ASSERT_EQ(in_process_shell::Start(), EFI_SUCCESS);
    ASSERT_EQ(World.Install(), EFI_SUCCESS);
    // The fixture drivers name their protocols, as a driver would for the shell's listings.
    ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&driver_world::kBusIoGuid, u"FixtureBusIo"), EFI_SUCCESS);
    ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&driver_world::kSlotIoGuid, u"FixtureSlotIo"), EFI_SUCCESS);
    ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&driver_world::kGadgetIoGuid, u"FixtureGadgetIo"), EFI_SUCCESS);
  }
  void TearDown() override {
    // The handle numbers are dropped while the shell is still up, so that they do not carry over
    // into the next test, whose handles are new ones.
    FreeHandleIndex();
    in_process_shell::Stop();
  }

  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }

  // The handle's number in the form the commands print it, at least two digits. Take it before a
  // handle goes away; afterwards the number can no longer be looked up.
  std::string N(EFI_HANDLE Handle) { return Hex(IndexFromHandle(Handle)); }
  // Returns copies in the order the calls were made. The log keeps growing across commands, so
  // tests that count calls for one line clear World.Log first.
  std::vector<driver_world::Call> CallsOf(const std::string &What) {
    std::vector<driver_world::Call> Out;
    for (const auto &Call : World.Log) {
      if (Call.What == What) Out.push_back(Call);
    }
    return Out;
  }

  // Lives as long as the fixture object, which gtest destroys after TearDown, so the drivers'
  // interfaces are still there while the shell stops.
  driver_world::World World;
};

// ---- protocol names ----

TEST_F(Driver1Test, NamesOfTheSystemsOwnProtocolDefinitionsAgree) {
  struct Row {
    const char16_t *Name;
    const EFI_GUID *Guid;
  };
  const Row Rows[] = {
      {u"LoadedImage", &gEfiLoadedImageProtocolGuid},
      {u"ImageDevicePath", &gEfiLoadedImageDevicePathProtocolGuid},
      {u"DevicePath", &gEfiDevicePathProtocolGuid},
      {u"DriverBinding", &gEfiDriverBindingProtocolGuid},
      {u"ComponentName", &gEfiComponentNameProtocolGuid},
      {u"ComponentName2", &gEfiComponentName2ProtocolGuid},
      {u"DriverConfiguration", &gEfiDriverConfigurationProtocolGuid},
      {u"DriverConfiguration2", &gEfiDriverConfiguration2ProtocolGuid},
      {u"DriverDiagnostics", &gEfiDriverDiagnosticsProtocolGuid},
      {u"DriverDiagnostics2", &gEfiDriverDiagnostics2ProtocolGuid},
      {u"BlockIO", &gEfiBlockIoProtocolGuid},
      {u"SimpleTextOut", &gEfiSimpleTextOutProtocolGuid},
      {u"USBIO", &gEfiUsbIoProtocolGuid},
      {u"PartitionInfo", &gEfiPartitionInfoProtocolGuid},
      {u"Shell", &gEfiShellProtocolGuid},
      {u"ShellParameters", &gEfiShellParametersProtocolGuid},
      {u"HIIDatabase", &gEfiHiiDatabaseProtocolGuid},
      {u"HIIString", &gEfiHiiStringProtocolGuid},
      {u"DebugSupport", &gEfiDebugSupportProtocolGuid},
      {u"SupportedEfiSpecVersion", &gEfiDriverSupportedEfiVersionProtocolGuid},
  };
  // Checks both directions, name to GUID and GUID to name, so a swapped pair in the table shows up
  // whichever way it is read.
  for (const Row &R : Rows) {
    EFI_GUID Guid{};
    EXPECT_EQ(gShellProtocolRecord.GetGuidFromName(R.Name, &Guid), EFI_SUCCESS) << Narrow(R.Name);
    EXPECT_TRUE(GuidEqual(&Guid, R.Guid)) << Narrow(R.Name);
    const CHAR16 *Name = nullptr;
    // Asserted, not just expected, because the name is read through the pointer on the next line.
    ASSERT_EQ(gShellProtocolRecord.GetGuidName(R.Guid, &Name), EFI_SUCCESS) << Narrow(R.Name);
    EXPECT_EQ(Narrow(Name), Narrow(R.Name));
  }
  EFI_GUID Guid{};
  // The lookup ignores case, which is what lets a user type dh -p blockio.
  EXPECT_EQ(gShellProtocolRecord.GetGuidFromName(u"blockio", &Guid), EFI_SUCCESS) << "any case";
  EXPECT_TRUE(GuidEqual(&Guid, &gEfiBlockIoProtocolGuid));
  // Called after the last use of the names handed out above; none of them is released one by one.
  RestoreReturnedBuffers(nullptr);
}

TEST_F(Driver1Test, EveryKnownNameRoundTripsAndDhTakesIt) {
  UINTN Count = 0;
  // With no buffer the call fails but reports how many entries there are. The count is in GUIDs,
  // not bytes, since it sizes the vector as it stands.
  ASSERT_EQ(ListKnownGuids(nullptr, &Count), EFI_BUFFER_TOO_SMALL);
  // 265 + 3 = 268 built-in rows, plus the three names registered in SetUp, makes 271. Adding a row
  // to the name table means changing this number.
  EXPECT_EQ(Count, 268u + 3) << "265 rows of public GUIDs, the three extra rows and the fixture's three";
  std::vector<EFI_GUID> Guids(Count);
  ASSERT_EQ(ListKnownGuids(Guids.data(), &Count), EFI_SUCCESS);
  for (const EFI_GUID &Guid : Guids) {
    CHAR16 *Name = ProtocolGuidToName(&Guid, nullptr);
    ASSERT_NE(Name, nullptr);
    const EFI_GUID *Back = nullptr;
    ASSERT_EQ(ProtocolNameToGuid(Name, nullptr, &Back), EFI_SUCCESS) << Narrow(Name);
    // Names shared by two rows (the same protocol under two GUIDs) give the first row's GUID.
    CHAR16 *Again = ProtocolGuidToName(Back, nullptr);
    EXPECT_EQ(Narrow(Again), Narrow(Name));
    PoolRelease(Again);
    PoolRelease(Name);
  }
  // The samples cover a name with digits and a plus sign and one that starts with a small letter;
  // the heading must repeat each exactly.
  for (const char *Name : {"LoadedImage", "DevicePathVT100+", "iSCSIInitiatorName", "GetPcdInfoProtocol"}) {
    Outcome Out = Run(std::string("dh -p ") + Name);
    EXPECT_EQ(Out.LastError, "0x0") << Name << "\n" << Out.Output;
    EXPECT_TRUE(Has(Out.Output, std::string("Handle dump by protocol '") + Name + "'")) << Out.Output;
  }
}

TEST_F(Driver1Test, RegisteredNamesAreFoundAndRefusedTwice) {
  EFI_GUID First = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Differs from First in the last byte alone, so a comparison that stops short of the full 16
  // bytes would mix the two up.
  EFI_GUID Second = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  UINTN Before = 0;
  ListKnownGuids(nullptr, &Before);
  ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&First, u"FirstThing"), EFI_SUCCESS);
  ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&Second, u"SecondThing"), EFI_SUCCESS);
  // A GUID gets one name. A second registration is refused for a GUID registered a moment ago and
  // for one of the built-in table alike.
  EXPECT_EQ(gShellProtocolRecord.RegisterGuidName(&First, u"Again"), EFI_ACCESS_DENIED);
  EXPECT_EQ(gShellProtocolRecord.RegisterGuidName(&gEfiBlockIoProtocolGuid, u"Mine"), EFI_ACCESS_DENIED);
  const CHAR16 *Name = nullptr;
  ASSERT_EQ(gShellProtocolRecord.GetGuidName(&First, &Name), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Name), "FirstThing");
  ASSERT_EQ(gShellProtocolRecord.GetGuidName(&Second, &Name), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Name), "SecondThing");
  EFI_GUID Back{};
  // Registered names are found without regard to case, just as built-in ones are.
  ASSERT_EQ(gShellProtocolRecord.GetGuidFromName(u"secondthing", &Back), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(&Back, &Second));
  UINTN After = 0;
  EXPECT_EQ(ListKnownGuids(nullptr, &After), EFI_BUFFER_TOO_SMALL);
  // Two more, not four: the two refused registrations must not have left an entry behind.
  EXPECT_EQ(After, Before + 2);
  EFI_GUID Unknown = {0x99999999, 0, 0, {}};
  EXPECT_EQ(gShellProtocolRecord.GetGuidName(&Unknown, &Name), EFI_NOT_FOUND);
  // A null GUID is an invalid parameter, which is a different answer from a GUID that has no name.
  EXPECT_EQ(gShellProtocolRecord.GetGuidName(nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gShellProtocolRecord.GetGuidFromName(u"NoSuchProtocol", &Back), EFI_NOT_FOUND);
  RestoreReturnedBuffers(nullptr);
}

// Needs neither shell nor firmware, so it is a plain TEST without the fixture.
TEST(TextToGuid, DigitsGroupsAndSeparators) {
  struct Case {
    const char16_t *Text;
    EFI_STATUS Status;
  };
  // The form is 8-4-4-4-12 digits with dashes, 36 characters in all. The refused rows each break
  // one rule: a first group of seven, a last group of eleven, a wrong separator and a digit that
  // is not hexadecimal.
  const Case Cases[] = {
      {u"964E5B21-6459-11D2-8E39-00A0C969723B", EFI_SUCCESS},
      {u"964e5b21-6459-11d2-8e39-00a0c969723b", EFI_SUCCESS},
      {u"964E5B21-6459-11D2-8E39-00A0C969723Bxyz", EFI_SUCCESS},  // after the 36th: not examined
      {u"964E5B2-6459-11D2-8E39-00A0C969723B", EFI_UNSUPPORTED},
      {u"964E5B21-6459-11D2-8E39-00A0C969723", EFI_UNSUPPORTED},
      {u"964E5B21_6459-11D2-8E39-00A0C969723B", EFI_UNSUPPORTED},
      {u"964E5G21-6459-11D2-8E39-00A0C969723B", EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    EFI_GUID Guid{};
    EXPECT_EQ(TextToGuid(C.Text, &Guid), C.Status) << Narrow(C.Text);
    // The accepted texts all spell the Block I/O GUID, in capitals, in small letters and with a
    // tail after the 36 characters.
    if (C.Status == EFI_SUCCESS) EXPECT_TRUE(GuidEqual(&Guid, &gEfiBlockIoProtocolGuid)) << Narrow(C.Text);
  }
  EXPECT_EQ(TextToGuid(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Driver1Test, MemoryTypeNamesAndTheGap) {
  struct Case {
    UINT32 Type;
    const char *Name;
  };
  // Type 14 has no name although 15 does, so the lookup cannot simply accept everything up to the
  // highest value.
  for (Case C : {Case{0, "EfiReservedMemoryType"}, Case{7, "EfiConventionalMemory"}, Case{13, "EfiPalCode"},
                 Case{14, nullptr}, Case{15, "EfiMaxMemoryType"}, Case{16, nullptr}}) {
    CHAR16 *Name = MemoryTypeName(C.Type);
    if (C.Name == nullptr) {
      EXPECT_EQ(Name, nullptr) << C.Type;
    } else {
      ASSERT_NE(Name, nullptr) << C.Type;
      EXPECT_EQ(Narrow(Name), C.Name);
    }
    // Reached with a null Name for types 14 and 16 as well, so the release has to accept null.
    PoolRelease(Name);
  }
}

// ---- dumps ----

struct DumpFixture : Driver1Test {
  // A null handle asks the firmware for a new one, so each call makes a separate handle. The
  // database keeps the Interface pointer and not a copy, which is why many fakes below are static
  // and others are uninstalled by hand.
  EFI_HANDLE Install(const EFI_GUID &Guid, VOID *Interface) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
  // Returns the raw text of the dump, in which the %H, %B and %N colour marks are still visible
  // because nothing has printed it. "<null>" stands for no text at all, as opposed to an empty
  // one.
  std::string Dump(EFI_HANDLE Handle, const EFI_GUID &Guid, BOOLEAN Verbose) {
    CHAR16 *Text = DumpProtocolOnHandle(Handle, &Guid, Verbose);
    std::string Out = Text != nullptr ? Narrow(Text) : "<null>";
    PoolRelease(Text);
    return Out;
  }
};

TEST_F(DumpFixture, MissingProtocolsGiveNothing) {
  // A handle that carries neither protocol: the version and text-output dumps must not read through null.
  EFI_HANDLE Handle = World.Gadget;
  EXPECT_EQ(Dump(Handle, gEfiDriverSupportedEfiVersionProtocolGuid, TRUE), "<null>");
  EXPECT_EQ(Dump(Handle, gEfiDriverSupportedEfiVersionProtocolGuid, FALSE), "<null>");
  EXPECT_EQ(Dump(Handle, gEfiSimpleTextOutProtocolGuid, TRUE), "<null>");
  EXPECT_EQ(Dump(Handle, gEfiBlockIoProtocolGuid, TRUE), "<null>");
  EXPECT_EQ(Dump(Handle, gEfiLoadedImageProtocolGuid, TRUE), "<null>");
}

TEST_F(DumpFixture, VersionDebugSupportAndPartitionTexts) {
  // The first number is the structure's length, two 32-bit fields; the second is the version,
  // which is the whole short text.
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL Version = {8, 0x0002000A};
  EXPECT_EQ(Dump(Install(gEfiDriverSupportedEfiVersionProtocolGuid, &Version),
                 gEfiDriverSupportedEfiVersionProtocolGuid, FALSE),
            "0x0002000A");
  struct Case {
    EFI_INSTRUCTION_SET_ARCHITECTURE Isa;
    const char *Text;
  };
  // The AArch64 row shows what becomes of an architecture the dump has no name for: the raw value
  // instead of nothing.
  for (Case C : {Case{IsaIa32, "  Isa = IA-32"}, Case{IsaEbc, "  Isa = EBC"}, Case{IsaIpf, "  Isa = IPF"},
                 Case{IsaAArch64, "  Unknown (%H0xAA64%N)"}}) {
    EFI_DEBUG_SUPPORT_PROTOCOL Debug = {C.Isa, {}};
    EFI_HANDLE Handle = Install(gEfiDebugSupportProtocolGuid, &Debug);
    EXPECT_EQ(Dump(Handle, gEfiDebugSupportProtocolGuid, TRUE), C.Text);
    EXPECT_EQ(Dump(Handle, gEfiDebugSupportProtocolGuid, FALSE), "<null>");
    // Debug lives for one round of the loop, so its interface must leave the database before the
    // round ends.
    gBS->UninstallProtocolInterface(Handle, &gEfiDebugSupportProtocolGuid, &Debug);
  }
  EFI_PARTITION_INFO_PROTOCOL Gpt = {};
  // Type 2 is shown as GPT. The later record with type 7 is no known partition type, and the whole
  // dump is then null instead of partly filled.
  Gpt.Type = 2;
  Gpt.System = 1;
  EXPECT_EQ(Dump(Install(gEfiPartitionInfoProtocolGuid, &Gpt), gEfiPartitionInfoProtocolGuid, TRUE),
            "  Partition Type       : GPT\r\n  EFI System Partition : Yes");
  EFI_PARTITION_INFO_PROTOCOL Odd = {};
  Odd.Type = 7;
  EXPECT_EQ(Dump(Install(gEfiPartitionInfoProtocolGuid, &Odd), gEfiPartitionInfoProtocolGuid, TRUE), "<null>");
}

TEST_F(DumpFixture, DevicePathShortFormKeepsTheEnd) {
  // Root's path text is short; a child of the bus has a longer one.
  EXPECT_EQ(Dump(World.Root, gEfiDevicePathProtocolGuid, FALSE), "PciRoot(0x0)");
  // Not recursive: the bus driver may start on Root, but its children are left without drivers.
  ASSERT_EQ(gBS->ConnectController(World.Root, nullptr, nullptr, FALSE), EFI_SUCCESS);
  std::vector<UINT8> Long = World.RootPath;
  // Twelve Pci nodes make a text far above 30 characters.
  std::vector<UINT8> Path(World.RootPath.begin(), World.RootPath.end() - 4);
  // The copy of Root's path was cut by its 4-byte end node so that nodes can follow. Each PCI node
  // is 6 bytes: type, subtype, the length in two bytes, function and device.
  for (UINT8 Device = 1; Device <= 12; ++Device) {
    UINT8 Pci[6] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, Device};
    Path.insert(Path.end(), Pci, Pci + 6);
  }
  // Closes the path again; without an end node a reader of the path would run past the vector.
  UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
  EFI_HANDLE Handle = Install(gEfiDevicePathProtocolGuid, Path.data());
  std::string Full = Dump(Handle, gEfiDevicePathProtocolGuid, TRUE);
  std::string Short = Dump(Handle, gEfiDevicePathProtocolGuid, FALSE);
  // The full text carries an indent of two blanks, so more than 32 characters means more than 30
  // of path.
  ASSERT_GT(Full.size(), 32u);
  EXPECT_EQ(Full.substr(0, 2), "  ");
  // The short form is 30 characters long: two dots and the last 28 of the path. The end is kept
  // because that is where paths below one root differ.
  EXPECT_EQ(Short, ".." + Full.substr(Full.size() - 28));
}

TEST_F(DumpFixture, BlockIoTextFromTheMediaRecord) {
  static EFI_BLOCK_IO_MEDIA Media = {};
  Media.MediaId = 7;
  Media.RemovableMedia = TRUE;
  Media.MediaPresent = TRUE;
  Media.BlockSize = 512;
  // Blocks count from 0, so 0x7FF means 2048 blocks, and 2048 * 512 = 1,048,576 bytes, the size
  // expected in brackets.
  Media.LastBlock = 0x7FF;
  Media.ReadOnly = TRUE;
  static EFI_BLOCK_IO_PROTOCOL BlockIo = {};
  BlockIo.Media = &Media;
  // Answers success without touching the buffer; this disk has no content behind it.
  BlockIo.ReadBlocks = [](EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) -> EFI_STATUS {
    return EFI_SUCCESS;
  };
  // The flags set above show as Removable and ro, while those left at zero show as raw and
  // !cached. Numbers other than the size in bytes are hexadecimal, so 512 appears as 200.
  EXPECT_EQ(Dump(Install(gEfiBlockIoProtocolGuid, &BlockIo), gEfiBlockIoProtocolGuid, TRUE),
            "  Removable MId:%H7%N bsize %H200%N, lblock 7FF (1,048,576), raw ro !cached");
}

TEST_F(DumpFixture, PciIoLocationIdsAndConfigurationBytes) {
  static EFI_PCI_IO_PROTOCOL PciIo = {};
  // The four values differ from one another, so a bus, device or function number printed in the
  // wrong place is noticed.
  PciIo.GetLocation = [](EFI_PCI_IO_PROTOCOL *, UINTN *Segment, UINTN *Bus, UINTN *Device,
                         UINTN *Function) -> EFI_STATUS {
    *Segment = 0;
    *Bus = 2;
    *Device = 0x1F;
    *Function = 3;
    return EFI_SUCCESS;
  };
  PciIo.Pci.Read = [](EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32 Offset, UINTN Count,
                      VOID *Buffer) -> EFI_STATUS {
    auto *Bytes = static_cast<UINT8 *>(Buffer);
    // Every byte holds its own offset, which makes the expected texts easy to derive: the class
    // code at offsets 9 to 11 must read 09 0A 0B.
    for (UINTN Index = 0; Index < Count; ++Index) Bytes[Index] = static_cast<UINT8>(Offset + Index);
    // The ids are little-endian: 86 80 reads as 8086 and 34 12 as 1234. These four bytes are
    // written whatever Count is, so the fake suits reads of at least four bytes from the start of
    // the header.
    Bytes[0] = 0x86, Bytes[1] = 0x80, Bytes[2] = 0x34, Bytes[3] = 0x12;  // vendor 8086, device 1234
    return EFI_SUCCESS;
  };
  PciIo.RomSize = 0x8000;
  std::string Text = Dump(Install(gEfiPciIoProtocolGuid, &PciIo), gEfiPciIoProtocolGuid, TRUE);
  for (const char *Part : {"  Bus #.........: 02\r\n", "  Device #......: 1F\r\n", "  Function #....: 03\r\n",
                           "  ROM Size......: 8000\r\n", "  Vendor ID.....: 8086\r\n", "  Device ID.....: 1234\r\n",
                           "  Class Code....: 09 0A 0B\r\n",
                           "  Configuration Header :\r\n       868034120405060708090A0B0C0D0E0F\r\n       10"}) {
    EXPECT_TRUE(Has(Text, Part)) << Part << "\n" << Text;
  }
  // The header is 64 bytes, shown 16 to a row. The part counted is a line end with seven blanks,
  // which is how each row begins.
  EXPECT_EQ(CountOf(Text, "\r\n       "), 4u) << "four rows of sixteen";
}

TEST_F(DumpFixture, PciRootBridgeAttributesAndResources) {
  // Each descriptor is 46 bytes, a 3-byte head and the 43 its length field names. Two of them and
  // a 2-byte end tag fill the array, so the tag is at 2 * 46 = 92.
  static UINT8 Resources[2 * 46 + 2];
  // The range 0x80000000 to 0x8FFFFFFF is 0x10000000 bytes long. The specific flags, 6, come first
  // in the expected line and the granularity, 0, last; the bus descriptor has 0 and 1 there.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Mem = {0x8A, 43, 0, 0, 0x6, 0, 0x80000000, 0x8FFFFFFF, 0, 0x10000000};
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Bus = {0x8A, 43, 2, 0, 0, 1, 0, 0xFF, 0, 0x100};
  std::memcpy(Resources, &Mem, 46);
  std::memcpy(Resources + 46, &Bus, 46);
  Resources[92] = 0x79;  // end tag
  static EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Bridge = {};
  Bridge.SegmentNumber = 1;
  Bridge.GetAttributes = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *Supports, UINT64 *Attributes) -> EFI_STATUS {
    *Supports = 0x7F;
    *Attributes = 0x3;
    return EFI_SUCCESS;
  };
  // Hands out the static array itself, not an allocated copy, so the caller has nothing to free.
  Bridge.Configuration = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID **Out) -> EFI_STATUS {
    *Out = Resources;
    return EFI_SUCCESS;
  };
  EFI_HANDLE Handle = Install(gEfiPciRootBridgeIoProtocolGuid, &Bridge);
  EXPECT_EQ(Dump(Handle, gEfiPciRootBridgeIoProtocolGuid, FALSE), "PciRootBridgeIo");
  std::string Text = Dump(Handle, gEfiPciRootBridgeIoProtocolGuid, TRUE);
  for (const char *Part : {"  Segment #.....: %H1%N\r\n", "  Attributes....: %H3%N\r\n", "  Supports......: %H7F%N\r\n",
                           "\r\n   MEM : %H06    0000000080000000  000000008FFFFFFF  00%N",
                           "\r\n   BUS : %H00    0000000000000000  00000000000000FF  01%N"}) {
    EXPECT_TRUE(Has(Text, Part)) << Part << "\n" << Text;
  }
  EXPECT_EQ(CountOf(Text, "   MEM : ") + CountOf(Text, "   BUS : ") + CountOf(Text, "   IO  : "), 2u)
      << "the walk stops at the end tag";
}

TEST_F(DumpFixture, BusSpecificOverrideListsItsDrivers) {
  // Static because a lambda without captures can reach no locals. The two handles are filled in
  // again on each run, as they belong to this test's World.
  static EFI_HANDLE gPreferred[2];
  gPreferred[0] = World.Bus.Handle();
  gPreferred[1] = World.Leaf.Handle();
  static EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Override = {
      [](EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *, EFI_HANDLE *Image) -> EFI_STATUS {
        // The caller walks the list by passing back the handle it got last: null gives the first
        // driver, the first gives the second, and the second ends the walk with not found. A
        // handle that is not in the list ends it too.
        if (*Image == nullptr) {
          *Image = gPreferred[0];
        } else if (*Image == gPreferred[0]) {
          *Image = gPreferred[1];
        } else {
          return EFI_NOT_FOUND;
        }
        return EFI_SUCCESS;
      }};
  std::string Text = Dump(Install(gEfiBusSpecificDriverOverrideProtocolGuid, &Override),
                          gEfiBusSpecificDriverOverrideProtocolGuid, TRUE);
  // The drivers must come in the order the protocol gives them. Nothing follows File: because the
  // fixture drivers were not loaded from a file.
  EXPECT_EQ(Text,
            "     Drv[" + N(World.Bus.Handle()) + "] File:%H%N\r\n     Drv[" + N(World.Leaf.Handle()) + "] File:%H%N");
}

// A firmware-management driver answering with two descriptors of the given version.
struct FakeFmp {
  // Has to stay the first member: Of turns the protocol pointer it is given back into the FakeFmp
  // around it, which works only while both have the same address.
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol{};
  UINT32 Version = 1;
  UINTN DescriptorSize = 88;
  // The count that is reported, not the count that is written: GetImageInfo writes two descriptors
  // whatever stands here, so 3 describes more than the buffer holds.
  UINT8 Count = 2;
  // The first image has id 1, so setting this to 1 as well produces the message about ids that are
  // not unique.
  UINT64 SecondId = 2;
  static FakeFmp *Of(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This) { return reinterpret_cast<FakeFmp *>(This); }
  static EFI_STATUS GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *Size,
                                 EFI_FIRMWARE_IMAGE_DESCRIPTOR *Info, UINT32 *Version, UINT8 *Count,
                                 UINTN *DescriptorSize, UINT32 *PackageVersion, CHAR16 **PackageName) {
    FakeFmp *Self = Of(This);
    UINTN Needed = Self->DescriptorSize * 2;
    // Follows the usual two-step call: a buffer that is too small gets the needed size back and
    // nothing else is written.
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *Bytes = reinterpret_cast<UINT8 *>(Info);
    for (UINT8 Index = 0; Index < 2; ++Index) {
      EFI_FIRMWARE_IMAGE_DESCRIPTOR D = {};
      D.ImageIndex = static_cast<UINT8>(Index + 1);
      D.ImageTypeId = gEfiBlockIoProtocolGuid;
      D.ImageId = Index == 0 ? 1 : Self->SecondId;
      D.ImageIdName = const_cast<CHAR16 *>(u"Main");
      D.Version = 0x10 + Index;
      D.VersionName = const_cast<CHAR16 *>(u"1.0");
      D.Size = 0x1000;
      D.AttributesSupported = 0x1F;
      // 0x9 is 0x1 + 0x8, which the dump spells out as updatable and in use.
      D.AttributesSetting = 0x9;
      D.LowestSupportedImageVersion = 0x7;
      D.LastAttemptVersion = 0x11;
      D.LastAttemptStatus = 0x1;
      D.HardwareInstance = 0xAB;
      // Descriptors lie DescriptorSize apart, not sizeof D apart. Just that many bytes are copied,
      // so the fields that later versions added at the end are left out for the short sizes, and
      // the minimum keeps the read inside D.
      std::memcpy(Bytes + Index * Self->DescriptorSize, &D, std::min<UINTN>(Self->DescriptorSize, sizeof D));
    }
    *Size = Needed;
    *Version = Self->Version;
    *Count = Self->Count;
    *DescriptorSize = Self->DescriptorSize;
    *PackageVersion = 0x42;
    *PackageName = static_cast<CHAR16 *>(PoolAllocCopy(sizeof(u"pkg"), u"pkg"));
    return EFI_SUCCESS;
  }
};

TEST_F(DumpFixture, FirmwareManagementVersionsOneToThree) {
  struct Case {
    UINT32 Version;
    UINTN Size;
    UINT8 Count;
    UINT64 SecondId;
    std::vector<std::string> Shown, NotShown;
    bool Null;
  };
  // The sizes grow with the version: 88, 96 and 112 bytes. A version adds its fields to the dump,
  // and NotShown makes sure they do not appear for an older one. The last three rows must give no
  // text at all, because the data cannot be trusted to have the layout it claims.
  const Case Cases[] = {
      {1,
       88,
       2,
       2,
       {"  DescriptorVersion: %H1%N", "  ImageInfo[%H1%N]:",
        "  AttributesSetting           : %H( IMAGE_ATTRIBUTE_IMAGE_UPDATABLE IMAGE_ATTRIBUTE_IN_USE )%N"},
       {"LowestSupportedImageVersion", "LastAttemptVersion", "not unique"},
       false},
      {2, 96, 2, 2, {"  LowestSupportedImageVersion: %H0x00000007%N"}, {"LastAttemptVersion"}, false},
      {3,
       112,
       2,
       1,
       {"  HardwareInstance            : %H0x00000000000000AB%N",
        "The ImageId value for each Firmware Image is not unique."},
       {},
       false},
      {4, 112, 2, 2, {}, {}, true},
      {1, 80, 2, 2, {}, {}, true},  // shorter than its version's record
      {1, 88, 3, 2, {}, {}, true},  // more descriptors than the buffer holds
  };
  for (const Case &C : Cases) {
    // Static, and so shared by the rows; every field that varies is therefore set again below.
    static FakeFmp Fmp;
    Fmp.Protocol.GetImageInfo = FakeFmp::GetImageInfo;
    Fmp.Version = C.Version;
    Fmp.DescriptorSize = C.Size;
    Fmp.Count = C.Count;
    Fmp.SecondId = C.SecondId;
    EFI_HANDLE Handle = Install(gEfiFirmwareManagementProtocolGuid, &Fmp.Protocol);
    std::string Text = Dump(Handle, gEfiFirmwareManagementProtocolGuid, TRUE);
    EXPECT_EQ(Dump(Handle, gEfiFirmwareManagementProtocolGuid, FALSE), "FirmwareManagement");
    if (C.Null) {
      EXPECT_EQ(Text, "<null>") << C.Version << " " << C.Size;
    } else {
      for (const std::string &Part : C.Shown) EXPECT_TRUE(Has(Text, Part)) << C.Version << ": " << Part << "\n" << Text;
      for (const std::string &Part : C.NotShown) EXPECT_FALSE(Has(Text, Part)) << C.Version << ": " << Part;
    }
    // Taken out again so that one handle at a time carries this protocol and the next row starts
    // from a new handle.
    gBS->UninstallProtocolInterface(Handle, &gEfiFirmwareManagementProtocolGuid, &Fmp.Protocol);
  }
}

TEST_F(DumpFixture, UsbInterfaceTextOutputEdidAndAdapterInformation) {
  static EFI_USB_IO_PROTOCOL Usb = {};
  // The nine values are length, descriptor type, interface number, alternate setting, endpoint
  // count, class, subclass, protocol and string index; the dump shows the third and the sixth to
  // eighth.
  Usb.UsbGetInterfaceDescriptor = [](EFI_USB_IO_PROTOCOL *, EFI_USB_INTERFACE_DESCRIPTOR *D) -> EFI_STATUS {
    *D = {9, 4, 1, 0, 2, 0x03, 0x01, 0x02, 0};
    return EFI_SUCCESS;
  };
  EXPECT_EQ(Dump(Install(gEfiUsbIoProtocolGuid, &Usb), gEfiUsbIoProtocolGuid, TRUE),
            "  Interface Number #.....: 01\r\n  Interface Class #......: 03\r\n  Interface Subclass #...: 01\r\n"
            "  Interface Protocol #...: 02");

  // Text output: the current mode is starred; a mode that cannot be queried shows -1 and -1.
  static SIMPLE_TEXT_OUTPUT_MODE Mode = {};
  // Three modes are numbered 0 to 2. Mode 1 is the current one and gets the star.
  Mode.MaxMode = 3;
  Mode.Mode = 1;
  Mode.Attribute = 0x0F;
  static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out = {};
  Out.Mode = &Mode;
  Out.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Number, UINTN *Columns, UINTN *Rows) -> EFI_STATUS {
    // One mode fails on purpose: the dump has to go on and list it with -1, not leave it out or
    // stop.
    if (Number == 2) return EFI_UNSUPPORTED;
    *Columns = Number == 0 ? 80 : 100;
    *Rows = Number == 0 ? 25 : 31;
    return EFI_SUCCESS;
  };
  std::string Text = Dump(Install(gEfiSimpleTextOutProtocolGuid, &Out), gEfiSimpleTextOutProtocolGuid, TRUE);
  EXPECT_TRUE(Has(
      Text, " Attrib 0F\r\n     mode 0: Col 80 Row 25\r\n  *  mode 1: Col 100 Row 31\r\n     mode 2: Col -1 Row -1"))
      << Text;

  // 20 bytes, shown as 0x00000014 in the size line.
  static UINT8 Edid[20] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  static EFI_EDID_DISCOVERED_PROTOCOL Discovered = {sizeof Edid, Edid};
  static EFI_EDID_DISCOVERED_PROTOCOL Empty = {0, nullptr};
  EFI_HANDLE Screen = Install(gEfiEdidDiscoveredProtocolGuid, &Discovered);
  EXPECT_EQ(Dump(Screen, gEfiEdidDiscoveredProtocolGuid, FALSE), "EDIDDiscovered");
  Text = Dump(Screen, gEfiEdidDiscoveredProtocolGuid, TRUE);
  EXPECT_TRUE(Has(Text, "  EDID Discovered Size : %H0x00000014%N\r\n  EDID Discovered Data :\r\n")) << Text;
  EXPECT_TRUE(Has(Text, "FF FF")) << "the bytes follow as a hex dump\n" << Text;
  Text = Dump(Install(gEfiEdidDiscoveredProtocolGuid, &Empty), gEfiEdidDiscoveredProtocolGuid, TRUE);
  EXPECT_EQ(Text, "  EDID Discovered Size : %H0x00000000%N\r\n") << "no data heading for an empty EDID";

  // Adapter information: media state decoded, an unknown type named as such.
  static EFI_ADAPTER_INFORMATION_PROTOCOL Adapter = {};
  // Both the list of types here and the block below are pool copies, because the caller owns and
  // frees what it receives.
  Adapter.GetSupportedTypes = [](EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **Types, UINTN *Count) -> EFI_STATUS {
    EFI_GUID Two[2] = {gEfiAdapterInfoMediaStateGuid, {0x12345678, 0, 0, {}}};
    *Types = static_cast<EFI_GUID *>(PoolAllocCopy(sizeof Two, Two));
    *Count = 2;
    return EFI_SUCCESS;
  };
  Adapter.GetInformation = [](EFI_ADAPTER_INFORMATION_PROTOCOL *, const EFI_GUID *, VOID **Block,
                              UINTN *Size) -> EFI_STATUS {
    // Answers with the same block whatever type is asked for, so the second GUID is unknown by its
    // type and not by a failed call. EFI_NO_MEDIA is 12, the 0x0000000C in the text.
    EFI_ADAPTER_INFO_MEDIA_STATE State = {EFI_NO_MEDIA};
    *Block = PoolAllocCopy(sizeof State, &State);
    *Size = sizeof State;
    return EFI_SUCCESS;
  };
  Text = Dump(Install(gEfiAdapterInformationProtocolGuid, &Adapter), gEfiAdapterInformationProtocolGuid, TRUE);
  EXPECT_TRUE(Has(Text, " - %BgEfiAdapterInfoMediaStateGuid%N\r\n    MediaState: %H0x0000000C - No Media%N")) << Text;
  EXPECT_TRUE(Has(Text, "    Guid[%H2%N] : 12345678-0000-0000-0000-000000000000 - %BUnknownInfoType%N")) << Text;
}

// A screen with three modes (the middle one cannot be queried), a real frame buffer and both EDIDs.
struct FakeScreen {
  // Mode points at Current and Frame inside the same object, so a FakeScreen must not be copied or
  // moved once it is built; the test keeps one static instance.
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol = {};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode = {};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Current = {};
  // 1024 * 768 pixels of 4 bytes are 0x300000 bytes, the size the dump must show. The memory
  // really exists, so its address can be published as a frame buffer.
  std::vector<UINT32> Frame = std::vector<UINT32>(1024 * 768);
  static EFI_STATUS QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 Number, UINTN *Size,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
    // Mode 1 is inside the advertised range of three and still fails, while numbers from 3 on lie
    // outside it.
    if (Number == 1 || Number >= 3) return EFI_UNSUPPORTED;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Mode = {
        0, Number == 0 ? 640u : 1024u, Number == 0 ? 480u : 768u, PixelBlueGreenRedReserved8BitPerColor, {}, 0};
    *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(PoolAllocCopy(sizeof Mode, &Mode));
    *Size = sizeof Mode;
    return EFI_SUCCESS;
  }
  FakeScreen() {
    // The current mode uses PixelBitMask, which makes the dump add the colour masks; QueryMode
    // reports another pixel format for its modes.
    Current = {0, 1024, 768, PixelBitMask, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 1024};
    Mode = {3, 2, &Current, sizeof Current, reinterpret_cast<UINTN>(Frame.data()), Frame.size() * 4};
    Protocol.QueryMode = QueryMode;
    Protocol.Mode = &Mode;
  }
};

TEST_F(DumpFixture, GraphicsOutputModesFrameBufferAndEdids) {
  static FakeScreen Screen;
  static UINT8 Edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x34, 0x12};
  static EFI_EDID_DISCOVERED_PROTOCOL Discovered = {sizeof Edid, Edid};
  static EFI_EDID_ACTIVE_PROTOCOL Active = {sizeof Edid, Edid};
  EFI_HANDLE Handle = nullptr;
  // All three protocols go on one handle, so a single dh -v line can be checked for the screen and
  // both EDIDs.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiGraphicsOutputProtocolGuid, &Screen.Protocol,
                                                   &gEfiEdidDiscoveredProtocolGuid, &Discovered,
                                                   &gEfiEdidActiveProtocolGuid, &Active, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Dump(Handle, gEfiGraphicsOutputProtocolGuid, FALSE), "GraphicsOutput");
  char Base[40];
  // The address of the frame buffer changes from run to run, so its expected text is made here
  // instead of being written out.
  std::snprintf(Base, sizeof Base, "%016llX", static_cast<unsigned long long>(Screen.Mode.FrameBufferBase));
  // The failed mode 1 is left out, but mode 2 keeps its own number and is not renumbered to 1. The
  // mode information is nine 32-bit fields, 36 bytes or 0x24.
  EXPECT_EQ(Dump(Handle, gEfiGraphicsOutputProtocolGuid, TRUE),
            "  Max Mode..............: %H0x00000003%N\r\n  Current Mode..........: %H0x00000002%N\r\n"
            "  Frame Buffer Base.....: %H0x" +
                std::string(Base) +
                "%N\r\n  Frame Buffer Size.....: %H0x0000000000300000%N\r\n"
                "  Mode Info Size........: %H0x0000000000000024%N\r\n  Information\r\n"
                "    Version.............: %H0x00000000%N\r\n    HorizontalResolution: %H1024%N\r\n"
                "    VerticalResolution..: %H768%N\r\n    Pixel Format........: %HPixelBitMask%N\r\n"
                "    Pixels / Scan Line..: %H1024%N\r\n    Pixel Info\r\n"
                "      RedMask...........: %H0x00FF0000%N\r\n      GreenMask.........: %H0x0000FF00%N\r\n"
                "      BlueMask..........: %H0x000000FF%N\r\n  Supported Resolution List"
                "\r\n    Resolution[%H0%N]:\r\n      Horizontal........: %H640%N\r\n      Vertical..........: %H480%N"
                "\r\n    Resolution[%H2%N]:\r\n      Horizontal........: %H1024%N\r\n      Vertical..........: "
                "%H768%N");

  // dh -v shows all three, the EDID bytes as a hex dump.
  Outcome Out = Run("dh -v " + N(Handle));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // Here the text has passed through the console, so the colour marks seen in the raw dump are
  // gone. The hex dump puts a dash after the eighth byte of a row.
  for (const char *Part : {"GraphicsOutput", "Frame Buffer Size.....: 0x0000000000300000",
                           "Resolution[2]:", "EDIDDiscovered", "EDID Discovered Size : 0x00000080",
                           "EDID Active Size : 0x00000080", "EDID Active Data :", "00 FF FF FF FF FF FF 00-34 12"}) {
    EXPECT_TRUE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
  }
  // The platform's own graphics output is described beside the fixture's.
  Out = Run("dh -v -p GraphicsOutput");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // One list for the fixture's screen and one for the platform's.
  EXPECT_EQ(CountOf(Out.Output, "  Supported Resolution List"), 2u) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "      Horizontal........: 1920\n      Vertical..........: 1080")) << Out.Output;
  // The firmware compares interfaces by address, so each protocol is removed with the same pointer
  // it was installed with.
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiGraphicsOutputProtocolGuid, &Screen.Protocol,
                                           &gEfiEdidDiscoveredProtocolGuid, &Discovered, &gEfiEdidActiveProtocolGuid,
                                           &Active, nullptr);
}

TEST_F(DumpFixture, APercentInAProtocolNameIsShownAsText) {
  EFI_GUID Odd = {0x5A5A5A5A, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The name holds sequences that mean something to a print format or to the shell's colour marks.
  // It has to reach the output as an argument, not as part of the format.
  ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&Odd, u"Odd%s%d^%Name"), EFI_SUCCESS);
  // Only its address matters: the protocol needs some interface pointer, and nothing here reads
  // it.
  static int Token;
  EFI_HANDLE Handle = Install(Odd, &Token);
  Outcome Out = Run("dh " + N(Handle));
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "Odd%s%d^%Name")) << Out.Output;
}

// ---- connect, disconnect, reconnect ----

TEST_F(Driver1Test, ConnectRecursiveStartsTheBusThenItsChildrenAndKeepsTheOpenRecords) {
  Outcome Out = Run("connect -r");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(World.Root) + "] Result Success.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(World.Gadget) + "] Result Success.")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "[" + N(World.Broken) + "]")) << "a failed start prints nothing without a handle";
  ASSERT_EQ(World.Bus.Made.size(), 2u);

  auto RootOpens = OpensOf(World.Root, driver_world::kBusIoGuid);
  int ByDriver = 0, ByChild = 0;
  for (const auto &Open : RootOpens) {
    EXPECT_EQ(Open.AgentHandle, World.Bus.Handle());
    // Compared as whole values here, so an extra attribute on the bus driver's opens would leave
    // both counts short.
    if (Open.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) ++ByDriver;
    if (Open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) ++ByChild;
  }
  EXPECT_EQ(ByDriver, 1);
  EXPECT_EQ(ByChild, 2);
  for (const auto &Made : World.Bus.Made) {
    auto Opens = OpensOf(Made.Child, driver_world::kSlotIoGuid);
    // The single record is the slot driver's, so the children were not just made but given a
    // driver of their own.
    ASSERT_EQ(Opens.size(), 1u);
    EXPECT_EQ(Opens[0].AgentHandle, World.Leaf.Handle()) << "the recursive connect reached the child";
  }
  auto GadgetOpens = OpensOf(World.Gadget, driver_world::kGadgetIoGuid);
  ASSERT_EQ(GadgetOpens.size(), 1u);
  // Nameless opens its device exclusively, which openinfo later shows as DriverEx.
  EXPECT_EQ(GadgetOpens[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  EXPECT_TRUE(OpensOf(World.Broken, driver_world::kBrokenIoGuid).empty()) << "a failed Start keeps nothing open";
  EXPECT_EQ(CallsOf("Start").size(), 6u) << "Bus, two Leaf, Nameless twice (Gadget and Dual), Failing";
}

TEST_F(Driver1Test, ConnectOneControllerAndOneDriver) {
  // Failing's Start does not succeed, so naming exactly this pair gives a line of its own, a
  // summary and the error code.
  Outcome Out = Run("connect " + N(World.Broken) + " " + N(World.Failing.Handle()));
  EXPECT_EQ(Out.LastError, "0x7") << "no connection succeeded";
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(World.Broken) + "] Result Not Found.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect No drivers could be connected.")) << Out.Output;

  Out = Run("connect " + N(World.Broken));
  EXPECT_FALSE(Has(Out.Output, "Handle [" + N(World.Broken) + "]")) << "one controller: only a success is shown";

  // A driver handle alone: that driver on every device it supports.
  Out = Run("connect " + N(World.Nameless.Handle()));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(World.Gadget) + "] Result Success.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(World.Dual.Handle()) + "] Result Success.")) << Out.Output;
  // The driver list only goes first: the other drivers still bind where they fit.
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(World.Root) + "] Result Success.")) << Out.Output;
}

TEST_F(Driver1Test, DisconnectAChildThenTheControllerAndReconnect) {
  Run("connect -r");
  ASSERT_EQ(World.Bus.Made.size(), 2u);
  // Kept as copies, because the list of made children shrinks when one is disconnected.
  EFI_HANDLE FirstChild = World.Bus.Made[0].Child;
  EFI_HANDLE SecondChild = World.Bus.Made[1].Child;
  // The texts are made before the child goes, since its number is still needed for the expected
  // message.
  std::string Root = N(World.Root), Bus = N(World.Bus.Handle()), Child = N(FirstChild);
  Outcome Out = Run("disconnect " + Root + " " + Bus + " " + Child);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Disconnect - (" + Root + "," + Bus + "," + Child + ") Result Success.")) << Out.Output;
  ASSERT_EQ(World.Bus.Made.size(), 1u);
  EXPECT_EQ(World.Bus.Made[0].Child, SecondChild);
  // Three records are down to two: the bus driver's own and one for the child that remains.
  EXPECT_EQ(OpensOf(World.Root, driver_world::kBusIoGuid).size(), 2u) << "the bus still runs with one child";

  Out = Run("reconnect " + Root + " " + Bus);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // The last number is the child; 00 means that none was named and the driver leaves the whole
  // controller.
  EXPECT_TRUE(Has(Out.Output, "Disconnect - (" + Root + "," + Bus + ",00) Result Success.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + Root + "] Result Success.")) << Out.Output;
  EXPECT_EQ(World.Bus.Made.size(), 2u);
  // One by-driver record and two by-child records again, so the reconnect made the missing child
  // anew.
  EXPECT_EQ(OpensOf(World.Root, driver_world::kBusIoGuid).size(), 3u);

  Out = Run("disconnect -r -nc");
  EXPECT_EQ(Out.LastError, "0x0");
  // Without the bus driver its children are gone too, so the handles held above must not be used
  // from here on.
  EXPECT_TRUE(World.Bus.Made.empty());
  EXPECT_TRUE(OpensOf(World.Root, driver_world::kBusIoGuid).empty());
  EXPECT_TRUE(OpensOf(World.Gadget, driver_world::kGadgetIoGuid).empty());

  Out = Run("reconnect -r");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(World.Bus.Made.size(), 2u);
  for (const auto &Made : World.Bus.Made) EXPECT_EQ(OpensOf(Made.Child, driver_world::kSlotIoGuid).size(), 1u);
}

TEST_F(Driver1Test, ConnectConsolesFollowsTheVariablePathLevelByLevel) {
  // ConOut names the first slot below Root: connecting it must start the bus with that remaining path and
  // then the slot driver on the child, and nothing else.
  std::vector<UINT8> Path(World.RootPath.begin(), World.RootPath.end() - 4);
  // One PCI node for device 1, function 0, and the end node: 6 + 4 bytes. Together with Root's
  // path this names the first slot.
  UINT8 Tail[] = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0, 1, END_DEVICE_PATH_TYPE,
                  END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  Path.insert(Path.end(), Tail, Tail + sizeof Tail);
  // The variable holds the device path as plain bytes, as the firmware's own console variables do.
  ASSERT_EQ(gRT->SetVariable(u"ConOut", &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Path.size(), Path.data()),
            EFI_SUCCESS);
  Outcome Out = Run("connect -c");
  EXPECT_EQ(Out.LastError, "0x7") << "the other five console variables are absent";
  // Starting the bus makes both children even though the variable names one of them; what differs
  // is which child then gets a driver.
  ASSERT_EQ(World.Bus.Made.size(), 2u);
  EXPECT_EQ(OpensOf(World.Bus.Made[0].Child, driver_world::kSlotIoGuid).size(), 1u) << "the named slot is connected";
  EXPECT_TRUE(OpensOf(World.Bus.Made[1].Child, driver_world::kSlotIoGuid).empty()) << "not recursive";
  EXPECT_TRUE(OpensOf(World.Gadget, driver_world::kGadgetIoGuid).empty());
  // Once connected, no driver starts again on the slot: the instance counts as not connected.
  EXPECT_EQ(ConnectConsoleDevices(u"ConOut"), EFI_NOT_FOUND);
  EXPECT_EQ(ConnectConsoleDevices(u"ConIn"), EFI_NOT_FOUND) << "absent";

  // A variable that holds no instance at all.
  UINT8 EndOnly[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  ASSERT_EQ(gRT->SetVariable(u"ErrOut", &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof EndOnly, EndOnly),
            EFI_SUCCESS);
  EXPECT_EQ(ConnectConsoleDevices(u"ErrOut"), EFI_UNSUPPORTED);
  // A node that claims more bytes than the variable holds ends the walk without reading past it.
  UINT8 Broken[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0x40, 0, 0, 1};
  ASSERT_EQ(gRT->SetVariable(u"ErrOutDev", &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof Broken, Broken),
            EFI_SUCCESS);
  EXPECT_EQ(ConnectConsoleDevices(u"ErrOutDev"), EFI_UNSUPPORTED);
}

// ---- listings against the graph ----

TEST_F(Driver1Test, DevicesCountsMatchTheOpenRecords) {
  Run("connect -r");
  Outcome Out = Run("devices -sfo");
  EXPECT_EQ(Out.LastError, "0x0");
  ASSERT_TRUE(Has(Out.Output, "ShellCommand,\"devices\"\n")) << Out.Output;
  // Built after the listing has run, with nothing connected in between, so both describe the same
  // state.
  Graph G;
  // The groups are handle number, type, configuration, diagnostics, then the counts of parents,
  // drivers and children, and last the name.
  std::regex Line("DevicesInfo,\"([0-9A-F]+)\",\"(.)\",\"(.)\",\"(.)\",\"(\\d+)\",\"(\\d+)\",\"(\\d+)\",\"([^\"]*)\"");
  size_t Lines = 0;
  for (std::sregex_iterator It(Out.Output.begin(), Out.Output.end(), Line), End; It != End; ++It, ++Lines) {
    // The listing prints the number in hexadecimal; it is turned back into a handle to find the
    // same entry in the graph.
    EFI_HANDLE Handle = HandleFromIndex(std::stoul((*It)[1], nullptr, 16));
    ASSERT_NE(Handle, nullptr);
    EXPECT_EQ(std::stoul((*It)[5]), G.Of(G.Parents, Handle)) << It->str();
    EXPECT_EQ(std::stoul((*It)[6]), G.Of(G.Drivers, Handle)) << It->str();
    EXPECT_EQ(std::stoul((*It)[7]), G.Of(G.Children, Handle)) << It->str();
    // R is a handle without parents, even when it has children, as Root does. With a parent it is
    // B when it has children of its own and D when it has none.
    char Type = G.Of(G.Parents, Handle) == 0 ? 'R' : G.Of(G.Children, Handle) == 0 ? 'D' : 'B';
    EXPECT_EQ((*It)[2].str()[0], Type) << It->str();
  }
  // Every handle with a relation and a name is listed: here the related ones all have device paths.
  size_t Related = 0;
  for (EFI_HANDLE Handle : G.All) {
    VOID *Path = nullptr;
    bool Named = !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path));
    if (Named && G.Of(G.Parents, Handle) + G.Of(G.Drivers, Handle) + G.Of(G.Children, Handle) != 0) ++Related;
  }
  // Together with the loop above this works in both directions: each listed line is right, and no
  // related handle is missing from the list.
  EXPECT_EQ(Lines, Related) << Out.Output;
  EXPECT_GE(Lines, 5u) << "Root, two slots, Gadget, Dual";
  // The bus driver configures and diagnoses, so its controllers show both; the slot names come from the bus.
  std::string RootLine = "DevicesInfo,\"" + Hex(IndexFromHandle(World.Root), 1) + "\",\"R\",\"N\",\"Y\"";
  EXPECT_TRUE(Has(Out.Output, RootLine)) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "\"Fixture Slot Driver controller\"")) << Out.Output;

  Out = Run("devices");
  EXPECT_TRUE(Has(Out.Output, "CTRL E G G #P #D #C  Device Name")) << Out.Output;
  // The plain listing has five lines that name no device; the rest must be as many as in the -sfo
  // form.
  EXPECT_EQ(CountOf(Out.Output, "\n") - 5, Lines) << Out.Output;
}

TEST_F(Driver1Test, DriversCountsNamesAndTypes) {
  Run("connect -r");
  Outcome Out = Run("drivers -sfo");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  Graph G;
  struct Row {
    driver_world::Driver *D;
    // In the -sfo form the flags are Y and N; the plain listing shows them as X and a dash.
    char Type, Cfg, Diag;
    const char *Name;
  };
  // B is a driver that has made children, D one that manages controllers without making any, and a
  // question mark one that manages nothing, so its type cannot be told yet. The counts are not
  // written here but come from the graph.
  const Row Rows[] = {{&World.Bus, 'B', 'N', 'Y', "Fixture Bus Driver"},
                      {&World.Leaf, 'D', 'Y', 'Y', "Fixture Slot Driver"},
                      {&World.Nameless, 'D', 'N', 'N', ""},
                      {&World.Failing, '?', 'N', 'N', ""},
                      {&World.Dual, '?', 'N', 'N', "Fixture Dual Driver"}};
  for (const Row &R : Rows) {
    EFI_HANDLE Handle = R.D->Handle();
    // The version has no leading zeros in this form: 20 here is 00000020 in the plain listing.
    std::string Expected = "DriversInfo,\"" + Hex(IndexFromHandle(Handle), 1) + "\",\"" + Hex(R.D->Binding.Version, 1) +
                           "\",\"" + R.Type + "\",\"" + R.Cfg + "\",\"" + R.Diag + "\",\"" +
                           std::to_string(G.Of(G.Managed, Handle)) + "\",\"" + std::to_string(G.Of(G.Made, Handle)) +
                           "\",\"" + R.Name + "\"";
    EXPECT_TRUE(Has(Out.Output, Expected)) << Expected << "\n" << Out.Output;
  }
  EXPECT_EQ(G.Of(G.Made, World.Bus.Handle()), 2u);
  EXPECT_EQ(G.Of(G.Managed, World.Leaf.Handle()), 2u);
  EXPECT_EQ(G.Of(G.Managed, World.Nameless.Handle()), 2u) << "Gadget and the dual handle";

  Out = Run("drivers");
  // One controller managed and two children made.
  std::string BusLine = Pad2(IndexFromHandle(World.Bus.Handle())) + " 00000020 B - X  1  2 Fixture Bus Driver";
  EXPECT_TRUE(Has(Out.Output, BusLine)) << Out.Output;
  // A count of zero appears as a dash in the plain listing, and the name stays empty because this
  // driver has none.
  std::string FailLine = Pad2(IndexFromHandle(World.Failing.Handle())) + " 00000010 ? - -  -  - ";
  EXPECT_TRUE(Has(Out.Output, FailLine)) << Out.Output;

  // The language reaches the drivers' name functions: the bus driver answers with its French name.
  Out = Run("drivers -l fr-FR");
  EXPECT_TRUE(Has(Out.Output, "Pilote de bus")) << Out.Output;
}

TEST_F(Driver1Test, DevtreeWalksPastAHandleThatWentAway) {
  Run("connect -r");
  Outcome Before = Run("devtree");
  EXPECT_EQ(Before.LastError, "0x0") << Before.Output;
  std::string Broken = " Ctrl[" + N(World.Broken) + "] PciRoot(0x2)";
  EXPECT_TRUE(Has(Before.Output, Broken)) << Before.Output;
  EXPECT_TRUE(Has(Before.Output, "   Ctrl[" + N(World.Bus.Made[0].Child) + "] Fixture Slot Driver controller"))
      << Before.Output;

  // Gadget goes away; its number stays given, and the roots numbered after it are still shown.
  std::string GadgetNumber = N(World.Gadget);
  // The driver lets go of the device first, so that nothing still holds its protocol open when the
  // handle is removed.
  Run("disconnect " + GadgetNumber);
  World.RemoveHandle(World.Gadget);
  Outcome After = Run("devtree");
  EXPECT_FALSE(Has(After.Output, "Ctrl[" + GadgetNumber + "]")) << After.Output;
  // Broken was numbered after Gadget, so a walk that stopped at the first number without a handle
  // would lose it.
  EXPECT_TRUE(Has(After.Output, Broken)) << After.Output;

  Outcome Driver = Run("devtree " + N(World.Bus.Handle()));
  EXPECT_EQ(Driver.LastError, "0x0");
  EXPECT_EQ(Driver.Output, "") << "a driver's handle is no tree";
  Outcome Gone = Run("devtree " + GadgetNumber);
  EXPECT_EQ(Gone.LastError, "0x2");
  EXPECT_TRUE(Has(Gone.Output, "devtree: Handle - '" + GadgetNumber + "' not found")) << Gone.Output;
}

TEST_F(Driver1Test, DhDriverModelOfTheBusAndItsDriver) {
  Run("connect -r");
  Outcome Out = Run("dh -d " + N(World.Root));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // Root has no parent, which makes it ROOT, and it lists the driver that manages it and both
  // children with the names the bus driver gives them.
  for (const std::string &Part :
       {std::string("   Controller Type    : ROOT"), std::string("   Device Path        : PciRoot(0x0)"),
        "     Drv[" + N(World.Bus.Handle()) + "]          : Fixture Bus Driver",
        std::string("   Parent Controllers : <None>"),
        "     Child[" + N(World.Bus.Made[0].Child) + "]        : Fixture Slot Driver controller",
        "     Child[" + N(World.Bus.Made[1].Child) + "]        : Fixture Slot Driver controller"}) {
    EXPECT_TRUE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
  }
  Out = Run("dh -d " + N(World.Bus.Handle()));
  // The same relations seen from the driver: the controllers it manages, and the children below
  // each one indented further.
  for (const std::string &Part :
       {"   Driver Name [" + N(World.Bus.Handle()) + "]   : Fixture Bus Driver",
        std::string("   Driver Version     : 00000020"), std::string("   Driver Type        : Bus"),
        std::string("   Configuration      : YES"),
        "     Ctrl[" + N(World.Root) + "]         : Fixture Bus Driver controller",
        "       Child[" + N(World.Bus.Made[0].Child) + "]      : Fixture Slot Driver controller"}) {
    EXPECT_TRUE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
  }
  // The dual handle is a controller (managed by Nameless) and a driver.
  Out = Run("dh -d " + N(World.Dual.Handle()));
  EXPECT_TRUE(Has(Out.Output, "   Controller Type    : ROOT")) << Out.Output;
  // Nameless offers no name, and the dump says so instead of leaving the place blank.
  EXPECT_TRUE(Has(Out.Output, "     Drv[" + N(World.Nameless.Handle()) + "]          : <Unknown>")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "   Driver Name [" + N(World.Dual.Handle()) + "]   : Fixture Dual Driver")) << Out.Output;
}

TEST_F(Driver1Test, DhSfoPrintsQuotedCommaSeparatedValues) {
  Run("connect -r");
  Outcome Out = Run("dh -sfo");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_FALSE(Has(Out.Output, "Handle dump")) << "no heading";
  EXPECT_FALSE(Has(Out.Output, "DevPath")) << Out.Output;
  // The fields are driver name, controller name, handle number, device path and the protocols
  // joined by semicolons. A field without a value is still there as an empty pair of quotes.
  std::regex Record("^HandlesInfo,\"[^\"]*\",\"[^\"]*\",\"[0-9A-F]+\",\"[^\"]*\",\"[^\"]*\"$");
  Graph G;
  size_t Lines = 0;
  std::string Rest = Out.Output;
  for (size_t At = 0; At < Rest.size();) {
    size_t End = Rest.find('\n', At);
    std::string Line = Rest.substr(At, End - At);
    // A last line without a line end is handled too: the search then finds nothing and the loop
    // ends.
    At = End == std::string::npos ? Rest.size() : End + 1;
    // Leaves out the lines of other kinds, such as the one that names the command.
    if (Line.rfind("HandlesInfo", 0) != 0) continue;
    EXPECT_TRUE(std::regex_match(Line, Record)) << Line;
    ++Lines;
  }
  // Every handle in the database gets one line, named or not.
  EXPECT_EQ(Lines, G.All.size());
  // A controller fills the second field and leaves the first empty; for the driver below it is the
  // other way round.
  std::string Root = "HandlesInfo,\"\",\"Fixture Bus Driver controller\",\"" + Hex(IndexFromHandle(World.Root), 1) +
                     "\",\"PciRoot(0x0)\",\"DevicePath;";
  EXPECT_TRUE(Has(Out.Output, Root)) << Out.Output;
  std::string Bus = "HandlesInfo,\"Fixture Bus Driver\",\"\",\"" + Hex(IndexFromHandle(World.Bus.Handle()), 1) +
                    "\",\"\",\"DriverBinding;ComponentName2;DriverDiagnostics2;DriverConfiguration2\"";
  EXPECT_TRUE(Has(Out.Output, Bus)) << Out.Output;
}

TEST_F(Driver1Test, OpeninfoListsEveryOpenOfTheBus) {
  Run("connect -r");
  Outcome Out = Run("openinfo " + N(World.Root));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Handle " + N(World.Root) + " (")) << Out.Output;
  std::string Bus = N(World.Bus.Handle());
  EXPECT_TRUE(
      Has(Out.Output, "  Drv[" + Bus + "] Ctrl[" + N(World.Root) + "] Cnt(01) Driver    Image(Fixture Bus Driver)"))
      << Out.Output;
  // The children appear as controllers of records on Root, because a bus driver opens its parent's
  // protocol once on behalf of each child.
  for (const auto &Made : World.Bus.Made) {
    EXPECT_TRUE(
        Has(Out.Output, "  Drv[" + Bus + "] Ctrl[" + N(Made.Child) + "] Cnt(01) Child     Image(Fixture Bus Driver)"))
        << Out.Output;
  }
  // DriverEx stands for an open that is both by-driver and exclusive. The brackets are empty since
  // this driver has no name.
  Out = Run("openinfo " + N(World.Gadget));
  EXPECT_TRUE(Has(Out.Output,
                  "Drv[" + N(World.Nameless.Handle()) + "] Ctrl[" + N(World.Gadget) + "] Cnt(01) DriverEx  Image()"))
      << Out.Output;
}

// ---- drvdiag ----

TEST_F(Driver1Test, DrvdiagPicksTheProtocolVersionByLanguage) {
  Run("connect -r");
  Outcome Out = Run("drvdiag");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Available Diagnostics.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "  Drv[" + N(World.Bus.Handle()) + "] Ctrl[" + N(World.Root) + "] Child[00]"))
      << Out.Output;
  EXPECT_TRUE(CallsOf("Diag").empty()) << "listing runs nothing";

  // Type is the number passed to the driver: 0 for -s, 1 for -e and 2 for -m.
  struct Case {
    const char *Line;
    std::vector<std::string> Drivers;
    const char *Language;
    UINT32 Type;
    const char *LastError;
  };
  // Each language selects one version; the driver without it fails the line (not found), the other runs.
  const Case Cases[] = {
      {"drvdiag -s", {"Bus"}, "en-US", 0, "0xE"},
      {"drvdiag -e -l en-US", {"Bus"}, "en-US", 1, "0xE"},
      {"drvdiag -m -l eng", {"Leaf", "Leaf"}, "eng", 2, "0xE"},
      {"drvdiag -s -l fr-FR", {"Bus"}, "fr-FR", 0, "0xE"},
  };
  for (const Case &C : Cases) {
    // Cleared for each line, so that the calls counted below come from that line alone.
    World.Log.clear();
    Out = Run(C.Line);
    EXPECT_EQ(Out.LastError, C.LastError) << C.Line << "\n" << Out.Output;
    auto Calls = CallsOf("Diag");
    ASSERT_EQ(Calls.size(), C.Drivers.size()) << C.Line << "\n" << Out.Output;
    for (size_t Index = 0; Index < Calls.size(); ++Index) {
      // The rows with en-US and fr-FR reach the bus driver and the one with eng reaches the slot
      // driver, twice because it runs on two children.
      EXPECT_EQ(Calls[Index].Driver, C.Drivers[Index]) << C.Line;
      EXPECT_EQ(Calls[Index].Language, C.Language) << C.Line;
      EXPECT_EQ(Calls[Index].Type, C.Type) << C.Line;
      EXPECT_EQ(Calls[Index].Child, nullptr) << C.Line;
    }
  }
  World.Log.clear();
  Out = Run("drvdiag -s -c " + N(World.Bus.Handle()));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  auto Calls = CallsOf("Diag");
  ASSERT_EQ(Calls.size(), 3u) << "the controller and its two children\n" << Out.Output;
  // The controller itself comes first, with no child, and its children follow in the order they
  // were made.
  EXPECT_EQ(Calls[1].Child, World.Bus.Made[0].Child);
  EXPECT_TRUE(Has(Out.Output, "DrvDiag - (" + N(World.Bus.Handle()) + "," + N(World.Root) + "," +
                                  N(World.Bus.Made[1].Child) + ") Result Success."))
      << Out.Output;

  // Makes the driver's diagnostics fail for the rest of the test; that is why this step comes
  // last.
  World.Bus.DiagnosticsResult = EFI_DEVICE_ERROR;
  Out = Run("drvdiag -s " + N(World.Bus.Handle()));
  EXPECT_EQ(Out.LastError, "0xE") << "a failure maps to not found";
}

// ---- argument errors ----

struct LineCase {
  const char *Line;
  const char *LastError;
  std::vector<const char *> Shown;
};

// Each row is a test of its own with a newly started shell and World, so a line cannot be affected
// by the one before it.
class Driver1Messages : public Driver1Test, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Driver1Messages, ResultAndMessage) {
  const LineCase &Case = GetParam();
  Outcome Out = Run(Case.Line);
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
  for (const char *Part : Case.Shown)
    EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
}

// Nothing is connected for these lines. Among the dh rows, a GUID whose first group has seven
// digits is not taken as a GUID but looked up as a name, and an unknown name gives 0xE with -p
// alone but 0x0 under decode.
INSTANTIATE_TEST_SUITE_P(
    Errors, Driver1Messages,
    ::testing::Values(LineCase{"connect -c 3", "0x2", {"connect: Too many arguments"}},
                      LineCase{"connect -c -r", "0x2", {"connect: Too many arguments"}},
                      LineCase{"connect -r 3 4", "0x2", {"connect: Too many arguments"}},
                      LineCase{"connect 1 2 3", "0x2", {"connect: Too many arguments"}},
                      LineCase{"connect zz", "0x2", {"connect: Handle - 'zz' not found"}},
                      LineCase{"connect -x", "0x2", {"connect: Unknown flag - '-x'"}},
                      LineCase{"disconnect", "0x2", {"disconnect: Too few arguments"}},
                      LineCase{"disconnect -nc", "0x2", {"disconnect: Too few arguments"}},
                      LineCase{"disconnect 1 2 3 4", "0x2", {"disconnect: Too many arguments"}},
                      LineCase{"disconnect -r 1", "0x2", {"disconnect: Too many arguments"}},
                      LineCase{"disconnect 1 1", "0x2", {"disconnect: Handle [01] is not a valid driver handle"}},
                      LineCase{"devices x", "0x2", {"devices: Too many arguments"}},
                      LineCase{"devices -l", "0x2", {"devices: Missing argument for flag - '-l'"}},
                      LineCase{"drivers x", "0x2", {"drivers: Too many arguments"}},
                      LineCase{"devtree 1 2", "0x2", {"devtree: Too many arguments"}},
                      LineCase{"openinfo", "0x2", {"openinfo: Too few arguments"}},
                      LineCase{"openinfo 1 2", "0x2", {"openinfo: Too many arguments"}},
                      LineCase{"openinfo FFF", "0x2", {"openinfo: Handle - 'FFF' not found"}},
                      LineCase{"dh -p", "0x2", {"dh: Missing argument for flag - '-p'"}},
                      LineCase{"dh 1 -p DevicePath", "0x2", {"dh: Too many arguments"}},
                      LineCase{"dh -p NoSuchThing", "0xE", {"Protocol Name 'NoSuchThing' could not be identified."}},
                      LineCase{"dh decode -p 9576E91-6D3F-11D2-8E39-00A0C969723B",
                               "0x0",
                               {"Protocol Name '9576E91-6D3F-11D2-8E39-00A0C969723B' could not be identified."}},
                      LineCase{"dh decode -p 09576E91-6D3F-11D2-8E39-00A0C969723B",
                               "0x0",
                               {"DevicePath: 09576E91-6D3F-11D2-8E39-00A0C969723B"}},
                      LineCase{"dh decode -p blockio", "0x0", {"blockio: 964E5B21-6459-11D2-8E39-00A0C969723B"}},
                      LineCase{"dh decode", "0x0", {"LoadedImage: 5B1B31A1-9562-11D2-8E3F-00A0C969723B"}},
                      LineCase{"unload", "0x2", {"unload: Too few arguments"}},
                      LineCase{"help dh", "0x0", {"Displays the device handles in the UEFI environment."}},
                      LineCase{"help drvcfg", "0x0", {"DRVCFG [-i filename] [-o filename] [DriverHandle]"}},
                      LineCase{"unload 1 2", "0x2", {"unload: Too many arguments"}},
                      LineCase{"unload FFF", "0x2", {"unload: Handle - 'FFF' not found"}},
                      LineCase{"drvdiag -s -e", "0x2", {"drvdiag: Too many arguments"}},
                      LineCase{"drvdiag -l", "0x2", {"drvdiag: Missing argument for flag - '-l'"}},
                      LineCase{"drvdiag FFF", "0x2", {"drvdiag: Handle - 'FFF' not found"}},
                      LineCase{"drvdiag -c 1 1 1", "0x2", {}}));

// ---- drvcfg ----

namespace drvcfg_tests {

namespace fs = std::filesystem;
using in_process_shell::ReadHostFile;
using in_process_shell::WriteHostFile;

// Data of the GUID package of the Forms list, read from exported bytes with a walker of this test's own.
std::string FormsDataOf(const std::string &Bytes, bool *HasPathPackage) {
  std::string Data = "<none>";
  *HasPathPackage = false;
  // A list begins with a 16-byte GUID and a 32-bit length, 20 bytes, and its shortest form adds a
  // 4-byte end package, which gives the 24.
  for (size_t List = 0; List + 24 <= Bytes.size();) {
    UINT32 ListLength = 0;
    // Copied instead of read through a cast pointer, since a string's bytes need not be aligned
    // for a 32-bit value.
    std::memcpy(&ListLength, Bytes.data() + List + 16, 4);
    // Besides keeping the reads inside Bytes, this refuses a length of zero, with which the outer
    // loop would never move on.
    if (ListLength < 24 || List + ListLength > Bytes.size()) return "<bad>";
    for (size_t At = List + 20; At + 4 <= List + ListLength;) {
      UINT32 Header = 0;
      std::memcpy(&Header, Bytes.data() + At, 4);
      // One 32-bit word holds both values: the length in the low 24 bits and the type in the top
      // 8. 0x01000014 is type 1 with 20 bytes.
      UINT32 Length = Header & 0xFFFFFF, Type = Header >> 24;
      if (Length < 4 || At + Length > List + ListLength) return "<bad>";
      if (Type == EFI_HII_PACKAGE_END) break;
      if (Type == EFI_HII_PACKAGE_DEVICE_PATH) *HasPathPackage = true;
      // A GUID package has its 4-byte header and a 16-byte GUID before the data, so fewer than 20
      // bytes cannot hold one.
      if (Type == EFI_HII_PACKAGE_TYPE_GUID && Length >= 20 &&
          std::memcmp(Bytes.data() + At + 4, &driver_world::World::kFormsPackageGuid, 16) == 0) {
        Data = Bytes.substr(At + 20, Length - 20);
      }
      At += Length;
    }
    List += ListLength;
  }
  return Data;
}

// Does not call the base SetUp, because the shell must be started with a volume in its
// configuration. As a result the protocol names that the base registers are not known in these
// tests.
class DrvcfgTest : public Driver1Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/shell-drvcfg-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    host::MachineConfig Config;
    Config.Volumes = {Dir.string()};
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    ASSERT_EQ(World.Install(), EFI_SUCCESS);
    // Gives the volume its name fs0, which the next line makes the current directory so that the
    // tests can use bare file names.
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    Run("fs0:");
  }
  void TearDown() override {
    // The shell stops first, while its volume still exists; then the directory is removed. An
    // error in removing it is not allowed to fail the test.
    Driver1Test::TearDown();
    std::error_code Ignored;
    fs::remove_all(Dir, Ignored);
  }
  // What the database holds for the Forms handle now.
  std::string ExportedNow(bool *HasPath) {
    EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
    gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
    UINTN Size = 0;
    // The first call has no buffer and only learns the size, and the second fills a string of
    // exactly that size.
    Database->ExportPackageLists(Database, World.FormsHii, &Size, nullptr);
    std::string Bytes(Size, '\0');
    Database->ExportPackageLists(Database, World.FormsHii, &Size,
                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Bytes.data()));
    return FormsDataOf(Bytes, HasPath);
  }
  // Swaps the contents behind the Forms handle directly in the database, without the command, so
  // that an import has something to undo.
  void Replace(const std::string &Data) {
    EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
    gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
    std::vector<UINT8> List = driver_world::World::FormsList(Data);
    ASSERT_EQ(Database->UpdatePackageList(Database, World.FormsHii,
                                          reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
              EFI_SUCCESS);
  }
  fs::path Dir;
};

TEST_F(DrvcfgTest, ExportThenImportRestoresAChangedPackageList) {
  Outcome Out = Run("drvcfg -o forms.bin " + N(World.Forms));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "DrvCfg - operation complete.")) << Out.Output;
  bool HasPath = false;
  EXPECT_EQ(FormsDataOf(ReadHostFile(Dir / "forms.bin"), &HasPath), "original forms");
  EXPECT_TRUE(HasPath) << "the list names its device";

  Replace("changed in between");
  ASSERT_EQ(ExportedNow(&HasPath), "changed in between");
  // No handle is given: the file's own device-path package has to lead the import to the right
  // one.
  Out = Run("drvcfg -i forms.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Handle[" + N(World.Forms) + "] successfully updated from file.")) << Out.Output;
  EXPECT_EQ(ExportedNow(&HasPath), "original forms");

  Replace("changed again");
  // The same import with the handle named on the line, after changing the data again so that
  // success can be seen.
  Out = Run("drvcfg -i forms.bin " + N(World.Forms));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(ExportedNow(&HasPath), "original forms");

  // An existing file is not overwritten, and the export fails instead.
  Out = Run("drvcfg -o forms.bin " + N(World.Forms));
  EXPECT_EQ(Out.LastError, "0x2");
  EXPECT_TRUE(Has(Out.Output, "drvcfg: File already exists - 'forms.bin'")) << Out.Output;
}

TEST_F(DrvcfgTest, AFileForAnUnknownDeviceIsSkipped) {
  std::vector<UINT8> List = driver_world::World::FormsList("elsewhere");
  // Put a device-path package for PciRoot(0x9) in front of the end package.
  std::vector<UINT8> Path = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 9, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  // The package is 4 bytes of header and 16 of path, so the low 24 bits hold 20 and the top 8 the
  // type.
  UINT32 Header = static_cast<UINT32>(4 + Path.size()) | (EFI_HII_PACKAGE_DEVICE_PATH << 24);
  std::vector<UINT8> Package(4);
  std::memcpy(Package.data(), &Header, 4);
  Package.insert(Package.end(), Path.begin(), Path.end());
  // The last 4 bytes are the end package; anything placed after it would not be read as part of
  // the list.
  List.insert(List.end() - 4, Package.begin(), Package.end());
  UINT32 Total = static_cast<UINT32>(List.size());
  // The list grew by 20 bytes, and its length at offset 16 has to say so. With the old number the
  // file would count as damaged and be refused instead of being skipped.
  std::memcpy(&List[16], &Total, 4);
  WriteHostFile(Dir / "other.bin", std::string(List.begin(), List.end()));
  Outcome Out = Run("drvcfg -i other.bin");
  // A device that is not present is no error: the list is passed over, a message says so and the
  // command finishes with success.
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "DevicePath 'PciRoot(0x9)' from file not found in HII DB. Skipped.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "DrvCfg - operation complete.")) << Out.Output;
}

TEST_F(DrvcfgTest, InconsistentFilesAreRefusedWhole) {
  Run("drvcfg -o good.bin " + N(World.Forms));
  const std::string Good = ReadHostFile(Dir / "good.bin");
  ASSERT_GT(Good.size(), 40u);
  // Returns a copy of the good file with four bytes replaced, so each row has a single thing wrong
  // with it. Copying the value as it lies in memory gives little-endian bytes on a little-endian
  // host.
  auto WithLe32 = [&](size_t At, UINT32 Value) {
    std::string Bytes = Good;
    std::memcpy(Bytes.data() + At, &Value, 4);
    return Bytes;
  };
  // The first package of the exported list starts at 20.
  UINT32 FirstHeader = 0;
  // Kept so that the rows can change the length of the first package and leave its type in the top
  // 8 bits as it was.
  std::memcpy(&FirstHeader, Good.data() + 20, 4);
  struct Case {
    const char *What;
    std::string Bytes;
  };
  // The end package is the last four bytes; its row turns it into a package of type 1 with length
  // 4, so the list fits its length but is never closed. Cutting three bytes off leaves a list
  // length that runs past the file.
  const Case Cases[] = {
      {"list length zero", WithLe32(16, 0)},
      {"list length past the data", WithLe32(16, static_cast<UINT32>(Good.size() + 1))},
      {"package length zero", WithLe32(20, FirstHeader & 0xFF000000)},
      {"package length past the list", WithLe32(20, (FirstHeader & 0xFF000000) | 0xFFFFFF)},
      {"cut short", Good.substr(0, Good.size() - 3)},
      {"no end package", WithLe32(Good.size() - 4, 0x01000004)},
      {"header only", Good.substr(0, 20)},
      {"empty", std::string()},
  };
  for (const Case &C : Cases) {
    // A marker in the database: if any part of a bad file were imported before the file was
    // refused, this text would be gone.
    Replace("before");
    WriteHostFile(Dir / "bad.bin", C.Bytes);
    Outcome Out = Run("drvcfg -i bad.bin");
    EXPECT_EQ(Out.LastError, "0x7") << C.What << "\n" << Out.Output;
    EXPECT_TRUE(Has(Out.Output, "drvcfg: Read file error - 'bad.bin'")) << C.What << "\n" << Out.Output;
    bool HasPath = false;
    EXPECT_EQ(ExportedNow(&HasPath), "before") << C.What;
    fs::remove(Dir / "bad.bin");
  }
  // A device-path node that runs past its package.
  std::string Bytes = Good;
  // Walks the packages from offset 20 until it meets the device path; the low 24 bits of each
  // header lead to the next one.
  for (size_t At = 20; At + 8 <= Bytes.size();) {
    UINT32 Header = 0;
    std::memcpy(&Header, Bytes.data() + At, 4);
    if ((Header >> 24) == EFI_HII_PACKAGE_DEVICE_PATH) {
      // After the 4-byte package header comes the node's type and subtype, so this is the low byte
      // of the node's length. 0xF0 makes the node at least 240 bytes long.
      Bytes[At + 4 + 2] = static_cast<char>(0xF0);
      break;
    }
    At += Header & 0xFFFFFF;
  }
  WriteHostFile(Dir / "node.bin", Bytes);
  Outcome Out = Run("drvcfg -i node.bin");
  EXPECT_TRUE(Has(Out.Output, "drvcfg: Read file error - 'node.bin'")) << Out.Output;
}

TEST_F(DrvcfgTest, ConfigurationCallsAndActions) {
  Run("connect -r");
  std::string Bus = N(World.Bus.Handle()), Root = N(World.Root);
  // The 0 after -f is the kind of defaults, shown with eight digits in the message; -c extends the
  // command to the children.
  Outcome Out = Run("drvcfg -f 0 " + Bus + " " + Root + " -c");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Force Default Configuration to DefaultType 00000000")) << Out.Output;
  auto Calls = CallsOf("ForceDefaults");
  ASSERT_EQ(Calls.size(), 3u) << "the controller and both children\n" << Out.Output;
  EXPECT_EQ(Calls[0].Child, nullptr);
  EXPECT_EQ(Calls[1].Child, World.Bus.Made[0].Child);
  EXPECT_TRUE(Has(Out.Output, "Driver[" + Bus + "]  Ctrl[" + Root +
                                  "]  Lang[en-US]    Driver Configuration - Defaults forced.  Action Required is None"))
      << Out.Output;

  World.Log.clear();
  Out = Run("drvcfg -v " + N(World.Leaf.Handle()));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(CallsOf("OptionsValid").size(), 2u) << "both slots";
  // The slot driver is reached with the older three-letter language code, unlike the bus driver,
  // which gets en-US.
  EXPECT_TRUE(Has(Out.Output, "Lang[eng]    Driver Configuration - Options valid")) << Out.Output;

  // Restarting the controller waits for Enter, then stops and starts the bus again.
  World.Log.clear();
  World.Bus.Action = EfiDriverConfigurationActionRestartController;
  // The key is queued before the command runs, because Run returns only when the line has finished
  // and the command waits for Enter in the middle of it.
  host::ConsoleKeys()->PushText("{enter}");
  Out = Run("drvcfg -s " + Bus + " " + Root + " -l fr-FR");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  auto Sets = CallsOf("SetOptions");
  ASSERT_EQ(Sets.size(), 1u) << Out.Output;
  EXPECT_EQ(Sets[0].Language, "fr-FR");
  EXPECT_TRUE(Has(Out.Output, "Press [ENTER] to restart controller")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Controller restarted")) << Out.Output;
  EXPECT_FALSE(CallsOf("Stop").empty());
  // The old children went with the stop, so two in the list means that the bus was started again.
  EXPECT_EQ(World.Bus.Made.size(), 2u) << "children made again";

  // The file exists so that the lines with -i x.bin are refused for their flags and not for a
  // missing file.
  WriteHostFile(Dir / "x.bin", "x");
  struct Conflict {
    std::string Line;
    std::string Message;
  };
  for (const Conflict &C :
       {Conflict{"drvcfg -i x.bin -o y.bin", "Flags conflict with - '-i' and '-o'"},
        Conflict{"drvcfg -i x.bin -f 0", "Flags conflict with - '-i' and '-f'"},
        Conflict{"drvcfg -o y.bin -s", "Flags conflict with - '-o' and '-s'"},
        Conflict{"drvcfg -v -s", "Flags conflict with - '-v' and '-s'"},
        Conflict{"drvcfg -f x", "Bad value - 'x' for flag - '-f'"},
        Conflict{"drvcfg -i nosuch.bin", "File not found - 'nosuch.bin'"},
        Conflict{"drvcfg FFF", "Handle - 'FFF' not found"}, Conflict{"drvcfg 1 2 3 4", "Too many arguments"}}) {
    Out = Run(C.Line);
    EXPECT_EQ(Out.LastError, "0x2") << C.Line << "\n" << Out.Output;
    EXPECT_TRUE(Has(Out.Output, "drvcfg: " + C.Message)) << C.Line << "\n" << Out.Output;
  }
}

TEST_F(DrvcfgTest, StopControllerAndRestartPlatformWaitForEnter) {
  Run("connect -r");
  std::string Bus = N(World.Bus.Handle()), Root = N(World.Root);
  World.Bus.Action = EfiDriverConfigurationActionStopController;
  host::ConsoleKeys()->PushText("{enter}");
  Outcome Out = Run("drvcfg -s " + Bus + " " + Root);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  for (const char *Part :
       {"Options set.  Action Required is Stop Controller", "Press [ENTER] to stop controller", "Controller stopped"}) {
    EXPECT_TRUE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
  }
  // A new snapshot taken after the stop; it shows the effect in the firmware's records, not just
  // in the printed text.
  Graph Stopped;
  EXPECT_EQ(Stopped.Of(Stopped.Managed, World.Bus.Handle()), 0u) << "the bus lets go of its controller";
  EXPECT_EQ(Stopped.Of(Stopped.Children, World.Root), 0u);

  // Restarting the platform is a cold reset, once Enter is pressed.
  Run("connect -r");
  World.Bus.Action = EfiDriverConfigurationActionRestartPlatform;
  host::ConsoleKeys()->PushText("{enter}");
  // The run below ends in a reset and returns no output, so the place in the console transcript is
  // noted and the text after it is read instead.
  size_t Before = host::ConsoleGrid()->Transcript().size();
  // The reset abandons the command's frames: its line is held out here, where it is freed.
  std::u16string Line = Widen("drvcfg -s " + Bus + " " + Root);
  // Catches the reset and reports it as an outcome; without this guard there would be no return to
  // the test.
  host::RunOutcome Ended = host::RunGuarded([&] {
    EFI_STATUS Status = EFI_SUCCESS;
    RunCommandLine(Line.c_str(), &Status);
  });
  EXPECT_EQ(Ended.How, host::RunEnd::Reset);
  EXPECT_EQ(Ended.ResetType, EfiResetCold);
  EXPECT_EQ(Ended.ResetStatus, EFI_SUCCESS);
  std::string Shown = host::ConsoleGrid()->Transcript().substr(Before);
  EXPECT_TRUE(Has(Shown, "Action Required is Restart platform")) << Shown;
  EXPECT_TRUE(Has(Shown, "Press [ENTER] to restart platform")) << Shown;
}

TEST_F(DrvcfgTest, ListingNamesConfigurableHandles) {
  Run("connect -r");
  Outcome Out = Run("drvcfg");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Handle[" + N(World.Forms) + "]                        HII Config Access")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Driver[" + N(World.Bus.Handle()) + "]  Ctrl[" + N(World.Root) +
                                  "]  Lang[en-US]    Driver Configuration"))
      << Out.Output;
  EXPECT_TRUE(CallsOf("SetOptions").empty()) << "listing calls nothing";
}

// ---- unload, with real images loaded from the volume ----

TEST_F(DrvcfgTest, UnloadAsksFirstAndReportsAnImageWithoutUnload) {
  // Two images with different behaviour: the probe has no unload function, and the display driver
  // has one.
  fs::copy_file(host::ImagePath("ShellProbeDriver"), Dir / "probe.efi");
  fs::copy_file(host::ImagePath("FormDisplay"), Dir / "display.efi");
  Outcome Out = Run("load probe.efi display.efi");
  ASSERT_EQ(Out.LastError, "0x0") << Out.Output;
  // The newest images carry the highest handle numbers: find them by their file paths.
  EFI_HANDLE Probe = nullptr, Display = nullptr;
  EFI_HANDLE *Images = GetHandlesWithProtocol(&gEfiLoadedImageProtocolGuid);
  // The list ends with a null handle, and the list itself may be null.
  for (UINTN Index = 0; Images != nullptr && Images[Index] != nullptr; ++Index) {
    CHAR16 *Text = DumpProtocolOnHandle(Images[Index], &gEfiLoadedImageProtocolGuid, FALSE);
    std::string Path = Text != nullptr ? Narrow(Text) : "";
    PoolRelease(Text);
    if (Has(Path, "probe.efi")) Probe = Images[Index];
    if (Has(Path, "display.efi")) Display = Images[Index];
  }
  PoolRelease(Images);
  ASSERT_NE(Probe, nullptr);
  ASSERT_NE(Display, nullptr);

  // The answer is queued in advance, as the command asks while it runs.
  host::ConsoleKeys()->PushText("n");
  Out = Run("unload " + N(Probe));
  // Declining is not a failure; the command ends with success and the image stays.
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Unload - Handle [" + N(Probe) + "].  [y/n]?")) << Out.Output;
  EXPECT_NE(IndexFromHandle(Probe), 0u) << "answered no: still loaded";

  // -n skips the question, so no key is queued, and -v prints the image's details first.
  Out = Run("unload -n -v " + N(Probe));
  EXPECT_EQ(Out.LastError, "0xE") << "no unload function\n" << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "  FilePath......: ")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Unload - Handle [" + N(Probe) + "] Result Unsupported.")) << Out.Output;

  host::ConsoleKeys()->PushText("y");
  // Read while the image is still loaded; both the message and the later lookup need it.
  std::string Number = N(Display);
  Out = Run("unload " + Number);
  EXPECT_TRUE(Has(Out.Output, "Unload - Handle [" + Number + "] Result ")) << Out.Output;
  EXPECT_EQ(Out.LastError, "0x0") << "the display driver unloads\n" << Out.Output;
  Outcome Again = Run("dh " + Number);
  EXPECT_TRUE(Has(Again.Output, "dh: Handle - '" + Number + "' not found")) << "the number is not given again";
}

// ---- a bus driver image loaded, connected, listed and unloaded as a user does it ----

class ImageDriverTest : public DrvcfgTest {
 protected:
  void SetUp() override {
    DrvcfgTest::SetUp();
    ASSERT_EQ(gShellProtocolRecord.RegisterGuidName(&kFixtureImageControllerGuid, u"FixtureImageIo"), EFI_SUCCESS);
  }
  // A root controller that offers the protocol the image binds to.
  EFI_HANDLE AddController(UINT32 Uid) {
    // The 16 bytes are a 12-byte ACPI node and a 4-byte end node. A list keeps the earlier paths
    // in place when another is added, which matters because the database holds pointers to them.
    Paths.emplace_back(16, 0);
    std::vector<UINT8> &Path = Paths.back();
    UINT8 Acpi[12] = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A};
    // The unique id is the last field of the node, after 4 bytes of header and 4 of hardware id.
    // It is what tells one such controller from another.
    std::memcpy(Acpi + 8, &Uid, 4);
    std::memcpy(Path.data(), Acpi, 12);
    UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    std::memcpy(Path.data() + 12, End, 4);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                     &kFixtureImageControllerGuid, &Marker, nullptr),
              EFI_SUCCESS);
    return Handle;
  }
  // The loaded image whose file path text names File.
  EFI_HANDLE ImageOf(const std::string &File) {
    EFI_HANDLE Found = nullptr;
    EFI_HANDLE *Images = GetHandlesWithProtocol(&gEfiLoadedImageProtocolGuid);
    for (UINTN Index = 0; Images != nullptr && Images[Index] != nullptr; ++Index) {
      CHAR16 *Text = DumpProtocolOnHandle(Images[Index], &gEfiLoadedImageProtocolGuid, FALSE);
      if (Text != nullptr && Has(Narrow(Text), File)) Found = Images[Index];
      PoolRelease(Text);
    }
    PoolRelease(Images);
    return Found;
  }
  // The line of a listing that holds Part.
  static std::string LineWith(const std::string &Output, const std::string &Part) {
    size_t At = Output.find(Part);
    if (At == std::string::npos) return "<none>";
    size_t Start = Output.rfind('\n', At);
    Start = Start == std::string::npos ? 0 : Start + 1;
    return Output.substr(Start, Output.find('\n', At) - Start);
  }
  std::list<std::vector<UINT8>> Paths;
  // Serves as the interface of the controller protocol, for which an address is enough.
  int Marker = 0;
};

TEST_F(ImageDriverTest, LoadedBusDriverConnectsListsDisconnectsAndUnloads) {
  fs::copy_file(host::ImagePath("Driver1FixtureImage"), Dir / "bus.efi");
  Outcome Out = Run("load bus.efi");
  ASSERT_EQ(Out.LastError, "0x0") << Out.Output;
  EFI_HANDLE Driver = ImageOf("bus.efi");
  ASSERT_NE(Driver, nullptr);
  EFI_HANDLE Controller = AddController(0x70);
  const std::string Name = "Fixture Image Bus Driver";

  // Before any connection the driver manages nothing, so its type is a question mark and both
  // counts are dashes. The file path at the end comes from the image.
  std::string Line = LineWith(Run("drivers").Output, Name);
  EXPECT_TRUE(
      std::regex_search(Line, std::regex("^ ?" + N(Driver) + " 00000031 \\? - -  -  - " + Name + " +\\\\bus.efi")))
      << Line;

  Out = Run("connect " + N(Controller));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Connect - Handle [" + N(Controller) + "] Result Success.")) << Out.Output;
  Graph Connected;
  ASSERT_EQ(Connected.Of(Connected.Managed, Driver), 1u);
  ASSERT_EQ(Connected.Of(Connected.Made, Driver), 1u);
  // The child's handle is made by the driver inside the image, so the test can learn it only from
  // the open records.
  EFI_HANDLE Child = *Connected.Made[Driver].begin();

  Line = LineWith(Run("drivers").Output, Name);
  // The same driver is now a bus driver with one controller and one child.
  EXPECT_TRUE(Has(Line, " 00000031 B - -  1  1 " + Name)) << Line;
  Line = LineWith(Run("devices").Output, " " + N(Controller) + " R ");
  EXPECT_TRUE(Has(Line, " R - -  0  1   1 ")) << Line;
  Out = Run("devtree " + N(Controller));
  EXPECT_TRUE(Has(Out.Output, " Ctrl[" + N(Controller) + "] ")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "   Ctrl[" + N(Child) + "] ")) << "the child one level below\n" << Out.Output;
  Out = Run("openinfo " + N(Controller));
  EXPECT_TRUE(
      Has(Out.Output, "  Drv[" + N(Driver) + "] Ctrl[" + N(Controller) + "] Cnt(01) Driver    Image(" + Name + ")"))
      << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "  Drv[" + N(Driver) + "] Ctrl[" + N(Child) + "] Cnt(01) Child     Image(" + Name + ")"))
      << Out.Output;
  Out = Run("dh -d " + N(Driver));
  for (const std::string &Part :
       {"   Driver Name [" + N(Driver) + "]   : " + Name, std::string("   Driver Type        : Bus"),
        "     Ctrl[" + N(Controller) + "]", "       Child[" + N(Child) + "]"}) {
    EXPECT_TRUE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
  }

  Out = Run("disconnect " + N(Controller));
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // The old snapshot still shows the connection, so another is needed. The child is only compared
  // with the handles in it and not used as a handle.
  Graph Disconnected;
  EXPECT_EQ(Disconnected.Of(Disconnected.Managed, Driver), 0u);
  EXPECT_TRUE(std::find(Disconnected.All.begin(), Disconnected.All.end(), Child) == Disconnected.All.end())
      << "the child went with its parent's connection";

  // Bound again by connecting everything, then unloaded: the image's Unload stops the controller first.
  EXPECT_EQ(Run("connect -r").LastError, "0x0");
  Graph Again;
  EXPECT_EQ(Again.Of(Again.Managed, Driver), 1u);
  // Kept as text, because the driver's handle has no number to look up after the unload.
  std::string Number = N(Driver);
  Out = Run("unload -n " + Number);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Unload - Handle [" + Number + "] Result Success.")) << Out.Output;
  EXPECT_TRUE(OpensOf(Controller, kFixtureImageControllerGuid).empty()) << "no record of the unloaded driver";
  UINTN Count = 0;
  EFI_HANDLE *Children = nullptr;
  // Not found is the result wanted, and in that case there is no handle buffer to free.
  EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kFixtureImageChildGuid, nullptr, &Count, &Children), EFI_NOT_FOUND);
  EXPECT_FALSE(Has(Run("drivers").Output, Name));
  // The path and the marker belong to the fixture object, so the controller is taken out of the
  // database while they still exist.
  gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiDevicePathProtocolGuid, Paths.front().data(),
                                           &kFixtureImageControllerGuid, &Marker, nullptr);
}

TEST_F(ImageDriverTest, DriversNamesAnImageByItsFirmwareVolumeSection) {
  std::string Image = ReadHostFile(host::ImagePath("Driver1FixtureImage"));
  ASSERT_FALSE(Image.empty());
  const EFI_GUID Named = {0x5D1E0F33, 0x7A2B, 0x4C9D, {0x8E, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01}};
  const EFI_GUID Unnamed = {0x5D1E0F33, 0x7A2B, 0x4C9D, {0x8E, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02}};
  using host::boot::Bytes;
  Bytes Volume;
  UINT8 Acpi[8] = {0xD0, 0x41, 0x03, 0x0A, 0x5F, 0, 0, 0};
  host::boot::AppendNode(Volume, ACPI_DEVICE_PATH, ACPI_DP, Bytes(Acpi, Acpi + 8));
  // Two forms of one path: Closed has its end node and names the volume, while Volume stays open
  // so that a file node can be appended in the loop.
  Bytes Closed = Volume;
  host::boot::AppendEnd(Closed);
  Bytes Contents(Image.begin(), Image.end());
  // Both files hold the same image and differ in GUID and name, so a difference in the listing can
  // only come from the name section.
  ASSERT_NE(host::boot::AddFirmwareVolume(
                Closed, {{Named, Contents, true, u"FixtureBusFromVolume"}, {Unnamed, Contents, true, u""}}),
            nullptr);
  struct Case {
    const EFI_GUID *File;
    std::string Shown;  // at the end of the drivers line
  };
  for (const Case &C :
       {Case{&Named, "FixtureBusFromVolume"}, Case{&Unnamed, "FvFile(5D1E0F33-7A2B-4C9D-8E01-223344556602)"}}) {
    Bytes Path = Volume;
    Bytes Node(sizeof(EFI_GUID));
    std::memcpy(Node.data(), C.File, sizeof(EFI_GUID));
    host::boot::AppendEnd(host::boot::AppendNode(Path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Node));
    EFI_HANDLE Loaded = nullptr;
    // The bytes are passed in directly, and the path says where they are supposed to come from;
    // the listing has nothing else to name the image by.
    ASSERT_EQ(gBS->LoadImage(FALSE, gImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                             Contents.data(), Contents.size(), &Loaded),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->StartImage(Loaded, nullptr, nullptr), EFI_SUCCESS);
    std::string Line = LineWith(Run("drivers").Output, N(Loaded) + " 00000031 ");
    EXPECT_TRUE(Has(Line, "Fixture Image Bus Driver")) << Line;
    // Tests that the line ends with the expected name: the section's text when there is one,
    // otherwise the file's GUID.
    EXPECT_TRUE(Line.size() >= C.Shown.size() && Line.substr(Line.size() - C.Shown.size()) == C.Shown) << Line;
    // -sfo names the image by its path, never by the section.
    Line = LineWith(Run("drivers -sfo").Output, "DriversInfo,\"" + Hex(IndexFromHandle(Loaded), 1) + "\"");
    EXPECT_TRUE(Has(Line, "FvFile(")) << Line;
    EXPECT_FALSE(Has(Line, "FixtureBusFromVolume")) << Line;
    // The loaded-image dump names the image the same way; in full, the name leads when there is one.
    CHAR16 *Short = DumpProtocolOnHandle(Loaded, &gEfiLoadedImageProtocolGuid, FALSE);
    CHAR16 *Full = DumpProtocolOnHandle(Loaded, &gEfiLoadedImageProtocolGuid, TRUE);
    ASSERT_TRUE(Short != nullptr && Full != nullptr);
    EXPECT_EQ(Narrow(Short), C.File == &Named ? C.Shown : "FvFile(5D1E0F33-7A2B-4C9D-8E01-223344556602)");
    // rfind with position 0 looks only at the start of the text, so 0 means that the dump begins
    // with this line.
    EXPECT_EQ(Narrow(Full).rfind(
                  C.File == &Named ? "  Name..........: %HFixtureBusFromVolume%N\r\n  Revision" : "  Revision", 0),
              0u)
        << Narrow(Full);
    PoolRelease(Short);
    PoolRelease(Full);
    // Unloaded before the next round, so that one copy of the image is listed at a time.
    EXPECT_EQ(gBS->UnloadImage(Loaded), EFI_SUCCESS);
  }
}

}  // namespace drvcfg_tests

}  // namespace

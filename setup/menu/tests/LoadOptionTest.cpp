// The load-option library on a host machine: names, checks, numbering, adding and dropping with failures
// injected into the variable services, and every variable written decoded independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "LoadOptionDecoder.h"
#include "host/Firmware.h"
#include "host/boot/VariableFaults.h"
#include "host/firmware/Machine.h"
#include "setup/menu/tests/MenuTestMachine.h"
#include "host/runtime/Runtime.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/LoadOption.h"
#include "uefi/Protocol/VariableLock.h"

// The library runs inside no image here; the entry stub still wants its main.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using Bytes = std::vector<UINT8>;
using host::boot::VariableCall;
using load_option_decoder::Decoded;
using load_option_decoder::DecodeStore;

// Low byte first, the byte order of UEFI variables and device paths: 0x00A1 is stored as A1 00.
void Put16(Bytes &B, UINT16 V) {
  B.push_back(V & 0xFF);
  B.push_back(V >> 8);
}
void Put32(Bytes &B, UINT32 V) {
  Put16(B, V & 0xFFFF);
  Put16(B, V >> 16);
}
// Writes one 16-bit unit per character. Terminate is false only for the body in ValidationTable
// whose description must run into the end of the data.
void PutText(Bytes &B, const std::u16string &Text, bool Terminate = true) {
  for (char16_t C : Text) Put16(B, C);
  if (Terminate) Put16(B, 0);
}

// Builds a media file path node (type 4, subtype 4). The length is patched in last because it
// counts the 4-byte header, the text and its terminator: "\A" gives 4 + 4 + 2 = 10, stored as 0A
// 00.
Bytes FileNode(const std::u16string &Name) {
  Bytes Node = {4, 4, 0, 0};
  PutText(Node, Name);
  Node[2] = Node.size() & 0xFF;
  Node[3] = Node.size() >> 8;
  return Node;
}
// The node that ends an entire device path; its own length is 4, the bare header.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};

Bytes PathOf(const std::u16string &File) {
  Bytes P = FileNode(File);
  P.insert(P.end(), kEnd.begin(), kEnd.end());
  return P;
}

// An EFI_LOAD_OPTION built by hand; PathListLength -1 means the path's size.
Bytes OptionBody(UINT32 Attributes, const std::u16string &Description, const Bytes &Path, const Bytes &Optional = {},
                 int PathListLength = -1) {
  // The order of the fields is the format: attributes, path list length, description, path list,
  // optional data. Optional data has no length field, it is whatever follows the path list, so a
  // wrong list length also moves its start.
  Bytes B;
  Put32(B, Attributes);
  // An explicit length changes only this field and never the path bytes behind it, which lets a
  // test make the two disagree.
  Put16(B, static_cast<UINT16>(PathListLength < 0 ? Path.size() : PathListLength));
  PutText(B, Description);
  B.insert(B.end(), Path.begin(), Path.end());
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}

// Also builds BootNext, whose content is a single number in the same form.
Bytes OrderBody(const std::vector<UINT16> &Numbers) {
  Bytes B;
  for (UINT16 N : Numbers) Put16(B, N);
  return B;
}

// Attributes 7 is non-volatile plus boot service plus runtime access (1 + 2 + 4). A failing ASSERT
// here leaves only this helper; the calling test is marked as failed but runs on.
void SetGlobal(const std::string &Name, const Bytes &Data, UINT32 Attributes = 7) {
  ASSERT_EQ(
      host::runtime::WriteVariable(std::u16string(Name.begin(), Name.end()), gEfiGlobalVariableGuid, Attributes, Data),
      EFI_SUCCESS)
      << Name;
}

// Any failing read counts as absent, not just EFI_NOT_FOUND.
bool GlobalExists(const std::string &Name) {
  Bytes Data;
  return host::runtime::ReadVariable(std::u16string(Name.begin(), Name.end()), gEfiGlobalVariableGuid, &Data) ==
         EFI_SUCCESS;
}

// Keeps only the low byte of each character, enough for the ASCII names used here. A null pointer
// gives the empty string, so a missing description can be compared without a check.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text; ++Text) Out += static_cast<char>(*Text);
  return Out;
}

// Every global variable as "name:attributes:hex", to compare the store before and after.
std::vector<std::string> StoreImage() {
  std::vector<std::string> Out;
  for (const host::runtime::Variable &Var : host::runtime::SnapshotVariables()) {
    std::string Line(Var.Name.begin(), Var.Name.end());
    Line += ":" + std::to_string(Var.Attributes) + ":";
    // High nibble first, so byte 0x05 becomes "05". The comma keeps both appends inside the
    // unbraced loop.
    for (UINT8 Byte : Var.Data) Line += "0123456789abcdef"[Byte >> 4], Line += "0123456789abcdef"[Byte & 15];
    Out.push_back(Line);
  }
  // Sorting makes two images comparable whatever order the store lists its variables in. It also
  // puts "BootOrder" after "Boot0000" and its like, since 'O' sorts after the digits; the failure
  // test below relies on that when it looks at the last entry.
  std::sort(Out.begin(), Out.end());
  return Out;
}

// Each test gets a machine of its own, so variables set by one test cannot take numbers or fill
// orders in another.
class LoadOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    host::MachineConfig Config;
    // Room for the largest contents used below: an order listing all 65536 numbers takes 131072
    // bytes, and the fuzz test keeps 600 options at once.
    Config.VariableStoreSize = 1024 * 1024;
    ASSERT_EQ(menu_test::StartMachine(Config), EFI_SUCCESS);
  }
  // Runs even when the start in SetUp failed, because GoogleTest then skips the test body but not
  // the teardown.
  void TearDown() override { menu_test::StopMachine(); }

  // A record of kind Boot for a file path, unassigned unless a number is given.
  void MakeRecord(LOAD_OPTION_RECORD *Record, const std::u16string &Description, const std::u16string &File,
                  const Bytes &Optional = {}, UINTN Number = LOAD_OPTION_NUMBER_UNASSIGNED,
                  UINT32 Kind = OPTION_KIND_BOOT, UINT32 Attributes = LOAD_OPTION_ACTIVE) {
    // This buffer is gone when the helper returns, while the tests go on using the record, so they
    // depend on the record having a path of its own.
    Bytes Path = PathOf(File);
    ASSERT_EQ(
        InitLoadOptionRecord(Record, Number, Kind, Attributes, reinterpret_cast<const CHAR16 *>(Description.c_str()),
                             reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                             Optional.empty() ? nullptr : Optional.data(), static_cast<UINT32>(Optional.size())),
        EFI_SUCCESS);
  }
};

// A plain TEST without the fixture: parsing a name needs no machine. Rows marked false leave Kind
// and Number out because nothing is checked about them.
TEST(LoadOptionNames, Table) {
  struct Case {
    const char16_t *Name;
    bool Valid;
    UINT32 Kind;
    UINT16 Number;
  } Cases[] = {
      {u"Boot00A1", true, OPTION_KIND_BOOT, 0x00A1},
      {u"Boot00a1", false},  // lower-case digit
      {u"Boot0001x", false},
      {u"Boot001", false},
      {u"Boot", false},
      {u"boot0001", false},  // the prefix is case-sensitive
      {u"Driver0010", true, OPTION_KIND_DRIVER, 0x0010},
      {u"SysPrepFFFF", true, OPTION_KIND_SYSPREP, 0xFFFF},
      {u"PlatformRecovery0002", true, OPTION_KIND_PLATFORM_RECOVERY, 2},
      {u"BootOrder", false},
      {u"Boot 001", false},
      {u"BootG001", false},
      {u"", false},
  };
  for (const Case &C : Cases) {
    // Neither 99 nor 0x5555 is an expected result, so a parser that reports success without
    // storing its outputs fails the comparison below.
    UINT32 Kind = 99;
    UINT16 Number = 0x5555;
    EXPECT_EQ(ParseOptionVariableName(reinterpret_cast<const CHAR16 *>(C.Name), &Kind, &Number), C.Valid)
        << Narrow(reinterpret_cast<const CHAR16 *>(C.Name));
    if (C.Valid) {
      EXPECT_EQ(Kind, C.Kind);
      EXPECT_EQ(Number, C.Number);
    }
  }
}

TEST_F(LoadOptions, NamesAreFormattedWithUpperCaseDigits) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_BOOT, 0xA);
  EXPECT_EQ(Narrow(Name), "Boot000A");
  // The longest prefix: 16 letters, 4 digits and the terminator need 21 characters of the buffer.
  FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_PLATFORM_RECOVERY, 0xBEEF);
  EXPECT_EQ(Narrow(Name), "PlatformRecoveryBEEF");
}

// Bodies that must be refused, and the boundary cases beside them that must pass.
TEST_F(LoadOptions, ValidationTable) {
  // 30 bytes long: a 26-byte file node and the 4-byte end node. The rows that misstate the list
  // length are built around this: 4 cuts the list off inside the first node, and 30 + 2 = 32
  // reaches two bytes past the body.
  Bytes Good = PathOf(u"\\EFI\\X.EFI");
  Bytes ShortNode = {1, 1, 3, 0, 0x7F, 0xFF, 4, 0};          // a 3-byte node
  Bytes ZeroNode = {1, 1, 0, 0, 0x7F, 0xFF, 4, 0};           // a node of length 0
  Bytes LongEnd = {0x7F, 0xFF, 5, 0, 0};                     // end node of 5 bytes
  Bytes NoEnd = FileNode(u"\\A");                            // no end node at all
  Bytes EndOnly = kEnd;                                      // a path of just the end node
  Bytes InstanceEnd = {0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0};  // end-of-instance, then the end
  struct Case {
    const char *Label;
    Bytes Body;
    EFI_STATUS Expected;
  } Cases[] = {
      {"good", OptionBody(1, u"Disk", Good), EFI_SUCCESS},
      {"good with optional data", OptionBody(1, u"Disk", Good, {1, 2, 3}), EFI_SUCCESS},
      {"empty description", OptionBody(1, u"", Good), EFI_SUCCESS},
      {"end node only", OptionBody(1, u"D", EndOnly), EFI_SUCCESS},
      {"instance end then end", OptionBody(1, u"D", InstanceEnd), EFI_SUCCESS},
      {"path list shorter than the first path", OptionBody(1, u"D", Good, {}, 4), EFI_INVALID_PARAMETER},
      {"six bytes", Bytes{1, 0, 0, 0, 4, 0}, EFI_INVALID_PARAMETER},
      {"empty", Bytes{}, EFI_INVALID_PARAMETER},
      {"path list length 0", OptionBody(1, u"D", Good, {}, 0), EFI_INVALID_PARAMETER},
      {"path list past the data", OptionBody(1, u"D", Good, {}, static_cast<int>(Good.size() + 2)),
       EFI_INVALID_PARAMETER},
      {"3-byte node", OptionBody(1, u"D", ShortNode), EFI_INVALID_PARAMETER},
      {"zero-length node", OptionBody(1, u"D", ZeroNode), EFI_INVALID_PARAMETER},
      {"5-byte end node", OptionBody(1, u"D", LongEnd), EFI_INVALID_PARAMETER},
      {"no end node", OptionBody(1, u"D", NoEnd), EFI_INVALID_PARAMETER},
  };
  // A description with no terminator inside the data.
  Bytes Unterminated;
  // Comes to 15 bytes: 4 of attributes, 2 of length, 8 of text and one stray byte. The search for
  // the terminator has to stop at the end of the data even though half a character is left over.
  Put32(Unterminated, 1);
  Put16(Unterminated, 4);
  PutText(Unterminated, u"Disk", false);
  Unterminated.push_back('x');
  for (const Case &C : Cases) {
    // The row with no body first stores one byte, which the write of no data below then deletes,
    // so nothing from the row before it remains.
    SetGlobal("Boot0001", C.Body.empty() ? Bytes{0} : C.Body);
    if (C.Body.empty()) {
      // A variable cannot hold no data; an absent one is EFI_NOT_FOUND.
      host::runtime::WriteVariable(u"Boot0001", gEfiGlobalVariableGuid, 7, {});
    }
    // Zeroed anew for each row, so the field checks cannot pass on values left by an earlier
    // success.
    LOAD_OPTION_RECORD Record{};
    EFI_STATUS Status = ParseLoadOptionVariable(u"Boot0001", &gEfiGlobalVariableGuid, &Record);
    EXPECT_EQ(Status, C.Body.empty() ? EFI_NOT_FOUND : C.Expected) << C.Label;
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Record.Number, 1u);
      EXPECT_EQ(Record.Kind, OPTION_KIND_BOOT);
      EXPECT_TRUE(GuidEqual(&Record.VendorGuid, &gEfiGlobalVariableGuid));
      // Pointer and size must agree: null exactly when there is no optional data. The rows cover
      // both sides, with 0 and 3 bytes.
      EXPECT_EQ(Record.OptionalData == nullptr, Record.OptionalDataSize == 0);
      ReleaseLoadOption(&Record);
    }
  }
  SetGlobal("Boot0001", Unterminated);
  LOAD_OPTION_RECORD Record{};
  EXPECT_EQ(ParseLoadOptionVariable(u"Boot0001", &gEfiGlobalVariableGuid, &Record), EFI_INVALID_PARAMETER);
  // No variable of this name exists, yet the answer is EFI_INVALID_PARAMETER and not
  // EFI_NOT_FOUND: the malformed name itself is refused.
  EXPECT_EQ(ParseLoadOptionVariable(u"Boot00a1", &gEfiGlobalVariableGuid, &Record), EFI_INVALID_PARAMETER);
}

TEST_F(LoadOptions, ParsedRecordCarriesEveryField) {
  // The bytes run from 0xA0 to 0xB0 without repeating, so a copy that is shifted or cut short
  // cannot compare equal.
  Bytes Optional(17);
  for (size_t I = 0; I < Optional.size(); ++I) Optional[I] = static_cast<UINT8>(0xA0 + I);
  // Attributes 0x9 sets a second bit beside the active one, which shows that the whole value is
  // carried. The hexadecimal digits of the name become number 0x2B.
  SetGlobal("Boot002B", OptionBody(0x9, u"Network", PathOf(u"\\boot.efi"), Optional));
  LOAD_OPTION_RECORD Record{};
  ASSERT_EQ(ParseLoadOptionVariable(u"Boot002B", &gEfiGlobalVariableGuid, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record.Number, 0x2Bu);
  EXPECT_EQ(Record.Attributes, 0x9u);
  EXPECT_EQ(Narrow(Record.Description), "Network");
  Bytes Path = PathOf(u"\\boot.efi");
  // An ASSERT, because the comparison after it reads Path.size() bytes from the record and must
  // not run when the record's path is shorter. The check of OptionalDataSize guards the 17-byte
  // read in the same way.
  ASSERT_EQ(DevicePathByteSize(Record.FilePath), Path.size());
  EXPECT_EQ(MemoryCompare(Record.FilePath, Path.data(), Path.size()), 0);
  ASSERT_EQ(Record.OptionalDataSize, 17u);
  EXPECT_EQ(Bytes(Record.OptionalData, Record.OptionalData + 17), Optional);
  ReleaseLoadOption(&Record);
}

// Random damage to good bodies: every outcome is a clean success or EFI_INVALID_PARAMETER (the sanitizers
// catch any read outside the data), and the independent decoder agrees on which bodies are valid.
TEST_F(LoadOptions, FuzzedBodiesAgreeWithTheDecoder) {
  // The fixed seed repeats the same 600 bodies on every run, so a variable name in a failure
  // message identifies the same body again.
  std::mt19937 Random(20261227);
  // Three different starting shapes: a file path with optional data, a 6-byte node behind an empty
  // description, and a 12-byte node with neither a file name nor optional data.
  Bytes Seeds[] = {
      OptionBody(1, u"Disk", PathOf(u"\\EFI\\BOOT\\BOOTAA64.EFI"), {1, 2, 3, 4}),
      OptionBody(1, u"", Bytes{1, 1, 6, 0, 0, 2, 0x7F, 0xFF, 4, 0}),
      OptionBody(9, u"Two", Bytes{2, 1, 12, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0}),
  };
  std::map<std::string, bool> Accepted;
  for (int Index = 0; Index < 600; ++Index) {
    Bytes Body = Seeds[Index % 3];
    switch (Random() % 4) {
      case 0:  // truncate
        // Keeps between 1 byte and the full length. It must not reach 0, since writing no data
        // would delete the variable instead of storing a damaged one.
        Body.resize(1 + Random() % Body.size());
        break;
      case 1:  // overwrite one length byte of a node or of the list
        // Values 0 to 7 lie around the 4-byte minimum of a node, where length checks are most
        // easily wrong.
        Body[Random() % Body.size()] = static_cast<UINT8>(Random() % 8);
        break;
      case 2:  // a few random bytes anywhere
        for (int N = 0; N < 3; ++N) Body[Random() % Body.size()] = static_cast<UINT8>(Random());
        break;
      default:  // the list length field
        // Together the two bytes give 0 to 47 or 256 to 303. The upper range runs past the end of
        // every seed, while the true lengths of the last two seeds, 10 and 16, can still come up
        // in the lower one.
        Body[4] = static_cast<UINT8>(Random() % 48);
        Body[5] = static_cast<UINT8>(Random() % 2);
        break;
    }
    char Name[16];
    // Upper-case digits are required, as the parser refuses lower-case ones. The last index, 599,
    // becomes Boot0257.
    std::snprintf(Name, sizeof(Name), "Boot%04X", Index);
    SetGlobal(Name, Body);
    LOAD_OPTION_RECORD Record{};
    std::u16string Wide(Name, Name + std::strlen(Name));
    EFI_STATUS Status =
        ParseLoadOptionVariable(reinterpret_cast<const CHAR16 *>(Wide.c_str()), &gEfiGlobalVariableGuid, &Record);
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER) << Name;
    if (Status == EFI_SUCCESS) ReleaseLoadOption(&Record);
    // The verdicts are kept by name and the variables stay in the store, so the decoder process
    // runs once over all 600 bodies.
    Accepted[Name] = Status == EFI_SUCCESS;
  }
  auto Lines = DecodeStore();
  // DecodeStore adds this key when the decoder exits with an error. The test stops then, because a
  // name without a line reads as "<absent>", which lacks the word INVALID and would pass for a
  // valid body.
  ASSERT_EQ(Decoded(Lines, "<decoder>"), "<absent>");
  int Valid = 0;
  for (const auto &[Name, Ok] : Accepted) {
    std::string Line = Decoded(Lines, Name);
    // Checks both directions: a body accepted here but refused by the decoder fails, and so does
    // the reverse.
    EXPECT_EQ(Line.find("INVALID") == std::string::npos, Ok) << Line;
    Valid += Ok;
  }
  // Both kinds of outcome are exercised.
  EXPECT_GT(Valid, 20);
  EXPECT_LT(Valid, 580);
}

TEST_F(LoadOptions, ReadAllRepairsOnlyMissingAndMalformedOptions) {
  // Five listed options, three of them in trouble: 1 is missing, 2 has a path list length of 0,
  // and 3 meets a passing device error. Only 1 and 2 may leave the order, so 0, 3, 4 remain,
  // although just 0 and 4 are returned.
  SetGlobal("BootOrder", OrderBody({0, 1, 2, 3, 4}));
  SetGlobal("Boot0000", OptionBody(1, u"Zero", PathOf(u"\\0")));
  // Boot0001 is missing.
  SetGlobal("Boot0002", OptionBody(1, u"Bad", PathOf(u"\\2"), {}, 0));
  SetGlobal("Boot0003", OptionBody(1, u"Three", PathOf(u"\\3")));
  SetGlobal("Boot0004", OptionBody(1, u"Four", PathOf(u"\\4")));
  // Boot0003 cannot be read this once: it is skipped, never deleted.
  host::boot::FailVariableCall(VariableCall::Get, 1, EFI_DEVICE_ERROR, u"Boot0003");
  UINTN Count = 0;
  LOAD_OPTION_RECORD *All = ReadAllBootOptions(&Count);
  ASSERT_NE(All, nullptr);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Narrow(All[0].Description), "Zero");
  EXPECT_EQ(Narrow(All[1].Description), "Four");
  ReleaseLoadOptionArray(All, Count);
  auto Lines = DecodeStore();
  EXPECT_EQ(Decoded(Lines, "BootOrder"), "BootOrder var=7 order=0000,0003,0004");
  EXPECT_EQ(Decoded(Lines, "Boot0002"), "<absent>");
  EXPECT_EQ(Decoded(Lines, "Boot0003"), "Boot0003 var=7 attr=0x1 desc=\"Three\" path=file(\\3) opt=-");

  // The injected error applied to one call only, so Boot0003 can be read now and the count rises
  // from 2 to 3.
  Count = 0;
  All = ReadAllBootOptions(&Count);
  EXPECT_EQ(Count, 3u);
  ReleaseLoadOptionArray(All, Count);
}

TEST_F(LoadOptions, ReadAllWithoutBootOrder) {
  // The preset 7 must survive: with no order the function returns null and does not touch the
  // count, so a caller has to look at the pointer before using the count.
  UINTN Count = 7;
  EXPECT_EQ(ReadAllBootOptions(&Count), nullptr);
  EXPECT_EQ(Count, 7u);
}

TEST_F(LoadOptions, ReadAllWithoutMemoryDropsNothing) {
  // Boot0001 is listed but does not exist, so a run with enough memory would take it out of the
  // order. An unchanged store therefore shows that the repair was not begun.
  SetGlobal("BootOrder", OrderBody({0, 1}));
  SetGlobal("Boot0000", OptionBody(1, u"Zero", PathOf(u"\\0")));
  auto Before = StoreImage();
  // The order's buffer (size query, then the read) and then the array.
  host::FailAllocationAfter(2);
  UINTN Count = 0;
  EXPECT_EQ(ReadAllBootOptions(&Count), nullptr);
  // Confirms that the null result came with the injected allocation failure and not for some other
  // reason.
  EXPECT_TRUE(host::AllocationFailureHappened());
  EXPECT_EQ(StoreImage(), Before);
}

TEST_F(LoadOptions, FreeNumbers) {
  // Orphans are option variables that no order lists. The result is the lowest number that is not
  // in the order, has no variable and, for Boot only, is not named by BootNext: with order 0, 1, 3
  // and BootNext 2, both 2 and 3 are taken and 4 is free.
  struct Case {
    const char *Label;
    std::vector<UINT16> Order;
    int BootNext;  // -1: none
    std::vector<const char *> Orphans;
    UINT32 Kind;
    UINTN Expected;
  } Cases[] = {
      {"gap", {0, 1, 3}, -1, {}, OPTION_KIND_BOOT, 2},
      {"BootNext takes the gap", {0, 1, 3}, 2, {}, OPTION_KIND_BOOT, 4},
      {"an option outside the order is skipped", {0, 1, 3}, -1, {"Boot0002"}, OPTION_KIND_BOOT, 4},
      {"no order", {}, -1, {}, OPTION_KIND_BOOT, 0},
      {"driver numbers ignore BootNext", {}, 0, {}, OPTION_KIND_DRIVER, 0},
      {"driver orphan", {}, -1, {"Driver0000"}, OPTION_KIND_DRIVER, 1},
  };
  for (const Case &C : Cases) {
    // The rows share one machine, so the store is emptied first by writing no data to every
    // variable; otherwise leftovers would occupy numbers in the next row.
    for (const host::runtime::Variable &Var : host::runtime::SnapshotVariables()) {
      host::runtime::WriteVariable(Var.Name, Var.Guid, 0, {});
    }
    if (!C.Order.empty()) SetGlobal(C.Kind == OPTION_KIND_BOOT ? "BootOrder" : "DriverOrder", OrderBody(C.Order));
    if (C.BootNext >= 0) SetGlobal("BootNext", OrderBody({static_cast<UINT16>(C.BootNext)}));
    for (const char *Orphan : C.Orphans) SetGlobal(Orphan, OptionBody(1, u"O", PathOf(u"\\o")));
    // Matches no expected number, so a success that stores nothing is noticed.
    UINTN Number = 0xDEAD;
    EXPECT_EQ(FindFreeOptionNumber(C.Kind, &Number), EFI_SUCCESS) << C.Label;
    EXPECT_EQ(Number, C.Expected) << C.Label;
  }
  UINTN Number = 0;
  EXPECT_EQ(FindFreeOptionNumber(OPTION_KIND_PLATFORM_RECOVERY, &Number), EFI_INVALID_PARAMETER);
  // Every number taken.
  std::vector<UINT16> Full(0x10000);
  // Lists 0x0000 through 0xFFFF once each, which leaves no 16-bit number to hand out.
  for (UINTN I = 0; I < Full.size(); ++I) Full[I] = static_cast<UINT16>(I);
  SetGlobal("DriverOrder", OrderBody(Full));
  EXPECT_EQ(FindFreeOptionNumber(OPTION_KIND_DRIVER, &Number), EFI_OUT_OF_RESOURCES);
  // A failing read of the order is reported, not taken for an empty order.
  host::boot::FailVariableCall(VariableCall::Get, 1, EFI_DEVICE_ERROR, u"BootOrder");
  EXPECT_EQ(FindFreeOptionNumber(OPTION_KIND_BOOT, &Number), EFI_DEVICE_ERROR);
}

TEST_F(LoadOptions, MaintenanceNumberSkipsOrphans) {
  SetGlobal("BootOrder", OrderBody({0}));
  SetGlobal("Boot0001", OptionBody(1, u"O", PathOf(u"\\o")));
  SetGlobal("BootNext", OrderBody({2}));
  // BootNext names 2 and yet 2 is returned: this function skips the order and the orphan but
  // ignores BootNext, where FindFreeOptionNumber would go on to 3.
  EXPECT_EQ(MaintFreeOptionNumber(u"Boot"), 2);
  EXPECT_EQ(MaintFreeOptionNumber(u"Driver"), 0);
}

TEST_F(LoadOptions, AddWritesOrderAndOption) {
  // The order holds 3 and 0 and BootNext holds 1, so the unassigned record receives 2. That number
  // is appended at the end and the existing order stays as it is.
  SetGlobal("BootOrder", OrderBody({3, 0}));
  SetGlobal("BootNext", OrderBody({1}));
  LOAD_OPTION_RECORD Record;
  MakeRecord(&Record, u"Added", u"\\EFI\\A.EFI", {0xAA, 0xBB});
  ASSERT_EQ(AddLoadOptionAt(&Record), EFI_SUCCESS);
  EXPECT_EQ(Record.Number, 2u);
  auto Lines = DecodeStore();
  EXPECT_EQ(Decoded(Lines, "BootOrder"), "BootOrder var=7 order=0003,0000,0002");
  EXPECT_EQ(Decoded(Lines, "Boot0002"), "Boot0002 var=7 attr=0x1 desc=\"Added\" path=file(\\EFI\\A.EFI) opt=aabb");

  // The same number again changes nothing.
  auto Before = StoreImage();
  // The record kept the number 2 it was given, and 2 is now in the order.
  EXPECT_EQ(AddLoadOptionAt(&Record), EFI_ALREADY_STARTED);
  EXPECT_EQ(StoreImage(), Before);
  ReleaseLoadOption(&Record);

  MakeRecord(&Record, u"Recovery", u"\\R.EFI", {}, 1, OPTION_KIND_PLATFORM_RECOVERY);
  EXPECT_EQ(AddLoadOptionAt(&Record), EFI_INVALID_PARAMETER);
  Record.Kind = OPTION_KIND_BOOT;
  // Cut to 16 bits this would be 1, a number the order does not hold, so a missing range check
  // could write Boot0001. The store comparison below shows that nothing was written.
  Record.Number = 0x10001;
  EXPECT_EQ(AddLoadOptionAt(&Record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreImage(), Before);
  ReleaseLoadOption(&Record);
}

// Each GetVariable and SetVariable call of an add or a drop fails in turn: the call reports that failure
// and the store is left as it was (a half-done add is undone).
TEST_F(LoadOptions, AddAndDropUnderInjectedFailures) {
  struct Step {
    const char *Label;
    std::function<EFI_STATUS()> Run;
  };
  LOAD_OPTION_RECORD Record;
  // Rebuilds the same store before every attempt, because an earlier attempt may have changed it.
  // With 0 and 5 in use, the added option becomes number 1.
  auto Prepare = [] {
    for (const host::runtime::Variable &Var : host::runtime::SnapshotVariables()) {
      host::runtime::WriteVariable(Var.Name, Var.Guid, 0, {});
    }
    SetGlobal("BootOrder", OrderBody({0, 5}));
    SetGlobal("Boot0000", OptionBody(1, u"Zero", PathOf(u"\\0")));
    SetGlobal("Boot0005", OptionBody(1, u"Five", PathOf(u"\\5")));
  };
  Step Steps[] = {
      {"add",
       [&] {
         MakeRecord(&Record, u"New", u"\\N.EFI");
         EFI_STATUS Status = AddLoadOptionAt(&Record);
         ReleaseLoadOption(&Record);
         return Status;
       }},
      {"drop", [] { return DropLoadOption(5, OPTION_KIND_BOOT); }},
  };
  for (const Step &S : Steps) {
    for (VariableCall Which : {VariableCall::Get, VariableCall::Set}) {
      // The loop has no upper bound because the number of variable calls is not known in advance.
      // It goes on until the Nth call no longer happens and the armed failure stays unused.
      for (UINTN N = 1;; ++N) {
        Prepare();
        auto Before = StoreImage();
        host::boot::FailVariableCall(Which, N, EFI_DEVICE_ERROR);
        EFI_STATUS Status = S.Run();
        bool Failed = host::boot::VariableFailureHappened(Which);
        // Disarms the failure, so one that was not used up cannot strike in a later round.
        host::boot::FailVariableCall(Which, 0, EFI_SUCCESS);
        // No failure means the operation makes fewer than N such calls, so every one of them has
        // been tried and this undisturbed run must succeed.
        if (!Failed) {
          EXPECT_EQ(Status, EFI_SUCCESS) << S.Label;
          break;
        }
        // A failing size query of an option number's variable only makes the number look taken.
        if (Status == EFI_SUCCESS) continue;
        EXPECT_EQ(Status, EFI_DEVICE_ERROR) << S.Label << " call " << N;
        auto After = StoreImage();
        // A drop rewrites the order before it deletes the variable, so a failing delete leaves the
        // order 0, 5 shortened to 0 while Boot0005 still exists. An add gets no such allowance and
        // must restore everything.
        if (After != Before && std::string(S.Label) == "drop") {
          // The number left the order but the variable could not be deleted: it stays, nothing is lost.
          EXPECT_EQ(After.back(), "BootOrder:7:0000") << "call " << N;
          EXPECT_TRUE(GlobalExists("Boot0005"));
        } else {
          EXPECT_EQ(After, Before) << S.Label << " call " << N;
        }
        // Ends the loop if the operation still reports failures at the 50th call.
        ASSERT_LT(N, 50u);
      }
    }
  }
  // Without failures the results decode as expected.
  Prepare();
  MakeRecord(&Record, u"New", u"\\N.EFI");
  ASSERT_EQ(AddLoadOptionAt(&Record), EFI_SUCCESS);
  ReleaseLoadOption(&Record);
  // The add turned the order 0, 5 into 0, 5, 1; dropping 0 leaves 5, 1.
  ASSERT_EQ(DropLoadOption(0, OPTION_KIND_BOOT), EFI_SUCCESS);
  auto Lines = DecodeStore();
  EXPECT_EQ(Decoded(Lines, "BootOrder"), "BootOrder var=7 order=0005,0001");
  EXPECT_EQ(Decoded(Lines, "Boot0000"), "<absent>");
  EXPECT_EQ(Decoded(Lines, "Boot0001"), "Boot0001 var=7 attr=0x1 desc=\"New\" path=file(\\N.EFI) opt=-");
}

TEST_F(LoadOptions, DropEdges) {
  // Number 1 is listed twice. One drop removes the first entry and the variable, so the remaining
  // entry names an option that no longer exists.
  SetGlobal("BootOrder", OrderBody({1, 2, 1}));
  SetGlobal("Boot0001", OptionBody(1, u"One", PathOf(u"\\1")));
  ASSERT_EQ(DropLoadOption(1, OPTION_KIND_BOOT), EFI_SUCCESS);
  auto Lines = DecodeStore();
  EXPECT_EQ(Decoded(Lines, "BootOrder"), "BootOrder var=7 order=0002,0001");  // only the first occurrence
  EXPECT_EQ(Decoded(Lines, "Boot0001"), "<absent>");
  EXPECT_EQ(DropLoadOption(7, OPTION_KIND_BOOT), EFI_NOT_FOUND);
  // One past the largest number. Cut to 16 bits it would be 0, so it has to be refused before it
  // is narrowed.
  EXPECT_EQ(DropLoadOption(0x10000, OPTION_KIND_BOOT), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DropLoadOption(1, 4), EFI_INVALID_PARAMETER);
}

// The protocol table that is installed, kept together with the names that arrive through it.
struct LockRecorder {
  VARIABLE_LOCK_PROTOCOL Protocol;
  std::vector<std::string> Names;
};
// The callback takes no context argument to find its recorder by, so the test must set this before
// the first lock request.
LockRecorder *gLocks;
EFI_STATUS RecordLock(const VARIABLE_LOCK_PROTOCOL *, const CHAR16 *Name, const EFI_GUID *) {
  gLocks->Names.push_back(Narrow(Name));
  // The writer must not depend on the answer.
  return EFI_ACCESS_DENIED;
}

TEST_F(LoadOptions, WriteKindsAndAttributes) {
  LockRecorder Locks{{RecordLock}, {}};
  gLocks = &Locks;
  // The platform has a lock service of its own: stand in for it on its handle.
  EFI_HANDLE Handle = nullptr;
  // Room for a single handle. LocateHandle would answer EFI_BUFFER_TOO_SMALL for more, so the
  // ASSERT also establishes that just one handle carries the protocol.
  UINTN HandleSize = sizeof(Handle);
  VOID *Platform = nullptr;
  ASSERT_EQ(gBS->LocateHandle(ByProtocol, &gVariableLockProtocolGuid, nullptr, &HandleSize, &Handle), EFI_SUCCESS);
  ASSERT_EQ(gBS->HandleProtocol(Handle, &gVariableLockProtocolGuid, &Platform), EFI_SUCCESS);
  // Swaps the interface on the existing handle instead of installing a second one, so a lookup by
  // GUID cannot find the platform's own service. Platform keeps the old interface for the swap
  // back at the end.
  ASSERT_EQ(gBS->ReinstallProtocolInterface(Handle, &gVariableLockProtocolGuid, Platform, &Locks.Protocol),
            EFI_SUCCESS);
  LOAD_OPTION_RECORD Record;
  MakeRecord(&Record, u"Recover", u"\\R.EFI", {}, 2, OPTION_KIND_PLATFORM_RECOVERY);
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  ReleaseLoadOption(&Record);
  MakeRecord(&Record, u"Prep", u"\\P.EFI", {}, 0x1F, OPTION_KIND_SYSPREP, 0);
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  // Writing does not choose a number, so an unassigned record is refused here, while
  // AddLoadOptionAt accepts one and assigns it.
  Record.Number = LOAD_OPTION_NUMBER_UNASSIGNED;
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_INVALID_PARAMETER);
  Record.Number = 1;
  Record.Kind = 4;
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_INVALID_PARAMETER);
  Record.Kind = OPTION_KIND_DRIVER;
  // Freed before the pointer is cleared, as ReleaseLoadOption could no longer reach the text
  // afterwards. The record keeps the path and the zero attributes of the SysPrep option, which is
  // why Driver0001 decodes with \P.EFI and attr=0x0.
  PoolRelease(Record.Description);
  Record.Description = nullptr;  // written as the empty string
  EXPECT_EQ(WriteLoadOptionVariable(&Record), EFI_SUCCESS);
  ReleaseLoadOption(&Record);
  auto Lines = DecodeStore();
  // Recovery options are stored with 6, without the non-volatile bit; the other kinds get 7.
  EXPECT_EQ(Decoded(Lines, "PlatformRecovery0002"),
            "PlatformRecovery0002 var=6 attr=0x1 desc=\"Recover\" path=file(\\R.EFI) opt=-");
  EXPECT_EQ(Decoded(Lines, "SysPrep001F"), "SysPrep001F var=7 attr=0x0 desc=\"Prep\" path=file(\\P.EFI) opt=-");
  EXPECT_EQ(Decoded(Lines, "Driver0001"), "Driver0001 var=7 attr=0x0 desc=\"\" path=file(\\P.EFI) opt=-");
  // Three options were written but only the recovery one asked for a lock. Its write succeeded
  // although the recorder answered EFI_ACCESS_DENIED.
  EXPECT_EQ(Locks.Names, std::vector<std::string>{"PlatformRecovery0002"});
  // Must happen before Locks goes out of scope, or the handle would keep a pointer into this
  // function's stack while the machine is being stopped.
  gBS->ReinstallProtocolInterface(Handle, &gVariableLockProtocolGuid, &Locks.Protocol, Platform);
}

TEST_F(LoadOptions, InitRefusals) {
  Bytes Path = PathOf(u"\\X");
  auto *P = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  UINT8 Data[2] = {1, 2};
  LOAD_OPTION_RECORD Record;
  // Each row spoils one thing and leaves the rest valid, so a refusal can be traced to that
  // argument. Optional data and its size must be given together or not at all.
  struct Case {
    const char *Label;
    LOAD_OPTION_RECORD *Record;
    const CHAR16 *Description;
    const EFI_DEVICE_PATH_PROTOCOL *Path;
    const UINT8 *Data;
    UINT32 Size;
    UINT32 Kind;
  } Cases[] = {
      {"null record", nullptr, u"D", P, nullptr, 0, 2},       {"null description", &Record, nullptr, P, nullptr, 0, 2},
      {"null path", &Record, u"D", nullptr, nullptr, 0, 2},   {"data without size", &Record, u"D", P, Data, 0, 2},
      {"size without data", &Record, u"D", P, nullptr, 2, 2}, {"kind 4", &Record, u"D", P, nullptr, 0, 4},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(InitLoadOptionRecord(C.Record, 1, C.Kind, 1, C.Description, C.Path, C.Data, C.Size),
              EFI_INVALID_PARAMETER)
        << C.Label;
  }
  // Releasing null is reported as EFI_NOT_FOUND instead of crashing, for a single record and for
  // an array alike.
  EXPECT_EQ(ReleaseLoadOption(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(ReleaseLoadOptionArray(nullptr, 0), EFI_NOT_FOUND);
}

TEST_F(LoadOptions, SearchTable) {
  Bytes Sixteen(16, 0x11);
  Bytes SixteenOther = Sixteen;
  // The two blobs differ only in their last byte, so a comparison that stops early would return
  // index 0 where 1 is expected.
  SixteenOther[15] = 0x12;
  LOAD_OPTION_RECORD Array[4];
  MakeRecord(&Array[0], u"A", u"\\A", Sixteen);
  MakeRecord(&Array[1], u"A", u"\\A", SixteenOther);
  MakeRecord(&Array[2], u"A", u"\\A", {}, LOAD_OPTION_NUMBER_UNASSIGNED, OPTION_KIND_BOOT, 0);
  MakeRecord(&Array[3], u"A", u"\\A\\B", {});
  struct Case {
    const char *Label;
    std::u16string Description;
    std::u16string File;
    Bytes Optional;
    UINT32 Attributes;
    INTN Expected;
  } Cases[] = {
      {"same 16 bytes", u"A", u"\\A", Sixteen, 1, 0},
      {"last byte differs", u"A", u"\\A", SixteenOther, 1, 1},
      {"attributes differ only", u"A", u"\\A", {}, 0, 2},
      {"no optional data, active", u"A", u"\\A", {}, 1, -1},
      {"description case", u"a", u"\\A", Sixteen, 1, -1},
      {"longer path", u"A", u"\\A\\B", {}, 1, 3},
      {"path prefix", u"A", u"\\", {}, 1, -1},
  };
  for (const Case &C : Cases) {
    LOAD_OPTION_RECORD Record;
    // The sought record has number 7 while those in the array are unassigned, so a match shows
    // that numbers are not compared. Description, attributes, path, optional data and kind all
    // have to agree.
    MakeRecord(&Record, C.Description, C.File, C.Optional, 7, OPTION_KIND_BOOT, C.Attributes);
    EXPECT_EQ(SearchLoadOptions(&Record, Array, 4), C.Expected) << C.Label;
    // All four array entries are of kind Boot, so the same record turned into a Driver option
    // matches none of them.
    Record.Kind = OPTION_KIND_DRIVER;
    EXPECT_EQ(SearchLoadOptions(&Record, Array, 4), -1) << C.Label;
    ReleaseLoadOption(&Record);
  }
  // The array itself is on the stack, so its records are released one by one and not through
  // ReleaseLoadOptionArray.
  for (LOAD_OPTION_RECORD &R : Array) ReleaseLoadOption(&R);
}

}  // namespace

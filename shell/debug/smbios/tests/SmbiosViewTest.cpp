// smbiosview end to end over SMBIOS tables made here and installed as configuration tables. Each table
// is also written as a binary dump and decoded by dmidecode --from-dump; the fields are compared.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/debug/tests/HostCommand.h"
#include "shell/debug/smbios/SmbiosTable.h"

// Runs the smbiosview command in an in-process shell against tables built byte by byte, and checks
// its text against fixed strings and against dmidecode's reading of the same bytes. TableBuilder
// and the helpers for each structure type make the table, LowMemory places it against an
// unreadable page, and Install2 or Install3 adds the entry point and publishes it. Run then
// returns the console text and the lasterror value, from which Ours and Theirs pick single fields.
// The memory must outlive the command's run, because the installed table is a plain pointer into
// it.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using in_process_shell::Narrow;
using in_process_shell::Widen;

// The command keeps its own GUIDs in an unnamed namespace, so the values are repeated here and
// must stay equal to those.
const EFI_GUID kSmbios2Guid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
const EFI_GUID kSmbios3Guid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

typedef std::vector<uint8_t> Bytes;

// Structures in table order; strings follow each formatted area.
struct TableBuilder {
  Bytes Data;
  // Count and Largest grow with each Add and go into the 2.x entry point, which states both. The
  // 3.0 entry point has no place for them.
  uint16_t Count = 0;
  uint16_t Largest = 0;
  // Appends one whole structure. Fields excludes the four header bytes, and at most 251 bytes of
  // it fit the one-byte length. Add(127, 0x007F, {}) gives 7F 04 7F 00 00 00, the smallest
  // structure possible.
  void Add(uint8_t Type, uint16_t Handle, Bytes Fields, const std::vector<std::string> &Strings = {}) {
    size_t Start = Data.size();
    Data.push_back(Type);
    Data.push_back(static_cast<uint8_t>(4 + Fields.size()));
    Data.push_back(Handle & 0xFF);
    Data.push_back(Handle >> 8);
    Data.insert(Data.end(), Fields.begin(), Fields.end());
    for (const std::string &Text : Strings) {
      Data.insert(Data.end(), Text.begin(), Text.end());
      Data.push_back(0);
    }
    // After strings, the last terminator and the zero below form the closing pair. Without strings
    // there is no terminator to pair with, so one more zero is needed.
    if (Strings.empty()) Data.push_back(0);
    Data.push_back(0);
    Count++;
    if (Data.size() - Start > Largest) Largest = static_cast<uint16_t>(Data.size() - Start);
  }
};

// The Put helpers append values with the low byte first, as SMBIOS stores them, whatever the
// host's byte order. PutD and PutQ build on the smaller ones: PutD of 0x00008001 appends 01 80 00
// 00.
void PutW(Bytes &B, uint16_t V) {
  B.push_back(V & 0xFF);
  B.push_back(V >> 8);
}
void PutD(Bytes &B, uint32_t V) {
  PutW(B, V & 0xFFFF);
  PutW(B, V >> 16);
}
void PutQ(Bytes &B, uint64_t V) {
  PutD(B, static_cast<uint32_t>(V));
  PutD(B, static_cast<uint32_t>(V >> 32));
}
// Returns the byte that brings the sum of the range to zero modulo 256: a sum of 0xF0 gives 0x10.
// The checksum field lies inside the range, so it must be zero while this runs.
uint8_t Checksum(const uint8_t *At, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Length; I++) Sum += At[I];
  return static_cast<uint8_t>(0x100 - Sum);
}

// Lays out the 31 bytes of ENTRY_POINT_2 by offset instead of through the struct, so that a
// mistake in the struct's packing would show up as wrong output.
Bytes EntryPoint2(uint8_t Major, uint8_t Minor, uint16_t TableLength, uint32_t Address, uint16_t Count,
                  uint16_t Largest) {
  Bytes E(0x1F, 0);
  memcpy(E.data(), "_SM_", 4);
  E[5] = 0x1F;
  E[6] = Major;
  E[7] = Minor;
  E[8] = Largest & 0xFF;
  E[9] = Largest >> 8;
  memcpy(E.data() + 0x10, "_DMI_", 5);
  E[0x16] = TableLength & 0xFF;
  E[0x17] = TableLength >> 8;
  memcpy(E.data() + 0x18, &Address, 4);
  E[0x1C] = Count & 0xFF;
  E[0x1D] = Count >> 8;
  // One digit per half byte: version 2.4 becomes 0x24.
  E[0x1E] = static_cast<uint8_t>((Major << 4) | (Minor & 0x0F));
  // The inner checksum comes first because the outer range covers its byte; in the other order the
  // outer sum would no longer be zero.
  E[0x15] = Checksum(E.data() + 0x10, 0x0F);
  E[4] = Checksum(E.data(), 0x1F);
  return E;
}

// Lays out the 24 bytes of ENTRY_POINT_3. Byte 9, the document revision, stays zero, which is why
// dmidecode reports version 3.1 as "3.1.0".
Bytes EntryPoint3(uint8_t Major, uint8_t Minor, uint32_t MaxSize, uint64_t Address) {
  Bytes E(0x18, 0);
  memcpy(E.data(), "_SM3_", 5);
  E[6] = 0x18;
  E[7] = Major;
  E[8] = Minor;
  E[10] = 1;
  memcpy(E.data() + 12, &MaxSize, 4);
  memcpy(E.data() + 16, &Address, 8);
  E[5] = Checksum(E.data(), 0x18);
  return E;
}

// Memory below 4 GiB (2.x entry points hold 32-bit addresses) with a page that may not be read after
// it: a walk past the end faults at once.
struct LowMemory {
  uint8_t *Base = nullptr;
  size_t Size = 0;
  explicit LowMemory(size_t Bytes) {
    size_t Page = static_cast<size_t>(getpagesize());
    // Rounds up to whole pages and adds the guard page: with 4096-byte pages, 8192 bytes take
    // 12288, and 256 bytes take 8192.
    Size = (Bytes + Page - 1) / Page * Page + Page;
    void *At = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    // A failed mapping leaves Base null, which the destructor allows for. PlaceAtEnd does not test
    // it, so a test has to check Base before placing anything.
    if (At == MAP_FAILED) return;
    Base = static_cast<uint8_t *>(At);
    // Protects the last page only. Everything before it stays writable for the entry point at Base
    // and the table at the far end.
    mprotect(Base + Size - Page, Page, PROT_NONE);
  }
  ~LowMemory() {
    if (Base != nullptr) munmap(Base, Size);
  }
  // Copies Data so that it ends where the guard page begins.
  uint8_t *PlaceAtEnd(const Bytes &Data) {
    size_t Page = static_cast<size_t>(getpagesize());
    // With 4096-byte pages, a 100-byte table in a 4096-byte area starts at Base + 3996, and its
    // last byte is the last readable one. The entry point goes to Base, so the area must be large
    // enough for both.
    uint8_t *At = Base + Size - Page - Data.size();
    memcpy(At, Data.data(), Data.size());
    return At;
  }
};

// Keeps the low 32 bits of an address. Nothing is lost for memory from LowMemory, which is mapped
// with MAP_32BIT.
uint32_t Low32(const void *At) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(At)); }

using host_command::Capture;

// dmidecode's decoding of the entry point and table, as its dump file lays them out (table at 32).
std::string Dmidecode(Bytes Entry, const Bytes &Table, bool Three) {
  // Entry arrives by value, so the address can be changed for the dump while the installed entry
  // point keeps the real one. Changing the address spoils the checksums, which are then made
  // again.
  if (Three) {
    uint64_t At = 32;
    memcpy(Entry.data() + 16, &At, 8);
    Entry[5] = 0;
    Entry[5] = Checksum(Entry.data(), 0x18);
  } else {
    uint32_t At = 32;
    memcpy(Entry.data() + 0x18, &At, 4);
    // Each checksum byte is cleared before its range is summed, and the inner one is finished
    // before the outer one that covers it.
    Entry[0x15] = 0;
    Entry[0x15] = Checksum(Entry.data() + 0x10, 0x0F);
    Entry[4] = 0;
    Entry[4] = Checksum(Entry.data(), 0x1F);
  }
  // The entry point takes 31 or 24 bytes and zeros fill the rest up to 32, the offset written into
  // it as the table address.
  Bytes Dump(32, 0);
  memcpy(Dump.data(), Entry.data(), Entry.size());
  Dump.insert(Dump.end(), Table.begin(), Table.end());
  char Name[] = "/tmp/smbios-dump-XXXXXX";
  int Fd = mkstemp(Name);
  if (Fd < 0) return "";
  if (write(Fd, Dump.data(), Dump.size()) != static_cast<ssize_t>(Dump.size())) Dump.clear();
  close(Fd);
  int Code = 0;
  // The error stream is folded into the output, so that a failing dmidecode explains itself in the
  // message of the exit code check below.
  std::string Out = Capture(std::string("dmidecode --from-dump ") + Name + " 2>&1", &Code);
  unlink(Name);
  EXPECT_EQ(Code, 0) << Out;
  return Out;
}

std::string Trim(const std::string &Text) {
  size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos) return "";
  size_t Last = Text.find_last_not_of(" \t\r\n");
  return Text.substr(First, Last - First + 1);
}

// The value of "Key: value" within the section that begins with Header, up to the next section.
std::string Field(const std::string &Text, const std::string &Header, const std::string &Next, const std::string &Key) {
  // Narrows the text to one section before looking for the key, since keys such as "Manufacturer"
  // occur in several structures. If Next is not found, the section runs to the end of the text. A
  // missing section or key gives a marker naming it, which then appears in the failed comparison.
  size_t Start = Text.find(Header);
  if (Start == std::string::npos) return "<no section " + Header + ">";
  size_t End = Text.find(Next, Start + Header.size());
  std::string Section = Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
  // The key must start a line or follow a tab. That keeps "Version" from matching inside
  // "BiosVersion", and the tab covers dmidecode's indented fields.
  size_t At = Section.find("\n" + Key + ":");
  if (At == std::string::npos) At = Section.find("\t" + Key + ":");
  if (At == std::string::npos) return "<no field " + Key + ">";
  // Skips the leading newline or tab, the key and the colon: for "Size" that is 1 + 4 + 1 = 6
  // characters.
  size_t Value = At + Key.size() + 2;
  size_t LineEnd = Section.find('\n', Value);
  return Trim(Section.substr(Value, LineEnd == std::string::npos ? std::string::npos : LineEnd - Value));
}

// The newline in the header ends the handle, so that 0x4 does not match 0x40. The section closes
// at the rule of equals signs that the command prints before the next structure and after the
// last.
std::string Ours(const std::string &Out, uint16_t Handle, const std::string &Key) {
  char Header[64];
  snprintf(Header, sizeof(Header), "Handle=0x%X\n", Handle);
  return Field(Out, Header, "=====", Key);
}
// dmidecode pads handles to four digits, so 4 is looked up as "Handle 0x0004" and no longer handle
// can match by its beginning.
std::string Theirs(const std::string &Out, uint16_t Handle, const std::string &Key) {
  char Header[64];
  snprintf(Header, sizeof(Header), "Handle 0x%04X", Handle);
  return Field(Out, Header, "\nHandle 0x", Key);
}

struct Outcome {
  std::string Output;
  std::string LastError;
};

class SmbiosViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(in_process_shell::Start({}), EFI_SUCCESS); }
  void TearDown() override {
    // The tables are withdrawn while boot services still run, so that no pointer into a test's
    // memory is left behind for the next test.
    Withdraw();
    in_process_shell::Stop();
  }
  void Withdraw() {
    // Installing a null table under a GUID removes the entry for it.
    gBS->InstallConfigurationTable(&kSmbios2Guid, nullptr);
    gBS->InstallConfigurationTable(&kSmbios3Guid, nullptr);
  }
  Outcome Run(const std::string &Line) {
    // The transcript holds everything printed so far. Remembering its length lets a test run
    // several commands and see just the output of the latest.
    size_t Before = host::ConsoleGrid()->Transcript().size();
    std::u16string Text = Widen(Line);
    EFI_STATUS Status = EFI_SUCCESS;
    RunCommandLine(Text.c_str(), &Status);
    Outcome Out;
    // The console keeps line ends as new lines only.
    for (char C : host::ConsoleGrid()->Transcript().substr(Before)) {
      if (C != '\r') Out.Output.push_back(C);
    }
    // The status is read back through the shell variable, as a script would see it, so the checks
    // compare text such as "0x0" or "0xE".
    const CHAR16 *Value = GetEnv(u"lasterror");
    Out.LastError = Value != nullptr ? Narrow(Value) : "<absent>";
    RestoreReturnedBuffers(nullptr);
    return Out;
  }
  // Places the table and its 2.x entry point in low memory and installs the entry point.
  Bytes Install2(LowMemory &Memory, const TableBuilder &Table, uint8_t Major, uint8_t Minor, int CountDelta = 0) {
    uint8_t *At = Memory.PlaceAtEnd(Table.Data);
    // CountDelta makes the stated count differ from the real one: three structures and a delta of
    // 5 announce 8. The returned bytes are what Dmidecode needs to make its dump.
    Bytes Entry = EntryPoint2(Major, Minor, static_cast<uint16_t>(Table.Data.size()), Low32(At),
                              static_cast<uint16_t>(Table.Count + CountDelta), Table.Largest);
    memcpy(Memory.Base, Entry.data(), Entry.size());
    EXPECT_EQ(gBS->InstallConfigurationTable(&kSmbios2Guid, Memory.Base), EFI_SUCCESS);
    return Entry;
  }
  Bytes Install3(LowMemory &Memory, const TableBuilder &Table, uint8_t Major, uint8_t Minor, uint32_t MaxSize = 0) {
    uint8_t *At = Memory.PlaceAtEnd(Table.Data);
    // A MaxSize of 0 stands for the exact table size. Other values let a test announce a limit
    // beyond or short of the real end.
    Bytes Entry = EntryPoint3(Major, Minor, MaxSize != 0 ? MaxSize : static_cast<uint32_t>(Table.Data.size()),
                              reinterpret_cast<uintptr_t>(At));
    memcpy(Memory.Base, Entry.data(), Entry.size());
    EXPECT_EQ(gBS->InstallConfigurationTable(&kSmbios3Guid, Memory.Base), EFI_SUCCESS);
    return Entry;
  }
};

// Type 0 fields. The small numbers at the start are string numbers, so the caller's strings must
// come as vendor, version and release date. The structure is 24 bytes long, or 26 with the
// extended ROM size.
Bytes Bios(uint8_t RomSize, uint32_t Characteristics, uint8_t Ext1, uint8_t Ext2, bool Extended = false,
           uint16_t ExtendedSize = 0) {
  Bytes F = {1, 2};
  PutW(F, 0xE800);
  F.push_back(3);
  F.push_back(RomSize);
  PutQ(F, Characteristics);
  F.push_back(Ext1);
  F.push_back(Ext2);
  F.insert(F.end(), {4, 2, 0xFF, 0xFF});
  if (Extended) PutW(F, ExtendedSize);
  return F;
}

// Type 1 fields, with UUID bytes 0x10 to 0x1F. Six string numbers are always stored; tests that
// pass a single string leave numbers 2 to 6 without one, for which FindString returns null.
Bytes System(uint8_t Wake) {
  Bytes F = {1, 2, 3, 4};
  for (int I = 0; I < 16; I++) F.push_back(static_cast<uint8_t>(0x10 + I));
  F.push_back(Wake);
  F.push_back(5);
  F.push_back(6);
  return F;
}

// Type 4 of the given length: 0x23 (2.3), 0x28 (2.5), 0x2A (2.6), 0x30 (3.0).
Bytes Processor(uint8_t Length, uint8_t Family, uint16_t Family2, uint8_t Voltage) {
  Bytes F = {1, 3, Family, 2};
  PutQ(F, 0x000306C3BFEBFBFFull);
  F.push_back(3);
  F.push_back(Voltage);
  PutW(F, 100);
  PutW(F, 3600);
  PutW(F, 2400);
  F.push_back(0x41);
  F.push_back(0x06);
  PutW(F, 0x0010);
  PutW(F, 0x0011);
  PutW(F, 0xFFFF);
  F.insert(F.end(), {4, 5, 6});
  F.insert(F.end(), {8, 8, 16});
  PutW(F, 0x00EC);
  PutW(F, Family2);
  PutW(F, 8);
  PutW(F, 8);
  PutW(F, 16);
  // The fields are written in full, 44 bytes, and then cut to the wanted length. Length 0x23 keeps
  // 31 of them, ending with the part number's string number, and 0x2A keeps 38, ending after
  // Family2.
  F.resize(Length - 4);
  return F;
}

// Type 17 fields up to the attributes byte, 28 bytes with the header. The zero among the string
// numbers means that the device has no asset tag. MemoryDevice32 appends the later fields to this
// result, so their order here matters.
Bytes MemoryDevice(uint16_t Size, uint8_t FormFactor, uint8_t Type) {
  Bytes F;
  PutW(F, 0x1000);
  PutW(F, 0xFFFE);
  PutW(F, 72);
  PutW(F, 64);
  PutW(F, Size);
  F.push_back(FormFactor);
  F.push_back(0);
  F.push_back(1);
  F.push_back(2);
  F.push_back(Type);
  PutW(F, 0x0080);
  PutW(F, 2666);
  F.insert(F.end(), {3, 4, 0, 5});
  F.push_back(2);
  return F;
}

// Type 7 fields. Configuration is a packed word: in 0x0181 the low three bits are 1, which means
// level 2 as levels count from 0, bit 3 is clear for "not socketed", and bit 7 is set for
// "enabled".
Bytes Cache(uint16_t Configuration, uint16_t Installed, uint8_t Ecc, uint8_t SystemType, uint8_t Associativity) {
  Bytes F = {1};
  PutW(F, Configuration);
  PutW(F, 0x0200);
  PutW(F, Installed);
  PutW(F, 0x0002);
  PutW(F, 0x0002);
  F.push_back(0);
  F.push_back(Ecc);
  F.push_back(SystemType);
  F.push_back(Associativity);
  return F;
}

// A 2.4 machine: BIOS, system, processor, OEM strings, an event log and the end.
TableBuilder Table24(uint32_t LogAddress) {
  TableBuilder T;
  T.Add(0, 0x0000, Bios(0x0F, 0x000B9880, 0x03, 0x01), {"Acme Firmware", "1.02", "04/30/2021"});
  T.Add(1, 0x0001, System(6), {"Acme", "Box 9000", "rev A", "SN123", "SKU-9", "Servers"});
  T.Add(4, 0x0004, Processor(0x23, 0xB3, 0, 0x8C), {"CPU0", "GenuineTest", "Test CPU @ 2.4GHz", "SN-CPU", "AT-1"});
  T.Add(11, 0x000B, {3}, {"first", "second", "third"});
  Bytes Log;
  // The log is described as 256 bytes long with its header at 0 and its records from 16.
  // EventLogArea has to agree with these numbers, as it builds the memory that LogAddress points
  // to.
  PutW(Log, 256);
  PutW(Log, 0);
  PutW(Log, 16);
  Log.push_back(3);
  Log.push_back(1);
  PutD(Log, 0x55);
  PutD(Log, LogAddress);
  // Header format 1, then two descriptors of two bytes each. The four bytes below are the pairs 01
  // 01 and 17 00: an event type followed by its data format.
  Log.push_back(1);
  Log.push_back(2);
  Log.push_back(2);
  Log.insert(Log.end(), {0x01, 0x01, 0x17, 0x00});
  T.Add(15, 0x000F, Log);
  // Memory controller: 64-bit ECC, four-way interleave, 512 MB modules in 2 slots.
  T.Add(5, 0x0005, {6, 0x08, 5, 5, 9, 0x08, 0x00, 0x00, 0x05, 0x02, 2, 0x06, 0x00, 0x07, 0x00, 0x08});
  // Memory module: 64 MB single-bank installed and enabled, DIMM SDRAM.
  T.Add(6, 0x0006, {1, 0x01, 60, 0x00, 0x05, 0x06, 0x06, 0x00}, {"DIMM0"});
  // The end-of-table structure counts as one of the eight structures, because a 2.x walk is
  // checked against the stated count.
  T.Add(127, 0x007F, {});
  return T;
}

// The event log area of Table24: a type-1 header, records with every data format, then the end.
Bytes EventLogArea(bool ZeroLengthRecord) {
  Bytes A(16, 0);
  // Bytes 5, 6 and 15 of the type-1 header hold the time window, the count increment and the
  // header revision. Distinct values in the first two would reveal a swap in the output.
  A[5] = 3;
  A[6] = 4;
  A[15] = 1;
  // Builds a record from its type, its total length and a date and time in packed decimal,
  // followed by the data. A three-byte Data gives length 11. The first data byte is the format
  // that decides how the rest is read.
  auto Record = [&](uint8_t Type, uint8_t Year, Bytes Data) {
    Bytes R = {Type, static_cast<uint8_t>(8 + Data.size()), Year, 0x12, 0x31, 0x23, 0x59, 0x58};
    R.insert(R.end(), Data.begin(), Data.end());
    A.insert(A.end(), R.begin(), R.end());
  };
  Record(0x01, 0x21, {1, 0x11, 0x00});
  // Year 0x95 checks the century: it is expected as 1995, while 0x21 is expected as 2021.
  Record(0x02, 0x95, {2, 0x05, 0, 0, 0});
  Record(0x17, 0x21, {0});
  Bytes Post = {4};
  // Two bits are set in each bitmap: 0x09 sets bits 0 and 3, and 0x180 sets bits 7 and 8. The
  // expected text therefore names two errors for each word.
  PutD(Post, 0x00000009);
  PutD(Post, 0x00000180);
  Record(0x08, 0x21, Post);
  Record(0x10, 0x21, {5, 0x10, 0, 0, 0});
  // Format 6 joins a system management value, here 0x00010000, and a multiple-event counter of 7,
  // so one record has to produce two lines.
  Record(0x10, 0x21, {6, 0x00, 0x00, 0x01, 0x00, 7, 0, 0, 0});
  // Year 0xA5 is not packed decimal, as A is no digit. The record is otherwise whole and carries
  // handle 0x22, which must not appear in the output.
  Record(0x01, 0xA5, {1, 0x22, 0x00});
  if (ZeroLengthRecord) {
    // A length of 0 would keep a walk on the same record forever. This variant has no end record
    // either, so the bad length itself has to end the walk.
    A.insert(A.end(), {0x01, 0x00, 0x21, 0, 0, 0, 0, 0});
  } else {
    A.push_back(0xFF);
    A.push_back(0);
  }
  // Fills up to the area length announced in Table24, so that PlaceAtEnd puts the end of the log
  // right at the guard page.
  A.resize(256, 0xFF);
  return A;
}

TEST_F(SmbiosViewTest, Version24FieldsAgreeWithDmidecode) {
  LowMemory Memory(8192);
  LowMemory LogMemory(256);
  ASSERT_NE(Memory.Base, nullptr);
  uint8_t *Log = LogMemory.PlaceAtEnd(EventLogArea(false));
  TableBuilder T = Table24(Low32(Log));
  Bytes Entry = Install2(Memory, T, 2, 4);
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::string Dmi = Dmidecode(Entry, T.Data, false);
  EXPECT_NE(Dmi.find("SMBIOS 2.4 present."), std::string::npos) << Dmi;
  EXPECT_NE(Out.Output.find("Version:              2.4"), std::string::npos);
  EXPECT_NE(Out.Output.find("Anchor String:        _SM_\n"), std::string::npos);
  EXPECT_NE(Out.Output.find("Inter Anchor:         _DMI_\n"), std::string::npos);
  // Fields that both programs word alike, paired by their captions. Values that differ in wording
  // or units are checked one by one after the loop.
  struct {
    uint16_t Handle;
    const char *Our;
    const char *Their;
  } const kSame[] = {
      {0x0000, "Vendor", "Vendor"},
      {0x0000, "BiosVersion", "Version"},
      {0x0000, "BiosReleaseDate", "Release Date"},
      {0x0001, "Manufacturer", "Manufacturer"},
      {0x0001, "ProductName", "Product Name"},
      {0x0001, "SerialNumber", "Serial Number"},
      {0x0001, "SKUNumber", "SKU Number"},
      {0x0001, "Family", "Family"},
      {0x0001, "System Wakeup Type", "Wake-up Type"},
      {0x0004, "SocketDesignation", "Socket Designation"},
      {0x0004, "ProcessorVersion", "Version"},
      {0x0004, "ProcessorManufacture", "Manufacturer"},
      {0x0004, "SerialNumber", "Serial Number"},
      {0x0004, "AssetTag", "Asset Tag"},
      {0x0004, "Processor Upgrade", "Upgrade"},
      {0x0004, "Processor Type", "Type"},
  };
  for (const auto &Row : kSame) {
    EXPECT_EQ(Ours(Out.Output, Row.Handle, Row.Our), Theirs(Dmi, Row.Handle, Row.Their)) << Row.Our;
  }
  // Numbers as dmidecode writes them with units.
  EXPECT_EQ(Ours(Out.Output, 0, "BiosSize"), "1024 KB");
  EXPECT_EQ(Theirs(Dmi, 0, "ROM Size"), "1 MB");
  EXPECT_EQ(Ours(Out.Output, 4, "MaxSpeed") + " MHz", Theirs(Dmi, 4, "Max Speed"));
  EXPECT_EQ(Ours(Out.Output, 4, "CurrentSpeed") + " MHz", Theirs(Dmi, 4, "Current Speed"));
  EXPECT_EQ(Ours(Out.Output, 4, "ExternalClock") + " MHz", Theirs(Dmi, 4, "External Clock"));
  // The two name family 0xB3 differently.
  EXPECT_EQ(Ours(Out.Output, 4, "Processor Family"), "Intel Xeon processor");
  EXPECT_EQ(Theirs(Dmi, 4, "Family"), "Xeon");
  // Voltage byte 0x8C has its top bit set, so the low seven bits are tenths of a volt: 0x0C is 12,
  // or 1.2 V.
  EXPECT_NE(Out.Output.find("Processor current voltage = (12/10)V"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 4, "Voltage"), "1.2 V");
  // OEM strings, each on its own line.
  EXPECT_EQ(Theirs(Dmi, 0x0B, "String 2"), "second");
  EXPECT_NE(Out.Output.find("StringCount: 3\nfirst\nsecond\nthird\n"), std::string::npos);
  // Memory controller and module.
  EXPECT_EQ(Ours(Out.Output, 5, "Error Detecting Method"), Theirs(Dmi, 5, "Error Detecting Method"));
  EXPECT_EQ(Ours(Out.Output, 5, "Supported Interleave"), "Four-Way Interleave");
  EXPECT_EQ(Theirs(Dmi, 5, "Supported Interleave"), "Four-way Interleave");
  // Size code 9 is a power of two, 2^9 = 512 MB for each module, and the controller has 2 slots.
  EXPECT_EQ(Ours(Out.Output, 5, "Maximum Memory Module Size"), "512 * 2 = 1024 MB");
  EXPECT_EQ(Theirs(Dmi, 5, "Maximum Memory Module Size"), "512 MB");
  EXPECT_EQ(Theirs(Dmi, 5, "Maximum Total Memory Size"), "1024 MB");
  EXPECT_EQ(Ours(Out.Output, 6, "SocketDesignation"), Theirs(Dmi, 6, "Socket Designation"));
  // Size byte 0x06 gives 2^6 = 64 MB, and its clear top bit means a single bank. The type bytes 00
  // 05 form 0x0500, with bits 8 and 10 for DIMM and SDRAM.
  EXPECT_EQ(Ours(Out.Output, 6, "Installed Size"), "64 MB");
  EXPECT_EQ(Theirs(Dmi, 6, "Installed Size"), "64 MB (Single-bank Connection)");
  EXPECT_EQ(Ours(Out.Output, 6, "Current Memory Type"), "DIMM |  SDRAM");
  EXPECT_EQ(Theirs(Dmi, 6, "Type"), "DIMM SDRAM");
  // Event log header fields.
  EXPECT_EQ(Ours(Out.Output, 0x0F, "LogAreaLength") + " bytes", Theirs(Dmi, 0x0F, "Area Length"));
  EXPECT_EQ(Theirs(Dmi, 0x0F, "Access Method"), "Memory-mapped physical 32-bit address");
  EXPECT_EQ(Ours(Out.Output, 0x0F, "Access Method"), "Memory-mapped physical 32-bit address.");
  EXPECT_EQ(Theirs(Dmi, 0x0F, "Descriptor 1"), "Single-bit ECC memory error");
  EXPECT_EQ(Theirs(Dmi, 0x0F, "Data Format 1"), "Handle");
  EXPECT_EQ(Theirs(Dmi, 0x0F, "Descriptor 2"), "System boot");
  EXPECT_EQ(Theirs(Dmi, 0x0F, "Data Format 2"), "None");
  // The descriptor pairs are checked with both lines joined, so that a type printed with the
  // format of the other descriptor would fail.
  EXPECT_NE(Out.Output.find("Event Log Type:  Single-bit ECC memory error\nEvent Log Variable Data Format Type:  "
                            "Handle \n"),
            std::string::npos);
  EXPECT_NE(Out.Output.find("Event Log Type:  System boot\nEvent Log Variable Data Format Type:  None \n"),
            std::string::npos);
}

TEST_F(SmbiosViewTest, EventLogRecordsOfEveryDataFormat) {
  LowMemory Memory(8192);
  LowMemory LogMemory(256);
  uint8_t *Log = LogMemory.PlaceAtEnd(EventLogArea(false));
  TableBuilder T = Table24(Low32(Log));
  Install2(Memory, T, 2, 4);
  // The type filter leaves the log structure alone in the listing, so the expected texts cannot
  // come from another structure.
  Outcome Out = Run("smbiosview -t 15");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  const char *const kExpected[] = {
      "System Event Log Header Type1 Format:\n",
      "Multiple Event Time Window: 3\n",
      "Multiple Event Count Increment: 4\n",
      "Header Revision: 0x1\n",
      "Date/Time: 2021/12/31, 23:59:58\n",
      "Date/Time: 1995/12/31, 23:59:58\n",
      "Structure handle = 0x11\n",
      "multiple-event counter: 0x5\n",
      "No standard format data is available\n",
      "POST Results Bitmap - First DWORD:\n Channel 2 Timer error  |  CMOS Battery Failure \n",
      "POST Results Bitmap - Second DWORD:\n PCI Memory Conflict  |  PCI I/O Conflict \n",
      "System Management Type:  System board temperature out of range \n",
      ("System Management Type: A system-management probe or cooling device is out-of-range\n"
       "multiple-event counter: 0x7\n"),
      "Date/Time: error\n",
      "This record has not been read\n",
  };
  for (const char *Text : kExpected) EXPECT_NE(Out.Output.find(Text), std::string::npos) << Text << Out.Output;
  // The record with a bad year shows no data.
  EXPECT_EQ(Out.Output.find("Structure handle = 0x22"), std::string::npos);
}

TEST_F(SmbiosViewTest, Version26ProcessorFamily2AndMemoryDevice) {
  LowMemory Memory(8192);
  TableBuilder T;
  // Family 0xFE sends the reader to the 16-bit Family2 field, so the three processors differ only
  // in that word, their handles and the socket string.
  T.Add(4, 0x0040, Processor(0x2A, 0xFE, 0x0101, 0x02), {"CPU0", "Arm Ltd", "Cortex", "SN", "AT", "PN"});
  T.Add(4, 0x0041, Processor(0x2A, 0xFE, 0x0100, 0x02), {"CPU1", "Arm Ltd", "Cortex", "SN", "AT", "PN"});
  T.Add(4, 0x0042, Processor(0x2A, 0xFE, 0x0001, 0x02), {"CPU2", "Arm Ltd", "Cortex", "SN", "AT", "PN"});
  T.Add(17, 0x0011, MemoryDevice(8192, 9, 26), {"DIMM 0", "BANK 0", "Maker", "SN-M", "AT-M", "PN-M"});
  T.Add(127, 0x007F, {});
  Bytes Entry = Install2(Memory, T, 2, 6);
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::string Dmi = Dmidecode(Entry, T.Data, false);
  // Codes 0x100 and 0x101 are keys of their own, never a range from 0 to 1.
  EXPECT_EQ(Ours(Out.Output, 0x40, "Processor Family"), "ARMv8");
  EXPECT_EQ(Theirs(Dmi, 0x40, "Family"), "ARMv8");
  EXPECT_EQ(Ours(Out.Output, 0x41, "Processor Family"), "ARMv7");
  EXPECT_EQ(Theirs(Dmi, 0x41, "Family"), "ARMv7");
  EXPECT_EQ(Ours(Out.Output, 0x42, "Processor Family"), "Undefined processor family and type");
  EXPECT_EQ(Ours(Out.Output, 0x40, "CoreCount") + "", Theirs(Dmi, 0x40, "Core Count"));
  EXPECT_EQ(Ours(Out.Output, 0x40, "ThreadCount"), Theirs(Dmi, 0x40, "Thread Count"));
  EXPECT_EQ(Ours(Out.Output, 0x40, "PartNumber"), Theirs(Dmi, 0x40, "Part Number"));
  // The characteristics word 0x00EC has bits 2, 3, 5, 6 and 7 set. Bit 4 is clear, so five names
  // are expected and hardware threading is not among them.
  EXPECT_EQ(Ours(Out.Output, 0x40, "Processor Characteristics"),
            "64-bit Capable |  Multi-Core |  Execute Protection |  "
            "Enhanced Virtualization |  Power/Performance Control");
  struct {
    const char *Our;
    const char *Their;
  } const kSame[] = {
      {"DeviceLocator", "Locator"},      {"BankLocator", "Bank Locator"}, {"Manufacturer", "Manufacturer"},
      {"SerialNumber", "Serial Number"}, {"PartNumber", "Part Number"},   {"Memory Device Form Factor", "Form Factor"},
      {"Memory Device Type", "Type"},
  };
  for (const auto &Row : kSame) EXPECT_EQ(Ours(Out.Output, 0x11, Row.Our), Theirs(Dmi, 0x11, Row.Their)) << Row.Our;
  EXPECT_EQ(Ours(Out.Output, 0x11, "TotalWidth") + " bits", Theirs(Dmi, 0x11, "Total Width"));
  // The command prints the plain number of megabytes, while dmidecode turns 8192 into 8 GB.
  EXPECT_EQ(Ours(Out.Output, 0x11, "Size"), "8192");
  EXPECT_EQ(Theirs(Dmi, 0x11, "Size"), "8 GB");
  EXPECT_EQ(Ours(Out.Output, 0x11, "Speed") + " MT/s", Theirs(Dmi, 0x11, "Speed"));
  EXPECT_EQ(Ours(Out.Output, 0x11, "Memory Device Type Detail"), "Synchronous");
  EXPECT_EQ(Theirs(Dmi, 0x11, "Type Detail"), "Synchronous");
}

TEST_F(SmbiosViewTest, Version31EntryPointExtendedBiosSizeCacheAndBoot) {
  LowMemory Memory(8192);
  TableBuilder T;
  // ROM size 0xFF says that the size is in the extended field, where 0x0010 stands for 16 MB. The
  // second extension byte 0x18 sets bits 3 and 4, for UEFI and a virtual machine.
  T.Add(0, 0x0000, Bios(0xFF, 0x08, 0x01, 0x18, true, 0x0010), {"Acme", "2.0", "01/01/2024"});
  T.Add(7, 0x0007, Cache(0x0181, 0x0100, 5, 5, 7), {"L2 Cache"});
  // Six reserved zero bytes come before the boot status, which is 0 as well.
  Bytes Boot(6, 0);
  Boot.push_back(0);
  T.Add(32, 0x0020, Boot);
  T.Add(127, 0x007F, {});
  // The announced maximum reaches 64 bytes into the guard page. The run succeeds only if the walk
  // stops at the end-of-table structure instead of using the full size.
  Bytes Entry = Install3(Memory, T, 3, 1, static_cast<uint32_t>(T.Data.size() + 64));
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::string Dmi = Dmidecode(Entry, T.Data, true);
  EXPECT_NE(Dmi.find("SMBIOS 3.1.0 present."), std::string::npos) << Dmi;
  EXPECT_NE(Out.Output.find("SMBIOS 3.0 (64-bit) Entry Point Structure:"), std::string::npos);
  EXPECT_NE(Out.Output.find("Anchor String:        _SM3_\n"), std::string::npos);
  EXPECT_EQ(Ours(Out.Output, 0, "ExtendedBiosSize"), "16 MB");
  EXPECT_EQ(Theirs(Dmi, 0, "ROM Size"), "16 MB");
  EXPECT_EQ(Ours(Out.Output, 0, "BIOS Characteristics Extension Byte2"),
            "UEFI Specification is supported |  The SMBIOS table describes a virtual machine");
  EXPECT_NE(Dmi.find("UEFI is supported"), std::string::npos);
  EXPECT_NE(Dmi.find("System is a virtual machine"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 7, "Socket Designation"), Ours(Out.Output, 7, "SocketDesignation"));
  EXPECT_EQ(Ours(Out.Output, 7, "Error Correction Type"), Theirs(Dmi, 7, "Error Correction Type"));
  EXPECT_EQ(Ours(Out.Output, 7, "System Cache Type"), Theirs(Dmi, 7, "System Type"));
  EXPECT_EQ(Ours(Out.Output, 7, "Associativity"), "8-way Set-Associative");
  EXPECT_EQ(Theirs(Dmi, 7, "Associativity"), "8-way Set-associative");
  EXPECT_EQ(Ours(Out.Output, 7, "Cache Level"), "2");
  EXPECT_EQ(Theirs(Dmi, 7, "Configuration"), "Enabled, Not Socketed, Level 2");
  EXPECT_EQ(Ours(Out.Output, 0x20, "System Boot Status"), Theirs(Dmi, 0x20, "Status"));
}

// Memory device of version 3.2 (its last 44 bytes included), with a size past 32 GB in the extended field.
Bytes MemoryDevice32() {
  // Size 0x7FFF does not fit the real size and refers to the extended field appended next. With
  // the header, the finished structure is 84 bytes long.
  Bytes F = MemoryDevice(0x7FFF, 9, 26);
  PutD(F, 0x00008001);  // 32769 MB
  PutW(F, 2400);
  PutW(F, 1200);
  PutW(F, 1350);
  PutW(F, 1250);
  F.push_back(3);   // DRAM
  PutW(F, 0x0008);  // volatile memory
  F.push_back(6);   // firmware version: string 6
  // Stored as the bytes 80 2C: the low byte holds the bank number and the high byte the code
  // within that bank.
  PutW(F, 0x2C80);
  PutW(F, 0x1234);
  PutW(F, 0);
  PutW(F, 0);
  PutQ(F, 0);
  // 2^35 bytes, or 32 GB. The sizes around it are 0, so reading a neighbouring field would give a
  // different answer.
  PutQ(F, 0x0000000800000000ull);
  PutQ(F, 0);
  PutQ(F, 0);
  return F;
}

// Type 22 fields with no manufacture date string: its number is 0, which leaves the packed
// SbdsDate word as the only date. The chemistry is the one other value that the caller chooses.
Bytes Battery(uint8_t Chemistry, uint16_t SbdsDate) {
  Bytes F = {1, 2, 0, 3, 4, Chemistry};
  PutW(F, 4800);
  PutW(F, 11100);
  F.push_back(5);
  F.push_back(2);
  PutW(F, 0x1234);
  PutW(F, SbdsDate);
  F.push_back(0);
  F.push_back(1);
  PutD(F, 0);
  return F;
}

TEST_F(SmbiosViewTest, Version32ChassisElementsMemoryDeviceAndBatteries) {
  LowMemory Memory(8192);
  TableBuilder T;
  // Rack mount chassis holding one or two processors and one motherboard, then its SKU.
  Bytes Chassis = {1, 0x17, 2, 3, 4, 3, 3, 3, 3};
  PutD(Chassis, 0);
  // Two elements of three bytes each. In 84 01 02 the top bit marks a structure type, here 4, with
  // a minimum of 1 and a maximum of 2; 0A 01 01 is a board type. The final 5 is the SKU string
  // number, found only by stepping over 2 * 3 bytes.
  Chassis.insert(Chassis.end(), {2, 1, 2, 3, 0x84, 1, 2, 0x0A, 1, 1, 5});
  T.Add(3, 0x0003, Chassis, {"Acme", "C1", "CSN", "CAT", "SKU-C"});
  T.Add(17, 0x0011, MemoryDevice32(), {"DIMM 0", "BANK 0", "Maker", "SN-M", "PN-M", "FW-7"});
  // The names of the chemistry codes; dmidecode words one of them its own way.
  const struct {
    uint8_t Chemistry;
    const char *Name;
    const char *Theirs;
  } kBatteries[] = {{3, "Lead Acid", "Lead Acid"},
                    {4, "Nickel Cadmium", "Nickel Cadmium"},
                    {6, "Lithium-ion", "Lithium Ion"},
                    {8, "Lithium Polymer", "Lithium Polymer"}};
  uint16_t Handle = 0x0022;
  for (const auto &B : kBatteries) {
    // The date packs the years since 1980 in the top bits, the month in four bits and the day in
    // five: 44, 7 and 15 give 0x58EF. Handles run from 0x22 to 0x25.
    T.Add(22, Handle++, Battery(B.Chemistry, static_cast<uint16_t>((44 << 9) | (7 << 5) | 15)),
          {"Bay", "Cells Inc", "SN-B", "Pack", "3.0"});
  }
  T.Add(127, 0x007F, {});
  Bytes Entry = Install3(Memory, T, 3, 2);
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::string Dmi = Dmidecode(Entry, T.Data, true);

  EXPECT_EQ(Ours(Out.Output, 3, "SKUNumber"), Theirs(Dmi, 3, "SKU Number"));
  EXPECT_EQ(Ours(Out.Output, 3, "ContainedElementCount"), Theirs(Dmi, 3, "Contained Elements"));
  // The elements as dumped; dmidecode names them: a processor structure (1 to 2) and a motherboard.
  EXPECT_NE(Out.Output.find("ContainedElements: \n  00000000: 84 01 02 0A 01 01"), std::string::npos) << Out.Output;
  EXPECT_NE(Dmi.find("\t\tProcessor (1-2)\n"), std::string::npos) << Dmi;
  EXPECT_NE(Dmi.find("\t\tMotherboard (1)\n"), std::string::npos) << Dmi;

  // The number comes from the extended field, 0x8001 = 32769 MB, as the short size field holds
  // just the marker 0x7FFF.
  EXPECT_EQ(Ours(Out.Output, 0x11, "ExtendedSize") + " MB", Theirs(Dmi, 0x11, "Size"));
  // Attributes is one byte: the rank, without the extended size's first byte.
  EXPECT_EQ(Ours(Out.Output, 0x11, "Attributes"), "0x2");
  EXPECT_EQ(Theirs(Dmi, 0x11, "Rank"), "2");
  EXPECT_EQ(Ours(Out.Output, 0x11, "Memory Technology"), Theirs(Dmi, 0x11, "Memory Technology"));
  EXPECT_EQ(Ours(Out.Output, 0x11, "Memory Operating Mode Capability"),
            Theirs(Dmi, 0x11, "Memory Operating Mode Capability"));
  EXPECT_EQ(Ours(Out.Output, 0x11, "FirwareVersion"), Theirs(Dmi, 0x11, "Firmware Version"));
  unsigned long Maker = std::stoul(Ours(Out.Output, 0x11, "ModuleManufacturerID"), nullptr, 16);
  char Jedec[64];
  // Rebuilds dmidecode's wording from the command's raw number: 0x2C80 gives bank (0x80 & 0x7F) +
  // 1 = 1 and code 0x2C.
  snprintf(Jedec, sizeof(Jedec), "Bank %lu, Hex 0x%02lX", (Maker & 0x7F) + 1, Maker >> 8);
  EXPECT_EQ(Jedec, Theirs(Dmi, 0x11, "Module Manufacturer ID"));
  EXPECT_EQ(std::stoul(Ours(Out.Output, 0x11, "ModuleProductID"), nullptr, 16),
            std::stoul(Theirs(Dmi, 0x11, "Module Product ID"), nullptr, 16));
  // Shifting by 30 turns bytes into gigabytes: 0x800000000 becomes 32, and stoull stops at the
  // unit in dmidecode's "32 GB".
  EXPECT_EQ(std::stoull(Ours(Out.Output, 0x11, "VolatileSize"), nullptr, 16) >> 30,
            std::stoull(Theirs(Dmi, 0x11, "Volatile Size")));
  EXPECT_EQ(Theirs(Dmi, 0x11, "Volatile Size"), "32 GB");
  EXPECT_EQ(Ours(Out.Output, 0x11, "NonVolatileSize"), "0x0");
  EXPECT_EQ(Theirs(Dmi, 0x11, "Non-Volatile Size"), "None");
  EXPECT_EQ(Ours(Out.Output, 0x11, "ConfiguredVoltage") + "", "1250");
  EXPECT_EQ(Theirs(Dmi, 0x11, "Configured Voltage"), "1.25 V");

  // Starts again at the first battery's handle; the loop must follow the order in which the
  // structures were added.
  Handle = 0x0022;
  for (const auto &B : kBatteries) {
    SCOPED_TRACE(B.Name);
    EXPECT_EQ(Ours(Out.Output, Handle, "Portable Battery Device Chemistry"), B.Name);
    EXPECT_EQ(Theirs(Dmi, Handle, "Chemistry"), B.Theirs);
    // The date in the SBDS form, as month/day/year.
    EXPECT_EQ(Ours(Out.Output, Handle, "SBDS Manufacture Date"), "07/15/2024");
    EXPECT_EQ(Theirs(Dmi, Handle, "SBDS Manufacture Date"), "2024-07-15");
    EXPECT_EQ(Ours(Out.Output, Handle, "DeviceName"), Theirs(Dmi, Handle, "Name"));
    Handle++;
  }
}

TEST_F(SmbiosViewTest, Version32DevicesProbesAndSupplies) {
  LowMemory Memory(8192);
  TableBuilder T;
  // Slot: PCI Express Gen 3 x16, 16x wide, available, long, id 1, segment 0 bus 1 devfunc 0.
  T.Add(9, 0x0009, {1, 0xB6, 0x0D, 3, 4, 1, 0, 0x04, 0x01, 0, 0, 0x01, 0x00, 0x0D, 0}, {"PCIe Slot 1"});
  // Temperature probe: processor, OK.
  Bytes Probe = {1, static_cast<uint8_t>((3 << 5) | 3)};
  for (uint16_t V : {1000, 0, 10, 5, 100}) PutW(Probe, V);
  PutD(Probe, 0);
  PutW(Probe, 450);
  T.Add(28, 0x001C, Probe, {"CPU Temp"});
  // Power supply: switching, OK, auto-switch, plugged, present, hot replaceable.
  Bytes Supply = {1, 1, 2, 3, 4, 5, 6, 7};
  PutW(Supply, 750);
  // Adds up to 0x11A3: type 4, status 3 and range switching 4 in their bit fields, then bit 1 for
  // present and bit 0 for hot replaceable. Bit 2 is left clear, which means plugged in.
  PutW(Supply, static_cast<uint16_t>((4 << 10) | (3 << 7) | (4 << 3) | 2 | 1));
  PutW(Supply, 0xFFFF);
  PutW(Supply, 0xFFFF);
  PutW(Supply, 0xFFFF);
  T.Add(39, 0x0027, Supply, {"Rear", "PSU1", "Acme Power", "PSN-1", "PAT-1", "PM-750", "1.0"});
  // In 0x85 the top bit means enabled and the low bits hold type 5, Ethernet. The last two bytes
  // are bus 2 and the device and function byte 0x08, which dmidecode shows as device 1, function
  // 0.
  T.Add(41, 0x0029, {1, 0x85, 1, 0, 0, 2, 0x08}, {"Onboard LAN"});
  Bytes Tpm = {'T', 'E', 'S', 'T', 2, 0};
  PutD(Tpm, 0x00070002);
  PutD(Tpm, 0);
  Tpm.push_back(1);
  PutQ(Tpm, 0x10);
  PutD(Tpm, 0);
  T.Add(43, 0x002B, Tpm, {"TPM 2.0"});
  T.Add(127, 0x007F, {});
  Bytes Entry = Install3(Memory, T, 3, 2);
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::string Dmi = Dmidecode(Entry, T.Data, true);
  struct {
    uint16_t Handle;
    const char *Our;
    const char *Their;
  } const kSame[] = {
      {0x09, "SlotDesignation", "Designation"},
      {0x09, "System Slot Current Usage", "Current Usage"},
      {0x1C, "Description", "Description"},
      {0x1C, "Status", "Status"},
      {0x27, "Location", "Location"},
      {0x27, "DeviceName", "Name"},
      {0x27, "Manufacturer", "Manufacturer"},
      {0x27, "SerialNumber", "Serial Number"},
      {0x27, "AssetTagNumber", "Asset Tag"},
      {0x27, "ModelPartNumber", "Model Part Number"},
      {0x27, "RevisionLevel", "Revision"},
      {0x27, "Power supply type", "Type"},
      {0x27, "Input voltage range switching", "Input Voltage Range Switching"},
      {0x29, "ReferenceDesignation", "Reference Designation"},
      {0x29, "Onboard Device Type", "Type"},
      {0x29, "DeviceTypeInstance", "Type Instance"},
      {0x2B, "Description", "Description"},
  };
  for (const auto &Row : kSame) {
    EXPECT_EQ(Ours(Out.Output, Row.Handle, Row.Our), Theirs(Dmi, Row.Handle, Row.Their)) << Row.Our << "\n" << Dmi;
  }
  // The temperature probe's location is captioned as a temperature probe.
  EXPECT_EQ(Ours(Out.Output, 0x1C, "Temperature Probe - Location"), Theirs(Dmi, 0x1C, "Location"));
  // Probe structures have similar layouts, so a caption taken from the wrong kind of probe is
  // ruled out separately.
  EXPECT_EQ(Out.Output.find("Voltage Probe - Location"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 0x09, "Bus Address"), "0000:01:00.0");
  EXPECT_EQ(Ours(Out.Output, 0x09, "BusNum"), "0x1");
  EXPECT_EQ(Theirs(Dmi, 0x09, "ID"), "1");
  EXPECT_NE(Out.Output.find("associated with this slot is: 1\n"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 0x29, "Bus Address"), "0000:02:01.0");
  EXPECT_EQ(Ours(Out.Output, 0x29, "DevFuncNum"), "0x8");
  EXPECT_EQ(Theirs(Dmi, 0x29, "Status"), "Enabled");
  EXPECT_NE(Out.Output.find("Device Enabled\nOnboard Device Type:   Ethernet\n"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 0x27, "Hot Replaceable"), "Yes");
  EXPECT_NE(Out.Output.find("Power supply is hot replaceable\n"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 0x27, "Plugged"), "Yes");
  EXPECT_NE(Out.Output.find("Power supply is plugged in the wall\n"), std::string::npos);
  EXPECT_EQ(Theirs(Dmi, 0x2B, "Vendor ID"), "TEST");
  EXPECT_EQ(Ours(Out.Output, 0x2B, "VendorID"), "TEST");
  EXPECT_EQ(Theirs(Dmi, 0x2B, "Specification Version"), "2.0");
  EXPECT_EQ(Ours(Out.Output, 0x2B, "MajorSpecVersion"), "2");
}

TEST_F(SmbiosViewTest, BothEntryPointsListTwoThenThree) {
  LowMemory Two(4096);
  LowMemory Three(4096);
  TableBuilder A;
  // The two tables use handles that do not overlap, so each line of output can be traced to its
  // table.
  A.Add(1, 0x0101, System(6), {"Old"});
  A.Add(127, 0x017F, {});
  TableBuilder B;
  B.Add(1, 0x0201, System(6), {"New"});
  B.Add(127, 0x027F, {});
  Install2(Two, A, 2, 8);
  Install3(Three, B, 3, 2);
  Outcome Out = Run("smbiosview -t 1");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  size_t Old = Out.Output.find("Handle=0x101\n");
  size_t New = Out.Output.find("Handle=0x201\n");
  ASSERT_NE(Old, std::string::npos);
  ASSERT_NE(New, std::string::npos);
  EXPECT_LT(Old, New);
  // The end-of-table structure is of type 127, and the filter for type 1 has to hide it.
  EXPECT_EQ(Out.Output.find("Handle=0x17F\n"), std::string::npos);
  EXPECT_NE(Out.Output.find("QueryType   = 1\n"), std::string::npos);
}

TEST_F(SmbiosViewTest, OptionsLevelsAndStatistics) {
  LowMemory Memory(8192);
  LowMemory LogMemory(256);
  uint8_t *Log = LogMemory.PlaceAtEnd(EventLogArea(false));
  TableBuilder T = Table24(Low32(Log));
  Install2(Memory, T, 2, 4);
  // Each row gives a command line, the expected lasterror, texts that must appear and texts that
  // must not. The first row's length 0x0037 is 24 formatted bytes, 14 + 5 + 11 for the three
  // strings with their terminators, and the closing zero, 55 in all.
  struct {
    const char *Line;
    const char *Status;
    std::vector<const char *> Present;
    std::vector<const char *> Absent;
  } const kCases[] = {
      {"smbiosview -s",
       "0x0",
       {"Index=0001   Type=000   Handle=0x0000   Offset=0x0000   Length=0x0037\n", "Type=127   Handle=0x007F",
        "Entry Point revision: 0x0\n"},
       {"Dump Structure as:"}},
      {"smbiosview -h 4", "0x0", {"Type=4, Handle=0x4\n", "QueryHandle = 0x4\n"}, {"Type=0, Handle=0x0\n"}},
      {"smbiosview -h 0xFFFF", "0x0", {"QueryHandle = 0xFFFF\n"}, {"Dump Structure as:"}},
      {"smbiosview -t 9", "0x0", {"QueryType   = 9\n", "ShowType    = SHOW_DETAIL\n\n"}, {"Dump Structure as:"}},
      {"smbiosview -a", "0x0", {"ShowType    = SHOW_ALL\n\n", "Vendor: Acme Firmware\n"}, {}},
      {"smbiosview -t 1", "0x0", {"System Wakeup Type:  Power Switch\n"}, {"Type=0, Handle=0x0\n"}},
      {"smbiosview -s -a", "0x2", {"smbiosview: Too many arguments.\n"}, {}},
      {"smbiosview -t 1 -h 1", "0x2", {"smbiosview: Too many arguments.\n"}, {}},
      {"smbiosview extra", "0x2", {"smbiosview: Too many arguments.\n"}, {}},
      {"smbiosview -t", "0x2", {"smbiosview: Missing argument for flag - '-t'\n"}, {}},
      {"smbiosview -x", "0x2", {"smbiosview: Unknown flag - '-x'\n"}, {}},
  };
  for (const auto &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.Status) << Case.Line << Out.Output;
    for (const char *Text : Case.Present) EXPECT_NE(Out.Output.find(Text), std::string::npos) << Case.Line << Text;
    for (const char *Text : Case.Absent) EXPECT_EQ(Out.Output.find(Text), std::string::npos) << Case.Line << Text;
  }
}

TEST_F(SmbiosViewTest, BreakRequestEndsTheListingAsAborted) {
  LowMemory Memory(4096);
  TableBuilder T;
  T.Add(1, 0x0001, System(6), {"Acme"});
  T.Add(1, 0x0002, System(6), {"Acme"});
  T.Add(127, 0x007F, {});
  Install2(Memory, T, 2, 8);
  ASSERT_NE(gShellProtocolRecord.ExecutionBreak, nullptr);
  // The break event is signalled before the command starts, so the outcome does not depend on
  // timing.
  gBS->SignalEvent(gShellProtocolRecord.ExecutionBreak);
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x15") << Out.Output;
  // The first structure is printed because the request is tested after each structure. The second
  // has to be missing, which shows that the walk stopped there.
  EXPECT_NE(Out.Output.find("Handle=0x1\n"), std::string::npos);
  EXPECT_EQ(Out.Output.find("Handle=0x2\n"), std::string::npos);
}

TEST_F(SmbiosViewTest, ThreeEntryPointUnderTheOlderGuidIsShownAsThree) {
  LowMemory Memory(4096);
  TableBuilder T;
  T.Add(1, 0x0001, System(6), {"Acme"});
  T.Add(127, 0x007F, {});
  Install3(Memory, T, 3, 0);
  // Moves the same entry point from the 3.0 GUID to the older one, so that only the older GUID
  // leads to it.
  gBS->InstallConfigurationTable(&kSmbios3Guid, nullptr);
  ASSERT_EQ(gBS->InstallConfigurationTable(&kSmbios2Guid, Memory.Base), EFI_SUCCESS);
  Outcome Out = Run("smbiosview");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_NE(Out.Output.find("SMBIOS 3.0 (64-bit) Entry Point Structure:"), std::string::npos) << Out.Output;
  EXPECT_NE(Out.Output.find("Handle=0x1\n"), std::string::npos);
  // The word would appear if the entry point were also read as a 2.x one, since its anchor does
  // not match "_SM_".
  EXPECT_EQ(Out.Output.find("damaged"), std::string::npos);
}

TEST_F(SmbiosViewTest, NoTableIsReported) {
  Outcome Out = Run("smbiosview");
  // 0xE is SHELL_NOT_FOUND, also returned for damaged tables, so the message is checked to tell
  // the two apart.
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_NE(Out.Output.find("Cannot get SMBIOS Table\n"), std::string::npos);
}

// Each damaged table ends with a message and SHELL_NOT_FOUND, and nothing is read past it (the guard
// page after each table faults on any such read).
TEST_F(SmbiosViewTest, DamagedTablesEndClearly) {
  // Three structures of 33, 18 and 6 bytes, 57 in all. The blocks below each damage a copy, the
  // entry point or the announced numbers, and each withdraws its table before its memory is
  // unmapped.
  TableBuilder Good;
  Good.Add(1, 0x0001, System(6), {"Acme"});
  Good.Add(2, 0x0002, {1, 2, 3, 4, 5, 0x01, 6}, {"Board"});
  Good.Add(127, 0x007F, {});
  {
    LowMemory Memory(4096);
    Install2(Memory, Good, 2, 4);
    // Turns the anchor into "_XM_". The table itself is whole, so the message can only come from
    // the anchor check.
    Memory.Base[1] = 'X';
    Outcome Out = Run("smbiosview");
    EXPECT_EQ(Out.LastError, "0xE");
    EXPECT_NE(Out.Output.find("SmbiosView: SMBIOS table damaged\n"), std::string::npos) << Out.Output;
    Withdraw();
  }
  {
    LowMemory Memory(4096);
    // The entry point announces 8 structures and the table holds 3. All three are listed first,
    // and then the shortage is reported.
    Install2(Memory, Good, 2, 4, 5);
    Outcome Out = Run("smbiosview");
    EXPECT_EQ(Out.LastError, "0xE");
    EXPECT_NE(Out.Output.find("Handle=0x7F\n"), std::string::npos);
    EXPECT_NE(Out.Output.find("only 3 whole structures"), std::string::npos) << Out.Output;
    Withdraw();
  }
  {
    TableBuilder Open = Good;
    // Cuts both closing zeros, leaving the last structure four bytes. Its formatted length still
    // fits, but no zero pair follows, so StructureSize returns 0 after two rows.
    Open.Data.resize(Open.Data.size() - 2);
    LowMemory Memory(4096);
    Install2(Memory, Open, 2, 4);
    Outcome Out = Run("smbiosview -s");
    EXPECT_EQ(Out.LastError, "0xE");
    EXPECT_NE(Out.Output.find("only 2 whole structures"), std::string::npos) << Out.Output;
    Withdraw();
  }
  {
    TableBuilder Open = Good;
    // Cuts just one of the two zeros: a single zero at the very end must not pass for the closing
    // pair.
    Open.Data.pop_back();
    LowMemory Memory(4096);
    Install3(Memory, Open, 3, 2);
    Outcome Out = Run("smbiosview");
    EXPECT_EQ(Out.LastError, "0xE");
    EXPECT_NE(Out.Output.find("SmbiosView: SMBIOS table damaged"), std::string::npos) << Out.Output;
    Withdraw();
  }
  {
    // A 3.0 table whose end-of-table structure lies past its maximum size.
    LowMemory Memory(4096);
    // The limit of 51 bytes falls exactly between the second and third structures. Every structure
    // within it fits, so the damage is recognised solely by the missing end-of-table structure.
    Install3(Memory, Good, 3, 2, static_cast<uint32_t>(Good.Data.size() - 6));
    Outcome Out = Run("smbiosview -s");
    EXPECT_EQ(Out.LastError, "0xE");
    EXPECT_NE(Out.Output.find("only 2 whole structures"), std::string::npos) << Out.Output;
    Withdraw();
  }
  {
    LowMemory Memory(4096);
    // The table address is 0, which does no harm here: the altered anchor makes View3 return
    // before it uses the address.
    Bytes Anchor = EntryPoint3(3, 2, 32, 0);
    Anchor[4] = '-';
    memcpy(Memory.Base, Anchor.data(), Anchor.size());
    ASSERT_EQ(gBS->InstallConfigurationTable(&kSmbios3Guid, Memory.Base), EFI_SUCCESS);
    Outcome Out = Run("smbiosview");
    EXPECT_EQ(Out.LastError, "0xE");
    EXPECT_NE(Out.Output.find("SmbiosView: SMBIOS table damaged\n"), std::string::npos) << Out.Output;
    Withdraw();
  }
}

TEST_F(SmbiosViewTest, EventLogRecordOfLengthZeroEndsTheWalk) {
  LowMemory Memory(8192);
  LowMemory LogMemory(256);
  uint8_t *Log = LogMemory.PlaceAtEnd(EventLogArea(true));
  TableBuilder T = Table24(Low32(Log));
  Install2(Memory, T, 2, 4);
  Outcome Out = Run("smbiosview -t 15");
  // The SMBIOS table is whole and only the log it points to is bad, so the command reports the bad
  // length in its text and still ends with success.
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_NE(Out.Output.find("has a bad length: 0"), std::string::npos) << Out.Output;
}

}  // namespace

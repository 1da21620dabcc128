// Platform lifetime, the tables, CRC32, configuration tables, ExitBootServices and how a run ends.
#include <cstring>

#include "CoreFixture.h"

namespace {

// Recomputes the checksum on the live header and then puts the saved copy back, so a stale value
// shows up as a failed expectation and is not quietly repaired for later checks.
UINT32 HeaderCrc(EFI_TABLE_HEADER *Header) {
  EFI_TABLE_HEADER Saved = *Header;
  UINT32 Stored = Header->CRC32;
  // This overwrites CRC32 in place, which is why Stored has to be read first.
  host::UpdateTableCrc(Header);
  UINT32 Fresh = Header->CRC32;
  *Header = Saved;
  EXPECT_EQ(Stored, Fresh);
  return Stored;
}

TEST_F(CoreTest, TablesCarryRevisionVendorAndValidCrcs) {
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // The major version sits in the upper 16 bits and the minor in the lower: 2 << 16 is 131072,
  // plus 100 gives 131172 (0x20064), the encoding of UEFI 2.10.
  EXPECT_EQ(St->Hdr.Revision, static_cast<UINT32>((2 << 16) | 100));
  EXPECT_EQ(Bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(St->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(std::u16string(St->FirmwareVendor), u"Host Firmware");
  HeaderCrc(&St->Hdr);
  HeaderCrc(&Bs->Hdr);
  HeaderCrc(&St->RuntimeServices->Hdr);
  // The CRC really covers the header: a changed field no longer matches.
  UINT32 Before = St->Hdr.CRC32;
  // Flipping one bit is enough, since CRC32 detects every single-bit change and the inequality
  // cannot fail by coincidence. The field lies after Hdr, so the checksum must span the whole
  // table.
  St->FirmwareRevision ^= 1;
  host::UpdateTableCrc(&St->Hdr);
  EXPECT_NE(Before, St->Hdr.CRC32);
}

TEST_F(CoreTest, RuntimeServicesAreUnsupportedUntilInstalled) {
  EFI_RUNTIME_SERVICES *Rt = St->RuntimeServices;
  EFI_TIME Time;
  UINTN Size = 0;
  UINT32 High;
  EXPECT_EQ(Rt->GetTime(&Time, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt->GetVariable(u"X", &gEfiGlobalVariableGuid, nullptr, &Size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt->GetNextHighMonotonicCount(&High), EFI_UNSUPPORTED);
}

TEST_F(CoreTest, ResetSystemEndsTheRunWithItsTypeStatusAndData) {
  const char Data[] = "why";
  // ResetSystem does not return to its caller; RunGuarded regains control and hands back the
  // reset's arguments. The failure line in the lambda runs only if the call comes back.
  host::RunOutcome Outcome = host::RunGuarded([&] {
    St->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_DEVICE_ERROR, sizeof Data, Data);
    ADD_FAILURE() << "ResetSystem returned";
  });
  EXPECT_EQ(Outcome.How, host::RunEnd::Reset);
  EXPECT_EQ(Outcome.ResetType, EfiResetShutdown);
  EXPECT_EQ(Outcome.ResetStatus, EFI_DEVICE_ERROR);
  // The size is 4, three letters plus the terminator: the data is counted in bytes and not as a
  // string.
  EXPECT_EQ(Outcome.ResetData.size(), sizeof Data);
  EXPECT_EQ(host::RunGuarded([] {}).How, host::RunEnd::Normal);
}

TEST_F(CoreTest, BootDiscardsThePreviousPlatformAndRunsShutdownHooks) {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid = TestGuid(1);
  // A null interface is legal and makes the protocol a mere tag. The null handle asks for a new
  // one.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  int Runs = 0;
  bool ServicesWorked = false;
  // The hook runs inside Boot while the old platform is still up, so it can find the protocol that
  // the new platform must no longer know.
  int Id = host::AddShutdownHook([&] {
    ++Runs;
    VOID *Found = reinterpret_cast<VOID *>(1);
    ServicesWorked = host::SystemTable()->BootServices->LocateProtocol(&Guid, nullptr, &Found) == EFI_SUCCESS;
  });
  Boot(host::PlatformConfig{});
  // The hook captures locals by reference; left registered, a later shutdown would write to
  // variables that no longer exist.
  host::RemoveShutdownHook(Id);
  EXPECT_EQ(Runs, 1);
  EXPECT_TRUE(ServicesWorked);
  VOID *Interface;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &Guid, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateProtocol(&Guid, nullptr, &Interface), EFI_NOT_FOUND);
}

TEST_F(CoreTest, CalculateCrc32UsesTheZlibPolynomial) {
  UINT32 Crc = 0;
  ASSERT_EQ(Bs->CalculateCrc32("123456789", 9, &Crc), EFI_SUCCESS);
  // The standard check value of CRC-32 for the nine digits; the length of 9 leaves out the
  // terminator.
  EXPECT_EQ(Crc, 0xCBF43926U);
  EXPECT_EQ(Bs->CalculateCrc32("1", 0, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CalculateCrc32(nullptr, 1, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CalculateCrc32("1", 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, CopyMemHandlesOverlapAndSetMemFills) {
  char Buffer[] = "abcdef";
  // Bytes 0 to 3 ("abcd") move to 1 to 4. A plain forward byte copy would overwrite its own source
  // and give "aaaaaf".
  Bs->CopyMem(Buffer + 1, Buffer, 4);
  EXPECT_STREQ(Buffer, "aabcdf");
  // The size comes before the value here, the reverse of memset.
  Bs->SetMem(Buffer, 3, 'z');
  EXPECT_STREQ(Buffer, "zzzcdf");
}

TEST_F(CoreTest, MonotonicCountIncreasesAndHighPartAdvances) {
  UINT64 A = 0, B = 0;
  ASSERT_EQ(Bs->GetNextMonotonicCount(&A), EFI_SUCCESS);
  ASSERT_EQ(Bs->GetNextMonotonicCount(&B), EFI_SUCCESS);
  EXPECT_GT(B, A);
  // The high half starts at 0 on this platform, so the first advance returns 1, and the next full
  // count must carry that 1 in its upper 32 bits.
  EXPECT_EQ(host::NextHighMonotonicCount(), 1u);
  ASSERT_EQ(Bs->GetNextMonotonicCount(&A), EFI_SUCCESS);
  EXPECT_EQ(A >> 32, 1u);
  EXPECT_EQ(Bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, ConfigurationTablesAddReplaceAndDelete) {
  EFI_GUID A = TestGuid(10), B = TestGuid(11);
  int TableA = 0, TableB = 0, TableC = 0;
  struct Step {
    const EFI_GUID *Guid;
    VOID *Table;
    EFI_STATUS Expected;
    UINTN Entries;
  } Steps[] = {
      {&A, &TableA, EFI_SUCCESS, 1},    // add
      {&B, &TableB, EFI_SUCCESS, 2},    // add another
      {&A, &TableC, EFI_SUCCESS, 2},    // replace in place
      {&A, nullptr, EFI_SUCCESS, 1},    // delete
      {&A, nullptr, EFI_NOT_FOUND, 1},  // delete again
      {nullptr, &TableA, EFI_INVALID_PARAMETER, 1},
  };
  // The rows build on each other and cannot be reordered: each expected count assumes the steps
  // before it. The checksum is verified after refused steps too.
  for (const Step &S : Steps) {
    EXPECT_EQ(Bs->InstallConfigurationTable(S.Guid, S.Table), S.Expected);
    EXPECT_EQ(St->NumberOfTableEntries, S.Entries);
    HeaderCrc(&St->Hdr);
  }
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  // B was added second, yet it must be in slot 0 once A is deleted: the array closes its gaps.
  EXPECT_EQ(std::memcmp(&St->ConfigurationTable[0].VendorGuid, &B, sizeof B), 0);
  EXPECT_EQ(St->ConfigurationTable[0].VendorTable, &TableB);
}

// Notification functions are plain function pointers and cannot capture, so the count is a global
// that the test resets before use.
int gTableNotified = 0;
void CountTable(EFI_EVENT, VOID *) { ++gTableNotified; }

TEST_F(CoreTest, InstallingATableSignalsTheEventGroupOfItsGuid) {
  gTableNotified = 0;
  EFI_GUID Table = TestGuid(12);
  EFI_EVENT Event;
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTable, nullptr, &Table, &Event), EFI_SUCCESS);
  int Data = 0;
  ASSERT_EQ(Bs->InstallConfigurationTable(&Table, &Data), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallConfigurationTable(&Table, nullptr), EFI_SUCCESS);
  // One signal for the installation and one for the deletion.
  EXPECT_EQ(gTableNotified, 2);
}

int gExitNotified = 0;
void CountExit(EFI_EVENT, VOID *) { ++gExitNotified; }

TEST_F(CoreTest, ExitBootServicesSignalsTheGroupAndThenRefusesServices) {
  gExitNotified = 0;
  EFI_EVENT ByType, ByGroup;
  // One event is bound by its type and the other by the group's GUID; the same exit must fire
  // both, hence the count of 2 below.
  ASSERT_EQ(Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountExit, nullptr, &ByType), EFI_SUCCESS);
  ASSERT_EQ(
      Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountExit, nullptr, &gEfiEventExitBootServicesGuid, &ByGroup),
      EFI_SUCCESS);
  UINTN Size = 0, Key = 0, DescriptorSize;
  UINT32 Version;
  // The call with size 0 only learns the size needed. The key that counts comes from the second
  // call and holds until the memory map changes.
  ASSERT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Map(Size);
  ASSERT_EQ(
      Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  // A successful exit clears St->BootServices, so the pointer is kept to call the table afterwards
  // and see it refuse.
  EFI_BOOT_SERVICES *Services = Bs;
  // A wrong key must be refused before any event is signalled, leaving the services usable for the
  // second attempt.
  EXPECT_EQ(Services->ExitBootServices(host::FirmwareHandle(), Key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gExitNotified, 0);
  ASSERT_EQ(Services->ExitBootServices(host::FirmwareHandle(), Key), EFI_SUCCESS);
  EXPECT_EQ(gExitNotified, 2);
  EXPECT_EQ(St->BootServices, nullptr);
  EXPECT_EQ(St->ConOut, nullptr);
  HeaderCrc(&St->Hdr);
  VOID *Block;
  EXPECT_EQ(Services->AllocatePool(EfiBootServicesData, 8, &Block), EFI_UNSUPPORTED);
}

}  // namespace

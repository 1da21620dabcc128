/*
 * Drives the host firmware's partition and FAT detection through its UEFI protocols, using disk
 * images built byte by byte in memory. The helpers at the top lay out MBR and GPT structures. The
 * fixture writes an image to disk.img in the test directory, adds it as a disk and collects the
 * partition handles the firmware publishes for it. The first tests check how partitions are
 * numbered, bounded and mapped onto the disk. The later table of crafted images checks that false
 * sizes, false locations and overlaps are refused with a particular message on stderr.
 */
#include "StorageTestSupport.h"

#include "uefi/Protocol/PartitionInfo.h"

#include <cstdlib>
#include <functional>

using namespace storage_test;

namespace {

constexpr UINTN kBlock = 512;

// Bitwise CRC-32 in its reflected form (polynomial 0xEDB88320, initial value and final result
// inverted), which is the checksum GPT uses for both the header and the entry array.
UINT32 Crc32(const void *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFF;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= static_cast<const UINT8 *>(Data)[I];
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc & 1) ? (Crc >> 1) ^ 0xEDB88320 : Crc >> 1;
  }
  return ~Crc;
}

// Each byte is widened to UINT32 before its shift, so a top byte of 0x80 or more does not land in
// the sign bit of an int.
UINT32 Le(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }

// Stores V least significant byte first, whatever the byte order of the machine running the test.
// The image must already reach At + 3, since indexing does not grow the string.
void Put32(std::string &Image, size_t At, UINT32 V) {
  for (int I = 0; I < 4; ++I) Image[At + I] = char(V >> (8 * I));
}

// Index is 0 to 3, counting 16-byte entries from offset 446; index 2, for example, starts at 478.
// Start and Blocks are in blocks. The CHS fields and the boot flag stay as they were, which is
// zero in a blank image.
void SetMbrEntry(std::string &Image, int Index, UINT8 Type, UINT32 Start, UINT32 Blocks) {
  size_t At = 446 + 16 * Index;
  Image[At + 4] = char(Type);
  Put32(Image, At + 8, Start);
  Put32(Image, At + 12, Blocks);
}

// A disk of Blocks blocks with an MBR signature and disk signature 0x12345678.
std::string BlankMbrDisk(UINTN Blocks) {
  // The zero fill matters: a type of 0 marks an MBR entry as unused, so the disk has no partitions
  // until SetMbrEntry is called.
  std::string Image(Blocks * kBlock, '\0');
  Put32(Image, 440, 0x12345678);
  Image[510] = char(0x55);
  Image[511] = char(0xAA);
  return Image;
}

struct GptPart {
  EFI_GUID Type;
  EFI_GUID Unique;
  // Both ends are inclusive block numbers on the disk, so 64 to 1087 is 1024 blocks.
  UINT64 First, Last;
};

// Writes a protective MBR, the primary and the backup GPT (128 entries) for Parts.
std::string GptDisk(UINTN Blocks, const std::vector<GptPart> &Parts) {
  std::string Image = BlankMbrDisk(Blocks);
  // The protective entry covers everything after block 0, hence Blocks - 1 blocks starting at
  // block 1.
  SetMbrEntry(Image, 0, PMBR_GPT_PARTITION, 1, UINT32(Blocks - 1));
  // Parts may hold at most 128 elements, as the copy loop below does not check. Slots past the
  // last part stay all zero, which GPT reads as unused.
  std::vector<EFI_PARTITION_ENTRY> Entries(128);
  std::memset(Entries.data(), 0, Entries.size() * sizeof(EFI_PARTITION_ENTRY));
  for (size_t I = 0; I < Parts.size(); ++I) {
    Entries[I].PartitionTypeGUID = Parts[I].Type;
    Entries[I].UniquePartitionGUID = Parts[I].Unique;
    Entries[I].StartingLBA = Parts[I].First;
    Entries[I].EndingLBA = Parts[I].Last;
  }
  UINT32 EntriesCrc = Crc32(Entries.data(), Entries.size() * sizeof(EFI_PARTITION_ENTRY));
  // Writes one header and its own copy of the entry array. My is where the header itself lives and
  // Alternate is where the other one lives, so the two calls below pass mirrored values.
  auto WriteHeader = [&](UINT64 My, UINT64 Alternate, UINT64 EntryLba) {
    EFI_PARTITION_TABLE_HEADER H = {};
    H.Header.Signature = EFI_PTAB_HEADER_ID;
    H.Header.Revision = 0x00010000;
    H.Header.HeaderSize = 92;
    H.MyLBA = My;
    H.AlternateLBA = Alternate;
    // Blocks 0 and 1 hold the MBR and the primary header, and 128 entries of 128 bytes fill 32
    // more blocks (2 to 33), so 34 is the first free one.
    H.FirstUsableLBA = 34;
    H.LastUsableLBA = Blocks - 34;
    H.DiskGUID = {0xABCDEF01, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    H.PartitionEntryLBA = EntryLba;
    H.NumberOfPartitionEntries = 128;
    H.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
    H.PartitionEntryArrayCRC32 = EntriesCrc;
    // This must come after every other field is set. The CRC is defined over the header with its
    // own CRC field zero, which the empty initializer of H provides.
    H.Header.CRC32 = Crc32(&H, 92);
    std::memcpy(&Image[My * kBlock], &H, 92);
    std::memcpy(&Image[EntryLba * kBlock], Entries.data(), Entries.size() * sizeof(EFI_PARTITION_ENTRY));
  };
  WriteHeader(1, Blocks - 1, 2);
  // The backup lies in reverse order: entries first, header in the last block. With 4096 blocks
  // the array takes 4063 to 4094 and the header 4095, right behind the last usable block 4062.
  WriteHeader(Blocks - 1, 1, Blocks - 33);
  return Image;
}

class PartitionTest : public StorageTest {
 protected:
  // Uses the same file name each time, so a second call in one test overwrites the file behind the
  // first disk.
  EFI_HANDLE AddImage(const std::string &Image) {
    WriteHostFile(Dir / "disk.img", Image);
    return host::AddDiskImage((Dir / "disk.img").string());
  }

  struct Child {
    EFI_HANDLE Handle;
    const HARDDRIVE_DEVICE_PATH *Node;  // the node after the disk's vendor node
    EFI_BLOCK_IO_PROTOCOL *BlockIo;
    EFI_PARTITION_INFO_PROTOCOL *Info;
    bool System;
  };

  // The partitions of Disk, in partition-number order.
  std::vector<Child> Children(EFI_HANDLE Disk) {
    std::vector<Child> Out;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // The search covers the whole handle database, not just Disk, so the fixture expects Disk to
    // be the only partitioned disk present. When no handle carries the protocol the call fails and
    // the result is empty.
    if (Bs->LocateHandleBuffer(ByProtocol, &gEfiPartitionInfoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
      return Out;
    for (UINTN I = 0; I < Count; ++I) {
      Child C = {Handles[I], nullptr, nullptr, nullptr, false};
      UINT8 *Path = nullptr;
      EXPECT_EQ(Bs->HandleProtocol(C.Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
      EXPECT_EQ(Bs->HandleProtocol(C.Handle, &gEfiBlockIoProtocolGuid, (VOID **)&C.BlockIo), EFI_SUCCESS);
      EXPECT_EQ(Bs->HandleProtocol(C.Handle, &gEfiPartitionInfoProtocolGuid, (VOID **)&C.Info), EFI_SUCCESS);
      VOID *Ignored;
      // The system partition is recognised by its type GUID being installed as a protocol on the
      // handle; the interface pointer itself is of no interest.
      C.System = Bs->HandleProtocol(C.Handle, &gEfiPartTypeSystemPartGuid, &Ignored) == EFI_SUCCESS;
      // Path is a byte pointer, so this steps over exactly the disk's own leading node and lands
      // on the hard drive node that describes the partition.
      C.Node = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(Path + sizeof(host::HOST_STORAGE_DEVICE_PATH));
      // The child is opened by child controller on its disk.
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
      UINTN OpenCount = 0;
      EXPECT_EQ(Bs->OpenProtocolInformation(Disk, &gEfiBlockIoProtocolGuid, &Opens, &OpenCount), EFI_SUCCESS);
      bool AsChild = false;
      for (UINTN K = 0; K < OpenCount; ++K)
        AsChild |=
            Opens[K].ControllerHandle == C.Handle && (Opens[K].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      EXPECT_TRUE(AsChild);
      if (Opens) Bs->FreePool(Opens);
      Out.push_back(C);
    }
    if (Handles) Bs->FreePool(Handles);
    // Handles need not come back in partition order, and the tests index the result by position.
    std::sort(Out.begin(), Out.end(),
              [](auto &A, auto &B) { return A.Node->PartitionNumber < B.Node->PartitionNumber; });
    return Out;
  }
};

TEST_F(PartitionTest, MbrPrimaryPartitionsBecomeChildren) {
  std::string Image = BlankMbrDisk(8192);
  SetMbrEntry(Image, 0, 0x0C, 2048, 2048);
  SetMbrEntry(Image, 1, EXTENDED_DOS_PARTITION, 4096, 1024);  // not followed
  SetMbrEntry(Image, 2, EFI_PARTITION, 6144, 1024);
  SetMbrEntry(Image, 3, 0x83, 8000, 1000);  // runs past the disk: ignored
  // Markers in the first block of partition 1 and the last block of partition 3 (6144 + 1023 =
  // 7167), read back below through the partitions' own block numbers.
  Image[2048 * kBlock] = 'A';
  Image[6144 * kBlock + 1023 * kBlock] = 'Z';
  EFI_HANDLE Disk = AddImage(Image);
  ASSERT_NE(Disk, nullptr);
  auto Parts = Children(Disk);
  ASSERT_EQ(Parts.size(), 2u);

  // A partition keeps the number of its MBR slot: the skipped second entry leaves a gap rather
  // than renumbering the third.
  const UINT32 Numbers[] = {1, 3};
  const UINT64 Starts[] = {2048, 6144}, Sizes[] = {2048, 1024};
  for (size_t I = 0; I < 2; ++I) {
    const HARDDRIVE_DEVICE_PATH &N = *Parts[I].Node;
    EXPECT_EQ(N.Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(N.Header.SubType, MEDIA_HARDDRIVE_DP);
    UINT32 Number = N.PartitionNumber;  // the node is packed: copy fields out before comparing
    EXPECT_EQ(Number, Numbers[I]);
    UINT64 Start = N.PartitionStart, Size = N.PartitionSize;
    EXPECT_EQ(Start, Starts[I]);
    EXPECT_EQ(Size, Sizes[I]);
    EXPECT_EQ(N.MBRType, MBR_TYPE_PCAT);
    EXPECT_EQ(N.SignatureType, SIGNATURE_TYPE_MBR);
    EXPECT_EQ(Le(N.Signature), 0x12345678u);
    EXPECT_EQ(Parts[I].BlockIo->Media->LastBlock, Sizes[I] - 1);
    EXPECT_TRUE(Parts[I].BlockIo->Media->LogicalPartition);
    EXPECT_EQ(Parts[I].Info->Type, UINT32(PARTITION_TYPE_MBR));
  }
  EXPECT_FALSE(Parts[0].System);
  EXPECT_TRUE(Parts[1].System);
  EXPECT_EQ(Parts[1].Info->System, 1);

  // Block 0 of a partition is its first block on the disk, and nothing reaches past its end.
  UINT8 Buffer[kBlock];
  EFI_BLOCK_IO_PROTOCOL *B = Parts[0].BlockIo;
  ASSERT_EQ(B->ReadBlocks(B, B->Media->MediaId, 0, kBlock, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 'A');
  B = Parts[1].BlockIo;
  ASSERT_EQ(B->ReadBlocks(B, B->Media->MediaId, 1023, kBlock, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 'Z');
  // Block 1024 of this partition is block 7168 of the disk, which exists. Only a check against the
  // partition's own size can refuse it.
  EXPECT_EQ(B->ReadBlocks(B, B->Media->MediaId, 1024, kBlock, Buffer), EFI_INVALID_PARAMETER);
  std::memset(Buffer, 'w', sizeof Buffer);
  ASSERT_EQ(B->WriteBlocks(B, B->Media->MediaId, 0, kBlock, Buffer), EFI_SUCCESS);
  // Read from the host file with no flush in between, so a write has to be visible there as soon
  // as WriteBlocks returns.
  EXPECT_EQ(ReadHostFile(Dir / "disk.img")[6144 * kBlock], 'w');
}

TEST_F(PartitionTest, GptPartitionsAndTheBackupHeader) {
  const EFI_GUID Data = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
  const EFI_GUID U1 = {0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  const EFI_GUID U2 = {0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
  std::string Image = GptDisk(4096, {{gEfiPartTypeSystemPartGuid, U1, 64, 1087}, {Data, U2, 2048, 4000}});
  for (bool DamagePrimary : {false, true}) {
    SCOPED_TRACE(DamagePrimary ? "primary header damaged" : "both headers whole");
    std::string Disk = Image;
    // Offset 20 is the header's reserved field. Flipping a bit there leaves every meaningful value
    // intact, so only a CRC check notices, and the partitions then have to come from the backup
    // header.
    if (DamagePrimary) Disk[kBlock + 20] ^= 0x01;  // breaks the header CRC
    // The second pass needs a fresh firmware instance, because Children would otherwise also find
    // the first pass's partitions. Bs has to be fetched again, since it points into the system
    // table of the boot that just ended.
    if (DamagePrimary) {
      host::Shutdown();
      host::Boot();
      Bs = host::SystemTable()->BootServices;
    }
    EFI_HANDLE Handle = AddImage(Disk);
    ASSERT_NE(Handle, nullptr);
    auto Parts = Children(Handle);
    ASSERT_EQ(Parts.size(), 2u);
    UINT32 First = Parts[0].Node->PartitionNumber, Second = Parts[1].Node->PartitionNumber;
    EXPECT_EQ(First, 1u);
    EXPECT_EQ(Second, 2u);
    EXPECT_EQ(Parts[0].Node->MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    EXPECT_EQ(Parts[0].Node->SignatureType, SIGNATURE_TYPE_GUID);
    EXPECT_EQ(std::memcmp(Parts[1].Node->Signature, &U2, sizeof U2), 0);
    UINT64 Size = Parts[0].Node->PartitionSize;
    // The ending block is inclusive: 1087 - 64 + 1 = 1024.
    EXPECT_EQ(Size, 1024u);
    EXPECT_TRUE(Parts[0].System);
    EXPECT_FALSE(Parts[1].System);
    EXPECT_EQ(Parts[1].Info->Type, UINT32(PARTITION_TYPE_GPT));
    EFI_PARTITION_ENTRY Entry;
    std::memcpy(&Entry, &Parts[1].Info->Info.Gpt, sizeof Entry);
    EXPECT_EQ(Entry.StartingLBA, 2048u);
    // LastBlock is an index, not a count, so the two inclusive ends subtract without adding one:
    // 1952, for 1953 blocks.
    EXPECT_EQ(Parts[1].BlockIo->Media->LastBlock, 4000u - 2048u);
  }
}

TEST_F(PartitionTest, DisksWithoutATableHaveNoChildren) {
  // All zeros means neither the 0x55 0xAA signature nor a GPT header. The disk itself must still
  // get a handle.
  EFI_HANDLE Disk = AddImage(std::string(64 * kBlock, '\0'));
  ASSERT_NE(Disk, nullptr);
  EXPECT_TRUE(Children(Disk).empty());
}

// A FAT file system that mtools put on the partition is where the partition's block 0 says it is.
TEST_F(PartitionTest, MtoolsFixtureIsReadThroughThePartition) {
  std::string Image = BlankMbrDisk(8192);
  SetMbrEntry(Image, 0, EFI_PARTITION, 2048, 6144);
  WriteHostFile(Dir / "disk.img", Image);
  std::string Img = (Dir / "disk.img").string();
  // The @@1M offset must match the partition start: 2048 blocks of 512 bytes are 1 MiB. If
  // formatting with -F fails, the second command lets mformat choose the FAT type. The test needs
  // mtools on the host, and formatting comes before the image is added so that the firmware sees
  // the finished file system.
  ASSERT_EQ(std::system(("mformat -i '" + Img +
                         "@@1M' -v HOSTTEST -F :: 2>/dev/null || "
                         "mformat -i '" +
                         Img + "@@1M' -v HOSTTEST ::")
                            .c_str()),
            0);
  EFI_HANDLE Disk = host::AddDiskImage(Img);
  ASSERT_NE(Disk, nullptr);
  auto Parts = Children(Disk);
  ASSERT_EQ(Parts.size(), 1u);
  UINT8 Boot[kBlock];
  EFI_BLOCK_IO_PROTOCOL *B = Parts[0].BlockIo;
  ASSERT_EQ(B->ReadBlocks(B, B->Media->MediaId, 0, kBlock, Boot), EFI_SUCCESS);
  EXPECT_EQ(Boot[510], 0x55);
  EXPECT_EQ(Boot[511], 0xAA);
  EXPECT_EQ(Boot[11] | Boot[12] << 8, 512);  // bytes per sector of the FAT boot sector
  // Built with an explicit length because the sector contains zero bytes, which would end a C
  // string early.
  std::string Sector(reinterpret_cast<char *>(Boot), kBlock);
  EXPECT_NE(Sector.find("HOSTTEST"), std::string::npos);
}

// --- crafted disks: every size is checked against the disk before anything is allocated ---------------------

// Changes the GPT header at Lba and seals it with a valid CRC again.
void ResealGptHeader(std::string &Image, UINT64 Lba, const std::function<void(EFI_PARTITION_TABLE_HEADER &)> &Change) {
  EFI_PARTITION_TABLE_HEADER H;
  std::memcpy(&H, &Image[Lba * kBlock], 92);
  Change(H);
  // The old CRC has to be cleared before the sum is taken. The CRC of the entry array is left
  // alone, so it still describes the original 128 entries.
  H.Header.CRC32 = 0;
  H.Header.CRC32 = Crc32(&H, 92);
  std::memcpy(&Image[Lba * kBlock], &H, 92);
}

void Put16(std::string &Image, size_t At, UINT16 V) {
  Image[At] = char(V);
  Image[At + 1] = char(V >> 8);
}

// A FAT16 boot sector at Image[At] (jump, "FAT16", signature) with the given geometry.
void PutFatBootSector(std::string &Image, size_t At, UINT16 SectorBytes, UINT32 TotalSectors, UINT32 FatSectors) {
  Image[At] = char(0xEB), Image[At + 1] = 0x3C, Image[At + 2] = char(0x90);
  Put16(Image, At + 11, SectorBytes);
  Image[At + 13] = 1;          // sectors per cluster
  Put16(Image, At + 14, 1);    // reserved
  Image[At + 16] = 2;          // FATs
  Put16(Image, At + 17, 512);  // root entries
  Put32(Image, At + 32, TotalSectors);
  Put32(Image, At + 36, FatSectors);  // the 16-bit count (offset 22) is 0, so this one counts
  std::memcpy(&Image[At + 54], "FAT16   ", 8);
  Image[At + 510] = char(0x55), Image[At + 511] = char(0xAA);
}

const EFI_GUID kDataGuid = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
const EFI_GUID kU1 = {0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID kU2 = {0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

struct CraftedDisk {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char *Name;
  std::function<std::string()> Build;
  // Counts what Children finds after the refusal; 0 also fits an image that has no partition table
  // at all.
  size_t Partitions;    // the partitions still published
  bool FileSystem;      // a simple file system appears anywhere
  const char *Message;  // what the user is told (after "firmware: <path>")
};

class CraftedDiskTable : public PartitionTest, public ::testing::WithParamInterface<CraftedDisk> {};

TEST_P(CraftedDiskTable, IsRefusedWithAMessageNamingIt) {
  const CraftedDisk &Case = GetParam();
  ::testing::internal::CaptureStderr();
  // Only this call runs under the capture, so the message must be printed while the disk is being
  // added, not on later access.
  EFI_HANDLE Disk = AddImage(Case.Build());
  std::string Said = ::testing::internal::GetCapturedStderr();
  // Bad contents cost the disk its partitions or file system, not its own handle.
  ASSERT_NE(Disk, nullptr);
  EXPECT_EQ(Children(Disk).size(), Case.Partitions);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // A failed lookup simply means no file system exists anywhere, which is what a case with
  // FileSystem false expects.
  bool Found =
      Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS;
  if (Handles) Bs->FreePool(Handles);
  EXPECT_EQ(Found && Count > 0, Case.FileSystem);
  EXPECT_NE(Said.find("firmware: " + (Dir / "disk.img").string()), std::string::npos) << Said;
  EXPECT_NE(Said.find(Case.Message), std::string::npos) << Said;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, CraftedDiskTable,
    ::testing::Values(
        // A 1 MiB image whose boot sector claims a 16 TB file system with a 16 TB FAT.
        CraftedDisk{"FatLargerThanTheMedium",
                    [] {
                      std::string Image(2048 * kBlock, '\0');
                      // The claimed size is 0xFFFFFFFF sectors of 4096 bytes, close to 16 TiB.
                      // Each FAT is about 8 TiB, and the boot sector declares two.
                      PutFatBootSector(Image, 0, 4096, 0xFFFFFFFF, 0x7FFFFF00);
                      return Image;
                    },
                    0, false, "its FAT file system is larger than the medium; not mounted"},
        CraftedDisk{"FatTablesFillTheVolume",
                    [] {
                      std::string Image(2048 * kBlock, '\0');
                      // The total of 2048 sectors matches the 1 MiB image exactly, so only the FAT
                      // size is wrong. Two FATs of 0x10000000 sectors are 0x4000000000 bytes,
                      // whose low 32 bits are zero, so the arithmetic must be wider than that.
                      PutFatBootSector(Image, 0, 512, 2048, 0x10000000);
                      return Image;
                    },
                    0, false, "its FAT tables leave no room for data; not mounted"},
        CraftedDisk{"FatOnAPartitionLargerThanThePartition",
                    [] {
                      std::string Image = BlankMbrDisk(4096);
                      SetMbrEntry(Image, 0, 0x0E, 2048, 1024);
                      // The file system claims 2048 sectors inside a 1024-block partition. It
                      // would still fit on the disk (2048 + 2048 = 4096), so the comparison has to
                      // use the partition's size. The partition itself stays published.
                      PutFatBootSector(Image, 2048 * kBlock, 512, 2048, 8);
                      return Image;
                    },
                    1, false, "disk.img partition 1: its FAT file system is larger than the medium"},
        // 4 G entries with a valid CRC: the count alone is no real table.
        CraftedDisk{"GptWithFourGigaEntries",
                    [] {
                      std::string Image = GptDisk(4096, {{kDataGuid, kU1, 64, 1087}});
                      // Both headers are changed, here and in the next two cases; otherwise the
                      // untouched backup would supply a good table.
                      for (UINT64 Lba : {UINT64(1), UINT64(4095)})
                        ResealGptHeader(Image, Lba,
                                        [](EFI_PARTITION_TABLE_HEADER &H) { H.NumberOfPartitionEntries = 0xFFFFFFFF; });
                      return Image;
                    },
                    0, false, "its GPT claims an entry array no real table has; its partitions are not used"},
        // Two entries of 2 GiB each: the array would be 4 GiB on a 2 MiB disk.
        CraftedDisk{"GptWithHugeEntries",
                    [] {
                      std::string Image = GptDisk(4096, {{kDataGuid, kU1, 64, 1087}});
                      for (UINT64 Lba : {UINT64(1), UINT64(4095)})
                        ResealGptHeader(Image, Lba, [](EFI_PARTITION_TABLE_HEADER &H) {
                          H.NumberOfPartitionEntries = 2;
                          // The product 2 * 0x80000000 is 0x100000000, which becomes 0 in 32 bits
                          // and would then look like an array that fits.
                          H.SizeOfPartitionEntry = 0x80000000;
                        });
                      return Image;
                    },
                    0, false, "its GPT claims an entry array no real table has"},
        CraftedDisk{"GptEntryArrayBeyondTheDisk",
                    [] {
                      std::string Image = GptDisk(4096, {{kDataGuid, kU1, 64, 1087}});
                      for (UINT64 Lba : {UINT64(1), UINT64(4095)})
                        ResealGptHeader(Image, Lba,
                                        [](EFI_PARTITION_TABLE_HEADER &H) { H.PartitionEntryLBA = 0xFFFFFFFF0ull; });
                      return Image;
                    },
                    0, false, "its GPT entry array lies outside the disk"},
        // Writes through one would overwrite the other: neither is published, the third stays.
        CraftedDisk{"OverlappingMbrPartitions",
                    [] {
                      std::string Image = BlankMbrDisk(8192);
                      SetMbrEntry(Image, 0, 0x0C, 2048, 2048);
                      // The first two share blocks 3072 to 4095, while the third starts at 6144,
                      // clear of both.
                      SetMbrEntry(Image, 1, 0x0C, 3072, 2048);
                      SetMbrEntry(Image, 2, 0x0C, 6144, 1024);
                      return Image;
                    },
                    1, false, "partitions 1 and 2 overlap; neither is used"},
        CraftedDisk{"OverlappingGptPartitions",
                    [] {
                      // The two share exactly one block, 2047, because ending blocks are
                      // inclusive. An overlap test that treated the end as exclusive would miss
                      // it.
                      return GptDisk(4096, {{kDataGuid, kU1, 64, 2047}, {kDataGuid, kU2, 2047, 4000}});
                    },
                    0, false, "partitions 1 and 2 overlap; neither is used"}),
    [](const ::testing::TestParamInfo<CraftedDisk> &Info) { return std::string(Info.param.Name); });

}  // namespace

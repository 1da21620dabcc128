/*
 * Tests disk images through the block I/O and disk I/O protocols and checks the results against
 * the image file on the host. MakeDisk writes a file whose blocks each carry their own number,
 * publishes it and fetches both protocols; a test must call it before using BlockIo or DiskIo.
 * Because of that pattern, one byte read back tells which block it came from. Argument checks of
 * block transfers are driven by a table, the rest are single tests.
 */
#include "StorageTestSupport.h"

using namespace storage_test;

namespace {

class DiskTest : public StorageTest {
 protected:
  // A disk image of Blocks blocks of 512 bytes; block n is filled with the byte n.
  EFI_HANDLE MakeDisk(UINTN Blocks, const host::DiskImageOptions &Options = {}, UINTN Tail = 0) {
    std::string Data;
    // The fill byte wraps after 256 blocks; the tests here use at most 16, so each block is
    // distinct.
    for (UINTN I = 0; I < Blocks; ++I) Data.append(512, char(I));
    Data.append(Tail, 'T');
    WriteHostFile(Dir / "disk.img", Data);
    EFI_HANDLE Handle = host::AddDiskImage((Dir / "disk.img").string(), Options);
    // An ASSERT cannot be used in a function that returns a value, so callers assert on the
    // returned handle themselves.
    EXPECT_NE(Handle, nullptr);
    if (Handle) {
      EXPECT_EQ(Bs->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo), EFI_SUCCESS);
      EXPECT_EQ(Bs->HandleProtocol(Handle, &gEfiDiskIoProtocolGuid, (VOID **)&DiskIo), EFI_SUCCESS);
    }
    return Handle;
  }
  // Null until MakeDisk succeeds; the interfaces belong to the device, not to the fixture.
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
};

TEST_F(DiskTest, MediaDescribesTheImage) {
  // The file has 8 * 512 + 100 = 4196 bytes, which holds 8 whole blocks.
  ASSERT_NE(MakeDisk(8, {}, 100), nullptr);
  const EFI_BLOCK_IO_MEDIA *M = BlockIo->Media;
  EXPECT_EQ(BlockIo->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(M->BlockSize, 512u);
  EXPECT_EQ(M->LastBlock, 7u);  // the partial block at the end is not part of the device
  EXPECT_TRUE(M->MediaPresent);
  EXPECT_FALSE(M->ReadOnly);
  EXPECT_FALSE(M->WriteCaching);
  EXPECT_FALSE(M->LogicalPartition);
  EXPECT_EQ(M->LogicalBlocksPerPhysicalBlock, 1u);
}

TEST_F(DiskTest, UnusableImagesAreRefused) {
  WriteHostFile(Dir / "small.img", std::string(100, 'x'));
  EXPECT_EQ(host::AddDiskImage((Dir / "small.img").string()), nullptr);
  EXPECT_EQ(host::AddDiskImage((Dir / "missing.img").string()), nullptr);
  // Large enough for several blocks of 768 bytes, so only the block size, not a power of two, can
  // cause the refusal.
  WriteHostFile(Dir / "ok.img", std::string(4096, 'x'));
  host::DiskImageOptions Odd;
  Odd.BlockSize = 768;
  EXPECT_EQ(host::AddDiskImage((Dir / "ok.img").string(), Odd), nullptr);
}

// One transfer on a 16-block disk and the status it must give; Title names the case in failure
// messages.
struct BlockCase {
  const char *Title;
  bool Write;
  bool ReadOnlyDisk;
  UINT32 IoAlign;
  // Added to the current media ID; any value but 0 makes the ID stale.
  INT32 MediaIdDelta;
  EFI_LBA Lba;
  UINTN Size;
  UINTN Misalign;  // bytes added to an aligned buffer address
  bool NullBuffer;
  EFI_STATUS Expected;
};

class BlockChecks : public DiskTest, public ::testing::WithParamInterface<BlockCase> {};

// Runs one transfer, then looks at the file: a successful write must have landed in full, and
// after anything else the disk must be unchanged.
TEST_P(BlockChecks, ArgumentsAreCheckedBeforeAnyTransfer) {
  const BlockCase &C = GetParam();
  host::DiskImageOptions Options;
  Options.ReadOnly = C.ReadOnlyDisk;
  Options.IoAlign = C.IoAlign;
  ASSERT_NE(MakeDisk(16, Options), nullptr);
  // Aligned to 512, the largest IoAlign in the table, so Misalign alone decides the alignment. The
  // buffer is static and shared by the cases, hence the refill below.
  alignas(512) static UINT8 Buffer[8192 + 512];
  // 0xEE is no block's fill byte (0 to 15), so data that was not transferred stands out.
  std::memset(Buffer, 0xEE, sizeof Buffer);
  VOID *At = C.NullBuffer ? nullptr : Buffer + C.Misalign;
  UINT32 Id = BlockIo->Media->MediaId + C.MediaIdDelta;
  EFI_STATUS Status = C.Write ? BlockIo->WriteBlocks(BlockIo, Id, C.Lba, C.Size, At)
                              : BlockIo->ReadBlocks(BlockIo, Id, C.Lba, C.Size, At);
  EXPECT_EQ(Status, C.Expected) << C.Title;
  std::string Image = ReadHostFile(Dir / "disk.img");
  if (C.Write && Status == EFI_SUCCESS) {
    EXPECT_EQ(Image.substr(C.Lba * 512, C.Size), std::string(C.Size, char(0xEE))) << C.Title;
  } else {
    // Looks at the first byte of each block only.
    for (UINTN I = 0; I < 16; ++I) ASSERT_EQ(Image[I * 512], char(I)) << C.Title << ": disk changed";
  }
  if (!C.Write && Status == EFI_SUCCESS && C.Size) {
    // The first and last bytes prove the range: 2048 bytes from block 12 must start with 12 and
    // end with 12 + 4 - 1 = 15.
    EXPECT_EQ(Buffer[C.Misalign], UINT8(C.Lba)) << C.Title;
    EXPECT_EQ(Buffer[C.Misalign + C.Size - 1], UINT8(C.Lba + C.Size / 512 - 1)) << C.Title;
  }
}

// Blocks run from 0 to 15. Block 15 with 1024 bytes starts inside the disk but ends past it, and
// at MAX_UINT64 adding the block count would wrap to 0, so a plain end check could miss it. The
// alignment cases pair an offset that is no multiple of IoAlign (2 with 4) with one that is (4
// with 4).
const BlockCase kBlockCases[] = {
    {"read one block", false, false, 0, 0, 3, 512, 0, false, EFI_SUCCESS},
    {"read to the last block", false, false, 0, 0, 12, 2048, 0, false, EFI_SUCCESS},
    {"write two blocks", true, false, 0, 0, 5, 1024, 0, false, EFI_SUCCESS},
    {"zero bytes", false, false, 0, 0, 0, 0, 0, false, EFI_SUCCESS},
    {"partial block", false, false, 0, 0, 0, 100, 0, false, EFI_BAD_BUFFER_SIZE},
    {"partial block write", true, false, 0, 0, 0, 513, 0, false, EFI_BAD_BUFFER_SIZE},
    {"start past the end", false, false, 0, 0, 16, 512, 0, false, EFI_INVALID_PARAMETER},
    {"run past the end", false, false, 0, 0, 15, 1024, 0, false, EFI_INVALID_PARAMETER},
    {"huge LBA", true, false, 0, 0, MAX_UINT64, 512, 0, false, EFI_INVALID_PARAMETER},
    {"no buffer", false, false, 0, 0, 0, 512, 0, true, EFI_INVALID_PARAMETER},
    {"wrong media", false, false, 0, 1, 0, 512, 0, false, EFI_MEDIA_CHANGED},
    {"wrong media write", true, false, 0, -1, 0, 512, 0, false, EFI_MEDIA_CHANGED},
    {"read-only disk", true, true, 0, 0, 0, 512, 0, false, EFI_WRITE_PROTECTED},
    {"read-only disk reads", false, true, 0, 0, 1, 512, 0, false, EFI_SUCCESS},
    {"misaligned buffer", false, false, 512, 0, 0, 512, 8, false, EFI_INVALID_PARAMETER},
    {"misaligned write", true, false, 4, 0, 0, 512, 2, false, EFI_INVALID_PARAMETER},
    {"aligned enough", false, false, 4, 0, 0, 512, 4, false, EFI_SUCCESS},
    {"no alignment wanted", false, false, 0, 0, 0, 512, 3, false, EFI_SUCCESS},
};
INSTANTIATE_TEST_SUITE_P(Table, BlockChecks, ::testing::ValuesIn(kBlockCases));

TEST_F(DiskTest, DiskIoReachesAnyByteRange) {
  ASSERT_NE(MakeDisk(4), nullptr);
  UINT32 Id = BlockIo->Media->MediaId;
  char Out[600];
  // Across the boundary of blocks 0 and 1, and from an odd offset.
  ASSERT_EQ(DiskIo->ReadDisk(DiskIo, Id, 510, 4, Out), EFI_SUCCESS);
  // Bytes 510 and 511 are the end of block 0, 512 and 513 the start of block 1. The explicit
  // length is needed because the text contains zero bytes.
  EXPECT_EQ(std::string(Out, 4), std::string("\0\0\1\1", 4));
  const char Text[] = "across";
  // Covers bytes 1021 to 1026, three in block 1 and three in block 2. The check reads one byte
  // more on each side to show that the neighbours kept their values.
  ASSERT_EQ(DiskIo->WriteDisk(DiskIo, Id, 1021, 6, Text), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "disk.img").substr(1020, 8), std::string("\1across\2", 8));
  // Ends exactly at the disk's 2048 bytes; the next read starts one byte later and so passes the
  // end by one.
  ASSERT_EQ(DiskIo->ReadDisk(DiskIo, Id, 2048 - 600, 600, Out), EFI_SUCCESS);
  EXPECT_EQ(DiskIo->ReadDisk(DiskIo, Id, 2048 - 599, 600, Out), EFI_INVALID_PARAMETER);
  // Offset plus length wraps to 0 here, which must not count as being in range.
  EXPECT_EQ(DiskIo->ReadDisk(DiskIo, Id, MAX_UINT64, 1, Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DiskIo->ReadDisk(DiskIo, Id + 1, 0, 1, Out), EFI_MEDIA_CHANGED);
  // A read of no bytes at the very end is still allowed.
  EXPECT_EQ(DiskIo->ReadDisk(DiskIo, Id, 2048, 0, Out), EFI_SUCCESS);
  EXPECT_EQ(BlockIo->FlushBlocks(BlockIo), EFI_SUCCESS);
  EXPECT_EQ(BlockIo->Reset(BlockIo, FALSE), EFI_SUCCESS);
}

TEST_F(DiskTest, ReadOnlyDiskRefusesDiskIoWrites) {
  host::DiskImageOptions Options;
  Options.ReadOnly = true;
  ASSERT_NE(MakeDisk(2, Options), nullptr);
  EXPECT_TRUE(BlockIo->Media->ReadOnly);
  EXPECT_EQ(DiskIo->WriteDisk(DiskIo, BlockIo->Media->MediaId, 0, 1, "x"), EFI_WRITE_PROTECTED);
  // Block 0 is filled with zeros, so a write that got through would show as "x".
  EXPECT_EQ(ReadHostFile(Dir / "disk.img")[0], '\0');
}

TEST_F(DiskTest, LargerBlocksAndTheDevicePath) {
  host::DiskImageOptions Options;
  Options.BlockSize = 4096;
  // The 16 counts the fixture's 512-byte units, not the device's blocks.
  EFI_HANDLE Handle = MakeDisk(16, Options);  // 8 KiB: two 4 KiB blocks
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(BlockIo->Media->BlockSize, 4096u);
  EXPECT_EQ(BlockIo->Media->LastBlock, 1u);
  // The vendor node comes first in the path, so the interface pointer can be read as that node.
  host::HOST_STORAGE_DEVICE_PATH *Path = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
  EXPECT_EQ(Path->Vendor.Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Path->Vendor.Header.SubType, HW_VENDOR_DP);
  EXPECT_EQ(std::memcmp(&Path->Vendor.Guid, &host::gHostDiskDevicePathGuid, sizeof(EFI_GUID)), 0);
  // This is the only disk the test adds, so it expects the first index.
  EXPECT_EQ(Path->Index, 0u);
}

}  // namespace

// The FAT file system on disk images, against fixtures made and checked with mtools and fsck.fat.
#include "StorageTestSupport.h"

#include <cstdio>
#include <cstdlib>

using namespace storage_test;

namespace {

// One row per FAT width. Title serves both as the test name suffix, so it must be alphanumeric,
// and as the key by which ALoopingChainIsReportedOnce picks the width of a table entry.
struct FatKind {
  const char *Title;
  // MakeDisk adds one more for the gap before the partition;
  // WholeDiskWithoutPartitionsAndReadOnlyDisks uses it as the size of the whole image.
  UINT64 Megabytes;     // of the partition
  const char *Options;  // for mformat
};

// Folds stderr into the returned text and appends a marker when the status is not zero. Comparing
// the result with "" therefore demands that the command was both silent and successful.
std::string Shell(const std::string &Command) {
  std::string Out;
  FILE *P = popen((Command + " 2>&1").c_str(), "r");
  if (!P) return Out;
  char Buffer[512];
  while (size_t N = fread(Buffer, 1, sizeof Buffer, P)) Out.append(Buffer, N);
  // pclose gives the wait status, not the bare exit code: on Linux a command that exits with 1
  // leaves "<exit 256>" here.
  int Status = pclose(P);
  if (Status != 0) Out += "\n<exit " + std::to_string(Status) + ">";
  return Out;
}

// A test calls MakeDisk, fills the partition with mtools through Part, then calls MountFat and
// works through the firmware's handles. Tests that change the volume end with ExpectClean. The
// mtools steps come before mounting because they write to the image file directly.
class FatTest : public StorageTest, public ::testing::WithParamInterface<FatKind> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The mtools commands inherit this from the test process; it turns off their sanity checks of
    // the disk's parameters.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    Image = (Dir / "disk.img").string();
    // The mtools form for a file system at an offset inside an image. The 1M must match the start
    // sector in MakeDisk, 2048 * 512 bytes. The shell quotes are part of the string, so commands
    // insert it as it is.
    Part = "'" + Image + "@@1M'";
  }

  // An MBR disk with one partition of type 0xEF from 1 MiB, formatted by mformat.
  void MakeDisk() {
    // Counted in 512-byte sectors, 2048 to the MiB. The FAT12 row gives (1 + 1) * 2048 = 4096
    // sectors, of which the partition gets the last 2048.
    UINT64 Blocks = (GetParam().Megabytes + 1) * 2048;
    std::string Mbr(512, '\0');
    auto Put32 = [&](size_t At, UINT32 V) {
      for (int I = 0; I < 4; ++I) Mbr[At + I] = char(V >> (8 * I));
    };
    // The first partition entry begins at byte 446: the type is at +4, the first sector at +8 and
    // the sector count at +12, both little-endian. The old cylinder/head/sector fields stay zero.
    Mbr[446 + 4] = char(0xEF);
    Put32(446 + 8, 2048);
    Put32(446 + 12, UINT32(Blocks - 2048));
    Mbr[510] = char(0x55), Mbr[511] = char(0xAA);
    WriteHostFile(Dir / "disk.img", Mbr);
    // Growing the file fills everything after the MBR with zeros, so mformat starts from an empty
    // partition.
    fs::resize_file(Dir / "disk.img", Blocks * 512);
    ASSERT_EQ(Shell(std::string("mformat -i ") + Part + " " + GetParam().Options + " -v FIXTURE ::"), "");
  }

  // The root of the FAT file system on the disk's only partition.
  EFI_FILE_PROTOCOL *MountFat() {
    EFI_HANDLE Disk = host::AddDiskImage(Image);
    EXPECT_NE(Disk, nullptr);
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // The file system sits on a handle of its own for the partition, not on Disk, so it is looked
    // up by protocol. The count of one also means that no other volume may be mounted when this is
    // called.
    EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    EXPECT_EQ(Count, 1u);
    // The EXPECT checks above do not stop the function, so this keeps Handles[0] from being read
    // when there is no single match.
    if (Count != 1) return nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Sfs = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Handles[0], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Sfs), EFI_SUCCESS);
    Bs->FreePool(Handles);
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_EQ(Sfs->OpenVolume(Sfs, &Root), EFI_SUCCESS);
    // Puts the root among the handles that ExpectClean closes.
    Opened.push_back(Root);
    return Root;
  }

  // After the platform shut down, fsck.fat on a copy of the partition finds nothing to mend.
  void ExpectClean() {
    // Handles belong to the running platform and must be closed before Shutdown. A test that
    // closed or deleted a handle itself has to take it off the list first, or it would be closed
    // twice.
    for (EFI_FILE_PROTOCOL *H : Opened) H->Close(H);
    Opened.clear();
    host::Shutdown();
    host::Boot();
    // The table of the earlier boot ended with Shutdown, so the pointer is fetched again.
    Bs = host::SystemTable()->BootServices;
    // Skipping one block of 1 MiB leaves just the partition, as fsck.fat expects the boot sector
    // at byte 0.
    ASSERT_EQ(Shell("dd status=none bs=1M skip=1 if='" + Image + "' of='" + (Dir / "part.img").string() + "'"), "");
    std::string Out = Shell("fsck.fat -n '" + (Dir / "part.img").string() + "'");
    // fsck.fat prints a summary even when all is well, so only the exit marker is looked for, not
    // empty output.
    EXPECT_EQ(Out.find("<exit"), std::string::npos) << Out;
  }

  std::string Image, Part;
};

TEST_P(FatTest, ReadsWhatMtoolsWrote) {
  MakeDisk();
  WriteHostFile(Dir / "src.txt", "hello from mtools");
  std::string Big;
  // 18890 digits and 5000 commas make 23890 bytes, which is 47 clusters of 512 bytes. The numbers
  // differ all along the file, so a cluster read twice or out of order changes the text.
  for (int I = 0; I < 5000; ++I) Big += std::to_string(I) + ",";
  WriteHostFile(Dir / "big.bin", Big);
  ASSERT_EQ(Shell("mmd -i " + Part + " ::/Docs ::/Docs/Deeper"), "");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "src.txt").string() + "' '::/Docs/A Long Name.txt'"), "");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "big.bin").string() + "' ::/BIG.BIN"), "");
  ASSERT_EQ(Shell("mattrib -i " + Part + " +h +r ::/BIG.BIN"), "");

  EFI_FILE_PROTOCOL *Root = MountFat();
  ASSERT_NE(Root, nullptr);
  // Entries come in the order they were created. The volume label is also a record in the root
  // directory but must not be listed, and a FAT root has no "." or "..".
  EXPECT_EQ(List(Root), (std::vector<std::u16string>{u"Docs", u"BIG.BIN"}));
  EFI_FILE_PROTOCOL *F = nullptr, *D = nullptr;
  ASSERT_EQ(Open(Root, u"docs\\a long NAME.TXT", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(NameOf(F), u"A Long Name.txt");
  EXPECT_EQ(ReadAll(F), "hello from mtools");
  ASSERT_EQ(Open(Root, u"big.bin", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(F), Big);
  // The archive bit was not asked for in mattrib; mcopy sets it on the files it writes.
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute, EFI_FILE_HIDDEN | EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE);
  EXPECT_EQ(Open(Root, u"big.bin", kReadWrite, &F), EFI_ACCESS_DENIED);
  // Goes down to Deeper, back up to Docs and stays there, so the handle has to report the resolved
  // name and not the last part of the path.
  ASSERT_EQ(Open(Root, u"\\Docs\\Deeper\\..\\.", kRead, &D), EFI_SUCCESS);
  EXPECT_EQ(NameOf(D), u"Docs");
  EXPECT_EQ(List(D), (std::vector<std::u16string>{u".", u"..", u"Deeper", u"A Long Name.txt"}));
  auto Label = GetInfo(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<const CHAR16 *>(Label.data())), u"FIXTURE");
  auto Info = GetInfo(Root, gEfiFileSystemInfoGuid);
  ASSERT_FALSE(Info.empty());
  EFI_FILE_SYSTEM_INFO Fs;
  // Copies the fixed part only; the label that follows it has a variable length.
  std::memcpy(&Fs, Info.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_LE(Fs.FreeSpace, Fs.VolumeSize);
  // Leaves up to 1 MiB for boot sectors and tables: the FAT16 row must show more than 23 MiB,
  // while for FAT12 the bound is just 0.
  EXPECT_GT(Fs.VolumeSize, (GetParam().Megabytes - 1) << 20);
}

TEST_P(FatTest, ChangesAreWhatMtoolsAndFsckSee) {
  MakeDisk();
  WriteHostFile(Dir / "old.txt", "old contents");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "old.txt").string() + "' ::/old.txt"), "");
  EFI_FILE_PROTOCOL *Root = MountFat();
  ASSERT_NE(Root, nullptr);
  EFI_FILE_PROTOCOL *D = nullptr, *F = nullptr, *G = nullptr;
  ASSERT_EQ(Open(Root, u"New Folder", kCreate, &D, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  ASSERT_EQ(Open(D, u"a rather long file name.text", kCreate, &F), EFI_SUCCESS);
  std::string Data;
  // 28890 bytes, so the file spans 57 clusters.
  for (int I = 0; I < 3000; ++I) Data += "line " + std::to_string(I) + "\n";
  ASSERT_EQ(WriteText(F, Data), EFI_SUCCESS);
  // Leaves a gap of 10 bytes that were never written. They must read as zeros, which Expected
  // spells out.
  ASSERT_EQ(F->SetPosition(F, Data.size() + 10), EFI_SUCCESS);
  ASSERT_EQ(WriteText(F, "END"), EFI_SUCCESS);
  std::string Expected = Data + std::string(10, '\0') + "END";
  // Many entries make the directory grow past its first cluster.
  for (int I = 0; I < 40; ++I) {
    // The names run from A to Z and then from A2 to N2. Each has 14 or 15 characters and needs two
    // long-name records besides the short one: 40 * 3 * 32 = 3840 bytes, more than seven clusters.
    ASSERT_EQ(
        Open(D, u"entry number " + std::u16string(1, char16_t(u'A' + I % 26)) + (I >= 26 ? u"2" : u""), kCreate, &G),
        EFI_SUCCESS);
  }
  EXPECT_EQ(List(D).size(), 2u + 1u + 40u);
  // Rename and move the old file, and delete one of the new ones.
  ASSERT_EQ(Open(Root, u"OLD.TXT", kReadWrite, &G), EFI_SUCCESS);
  auto Info = FileInfo(G);
  std::u16string NewName = u"\\New Folder\\Renamed Old.txt";
  // SetInfo takes the whole record, so the old fixed part is copied to keep size, times and
  // attributes, and only the name is new. The 27 characters of this name and the terminator need
  // 56 bytes.
  std::vector<UINT8> Set(SIZE_OF_EFI_FILE_INFO + (NewName.size() + 1) * 2);
  std::memcpy(Set.data(), Info.data(), SIZE_OF_EFI_FILE_INFO);
  auto *S = reinterpret_cast<EFI_FILE_INFO *>(Set.data());
  // The copied Size still describes the record with the old, shorter name.
  S->Size = Set.size();
  std::memcpy(S->FileName, NewName.c_str(), (NewName.size() + 1) * 2);
  ASSERT_EQ(G->SetInfo(G, &gEfiFileInfoGuid, Set.size(), Set.data()), EFI_SUCCESS);
  EXPECT_EQ(NameOf(G), u"Renamed Old.txt");
  EFI_FILE_PROTOCOL *Victim = nullptr;
  ASSERT_EQ(Open(D, u"entry number C", kReadWrite, &Victim), EFI_SUCCESS);
  // Delete ends the handle whatever it returns, so it must leave the Opened list or it would be
  // closed again later.
  Forget(Victim);
  EXPECT_EQ(Victim->Delete(Victim), EFI_SUCCESS);
  // A directory moved into another keeps its contents and its ".." follows (fsck checks it below).
  EFI_FILE_PROTOCOL *Mover = nullptr, *Inside = nullptr;
  ASSERT_EQ(Open(Root, u"Mover", kCreate, &Mover, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  ASSERT_EQ(Open(Mover, u"kept.txt", kCreate, &Inside), EFI_SUCCESS);
  ASSERT_EQ(WriteText(Inside, "kept"), EFI_SUCCESS);
  auto MoverInfo = FileInfo(Mover);
  // Without a leading backslash the target is taken from the directory that holds Mover, here the
  // root.
  std::u16string MoverName = u"New Folder\\Moved Dir";
  std::vector<UINT8> MoveSet(SIZE_OF_EFI_FILE_INFO + (MoverName.size() + 1) * 2);
  std::memcpy(MoveSet.data(), MoverInfo.data(), SIZE_OF_EFI_FILE_INFO);
  auto *M = reinterpret_cast<EFI_FILE_INFO *>(MoveSet.data());
  M->Size = MoveSet.size();
  std::memcpy(M->FileName, MoverName.c_str(), (MoverName.size() + 1) * 2);
  ASSERT_EQ(Mover->SetInfo(Mover, &gEfiFileInfoGuid, MoveSet.size(), MoveSet.data()), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Up = nullptr;
  // On disk ".." stores the first cluster of the parent, and 0 stands for the root. The move
  // therefore has to rewrite that record inside the moved directory.
  ASSERT_EQ(Open(Mover, u"..", kRead, &Up), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Up), u"New Folder");
  // Into itself is refused.
  std::u16string Loop = u"\\New Folder\\Moved Dir\\Sub";
  // Opened again for writing, so that the refusal below comes from the target and not from a
  // read-only handle.
  ASSERT_EQ(Open(Root, u"New Folder", kReadWrite, &Up), EFI_SUCCESS);
  auto UpInfo = FileInfo(Up);
  std::vector<UINT8> LoopSet(SIZE_OF_EFI_FILE_INFO + (Loop.size() + 1) * 2);
  std::memcpy(LoopSet.data(), UpInfo.data(), SIZE_OF_EFI_FILE_INFO);
  auto *L = reinterpret_cast<EFI_FILE_INFO *>(LoopSet.data());
  L->Size = LoopSet.size();
  std::memcpy(L->FileName, Loop.c_str(), (Loop.size() + 1) * 2);
  EXPECT_EQ(Up->SetInfo(Up, &gEfiFileInfoGuid, LoopSet.size(), LoopSet.data()), EFI_ACCESS_DENIED);
  EFI_FILE_PROTOCOL *Busy = nullptr;
  ASSERT_EQ(Open(Root, u"new folder", kReadWrite, &Busy), EFI_SUCCESS);
  Forget(Busy);
  EXPECT_EQ(Busy->Delete(Busy), EFI_WARN_DELETE_FAILURE);  // not empty
  const char16_t Label[] = u"RELABELLED";
  // sizeof counts the terminator too: 11 characters, 22 bytes.
  ASSERT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof Label, Label), EFI_SUCCESS);
  // mtools reads the image file while the platform is still up, so the handles are closed first.
  // ExpectClean then finds an empty list.
  for (EFI_FILE_PROTOCOL *H : Opened) H->Close(H);
  Opened.clear();

  std::string Listing = Shell("mdir -i " + Part + " -b -/ ::");
  EXPECT_NE(Listing.find("::/New Folder/a rather long file name.text"), std::string::npos) << Listing;
  EXPECT_NE(Listing.find("::/New Folder/Renamed Old.txt"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("::/old.txt"), std::string::npos) << Listing;
  // The line end matters: "entry number C2" still exists and would match without it.
  EXPECT_EQ(Listing.find("entry number C\n"), std::string::npos) << Listing;
  EXPECT_NE(Listing.find("entry number D"), std::string::npos) << Listing;
  // Shell appends by byte count, so the ten zero bytes in the middle of the file survive the
  // comparison.
  EXPECT_EQ(Shell("mtype -i " + Part + " '::/New Folder/a rather long file name.text'"), Expected);
  EXPECT_EQ(Shell("mtype -i " + Part + " '::/New Folder/Renamed Old.txt'"), "old contents");
  EXPECT_EQ(Shell("mtype -i " + Part + " '::/New Folder/Moved Dir/kept.txt'"), "kept");
  EXPECT_NE(Shell("mlabel -i " + Part + " -s ::").find("RELABELLED"), std::string::npos);
  ExpectClean();
}

TEST_P(FatTest, SizesAttributesAndOpenHandlesOfDeletedFiles) {
  MakeDisk();
  EFI_FILE_PROTOCOL *Root = MountFat();
  ASSERT_NE(Root, nullptr);
  EFI_FILE_PROTOCOL *F = nullptr, *Reader = nullptr;
  ASSERT_EQ(Open(Root, u"data.bin", kCreate, &F, EFI_FILE_SYSTEM), EFI_SUCCESS);
  ASSERT_EQ(WriteText(F, std::string(20000, 'x')), EFI_SUCCESS);
  auto Info = FileInfo(F);
  // Points into Info, which is sent again by the later SetInfo calls. Each of them carries the
  // edits made before it, along with the unchanged name.
  auto *I = reinterpret_cast<EFI_FILE_INFO *>(Info.data());
  // From 20000 bytes to 100 means from 40 clusters to one; ExpectClean at the end would show a
  // chain that was cut wrongly.
  I->FileSize = 100;
  I->Attribute = EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE;
  // FAT stores modification times in steps of two seconds, so the second has to be even to come
  // back unchanged.
  I->ModificationTime = {2024, 2, 29, 12, 30, 44, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  ASSERT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Info.size(), Info.data()), EFI_SUCCESS);
  auto After = FileInfo(F);
  EXPECT_EQ(AsInfo(After)->FileSize, 100u);
  // The system bit given at creation is gone: SetInfo replaces the attributes and does not add to
  // them.
  EXPECT_EQ(AsInfo(After)->Attribute, EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE);
  EXPECT_EQ(AsInfo(After)->ModificationTime.Year, 2024);
  EXPECT_EQ(AsInfo(After)->ModificationTime.Day, 29);
  EXPECT_EQ(AsInfo(After)->ModificationTime.Second, 44);
  I->FileSize = 300;  // grows with zeros
  ASSERT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Info.size(), Info.data()), EFI_SUCCESS);
  ASSERT_EQ(F->SetPosition(F, 0), EFI_SUCCESS);
  // Both sizes lie in the first 512-byte cluster, where bytes 100 to 299 once held 'x'. Growing
  // has to clear them, or the old data would show again.
  EXPECT_EQ(ReadAll(F), std::string(100, 'x') + std::string(200, '\0'));
  // Takes read-only off again before the delete; the record still says 300 bytes, so the size
  // stays.
  I->Attribute = EFI_FILE_ARCHIVE;
  ASSERT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Info.size(), Info.data()), EFI_SUCCESS);

  // A second handle shares the file; deleting through the first leaves its data readable until it closes.
  ASSERT_EQ(Open(Root, u"DATA.BIN", kRead, &Reader), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(Reader))->FileSize, 300u);
  Forget(F);
  ASSERT_EQ(F->Delete(F), EFI_SUCCESS);
  // The name disappears at once, even while Reader still holds the file.
  EXPECT_EQ(Open(Root, u"data.bin", kRead, &F), EFI_NOT_FOUND);
  EXPECT_EQ(ReadAll(Reader).size(), 300u);
  Forget(Reader);
  // The last handle of the deleted file has to go before Shutdown; clusters left allocated without
  // a directory entry would be reported by fsck.fat.
  Reader->Close(Reader);
  EXPECT_EQ(List(Root), std::vector<std::u16string>{});
  ExpectClean();
}

TEST_P(FatTest, FullVolumeRefusesGrowthAndStaysConsistent) {
  MakeDisk();
  EFI_FILE_PROTOCOL *Root = MountFat();
  ASSERT_NE(Root, nullptr);
  auto Info = GetInfo(Root, gEfiFileSystemInfoGuid);
  EFI_FILE_SYSTEM_INFO Fs;
  std::memcpy(&Fs, Info.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"filler.bin", kCreate, &F), EFI_SUCCESS);
  std::string Chunk(Fs.FreeSpace / 2, 'f');
  ASSERT_EQ(WriteText(F, Chunk), EFI_SUCCESS);
  // About half of this is still free after the first write, so the request cannot fit.
  UINTN Size = Fs.FreeSpace;  // more than is left
  std::string TooMuch(Size, 'g');
  EXPECT_EQ(F->Write(F, &Size, TooMuch.data()), EFI_VOLUME_FULL);
  // Nothing is written in part: the size comes back as 0 and the file keeps its length. A host
  // volume with a space limit instead writes what fits.
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(AsInfo(FileInfo(F))->FileSize, Chunk.size());
  ExpectClean();
}

TEST_P(FatTest, WholeDiskWithoutPartitionsAndReadOnlyDisks) {
  WriteHostFile(Dir / "disk.img", "");
  fs::resize_file(Dir / "disk.img", GetParam().Megabytes << 20);
  // No "@@" offset here: the boot sector is the first sector of the image. The formatting has to
  // come before the image is added read-only.
  ASSERT_EQ(Shell("mformat -i '" + Image + "' " + GetParam().Options + " -v WHOLE ::"), "");
  host::DiskImageOptions Options;
  Options.ReadOnly = true;
  EFI_HANDLE Disk = host::AddDiskImage(Image, Options);
  ASSERT_NE(Disk, nullptr);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Sfs = nullptr;
  // Without a partition table the file system is on the disk's own handle, unlike in MountFat.
  ASSERT_EQ(Bs->HandleProtocol(Disk, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Sfs), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Root = nullptr, *F = nullptr;
  ASSERT_EQ(Sfs->OpenVolume(Sfs, &Root), EFI_SUCCESS);
  Opened.push_back(Root);
  // The buffer returned by GetInfo lives until the end of this statement, long enough for the
  // string to copy the label out.
  EXPECT_EQ(std::u16string(reinterpret_cast<const CHAR16 *>(GetInfo(Root, gEfiFileSystemVolumeLabelInfoIdGuid).data())),
            u"WHOLE");
  EXPECT_EQ(Open(Root, u"x.txt", kCreate, &F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(Root, u"", 0, &F), EFI_INVALID_PARAMETER);
  const char16_t Label[] = u"NEW";
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof Label, Label), EFI_WRITE_PROTECTED);
}

// The same path forms as on a host volume.
TEST_P(FatTest, PathResolution) {
  MakeDisk();
  WriteHostFile(Dir / "deep.txt", "deep");
  // This tree and top.txt are what kPathCases refers to; HostVolumeTest.cpp builds the same one in
  // a host directory.
  ASSERT_EQ(Shell("mmd -i " + Part + " ::/Dir ::/Dir/Sub"), "");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "deep.txt").string() + "' ::/Dir/Sub/File.TXT"), "");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "deep.txt").string() + "' ::/top.txt"), "");
  EFI_FILE_PROTOCOL *Root = MountFat();
  ASSERT_NE(Root, nullptr);
  for (const PathCase &C : kPathCases) {
    EFI_FILE_PROTOCOL *Start = Root, *F = nullptr;
    // An empty Start means the root itself.
    if (*C.Start) ASSERT_EQ(Open(Root, C.Start, kRead, &Start), EFI_SUCCESS) << C.Title;
    ASSERT_EQ(Open(Start, C.Name, kRead, &F), C.Expected) << C.Title;
    if (C.Expected == EFI_SUCCESS) EXPECT_EQ(NameOf(F), C.ShownName) << C.Title;
  }
}

// Disk images come from outside: damaged tables and directories give errors or odd listings, never a crash or
// a hang (the sanitizers watch the reads).
TEST_P(FatTest, DamagedVolumesAreSurvived) {
  MakeDisk();
  WriteHostFile(Dir / "f.txt", std::string(3000, 'f'));
  ASSERT_EQ(Shell("mmd -i " + Part + " ::/A ::/A/B"), "");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "f.txt").string() + "' ::/A/B/f.txt"), "");
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "f.txt").string() + "' ::/top.txt"), "");
  // Only the start of the partition (boot sector, tables, first directories) is damaged and rewritten.
  std::string Pristine = ReadHostFile(Dir / "disk.img").substr(0, (1 << 20) + 96 * 1024);
  // A fixed seed makes the damage the same in every run, so a failing round can be repeated.
  UINT32 Seed = 12345;
  auto Next = [&] { return Seed = Seed * 1103515245 + 12345; };
  for (int Round = 0; Round < 60; ++Round) {
    // Each round begins with the undamaged bytes, so damage in this region does not pile up.
    std::string Damaged = Pristine;
    // The offsets begin at 1 MiB, so the MBR stays whole and the partition is still found. The
    // shifts drop the low bits of the generator, which repeat after short periods.
    for (int Flip = 0; Flip < 40; ++Flip) Damaged[(1 << 20) + (Next() >> 8) % (96 * 1024)] = char(Next() >> 16);
    // Opening for both input and output overwrites the start and keeps the rest of the image;
    // output alone would truncate it. The temporary stream is closed at the end of the statement.
    std::fstream(Dir / "disk.img", std::ios::in | std::ios::out | std::ios::binary)
        .write(Damaged.data(), Damaged.size());
    host::Shutdown();
    host::Boot();
    Bs = host::SystemTable()->BootServices;
    // Cleared without closing, as handles from before the Shutdown can no longer be called.
    Opened.clear();
    EFI_HANDLE Disk = host::AddDiskImage(Image);
    ASSERT_NE(Disk, nullptr);
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
      continue;  // no longer recognised as FAT
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Sfs = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Handles[0], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Sfs), EFI_SUCCESS);
    Bs->FreePool(Handles);
    EFI_FILE_PROTOCOL *Root = nullptr;
    // Once the volume is recognised, opening its root must work, whatever the damaged tables hold.
    ASSERT_EQ(Sfs->OpenVolume(Sfs, &Root), EFI_SUCCESS);
    // Walk two levels, reading every file and writing one byte to it.
    std::vector<std::pair<EFI_FILE_PROTOCOL *, int>> Work = {{Root, 0}};
    while (!Work.empty()) {
      auto [D, Depth] = Work.back();
      Work.pop_back();
      // The bound ends the listing of a directory whose damaged chain keeps yielding entries.
      for (int Entries = 0; Entries < 64; ++Entries) {
        // The record starts with 64-bit fields and needs the alignment. A name of 255 characters
        // takes 80 + 512 = 592 bytes, so it fits.
        alignas(8) UINT8 Buffer[1024];
        UINTN Size = sizeof Buffer;
        if (D->Read(D, &Size, Buffer) != EFI_SUCCESS || Size == 0) break;
        std::u16string Name = reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileName;
        // Following ".." would climb back up and walk the same directories again.
        if (Name == u"." || Name == u"..") continue;
        EFI_FILE_PROTOCOL *F = nullptr;
        // Damage can set the read-only bit, which refuses the first open; the file is then still
        // read through the second.
        if (D->Open(D, &F, Name.c_str(), kReadWrite, 0) != EFI_SUCCESS &&
            D->Open(D, &F, Name.c_str(), kRead, 0) != EFI_SUCCESS)
          continue;
        if (reinterpret_cast<EFI_FILE_INFO *>(Buffer)->Attribute & EFI_FILE_DIRECTORY) {
          if (Depth < 2) {
            // The handle passes to Work and is closed after its own listing, so this path skips
            // the Close below. The depth limit also ends a walk through directories that contain
            // themselves.
            Work.push_back({F, Depth + 1});
            continue;
          }
        } else {
          char Data[4096];
          UINTN Got = sizeof Data;
          // The statuses are ignored on purpose, since with damaged tables an error is as good as
          // success here.
          F->Read(F, &Got, Data);
          UINTN One = 1;
          F->SetPosition(F, 10);
          F->Write(F, &One, "w");
        }
        F->Close(F);
      }
      D->Close(D);
    }
  }
}

// A cluster chain that loops back on itself is stepped over, and the user is told once that the volume is
// damaged, naming it.
TEST_P(FatTest, ALoopingChainIsReportedOnce) {
  MakeDisk();
  // Six clusters of 512 bytes, so reading the file has to follow the link out of the first one.
  WriteHostFile(Dir / "f.txt", std::string(3000, 'f'));
  ASSERT_EQ(Shell("mcopy -i " + Part + " '" + (Dir / "f.txt").string() + "' ::/TOP.TXT"), "");
  std::string Disk = ReadHostFile(Dir / "disk.img");
  const size_t Start = 1 << 20;
  // The bytes go through UINT8 because a signed char of 0x80 or more would spread its sign into
  // the upper bits.
  auto Le16 = [&](size_t At) { return UINT32(UINT8(Disk[At])) | UINT32(UINT8(Disk[At + 1])) << 8; };
  // Bytes 14 and 15 of the boot sector hold the number of reserved sectors; the first table comes
  // right after them.
  size_t Fat = Start + Le16(Start + 14) * 512;
  // Directory records store the short name padded with blanks to 8 + 3 characters, without the
  // dot.
  size_t Entry = Disk.find("TOP     TXT", Start);
  ASSERT_NE(Entry, std::string::npos);
  // The low half of the first cluster is at byte 26 of the record, the high half at byte 20.
  UINT32 First = Le16(Entry + 26) | Le16(Entry + 20) << 16;
  std::string Kind = GetParam().Title;
  // The first cluster's link points back at itself.
  if (Kind == "FAT12") {
    // FAT12 packs two entries into three bytes, so entry N starts at byte N + N / 2: cluster 2 at
    // byte 3, cluster 3 at byte 4.
    size_t At = Fat + First + First / 2;
    UINT32 Pair = Le16(At);
    // An odd cluster uses the upper 12 bits of the pair and an even one the lower 12; the other
    // four bits belong to the neighbour and are kept. For cluster 3 the pair becomes 0x003n, with
    // n the old low digit.
    Pair = (First & 1) ? (Pair & 0x000F) | (First << 4) : (Pair & 0xF000) | First;
    Disk[At] = char(Pair), Disk[At + 1] = char(Pair >> 8);
  } else {
    size_t Width = Kind == "FAT16" ? 2 : 4;
    // Entries are whole little-endian numbers here: on FAT16 cluster 5 gets the bytes 05 00 at
    // offset 10 of the table.
    for (size_t I = 0; I < Width; ++I) Disk[Fat + First * Width + I] = char(First >> (8 * I));
  }
  WriteHostFile(Dir / "disk.img", Disk);
  ::testing::internal::CaptureStderr();
  // stderr is already captured, so a message given while mounting would count as well as one given
  // while reading.
  EFI_FILE_PROTOCOL *Root = MountFat();
  ASSERT_NE(Root, nullptr);
  // Both reads must fail, but only the first may produce the message.
  for (int Round = 0; Round < 2; ++Round) {
    EFI_FILE_PROTOCOL *F = nullptr;
    ASSERT_EQ(Root->Open(Root, &F, u"TOP.TXT", kRead, 0), EFI_SUCCESS);
    char Data[4096];
    UINTN Got = sizeof Data;
    // The file claims more than its chain holds: never the first cluster read over and over.
    EXPECT_TRUE(EFI_ERROR(F->Read(F, &Got, Data)));
    F->Close(F);
  }
  std::string Said = ::testing::internal::GetCapturedStderr();
  const std::string Message = "firmware: " + Image + " partition 1: FAT damaged (a cluster chain loops)";
  EXPECT_NE(Said.find(Message), std::string::npos) << Said;
  // The first and the last match are the same place, so the message appears exactly once.
  EXPECT_EQ(Said.find(Message), Said.rfind(Message)) << Said;
}

// The cluster count decides the kind of FAT: below 4085 is FAT12, below 65525 is FAT16. With
// clusters of one 512-byte sector, 1 MiB gives at most 2048 and 24 MiB at most 49152, while 40 MiB
// gives about 80000. Changing a size or "-c 1" can turn a row into another kind.
INSTANTIATE_TEST_SUITE_P(Kinds, FatTest,
                         ::testing::Values(FatKind{"FAT12", 1, "-c 1"}, FatKind{"FAT16", 24, "-c 1"},
                                           FatKind{"FAT32", 40, "-F -c 1"}),
                         [](const auto &Info) { return std::string(Info.param.Title); });

}  // namespace

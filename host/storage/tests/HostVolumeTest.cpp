/*
 * Drives a volume backed by a host directory through the UEFI file protocol and compares the
 * results with what the host's own file calls see in that directory. A typical test seeds Dir with
 * host files, mounts it with MountRoot, works through handles from Open and then checks both
 * sides. Handles that a test deletes itself are taken off the shared Opened list with Forget, as
 * Delete ends a handle even when it only warns. SetInfoWith builds the records for renames,
 * resizes and changes of times or attributes. The restart test closes its handles, shuts down and
 * boots, and must then fetch Bs again before it mounts.
 */
#include "StorageTestSupport.h"

#include "uefi/Protocol/LoadedImage.h"

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

using namespace storage_test;

namespace {

// --- paths and names -----------------------------------------------------------------------------------------

class PathResolution : public StorageTest, public ::testing::WithParamInterface<PathCase> {};

// The cases are shared with the FAT tests, so both kinds of volume must resolve paths alike. The
// two files made here are the tree that the table expects.
TEST_P(PathResolution, OpensTheRightEntry) {
  const PathCase &C = GetParam();
  WriteHostFile(Dir / "Dir/Sub/File.TXT", "deep");
  WriteHostFile(Dir / "top.txt", "top");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *Start = Root;
  // An empty Start means the root; otherwise the name under test is resolved from that directory.
  if (*C.Start) ASSERT_EQ(Open(Root, C.Start, kRead, &Start), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Start, C.Name, kRead, &F), C.Expected) << C.Title;
  if (C.Expected == EFI_SUCCESS) EXPECT_EQ(NameOf(F), C.ShownName) << C.Title;
}

INSTANTIATE_TEST_SUITE_P(Table, PathResolution, ::testing::ValuesIn(kPathCases));

TEST_F(StorageTest, NamesAreCaseInsensitiveButKeepTheirCase) {
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"MixedCase.Txt", kCreate, &F), EFI_SUCCESS);
  ASSERT_EQ(WriteText(F, "one"), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Again = nullptr;
  // Creating a name that exists in another case opens the existing file. Its contents and its
  // first spelling show that no second file was made.
  ASSERT_EQ(Open(Root, u"MIXEDCASE.TXT", kCreate, &Again), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Again), "one");
  EXPECT_EQ(NameOf(Again), u"MixedCase.Txt");
  // On a host whose names are case-sensitive the two spellings would be two files, so both are
  // checked.
  EXPECT_TRUE(fs::exists(Dir / "MixedCase.Txt"));
  EXPECT_FALSE(fs::exists(Dir / "MIXEDCASE.TXT"));
  // Non-ASCII names are UTF-8 on the host and fold as well.
  ASSERT_EQ(Open(Root, u"Ärger.txt", kCreate, &F), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Dir / u8"Ärger.txt"));
  ASSERT_EQ(Open(Root, u"äRGER.TXT", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(NameOf(F), u"Ärger.txt");
}

// --- open modes and attributes -------------------------------------------------------------------------------

struct ModeCase {
  // The raw bits go to Open unchanged, including combinations that the protocol does not allow.
  UINT64 Mode;
  UINT64 Attributes;
  EFI_STATUS Expected;
};

class OpenModes : public StorageTest, public ::testing::WithParamInterface<ModeCase> {};

// The file exists in every case, so a refusal comes from the mode or the attributes and not from a
// missing name. The two bad attribute rows also show that attributes are checked even when there
// is nothing to create.
TEST_P(OpenModes, OnlyTheThreeModesAreAccepted) {
  WriteHostFile(Dir / "a.txt", "x");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(Root, u"a.txt", GetParam().Mode, &F, GetParam().Attributes), GetParam().Expected);
}

// Writing needs reading, and creating needs both, which leaves three valid combinations. The last
// three rows add an unknown mode bit, the reserved attribute bit and an attribute bit outside the
// defined ones.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenModes,
    ::testing::Values(ModeCase{kRead, 0, EFI_SUCCESS}, ModeCase{kReadWrite, 0, EFI_SUCCESS},
                      ModeCase{kCreate, 0, EFI_SUCCESS}, ModeCase{0, 0, EFI_INVALID_PARAMETER},
                      ModeCase{EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
                      ModeCase{EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
                      ModeCase{EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
                      ModeCase{kReadWrite | 0x100, 0, EFI_INVALID_PARAMETER},
                      ModeCase{kCreate, EFI_FILE_RESERVED, EFI_INVALID_PARAMETER},
                      ModeCase{kCreate, 0x1000, EFI_INVALID_PARAMETER}));

TEST_F(StorageTest, CreateMakesFilesAndDirectoriesWithTheirAttributes) {
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *D = nullptr, *F = nullptr;
  ASSERT_EQ(Open(Root, u"NewDir", kCreate, &D, EFI_FILE_DIRECTORY | EFI_FILE_HIDDEN), EFI_SUCCESS);
  EXPECT_TRUE(fs::is_directory(Dir / "NewDir"));
  EXPECT_EQ(AsInfo(FileInfo(D))->Attribute, EFI_FILE_DIRECTORY | EFI_FILE_HIDDEN);
  ASSERT_EQ(Open(D, u"ro.txt", kCreate, &F, EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE), EFI_SUCCESS);
  // The creating handle may still write a file it made read-only.
  EXPECT_EQ(WriteText(F, "data"), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute, EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE);
  EFI_FILE_PROTOCOL *Again = nullptr;
  // The attribute counts for later opens. Asking to create does not get around it, as the file
  // already exists and would be opened for writing.
  EXPECT_EQ(Open(D, u"RO.TXT", kReadWrite, &Again), EFI_ACCESS_DENIED);
  EXPECT_EQ(Open(D, u"RO.TXT", kCreate, &Again), EFI_ACCESS_DENIED);
  EXPECT_EQ(Open(D, u"RO.TXT", kRead, &Again), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Again), "data");
  // Missing parents are not made, and names FAT cannot hold are refused.
  EXPECT_EQ(Open(Root, u"none\\x.txt", kCreate, &F), EFI_NOT_FOUND);
  EXPECT_EQ(Open(Root, u"a*b.txt", kCreate, &F), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Open(Root, u"a:b", kCreate, &F), EFI_INVALID_PARAMETER);
  // This is the name under which the volume keeps its attribute store in the host directory, so
  // firmware may not open or make a file with it.
  EXPECT_EQ(Open(Root, u".fatattrs", kCreate, &F), EFI_ACCESS_DENIED);
}

TEST_F(StorageTest, ReadOnlyFileOnTheHostRefusesWriteOpens) {
  WriteHostFile(Dir / "locked.txt", "keep");
  // The permissions go after the contents are written. A host file without write permission has to
  // show up as read-only without any stored attribute.
  fs::permissions(Dir / "locked.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(Root, u"locked.txt", kReadWrite, &F), EFI_ACCESS_DENIED);
  ASSERT_EQ(Open(Root, u"locked.txt", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute & EFI_FILE_READ_ONLY, EFI_FILE_READ_ONLY);
  EXPECT_EQ(WriteText(F, "x"), EFI_ACCESS_DENIED);
  // Flush counts as a write, so a handle opened for reading is refused here too.
  EXPECT_EQ(F->Flush(F), EFI_ACCESS_DENIED);
  EXPECT_EQ(ReadHostFile(Dir / "locked.txt"), "keep");
}

TEST_F(StorageTest, ReadOnlyVolumeIsWriteProtected) {
  WriteHostFile(Dir / "a.txt", "x");
  host::HostVolumeOptions Options;
  Options.ReadOnly = true;
  EFI_FILE_PROTOCOL *Root = MountRoot(Options);
  EFI_FILE_PROTOCOL *F = nullptr;
  // A protected volume answers with another status than a read-only file, for which a write open
  // gives EFI_ACCESS_DENIED.
  EXPECT_EQ(Open(Root, u"a.txt", kReadWrite, &F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(Root, u"new.txt", kCreate, &F), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Open(Root, u"a.txt", kRead, &F), EFI_SUCCESS);
  auto Info = FileInfo(F);
  // The record is sent back unchanged, so it is the volume that refuses and not a value in it.
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Info.size(), Info.data()), EFI_WRITE_PROTECTED);
  auto Fs = GetInfo(Root, gEfiFileSystemInfoGuid);
  ASSERT_FALSE(Fs.empty());
  EXPECT_TRUE(reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(Fs.data())->ReadOnly);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
  // Delete has closed the handle although it deleted nothing, so it may not stay in the list.
  Forget(F);
  EXPECT_TRUE(fs::exists(Dir / "a.txt"));
}

TEST_F(StorageTest, SpaceLimitCutsWritesShortAndReportsWhatIsLeft) {
  WriteHostFile(Dir / "old.bin", std::string(600, 'o'));
  host::HostVolumeOptions Options;
  // The limit covers what the directory already holds: 1000 - 600 leaves 400 bytes.
  Options.SpaceLimit = 1000;
  EFI_FILE_PROTOCOL *Root = MountRoot(Options);
  auto Space = [&] {
    auto Fs = GetInfo(Root, gEfiFileSystemInfoGuid);
    // A failed query gives the largest number, which matches none of the values expected below.
    return Fs.empty() ? ~0ULL : reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(Fs.data())->FreeSpace;
  };
  EXPECT_EQ(Space(), 400u);
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"new.bin", kCreate, &F), EFI_SUCCESS);
  std::string Data(500, 'n');
  UINTN Size = Data.size();
  // 500 bytes are asked for and 400 fit. The call writes those, puts the count in Size and still
  // reports the volume as full.
  EXPECT_EQ(F->Write(F, &Size, Data.data()), EFI_VOLUME_FULL);
  EXPECT_EQ(Size, 400u);
  EXPECT_EQ(Space(), 0u);
  // Rewriting bytes that exist needs no room; growing does.
  ASSERT_EQ(F->SetPosition(F, 0), EFI_SUCCESS);
  Size = 100;
  EXPECT_EQ(F->Write(F, &Size, Data.data()), EFI_SUCCESS);
  Size = 1;
  // Position 400 is the end of the file, so even one byte would make it grow.
  ASSERT_EQ(F->SetPosition(F, 400), EFI_SUCCESS);
  EXPECT_EQ(F->Write(F, &Size, Data.data()), EFI_VOLUME_FULL);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(ReadHostFile(Dir / "new.bin").size(), 400u);
  // Deleting a file gives its room back.
  fs::remove(Dir / "old.bin");
  // The file was removed behind the firmware's back, so the free space has to follow the
  // directory's present contents: 1000 - 400 = 600.
  EXPECT_EQ(Space(), 600u);
}

// --- directories ---------------------------------------------------------------------------------------------

// A host name outside the basic plane reaches the firmware as its surrogate pair, and a name made with a
// pair through the firmware is the same character on the host: nothing is dropped either way.
TEST_F(StorageTest, NamesOutsideTheBasicPlaneKeepEveryCharacter) {
  // The literal is split because the 'b' after \x80 would otherwise be read as another hex digit.
  // The four bytes are the UTF-8 form of U+1F600.
  WriteHostFile(Dir / ("a\xF0\x9F\x98\x80"
                       "b.txt"),
                "smile");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  // In UTF-16 this character is the pair D83D DE00, which takes two CHAR16 units.
  const std::u16string Smile = u"a\U0001F600b.txt";
  ASSERT_EQ(Smile.size(), 8u);  // a, the pair, b, ".txt"
  EXPECT_EQ(List(Root), (std::vector<std::u16string>{Smile}));
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, Smile.c_str(), kRead, &F), EFI_SUCCESS);
  char Data[8];
  UINTN Size = sizeof Data;
  ASSERT_EQ(F->Read(F, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(std::string(Data, Size), "smile");
  EFI_FILE_PROTOCOL *Made = nullptr;
  ASSERT_EQ(Open(Root, u"\U0001D11E.txt", kCreate, &Made), EFI_SUCCESS);
  // The same character, U+1D11E, in UTF-8. The dot is no hex digit, so this literal needs no
  // split.
  EXPECT_TRUE(fs::exists(Dir / "\xF0\x9D\x84\x9E.txt"));
  // Half a pair is no name.
  EFI_FILE_PROTOCOL *Half = nullptr;
  // D83D opens a pair but a dot follows it, so the name has no UTF-8 form. An array is used
  // because a string literal cannot spell half a pair.
  const CHAR16 Lone[] = {u'x', 0xD83D, u'.', u't', 0};
  // Only success is ruled out; the test leaves open which error is given.
  EXPECT_NE(Open(Root, Lone, kCreate, &Half), EFI_SUCCESS);
}

TEST_F(StorageTest, DirectoryListingsFollowFatRules) {
  // Made in another order than the one in which the listing has to show them.
  WriteHostFile(Dir / "b.txt", "bb");
  WriteHostFile(Dir / "A.txt", "a");
  WriteHostFile(Dir / "sub/inner.bin", "123");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"b.txt", kReadWrite, &F), EFI_SUCCESS);
  auto Info = FileInfo(F);
  auto *Editable = reinterpret_cast<EFI_FILE_INFO *>(Info.data());
  Editable->Attribute |= EFI_FILE_HIDDEN;  // makes the attribute store appear on the host
  ASSERT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Info.size(), Info.data()), EFI_SUCCESS);
  // The store now lies in the root directory, so the listing below also proves that it is hidden
  // from the firmware.
  ASSERT_TRUE(fs::exists(Dir / ".fatattrs"));

  EXPECT_EQ(List(Root), (std::vector<std::u16string>{u"A.txt", u"b.txt", u"sub"}));
  EFI_FILE_PROTOCOL *Sub = nullptr;
  ASSERT_EQ(Open(Root, u"sub", kRead, &Sub), EFI_SUCCESS);
  // A subdirectory lists "." and ".." first, while the root has neither.
  EXPECT_EQ(List(Sub), (std::vector<std::u16string>{u".", u"..", u"inner.bin"}));

  // Each record carries its own entry's facts; "." and ".." are directories.
  ASSERT_EQ(Sub->SetPosition(Sub, 0), EFI_SUCCESS);
  alignas(8) UINT8 Buffer[512];
  std::vector<std::pair<UINT64, UINT64>> Facts;  // attribute, size
  for (;;) {
    UINTN Size = sizeof Buffer;
    ASSERT_EQ(Sub->Read(Sub, &Size, Buffer), EFI_SUCCESS);
    // A successful read of 0 bytes marks the end of a directory.
    if (Size == 0) break;
    auto *E = reinterpret_cast<EFI_FILE_INFO *>(Buffer);
    // The record's own Size must agree with the number of bytes the call returned.
    EXPECT_EQ(E->Size, Size);
    Facts.emplace_back(E->Attribute, E->FileSize);
  }
  // Directories report size 0, and inner.bin its 3 bytes without any attribute.
  EXPECT_EQ(Facts, (std::vector<std::pair<UINT64, UINT64>>{{EFI_FILE_DIRECTORY, 0}, {EFI_FILE_DIRECTORY, 0}, {0, 3}}));
  // Past the end the directory keeps answering 0 bytes; only position 0 may be set.
  UINTN Size = sizeof Buffer;
  EXPECT_EQ(Sub->Read(Sub, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Sub->SetPosition(Sub, 1), EFI_UNSUPPORTED);
  UINT64 Position;
  EXPECT_EQ(Sub->GetPosition(Sub, &Position), EFI_UNSUPPORTED);
  EXPECT_EQ(WriteText(Sub, "x"), EFI_UNSUPPORTED);
}

TEST_F(StorageTest, TooSmallBuffersReportTheSizeAndLoseNothing) {
  WriteHostFile(Dir / "a-rather-long-file-name.txt", "x");
  WriteHostFile(Dir / "b.txt", "y");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  // sizeof on the literal includes the terminator: 28 characters of two bytes, 56 bytes after the
  // fixed part.
  const UINTN Needed = SIZE_OF_EFI_FILE_INFO + sizeof(u"a-rather-long-file-name.txt");
  alignas(8) UINT8 Buffer[512];
  UINTN Size = Needed - 1;
  EXPECT_EQ(Root->Read(Root, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  Size = 0;
  // With a size of 0 the buffer may be null, which is the usual way to ask for the size.
  EXPECT_EQ(Root->Read(Root, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  // Size still holds the value from the failed call. The first entry comes back, so the two
  // failures did not move the position on.
  ASSERT_EQ(Root->Read(Root, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileName), u"a-rather-long-file-name.txt");

  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"b.txt", kRead, &F), EFI_SUCCESS);
  // Room for the fixed part alone is not enough: "b.txt" and its terminator need 12 more bytes.
  Size = SIZE_OF_EFI_FILE_INFO;
  EXPECT_EQ(F->GetInfo(F, &gEfiFileInfoGuid, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"b.txt"));
  Size = 4;
  EXPECT_EQ(F->GetInfo(F, &gEfiFileSystemInfoGuid, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  // The volume was mounted without a label, so only the terminator follows the fixed part.
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(u""));
  static const EFI_GUID Unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Size = sizeof Buffer;
  // The buffer is large enough, so the refusal is about the unknown GUID.
  EXPECT_EQ(F->GetInfo(F, &Unknown, &Size, Buffer), EFI_UNSUPPORTED);
}

// --- file data -----------------------------------------------------------------------------------------------

TEST_F(StorageTest, WritingPastTheEndFillsTheGapWithZeros) {
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"gap.bin", kCreate, &F), EFI_SUCCESS);
  ASSERT_EQ(WriteText(F, "ab"), EFI_SUCCESS);
  // The file ends at 2, so bytes 2 to 4 form the gap.
  ASSERT_EQ(F->SetPosition(F, 5), EFI_SUCCESS);
  ASSERT_EQ(WriteText(F, "cd"), EFI_SUCCESS);
  // The length is given because the string would otherwise end at the first zero byte.
  EXPECT_EQ(ReadHostFile(Dir / "gap.bin"), std::string("ab\0\0\0cd", 7));
  EXPECT_EQ(AsInfo(FileInfo(F))->FileSize, 7u);
  // Writing in the middle overwrites and keeps the rest.
  ASSERT_EQ(F->SetPosition(F, 1), EFI_SUCCESS);
  ASSERT_EQ(WriteText(F, "X"), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "gap.bin"), std::string("aX\0\0\0cd", 7));
  // The end position, and reads at and past the end.
  ASSERT_EQ(F->SetPosition(F, MAX_UINT64), EFI_SUCCESS);
  // The largest position is a request for the end of the file, so 7 comes back and not the number
  // that was set.
  UINT64 Position = 0;
  ASSERT_EQ(F->GetPosition(F, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 7u);
  char Byte;
  UINTN Size = 1;
  // Reading exactly at the end succeeds with 0 bytes, whereas reading from beyond it, as below, is
  // an error.
  EXPECT_EQ(F->Read(F, &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  ASSERT_EQ(F->SetPosition(F, 9), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(F->Read(F, &Size, &Byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(F->Flush(F), EFI_SUCCESS);
}

// --- SetInfo -------------------------------------------------------------------------------------------------

// Applies Edit to a copy of F's info with a new name, and passes it to SetInfo.
template <typename EditFn>
EFI_STATUS SetInfoWith(EFI_FILE_PROTOCOL *F, const std::u16string *NewName, EditFn Edit) {
  // With a size of 0 this call fails and leaves the needed size in Size for the real one.
  UINTN Size = 0;
  F->GetInfo(F, &gEfiFileInfoGuid, &Size, nullptr);
  std::vector<UINT8> Old(Size);
  EXPECT_EQ(F->GetInfo(F, &gEfiFileInfoGuid, &Size, Old.data()), EFI_SUCCESS);
  // A null NewName keeps the present name, so SetInfo sees no rename.
  std::u16string Name = NewName ? *NewName : std::u16string(reinterpret_cast<EFI_FILE_INFO *>(Old.data())->FileName);
  std::vector<UINT8> New(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * 2);
  std::memcpy(New.data(), Old.data(), SIZE_OF_EFI_FILE_INFO);
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(New.data());
  // Size has to match the new name; the value copied from the old record fits the old one.
  Info->Size = New.size();
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * 2);
  // Runs last, so an edit can override any fixed field, even Size.
  Edit(*Info);
  return F->SetInfo(F, &gEfiFileInfoGuid, New.size(), New.data());
}

// Only the name differs from what GetInfo returned. A bare name stays in the directory, a relative
// path starts at the directory that holds F, and a leading backslash starts at the root.
EFI_STATUS Rename(EFI_FILE_PROTOCOL *F, std::u16string Name) {
  return SetInfoWith(F, &Name, [](EFI_FILE_INFO &) {});
}

TEST_F(StorageTest, SetInfoRenamesAndMovesWithinTheVolume) {
  WriteHostFile(Dir / "docs/a.txt", "A");
  WriteHostFile(Dir / "docs/taken.txt", "T");
  WriteHostFile(Dir / "other/keep", "");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr, *Watcher = nullptr, *Docs = nullptr;
  ASSERT_EQ(Open(Root, u"docs\\a.txt", kReadWrite, &F), EFI_SUCCESS);
  // Stays open during all the renames below to show that handles share the file and not its path.
  ASSERT_EQ(Open(Root, u"docs\\a.txt", kRead, &Watcher), EFI_SUCCESS);

  EXPECT_EQ(Rename(F, u"b.txt"), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Dir / "docs/b.txt"));
  // The name is taken in another case, which counts as taken; a rename never replaces a file.
  EXPECT_EQ(Rename(F, u"TAKEN.TXT"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Rename(F, u"B.TXT"), EFI_SUCCESS);  // a change of case alone
  EXPECT_TRUE(fs::exists(Dir / "docs/B.TXT"));
  // Starts from docs, where the file is now, so ".." is the root.
  EXPECT_EQ(Rename(F, u"..\\other\\moved.txt"), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "other/moved.txt"), "A");
  EXPECT_EQ(Rename(F, u"\\top.txt"), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Dir / "top.txt"));
  // The two failed renames leave the file where it was, as Watcher's name shows below.
  EXPECT_EQ(Rename(F, u"\\missing\\x.txt"), EFI_NOT_FOUND);
  EXPECT_EQ(Rename(F, u"bad?name"), EFI_INVALID_PARAMETER);
  // Another handle of the same file follows it.
  EXPECT_EQ(NameOf(Watcher), u"top.txt");
  EXPECT_EQ(Rename(Watcher, u"again.txt"), EFI_ACCESS_DENIED);  // opened read-only

  // A directory moves with what it holds, but never into itself; handles inside it follow.
  EFI_FILE_PROTOCOL *Inside = nullptr, *Unread = nullptr;
  ASSERT_EQ(Open(Root, u"docs\\taken.txt", kReadWrite, &Inside), EFI_SUCCESS);
  ASSERT_EQ(Open(Root, u"docs\\taken.txt", kRead, &Unread), EFI_SUCCESS);
  // Gives the file a stored attribute, so that there is something to carry along when its
  // directory is renamed.
  ASSERT_EQ(SetInfoWith(Inside, nullptr, [](EFI_FILE_INFO &I) { I.Attribute = EFI_FILE_HIDDEN; }), EFI_SUCCESS);
  ASSERT_EQ(Open(Root, u"docs", kReadWrite, &Docs), EFI_SUCCESS);
  // The path starts at the root, which holds docs, so the target would lie inside the directory
  // being moved.
  EXPECT_EQ(Rename(Docs, u"docs\\inner"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Rename(Docs, u"papers"), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Dir / "papers/taken.txt"));
  EXPECT_EQ(ReadAll(Unread), "T");  // a reader that had read nothing before the move
  EFI_FILE_PROTOCOL *Moved = nullptr;
  // Opened through the directory's own handle, which has to point to the new place as well.
  EXPECT_EQ(Open(Docs, u"taken.txt", kRead, &Moved), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(Moved))->Attribute, EFI_FILE_HIDDEN);  // stored attributes move along
  // Inside was opened below the old directory name. The rename only works if its path was updated
  // with the move.
  EXPECT_EQ(Rename(Inside, u"renamed.txt"), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Dir / "papers/renamed.txt"));
  // The root's name stays empty.
  EXPECT_EQ(Rename(Root, u"root"), EFI_ACCESS_DENIED);
}

TEST_F(StorageTest, SetInfoResizesChangesTimesAndAttributes) {
  WriteHostFile(Dir / "f.bin", "0123456789");
  fs::create_directory(Dir / "d");
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr, *D = nullptr, *R = nullptr;
  ASSERT_EQ(Open(Root, u"f.bin", kReadWrite, &F), EFI_SUCCESS);
  EXPECT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.FileSize = 4; }), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "f.bin"), "0123");
  // The digits cut off before must not come back: the two new bytes are zeros and not "45".
  EXPECT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.FileSize = 6; }), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "f.bin"), std::string("0123\0\0", 6));

  // 29 February exists in 2024; the copy below with the year 2023 turns it into an invalid date.
  EFI_TIME Stamp = {2024, 2, 29, 23, 59, 58, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  EXPECT_EQ(SetInfoWith(F, nullptr,
                        [&](EFI_FILE_INFO &I) {
                          I.ModificationTime = Stamp;
                          I.CreateTime = Stamp;
                        }),
            EFI_SUCCESS);
  auto Info = FileInfo(F);
  // Compares the whole structure, so the unspecified time zone has to come back as well as the
  // date.
  EXPECT_EQ(std::memcmp(&AsInfo(Info)->ModificationTime, &Stamp, sizeof Stamp), 0);
  EXPECT_EQ(std::memcmp(&AsInfo(Info)->CreateTime, &Stamp, sizeof Stamp), 0);
  EFI_TIME Bad = Stamp;
  Bad.Year = 2023;  // no 29 February
  EXPECT_EQ(SetInfoWith(F, nullptr, [&](EFI_FILE_INFO &I) { I.ModificationTime = Bad; }), EFI_INVALID_PARAMETER);
  // A zero stamp leaves the time alone.
  EXPECT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.ModificationTime = {}; }), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(F))->ModificationTime.Year, 2024);

  EXPECT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.Attribute = EFI_FILE_SYSTEM | EFI_FILE_READ_ONLY; }),
            EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute, EFI_FILE_SYSTEM | EFI_FILE_READ_ONLY);
  // Setting read-only has to take away the host's write permission too, and clearing it further
  // down has to give it back.
  EXPECT_FALSE((fs::status(Dir / "f.bin").permissions() & fs::perms::owner_write) != fs::perms::none);
  // Whether an entry is a directory is fixed; the same attempt in the other direction is refused
  // for d below.
  EXPECT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.Attribute |= EFI_FILE_DIRECTORY; }), EFI_ACCESS_DENIED);
  // A bit outside the defined attributes makes the record invalid, which is another answer than
  // for a known bit that may not change.
  EXPECT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.Attribute |= 0x400; }), EFI_INVALID_PARAMETER);

  // A read-only handle may change attributes only.
  ASSERT_EQ(Open(Root, u"f.bin", kRead, &R), EFI_SUCCESS);
  EXPECT_EQ(SetInfoWith(R, nullptr, [](EFI_FILE_INFO &I) { I.FileSize = 1; }), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetInfoWith(R, nullptr, [](EFI_FILE_INFO &I) { I.Attribute = EFI_FILE_ARCHIVE; }), EFI_SUCCESS);
  EXPECT_TRUE((fs::status(Dir / "f.bin").permissions() & fs::perms::owner_write) != fs::perms::none);

  ASSERT_EQ(Open(Root, u"d", kReadWrite, &D), EFI_SUCCESS);
  // The size of a directory cannot be set.
  EXPECT_EQ(SetInfoWith(D, nullptr, [](EFI_FILE_INFO &I) { I.FileSize = 100; }), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetInfoWith(D, nullptr, [](EFI_FILE_INFO &I) { I.Attribute &= ~EFI_FILE_DIRECTORY; }), EFI_ACCESS_DENIED);
  // A read-only directory refuses write opens but still takes new files.
  EXPECT_EQ(SetInfoWith(D, nullptr, [](EFI_FILE_INFO &I) { I.Attribute |= EFI_FILE_READ_ONLY; }), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *X = nullptr;
  EXPECT_EQ(Open(Root, u"d", kReadWrite, &X), EFI_ACCESS_DENIED);
  // D was opened before the attribute was set and stays usable for creating files.
  EXPECT_EQ(Open(D, u"inside.txt", kCreate, &X), EFI_SUCCESS);

  // Bad records.
  std::vector<UINT8> Short(SIZE_OF_EFI_FILE_INFO);
  // The record is all zeros, so its Size field is 0, and there is no room after the fixed part for
  // even an empty name.
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Short.size(), Short.data()), EFI_BAD_BUFFER_SIZE);
  auto Unterminated = FileInfo(F);
  auto *U = reinterpret_cast<EFI_FILE_INFO *>(Unterminated.data());
  // Overwrites the terminator. For "f.bin" the name takes 12 bytes, 12 / 2 - 1 = 5, which is the
  // place after its last letter.
  U->FileName[(U->Size - SIZE_OF_EFI_FILE_INFO) / 2 - 1] = u'x';
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Unterminated.size(), Unterminated.data()), EFI_INVALID_PARAMETER);
}

TEST_F(StorageTest, AttributesAndLabelSurviveARestart) {
  WriteHostFile(Dir / "sys.bin", "s");
  // The blanks in both names check that the attribute store can hold such paths and find them
  // again.
  WriteHostFile(Dir / "sub dir/with space.txt", "w");
  {
    EFI_FILE_PROTOCOL *Root = MountRoot();
    EFI_FILE_PROTOCOL *F = nullptr;
    ASSERT_EQ(Open(Root, u"sys.bin", kReadWrite, &F), EFI_SUCCESS);
    ASSERT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.Attribute = EFI_FILE_SYSTEM | EFI_FILE_HIDDEN; }),
              EFI_SUCCESS);
    ASSERT_EQ(Open(Root, u"sub dir\\with space.txt", kReadWrite, &F), EFI_SUCCESS);
    ASSERT_EQ(SetInfoWith(F, nullptr, [](EFI_FILE_INFO &I) { I.Attribute = EFI_FILE_ARCHIVE; }), EFI_SUCCESS);
    const char16_t Label[] = u"NEWLABEL";
    ASSERT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof Label, Label), EFI_SUCCESS);
    // Closed before the Shutdown, after which these handles can no longer be used.
    for (EFI_FILE_PROTOCOL *H : Opened) H->Close(H);
    Opened.clear();
  }
  host::Shutdown();
  host::Boot();
  Bs = host::SystemTable()->BootServices;
  host::HostVolumeOptions Options;
  // A label stored on the volume wins over the one from the options, as the last check shows.
  Options.Label = u"FROMOPTIONS";
  EFI_FILE_PROTOCOL *Root = MountRoot(Options);
  EFI_FILE_PROTOCOL *F = nullptr;
  // Looked up in another case than the one in which the attributes were stored.
  ASSERT_EQ(Open(Root, u"SYS.BIN", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute, EFI_FILE_SYSTEM | EFI_FILE_HIDDEN);
  ASSERT_EQ(Open(Root, u"SUB DIR\\WITH SPACE.TXT", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute, EFI_FILE_ARCHIVE);
  auto Label = GetInfo(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<const CHAR16 *>(Label.data())), u"NEWLABEL");
}

TEST_F(StorageTest, FileSystemInfoDescribesTheVolume) {
  host::HostVolumeOptions Options;
  Options.Label = u"HOSTVOL";
  EFI_FILE_PROTOCOL *Root = MountRoot(Options);
  auto Buffer = GetInfo(Root, gEfiFileSystemInfoGuid);
  ASSERT_FALSE(Buffer.empty());
  auto *Info = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(Buffer.data());
  // The record is packed: copy its fields out before comparing.
  UINT64 Size = Info->Size, VolumeSize = Info->VolumeSize, FreeSpace = Info->FreeSpace;
  UINT32 BlockSize = Info->BlockSize;
  // The label comes right after the fixed part and counts with its terminator, 8 characters.
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(u"HOSTVOL"));
  EXPECT_FALSE(Info->ReadOnly);
  EXPECT_GT(VolumeSize, 0u);
  EXPECT_LE(FreeSpace, VolumeSize);
  EXPECT_GE(BlockSize, 512u);
  // Read from its offset in the buffer, right behind the fixed part.
  std::u16string Label(reinterpret_cast<const char16_t *>(Buffer.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO));
  EXPECT_EQ(Label, u"HOSTVOL");
  EXPECT_EQ(NameOf(Root), u"");
  EXPECT_EQ(AsInfo(FileInfo(Root))->Attribute, EFI_FILE_DIRECTORY);

  // The file-system record sets the label too; an unterminated label is refused.
  std::vector<UINT8> Set(SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(u"DATA"));
  // The sizes in this record stay 0. It is still accepted, since only the label is taken from it.
  auto *S = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Set.data());
  S->Size = Set.size();
  std::memcpy(S->VolumeLabel, u"DATA", sizeof(u"DATA"));
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileSystemInfoGuid, Set.size(), Set.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const CHAR16 *>(GetInfo(Root, gEfiFileSystemVolumeLabelInfoIdGuid).data())),
            u"DATA");
  // Four bytes cover the two letters but not the terminator, so the size is wrong for a label.
  EXPECT_EQ(Root->SetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, 4, u"AB"), EFI_BAD_BUFFER_SIZE);
}

struct ZoneCase {
  // Minutes, with the sign of the UEFI time zone field; Hour and Day are what the one instant used
  // by the test must show there.
  INT16 Zone;
  UINT8 Hour;
  UINT8 Day;
};

class TimeZones : public StorageTest, public ::testing::WithParamInterface<ZoneCase> {};

// Stamps are shown in the volume's zone, local time = UTC - TimeZone.
TEST_P(TimeZones, StampsAreShownInTheVolumeZone) {
  WriteHostFile(Dir / "t.txt", "t");
  struct timespec Times[2] = {{1709251200, 0}, {1709251200, 0}};  // 2024-03-01 00:00:00 UTC
  // Sets the access and the modification time of the host file to the same known instant.
  ASSERT_EQ(utimensat(AT_FDCWD, (Dir / "t.txt").c_str(), Times, 0), 0);
  host::HostVolumeOptions Options;
  Options.TimeZone = GetParam().Zone;
  EFI_FILE_PROTOCOL *Root = MountRoot(Options);
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"t.txt", kReadWrite, &F), EFI_SUCCESS);
  EFI_TIME T = AsInfo(FileInfo(F))->ModificationTime;
  EXPECT_EQ(T.Hour, GetParam().Hour);
  EXPECT_EQ(T.Day, GetParam().Day);
  EXPECT_EQ(T.TimeZone, GetParam().Zone);
  // Writing the same stamp back keeps the instant.
  EFI_TIME Shifted = T;
  ASSERT_EQ(SetInfoWith(F, nullptr,
                        [&](EFI_FILE_INFO &I) {
                          I.ModificationTime = Shifted;
                          // One second more makes the write visible on the host. If the zone were
                          // left out on the way back, the result would be off by whole minutes,
                          // 3600 seconds for zone 60.
                          I.ModificationTime.Second = 1;
                        }),
            EFI_SUCCESS);
  struct stat St;
  ASSERT_EQ(stat((Dir / "t.txt").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtim.tv_sec, 1709251201);
}

// Midnight on 1 March less 60 minutes is 23:00 on 29 February, and less -90 minutes is 01:30 on 1
// March.
INSTANTIATE_TEST_SUITE_P(Table, TimeZones,
                         ::testing::Values(ZoneCase{0, 0, 1}, ZoneCase{60, 23, 29}, ZoneCase{-90, 1, 1}));

// --- delete --------------------------------------------------------------------------------------------------

TEST_F(StorageTest, DeleteRules) {
  WriteHostFile(Dir / "a.txt", "data");
  WriteHostFile(Dir / "full/x", "x");
  fs::create_directory(Dir / "empty");
  WriteHostFile(Dir / "ro.txt", "r");
  // Done after the contents are written; it is what makes the firmware treat the file as
  // read-only.
  fs::permissions(Dir / "ro.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr, *Reader = nullptr;

  // Opened for reading only: closed, not deleted.
  ASSERT_EQ(Open(Root, u"a.txt", kRead, &F), EFI_SUCCESS);
  // Taken off the list first, because Delete closes the handle even when it only returns the
  // warning.
  Forget(F);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
  EXPECT_TRUE(fs::exists(Dir / "a.txt"));

  // A read-only file cannot be opened for writing, so cannot be deleted either.
  EXPECT_EQ(Open(Root, u"ro.txt", kReadWrite, &F), EFI_ACCESS_DENIED);
  ASSERT_EQ(Open(Root, u"ro.txt", kRead, &F), EFI_SUCCESS);
  Forget(F);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
  EXPECT_TRUE(fs::exists(Dir / "ro.txt"));

  // Deleting a file another handle holds, one that has read nothing yet: that handle still reads its data,
  // not the new file that takes its name.
  ASSERT_EQ(Open(Root, u"a.txt", kRead, &Reader), EFI_SUCCESS);
  // Opened under another case to show that both handles refer to one file.
  ASSERT_EQ(Open(Root, u"A.TXT", kReadWrite, &F), EFI_SUCCESS);
  Forget(F);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(Dir / "a.txt"));
  EXPECT_EQ(Open(Root, u"a.txt", kRead, &F), EFI_NOT_FOUND);
  // The new file has other contents, so a reader that opened the host file by name only now would
  // return "newer".
  WriteHostFile(Dir / "a.txt", "newer");
  EXPECT_EQ(ReadAll(Reader), "data");

  ASSERT_EQ(Open(Root, u"full", kReadWrite, &F), EFI_SUCCESS);
  Forget(F);
  // A directory that still holds something is kept, and its contents are untouched.
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
  EXPECT_TRUE(fs::exists(Dir / "full/x"));
  ASSERT_EQ(Open(Root, u"empty", kReadWrite, &F), EFI_SUCCESS);
  Forget(F);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(Dir / "empty"));

  // The root is never deleted.
  ASSERT_EQ(Open(Root, u"", kReadWrite, &F), EFI_SUCCESS);
  // An empty name opened the root itself, even for writing, so the warning below comes from the
  // rule for the root.
  Forget(F);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
}

TEST_F(StorageTest, DeletedEntryDropsItsStoredAttributes) {
  EFI_FILE_PROTOCOL *Root = MountRoot();
  EFI_FILE_PROTOCOL *F = nullptr;
  ASSERT_EQ(Open(Root, u"h.txt", kCreate, &F, EFI_FILE_HIDDEN), EFI_SUCCESS);
  // Delete ends the handle, and F is used again for the new file below.
  Forget(F);
  ASSERT_EQ(F->Delete(F), EFI_SUCCESS);
  ASSERT_EQ(Open(Root, u"h.txt", kCreate, &F), EFI_SUCCESS);
  // The new file takes the same name. An attribute left over in the store would make it hidden.
  EXPECT_EQ(AsInfo(FileInfo(F))->Attribute, 0u);
}

// --- device path ---------------------------------------------------------------------------------------------

TEST_F(StorageTest, EachVolumeHasItsOwnVendorPath) {
  fs::create_directory(Dir / "one");
  fs::create_directory(Dir / "two");
  EFI_HANDLE First = host::AddHostVolume((Dir / "one").string());
  EFI_HANDLE Second = host::AddHostVolume((Dir / "two").string());
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  // A directory that does not exist gives no handle.
  EXPECT_EQ(host::AddHostVolume((Dir / "missing").string()), nullptr);
  UINT32 Index = 0;
  for (EFI_HANDLE H : {First, Second}) {
    host::HOST_STORAGE_DEVICE_PATH *Path = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(H, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
    EXPECT_EQ(Path->Vendor.Header.Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(Path->Vendor.Header.SubType, HW_VENDOR_DP);
    // The length is two bytes with the low one first; the structure is short enough for the low
    // byte to hold all of it.
    EXPECT_EQ(Path->Vendor.Header.Length[0], sizeof(host::HOST_STORAGE_DEVICE_PATH));
    EXPECT_EQ(std::memcmp(&Path->Vendor.Guid, &host::gHostVolumeDevicePathGuid, sizeof(EFI_GUID)), 0);
    // The volumes are numbered from 0 in the order they were added. This number is what tells
    // their paths apart, as the GUID is the same.
    EXPECT_EQ(Path->Index, Index++);
    // The end node must follow the vendor node directly, as code that walks the path steps on by
    // each node's length.
    auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + 1);
    EXPECT_EQ(End->Type, END_DEVICE_PATH_TYPE);
    EXPECT_EQ(End->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  }
}

// The core loads images from a volume through its device path (how the firmware boots from a host directory).
TEST_F(StorageTest, ImagesLoadFromAVolume) {
  const char *Images = std::getenv("EFI_IMAGE_DIR");
  fs::path Source = Images ? fs::path(Images) / "Shell.so" : fs::path();
  // The image comes from a separate build step. Without EFI_IMAGE_DIR or the file, the test is
  // skipped and does not fail.
  if (Source.empty() || !fs::exists(Source)) GTEST_SKIP() << "Shell.so is not built";
  fs::create_directories(Dir / "EFI/BOOT");
  fs::copy_file(Source, Dir / "EFI/BOOT/Shell.so");
  // The returned root is not needed here; the call mounts Dir and leaves its handle in Volume.
  MountRoot();
  UINT8 *VolumePath = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Volume, &gEfiDevicePathProtocolGuid, (VOID **)&VolumePath), EFI_SUCCESS);
  // Written in another case than on the host, so loading goes through the volume's own name
  // lookup.
  const char16_t Name[] = u"\\efi\\boot\\SHELL.SO";
  // Takes the vendor node without the end node after it, so that the file node can be appended.
  std::vector<UINT8> Path(VolumePath, VolumePath + sizeof(host::HOST_STORAGE_DEVICE_PATH));
  // A header of 4 bytes and 19 characters with the terminator, 38 bytes, make 42. The length goes
  // into the node low byte first.
  UINT16 NodeLength = UINT16(SIZE_OF_FILEPATH_DEVICE_PATH + sizeof Name);
  const UINT8 Header[] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(NodeLength), UINT8(NodeLength >> 8)};
  Path.insert(Path.end(), Header, Header + sizeof Header);
  Path.insert(Path.end(), reinterpret_cast<const UINT8 *>(Name), reinterpret_cast<const UINT8 *>(Name) + sizeof Name);
  const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + sizeof End);
  EFI_HANDLE Image = nullptr;
  // No source buffer is passed, so the core has to find the volume by the path and read the file
  // itself.
  ASSERT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                          nullptr, 0, &Image),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded), EFI_SUCCESS);
  // Shows that the path led to this volume, and gives the image the handle from which it can open
  // more files.
  EXPECT_EQ(Loaded->DeviceHandle, Volume);
  // The image was loaded but never started, so the test unloads it itself.
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
}

}  // namespace

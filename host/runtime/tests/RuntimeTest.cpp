// The runtime services through the platform's tables: persistence across boots, damaged and half-written
// stores, the clock in both modes, ResetSystem and the high monotonic count.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "host/Firmware.h"
#include "host/runtime/Runtime.h"

namespace host::runtime {
namespace {

// The reset test looks for this GUID as text: the first three fields print as numbers, the last
// eight bytes in memory order. Changing a value here means changing that string too.
constexpr EFI_GUID kVendor = {0x2B1F3A5C, 0x7D4E, 0x4F60, {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08}};
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;

// A file that cannot be opened yields an empty vector rather than an error, so a missing file and
// an empty one look the same to the caller.
std::vector<UINT8> ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), {});
}

// Each test gets a folder of its own, and whatever passes from one boot to the next goes through
// the files in it. Tests call BootWith for the first boot and Reboot for later ones, and take the
// table pointer afresh each time.
class RuntimeServices : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test name keeps tests of one process apart. A
  // folder left by an earlier process with the same id is removed first, since an old store in it
  // would be loaded as if this test had written it.
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("runtime-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    Store = (Folder / "vars.store").string();
  }
  void TearDown() override {
    // The platform goes down before its folder is deleted, so no boot is still working on the
    // store. Clearing the hook keeps one test's simulated crash out of the commits of the next.
    Shutdown();
    SetCommitHook(nullptr);
    std::filesystem::remove_all(Folder);
  }

  // A fresh platform with the runtime services over Store (or none).
  EFI_RUNTIME_SERVICES *BootWith(RuntimeConfig Config, ClockMode Clock = ClockMode::Virtual) {
    // The same mode goes to the platform and to the runtime services, so both agree on which time
    // they follow. A Clock value the caller put in Config is overwritten.
    Boot({.Clock = Clock});
    Config.Clock = Clock;
    // EXPECT is used because ASSERT needs a function that returns void. A failed install is
    // therefore recorded, but the caller still receives the table.
    EXPECT_EQ(Install(Config), EFI_SUCCESS);
    return SystemTable()->RuntimeServices;
  }
  // Only the store path is carried over; a StoreSize given to the first boot is back at its
  // default here. The pointer from the previous boot must be replaced by the returned one.
  EFI_RUNTIME_SERVICES *Reboot(ClockMode Clock = ClockMode::Virtual) {
    Shutdown();
    return BootWith({.StorePath = Store}, Clock);
  }

  // The size passed is the length of the string without a terminator. An empty string thus becomes
  // a write of zero bytes, which deletes the variable unless the append attribute is set.
  static EFI_STATUS Set(EFI_RUNTIME_SERVICES *Rt, const CHAR16 *Name, UINT32 Attributes, const std::string &Data) {
    return Rt->SetVariable(Name, &kVendor, Attributes, Data.size(), Data.data());
  }
  // Folds value and failure into one string, so that a single comparison checks both. The error
  // bit is masked off: EFI_NOT_FOUND is the error bit plus 14 and reads "status 14". A value of
  // more than 128 bytes does not fit the buffer and comes back as a status as well.
  static std::string Get(EFI_RUNTIME_SERVICES *Rt, const CHAR16 *Name, UINT32 *Attributes = nullptr) {
    char Buffer[128];
    UINTN Size = sizeof Buffer;
    EFI_STATUS Status = Rt->GetVariable(Name, &kVendor, Attributes, &Size, Buffer);
    if (EFI_ERROR(Status)) return "status " + std::to_string(Status & ~MAX_BIT);
    return std::string(Buffer, Size);
  }

  std::filesystem::path Folder;
  // The companion files are found by appending to this string: .tmp for a write in progress,
  // .lock, .state for the clock and the counter, .corrupt for what was set aside.
  std::string Store;
};

TEST_F(RuntimeServices, InstallFillsTheTableAndKeepsItsChecksumRight) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({});
  // The checksum covers the header that contains it, so the field has to be zero while the sum is
  // computed and is put back afterwards.
  UINT32 Saved = Rt->Hdr.CRC32, Crc = 0;
  Rt->Hdr.CRC32 = 0;
  ASSERT_EQ(SystemTable()->BootServices->CalculateCrc32(Rt, Rt->Hdr.HeaderSize, &Crc), EFI_SUCCESS);
  Rt->Hdr.CRC32 = Saved;
  EXPECT_EQ(Crc, Saved);
  BOOLEAN Enabled, Pending;
  EFI_TIME T;
  EXPECT_EQ(Rt->GetWakeupTime(&Enabled, &Pending, &T), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt->SetWakeupTime(TRUE, &T), EFI_UNSUPPORTED);
  EXPECT_TRUE(Installed());
  Shutdown();
  EXPECT_FALSE(Installed());
}

TEST_F(RuntimeServices, NonVolatileVariablesSurviveAReboot) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS | RT, "persisted"), EFI_SUCCESS);
  ASSERT_EQ(Set(Rt, u"Dropped", NV | BS, "soon gone"), EFI_SUCCESS);
  ASSERT_EQ(Set(Rt, u"Volatile", BS | RT, "this boot only"), EFI_SUCCESS);
  // The zero-length write deletes the variable. Its earlier value was already in the store, so the
  // deletion has to reach the file too or the next boot would bring it back.
  ASSERT_EQ(Set(Rt, u"Dropped", NV | BS, ""), EFI_SUCCESS);

  Rt = Reboot();
  UINT32 Attributes = 0;
  EXPECT_EQ(Get(Rt, u"Kept", &Attributes), "persisted");
  EXPECT_EQ(Attributes, NV | BS | RT);
  EXPECT_EQ(Get(Rt, u"Dropped"), "status 14");
  EXPECT_EQ(Get(Rt, u"Volatile"), "status 14");
  // The count also excludes leftovers that Get would not show, such as a deleted entry still kept
  // in the list.
  ASSERT_EQ(SnapshotVariables().size(), 1u);

  // And a change made after loading persists in turn.
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS | RT | EFI_VARIABLE_APPEND_WRITE, "+more"), EFI_SUCCESS);
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"Kept"), "persisted+more");
}

// A second firmware process on the same store reads it but never writes over the first one's changes;
// once the first is gone, the store is the next one's to write.
TEST_F(RuntimeServices, ASecondProcessOnTheSameStoreNeverWritesIt) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Before", NV | BS, "from the first boot"), EFI_SUCCESS);
  // The parent lets go of the store before it forks, so the child starts with no platform running
  // and can become the owner.
  Shutdown();

  // Ready tells the parent that the child's write is finished; Done keeps the child alive, and
  // with it its hold on the store, until the parent has made its checks.
  int Ready[2], Done[2];
  ASSERT_EQ(pipe(Ready), 0);
  ASSERT_EQ(pipe(Done), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The first process: owns the store, writes to it, and stays until told to go.
    Boot();
    bool Ok = Install({.StorePath = Store}) == EFI_SUCCESS &&
              SystemTable()->RuntimeServices->SetVariable(u"First", const_cast<EFI_GUID *>(&kVendor), NV | BS, 5,
                                                          const_cast<char *>("owner")) == EFI_SUCCESS;
    // A failure is sent as 'n' instead of silence, so the parent stops at its assertion rather
    // than waiting for a byte.
    char Byte = Ok ? 'y' : 'n';
    // The child leaves through _exit, which runs no destructors or exit handlers, so it neither
    // continues the test run nor removes the folder the parent is using. The codes 1, 2 and 3 tell
    // a failed setup from a failed write or read on the pipes.
    if (write(Ready[1], &Byte, 1) != 1) _exit(2);
    if (read(Done[0], &Byte, 1) != 1) _exit(3);
    _exit(Ok ? 0 : 1);
  }
  char Byte = 0;
  ASSERT_EQ(read(Ready[0], &Byte, 1), 1);
  ASSERT_EQ(Byte, 'y');
  // Taken while the owner is idle in its read, so any later difference must come from this
  // process.
  std::vector<UINT8> Owned = ReadFile(Store);

  ::testing::internal::CaptureStderr();
  Rt = BootWith({.StorePath = Store});
  std::string Said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(Said.find(Store + " is in use by another firmware process; variables are read from it but changes are "
                              "kept for this run only"),
            std::string::npos)
      << Said;
  EXPECT_EQ(Get(Rt, u"First"), "owner");
  ASSERT_EQ(Set(Rt, u"Second", NV | BS, "kept for this run"), EFI_SUCCESS);
  EXPECT_EQ(Get(Rt, u"Second"), "kept for this run");
  // The write of Second reported success, so only the bytes on disk can show that it stayed in
  // memory. The missing temporary file shows that no replacement was left half done.
  EXPECT_EQ(ReadFile(Store), Owned);
  EXPECT_FALSE(std::filesystem::exists(Store + ".tmp"));
  Shutdown();

  // Waiting for the child to be reaped matters, not just sending the byte: until the process has
  // ended, the next boot could still find the store in use.
  ASSERT_EQ(write(Done[1], "x", 1), 1);
  int ExitStatus = -1;
  ASSERT_EQ(waitpid(Child, &ExitStatus, 0), Child);
  EXPECT_TRUE(WIFEXITED(ExitStatus) && WEXITSTATUS(ExitStatus) == 0);
  for (int Fd : {Ready[0], Ready[1], Done[0], Done[1]}) close(Fd);

  // The owner has gone: this boot owns the store and what it writes stays.
  Rt = BootWith({.StorePath = Store});
  EXPECT_EQ(Get(Rt, u"Before"), "from the first boot");
  EXPECT_EQ(Get(Rt, u"First"), "owner");
  // Second lived only in the memory of the boot that did not own the store, and was lost at its
  // Shutdown.
  EXPECT_EQ(Get(Rt, u"Second"), "status 14");
  ASSERT_EQ(Set(Rt, u"Third", NV | BS, "saved"), EFI_SUCCESS);
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"Third"), "saved");
}

TEST_F(RuntimeServices, AReadOnlyStoreOrFolderIsReadButNeverReplaced) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "old value"), EFI_SUCCESS);
  Shutdown();
  // ReadOnly is the path that loses its owner write bit, and Reason the part of the warning that
  // must follow the store's path.
  struct Case {
    const char *Name;
    std::filesystem::path ReadOnly;
    const char *Reason;
  };
  for (const Case &C : {Case{"file", Store, "is read-only"}, Case{"folder", Folder, "is in a read-only folder"}}) {
    SCOPED_TRACE(C.Name);
    // The boot before left a lock file behind. Removing it makes the folder case start without one
    // and without the right to create it. This has to come before the permission change, because
    // deleting a file needs write access to the folder.
    std::filesystem::remove(Store + ".lock");
    std::vector<UINT8> Before = ReadFile(Store);
    std::filesystem::permissions(C.ReadOnly, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    ::testing::internal::CaptureStderr();
    Rt = BootWith({.StorePath = Store});
    std::string Said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(Said.find(Store + " " + C.Reason), std::string::npos) << Said;
    EXPECT_EQ(Get(Rt, u"Kept"), "old value");
    // The write succeeds for the running boot although it cannot be saved; the comparison with
    // Before shows that it went no further than memory.
    EXPECT_EQ(Set(Rt, u"Kept", NV | BS, "new value"), EFI_SUCCESS);
    Shutdown();
    // Write access returns before the next round deletes the lock file and before TearDown deletes
    // the folder, both of which need it.
    std::filesystem::permissions(C.ReadOnly, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_EQ(ReadFile(Store), Before);
  }
}

// Damage to the store loses only what it touches: the other variables load, the file as it was is kept
// aside, and what survived is written back at once.
TEST_F(RuntimeServices, DamageLosesOnlyTheDamagedVariables) {
  // Survivors is how many of the ten variables must still load after Damage has changed the file's
  // bytes in place.
  struct Case {
    const char *Name;
    std::function<void(std::vector<UINT8> &)> Damage;
    size_t Survivors;
  };
  // Record counts from zero, so 2 is the third. Its changed byte is at 32 + 2 * 56 + 42 = 186, the
  // low byte of the name's second character. The flip turns '2' into '3', which leaves a
  // well-formed record whose name belongs to another variable; only the record's checksum can
  // tell.
  auto FlipIn = [](size_t Record) {
    return [Record](std::vector<UINT8> &File) {
      // Records are equal in size here: header 32, then marker and checksum 8, record 32, name 6, data 10.
      File[32 + Record * 56 + 8 + 32 + 2] ^= 0x01;
    };
  };
  // Records start at 32, 88, 144 and so on. Bytes 100 to 179 therefore touch the second and the
  // third and leave 8. The cut at 286 keeps four whole records, which end at 256, and 30 bytes of
  // the fifth. Damage to the header costs nothing, because each record can be checked by itself.
  const Case Cases[] = {
      {"one bit in the third record", FlipIn(2), 9},
      {"one bit in the last record", FlipIn(9), 9},
      {"the header", [](std::vector<UINT8> &File) { File[20] ^= 0x40; }, 10},
      {"two records overwritten",
       [](std::vector<UINT8> &File) { std::fill(File.begin() + 100, File.begin() + 180, 0xAA); }, 8},
      {"cut in the middle of the fifth", [](std::vector<UINT8> &File) { File.resize(32 + 4 * 56 + 30); }, 4},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
    for (int I = 0; I < 10; ++I) {
      // A letter, a digit and the terminator make 6 bytes of name, and the value written next is
      // 10 characters for each I. That gives every record the same 56 bytes, on which the offsets
      // in the cases depend.
      std::u16string Name = u"V" + std::u16string(1, u'0' + I);
      ASSERT_EQ(Set(Rt, Name.c_str(), NV | BS, "value-" + std::to_string(I) + "..."), EFI_SUCCESS);
    }
    Shutdown();
    std::vector<UINT8> File = ReadFile(Store);
    // Stops the test if the layout changes, since the damage would then fall on other bytes than
    // the cases describe. The size here is 592.
    ASSERT_EQ(File.size(), 32u + 10u * 56u);
    C.Damage(File);
    std::ofstream(Store, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(File.data()), static_cast<std::streamsize>(File.size()));
    ::testing::internal::CaptureStderr();
    Rt = BootWith({.StorePath = Store});
    std::string Said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(SnapshotVariables().size(), C.Survivors);
    // The message has to give the same count as the snapshot, so that the user is told how much
    // was really saved.
    EXPECT_NE(Said.find(std::to_string(C.Survivors) + " variable(s) kept"), std::string::npos) << Said;
    EXPECT_TRUE(std::filesystem::exists(Store + ".corrupt")) << Said;
    // What survived is in the store again, whole.
    Rt = Reboot();
    EXPECT_EQ(SnapshotVariables().size(), C.Survivors);
    Shutdown();
  }
}

// A store written before records carried their own checksums still loads, and is rewritten in the new
// form at the first change.
TEST_F(RuntimeServices, AStoreOfTheFirstFormatStillLoads) {
  Variable Old;
  Old.Guid = kVendor;
  Old.Attributes = NV | BS;
  Old.Name = u"OldOne";
  Old.Data = {'o', 'l', 'd'};
  // This encoding puts the records back to back in the payload, without the marker and checksum
  // that stand before each record in the newer form. One checksum covers the whole payload.
  std::vector<UINT8> File = EncodeContainer(kVariableFileMagic, EncodeVariables({Old}));
  std::ofstream(Store, std::ios::binary)
      .write(reinterpret_cast<const char *>(File.data()), static_cast<std::streamsize>(File.size()));
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  EXPECT_EQ(Get(Rt, u"OldOne"), "old");
  ASSERT_EQ(Set(Rt, u"NewOne", NV | BS, "new"), EFI_SUCCESS);
  // The second boot reads the file that the write of NewOne produced, so OldOne must have been
  // carried over into it and not only held in memory.
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"OldOne"), "old");
  EXPECT_EQ(Get(Rt, u"NewOne"), "new");
  // The older form must not be mistaken for damage, or a sound store would be moved aside.
  EXPECT_FALSE(std::filesystem::exists(Store + ".corrupt"));
}

TEST_F(RuntimeServices, WithoutAStoreFileNothingOutlivesTheBoot) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "x"), EFI_SUCCESS);
  Shutdown();
  Rt = BootWith({});
  EXPECT_EQ(Get(Rt, u"Kept"), "status 14");
  // Without a path not even a lock or state file may appear.
  EXPECT_TRUE(std::filesystem::is_empty(Folder));
}

TEST_F(RuntimeServices, TestAccessorsFollowTheSameRules) {
  BootWith({.StorePath = Store});
  ASSERT_EQ(WriteVariable(u"Direct", kVendor, NV | BS, {1, 2, 3}), EFI_SUCCESS);
  // An existing variable cannot change its attributes through a write, and here the non-volatile
  // bit is missing. The reads below confirm that the refused call altered neither data nor
  // attributes.
  EXPECT_EQ(WriteVariable(u"Direct", kVendor, BS, {4}), EFI_INVALID_PARAMETER);
  std::vector<UINT8> Data;
  UINT32 Attributes = 0;
  ASSERT_EQ(ReadVariable(u"Direct", kVendor, &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(Attributes, NV | BS);
  EXPECT_EQ(ReadVariable(u"Missing", kVendor, &Data), EFI_NOT_FOUND);
  EFI_RUNTIME_SERVICES *Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"Direct"), std::string("\1\2\3"));
}

TEST_F(RuntimeServices, StoreSizeIsWhatQueryVariableInfoReports) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store, .StoreSize = 512});
  UINT64 Maximum = 0, Remaining = 0, Largest = 0;
  ASSERT_EQ(Rt->QueryVariableInfo(NV | BS | RT, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Maximum, 512u);
  EXPECT_EQ(Remaining, 512u);
  // A variable costs the fixed overhead plus its name with terminator plus its data. For the name
  // "F" that is 32 + 4, so 476 bytes of data bring the total to exactly 512.
  std::string Fill(Remaining - kVariableOverhead - 2 * sizeof(CHAR16), 'f');
  ASSERT_EQ(Set(Rt, u"F", NV | BS, Fill), EFI_SUCCESS);
  // Nothing is left, so even one byte of data under a one-letter name is refused.
  EXPECT_EQ(Set(Rt, u"G", NV | BS, "g"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(Rt, u"G", BS, "g"), EFI_SUCCESS);  // the volatile store has its own room
  // The file holds exactly the accounted bytes behind its 32-byte header, and each record's marker and
  // checksum (8 bytes).
  EXPECT_EQ(std::filesystem::file_size(Store), 32u + 512u + 8u);
  EXPECT_EQ(Install({.StorePath = Store, .StoreSize = 0}), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeServices, ADamagedStoreIsReportedAndSetAsideNeverOverwritten) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "value"), EFI_SUCCESS);
  Shutdown();
  std::vector<UINT8> Good = ReadFile(Store);
  std::vector<UINT8> Damaged = Good;
  // The value "value" ends the file, so this is its 'u', which becomes '5'. The text stays
  // plausible and only the checksum reveals the change.
  Damaged[Damaged.size() - 2] ^= 0x40;  // one bit of the data
  {
    // The inner scope closes the stream, so that the damaged bytes are on file before the boot
    // reads them.
    std::ofstream Out(Store, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Damaged.data()), static_cast<std::streamsize>(Damaged.size()));
  }

  ::testing::internal::CaptureStderr();
  Rt = BootWith({.StorePath = Store});
  std::string Said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(Said.find("damaged"), std::string::npos) << Said;
  EXPECT_NE(Said.find("vars.store.corrupt"), std::string::npos) << Said;
  // The copy set aside must equal the damaged file byte for byte, because it is all that remains
  // for recovering the lost record.
  EXPECT_EQ(ReadFile(Store + ".corrupt"), Damaged);
  EXPECT_EQ(Get(Rt, u"Kept"), "status 14");

  // Writing again starts a new, valid store; the damaged one stays where it was put.
  ASSERT_EQ(Set(Rt, u"New", NV | BS, "n"), EFI_SUCCESS);
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"New"), "n");
  EXPECT_EQ(ReadFile(Store + ".corrupt"), Damaged);
}

TEST_F(RuntimeServices, ADamagedStateFileIsSetAsideAndTheVariablesStay) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "value"), EFI_SUCCESS);
  Shutdown();
  // Forty bytes leave the 32-byte header and only eight bytes of payload.
  std::filesystem::resize_file(Store + ".state", 40);
  ::testing::internal::CaptureStderr();
  Rt = BootWith({.StorePath = Store});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("vars.store.state.corrupt"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Store + ".state.corrupt"));
  // The first boot had already raised the count to 1, so with an intact state file this boot would
  // make it 2. A count of 1 shows that the state started afresh.
  EXPECT_EQ(CurrentPersistentState().HighMonotonicCount, 1u);
  EXPECT_EQ(Get(Rt, u"Kept"), "value");
}

TEST_F(RuntimeServices, AStoreThatCannotBeReadStopsTheInstall) {
  std::filesystem::create_directories(Store);  // reading it fails
  // Boot is called directly because BootWith expects the install to succeed.
  Boot();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Install({.StorePath = Store}), EFI_DEVICE_ERROR);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot read"), std::string::npos);
  EXPECT_FALSE(Installed());
  // What cannot be read is not treated as damaged: it is neither moved aside nor replaced by an
  // empty store, which could lose variables that are still there.
  EXPECT_TRUE(std::filesystem::is_directory(Store));
}

TEST_F(RuntimeServices, AWriteThatFailsIsReportedAndChangesNothing) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "old"), EFI_SUCCESS);
  std::filesystem::create_directories(Store + ".tmp");  // the temporary file cannot be created
  ::testing::internal::CaptureStderr();
  // The variable in memory may change only if the file did. Otherwise this boot would show "new"
  // and the next one "old", after the caller had been told that the write failed.
  EXPECT_EQ(Set(Rt, u"Kept", NV | BS, "new"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(Rt, u"Other", NV | BS, "x"), EFI_DEVICE_ERROR);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot write"), std::string::npos);
  EXPECT_EQ(Get(Rt, u"Kept"), "old");
  EXPECT_EQ(Get(Rt, u"Other"), "status 14");
  // A volatile variable needs no file, so the blocked path does not affect it.
  EXPECT_EQ(Set(Rt, u"Volatile", BS, "v"), EFI_SUCCESS);
  std::filesystem::remove(Store + ".tmp");
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"Kept"), "old");
}

TEST_F(RuntimeServices, ACrashBetweenTheTemporaryWriteAndTheRenameKeepsTheOldStore) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "old"), EFI_SUCCESS);
  // The statement runs in a child process, and the hook ends that process when the commit calls
  // it. The parent's memory and its running platform are untouched. The final _exit(0) is reached
  // only if the hook never fired, and then the expected code 7 does not match.
  EXPECT_EXIT(
      {
        SetCommitHook([](CommitStage) { _exit(7); });
        Set(Rt, u"Kept", NV | BS, "new");
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  // Shows that the crash came after the temporary file was made; an earlier one would leave the
  // old store in place too and prove little.
  EXPECT_TRUE(std::filesystem::exists(Store + ".tmp"));
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"Kept"), "old");
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "newer"), EFI_SUCCESS);
  // The leftover does not block the next write, whose rename also takes the name away.
  EXPECT_FALSE(std::filesystem::exists(Store + ".tmp"));
  Rt = Reboot();
  EXPECT_EQ(Get(Rt, u"Kept"), "newer");
}

TEST_F(RuntimeServices, WalkAfterARebootListsLoadedVariablesFirst) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"First", NV | BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(Rt, u"Second", NV | BS | RT, "2"), EFI_SUCCESS);
  Rt = Reboot();
  ASSERT_EQ(Set(Rt, u"Volatile", BS, "v"), EFI_SUCCESS);
  std::vector<std::u16string> Names;
  CHAR16 Name[64] = {0};
  // An empty name starts the walk. After that, name and GUID together are the position, so both
  // are passed back unchanged.
  EFI_GUID Guid{};
  for (;;) {
    // The call overwrites Size with the length it returned, so the full capacity is set again
    // every round. After "First" it would be 12 bytes, too few for the 14 of "Second".
    UINTN Size = sizeof Name;
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name, &Guid);
    if (Status != EFI_SUCCESS) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      break;
    }
    // The returned size is in bytes and counts the terminator.
    EXPECT_EQ(Size, (std::char_traits<char16_t>::length(Name) + 1) * sizeof(CHAR16));
    Names.emplace_back(Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"First", u"Second", u"Volatile"}));
}

// Nanosecond stays zero, so a case that needs one sets it on the result.
EFI_TIME Make(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second, INT16 TimeZone,
              UINT8 Daylight) {
  EFI_TIME T{};
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = Hour;
  T.Minute = Minute;
  T.Second = Second;
  T.TimeZone = TimeZone;
  T.Daylight = Daylight;
  return T;
}

TEST_F(RuntimeServices, VirtualClockStartsAtTheNewYearAndFollowsVirtualTime) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  EFI_TIME T{};
  EFI_TIME_CAPABILITIES Caps{};
  ASSERT_EQ(Rt->GetTime(&T, &Caps), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2026);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 0);
  EXPECT_EQ(T.Second, 0);
  EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  EXPECT_EQ(Caps.Resolution, 1u);
  EXPECT_EQ(Caps.Accuracy, 50000000u);
  // Resolution 1 means one reading step per second. Accuracy is given in millionths of a part per
  // million, so 50000000 stands for 50 parts per million.
  EXPECT_EQ(Caps.SetsToZero, FALSE);
  EXPECT_EQ(Rt->GetTime(nullptr, &Caps), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);

  // The step is in nanoseconds, 5.4 * 10^12 here, which does not fit 32 bits; the ULL makes the
  // whole product 64-bit.
  AdvanceTime(90ULL * 60 * 1000000000);  // 90 minutes
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Hour, 1);
  EXPECT_EQ(T.Minute, 30);

  // Two seconds before the end of a leap day, so three seconds later it is 00:00:01 on 1 March.
  // Zone and daylight are stored and handed back with the time and do not shift the hour.
  EFI_TIME Wanted = Make(2024, 2, 29, 23, 59, 58, -300, EFI_TIME_ADJUST_DAYLIGHT);
  ASSERT_EQ(Rt->SetTime(&Wanted), EFI_SUCCESS);
  AdvanceTime(3ULL * 1000000000);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2024);
  EXPECT_EQ(T.Month, 3);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Second, 1);
  EXPECT_EQ(T.TimeZone, -300);
  EXPECT_EQ(T.Daylight, EFI_TIME_ADJUST_DAYLIGHT);

  // Every virtual boot starts at the same moment, whatever the last one set.
  Rt = Reboot();
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2026);
  EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
}

TEST_F(RuntimeServices, SetTimeRefusesInvalidTimesAndKeepsTheClock) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({});
  // Each entry breaks one rule: year, day of month, hour, zone and an unknown daylight bit. The
  // nanosecond follows separately because Make has no argument for it.
  const EFI_TIME Bad[] = {Make(1899, 12, 31, 0, 0, 0, 0, 0), Make(2026, 2, 29, 0, 0, 0, 0, 0),
                          Make(2026, 1, 1, 24, 0, 0, 0, 0), Make(2026, 1, 1, 0, 0, 0, 1441, 0),
                          Make(2026, 1, 1, 0, 0, 0, 0, 0x80)};
  // T is a copy because SetTime takes a pointer to a time that is not const. Month is converted to
  // int since a UINT8 would print as a character.
  for (EFI_TIME T : Bad) EXPECT_EQ(Rt->SetTime(&T), EFI_INVALID_PARAMETER) << T.Year << "-" << int(T.Month);
  EFI_TIME Late = Make(2026, 1, 1, 0, 0, 0, 0, 0);
  Late.Nanosecond = 1000000000;
  EXPECT_EQ(Rt->SetTime(&Late), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  EFI_TIME T{};
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2026);
  // Every refused time carried a zone of its own, 0 or 1441, so the unspecified zone shows that
  // none was partly taken over.
  EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
}

TEST_F(RuntimeServices, RealClockFollowsTheHostAndKeepsSetTimeAcrossBoots) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store}, ClockMode::Real);
  EFI_TIME T{};
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  // The host is read a moment after the clock, so only year and month are compared. They are taken
  // in UTC, which the clock follows until it is set.
  std::time_t Now = std::time(nullptr);
  std::tm Utc;
  gmtime_r(&Now, &Utc);
  EXPECT_EQ(T.Year, Utc.tm_year + 1900);
  EXPECT_EQ(T.Month, Utc.tm_mon + 1);

  EFI_TIME Wanted = Make(2031, 7, 4, 12, 0, 0, 120, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT);
  ASSERT_EQ(Rt->SetTime(&Wanted), EFI_SUCCESS);
  // The second boot starts from the state file next to the store, which keeps the set time as a
  // distance from the host's clock, along with zone and daylight.
  Rt = Reboot(ClockMode::Real);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2031);
  EXPECT_EQ(T.Month, 7);
  EXPECT_EQ(T.Day, 4);
  EXPECT_EQ(T.Hour, 12);
  // The real clock runs on through the reboot, so up to five seconds past noon are allowed.
  EXPECT_LE(T.Minute * 60 + T.Second, 5);
  EXPECT_EQ(T.TimeZone, 120);
  EXPECT_EQ(T.Daylight, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT);
}

TEST_F(RuntimeServices, HighMonotonicCountRisesAtEveryBootAndCall) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  UINT32 High = 0;
  ASSERT_EQ(Rt->GetNextHighMonotonicCount(&High), EFI_SUCCESS);
  EXPECT_EQ(High, 2u);  // the first boot made it 1
  ASSERT_EQ(Rt->GetNextHighMonotonicCount(&High), EFI_SUCCESS);
  EXPECT_EQ(High, 3u);
  EXPECT_EQ(Rt->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  Rt = Reboot();
  // The reboot itself raises the count from 3 to 4. Reading the state does not raise it, so the
  // next call returns 5. A value once handed out is thus not repeated in a later boot.
  EXPECT_EQ(CurrentPersistentState().HighMonotonicCount, 4u);
  ASSERT_EQ(Rt->GetNextHighMonotonicCount(&High), EFI_SUCCESS);
  EXPECT_EQ(High, 5u);
}

TEST_F(RuntimeServices, ResetSystemEndsTheRunWithTypeStatusAndData) {
  EFI_RUNTIME_SERVICES *Rt = BootWith({.StorePath = Store});
  ASSERT_EQ(Set(Rt, u"Kept", NV | BS, "before reset"), EFI_SUCCESS);
  // The reason text, then a GUID, as a platform-specific reset carries them.
  std::vector<UINT8> Data(sizeof(u"Update"));
  // The size includes the terminator: 7 characters, 14 bytes. The GUID begins right after it, and
  // the terminator is what separates the two.
  std::memcpy(Data.data(), u"Update", sizeof(u"Update"));
  const UINT8 *GuidBytes = reinterpret_cast<const UINT8 *>(&kVendor);
  Data.insert(Data.end(), GuidBytes, GuidBytes + sizeof(EFI_GUID));

  ::testing::internal::CaptureStderr();
  // RunGuarded turns the end of the run into an Outcome, so the line after ResetSystem is reached
  // only if the call returned.
  RunOutcome Outcome = RunGuarded([&] {
    Rt->ResetSystem(EfiResetPlatformSpecific, EFI_ABORTED, Data.size(), Data.data());
    ADD_FAILURE() << "ResetSystem returned";
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Outcome.How, RunEnd::Reset);
  EXPECT_EQ(Outcome.ResetType, EfiResetPlatformSpecific);
  EXPECT_EQ(Outcome.ResetStatus, EFI_ABORTED);
  EXPECT_EQ(Outcome.ResetData, Data);
  EXPECT_NE(Outcome.Message.find("platform-specific"), std::string::npos) << Outcome.Message;
  EXPECT_NE(Outcome.Message.find("Update"), std::string::npos) << Outcome.Message;
  EXPECT_NE(Outcome.Message.find("{2B1F3A5C-7D4E-4F60-91A2-B3C4D5E6F708}"), std::string::npos) << Outcome.Message;

  // A string without terminator within DataSize is read no further than DataSize.
  ::testing::internal::CaptureStderr();
  // Four bytes are two characters, "Ha". The literal goes on with "lt", so a reader that overran
  // DataSize would show "Hal" in the message.
  Outcome = RunGuarded([&] { Rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 4, u"Halt"); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Outcome.ResetType, EfiResetShutdown);
  EXPECT_NE(Outcome.Message.find(": Ha"), std::string::npos) << Outcome.Message;
  EXPECT_EQ(Outcome.Message.find("Hal"), std::string::npos) << Outcome.Message;

  Rt = Reboot();
  // The variable was written before the reset, which must not cost it its place in the store.
  EXPECT_EQ(Get(Rt, u"Kept"), "before reset");
}

}  // namespace
}  // namespace host::runtime

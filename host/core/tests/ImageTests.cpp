// Image lifecycles with real host images: globals per load, Exit with data, nesting, resident and failing
// drivers, leak reports, per-image accounting and loading from a file system.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "images/CoreTestProtocol.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// A relative result such as "images/CoreTestApp.so" depends on the working directory, so a run
// from elsewhere needs EFI_IMAGE_DIR set.
std::string ImagePath(const char *Name) {
  const char *Dir = std::getenv("EFI_IMAGE_DIR");
  return std::string(Dir != nullptr ? Dir : "images") + "/" + Name;
}

// A path that cannot be opened gives an empty vector and no error, because the stream state is not
// checked here.
std::vector<UINT8> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<UINT8>((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

// The test's side of the protocol the images call back through.
struct Reporter {
  CORE_TEST_PROTOCOL Protocol;  // first: the images' This leads back here
  std::vector<UINTN> Values;
  // Optional hook, empty until a test assigns it. The tests assign lambdas that capture their
  // locals by reference, so it must not be called after the test body ends.
  std::function<void(EFI_HANDLE)> Inspect;

  // Static so that it fits the protocol's plain function pointer. The value is stored before
  // Inspect runs, so a hook already finds it in Values. The hook runs inside the image's call,
  // while StartImage has not yet returned, which is how the tests look at an image that is still
  // alive.
  static VOID Report(CORE_TEST_PROTOCOL *This, EFI_HANDLE Image, UINTN Value) {
    auto *Self = reinterpret_cast<Reporter *>(This);
    Self->Values.push_back(Value);
    if (Self->Inspect) Self->Inspect(Image);
  }
};

class ImageTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Publish();
  }
  // Kept apart from SetUp because a test that calls Boot again with its own configuration has to
  // install the protocol again afterwards. The assignment also clears the child image pointer and
  // size, so those are filled in after this call. Values and Inspect are left as they were.
  void Publish() {
    Test.Protocol = {Reporter::Report, nullptr, 0};
    EFI_HANDLE Handle = nullptr;
    // A null handle on input asks for a new handle. The interface is a member of the fixture, so
    // images call straight into this test's Reporter.
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gCoreTestProtocolGuid, EFI_NATIVE_INTERFACE, &Test.Protocol),
              EFI_SUCCESS);
  }
  // EXPECT is used because the ASSERT macros return without a value and cannot appear in a
  // function that returns a handle. After a failed load the test therefore goes on with a null
  // handle. Null Options leaves the load options unset, which is a case of its own in the tests.
  EFI_HANDLE Load(const char *Name, const char16_t *Options) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(host::LoadImageFile(ImagePath(Name), &Image), EFI_SUCCESS);
    if (Image != nullptr && Options != nullptr) EXPECT_EQ(host::SetLoadOptions(Image, Options), EFI_SUCCESS);
    return Image;
  }
  // A failed lookup is recorded as a test failure and gives null, which callers dereference
  // without a check.
  EFI_LOADED_IMAGE_PROTOCOL *Info(EFI_HANDLE Image) {
    VOID *Interface = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  }
  Reporter Test;
};

// Both copies are loaded before either one starts, so they exist side by side. If they shared one
// set of globals, a counter kept there would report 1 and then 2 instead of 1 twice.
TEST_F(ImageTest, EveryLoadHasItsOwnGlobals) {
  EFI_HANDLE First = Load("CoreTestApp.so", u"count");
  EFI_HANDLE Second = Load("CoreTestApp.so", u"count");
  EXPECT_NE(Info(First)->ImageBase, Info(Second)->ImageBase);
  ASSERT_EQ(Bs->StartImage(First, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(Second, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Test.Values, (std::vector<UINTN>{1, 1}));
}

TEST_F(ImageTest, LoadedImageDescribesTheImage) {
  EFI_HANDLE Image = Load("CoreTestApp.so", nullptr);
  bool Inspected = false;
  // The checks have to run from the hook, because the application is unloaded when it returns and
  // its handle is then refused.
  Test.Inspect = [&](EFI_HANDLE Self) {
    // Set first, since a failing ASSERT below leaves only the lambda. The check after StartImage
    // then still tells a hook that stopped early from one that never ran.
    Inspected = true;
    EXPECT_EQ(Self, Image);
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = Info(Self);
    EXPECT_EQ(Loaded->ParentHandle, host::FirmwareHandle());
    EXPECT_EQ(Loaded->SystemTable, St);
    EXPECT_EQ(Loaded->ImageCodeType, EfiLoaderCode);
    EXPECT_EQ(Loaded->ImageDataType, EfiLoaderData);
    EXPECT_EQ(Loaded->LoadOptions, nullptr);
    ASSERT_NE(Loaded->ImageBase, nullptr);
    EXPECT_GT(Loaded->ImageSize, 0u);
    // An address in the middle of the image, not its base, shows that the lookup works on the
    // whole range.
    EXPECT_EQ(host::ImageAt(static_cast<UINT8 *>(Loaded->ImageBase) + Loaded->ImageSize / 2), Self);
    ASSERT_NE(Loaded->FilePath, nullptr);
    EXPECT_EQ(Loaded->FilePath->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(Loaded->FilePath->SubType, MEDIA_FILEPATH_DP);
    // The name follows the 4-byte node header, which is one byte of type, one of subtype and two
    // of length.
    auto *Name = reinterpret_cast<const char16_t *>(reinterpret_cast<UINT8 *>(Loaded->FilePath) + 4);
    EXPECT_EQ(std::u16string(Name), u"CoreTestApp.so");
    VOID *Path = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Self, &gEfiLoadedImageDevicePathProtocolGuid, &Path), EFI_SUCCESS);
    EXPECT_NE(Path, nullptr);
  };
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Inspected);
  ASSERT_EQ(Test.Values.size(), 1u);
  // Started without options, the image is expected to report the system table pointer it was
  // given, compared here as an integer.
  EXPECT_EQ(Test.Values[0], reinterpret_cast<UINTN>(St));
  VOID *Interface;
  EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface), EFI_INVALID_PARAMETER)
      << "an application is unloaded when it returns";
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The status passed to Exit becomes the result of StartImage, and the exit data comes back through
// the two output pointers. The caller then owns that buffer and has to free it with FreePool.
TEST_F(ImageTest, ExitReturnsToStartImageWithTheExitData) {
  EFI_HANDLE Image = Load("CoreTestApp.so", u"exit");
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  ASSERT_EQ(Bs->StartImage(Image, &Size, &Data), EFI_ABORTED);
  ASSERT_NE(Data, nullptr);
  // The size is in bytes and includes the terminator: three letters and a null make 4 characters,
  // or 8 bytes.
  EXPECT_EQ(Size, 4 * sizeof(CHAR16));
  EXPECT_EQ(std::u16string(Data), u"bye");
  EXPECT_FALSE(host::ImageLeaks(Image).has_value()) << "exit data belongs to the caller, not the image";
  EXPECT_EQ(Bs->FreePool(Data), EFI_SUCCESS);

  // Without anywhere to put it, the exit data is freed for the caller.
  UINTN Before = host::OutstandingAllocations(nullptr);
  Image = Load("CoreTestApp.so", u"exit");
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_ABORTED);
  // A null owner stands for the firmware. An unchanged count shows that the second load, start and
  // exit left nothing behind in its name.
  EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
}

TEST_F(ImageTest, ExitFromANotificationComesBackAtTheCallersTpl) {
  host::PlatformConfig Config;
  Config.ReportLeaks = false;  // the event it leaves behind is the point of the next check
  // Booting again applies this configuration in place of the one from SetUp, so the test protocol
  // has to be published anew before an image looks for it.
  Boot(Config);
  Publish();
  EFI_HANDLE Image = Load("CoreTestApp.so", u"exit-notify");
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_TIMEOUT);
  // A notification runs at a raised task priority level, and leaving through Exit skips its normal
  // return. The level has to be put back explicitly, or the caller would carry on with events held
  // off.
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // The report is still available under the old handle after the application has ended.
  auto Report = host::ImageLeaks(Image);
  ASSERT_TRUE(Report.has_value());
  EXPECT_EQ(Report->OpenEvents, 1u) << "its event still points into its code";
}

TEST_F(ImageTest, ExitAndUnloadRefuseImagesInTheWrongState) {
  EFI_HANDLE Driver = Load("CoreTestDriver.so", u"resident");
  ASSERT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  // The driver has returned from its entry point and stays loaded, so its handle is valid but
  // there is no running call for Exit to leave.
  EXPECT_EQ(Bs->Exit(Driver, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER) << "not the running image";
  // Starts as success so that the check below also fails if the hook is never called.
  EFI_STATUS SelfUnload = EFI_SUCCESS;
  Test.Inspect = [&](EFI_HANDLE Self) { SelfUnload = Bs->UnloadImage(Self); };
  EFI_HANDLE App = Load("CoreTestApp.so", u"count");
  ASSERT_EQ(Bs->StartImage(App, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SelfUnload, EFI_ACCESS_DENIED) << "code on the stack cannot be unloaded";
  // Unloading works here because none of the driver's code is running any more, unlike the
  // application that tried to unload itself from the hook.
  EXPECT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
}

TEST_F(ImageTest, AnImageCanStartAnotherAndSeeItsExit) {
  // The protocol carries just a raw pointer and a size, so this buffer must stay alive and
  // unchanged until the parent has finished loading from it.
  std::vector<UINT8> Child = ReadFile(ImagePath("CoreTestApp.so"));
  Test.Protocol.ChildImage = Child.data();
  Test.Protocol.ChildImageSize = Child.size();
  EFI_HANDLE Parent = Load("CoreTestApp.so", u"nest");
  ASSERT_EQ(Bs->StartImage(Parent, nullptr, nullptr), EFI_SUCCESS);
  // The parent reports what it saw of its child, in this order: the exit status, the exit data
  // size of 8 bytes, and the first character of "bye".
  EXPECT_EQ(Test.Values, (std::vector<UINTN>{EFI_ABORTED, 4 * sizeof(CHAR16), u'b'}));
  EXPECT_FALSE(host::ImageLeaks(Parent).has_value());
}

TEST_F(ImageTest, LeaksAreReportedWhenAnImageIsUnloaded) {
  std::vector<host::LeakReport> Seen;
  host::PlatformConfig Config;
  // The callback is expected to run even with ReportLeaks off, since Seen must hold one entry
  // after the run. It captures Seen by reference, so Seen is declared before the configuration.
  Config.OnLeak = [&](const host::LeakReport &Report) { Seen.push_back(Report); };
  Config.ReportLeaks = false;
  Boot(Config);
  Publish();
  EFI_HANDLE Image = Load("CoreTestApp.so", u"leak");
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  // The handle serves as a key for the stored report here; the application behind it has already
  // been unloaded.
  auto Report = host::ImageLeaks(Image);
  ASSERT_TRUE(Report.has_value());
  EXPECT_EQ(Report->Allocations, 1u);
  EXPECT_EQ(Report->Bytes, 100u);
  EXPECT_EQ(Report->Name, "CoreTestApp.so");
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_NE(Seen[0].Text.find("CoreTestApp.so"), std::string::npos);
  EXPECT_EQ(host::OutstandingAllocations(Image), 0u) << "the leak no longer counts against the old handle";
}

TEST_F(ImageTest, ProtocolsAnApplicationLeavesInstalledAreReportedAndStayUsable) {
  host::PlatformConfig Config;
  Config.ReportLeaks = false;
  Boot(Config);
  Publish();
  EFI_HANDLE Image = Load("CoreTestApp.so", u"publish");
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  auto Report = host::ImageLeaks(Image);
  ASSERT_TRUE(Report.has_value());
  // An interface left installed is counted separately from memory, so this image has a report
  // although it leaked no allocation.
  EXPECT_EQ(Report->Interfaces, 1u);
  EXPECT_EQ(Report->Allocations, 0u);
  // Must equal the GUID under which the image installs its interface when started with "publish";
  // otherwise the lookup below finds nothing.
  EFI_GUID Guid = {0x3C55A1E4, 0x0D2B, 0x4E71, {0x8F, 0x09, 0xA6, 0x5B, 0x72, 0xC1, 0x3E, 0x48}};
  VOID *Interface = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<UINTN *>(Interface), 0u) << "the image's data stays mapped while it is pointed at";
}

TEST_F(ImageTest, AllocationsAreAttributedToTheCallingImageAndCanBeFailedForIt) {
  EFI_HANDLE Image = Load("CoreTestApp.so", u"alloc");
  UINTN Counted = 0;
  // The count is taken while the image is inside its own call, before its return triggers the
  // unload and the clean-up of its accounting.
  Test.Inspect = [&](EFI_HANDLE Self) { Counted = host::OutstandingAllocations(Self); };
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Counted, 1u);

  Image = Load("CoreTestApp.so", u"alloc");
  // Armed after Load so that allocations made for loading do not use up the count. Naming the
  // image restricts the failure to its own requests, so the first allocation it makes fails and
  // the firmware's are left alone.
  host::FailAllocationAfter(1, Image);
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(host::AllocationFailureHappened());
}

// The cases share one GUID and one firmware instance, so their order matters. The failing driver
// must leave nothing installed, and the resident one has to remove its protocol on unload before
// the next case runs.
TEST_F(ImageTest, DriversStayResidentOnSuccessAndUnloadOnRequest) {
  EFI_GUID Published = {0x9D3B7E20, 0x41C6, 0x4F0A, {0xB2, 0x5D, 0x6E, 0x18, 0xC4, 0x07, 0x3A, 0x91}};
  struct Case {
    const char16_t *Options;
    EFI_STATUS StartStatus;
    bool Resident;
    EFI_STATUS UnloadStatus;
  } Cases[] = {
      {u"fail", EFI_UNSUPPORTED, false, EFI_INVALID_PARAMETER},
      {u"resident", EFI_SUCCESS, true, EFI_SUCCESS},
      {u"stubborn", EFI_SUCCESS, true, EFI_ACCESS_DENIED},  // last: it stays, protocol and all
  };
  for (const Case &C : Cases) {
    EFI_HANDLE Image = Load("CoreTestDriver.so", C.Options);
    // Drivers get the boot services code type, whereas the application test expects loader code.
    // The image's kind decides this at load time, before it is started.
    EXPECT_EQ(Info(Image)->ImageCodeType, EfiBootServicesCode);
    EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), C.StartStatus);
    EXPECT_EQ(host::IsImage(Image), C.Resident);
    VOID *Interface = nullptr;
    EXPECT_EQ(Bs->LocateProtocol(&Published, nullptr, &Interface), C.Resident ? EFI_SUCCESS : EFI_NOT_FOUND);
    // For "fail" the handle is already gone after StartImage, so unloading it is an invalid
    // parameter. For "stubborn" the handle is valid but the unload is refused, and the driver
    // stays loaded.
    EXPECT_EQ(Bs->UnloadImage(Image), C.UnloadStatus);
    if (C.UnloadStatus == EFI_SUCCESS) {
      EXPECT_FALSE(host::IsImage(Image));
      EXPECT_EQ(Bs->LocateProtocol(&Published, nullptr, &Interface), EFI_NOT_FOUND);
    }
  }
}

TEST_F(ImageTest, UnstartedImagesUnloadOrExitQuietly) {
  EFI_HANDLE Image = Load("CoreTestApp.so", nullptr);
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_FALSE(host::IsImage(Image));
  Image = Load("CoreTestApp.so", nullptr);
  // An image that was never started has no StartImage call to return to, so Exit simply unloads it
  // and comes back here with success.
  EXPECT_EQ(Bs->Exit(Image, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(host::IsImage(Image));
  EXPECT_EQ(Bs->UnloadImage(host::FirmwareHandle()), EFI_INVALID_PARAMETER);
}

TEST_F(ImageTest, BuffersThatAreNotHostImagesAreRefused) {
  // The two letters at the front are enough for the buffer to be recognised as PE/COFF. It is
  // expected to fail with a load error, which sets it apart from unknown formats, which are
  // unsupported.
  std::vector<UINT8> Pe(256, 0);
  Pe[0] = 'M';
  Pe[1] = 'Z';
  std::vector<UINT8> Text = {'h', 'e', 'l', 'l', 'o'};
  std::vector<UINT8> ForeignElf = ReadFile(ImagePath("CoreTestApp.so"));
  // The field is two bytes, low byte first, so 0xB7 and 0x00 give 0x00B7. Everything else stays a
  // valid host image, so the machine check alone must refuse it.
  ForeignElf[18] = 0xB7;  // e_machine: aarch64
  ForeignElf[19] = 0x00;
  struct Case {
    const char *What;
    std::vector<UINT8> *Bytes;
    EFI_STATUS Expected;
  } Cases[] = {
      {"PE/COFF", &Pe, EFI_LOAD_ERROR},
      {"text", &Text, EFI_UNSUPPORTED},
      {"ELF for another machine", &ForeignElf, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(), nullptr, C.Bytes->data(), C.Bytes->size(), &Image),
              C.Expected)
        << C.What;
  }
  EFI_HANDLE Image = nullptr;
  // With neither a buffer nor a device path there is no source to load from, which counts as not
  // found and not as a bad parameter.
  EXPECT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(), nullptr, nullptr, 0, &Image), EFI_NOT_FOUND);
  // The parent is the address of a local variable, which is not a handle. Text alone would be
  // refused as unsupported, so this result shows that the arguments are checked before the
  // contents.
  EXPECT_EQ(Bs->LoadImage(FALSE, &Image, nullptr, Text.data(), Text.size(), &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(), nullptr, Text.data(), Text.size(), nullptr),
            EFI_INVALID_PARAMETER);
}

// A volume holding exactly one file, for loading an image by device path.
struct OneFileVolume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;
  EFI_FILE_PROTOCOL Root;
  EFI_FILE_PROTOCOL File;
  std::u16string Name;
  std::vector<UINT8> Contents;
  UINT64 Position = 0;

  // The callbacks ignore their interface pointers and reach the volume through this one pointer.
  // The last volume constructed is the one served, so a test can use one at a time, and it must
  // outlive the calls.
  static OneFileVolume *gVolume;

  OneFileVolume() {
    gVolume = this;
    FileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
    // Operations that are not assigned below stay null, so the loader can use no more than Open,
    // Close, Read and GetInfo.
    std::memset(&Root, 0, sizeof Root);
    Root.Revision = EFI_FILE_PROTOCOL_REVISION;
    Root.Open = Open;
    Root.Close = Close;
    // Copied after Root has its revision, Open and Close, so File gets them too. Read and GetInfo
    // are then added to the file alone.
    File = Root;
    File.Read = Read;
    File.GetInfo = GetInfo;
  }
  static EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Out) {
    *Out = &gVolume->Root;
    return EFI_SUCCESS;
  }
  // The whole path must match exactly, backslashes included; the open mode and attributes are
  // ignored. Opening rewinds the position, so a file opened a second time is read from its start
  // again.
  static EFI_STATUS Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **Out, const CHAR16 *Name, UINT64, UINT64) {
    if (std::u16string(Name) != gVolume->Name) return EFI_NOT_FOUND;
    gVolume->Position = 0;
    *Out = &gVolume->File;
    return EFI_SUCCESS;
  }
  static EFI_STATUS Close(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
  // The request is cut down to what is left, and success with a size of 0 marks the end of the
  // file. With 10 bytes of contents, position 8 and a request for 4, the caller gets 2 bytes, and
  // the next read gives 0.
  static EFI_STATUS Read(EFI_FILE_PROTOCOL *, UINTN *Size, VOID *Buffer) {
    UINTN Left = gVolume->Contents.size() - gVolume->Position;
    if (*Size > Left) *Size = Left;
    std::memcpy(Buffer, gVolume->Contents.data() + gVolume->Position, *Size);
    gVolume->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS GetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *Size, VOID *Buffer) {
    // The two extra bytes hold the terminator of an empty file name, which the memset below writes
    // as zeros.
    UINTN Needed = SIZE_OF_EFI_FILE_INFO + 2;
    // Callers ask twice: a buffer that is too small gets the needed size back, and the second call
    // fills it. The information type is not looked at, so any request gets file information.
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(Buffer, 0, Needed);
    auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    Info->Size = Needed;
    Info->FileSize = gVolume->Contents.size();
    return EFI_SUCCESS;
  }
};
OneFileVolume *OneFileVolume::gVolume = nullptr;

// Appends one file path node: a 4-byte header, the UTF-16 name and its terminator. The caller adds
// the end node after the last one.
void AppendFileNode(std::vector<UINT8> &Path, const std::u16string &Name) {
  // The length covers the header and the terminator. "\\dir" has 4 characters, so 4 + 5 * 2 = 14;
  // "CoreTestApp.so" has 14, so 4 + 15 * 2 = 34.
  UINT16 Length = static_cast<UINT16>(4 + (Name.size() + 1) * 2);
  Path.insert(Path.end(),
              {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)});
  // Characters and the length are stored low byte first, as device paths require.
  for (char16_t C : Name) Path.insert(Path.end(), {static_cast<UINT8>(C), static_cast<UINT8>(C >> 8)});
  Path.insert(Path.end(), {0, 0});
}

TEST_F(ImageTest, LoadImageReadsTheFileADevicePathNames) {
  OneFileVolume Volume;
  // The path below splits this name over two nodes. The open succeeds only if the loader joins
  // them with a backslash into exactly this string.
  Volume.Name = u"\\dir\\CoreTestApp.so";
  Volume.Contents = ReadFile(ImagePath("CoreTestApp.so"));
  // A 6-byte PCI node: the header with its length, then function 0 and device 9. It has no end
  // node yet because both paths below are built from it.
  std::vector<UINT8> DevicePart = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 9};
  std::vector<UINT8> DeviceOnly = DevicePart;
  DeviceOnly.insert(DeviceOnly.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Device, &gEfiDevicePathProtocolGuid, DeviceOnly.data(),
                                                  &gEfiSimpleFileSystemProtocolGuid, &Volume.FileSystem, nullptr),
            EFI_SUCCESS);
  // Begins with the same bytes as the path installed on the device, so the loader can match that
  // device and treat the remaining nodes as the file name.
  std::vector<UINT8> Full = DevicePart;
  AppendFileNode(Full, u"\\dir");
  AppendFileNode(Full, u"CoreTestApp.so");
  Full.insert(Full.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full.data());

  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(TRUE, host::FirmwareHandle(), Path, nullptr, 0, &Image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Info(Image);
  EXPECT_EQ(Loaded->DeviceHandle, Device);
  ASSERT_NE(Loaded->FilePath, nullptr);
  EXPECT_EQ(Loaded->FilePath->SubType, MEDIA_FILEPATH_DP);
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);

  // The path is unchanged, but the volume now answers Open with not found, and LoadImage must pass
  // that on.
  Volume.Name = u"\\elsewhere.so";
  EXPECT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(), Path, nullptr, 0, &Image), EFI_NOT_FOUND);
  // This path stops at the device and names no file, so there is nothing to open on the volume.
  EXPECT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(),
                          reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(DeviceOnly.data()), nullptr, 0, &Image),
            EFI_NOT_FOUND);
}

}  // namespace

namespace {

// A load-file (version 2) provider that hands out one image and remembers how it was asked.
struct FileLoader {
  EFI_LOAD_FILE2_PROTOCOL Protocol;
  std::vector<UINT8> Contents;
  // Starts as TRUE so that finding FALSE later proves Load was called, and with that value.
  BOOLEAN SawBootPolicy = TRUE;
  static FileLoader *gLoader;
  // The same two-step size query as the volume's GetInfo: a null or short buffer gets the needed
  // size, and the next call copies the image. The device path argument is ignored, and the caller
  // is reached through gLoader, since the function is static.
  static EFI_STATUS Load(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN BootPolicy, UINTN *Size,
                         VOID *Buffer) {
    gLoader->SawBootPolicy = BootPolicy;
    if (Buffer == nullptr || *Size < gLoader->Contents.size()) {
      *Size = gLoader->Contents.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, gLoader->Contents.data(), gLoader->Contents.size());
    *Size = gLoader->Contents.size();
    return EFI_SUCCESS;
  }
};
FileLoader *FileLoader::gLoader = nullptr;

TEST_F(ImageTest, LoadFile2ServesPlainLoadsButNotBootSelections) {
  FileLoader Loader;
  FileLoader::gLoader = &Loader;
  Loader.Protocol.LoadFile = FileLoader::Load;
  Loader.Contents = ReadFile(ImagePath("CoreTestApp.so"));
  // The vendor node is 20 bytes long, made of a 4-byte header and the 16 GUID bytes 0x40 to 0x4F
  // added by the loop.
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  for (int Index = 0; Index < 16; ++Index) Path.push_back(static_cast<UINT8>(0x40 + Index));
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Device, &gEfiDevicePathProtocolGuid, Path.data(),
                                                  &gEfiLoadFile2ProtocolGuid, &Loader.Protocol, nullptr),
            EFI_SUCCESS);
  auto *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EFI_HANDLE Image = nullptr;
  // A boot selection must not use the version 2 protocol, and this device offers nothing else, so
  // nothing is found. The same path with a boot policy of FALSE succeeds next.
  EXPECT_EQ(Bs->LoadImage(TRUE, host::FirmwareHandle(), DevicePath, nullptr, 0, &Image), EFI_NOT_FOUND);
  ASSERT_EQ(Bs->LoadImage(FALSE, host::FirmwareHandle(), DevicePath, nullptr, 0, &Image), EFI_SUCCESS);
  EXPECT_EQ(Loader.SawBootPolicy, FALSE);
  EXPECT_EQ(Info(Image)->DeviceHandle, Device);
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
}

TEST(RealClockDeathTest, WatchdogCatchesAnImageThatNeverCallsTheFirmware) {
  // This style runs the test binary again for the child process instead of continuing from a bare
  // fork, which matters because a real clock may involve threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The spin loop never enters the firmware, so the 1-second watchdog has to fire on its own and
  // not from a service call. The child must end with exit code 1 and print the message to standard
  // error; otherwise the loop would never finish.
  EXPECT_EXIT(
      {
        host::PlatformConfig Config;
        Config.Clock = host::ClockMode::Real;
        EFI_BOOT_SERVICES *Bs = host::Boot(Config)->BootServices;
        Bs->SetWatchdogTimer(1, 0x10000, 0, nullptr);
        for (volatile int Spin = 0;; Spin = Spin + 1) {
        }
      },
      ::testing::ExitedWithCode(1), "watchdog timer expired");
}

}  // namespace

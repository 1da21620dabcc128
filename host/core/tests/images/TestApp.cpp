// A test application whose behaviour is chosen by its load options (one word).
#include "CoreTestProtocol.h"
#include "library/runtime/ImageGlobals.h"

namespace {

// Lives in the image's own data: a report of 1 means the data was fresh, a higher number that it
// survived an earlier start.
UINTN gCounter = 0;

// Compares the whole word, with LoadOptionsSize in bytes as the bound, so options with or without
// a terminator match.
bool OptionIs(const CHAR16 *Word) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self)) !=
          EFI_SUCCESS ||
      Self->LoadOptions == nullptr) {
    return false;
  }
  const auto *Options = static_cast<const CHAR16 *>(Self->LoadOptions);
  UINTN Index = 0;
  for (; Word[Index] != 0; ++Index) {
    // The bound is tested before the character is read, so options shorter than Word never cause a
    // read past their end.
    if (Index * sizeof(CHAR16) >= Self->LoadOptionsSize || Options[Index] != Word[Index]) return false;
  }
  // For "exit", Index ends at 4: 8 bytes of options match by size, 10 bytes by the terminator,
  // while "exit-notify" fails on the '-'.
  return Index * sizeof(CHAR16) >= Self->LoadOptionsSize || Options[Index] == 0;
}

// The lookup's status is ignored; Test starts null, and callers check for null to learn that no
// test is listening.
CORE_TEST_PROTOCOL *Tester() {
  CORE_TEST_PROTOCOL *Test = nullptr;
  gBS->LocateProtocol(&gCoreTestProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Test));
  return Test;
}

// Exit data: "bye" and its terminator, from the pool as the caller will free it.
EFI_STATUS ExitWithData() {
  CHAR16 *Data = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, 4 * sizeof(CHAR16), reinterpret_cast<VOID **>(&Data)) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  Data[0] = u'b';
  Data[1] = u'y';
  Data[2] = u'e';
  Data[3] = 0;
  gBS->Exit(gImageHandle, EFI_ABORTED, 4 * sizeof(CHAR16), Data);
  return EFI_SUCCESS;  // never reached
}

// Loads the test's child image, starts it with "exit" and reports its status, then frees its exit data.
EFI_STATUS Nest() {
  CORE_TEST_PROTOCOL *Test = Tester();
  if (Test == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      gBS->LoadImage(FALSE, gImageHandle, nullptr, const_cast<VOID *>(Test->ChildImage), Test->ChildImageSize, &Child);
  if (Status != EFI_SUCCESS) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  gBS->HandleProtocol(Child, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Info));
  // Static, because the child's loaded image protocol keeps only a pointer to it. The size set
  // below is 10 bytes, terminator included.
  static CHAR16 Word[] = u"exit";
  Info->LoadOptions = Word;
  Info->LoadOptionsSize = sizeof Word;
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  // Control returns here when the child calls Exit. A child running ExitWithData yields
  // EFI_ABORTED, a size of 8 and "bye", reported in that order.
  Status = gBS->StartImage(Child, &Size, &Data);
  Test->Report(Test, gImageHandle, Status);
  Test->Report(Test, gImageHandle, Size);
  if (Data != nullptr) {
    Test->Report(Test, gImageHandle, Data[0]);
    // Exit data belongs to whoever called StartImage, so it is freed here, after its first
    // character has been read.
    gBS->FreePool(Data);
  }
  return EFI_SUCCESS;
}

VOID ExitFromNotify(EFI_EVENT, VOID *) { gBS->Exit(gImageHandle, EFI_TIMEOUT, 0, nullptr); }

// Exits from inside a notification at TPL_CALLBACK: StartImage must come back at the caller's level.
EFI_STATUS ExitInsideNotify() {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExitFromNotify, nullptr, &Event);
  if (Status != EFI_SUCCESS) return Status;
  // At application level the notification runs before SignalEvent returns, so Exit leaves from
  // beneath this call.
  gBS->SignalEvent(Event);
  return EFI_SUCCESS;  // not reached
}

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CORE_TEST_PROTOCOL *Test = Tester();
  if (OptionIs(u"count")) {
    ++gCounter;
    if (Test != nullptr) Test->Report(Test, ImageHandle, gCounter);
    return EFI_SUCCESS;
  }
  if (OptionIs(u"exit")) return ExitWithData();
  if (OptionIs(u"nest")) return Nest();
  // The 100 bytes are still allocated when the image returns, whereas "alloc" frees its block.
  if (OptionIs(u"leak")) {
    VOID *Lost = nullptr;
    gBS->AllocatePool(EfiBootServicesData, 100, &Lost);
    return EFI_SUCCESS;
  }
  if (OptionIs(u"alloc")) {
    VOID *Block = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, 64, &Block);
    // Reported before the block is freed, so the test can look at the platform while the
    // allocation exists.
    if (Test != nullptr) Test->Report(Test, ImageHandle, Status);
    if (Status == EFI_SUCCESS) gBS->FreePool(Block);
    return Status;
  }
  if (OptionIs(u"fail")) return EFI_DEVICE_ERROR;
  if (OptionIs(u"exit-notify")) return ExitInsideNotify();
  if (OptionIs(u"publish")) {
    // Forgets to uninstall before returning.
    static UINTN Published = 0;
    static constexpr EFI_GUID Guid = {0x3C55A1E4, 0x0D2B, 0x4E71, {0x8F, 0x09, 0xA6, 0x5B, 0x72, 0xC1, 0x3E, 0x48}};
    EFI_HANDLE Handle = nullptr;
    return gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Published);
  }
  // Reached when no word matched or there were no options: the test gets the address of the system
  // table the image was handed.
  if (Test != nullptr) Test->Report(Test, ImageHandle, reinterpret_cast<UINTN>(SystemTable));
  return EFI_SUCCESS;
}

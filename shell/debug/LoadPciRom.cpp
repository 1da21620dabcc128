// loadpcirom: load and start the EFI driver images of PCI option-ROM files. Every header offset is
// checked against the file before it is read, and an image length of 0 ends the walk (it is corrupt,
// and stepping by it would never move on).
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Decompress.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace debug1;

// Walks the chain of images in PCI option-ROM files, loads and starts the EFI drivers found there,
// then connects controllers so the new drivers can bind. RunLoadPciRom resolves the file patterns
// and reads one file at a time into a pool buffer, which StartRomImages walks from header to
// header. Compressed images pass through Expand first, and RomImagePath gives an image a device
// path to be loaded under. ConnectEverything comes last, and is skipped when the file loop ended
// with an error or -nc was given.
const ARG_OPTION kLoadPciRomOptions[] = {{u"-nc", ArgKindFlag}, {nullptr, ArgKindEnd}};

constexpr UINT16 kRomSignature = 0xAA55;
constexpr UINT16 kEfiSignature = 0x0EF1;
// Bytes that must remain before header fields are read: the highest one used is the 16-bit value
// at 0x18, which ends at 0x1A.
constexpr UINTN kRomHeaderSize = 0x1A;
constexpr UINTN kPcirSize = 0x18;
constexpr UINT8 kCodeTypeEfi = 3;
constexpr UINT8 kLastImage = 0x80;
// PE/COFF subsystems of EFI boot-service and runtime drivers.
constexpr UINT16 kBootServiceDriver = 11;
constexpr UINT16 kRuntimeDriver = 12;

// A file-path device path "<name>[<index>]", ended; a pool buffer the caller frees.
EFI_DEVICE_PATH_PROTOCOL *RomImagePath(const CHAR16 *FileName, UINTN Index) {
  CHAR16 Name[260];
  FormatWideToBuffer(Name, sizeof(Name), u"%s[%d]", FileName, static_cast<INT32>(Index));
  UINTN NameBytes = WideByteSize(Name);
  // The 4 bytes are the node header: type, subtype and a 16-bit length that counts the header too.
  // Another 4 bytes are allocated behind the node for the end node.
  UINTN NodeSize = 4 + NameBytes;
  auto *Path = static_cast<UINT8 *>(PoolAllocZeroed(NodeSize + 4));
  if (Path == nullptr) return nullptr;
  Path[0] = MEDIA_DEVICE_PATH;
  Path[1] = MEDIA_FILEPATH_DP;
  PutUnaligned16(Path + 2, static_cast<UINT16>(NodeSize));
  MemoryCopy(Path + 4, Name, NameBytes);
  Path[NodeSize] = END_DEVICE_PATH_TYPE;
  Path[NodeSize + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  PutUnaligned16(Path + NodeSize + 2, 4);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// Expands a compressed EFI image into a new pool buffer (*Out); FALSE when it cannot be.
BOOLEAN Expand(UINT8 *Data, UINTN Size, VOID **Out, UINT32 *OutSize) {
  EFI_DECOMPRESS_PROTOCOL *Decompress = nullptr;
  UINT32 ScratchSize = 0;
  // The protocol takes a 32-bit source size, so a larger one is refused before the cast could cut
  // it. The order matters: GetInfo needs the located protocol, and *OutSize means something only
  // after GetInfo succeeds.
  if (Size > 0xFFFFFFFFU ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiDecompressProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Decompress))) ||
      EFI_ERROR(Decompress->GetInfo(Decompress, Data, static_cast<UINT32>(Size), OutSize, &ScratchSize)) ||
      *OutSize == 0) {
    return FALSE;
  }
  VOID *Buffer = PoolAlloc(*OutSize);
  VOID *Scratch = PoolAlloc(ScratchSize == 0 ? 1 : ScratchSize);
  BOOLEAN Done = Buffer != nullptr && Scratch != nullptr &&
                 !EFI_ERROR(Decompress->Decompress(Decompress, Data, static_cast<UINT32>(Size), Buffer, *OutSize,
                                                   Scratch, ScratchSize));
  PoolRelease(Scratch);
  // Buffer goes to the caller on success alone. On failure *Out stays untouched, so the Expanded
  // pointer in StartRomImages remains null.
  if (!Done) {
    PoolRelease(Buffer);
    return FALSE;
  }
  *Out = Buffer;
  return TRUE;
}

}  // namespace

// Yields EFI_NOT_FOUND until an image starts without error. From then on the result is a success,
// and later load or start failures are printed without changing it. Rom remains the caller's to
// free.
EFI_STATUS debug1::StartRomImages(UINT8 *Rom, UINTN Size, const CHAR16 *FileName) {
  EFI_STATUS Result = EFI_NOT_FOUND;
  UINTN Offset = 0;
  for (UINTN Index = 0; Offset < Size; Index++) {
    UINTN Left = Size - Offset;
    UINT8 *Image = Rom + Offset;
    if (Left < kRomHeaderSize || GetUnaligned16(Image) != kRomSignature) {
      Say(STR_D1_PCIROM_CORRUPT, u"loadpcirom", FileName, static_cast<INT32>(Index));
      break;
    }
    UINTN PcirOffset = GetUnaligned16(Image + 0x18);
    // PcirOffset > Left is ruled out before Left - PcirOffset is formed, so the subtraction cannot
    // wrap, and the signature is compared only once 0x18 bytes are known to be there. A failure
    // here ends the walk without a message.
    if (PcirOffset == 0 || PcirOffset % 4 != 0 || PcirOffset > Left || Left - PcirOffset < kPcirSize ||
        MemoryCompare(Image + PcirOffset, "PCIR", 4) != 0) {
      break;
    }
    const UINT8 *Pcir = Image + PcirOffset;
    // Lengths are stored in 512-byte units: a field of 127 means 65024 bytes, and the next header
    // is looked for that far on.
    UINTN ImageLength = static_cast<UINTN>(GetUnaligned16(Pcir + 0x10)) * 512;
    if (ImageLength == 0) {
      Say(STR_D1_PCIROM_CORRUPT, u"loadpcirom", FileName, static_cast<INT32>(Index));
      break;
    }
    if (ImageLength > Left) break;
    UINTN InitSize = static_cast<UINTN>(GetUnaligned16(Image + 2)) * 512;
    UINTN EfiOffset = GetUnaligned16(Image + 0x16);
    UINT16 Compression = GetUnaligned16(Image + 0x0C);
    UINT16 Subsystem = GetUnaligned16(Image + 8);
    // An image that fails these tests, such as a legacy BIOS one, is passed over and the walk goes
    // on, because one ROM may carry several kinds. EfiOffset < InitSize leaves at least one byte
    // to load.
    BOOLEAN Usable = Pcir[0x14] == kCodeTypeEfi && GetUnaligned16(Image + 4) == kEfiSignature &&
                     (Subsystem == kBootServiceDriver || Subsystem == kRuntimeDriver) && InitSize <= ImageLength &&
                     EfiOffset < InitSize && (Compression == 0 || Compression == 1);
    if (Usable) {
      VOID *Bytes = Image + EfiOffset;
      UINT32 ByteCount = static_cast<UINT32>(InitSize - EfiOffset);
      VOID *Expanded = nullptr;
      if (Compression == 1) {
        // On success this also replaces ByteCount with the expanded size, which LoadImage needs in
        // place of the stored one.
        if (!Expand(Image + EfiOffset, InitSize - EfiOffset, &Expanded, &ByteCount)) Usable = FALSE;
        Bytes = Expanded;
      }
      if (Usable) {
        EFI_DEVICE_PATH_PROTOCOL *Path = RomImagePath(FileName, Index);
        EFI_HANDLE Loaded = nullptr;
        EFI_STATUS Status = gBS->LoadImage(TRUE, gImageHandle, Path, Bytes, ByteCount, &Loaded);
        if (EFI_ERROR(Status)) {
          Say(STR_D1_PCIROM_LOAD_FAILED, u"loadpcirom", FileName, static_cast<INT32>(Index));
        } else {
          Status = gBS->StartImage(Loaded, nullptr, nullptr);
          if (EFI_ERROR(Status)) {
            Say(STR_D1_PCIROM_START_FAILED, u"loadpcirom", FileName, static_cast<INT32>(Index));
          } else {
            Result = Status;
          }
        }
        PoolRelease(Path);
      }
      PoolRelease(Expanded);
    }
    // Tested for skipped images as well, so bytes behind the image marked last are not parsed.
    if ((Pcir[0x15] & kLastImage) != 0) break;
    Offset += ImageLength;
  }
  return Result;
}

namespace {

using namespace debug1;

// Connects recursively, so child controllers are covered too. Single failures are ignored, since
// many handles are not controllers or have no driver to bind.
VOID ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count && !IsBreakRequested(); Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  PoolRelease(Handles);
}

// Positional argument 0 is the command name, so files start at 1. A pattern that cannot be opened
// or matches nothing, a user break and lack of memory end the command; an unreadable file or a
// directory is reported and skipped. A file in which no driver started prints its status but
// leaves Result at success.
COMMAND_STATUS RunLoadPciRom(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  if (Count < 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"loadpcirom");
  COMMAND_STATUS Result = SHELL_SUCCESS;
  for (UINTN Position = 1; Position < Count && Result == SHELL_SUCCESS; Position++) {
    const CHAR16 *Pattern = GetPositionalArg(Package, Position);
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (EFI_ERROR(OpenFilesByPattern(Pattern, EFI_FILE_MODE_READ, &List))) {
      Result = Fail(SHELL_ACCESS_DENIED, STR_D1_CANNOT_OPEN, u"loadpcirom", Pattern);
      break;
    }
    if (List == nullptr || ListIsEmpty(&List->Link)) {
      ReleaseFileList(&List);
      Result = Fail(SHELL_NOT_FOUND, STR_D1_FILE_NOT_SPECIFIED, u"loadpcirom");
      break;
    }
    for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
      if (IsBreakRequested()) {
        // The break leaves only the inner loop. The list is still released below, and the outer
        // loop then stops because Result is no longer success.
        Result = SHELL_ABORTED;
        break;
      }
      auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
      if (Entry->Handle == nullptr || EFI_ERROR(Entry->Status)) {
        Say(STR_D1_CANNOT_OPEN, u"loadpcirom", Entry->FullName);
        continue;
      }
      if (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
        Say(STR_D1_NO_DIRECTORIES, u"loadpcirom", Entry->FullName);
        continue;
      }
      VOID *Rom = nullptr;
      UINTN Size = 0;
      EFI_STATUS Status = ReadWholeFile(Entry->Handle, &Rom, &Size);
      if (Status == EFI_OUT_OF_RESOURCES) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, u"loadpcirom");
        break;
      }
      if (EFI_ERROR(Status)) {
        Say(STR_D1_READ_ERROR, u"loadpcirom", Entry->FullName);
        continue;
      }
      Status = Rom == nullptr ? EFI_NOT_FOUND : StartRomImages(static_cast<UINT8 *>(Rom), Size, Entry->FileName);
      Say(STR_D1_PCIROM_RESULT, Entry->FileName, Status);
      PoolRelease(Rom);
    }
    ReleaseFileList(&List);
  }
  if (Result == SHELL_SUCCESS && !HasArgFlag(Package, u"-nc")) ConnectEverything();
  return Result;
}

}  // namespace

COMMAND_STATUS RunLoadPciRomCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kLoadPciRomOptions, FALSE, u"loadpcirom", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG,
                           &Package, &Result)) {
    return Result;
  }
  Result = RunLoadPciRom(Package);
  FreeArgPackage(Package);
  return Result;
}

/*
 * Turns names between UTF-16 and UTF-8, compares and checks them, fills in device paths and keeps
 * the list of published devices. The name functions hold no state; the device list is global and
 * lasts for the whole process. A device enters the live list through KeepUntilShutdown, is retired
 * by RetireAll at one shutdown and destroyed at the next, or at process exit if that comes first.
 */
#include "host/storage/StorageCommon.h"

#include "host/Firmware.h"

#include <string_view>
#include <vector>

namespace host::storage {

// On failure Out keeps what was converted before the bad unit, so callers must go by the result.
bool ToUtf8(const std::u16string &Text, std::string &Out) {
  Out.clear();
  for (size_t I = 0; I < Text.size(); ++I) {
    char32_t C = Text[I];
    if (C >= 0xD800 && C <= 0xDBFF) {
      if (I + 1 >= Text.size() || Text[I + 1] < 0xDC00 || Text[I + 1] > 0xDFFF) return false;
      // The increment consumes the low surrogate. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[++I] - 0xDC00);
    } else if (C >= 0xDC00 && C <= 0xDFFF) {
      return false;
    }
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xF0 | (C >> 18));
      Out += char(0x80 | ((C >> 12) & 0x3F));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return true;
}

std::u16string ToUtf16(const std::string &Text) {
  std::u16string Out;
  size_t I = 0;
  while (I < Text.size()) {
    unsigned char B = (unsigned char)Text[I];
    char32_t C;
    size_t Len;
    if (B < 0x80) {
      C = B, Len = 1;
    } else if ((B & 0xE0) == 0xC0) {
      C = B & 0x1F, Len = 2;
    } else if ((B & 0xF0) == 0xE0) {
      C = B & 0x0F, Len = 3;
    } else if ((B & 0xF8) == 0xF0) {
      C = B & 0x07, Len = 4;
    } else {
      Out += u'\uFFFD';
      ++I;
      continue;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    bool Valid = I + Len <= Text.size();
    for (size_t K = 1; Valid && K < Len; ++K) {
      unsigned char Next = (unsigned char)Text[I + K];
      if ((Next & 0xC0) != 0x80)
        Valid = false;
      else
        C = (C << 6) | (Next & 0x3F);
    }
    if (!Valid || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) {
      Out += u'\uFFFD';
      // Only the lead byte is skipped, so the bytes after it are decoded afresh: E2 41 gives
      // U+FFFD and then "A".
      ++I;
      continue;
    }
    if (C >= 0x10000) {
      // The 20 bits left are split in halves: 0x1F600 becomes 0xF600, then D83D and DE00.
      C -= 0x10000;
      Out += char16_t(0xD800 + (C >> 10));
      Out += char16_t(0xDC00 + (C & 0x3FF));
    } else {
      Out += char16_t(C);
    }
    I += Len;
  }
  return Out;
}

// Folds to the capital, one unit to one unit, so a name's length never changes and surrogates pass
// through untouched.
CHAR16 FoldChar(CHAR16 C) {
  if (C >= u'a' && C <= u'z') return C - 0x20;
  if (C < 0x80) return C;
  // 0xF7 is the division sign, which has no capital; folding it would make it equal to the
  // multiplication sign 0xD7.
  if ((C >= 0xE0 && C <= 0xFE && C != 0xF7)) return C - 0x20;
  if (C == 0xFF) return 0x178;
  // Final sigma (0x3C2) is left out because no letter sits 0x20 below it.
  if (C >= 0x3B1 && C <= 0x3C9 && C != 0x3C2) return C - 0x20;  // Greek small letters
  if (C >= 0x430 && C <= 0x44F) return C - 0x20;                // Cyrillic а..я
  if (C >= 0x450 && C <= 0x45F) return C - 0x50;                // Cyrillic ѐ..џ
  return C;
}

bool SameNameNoCase(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (FoldChar(A[I]) != FoldChar(B[I])) return false;
  return true;
}

bool NameLess(const std::u16string &A, const std::u16string &B) {
  size_t N = A.size() < B.size() ? A.size() : B.size();
  for (size_t I = 0; I < N; ++I) {
    CHAR16 X = FoldChar(A[I]), Y = FoldChar(B[I]);
    if (X != Y) return X < Y;
  }
  // A name that is a prefix of the other sorts first.
  if (A.size() != B.size()) return A.size() < B.size();
  // Separates names that differ only in case: "A" comes before "a". Equal names give false, as a
  // strict ordering needs.
  return A < B;
}

// A name FAT accepts for a new entry: no control or reserved characters, not only dots, at most 255 units.
bool IsValidNewName(const std::u16string &Name) {
  if (Name.empty() || Name.size() > 255) return false;
  if (Name.find_first_not_of(u'.') == std::u16string::npos) return false;
  for (CHAR16 C : Name)
    if (C < 0x20 || C == 0x7F || std::u16string_view(u"\"*/:<>?\\|").find(C) != std::u16string_view::npos) return false;
  // The conversion serves only as a check for unpaired surrogates; its text is dropped.
  std::string Ignored;
  return ToUtf8(Name, Ignored);
}

void BuildDevicePath(STORAGE_DEVICE_PATH &Path, const EFI_GUID &Guid, UINT32 Index) {
  Path.Node.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Path.Node.Vendor.Header.SubType = HW_VENDOR_DP;
  // The packed node is 24 bytes (4 header, 16 GUID, 4 index), so the high length byte is 0.
  Path.Node.Vendor.Header.Length[0] = sizeof(HOST_STORAGE_DEVICE_PATH);
  Path.Node.Vendor.Header.Length[1] = 0;
  Path.Node.Vendor.Guid = Guid;
  Path.Node.Index = Index;
  Path.End.Type = END_DEVICE_PATH_TYPE;
  Path.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path.End.Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  Path.End.Length[1] = 0;
}

namespace {
struct KeptDevice {
  std::function<void()> Retire;
  std::function<void()> Destroy;
};
struct KeptDevices {
  std::vector<KeptDevice> Live, Retired;
  // At process exit nothing can call into a device any more.
  ~KeptDevices() {
    for (auto &Device : Retired) Device.Destroy();
    for (auto &Device : Live) Device.Destroy();
  }
};
// Must be defined before the two references below, which bind to its members.
KeptDevices gKept;
auto &gLive = gKept.Live;
auto &gRetired = gKept.Retired;

// At shutdown the devices leave the handle database, but their records live on until the next shutdown:
// images are unloaded after the hooks run and may still close their file handles then.
void RetireAll() {
  // Devices retired at the previous shutdown go first; doing this after the move below would
  // destroy the ones just retired.
  for (auto &Device : gRetired) Device.Destroy();
  gRetired.clear();
  // The newest device is retired first.
  for (auto It = gLive.rbegin(); It != gLive.rend(); ++It) It->Retire();
  gRetired = std::move(gLive);
  gLive.clear();
}
}  // namespace

void KeepUntilShutdown(std::function<void()> Retire, std::function<void()> Destroy) {
  // The hook is registered once: run twice in one shutdown, RetireAll would destroy at once the
  // records that must outlive it.
  static bool Registered = false;
  if (!Registered) {
    host::AddShutdownHook(RetireAll);
    Registered = true;
  }
  gLive.push_back({std::move(Retire), std::move(Destroy)});
}

// Null while there is no system table.
EFI_BOOT_SERVICES *BootServices() {
  EFI_SYSTEM_TABLE *St = host::SystemTable();
  return St ? St->BootServices : nullptr;
}

}  // namespace host::storage

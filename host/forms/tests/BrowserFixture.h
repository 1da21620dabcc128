// Test fixture of the form browser: a small IFR writer (from the UEFI opcode layouts, independent of the
// product's generators), a form publisher with its own buffer store and configuration access on a driver
// handle, and a platform with HII, variables, consoles and the browser.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "uefi/Protocol/DevicePath.h"

namespace forms_test {

// Boots a platform with HII, variables, grid consoles (scripted keys) and the form browser.
void BootPlatform();

class Ifr {
 public:
  std::vector<uint8_t> Bytes;

  Ifr &Op(uint8_t Code, const std::vector<uint8_t> &Body, bool Scope = false);
  Ifr &End() { return Op(0x29, {}); }
  Ifr &FormSet(const EFI_GUID &Guid, uint16_t Title, const std::vector<EFI_GUID> &Classes = {});
  Ifr &VarStore(uint16_t Id, const EFI_GUID &Guid, const std::string &Name, uint16_t Size);
  Ifr &Form(uint16_t Id, uint16_t Title);
  Ifr &Subtitle(uint16_t Prompt, bool Scope = false);
  // Question header helpers; Size is 0-3 (1, 2, 4, 8 bytes). Scope leaves the question open for
  // options, defaults and checks (close with End).
  Ifr &Numeric(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t Size, uint64_t Min,
               uint64_t Max, uint64_t Step, bool Scope = false);
  Ifr &OneOf(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t Size);  // scope
  Ifr &Option(uint16_t Text, uint8_t Flags, uint8_t Type, uint64_t Value);
  Ifr &Checkbox(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t BoxFlags,
                bool Scope = false);
  Ifr &String(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t Min, uint8_t Max);
  Ifr &Action(uint16_t Id, uint16_t Prompt, uint8_t Flags);
  Ifr &Ref(uint16_t Id, uint16_t Prompt, uint16_t Form, uint8_t Flags);
  Ifr &Ref3(uint16_t Id, uint16_t Prompt, uint16_t Form, const EFI_GUID &FormSet, uint8_t Flags);
  Ifr &Default(uint16_t DefaultId, uint8_t Type, uint64_t Value);
  Ifr &SuppressIf() { return Op(0x0A, {}, true); }
  Ifr &GrayOutIf() { return Op(0x19, {}, true); }
  Ifr &DisableIf() { return Op(0x1E, {}, true); }
  Ifr &InconsistentIf(uint16_t Text) { return Op(0x11, {Lo(Text), Hi(Text)}, true); }
  Ifr &NoSubmitIf(uint16_t Text) { return Op(0x10, {Lo(Text), Hi(Text)}, true); }
  Ifr &WarningIf(uint16_t Text, uint8_t Timeout) { return Op(0x63, {Lo(Text), Hi(Text), Timeout}, true); }
  Ifr &EqIdVal(uint16_t Id, uint16_t Value) { return Op(0x12, {Lo(Id), Hi(Id), Lo(Value), Hi(Value)}); }
  Ifr &True() { return Op(0x46, {}); }
  Ifr &False() { return Op(0x47, {}); }
  Ifr &Not() { return Op(0x17, {}); }
  Ifr &Label(uint16_t Number);

  // The forms package: header, then the opcodes.
  std::vector<uint8_t> Package() const;

  static uint8_t Lo(uint16_t V) { return static_cast<uint8_t>(V); }
  static uint8_t Hi(uint16_t V) { return static_cast<uint8_t>(V >> 8); }

 private:
  std::vector<uint8_t> QuestionHeader(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags);
};

// A package list of one forms package and an end package.
std::vector<uint8_t> PackageList(const EFI_GUID &ListGuid, const std::vector<uint8_t> &Forms);

// A form publisher: a driver handle with a vendor device path and EFI_HII_CONFIG_ACCESS_PROTOCOL over one
// buffer store. ExtractConfig and RouteConfig answer EFI_NOT_FOUND for requests naming another store.
struct Publisher {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access{};  // first: the interface leads back to the record
  EFI_HANDLE Driver = nullptr;
  EFI_HII_HANDLE Hii = nullptr;
  EFI_GUID StoreGuid{};
  std::u16string StoreName;
  std::vector<uint8_t> Store;
  EFI_STATUS RouteResult = EFI_SUCCESS;
  std::vector<std::u16string> Routed;
  std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                           EFI_BROWSER_ACTION_REQUEST *)>
      OnCallback;
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{};

  Publisher(const EFI_GUID &Guid, const std::u16string &Name, size_t Size);
  // Publishes the package list with the strings (ids 1, 2, ... in order).
  void Publish(const std::vector<uint8_t> &Forms, const std::vector<std::u16string> &Strings = {});
  // Replaces the forms package (as a form publisher's run-time update does).
  void Replace(const std::vector<uint8_t> &Forms);
  uint64_t Read(size_t Offset, size_t Width) const;
  void Write(size_t Offset, size_t Width, uint64_t Value);
};

std::vector<std::string> Matching(const std::vector<std::string> &Trace, const std::string &Prefix);

}  // namespace forms_test

// A fresh platform with the services installed, and small helpers for pool results.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/services/Services.h"

namespace host::services::testing {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Boot();
    ASSERT_EQ(InstallAll(), EFI_SUCCESS);
    BS = host::SystemTable()->BootServices;
  }
  void TearDown() override { host::Shutdown(); }

  template <typename T>
  T *Locate(const EFI_GUID &Guid) {
    void *Interface = nullptr;
    EXPECT_EQ(BS->LocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<T *>(Interface);
  }
  // Takes a pool string from a protocol and frees it.
  std::u16string Take(CHAR16 *Text) {
    if (Text == nullptr) return u"<null>";
    std::u16string Out(Text);
    BS->FreePool(Text);
    return Out;
  }

  EFI_BOOT_SERVICES *BS = nullptr;
};

inline std::string Narrow(const std::u16string &S) {
  std::string Out;
  for (char16_t C : S) Out += C < 0x80 ? (char)C : '?';
  return Out;
}
inline std::u16string Widen(const std::string &S) {
  std::u16string Out;
  for (char C : S) Out += (char16_t)(unsigned char)C;
  return Out;
}

}  // namespace host::services::testing

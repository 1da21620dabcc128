// The iSCSI configuration form of the IscsiLink image through the host form browser (scripted renderer,
// and once drawn by FormDisplay): adding an attempt on a NIC and saving it, what the form gives back
// (never a secret), a save with an empty secret, a refused save, order and delete pages, the keyword
// area through RouteConfig, and the walk from MenuApp's device manager into the form on FormDisplay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/forms/OrderedListStep.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/forms/ConfigText.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "host/tcp/Tcp.h"
#include "network/iscsi/IscsiAttempt.h"
#include "network/iscsi/IscsiConfig.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/HiiConfig.h"

namespace {

using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;

// These numbers must equal the question ids in the form's package, because the script addresses a
// question only by id. A renumbered question makes the steps below miss their target.
constexpr EFI_QUESTION_ID kAdd = 0x10E, kDelete = 0x116, kMode = 0x02, kLocalIp = 0x103, kMask = 0x104,
                          kTargetName = 0x10C, kTargetAddress = 0x106, kPort = 0x06, kLun = 0x10D, kAuth = 0x11D,
                          kChapType = 0x07, kChapName = 0x107, kChapSecret = 0x108, kReverseName = 0x109,
                          kReverseSecret = 0x10A, kSave = 0x10F, kIsid = 0x11E, kDeleteCommit = 0x114,
                          kDeleteDiscard = 0x115, kOrder = 0x110, kOrderCommit = 0x111, kOrderDiscard = 0x112,
                          kOrderList = 0x9B22;
// Goto ids are a base plus an index that starts at 1, so attempt 1 is ISCSI_ATTEMPT_GOTO_BASE + 1
// and the base itself stands for no attempt.
constexpr EFI_QUESTION_ID kFirstNic = ISCSI_NIC_GOTO_BASE + 1, kAttempt1 = ISCSI_ATTEMPT_GOTO_BASE + 1;

// Each char becomes one UTF-16 unit without decoding, which is right for ASCII text only.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Gives each test a booted machine with IscsiLink started and its form registered. Send drives the
// form through the browser, while RouteAt and Extracted call the driver's config access directly.
// Stored and Order read the variables behind both, so a test can compare what the form says with
// what was really saved.
class IscsiForm : public ::testing::Test {
 protected:
  // A failed ASSERT in Boot returns from Boot only, but googletest then skips the test body, so no
  // test starts on a half-built machine.
  void SetUp() override { Boot({}); }
  // Drivers names extra images for the machine, none when empty. A test that calls this again must
  // call host::Shutdown first. Every fixture member is filled anew here, since the old pointers
  // belong to the machine that was shut down.
  void Boot(const std::vector<std::string> &Drivers) {
    host::MachineConfig Machine;
    // A leak report becomes a failure of the running test, so the tests need no leak checks of
    // their own.
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    for (const std::string &D : Drivers) Machine.Drivers.push_back(host::ImagePath(D));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    Service = host::tcp::InstallTcp4Service();
    ASSERT_NE(Service, nullptr);
    BS = host::SystemTable()->BootServices;
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(host::LoadImageFile(host::ImagePath("IscsiLink"), &Image), EFI_SUCCESS);
    ASSERT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    std::string Name = "iqn.2026-12.org.example.firmware:form";
    std::vector<UINT8> Bytes(Name.begin(), Name.end());
    // The terminating zero is part of the stored value. The menu test at the end expects the same
    // layout when the form itself stores a typed name.
    Bytes.push_back(0);
    // The name is stored beforehand because the form refuses to add an attempt without one, as the
    // menu test shows.
    ASSERT_EQ(host::runtime::WriteVariable(u"I_NAME", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, Bytes),
              EFI_SUCCESS);
    // The NIC is started (no attempts yet, so Start answers not found) and registered for the form.
    host::ConnectAllControllers();
    Hii = FormHandle();
    ASSERT_NE(Hii, nullptr);
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    // The package list leads to the handle it was registered on. That handle carries the config
    // access protocol fetched next and the device path RouteAt needs.
    ASSERT_EQ(Db->GetPackageListHandle(Db, Hii, &DriverHandle), EFI_SUCCESS);
    VOID *Interface = nullptr;
    ASSERT_EQ(BS->HandleProtocol(DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Interface), EFI_SUCCESS);
    Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  }
  // googletest runs this even after a failed assertion in SetUp or the body, so the next test does
  // not boot on top of a running machine.
  void TearDown() override { host::Shutdown(); }

  // Finds the package list by the form set GUID. It returns null when no list matches and also
  // when the call fails, for example because more than 32 lists do not fit the array. The
  // refused-allocation test relies on null to mean that no form was left behind.
  EFI_HII_HANDLE FormHandle() {
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    EFI_HII_HANDLE Handles[32];
    UINTN Size = sizeof Handles;
    if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles) != EFI_SUCCESS) return nullptr;
    // ListPackageLists takes and returns a size in bytes, hence the division: three handles of 8
    // bytes come back as 24.
    for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
      EFI_GUID Guid;
      if (host::services::HiiPackageListGuid(Handles[I], &Guid) &&
          std::memcmp(&Guid, &IscsiFormSetGuid, sizeof Guid) == 0)
        return Handles[I];
    }
    return nullptr;
  }
  // The browser on the form set until the script is over (the session then ends with EFI_ABORTED); a
  // pop-up left waiting for a key ends the run, and EFI_NOT_READY is returned.
  EFI_STATUS Send() {
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    EFI_GUID Guid = IscsiFormSetGuid;
    EFI_STATUS Status = EFI_ABORTED;
    // A wait for a key that never comes leaves the lambda before Status is assigned. That is why
    // Run.How is tested before Status is believed.
    host::RunOutcome Run = host::RunGuarded([&] { Status = B->SendForm(B, &Hii, 1, &Guid, 0, nullptr, nullptr); });
    if (Run.How != host::RunEnd::Normal) return EFI_NOT_READY;
    return Status;
  }
  // Index starts at 1, as in the variable name: 1 reads "Attempt 1". The read itself is expected
  // to succeed, so callers that look at a deleted attempt also check that its variable still
  // exists.
  ISCSI_ATTEMPT_RECORD Stored(UINT8 Index) {
    ISCSI_ATTEMPT_RECORD A{};
    std::vector<UINT8> Data;
    std::u16string Name = u"Attempt " + Wide(std::to_string(Index));
    EXPECT_EQ(host::runtime::ReadVariable(Name, gIscsiInitiatorNameGuid, &Data), EFI_SUCCESS);
    // A value of another size is not copied and adds no failure here: the caller gets an all-zero
    // record.
    if (Data.size() == sizeof A) std::memcpy(&A, Data.data(), sizeof A);
    return A;
  }
  // The order lives under the form set GUID, while the attempt records use the initiator name
  // GUID. The status is not checked, so an absent variable is treated as an empty order.
  std::vector<UINT8> Order() {
    std::vector<UINT8> Data;
    host::runtime::ReadVariable(u"AttemptOrder", IscsiFormSetGuid, &Data);
    return Data;
  }
  // The whole store as ExtractConfig gives it, decoded.
  std::vector<UINT8> Extracted() {
    // A null request asks the driver for its whole configuration instead of selected blocks.
    EFI_STRING Progress = nullptr, Results = nullptr;
    EXPECT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
    // Bytes that no returned block covers stay zero, so a zero here can also mean "not reported".
    std::vector<UINT8> Store(sizeof(ISCSI_CONFIG_IFR_NVDATA), 0);
    if (Results == nullptr) return Store;
    auto Blocks = host::forms::ReadConfigBlocks(std::u16string(reinterpret_cast<const char16_t *>(Results)));
    // The caller owns the Results string. It can go now because ReadConfigBlocks worked on a copy,
    // and keeping it would show up as a leak.
    BS->FreePool(Results);
    EXPECT_TRUE(Blocks.has_value());
    // When the text could not be parsed, value_or supplies an empty list: the failure is already
    // recorded and the store stays zero.
    for (const auto &B : Blocks.value_or(std::vector<host::forms::ConfigBlock>{})) {
      if (B.Offset + B.Bytes.size() <= Store.size())
        std::copy(B.Bytes.begin(), B.Bytes.end(), Store.begin() + B.Offset);
    }
    return Store;
  }
  // RouteConfig of Size bytes of Value at Offset, as a keyword handler sends one keyword.
  EFI_STATUS RouteAt(UINTN Offset, const std::vector<UINT8> &Value) {
    // The buffer spans the whole store only so that Offset can be used as it is; BlockText then
    // writes out just the bytes from Offset to Offset + Value.size(). The value has to fit inside
    // the store, because the copy does not check it.
    std::vector<UINT8> Block(sizeof(ISCSI_CONFIG_IFR_NVDATA), 0);
    std::copy(Value.begin(), Value.end(), Block.begin() + Offset);
    VOID *Path = nullptr;
    BS->HandleProtocol(DriverHandle, &gEfiDevicePathProtocolGuid, &Path);
    // The header names the form set, the store and the driver's device path, and the single block
    // with the value follows after "&".
    std::u16string Config = host::forms::ConfigHeader(IscsiFormSetGuid, u"ISCSI_CONFIG_IFR_NVDATA",
                                                      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path)) +
                            u"&" + host::forms::BlockText(Block.data(), Offset, Value.size());
    EFI_STRING Progress = nullptr;
    // A refused value shows its pop-up: a key answers it.
    host::ConsoleKeys()->PushText(" ");
    // This value survives when the guarded run ends before RouteConfig returns, so an unfinished
    // call cannot pass for EFI_SUCCESS.
    EFI_STATUS Status = EFI_NOT_READY;
    host::RunGuarded(
        [&] { Status = Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Config.data()), &Progress); });
    return Status;
  }
  // Builds a fixed field of Chars UTF-16 characters, low byte first and padded with zeros: "AB" in
  // 4 characters gives 41 00 42 00 00 00 00 00. A text as long as the field leaves no room for a
  // terminator, which the 17-character secret in the keyword test makes use of.
  static std::vector<UINT8> Text(const std::string &T, size_t Chars) {
    std::vector<UINT8> Out(Chars * 2, 0);
    for (size_t I = 0; I < T.size() && I < Chars; ++I) Out[2 * I] = UINT8(T[I]);
    return Out;
  }
  bool Screen(const std::string &Needle) { return host::ConsoleGrid()->Dump().find(Needle) != std::string::npos; }

  // Adds attempt 1 through the form: CHAP mutual, static addresses.
  void AddAttempt(R &Renderer) {
    // The steps are only queued here; Send plays them. Some inputs are meant to come back changed:
    // the mixed-case target name is stored in lower case, and six ISID digits replace just the
    // last three bytes. A second use on the same machine creates attempt 2.
    Renderer.Then(R::Choose(kAdd))
        .Then(R::Choose(kFirstNic))
        .Then(R::SetNumber(kMode, ISCSI_MODE_ENABLED))
        .Then(R::SetText(kMask, u"255.0.0.0"))
        .Then(R::SetText(kLocalIp, u"127.0.0.2"))
        .Then(R::SetText(kTargetName, u"IQN.2026-12.org.example:Disk0"))
        .Then(R::SetText(kTargetAddress, u"127.0.0.1"))
        .Then(R::SetNumber(kPort, 3261))
        .Then(R::SetText(kLun, u"1"))
        .Then(R::SetText(kIsid, u"F07901"))
        .Then(R::SetNumber(kAuth, ISCSI_AUTH_TYPE_CHAP))
        .Then(R::SetNumber(kChapType, ISCSI_CHAP_MUTUAL))
        .Then(R::SetText(kChapName, u"fw-user"))
        .Then(R::SetText(kChapSecret, u"initiator-secret"))
        .Then(R::SetText(kReverseName, u"the-target"))
        .Then(R::SetText(kReverseSecret, u"target-secret-16"))
        .Then(R::Choose(kSave));
  }

  // All of these belong to the machine booted last and must not be used after host::Shutdown until
  // Boot has filled them again.
  host::tcp::Tcp4Service *Service = nullptr;
  EFI_BOOT_SERVICES *BS = nullptr;
  EFI_HII_HANDLE Hii = nullptr;
  EFI_HANDLE DriverHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
};

// Widens the text to UTF-16 and searches the raw store at every byte position, so a secret is
// found wherever it lies, also inside a longer text.
bool Contains(const std::vector<UINT8> &Store, const std::string &Secret) {
  std::vector<UINT8> Utf16;
  for (char C : Secret) Utf16.insert(Utf16.end(), {UINT8(C), 0});
  return std::search(Store.begin(), Store.end(), Utf16.begin(), Utf16.end()) != Store.end();
}

// ---- An independent reading of the exported package list: what a keyword handler sees ----------------

struct FormQuestion {
  UINT8 Opcode = 0;
  // Prompt is a string id. It is the key that joins a question to its keyword name and to its
  // English text, which sit under the same id in different languages.
  UINT16 Form = 0, Id = 0, Store = 0, Offset = 0, Prompt = 0;
  // Bit 0 of Flags marks a read-only question. The low two bits of NumericFlags give the value
  // width as a power of two.
  UINT8 Flags = 0, NumericFlags = 0;
  // For a string question these are lengths in characters, for a numeric one they are values.
  UINT64 Minimum = 0, Maximum = 0;
  bool UnderKeywordLabel = false;  // between label 0x6000 and the end label of the attempt page
};

struct ExportedForm {
  std::vector<FormQuestion> Questions;
  std::map<std::string, std::map<UINT16, std::u16string>> Strings;  // language -> id -> text
};

// Reads byte by byte because package fields need not be aligned: 34 12 gives 0x1234.
UINT16 Le16(const UINT8 *P) { return UINT16(P[0] | P[1] << 8); }
// The top byte is widened to unsigned before the shift, as a byte of 0x80 or more would otherwise
// be shifted into the sign bit of an int.
UINT32 Le32(const UINT8 *P) { return P[0] | P[1] << 8 | P[2] << 16 | UINT32(P[3]) << 24; }

// String blocks (UCS-2 ones, skips, duplicates, extended blocks) from id 1.
bool ReadStringBlocks(const UINT8 *P, const UINT8 *End, std::map<UINT16, std::u16string> *Out) {
  // Ids are not stored in the blocks; they follow from position. Each string, duplicate and skip
  // must therefore move Id, or every later string ends up under the wrong number.
  UINT32 Id = 1;
  // Takes the pointer by reference and leaves it behind the terminating zero, ready for the next
  // string or block. With no terminator before End it runs beyond End, which stops the outer loop
  // and makes the result false.
  auto Ucs2 = [&](const UINT8 *&At) {
    std::u16string Text;
    while (At + 2 <= End && Le16(At) != 0) Text.push_back(char16_t(Le16(At))), At += 2;
    At += 2;
    return Text;
  };
  while (P < End) {
    UINT8 Type = *P++;
    switch (Type) {
      // The end block is the only way to succeed. Blocks that run out without it give false.
      case 0x00:
        return true;
      case 0x14:
        (*Out)[UINT16(Id++)] = Ucs2(P);
        break;
      case 0x15:
        // This kind has a font identifier byte before the text, which is stepped over.
        ++P, (*Out)[UINT16(Id++)] = Ucs2(P);
        break;
      case 0x16:
      // Several strings share one block: a 16-bit count, then that many texts with consecutive
      // ids. The 0x17 kind has its font byte in front of the count.
      case 0x17: {
        if (Type == 0x17) ++P;
        UINT16 Count = Le16(P);
        P += 2;
        for (UINT16 I = 0; I < Count; ++I) (*Out)[UINT16(Id++)] = Ucs2(P);
        break;
      }
      // A duplicate holds the id of an earlier string and gets an id of its own with the same
      // text.
      case 0x20:
        (*Out)[UINT16(Id++)] = (*Out)[Le16(P)], P += 2;
        break;
      // Skips leave a gap in the ids and no map entry: with Id at 5, a skip of 3 makes the next
      // string number 8.
      case 0x21:
        Id += Le16(P), P += 2;
        break;
      case 0x22:
        Id += *P++;
        break;
      // An extended block gives its full length, counting the type byte already consumed, hence
      // the minus one. The 0x30, 0x31 and 0x32 kinds differ only in the width of that length: one,
      // two or four bytes.
      case 0x30:
        P += P[1] - 1;
        break;
      case 0x31:
        P += Le16(P + 1) - 1;
        break;
      case 0x32:
        P += Le32(P + 1) - 1;
        break;
      default:
        return false;  // SCSU: not written by this form
    }
  }
  return false;
}

// Every question of the forms packages (with its form and whether it lies in the keyword area) and the
// strings of every language of the exported list.
bool ReadExportedList(const std::vector<UINT8> &List, ExportedForm *Out) {
  // A list starts with a 16-byte GUID and a 4-byte total length, 20 bytes in all. The total must
  // match the exported size exactly.
  if (List.size() < 20 || Le32(List.data() + 16) != List.size()) return false;
  static const UINT8 kExtensionOps[16] = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                                          0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};
  for (size_t At = 20; At + 4 <= List.size();) {
    // The low 24 bits are the package length including this header and the top 8 bits its type:
    // 0x04000120 is a strings package of 0x120 bytes.
    UINT32 Header = Le32(&List[At]);
    size_t Length = Header & 0xFFFFFF;
    UINT8 Type = UINT8(Header >> 24);
    // A length below 4 could stop the loop from advancing, and one beyond the list would put End
    // outside the buffer.
    if (Length < 4 || At + Length > List.size()) return false;
    const UINT8 *P = &List[At], *End = P + Length;
    if (Type == 0x04) {  // strings
      // The header holds the offset of the first string block, counted from the package start. The
      // language name is a zero-terminated text at byte 46, after the fixed fields.
      UINT32 InfoOffset = Le32(P + 8);
      std::string Language(reinterpret_cast<const char *>(P + 46));
      if (!ReadStringBlocks(P + InfoOffset, End, &Out->Strings[Language])) return false;
    } else if (Type == 0x02) {  // forms
      // Opcodes do not say which form they belong to, so the current form and the keyword area are
      // carried along as the opcodes are read in order.
      UINT16 Form = 0;
      bool InArea = false;
      // The low 7 bits of the second byte are the opcode's length; the high bit is the scope flag
      // and has to be masked off.
      for (const UINT8 *Op = P + 4; Op + 2 <= End; Op += Op[1] & 0x7F) {
        UINT8 Code = Op[0], Size = Op[1] & 0x7F;
        // This check must come before anything else in the body: a size of 0 would repeat the same
        // opcode forever, and a size past End would read outside the package.
        if (Size < 2 || Op + Size > End) return false;
        if (Code == 0x01) Form = Le16(Op + 2);
        // A label is an extension opcode with this GUID and extension code 0. Its number follows
        // at byte 19, so 21 bytes are needed.
        if (Code == 0x5F && Size >= 21 && std::memcmp(Op + 2, kExtensionOps, 16) == 0 && Op[18] == 0) {
          UINT16 Number = Le16(Op + 19);
          // The opening label counts only on form 3, the attempt page, while the end label closes
          // the area on any form.
          if (Form == 3 && Number == 0x6000) InArea = true;
          if (Number == 0xFFFF) InArea = false;
        }
        // Only string (0x1C) and numeric (0x07) questions are collected. Other kinds are passed
        // over, even inside the keyword area.
        if ((Code == 0x1C || Code == 0x07) && Size >= 16) {
          FormQuestion Q;
          Q.Opcode = Code, Q.Form = Form, Q.Prompt = Le16(Op + 2), Q.Id = Le16(Op + 6), Q.Store = Le16(Op + 8);
          Q.Offset = Le16(Op + 10), Q.Flags = Op[12], Q.UnderKeywordLabel = InArea;
          if (Code == 0x1C) {
            Q.Minimum = Op[13], Q.Maximum = Op[14];
          } else {
            Q.NumericFlags = Op[13];
            // Flag values 0 to 3 mean 1, 2, 4 or 8 bytes. Minimum, maximum and step follow in that
            // width, so a 2-byte numeric needs 14 + 3 * 2 = 20 bytes.
            UINT8 Width = UINT8(1u << (Op[13] & 3));
            if (Size < 14 + 3 * Width) return false;
            for (UINT8 B = 0; B < Width; ++B) {
              // Builds the limits low byte first: with a width of 2, the bytes 64 00 20 4E give
              // minimum 100 and maximum 20000.
              Q.Minimum |= UINT64(Op[14 + B]) << (8 * B);
              Q.Maximum |= UINT64(Op[14 + Width + B]) << (8 * B);
            }
          }
          Out->Questions.push_back(Q);
        }
      }
    }
    // Packages lie back to back. Types not handled above, the end package among them, are skipped
    // by their length.
    At += Length;
  }
  return true;
}

std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// Plays the whole script once, then checks three views of the result: the pages shown, the stored
// record and the extracted store. A second session saves the same attempt with the secrets left
// alone.
TEST_F(IscsiForm, AnAttemptAddedOnTheNicIsSavedWithItsSecretsWhichNeverComeBack) {
  R Renderer;
  AddAttempt(Renderer);
  EXPECT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
  // Pages holds one entry per page shown, in order: the main page, the NIC chooser, the attempt
  // page.
  ASSERT_GE(Renderer.Pages.size(), 3u);
  EXPECT_EQ(Renderer.Pages[0].FormId, 1);
  EXPECT_EQ(Renderer.Pages[1].FormId, 2);
  EXPECT_NE(std::find(Renderer.Pages[1].Questions.begin(), Renderer.Pages[1].Questions.end(), kFirstNic),
            Renderer.Pages[1].Questions.end());
  EXPECT_EQ(Renderer.Pages[2].FormId, 3);

  ISCSI_ATTEMPT_RECORD A = Stored(1);
  EXPECT_EQ(A.Configured, 1);
  EXPECT_EQ(A.IscsiMode, ISCSI_MODE_ENABLED);
  EXPECT_EQ(std::string(A.MacText), "52:54:00:12:34:57");
  // Typed as "IQN.2026-12.org.example:Disk0", so this also proves the conversion to lower case.
  EXPECT_EQ(std::string(A.TargetName), "iqn.2026-12.org.example:disk0");
  EXPECT_EQ(A.TargetIsUrl, 0);
  EXPECT_EQ(A.TargetIp.v4.Addr[0], 127);
  EXPECT_EQ(A.LocalIp.v4.Addr[3], 2);
  EXPECT_EQ(A.TargetPort, 3261);
  // The text "1" fills the first 16-bit LUN field with the high byte first, so the 1 lands in the
  // second byte.
  EXPECT_EQ(A.BootLun[1], 1);
  // The ISID comes from the MAC (top bits of its first byte cleared), its last three bytes typed.
  const UINT8 Isid[6] = {0x12, 0x54, 0x00, 0xF0, 0x79, 0x01};
  // The MAC starts 52:54:00. 0x52 & 0x3F is 0x12, then 54 00 follow unchanged, and the typed
  // "F07901" supplies F0 79 01.
  EXPECT_EQ(std::memcmp(A.Isid, Isid, 6), 0);
  EXPECT_EQ(A.AuthenticationType, ISCSI_AUTH_TYPE_CHAP);
  EXPECT_EQ(A.ChapType, ISCSI_CHAP_MUTUAL);
  EXPECT_EQ(std::string(A.ChapName), "fw-user");
  EXPECT_EQ(std::string(A.ChapSecret), "initiator-secret");
  EXPECT_EQ(std::string(A.ReverseChapSecret), "target-secret-16");
  EXPECT_EQ(Order(), std::vector<UINT8>{1});

  // Neither the attempt page nor the keyword area gives a secret back.
  std::vector<UINT8> Store = Extracted();
  // Finding a name first shows that this search works on the store, which gives the two negative
  // checks after it their meaning.
  EXPECT_TRUE(Contains(Store, "fw-user")) << "the names are there";
  EXPECT_FALSE(Contains(Store, "initiator-secret"));
  EXPECT_FALSE(Contains(Store, "target-secret-16"));
  EXPECT_TRUE(Contains(Store, "Attempt:1 ")) << "the attempt list keyword";
  EXPECT_TRUE(Contains(Store, "52:54:00:12:34:57")) << "the MAC keyword";

  // Opened again from the list (its goto clear of the storage questions) and saved without typing
  // the secrets: they stay.
  R Again;
  Again.Then(R::Choose(kAttempt1)).Then(R::SetNumber(kPort, 3262)).Then(R::Choose(kSave));
  EXPECT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
  ASSERT_FALSE(Again.Pages.empty());
  const auto &Main = Again.Pages[0].Questions;
  EXPECT_NE(std::find(Main.begin(), Main.end(), kAttempt1), Main.end());
  // Storage questions have the id 0x9000 plus their store offset. 0xA001 is offset 4097, the place
  // of iSCSIInitiatorInfoViaDHCP:6 (4091 + 6), so an attempt goto must not use that id.
  EXPECT_EQ(std::find(Main.begin(), Main.end(), EFI_QUESTION_ID(0xA001)), Main.end());
  ASSERT_GE(Again.Pages.size(), 2u);
  EXPECT_EQ(Again.Pages[1].Texts[kChapSecret], u"") << "the password question shows nothing";
  A = Stored(1);
  // The new port proves that the save really took place, so the unchanged secrets below were kept
  // by it and not by a save that never happened.
  EXPECT_EQ(A.TargetPort, 3262);
  EXPECT_EQ(std::string(A.ChapSecret), "initiator-secret");
  EXPECT_EQ(std::string(A.ReverseChapSecret), "target-secret-16");
}

TEST_F(IscsiForm, ARefusedSaveLeavesTheAttemptAndItsCounters) {
  {
    R Renderer;
    AddAttempt(Renderer);
    ASSERT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
  }
  // The key is queued before the session because the error pop-up of the refused save waits for
  // one.
  host::ConsoleKeys()->PushText(" ");
  R Renderer;
  // The new mode would be acceptable alone; the empty CHAP name makes the save fail. Neither
  // change may reach the stored record.
  Renderer.Then(R::Choose(kAttempt1))
      .Then(R::SetNumber(kMode, ISCSI_MODE_ENABLED_FOR_MPIO))
      .Then(R::SetText(kChapName, u""))
      .Then(R::Choose(kSave));
  Send();
  EXPECT_TRUE(Screen("CHAP Name or CHAP Secret is invalid!")) << host::ConsoleGrid()->Dump();
  ISCSI_ATTEMPT_RECORD A = Stored(1);
  EXPECT_EQ(A.IscsiMode, ISCSI_MODE_ENABLED);
  EXPECT_EQ(std::string(A.ChapName), "fw-user");
  // The keyword area still says enabled, and a mode change by keyword is still counted from there.
  std::vector<UINT8> Store = Extracted();
  // The first element of KeywordMode belongs to attempt 1.
  EXPECT_EQ(Store[OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMode)], ISCSI_MODE_ENABLED);
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMode), {ISCSI_MODE_DISABLED}), EFI_SUCCESS);
  EXPECT_EQ(Stored(1).IscsiMode, ISCSI_MODE_DISABLED);
}

// Sends each keyword of attempt 1 through RouteConfig, a bad value before a good one, and checks
// the stored record after each. The attempt lists, which concern several attempts, come last.
TEST_F(IscsiForm, KeywordsEachTakeAGoodValueAndRefuseABadOne) {
  {
    R Renderer;
    AddAttempt(Renderer);
    ASSERT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
  }
  const UINTN Texts = OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTexts);
  // KeywordTexts has one block of texts per attempt. An offset within the block, added to the
  // start of the array, addresses attempt 1.
  auto Field = [&](UINTN Within) { return Texts + Within; };
  // Two-byte values go low byte first: 2500 is 0x09C4 and becomes C4 09.
  auto U16 = [](UINT16 V) { return std::vector<UINT8>{UINT8(V), UINT8(V >> 8)}; };
  struct Row {
    const char *Keyword;
    UINTN Offset;
    // Raw bytes as they are routed. An empty Bad means that no refusal is tried for this keyword.
    std::vector<UINT8> Good, Bad;
    std::function<bool(const ISCSI_ATTEMPT_RECORD &)> Took;
  };
  std::vector<Row> Rows = {
      {"iSCSIConnectRetry",
       OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordRetry),
       {5},
       {17},
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.ConnectRetryCount == 5; }},
      {"iSCSIConnectTimeout", OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTimeout), U16(2500), U16(99),
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.ConnectTimeout == 2500; }},
      {"iSCSITargetTcpPort",
       OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordPort),
       U16(0),
       {},
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.TargetPort == 3260; }},
      {"iSCSIISID", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, Isid)), Text("ABCDEF", 13), Text("ABCDE", 13),
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.Isid[3] == 0xAB && A.Isid[5] == 0xEF; }},
      {"iSCSIInitiatorIpAddress", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, LocalIp)), Text("127.0.0.9", 16),
       Text("127.0.0.256", 16), [](const ISCSI_ATTEMPT_RECORD &A) { return A.LocalIp.v4.Addr[3] == 9; }},
      {"iSCSIInitiatorNetmask", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, SubnetMask)), Text("255.255.0.0", 16),
       Text("255.0.255.0", 16), [](const ISCSI_ATTEMPT_RECORD &A) { return A.SubnetMask.Addr[1] == 255; }},
      {"iSCSIInitiatorGateway", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, Gateway)), Text("127.0.0.1", 16),
       Text("127.0.255.255", 16), [](const ISCSI_ATTEMPT_RECORD &A) { return A.Gateway.v4.Addr[0] == 127; }},
      {"iSCSITargetName", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, TargetName)), Text("iqn.2026-12.org.example:b", 224),
       Text("iqn.2026-12.org.example:a_b", 224),
       [](const ISCSI_ATTEMPT_RECORD &A) { return std::string(A.TargetName) == "iqn.2026-12.org.example:b"; }},
      {"iSCSITargetIpAddress",
       Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, TargetIp)),
       Text("10.0.0.300", 255),
       {},
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.TargetIsUrl == 1 && std::string(A.TargetUrl) == "10.0.0.300"; }},
      {"iSCSILUN", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, BootLun)), Text("4752-3A4F", 21), Text("12345", 21),
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.BootLun[0] == 0x47 && A.BootLun[3] == 0x4F; }},
      {"iSCSIChapUsername", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, ChapName)), Text("other-user", 127), Text("", 127),
       [](const ISCSI_ATTEMPT_RECORD &A) { return std::string(A.ChapName) == "other-user"; }},
      {"iSCSIChapSecret", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, ChapSecret)), Text("a-new-secret-xy", 17),
       Text("short", 17), [](const ISCSI_ATTEMPT_RECORD &A) { return std::string(A.ChapSecret) == "a-new-secret-xy"; }},
      {"iSCSIReverseChapSecret", Field(OFFSET_OF(ISCSI_KEYWORD_TEXTS, ReverseChapSecret)), Text("reverse-secret-1", 17),
       Text("seventeen-chars-x", 17),
       [](const ISCSI_ATTEMPT_RECORD &A) { return std::string(A.ReverseChapSecret) == "reverse-secret-1"; }},
      {"iSCSIBootEnable",
       OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMode),
       {ISCSI_MODE_ENABLED_FOR_MPIO},
       {3},
       [](const ISCSI_ATTEMPT_RECORD &A) { return A.IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO; }},
  };
  for (const Row &Rw : Rows) {
    if (!Rw.Bad.empty()) {
      ISCSI_ATTEMPT_RECORD Before = Stored(1);
      EXPECT_NE(RouteAt(Rw.Offset, Rw.Bad), EFI_SUCCESS) << Rw.Keyword;
      ISCSI_ATTEMPT_RECORD After = Stored(1);
      // Compares the whole record, so a refused value may not alter some other field either.
      EXPECT_EQ(std::memcmp(&Before, &After, sizeof Before), 0) << Rw.Keyword << ": a refused value changes nothing";
    }
    // The good value comes after the refused one, so it also shows that a refusal does not block
    // the next change.
    EXPECT_EQ(RouteAt(Rw.Offset, Rw.Good), EFI_SUCCESS) << Rw.Keyword;
    EXPECT_TRUE(Rw.Took(Stored(1))) << Rw.Keyword;
  }
  // The read-only names and lists change nothing.
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAttemptName), Text("Other", 12)), EFI_SUCCESS);
  EXPECT_EQ(std::string(Stored(1).AttemptName), "Attempt 1");

  // The attempt lists: add two, order them, delete one.
  std::vector<UINT8> Add = Text("attempt:3 attempt:2 ", 96);
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAddAttempts), Text("attempt:1 ", 96)),
            EFI_INVALID_PARAMETER)
      << "already there";
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAddAttempts), Add), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<UINT8>{1, 3, 2}));
  EXPECT_EQ(Stored(3).Configured, 1);
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAttemptOrder), Text("attempt:2 attempt:1 ", 96)),
            EFI_SUCCESS);
  // Only 2 and 1 were named. They move to the front in that order and 3, left out, follows behind
  // them.
  EXPECT_EQ(Order(), (std::vector<UINT8>{2, 1, 3}));
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAttemptOrder), Text("attempt:7 ", 96)),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordDeleteAttempts), Text("attempt:2", 96)),
            EFI_INVALID_PARAMETER)
      << "an entry without its separator";
  EXPECT_EQ(RouteAt(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordDeleteAttempts), Text("attempt:2 ", 96)), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<UINT8>{1, 3}));
  // Deleting clears Configured but keeps the variable, which Stored still expects to read.
  EXPECT_EQ(Stored(2).Configured, 0);
}

// Looks questions up by keyword name in the exported package, as a keyword handler would, and
// compares id, store, offset, width, limits and flags with a fixed table. A moved store field or a
// renumbered question fails here.
TEST_F(IscsiForm, EveryKeywordQuestionIsFoundByItsNameAtItsOffset) {
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  UINTN Size = 0;
  // With no buffer the call only reports the size needed; the second call fills the list.
  ASSERT_EQ(Db->ExportPackageLists(Db, Hii, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> List(Size);
  ASSERT_EQ(Db->ExportPackageLists(Db, Hii, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  ExportedForm Form;
  ASSERT_TRUE(ReadExportedList(List, &Form));
  ASSERT_EQ(Form.Strings.count("x-UEFI-ns"), 1u);
  // Keyword names are kept as strings of the pseudo-language x-UEFI-ns, under the same ids as the
  // English prompts.
  const auto &Keywords = Form.Strings["x-UEFI-ns"];
  const auto &English = Form.Strings["en-US"];
  std::map<std::string, FormQuestion> ByName;
  for (const FormQuestion &Q : Form.Questions) {
    auto Name = Keywords.find(Q.Prompt);
    // Questions without a keyword name are left out of the lookup; they are still counted below if
    // they lie in the keyword area.
    if (Name == Keywords.end() || Name->second.empty()) continue;
    // emplace refuses a second entry under the same name, so a keyword that two questions claim is
    // reported.
    EXPECT_TRUE(ByName.emplace(Narrow(Name->second), Q).second) << Narrow(Name->second) << " named twice";
  }

  // Kind 0: string (min, max in characters); 1, 2: numeric of that many bytes. Offset = Base + Step * j.
  struct Keyword {
    const char *Name;
    int Kind;
    // Base is the offset for attempt 0, which does not exist, so that attempt numbers from 1 can
    // be used directly. iSCSIISID has 4140 - 1698 = 2442: attempt 1 lies at 4140 and attempt 2 at
    // 5838.
    UINT16 Base, Step;
    UINT64 Minimum, Maximum;
    bool ReadOnly;
  };
  const Keyword Table[] = {
      {"iSCSIAttemptName", 0, 3836, 24, 0, 12, true},
      {"iSCSIBootEnable", 1, 4051, 1, 0, 2, false},
      {"iSCSIIpAddressType", 1, 4059, 1, 0, 2, false},
      {"iSCSIConnectRetry", 1, 4067, 1, 0, 16, false},
      {"iSCSIConnectTimeout", 2, 4074, 2, 100, 20000, false},
      {"iSCSIISID", 0, 4140 - 1698, 1698, 6, 13, false},
      {"iSCSIInitiatorInfoViaDHCP", 1, 4091, 1, 0, 1, false},
      {"iSCSIInitiatorIpAddress", 0, 4166 - 1698, 1698, 7, 16, false},
      {"iSCSIInitiatorNetmask", 0, 4198 - 1698, 1698, 7, 16, false},
      {"iSCSIInitiatorGateway", 0, 4230 - 1698, 1698, 7, 16, false},
      {"iSCSITargetInfoViaDHCP", 1, 4099, 1, 0, 1, false},
      {"iSCSITargetTcpPort", 2, 4106, 2, 0, 65535, false},
      {"iSCSITargetName", 0, 4262 - 1698, 1698, 4, 223, false},
      {"iSCSITargetIpAddress", 0, 4710 - 1698, 1698, 2, 40, false},
      {"iSCSILUN", 0, 5220 - 1698, 1698, 1, 20, false},
      {"iSCSIAuthenticationMethod", 1, 4123, 1, 0, 1, false},
      {"iSCSIChapType", 1, 4131, 1, 0, 1, false},
      {"iSCSIChapUsername", 0, 5262 - 1698, 1698, 0, 126, false},
      {"iSCSIChapSecret", 0, 5516 - 1698, 1698, 12, 16, false},
      {"iSCSIReverseChapUsername", 0, 5550 - 1698, 1698, 0, 126, false},
      {"iSCSIReverseChapSecret", 0, 5804 - 1698, 1698, 12, 16, false},
  };
  size_t InArea = 0;
  for (const FormQuestion &Q : Form.Questions) InArea += Q.UnderKeywordLabel;
  // 21 keywords for 8 attempts make 168 questions. The count also catches an extra question that
  // the lookup by name would not notice.
  EXPECT_EQ(InArea, 8 * std::size(Table)) << "one set per attempt, nothing else under the label";
  for (unsigned J = 1; J <= 8; ++J) {
    for (const Keyword &K : Table) {
      std::string Name = std::string(K.Name) + ":" + std::to_string(J);
      auto Found = ByName.find(Name);
      if (Found == ByName.end()) {
        ADD_FAILURE() << Name << " not found";
        // Goes on to the next keyword, so one missing name does not hide the others.
        continue;
      }
      const FormQuestion &Q = Found->second;
      // iSCSIConnectTimeout:3 lies at 4074 + 2 * 3 = 4080, and its question id is 0x9000 + 4080 =
      // 0x9FF0.
      UINT16 Offset = UINT16(K.Base + K.Step * J);
      EXPECT_TRUE(Q.UnderKeywordLabel) << Name;
      EXPECT_EQ(Q.Form, 3) << Name;
      EXPECT_EQ(Q.Store, 0x6666) << Name;
      EXPECT_EQ(Q.Offset, Offset) << Name;
      EXPECT_EQ(Q.Id, 0x9000 + Offset) << Name;
      EXPECT_EQ(Q.Opcode, K.Kind == 0 ? 0x1C : 0x07) << Name;
      // The low two bits are 0 for a one-byte value and 1 for a two-byte value.
      if (K.Kind != 0) EXPECT_EQ(Q.NumericFlags & 3, K.Kind == 1 ? 0 : 1) << Name << ": value size";
      EXPECT_EQ(Q.Minimum, K.Minimum) << Name;
      EXPECT_EQ(Q.Maximum, K.Maximum) << Name;
      EXPECT_EQ((Q.Flags & 1) != 0, K.ReadOnly) << Name;
      auto Shown = English.find(Q.Prompt);
      EXPECT_TRUE(Shown != English.end() && !Shown->second.empty()) << Name << ": an English text too";
    }
  }
  // The keywords of the published questions.
  const std::pair<const char *, UINT16> Fixed[] = {{"iSCSIInitiatorName", 0},     {"iSCSIMacAddr", 2900},
                                                   {"iSCSIAttemptOrder", 3092},   {"iSCSIAddAttempts", 3284},
                                                   {"iSCSIDeleteAttempts", 3476}, {"iSCSIDisplayAttemptList", 3668}};
  // These keywords exist once and carry no ":N". The four attempt lists lie 192 bytes apart, 96
  // characters each, the length Text is given for them in the keyword test.
  for (const auto &[Name, Offset] : Fixed) {
    auto Found = ByName.find(Name);
    ASSERT_NE(Found, ByName.end()) << Name;
    EXPECT_EQ(Found->second.Offset, Offset) << Name;
  }
}

// Goes the full way of a keyword handler: name to question, question to offset, offset to
// RouteConfig, and from there to the stored record of the attempt the name ends in.
TEST_F(IscsiForm, AKeywordFoundByNameReachesItsAttempt) {
  {
    R Renderer;
    AddAttempt(Renderer);
    ASSERT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
  }
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  UINTN Size = 0;
  ASSERT_EQ(Db->ExportPackageLists(Db, Hii, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> List(Size);
  ASSERT_EQ(Db->ExportPackageLists(Db, Hii, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  ExportedForm Form;
  ASSERT_TRUE(ReadExportedList(List, &Form));
  // Returns 0 for an unknown name. As 0 is also the real offset of iSCSIInitiatorName, the result
  // tells "not found" only for other keywords.
  auto OffsetOf = [&](const std::string &Name) -> UINTN {
    for (const FormQuestion &Q : Form.Questions) {
      auto Text = Form.Strings["x-UEFI-ns"].find(Q.Prompt);
      if (Text != Form.Strings["x-UEFI-ns"].end() && Narrow(Text->second) == Name) return Q.Offset;
    }
    return 0;
  };
  UINTN Retry = OffsetOf("iSCSIConnectRetry:1"), Target = OffsetOf("iSCSITargetName:1");
  ASSERT_NE(Retry, 0u);
  ASSERT_NE(Target, 0u);
  EXPECT_EQ(RouteAt(Retry, {7}), EFI_SUCCESS);
  EXPECT_EQ(Stored(1).ConnectRetryCount, 7);
  EXPECT_EQ(RouteAt(Target, Text("iqn.2026-12.org.example:by-name", 224)), EFI_SUCCESS);
  EXPECT_EQ(std::string(Stored(1).TargetName), "iqn.2026-12.org.example:by-name");
  // The same keyword of another attempt is another attempt's: attempt 2 is not configured.
  EXPECT_EQ(RouteAt(OffsetOf("iSCSIConnectRetry:2"), {3}), EFI_INVALID_PARAMETER);
  // Refusing the value for attempt 2 must not let it spill over into attempt 1.
  EXPECT_EQ(Stored(1).ConnectRetryCount, 7);
}

// A pool allocation refused anywhere in the image's start (the form, its keyword questions, the default
// attempts) either fails the start or leaves a form that still opens; nothing leaks either way.
TEST_F(IscsiForm, StartUnderARefusedAllocationLeaksNothing) {
  bool Failed = true;
  // Raises the failing allocation until a start gets through without meeting it. Every N from 1 to
  // 48 is tried, then every 31st (79, 110 and so on) to keep the run short.
  for (UINTN N = 1; Failed; N += N < 48 ? 1 : 31) {
    // Ends the machine of SetUp on the first pass and that of the previous pass afterwards.
    host::Shutdown();
    host::MachineConfig Machine;
    Machine.OnLeak = [N](const host::LeakReport &Report) { ADD_FAILURE() << "N=" << N << ": " << Report.Text; };
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    // This pass does its own boot and renews just BS and, later, Hii. Access and DriverHandle
    // still belong to an earlier machine, so RouteAt and Extracted must not be used in this test.
    BS = host::SystemTable()->BootServices;
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(host::LoadImageFile(host::ImagePath("IscsiLink"), &Image), EFI_SUCCESS);
    // Set after the image is loaded, so the count covers its start and not the loading.
    host::FailAllocationAfter(N, Image);
    EFI_STATUS Status = BS->StartImage(Image, nullptr, nullptr);
    Failed = host::AllocationFailureHappened();
    // Turned off before the form is looked up, opened and unloaded, so that those steps run
    // without a refused allocation.
    host::FailAllocationAfter(0);
    // StartImage unloads a driver whose entry point returns an error, so there is nothing left to
    // unload here.
    if (EFI_ERROR(Status)) continue;
    // The start may also succeed without a form. Then only the unload is checked.
    if (EFI_HII_HANDLE Form = FormHandle(); Form != nullptr) {
      Hii = Form;
      R Renderer;  // the main page opens and the script ends the session
      EXPECT_EQ(Send(), EFI_ABORTED) << "N=" << N;
    }
    EXPECT_EQ(BS->UnloadImage(Image), EFI_SUCCESS) << "N=" << N;
  }
}

TEST_F(IscsiForm, DeletePageRemovesTheMarkedAttempt) {
  {
    R Renderer;
    AddAttempt(Renderer);
    ASSERT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
  }
  R Renderer;
  Renderer.Then(R::Choose(kDelete))
      .Then(R::SetNumber(EFI_QUESTION_ID(0x9000 + OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, DeleteAttemptList)), 1))
      .Then(R::Choose(kDeleteCommit));
  Send();
  EXPECT_EQ(Order(), std::vector<UINT8>{});
  // The record stays readable after the deletion, with Configured cleared.
  EXPECT_EQ(Stored(1).Configured, 0);
}

// An ordered list's new entries (8-bit attempt indices, the rest of its containers zero).
host::forms::RenderStep SetOrder(EFI_QUESTION_ID Question, std::vector<UINT8> Entries) {
  return host::forms::SetOrderedList(Question, Entries);
}

// Two attempts on the NIC, then the order and delete pages driven through the browser: each lists both
// attempts, its commit changes the stored order or records, its discard leaves them; the main page then
// lists the attempts in the stored order.
TEST_F(IscsiForm, OrderAndDeletePagesCommitOrDiscard) {
  // The marks are one byte each, so the second attempt's mark has the next id, kMarkFirst + 1.
  constexpr EFI_QUESTION_ID kMarkFirst = 0x9000 + OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, DeleteAttemptList);
  struct Case {
    const char *What;
    EFI_QUESTION_ID Page;
    std::vector<host::forms::RenderStep> Steps;  // on the order or delete page
    std::vector<EFI_QUESTION_ID> Listed;         // what that page offers
    std::vector<UINT8> Order;                    // AttemptOrder afterwards
    UINT8 FirstConfigured;
  } Cases[] = {
      {"order committed", kOrder, {SetOrder(kOrderList, {2, 1}), R::Choose(kOrderCommit)}, {kOrderList}, {2, 1}, 1},
      {"order discarded", kOrder, {SetOrder(kOrderList, {2, 1}), R::Choose(kOrderDiscard)}, {kOrderList}, {1, 2}, 1},
      {"first attempt deleted",
       kDelete,
       {R::SetNumber(kMarkFirst, 1), R::Choose(kDeleteCommit)},
       {kMarkFirst, kMarkFirst + 1},
       {2},
       0},
      {"deletion discarded",
       kDelete,
       {R::SetNumber(kMarkFirst, 1), R::Choose(kDeleteDiscard)},
       {kMarkFirst, kMarkFirst + 1},
       {1, 2},
       1},
  };
  // The first case uses the machine from SetUp. The later ones need a new one, since each case
  // saves attempts and must start with none.
  bool First = true;
  for (const Case &C : Cases) {
    if (!First) {
      host::Shutdown();
      Boot({});
    }
    First = false;
    {
      R Renderer;
      AddAttempt(Renderer);
      ASSERT_EQ(Send(), EFI_ABORTED) << host::ConsoleGrid()->Dump();
    }
    host::ConsoleKeys()->PushText(" ");  // answers the warning that both use the same NIC
    {
      R Renderer;
      AddAttempt(Renderer);
      Send();
    }
    // Every case depends on this starting order; without it the results below would mean nothing.
    ASSERT_EQ(Order(), (std::vector<UINT8>{1, 2})) << C.What;
    R Renderer;
    Renderer.Then(R::Choose(C.Page));
    for (const host::forms::RenderStep &Step : C.Steps) Renderer.Then(Step);
    Send();
    ASSERT_GE(Renderer.Pages.size(), 2u) << C.What;
    // Pages[0] is the main page, so Pages[1] is the order or delete page that was chosen.
    const std::vector<EFI_QUESTION_ID> &Shown = Renderer.Pages[1].Questions;
    for (EFI_QUESTION_ID Q : C.Listed)
      EXPECT_NE(std::find(Shown.begin(), Shown.end(), Q), Shown.end()) << C.What << ": " << Q;
    EXPECT_EQ(Order(), C.Order) << C.What;
    EXPECT_EQ(Stored(1).Configured, C.FirstConfigured) << C.What;
    EXPECT_EQ(Stored(2).Configured, 1) << C.What;

    // A renderer without steps only records the main page before the session ends.
    R Main;
    Send();
    ASSERT_FALSE(Main.Pages.empty()) << C.What;
    std::vector<EFI_QUESTION_ID> Listed;
    for (EFI_QUESTION_ID Q : Main.Pages[0].Questions) {
      // Keeps the attempt gotos and drops the page's other questions. Indices start at 1, so the
      // base itself is excluded and base + ISCSI_MAX_ATTEMPTS is included.
      if (Q > ISCSI_ATTEMPT_GOTO_BASE && Q <= ISCSI_ATTEMPT_GOTO_BASE + ISCSI_MAX_ATTEMPTS) Listed.push_back(Q);
    }
    std::vector<EFI_QUESTION_ID> Expected;
    // The sequence counts as well as the members: the order {2, 1} must be shown as base + 2, then
    // base + 1.
    for (UINT8 Index : C.Order) Expected.push_back(EFI_QUESTION_ID(ISCSI_ATTEMPT_GOTO_BASE + Index));
    EXPECT_EQ(Listed, Expected) << C.What;
  }
}

TEST_F(IscsiForm, FormDisplayDrawsTheMainPage) {
  // SetUp booted without FormDisplay, so the machine is started again with it.
  host::Shutdown();
  Boot({"FormDisplay"});
  EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
  EFI_GUID Guid = IscsiFormSetGuid;
  host::RunOutcome Run = host::RunGuarded([&] { B->SendForm(B, &Hii, 1, &Guid, 0, nullptr, nullptr); });
  // No keys are queued, so running out of input is the wanted end: the page has been drawn and
  // waits for a key.
  EXPECT_EQ(Run.How, host::RunEnd::InputExhausted) << Run.Message;
  std::string Shown = host::ConsoleGrid()->Dump();
  // The initiator name is looked for only up to "fi", because the page shows a shortened value.
  for (const char *Line : {"iSCSI Configuration", "iSCSI Initiator Name", "iqn.2026-12.org.example.fi",
                           "Add an Attempt", "Delete Attempts", "Change Attempt Order"})
    EXPECT_NE(Shown.find(Line), std::string::npos) << Line << "\n" << Shown;
}

// What a person does: MenuApp's front page, the device manager, the iSCSI form drawn by FormDisplay, the
// initiator name typed in, then Add an Attempt, the NIC chooser and the attempt page. Each row types a
// little further and reads the screen where the keys run out.
TEST_F(IscsiForm, ReachedFromTheDeviceManagerOfTheMenu) {
  const std::string Name = "iqn.2026-12.org.example:menu";
  // Named continues from Open: enter on the initiator name starts the input, then the text is
  // typed and confirmed. Each longer key string passes through the screens of the shorter ones.
  const std::string Open = "{down}{enter}{enter}", Named = Open + "{enter}" + Name + "{enter}";
  struct Case {
    const char *What;
    std::string Keys;
    // Texts expected on the last screen. The ISID 125400123457 is the MAC 52:54:00:12:34:57 with
    // its first byte reduced, 0x52 & 0x3F = 0x12.
    std::vector<std::string> Shown;
    bool NameStored;
  } Cases[] = {
      {"the device manager lists the form", "{down}{enter}", {"Device Manager", "iSCSI Configuration"}, false},
      {"its main page",
       Open,
       {"iSCSI Initiator Name", "Add an Attempt", "Delete Attempts", "Change Attempt Order"},
       false},
      {"without an initiator name no attempt is added",
       Open + "{down}{enter}",
       {"Error: please configure iSCSI initiator name first!"},
       false},
      {"the initiator name typed in", Named, {"iSCSI Initiator Name", "iqn.2026-12.org.example:me"}, true},
      {"the NIC chooser", Named + "{down}{enter}", {"MAC Selection", "MAC 52:54:00:12:34:57"}, true},
      {"the attempt page",
       Named + "{down}{enter}{enter}",
       // The ISID comes from the chosen NIC's MAC.
       {"Attempt Configuration", "iSCSI Attempt Name", "Attempt 1", "iSCSI Mode", "Internet Protocol",
        "Connection Retry Count", "125400123457", "Target Name", "Boot LUN"},
       true},
  };
  for (const Case &C : Cases) {
    host::Shutdown();
    Boot({"FormDisplay"});
    // Boot stored a name. Writing no data deletes the variable, so each row starts with no
    // initiator name, which the refusal row depends on.
    ASSERT_EQ(host::runtime::WriteVariable(u"I_NAME", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, {}),
              EFI_SUCCESS);
    // The keys are queued before the menu starts, because BootApplication returns only when the
    // run ends, here by running out of them.
    host::ConsoleKeys()->PushText(C.Keys);
    host::BootResult Result = host::BootApplication(host::ImagePath("MenuApp"));
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << C.What << ": " << Result.Outcome.Message;
    std::string Shown = host::ConsoleGrid()->Dump();
    for (const std::string &Line : C.Shown)
      EXPECT_NE(Shown.find(Line), std::string::npos) << C.What << ": " << Line << "\n" << Shown;
    std::vector<UINT8> Stored;
    host::runtime::ReadVariable(u"I_NAME", gIscsiInitiatorNameGuid, &Stored);
    std::vector<UINT8> Expected;
    // A typed name is stored with its terminating zero. Otherwise Expected stays empty, which
    // matches a variable that is still absent.
    if (C.NameStored) Expected.assign(Name.begin(), Name.end()), Expected.push_back(0);
    EXPECT_EQ(Stored, Expected) << C.What;
  }
}

}  // namespace

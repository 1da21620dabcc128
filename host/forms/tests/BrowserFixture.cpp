/*
 * Builds form packages byte by byte and publishes them from a test driver whose settings are a
 * plain byte vector. Ifr methods append opcodes to Bytes and return the writer, so a form reads as
 * one chain in which End closes each opened scope. Once published, the browser calls back through
 * the access protocol: Extract turns the store into configuration text, Route writes such text
 * back, and Call hands over to the test's own function. The platform must be booted before a
 * Publisher is constructed, and Publish must run before Replace, which needs its handle.
 */
#include "host/forms/tests/BrowserFixture.h"

#include <cstring>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/forms/ConfigText.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"

namespace forms_test {

void BootPlatform() {
  host::PlatformConfig Config;
  // A leak reported by the host fails the running test.
  Config.OnLeak = [](const host::LeakReport &R) { ADD_FAILURE() << R.Text; };
  host::Boot(Config);
  // A failed ASSERT leaves this function only: the later services are not installed, but the
  // calling test goes on unless it checks for the failure.
  ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
  ASSERT_EQ(host::forms::InstallFormBrowser(), EFI_SUCCESS);
  ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
}

namespace {

// Appends the low Width bytes, lowest first: 0x1234 with width 2 gives 34 12. Higher bits are
// dropped.
void Put(std::vector<uint8_t> &B, uint64_t V, size_t Width) {
  for (size_t I = 0; I < Width; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
void PutGuid(std::vector<uint8_t> &B, const EFI_GUID &G) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(&G);
  B.insert(B.end(), P, P + sizeof G);
}

// Bytes of a value of this IFR type: 1, 2, 4 and 8 for the integers, 1 for a boolean, 3 for a
// time, 4 for a date, and 2 for the rest, such as a string id.
size_t Width(uint8_t Type) { return Type <= 3 ? (size_t)1 << Type : Type == 4 ? 1 : Type == 5 ? 3 : Type == 6 ? 4 : 2; }

// Works because Access is the first member of Publisher.
Publisher *Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  return reinterpret_cast<Publisher *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
}

EFI_STATUS Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress,
                   EFI_STRING *Results) {
  Publisher *P = Of(This);
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request == nullptr || !host::forms::HeaderNamesStore(Request, P->StoreGuid, P->StoreName)) return EFI_NOT_FOUND;
  // The answer covers the whole store from offset 0, whichever blocks the request names.
  std::u16string Text =
      host::forms::ConfigHeader(P->StoreGuid, P->StoreName, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&P->Path)) +
      u"&" + host::forms::BlockText(P->Store.data(), 0, P->Store.size());
  // The results go back in pool memory, which the caller frees. Progress then moves from the start
  // of the request to its terminator, the sign that all of it was handled.
  VOID *Out = nullptr;
  host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, (Text.size() + 1) * 2, &Out);
  std::memcpy(Out, Text.c_str(), (Text.size() + 1) * 2);
  *Results = static_cast<EFI_STRING>(Out);
  *Progress = const_cast<EFI_STRING>(Request) + std::char_traits<char16_t>::length(Request);
  return EFI_SUCCESS;
}

EFI_STATUS Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration, EFI_STRING *Progress) {
  Publisher *P = Of(This);
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (Configuration == nullptr || !host::forms::HeaderNamesStore(Configuration, P->StoreGuid, P->StoreName))
    return EFI_NOT_FOUND;
  // Noted before RouteResult is looked at, so a test sees refused submissions too, while the store
  // stays unchanged.
  P->Routed.push_back(Configuration);
  if (EFI_ERROR(P->RouteResult)) return P->RouteResult;
  auto Blocks = host::forms::ReadConfigBlocks(Configuration);
  if (!Blocks) return EFI_INVALID_PARAMETER;
  // A block that would pass the end of the store is skipped whole and the others are still
  // written: in a 4-byte store, 2 bytes at offset 3 would end at 5 and are left out.
  for (const auto &B : *Blocks)
    if (B.Offset + B.Bytes.size() <= P->Store.size())
      std::memcpy(P->Store.data() + B.Offset, B.Bytes.data(), B.Bytes.size());
  return EFI_SUCCESS;
}

EFI_STATUS Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type,
                EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
  Publisher *P = Of(This);
  // Without a test function the driver answers as one that has no callback.
  if (!P->OnCallback) return EFI_UNSUPPORTED;
  return P->OnCallback(Action, Id, Type, Value, Request);
}

}  // namespace

// The second byte holds the length, its own two header bytes included, and the scope flag in the
// top bit. A form has a 4-byte body and a scope, so it gets 6 | 0x80 = 0x86. Seven bits of length
// limit Body to 125 bytes.
Ifr &Ifr::Op(uint8_t Code, const std::vector<uint8_t> &Body, bool Scope) {
  Bytes.push_back(Code);
  Bytes.push_back(static_cast<uint8_t>((Body.size() + 2) | (Scope ? 0x80 : 0)));
  Bytes.insert(Bytes.end(), Body.begin(), Body.end());
  return *this;
}

Ifr &Ifr::FormSet(const EFI_GUID &Guid, uint16_t Title, const std::vector<EFI_GUID> &Classes) {
  std::vector<uint8_t> B;
  PutGuid(B, Guid);
  Put(B, Title, 2);
  Put(B, 0, 2);
  // The class count shares the flags byte and has only its low two bits, so at most three classes
  // fit.
  B.push_back(static_cast<uint8_t>(Classes.size()));
  for (const EFI_GUID &C : Classes) PutGuid(B, C);
  return Op(0x0E, B, true);
}

Ifr &Ifr::VarStore(uint16_t Id, const EFI_GUID &Guid, const std::string &Name, uint16_t Size) {
  std::vector<uint8_t> B;
  PutGuid(B, Guid);
  Put(B, Id, 2);
  Put(B, Size, 2);
  B.insert(B.end(), Name.begin(), Name.end());
  // The store name is ASCII and ends at this zero; the opcode's length grows with it.
  B.push_back(0);
  return Op(0x24, B);
}

Ifr &Ifr::Form(uint16_t Id, uint16_t Title) { return Op(0x01, {Lo(Id), Hi(Id), Lo(Title), Hi(Title)}, true); }

Ifr &Ifr::Subtitle(uint16_t Prompt, bool Scope) { return Op(0x02, {Lo(Prompt), Hi(Prompt), 0, 0, 0}, Scope); }

// The 11 bytes that open each question: prompt, a zero help id, question id, store, offset and
// flags. After the 2 bytes added by Op, the question id lands at offset 6, where the scripted
// renderer reads it.
std::vector<uint8_t> Ifr::QuestionHeader(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags) {
  return {Lo(Prompt), Hi(Prompt), 0, 0, Lo(Id), Hi(Id), Lo(Store), Hi(Store), Lo(Offset), Hi(Offset), Flags};
}

Ifr &Ifr::Numeric(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t Size,
                  uint64_t Min, uint64_t Max, uint64_t Step, bool Scope) {
  std::vector<uint8_t> B = QuestionHeader(Id, Store, Offset, Prompt, Flags);
  // The low bits give the width and 0x10 asks for unsigned decimal display.
  B.push_back(static_cast<uint8_t>(Size | 0x10));
  // Each limit has the question's width: with Size 1 the three take 6 bytes, and the whole opcode
  // 2 + 11 + 1 + 6 = 20.
  for (uint64_t V : {Min, Max, Step}) Put(B, V, (size_t)1 << Size);
  return Op(0x07, B, Scope);
}

Ifr &Ifr::OneOf(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t Size) {
  std::vector<uint8_t> B = QuestionHeader(Id, Store, Offset, Prompt, Flags);
  B.push_back(Size);
  // A one-of carries the same three limits as a numeric; they are zero here because the options
  // define the choices.
  for (int I = 0; I < 3; ++I) Put(B, 0, (size_t)1 << Size);
  return Op(0x05, B, true);
}

Ifr &Ifr::Option(uint16_t Text, uint8_t Flags, uint8_t Type, uint64_t Value) {
  std::vector<uint8_t> B{Lo(Text), Hi(Text), Flags, Type};
  // The width follows the option's own type, so Type should agree with the size of the enclosing
  // question.
  Put(B, Value, Width(Type));
  return Op(0x09, B);
}

Ifr &Ifr::Checkbox(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t BoxFlags,
                   bool Scope) {
  std::vector<uint8_t> B = QuestionHeader(Id, Store, Offset, Prompt, Flags);
  B.push_back(BoxFlags);
  return Op(0x06, B, Scope);
}

Ifr &Ifr::String(uint16_t Id, uint16_t Store, uint16_t Offset, uint16_t Prompt, uint8_t Flags, uint8_t Min,
                 uint8_t Max) {
  std::vector<uint8_t> B = QuestionHeader(Id, Store, Offset, Prompt, Flags);
  B.insert(B.end(), {Min, Max, 0});
  return Op(0x1C, B);
}

Ifr &Ifr::Action(uint16_t Id, uint16_t Prompt, uint8_t Flags) {
  // Store 0 means the question has no storage. The two zero bytes after the header are an empty
  // configuration string id.
  std::vector<uint8_t> B = QuestionHeader(Id, 0, 0, Prompt, Flags);
  B.insert(B.end(), {0, 0});
  return Op(0x0C, B);
}

Ifr &Ifr::Ref(uint16_t Id, uint16_t Prompt, uint16_t FormId, uint8_t Flags) {
  std::vector<uint8_t> B = QuestionHeader(Id, 0, 0, Prompt, Flags);
  B.insert(B.end(), {Lo(FormId), Hi(FormId)});
  return Op(0x0F, B);
}

// Shares its opcode with Ref, and the length tells them apart: 15 bytes for Ref, 33 here. The two
// zeros after the form id name no particular question.
Ifr &Ifr::Ref3(uint16_t Id, uint16_t Prompt, uint16_t FormId, const EFI_GUID &Set, uint8_t Flags) {
  std::vector<uint8_t> B = QuestionHeader(Id, 0, 0, Prompt, Flags);
  B.insert(B.end(), {Lo(FormId), Hi(FormId), 0, 0});
  PutGuid(B, Set);
  return Op(0x0F, B);
}

Ifr &Ifr::Default(uint16_t DefaultId, uint8_t Type, uint64_t Value) {
  std::vector<uint8_t> B{Lo(DefaultId), Hi(DefaultId), Type};
  Put(B, Value, Width(Type));
  return Op(0x5B, B);
}

// A GUID opcode of 21 bytes: header, GUID, a zero sub-opcode and the number. It is longer than the
// shortest question, so length alone cannot tell it from one.
Ifr &Ifr::Label(uint16_t Number) {
  const EFI_GUID Extension = {0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
  std::vector<uint8_t> B;
  PutGuid(B, Extension);
  B.push_back(0);
  Put(B, Number, 2);
  return Op(0x5F, B);
}

std::vector<uint8_t> Ifr::Package() const {
  std::vector<uint8_t> P;
  // The low 24 bits hold the length, these 4 bytes included, and the top 8 the package type.
  uint32_t Header = static_cast<uint32_t>(Bytes.size() + 4) | (EFI_HII_PACKAGE_FORMS << 24);
  Put(P, Header, 4);
  P.insert(P.end(), Bytes.begin(), Bytes.end());
  return P;
}

std::vector<uint8_t> PackageList(const EFI_GUID &ListGuid, const std::vector<uint8_t> &Forms) {
  std::vector<uint8_t> L;
  PutGuid(L, ListGuid);
  // The total counts the list header (16 bytes of GUID and 4 of length) and the 4-byte end
  // package: 100 bytes of forms give 124.
  Put(L, 20 + Forms.size() + 4, 4);
  L.insert(L.end(), Forms.begin(), Forms.end());
  Put(L, 4 | (EFI_HII_PACKAGE_END << 24), 4);
  return L;
}

// The firmware keeps pointers to Access and Path, so the record must stay at its address while
// they are installed.
Publisher::Publisher(const EFI_GUID &Guid, const std::u16string &Name, size_t Size)
    : StoreGuid(Guid), StoreName(Name), Store(Size, 0) {
  Access.ExtractConfig = Extract;
  Access.RouteConfig = Route;
  Access.Callback = Call;
  Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  Path.Vendor.Guid = Guid;
  Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  EXPECT_EQ(host::SystemTable()->BootServices->InstallMultipleProtocolInterfaces(
                &Driver, &gEfiDevicePathProtocolGuid, &Path, &gEfiHiiConfigAccessProtocolGuid, &Access, nullptr),
            EFI_SUCCESS);
}

void Publisher::Publish(const std::vector<uint8_t> &Forms, const std::vector<std::u16string> &Strings) {
  std::vector<uint8_t> List = PackageList(StoreGuid, Forms);
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  // Passing Driver ties the forms to the handle that carries the access protocol; Hii receives the
  // handle that the strings below and Replace need.
  ASSERT_EQ(Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Driver, &Hii),
            EFI_SUCCESS);
  EFI_HII_STRING_PROTOCOL *S = host::services::HiiString();
  for (const std::u16string &Text : Strings) {
    EFI_STRING_ID Id = 0;
    ASSERT_EQ(S->NewString(S, Hii, &Id, "en-US", nullptr, Text.c_str(), nullptr), EFI_SUCCESS);
  }
}

void Publisher::Replace(const std::vector<uint8_t> &Forms) {
  std::vector<uint8_t> List = PackageList(StoreGuid, Forms);
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  // The new list has no string package, so the strings added by Publish stay and their ids remain
  // usable.
  ASSERT_EQ(Db->UpdatePackageList(Db, Hii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())), EFI_SUCCESS);
}

// Width is at most 8 and the range must lie inside the store, as nothing is checked here. V starts
// at zero, so a narrow value comes back zero-extended.
uint64_t Publisher::Read(size_t Offset, size_t Width) const {
  uint64_t V = 0;
  std::memcpy(&V, Store.data() + Offset, Width);
  return V;
}

// Changes the store directly, bypassing Route, so nothing is added to Routed. The limits of Read
// apply.
void Publisher::Write(size_t Offset, size_t Width, uint64_t Value) {
  std::memcpy(Store.data() + Offset, &Value, Width);
}

std::vector<std::string> Matching(const std::vector<std::string> &Trace, const std::string &Prefix) {
  std::vector<std::string> Out;
  for (const std::string &Line : Trace)
    if (Line.rfind(Prefix, 0) == 0) Out.push_back(Line);
  return Out;
}

}  // namespace forms_test

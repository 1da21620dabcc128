// The iSCSI configuration form: extract and route of its store (the attempt page, the keyword area),
// the callbacks of its questions, and the pages built at run time.
//
// Secrets only go in: ExtractConfig returns every CHAP secret field empty, the secrets are password
// questions, and an empty secret field on a save keeps the stored secret.
#include "IscsiConfig.h"

#include "../../library/hii/HiiHelpers.h"
#include "../../library/iptext/IpText.h"
#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../setup/menu/FormUpdate.h"
#include "../../uefi/Protocol/DevicePath.h"
#include "../common/FormHelpers.h"
#include "../common/Ip4Address.h"
#include "IscsiDriver.h"
#include "IscsiFormForms.h"
#include "IscsiText.h"

// Connects the attempt records in gIscsiDriverState with the setup browser and with keyword
// configuration through one flat buffer, ISCSI_CONFIG_IFR_NVDATA. Extraction fills that buffer
// from the records; a page callback fetches the browser's copy, handles the question and writes
// the buffer back. Page edits land in the record held here as Current, and SaveAttemptPage checks,
// counts and persists them, while keyword strings go by byte offset to RouteKeywordArea, which
// validates and stores them at once. Changes to the attempt list are followed by
// RebuildAttemptList. InstallAttemptForm must set this pointer before the page builders run,
// because they use its HII handle.
ISCSI_FORM_CONTEXT *gIscsiFormContext = nullptr;

namespace {

const CHAR16 kStoreName[] = u"ISCSI_CONFIG_IFR_NVDATA";
// Question ids of stored fields are this base plus the field's byte offset, so a field at offset
// 0x120 gets id 0x9120. Offsets have to stay below 0x7000 or the 16-bit id would wrap.
constexpr EFI_QUESTION_ID kFirstStorageQuestion = 0x9000;
// RouteAttemptForm compares the first offset of a configuration with this: lower offsets are page
// fields, which it does not route, and offsets from here on go to RouteKeywordArea. Keyword fields
// therefore have to lie at or after KeywordMacAddr in the structure.
constexpr UINT16 kKeywordAreaStart = OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMacAddr);

// Looked up again on every use, and null when the protocol is absent, so callers test the result
// before converting anything.
EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiConfigRoutingProtocolGuid));
}

// Without a console the message is dropped silently. Callers therefore report a refusal through
// their status too, which is what a configuration routed without a screen gets to see.
VOID Popup(const CHAR16 *Text) {
  if (gST->ConOut == nullptr || gST->ConIn == nullptr) return;
  EFI_INPUT_KEY Key;
  ShowPopupBox(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Text, nullptr);
}

// ---- Text helpers ------------------------------------------------------------------------------------

VOID ToWide(const CHAR8 *Text, UINTN Size, CHAR16 *Out, UINTN OutChars) {
  // The text may fill its field without a terminator, so the search for the end is bounded by
  // Size. OutChars must be at least 1, since one place is kept for the terminator.
  UINTN Length = AsciiLengthBounded(Text, Size);
  if (Length >= OutChars) Length = OutChars - 1;
  // Going through UINT8 keeps a byte above 0x7F from being sign-extended: 0xE9 becomes 0x00E9, not
  // 0xFFE9.
  for (UINTN I = 0; I < Length; ++I) Out[I] = (CHAR16)(UINT8)Text[I];
  Out[Length] = 0;
}
// The ASCII form of a form text, cut to the field (characters above 0x7F become '?').
VOID ToAscii(const CHAR16 *Text, UINTN Chars, CHAR8 *Out, UINTN OutSize) {
  UINTN Length = WideLengthBounded(Text, Chars);
  if (Length >= OutSize) Length = OutSize - 1;
  for (UINTN I = 0; I < Length; ++I) Out[I] = Text[I] < 0x80 ? (CHAR8)Text[I] : '?';
  // Clears the whole tail, not just one terminator. No remains of a longer earlier value survive
  // in the field, and callers can copy it at full size.
  MemoryZero(Out + Length, OutSize - Length);
}
// Both macros take sizes from sizeof, so their arguments have to be real arrays. A pointer
// parameter would compile and give the wrong length, which is why AttemptTexts calls ToWide with
// explicit sizes.
#define TO_ASCII(Field, Out) ToAscii(Field, sizeof(Field) / sizeof(CHAR16), Out, sizeof(Out))
#define TO_WIDE(In, Field) ToWide(In, sizeof(In), Field, sizeof(Field) / sizeof(CHAR16))

// Size is in bytes. The longest dotted text has 15 characters, so callers with a 16-character
// field pass 32.
VOID Ip4ToText(const EFI_IPv4_ADDRESS *A, CHAR16 *Out, UINTN Size) {
  FormatWideToBuffer(Out, Size, u"%d.%d.%d.%d", (UINT32)A->Addr[0], (UINT32)A->Addr[1], (UINT32)A->Addr[2],
                     (UINT32)A->Addr[3]);
}

// Strict parser for the address fields: Out is meant to be used on success only. The text is first
// copied to a bounded, terminated buffer, because a form field can be full to its last character.
EFI_STATUS ParseIp4(const CHAR16 *Text, UINTN Chars, EFI_IPv4_ADDRESS *Out) {
  CHAR16 Copy[16];
  UINTN Length = WideLengthBounded(Text, Chars);
  // Fifteen characters plus the terminator fit in Copy. A 16-character field without a terminator
  // gives Length 16 and is refused rather than cut to a different address.
  if (Length >= 16) return EFI_INVALID_PARAMETER;
  MemoryCopy(Copy, Text, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  // An appended prefix length such as /24 is refused here, since the mask has its own field.
  if (WideFind(Copy, u"/") != nullptr) return EFI_INVALID_PARAMETER;
  return ParseIpv4TextWhole(Copy, Out);
}

BOOLEAN IsZero4(const EFI_IPv4_ADDRESS &A) { return Ip4FromNetwork(&A) == 0; }

// ---- Attempt <-> form data ---------------------------------------------------------------------------

// The texts of one attempt (the attempt page's fields or one keyword block); secrets are never written.
VOID AttemptTexts(const ISCSI_ATTEMPT_RECORD *A, CHAR16 *Isid, CHAR16 *LocalIp, CHAR16 *Mask, CHAR16 *Gateway,
                  CHAR16 *TargetName, CHAR16 *TargetIp, CHAR16 *Lun, CHAR16 *ChapName, CHAR16 *ReverseName) {
  // Writes into buffers that the caller has zeroed. Whatever is skipped below, such as addresses
  // outside IPv4 mode or names without CHAP, therefore shows as empty text.
  IsidToText(A->Isid, Isid);
  if (A->IpMode == ISCSI_IP_MODE_IP4) {
    Ip4ToText(&A->LocalIp.v4, LocalIp, 16 * sizeof(CHAR16));
    Ip4ToText(&A->SubnetMask, Mask, 16 * sizeof(CHAR16));
    Ip4ToText(&A->Gateway.v4, Gateway, 16 * sizeof(CHAR16));
  }
  ToWide(A->TargetName, sizeof A->TargetName, TargetName, ISCSI_NAME_MAX_SIZE);
  // URL and address exclude each other, as the target handlers clear one when they set the other.
  // Without a URL, a first address byte of 0 counts as no address and leaves the field empty. The
  // test works for both families because v4 and v6 are read from the same EFI_IP_ADDRESS.
  if (A->TargetIsUrl) {
    ToWide(A->TargetUrl, sizeof A->TargetUrl, TargetIp, ISCSI_TARGET_URL_SIZE);
  } else if (A->TargetIp.v6.Addr[0] != 0) {
    if (A->IpMode == ISCSI_IP_MODE_IP6) {
      Ip6ToText(&A->TargetIp.v6, TargetIp, ISCSI_TARGET_URL_SIZE * sizeof(CHAR16));
    } else {
      Ip4ToText(&A->TargetIp.v4, TargetIp, ISCSI_TARGET_URL_SIZE * sizeof(CHAR16));
    }
  }
  LunToText(A->BootLun, Lun, 21 * sizeof(CHAR16));
  if (A->AuthenticationType == ISCSI_AUTH_TYPE_CHAP) {
    ToWide(A->ChapName, sizeof A->ChapName, ChapName, ISCSI_CHAP_NAME_SIZE);
    ToWide(A->ReverseChapName, sizeof A->ReverseChapName, ReverseName, ISCSI_CHAP_NAME_SIZE);
  }
}

// Fills the attempt page part of the buffer. D has to arrive with these fields zeroed, since
// AttemptTexts and the CHAP type below leave some of them untouched.
VOID AttemptToFormData(const ISCSI_ATTEMPT_RECORD *A, ISCSI_CONFIG_IFR_NVDATA *D) {
  D->IscsiMode = A->IscsiMode;
  D->IpMode = A->IpMode;
  D->InitiatorInfoFromDhcp = A->InitiatorInfoFromDhcp;
  D->TargetInfoFromDhcp = A->TargetInfoFromDhcp;
  D->TargetPort = A->TargetPort;
  D->ConnectRetryCount = A->ConnectRetryCount;
  D->ConnectTimeout = A->ConnectTimeout;
  D->AuthenticationType = A->AuthenticationType;
  if (A->AuthenticationType == ISCSI_AUTH_TYPE_CHAP) D->ChapType = A->ChapType;
  AttemptTexts(A, D->IsId, D->LocalIp, D->SubnetMask, D->Gateway, D->TargetName, D->TargetIp, D->BootLun, D->ChapName,
               D->ReverseChapName);
  TO_WIDE(A->AttemptName, D->AttemptName);
}

// The keyword area: every attempt's values, the attempt list and the NICs.
VOID AttemptsToKeywordData(ISCSI_CONFIG_IFR_NVDATA *D) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  UINTN ListAt = 0;
  const UINTN ListChars = sizeof D->KeywordAttemptList / sizeof(CHAR16);
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L); L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    // The index selects the array slot, so anything outside 1 to ISCSI_MAX_ATTEMPTS would write
    // outside the keyword arrays; index 0 would wrap in the subtraction below.
    if (A->AttemptIndex < 1 || A->AttemptIndex > ISCSI_MAX_ATTEMPTS) continue;
    // Slots follow the attempt index, not the list position: attempt 3 uses slot 2 even when it is
    // first in the list. RouteAttemptKeyword relies on the same mapping. Slots of attempts that
    // are not listed stay zero.
    UINTN J = A->AttemptIndex - 1U;
    TO_WIDE(A->AttemptName, D->KeywordAttemptName[J]);
    D->KeywordMode[J] = A->IscsiMode;
    D->KeywordIpMode[J] = A->IpMode;
    D->KeywordRetry[J] = A->ConnectRetryCount;
    D->KeywordTimeout[J] = A->ConnectTimeout;
    D->KeywordInitiatorDhcp[J] = A->InitiatorInfoFromDhcp;
    D->KeywordTargetDhcp[J] = A->TargetInfoFromDhcp;
    D->KeywordPort[J] = A->TargetPort;
    D->KeywordAuth[J] = A->AuthenticationType;
    D->KeywordChapType[J] = A->ChapType;
    ISCSI_KEYWORD_TEXTS *T = &D->KeywordTexts[J];
    AttemptTexts(A, T->Isid, T->LocalIp, T->SubnetMask, T->Gateway, T->TargetName, T->TargetIp, T->BootLun, T->ChapName,
                 T->ReverseChapName);
    // "Attempt 1" is listed as "Attempt:1 ".
    CHAR16 Entry[ISCSI_ATTEMPT_NAME_SIZE + 2];
    TO_WIDE(A->AttemptName, Entry);
    for (CHAR16 *C = Entry; *C != 0; ++C) {
      if (*C == u' ') *C = u':';
    }
    UINTN Length = WideLength(Entry);
    // The 2 covers the space after the entry and the final terminator, which is already there
    // because the buffer was zeroed. An entry that does not fit is left out, and a shorter one
    // after it may still be added.
    if (ListAt + Length + 2 > ListChars) continue;
    MemoryCopy(D->KeywordAttemptList + ListAt, Entry, Length * sizeof(CHAR16));
    ListAt += Length;
    D->KeywordAttemptList[ListAt++] = u' ';
  }
  UINTN MacAt = 0;
  const UINTN MacChars = sizeof D->KeywordMacAddr / sizeof(CHAR16);
  for (LIST_LINK *L = ListFirst(&S->NicList); !ListIsHead(&S->NicList, L); L = ListNext(L)) {
    auto *Nic = BASE_CR(L, ISCSI_NIC_ENTRY, Link);
    CHAR8 Text[ISCSI_MAC_TEXT_SIZE];
    MacToText(&Nic->Mac, Nic->MacLength, Nic->VlanId, Text);
    UINTN Length = AsciiLengthBounded(Text, sizeof Text);
    // The 2 reserves the slash and the terminator. The list ends at the first NIC that does not
    // fit, so no address is cut in the middle.
    if (MacAt + Length + 2 > MacChars) break;
    // The slash goes before every NIC but the first, so the list does not end in a separator.
    if (MacAt > 0) D->KeywordMacAddr[MacAt++] = u'/';
    for (UINTN I = 0; I < Length; ++I) D->KeywordMacAddr[MacAt++] = (CHAR16)Text[I];
  }
}

// Produces the complete store for ExtractAttemptForm. The zeroing comes first because the helpers
// write just the fields that have a value. Without a current attempt the page fields stay zero
// while the keyword area is still filled.
VOID FillFormData(ISCSI_CONFIG_IFR_NVDATA *D) {
  MemoryZero(D, sizeof *D);
  if (gIscsiFormContext->Current != nullptr) AttemptToFormData(gIscsiFormContext->Current, D);
  AttemptsToKeywordData(D);
  CHAR8 Name[ISCSI_NAME_MAX_SIZE] = {};
  UINTN Size = sizeof Name;
  // An initiator name that cannot be read leaves the field empty instead of failing the
  // extraction.
  if (!EFI_ERROR(IscsiInitiatorNameService.Get(&IscsiInitiatorNameService, &Size, Name))) {
    TO_WIDE(Name, D->InitiatorName);
  }
}

// ---- Browser data ------------------------------------------------------------------------------------

EFI_STATUS ReadBrowserData(ISCSI_CONFIG_IFR_NVDATA *D) {
  // Loads the browser's uncommitted values into D. AccessBrowserData without an argument returns
  // them as configuration text, which ConfigToBlock turns back into the structure. D starts as
  // zeros, so fields the text does not mention read as zero.
  MemoryZero(D, sizeof *D);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  CHAR16 *Text = AccessBrowserData(nullptr);
  if (Text == nullptr || Router == nullptr) {
    PoolRelease(Text);
    return EFI_NOT_FOUND;
  }
  // On entry this is the room in D, which bounds what ConfigToBlock may write.
  UINTN Size = sizeof *D;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = Router->ConfigToBlock(Router, Text, reinterpret_cast<UINT8 *>(D), &Size, &Progress);
  PoolRelease(Text);
  // Conversion errors are folded into EFI_NOT_FOUND, so the callback sees one status for browser
  // data that cannot be had.
  return EFI_ERROR(Status) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The reverse of ReadBrowserData: D is turned into configuration text and handed to the browser,
// which makes changes a handler made to D visible on the page.
EFI_STATUS WriteBrowserData(const ISCSI_CONFIG_IFR_NVDATA *D) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_FOUND;
  CHAR16 *Header = BuildConfigHeader(nullptr);
  // One range from offset 0 over the whole structure, so all of D is sent. The width is
  // hexadecimal, as configuration strings require.
  CHAR16 *Request = Header != nullptr ? AppendFormat(Header, u"&OFFSET=0&WIDTH=%016lx", (UINT64)sizeof *D) : nullptr;
  PoolRelease(Header);
  if (Request == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STRING Config = nullptr, Progress = nullptr;
  EFI_STATUS Status =
      Router->BlockToConfig(Router, Request, reinterpret_cast<const UINT8 *>(D), sizeof *D, &Config, &Progress);
  PoolRelease(Request);
  if (EFI_ERROR(Status)) return Status;
  // With an argument the same call stores instead of reads; a null return is taken as failure.
  CHAR16 *Back = AccessBrowserData(Config);
  PoolRelease(Config);
  return Back != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- Run-time pages ----------------------------------------------------------------------------------

struct FORM_UPDATE {
  // Start carries the opening label and the new opcodes, and End just the closing label.
  // ReplaceFormRange exchanges what lies between the two labels on the form.
  OPCODE_STREAM *Start;
  OPCODE_STREAM *End;
};

// Pairs with CloseFormUpdate, which has to be called even when this fails: one of the streams may
// exist by then, and closing is what frees it. The builders keep the returned Status and pass it
// on instead of returning early.
EFI_STATUS OpenFormUpdate(UINT16 Label, FORM_UPDATE *U) {
  U->Start = AllocateOpcodeStream();
  U->End = AllocateOpcodeStream();
  EFI_IFR_GUID_LABEL *First = U->Start != nullptr ? AddLabelOpcode(U->Start) : nullptr;
  EFI_IFR_GUID_LABEL *Last = U->End != nullptr ? AddLabelOpcode(U->End) : nullptr;
  if (First == nullptr || Last == nullptr) return EFI_OUT_OF_RESOURCES;
  First->Number = Label;
  // End label number handed to ReplaceFormRange, the same for all the run-time pages; only the
  // start label tells them apart.
  Last->Number = 0xFFFF;
  return EFI_SUCCESS;
}

// Status is the result of the building so far. An error skips the replacement, so the form keeps
// its former contents, but the streams are freed on both paths. The return value is the earlier
// error or the result of the replacement.
EFI_STATUS CloseFormUpdate(FORM_UPDATE *U, EFI_FORM_ID Form, EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    Status = ReplaceFormRange(gIscsiFormContext->HiiHandle, &IscsiFormSetId, Form, U->Start, U->End);
  }
  if (U->Start != nullptr) FreeOpcodeStream(U->Start);
  if (U->End != nullptr) FreeOpcodeStream(U->End);
  return Status;
}

// Returns the id of the text, which callers must store back, with 0 meaning failure. Callers pass
// Id 0 when no string exists yet.
EFI_STRING_ID SetText(EFI_STRING_ID Id, const CHAR16 *Text) {
  return SetStringAllLanguages(gIscsiFormContext->HiiHandle, Id, Text);
}

// "MAC: %s, PFA: Bus %d | Dev %d | Func %d, iSCSI mode: %s, IP version: %s" of an attempt.
VOID DescribeAttempt(ISCSI_ATTEMPT_RECORD *A) {
  // The NIC of an attempt may be gone. The PCI location is then shown as zeros, while the MAC
  // comes from the record itself.
  ISCSI_NIC_ENTRY *Nic = FindNicByIndex(A->NicIndex);
  CHAR16 Mac[ISCSI_MAC_TEXT_SIZE];
  TO_WIDE(A->MacText, Mac);
  const CHAR16 *Mode = A->IscsiMode == ISCSI_MODE_ENABLED            ? u"Enabled"
                       : A->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO ? u"Enabled for MPIO"
                                                                     : u"Disabled";
  const CHAR16 *Ip = A->IpMode == ISCSI_IP_MODE_IP4   ? u"IP4"
                     : A->IpMode == ISCSI_IP_MODE_IP6 ? u"IP6"
                                                      : u"Autoconfigure";
  CHAR16 Text[224];
  FormatWideToBuffer(Text, sizeof Text, u"MAC: %s, PFA: Bus %d | Dev %d | Func %d, iSCSI mode: %s, IP version: %s", Mac,
                     (UINT32)(Nic ? Nic->PciBus : 0), (UINT32)(Nic ? Nic->PciDevice : 0),
                     (UINT32)(Nic ? Nic->PciFunction : 0), Mode, Ip);
  EFI_STRING_ID Id = SetText(A->HelpStringId, Text);
  // A failed update keeps the old id, so the attempt does not lose a help text it already had.
  if (Id != 0) A->HelpStringId = Id;
}

}  // namespace

// Builds one goto per configured attempt on the main form and gives it its title string. The order
// and delete pages reuse those title ids, so this has to run after attempts are added. Other files
// may call it before the form exists, which gives EFI_NOT_READY.
EFI_STATUS RebuildAttemptList() {
  if (gIscsiFormContext == nullptr) return EFI_NOT_READY;
  FORM_UPDATE U;
  EFI_STATUS Status = OpenFormUpdate(0x9000, &U);
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  // Testing Status in the loop condition also covers a failed OpenFormUpdate, where U.Start may be
  // null.
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L) && !EFI_ERROR(Status);
       L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    if (!A->Configured) continue;
    CHAR16 Title[24];
    // Rewritten on each run: the index fixes the text, and an existing id is reused, so repeated
    // rebuilds do not add title strings.
    FormatWideToBuffer(Title, sizeof Title, u"Attempt %d", (UINT32)A->AttemptIndex);
    EFI_STRING_ID Id = SetText(A->TitleStringId, Title);
    if (Id == 0) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    A->TitleStringId = Id;
    // Made here just for attempts that have no description yet, for instance those added by
    // keyword. SaveAttemptPage calls DescribeAttempt itself for an edited one.
    if (A->HelpStringId == 0) DescribeAttempt(A);
    // The question id carries the attempt: attempt 2 gets ISCSI_ATTEMPT_GOTO_BASE + 2. OnChanging
    // subtracts the base to find the record again.
    if (AddGotoOpcode(U.Start, ATTEMPT_FORM, A->TitleStringId, A->HelpStringId, EFI_IFR_FLAG_CALLBACK,
                      (EFI_QUESTION_ID)(ISCSI_ATTEMPT_GOTO_BASE + A->AttemptIndex)) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  return CloseFormUpdate(&U, MAIN_FORM, Status);
}

// Drops the page's attempt: whatever is current when Attempt is null, otherwise only if it is that
// one. Call it before a listed record is deleted, or Current would keep pointing at it.
VOID ForgetCurrentAttempt(const ISCSI_ATTEMPT_RECORD *Attempt) {
  ISCSI_FORM_CONTEXT *F = gIscsiFormContext;
  if (F == nullptr || F->Current == nullptr || (Attempt != nullptr && F->Current != Attempt)) return;
  // A new attempt is not on the list until it is saved, so the form context is its owner and frees
  // it. A listed attempt belongs to the list and is just let go.
  if (F->CurrentIsNew) PoolRelease(F->Current);
  F->Current = nullptr;
  F->CurrentIsNew = FALSE;
}

namespace {

// Fills the page on which the user picks a NIC for a new attempt. Following one of its gotos leads
// OnChanging to NewAttemptOnNic with the index taken from the question id.
EFI_STATUS BuildNicList() {
  FORM_UPDATE U;
  EFI_STATUS Status = OpenFormUpdate(0x3000, &U);
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  for (LIST_LINK *L = ListFirst(&S->NicList); !ListIsHead(&S->NicList, L) && !EFI_ERROR(Status); L = ListNext(L)) {
    auto *Nic = BASE_CR(L, ISCSI_NIC_ENTRY, Link);
    CHAR8 Mac[ISCSI_MAC_TEXT_SIZE];
    MacToText(&Nic->Mac, Nic->MacLength, Nic->VlanId, Mac);
    CHAR16 WideMac[ISCSI_MAC_TEXT_SIZE], Prompt[ISCSI_MAC_TEXT_SIZE + 8], Help[64];
    TO_WIDE(Mac, WideMac);
    FormatWideToBuffer(Prompt, sizeof Prompt, u"MAC %s", WideMac);
    FormatWideToBuffer(Help, sizeof Help, u"PFA: Bus %d | Dev %d | Func %d", (UINT32)Nic->PciBus,
                       (UINT32)Nic->PciDevice, (UINT32)Nic->PciFunction);
    EFI_STRING_ID PromptId = SetText(0, Prompt), HelpId = SetText(0, Help);
    if (PromptId == 0 || HelpId == 0 ||
        AddGotoOpcode(U.Start, ATTEMPT_FORM, PromptId, HelpId, EFI_IFR_FLAG_CALLBACK,
                      (EFI_QUESTION_ID)(ISCSI_NIC_GOTO_BASE + Nic->NicIndex)) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  return CloseFormUpdate(&U, MAC_FORM, Status);
}

// Builds one ordered-list question and puts the present order into D, which the caller writes back
// to the browser. OnChanging zeroes DynamicOrderedList first, so with three attempts the entries
// after the third stay 0.
EFI_STATUS BuildOrderPage(ISCSI_CONFIG_IFR_NVDATA *D) {
  FORM_UPDATE U;
  EFI_STATUS Status = OpenFormUpdate(0x4000, &U);
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  // The options go to a stream of their own and are copied in later. The list opcode has to come
  // before them, and it is added only once it is known that there is at least one attempt.
  OPCODE_STREAM *Options = AllocateOpcodeStream();
  if (Options == nullptr) Status = EFI_OUT_OF_RESOURCES;
  UINTN Count = 0;
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L) && !EFI_ERROR(Status);
       L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    // DynamicOrderedList holds ISCSI_MAX_ATTEMPTS entries, so further attempts are left out.
    if (Count == ISCSI_MAX_ATTEMPTS) break;
    D->DynamicOrderedList[Count++] = A->AttemptIndex;
    // The option value is the attempt index in one byte, matching the byte entries of
    // DynamicOrderedList. Browser and buffer then name an attempt by the same number.
    if (AddOneOfOptionOpcode(Options, A->TitleStringId, 0, EFI_IFR_TYPE_NUM_SIZE_8, A->AttemptIndex) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  // With no attempts the question is left out altogether and the page is empty.
  if (!EFI_ERROR(Status) && Count > 0) {
    EFI_IFR_ORDERED_LIST List;
    MemoryZero(&List, sizeof List);
    List.Question.Header.Prompt = STR_CHANGE_ORDER;
    List.Question.Header.Help = STR_CHANGE_ORDER_HELP;
    List.Question.QuestionId =
        (EFI_QUESTION_ID)(kFirstStorageQuestion + OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, DynamicOrderedList));
    List.Question.VarStoreId = ISCSI_NVDATA_ID;
    List.Question.VarStoreInfo.VarOffset = OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, DynamicOrderedList);
    List.MaxContainers = ISCSI_MAX_ATTEMPTS;
    // Each attempt may stand in the order once, so the browser must keep the values distinct.
    List.Flags = EFI_IFR_UNIQUE_SET;
    // The TRUE opens a scope: the options copied next belong to the list until AddEndOpcode closes
    // it. Without that end, the opcodes that follow on the form would be read as part of the list.
    UINT8 *Added = AppendOpcodeWithScope(U.Start, &List, EFI_IFR_ORDERED_LIST_OP, sizeof List, 0, TRUE);
    UINT8 *Body = Added != nullptr ? ReserveOpcodeSpace(U.Start, Options->Used) : nullptr;
    if (Body != nullptr) MemoryCopy(Body, Options->Buffer, Options->Used);
    if (Body == nullptr || AddEndOpcode(U.Start) == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  // Freed on success and failure alike, as its bytes have been copied by now.
  if (Options != nullptr) FreeOpcodeStream(Options);
  return CloseFormUpdate(&U, ORDER_FORM, Status);
}

// One checkbox per attempt, tied to DeleteAttemptList by list position and not by attempt index.
// The commit handler walks the list in the same way, so mark 1 means the second attempt in the
// list. The list must not change while this page is open.
EFI_STATUS BuildDeletePage(ISCSI_CONFIG_IFR_NVDATA *D) {
  FORM_UPDATE U;
  EFI_STATUS Status = OpenFormUpdate(0x5000, &U);
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  UINTN Position = 0;
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L) && !EFI_ERROR(Status);
       L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    if (Position == ISCSI_MAX_ATTEMPTS) break;
    // Starts unchecked, so a mark left from an earlier visit cannot delete whatever attempt now
    // has this position.
    D->DeleteAttemptList[Position] = 0;
    EFI_IFR_CHECKBOX Box;
    MemoryZero(&Box, sizeof Box);
    Box.Question.Header.Prompt = A->TitleStringId;
    Box.Question.Header.Help = A->HelpStringId;
    UINT16 Offset = (UINT16)(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, DeleteAttemptList) + Position);
    // Id and variable offset come from the same number, so each box is bound to its own byte.
    Box.Question.QuestionId = (EFI_QUESTION_ID)(kFirstStorageQuestion + Offset);
    Box.Question.VarStoreId = ISCSI_NVDATA_ID;
    Box.Question.VarStoreInfo.VarOffset = Offset;
    if (AppendOpcodeWithScope(U.Start, &Box, EFI_IFR_CHECKBOX_OP, sizeof Box, 0, FALSE) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
    ++Position;
  }
  return CloseFormUpdate(&U, DELETE_FORM, Status);
}

// ---- Counters ----------------------------------------------------------------------------------------

// Whether the driver's counters allow the attempt to go from mode From to mode To; nothing is changed.
BOOLEAN ModeChangeAllowed(UINT8 From, UINT8 To) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  // An unchanged mode is allowed whatever the counters say, since ApplyModeChange does nothing
  // then.
  if (From == To) return TRUE;
  // Leaving a mode decrements its counter. At zero that would wrap around, so the change is
  // refused beforehand.
  if (From == ISCSI_MODE_ENABLED_FOR_MPIO && S->MpioCount == 0) return FALSE;
  if (From == ISCSI_MODE_ENABLED && S->SinglePathCount == 0) return FALSE;
  return TRUE;
}

// Moves the attempt between the counters and then sets its mode; the record must still hold the
// old mode on entry. For a counted attempt, ModeChangeAllowed has to pass first, as the decrements
// of MpioCount and SinglePathCount are not guarded here. Going from enabled to MPIO takes one from
// SinglePathCount, adds one to MpioCount and sets MpioMode.
VOID ApplyModeChange(ISCSI_ATTEMPT_RECORD *A, UINT8 To) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  UINT8 From = A->IscsiMode;
  if (From == To) return;
  if (From == ISCSI_MODE_ENABLED_FOR_MPIO) {
    S->MpioCount--;
    // MPIO mode of the driver lasts as long as at least one attempt uses it.
    if (S->MpioCount == 0) S->MpioMode = FALSE;
    if (A->AuthenticationType == ISCSI_AUTH_TYPE_KRB && S->MpioKrbCount > 0) S->MpioKrbCount--;
  } else if (From == ISCSI_MODE_ENABLED) {
    S->SinglePathCount--;
    if (S->ValidSinglePathCount > 0) S->ValidSinglePathCount--;
  }
  if (To == ISCSI_MODE_ENABLED_FOR_MPIO) {
    S->MpioCount++;
    S->MpioMode = TRUE;
    if (A->AuthenticationType == ISCSI_AUTH_TYPE_KRB) S->MpioKrbCount++;
  } else if (To == ISCSI_MODE_ENABLED) {
    S->SinglePathCount++;
  }
  A->IscsiMode = To;
}

// Another attempt (not A itself) on A's NIC in Mode.
VOID WarnSameNic(const ISCSI_ATTEMPT_RECORD *A, UINT8 Mode) {
  // Just a notice: the save goes on after it. A disabled attempt does not use the NIC, so nothing
  // is said about it.
  if (Mode == ISCSI_MODE_DISABLED) return;
  ISCSI_ATTEMPT_RECORD *Same = nullptr;
  LIST_LINK *List = &gIscsiDriverState->AttemptList;
  for (LIST_LINK *L = ListFirst(List); !ListIsHead(List, L) && Same == nullptr; L = ListNext(L)) {
    auto *Other = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    // Only attempts in the same mode count. A is left out by index and not by pointer, because
    // SaveAttemptPage passes a copy of the record.
    if (Other->AttemptIndex != A->AttemptIndex && Other->IscsiMode == Mode &&
        AsciiCompareN(Other->MacText, A->MacText, ISCSI_MAC_TEXT_SIZE) == 0) {
      Same = Other;
    }
  }
  if (Same == nullptr) return;
  CHAR16 Text[96], First[ISCSI_ATTEMPT_NAME_SIZE], Second[ISCSI_ATTEMPT_NAME_SIZE];
  TO_WIDE(A->AttemptName, First);
  TO_WIDE(Same->AttemptName, Second);
  FormatWideToBuffer(Text, sizeof Text, u"Warning! Attempt \"%s\" uses same NIC as Attempt \"%s\".", First, Second);
  Popup(Text);
}

// Puts Index at the end of the stored boot order and removes an earlier entry of it: order 2, 1, 3
// with index 1 becomes 2, 3, 1. Without a stored variable Size stays 0, and the new order is just
// the index.
VOID AppendToOrder(UINT8 Index) {
  VOID *Order = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(u"AttemptOrder", &Order, &Size);
  UINT8 New[ISCSI_MAX_ATTEMPTS];
  UINTN Count = 0;
  for (UINTN I = 0; I < Size && Count < ISCSI_MAX_ATTEMPTS; ++I) {
    if (static_cast<UINT8 *>(Order)[I] != Index) New[Count++] = static_cast<UINT8 *>(Order)[I];
  }
  PoolRelease(Order);
  if (Count < ISCSI_MAX_ATTEMPTS) New[Count++] = Index;
  gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, Count, New);
}

// Single entry point for a new attempt, used by the page and by the keyword route: it joins the
// list, the counters and the order variable. From then on the list owns the record.
VOID AddToList(ISCSI_ATTEMPT_RECORD *A) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  ListAddTail(&S->AttemptList, &A->Link);
  S->AttemptCount++;
  UINT8 Mode = A->IscsiMode;
  // The mode is set to disabled and applied again, so ApplyModeChange counts the attempt in
  // without first counting it out of a mode in which it was never counted.
  A->IscsiMode = ISCSI_MODE_DISABLED;
  ApplyModeChange(A, Mode);
  AppendToOrder(A->AttemptIndex);
}

// ---- Save Changes ------------------------------------------------------------------------------------

// A secret field of the form: empty keeps what is stored.
EFI_STATUS TakeSecret(const CHAR16 *Field, UINTN Chars, CHAR8 *Stored, UINTN StoredSize) {
  if (WideLengthBounded(Field, Chars) == 0) return EFI_SUCCESS;
  ToAscii(Field, Chars, Stored, StoredSize);
  return EFI_SUCCESS;
}

// Takes the page's values into the current attempt. Mode, timeouts, authentication and DHCP
// choices come from D. The ISID, addresses, target and LUN are not read from D, since OnChanged
// has already put them into Current when the user entered them.
EFI_STATUS SaveAttemptPage(ISCSI_CONFIG_IFR_NVDATA *D) {
  ISCSI_FORM_CONTEXT *F = gIscsiFormContext;
  ISCSI_ATTEMPT_RECORD *Current = F->Current;
  if (Current == nullptr) return EFI_NOT_FOUND;
  // Checked on a copy: a refused save leaves the attempt (and every counter) as it was.
  ISCSI_ATTEMPT_RECORD A;
  MemoryCopy(&A, Current, sizeof A);
  A.ConnectRetryCount = D->ConnectRetryCount;
  A.ConnectTimeout = D->ConnectTimeout;
  A.IpMode = D->IpMode;
  A.AuthenticationType = D->AuthenticationType;
  if (A.AuthenticationType == ISCSI_AUTH_TYPE_CHAP) {
    A.ChapType = D->ChapType;
    TO_ASCII(D->ChapName, A.ChapName);
    TO_ASCII(D->ReverseChapName, A.ReverseChapName);
    // An empty field leaves the secret copied from Current, so the CHAP check below sees the
    // stored one and an edit does not force the user to type it again.
    TakeSecret(D->ChapSecret, ISCSI_CHAP_SECRET_SIZE, A.ChapSecret, sizeof A.ChapSecret);
    TakeSecret(D->ReverseChapSecret, ISCSI_CHAP_SECRET_SIZE, A.ReverseChapSecret, sizeof A.ReverseChapSecret);
  }
  // In autoconfigure mode the DHCP flags and the port from the page are ignored, and the record
  // keeps what it had.
  if (A.IpMode != ISCSI_IP_MODE_AUTOCONFIG) {
    A.InitiatorInfoFromDhcp = D->InitiatorInfoFromDhcp;
    // Target information can come from DHCP only when the initiator's does too, so the second flag
    // is dropped without the first.
    A.TargetInfoFromDhcp = D->InitiatorInfoFromDhcp ? D->TargetInfoFromDhcp : 0;
    A.TargetPort = D->TargetPort == 0 ? ISCSI_DEFAULT_TARGET_PORT : D->TargetPort;
  }
  // Completeness matters only for an attempt that will be used. A disabled one may be saved half
  // filled in and finished later.
  if (D->IscsiMode != ISCSI_MODE_DISABLED) {
    if (A.ConnectTimeout < ISCSI_CONNECT_TIMEOUT_MIN) {
      Popup(u"Connection Establishing Timeout is less than minimum value 100ms.");
      return EFI_INVALID_PARAMETER;
    }
    // The gateway is optional: zero skips both checks.
    if (A.IpMode == ISCSI_IP_MODE_IP4 && !A.InitiatorInfoFromDhcp && !IsZero4(A.Gateway.v4)) {
      UINT32 Mask = Ip4FromNetwork(&A.SubnetMask);
      if (Mask == 0) {
        Popup(u"Gateway address is set but subnet mask is zero.");
        return EFI_INVALID_PARAMETER;
      }
      if ((Ip4FromNetwork(&A.LocalIp.v4) & Mask) != (Ip4FromNetwork(&A.Gateway.v4) & Mask)) {
        Popup(u"Local IP and Gateway are not in the same subnet.");
        return EFI_INVALID_PARAMETER;
      }
    }
    // When DHCP or autoconfiguration supplies the target, the fields stored for it may be empty.
    if (!A.TargetInfoFromDhcp && A.IpMode != ISCSI_IP_MODE_AUTOCONFIG) {
      if (A.TargetIsUrl && A.TargetUrl[0] == 0) {
        Popup(u"iSCSI target Url should not be NULL!");
        return EFI_INVALID_PARAMETER;
      }
      if (!A.TargetIsUrl && !IsValidUnicastForMode(&A.TargetIp, A.IpMode)) {
        Popup(u"Target IP is invalid!");
        return EFI_INVALID_PARAMETER;
      }
      if (A.TargetName[0] == 0) {
        Popup(u"iSCSI target name is NULL!");
        return EFI_INVALID_PARAMETER;
      }
    }
    if (A.AuthenticationType == ISCSI_AUTH_TYPE_CHAP) {
      if (A.ChapName[0] == 0 || A.ChapSecret[0] == 0) {
        Popup(u"CHAP Name or CHAP Secret is invalid!");
        return EFI_INVALID_PARAMETER;
      }
      // One-way CHAP does not use the reverse pair, so it is required for mutual CHAP alone.
      if (A.ChapType == ISCSI_CHAP_MUTUAL && (A.ReverseChapName[0] == 0 || A.ReverseChapSecret[0] == 0)) {
        Popup(u"Reverse CHAP Name or Reverse CHAP Secret is invalid!");
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // A new attempt is in no counter yet, so there is nothing to take back and no need to ask. An
  // error return up to this point leaves Current unchanged.
  if (!F->CurrentIsNew && !ModeChangeAllowed(Current->IscsiMode, D->IscsiMode)) return EFI_ABORTED;
  WarnSameNic(&A, D->IscsiMode);
  // Accepted: the copy becomes the attempt, the list link kept.
  LIST_LINK Link = Current->Link;
  MemoryCopy(Current, &A, sizeof A);
  Current->Link = Link;
  DescribeAttempt(Current);
  if (F->CurrentIsNew) {
    // The copied record still has the old mode. AddToList reads the mode from the record, so the
    // chosen one has to be stored first.
    Current->IscsiMode = D->IscsiMode;
    AddToList(Current);
    F->CurrentIsNew = FALSE;
  } else {
    // The mode goes through this call and not through the copy above, because the old value is
    // needed to correct the counters.
    ApplyModeChange(Current, D->IscsiMode);
  }
  EFI_STATUS Status = SaveAttemptVariable(Current);
  // The page is rebuilt even if the variable could not be written, since the attempt in memory has
  // changed. The caller gets the status of the write.
  RebuildAttemptList();
  return Status;
}

// ---- Attempt page fields -----------------------------------------------------------------------------

// The first record of InitialAttemptOrder that is not configured, bound to the chosen NIC.
EFI_STATUS NewAttemptOnNic(UINT8 NicIndex, ISCSI_ATTEMPT_RECORD **Out) {
  ISCSI_NIC_ENTRY *Nic = FindNicByIndex(NicIndex);
  // Checked before a record is read, so there is nothing to release on this path.
  if (Nic == nullptr) return EFI_NOT_FOUND;
  VOID *Order = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(u"InitialAttemptOrder", &Order, &Size);
  ISCSI_ATTEMPT_RECORD *Found = nullptr;
  // The variable is a plain array of one-byte attempt indices, tried in order. If it is missing,
  // Size stays 0, the loop does not run and the user is told that no attempt is left.
  for (UINTN I = 0; I < Size && Found == nullptr; ++I) {
    UINT8 Index = static_cast<UINT8 *>(Order)[I];
    // An index already on the list is in use, so its stored record is not even read.
    if (FindAttemptByIndex(&gIscsiDriverState->AttemptList, Index) != nullptr) continue;
    ISCSI_ATTEMPT_RECORD *R = ReadAttemptVariable(Index);
    if (R != nullptr && !R->Configured) {
      Found = R;
    } else {
      // Rejected records are released at once. The accepted one is left to the caller, and through
      // OpenAttemptPage to the form context.
      PoolRelease(R);
    }
  }
  PoolRelease(Order);
  if (Found == nullptr) {
    Popup(u"Can not create more attempts, Please configure the PcdMaxIScsiAttemptNumber if needed!");
    return EFI_UNSUPPORTED;
  }
  MacToText(&Nic->Mac, Nic->MacLength, Nic->VlanId, Found->MacText);
  Found->NicIndex = NicIndex;
  // Set in memory only. Until SaveAttemptPage writes the record, its stored form stays free, and
  // leaving the page simply discards this copy.
  Found->Configured = 1;
  MemoryCopy(Found->Isid, Nic->Mac.Addr, 6);
  // The ISID starts as the MAC address with the two top bits of its first byte cleared, so 0xC4
  // becomes 0x04. In iSCSI those bits are the type field, and 00 marks the OUI format.
  Found->Isid[0] &= 0x3F;
  // String ids belong to the HII package list and not to a stored record. Zero makes
  // RebuildAttemptList and DescribeAttempt ask for new strings.
  Found->HelpStringId = 0;
  Found->TitleStringId = 0;
  *Out = Found;
  return EFI_SUCCESS;
}

// Makes A the current attempt and loads D with its values; D reaches the browser when
// OnAttemptFormAction writes it back. With IsNew the form context takes over ownership of A.
VOID OpenAttemptPage(ISCSI_ATTEMPT_RECORD *A, BOOLEAN IsNew, ISCSI_CONFIG_IFR_NVDATA *D) {
  // Has to come before the assignment: an unsaved new attempt from an earlier visit would
  // otherwise be lost without being freed.
  ForgetCurrentAttempt(nullptr);
  gIscsiFormContext->Current = A;
  gIscsiFormContext->CurrentIsNew = IsNew;
  // The page shows this attempt's values; nothing of the last one stays in the fields.
  UINTN Start = OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, AttemptName);
  // The range runs from AttemptName up to Reserved2 in structure order and takes in the secret
  // fields. A page field placed outside it needs its own clearing, as IsId gets below.
  MemoryZero(reinterpret_cast<UINT8 *>(D) + Start, OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, Reserved2) - Start);
  MemoryZero(D->IsId, sizeof D->IsId);
  AttemptToFormData(A, D);
}

// Handles a question after its value has changed. The first switch serves questions that work
// without a current attempt or, like the save, test for it themselves. The second checks one field
// of the attempt page and stores it in the current attempt straight away. An error return keeps D
// from being written back to the browser.
EFI_STATUS OnChanged(EFI_QUESTION_ID Question, ISCSI_CONFIG_IFR_NVDATA *D, EFI_BROWSER_ACTION_REQUEST *Request) {
  ISCSI_FORM_CONTEXT *F = gIscsiFormContext;
  ISCSI_ATTEMPT_RECORD *A = F->Current;
  EFI_IPv4_ADDRESS Address;
  switch (Question) {
    case INITIATOR_NAME_QUESTION: {
      CHAR8 Name[ISCSI_NAME_MAX_SIZE];
      TO_ASCII(D->InitiatorName, Name);
      // The service expects the size to include the terminator.
      UINTN Size = AsciiLengthBounded(Name, sizeof Name) + 1;
      EFI_STATUS Status = IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &Size, Name);
      if (EFI_ERROR(Status)) {
        Popup(u"Invalid iSCSI Name!");
        return Status;
      }
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
      return EFI_SUCCESS;
    }
    case SAVE_QUESTION: {
      EFI_STATUS Status = SaveAttemptPage(D);
      // The page closes only after a successful save. A refusal leaves it open with the values the
      // user typed.
      if (!EFI_ERROR(Status)) *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return Status;
    }
    case ORDER_COMMIT_QUESTION: {
      // One byte longer than the list, so a full order still ends in 0. CommitAttemptOrder gets no
      // count and has just the array to go by.
      UINT8 Order[ISCSI_MAX_ATTEMPTS + 1] = {};
      MemoryCopy(Order, D->DynamicOrderedList, ISCSI_MAX_ATTEMPTS);
      EFI_STATUS Status = CommitAttemptOrder(Order);
      RebuildAttemptList();
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return Status;
    }
    case ORDER_DISCARD_QUESTION:
      // Puts back the values OnChanging saved when the page was opened; D is then written to the
      // browser.
      MemoryCopy(D->DynamicOrderedList, F->SavedOrder, ISCSI_MAX_ATTEMPTS);
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    case DELETE_COMMIT_QUESTION: {
      BOOLEAN Marks[ISCSI_MAX_ATTEMPTS];
      // Turned into booleans by position, in the order in which BuildDeletePage laid out the
      // boxes.
      for (UINTN I = 0; I < ISCSI_MAX_ATTEMPTS; ++I) Marks[I] = D->DeleteAttemptList[I] != 0;
      // The attempt page's attempt may be among them.
      UINTN Position = 0;
      ISCSI_DRIVER_STATE *S = gIscsiDriverState;
      for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L) && Position < ISCSI_MAX_ATTEMPTS;
           L = ListNext(L), ++Position) {
        // Done before the deletion so that Current does not outlive its record. Records found on
        // this list are not new ones, so the call just drops the pointer and the loop can go on
        // from the same link.
        if (Marks[Position]) ForgetCurrentAttempt(BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link));
      }
      EFI_STATUS Status = DeleteMarkedAttempts(Marks);
      RebuildAttemptList();
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return Status;
    }
    case DELETE_DISCARD_QUESTION:
      MemoryCopy(D->DeleteAttemptList, F->SavedMarks, ISCSI_MAX_ATTEMPTS);
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    default:
      break;
  }
  // The questions below edit the current attempt. Without one there is nothing to store, and the
  // change is accepted as it is.
  if (A == nullptr) return EFI_SUCCESS;
  switch (Question) {
    case DHCP_QUESTION:
      // Keeps the rule that target information by DHCP needs initiator information by DHCP; the
      // browser gets the cleared flag with D.
      if (!D->InitiatorInfoFromDhcp) D->TargetInfoFromDhcp = 0;
      return EFI_SUCCESS;
    case LOCAL_IP_QUESTION: {
      // The mask comes from the record, where MASK_QUESTION stored it. While it is zero the subnet
      // test is skipped, so the address may be entered before the mask.
      UINT32 Mask = Ip4FromNetwork(&A->SubnetMask);
      if (EFI_ERROR(ParseIp4(D->LocalIp, 16, &Address)) ||
          (Mask != 0 && !Ip4IsUnicastOnSubnet(Ip4FromNetwork(&Address), Mask))) {
        Popup(u"Invalid IP address!");
        return EFI_INVALID_PARAMETER;
      }
      MemoryCopy(A->LocalIp.v4.Addr, Address.Addr, 4);
      return EFI_SUCCESS;
    }
    case MASK_QUESTION:
      if (EFI_ERROR(ParseIp4(D->SubnetMask, 16, &Address)) ||
          (Ip4FromNetwork(&Address) != 0 && Ip4PrefixOfMask(Ip4FromNetwork(&Address)) == IP4_MASK_NOT_CONTIGUOUS)) {
        Popup(u"Invalid Subnet Mask!");
        return EFI_INVALID_PARAMETER;
      }
      MemoryCopy(A->SubnetMask.Addr, Address.Addr, 4);
      return EFI_SUCCESS;
    case GATEWAY_QUESTION: {
      UINT32 Mask = Ip4FromNetwork(&A->SubnetMask);
      // A zero gateway is accepted as none. Whether it shares a network with the local address is
      // left to SaveAttemptPage, because the two can be entered in either order.
      if (EFI_ERROR(ParseIp4(D->Gateway, 16, &Address)) ||
          (Ip4FromNetwork(&Address) != 0 && Mask != 0 && !Ip4IsUnicastOnSubnet(Ip4FromNetwork(&Address), Mask))) {
        Popup(u"Invalid Gateway!");
        return EFI_INVALID_PARAMETER;
      }
      MemoryCopy(A->Gateway.v4.Addr, Address.Addr, 4);
      return EFI_SUCCESS;
    }
    case TARGET_ADDRESS_QUESTION: {
      CHAR8 Text[ISCSI_TARGET_URL_SIZE];
      TO_ASCII(D->TargetIp, Text);
      EFI_IP_ADDRESS Ip;
      // The text counts as an address if it parses in the page's IP mode and is a valid unicast
      // address; everything else is kept as a URL. This case therefore does not fail, and an empty
      // URL is refused later by SaveAttemptPage if the attempt is enabled and needs a target.
      if (!EFI_ERROR(TextToTargetIp(Text, D->IpMode, &Ip)) && IsValidUnicastForMode(&Ip, D->IpMode)) {
        MemoryCopy(A->TargetIp.v6.Addr, Ip.v6.Addr, 16);
        // The side not used is cleared, so the record holds either an address or a URL and
        // AttemptTexts shows the right one.
        A->TargetIsUrl = 0;
        MemoryZero(A->TargetUrl, sizeof A->TargetUrl);
      } else {
        A->TargetIsUrl = 1;
        MemoryZero(A->TargetIp.v6.Addr, 16);
        MemoryCopy(A->TargetUrl, Text, sizeof A->TargetUrl);
      }
      return EFI_SUCCESS;
    }
    case TARGET_NAME_QUESTION: {
      CHAR8 Name[ISCSI_NAME_MAX_SIZE];
      TO_ASCII(D->TargetName, Name);
      // The check works on the local copy, so a refused name leaves the record untouched. What is
      // stored is the copy as the call left it.
      if (EFI_ERROR(LowerAndCheckIscsiName(Name, AsciiLengthBounded(Name, sizeof Name)))) {
        Popup(u"Invalid iSCSI Name!");
        return EFI_INVALID_PARAMETER;
      }
      MemoryCopy(A->TargetName, Name, sizeof Name);
      return EFI_SUCCESS;
    }
    case LUN_QUESTION: {
      CHAR8 Text[24];
      TO_ASCII(D->BootLun, Text);
      // Parsed into a temporary, so a text that fails halfway cannot leave a partly changed LUN in
      // the record.
      UINT8 Lun[8];
      if (EFI_ERROR(TextToLun(Text, Lun))) {
        Popup(u"Invalid LUN string!");
        return EFI_INVALID_PARAMETER;
      }
      MemoryCopy(A->BootLun, Lun, 8);
      return EFI_SUCCESS;
    }
    case CHAP_NAME_QUESTION:
      TO_ASCII(D->ChapName, A->ChapName);
      return EFI_SUCCESS;
    case REVERSE_NAME_QUESTION:
      TO_ASCII(D->ReverseChapName, A->ReverseChapName);
      return EFI_SUCCESS;
    case IP_MODE_QUESTION:
      // IPv6 on a NIC without it is turned back to IPv4 and not refused. The corrected mode
      // reaches the browser because the case returns success.
      if (D->IpMode == ISCSI_IP_MODE_IP6) {
        ISCSI_NIC_ENTRY *Nic = FindNicByIndex(A->NicIndex);
        if (Nic == nullptr || !Nic->Ip6Available) {
          Popup(u"Current NIC doesn't Support IPv6!");
          D->IpMode = ISCSI_IP_MODE_IP4;
        }
      }
      // Addresses of the former mode mean nothing in the new one, so they are cleared in the form
      // and in the record together. Clearing only D would let SaveAttemptPage keep the old ones,
      // as it takes addresses from the record.
      if (D->IpMode != ISCSI_IP_MODE_AUTOCONFIG) {
        MemoryZero(D->LocalIp, sizeof D->LocalIp);
        MemoryZero(D->SubnetMask, sizeof D->SubnetMask);
        MemoryZero(D->Gateway, sizeof D->Gateway);
        MemoryZero(D->TargetIp, sizeof D->TargetIp);
        A->AutoConfigResult = 0;
        // Clearing the 16 bytes of the v6 view covers the IPv4 address as well.
        MemoryZero(A->LocalIp.v6.Addr, 16);
        MemoryZero(A->SubnetMask.Addr, 4);
        MemoryZero(A->Gateway.v6.Addr, 16);
        MemoryZero(A->TargetIp.v6.Addr, 16);
      }
      return EFI_SUCCESS;
    case ISID_QUESTION:
      if (EFI_ERROR(ParseIsidText(D->IsId, A->Isid))) {
        Popup(
            u"Error! Only last 3 bytes are configurable, please input 6 hex numbers for last 3 bytes only or 12 hex "
            u"numbers for full SSID!\n");
        return EFI_INVALID_PARAMETER;
      }
      // The user may have typed just the last three bytes, so the full ISID is written back for
      // display.
      IsidToText(A->Isid, D->IsId);
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

// Runs before the browser follows a goto and prepares the page it leads to. Order, delete and add
// build their pages; the NIC and attempt gotos select the record the attempt page will show.
EFI_STATUS OnChanging(EFI_QUESTION_ID Question, ISCSI_CONFIG_IFR_NVDATA *D) {
  ISCSI_FORM_CONTEXT *F = gIscsiFormContext;
  if (Question == ORDER_QUESTION) {
    // Kept for the discard question, which restores it. It has to be taken before the next line
    // clears the array.
    MemoryCopy(F->SavedOrder, D->DynamicOrderedList, ISCSI_MAX_ATTEMPTS);
    MemoryZero(D->DynamicOrderedList, ISCSI_MAX_ATTEMPTS);
    return BuildOrderPage(D);
  }
  if (Question == DELETE_QUESTION) {
    MemoryCopy(F->SavedMarks, D->DeleteAttemptList, ISCSI_MAX_ATTEMPTS);
    return BuildDeletePage(D);
  }
  if (Question == ADD_ATTEMPT_QUESTION) {
    CHAR8 Name[ISCSI_NAME_MAX_SIZE];
    UINTN Size = sizeof Name;
    // An attempt cannot log in without an initiator name, so none may be added before it is set.
    if (EFI_ERROR(IscsiInitiatorNameService.Get(&IscsiInitiatorNameService, &Size, Name))) {
      Popup(u"Error: please configure iSCSI initiator name first!");
      return EFI_NOT_READY;
    }
    return BuildNicList();
  }
  // The NIC index is the distance from the base: base + 3 is NIC 3. The base itself is excluded,
  // so index 0 does not occur.
  if (Question > ISCSI_NIC_GOTO_BASE && Question <= ISCSI_NIC_GOTO_BASE + 0xFF) {
    ISCSI_ATTEMPT_RECORD *A = nullptr;
    EFI_STATUS Status = NewAttemptOnNic((UINT8)(Question - ISCSI_NIC_GOTO_BASE), &A);
    if (EFI_ERROR(Status)) return Status;
    // The TRUE marks the record as owned by the form context until it is saved.
    OpenAttemptPage(A, TRUE, D);
    return EFI_SUCCESS;
  }
  if (Question > ISCSI_ATTEMPT_GOTO_BASE && Question <= ISCSI_ATTEMPT_GOTO_BASE + ISCSI_MAX_ATTEMPTS) {
    ISCSI_ATTEMPT_RECORD *A =
        FindAttemptByIndex(&gIscsiDriverState->AttemptList, (UINT8)(Question - ISCSI_ATTEMPT_GOTO_BASE));
    if (A == nullptr) return EFI_NOT_FOUND;
    // A listed attempt is edited in place: field changes go into the live record, while its mode
    // and variable wait for the save.
    OpenAttemptPage(A, FALSE, D);
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// Common frame for the two actions: read the browser's values, let OnChanging or OnChanged work on
// them, write them back on success. Opening and closing the form need no work, and other actions
// are reported as unsupported.
EFI_STATUS OnAttemptFormAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                               EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *Value,
                               EFI_BROWSER_ACTION_REQUEST *Request) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || Request == nullptr) return EFI_INVALID_PARAMETER;
  // The store is large, with text blocks for every attempt, so it is taken from the pool instead
  // of the stack.
  auto *D = static_cast<ISCSI_CONFIG_IFR_NVDATA *>(PoolAllocZeroed(sizeof(ISCSI_CONFIG_IFR_NVDATA)));
  if (D == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ReadBrowserData(D);
  if (!EFI_ERROR(Status)) {
    Status = Action == EFI_BROWSER_ACTION_CHANGED ? OnChanged(Question, D, Request) : OnChanging(Question, D);
  }
  // A secret typed on the page stays in the browser's copy until the save takes it; the page opens with
  // the secret fields empty (OpenAttemptPage), and ExtractConfig never fills them.
  if (!EFI_ERROR(Status)) WriteBrowserData(D);
  // Wiped before release because D may hold a CHAP secret the user has just typed.
  MemoryZero(D, sizeof *D);
  PoolRelease(D);
  return Status;
}

// ---- Keyword area ------------------------------------------------------------------------------------

// "attempt:N" entries, each followed by one separator. Adding: indices not on the list and at most 8.
EFI_STATUS ParseAttemptIndexList(const CHAR16 *Text, UINT8 Indices[ISCSI_MAX_ATTEMPTS], UINTN *Count, BOOLEAN Adding) {
  *Count = 0;
  static const CHAR16 Prefix[] = u"attempt:";
  // The element count includes the terminator, which is not part of the prefix.
  const UINTN PrefixLength = sizeof Prefix / sizeof(CHAR16) - 1;
  const CHAR16 *At = Text;
  if (*At == 0) return EFI_INVALID_PARAMETER;
  while (*At != 0) {
    if (WideCompareN(At, Prefix, PrefixLength) != 0) return EFI_INVALID_PARAMETER;
    At += PrefixLength;
    // An index is one digit, and something must follow it: "attempt:3 attempt:1 " gives 3 and 1,
    // while a last entry that ends right after its digit is refused. The test also keeps the step
    // of two below from jumping over the terminator.
    if (*At < u'0' || *At > u'9' || At[1] == 0) return EFI_INVALID_PARAMETER;
    UINT8 Index = (UINT8)(*At - u'0');
    At += 2;  // the digit and its separator
    BOOLEAN Listed = FindAttemptByIndex(&gIscsiDriverState->AttemptList, Index) != nullptr;
    // Adding needs an index that is in range and not in use; deleting and ordering need one that
    // is on the list.
    if (Adding ? (Listed || Index < 1 || Index > ISCSI_MAX_ATTEMPTS) : !Listed) return EFI_INVALID_PARAMETER;
    // Repeated entries pass the tests above when deleting or ordering, so the count is checked
    // before each write to Indices.
    if (*Count == ISCSI_MAX_ATTEMPTS) return EFI_INVALID_PARAMETER;
    Indices[(*Count)++] = Index;
  }
  return EFI_SUCCESS;
}

// Compares the mode and nothing else. Whether the address comes from DHCP is tested separately
// where this is called.
BOOLEAN IsStaticIp(const ISCSI_ATTEMPT_RECORD *A, UINT8 Mode) { return A->IpMode == Mode; }
// Target fields can be set by keyword only when neither autoconfiguration nor DHCP will supply
// them.
BOOLEAN TargetIsConfigurable(const ISCSI_ATTEMPT_RECORD *A) {
  return A->IpMode != ISCSI_IP_MODE_AUTOCONFIG && !A->TargetInfoFromDhcp;
}

// Lets a handler show its reason and return the error in one statement.
EFI_STATUS Refuse(const CHAR16 *Text) {
  Popup(Text);
  return EFI_INVALID_PARAMETER;
}

// One per-attempt keyword at Offset (attempt J = index - 1).
EFI_STATUS RouteAttemptKeyword(UINTN Offset, const ISCSI_CONFIG_IFR_NVDATA *D) {
  // Finds the keyword and attempt from the offset, checks the one value, and saves the attempt at
  // once. The text blocks start here, and the plain arrays the function knows are expected to lie
  // before them.
  const UINTN Texts = OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTexts);
  UINTN J = 0;
  UINTN Field = 0;  // which keyword, in the order of the table below
  struct Entry {
    UINTN Base, Size;
  };
  // The position in this table is the Field number, 0 to 8, used by the switch below. Reordering
  // rows without the case labels would send a value to the wrong check.
  static const Entry Arrays[] = {
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMode), 1},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordIpMode), 1},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordRetry), 1},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTimeout), 2},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordInitiatorDhcp), 1},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTargetDhcp), 1},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordPort), 2},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAuth), 1},
      {OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordChapType), 1},
  };
  // Continues the numbering: Isid is 9, BootLun 15, ReverseChapSecret 19. The order must match the
  // case labels as well.
  static const UINTN TextOffsets[] = {OFFSET_OF(ISCSI_KEYWORD_TEXTS, Isid),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, LocalIp),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, SubnetMask),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, Gateway),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, TargetName),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, TargetIp),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, BootLun),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, ChapName),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, ChapSecret),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, ReverseChapName),
                                      OFFSET_OF(ISCSI_KEYWORD_TEXTS, ReverseChapSecret)};
  BOOLEAN Found = FALSE;
  if (Offset >= Texts) {
    // The quotient picks the attempt and the remainder the text in its block. An offset two blocks
    // plus BootLun past the start gives J 2 and Field 15, the LUN of attempt 3.
    J = (Offset - Texts) / sizeof(ISCSI_KEYWORD_TEXTS);
    UINTN Within = (Offset - Texts) % sizeof(ISCSI_KEYWORD_TEXTS);
    for (UINTN K = 0; K < sizeof TextOffsets / sizeof TextOffsets[0]; ++K) {
      if (TextOffsets[K] == Within) {
        Field = 9 + K;
        Found = TRUE;
      }
    }
  } else {
    for (UINTN K = 0; K < sizeof Arrays / sizeof Arrays[0] && !Found; ++K) {
      // The offset must fall on the start of an element. For the two-byte KeywordPort, base + 6
      // gives J 3, the port of attempt 4, while base + 5 matches nothing.
      if (Offset >= Arrays[K].Base && Offset < Arrays[K].Base + ISCSI_MAX_ATTEMPTS * Arrays[K].Size &&
          (Offset - Arrays[K].Base) % Arrays[K].Size == 0) {
        J = (Offset - Arrays[K].Base) / Arrays[K].Size;
        Field = K;
        Found = TRUE;
      }
    }
  }
  if (!Found || J >= ISCSI_MAX_ATTEMPTS) return EFI_SUCCESS;  // read-only or no keyword: nothing changes
  ISCSI_ATTEMPT_RECORD *Stored = FindAttemptByIndex(&gIscsiDriverState->AttemptList, (UINT8)(J + 1));
  // A keyword changes an attempt that exists; a new one has to be added first through
  // KeywordAddAttempts.
  if (Stored == nullptr) return EFI_INVALID_PARAMETER;
  // Checked on a copy; the attempt changes only when the value is taken.
  ISCSI_ATTEMPT_RECORD A;
  MemoryCopy(&A, Stored, sizeof A);
  const ISCSI_KEYWORD_TEXTS *T = &D->KeywordTexts[J];
  EFI_IPv4_ADDRESS Address;
  // Kept apart from the copy, because ApplyModeChange later needs the record to hold the old mode.
  UINT8 NewMode = A.IscsiMode;
  switch (Field) {
    case 0:
      if (D->KeywordMode[J] > ISCSI_MODE_ENABLED_FOR_MPIO) return EFI_INVALID_PARAMETER;
      NewMode = D->KeywordMode[J];
      if (!ModeChangeAllowed(A.IscsiMode, NewMode)) return EFI_ABORTED;
      break;
    case 1:
      if (D->KeywordIpMode[J] > ISCSI_IP_MODE_AUTOCONFIG) return EFI_INVALID_PARAMETER;
      A.IpMode = D->KeywordIpMode[J];
      if (A.IpMode != ISCSI_IP_MODE_AUTOCONFIG) A.AutoConfigResult = 0;
      break;
    case 2:
      if (D->KeywordRetry[J] > ISCSI_CONNECT_RETRY_MAX) {
        return Refuse(u"The minimum value is 0 and the maximum is 16. 0 means no retry.");
      }
      A.ConnectRetryCount = D->KeywordRetry[J];
      break;
    case 3:
      if (D->KeywordTimeout[J] < ISCSI_CONNECT_TIMEOUT_MIN || D->KeywordTimeout[J] > ISCSI_CONNECT_TIMEOUT_MAX) {
        return Refuse(u"The minimum value is 100 milliseconds and the maximum is 20 seconds.");
      }
      A.ConnectTimeout = D->KeywordTimeout[J];
      break;
    case 4:
      if (D->KeywordInitiatorDhcp[J] > 1) return EFI_INVALID_PARAMETER;
      A.InitiatorInfoFromDhcp = D->KeywordInitiatorDhcp[J];
      break;
    case 5:
      if (D->KeywordTargetDhcp[J] > 1) return EFI_INVALID_PARAMETER;
      // Target information by DHCP needs initiator information by DHCP, so that keyword has to be
      // set first when several are sent.
      if (A.IpMode == ISCSI_IP_MODE_AUTOCONFIG || !A.InitiatorInfoFromDhcp) {
        return Refuse(u"Invalid Configuration, Check value of IpMode or Enable DHCP!");
      }
      A.TargetInfoFromDhcp = D->KeywordTargetDhcp[J];
      break;
    case 6:
      if (!TargetIsConfigurable(&A)) return Refuse(u"Invalid Configuration, Check value of IpMode or Target Via DHCP!");
      // As on the page, port 0 stands for the default port.
      A.TargetPort = D->KeywordPort[J] == 0 ? ISCSI_DEFAULT_TARGET_PORT : D->KeywordPort[J];
      break;
    case 7:
      if (D->KeywordAuth[J] > ISCSI_AUTH_TYPE_CHAP) return EFI_INVALID_PARAMETER;
      A.AuthenticationType = D->KeywordAuth[J];
      break;
    case 8:
      if (D->KeywordChapType[J] > ISCSI_CHAP_MUTUAL) return EFI_INVALID_PARAMETER;
      // Without CHAP the value is accepted but not stored, so the type of the record stays as it
      // was.
      if (A.AuthenticationType == ISCSI_AUTH_TYPE_CHAP) A.ChapType = D->KeywordChapType[J];
      break;
    case 9:
      if (EFI_ERROR(ParseIsidText(T->Isid, A.Isid))) {
        return Refuse(
            u"Error! Only last 3 bytes are configurable, please input 6 hex numbers for last 3 bytes only or "
            u"12 hex numbers for full SSID!\n");
      }
      break;
    case 10:
    case 11:
    case 12: {
      // Address, mask and gateway can be set by hand only in IPv4 mode without DHCP.
      if (!IsStaticIp(&A, ISCSI_IP_MODE_IP4) || A.InitiatorInfoFromDhcp) {
        return Refuse(u"Invalid Configuration, Check value of IpMode or Enable DHCP!");
      }
      const CHAR16 *Text = Field == 10 ? T->LocalIp : Field == 11 ? T->SubnetMask : T->Gateway;
      // The mask already stored, not the one being routed. When the three are sent one by one, the
      // mask should come first, so that address and gateway are checked against it.
      UINT32 Mask = Ip4FromNetwork(&A.SubnetMask);
      if (EFI_ERROR(ParseIp4(Text, 16, &Address))) {
        return Refuse(Field == 10   ? u"Invalid IP address!"
                      : Field == 11 ? u"Invalid Subnet Mask!"
                                    : u"Invalid Gateway!");
      }
      UINT32 Host = Ip4FromNetwork(&Address);
      if (Field == 10 && Mask != 0 && !Ip4IsUnicastOnSubnet(Host, Mask)) return Refuse(u"Invalid IP address!");
      if (Field == 11 && Host != 0 && Ip4PrefixOfMask(Host) == IP4_MASK_NOT_CONTIGUOUS) {
        return Refuse(u"Invalid Subnet Mask!");
      }
      // As on the page, a zero gateway means none and passes.
      if (Field == 12 && Host != 0 && Mask != 0 && !Ip4IsUnicastOnSubnet(Host, Mask))
        return Refuse(u"Invalid Gateway!");
      MemoryCopy(Field == 10   ? A.LocalIp.v4.Addr
                 : Field == 11 ? A.SubnetMask.Addr
                               : A.Gateway.v4.Addr,
                 Address.Addr, 4);
      break;
    }
    case 13: {
      if (!TargetIsConfigurable(&A)) return Refuse(u"Invalid Configuration, Check value of IpMode or Target Via DHCP!");
      CHAR8 Name[ISCSI_NAME_MAX_SIZE];
      TO_ASCII(T->TargetName, Name);
      UINTN Length = AsciiLengthBounded(Name, sizeof Name);
      // An enabled attempt must keep a target name, while a disabled one may have it cleared.
      if (Length == 0 && A.IscsiMode != ISCSI_MODE_DISABLED) return Refuse(u"iSCSI target name is NULL!");
      if (Length > 0 && EFI_ERROR(LowerAndCheckIscsiName(Name, Length))) return Refuse(u"Invalid iSCSI Name!");
      MemoryCopy(A.TargetName, Name, sizeof Name);
      break;
    }
    case 14: {
      if (!TargetIsConfigurable(&A)) return Refuse(u"Invalid Configuration, Check value of IpMode or Target Via DHCP!");
      CHAR8 Text[ISCSI_TARGET_URL_SIZE];
      TO_ASCII(T->TargetIp, Text);
      EFI_IP_ADDRESS Ip;
      // The same rule as TARGET_ADDRESS_QUESTION, with the mode taken from the record: what is no
      // valid address becomes a URL.
      if (!EFI_ERROR(TextToTargetIp(Text, A.IpMode, &Ip)) && IsValidUnicastForMode(&Ip, A.IpMode)) {
        MemoryCopy(A.TargetIp.v6.Addr, Ip.v6.Addr, 16);
        A.TargetIsUrl = 0;
        MemoryZero(A.TargetUrl, sizeof A.TargetUrl);
      } else {
        A.TargetIsUrl = 1;
        MemoryZero(A.TargetIp.v6.Addr, 16);
        MemoryCopy(A.TargetUrl, Text, sizeof A.TargetUrl);
      }
      break;
    }
    case 15: {
      if (!TargetIsConfigurable(&A)) return Refuse(u"Invalid Configuration, Check value of IpMode or Target Via DHCP!");
      CHAR8 Text[24];
      TO_ASCII(T->BootLun, Text);
      if (EFI_ERROR(TextToLun(Text, A.BootLun))) {
        return Refuse(u"Invalid LUN string, Examples are: 4752-3A4F-6b7e-2F99, 6734-9-156f-127, 4186-9!");
      }
      break;
    }
    case 16:
    case 17: {
      if (A.AuthenticationType != ISCSI_AUTH_TYPE_CHAP) {
        return Refuse(u"Invalid Configuration, Check value of AuthenticationType!");
      }
      if (Field == 16) {
        TO_ASCII(T->ChapName, A.ChapName);
        if (A.ChapName[0] == 0 && A.IscsiMode != ISCSI_MODE_DISABLED) return Refuse(u"CHAP Name is invalid!");
      } else {
        UINTN Length = WideLengthBounded(T->ChapSecret, ISCSI_CHAP_SECRET_SIZE);
        // An empty secret is refused here, unlike on the page, because a keyword that names the
        // secret is meant to set it. The accepted lengths are 12 to 16 characters.
        if (Length < ISCSI_CHAP_SECRET_MIN_LENGTH || Length > ISCSI_CHAP_SECRET_MAX_LENGTH) {
          return Refuse(u"The Chap Secret minimum length is 12 bytes and the maximum length is 16 bytes.");
        }
        TO_ASCII(T->ChapSecret, A.ChapSecret);
      }
      break;
    }
    case 18:
    case 19: {
      // The reverse pair belongs to mutual CHAP, so both authentication type and CHAP type have to
      // be set by earlier keywords.
      if (A.AuthenticationType != ISCSI_AUTH_TYPE_CHAP || A.ChapType != ISCSI_CHAP_MUTUAL) {
        return Refuse(u"Invalid Configuration, Check value of AuthenticationType or Chap Type!");
      }
      if (Field == 18) {
        TO_ASCII(T->ReverseChapName, A.ReverseChapName);
        if (A.ReverseChapName[0] == 0 && A.IscsiMode != ISCSI_MODE_DISABLED) {
          return Refuse(u"Reverse CHAP Name is invalid!");
        }
      } else {
        UINTN Length = WideLengthBounded(T->ReverseChapSecret, ISCSI_CHAP_SECRET_SIZE);
        if (Length < ISCSI_CHAP_SECRET_MIN_LENGTH || Length > ISCSI_CHAP_SECRET_MAX_LENGTH) {
          return Refuse(u"The Reverse CHAP Secret minimum length is 12 bytes and the maximum length is 16 bytes.");
        }
        TO_ASCII(T->ReverseChapSecret, A.ReverseChapSecret);
      }
      break;
    }
    default:
      return EFI_SUCCESS;
  }
  LIST_LINK Link = Stored->Link;
  MemoryCopy(Stored, &A, sizeof A);
  Stored->Link = Link;
  // Done after the copy, as ApplyModeChange writes the new mode into the stored record and the
  // copy would overwrite it with the old one.
  if (Field == 0) {
    WarnSameNic(Stored, NewMode);
    ApplyModeChange(Stored, NewMode);
  }
  // Each keyword is persisted by itself; there is no separate save step on this route.
  EFI_STATUS Status = SaveAttemptVariable(Stored);
  RebuildAttemptList();
  return Status;
}

// Handles one keyword request. D was zeroed before conversion, so a non-empty field is one the
// configuration named. The fields are tried in a fixed order (add, delete, order, MAC), and the
// first filled one is handled alone; if none is filled, the offset decides in RouteAttemptKeyword.
EFI_STATUS RouteKeywordArea(UINTN Offset, ISCSI_CONFIG_IFR_NVDATA *D) {
  ISCSI_FORM_CONTEXT *F = gIscsiFormContext;
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  CHAR8 Name[ISCSI_NAME_MAX_SIZE];
  UINTN Size = sizeof Name;
  if (EFI_ERROR(IscsiInitiatorNameService.Get(&IscsiInitiatorNameService, &Size, Name))) {
    return Refuse(u"Error: please configure iSCSI initiator name first!");
  }
  UINT8 Indices[ISCSI_MAX_ATTEMPTS];
  UINTN Count = 0;
  if (D->KeywordAddAttempts[0] != 0) {
    if (EFI_ERROR(ParseAttemptIndexList(D->KeywordAddAttempts, Indices, &Count, TRUE))) {
      return Refuse(u"Error: The add attempt list is invalid");
    }
    // New attempts go to the NIC chosen by an earlier MAC keyword, or to the driver's current NIC
    // if none was chosen. The MAC therefore has to be routed before the attempts are added.
    ISCSI_NIC_ENTRY *Nic = FindNicByIndex(F->CurrentNicIndex != 0 ? F->CurrentNicIndex : S->CurrentNicIndex);
    if (Nic == nullptr) return EFI_NOT_FOUND;
    for (UINTN I = 0; I < Count; ++I) {
      ISCSI_ATTEMPT_RECORD *R = ReadAttemptVariable(Indices[I]);
      // The index must have a stored record that is still free.
      if (R == nullptr || R->Configured) {
        PoolRelease(R);
        return EFI_INVALID_PARAMETER;
      }
      MacToText(&Nic->Mac, Nic->MacLength, Nic->VlanId, R->MacText);
      R->NicIndex = Nic->NicIndex;
      R->Configured = 1;
      // Starts disabled and in IPv4 mode: later keywords fill in the rest, and the attempt is
      // enabled last through KeywordMode.
      R->IscsiMode = ISCSI_MODE_DISABLED;
      R->IpMode = ISCSI_IP_MODE_IP4;
      MemoryCopy(R->Isid, Nic->Mac.Addr, 6);
      R->Isid[0] &= 0x3F;
      // The list owns the record from here on, so it must not be released afterwards.
      AddToList(R);
      SaveAttemptVariable(R);
    }
    return RebuildAttemptList();
  }
  if (D->KeywordDeleteAttempts[0] != 0) {
    if (EFI_ERROR(ParseAttemptIndexList(D->KeywordDeleteAttempts, Indices, &Count, FALSE))) {
      return Refuse(u"Error: The delete attempt list is invalid");
    }
    BOOLEAN Marks[ISCSI_MAX_ATTEMPTS] = {};
    UINTN Position = 0;
    // DeleteMarkedAttempts wants marks by list position, while the keyword names indices. With
    // list order 3, 1 the text "attempt:1 " sets mark 1.
    for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L) && Position < ISCSI_MAX_ATTEMPTS;
         L = ListNext(L), ++Position) {
      auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
      for (UINTN I = 0; I < Count; ++I) {
        if (Indices[I] == A->AttemptIndex) {
          Marks[Position] = TRUE;
          ForgetCurrentAttempt(A);
        }
      }
    }
    EFI_STATUS Status = DeleteMarkedAttempts(Marks);
    RebuildAttemptList();
    return Status;
  }
  if (D->KeywordAttemptOrder[0] != 0) {
    if (EFI_ERROR(ParseAttemptIndexList(D->KeywordAttemptOrder, Indices, &Count, FALSE))) {
      return Refuse(u"Error: The new attempt order list is invalid");
    }
    // Zero-filled and one byte longer than the maximum, so the order ends in 0 even when all
    // attempts are named.
    UINT8 Order[ISCSI_MAX_ATTEMPTS + 1] = {};
    MemoryCopy(Order, Indices, Count);
    EFI_STATUS Status = CommitAttemptOrder(Order);
    RebuildAttemptList();
    return Status;
  }
  if (D->KeywordMacAddr[0] != 0) {
    if (ListIsEmpty(&S->NicList)) return EFI_NOT_FOUND;
    CHAR8 Wanted[ISCSI_MAC_TEXT_SIZE];
    TO_ASCII(D->KeywordMacAddr, Wanted);
    for (LIST_LINK *L = ListFirst(&S->NicList); !ListIsHead(&S->NicList, L); L = ListNext(L)) {
      auto *Nic = BASE_CR(L, ISCSI_NIC_ENTRY, Link);
      CHAR8 Text[ISCSI_MAC_TEXT_SIZE];
      MacToText(&Nic->Mac, Nic->MacLength, Nic->VlanId, Text);
      // Compared as text in the form MacToText gives, the same that AttemptsToKeywordData puts in
      // the list. The chosen index stays in the form context for later add requests.
      if (AsciiCompareN(Text, Wanted, sizeof Text) == 0) F->CurrentNicIndex = Nic->NicIndex;
    }
    return RebuildAttemptList();
  }
  return RouteAttemptKeyword(Offset, D);
}

// The "&OFFSET=" of a configuration (hexadecimal); 0 when there is none.
UINTN FirstOffset(const CHAR16 *Config) {
  // Takes the first offset, so one keyword is handled per configuration. RouteAttemptForm uses the
  // result to tell keyword requests from page fields.
  const CHAR16 *At = WideFind(Config, u"&OFFSET=");
  if (At == nullptr) return 0;
  At += 8;
  UINTN Value = 0;
  // Stops at the first character that is no hexadecimal digit: "&OFFSET=01A4&WIDTH" gives 0x1A4,
  // which is 420. The limit of eight digits keeps the value within 32 bits.
  for (UINTN Digits = 0; CharIsHexDigit(*At) && Digits < 8; ++At, ++Digits) Value = Value * 16 + HexDigitCharValue(*At);
  return Value;
}

EFI_STATUS ExtractAttemptForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress,
                              EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  *Results = nullptr;
  // A null request is allowed and asks for the whole store; a header that is present must be the
  // one of this form.
  if (Request != nullptr && !ConfigHeaderMatches(Request)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_READY;
  auto *D = static_cast<ISCSI_CONFIG_IFR_NVDATA *>(PoolAllocZeroed(sizeof(ISCSI_CONFIG_IFR_NVDATA)));
  if (D == nullptr) return EFI_OUT_OF_RESOURCES;
  // The buffer is built afresh from the attempt records at each call, so extraction shows saved
  // keyword changes without any cache to update.
  FillFormData(D);
  EFI_STATUS Status =
      ExtractBufferStore(Router, gIscsiFormContext->DriverHandle, Request, D, sizeof *D, Progress, Results);
  PoolRelease(D);
  return Status;
}

// Entry for configurations from outside the page callbacks. It serves the initiator name and the
// keyword area; page fields at lower offsets succeed without effect, because the attempt page is
// saved by its callback through SaveAttemptPage.
EFI_STATUS RouteAttemptForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Configuration,
                            EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatches(Configuration)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_READY;
  auto *D = static_cast<ISCSI_CONFIG_IFR_NVDATA *>(PoolAllocZeroed(sizeof(ISCSI_CONFIG_IFR_NVDATA)));
  if (D == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Size = sizeof *D;
  // D starts as zeros, so after the conversion a field that is not empty was set by this
  // configuration. The branches below depend on that.
  EFI_STATUS Status = Router->ConfigToBlock(Router, Configuration, reinterpret_cast<UINT8 *>(D), &Size, Progress);
  if (!EFI_ERROR(Status)) {
    // The initiator name goes first and alone: a configuration that carries it is not looked at
    // for keywords.
    if (D->InitiatorName[0] != 0) {
      CHAR8 Name[ISCSI_NAME_MAX_SIZE];
      TO_ASCII(D->InitiatorName, Name);
      UINTN NameSize = AsciiLengthBounded(Name, sizeof Name) + 1;
      Status = IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &NameSize, Name);
      if (EFI_ERROR(Status)) {
        Popup(u"Invalid iSCSI Name!");
      } else {
        RebuildAttemptList();
      }
    } else {
      UINTN Offset = FirstOffset(Configuration);
      if (Offset >= kKeywordAreaStart) Status = RouteKeywordArea(Offset, D);
    }
  }
  // The configuration may have carried a CHAP secret, so the buffer is wiped on both the success
  // and the error path.
  MemoryZero(D, sizeof *D);
  PoolRelease(D);
  return Status;
}

// ---- Keyword questions --------------------------------------------------------------------------------

// The per-attempt keyword questions under label 0x6000 of the attempt page (always suppressed): a keyword
// handler finds "iSCSI...:%d" by the x-UEFI-ns text of a question's prompt and reaches its offset.
enum KEYWORD_KIND : UINT8 { KeywordString, KeywordNumber8, KeywordNumber16 };

// One row describes one keyword for all attempts. BuildKeywordQuestions turns it into a question
// per attempt by putting the index into both texts and adding the stride to the offset.
struct KEYWORD_QUESTION {
  const CHAR16 *Keyword;  // x-UEFI-ns text, with ":%d"
  const CHAR16 *Token;    // English text, with "%d"
  KEYWORD_KIND Kind;
  UINTN Offset;  // attempt 1's offset
  UINTN Stride;  // from one attempt to the next
  // Text lengths for a string and value limits for a number; AddKeywordQuestion narrows them to
  // one byte except for two-byte numbers.
  UINT16 Minimum, Maximum;
  UINT8 Flags;
};

constexpr UINTN kTexts = OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTexts);
constexpr UINTN kBlock = sizeof(ISCSI_KEYWORD_TEXTS);
// Expands to two initialisers, Offset and Stride. Texts repeat once per block, so their stride is
// the block size.
#define ISCSI_KEYWORD_TEXT(Field) (kTexts + OFFSET_OF(ISCSI_KEYWORD_TEXTS, Field)), kBlock
// For plain arrays the stride is the element size, for example two bytes for KeywordTimeout.
#define ISCSI_KEYWORD_ENTRY(Field) OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, Field), sizeof(ISCSI_CONFIG_IFR_NVDATA::Field[0])

// The offsets have to be ones RouteAttemptKeyword recognises, and the limits should agree with its
// checks, because a routed configuration is judged there. KeywordAttemptName has no handler and is
// read-only accordingly.
const KEYWORD_QUESTION kKeywordQuestions[] = {
    {u"iSCSIAttemptName:%d", u"STR_ISCSI_ATTEMPT_NAME_PROMPT%d", KeywordString, ISCSI_KEYWORD_ENTRY(KeywordAttemptName),
     0, 12, EFI_IFR_FLAG_READ_ONLY},
    {u"iSCSIBootEnable:%d", u"STR_ISCSI_MODE_PROMPT%d", KeywordNumber8, ISCSI_KEYWORD_ENTRY(KeywordMode), 0, 2, 0},
    {u"iSCSIIpAddressType:%d", u"STR_ISCSI_IP_MODE_PROMPT%d", KeywordNumber8, ISCSI_KEYWORD_ENTRY(KeywordIpMode), 0, 2,
     0},
    {u"iSCSIConnectRetry:%d", u"STR_ISCSI_CONNECT_RETRY_PROMPT%d", KeywordNumber8, ISCSI_KEYWORD_ENTRY(KeywordRetry), 0,
     16, 0},
    {u"iSCSIConnectTimeout:%d", u"STR_ISCSI_CONNECT_TIMEOUT_PROMPT%d", KeywordNumber16,
     ISCSI_KEYWORD_ENTRY(KeywordTimeout), 100, 20000, 0},
    {u"iSCSIISID:%d", u"STR_ISCSI_ISID_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(Isid), 6, 13, 0},
    {u"iSCSIInitiatorInfoViaDHCP:%d", u"STR_ISCSI_INITIATOR_DHCP_PROMPT%d", KeywordNumber8,
     ISCSI_KEYWORD_ENTRY(KeywordInitiatorDhcp), 0, 1, 0},
    {u"iSCSIInitiatorIpAddress:%d", u"STR_ISCSI_INITIATOR_IP_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(LocalIp), 7,
     16, 0},
    {u"iSCSIInitiatorNetmask:%d", u"STR_ISCSI_INITIATOR_NETMASK_PROMPT%d", KeywordString,
     ISCSI_KEYWORD_TEXT(SubnetMask), 7, 16, 0},
    {u"iSCSIInitiatorGateway:%d", u"STR_ISCSI_INITIATOR_GATEWAY_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(Gateway),
     7, 16, 0},
    {u"iSCSITargetInfoViaDHCP:%d", u"STR_ISCSI_TARGET_DHCP_PROMPT%d", KeywordNumber8,
     ISCSI_KEYWORD_ENTRY(KeywordTargetDhcp), 0, 1, 0},
    {u"iSCSITargetTcpPort:%d", u"STR_ISCSI_TARGET_PORT_PROMPT%d", KeywordNumber16, ISCSI_KEYWORD_ENTRY(KeywordPort), 0,
     65535, 0},
    {u"iSCSITargetName:%d", u"STR_ISCSI_TARGET_NAME_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(TargetName), 4, 223,
     0},
    {u"iSCSITargetIpAddress:%d", u"STR_ISCSI_TARGET_ADDRESS_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(TargetIp), 2,
     40, 0},
    {u"iSCSILUN:%d", u"STR_ISCSI_LUN_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(BootLun), 1, 20, 0},
    {u"iSCSIAuthenticationMethod:%d", u"STR_ISCSI_AUTH_PROMPT%d", KeywordNumber8, ISCSI_KEYWORD_ENTRY(KeywordAuth), 0,
     1, 0},
    {u"iSCSIChapType:%d", u"STR_ISCSI_CHAP_TYPE_PROMPT%d", KeywordNumber8, ISCSI_KEYWORD_ENTRY(KeywordChapType), 0, 1,
     0},
    {u"iSCSIChapUsername:%d", u"STR_ISCSI_CHAP_NAME_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(ChapName), 0, 126, 0},
    {u"iSCSIChapSecret:%d", u"STR_ISCSI_CHAP_SECRET_PROMPT%d", KeywordString, ISCSI_KEYWORD_TEXT(ChapSecret), 12, 16,
     0},
    {u"iSCSIReverseChapUsername:%d", u"STR_ISCSI_REVERSE_CHAP_NAME_PROMPT%d", KeywordString,
     ISCSI_KEYWORD_TEXT(ReverseChapName), 0, 126, 0},
    {u"iSCSIReverseChapSecret:%d", u"STR_ISCSI_REVERSE_CHAP_SECRET_PROMPT%d", KeywordString,
     ISCSI_KEYWORD_TEXT(ReverseChapSecret), 12, 16, 0},
};
#undef ISCSI_KEYWORD_TEXT
#undef ISCSI_KEYWORD_ENTRY

// The keywords of the published strings: their prompts get an x-UEFI-ns text too.
const struct {
  // These questions are part of the published form, so their strings exist already and just gain a
  // second text.
  EFI_STRING_ID Id;
  const CHAR16 *Keyword;
} kFixedKeywords[] = {{STR_INITIATOR_NAME, u"iSCSIInitiatorName"},  {STR_KEYWORD_MAC, u"iSCSIMacAddr"},
                      {STR_KEYWORD_ORDER, u"iSCSIAttemptOrder"},    {STR_KEYWORD_ADD, u"iSCSIAddAttempts"},
                      {STR_KEYWORD_DELETE, u"iSCSIDeleteAttempts"}, {STR_KEYWORD_LIST, u"iSCSIDisplayAttemptList"}};

const CHAR8 kKeywordLanguage[] = "x-UEFI-ns";

// A new string: Keyword in the keyword language, English in the others.
EFI_STRING_ID NewKeywordString(EFI_HII_STRING_PROTOCOL *Strings, const CHAR16 *Keyword, const CHAR16 *English) {
  // Creates the id with the keyword text first and then sets the English one under the same id. A
  // keyword handler and a person thus find the same question through different languages. Returns
  // 0 if either step fails.
  EFI_STRING_ID Id = 0;
  if (EFI_ERROR(
          Strings->NewString(Strings, gIscsiFormContext->HiiHandle, &Id, kKeywordLanguage, nullptr, Keyword, nullptr)))
    return 0;
  return SetText(Id, English);
}

// Keeps id and variable offset in step: both come from Offset, which must fit in 16 bits.
VOID FillQuestionHeader(EFI_IFR_QUESTION_HEADER *Q, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINTN Offset,
                        UINT8 Flags) {
  Q->Header.Prompt = Prompt;
  Q->Header.Help = Help;
  Q->QuestionId = (EFI_QUESTION_ID)(kFirstStorageQuestion + Offset);
  Q->VarStoreId = ISCSI_NVDATA_ID;
  Q->VarStoreInfo.VarOffset = (UINT16)Offset;
  Q->Flags = Flags;
}

UINT8 *AddKeywordQuestion(OPCODE_STREAM *Stream, const KEYWORD_QUESTION &K, UINTN Offset, EFI_STRING_ID Prompt,
                          EFI_STRING_ID Help) {
  // A string opcode has fixed one-byte length limits, so it is complete as a plain structure.
  if (K.Kind == KeywordString) {
    EFI_IFR_STRING S{};
    FillQuestionHeader(&S.Question, Prompt, Help, Offset, K.Flags);
    S.MinSize = (UINT8)K.Minimum;
    S.MaxSize = (UINT8)K.Maximum;
    return AppendOpcodeWithScope(Stream, &S, EFI_IFR_STRING_OP, sizeof S, 0, FALSE);
  }
  // A numeric opcode has a variable tail of minimum, maximum and step, whose width follows the
  // size flag. The array has room for the two-byte form, and the step stays 0.
  struct {
    EFI_IFR_NUMERIC Numeric;
    UINT16 Limits[3];
  } N{};
  FillQuestionHeader(&N.Numeric.Question, Prompt, Help, Offset, K.Flags);
  UINTN Length = sizeof(EFI_IFR_NUMERIC);
  auto *Limits = reinterpret_cast<UINT8 *>(N.Limits);
  if (K.Kind == KeywordNumber16) {
    N.Numeric.Flags = EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC;
    MemoryCopy(Limits, &K.Minimum, 2);
    MemoryCopy(Limits + 2, &K.Maximum, 2);
    // Three values of two bytes each. The one-byte form below adds 3, and the opcode length has to
    // match the size flag or a parser would misread what follows.
    Length += 6;
  } else {
    N.Numeric.Flags = EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC;
    Limits[0] = (UINT8)K.Minimum;
    Limits[1] = (UINT8)K.Maximum;
    Length += 3;
  }
  return AppendOpcodeWithScope(Stream, &N, EFI_IFR_NUMERIC_OP, Length, 0, FALSE);
}

// One set of keyword questions per attempt index, and the keyword texts of the published questions.
EFI_STATUS BuildKeywordQuestions() {
  // Needs the published package list and gIscsiFormContext. It fills label 0x6000 of the attempt
  // form and then adds the keyword texts of the fixed prompts.
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  if (Strings == nullptr) return EFI_NOT_FOUND;
  FORM_UPDATE U;
  EFI_STATUS Status = OpenFormUpdate(0x6000, &U);
  EFI_STRING_ID IsidHelp = STR_KEYWORD_ISID_HELP;
  for (UINT32 J = 1; J <= ISCSI_MAX_ATTEMPTS && !EFI_ERROR(Status); ++J) {
    for (const KEYWORD_QUESTION &K : kKeywordQuestions) {
      // Large enough for a one-digit index: the longest keyword has 27 characters and the longest
      // English token 37.
      CHAR16 Keyword[40], English[48];
      FormatWideToBuffer(Keyword, sizeof Keyword, RuntimeFormat(K.Keyword), J);
      FormatWideToBuffer(English, sizeof English, RuntimeFormat(K.Token), J);
      EFI_STRING_ID Prompt = NewKeywordString(Strings, Keyword, English);
      // The ISID question gets its own help text; the others use their prompt as help, which saves
      // a string for each.
      EFI_STRING_ID Help = K.Offset == kTexts + OFFSET_OF(ISCSI_KEYWORD_TEXTS, Isid) ? IsidHelp : Prompt;
      // Attempt 1 sits at the bare offset. For KeywordTimeout and J 3, two strides of 2 bytes give
      // offset + 4, the same slot 2 that RouteAttemptKeyword computes.
      if (Prompt == 0 || AddKeywordQuestion(U.Start, K, K.Offset + K.Stride * (J - 1), Prompt, Help) == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        // Leaves the inner loop; the outer one ends because it tests Status.
        break;
      }
    }
  }
  for (const auto &F : kFixedKeywords) {
    if (EFI_ERROR(Status)) break;
    Status = Strings->SetString(Strings, gIscsiFormContext->HiiHandle, F.Id, kKeywordLanguage, F.Keyword, nullptr);
  }
  return CloseFormUpdate(&U, ATTEMPT_FORM, Status);
}

}  // namespace

// Installs the protocols, publishes the form, and only then announces the context. Each failure
// undoes what was done before it, so an error leaves nothing installed and gIscsiFormContext null.
EFI_STATUS InstallAttemptForm(EFI_HANDLE ImageHandle) {
  auto *F = static_cast<ISCSI_FORM_CONTEXT *>(PoolAllocZeroed(sizeof(ISCSI_FORM_CONTEXT)));
  if (F == nullptr) return EFI_OUT_OF_RESOURCES;
  F->Signature = ISCSI_FORM_CONTEXT_SIGNATURE;
  F->Access = {ExtractAttemptForm, RouteAttemptForm, OnAttemptFormAction};
  // Tells the shared form helpers which form set and store name the configuration headers of this
  // form carry; ConfigHeaderMatches and BuildConfigHeader get no such argument themselves.
  UseFormVarStore(&IscsiFormSetId, kStoreName);
  // Static because the protocol database keeps the pointer and does not copy the path, so it has
  // to outlive this call.
  static struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, IscsiFormSetId},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
  // DriverHandle is zero from the allocation, which makes the firmware create a new handle and
  // return it there. The HII packages are published on that handle, so it has to exist first.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&F->DriverHandle, &gEfiDevicePathProtocolGuid, &Path,
                                                             &gEfiHiiConfigAccessProtocolGuid, &F->Access, nullptr);
  if (EFI_ERROR(Status)) {
    PoolRelease(F);
    return Status;
  }
  F->HiiHandle = HiiPublishPackages(&IscsiFormSetId, F->DriverHandle, IscsiFormForms, IscsiFormStrings, nullptr);
  if (F->HiiHandle == nullptr) {
    gBS->UninstallMultipleProtocolInterfaces(F->DriverHandle, &gEfiDevicePathProtocolGuid, &Path,
                                             &gEfiHiiConfigAccessProtocolGuid, &F->Access, nullptr);
    PoolRelease(F);
    return EFI_OUT_OF_RESOURCES;
  }
  (void)ImageHandle;
  // Set before the next call, because BuildKeywordQuestions takes the HII handle from here.
  gIscsiFormContext = F;
  // Without them a keyword handler finds no names, but the pages and RouteConfig at the offsets still work.
  BuildKeywordQuestions();
  return EFI_SUCCESS;
}

// Undoes InstallAttemptForm in reverse order. It can be called when the form was not installed,
// and then does nothing.
VOID UnloadAttemptForm() {
  ISCSI_FORM_CONTEXT *F = gIscsiFormContext;
  if (F == nullptr) return;
  // Frees an attempt that was opened as new and not saved; it needs the context, so it comes
  // before the pointer is cleared.
  ForgetCurrentAttempt(nullptr);
  HiiWithdrawPackages(F->HiiHandle);
  VOID *Path = nullptr;
  // The path is a static inside InstallAttemptForm, so its address is asked back from the handle.
  // Uninstalling needs the very pointer that was installed.
  gBS->HandleProtocol(F->DriverHandle, &gEfiDevicePathProtocolGuid, &Path);
  gBS->UninstallMultipleProtocolInterfaces(F->DriverHandle, &gEfiDevicePathProtocolGuid, Path,
                                           &gEfiHiiConfigAccessProtocolGuid, &F->Access, nullptr);
  // Cleared before the memory is released, so RebuildAttemptList and ForgetCurrentAttempt see that
  // there is no form any more.
  gIscsiFormContext = nullptr;
  PoolRelease(F);
}

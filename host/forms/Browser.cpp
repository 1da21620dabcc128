// The form browser: sessions of SendForm (nested ones included), question values in edit and saved
// buffers, the configuration-access calls in the order UEFI gives them, the RENDER_* records of each page
// and what the browser does with the display engine's answers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "host/Firmware.h"
#include "host/forms/ConfigText.h"
#include "host/forms/Forms.h"
#include "host/forms/Ifr.h"
#include "host/services/Services.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::forms {
namespace {

// Runs HII form sets as interactive sessions: SendForm finds a form set in the given package
// lists, and RunSession loads its stores, then loops building a page, passing it to the display
// engine and acting on the answer. Each store has two images, Edit for what the user sees and
// Saved for what was last loaded or submitted; a difference between them is an unsaved change.
// Driver callbacks may replace the form set mid-session, so questions are looked up again by id.
// Sessions form a stack whose top serves password checks and BrowserCallback, while hot keys,
// reset flag and trace are shared.
EFI_BOOT_SERVICES *Bs() { return host::SystemTable()->BootServices; }

std::vector<std::string> gTrace;
UINTN gStubCalls[12] = {};
// Sticky across sessions: set by a submitted question that requires a reset or by a reset request,
// and cleared only by ResetState.
bool gResetNeeded = false;

struct HotKey {
  EFI_INPUT_KEY Key;
  UINT32 Action;
  UINT16 DefaultId;
  std::u16string Help;
};
std::vector<HotKey> gHotKeys;

std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; ++Text) Out.push_back(*Text < 0x80 ? (char)*Text : '?');
  return Out;
}
std::string Narrow(const std::u16string &Text) { return Narrow(Text.c_str()); }

void Log(const std::string &Line) { gTrace.push_back(Line); }

const char *ActionName(EFI_BROWSER_ACTION Action) {
  switch (Action) {
    case EFI_BROWSER_ACTION_CHANGING:
      return "CHANGING";
    case EFI_BROWSER_ACTION_CHANGED:
      return "CHANGED";
    case EFI_BROWSER_ACTION_RETRIEVE:
      return "RETRIEVE";
    case EFI_BROWSER_ACTION_FORM_OPEN:
      return "FORM_OPEN";
    case EFI_BROWSER_ACTION_FORM_CLOSE:
      return "FORM_CLOSE";
    case EFI_BROWSER_ACTION_SUBMITTED:
      return "SUBMITTED";
    case EFI_BROWSER_ACTION_DEFAULT_STANDARD:
      return "DEFAULT_STANDARD";
    default:
      return "?";
  }
}

// A question's value as the browser keeps it.
struct Value {
  UINT8 Type = EFI_IFR_TYPE_UNDEFINED;
  EFI_IFR_TYPE_VALUE Fixed{};
  std::vector<UINT8> Buffer;  // strings (CHAR16, store width), ordered lists
};

// Buffers decide when either side has one; otherwise only the first Width bytes of the union
// count, so bytes beyond a one-byte question's storage cannot make it look changed. Width 0
// compares the whole union.
bool SameValue(const Value &A, const Value &B, UINT16 Width) {
  if (!A.Buffer.empty() || !B.Buffer.empty()) return A.Buffer == B.Buffer;
  return std::memcmp(&A.Fixed, &B.Fixed, std::min<size_t>(Width == 0 ? sizeof A.Fixed : Width, sizeof A.Fixed)) == 0;
}

// Both images are kept at the store's size. Reads and edits go to Edit; Saved takes new values
// only on load and on a successful submit.
struct StoreState {
  std::vector<UINT8> Edit, Saved;
};

struct Session;

// One page handed to the display engine, with every record it points at.
struct Page {
  RENDER_FORM Form{};
  // Deques, because the lists, Back and the engine hold addresses of earlier records while later
  // ones are still being appended; a growing vector would move them.
  std::deque<RENDER_STATEMENT> Statements;
  std::deque<RENDER_OPTION> Options;
  std::deque<RENDER_HOT_KEY> HotKeys;
  std::deque<EFI_INPUT_KEY> Keys;
  std::deque<std::vector<UINT8>> Buffers;
  // Leads from the record the engine selects back to the question. Out-of-form records are not
  // entered, so selecting one does nothing.
  std::map<const RENDER_STATEMENT *, Statement *> Back;
  RENDER_STATEMENT CheckRecord{};
  Session *Owner = nullptr;
};

struct Session {
  std::vector<EFI_HII_HANDLE> Handles;
  EFI_HII_HANDLE Handle = nullptr;
  std::vector<UINT8> Package;  // the forms package the records point into
  std::vector<std::unique_ptr<FormSet>> Sets;
  FormSet *Set = nullptr;
  std::vector<std::vector<UINT8>> RetiredPackages;  // kept until the session ends: records may still point in
  std::vector<std::vector<std::unique_ptr<FormSet>>> RetiredSets;
  EFI_HANDLE Driver = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  std::map<EFI_VARSTORE_ID, StoreState> Stores;
  std::map<EFI_QUESTION_ID, Value> PlainEdit, PlainSaved;  // questions without a store
  EFI_SCREEN_DESCRIPTOR Screen{};
  bool HasScreen = false;
  // The forms to go back to, nearest last; empty means that leaving the current form ends the
  // session.
  std::vector<EFI_FORM_ID> FormStack;
  EFI_FORM_ID Current = 0;
  EFI_QUESTION_ID HighlightQuestion = 0;
  size_t HighlightIndex = SIZE_MAX;  // statement index in the form when it has no question id
  bool Exit = false;
  bool ResetRequested = false;
  // A message for the next page: a browser status, the check that failed, and whether to leave after it.
  UINT32 Status = 0;
  const Check *FailedCheck = nullptr;
  bool ExitAfterStatus = false;
  // Set only while RenderForm runs, which is when CheckPassword can be answered.
  Page *CurrentPage = nullptr;
  std::unique_ptr<Page> Shown;
};

std::vector<Session *> gSessions;
// Owners of the sessions and their pages: a run that ends inside a page (a reset, input that ran out)
// abandons the frames of SendForm, so nothing the browser needs freed may live only there.
std::vector<std::unique_ptr<Session>> gOwnedSessions;

// ---- Values ----

const VarStore *StoreOf(Session &S, const Statement &Q) {
  return Q.VarStoreId == 0 ? nullptr : S.Set->FindStore(Q.VarStoreId);
}

// True for a date or time question whose two bits under 0x30 are exactly 0x10: Flags 0x13
// qualifies, 0x30 does not. Such a question reads and sets the machine's clock and bypasses both
// buffers.
bool UsesRtc(const Statement &Q) {
  return (Q.Code == EFI_IFR_DATE_OP || Q.Code == EFI_IFR_TIME_OP) && (Q.Flags & 0x30) == 0x10;
}

Value ReadValue(Session &S, const Statement &Q) {
  Value V;
  V.Type = Q.ValueType;
  if (UsesRtc(Q)) {
    EFI_TIME Now{};
    if (host::SystemTable()->RuntimeServices->GetTime(&Now, nullptr) == EFI_SUCCESS) {
      if (Q.Code == EFI_IFR_DATE_OP)
        V.Fixed.date = {Now.Year, Now.Month, Now.Day};
      else
        V.Fixed.time = {Now.Hour, Now.Minute, Now.Second};
    } else {
      std::memset(&V.Fixed, 0xFF, 4);
    }
    return V;
  }
  const VarStore *Store = StoreOf(S, Q);
  if (Store == nullptr) {
    auto It = S.PlainEdit.find(Q.QuestionId);
    if (It != S.PlainEdit.end()) return It->second;
    if (Q.ValueType == EFI_IFR_TYPE_STRING || Q.ValueType == EFI_IFR_TYPE_BUFFER) V.Buffer.assign(Q.Width, 0);
    return V;
  }
  const std::vector<UINT8> &Bytes = S.Stores[Store->Id].Edit;
  // A question that does not fit its store reads as an empty value, and WriteValue drops what is
  // written to it. The map lookup above makes an empty image for a store not loaded yet, which
  // fails the same test.
  if ((size_t)Q.VarOffset + Q.Width > Bytes.size()) return V;
  if (Q.ValueType == EFI_IFR_TYPE_STRING || Q.ValueType == EFI_IFR_TYPE_BUFFER) {
    V.Buffer.assign(Bytes.begin() + Q.VarOffset, Bytes.begin() + Q.VarOffset + Q.Width);
  } else {
    std::memcpy(&V.Fixed, Bytes.data() + Q.VarOffset, std::min<size_t>(Q.Width, sizeof V.Fixed));
  }
  return V;
}

void WriteValue(Session &S, const Statement &Q, const Value &V) {
  if (UsesRtc(Q)) {
    EFI_TIME Now{};
    EFI_RUNTIME_SERVICES *Rt = host::SystemTable()->RuntimeServices;
    // The clock is read first so that a date question keeps the current time of day and a time
    // question keeps the date; without a reading nothing is set.
    if (Rt->GetTime(&Now, nullptr) != EFI_SUCCESS) return;
    if (Q.Code == EFI_IFR_DATE_OP) {
      Now.Year = V.Fixed.date.Year, Now.Month = V.Fixed.date.Month, Now.Day = V.Fixed.date.Day;
    } else {
      Now.Hour = V.Fixed.time.Hour, Now.Minute = V.Fixed.time.Minute, Now.Second = V.Fixed.time.Second;
    }
    Rt->SetTime(&Now);
    return;
  }
  const VarStore *Store = StoreOf(S, Q);
  if (Store == nullptr) {
    S.PlainEdit[Q.QuestionId] = V;
    return;
  }
  std::vector<UINT8> &Bytes = S.Stores[Store->Id].Edit;
  if ((size_t)Q.VarOffset + Q.Width > Bytes.size()) return;
  if (Q.ValueType == EFI_IFR_TYPE_STRING || Q.ValueType == EFI_IFR_TYPE_BUFFER) {
    std::vector<UINT8> Copy = V.Buffer;
    // A shorter value is padded with zeros to the full width, so no tail of an older, longer
    // string stays in the store.
    Copy.resize(Q.Width, 0);
    std::memcpy(Bytes.data() + Q.VarOffset, Copy.data(), Q.Width);
  } else {
    std::memcpy(Bytes.data() + Q.VarOffset, &V.Fixed, std::min<size_t>(Q.Width, sizeof V.Fixed));
  }
}

// The value saved (submitted or loaded) for a question.
Value SavedValue(Session &S, const Statement &Q) {
  const VarStore *Store = StoreOf(S, Q);
  if (Store == nullptr) {
    auto It = S.PlainSaved.find(Q.QuestionId);
    if (It != S.PlainSaved.end()) return It->second;
    Value V;
    V.Type = Q.ValueType;
    if (Q.ValueType == EFI_IFR_TYPE_STRING || Q.ValueType == EFI_IFR_TYPE_BUFFER) V.Buffer.assign(Q.Width, 0);
    return V;
  }
  StoreState &State = S.Stores[Store->Id];
  // Puts Saved in the place ReadValue reads from, then back, so both images are decoded by the
  // same code. Nothing else may look at the store in between; the swaps themselves copy no bytes.
  std::swap(State.Edit, State.Saved);
  Value V = ReadValue(S, Q);
  std::swap(State.Edit, State.Saved);
  return V;
}

// Questions with something to save. Actions and references carry no stored value, and a clock
// question takes effect at once, so none of them can count as an unsaved change or be given a
// default.
bool HasValue(const Statement &Q) {
  return Q.IsQuestion && Q.Code != EFI_IFR_ACTION_OP && Q.Code != EFI_IFR_REF_OP && !UsesRtc(Q);
}

bool QuestionChanged(Session &S, const Statement &Q) {
  return HasValue(Q) && !SameValue(ReadValue(S, Q), SavedValue(S, Q), Q.Width);
}

bool AnyChange(Session &S) {
  for (const auto &Q : S.Set->Statements)
    if (QuestionChanged(S, *Q)) return true;
  return false;
}

// Gives an expression its operand as a zero-extended number: one byte 0x05 becomes 5. Strings,
// dates and other types above boolean, and unknown ids, give no value.
std::optional<UINT64> NumberOf(Session &S, EFI_QUESTION_ID Id) {
  Statement *Q = S.Set->FindQuestion(Id);
  if (Q == nullptr || !HasValue(*Q) || Q->ValueType > EFI_IFR_TYPE_BOOLEAN) return std::nullopt;
  Value V = ReadValue(S, *Q);
  UINT64 N = 0;
  std::memcpy(&N, &V.Fixed, std::min<size_t>(Q->Width, 8));
  return N;
}

// Reads the edit buffers, so conditions follow what the user has entered and not yet submitted.
bool Holds(Session &S, const Expression &E) {
  return IsTrue(Evaluate(E, [&](EFI_QUESTION_ID Id) { return NumberOf(S, Id); }));
}

// Disable conditions count as suppress, since both take the item off the page; a gray-out query
// matches gray-out alone. One holding condition is enough.
bool ConditionHolds(Session &S, const std::vector<Condition> &Conditions, ConditionKind Kind) {
  for (const Condition &C : Conditions)
    if ((C.Kind == Kind || (Kind == ConditionKind::Suppress && C.Kind == ConditionKind::Disable)) && Holds(S, *C.Expr))
      return true;
  return false;
}

// Walks up through the parents, because a question nested under a suppressed one must not appear
// or be checked either.
bool Hidden(Session &S, const Statement &Q) {
  for (const Statement *At = &Q; At != nullptr; At = At->Parent)
    if (ConditionHolds(S, At->Conditions, ConditionKind::Suppress)) return true;
  return false;
}

// ---- The form set's configuration access ----

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  VOID *Interface = nullptr;
  if (Bs()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiHiiConfigRoutingProtocolGuid), nullptr, &Interface) !=
      EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(Interface);
}

std::u16string HeaderOf(Session &S, const VarStore &Store) { return ConfigHeader(Store.Guid, Store.Name, S.Path); }

// Goes through the routing protocol when there is one, else straight to the form set's own driver;
// with neither it returns EFI_NOT_FOUND. Results is written only on success, and the returned pool
// string is freed in either case.
EFI_STATUS Extract(Session &S, const std::u16string &Request, std::u16string *Results) {
  Log("ExtractConfig " + Narrow(Request));
  EFI_STRING Progress = nullptr, Out = nullptr;
  std::u16string Copy = Request;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Routing(); R != nullptr) {
    Status = R->ExtractConfig(R, Copy.data(), &Progress, &Out);
  } else if (S.Access != nullptr) {
    Status = S.Access->ExtractConfig(S.Access, Copy.data(), &Progress, &Out);
  }
  if (Out != nullptr) {
    if (!EFI_ERROR(Status)) *Results = Out;
    Bs()->FreePool(Out);
  }
  return Status;
}

EFI_STATUS Route(Session &S, const std::u16string &Configuration) {
  Log("RouteConfig " + Narrow(Configuration));
  EFI_STRING Progress = nullptr;
  std::u16string Copy = Configuration;
  if (EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Routing(); R != nullptr) return R->RouteConfig(R, Copy.data(), &Progress);
  if (S.Access != nullptr) return S.Access->RouteConfig(S.Access, Copy.data(), &Progress);
  return EFI_NOT_FOUND;
}

bool Reread(Session &S);

// Calls the form set's Callback for one question. The value goes in and may come back changed.
EFI_STATUS Callback(Session &S, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, Value *V,
                    EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Without a driver to ask, callers see EFI_UNSUPPORTED, which ChangeValue and Select take as
  // consent.
  if (S.Access == nullptr) return EFI_UNSUPPORTED;
  Log(std::string("Callback ") + ActionName(Action) + " " + std::to_string(Id));
  EFI_IFR_TYPE_VALUE Fixed = V->Fixed;
  EFI_STRING_ID Made = 0;
  if (V->Type == EFI_IFR_TYPE_STRING && !V->Buffer.empty()) {
    // String values reach the callback as a string of the form set's package list.
    std::u16string Text(reinterpret_cast<const char16_t *>(V->Buffer.data()), V->Buffer.size() / 2);
    Text.resize(std::char_traits<char16_t>::length(Text.c_str()));
    EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
    UINTN Size = 0;
    std::string Language = "en-US";
    // The first call, with no buffer, yields the size. The language is what precedes the first ';'
    // or terminator: "en-US;fr-FR" gives "en-US". The two characters are passed with an explicit
    // count because the second is a zero.
    if (Strings->GetLanguages(Strings, S.Handle, nullptr, &Size) == EFI_BUFFER_TOO_SMALL) {
      std::string All(Size, '\0');
      if (Strings->GetLanguages(Strings, S.Handle, All.data(), &Size) == EFI_SUCCESS)
        Language = All.substr(0, All.find_first_of(";\0", 0, 2));
    }
    if (Strings->NewString(Strings, S.Handle, &Made, Language.c_str(), nullptr, Text.c_str(), nullptr) == EFI_SUCCESS)
      Fixed.string = Made;
  }
  EFI_BROWSER_ACTION_REQUEST Asked = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = S.Access->Callback(S.Access, Action, Id, V->Type, &Fixed, &Asked);
  // A string went in as an id made for this call, so it is not copied back; the union of any other
  // type may have been changed by the driver.
  if (V->Type != EFI_IFR_TYPE_STRING) V->Fixed = Fixed;
  *Request = Asked;
  if (Asked != EFI_BROWSER_ACTION_REQUEST_NONE) Log("ActionRequest " + std::to_string(Asked));
  // The driver may have republished its forms during the call. After this, Statement pointers
  // taken earlier may belong to a retired set: still valid memory, but no longer the current
  // question, so callers look ids up again.
  Reread(S);
  return Status;
}

// ---- Loading the form set ----

// The forms package of a list holding the form set (null GUID: the first form set).
bool FindFormsPackage(EFI_HII_HANDLE Handle, const EFI_GUID *Guid, std::vector<UINT8> *Bytes,
                      std::vector<std::unique_ptr<FormSet>> *Sets, FormSet **Set, EFI_STATUS *Refused) {
  for (const host::services::HiiPackageView &P : host::services::HiiPackagesOfList(Handle, EFI_HII_PACKAGE_FORMS)) {
    std::vector<UINT8> Copy(reinterpret_cast<const UINT8 *>(P.Header),
                            reinterpret_cast<const UINT8 *>(P.Header) + P.Size);
    std::vector<std::unique_ptr<FormSet>> Read;
    size_t Failed = 0;
    EFI_STATUS Status = ReadFormsPackage(Copy.data(), Copy.size(), &Read, &Failed);
    if (EFI_ERROR(Status)) {
      Log("Refused forms package at " + std::to_string(Failed));
      *Refused = Status;
      // A malformed package does not hide a good one later in the list; its status is kept for
      // SendForm to report when nothing matches.
      continue;
    }
    for (auto &FS : Read) {
      bool Zero = Guid == nullptr ||
                  std::all_of(reinterpret_cast<const UINT8 *>(Guid),
                              reinterpret_cast<const UINT8 *>(Guid) + sizeof(EFI_GUID), [](UINT8 B) { return B == 0; });
      if (Zero || std::memcmp(&FS->Guid, Guid, sizeof(EFI_GUID)) == 0) {
        *Set = FS.get();
        // The records point into the vector's buffer, which moves with it unchanged.
        *Bytes = std::move(Copy);
        *Sets = std::move(Read);
        return true;
      }
    }
  }
  return false;
}

void LoadDefaults(Session &S, UINT16 DefaultId, const std::function<bool(const Statement &)> &InScope);

void LoadStore(Session &S, const VarStore &Store) {
  StoreState &State = S.Stores[Store.Id];
  State.Edit.assign(Store.Size, 0);
  bool Loaded = false;
  if (Store.Kind == StoreKind::Buffer) {
    std::u16string Results;
    if (Extract(S, BlockRequest(HeaderOf(S, Store), 0, Store.Size), &Results) == EFI_SUCCESS) {
      if (auto Blocks = ReadConfigBlocks(Results); Blocks) {
        for (const ConfigBlock &B : *Blocks)
          if (B.Offset + B.Bytes.size() <= State.Edit.size())
            std::memcpy(State.Edit.data() + B.Offset, B.Bytes.data(), B.Bytes.size());
        Loaded = true;
      }
    }
  } else if (Store.Kind == StoreKind::Efi) {
    UINTN Size = Store.Size;
    std::vector<UINT8> Data(Store.Size);
    std::u16string Name = Store.Name;
    EFI_GUID Guid = Store.Guid;
    // A variable of another size is not taken, even partly: the store then starts from its
    // defaults.
    Loaded = host::SystemTable()->RuntimeServices->GetVariable(Name.data(), &Guid, nullptr, &Size, Data.data()) ==
                 EFI_SUCCESS &&
             Size == Store.Size;
    if (Loaded) State.Edit = Data;
  }
  State.Saved = State.Edit;
  if (!Loaded) {
    // Nothing to read: the questions start at their defaults.
    LoadDefaults(S, 0, [&](const Statement &Q) { return Q.VarStoreId == Store.Id; });
    // Copied again so that freshly loaded defaults do not count as unsaved changes.
    State.Saved = State.Edit;
  }
}

// Re-reads the form set after a callback changed the package list; values stay where they are.
bool Reread(Session &S) {
  std::vector<UINT8> Bytes;
  std::vector<std::unique_ptr<FormSet>> Sets;
  FormSet *Set = nullptr;
  EFI_STATUS Refused = EFI_SUCCESS;
  const EFI_GUID Guid = S.Set->Guid;
  bool Same = false;
  // Compares raw bytes, so a callback that left the forms alone costs no parsing and keeps all
  // pointers current.
  for (const host::services::HiiPackageView &P : host::services::HiiPackagesOfList(S.Handle, EFI_HII_PACKAGE_FORMS))
    if (P.Size == S.Package.size() && std::memcmp(P.Header, S.Package.data(), P.Size) == 0) Same = true;
  if (Same) return false;
  if (!FindFormsPackage(S.Handle, &Guid, &Bytes, &Sets, &Set, &Refused)) return false;
  Log("Reread");
  // Moved rather than freed: callers further up the stack, the page on display and FailedCheck may
  // still point into the old set and its package.
  S.RetiredPackages.push_back(std::move(S.Package));
  S.RetiredSets.push_back(std::move(S.Sets));
  S.Package = std::move(Bytes);
  S.Sets = std::move(Sets);
  S.Set = Set;
  // Values carry over by store id: a store already known is only cut or zero-extended to its new
  // size, and just the new ones are loaded.
  for (const VarStore &Store : S.Set->Stores) {
    auto It = S.Stores.find(Store.Id);
    if (It == S.Stores.end()) {
      LoadStore(S, Store);
    } else {
      It->second.Edit.resize(Store.Size, 0);
      It->second.Saved.resize(Store.Size, 0);
    }
  }
  // The current form may be gone from the new set; the first form then takes its place.
  if (S.Set->FindForm(S.Current) == nullptr && !S.Set->Forms.empty()) S.Current = S.Set->Forms.front()->Id;
  return true;
}

// ---- Defaults ----

std::optional<Value> DefaultOf(Session &S, const Statement &Q, UINT16 DefaultId) {
  // An explicit default for the id wins, then the checkbox or option flags, then a numeric's
  // minimum for id 0. No result leaves the question's present value alone.
  Value V;
  V.Type = Q.ValueType;
  for (const DefaultValue &D : Q.Defaults) {
    if (D.DefaultId != DefaultId) continue;
    V.Fixed = D.Value;
    return V;
  }
  if (Q.Code == EFI_IFR_CHECKBOX_OP) {
    UINT8 Flag = DefaultId == 0 ? kCheckboxDefault : DefaultId == 1 ? kCheckboxDefaultMfg : 0;
    if (Flag != 0) {
      V.Fixed.b = (Q.Flags & Flag) != 0;
      return V;
    }
  }
  if (Q.Code == EFI_IFR_ONE_OF_OP) {
    UINT8 Flag = DefaultId == 0 ? EFI_IFR_OPTION_DEFAULT : DefaultId == 1 ? EFI_IFR_OPTION_DEFAULT_MFG : 0;
    for (const Option &O : Q.Options) {
      if ((O.Flags & Flag) == 0 || Flag == 0) continue;
      V.Fixed = O.Value;
      return V;
    }
  }
  if (Q.Code == EFI_IFR_NUMERIC_OP && DefaultId == 0) {
    std::memcpy(&V.Fixed, &Q.Minimum, Q.Width);
    return V;
  }
  return std::nullopt;
}

// Collects ids first and resolves each again before use, because a callback may swap the form set
// in the middle of the loop. Results go to Edit only, so outside LoadStore they still have to be
// submitted.
void LoadDefaults(Session &S, UINT16 DefaultId, const std::function<bool(const Statement &)> &InScope) {
  std::vector<EFI_QUESTION_ID> Ids;
  for (const auto &Q : S.Set->Statements)
    if (HasValue(*Q) && InScope(*Q)) Ids.push_back(Q->QuestionId);
  for (EFI_QUESTION_ID Id : Ids) {
    Statement *Q = S.Set->FindQuestion(Id);
    if (Q == nullptr) continue;
    std::optional<Value> V;
    if ((Q->QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0 && DefaultId <= 1) {
      Value Asked = ReadValue(S, *Q);
      EFI_BROWSER_ACTION_REQUEST Request;
      // Default ids 0 and 1 map to consecutive browser actions, so the id is added to the first. A
      // successful answer beats the defaults written in the form.
      if (Callback(S, EFI_BROWSER_ACTION_DEFAULT_STANDARD + DefaultId, Id, &Asked, &Request) == EFI_SUCCESS) V = Asked;
      Q = S.Set->FindQuestion(Id);
      if (Q == nullptr) continue;
    }
    if (!V) V = DefaultOf(S, *Q, DefaultId);
    if (V) WriteValue(S, *Q, *V);
  }
}

// ---- Submitting ----

std::vector<Statement *> FormQuestions(Session &S, EFI_FORM_ID Id) {
  std::vector<Statement *> Out;
  if (Form *F = S.Set->FindForm(Id); F != nullptr)
    for (Statement *Q : F->All)
      if (Q->IsQuestion) Out.push_back(Q);
  return Out;
}

std::vector<Statement *> AllQuestions(Session &S) {
  std::vector<Statement *> Out;
  for (const auto &Q : S.Set->Statements)
    if (Q->IsQuestion) Out.push_back(Q.get());
  return Out;
}

// Writes the edits of the questions in Scope to their stores. EFI_NOT_READY when a no-submit-if holds
// (the page then shows it), the routing error when a store refused (the edits stay, the page shows the
// failure).
EFI_STATUS Submit(Session &S, const std::vector<Statement *> &Scope) {
  // All checks run before the first byte is written, so a no-submit-if leaves every store as it
  // was. Hidden questions are passed over: their check would block on something the user cannot
  // see.
  for (Statement *Q : Scope) {
    if (Hidden(S, *Q)) continue;
    for (const Check &C : Q->Checks) {
      if (C.Kind != CheckKind::NoSubmit || !Holds(S, C.Expr)) continue;
      S.Status = BROWSER_STATUS_NO_SUBMIT_IF;
      S.FailedCheck = &C;
      return EFI_NOT_READY;
    }
  }
  bool ResetAfter = false;
  std::vector<EFI_QUESTION_ID> Submitted;
  std::map<EFI_VARSTORE_ID, std::vector<UINT8>> Targets;
  for (Statement *Q : Scope) {
    if (!QuestionChanged(S, *Q)) continue;
    Submitted.push_back(Q->QuestionId);
    if ((Q->QuestionFlags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) ResetAfter = true;
    const VarStore *Store = StoreOf(S, *Q);
    if (Store == nullptr) {
      S.PlainSaved[Q->QuestionId] = ReadValue(S, *Q);
      continue;
    }
    StoreState &State = S.Stores[Store->Id];
    // Each target starts from Saved, not Edit, and takes over just the bytes of the questions in
    // scope. With bytes 0 and 1 both edited and only the question at 0 in scope, byte 1 is written
    // with its saved value and stays an unsaved edit.
    auto [It, New] = Targets.try_emplace(Store->Id, State.Saved);
    if ((size_t)Q->VarOffset + Q->Width <= State.Edit.size())
      std::memcpy(It->second.data() + Q->VarOffset, State.Edit.data() + Q->VarOffset, Q->Width);
  }
  for (auto &[Id, Target] : Targets) {
    const VarStore *Store = S.Set->FindStore(Id);
    EFI_STATUS Status = EFI_SUCCESS;
    if (Store->Kind == StoreKind::Buffer) {
      Status = Route(S, HeaderOf(S, *Store) + u"&" + BlockText(Target.data(), 0, Target.size()));
    } else if (Store->Kind == StoreKind::Efi) {
      std::u16string Name = Store->Name;
      EFI_GUID Guid = Store->Guid;
      Status = host::SystemTable()->RuntimeServices->SetVariable(Name.data(), &Guid, Store->Attributes, Target.size(),
                                                                 Target.data());
      Log("SetVariable " + Narrow(Name) + " " + std::to_string(Status));
    }
    // Stores written earlier in the loop keep their new Saved image; this one and later ones still
    // differ from Edit, so their edits remain to be retried or discarded.
    if (EFI_ERROR(Status)) {
      S.Status = BROWSER_STATUS_SUBMIT_FAIL;
      return Status;
    }
    S.Stores[Id].Saved = Target;
  }
  if (ResetAfter) gResetNeeded = true;
  // SUBMITTED goes out after all writes and by id, because a callback may replace the form set and
  // leave collected pointers stale.
  for (EFI_QUESTION_ID Id : Submitted) {
    Statement *Q = S.Set->FindQuestion(Id);
    if (Q == nullptr || (Q->QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0) continue;
    Value V = ReadValue(S, *Q);
    EFI_BROWSER_ACTION_REQUEST Request;
    Callback(S, EFI_BROWSER_ACTION_SUBMITTED, Id, &V, &Request);
  }
  return EFI_SUCCESS;
}

// Undoes edits question by question, so edits outside Scope in the same store survive.
void Discard(Session &S, const std::vector<Statement *> &Scope) {
  for (Statement *Q : Scope)
    if (HasValue(*Q)) WriteValue(S, *Q, SavedValue(S, *Q));
}

// ---- Forms ----

void OpenForm(Session &S, EFI_FORM_ID Id) {
  // Also runs when coming back to a parent form, so its questions get FORM_OPEN and RETRIEVE again
  // and the highlight starts over.
  S.Current = Id;
  S.HighlightQuestion = 0;
  S.HighlightIndex = SIZE_MAX;
  // Every callback question hears FORM_OPEN, suppressed ones too; the shown ones then RETRIEVE.
  std::vector<EFI_QUESTION_ID> Ids;
  for (Statement *Q : FormQuestions(S, Id))
    if ((Q->QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0) Ids.push_back(Q->QuestionId);
  // Two full passes: all the FORM_OPEN calls come before the first RETRIEVE, so a driver can
  // prepare the whole form first. Visibility is tested afresh in the second pass.
  for (EFI_BROWSER_ACTION Action : {EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_RETRIEVE}) {
    for (EFI_QUESTION_ID Q : Ids) {
      Statement *Question = S.Set->FindQuestion(Q);
      if (Question == nullptr) continue;
      if (Action == EFI_BROWSER_ACTION_RETRIEVE && Hidden(S, *Question)) continue;
      Value V = ReadValue(S, *Question);
      Value Before = V;
      EFI_BROWSER_ACTION_REQUEST Request;
      if (Callback(S, Action, Q, &V, &Request) == EFI_SUCCESS && Action == EFI_BROWSER_ACTION_RETRIEVE &&
          HasValue(*Question) && V.Type != EFI_IFR_TYPE_STRING && !SameValue(V, Before, Question->Width)) {
        // RETRIEVE may hand back the value to show.
        Question = S.Set->FindQuestion(Q);
        // Goes to Edit, so a value that differs from the saved one counts as an unsaved change.
        if (Question != nullptr) WriteValue(S, *Question, V);
      }
    }
  }
}

// The list is taken before the calls. A callback that replaces the form set leaves these
// statements in a retired set, which the session keeps alive, so the loop can go on.
void CloseForm(Session &S) {
  for (Statement *Q : FormQuestions(S, S.Current)) {
    if ((Q->QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0) continue;
    Value V = ReadValue(S, *Q);
    EFI_BROWSER_ACTION_REQUEST Request;
    Callback(S, EFI_BROWSER_ACTION_FORM_CLOSE, Q->QuestionId, &V, &Request);
  }
}

// Leaves the current form: back to the form it was reached from, or out of the form set.
void LeaveForm(Session &S) {
  CloseForm(S);
  if (S.FormStack.empty()) {
    S.Exit = true;
    return;
  }
  EFI_FORM_ID Parent = S.FormStack.back();
  S.FormStack.pop_back();
  OpenForm(S, Parent);
}

// Carries out what a callback asked for. Callers must test S.Exit afterwards and find their
// question again, since leaving a form or submitting runs further callbacks.
void ApplyRequest(Session &S, EFI_BROWSER_ACTION_REQUEST Request) {
  switch (Request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      S.ResetRequested = true;
      gResetNeeded = true;
      S.Exit = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      Submit(S, AllQuestions(S));
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      S.Exit = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      if (Submit(S, FormQuestions(S, S.Current)) == EFI_SUCCESS) {
        LeaveForm(S);
      } else {
        // Submit has set S.Status; the next page shows it, and HandleInput decides on leaving from
        // the answer.
        S.ExitAfterStatus = true;
      }
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      Discard(S, FormQuestions(S, S.Current));
      LeaveForm(S);
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      Submit(S, FormQuestions(S, S.Current));
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard(S, FormQuestions(S, S.Current));
      break;
    default:
      break;
  }
}

// ---- Pages ----

void ListInitHead(LIST_LINK *Head) { Head->Next = Head->Prev = Head; }
// Circular list with the head as its own end: in an empty list Head->Prev is Head, so the first
// append needs no special case.
void ListAppend(LIST_LINK *Head, LIST_LINK *Entry) {
  Entry->Prev = Head->Prev;
  Entry->Next = Head;
  Head->Prev->Next = Entry;
  Head->Prev = Entry;
}

// Called from inside RenderForm with no session argument, so it uses the innermost session and its
// page. A null Password just asks whether the record is known. An empty one succeeds only when no
// password is stored, any other text only when it equals the stored one; a mismatch gives
// EFI_NOT_READY.
EFI_STATUS CheckPassword(RENDER_FORM *Form, RENDER_STATEMENT *Record, CHAR16 *Password) {
  if (gSessions.empty() || gSessions.back()->CurrentPage == nullptr) return EFI_NOT_READY;
  Session &S = *gSessions.back();
  auto It = S.CurrentPage->Back.find(Record);
  if (It == S.CurrentPage->Back.end()) return EFI_NOT_FOUND;
  if (Password == nullptr) return EFI_SUCCESS;
  Value V = ReadValue(S, *It->second);
  const char16_t *Stored = reinterpret_cast<const char16_t *>(V.Buffer.data());
  std::u16string Current(Stored, V.Buffer.size() / 2);
  Current.resize(std::char_traits<char16_t>::length(Current.c_str()));
  if (*Password == 0) return Current.empty() ? EFI_SUCCESS : EFI_NOT_READY;
  return Current == Password ? EFI_SUCCESS : EFI_NOT_READY;
}

// Builds the record for one visible question, its options and, by recursion, its visible children,
// and links it at the end of List. Values are copied from Edit, so the engine works on the page's
// copy and an answer reaches the stores only through HandleInput.
RENDER_STATEMENT *AddRecord(Session &S, Page &P, Statement *Q, LIST_LINK *List) {
  RENDER_STATEMENT &R = P.Statements.emplace_back();
  std::memset(&R, 0, sizeof R);
  R.OpCode = const_cast<UINT8 *>(Q->Opcode);
  ListInitHead(&R.NestedStatementList);
  ListInitHead(&R.OptionList);
  ListAppend(List, &R.Link);
  P.Back[&R] = Q;
  if (ConditionHolds(S, Q->Conditions, ConditionKind::GrayOut)) R.Attribute |= 0x1;
  if ((Q->QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) R.Attribute |= STATEMENT_ATTRIBUTE_READ_ONLY;
  if (Q->Code == EFI_IFR_PASSWORD_OP) R.PasswordCheck = CheckPassword;
  if (HasValue(*Q) || UsesRtc(*Q)) {
    Value V = ReadValue(S, *Q);
    R.CurrentValue.Type = V.Type;
    R.CurrentValue.Value = V.Fixed;
    if (!V.Buffer.empty()) {
      std::vector<UINT8> &Copy = P.Buffers.emplace_back(V.Buffer);
      Copy.resize(V.Buffer.size() + 2, 0);  // strings stay terminated even when they fill the store
      R.CurrentValue.Buffer = Copy.data();
      // The length stays that of the value, without the added terminator: a 20-byte string has a
      // 22-byte copy and BufferLen 20.
      R.CurrentValue.BufferLen = (UINT16)V.Buffer.size();
    }
  } else if (Q->Code == EFI_IFR_REF_OP) {
    R.CurrentValue.Type = EFI_IFR_TYPE_REF;
    R.CurrentValue.Value.ref.FormId = Q->RefFormId;
    R.CurrentValue.Value.ref.QuestionId = Q->RefQuestionId;
    R.CurrentValue.Value.ref.FormSetGuid = Q->RefFormSet;
  }
  for (Option &O : Q->Options) {
    if (ConditionHolds(S, O.Conditions, ConditionKind::Suppress)) continue;
    RENDER_OPTION &RO = P.Options.emplace_back();
    std::memset(&RO, 0, sizeof RO);
    RO.OptionOpCode = reinterpret_cast<EFI_IFR_ONE_OF_OPTION *>(const_cast<UINT8 *>(O.Opcode));
    ListAppend(&R.OptionList, &RO.Link);
  }
  for (Statement *Child : Q->Children)
    if (!Hidden(S, *Child)) AddRecord(S, P, Child, &R.NestedStatementList);
  return &R;
}

void BuildPage(Session &S, Page &P) {
  P.Owner = &S;
  RENDER_FORM &F = P.Form;
  ListInitHead(&F.StatementList);
  ListInitHead(&F.OutOfFormStatementList);
  ListInitHead(&F.HotKeyList);
  Form *Shown = S.Set->FindForm(S.Current);
  F.ScreenDimensions = S.HasScreen ? &S.Screen : nullptr;
  F.FormSetGuid = S.Set->Guid;
  F.HiiHandle = S.Handle;
  F.FormId = S.Current;
  F.FormTitle = Shown != nullptr ? Shown->Title : 0;
  F.Attribute = Shown != nullptr && Shown->Modal ? FORM_ATTRIBUTE_MODAL : 0;
  F.SettingChangedFlag = AnyChange(S);
  // Opcodes outside the forms have no Statement here, so these records get neither a value nor an
  // entry in Back.
  for (const UINT8 *Op : S.Set->OutOfForm) {
    RENDER_STATEMENT &R = P.Statements.emplace_back();
    std::memset(&R, 0, sizeof R);
    R.OpCode = const_cast<UINT8 *>(Op);
    ListInitHead(&R.NestedStatementList);
    ListInitHead(&R.OptionList);
    ListAppend(&F.OutOfFormStatementList, &R.Link);
  }
  if (Shown != nullptr) {
    for (size_t I = 0; I < Shown->Statements.size(); ++I) {
      Statement *Q = Shown->Statements[I];
      if (Hidden(S, *Q)) continue;
      RENDER_STATEMENT *R = AddRecord(S, P, Q, &F.StatementList);
      // The index counts positions in All, the same base HandleInput uses when it stores
      // HighlightIndex, so hidden statements do not shift it.
      size_t Index = (size_t)(std::find(Shown->All.begin(), Shown->All.end(), Q) - Shown->All.begin());
      if ((S.HighlightQuestion != 0 && Q->QuestionId == S.HighlightQuestion) ||
          (S.HighlightQuestion == 0 && Index == S.HighlightIndex))
        F.HighlightedStatement = R;
    }
    // Nested statements can be the highlighted ones too.
    for (auto &[Record, Q] : P.Back)
      if (S.HighlightQuestion != 0 && Q->QuestionId == S.HighlightQuestion)
        F.HighlightedStatement = const_cast<RENDER_STATEMENT *>(Record);
  }
  for (const HotKey &K : gHotKeys) {
    RENDER_HOT_KEY &H = P.HotKeys.emplace_back();
    std::memset(&H, 0, sizeof H);
    H.KeyData = &P.Keys.emplace_back(K.Key);
    H.Action = K.Action;
    H.DefaultId = K.DefaultId;
    H.HelpString = const_cast<CHAR16 *>(K.Help.c_str());
    ListAppend(&F.HotKeyList, &H.Link);
  }
  if (S.Status != 0) {
    F.BrowserStatus = S.Status;
    // Comes last so that the failed check replaces the user's highlighted statement; the record
    // carries the check's opcode to the engine.
    if (S.FailedCheck != nullptr) {
      std::memset(&P.CheckRecord, 0, sizeof P.CheckRecord);
      P.CheckRecord.OpCode = const_cast<UINT8 *>(S.FailedCheck->Opcode);
      ListInitHead(&P.CheckRecord.NestedStatementList);
      ListInitHead(&P.CheckRecord.OptionList);
      ListInitHead(&P.CheckRecord.Link);
      F.HighlightedStatement = &P.CheckRecord;
    }
  }
}

FORM_RENDERER_PROTOCOL *Renderer() {
  VOID *Interface = nullptr;
  if (Bs()->LocateProtocol(const_cast<EFI_GUID *>(&gFormRendererProtocolGuid), nullptr, &Interface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<FORM_RENDERER_PROTOCOL *>(Interface);
}

Value InputValueOf(const Statement &Q, const RENDER_VALUE &In) {
  Value V;
  V.Type = Q.ValueType;
  V.Fixed = In.Value;
  if (Q.ValueType == EFI_IFR_TYPE_STRING || Q.ValueType == EFI_IFR_TYPE_BUFFER) {
    // The result has Width bytes, padded with zeros or cut: for a 10-byte question, 4 bytes of
    // input give those 4 and six zeros.
    V.Buffer.assign(Q.Width, 0);
    if (In.Buffer != nullptr) std::memcpy(V.Buffer.data(), In.Buffer, std::min<size_t>(In.BufferLen, Q.Width));
  }
  return V;
}

// A new value for a question from the page: CHANGING, the inconsistent-if checks, then CHANGED.
void ChangeValue(Session &S, EFI_QUESTION_ID Id, Value New) {
  Statement *Q = S.Set->FindQuestion(Id);
  if (Q == nullptr || (Q->QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) return;
  Value Old = ReadValue(S, *Q);
  if (SameValue(Old, New, Q->Width)) return;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  bool Callbacks = (Q->QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  if (Callbacks) {
    Value Asked = New;
    EFI_STATUS Status = Callback(S, EFI_BROWSER_ACTION_CHANGING, Id, &Asked, &Request);
    // Nothing has been written yet, so refusing just keeps the old value. EFI_UNSUPPORTED is not a
    // refusal and lets the change through.
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      Log("Refused by CHANGING");
      return;
    }
    ApplyRequest(S, Request);
    if (S.Exit) return;
    Q = S.Set->FindQuestion(Id);
    if (Q == nullptr) return;
  }
  // The value goes in before the check because expressions read the edit buffers; when an
  // inconsistent-if holds, the old value is put back and CHANGED is not sent.
  WriteValue(S, *Q, New);
  for (const Check &C : Q->Checks) {
    if (C.Kind != CheckKind::Inconsistent || !Holds(S, C.Expr)) continue;
    WriteValue(S, *Q, Old);
    S.Status = BROWSER_STATUS_INCONSISTENT_IF;
    S.FailedCheck = &C;
    return;
  }
  if (Callbacks) {
    Value Now = ReadValue(S, *Q);
    Callback(S, EFI_BROWSER_ACTION_CHANGED, Id, &Now, &Request);
    ApplyRequest(S, Request);
    if (S.Exit) return;
    Q = S.Set->FindQuestion(Id);
    if (Q == nullptr) return;
  }
  // A warning leaves the new value in place and only shows its message. It is tested after
  // CHANGED, when the callback may have altered the values it reads.
  for (const Check &C : Q->Checks) {
    if (C.Kind != CheckKind::Warning || !Holds(S, C.Expr)) continue;
    S.Status = BROWSER_STATUS_WARNING_IF;
    S.FailedCheck = &C;
    break;
  }
}

// Handles the statements that act rather than hold a value: default buttons, actions and
// references. Chosen may end up in a set retired by a callback along the way; its fields can still
// be read because the session keeps retired sets.
void Select(Session &S, Statement *Chosen) {
  EFI_QUESTION_ID Id = Chosen->QuestionId;
  bool Callbacks = (Chosen->QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (Chosen->Code == EFI_IFR_RESET_BUTTON_OP) {
    UINT16 Store = Chosen->DefaultStore;
    // Covers the whole form set, unlike the hot key's default action, which keeps to the current
    // form.
    LoadDefaults(S, Store, [](const Statement &) { return true; });
    return;
  }
  if (Chosen->Code == EFI_IFR_ACTION_OP) {
    if (!Callbacks) return;
    Value V;
    V.Type = EFI_IFR_TYPE_ACTION;
    EFI_STATUS Status = Callback(S, EFI_BROWSER_ACTION_CHANGING, Id, &V, &Request);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) return;
    ApplyRequest(S, Request);
    if (S.Exit) return;
    Callback(S, EFI_BROWSER_ACTION_CHANGED, Id, &V, &Request);
    ApplyRequest(S, Request);
    return;
  }
  // A reference: CHANGING before following it, CHANGED after.
  EFI_FORM_ID Target = Chosen->RefFormId;
  // A reference that names this very form set, or an all-zero GUID, is followed inside the
  // session; another GUID opens a nested one.
  bool OtherSet = Chosen->RefHasFormSet && std::memcmp(&Chosen->RefFormSet, &S.Set->Guid, sizeof(EFI_GUID)) != 0 &&
                  std::any_of(reinterpret_cast<const UINT8 *>(&Chosen->RefFormSet),
                              reinterpret_cast<const UINT8 *>(&Chosen->RefFormSet) + sizeof(EFI_GUID),
                              [](UINT8 B) { return B != 0; });
  Value V;
  V.Type = EFI_IFR_TYPE_REF;
  V.Fixed.ref.FormId = Target;
  V.Fixed.ref.QuestionId = Chosen->RefQuestionId;
  if (Callbacks) {
    EFI_STATUS Status = Callback(S, EFI_BROWSER_ACTION_CHANGING, Id, &V, &Request);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) return;
    ApplyRequest(S, Request);
    if (S.Exit) return;
  }
  if (OtherSet) {
    EFI_GUID Guid = Chosen->RefFormSet;
    EFI_BROWSER_ACTION_REQUEST Inner = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Runs the target in a session of its own on top of this one and returns when it ends; this
    // session's edits stay pending meanwhile.
    EFI_STATUS Status = FormBrowser()->SendForm(FormBrowser(), S.Handles.data(), S.Handles.size(), &Guid, Target,
                                                S.HasScreen ? &S.Screen : nullptr, &Inner);
    if (Status == EFI_NOT_FOUND) {
      // A form set published by another driver: looked for in the whole database, as a firmware browser does.
      EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
      // No heap here: a run that ends inside the nested session never comes back to free it.
      EFI_HII_HANDLE All[128];
      UINTN Size = sizeof All;
      if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, All) == EFI_SUCCESS && Size > 0)
        Status = FormBrowser()->SendForm(FormBrowser(), All, Size / sizeof(EFI_HII_HANDLE), &Guid, Target,
                                         S.HasScreen ? &S.Screen : nullptr, &Inner);
    }
    if (EFI_ERROR(Status)) S.Status = BROWSER_STATUS_FORM_NOT_FOUND;
    // A reset asked for inside must end the outer sessions too.
    if (Inner == EFI_BROWSER_ACTION_REQUEST_RESET) ApplyRequest(S, Inner);
  } else if (Target != 0) {
    Form *F = S.Set->FindForm(Target);
    if (F == nullptr) {
      S.Status = BROWSER_STATUS_FORM_NOT_FOUND;
    } else if (ConditionHolds(S, F->Conditions, ConditionKind::Suppress)) {
      S.Status = BROWSER_STATUS_FORM_SUPPRESSED;
    } else if (Target != S.Current) {
      // Read before CloseForm, whose callbacks can lead Reread to move S.Current.
      EFI_FORM_ID From = S.Current;
      CloseForm(S);
      S.FormStack.push_back(From);
      OpenForm(S, Target);
    }
  }
  if (Callbacks && !S.Exit) {
    Callback(S, EFI_BROWSER_ACTION_CHANGED, Id, &V, &Request);
    ApplyRequest(S, Request);
  }
}

// Leaving the form set with Esc: ask to save when something changed.
void EscapeFromTop(Session &S, FORM_RENDERER_PROTOCOL *R) {
  if (!AnyChange(S)) {
    LeaveForm(S);
    return;
  }
  Log("AskSaveChanges");
  // An answer other than submit or discard leaves the session on the same form with its edits.
  UINTN Answer = R->AskSaveChanges();
  if (Answer == RENDER_ACTION_SUBMIT) {
    if (Submit(S, AllQuestions(S)) == EFI_SUCCESS) {
      LeaveForm(S);
    } else {
      S.ExitAfterStatus = true;
    }
  } else if (Answer == RENDER_ACTION_DISCARD) {
    Discard(S, AllQuestions(S));
    LeaveForm(S);
  }
}

void HandleInput(Session &S, Page &P, RENDER_USER_INPUT &In, FORM_RENDERER_PROTOCOL *R) {
  UINT32 Action = In.Action;
  UINT32 Shown = P.Form.BrowserStatus;
  if (Shown != 0) {
    // The page showed a message; its answer decides what happens next.
    bool Leave = S.ExitAfterStatus;
    // Cleared before anything below can run callbacks or set a new status, so a message is shown
    // once.
    S.Status = 0;
    S.FailedCheck = nullptr;
    S.ExitAfterStatus = false;
    // After a failed submit, only an answer with discard throws the edits away and lets a pending
    // exit go on; any other answer returns to the form with the edits intact.
    if (Shown == BROWSER_STATUS_SUBMIT_FAIL || Shown == BROWSER_STATUS_NO_SUBMIT_IF_FAIL) {
      if ((Action & RENDER_ACTION_DISCARD) != 0) {
        Discard(S, AllQuestions(S));
        if (Leave) LeaveForm(S);
      }
    } else if (Leave) {
      LeaveForm(S);
    }
    return;
  }
  // A pure refresh needs no action here: the loop in RunSession rebuilds the page with current
  // values and conditions.
  if ((Action & RENDER_ACTION_REFRESH) != 0 && (Action & RENDER_ACTION_FORM_EXIT) == 0) return;
  // One hot key may combine several actions. They run in a fixed order, discard, defaults, submit,
  // reset, exit, so that defaults are loaded before they are submitted and nothing ends the
  // session before the submit.
  if ((Action & RENDER_ACTION_HOT_KEY_MASK) != 0) {
    Log("HotKey " + std::to_string(Action));
    if ((Action & RENDER_ACTION_DISCARD) != 0) Discard(S, AllQuestions(S));
    if ((Action & RENDER_ACTION_DEFAULT) != 0) {
      UINT16 Default = In.DefaultId;
      EFI_FORM_ID Form = S.Current;
      LoadDefaults(S, Default, [&](const Statement &Q) {
        Statement *Same = S.Set->FindQuestion(Q.QuestionId);
        auto List = FormQuestions(S, Form);
        return std::find(List.begin(), List.end(), Same) != List.end();
      });
    }
    // A failed submit returns before reset and exit, so the message page comes up; a requested
    // exit is remembered for its answer.
    if ((Action & RENDER_ACTION_SUBMIT) != 0 && Submit(S, AllQuestions(S)) != EFI_SUCCESS) {
      if ((Action & RENDER_ACTION_EXIT) != 0) S.ExitAfterStatus = true;
      return;
    }
    if ((Action & RENDER_ACTION_RESET) != 0) ApplyRequest(S, EFI_BROWSER_ACTION_REQUEST_RESET);
    if ((Action & RENDER_ACTION_EXIT) != 0) S.Exit = true;
    return;
  }
  if ((Action & RENDER_ACTION_FORM_EXIT) != 0) {
    // Going back to a parent form asks nothing: edits stay in the session's buffers, and the save
    // question comes at the top form.
    if (!S.FormStack.empty()) {
      LeaveForm(S);
    } else {
      EscapeFromTop(S, R);
    }
    return;
  }
  auto It = P.Back.find(In.SelectedStatement);
  if (It == P.Back.end()) return;
  Statement *Chosen = It->second;
  if (Chosen->IsQuestion && Chosen->QuestionId != 0) {
    S.HighlightQuestion = Chosen->QuestionId;
  } else if (Form *F = S.Set->FindForm(S.Current); F != nullptr) {
    S.HighlightQuestion = 0;
    S.HighlightIndex = (size_t)(std::find(F->All.begin(), F->All.end(), Chosen) - F->All.begin());
  }
  if (Chosen->Code == EFI_IFR_REF_OP || Chosen->Code == EFI_IFR_ACTION_OP || Chosen->Code == EFI_IFR_RESET_BUTTON_OP) {
    Select(S, Chosen);
  } else if (HasValue(*Chosen)) {
    ChangeValue(S, Chosen->QuestionId, InputValueOf(*Chosen, In.InputValue));
  } else if (UsesRtc(*Chosen)) {
    // Clock questions skip ChangeValue, so the time is set at once with no callbacks or checks.
    WriteValue(S, *Chosen, InputValueOf(*Chosen, In.InputValue));
  }
}

EFI_STATUS RunSession(Session &S, FORM_RENDERER_PROTOCOL *R, EFI_FORM_ID FormId) {
  // Stores first: FORM_OPEN callbacks, conditions and the page all read their values from the edit
  // buffers.
  for (const VarStore &Store : S.Set->Stores) LoadStore(S, Store);
  EFI_FORM_ID First = FormId;
  if (First == 0 || S.Set->FindForm(First) == nullptr) {
    if (FormId != 0) return EFI_NOT_FOUND;
    if (S.Set->Forms.empty()) return EFI_NOT_FOUND;
    First = S.Set->Forms.front()->Id;
  }
  OpenForm(S, First);
  while (!S.Exit) {
    // A fresh page each round, held by the session until the next one replaces it, since
    // HandleInput still looks up the selection in its records.
    S.Shown = std::make_unique<Page>();
    Page *P = S.Shown.get();
    BuildPage(S, *P);
    RENDER_USER_INPUT In{};
    S.CurrentPage = P;
    Log("RenderForm form " + std::to_string(S.Current) +
        (P->Form.BrowserStatus != 0 ? " status " + std::to_string(P->Form.BrowserStatus & 0xFF) : ""));
    EFI_STATUS Status = R->RenderForm(&P->Form, &In);
    S.CurrentPage = nullptr;
    if (EFI_ERROR(Status)) {
      Log("RenderForm failed");
      return Status;
    }
    // A buffer the engine made for the answer becomes the browser's.
    const RENDER_STATEMENT *Chosen = In.SelectedStatement;
    UINT8 *Made = In.InputValue.Buffer;
    // An engine that hands back the record's own buffer returns the page's memory, which must not
    // go to FreePool. HandleInput copies the bytes it needs, so an engine-made buffer can be freed
    // right after it.
    bool Owned = Made != nullptr && (Chosen == nullptr || Made != Chosen->CurrentValue.Buffer);
    HandleInput(S, *P, In, R);
    if (Owned) Bs()->FreePool(Made);
  }
  return EFI_SUCCESS;
}

// ---- Protocol members ----

EFI_STATUS SendForm(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *Handles, UINTN HandleCount,
                    EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR *Screen,
                    EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (Handles == nullptr || HandleCount == 0) return EFI_INVALID_PARAMETER;
  Log("SendForm depth " + std::to_string(gSessions.size() + 1));
  // References to other form sets recurse through here; the limit bounds the stack use of a chain
  // of form sets that refer to one another.
  if (gSessions.size() >= kMaxSessionDepth) return EFI_OUT_OF_RESOURCES;
  FORM_RENDERER_PROTOCOL *R = Renderer();
  if (R == nullptr) return EFI_NOT_FOUND;
  gOwnedSessions.push_back(std::make_unique<Session>());
  Session *S = gOwnedSessions.back().get();
  // Pops the last entry, which is this session, as nested sessions have dropped theirs by the time
  // it is called.
  auto Drop = [&] { gOwnedSessions.pop_back(); };
  S->Handles.assign(Handles, Handles + HandleCount);
  if (Screen != nullptr) {
    S->Screen = *Screen;
    S->HasScreen = true;
  }
  EFI_STATUS Refused = EFI_SUCCESS;
  for (UINTN I = 0; I < HandleCount && S->Set == nullptr; ++I) {
    if (FindFormsPackage(Handles[I], FormSetGuid, &S->Package, &S->Sets, &S->Set, &Refused)) S->Handle = Handles[I];
  }
  if (S->Set == nullptr) {
    Drop();
    // When nothing matched, a malformed package's status is reported in preference to
    // EFI_NOT_FOUND.
    return EFI_ERROR(Refused) ? Refused : EFI_NOT_FOUND;
  }
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  if (Db->GetPackageListHandle(Db, S->Handle, &S->Driver) == EFI_SUCCESS && S->Driver != nullptr) {
    VOID *Interface = nullptr;
    if (Bs()->HandleProtocol(S->Driver, const_cast<EFI_GUID *>(&gEfiHiiConfigAccessProtocolGuid), &Interface) ==
        EFI_SUCCESS)
      S->Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    if (Bs()->HandleProtocol(S->Driver, const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid), &Interface) == EFI_SUCCESS)
      S->Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  }
  if (gSessions.empty()) R->ClearDisplay();
  gSessions.push_back(S);
  EFI_STATUS Status = RunSession(*S, R, FormId);
  gSessions.pop_back();
  if (gSessions.empty()) R->ClearDisplay();
  // A nested session reports only a reset requested within it; the outermost also reports the
  // sticky flag, so a reset-required question submitted at any depth reaches the caller.
  if (ActionRequest != nullptr && (S->ResetRequested || (gSessions.empty() && gResetNeeded)))
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_RESET;
  Drop();
  Log("SendForm returns " + std::to_string(Status));
  return Status;
}

EFI_STATUS BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *ResultsDataSize, EFI_STRING ResultsData,
                           BOOLEAN RetrieveData, const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  if (ResultsDataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (gSessions.empty()) return EFI_NOT_FOUND;
  // Lets a driver work on the page's values in the middle of a callback: it reads and changes the
  // innermost session's Edit image, unsaved edits included, and leaves Saved alone.
  Session &S = *gSessions.back();
  const VarStore *Store = nullptr;
  // With neither GUID nor name the first store is taken; otherwise both must be given and match.
  for (const VarStore &V : S.Set->Stores) {
    if (VariableGuid == nullptr && VariableName == nullptr) {
      Store = &V;
      break;
    }
    if (VariableGuid != nullptr && VariableName != nullptr &&
        std::memcmp(&V.Guid, VariableGuid, sizeof(EFI_GUID)) == 0 && V.Name == VariableName) {
      Store = &V;
      break;
    }
  }
  if (Store == nullptr) return EFI_NOT_FOUND;
  StoreState &State = S.Stores[Store->Id];
  if (RetrieveData) {
    std::u16string Text = BlockText(State.Edit.data(), 0, State.Edit.size());
    // Sizes are in bytes and include the terminator: 10 characters need 22 bytes.
    UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
    Log("BrowserCallback retrieve " + Narrow(Store->Name));
    if (*ResultsDataSize < Needed || ResultsData == nullptr) {
      *ResultsDataSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(ResultsData, Text.c_str(), Needed);
    *ResultsDataSize = Needed;
    return EFI_SUCCESS;
  }
  if (ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text(ResultsData);
  Log("BrowserCallback set " + Narrow(Text));
  if (Text.compare(0, 5, u"GUID=") == 0 && !HeaderNamesStore(Text, Store->Guid, Store->Name)) return EFI_NOT_FOUND;
  auto Blocks = ReadConfigBlocks(Text);
  if (!Blocks) return EFI_INVALID_PARAMETER;
  // Every block is checked before the first is written, so a bad one leaves the edits untouched.
  for (const ConfigBlock &B : *Blocks)
    if (B.Offset + B.Bytes.size() > State.Edit.size()) return EFI_INVALID_PARAMETER;
  for (const ConfigBlock &B : *Blocks) std::memcpy(State.Edit.data() + B.Offset, B.Bytes.data(), B.Bytes.size());
  return EFI_SUCCESS;
}

// ---- Control protocol ----

EFI_STATUS AddHotKey(EFI_INPUT_KEY *KeyData, UINT32 Action, UINT16 DefaultId, CHAR16 *HelpString) {
  if (KeyData == nullptr) return EFI_INVALID_PARAMETER;
  Log("AddHotKey " + std::to_string(KeyData->ScanCode) + " " + std::to_string(Action));
  // The old entry goes first, matched by scan code alone, so registering again replaces a binding
  // and an Action of 0 removes it.
  gHotKeys.erase(std::remove_if(gHotKeys.begin(), gHotKeys.end(),
                                [&](const HotKey &K) { return K.Key.ScanCode == KeyData->ScanCode; }),
                 gHotKeys.end());
  if (Action == 0) return EFI_SUCCESS;  // no action: the key is dropped
  gHotKeys.push_back({*KeyData, Action, DefaultId, HelpString != nullptr ? std::u16string(HelpString) : u""});
  return EFI_SUCCESS;
}

BOOLEAN QueryResetNeeded() {
  Log(std::string("QueryResetNeeded ") + (gResetNeeded ? "yes" : "no"));
  return gResetNeeded ? TRUE : FALSE;
}

// Each Slot makes a function of its own, so the control table's entries count and log their calls
// separately.
template <unsigned Slot>
VOID Stub() {
  ++gStubCalls[Slot];
  Log("Control slot " + std::to_string(Slot));
}

EFI_FORM_BROWSER2_PROTOCOL gBrowser = {SendForm, BrowserCallback};
FORM_BROWSER_CONTROL_PROTOCOL gControl = {Stub<1>, Stub<2>, AddHotKey, Stub<4>,  Stub<5>,         Stub<6>,
                                          Stub<7>, Stub<8>, Stub<9>,   Stub<10>, QueryResetNeeded};

// Called at install and as the shutdown hook. This is what frees the sessions of a run that ended
// inside a page; gSessions is emptied first because it points into gOwnedSessions.
void ResetState() {
  gTrace.clear();
  gHotKeys.clear();
  gResetNeeded = false;
  gSessions.clear();
  gOwnedSessions.clear();
  std::fill(std::begin(gStubCalls), std::end(gStubCalls), 0);
}

}  // namespace

EFI_STATUS InstallFormBrowser() {
  // The hook is added once per process, however often the browser is installed.
  static bool Hooked = false;
  if (!Hooked) {
    host::AddShutdownHook(ResetState);
    Hooked = true;
  }
  ResetState();
  EFI_HANDLE Handle = nullptr;
  return Bs()->InstallMultipleProtocolInterfaces(&Handle, &gEfiFormBrowser2ProtocolGuid, &gBrowser,
                                                 &gFormBrowserControlProtocolGuid, &gControl, nullptr);
}

EFI_FORM_BROWSER2_PROTOCOL *FormBrowser() { return &gBrowser; }
FORM_BROWSER_CONTROL_PROTOCOL *BrowserControl() { return &gControl; }
const std::vector<std::string> &Trace() { return gTrace; }
void ClearTrace() { gTrace.clear(); }
UINTN ControlStubCalls(unsigned Slot) { return Slot < 12 ? gStubCalls[Slot] : 0; }
UINTN SessionDepth() { return gSessions.size(); }

}  // namespace host::forms

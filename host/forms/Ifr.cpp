// The strict IFR reader: every opcode is checked against its layout before a field is read, scopes must
// balance, and an opcode the browser cannot act on refuses the whole package rather than being skipped,
// so that a form is never shown with a question silently missing.
#include "host/forms/Ifr.h"

#include <cstring>

namespace host::forms {
namespace {

// Operands in a package follow one another without padding, so a field may sit at an odd address;
// copying through memcpy avoids an unaligned access. It does no bounds check: the caller must
// already have proved that sizeof(T) bytes at At lie inside the opcode. Values come out in the
// host's byte order.
template <typename T>
T Load(const UINT8 *At) {
  T Value;
  std::memcpy(&Value, At, sizeof Value);
  return Value;
}

// Decides whether an opcode belongs to a condition's or check's expression. Take collects whatever
// this accepts, and Evaluate must know how to compute it, so an addition here needs a matching
// case there and, if it carries operands, a length in MinimumLength.
bool IsExpressionOp(UINT8 Code) {
  switch (Code) {
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_EQ_ID_ID_OP:
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
    case EFI_IFR_AND_OP:
    case EFI_IFR_OR_OP:
    case EFI_IFR_NOT_OP:
    case EFI_IFR_EQUAL_OP:
      return true;
    default:
      return (Code >= op::NotEqual && Code <= op::Modulo) || Code == op::QuestionRef1 ||
             (Code >= op::Uint8 && Code <= op::False) || (Code >= op::Zero && Code <= op::Undefined);
  }
}

// The smallest length each opcode's layout needs; 0 for opcodes the browser does not know.
size_t MinimumLength(UINT8 Code) {
  switch (Code) {
    case EFI_IFR_FORM_OP:
      return 6;
    case EFI_IFR_SUBTITLE_OP:
      return 7;
    case EFI_IFR_TEXT_OP:
      return 8;
    case EFI_IFR_IMAGE_OP:
      return 4;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      return 14;
    case EFI_IFR_CHECKBOX_OP:
      return 14;
    case EFI_IFR_PASSWORD_OP:
      return 17;
    case EFI_IFR_ONE_OF_OPTION_OP:
      return 6;
    case EFI_IFR_SUPPRESS_IF_OP:
    case EFI_IFR_GRAY_OUT_IF_OP:
    case EFI_IFR_DISABLE_IF_OP:
    case EFI_IFR_LOCKED_OP:
    case EFI_IFR_END_OP:
    case EFI_IFR_MODAL_TAG_OP:
      return 2;
    case EFI_IFR_ACTION_OP:
      return 13;
    case EFI_IFR_RESET_BUTTON_OP:
      return 8;
    case EFI_IFR_FORM_SET_OP:
      return 23;
    case EFI_IFR_REF_OP:
      return 13;
    case EFI_IFR_NO_SUBMIT_IF_OP:
    case EFI_IFR_INCONSISTENT_IF_OP:
      return 4;
    case EFI_IFR_WARNING_IF_OP:
      return 5;
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      return 14;
    case EFI_IFR_STRING_OP:
      return 16;
    case EFI_IFR_REFRESH_OP:
      return 3;
    case EFI_IFR_REFRESH_ID_OP:
      return 18;
    case EFI_IFR_ORDERED_LIST_OP:
      return 15;
    case EFI_IFR_VARSTORE_OP:
      // The fixed fields end at byte 22, so 23 leaves room for at least the terminator of an empty
      // name; the EFI variable store's 27 follows from 26 in the same way.
      return 23;
    case EFI_IFR_VARSTORE_NAME_VALUE_OP:
      return 20;
    case EFI_IFR_VARSTORE_EFI_OP:
      return 27;
    case EFI_IFR_DEFAULTSTORE_OP:
      return 6;
    case EFI_IFR_DEFAULT_OP:
      return 5;
    case EFI_IFR_GUID_OP:
      return 18;
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_EQ_ID_ID_OP:
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
      return 6;
    case op::QuestionRef1:
      return 4;
    case op::Uint8:
      return 3;
    case op::Uint16:
      return 4;
    case op::Uint32:
      return 6;
    case op::Uint64:
      return 10;
    default:
      // Expression operators without operands consist of the header alone. The 0 for everything
      // else is what makes Run refuse the package.
      return IsExpressionOp(Code) ? 2 : 0;
  }
}

// A question carries an id, a store, an offset and flags at bytes 6 to 12, which TakeStatement
// reads for the opcodes accepted here. Their minimum lengths must therefore be at least 13.
bool IsQuestionOp(UINT8 Code) {
  switch (Code) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      return true;
    default:
      return false;
  }
}

bool IsStatementOp(UINT8 Code) {
  return IsQuestionOp(Code) || Code == EFI_IFR_SUBTITLE_OP || Code == EFI_IFR_TEXT_OP ||
         Code == EFI_IFR_RESET_BUTTON_OP;
}

// Tells the closing end opcode what to undo: Condition drops an active condition, FormSet and Form
// clear the current record. Check restricts what may follow, Statement supplies the owner of
// options, checks and defaults, and Option and Other just balance the scope.
enum class FrameKind { FormSet, Form, Statement, Condition, Check, Option, Other };

struct Frame {
  FrameKind Kind;
  Statement *Owner = nullptr;  // Statement frames
  // Lets an option keep just the conditions opened inside its question. If two were active when
  // the question opened and one more surrounds the option, the base is 2 and the option records
  // only the third.
  size_t ConditionBase = 0;    // active conditions when the frame opened
  Check *OpenCheck = nullptr;
};

// A single pass over the package with a stack of open scopes. Run checks an opcode's header and
// length, Take files it into the record that is currently open, and Frames, Active, Set,
// CurrentForm and Collecting carry the context from one opcode to the next. Records keep raw
// pointers into Bytes, and an instance is good for one Run, since nothing resets that state.
class Reader {
 public:
  Reader(const UINT8 *Bytes, size_t Size, std::vector<std::unique_ptr<FormSet>> *Out)
      : Bytes(Bytes), Size(Size), Out(Out) {}

  // Walks the opcodes from just after the package header. Length checks come before Take, so its
  // fixed-offset reads stay inside the opcode, and the first refusal stops the walk with the
  // offset of the opcode at fault.
  EFI_STATUS Run(size_t *Failed) {
    size_t At = sizeof(EFI_HII_PACKAGE_HEADER);
    while (At < Size) {
      // Both header bytes must be present before the length can be read; a single stray byte at
      // the end is refused.
      if (Size - At < 2) return Fail(At, Failed, EFI_VOLUME_CORRUPTED);
      const UINT8 *Op = Bytes + At;
      // The second byte packs the length in its low seven bits and the scope flag in the top one:
      // 0x8E is a 14-byte opcode that opens a scope. No opcode can thus exceed 127 bytes.
      size_t Length = Op[1] & 0x7F;
      bool Scope = (Op[1] & 0x80) != 0;
      // A length below 2 would not cover the header, and 0 would keep the loop at the same offset
      // forever.
      if (Length < 2 || Length > Size - At) return Fail(At, Failed, EFI_VOLUME_CORRUPTED);
      size_t Need = MinimumLength(Op[0]);
      if (Need == 0) return Fail(At, Failed, EFI_UNSUPPORTED);
      if (Length < Need) return Fail(At, Failed, EFI_VOLUME_CORRUPTED);
      EFI_STATUS Status = Take(Op, Length, Scope);
      if (EFI_ERROR(Status)) return Fail(At, Failed, Status);
      At += Length;
    }
    // A scope left open has no single opcode to blame, so the reported offset is the package size.
    if (!Frames.empty()) return Fail(Size, Failed, EFI_VOLUME_CORRUPTED);
    return EFI_SUCCESS;
  }

 private:
  static EFI_STATUS Fail(size_t At, size_t *Failed, EFI_STATUS Status) {
    if (Failed != nullptr) *Failed = At;
    return Status;
  }

  // Looks outward through options, conditions and other frames, so an option wrapped in a
  // suppress-if still finds its question. Returns null outside a statement.
  Statement *InnermostStatement() {
    for (auto It = Frames.rbegin(); It != Frames.rend(); ++It)
      if (It->Kind == FrameKind::Statement) return It->Owner;
    return nullptr;
  }
  // The pointer refers to an element of Frames and goes stale at the next push or pop; use it
  // before calling Push.
  const Frame *InnermostStatementFrame() {
    for (auto It = Frames.rbegin(); It != Frames.rend(); ++It)
      if (It->Kind == FrameKind::Statement) return &*It;
    return nullptr;
  }

  // An opcode without the scope bit has no matching end, so pushing a frame for it would unbalance
  // the stack. Callers for which a scope is mandatory test that before they get here.
  EFI_STATUS Push(bool Scope, Frame F) {
    if (Scope) Frames.push_back(F);
    return EFI_SUCCESS;
  }

  // The order of the tests matters: expression operands first, then the close of a pending
  // expression, then end and form-set opcodes, and finally those that need an open form set.
  // Length has already met the opcode's minimum.
  EFI_STATUS Take(const UINT8 *Op, size_t Length, bool Scope) {
    UINT8 Code = Op[0];
    // Operands of the expression that a condition or check has just opened.
    if (IsExpressionOp(Code)) {
      if (Collecting == nullptr) return EFI_VOLUME_CORRUPTED;  // an operand outside any condition
      if (Scope) return EFI_UNSUPPORTED;                       // expressions with scopes are not evaluated
      // The value list is variable: a count of 3 needs 6 + 2 * 3 = 12 bytes. Evaluate loops over
      // that count without a length to check against, so this test is what bounds its reads.
      if (Code == EFI_IFR_EQ_ID_VAL_LIST_OP && Length < 6 + 2 * (size_t)Load<UINT16>(Op + 4))
        return EFI_VOLUME_CORRUPTED;
      Collecting->Opcodes.push_back(Op);
      return EFI_SUCCESS;
    }
    // The first opcode after an expression ends it; inside a check only the end may follow.
    if (Collecting != nullptr && Collecting->Opcodes.empty()) return EFI_VOLUME_CORRUPTED;
    // Must be cleared before another opcode is filed: later operands would otherwise join a
    // finished expression, and the pointer could outlast the Checks element it refers to.
    Collecting = nullptr;
    if (!Frames.empty() && Frames.back().Kind == FrameKind::Check && Code != EFI_IFR_END_OP)
      return EFI_VOLUME_CORRUPTED;

    if (Code == EFI_IFR_END_OP) {
      if (Frames.empty()) return EFI_VOLUME_CORRUPTED;
      Frame Closed = Frames.back();
      Frames.pop_back();
      // Condition frames and Active entries are pushed together, and scopes close innermost first,
      // so the last active entry is the one this frame opened.
      if (Closed.Kind == FrameKind::Condition) Active.pop_back();
      if (Closed.Kind == FrameKind::FormSet) Set = nullptr;
      if (Closed.Kind == FrameKind::Form) CurrentForm = nullptr;
      return EFI_SUCCESS;
    }
    if (Code == EFI_IFR_FORM_SET_OP) {
      if (Set != nullptr) return EFI_VOLUME_CORRUPTED;
      auto New = std::make_unique<FormSet>();
      New->Opcode = Op;
      std::memcpy(&New->Guid, Op + 2, sizeof(EFI_GUID));
      New->Title = Load<UINT16>(Op + 18);
      New->Help = Load<UINT16>(Op + 20);
      size_t Classes = Op[22] & 0x3;
      // The low two bits of byte 22 count the class GUIDs, 16 bytes apiece, that follow. Two
      // classes need 23 + 32 = 55 bytes.
      if (Length < 23 + 16 * Classes) return EFI_VOLUME_CORRUPTED;
      for (size_t I = 0; I < Classes; ++I) {
        EFI_GUID Class;
        std::memcpy(&Class, Op + 23 + 16 * I, sizeof Class);
        New->Classes.push_back(Class);
      }
      New->OutOfForm.push_back(Op);
      Set = New.get();
      // Ownership moves to the output while Set keeps the raw pointer; the object stays on the
      // heap, so the pointer holds when the vector grows. A failure after this point leaves a
      // partial set, which ReadFormsPackage discards.
      Out->push_back(std::move(New));
      if (!Scope) return EFI_VOLUME_CORRUPTED;
      return Push(Scope, {FrameKind::FormSet});
    }
    if (Set == nullptr) return EFI_VOLUME_CORRUPTED;  // everything else lives inside a form set

    switch (Code) {
      case EFI_IFR_VARSTORE_NAME_VALUE_OP:
        return EFI_UNSUPPORTED;  // the browser keeps buffer and variable stores only
      case EFI_IFR_VARSTORE_OP:
      case EFI_IFR_VARSTORE_EFI_OP: {
        // Stores belong to the form-set level. They must also precede the questions using them,
        // because TakeStatement looks the store up at once.
        if (CurrentForm != nullptr) return EFI_VOLUME_CORRUPTED;
        VarStore Store{};
        size_t NameAt = 0;
        if (Code == EFI_IFR_VARSTORE_OP) {
          Store.Kind = StoreKind::Buffer;
          std::memcpy(&Store.Guid, Op + 2, sizeof(EFI_GUID));
          Store.Id = Load<UINT16>(Op + 18);
          Store.Size = Load<UINT16>(Op + 20);
          NameAt = 22;
        } else {
          Store.Kind = StoreKind::Efi;
          Store.Id = Load<UINT16>(Op + 2);
          std::memcpy(&Store.Guid, Op + 4, sizeof(EFI_GUID));
          Store.Attributes = Load<UINT32>(Op + 20);
          Store.Size = Load<UINT16>(Op + 24);
          NameAt = 26;
        }
        // Searches for the terminator within the opcode, so an unterminated name cannot run on
        // into the next one. The bytes before it are then widened one by one to 16-bit characters.
        size_t End = NameAt;
        while (End < Length && Op[End] != 0) ++End;
        if (End == Length) return EFI_VOLUME_CORRUPTED;  // the name is not terminated inside the opcode
        for (size_t I = NameAt; I < End; ++I) Store.Name.push_back(Op[I]);
        // Id 0 is reserved for questions without a store, and a duplicate would make FindStore
        // ambiguous.
        if (Store.Id == 0 || Set->FindStore(Store.Id) != nullptr) return EFI_VOLUME_CORRUPTED;
        Set->Stores.push_back(Store);
        return Push(Scope, {FrameKind::Other});
      }
      case EFI_IFR_DEFAULTSTORE_OP:
        Set->DefaultStores.push_back(Load<UINT16>(Op + 4));
        return Push(Scope, {FrameKind::Other});
      case EFI_IFR_FORM_OP: {
        if (CurrentForm != nullptr) return EFI_VOLUME_CORRUPTED;
        auto New = std::make_unique<Form>();
        New->Id = Load<UINT16>(Op + 2);
        New->Title = Load<UINT16>(Op + 4);
        // Copies the conditions open around the form. Active is not reset inside it, so the form's
        // statements inherit these same conditions in their own lists.
        New->Conditions = Active;
        if (New->Id == 0 || Set->FindForm(New->Id) != nullptr) return EFI_VOLUME_CORRUPTED;
        CurrentForm = New.get();
        Set->Forms.push_back(std::move(New));
        if (!Scope) return EFI_VOLUME_CORRUPTED;
        return Push(Scope, {FrameKind::Form, nullptr, Active.size()});
      }
      case EFI_IFR_SUPPRESS_IF_OP:
      case EFI_IFR_GRAY_OUT_IF_OP:
      case EFI_IFR_DISABLE_IF_OP: {
        if (!Scope) return EFI_VOLUME_CORRUPTED;
        // Allocated separately so that its address survives growth of Expressions: Active and the
        // copies of it in forms, statements and options hold raw pointers to it. The operands
        // arrive after this opcode and are filled in through Collecting.
        Set->Expressions.push_back(std::make_unique<Expression>());
        Collecting = Set->Expressions.back().get();
        ConditionKind Kind = Code == EFI_IFR_SUPPRESS_IF_OP   ? ConditionKind::Suppress
                             : Code == EFI_IFR_GRAY_OUT_IF_OP ? ConditionKind::GrayOut
                                                              : ConditionKind::Disable;
        Active.push_back({Kind, Collecting});
        return Push(Scope, {FrameKind::Condition});
      }
      case EFI_IFR_INCONSISTENT_IF_OP:
      case EFI_IFR_NO_SUBMIT_IF_OP:
      case EFI_IFR_WARNING_IF_OP: {
        Statement *Owner = InnermostStatement();
        // A check must sit directly in its statement's scope; one inside an option or a nested
        // condition is refused, even though a statement encloses it.
        if (!Scope || Owner == nullptr || Frames.back().Kind != FrameKind::Statement) return EFI_VOLUME_CORRUPTED;
        Check C{};
        C.Kind = Code == EFI_IFR_INCONSISTENT_IF_OP ? CheckKind::Inconsistent
                 : Code == EFI_IFR_NO_SUBMIT_IF_OP  ? CheckKind::NoSubmit
                                                    : CheckKind::Warning;
        C.Opcode = Op;
        C.Text = Load<UINT16>(Op + 2);
        // Byte 4 is read for warning-if alone because the other two checks may be just 4 bytes
        // long.
        C.Timeout = Code == EFI_IFR_WARNING_IF_OP ? Op[4] : 0;
        Owner->Checks.push_back(C);
        // Points into the owner's vector, which is sound because a check's frame admits only
        // expression opcodes and its end, and that end clears Collecting before another check can
        // be appended.
        Collecting = &Owner->Checks.back().Expr;
        return Push(Scope, {FrameKind::Check});
      }
      case EFI_IFR_ONE_OF_OPTION_OP: {
        Statement *Owner = InnermostStatement();
        if (Owner == nullptr || (Owner->Code != EFI_IFR_ONE_OF_OP && Owner->Code != EFI_IFR_ORDERED_LIST_OP))
          return EFI_VOLUME_CORRUPTED;
        Option O{};
        O.Opcode = Op;
        O.Text = Load<UINT16>(Op + 2);
        O.Flags = Op[4];
        O.Type = Op[5];
        size_t Width = TypeWidth(O.Type);
        // Types without a fixed width, buffers among them, give 0 and are refused. The value was
        // zeroed above, so a narrow one leaves no stray high bytes: an 8-bit option of 5 also
        // reads as 5 through the 64-bit member on a little-endian host.
        if (Width == 0 || Length < 6 + Width) return EFI_VOLUME_CORRUPTED;
        std::memcpy(&O.Value, Op + 6, Width);
        const Frame *F = InnermostStatementFrame();
        // Conditions outside the question are already in the question's own list; the option takes
        // those from the base onwards.
        O.Conditions.assign(Active.begin() + (long)F->ConditionBase, Active.end());
        Owner->Options.push_back(O);
        // An ordered list's opcode gives a container count but no element type, so the first
        // option settles both: 16-bit options and 4 containers make a store width of 2 * 4 = 8
        // bytes. A list without options keeps width 0.
        if (Owner->Code == EFI_IFR_ORDERED_LIST_OP && Owner->Options.size() == 1) {
          Owner->Width = (UINT16)(Width * Owner->MaxContainers);
          Owner->Flags = O.Type;  // the element type
        }
        return Push(Scope, {FrameKind::Option});
      }
      case EFI_IFR_DEFAULT_OP: {
        Statement *Owner = InnermostStatement();
        if (Owner == nullptr || !Owner->IsQuestion) return EFI_VOLUME_CORRUPTED;
        // Without a scope the default is complete in this opcode, so no frame is pushed and no end
        // is expected.
        if (Scope) return EFI_UNSUPPORTED;  // defaults computed by an expression
        DefaultValue D{};
        D.DefaultId = Load<UINT16>(Op + 2);
        D.Type = Op[4];
        size_t Width = TypeWidth(D.Type);
        if (Width == 0 || Length < 5 + Width) return EFI_VOLUME_CORRUPTED;
        std::memcpy(&D.Value, Op + 5, Width);
        Owner->Defaults.push_back(D);
        return EFI_SUCCESS;
      }
      case EFI_IFR_REFRESH_OP:
      case EFI_IFR_REFRESH_ID_OP: {
        Statement *Owner = InnermostStatement();
        if (Owner == nullptr) return EFI_VOLUME_CORRUPTED;
        Owner->HasRefresh = true;
        return Push(Scope, {FrameKind::Other});
      }
      case EFI_IFR_MODAL_TAG_OP:
        if (CurrentForm == nullptr) return EFI_VOLUME_CORRUPTED;
        CurrentForm->Modal = true;
        return Push(Scope, {FrameKind::Other});
      case EFI_IFR_GUID_OP:
      case EFI_IFR_LOCKED_OP:
      case EFI_IFR_IMAGE_OP:
        // Extensions (labels, banners, class) and decorations; the display engine reads what it wants.
        if (CurrentForm == nullptr && Code == EFI_IFR_GUID_OP) Set->OutOfForm.push_back(Op);
        // A GUID opcode standing between statements becomes a record of its own, so its place in
        // the form's order is kept. It is not a question and has no prompt. One inside a
        // statement's scope gets no record.
        if (CurrentForm != nullptr && Code == EFI_IFR_GUID_OP && InnermostStatement() == nullptr) {
          auto S = std::make_unique<Statement>();
          S->Opcode = Op;
          S->Code = Code;
          S->Conditions = Active;
          CurrentForm->Statements.push_back(S.get());
          CurrentForm->All.push_back(S.get());
          Set->Statements.push_back(std::move(S));
        }
        return Push(Scope, {FrameKind::Other});
      default:
        break;
    }
    // Reached when an opcode has a length in MinimumLength but no case above; it is refused rather
    // than dropped, so both places must be extended together.
    if (!IsStatementOp(Code)) return EFI_UNSUPPORTED;
    if (CurrentForm == nullptr) return EFI_VOLUME_CORRUPTED;
    return TakeStatement(Op, Length, Scope);
  }

  // Builds the record in three steps: common header, opcode-specific fields, then linking under
  // the enclosing statement or the form. The set owns the record, and the form and parent lists
  // hold raw pointers to it.
  EFI_STATUS TakeStatement(const UINT8 *Op, size_t Length, bool Scope) {
    UINT8 Code = Op[0];
    auto S = std::make_unique<Statement>();
    S->Opcode = Op;
    S->Code = Code;
    S->Prompt = Load<UINT16>(Op + 2);
    S->Help = Load<UINT16>(Op + 4);
    S->Conditions = Active;
    S->IsQuestion = IsQuestionOp(Code);
    if (S->IsQuestion) {
      S->QuestionId = Load<UINT16>(Op + 6);
      S->VarStoreId = Load<UINT16>(Op + 8);
      S->VarOffset = Load<UINT16>(Op + 10);
      S->QuestionFlags = Op[12];
      // Question ids are unique across the form set, not just the form, since FindQuestion
      // searches the whole set. Id 0 is refused.
      if (S->QuestionId == 0 || Set->FindQuestion(S->QuestionId) != nullptr) return EFI_VOLUME_CORRUPTED;
      if (S->VarStoreId != 0 && Set->FindStore(S->VarStoreId) == nullptr) return EFI_VOLUME_CORRUPTED;
    }
    switch (Code) {
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP: {
        S->Flags = Op[13];
        UINT8 SizeIndex = S->Flags & EFI_IFR_NUMERIC_SIZE;
        // The size bits give a power of two: 0, 1, 2 and 3 mean 1, 2, 4 and 8 bytes. With 2-byte
        // values the three limits end at 14 + 3 * 2 = 20, the least length accepted.
        size_t Width = (size_t)1 << SizeIndex;
        if (Length < 14 + 3 * Width) return EFI_VOLUME_CORRUPTED;
        auto Read = [&](size_t At) {
          // Starting from zero extends short values without a sign: a one-byte 0xFF becomes 255,
          // not -1.
          UINT64 V = 0;
          std::memcpy(&V, Op + At, Width);
          return V;
        };
        S->Minimum = Read(14);
        S->Maximum = Read(14 + Width);
        S->Step = Read(14 + 2 * Width);
        S->Width = (UINT16)Width;
        // The numeric type codes for 8, 16, 32 and 64 bits are 0 to 3, the same as the size bits,
        // so no mapping is needed.
        S->ValueType = SizeIndex;
        break;
      }
      case EFI_IFR_CHECKBOX_OP:
        S->Flags = Op[13];
        S->Width = 1;
        S->ValueType = EFI_IFR_TYPE_BOOLEAN;
        break;
      case EFI_IFR_PASSWORD_OP:
        S->MinSize = Load<UINT16>(Op + 13);
        S->MaxSize = Load<UINT16>(Op + 15);
        S->Width = (UINT16)(S->MaxSize * 2);
        S->ValueType = EFI_IFR_TYPE_STRING;
        break;
      case EFI_IFR_STRING_OP:
        S->MinSize = Op[13];
        S->MaxSize = Op[14];
        S->Flags = Op[15];
        // Sizes count 16-bit characters while Width counts bytes: a maximum of 20 characters takes
        // 40 bytes.
        S->Width = (UINT16)(S->MaxSize * 2);
        S->ValueType = EFI_IFR_TYPE_STRING;
        break;
      case EFI_IFR_ORDERED_LIST_OP:
        // Width stays 0 until the first option arrives in Take and reveals the element size.
        S->MaxContainers = Op[13];
        S->ValueType = EFI_IFR_TYPE_BUFFER;
        break;
      case EFI_IFR_DATE_OP:
        S->Flags = Op[13];
        S->Width = 4;
        S->ValueType = EFI_IFR_TYPE_DATE;
        break;
      case EFI_IFR_TIME_OP:
        S->Flags = Op[13];
        S->Width = 3;
        S->ValueType = EFI_IFR_TYPE_TIME;
        break;
      case EFI_IFR_REF_OP:
        // References come in several lengths, and each longer layout adds a field to the shorter
        // one: form at 15 bytes, question at 17, form set at 33. Fields that are absent keep their
        // zero defaults.
        if (Length >= 15) S->RefFormId = Load<UINT16>(Op + 13);
        if (Length >= 17) S->RefQuestionId = Load<UINT16>(Op + 15);
        if (Length >= 33) {
          std::memcpy(&S->RefFormSet, Op + 17, sizeof(EFI_GUID));
          S->RefHasFormSet = true;
        }
        break;
      case EFI_IFR_RESET_BUTTON_OP:
        S->DefaultStore = Load<UINT16>(Op + 6);
        break;
      default:
        break;
    }
    Statement *Raw = S.get();
    if (Frame *Up = InnermostStatementFramePtr(); Up != nullptr) {
      // Statements inside a statement's scope (under a subtitle, say) are shown nested under it.
      Raw->Parent = Up->Owner;
      Up->Owner->Children.push_back(Raw);
    } else {
      CurrentForm->Statements.push_back(Raw);
    }
    // Nested statements are listed here too, in package order, whereas the form's Statements list
    // holds just the top level.
    CurrentForm->All.push_back(Raw);
    Set->Statements.push_back(std::move(S));
    // The frame makes this statement the owner of what its scope contains, and Active.size() marks
    // where conditions inside that scope begin.
    return Push(Scope, {FrameKind::Statement, Raw, Active.size()});
  }

  // Finds the parent for nesting and stops at the form's frame, where a null result means the
  // statement is top level.
  Frame *InnermostStatementFramePtr() {
    for (auto It = Frames.rbegin(); It != Frames.rend(); ++It) {
      if (It->Kind == FrameKind::Statement) return &*It;
      if (It->Kind == FrameKind::Form) return nullptr;
    }
    return nullptr;
  }

  const UINT8 *Bytes;
  size_t Size;
  std::vector<std::unique_ptr<FormSet>> *Out;
  std::vector<Frame> Frames;
  // Conditions whose scope is open, outermost first; copied into records as they are created.
  std::vector<Condition> Active;
  FormSet *Set = nullptr;
  Form *CurrentForm = nullptr;
  // The expression now receiving operands, or null when an operand would be out of place.
  Expression *Collecting = nullptr;
};

}  // namespace

// Returns null when no form matches. The pointer stays valid while the form set lives, as the
// forms are individually allocated.
Form *FormSet::FindForm(EFI_FORM_ID Id) const {
  for (const auto &F : Forms)
    if (F->Id == Id) return F.get();
  return nullptr;
}

// The IsQuestion test matters because subtitles, texts and GUID records carry question id 0 and
// would otherwise match a search for 0.
Statement *FormSet::FindQuestion(EFI_QUESTION_ID Id) const {
  for (const auto &S : Statements)
    if (S->IsQuestion && S->QuestionId == Id) return S.get();
  return nullptr;
}

// The stores lie directly in a vector, so the returned pointer is invalidated when another store
// is added.
const VarStore *FormSet::FindStore(EFI_VARSTORE_ID Id) const {
  for (const VarStore &S : Stores)
    if (S.Id == Id) return &S;
  return nullptr;
}

// Callers treat 0 as a refusal. A string counts as 2 bytes because the value is a string id, not
// the text.
UINT16 TypeWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_STRING:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
    case EFI_IFR_TYPE_DATE:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    case EFI_IFR_TYPE_TIME:
      return 3;
    case EFI_IFR_TYPE_REF:
      return sizeof(EFI_HII_REF);
    default:
      return 0;
  }
}

// Appends to Out and leaves its existing entries in place. Bad arguments and a bad package header
// return without writing *Failed, so a caller should not read an offset from it in those cases.
EFI_STATUS ReadFormsPackage(const UINT8 *Package, size_t Size, std::vector<std::unique_ptr<FormSet>> *Out,
                            size_t *Failed) {
  if (Package == nullptr || Out == nullptr || Size < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
  UINT32 Header = Load<UINT32>(Package);
  // The header word holds the length in its low 24 bits and the package type in the top 8. The
  // length must equal Size exactly, so trailing bytes are refused as well.
  if ((Header & 0xFFFFFF) != Size || (Header >> 24) != EFI_HII_PACKAGE_FORMS) return EFI_VOLUME_CORRUPTED;
  std::vector<std::unique_ptr<FormSet>> Sets;
  // Reading into a local list keeps Out untouched when a later opcode is refused. Moving the
  // owners afterwards does not move the records, so the pointers between them remain valid.
  EFI_STATUS Status = Reader(Package, Size, &Sets).Run(Failed);
  if (EFI_ERROR(Status)) return Status;
  for (auto &S : Sets) Out->push_back(std::move(S));
  return EFI_SUCCESS;
}

bool IsTrue(const ExprValue &Value) { return Value.Kind != ExprValue::Undefined && Value.Value != 0; }

// A stack machine over the postfix opcodes: operands push, operators replace their inputs with one
// result. For question 5 equal to 3, QuestionRef1, Uint8 3 and Equal push the question's value,
// push 3, and leave one Boolean. It relies on the length checks the reader made and does none
// itself.
ExprValue Evaluate(const Expression &Expr, const QuestionLookup &QuestionValue) {
  std::vector<ExprValue> Stack;
  auto Number = [](UINT64 N) { return ExprValue{ExprValue::Number, N}; };
  auto Boolean = [](bool B) { return ExprValue{ExprValue::Boolean, B ? 1u : 0u}; };
  auto Question = [&](EFI_QUESTION_ID Id) {
    std::optional<UINT64> V = QuestionValue(Id);
    // An unknown question becomes Undefined rather than 0, so it cannot accidentally equal a real
    // value.
    return V ? Number(*V) : ExprValue{};
  };
  for (const UINT8 *Op : Expr.Opcodes) {
    UINT8 Code = Op[0];
    if (Code == EFI_IFR_NOT_OP || Code == op::BitwiseNot) {
      if (Stack.empty()) return {};
      ExprValue A = Stack.back();
      // Undefined stays Undefined under negation; otherwise "not" of an unknown question would
      // switch a condition on.
      if (A.Kind == ExprValue::Undefined) continue;
      Stack.back() = Code == EFI_IFR_NOT_OP ? Boolean(A.Value == 0) : Number(~A.Value);
      continue;
    }
    bool Binary = Code == EFI_IFR_AND_OP || Code == EFI_IFR_OR_OP || Code == EFI_IFR_EQUAL_OP ||
                  (Code >= op::NotEqual && Code <= op::Modulo && Code != op::BitwiseNot);
    if (Binary) {
      if (Stack.size() < 2) return {};
      // The right operand was pushed last and comes off first: 7, 2, Subtract gives 7 - 2 = 5.
      ExprValue B = Stack.back();
      Stack.pop_back();
      ExprValue A = Stack.back();
      ExprValue R{};
      // Undefined on either side makes the result Undefined, even for an "or" whose other side is
      // true. IsTrue then takes it as false.
      if (A.Kind != ExprValue::Undefined && B.Kind != ExprValue::Undefined) {
        UINT64 X = A.Value, Y = B.Value;
        switch (Code) {
          case EFI_IFR_AND_OP:
            R = Boolean(X != 0 && Y != 0);
            break;
          case EFI_IFR_OR_OP:
            R = Boolean(X != 0 || Y != 0);
            break;
          case EFI_IFR_EQUAL_OP:
            R = Boolean(X == Y);
            break;
          case op::NotEqual:
            R = Boolean(X != Y);
            break;
          case op::GreaterThan:
            R = Boolean(X > Y);
            break;
          case op::GreaterEqual:
            R = Boolean(X >= Y);
            break;
          case op::LessThan:
            R = Boolean(X < Y);
            break;
          case op::LessEqual:
            R = Boolean(X <= Y);
            break;
          case op::BitwiseAnd:
            R = Number(X & Y);
            break;
          case op::BitwiseOr:
            R = Number(X | Y);
            break;
          case op::ShiftLeft:
            // Shifting a 64-bit value by 64 or more is undefined behaviour in C++, so such counts
            // yield 0 explicitly.
            R = Number(Y >= 64 ? 0 : X << Y);
            break;
          case op::ShiftRight:
            R = Number(Y >= 64 ? 0 : X >> Y);
            break;
          case op::Add:
            R = Number(X + Y);
            break;
          case op::Subtract:
            // Arithmetic is unsigned and 64 bits wide: 0 - 1 wraps to the largest value, and the
            // comparisons above are unsigned too.
            R = Number(X - Y);
            break;
          case op::Multiply:
            R = Number(X * Y);
            break;
          case op::Divide:
            // Division by zero gives Undefined instead of trapping; modulo does the same.
            R = Y == 0 ? ExprValue{} : Number(X / Y);
            break;
          case op::Modulo:
            R = Y == 0 ? ExprValue{} : Number(X % Y);
            break;
        }
      }
      // The right operand was popped and the left one is overwritten here, so the stack shrinks by
      // one.
      Stack.back() = R;
      continue;
    }
    switch (Code) {
      case EFI_IFR_EQ_ID_VAL_OP: {
        ExprValue Q = Question(Load<UINT16>(Op + 2));
        Stack.push_back(Q.Kind == ExprValue::Undefined ? Q : Boolean(Q.Value == Load<UINT16>(Op + 4)));
        break;
      }
      case EFI_IFR_EQ_ID_ID_OP: {
        ExprValue A = Question(Load<UINT16>(Op + 2)), B = Question(Load<UINT16>(Op + 4));
        Stack.push_back(A.Kind == ExprValue::Undefined || B.Kind == ExprValue::Undefined ? ExprValue{}
                                                                                         : Boolean(A.Value == B.Value));
        break;
      }
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        ExprValue Q = Question(Load<UINT16>(Op + 2));
        if (Q.Kind == ExprValue::Undefined) {
          Stack.push_back(Q);
          break;
        }
        bool Found = false;
        for (UINT16 I = 0; I < Load<UINT16>(Op + 4); ++I) Found |= Q.Value == Load<UINT16>(Op + 6 + 2 * I);
        Stack.push_back(Boolean(Found));
        break;
      }
      case op::QuestionRef1:
        Stack.push_back(Question(Load<UINT16>(Op + 2)));
        break;
      case op::Uint8:
        Stack.push_back(Number(Op[2]));
        break;
      case op::Uint16:
        Stack.push_back(Number(Load<UINT16>(Op + 2)));
        break;
      case op::Uint32:
        Stack.push_back(Number(Load<UINT32>(Op + 2)));
        break;
      case op::Uint64:
        Stack.push_back(Number(Load<UINT64>(Op + 2)));
        break;
      case op::True:
        Stack.push_back(Boolean(true));
        break;
      case op::False:
        Stack.push_back(Boolean(false));
        break;
      case op::Zero:
        Stack.push_back(Number(0));
        break;
      case op::One:
        Stack.push_back(Number(1));
        break;
      case op::Ones:
        // Sets 64 bits, so it does not equal a narrower question holding its own maximum, such as
        // 0xFF in one byte.
        Stack.push_back(Number(~0ull));
        break;
      // The opcode for an undefined value arrives here and pushes one, keeping the operand count
      // right for the operators after it.
      default:
        Stack.push_back({});
        break;
    }
  }
  // A well-formed expression leaves exactly one value; an empty stack or a leftover operand gives
  // Undefined.
  return Stack.size() == 1 ? Stack.back() : ExprValue{};
}

}  // namespace host::forms

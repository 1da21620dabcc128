// The form browser's view of a forms package: a strict IFR reader that turns the opcodes of one form set
// into form, question, option, condition and check records, and the expression evaluator of its
// conditions. Records point into the package bytes they were read from; keep those bytes alive and
// unchanged while the records are used.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Protocol/FormBrowser.h"
#include "uefi/Uefi.h"

namespace host::forms {

// Opcodes the reader knows beyond those of uefi/Protocol/FormBrowser.h.
namespace op {
inline constexpr UINT8 NotEqual = 0x30, GreaterThan = 0x31, GreaterEqual = 0x32, LessThan = 0x33, LessEqual = 0x34;
inline constexpr UINT8 BitwiseAnd = 0x35, BitwiseOr = 0x36, BitwiseNot = 0x37, ShiftLeft = 0x38, ShiftRight = 0x39;
inline constexpr UINT8 Add = 0x3A, Subtract = 0x3B, Multiply = 0x3C, Divide = 0x3D, Modulo = 0x3E;
inline constexpr UINT8 QuestionRef1 = 0x40, Uint8 = 0x42, Uint16 = 0x43, Uint32 = 0x44, Uint64 = 0x45;
inline constexpr UINT8 True = 0x46, False = 0x47, Zero = 0x52, One = 0x53, Ones = 0x54, Undefined = 0x55;
}  // namespace op

// Checkbox flags.
inline constexpr UINT8 kCheckboxDefault = 0x01;
inline constexpr UINT8 kCheckboxDefaultMfg = 0x02;

enum class ConditionKind { Suppress, GrayOut, Disable };
enum class CheckKind { Inconsistent, NoSubmit, Warning };

// An expression: its opcodes in postfix order.
struct Expression {
  std::vector<const UINT8 *> Opcodes;
};

struct Condition {
  ConditionKind Kind;
  const Expression *Expr;
};

struct Check {
  CheckKind Kind;
  const UINT8 *Opcode;  // the inconsistent-if, no-submit-if or warning-if itself
  EFI_STRING_ID Text;
  UINT8 Timeout;  // warning-if only
  Expression Expr;
};

struct DefaultValue {
  UINT16 DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};

struct Option {
  const UINT8 *Opcode;
  EFI_STRING_ID Text;
  UINT8 Flags;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
  std::vector<Condition> Conditions;
};

struct Statement {
  const UINT8 *Opcode;
  UINT8 Code;
  EFI_STRING_ID Prompt = 0, Help = 0;
  bool IsQuestion = false;
  EFI_QUESTION_ID QuestionId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  UINT16 VarOffset = 0;  // or the name string id of a name/value store
  UINT8 QuestionFlags = 0;
  UINT8 Flags = 0;   // the opcode's own flags byte (numeric size, checkbox defaults, ...)
  UINT16 Width = 0;  // bytes of the value in its store
  UINT8 ValueType = EFI_IFR_TYPE_UNDEFINED;
  UINT64 Minimum = 0, Maximum = 0, Step = 0;  // numeric and one-of
  UINT16 MinSize = 0, MaxSize = 0;            // string and password (characters)
  UINT8 MaxContainers = 0;                    // ordered list
  EFI_FORM_ID RefFormId = 0;                  // reference
  EFI_GUID RefFormSet{};                      // reference to another form set (zero: this one)
  bool RefHasFormSet = false;
  EFI_QUESTION_ID RefQuestionId = 0;
  UINT16 DefaultStore = 0;  // reset button
  std::vector<Option> Options;
  std::vector<Condition> Conditions;  // enclosing suppress-if, gray-out-if and disable-if, outermost first
  std::vector<Check> Checks;
  std::vector<DefaultValue> Defaults;
  std::vector<Statement *> Children;  // statements inside this one's scope (shown nested)
  Statement *Parent = nullptr;
  bool HasRefresh = false;
};

struct Form {
  EFI_FORM_ID Id;
  EFI_STRING_ID Title;
  bool Modal = false;
  std::vector<Statement *> Statements;  // top level, in order
  std::vector<Statement *> All;         // every statement of the form, nested ones included, in order
  std::vector<Condition> Conditions;    // a suppress-if around the whole form
};

enum class StoreKind { Buffer, Efi };

struct VarStore {
  EFI_VARSTORE_ID Id;
  StoreKind Kind;
  EFI_GUID Guid;
  std::u16string Name;
  UINT16 Size = 0;
  UINT32 Attributes = 0;  // EFI variable stores
};

struct FormSet {
  const UINT8 *Opcode = nullptr;
  EFI_GUID Guid{};
  EFI_STRING_ID Title = 0, Help = 0;
  std::vector<EFI_GUID> Classes;
  std::vector<VarStore> Stores;
  std::vector<UINT16> DefaultStores;
  std::vector<std::unique_ptr<Form>> Forms;
  std::vector<std::unique_ptr<Statement>> Statements;  // owner of every statement
  std::vector<std::unique_ptr<Expression>> Expressions;
  std::vector<const UINT8 *> OutOfForm;  // the form-set opcode and other form-set level statements

  Form *FindForm(EFI_FORM_ID Id) const;
  Statement *FindQuestion(EFI_QUESTION_ID Id) const;
  const VarStore *FindStore(EFI_VARSTORE_ID Id) const;
};

// Reads every form set of one forms package (header included, Size bytes). EFI_VOLUME_CORRUPTED for
// lengths past the end, an opcode shorter than its layout, a scope that never closes or an end without
// a scope; EFI_UNSUPPORTED for an opcode the browser does not know. *Failed (may be null) receives the
// offset of the opcode that was refused.
EFI_STATUS ReadFormsPackage(const UINT8 *Package, size_t Size, std::vector<std::unique_ptr<FormSet>> *Out,
                            size_t *Failed = nullptr);

// A value as expressions see it.
struct ExprValue {
  enum { Undefined, Number, Boolean } Kind = Undefined;
  UINT64 Value = 0;
};

// Evaluates an expression; QuestionValue gives the current value of a question (nullopt: unknown).
// A malformed expression (stack underflow, a leftover operand) is Undefined, which conditions treat as
// false.
using QuestionLookup = std::function<std::optional<UINT64>(EFI_QUESTION_ID)>;
ExprValue Evaluate(const Expression &Expr, const QuestionLookup &QuestionValue);
bool IsTrue(const ExprValue &Value);

// Bytes of an IFR value type (0 for buffers and unknown types).
UINT16 TypeWidth(UINT8 Type);

}  // namespace host::forms

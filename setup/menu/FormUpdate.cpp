// Form update helpers: opcode builders, the label splice, form-set lookups, tokens and small utilities.
#include "FormUpdate.h"

#include "../../library/devicepath/DevicePath.h"
#include "../../library/hii/HiiHelpers.h"
#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../network/common/FormatNumbers.h"
#include "../../uefi/Protocol/DriverBinding.h"
#include "../../uefi/Protocol/Pcd.h"

namespace {

// Builds and edits the binary opcodes of UEFI forms. The builders fill a zeroed structure and go
// through AppendOpcodeWithScope, which writes the two header bytes and appends to a stream.
// ReplaceFormRange exports a package list, lets SpliceForms and FormTracker swap what lies between
// two labels of one form, and hands the new list to the HII database. CollectFormSets walks the
// same kind of export, and FindClassFormSet searches what it gathers. The remaining helpers look
// up settings tokens, display names and device paths. Returned buffers come from the pool and are
// the caller's to release.
constexpr UINTN kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);  // GUID and length
constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);

// Indexed by the option's value type, 0 to 7. Any other type gives 0, which AddOneOfOptionOpcode
// takes as a refusal.
UINT8 ValueSizeOfType(UINT8 Type) {
  static const UINT8 Sizes[] = {1, 2, 4, 8, 1, 3, 4, 2};
  return Type < ARRAY_SIZE(Sizes) ? Sizes[Type] : 0;
}

EFI_HII_DATABASE_PROTOCOL *Database() {
  return static_cast<EFI_HII_DATABASE_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid));
}

// The header packs a 24-bit length and, in its top byte, the package type. That is why the type is
// read at offset 3 elsewhere.
UINT32 PackageLengthAt(const UINT8 *At) { return GetUnaligned32(At) & 0xFFFFFF; }

VOID SetPackageLength(UINT8 *At, UINT32 Length) {
  // Keeps the type byte and replaces the low 24 bits.
  PutUnaligned32(At, (GetUnaligned32(At) & 0xFF000000u) | (Length & 0xFFFFFF));
}

// The whole package list in a new pool buffer (*Size bytes), with Spare more bytes allocated behind it.
EFI_STATUS ExportList(EFI_HII_HANDLE HiiHandle, UINTN Spare, UINT8 **List, UINTN *Size) {
  *List = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) return EFI_NOT_FOUND;
  UINTN Needed = 0;
  // Asks for the size with an empty buffer, so "too small" is the expected answer; a plain success
  // would mean that there is nothing to export.
  EFI_STATUS Status = Db->ExportPackageLists(Db, HiiHandle, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  auto *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Needed + Spare));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Db->ExportPackageLists(Db, HiiHandle, &Needed, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Buffer));
  if (EFI_ERROR(Status)) {
    PoolRelease(Buffer);
    return Status;
  }
  // The list's own length is what the packages are walked against; it must lie within the export.
  if (Needed < kListHeaderSize || GetUnaligned32(Buffer + 16) > Needed ||
      GetUnaligned32(Buffer + 16) < kListHeaderSize) {
    // Offset 16 is the length field behind the list's GUID. Releasing here leaves *List null, as
    // it was set at the start.
    PoolRelease(Buffer);
    return EFI_INVALID_PARAMETER;
  }
  *List = Buffer;
  *Size = GetUnaligned32(Buffer + 16);
  return EFI_SUCCESS;
}

// Walks the packages of a list: calls Visit(package, length) for each until the end package. False when a
// package length runs past the list.
template <typename Fn>
bool ForEachPackage(const UINT8 *List, UINTN ListSize, Fn Visit) {
  // Starts behind the list header, at the first package.
  UINTN At = kListHeaderSize;
  while (At + kPackageHeaderSize <= ListSize) {
    // A length below the header size would stall the walk, and one beyond the rest of the list
    // would read outside it.
    UINT32 Length = PackageLengthAt(List + At);
    if (Length < kPackageHeaderSize || Length > ListSize - At) return false;
    if (List[At + 3] == EFI_HII_PACKAGE_END) return true;
    // A visitor that returns false stops the walk early, and that still counts as a sound list.
    // The end package is not passed to it.
    if (!Visit(List + At, Length)) return true;
    At += Length;
  }
  // A list without an end package is accepted if its last package ends exactly at the list's end.
  return At == ListSize;
}

// An opcode's length, or 0 when it is shorter than a header or runs past End.
UINTN OpcodeLength(const UINT8 *Op, const UINT8 *End) {
  if (End - Op < 2) return 0;
  // The low 7 bits of the second byte are the length and the top bit is the scope flag, so 0x95
  // means 21 bytes with a scope.
  UINTN Length = Op[1] & 0x7F;
  if (Length < 2 || Length > (UINTN)(End - Op)) return 0;
  return Length;
}

bool SameOpcode(const UINT8 *Op, UINTN Length, const UINT8 *Other, UINTN OtherLength) {
  // The whole opcode is compared, so a label matches by its number as well as its kind.
  return Length == OtherLength && MemoryCompare(Op, Other, Length) == 0;
}

// Where the forms-package opcodes sit relative to a form set and a form: depth counting over scopes.
struct FormTracker {
  const EFI_GUID *FormSetGuid;
  EFI_FORM_ID FormId;
  // The number of scopes open at the current opcode.
  UINTN Depth = 0;
  UINTN FormSetDepth = 0;  // depth inside the matching form set's scope; 0: outside
  UINTN FormDepth = 0;     // likewise for the matching form

  bool InForm() const { return FormDepth != 0; }
  // Called before an opcode is taken; false for an opcode that breaks the scopes.
  bool See(const UINT8 *Op, UINTN Length) {
    UINT8 Code = Op[0];
    bool Scope = (Op[1] & 0x80) != 0;
    if (Code == EFI_IFR_END_OP) {
      // An end opcode with no open scope is broken input; refusing it also keeps Depth from
      // wrapping below zero.
      if (Depth == 0) return false;
      // The scope being closed has number Depth, so the form or form set that opened it ends here.
      // This has to be tested before Depth goes down.
      if (FormDepth == Depth) FormDepth = 0;
      if (FormSetDepth == Depth) FormSetDepth = 0;
      --Depth;
      return true;
    }
    // 18 bytes are the header and the GUID. Depth + 1 is the depth of the contents: a form set at
    // depth 0 gets 1, and a form directly inside it gets 2.
    if (Code == EFI_IFR_FORM_SET_OP && Length >= 18 && Scope)
      FormSetDepth = GuidEqual(reinterpret_cast<const EFI_GUID *>(Op + 2), FormSetGuid) ? Depth + 1 : 0;
    // Forms count just inside the matching form set, since another form set in the package may use
    // the same form id.
    if ((Code == EFI_IFR_FORM_OP || Code == EFI_IFR_FORM_MAP_OP) && Length >= 4 && Scope && FormSetDepth != 0)
      FormDepth = GetUnaligned16(Op + 2) == FormId ? Depth + 1 : 0;
    if (Scope) ++Depth;
    return true;
  }
};

// Builds in Out (room for the forms package plus the start stream) the spliced package. Returns
// EFI_NOT_FOUND when the labels are not both found, EFI_INVALID_PARAMETER for broken opcodes.
EFI_STATUS SpliceForms(const UINT8 *Package, UINT32 Length, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                       const OPCODE_STREAM *Start, const OPCODE_STREAM *EndStream, UINT8 *Out, UINTN *OutLength) {
  const UINT8 *End = Package + Length;
  // The first opcode of each stream is its label; what follows it in the start stream is the new
  // content.
  UINTN StartLabel = OpcodeLength(Start->Buffer, Start->Buffer + Start->Used);
  UINTN EndLabel = EndStream != nullptr ? OpcodeLength(EndStream->Buffer, EndStream->Buffer + EndStream->Used) : 0;
  if (StartLabel == 0 || (EndStream != nullptr && EndLabel == 0)) return EFI_INVALID_PARAMETER;

  FormTracker Tracker{FormSetGuid, FormId};
  // Copies the header with the old length, which is corrected once the new size is known.
  MemoryCopy(Out, Package, kPackageHeaderSize);
  UINTN Written = kPackageHeaderSize;
  bool Done = false, Dropping = false;
  for (const UINT8 *Op = Package + kPackageHeaderSize; Op < End;) {
    UINTN OpLength = OpcodeLength(Op, End);
    if (OpLength == 0) return EFI_INVALID_PARAMETER;
    // Taken before the opcode is seen, so the form's own opening opcode counts as outside and its
    // closing one as inside.
    bool InFormBefore = Tracker.InForm();
    if (Dropping) {
      if (SameOpcode(Op, OpLength, EndStream->Buffer, EndLabel) && InFormBefore) {
        // Falls through to the copy below, so the end label stays in the form and the next update
        // can find it again.
        Dropping = false;
        Done = true;
      } else if (!InFormBefore) {
        // The form ended without the end label.
        return EFI_NOT_FOUND;
      }
    }
    // Dropped opcodes are tracked too; skipping their scopes would make the depth wrong for the
    // rest of the package.
    if (!Tracker.See(Op, OpLength)) return EFI_INVALID_PARAMETER;
    if (Dropping) {
      Op += OpLength;
      continue;
    }
    MemoryCopy(Out + Written, Op, OpLength);
    Written += OpLength;
    // Done keeps a second copy of the start label from being filled again.
    if (!Done && InFormBefore && SameOpcode(Op, OpLength, Start->Buffer, StartLabel)) {
      // The form's own label has just been copied, so the stream's label is left out. A stream of
      // 100 bytes with a 21-byte label adds 79 bytes.
      MemoryCopy(Out + Written, Start->Buffer + StartLabel, Start->Used - StartLabel);
      Written += Start->Used - StartLabel;
      // Without an end stream the content is inserted behind the label and nothing is removed.
      if (EndStream != nullptr)
        Dropping = true;
      else
        Done = true;
    }
    Op += OpLength;
  }
  // Still dropping here means that the package ended before the end label was met.
  if (Dropping || !Done) return EFI_NOT_FOUND;
  // The package length field has 24 bits, so a larger result could not be recorded.
  if (Written > 0xFFFFFF) return EFI_OUT_OF_RESOURCES;
  SetPackageLength(Out, (UINT32)Written);
  *OutLength = Written;
  return EFI_SUCCESS;
}

// Fills the part that question opcodes share. Questions without storage pass 0 for the variable
// store and its offset.
VOID FillQuestion(EFI_IFR_QUESTION_HEADER *Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id,
                  EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset, UINT8 Flags) {
  Question->Header.Prompt = Prompt;
  Question->Header.Help = Help;
  Question->QuestionId = Id;
  Question->VarStoreId = VarStoreId;
  Question->VarStoreInfo.VarOffset = VarOffset;
  Question->Flags = Flags;
}

}  // namespace

// Bytes supplies Length bytes, of which the first two are overwritten with opcode, size and scope
// flag. Returns a pointer into the stream, or null if the size is out of range or no space can be
// reserved.
UINT8 *AppendOpcodeWithScope(OPCODE_STREAM *Stream, const VOID *Bytes, UINT8 Opcode, UINTN Length, UINTN Extra,
                             BOOLEAN Scope) {
  // The size has 7 bits and includes the header, so an opcode has 2 to 127 bytes.
  if (Length < 2 || Length + Extra > 0x7F) return nullptr;
  UINT8 *At = ReserveOpcodeSpace(Stream, Length + Extra);
  if (At == nullptr) return nullptr;
  MemoryCopy(At, Bytes, Length);
  // Extra bytes are zeroed for the caller to fill in afterwards, as AddNumeric16Opcode does.
  MemoryZero(At + Length, Extra);
  At[0] = Opcode;
  At[1] = static_cast<UINT8>((Scope ? 0x80 : 0) | (Length + Extra));
  return At;
}

// Closes the innermost open scope; whoever appends an opcode with Scope set has to add one.
UINT8 *AddEndOpcode(OPCODE_STREAM *Stream) {
  EFI_IFR_END End{};
  return AppendOpcodeWithScope(Stream, &End, EFI_IFR_END_OP, sizeof End, 0, FALSE);
}

// The callback flag is set for the caller, so choosing the action reaches the form set's callback.
UINT8 *AddActionOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help) {
  EFI_IFR_ACTION Action{};
  FillQuestion(&Action.Question, Prompt, Help, QuestionId, 0, 0, EFI_IFR_FLAG_CALLBACK);
  return AppendOpcodeWithScope(Stream, &Action, EFI_IFR_ACTION_OP, sizeof Action, 0, FALSE);
}

// With Scope set the subtitle encloses what follows, and the caller must add the end opcode.
UINT8 *AddSubtitleOpcode(OPCODE_STREAM *Stream, EFI_STRING_ID Prompt, BOOLEAN Scope) {
  EFI_IFR_SUBTITLE Subtitle{};
  Subtitle.Statement.Prompt = Prompt;
  return AppendOpcodeWithScope(Stream, &Subtitle, EFI_IFR_SUBTITLE_OP, sizeof Subtitle, 0, Scope);
}

// Links to a form in the same form set. The question's flags decide whether following it also
// triggers the callback.
UINT8 *AddGotoOpcode(OPCODE_STREAM *Stream, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                     UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId) {
  EFI_IFR_REF Ref{};
  FillQuestion(&Ref.Question, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  Ref.FormId = FormId;
  return AppendOpcodeWithScope(Stream, &Ref, EFI_IFR_REF_OP, sizeof Ref, 0, FALSE);
}

// Links to another form set, through a device path if one is given. No question flags are set, so
// it asks for no callback.
UINT8 *AddGotoExOpcode(OPCODE_STREAM *Stream, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID QuestionId,
                       const EFI_GUID *FormSetGuid, EFI_STRING_ID DevicePathId) {
  EFI_IFR_REF4 Ref{};
  FillQuestion(&Ref.Question, Prompt, Help, QuestionId, 0, 0, 0);
  if (FormSetGuid != nullptr) GuidCopy(&Ref.FormSetId, FormSetGuid);
  Ref.DevicePath = DevicePathId;
  // The variants of a reference share one opcode and are told apart by length, so the device path
  // field is cut off when it is unused.
  UINTN Length = DevicePathId != 0 ? sizeof(EFI_IFR_REF4) : sizeof(EFI_IFR_REF3);
  return AppendOpcodeWithScope(Stream, &Ref, EFI_IFR_REF_OP, Length, 0, FALSE);
}

UINT8 *AddOneOfOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                      EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 Size,
                      const OPCODE_STREAM *Options) {
  // Size is the exponent of the value width: 0 to 3 stand for 1, 2, 4 and 8 bytes.
  if (Size > 3 || Stream == nullptr) return nullptr;
  EFI_IFR_ONE_OF OneOf{};
  FillQuestion(&OneOf.Question, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  OneOf.Flags = Size;
  // Minimum, maximum and step take three values of the chosen width. Size 1 gives 3 * 2 = 6 bytes,
  // all left zero.
  UINTN Length = OFFSET_OF(EFI_IFR_ONE_OF, data) + 3 * ((UINTN)1 << Size);
  UINTN OptionBytes = Options != nullptr ? Options->Used : 0;
  // Everything at once, so that a failure leaves the stream as it was.
  UINTN Before = Stream->Used;
  if (ReserveOpcodeSpace(Stream, Length + OptionBytes + sizeof(EFI_IFR_END)) == nullptr) return nullptr;
  // Rewinding Used lets the appends below take the space just reserved. They count on it being
  // there, and so does At, which must stay valid while the options are added.
  Stream->Used = Before;
  UINT8 *At = AppendOpcodeWithScope(Stream, &OneOf, EFI_IFR_ONE_OF_OP, Length, 0, TRUE);
  // The options go between the question and its end opcode, which puts them inside its scope.
  if (OptionBytes != 0) MemoryCopy(ReserveOpcodeSpace(Stream, OptionBytes), Options->Buffer, OptionBytes);
  AddEndOpcode(Stream);
  return At;
}

UINT8 *AddOneOfOptionOpcode(OPCODE_STREAM *Stream, EFI_STRING_ID Text, UINT8 Flags, UINT8 Type, UINT64 Value) {
  UINT8 Size = ValueSizeOfType(Type);
  if (Size == 0) return nullptr;
  EFI_IFR_ONE_OF_OPTION Option{};
  Option.Option = Text;
  Option.Flags = Flags;
  Option.Type = Type;
  // Copies the low bytes of the value, which come first on a little-endian machine: 0x1234 with
  // size 2 is stored as 34 12.
  MemoryCopy(&Option.Value, &Value, Size);
  // The opcode ends with the value's real width, not with the full union, since readers take the
  // width from type and length.
  return AppendOpcodeWithScope(Stream, &Option, EFI_IFR_ONE_OF_OPTION_OP,
                               OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) + Size, 0, FALSE);
}

// The answer is stored at VarOffset in the fixed checkbox store; no scope is opened, so no end
// opcode follows.
UINT8 *AddCheckboxOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                         EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 CheckboxFlags) {
  EFI_IFR_CHECKBOX Checkbox{};
  FillQuestion(&Checkbox.Question, Prompt, Help, QuestionId, FORM_CHECKBOX_VARSTORE_ID, VarOffset, QuestionFlags);
  Checkbox.Flags = CheckboxFlags;
  return AppendOpcodeWithScope(Stream, &Checkbox, EFI_IFR_CHECKBOX_OP, sizeof Checkbox, 0, FALSE);
}

// A decimal 16-bit number with limits, stored at VarOffset in the same store as the checkboxes.
UINT8 *AddNumeric16Opcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                          EFI_STRING_ID Help, UINT8 QuestionFlags, UINT16 Minimum, UINT16 Maximum) {
  if (Stream == nullptr) return nullptr;
  EFI_IFR_NUMERIC Numeric{};
  FillQuestion(&Numeric.Question, Prompt, Help, QuestionId, FORM_CHECKBOX_VARSTORE_ID, VarOffset, QuestionFlags);
  Numeric.Flags = EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC;
  UINTN Before = Stream->Used;
  // Reserves the question, its 6 bytes of limits and the end opcode together, so the stream never
  // holds a question without its end.
  if (ReserveOpcodeSpace(Stream, sizeof Numeric + 6 + sizeof(EFI_IFR_END)) == nullptr) return nullptr;
  Stream->Used = Before;
  UINT8 *At = AppendOpcodeWithScope(Stream, &Numeric, EFI_IFR_NUMERIC_OP, sizeof Numeric, 6, TRUE);
  // The limits follow the structure at an offset that need not be aligned. The third 16-bit value,
  // the step, stays zero.
  PutUnaligned16(At + sizeof Numeric, Minimum);
  PutUnaligned16(At + sizeof Numeric + 2, Maximum);
  AddEndOpcode(Stream);
  return At;
}

// Works like AddOneOfOpcode: question, options and end opcode are reserved as one block, so a
// failure adds nothing. MaxContainers is the number of slots in the stored list.
UINT8 *AddOrderedListOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                            EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 MaxContainers,
                            const OPCODE_STREAM *Options) {
  if (Stream == nullptr) return nullptr;
  EFI_IFR_ORDERED_LIST List{};
  FillQuestion(&List.Question, Prompt, Help, QuestionId, FORM_CHECKBOX_VARSTORE_ID, VarOffset, QuestionFlags);
  List.MaxContainers = MaxContainers;
  UINTN OptionBytes = Options != nullptr ? Options->Used : 0;
  UINTN Before = Stream->Used;
  if (ReserveOpcodeSpace(Stream, sizeof List + OptionBytes + sizeof(EFI_IFR_END)) == nullptr) return nullptr;
  Stream->Used = Before;
  UINT8 *At = AppendOpcodeWithScope(Stream, &List, EFI_IFR_ORDERED_LIST_OP, sizeof List, 0, TRUE);
  if (OptionBytes != 0) MemoryCopy(ReserveOpcodeSpace(Stream, OptionBytes), Options->Buffer, OptionBytes);
  AddEndOpcode(Stream);
  return At;
}

// Replaces what lies between the labels of one form, or inserts behind the start label when
// EndStream is null. The database is not touched until the complete new list has been built.
EFI_STATUS ReplaceFormRange(EFI_HII_HANDLE HiiHandle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                            const OPCODE_STREAM *StartStream, const OPCODE_STREAM *EndStream) {
  if (FormSetGuid == nullptr || StartStream == nullptr || StartStream->Used == 0) return EFI_INVALID_PARAMETER;
  if (EndStream != nullptr && EndStream->Used == 0) return EFI_INVALID_PARAMETER;
  UINT8 *List = nullptr;
  UINTN ListSize = 0;
  EFI_STATUS Status = ExportList(HiiHandle, 0, &List, &ListSize);
  if (EFI_ERROR(Status)) return Status;
  // The splice adds at most the start stream without its label, and it is done in one package at
  // most.
  auto *Out = static_cast<UINT8 *>(PoolAllocZeroed(ListSize + StartStream->Used));
  if (Out == nullptr) {
    PoolRelease(List);
    return EFI_OUT_OF_RESOURCES;
  }
  MemoryCopy(Out, List, kListHeaderSize);
  UINTN Written = kListHeaderSize;
  bool Found = false;
  // EFI_NOT_FOUND doubles as "no hard error so far"; Found tells whether the splice took place.
  EFI_STATUS SpliceStatus = EFI_NOT_FOUND;
  bool Whole = ForEachPackage(List, ListSize, [&](const UINT8 *Package, UINT32 Length) {
    UINTN OutLength = Length;
    if (!Found && Package[3] == EFI_HII_PACKAGE_FORMS) {
      EFI_STATUS S =
          SpliceForms(Package, Length, FormSetGuid, FormId, StartStream, EndStream, Out + Written, &OutLength);
      if (S == EFI_SUCCESS) {
        Found = true;
      } else {
        if (S != EFI_NOT_FOUND) SpliceStatus = S;
        // A failed splice may have written part of its output, so the untouched package is copied
        // over it at the same place.
        MemoryCopy(Out + Written, Package, Length);
        OutLength = Length;
      }
    } else {
      MemoryCopy(Out + Written, Package, Length);
    }
    Written += OutLength;
    // A package with broken opcodes ends the walk, while one that merely lacks the labels lets it
    // go on.
    return SpliceStatus == EFI_NOT_FOUND;
  });
  // A damaged list outranks the other results, even if the labels were found before the damage.
  if (!Whole) SpliceStatus = EFI_INVALID_PARAMETER;
  if (Found && SpliceStatus == EFI_NOT_FOUND) {
    // The walk does not pass on the end package, so the new list needs its own: length 4, then the
    // type.
    const UINT8 EndPackage[4] = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
    MemoryCopy(Out + Written, EndPackage, sizeof EndPackage);
    Written += sizeof EndPackage;
    // The list length at offset 16 has to match the new contents before the database reads it.
    PutUnaligned32(Out + 16, (UINT32)Written);
    EFI_HII_DATABASE_PROTOCOL *Db = Database();
    Status = Db->UpdatePackageList(Db, HiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out));
  } else {
    Status = SpliceStatus;
  }
  PoolRelease(Out);
  PoolRelease(List);
  return Status;
}

// Gathers form set opcodes back to back in one buffer, each with its own length byte, so the
// result is walked like a package. Gives EFI_NOT_FOUND when there are none.
EFI_STATUS CollectFormSets(EFI_HII_HANDLE HiiHandle, UINT8 **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  UINT8 *List = nullptr;
  UINTN ListSize = 0;
  EFI_STATUS Status = ExportList(HiiHandle, 0, &List, &ListSize);
  if (EFI_ERROR(Status)) return Status;
  // At most as many bytes as the list itself.
  auto *Out = static_cast<UINT8 *>(PoolAllocZeroed(ListSize));
  if (Out == nullptr) {
    PoolRelease(List);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Written = 0;
  ForEachPackage(List, ListSize, [&](const UINT8 *Package, UINT32 Length) {
    if (Package[3] != EFI_HII_PACKAGE_FORMS) return true;
    const UINT8 *End = Package + Length;
    for (const UINT8 *Op = Package + kPackageHeaderSize; Op < End;) {
      UINTN OpLength = OpcodeLength(Op, End);
      // Broken opcodes end the search in this package; the other packages are still read.
      if (OpLength == 0) break;
      if (Op[0] == EFI_IFR_FORM_SET_OP) {
        MemoryCopy(Out + Written, Op, OpLength);
        Written += OpLength;
        // One form set is taken from a package, the first.
        break;
      }
      Op += OpLength;
    }
    return true;
  });
  PoolRelease(List);
  if (Written == 0) {
    PoolRelease(Out);
    return EFI_NOT_FOUND;
  }
  *Buffer = Out;
  *Size = Written;
  return EFI_SUCCESS;
}

// Looks for a form set that carries the given class GUID and reads its title, help and own GUID;
// the output pointers may be null. A later match overwrites an earlier one.
BOOLEAN FindClassFormSet(EFI_HII_HANDLE HiiHandle, const EFI_GUID *ClassGuid, EFI_STRING_ID *TitleId,
                         EFI_STRING_ID *HelpId, EFI_GUID *FormSetGuid) {
  UINT8 *Sets = nullptr;
  UINTN Size = 0;
  if (ClassGuid == nullptr || CollectFormSets(HiiHandle, &Sets, &Size) != EFI_SUCCESS) return FALSE;
  BOOLEAN Found = FALSE;
  for (UINTN At = 0; At < Size;) {
    const UINT8 *Op = Sets + At;
    UINTN Length = Op[1] & 0x7F;
    // Offsets in the opcode: GUID at 2, title at 18, help at 20, flags at 22, class GUIDs from 23.
    // An opcode of 39 bytes has room for (39 - 23) / 16 = 1 class, even if its flags say 2.
    UINTN Classes = Length >= 23 ? Op[22] & EFI_IFR_FORM_SET_CLASS_COUNT : 0;
    // Only the class GUIDs the opcode really holds.
    if (Length < 23 + Classes * sizeof(EFI_GUID)) Classes = Length >= 23 ? (Length - 23) / sizeof(EFI_GUID) : 0;
    for (UINTN Index = 0; Index < Classes; ++Index) {
      if (!GuidEqual(reinterpret_cast<const EFI_GUID *>(Op + 23 + Index * sizeof(EFI_GUID)), ClassGuid)) continue;
      if (TitleId != nullptr) *TitleId = GetUnaligned16(Op + 18);
      if (HelpId != nullptr) *HelpId = GetUnaligned16(Op + 20);
      if (FormSetGuid != nullptr) MemoryCopy(FormSetGuid, Op + 2, sizeof(EFI_GUID));
      Found = TRUE;
      break;
    }
    // Cannot stall, because CollectFormSets stores no opcode shorter than 2 bytes.
    At += Length;
  }
  PoolRelease(Sets);
  return Found;
}

// Gives the handles in a pool array that ends with a null handle, or null if the database is
// missing or has nothing to list.
EFI_HII_HANDLE *ListHiiHandles() {
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) return nullptr;
  UINTN Size = 0;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  auto *Handles = static_cast<EFI_HII_HANDLE *>(PoolAllocZeroed(Size + sizeof(EFI_HII_HANDLE)));
  if (Handles == nullptr) return nullptr;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles) != EFI_SUCCESS) {
    PoolRelease(Handles);
    return nullptr;
  }
  // Size is what the second call reported, so the terminator goes right behind the handles
  // returned.
  Handles[Size / sizeof(EFI_HII_HANDLE)] = nullptr;
  return Handles;
}

// Null when the package list has no driver handle or that handle has no device path.
CHAR16 *DriverPathOfHiiHandle(EFI_HII_HANDLE HiiHandle) {
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  EFI_HANDLE Driver = nullptr;
  if (Db == nullptr || Db->GetPackageListHandle(Db, HiiHandle, &Driver) != EFI_SUCCESS || Driver == nullptr)
    return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Driver);
  return Path == nullptr ? nullptr : DevicePathAsText(Path, FALSE, FALSE);
}

EFI_STATUS ValueToWideText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width) {
  return FormatSignedValueWide(Buffer, BufferSize, Flags, Value, Width);
}

PCD_PROTOCOL *LocatePcdService() { return static_cast<PCD_PROTOCOL *>(LocateProtocolOrNull(&gPcdProtocolGuid)); }

// Without the service the result is 0, which a caller cannot tell from a stored 0.
UINT32 GetPcd32ByToken(UINTN Token) {
  PCD_PROTOCOL *Pcd = LocatePcdService();
  return Pcd == nullptr ? 0 : Pcd->Get32(Token);
}

// Unlike the getters, this reports a missing service, as EFI_NOT_FOUND.
EFI_STATUS SetPcd32ByToken(UINTN Token, UINT32 Value) {
  PCD_PROTOCOL *Pcd = LocatePcdService();
  return Pcd == nullptr ? EFI_NOT_FOUND : Pcd->Set32(Token, Value);
}

BOOLEAN GetPcdBoolByToken(UINTN Token) {
  PCD_PROTOCOL *Pcd = LocatePcdService();
  return Pcd == nullptr ? FALSE : Pcd->GetBool(Token);
}

// Tries the driver's newer name protocol, then the older one, then falls back to a device path as
// text. The result is the caller's to release, or null.
CHAR16 *ControllerDisplayName(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  CHAR16 *Name = nullptr;
  VOID *Interface = nullptr;
  if (DriverHandle != nullptr &&
      gBS->HandleProtocol(DriverHandle, &gEfiComponentName2ProtocolGuid, &Interface) == EFI_SUCCESS) {
    auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
    VOID *Platform = nullptr;
    // A variable that cannot be read leaves the pointer null, and "en-US" is used in its place.
    ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, &Platform, nullptr);
    CHAR8 *Language =
        ChooseBestLanguage(Names->SupportedLanguages, FALSE,
                           Platform != nullptr ? static_cast<const CHAR8 *>(Platform) : "en-US", "en-US", nullptr);
    if (Language != nullptr &&
        Names->GetControllerName(Names, ControllerHandle, ChildHandle, Language, &Name) != EFI_SUCCESS)
      Name = nullptr;
    PoolRelease(Language);
    PoolRelease(Platform);
  }
  // The older protocol uses three-letter language codes, hence the other variable, the TRUE flag
  // and "eng".
  if (Name == nullptr && DriverHandle != nullptr &&
      gBS->HandleProtocol(DriverHandle, &gEfiComponentNameProtocolGuid, &Interface) == EFI_SUCCESS) {
    auto *Names = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Interface);
    VOID *Lang = nullptr;
    ReadVariableToPool(u"Lang", &gEfiGlobalVariableGuid, &Lang, nullptr);
    CHAR8 *Language = ChooseBestLanguage(Names->SupportedLanguages, TRUE,
                                         Lang != nullptr ? static_cast<const CHAR8 *>(Lang) : "eng", "eng", nullptr);
    if (Language != nullptr &&
        Names->GetControllerName(Names, ControllerHandle, ChildHandle, Language, &Name) != EFI_SUCCESS)
      Name = nullptr;
    PoolRelease(Language);
    PoolRelease(Lang);
  }
  // The name belongs to the driver, so a copy is returned; the caller can then release it just
  // like the text made below.
  if (Name != nullptr) return static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
  // The child describes the device more closely, so its path comes before the controller's.
  EFI_DEVICE_PATH_PROTOCOL *Path = ChildHandle != nullptr ? DevicePathOfHandle(ChildHandle) : nullptr;
  if (Path == nullptr && ControllerHandle != nullptr) Path = DevicePathOfHandle(ControllerHandle);
  return Path == nullptr ? nullptr : DevicePathAsText(Path, FALSE, FALSE);
}

// Compares whole instances byte by byte, so a path that is merely the beginning of an instance
// does not match.
BOOLEAN IsDevicePathInstanceIn(const EFI_DEVICE_PATH_PROTOCOL *MultiInstancePath,
                               const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (MultiInstancePath == nullptr || Instance == nullptr) return FALSE;
  // Bytes of the instance that starts at Node, up to its end node (instance or entire); *EndNode receives
  // that node. False for a node shorter than its header.
  auto Measure = [](const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN *Size, const EFI_DEVICE_PATH_PROTOCOL **EndNode) {
    *Size = 0;
    while (Node->Type != END_DEVICE_PATH_TYPE) {
      UINT16 Length = GetUnaligned16(Node->Length);
      if (Length < 4) return false;
      *Size += Length;
      Node = DevicePathNodeNext(Node);
    }
    *EndNode = Node;
    return true;
  };
  // Measured up to the first end node, so if Instance has several instances itself, the first is
  // the one looked for.
  UINTN InstanceSize = 0;
  const EFI_DEVICE_PATH_PROTOCOL *End = nullptr;
  if (!Measure(Instance, &InstanceSize, &End)) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = MultiInstancePath;;) {
    UINTN Size = 0;
    if (!Measure(Node, &Size, &End)) return FALSE;
    // The end nodes are left out of the comparison, since one may close an instance and the other
    // the entire path.
    if (Size == InstanceSize && MemoryCompare(Node, Instance, Size) == 0) return TRUE;
    // Any end node but an instance end closes the whole path, and reading on would leave it.
    if (End->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE) return FALSE;
    Node = DevicePathNodeNext(End);
  }
}

// The buffer must hold at least 40 bytes, because the size is fixed and not checked.
BOOLEAN IsZeroBuffer40(const VOID *Buffer) {
  const auto *Bytes = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < 40; ++Index)
    if (Bytes[Index] != 0) return FALSE;
  return TRUE;
}

// An event callback with nothing to do; both arguments are ignored.
VOID IgnoreNotify(EFI_EVENT Event, VOID *Context) {}

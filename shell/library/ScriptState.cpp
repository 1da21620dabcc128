// The script stack and the loop variables of `for`.
#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"

namespace {

// Keeps the running scripts as a stack in gCommandLibrary.Scripts, newest at the head, with each
// script's loop variables listed in its own record. PushPopScript adds and drops entries, and
// ActiveScript reads the top. A pop frees the whole record, so pointers to its lines or variables
// end with it.
void FreeLoopVariable(SCRIPT_LOOP_VARIABLE *Variable) {
  PoolRelease(Variable->Name);
  PoolRelease(Variable->Value);
  PoolRelease(Variable);
}

}  // namespace

VOID FreeScriptRecord(SCRIPT_RECORD *Script) {
  if (Script == nullptr) return;
  PoolRelease(Script->Name);
  if (Script->Argv != nullptr) {
    for (UINTN Index = 0; Index < Script->Argc; Index++) PoolRelease(Script->Argv[Index]);
    PoolRelease(Script->Argv);
  }
  // A zeroed record whose list was never initialised has a null Next; this test lets such a
  // half-built record be freed.
  if (Script->Lines.Next != nullptr) {
    while (!ListIsEmpty(&Script->Lines)) {
      // The cast holds only while Link is the first member of the node, here and in the other list
      // walks.
      auto *Line = reinterpret_cast<SCRIPT_LINE *>(ListFirst(&Script->Lines));
      ListUnlink(&Line->Link);
      PoolRelease(Line->Text);
      // Released as one block: pool memory that Data itself pointed to would leak.
      PoolRelease(Line->Data);
      PoolRelease(Line);
    }
  }
  if (Script->LoopVars.Next != nullptr) {
    while (!ListIsEmpty(&Script->LoopVars)) {
      auto *Variable = reinterpret_cast<SCRIPT_LOOP_VARIABLE *>(ListFirst(&Script->LoopVars));
      ListUnlink(&Variable->Link);
      FreeLoopVariable(Variable);
    }
  }
  PoolRelease(Script);
}

SCRIPT_RECORD *ActiveScript() {
  LIST_LINK *Head = &gCommandLibrary.Scripts;
  // A null Next means the list head is not initialised yet, which counts as no script.
  if (Head->Next == nullptr || ListIsEmpty(Head)) return nullptr;
  return reinterpret_cast<SCRIPT_STACK_ENTRY *>(ListFirst(Head))->Script;
}

SCRIPT_RECORD *PushPopScript(SCRIPT_RECORD *Script) {
  LIST_LINK *Head = &gCommandLibrary.Scripts;
  if (Head->Next == nullptr) ListInit(Head);
  if (Script != nullptr) {
    auto *Entry = static_cast<SCRIPT_STACK_ENTRY *>(PoolAllocZeroed(sizeof(SCRIPT_STACK_ENTRY)));
    if (Entry == nullptr) return nullptr;
    Entry->Script = Script;
    ListAddHead(Head, &Entry->Link);
    return Script;
  }
  if (ListIsEmpty(Head)) return nullptr;
  auto *Top = reinterpret_cast<SCRIPT_STACK_ENTRY *>(ListFirst(Head));
  ListUnlink(&Top->Link);
  FreeScriptRecord(Top->Script);
  PoolRelease(Top);
  // With B pushed over A, a pop frees B and returns A.
  return ActiveScript();
}

// A null top can only mean an empty stack, because PushPopScript never pushes a null record.
VOID FreeAllScripts() {
  while (ActiveScript() != nullptr) PushPopScript(nullptr);
}

// LoopVars must already be initialised: the variable functions, unlike FreeScriptRecord, do not
// test for a null Next.
BOOLEAN IsLoopVariableSet(SCRIPT_RECORD *Script, const CHAR16 *Name) {
  if (Script == nullptr || Name == nullptr) return FALSE;
  LIST_LINK *Head = &Script->LoopVars;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    if (WideCompare(reinterpret_cast<SCRIPT_LOOP_VARIABLE *>(Link)->Name, Name) == 0) return TRUE;
  }
  return FALSE;
}

EFI_STATUS SetLoopVariable(SCRIPT_RECORD *Script, const CHAR16 *Name, const CHAR16 *Value) {
  if (Script == nullptr || Name == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  LIST_LINK *Head = &Script->LoopVars;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Variable = reinterpret_cast<SCRIPT_LOOP_VARIABLE *>(Link);
    if (WideCompare(Variable->Name, Name) != 0) continue;
    // A loop's next value is most often no longer than the last: it is written over it.
    UINTN Length = WideLength(Value);
    // Measured against the present text, not the block: "file2" (5) goes over "file10" (6) in
    // place, but a following "file10" then gets a new block.
    if (Variable->Value != nullptr && Length <= WideLength(Variable->Value)) {
      MemoryCopy(Variable->Value, Value, (Length + 1) * sizeof(CHAR16));
      return EFI_SUCCESS;
    }
    // Copied before the old value is released, so a failed allocation leaves the variable
    // unchanged.
    CHAR16 *Copy = WideDuplicate(Value);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    PoolRelease(Variable->Value);
    Variable->Value = Copy;
    return EFI_SUCCESS;
  }
  auto *Variable = static_cast<SCRIPT_LOOP_VARIABLE *>(PoolAllocZeroed(sizeof(SCRIPT_LOOP_VARIABLE)));
  if (Variable == nullptr) return EFI_OUT_OF_RESOURCES;
  Variable->Name = WideDuplicate(Name);
  Variable->Value = WideDuplicate(Value);
  if (Variable->Name == nullptr || Variable->Value == nullptr) {
    // The node is not linked yet, so the list stays as it was; whichever copy succeeded is freed
    // with it.
    FreeLoopVariable(Variable);
    return EFI_OUT_OF_RESOURCES;
  }
  ListAddTail(Head, &Variable->Link);
  return EFI_SUCCESS;
}

BOOLEAN RemoveLoopVariable(SCRIPT_RECORD *Script, const CHAR16 *Name) {
  if (Script == nullptr || Name == nullptr) return FALSE;
  LIST_LINK *Head = &Script->LoopVars;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Variable = reinterpret_cast<SCRIPT_LOOP_VARIABLE *>(Link);
    if (WideCompare(Variable->Name, Name) != 0) continue;
    // Unlinking during the walk works because the function returns before Link is read again.
    // SetLoopVariable overwrites a matching name instead of adding a second, so one removal is
    // enough.
    ListUnlink(Link);
    FreeLoopVariable(Variable);
    return TRUE;
  }
  return FALSE;
}

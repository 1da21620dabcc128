// The script engine: a script file read into lines, its record on the script stack, and the loop
// variables of `for` that the command-line preprocessing substitutes.
//
// Ownership: a SCRIPT_RECORD and everything it points to (name, arguments, lines with their text and
// Data, loop variables) belong to the script stack and are freed when the record is popped.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"
#include "library/lists/Lists.h"

struct SCRIPT_LINE {
  LIST_LINK Link;
  UINTN LineNumber;  // counting every line read, from 1
  CHAR16 *Text;      // the line as read (pool)
  VOID *Data;        // owned by the script-control command of this line (one pool block), else null
  BOOLEAN Reset;     // set when the engine reached the line by normal flow
};
static_assert(sizeof(SCRIPT_LINE) == 48);

struct SCRIPT_RECORD {
  CHAR16 *Name;   // the path as given (pool)
  CHAR16 **Argv;  // Argc pool strings; Argv[0] is the script's path
  UINTN Argc;
  LIST_LINK Lines;       // SCRIPT_LINE, in file order
  SCRIPT_LINE *Current;  // the line that runs now; script-control commands move it
  LIST_LINK LoopVars;    // SCRIPT_LOOP_VARIABLE, in order of creation
};
static_assert(sizeof(SCRIPT_RECORD) == 64);

struct SCRIPT_STACK_ENTRY {
  LIST_LINK Link;
  SCRIPT_RECORD *Script;
};
static_assert(sizeof(SCRIPT_STACK_ENTRY) == 24);

struct SCRIPT_LOOP_VARIABLE {
  LIST_LINK Link;
  CHAR16 *Value;  // pool
  CHAR16 *Name;   // pool, percent sign included ("%a")
};

// Runs the script at ScriptPath. CommandLine is the whole line that named it; Parameters' Argv/Argc
// are replaced by its words for the run and put back afterwards. EFI_INVALID_PARAMETER when the file
// does not exist; the open or split status; EFI_OUT_OF_RESOURCES. Success once the lines ran.
EFI_STATUS InterpretScript(const CHAR16 *ScriptPath, const CHAR16 *CommandLine,
                           EFI_SHELL_PARAMETERS_PROTOCOL *Parameters);

// With a record: pushes it (the stack takes it over) and returns it; null when the node cannot be
// made (then nothing is pushed and the caller still owns Script). With null: pops and frees the top
// record and returns the new top (null when none is left).
SCRIPT_RECORD *PushPopScript(SCRIPT_RECORD *Script);
// The running script (top of the stack), or null.
SCRIPT_RECORD *ActiveScript();
// Frees every record on the stack (shell exit).
VOID FreeAllScripts();

// Loop variables of Script; names compare exactly.
BOOLEAN IsLoopVariableSet(SCRIPT_RECORD *Script, const CHAR16 *Name);
// Copies Value into the variable Name (made at the tail when new). EFI_OUT_OF_RESOURCES.
EFI_STATUS SetLoopVariable(SCRIPT_RECORD *Script, const CHAR16 *Name, const CHAR16 *Value);
// Removes the first variable of that name; TRUE when one was removed.
BOOLEAN RemoveLoopVariable(SCRIPT_RECORD *Script, const CHAR16 *Name);

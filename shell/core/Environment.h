// Shell variables and aliases. Both live in the firmware's variable store (shell variables under
// gShellVariableGuid, aliases under gShellAliasGuid); the shell also keeps every shell variable in an
// in-memory list (gEnvVarList), reads from it and writes each change to both.
//
// Store layout: a shell variable's data is its UCS-2 value without the terminator (an empty value is
// never stored: storing one deletes the variable); an alias is stored under its name lowered (A-Z
// only) with the command text including its terminator. Attributes are 0x2 (volatile) or 0x3.
//
// Ownership: GetEnv, GetEnvEx and GetAlias hand out strings parked with KeepReturnedBuffer; callers
// never free them and copy what they keep. Everything else hands nothing out.
#pragma once
#include "uefi/Uefi.h"
#include "library/lists/Lists.h"

inline constexpr UINT32 SHELL_VAR_VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 SHELL_VAR_NON_VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE;

// One shell variable of the variable list.
struct ENV_VAR_ENTRY {
  LIST_LINK Link;
  CHAR16 *Name;       // pool copy
  CHAR16 *Value;      // pool: the stored bytes plus two zero bytes, so always terminated
  UINT32 Attributes;  // the UEFI attributes
  UINT32 ValueRoom;   // bytes of the Value block, so that a new value that fits is written over the old
};
static_assert(sizeof(ENV_VAR_ENTRY) == 40);

// The shell's variable list (filled at start-up, freed at exit).
extern LIST_LINK gEnvVarList;

// Appends an entry to Head for every shell variable in the store. Any failure but the end of the
// enumeration frees the whole list (Head ends empty) and is returned.
EFI_STATUS LoadEnvList(LIST_LINK *Head);
// Frees every entry of Head with its name and value; Head ends empty.
VOID FreeEnvList(LIST_LINK *Head);
// Adds to gEnvVarList, or replaces the value and attributes of the entry named exactly Name. ValueSize
// bytes of Value are copied. EFI_INVALID_PARAMETER for null Name/Value or ValueSize 0.
EFI_STATUS PutEnvEntry(const CHAR16 *Name, const CHAR16 *Value, UINTN ValueSize, UINT32 Attributes);
// EFI_NOT_FOUND when gEnvVarList holds no entry named exactly Name.
EFI_STATUS RemoveEnvEntry(const CHAR16 *Name);
// Makes the store's shell variables exactly those of List, frees List (it ends empty) and reloads
// gEnvVarList from the store. Returns the first error met, else success.
EFI_STATUS ReplaceEnvSet(LIST_LINK *List);
// Makes the shell variables exactly the "name=value" strings of the null-terminated array, all
// volatile (null or empty array: no variables). A string without "=" is skipped.
EFI_STATUS ApplyEnvAssignments(CHAR16 **Assignments);
// *Volatile is TRUE for an absent variable (success) or one without the non-volatile bit.
EFI_STATUS QueryVarVolatility(const CHAR16 *Name, BOOLEAN *Volatile);
// The shell's own writer (no read-only check). A null or empty Value deletes the variable.
EFI_STATUS StoreShellVar(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);

// Shell-protocol members.
const CHAR16 *GetEnv(const CHAR16 *Name);
// Name null: every name, each followed by a zero character, and one more zero at the end.
const CHAR16 *GetEnvEx(const CHAR16 *Name, UINT32 *Attributes);
// Refuses (EFI_INVALID_PARAMETER) a null or empty name and the names only the shell writes.
EFI_STATUS SetEnv(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
// Alias null: deletes the alias named Command. Otherwise stores Command under the lowered Alias.
EFI_STATUS StoreAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Volatile);
// Alias null: every alias name, each followed by ";". Volatile (optional) gets the alias's volatility.
const CHAR16 *GetAlias(const CHAR16 *Alias, BOOLEAN *Volatile);
// Refuses to change a built-in alias (EFI_ACCESS_DENIED) or an existing one without Replace.
EFI_STATUS SetAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile);

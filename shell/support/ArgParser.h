// Command-line option parser and the shell's number-text rules.
//
// A command parses its whole argument vector (Argv[0], the command name, included) against its own
// option table into an ARG_PACKAGE, then asks the package for options by name and for positional
// arguments by index. The parser prints nothing: an unknown option comes back as EFI_VOLUME_CORRUPTED
// with the offending argument, and the command prints its own "Unknown flag" message.
#pragma once
#include "uefi/Uefi.h"
#include "library/lists/Lists.h"

enum ARG_KIND : UINT32 {
  ArgKindFlag = 0,        // option without value
  ArgKindValue = 1,       // takes the next argument as its value
  ArgKindPosition = 2,    // positional; a table row of this kind typed by name is stored like a flag
  ArgKindPrefix = 3,      // matched by prefix; the text after the prefix is its value
  ArgKindTwoValues = 4,   // takes the next two arguments, joined with one blank
  ArgKindRestOfLine = 5,  // takes every following argument up to the next option, joined with blanks
  ArgKindTimeValue = 6,   // like Value, but a negative time such as -5:30 counts as a value
  ArgKindEnd = 7,         // kind of the closing row
};

// One row of an option table; a table ends with {nullptr, ArgKindEnd}.
struct ARG_OPTION {
  const CHAR16 *Name;
  alignas(8) ARG_KIND Kind;  // 32-bit kind in a 64-bit slot
};

inline constexpr UINTN ARG_NOT_POSITIONAL = ~static_cast<UINTN>(0);

// One parsed argument (owned by its package: a pool record, or a part of the package's own block).
struct ARG_ITEM {
  LIST_LINK Link;
  CHAR16 *Name;  // the option as typed; null for positional items
  ARG_KIND Kind;
  BOOLEAN InPackageBlock;  // freed with the package, not on its own
  CHAR16 *Value;           // null for flags and for options that received no value
  UINTN Position;          // index among positional items (0 = command name); ARG_NOT_POSITIONAL for options
};

// A pool LIST_LINK head of ARG_ITEMs, newest first: the last occurrence of a repeated option wins.
typedef LIST_LINK ARG_PACKAGE;

// Parses the Argv/Argc of the bound shell-parameters protocol (or the older shell interface). With
// Argc 0 the package is null and the result success. On EFI_VOLUME_CORRUPTED *ProblemParam receives a
// pool copy of the unknown option, which the caller frees. The caller frees the package with
// FreeArgPackage.
EFI_STATUS ParseCommandArgs(const ARG_OPTION *Table, ARG_PACKAGE **Package, CHAR16 **ProblemParam,
                            BOOLEAN AllowNumbers);
// The parsing itself over an explicit vector, into the initialised pool head *Package holds, or into a
// package it makes when *Package is null. On failure the package is freed and *Package set to null.
EFI_STATUS ParseArgVector(const ARG_OPTION *Table, ARG_PACKAGE **Package, CHAR16 **ProblemParam, CHAR16 **Argv,
                          UINTN Argc, BOOLEAN AllowNumbers);

// The Value of the latest item matching Key (not a copy; for a prefix option the text after the key);
// null when absent or for a null package or key.
const CHAR16 *GetArgValue(const ARG_PACKAGE *Package, const CHAR16 *Key);
BOOLEAN HasArgFlag(const ARG_PACKAGE *Package, const CHAR16 *Key);
// Positional items, the command name included; 0 for a null package.
UINTN CountPositionalArgs(const ARG_PACKAGE *Package);
// The positional item with that Position (0 is the command name), or null.
const CHAR16 *GetPositionalArg(const ARG_PACKAGE *Package, UINTN Position);
// Frees every item, its texts and the head. A null package is ignored.
VOID FreeArgPackage(ARG_PACKAGE *Package);

BOOLEAN LooksLikeOption(const CHAR16 *Argument, BOOLEAN AllowNumbers, BOOLEAN TimeNumbers);
BOOLEAN CheckNumberSyntax(const CHAR16 *Text, BOOLEAN ForceHex, BOOLEAN StopAtBlank, BOOLEAN AllowColon);
// Hexadecimal when ForceHex, when the text begins with 0x/0X, or when it is no decimal number;
// overflow is EFI_DEVICE_ERROR, a leading minus EFI_INVALID_PARAMETER. With Value null a good text
// gives EFI_NOT_FOUND.
EFI_STATUS TextToUint64(const CHAR16 *Text, UINT64 *Value, BOOLEAN ForceHex, BOOLEAN StopAtBlank);
// The value, stopping at a blank; all ones when the text does not convert.
UINT64 TextToUintn(const CHAR16 *Text);
BOOLEAN IsNumberText(const CHAR16 *Text, BOOLEAN ForceHex);
BOOLEAN IsHexDigitChar(CHAR16 Char);

// Command-line text routines: comment removal, alias and variable substitution, escapes and quotes,
// argument splitting and the classification of a line's first word.
//
// "^" escapes the character after it; a double quote groups text holding blanks into one argument.
#pragma once
#include "uefi/Uefi.h"

enum COMMAND_KIND : UINT32 {
  CommandBuiltin = 0,
  CommandScript = 1,
  CommandImage = 2,
  CommandMapChange = 3,
  CommandUnknown = 4,
};

// The most lines that may run inside one another (pipe sides, aliases, scripts, Execute), and the longest
// line that substitution may make; both stop a line that would otherwise grow or recurse without end.
inline constexpr UINTN kShellMaxNesting = 64;
inline constexpr UINTN kShellMaxLineLength = 65536;

// Cuts the line at the first "#" not directly preceded by "^" and trims it (in place).
VOID DropComment(CHAR16 *Line);
// Replaces *Line (pool) by the preprocessed line; the old buffer is freed. On EFI_OUT_OF_RESOURCES
// *Line is freed and null.
// EFI_BAD_BUFFER_SIZE (*Line freed and null) when substitution would pass kShellMaxLineLength.
EFI_STATUS PreprocessCommandLine(CHAR16 **Line);
// PreprocessCommandLine that also hands out (pool, or null) the alias name the first word was replaced by.
EFI_STATUS PreprocessCommandLineNamingAlias(CHAR16 **Line, CHAR16 **AliasUsed);
// The same for a line whose pool block holds *Room characters: a substitution that fits is made in that
// block rather than a new one. *Room follows the line when it does move.
EFI_STATUS PreprocessCommandLineInRoom(CHAR16 **Line, UINTN *Room, CHAR16 **AliasUsed);
// Only the alias step: replaces the first word of *Line by its alias, unless it is a command or an alias
// whose text is running now. *Used (optional) receives the alias name (pool) or null.
EFI_STATUS ResolveFirstWordAlias(CHAR16 **Line, CHAR16 **Used);
// Marks an alias as running (its text never expands it again) until the matching pop. FALSE when too deep.
BOOLEAN PushExpandingAlias(const CHAR16 *Name);
VOID PopExpandingAlias();
// Copies Source into Dest (DestSize bytes) with each Search replaced by Replace; with SkipEscaped a
// Search directly preceded by "^" is copied as it is.
EFI_STATUS CopyReplacing(const CHAR16 *Source, CHAR16 *Dest, UINTN DestSize, const CHAR16 *Search,
                         const CHAR16 *Replace, BOOLEAN SkipEscaped);
// First Search in Text not directly preceded by "^", or null.
CHAR16 *FindNextUnescaped(CHAR16 *Text, const CHAR16 *Search);
// First character of Text in Set, skipping the character after each EscapeChar; the terminator when none.
CHAR16 *FindFirstOfSet(CHAR16 *Text, const CHAR16 *Set, CHAR16 EscapeChar);
// Removes leading and trailing blanks and tabs in place.
VOID TrimBlanks(CHAR16 *Text);
// Takes the argument at *Walker into ArgBuffer (ArgBufferSize bytes) and leaves *Walker after it.
// EFI_INVALID_PARAMETER when nothing is left, EFI_NOT_FOUND for a quote without its partner.
EFI_STATUS TakeNextArgument(CHAR16 **Walker, CHAR16 *ArgBuffer, UINTN ArgBufferSize, BOOLEAN StripQuotes);
// Splits Line into a pool array of pool strings; the caller frees both (FreeArgv).
EFI_STATUS SplitCommandLine(const CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc);
VOID FreeArgv(CHAR16 **Argv, UINTN Argc);
// The same words with the array and the strings in one pool block, freed with PoolRelease alone: for the
// words of a built-in command, which reads them and never replaces one.
EFI_STATUS SplitCommandLinePacked(const CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc);
// The same, in the caller's Block of BlockSize bytes when the words fit there (*Argv is then Block, not to
// be freed), else in a pool block as above.
EFI_STATUS SplitCommandLineInto(const CHAR16 *Line, BOOLEAN StripQuotes, UINT64 *Block, UINTN BlockSize, CHAR16 ***Argv,
                                UINTN *Argc);
BOOLEAN HasUnquotedPipe(const CHAR16 *Line);
COMMAND_KIND ClassifyCommandWord(const CHAR16 *Word);
// The file found for Name + ".NSH", then Name + ".EFI", along the path; pool, or null.
CHAR16 *FindFileWithExtensions(const CHAR16 *Name);
// Removes the "^" of every "^#" in place.
VOID DropEscapedHashCarets(CHAR16 *Line);

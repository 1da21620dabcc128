// Shared by the file, directory, mapping and volume commands of the Level2 set.
#pragma once
#include "Level2Commands.h"
#include "Level2Strings.h"
#include "shell/support/ArgParser.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/PathHelpers.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace level2 {

// Prints a message of the set's package at the cursor.
template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellLevel2HiiHandle, Values...);
}

// Prints a message at column 0 of the cursor's row.
template <typename... Args>
VOID SayAtLineStart(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(0, PRINT_AT_CURSOR, nullptr, Message, gShellLevel2HiiHandle, Values...);
}

template <typename... Args>
COMMAND_STATUS Fail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  Say(Message, Values...);
  return Result;
}

// ---- Text helpers (pool strings the caller frees) ----
// First + Second with exactly one "\" at the joint (First may be empty or null).
CHAR16 *JoinPath(const CHAR16 *First, const CHAR16 *Second);
// Concatenation of up to four texts (null ones are skipped).
CHAR16 *Concat(const CHAR16 *A, const CHAR16 *B, const CHAR16 *C = nullptr, const CHAR16 *D = nullptr);
BOOLEAN HasColon(const CHAR16 *Text);
BOOLEAN EndsWithSeparator(const CHAR16 *Text);
// Case-insensitive equality of whole texts.
BOOLEAN SameTextNoCase(const CHAR16 *A, const CHAR16 *B);
// TRUE when Prefix (its whole length) begins Text, ignoring case.
BOOLEAN StartsWithNoCase(const CHAR16 *Text, const CHAR16 *Prefix);
// The collation result of the first Count characters of each; -1 when a copy cannot be made.
INTN CompareLeadingCharsNoCase(const CHAR16 *A, const CHAR16 *B, UINTN Count);
// "fs0:" for "fs0:\dir\x" (with the colon); null when there is no colon.
CHAR16 *MappingPart(const CHAR16 *Path);
// ls: shifts a time stamp from its own zone into LocalTimeZone (nothing for an unspecified zone).
VOID ConvertToLocalTime(EFI_TIME *Time, INT16 LocalTimeZone);

// A path without ":" is put after the current directory (a leading "\" dropped); cleaned; trailing "*"
// removed. Null without a current directory for a relative path, or when memory runs out.
CHAR16 *QualifyListPath(const CHAR16 *Path);

// ---- Mapping names (map) ----
// TRUE when the first Length characters are ASCII letters or digits.
BOOLEAN IsValidMapName(const CHAR16 *Name, UINTN Length);
// Each ";"-separated item of List (StripDigits: trailing digits and ":" removed) against Pattern, with
// wildcards ignoring case or exactly; the first match as a pool copy in *Found (caller frees) when given.
BOOLEAN MatchInNameList(const CHAR16 *List, const CHAR16 *Pattern, CHAR16 **Found, BOOLEAN UseWildcards,
                        BOOLEAN StripDigits);

// ---- Files ----
// Success when Name opens as a directory, or is a bare known mapping name ("FS0:" or "FS0:\"); EFI_NOT_FOUND
// for a file or a missing name.
EFI_STATUS IsDirectoryName(const CHAR16 *Name);
inline EFI_FILE_PROTOCOL *FileOf(SHELL_FILE_HANDLE Handle) { return static_cast<EFI_FILE_PROTOCOL *>(Handle); }
// EFI_FILE_SYSTEM_INFO of the volume behind Handle (size query first); pool, caller frees; null on failure.
EFI_FILE_SYSTEM_INFO *GetVolumeInfo(SHELL_FILE_HANDLE Handle);
// The same for the volume that holds Path (its mapping root is opened and closed).
EFI_FILE_SYSTEM_INFO *GetVolumeInfoOfPath(const CHAR16 *Path);

inline BOOLEAN IsDirectoryEntry(const EFI_SHELL_FILE_INFO *Entry) {
  return Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
}

// load: loads the image at FileName (a shell path) and starts it when it is a boot-service or runtime
// driver; with Connect, every handle is then connected recursively. Prints its own messages.
EFI_STATUS LoadAndStartDriver(const CHAR16 *FileName, BOOLEAN Connect);

// COMMAND_STATUS of an error status (its low bits).
inline COMMAND_STATUS StatusCode(EFI_STATUS Status) { return static_cast<COMMAND_STATUS>(Status & 0xFFFFFFFF); }

// The common opening of a Level2 command (bind, select collation, parse Options, report an unknown flag), then
// Body on the parsed arguments; the package is freed afterwards.
// MinWords/MaxWords count positional words with the command's name (0: no bound); a count outside them
// prints the too-few or too-many message.
COMMAND_STATUS RunWithParsedOptions(const ARG_OPTION *Options, const CHAR16 *CommandName, UINTN MinWords,
                                    UINTN MaxWords, COMMAND_STATUS (*Body)(ARG_PACKAGE *Package));
COMMAND_STATUS RunWithParsedOptions(const ARG_OPTION *Options, const CHAR16 *CommandName,
                                    COMMAND_STATUS (*Body)(ARG_PACKAGE *Package));

}  // namespace level2

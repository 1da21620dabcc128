// The workers of cp, mv and rm.
#pragma once
#include "FileCommands.h"

namespace level2 {

// Answer: the overwrite answer shared by one command run (AnswerNone at first); Name: "cp" or "mv".
COMMAND_STATUS CopyOneFile(const CHAR16 *Source, const CHAR16 *Target, PROMPT_ANSWER *Answer, BOOLEAN Silent,
                           const CHAR16 *Name);
// Answer null: the outermost call, which prints "- [ok]" at the end.
COMMAND_STATUS CopyFileList(EFI_SHELL_FILE_INFO *Sources, const CHAR16 *Destination, BOOLEAN Silent, BOOLEAN Recursive,
                            PROMPT_ANSWER *Answer);
COMMAND_STATUS ResolveCopyTarget(EFI_SHELL_FILE_INFO *Sources, const CHAR16 *Destination, BOOLEAN Silent,
                                 BOOLEAN Recursive);
COMMAND_STATUS MoveFileList(EFI_SHELL_FILE_INFO *Sources, PROMPT_ANSWER *Answer, const CHAR16 *Destination);
// Deletes the entry (its open handle) and, for a directory, everything below it. The entry's handle is
// cleared once it is gone.
COMMAND_STATUS DeleteFileTree(EFI_SHELL_FILE_INFO *Entry, BOOLEAN Quiet);
// TRUE when the path Inner is Outer or lies below it (case-insensitive, trailing "\" ignored).
BOOLEAN IsAtOrBelow(const CHAR16 *Inner, const CHAR16 *Outer);

}  // namespace level2

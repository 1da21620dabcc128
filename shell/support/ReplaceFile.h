// Replacing a file safely through the shell protocol: write the new contents to a free name beside the
// target, then put that file in the target's place.
#pragma once
#include "uefi/Uefi.h"

typedef VOID *SHELL_FILE_HANDLE;

// The last item of a path (after its last "\" or ":"); points into Path.
const CHAR16 *LastPathItem(const CHAR16 *Path);
BOOLEAN FileExistsByName(const CHAR16 *Path);
// Gives the open file a new name (its last item, or a path from the root for a move in its volume).
// EFI_UNSUPPORTED when renaming is impossible here: the firmware refused it, or answered success but the
// name read back is not the new one.
EFI_STATUS RenameOpenFile(SHELL_FILE_HANDLE Handle, const CHAR16 *NewName);
// Renames the file at Path to NewName (in its directory) and checks by name that it moved.
EFI_STATUS RenameByName(const CHAR16 *Path, const CHAR16 *NewName);
// Deletes the file at Path; EFI_ACCESS_DENIED when it is still there afterwards.
EFI_STATUS DeleteByName(const CHAR16 *Path);
// A name beside Path that does not exist yet: Path + Suffix, then Path + Suffix + 1..99; a pool string
// the caller frees, or null.
CHAR16 *FreeNameBeside(const CHAR16 *Path, const CHAR16 *Suffix);
// Puts the finished temporary file (still open as Temp) in Target's place. An old target is first
// moved aside and only deleted once the new file carries its name; on a failure it gets its name back.
EFI_STATUS ReplaceWithTemporary(SHELL_FILE_HANDLE Temp, const CHAR16 *Target);

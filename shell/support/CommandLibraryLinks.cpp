// The parts of the client library that read the command library's state: the collation instance,
// the built-in aliases and the dynamic commands.
#include "ShellClient.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "uefi/Protocol/Shell.h"

// Compares command names and matches patterns for the shell, using the firmware's collation when
// one is bound and Latin case folding when not. BindCommandCollation stores the instance in
// gCommandLibrary, where CommandStriColl and MatchPattern look for it at each call, so both also
// work before binding or after it failed. The alias and dynamic command lookups go through
// CommandStriColl and so treat case alike.
EFI_STATUS BindCommandCollation() {
  CHAR8 *Language = nullptr;
  if (EFI_ERROR(ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(&Language),
                                   nullptr)) ||
      Language == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // An instance already bound is kept, even if PlatformLang has changed since. The language text
  // was still read from the variable and has to be released.
  if (gCommandLibrary.Collation != nullptr) {
    PoolRelease(Language);
    return EFI_SUCCESS;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    PoolRelease(Language);
    return EFI_UNSUPPORTED;
  }
  // The status also steers the loop: it begins as a failure, the first instance that supports the
  // language ends the search, and with no match it is returned as it stands.
  Status = EFI_UNSUPPORTED;
  for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); ++Index) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiUnicodeCollation2ProtocolGuid, &Interface, gImageHandle,
                                    nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Collation = static_cast<EFI_UNICODE_COLLATION2_PROTOCOL *>(Interface);
    // Just whether a language was found matters here; the returned text is a pool copy and is
    // released at once.
    CHAR8 *Best = ChooseBestLanguage(Collation->SupportedLanguages, FALSE, Language, nullptr);
    if (Best != nullptr) {
      PoolRelease(Best);
      gCommandLibrary.Collation = Collation;
      Status = EFI_SUCCESS;
    }
  }
  PoolRelease(Handles);
  PoolRelease(Language);
  return Status;
}

// Zero means equal, and the sign gives the order. Neither text may be null. In the fallback "ab"
// against "AC" gives "B" minus "C", which is -1, and a text that ends first sorts first.
INTN CommandStriColl(const CHAR16 *First, const CHAR16 *Second) {
  EFI_UNICODE_COLLATION2_PROTOCOL *Collation = gCommandLibrary.Collation;
  if (Collation != nullptr) {
    return Collation->StriColl(Collation, const_cast<CHAR16 *>(First), const_cast<CHAR16 *>(Second));
  }
  // No instance matched PlatformLang: fold Latin letters rather than call through a null pointer.
  for (;; ++First, ++Second) {
    CHAR16 A = UpcaseLatinChar(*First);
    CHAR16 B = UpcaseLatinChar(*Second);
    if (A != B || A == 0) return static_cast<INTN>(A) - static_cast<INTN>(B);
  }
}

BOOLEAN IsBuiltinAliasName(const CHAR16 *Name) {
  if (Name == nullptr) return FALSE;
  const LIST_LINK *Head = &gCommandLibrary.Aliases;
  // A null link means the alias list was never initialised, and walking it would follow that null
  // pointer.
  if (Head->Next == nullptr) return FALSE;
  for (const LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    const auto *Alias = reinterpret_cast<const BUILTIN_ALIAS *>(Link);
    if (CommandStriColl(Name, Alias->Command) == 0 || CommandStriColl(Name, Alias->Alias) == 0) return TRUE;
  }
  return FALSE;
}

// Asks the firmware afresh on each call, so commands installed or removed in the meantime are
// seen. The first handle with a matching name wins. The result is the installed interface itself,
// which the caller must not free.
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *LookupDynamicCommand(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiShellDynamicCommandProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; ++Index) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiShellDynamicCommandProtocolGuid, &Interface, gImageHandle,
                                    nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Command = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Interface);
    if (Command->CommandName != nullptr && CommandStriColl(Command->CommandName, Name) == 0) Found = Command;
  }
  // Releases just the array of handles; the interface found does not live in it.
  PoolRelease(Handles);
  return Found;
}

namespace {

CHAR16 Fold(CHAR16 Char) { return UpcaseLatinChar(Char); }

// '*', '?' and '[set]' with ranges, ignoring Latin case; used when no collation is bound.
BOOLEAN FallbackMatch(const CHAR16 *String, const CHAR16 *Pattern) {
  for (;;) {
    CHAR16 P = *Pattern;
    // The pattern has to cover the whole string, so both must end together.
    if (P == 0) return *String == 0;
    if (P == u'*') {
      while (*Pattern == u'*') ++Pattern;
      if (*Pattern == 0) return TRUE;
      // Tries the rest of the pattern at each remaining position. For "a*c" on "abc", "c" fails at
      // "bc" and matches at "c". The empty end needs no try, as the rest begins with something
      // that takes a character.
      for (; *String != 0; ++String) {
        if (FallbackMatch(String, Pattern)) return TRUE;
      }
      return FALSE;
    }
    if (*String == 0) return FALSE;
    if (P == u'?') {
      ++String;
      ++Pattern;
      continue;
    }
    if (P == u'[') {
      const CHAR16 *Walk = Pattern + 1;
      BOOLEAN Hit = FALSE;
      CHAR16 Previous = 0;
      for (; *Walk != 0 && *Walk != u']'; ++Walk) {
        // A dash is a range just between two members. In "[a-c]" it compares against "a" and "c"
        // and skips the "c". Clearing Previous stops a range end from starting another one, and a
        // dash first or last in the set stands for itself.
        if (*Walk == u'-' && Previous != 0 && Walk[1] != 0 && Walk[1] != u']') {
          if (Fold(*String) >= Fold(Previous) && Fold(*String) <= Fold(Walk[1])) Hit = TRUE;
          ++Walk;
          Previous = 0;
          continue;
        }
        if (Fold(*Walk) == Fold(*String)) Hit = TRUE;
        Previous = *Walk;
      }
      // A set that is never closed matches nothing, even if one of its members did.
      if (!Hit || *Walk == 0) return FALSE;
      Pattern = Walk + 1;
      ++String;
      continue;
    }
    if (Fold(P) != Fold(*String)) return FALSE;
    ++String;
    ++Pattern;
  }
}

}  // namespace

// A null string or pattern is no match. Otherwise the bound collation's own wildcard rules decide,
// and FallbackMatch serves just when none is bound.
BOOLEAN MatchPattern(const CHAR16 *String, const CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) return FALSE;
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = gCommandLibrary.Collation;
  if (Collation != nullptr) {
    return Collation->MetaiMatch(Collation, const_cast<CHAR16 *>(String), const_cast<CHAR16 *>(Pattern));
  }
  return FallbackMatch(String, Pattern);
}

// Option parser and number-text routines of the shell's commands.
#include "ArgParser.h"

#include "ShellClient.h"
#include "library/memory/Memory.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"

namespace {

// Turns an argument vector into a list of items and answers questions about it, and converts
// number text under the shell's rules. ParseArgVector sorts each word into an option, a value for
// the option still waiting, or a positional item, and links finished items at the head of the
// list. The query functions walk that list from the head, so they meet the latest item first.
// Items normally share one block with the list head, which is why a package must be freed as a
// whole through FreeArgPackage. LooksLikeOption relies on CheckNumberSyntax to tell a negative
// number from an option, and the conversions use the same check.
BOOLEAN EqualNoCase(const CHAR16 *First, const CHAR16 *Second) {
  // Texts equal as they are, or first differing in two Latin characters that differ even with case
  // folded, are settled without the collation (most arguments against most option names).
  const CHAR16 *A = First;
  const CHAR16 *B = Second;
  for (; *A == *B; ++A, ++B) {
    if (*A == 0) return TRUE;
  }
  CHAR16 FoldedA = UpcaseLatinChar(*A);
  CHAR16 FoldedB = UpcaseLatinChar(*B);
  // The terminator takes part too: "-a" against "-ab" compares 0 with "B" and is settled as
  // different. "-x" against "-X" folds to the same letter and goes on to the collation.
  if (FoldedA != FoldedB && FoldedA < 0x80 && FoldedB < 0x80) return FALSE;
  return CompareStringsNoCase(&First, &Second) == 0;
}

// Only a space separates words here; a tab is part of a word.
BOOLEAN IsSpace(CHAR16 Char) { return Char == u' '; }

BOOLEAN IsDecimalDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }

// The text an item is made with lives in the item's own block, after the record: one allocation per
// argument. Only a value appended later has a block of its own.
CHAR16 *InlineText(ARG_ITEM *Item) { return reinterpret_cast<CHAR16 *>(Item + 1); }

// The item must be off the list already, as its links are not touched. Comparing a text pointer
// with the inline address tells a text inside the record from one with its own pool block.
VOID FreeItem(ARG_ITEM *Item) {
  if (Item == nullptr) return;
  if (Item->Name != InlineText(Item)) PoolRelease(Item->Name);
  if (Item->Value != InlineText(Item)) PoolRelease(Item->Value);
  if (!Item->InPackageBlock) PoolRelease(Item);
}

// A package the parser makes itself is one block sized for an item per argument: the head, then the
// items one after another, so that a command's options cost one allocation, not one per word.
struct PACKAGE_BLOCK {
  ARG_PACKAGE Head;  // first, so that freeing the head frees the block
  UINT32 Used;
  UINT32 Size;
};

// Rounds up to a multiple of 8 so that the next item in the block stays aligned. With 8-byte
// pointers the record is 48 bytes; "-b" with its terminator takes 6, and 48 + 6 + 7 = 61 rounds
// down to 56.
UINTN ItemBytes(UINTN TextBytes) { return (sizeof(ARG_ITEM) + TextBytes + 7) & ~static_cast<UINTN>(7); }

PACKAGE_BLOCK *NewPackageBlock(CHAR16 **Argv, UINTN Argc) {
  UINTN Size = 0;
  // One word makes at most one item, with a text no longer than the word, so this sum is enough
  // for the whole vector. Null entries are skipped here as they are in the parse loop.
  for (UINTN Index = 0; Index < Argc; ++Index) {
    if (Argv[Index] != nullptr) Size += ItemBytes(WideByteSize(Argv[Index]));
  }
  // A vector too long to size in 32 bits gets an empty block, and every item a record of its own.
  if (Size > MAX_UINT32) Size = 0;
  auto *Block = static_cast<PACKAGE_BLOCK *>(PoolAlloc(sizeof(PACKAGE_BLOCK) + Size));
  if (Block == nullptr) return nullptr;
  ListInit(&Block->Head);
  Block->Used = 0;
  Block->Size = static_cast<UINT32>(Size);
  return Block;
}

// Either Name or Value is given, not both. Inside Block when it has room, else a pool record.
ARG_ITEM *NewItem(PACKAGE_BLOCK *Block, const CHAR16 *Name, ARG_KIND Kind, const CHAR16 *Value, UINTN Position) {
  const CHAR16 *Text = Name != nullptr ? Name : Value;
  UINTN TextBytes = Text != nullptr ? WideByteSize(Text) : 0;
  UINTN Bytes = ItemBytes(TextBytes);
  ARG_ITEM *Item = nullptr;
  // Used never exceeds Size, because an item is placed only when it fits, so the subtraction
  // cannot wrap.
  bool InBlock = Block != nullptr && Bytes <= Block->Size - Block->Used;
  if (InBlock) {
    Item = reinterpret_cast<ARG_ITEM *>(reinterpret_cast<UINT8 *>(Block + 1) + Block->Used);
    Block->Used += static_cast<UINT32>(Bytes);
  } else {
    Item = static_cast<ARG_ITEM *>(PoolAlloc(sizeof(ARG_ITEM) + TextBytes));
    if (Item == nullptr) return nullptr;
  }
  *Item = {};
  // Records where the item lives. FreeItem must not release an address in the middle of the
  // package block.
  Item->InPackageBlock = InBlock;
  Item->Kind = Kind;
  Item->Position = Position;
  if (Text != nullptr) {
    MemoryCopy(InlineText(Item), Text, TextBytes);
    (Name != nullptr ? Item->Name : Item->Value) = InlineText(Item);
  }
  return Item;
}

// Appends Text to the item's value, after one blank when it already has one. FALSE without memory.
BOOLEAN AppendValue(ARG_ITEM *Item, const CHAR16 *Text) {
  // Options are made with a name and no value, so their first value always gets its own pool
  // block. That is what makes the resize below valid; an inline text could not be resized.
  if (Item->Value == nullptr) {
    Item->Value = WideDuplicate(Text);
    return Item->Value != nullptr;
  }
  UINTN OldLength = WideLength(Item->Value);
  // Old text, one blank, new text and the terminator: "a" followed by "bc" needs 1 + 1 + 2 + 1 = 5
  // characters.
  UINTN NewChars = OldLength + 1 + WideLength(Text) + 1;
  auto *Grown =
      static_cast<CHAR16 *>(PoolResize((OldLength + 1) * sizeof(CHAR16), NewChars * sizeof(CHAR16), Item->Value));
  // The item keeps its old value here, and the parser's failure path frees it with the item.
  if (Grown == nullptr) return FALSE;
  Item->Value = Grown;
  WideAppendChecked(Grown, NewChars, u" ");
  WideAppendChecked(Grown, NewChars, Text);
  return TRUE;
}

// The table row the argument names, or null.
const ARG_OPTION *MatchRow(const ARG_OPTION *Table, const CHAR16 *Argument) {
  // The first matching row wins, so a prefix row placed early hides later rows that begin with the
  // same text. A null table matches nothing.
  for (const ARG_OPTION *Row = Table; Row != nullptr && Row->Name != nullptr && Row->Kind != ArgKindEnd; ++Row) {
    if (Row->Kind == ArgKindPrefix) {
      UINTN Length = WideLength(Row->Name);
      if (WideCompareN(Argument, Row->Name, Length) == 0) return Row;
      if (WideLengthBounded(Argument, Length) < Length) continue;
      // Compare only the argument's first name-length characters, ignoring case.
      CHAR16 Short[32];
      CHAR16 *Head = Short;
      // Names of up to 31 characters fit the local buffer with their terminator; longer ones need
      // a pool copy, released right after the comparison.
      if (Length >= ARRAY_SIZE(Short)) Head = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
      if (Head == nullptr) continue;
      MemoryCopy(Head, Argument, Length * sizeof(CHAR16));
      Head[Length] = 0;
      BOOLEAN Same = EqualNoCase(Head, Row->Name);
      if (Head != Short) PoolRelease(Head);
      if (Same) return Row;
    } else if (EqualNoCase(Argument, Row->Name)) {
      return Row;
    }
  }
  return nullptr;
}

// How many following words an option takes. A prefix option takes none because its value is part
// of the word itself. All ones is a count never reached, so a rest-of-line option ends just at the
// next option or at the end of the vector.
UINTN ExpectedValues(ARG_KIND Kind) {
  switch (Kind) {
    case ArgKindValue:
    case ArgKindTimeValue:
      return 1;
    case ArgKindTwoValues:
      return 2;
    case ArgKindRestOfLine:
      return ~static_cast<UINTN>(0);
    default:
      return 0;
  }
}

// Matches an item against a lookup key; *Value receives what GetArgValue returns for it.
BOOLEAN ItemMatches(const ARG_ITEM *Item, const CHAR16 *Key, const CHAR16 **Value) {
  if (Item->Name == nullptr) return FALSE;
  if (Item->Kind == ArgKindPrefix) {
    UINTN KeyLength = WideLength(Key);
    // For an item typed as "-w10" and the key "-w" the value is "10", a pointer into the item's
    // own name.
    if (WideCompareN(Item->Name, Key, KeyLength) == 0 || EqualNoCase(Item->Name, Key)) {
      *Value = Item->Name + KeyLength;
      return TRUE;
    }
    return FALSE;
  }
  if (!EqualNoCase(Item->Name, Key)) return FALSE;
  *Value = Item->Value;
  return TRUE;
}

}  // namespace

// Tries each word in a fixed order: known option, value for the waiting option, unknown option,
// positional. If "-s" takes one value, "cmd -s 5 x" gives "cmd" at position 0, "-s" with value
// "5", and "x" at position 1. A head passed in by the caller is freed on failure just like one
// made here.
EFI_STATUS ParseArgVector(const ARG_OPTION *Table, ARG_PACKAGE **Package, CHAR16 **ProblemParam, CHAR16 **Argv,
                          UINTN Argc, BOOLEAN AllowNumbers) {
  if (Package == nullptr) return EFI_INVALID_PARAMETER;
  PACKAGE_BLOCK *Block = nullptr;
  if (*Package == nullptr) {
    Block = NewPackageBlock(Argv, Argc);
    if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
    *Package = &Block->Head;
  }
  ARG_PACKAGE *Head = *Package;
  // The option still collecting values. It is on no list until flushed, so each exit from the loop
  // has to link it or free it.
  ARG_ITEM *Pending = nullptr;
  UINTN PendingWanted = 0;
  UINTN PendingHave = 0;
  UINTN NextPosition = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  auto FlushPending = [&]() {
    if (Pending != nullptr) ListAddHead(Head, &Pending->Link);
    Pending = nullptr;
  };

  for (UINTN Index = 0; Index < Argc && Status == EFI_SUCCESS; ++Index) {
    const CHAR16 *Argument = Argv[Index];
    if (Argument == nullptr) continue;

    const ARG_OPTION *Row = nullptr;
    ARG_KIND Kind = ArgKindFlag;
    BOOLEAN Matched = FALSE;
    // These two are accepted whatever the table holds, and a row of the same name cannot change
    // their kind. The comparison is exact, so "-B" is left to the table.
    if (Argument[0] == u'-' && (WideCompare(Argument, u"-?") == 0 || WideCompare(Argument, u"-b") == 0)) {
      Matched = TRUE;
    } else if ((Row = MatchRow(Table, Argument)) != nullptr) {
      Matched = TRUE;
      Kind = Row->Kind;
    }

    if (Matched) {
      // A new option closes the waiting one even when it has fewer values than it wanted; it is
      // then present with what it got, perhaps a null value. Linking it first also keeps the list
      // in typed order.
      FlushPending();
      ARG_ITEM *Item = NewItem(Block, Argument, Kind, nullptr, ARG_NOT_POSITIONAL);
      if (Item == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      PendingWanted = ExpectedValues(Kind);
      if (PendingWanted == 0) {
        ListAddHead(Head, &Item->Link);
      } else {
        Pending = Item;
        PendingHave = 0;
      }
      continue;
    }

    // A waiting option takes plain words before they can become positional. The time form matters
    // when numbers are allowed: "-5:30" is then a value, while elsewhere the colon makes it an
    // option.
    if (Pending != nullptr && !LooksLikeOption(Argument, AllowNumbers, Pending->Kind == ArgKindTimeValue)) {
      if (!AppendValue(Pending, Argument)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      if (++PendingHave == PendingWanted) FlushPending();
      continue;
    }

    if (LooksLikeOption(Argument, AllowNumbers, FALSE)) {
      if (ProblemParam != nullptr) {
        *ProblemParam = WideDuplicate(Argument);
        if (*ProblemParam == nullptr) {
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }
      }
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }

    // A "^" before "-", "/" or "+" passes the rest as plain text.
    if (Argument[0] == u'^' && (Argument[1] == u'-' || Argument[1] == u'/' || Argument[1] == u'+')) ++Argument;
    ARG_ITEM *Item = NewItem(Block, nullptr, ArgKindPosition, Argument, NextPosition++);
    if (Item == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    ListAddHead(Head, &Item->Link);
  }

  if (Status != EFI_SUCCESS) {
    // Must come before the package is freed: the waiting item is not on the list, and its record
    // may lie inside the block that FreeArgPackage releases.
    FreeItem(Pending);
    FreeArgPackage(Head);
    *Package = nullptr;
    return Status;
  }
  FlushPending();
  // Done after the whole vector has parsed, so a command line that is refused does not switch page
  // breaks on.
  if (HasArgFlag(Head, u"-b")) ClientEnablePageBreak();
  return EFI_SUCCESS;
}

// A null result does not mean the option is absent, since a flag or an option without its value
// gives null as well; HasArgFlag tells them apart. The text belongs to the package and is gone
// once that is freed.
const CHAR16 *GetArgValue(const ARG_PACKAGE *Package, const CHAR16 *Key) {
  if (Package == nullptr || Key == nullptr) return nullptr;
  for (const LIST_LINK *Link = ListFirst(Package); !ListIsHead(Package, Link); Link = ListNext(Link)) {
    const auto *Item = reinterpret_cast<const ARG_ITEM *>(Link);
    const CHAR16 *Value = nullptr;
    if (ItemMatches(Item, Key, &Value)) return Value;
  }
  return nullptr;
}

BOOLEAN HasArgFlag(const ARG_PACKAGE *Package, const CHAR16 *Key) {
  if (Package == nullptr || Key == nullptr) return FALSE;
  for (const LIST_LINK *Link = ListFirst(Package); !ListIsHead(Package, Link); Link = ListNext(Link)) {
    const CHAR16 *Value = nullptr;
    if (ItemMatches(reinterpret_cast<const ARG_ITEM *>(Link), Key, &Value)) return TRUE;
  }
  return FALSE;
}

UINTN CountPositionalArgs(const ARG_PACKAGE *Package) {
  if (Package == nullptr) return 0;
  UINTN Count = 0;
  for (const LIST_LINK *Link = ListFirst(Package); !ListIsHead(Package, Link); Link = ListNext(Link)) {
    if (reinterpret_cast<const ARG_ITEM *>(Link)->Position != ARG_NOT_POSITIONAL) ++Count;
  }
  return Count;
}

const CHAR16 *GetPositionalArg(const ARG_PACKAGE *Package, UINTN Position) {
  // Options carry ARG_NOT_POSITIONAL as their position, so without this test asking for that
  // number would return some option's value.
  if (Package == nullptr || Position == ARG_NOT_POSITIONAL) return nullptr;
  for (const LIST_LINK *Link = ListFirst(Package); !ListIsHead(Package, Link); Link = ListNext(Link)) {
    const auto *Item = reinterpret_cast<const ARG_ITEM *>(Link);
    if (Item->Position == Position) return Item->Value;
  }
  return nullptr;
}

VOID FreeArgPackage(ARG_PACKAGE *Package) {
  if (Package == nullptr) return;
  while (!ListIsEmpty(Package)) {
    LIST_LINK *Link = ListFirst(Package);
    ListUnlink(Link);
    FreeItem(reinterpret_cast<ARG_ITEM *>(Link));
  }
  // The head goes last because items may be stored in the same block behind it.
  PoolRelease(Package);
}

BOOLEAN IsHexDigitChar(CHAR16 Char) {
  return (Char >= u'0' && Char <= u'9') || (Char >= u'A' && Char <= u'F') || (Char >= u'a' && Char <= u'f');
}

// A slash always marks an option. With numbers allowed, "-5" and "+5" are plain words while "-x"
// is an option; a lone "-" is one too, as nothing after the sign is no number.
BOOLEAN LooksLikeOption(const CHAR16 *Argument, BOOLEAN AllowNumbers, BOOLEAN TimeNumbers) {
  if (Argument == nullptr) return FALSE;
  if (Argument[0] == u'/') return TRUE;
  if (Argument[0] != u'-' && Argument[0] != u'+') return FALSE;
  return !(AllowNumbers && CheckNumberSyntax(Argument + 1, FALSE, FALSE, TimeNumbers));
}

// Checks the form and not the size, so a number too large for 64 bits still passes. "0x1F" turns
// to hexadecimal after the zero, and "x1F" fails for want of one. With StopAtBlank, whatever
// follows the first space is ignored: "12 abc" passes.
BOOLEAN CheckNumberSyntax(const CHAR16 *Text, BOOLEAN ForceHex, BOOLEAN StopAtBlank, BOOLEAN AllowColon) {
  if (Text == nullptr) return FALSE;
  if (*Text == u'-') ++Text;
  if (*Text == 0) return FALSE;
  UINTN Zeros = 0;
  while (*Text == u'0') {
    ++Text;
    ++Zeros;
  }
  BOOLEAN Hex = ForceHex;
  if (*Text == u'x' || *Text == u'X') {
    if (Zeros == 0) return FALSE;
    Hex = TRUE;
    ++Text;
  }
  for (; *Text != 0; ++Text) {
    if (StopAtBlank && IsSpace(*Text)) return TRUE;
    if (AllowColon && *Text == u':') continue;
    if (Hex ? !IsHexDigitChar(*Text) : !IsDecimalDigit(*Text)) return FALSE;
  }
  return TRUE;
}

EFI_STATUS TextToUint64(const CHAR16 *Text, UINT64 *Value, BOOLEAN ForceHex, BOOLEAN StopAtBlank) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  if (!CheckNumberSyntax(Text, ForceHex, StopAtBlank, FALSE)) {
    // Text that is no decimal number gets a second try as hexadecimal: "1F" converts to 31, while
    // "10" stays ten unless ForceHex is set.
    if (ForceHex || !CheckNumberSyntax(Text, TRUE, StopAtBlank, FALSE)) return EFI_INVALID_PARAMETER;
    ForceHex = TRUE;
  }
  while (*Text == u' ' || *Text == u'\t') ++Text;
  if (*Text == 0) return EFI_INVALID_PARAMETER;
  // A negative number is no unsigned value (it used to read as 0 with success).
  if (*Text == u'-') return EFI_INVALID_PARAMETER;
  // With StopAtBlank the first check ends at a leading space and has seen none of the digits, so
  // the text is checked again once the blanks are skipped.
  if (!CheckNumberSyntax(Text, ForceHex, StopAtBlank, FALSE)) return EFI_INVALID_PARAMETER;

  BOOLEAN Hex = ForceHex || (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X'));
  UINT64 Result = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  while (*Text == u' ' || *Text == u'\t') ++Text;
  BOOLEAN SawZero = FALSE;
  while (*Text == u'0') {
    ++Text;
    SawZero = TRUE;
  }
  if (Hex && SawZero && (*Text == u'x' || *Text == u'X')) {
    ++Text;
    // "0x 5" passes the syntax check when stopping at blanks, but it has no digit after the
    // prefix.
    if (IsSpace(*Text)) return EFI_INVALID_PARAMETER;
  }
  UINT64 Radix = Hex ? 16 : 10;
  for (; *Text != 0; ++Text) {
    if (StopAtBlank && IsSpace(*Text)) break;
    if (Hex ? !IsHexDigitChar(*Text) : !IsDecimalDigit(*Text)) break;
    UINT64 Digit = Hex ? HexDigitCharValue(*Text) : static_cast<UINT64>(*Text - u'0');
    // Tests before multiplying, so the result never wraps. For 18446744073709551615 the last step
    // has 1844674407370955161 with digit 5, exactly the limit; with digit 6 the limit is one lower
    // and the text is refused.
    if (Result > (~static_cast<UINT64>(0) - Digit) / Radix) {
      Status = EFI_DEVICE_ERROR;
      break;
    }
    Result = Result * Radix + Digit;
  }
  // On overflow the value holds the digits read so far, so a caller has to look at the status
  // before using it.
  if (Value != nullptr) {
    *Value = Result;
    return Status;
  }
  return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
}

// Picks the base from the text up to the first blank: "1F rest" gives 31 and "12 zz" gives 12. All
// ones is also what the largest 64-bit number converts to, so the two cannot be told apart here.
UINT64 TextToUintn(const CHAR16 *Text) {
  BOOLEAN ForceHex = !CheckNumberSyntax(Text, FALSE, TRUE, FALSE);
  UINT64 Value = 0;
  if (TextToUint64(Text, &Value, ForceHex, TRUE) != EFI_SUCCESS) return ~static_cast<UINT64>(0);
  return Value;
}

// Relies on EFI_NOT_FOUND being the answer for good text when no value is wanted. Blanks, a
// leading minus and numbers beyond 64 bits all make it FALSE.
BOOLEAN IsNumberText(const CHAR16 *Text, BOOLEAN ForceHex) {
  return TextToUint64(Text, nullptr, ForceHex, FALSE) == EFI_NOT_FOUND;
}

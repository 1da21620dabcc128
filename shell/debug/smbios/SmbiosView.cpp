// smbiosview: the SMBIOS entry points (2.x and 3.0), a statistics list and every structure decoded.
#include "shell/debug/Debug1Commands.h"
#include "Debug1Strings.h"
#include "SmbiosDecode.h"
#include "SmbiosTable.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

namespace {

using namespace smbios;

// Finds the SMBIOS entry points among the system configuration tables and prints them with the
// structures they lead to. RunSmbiosView checks the options, packs them into a QUERY and passes it
// to View2 and then View3. Each of these checks the anchor, builds an index of the table, hands it
// to ViewTable and frees it again. ViewTable prints either the statistics list or the query and
// the decoded structures. A result other than SHELL_SUCCESS from the 2.x table ends the command
// before the 3.0 table is shown.
const EFI_GUID kSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
const EFI_GUID kSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

// Lies within the byte range that -t is masked to, so "-t 254" also selects every type.
constexpr UINT16 kAllTypes = 254;

const ARG_OPTION kOptions[] = {
    {u"-t", ArgKindValue}, {u"-h", ArgKindValue}, {u"-s", ArgKindFlag}, {u"-a", ArgKindFlag}, {nullptr, ArgKindEnd}};

template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellDebug1HiiHandle, Values...);
}

template <typename... Args>
VOID Out(print_check::WideFormat<Args...> Format, Args... Values) {
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, Format, Values...);
}

// Prints more as Level rises: SHOW_OUTLINE gives just the closing blank line, SHOW_NORMAL the
// identity and table fields, and SHOW_DETAIL adds the revisions, the intermediate anchor and the
// formatted area.
VOID ShowEntryPoint2(const ENTRY_POINT_2 *Entry, UINT8 Level) {
  if (Entry == nullptr) {
    Say(STR_SMBIOSVIEW_TABLE_NULL);
    return;
  }
  if (Level == SHOW_NONE) return;
  // Six bytes hold the longer, five-character anchor and its terminator; the same buffer serves
  // both anchors in turn.
  CHAR8 Anchor[6];
  if (Level >= SHOW_NORMAL) {
    Say(STR_SMBIOSVIEW_ENTRY_POINT);
    CopyAnchor(Entry->AnchorString, 4, Anchor);
    Say(STR_SMBIOSVIEW_ANCHOR, static_cast<const CHAR8 *>(Anchor));
    Say(STR_SMBIOSVIEW_EPS_CHECKSUM, static_cast<UINT32>(Entry->EntryPointStructureChecksum));
    Say(STR_SMBIOSVIEW_ENTRY_LENGTH, static_cast<UINT32>(Entry->EntryPointLength));
    Say(STR_SMBIOSVIEW_VERSION, static_cast<UINT32>(Entry->MajorVersion), static_cast<UINT32>(Entry->MinorVersion));
    Say(STR_SMBIOSVIEW_STRUCTURE_COUNT, static_cast<UINT32>(Entry->NumberOfSmbiosStructures));
    Say(STR_SMBIOSVIEW_MAX_STRUCTURE, static_cast<UINT32>(Entry->MaxStructureSize));
    // The 32-bit address is widened to UINTN first, so that the cast to a pointer starts from an
    // integer of pointer size.
    Say(STR_SMBIOSVIEW_TABLE_ADDRESS, reinterpret_cast<VOID *>(static_cast<UINTN>(Entry->TableAddress)));
    Say(STR_SMBIOSVIEW_TABLE_LENGTH, static_cast<UINT32>(Entry->TableLength));
  }
  if (Level >= SHOW_DETAIL) {
    Say(STR_SMBIOSVIEW_ENTRY_REVISION, static_cast<UINT32>(Entry->EntryPointRevision));
    Say(STR_SMBIOSVIEW_BCD_REVISION, static_cast<UINT32>(Entry->SmbiosBcdRevision));
    CopyAnchor(Entry->IntermediateAnchorString, 5, Anchor);
    Say(STR_SMBIOSVIEW_INTER_ANCHOR, static_cast<const CHAR8 *>(Anchor));
    Say(STR_SMBIOSVIEW_INTER_CHECKSUM, static_cast<UINT32>(Entry->IntermediateChecksum));
    Say(STR_SMBIOSVIEW_FORMATTED_AREA);
    PrintHexDump(2, 0, sizeof(Entry->FormattedArea), Entry->FormattedArea);
  }
  Out(u"\n");
}

VOID ShowEntryPoint3(const ENTRY_POINT_3 *Entry, UINT8 Level) {
  if (Entry == nullptr) {
    Say(STR_SMBIOSVIEW_TABLE_NULL);
    return;
  }
  if (Level == SHOW_NONE) return;
  if (Level >= SHOW_NORMAL) {
    CHAR8 Anchor[6];
    Say(STR_SMBIOSVIEW_ENTRY_POINT_3);
    CopyAnchor(Entry->AnchorString, 5, Anchor);
    Say(STR_SMBIOSVIEW_ANCHOR, static_cast<const CHAR8 *>(Anchor));
    Say(STR_SMBIOSVIEW_EPS_CHECKSUM, static_cast<UINT32>(Entry->EntryPointStructureChecksum));
    Say(STR_SMBIOSVIEW_ENTRY_LENGTH, static_cast<UINT32>(Entry->EntryPointLength));
    Say(STR_SMBIOSVIEW_VERSION, static_cast<UINT32>(Entry->MajorVersion), static_cast<UINT32>(Entry->MinorVersion));
    Say(STR_SMBIOSVIEW_DOCREV, static_cast<UINT32>(Entry->DocRev));
    Say(STR_SMBIOSVIEW_TABLE_MAX_SIZE, Entry->TableMaximumSize);
    Say(STR_SMBIOSVIEW_TABLE_ADDRESS, reinterpret_cast<VOID *>(static_cast<UINTN>(Entry->TableAddress)));
  }
  if (Level >= SHOW_DETAIL) Say(STR_SMBIOSVIEW_ENTRY_REVISION, static_cast<UINT32>(Entry->EntryPointRevision));
  Out(u"\n");
}

// What one command line asks for. OneHandle is kept apart from Handle because "-h 0xFFFF" stores
// the same value as kNoHandle, and only the flag tells it from a command line without -h.
struct QUERY {
  UINT16 Type;    // kAllTypes: every type
  UINT16 Handle;  // kNoHandle with AllHandles
  BOOLEAN OneHandle;
  BOOLEAN Statistics;
  UINT8 Level;
};

enum class WALK : UINT8 { Done, Aborted };

// Starts at the row of the wanted handle, or at the first row, and goes on in table order. The
// type filter skips rows without ending the walk, while a wanted handle ends it after one
// structure. Limit counts the rows visited, including those filtered out.
WALK ShowTable(const TABLE_INDEX *Index, UINT32 Limit, const QUERY &Query, UINT8 Major, UINT8 Minor) {
  // An empty index yields kNoHandle, which leaves Row null: the loop is skipped and just the
  // closing rule is printed. "-h 0xFFFF" takes the same path.
  UINT16 Handle = Query.OneHandle ? Query.Handle : (Index->RowCount > 0 ? Index->Rows[0].Handle : kNoHandle);
  const INDEX_ROW *Row = Handle == kNoHandle ? nullptr : FindHandle(Index, Handle);
  for (UINT32 Shown = 0; Row != nullptr && Shown < Limit; Shown++) {
    const UINT8 *At = Index->Start + Row->Offset;
    if (Query.Type == kAllTypes || Row->Type == Query.Type) {
      Out(u"\n=========================================================\n");
      Say(STR_SMBIOSVIEW_STRUCTURE_HEADER, static_cast<UINT32>(Row->Type), static_cast<UINT32>(Row->Handle));
      Say(STR_SMBIOSVIEW_STRUCTURE_INDEX, static_cast<UINT32>(Row->Index), Row->Length);
      Say(STR_SMBIOSVIEW_STRUCTURE_ADDRESS, static_cast<const VOID *>(At));
      PrintHexDump(0, 0, Row->Length, At);
      if (Query.Level != SHOW_NONE) {
        ShowStructure(At, Row->Length, Query.Level, Major, Minor);
        Out(u"\n");
      }
      if (Query.OneHandle) break;
    }
    // Tested after the row is handled, so a break that is already pending still lets the first
    // structure through. Filtered rows reach this test too, which keeps a long search for a rare
    // type interruptible.
    if (IsBreakRequested()) return WALK::Aborted;
    // Row points into Index->Rows, so the pointer difference is its position: row 2 gives Next =
    // 3, which must be below RowCount before it is used.
    UINT32 Next = static_cast<UINT32>(Row - Index->Rows) + 1;
    Row = Next < Index->RowCount ? &Index->Rows[Next] : nullptr;
  }
  Out(u"\n=========================================================\n");
  return WALK::Done;
}

VOID ShowStatistics(const TABLE_INDEX *Index) {
  if (Index->RowCount == 0) {
    Say(STR_SMBIOSVIEW_NO_STATISTICS);
    return;
  }
  for (UINT32 Row = 0; Row < Index->RowCount; Row++) {
    const INDEX_ROW &R = Index->Rows[Row];
    Out(u"Index=%04d   Type=%03d   Handle=0x%04x   Offset=0x%04x   Length=0x%04x\n", static_cast<UINT32>(R.Index),
        static_cast<UINT32>(R.Type), static_cast<UINT32>(R.Handle), R.Offset, R.Length);
  }
}

VOID ShowQuery(const QUERY &Query) {
  Out(u"=========================================================\n");
  Say(STR_SMBIOSVIEW_QUERY);
  if (Query.Type == kAllTypes) {
    Say(STR_SMBIOSVIEW_QUERY_ANY_TYPE);
  } else {
    Say(STR_SMBIOSVIEW_QUERY_TYPE, static_cast<UINT32>(Query.Type));
  }
  if (Query.OneHandle) {
    Say(STR_SMBIOSVIEW_QUERY_HANDLE, static_cast<UINT32>(Query.Handle));
  } else {
    Say(STR_SMBIOSVIEW_QUERY_ANY_HANDLE);
  }
  Say(STR_SMBIOSVIEW_SHOW_TYPE);
  Out(u"%a\n\n", LevelName(Query.Level));
}

// Shows one table; SHELL_SUCCESS or the status that ends the command.
COMMAND_STATUS ViewTable(const TABLE_INDEX *Index, UINT32 Limit, const QUERY &Query, UINT8 Major, UINT8 Minor,
                         VOID (*ShowEntry)(const VOID *, UINT8), const VOID *Entry) {
  // Statistics replace both the query summary and the structures, and the entry point is then
  // printed at SHOW_DETAIL whatever Query.Level says.
  if (Query.Statistics) {
    Out(u"\n============================================================\n");
    ShowEntry(Entry, SHOW_DETAIL);
    Out(u"============================================================\n");
    ShowStatistics(Index);
  } else {
    ShowEntry(Entry, Query.Level);
    ShowQuery(Query);
    if (ShowTable(Index, Limit, Query, Major, Minor) == WALK::Aborted) return SHELL_ABORTED;
  }
  // Damage is reported last, so the user first sees the structures that did fit. RowCount in the
  // message tells how many those were.
  if (Index->Damaged) {
    Say(STR_SMBIOSVIEW_TABLE_SHORT, Index->RowCount);
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}

// ViewTable takes one function type for both entry point layouts. These two wrappers restore the
// real type, so each must be passed together with an Entry of its own layout.
VOID ShowEntry2(const VOID *Entry, UINT8 Level) { ShowEntryPoint2(static_cast<const ENTRY_POINT_2 *>(Entry), Level); }
VOID ShowEntry3(const VOID *Entry, UINT8 Level) { ShowEntryPoint3(static_cast<const ENTRY_POINT_3 *>(Entry), Level); }

COMMAND_STATUS View2(const ENTRY_POINT_2 *Entry, const QUERY &Query) {
  if (MemoryCompare(Entry->AnchorString, "_SM_", 4) != 0) {
    Say(STR_SMBIOSVIEW_DAMAGED);
    return SHELL_NOT_FOUND;
  }
  TABLE_INDEX Index;
  const UINT8 *Table = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Entry->TableAddress));
  // The 2.x entry point states a structure count, so the walk is held to that count and does not
  // stop at type 127. On failure Rows is null and there is nothing to free.
  if (BuildIndex(Table, Entry->TableLength, Entry->NumberOfSmbiosStructures, FALSE, TRUE, &Index) != EFI_SUCCESS) {
    Say(STR_SMBIOSVIEW_NO_MEMORY);
    return SHELL_NOT_FOUND;
  }
  COMMAND_STATUS Result = ViewTable(&Index, Entry->NumberOfSmbiosStructures, Query, Entry->MajorVersion,
                                    Entry->MinorVersion, ShowEntry2, Entry);
  // Runs for an aborted or damaged listing as well, since ViewTable returns its status instead of
  // leaving early.
  FreeIndex(&Index);
  return Result;
}

COMMAND_STATUS View3(const ENTRY_POINT_3 *Entry, const QUERY &Query) {
  if (MemoryCompare(Entry->AnchorString, "_SM3_", 5) != 0) {
    Say(STR_SMBIOSVIEW_DAMAGED);
    return SHELL_NOT_FOUND;
  }
  TABLE_INDEX Index;
  const UINT8 *Table = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Entry->TableAddress));
  // The 3.0 entry point has a maximum size but no count. The count is therefore left open, and the
  // end-of-table structure has to end the walk; unused bytes after it are never visited.
  if (BuildIndex(Table, Entry->TableMaximumSize, 0xFFFFFFFFu, TRUE, FALSE, &Index) != EFI_SUCCESS) {
    Say(STR_SMBIOSVIEW_NO_MEMORY);
    return SHELL_NOT_FOUND;
  }
  COMMAND_STATUS Result =
      ViewTable(&Index, Index.RowCount, Query, Entry->MajorVersion, Entry->MinorVersion, ShowEntry3, Entry);
  FreeIndex(&Index);
  return Result;
}

COMMAND_STATUS RunSmbiosView(ARG_PACKAGE *Package) {
  // The command name is itself a positional argument, so a count of 1 means nothing extra was
  // typed.
  if (CountPositionalArgs(Package) > 1) {
    Say(STR_SMBIOSVIEW_TOO_MANY, u"smbiosview");
    return SHELL_INVALID_PARAMETER;
  }
  static const CHAR16 *const kValued[] = {u"-t", u"-h"};
  for (const CHAR16 *Flag : kValued) {
    if (HasArgFlag(Package, Flag) && GetArgValue(Package, Flag) == nullptr) {
      Say(STR_SMBIOSVIEW_MISSING_VALUE, u"smbiosview", Flag);
      return SHELL_INVALID_PARAMETER;
    }
  }
  // The four options exclude one another: "-s -a" gives 2 and is refused. This also means that a
  // wanted handle never comes together with a type filter.
  UINTN Given = 0;
  static const CHAR16 *const kAll[] = {u"-t", u"-h", u"-s", u"-a"};
  for (const CHAR16 *Flag : kAll) Given += HasArgFlag(Package, Flag) ? 1 : 0;
  if (Given > 1) {
    Say(STR_SMBIOSVIEW_TOO_MANY, u"smbiosview");
    return SHELL_INVALID_PARAMETER;
  }
  VOID *Table2 = nullptr;
  VOID *Table3 = nullptr;
  EFI_STATUS Status2 = LookUpSystemConfigTable(&kSmbiosTableGuid, &Table2);
  EFI_STATUS Status3 = LookUpSystemConfigTable(&kSmbios3TableGuid, &Table3);
  // One entry point is enough to go on. The lookup fails as a whole only when neither GUID has a
  // table.
  if (EFI_ERROR(Status2) && EFI_ERROR(Status3)) {
    Say(STR_SMBIOSVIEW_GET_TABLE_ERROR, Status2);
    Say(STR_SMBIOSVIEW_CANNOT_GET_TABLE);
    return SHELL_NOT_FOUND;
  }
  // Some firmware publishes its 3.0 entry point under the older GUID: show it as what it is.
  if (Table2 != nullptr && MemoryCompare(Table2, "_SM3_", 5) == 0) {
    // With nothing under the 3.0 GUID the pointer moves over to Table3. When both GUIDs lead to
    // the same entry point, clearing Table2 keeps it from being listed twice.
    if (Table3 == nullptr) Table3 = Table2;
    if (Table3 == Table2) Table2 = nullptr;
  }
  QUERY Query{kAllTypes, kNoHandle, FALSE, HasArgFlag(Package, u"-s"), SHOW_DETAIL};
  // Only the low byte counts, as a structure type is one byte: 0x101 selects type 1.
  if (const CHAR16 *Text = GetArgValue(Package, u"-t")) Query.Type = static_cast<UINT16>(TextToUintn(Text) & 0xFF);
  if (const CHAR16 *Text = GetArgValue(Package, u"-h")) {
    Query.Handle = static_cast<UINT16>(TextToUintn(Text));
    Query.OneHandle = TRUE;
  }
  if (HasArgFlag(Package, u"-a")) Query.Level = SHOW_ALL;
  if (Table2 != nullptr) {
    COMMAND_STATUS Result = View2(static_cast<const ENTRY_POINT_2 *>(Table2), Query);
    if (Result != SHELL_SUCCESS) return Result;
  }
  if (Table3 != nullptr) {
    COMMAND_STATUS Result = View3(static_cast<const ENTRY_POINT_3 *>(Table3), Query);
    if (Result != SHELL_SUCCESS) return Result;
  }
  return SHELL_SUCCESS;
}

}  // namespace

COMMAND_STATUS RunSmbiosViewCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kOptions, FALSE, u"smbiosview", gShellDebug1HiiHandle, STR_SMBIOSVIEW_UNKNOWN_FLAG, &Package,
                           &Result)) {
    // Without a successful start, Result already holds the status to return, and no package is
    // released here.
    return Result;
  }
  Result = RunSmbiosView(Package);
  FreeArgPackage(Package);
  return Result;
}

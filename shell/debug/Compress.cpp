// The encoder of the UEFI compression format: LZ77 over an 8 KiB window with a suffix trie as match
// finder, one-step lazy matching, and blocks of Huffman-coded literals, lengths and positions. Every
// choice (matches, block ends, tree shapes) is deterministic, so the same input always gives the same
// bytes.
#include "shell/debug/Compress.h"

#include "library/memory/Memory.h"

namespace {

constexpr INT32 kWindowBits = 13;
// Text holds two windows plus kMaxMatch bytes of lookahead. The current position runs from 8192 to
// 16383, so a full window lies behind it.
constexpr INT32 kWindowSize = 1 << kWindowBits;  // 8192
constexpr INT32 kMaxMatch = 256;
constexpr INT32 kThreshold = 3;
// 256 literals plus one symbol for each match length from 3 to 256: length 3 is symbol 256, length
// 256 is symbol 509.
constexpr INT32 kCharSetSize = 0xFF + kMaxMatch + 2 - kThreshold;  // 510
constexpr INT32 kCharCountBits = 9;
// One symbol per bit length of a distance, 0 to 13; EncodePosition sends the remaining bits raw.
constexpr INT32 kPositionSetSize = kWindowBits + 1;  // 14
constexpr INT32 kPositionCountBits = 4;
constexpr INT32 kMaxCodeBits = 16;
// Symbols 0 to 2 stand for runs of zero lengths, 3 to 18 for code lengths 1 to 16.
constexpr INT32 kExtraSetSize = kMaxCodeBits + 3;  // 19
constexpr INT32 kExtraCountBits = 5;
constexpr INT32 kSmallSetSize = kExtraSetSize;  // the larger of the position and extra sets
// Numbers 1 to 8191 are inner nodes, and 8192 to 8447 are the roots, one per first byte. As
// leaves, numbers from 8192 up are text positions, kept in other arrays.
constexpr INT32 kNodeCount = kWindowSize + 0xFF + 1;
// The highest index HashOf can give: root 8447, plus 255 << 4, plus 16384, is 28911.
constexpr INT32 kHashLimit = 3 * kWindowSize + (kWindowSize / 512 + 1) * 0xFF;  // 28911
// Marks an entry of Position whose next update must also go to the parent. Positions stay below
// 16384, so bit 15 is free.
constexpr UINT16 kRecentFlag = 0x8000;
constexpr UINT16 kNil = 0;
constexpr UINT32 kSymbolBufferWanted = 16 * 1024;
constexpr UINT32 kSymbolBufferLeast = 4 * 1024;

// One call's state; plain data, so nothing runs before the first call.
struct ENCODER {
  const UINT8 *Source;
  UINT64 SourceLeft;
  UINT8 *Output;
  // Zero when no destination is given; PutByte then counts without writing.
  UINT64 OutputRoom;
  UINT64 OutputAt;  // bytes produced so far, header included (also past the room)
  // The bits not yet written, aligned to the top of the byte. BitsFree tells how many more fit, 1
  // to 8.
  UINT32 BitBuffer;
  INT32 BitsFree;

  UINT8 *Text;
  // The number of bytes matched on the way from the root to this node.
  UINT8 *Level;
  UINT8 *ChildCount;
  // For an inner node, a recent position whose text starts with the node's string, possibly with
  // kRecentFlag added.
  UINT16 *Position;
  UINT16 *Parent;
  UINT16 *Prev;
  // Serves three uses by index range: sibling links, the free list of inner nodes, and the hash
  // heads from 16384 up.
  UINT16 *Next;
  // Input bytes from Pos onwards that are already in Text; zero means everything is encoded.
  INT32 Remainder;
  INT32 MatchLength;
  INT32 Pos;
  INT32 MatchPos;
  INT32 Avail;

  UINT8 *Symbols;
  UINT32 SymbolsSize;
  UINT32 SymbolAt;
  // Index of the flag byte for the current group of eight symbols; FlagMask is the current
  // symbol's bit in it.
  UINT32 FlagAt;
  UINT32 FlagMask;

  // Has room for the joined nodes that MakeTree numbers after the real symbols.
  UINT16 CharFreq[2 * kCharSetSize - 1];
  UINT16 PositionFreq[2 * kPositionSetSize - 1];
  UINT16 ExtraFreq[2 * kExtraSetSize - 1];
  UINT8 CharLength[kCharSetSize];
  UINT16 CharCode[kCharSetSize];
  // Shared by the extra set and the position set, so one must be fully written before the other is
  // built.
  UINT8 SmallLength[kSmallSetSize];
  UINT16 SmallCode[kSmallSetSize];
  UINT16 Left[2 * kCharSetSize - 1];
  UINT16 Right[2 * kCharSetSize - 1];
  // Used from index 1, so the children of slot n are 2n and 2n + 1.
  INT16 Heap[kCharSetSize + 1];
  INT32 HeapSize;
  // Filled by MakeLengths and read by MakeCodes right after it for the same tree.
  UINT16 LengthCount[kMaxCodeBits + 1];
};

// The helpers all work on this one object, so two CompressBuffer calls must not overlap.
ENCODER gEncoder;

// ---- Output ----

VOID PutByte(UINT8 Byte) {
  ENCODER &E = gEncoder;
  if (E.OutputAt < E.OutputRoom) E.Output[E.OutputAt] = Byte;
  // Counts bytes beyond the room as well, which gives the caller the size needed.
  E.OutputAt++;
}

// Appends the low Count bits of Value, most significant first (Count at most 16).
VOID PutBits(INT32 Count, UINT32 Value) {
  ENCODER &E = gEncoder;
  if (Count <= 0) return;
  Value &= (1U << Count) - 1;
  // Fills the current byte from the top bits of Value, then goes on with the rest. With 3 bits
  // free and Count 5, the upper 3 bits complete the byte and the lower 2 start the next one.
  while (Count >= E.BitsFree) {
    Count -= E.BitsFree;
    PutByte(static_cast<UINT8>(E.BitBuffer | (Value >> Count)));
    Value &= (1U << Count) - 1;
    E.BitBuffer = 0;
    E.BitsFree = 8;
  }
  E.BitsFree -= Count;
  E.BitBuffer |= Value << E.BitsFree;
}

// ---- Input ----

INT32 ReadInput(UINT8 *Into, INT32 Wanted) {
  ENCODER &E = gEncoder;
  // Gives fewer bytes than wanted near the end of the source and 0 after it.
  INT32 Count = E.SourceLeft < static_cast<UINT64>(Wanted) ? static_cast<INT32>(E.SourceLeft) : Wanted;
  MemoryCopy(Into, E.Source, static_cast<UINTN>(Count));
  E.Source += Count;
  E.SourceLeft -= static_cast<UINT64>(Count);
  return Count;
}

// ---- Match finder ----

inline INT32 HashOf(INT32 Node, UINT8 Byte) { return Node + (Byte << (kWindowBits - 9)) + kWindowSize * 2; }

VOID InitSlide() {
  ENCODER &E = gEncoder;
  // The roots exist permanently at depth 1. Their Position stays kNil without the flag, which
  // stops the upward walks in InsertNode and DeleteNode.
  for (INT32 Index = kWindowSize; Index <= kWindowSize + 0xFF; Index++) {
    E.Level[Index] = 1;
    E.Position[Index] = kNil;
  }
  // A leaf without a parent is not in the trie; DeleteNode relies on this for positions not used
  // yet.
  for (INT32 Index = kWindowSize; Index < kWindowSize * 2; Index++) E.Parent[Index] = kNil;
  E.Avail = 1;
  // Chains the free inner nodes from 1 on. Node 0 is left out because it doubles as kNil.
  for (INT32 Index = 1; Index < kWindowSize - 1; Index++) E.Next[Index] = static_cast<UINT16>(Index + 1);
  E.Next[kWindowSize - 1] = kNil;
  for (INT32 Index = kWindowSize * 2; Index <= kHashLimit; Index++) E.Next[Index] = kNil;
}

// The child of Node for Byte, or kNil.
INT32 ChildOf(INT32 Node, UINT8 Byte) {
  ENCODER &E = gEncoder;
  // A chain can mix children of several nodes, but two bytes of one node never share a chain, so
  // comparing the parent is enough.
  INT32 Entry = E.Next[HashOf(Node, Byte)];
  E.Parent[kNil] = static_cast<UINT16>(Node);  // the chain's end stops the walk
  while (E.Parent[Entry] != Node) Entry = E.Next[Entry];
  return Entry;
}

VOID MakeChild(INT32 Node, UINT8 Byte, INT32 Child) {
  ENCODER &E = gEncoder;
  INT32 Head = HashOf(Node, Byte);
  INT32 First = E.Next[Head];
  // The child goes to the front of its chain. With an empty chain, First is kNil and the write to
  // Prev[0] has no effect on the trie.
  E.Next[Head] = static_cast<UINT16>(Child);
  E.Next[Child] = static_cast<UINT16>(First);
  E.Prev[First] = static_cast<UINT16>(Child);
  // The first entry links back to the hash head itself, so it can be unlinked like any other
  // entry.
  E.Prev[Child] = static_cast<UINT16>(Head);
  E.Parent[Child] = static_cast<UINT16>(Node);
  E.ChildCount[Node]++;
}

// Puts a new internal node of the current match depth between Old and its parent.
VOID SplitEdge(INT32 Old) {
  ENCODER &E = gEncoder;
  INT32 New = E.Avail;
  // New is taken off the free list before its Next field is reused as a chain link.
  E.Avail = E.Next[New];
  E.ChildCount[New] = 0;
  INT32 Link = E.Prev[Old];
  // New takes over Old's place in the chain first, because MakeChild below overwrites Old's own
  // links.
  E.Prev[New] = static_cast<UINT16>(Link);
  E.Next[Link] = static_cast<UINT16>(New);
  Link = E.Next[Old];
  E.Next[New] = static_cast<UINT16>(Link);
  E.Prev[Link] = static_cast<UINT16>(New);
  E.Parent[New] = E.Parent[Old];
  E.Level[New] = static_cast<UINT8>(E.MatchLength);
  E.Position[New] = static_cast<UINT16>(E.Pos);
  // The two texts differ at depth MatchLength, so these children hang on different bytes.
  MakeChild(New, E.Text[E.MatchPos + E.MatchLength], Old);
  MakeChild(New, E.Text[E.Pos + E.MatchLength], E.Pos);
}

// Inserts the suffix at Pos and leaves the longest (most recent) match in MatchLength and MatchPos.
VOID InsertNode() {
  ENCODER &E = gEncoder;
  INT32 Node = 0;
  INT32 Child = 0;
  // If "abcd" matched at some position, "bcd" is already known to match one byte later, so the
  // descent from the root can be skipped.
  if (E.MatchLength >= 4) {
    // The previous match, one byte further on, is a prefix of this one: start from its node.
    E.MatchLength--;
    // Turns a text position into its leaf number, which always lies in the upper window: 5 becomes
    // 8197.
    Child = (E.MatchPos + 1) | kWindowSize;
    while ((Node = E.Parent[Child]) == kNil) Child = E.Next[Child];
    // Climbs to the deepest node above the known match, so that comparing can go on along the edge
    // to Child.
    while (E.Level[Node] >= E.MatchLength) {
      Child = Node;
      Node = E.Parent[Node];
    }
    INT32 Up = Node;
    // Clears the flag and refreshes the position on each flagged ancestor; the first unflagged one
    // is flagged instead. Ancestors thus stay recent enough without a walk to the root on every
    // insertion.
    while ((E.Position[Up] & kRecentFlag) != 0) {
      E.Position[Up] = static_cast<UINT16>(E.Pos);
      Up = E.Parent[Up];
    }
    if (Up < kWindowSize) E.Position[Up] = static_cast<UINT16>(E.Pos | kRecentFlag);
  } else {
    // Without a usable earlier match, starts at the root of the first byte and looks up the
    // second.
    Node = E.Text[E.Pos] + kWindowSize;
    UINT8 Byte = E.Text[E.Pos + 1];
    if ((Child = ChildOf(Node, Byte)) == kNil) {
      MakeChild(Node, Byte, E.Pos);
      E.MatchLength = 1;
      return;
    }
    E.MatchLength = 2;
  }
  for (;;) {
    INT32 Depth = 0;
    // A leaf stands for a whole suffix, so the comparison may run up to kMaxMatch; an inner node
    // vouches for its Level bytes alone.
    if (Child >= kWindowSize) {
      Depth = kMaxMatch;
      E.MatchPos = Child;
    } else {
      Depth = E.Level[Child];
      E.MatchPos = E.Position[Child] & ~kRecentFlag;
    }
    // A stored number at or above Pos stems from the previous window: with Pos 9000, leaf 9500
    // means text position 1308.
    if (E.MatchPos >= E.Pos) E.MatchPos -= kWindowSize;
    const UINT8 *Here = &E.Text[E.Pos + E.MatchLength];
    const UINT8 *There = &E.Text[E.MatchPos + E.MatchLength];
    while (E.MatchLength < Depth) {
      if (*Here != *There) {
        // The texts part in the middle of an edge, which needs a new node there. MatchLength
        // already holds the result.
        SplitEdge(Child);
        return;
      }
      E.MatchLength++;
      Here++;
      There++;
    }
    if (E.MatchLength >= kMaxMatch) break;
    // The node's whole string matched, so Pos is now its most recent occurrence.
    E.Position[Child] = static_cast<UINT16>(E.Pos);
    Node = Child;
    if ((Child = ChildOf(Node, *Here)) == kNil) {
      MakeChild(Node, *Here, E.Pos);
      return;
    }
    // The lookup already matched this byte, so it is counted without being compared.
    E.MatchLength++;
  }
  // A full-length match: the new position takes the old leaf's place; the old leaf's next link then
  // names its successor, for the walk from a previous match.
  INT32 Link = E.Prev[Child];
  E.Prev[E.Pos] = static_cast<UINT16>(Link);
  E.Next[Link] = static_cast<UINT16>(E.Pos);
  Link = E.Next[Child];
  E.Next[E.Pos] = static_cast<UINT16>(Link);
  E.Prev[Link] = static_cast<UINT16>(E.Pos);
  E.Parent[E.Pos] = static_cast<UINT16>(Node);
  // Takes the old leaf out of the trie, so DeleteNode returns at once when its position comes
  // round again.
  E.Parent[Child] = kNil;
  E.Next[Child] = static_cast<UINT16>(E.Pos);
}

// Removes the leaf of the position about to be reused; a parent left with one child merges into its own.
VOID DeleteNode() {
  ENCODER &E = gEncoder;
  // The slot was not used yet, or a full-length match has replaced its leaf.
  if (E.Parent[E.Pos] == kNil) return;
  INT32 Before = E.Prev[E.Pos];
  INT32 After = E.Next[E.Pos];
  E.Next[Before] = static_cast<UINT16>(After);
  E.Prev[After] = static_cast<UINT16>(Before);
  INT32 Node = E.Parent[E.Pos];
  E.Parent[E.Pos] = kNil;
  // Roots are permanent and are not merged.
  if (Node >= kWindowSize) return;
  // The count is 8 bits wide: 256 children wrap it to 0, and this decrement then gives the correct
  // 255.
  E.ChildCount[Node]--;
  if (E.ChildCount[Node] > 1) return;

  // Strips the flag and, as in InsertNode, moves numbers from the previous window one window down.
  INT32 Recent = E.Position[Node] & ~kRecentFlag;
  if (Recent >= E.Pos) Recent -= kWindowSize;
  INT32 Best = Recent;
  INT32 Up = E.Parent[Node];
  INT32 UpPosition = E.Position[Up];
  // Node is about to vanish, so its position is handed up to the ancestors in case it is newer
  // than theirs. The walk ends at the first unflagged node, which gets the flag.
  while ((UpPosition & kRecentFlag) != 0) {
    UpPosition &= ~kRecentFlag;
    if (UpPosition >= E.Pos) UpPosition -= kWindowSize;
    if (UpPosition > Best) Best = UpPosition;
    // Setting the kWindowSize bit puts the position back into the stored range, 8192 to 16383.
    E.Position[Up] = static_cast<UINT16>(Best | kWindowSize);
    Up = E.Parent[Up];
    UpPosition = E.Position[Up];
  }
  if (Up < kWindowSize) {
    if (UpPosition >= E.Pos) UpPosition -= kWindowSize;
    if (UpPosition > Best) Best = UpPosition;
    E.Position[Up] = static_cast<UINT16>(Best | kWindowSize | kRecentFlag);
  }
  // The last child is found through the byte that follows the node's string at its recent
  // position.
  INT32 Only = ChildOf(Node, E.Text[Recent + E.Level[Node]]);
  Before = E.Prev[Only];
  After = E.Next[Only];
  E.Next[Before] = static_cast<UINT16>(After);
  E.Prev[After] = static_cast<UINT16>(Before);
  // Node's links are read after Only has been unlinked, since the two may be neighbours in one
  // chain. Only then takes Node's place under its parent.
  Before = E.Prev[Node];
  E.Next[Before] = static_cast<UINT16>(Only);
  E.Prev[Only] = static_cast<UINT16>(Before);
  After = E.Next[Node];
  E.Prev[After] = static_cast<UINT16>(Only);
  E.Next[Only] = static_cast<UINT16>(After);
  E.Parent[Only] = E.Parent[Node];
  E.Parent[Node] = kNil;
  // Puts Node at the head of the free list, where the next SplitEdge will take it.
  E.Next[Node] = static_cast<UINT16>(E.Avail);
  E.Avail = Node;
}

// Advances one position, sliding the window when it is used up.
EFI_STATUS GetNextMatch() {
  ENCODER &E = gEncoder;
  E.Remainder--;
  E.Pos++;
  if (E.Pos == kWindowSize * 2) {
    // Source and target of the move overlap by kMaxMatch bytes, hence the detour through a buffer.
    auto *Moved = static_cast<UINT8 *>(PoolAlloc(kWindowSize + kMaxMatch));
    if (Moved == nullptr) return EFI_OUT_OF_RESOURCES;
    MemoryCopy(Moved, &E.Text[kWindowSize], kWindowSize + kMaxMatch);
    MemoryCopy(&E.Text[0], Moved, kWindowSize + kMaxMatch);
    PoolRelease(Moved);
    // The upper window and its lookahead are now at the front, which leaves exactly one window to
    // refill.
    E.Remainder += ReadInput(&E.Text[kWindowSize + kMaxMatch], kWindowSize);
    // Trie entries need no change: the same leaf numbers now count as one window older.
    E.Pos = kWindowSize;
  }
  // The leaf number of Pos still belongs to the position one window back and must be free before
  // InsertNode reuses it.
  DeleteNode();
  InsertNode();
  return EFI_SUCCESS;
}

// ---- Huffman codes ----

VOID SiftDown(INT32 Slot, const UINT16 *Freq) {
  ENCODER &E = gEncoder;
  INT32 Entry = E.Heap[Slot];
  INT32 Child = 0;
  while ((Child = 2 * Slot) <= E.HeapSize) {
    // Takes the rarer child and, on a tie, the left one. Such fixed tie rules keep the tree shape
    // reproducible.
    if (Child < E.HeapSize && Freq[E.Heap[Child]] > Freq[E.Heap[Child + 1]]) Child++;
    if (Freq[Entry] <= Freq[E.Heap[Child]]) break;
    E.Heap[Slot] = E.Heap[Child];
    Slot = Child;
  }
  E.Heap[Slot] = static_cast<INT16>(Entry);
}

// Counts the leaves below Root per depth (depths over 16 as 16), without recursion.
VOID CountLengths(INT32 Root, INT32 SetSize) {
  ENCODER &E = gEncoder;
  struct {
    UINT16 Node;
    UINT16 Depth;
  } Stack[2 * kCharSetSize];
  INT32 Top = 0;
  Stack[Top++] = {static_cast<UINT16>(Root), 0};
  while (Top > 0) {
    auto Item = Stack[--Top];
    if (Item.Node < SetSize) {
      // A symbol, not a joined node. Depths beyond 16 are gathered in the last counter, and
      // MakeLengths corrects the surplus.
      E.LengthCount[Item.Depth < kMaxCodeBits ? Item.Depth : kMaxCodeBits]++;
    } else {
      // Right first, so the left subtree is counted first (the order does not change the counts).
      Stack[Top++] = {E.Right[Item.Node], static_cast<UINT16>(Item.Depth + 1)};
      Stack[Top++] = {E.Left[Item.Node], static_cast<UINT16>(Item.Depth + 1)};
    }
  }
}

// Gives the leaves recorded in Sorted their lengths, longest first, after limiting the tree to 16 bits.
VOID MakeLengths(INT32 Root, INT32 SetSize, UINT8 *Length, const UINT16 *Sorted) {
  ENCODER &E = gEncoder;
  for (INT32 Index = 0; Index <= kMaxCodeBits; Index++) E.LengthCount[Index] = 0;
  CountLengths(Root, SetSize);
  // Adds the code space used, in units of one 16-bit code. A complete code gives exactly 65536;
  // leaves cut back to 16 bits push the sum above that.
  UINT32 Sum = 0;
  for (INT32 Index = kMaxCodeBits; Index > 0; Index--)
    Sum += static_cast<UINT32>(E.LengthCount[Index]) << (kMaxCodeBits - Index);
  while (Sum != (1U << kMaxCodeBits)) {
    // Each pass removes one 16-bit leaf and replaces the longest shorter leaf by two that are one
    // bit longer. The number of leaves stays the same and the sum drops by 1, as counted below.
    E.LengthCount[kMaxCodeBits]--;
    for (INT32 Index = kMaxCodeBits - 1; Index > 0; Index--) {
      if (E.LengthCount[Index] != 0) {
        E.LengthCount[Index]--;
        E.LengthCount[Index + 1] = static_cast<UINT16>(E.LengthCount[Index + 1] + 2);
        break;
      }
    }
    Sum--;
  }
  // Sorted lists the symbols in the order they left the heap, rarest first, so the rarest get the
  // longest codes.
  for (INT32 Bits = kMaxCodeBits; Bits > 0; Bits--) {
    for (INT32 Count = E.LengthCount[Bits]; Count > 0; Count--) Length[*Sorted++] = static_cast<UINT8>(Bits);
  }
}

VOID MakeCodes(INT32 SetSize, const UINT8 *Length, UINT16 *Code) {
  ENCODER &E = gEncoder;
  UINT16 Start[kMaxCodeBits + 2] = {};
  for (INT32 Bits = 1; Bits <= kMaxCodeBits; Bits++) {
    // Codes of one length are consecutive. Lengths 1, 2, 2 give Start[1] = 0 and Start[2] = 2,
    // thus the codes 0, 10 and 11.
    Start[Bits + 1] = static_cast<UINT16>((Start[Bits] + E.LengthCount[Bits]) << 1);
  }
  // Unused symbols have length 0 and receive a meaningless code, which PutBits does not write.
  for (INT32 Symbol = 0; Symbol < SetSize; Symbol++) Code[Symbol] = Start[Length[Symbol]]++;
}

// Builds the code of one set from Freq (which must hold 2 x SetSize - 1 entries: joined nodes are
// counted there too). Returns the root: a symbol below SetSize when at most one symbol is used.
INT32 MakeTree(INT32 SetSize, UINT16 *Freq, UINT8 *Length, UINT16 *Code) {
  ENCODER &E = gEncoder;
  INT32 NextNode = SetSize;
  E.HeapSize = 0;
  // Makes symbol 0 the root when no symbol is used at all.
  E.Heap[1] = 0;
  for (INT32 Symbol = 0; Symbol < SetSize; Symbol++) {
    Length[Symbol] = 0;
    if (Freq[Symbol] != 0) E.Heap[++E.HeapSize] = static_cast<INT16>(Symbol);
  }
  // With a single symbol all lengths stay 0, so its occurrences cost no bits; SendBlock names the
  // symbol in the tree header instead.
  if (E.HeapSize < 2) {
    Code[E.Heap[1]] = 0;
    return E.Heap[1];
  }
  for (INT32 Slot = E.HeapSize / 2; Slot >= 1; Slot--) SiftDown(Slot, Freq);
  // The leaves in removal order are kept in Code until the lengths are known.
  UINT16 *Sorted = Code;
  INT32 Joined = 0;
  do {
    INT32 First = E.Heap[1];
    if (First < SetSize) *Sorted++ = static_cast<UINT16>(First);
    E.Heap[1] = E.Heap[E.HeapSize--];
    SiftDown(1, Freq);
    INT32 Second = E.Heap[1];
    if (Second < SetSize) *Sorted++ = static_cast<UINT16>(Second);
    Joined = NextNode++;
    // The root ends up with the sum of all frequencies, which SendBlock uses as the block size.
    // The symbol buffer's size keeps the sum within 16 bits.
    Freq[Joined] = static_cast<UINT16>(Freq[First] + Freq[Second]);
    E.Heap[1] = static_cast<INT16>(Joined);
    SiftDown(1, Freq);
    E.Left[Joined] = static_cast<UINT16>(First);
    E.Right[Joined] = static_cast<UINT16>(Second);
  } while (E.HeapSize > 1);
  UINT16 Order[kCharSetSize];
  MemoryCopy(Order, Code, sizeof(UINT16) * static_cast<UINTN>(SetSize));
  MakeLengths(Joined, SetSize, Length, Order);
  MakeCodes(SetSize, Length, Code);
  return Joined;
}

// ---- Blocks ----

VOID CountExtraFreq() {
  ENCODER &E = gEncoder;
  // The rules below must match WriteCharLengths exactly, or the extra code could lack a symbol
  // that is written.
  for (INT32 Index = 0; Index < kExtraSetSize; Index++) E.ExtraFreq[Index] = 0;
  INT32 Used = kCharSetSize;
  while (Used > 0 && E.CharLength[Used - 1] == 0) Used--;
  INT32 Index = 0;
  while (Index < Used) {
    INT32 Bits = E.CharLength[Index++];
    if (Bits == 0) {
      INT32 Run = 1;
      while (Index < Used && E.CharLength[Index] == 0) {
        Index++;
        Run++;
      }
      if (Run <= 2) {
        E.ExtraFreq[0] = static_cast<UINT16>(E.ExtraFreq[0] + Run);
      } else if (Run <= 18) {
        E.ExtraFreq[1]++;
      } else if (Run == 19) {
        // A run of 19 is counted as one single zero plus a run of 18, the longest that symbol 1
        // can express.
        E.ExtraFreq[0]++;
        E.ExtraFreq[1]++;
      } else {
        E.ExtraFreq[2]++;
      }
    } else {
      // Shifted by 2 because symbols 0 to 2 are taken by the zero runs.
      E.ExtraFreq[Bits + 2]++;
    }
  }
}

// Writes the lengths of a small set (the extra set with its zero-run field after entry Special).
VOID WriteSmallLengths(INT32 Count, INT32 CountBits, INT32 Special) {
  ENCODER &E = gEncoder;
  while (Count > 0 && E.SmallLength[Count - 1] == 0) Count--;
  PutBits(CountBits, static_cast<UINT32>(Count));
  INT32 Index = 0;
  while (Index < Count) {
    INT32 Bits = E.SmallLength[Index++];
    if (Bits <= 6) {
      PutBits(3, static_cast<UINT32>(Bits));
    } else {
      // Longer lengths are a row of ones ended by a zero: 7 is written as 1110, 8 as 11110.
      PutBits(Bits - 3, (1U << (Bits - 3)) - 2);
    }
    // After the third entry, up to three zero entries are replaced by a 2-bit count. The position
    // set passes -1, which Index does not reach.
    if (Index == Special) {
      while (Index < 6 && E.SmallLength[Index] == 0) Index++;
      PutBits(2, static_cast<UINT32>((Index - 3) & 3));
    }
  }
}

VOID WriteCharLengths() {
  ENCODER &E = gEncoder;
  INT32 Used = kCharSetSize;
  while (Used > 0 && E.CharLength[Used - 1] == 0) Used--;
  // Lengths after the last used symbol are left out; the count tells where the list stops.
  PutBits(kCharCountBits, static_cast<UINT32>(Used));
  INT32 Index = 0;
  while (Index < Used) {
    INT32 Bits = E.CharLength[Index++];
    if (Bits == 0) {
      INT32 Run = 1;
      while (Index < Used && E.CharLength[Index] == 0) {
        Index++;
        Run++;
      }
      if (Run <= 2) {
        // Uses the extra set's code, so this must run before SendBlock builds the position tree in
        // the same arrays.
        for (INT32 Zero = 0; Zero < Run; Zero++) PutBits(E.SmallLength[0], E.SmallCode[0]);
      } else if (Run <= 18) {
        PutBits(E.SmallLength[1], E.SmallCode[1]);
        // Runs of 3 to 18 fit into 4 bits as Run - 3: a run of 7 is sent as 4.
        PutBits(4, static_cast<UINT32>(Run - 3));
      } else if (Run == 19) {
        PutBits(E.SmallLength[0], E.SmallCode[0]);
        PutBits(E.SmallLength[1], E.SmallCode[1]);
        PutBits(4, 15);
      } else {
        PutBits(E.SmallLength[2], E.SmallCode[2]);
        // The longest possible run, below 510, still fits into 9 bits after subtracting 20.
        PutBits(kCharCountBits, static_cast<UINT32>(Run - 20));
      }
    } else {
      PutBits(E.SmallLength[Bits + 2], E.SmallCode[Bits + 2]);
    }
  }
}

VOID EncodePosition(UINT32 Distance) {
  ENCODER &E = gEncoder;
  INT32 Bits = 0;
  for (UINT32 Rest = Distance; Rest != 0; Rest >>= 1) Bits++;
  PutBits(E.SmallLength[Bits], E.SmallCode[Bits]);
  // The top bit is implied by the bit length and is not sent. Distance 100 has 7 bits: its code is
  // followed by 36 in 6 bits. Distances 0 and 1 need no extra bits.
  if (Bits > 1) PutBits(Bits - 1, Distance & (0xFFFFU >> (17 - Bits)));
}

VOID SendBlock() {
  ENCODER &E = gEncoder;
  INT32 Root = MakeTree(kCharSetSize, E.CharFreq, E.CharLength, E.CharCode);
  // Read after MakeTree, since the root's entry then holds the total. For an empty block the root
  // is symbol 0 with frequency 0.
  UINT32 Size = E.CharFreq[Root];
  PutBits(16, Size);
  if (Root >= kCharSetSize) {
    CountExtraFreq();
    Root = MakeTree(kExtraSetSize, E.ExtraFreq, E.SmallLength, E.SmallCode);
    if (Root >= kExtraSetSize) {
      WriteSmallLengths(kExtraSetSize, kExtraCountBits, 3);
    } else {
      // A count of 0 followed by a symbol stands for a tree with that one symbol. The same form is
      // used for the other two sets.
      PutBits(kExtraCountBits, 0);
      PutBits(kExtraCountBits, static_cast<UINT32>(Root));
    }
    WriteCharLengths();
  } else {
    PutBits(kExtraCountBits, 0);
    PutBits(kExtraCountBits, 0);
    PutBits(kCharCountBits, 0);
    PutBits(kCharCountBits, static_cast<UINT32>(Root));
  }
  // Overwrites SmallLength and SmallCode, which is possible here because the character lengths are
  // already written.
  Root = MakeTree(kPositionSetSize, E.PositionFreq, E.SmallLength, E.SmallCode);
  if (Root >= kPositionSetSize) {
    WriteSmallLengths(kPositionSetSize, kPositionCountBits, -1);
  } else {
    PutBits(kPositionCountBits, 0);
    PutBits(kPositionCountBits, static_cast<UINT32>(Root));
  }
  UINT32 At = 0;
  UINT32 Flags = 0;
  for (UINT32 Index = 0; Index < Size; Index++) {
    // Replays the layout written by StoreSymbol: one flag byte before each eight symbols, first
    // symbol in the top bit.
    if (Index % 8 == 0) {
      Flags = E.Symbols[At++];
    } else {
      Flags <<= 1;
    }
    if ((Flags & 0x80) != 0) {
      UINT32 Symbol = E.Symbols[At++] + 0x100U;
      PutBits(E.CharLength[Symbol], E.CharCode[Symbol]);
      UINT32 Distance = static_cast<UINT32>(E.Symbols[At] << 8 | E.Symbols[At + 1]);
      At += 2;
      EncodePosition(Distance);
    } else {
      UINT32 Symbol = E.Symbols[At++];
      PutBits(E.CharLength[Symbol], E.CharCode[Symbol]);
    }
  }
  // Clears the real symbols alone; MakeTree sets the entries of joined nodes before reading them.
  for (INT32 Index = 0; Index < kCharSetSize; Index++) E.CharFreq[Index] = 0;
  for (INT32 Index = 0; Index < kPositionSetSize; Index++) E.PositionFreq[Index] = 0;
}

// Stores a literal (Symbol below 256) or a match (length symbol and distance) in the symbol buffer.
VOID StoreSymbol(UINT32 Symbol, UINT32 Distance) {
  ENCODER &E = gEncoder;
  // FlagMask starts at 0, so the first call opens a group. Afterwards the bit moves from 0x80 down
  // to 0x01 before a new group begins.
  if ((E.FlagMask >>= 1) == 0) {
    E.FlagMask = 0x80;
    // A group needs at most 25 bytes: one flag byte and eight matches of three bytes. The block is
    // sent before a group opens, so no group is split between blocks.
    if (E.SymbolAt >= E.SymbolsSize - 24) {
      SendBlock();
      E.SymbolAt = 0;
    }
    E.FlagAt = E.SymbolAt++;
    E.Symbols[E.FlagAt] = 0;
  }
  // Match symbols lose their 0x100 here; the flag bit set below lets SendBlock add it again.
  E.Symbols[E.SymbolAt++] = static_cast<UINT8>(Symbol);
  E.CharFreq[Symbol]++;
  if (Symbol >= 0x100) {
    E.Symbols[E.FlagAt] = static_cast<UINT8>(E.Symbols[E.FlagAt] | E.FlagMask);
    E.Symbols[E.SymbolAt++] = static_cast<UINT8>(Distance >> 8);
    E.Symbols[E.SymbolAt++] = static_cast<UINT8>(Distance);
    INT32 Bits = 0;
    for (; Distance != 0; Distance >>= 1) Bits++;
    // Counts the same bit length that EncodePosition will send for this distance.
    E.PositionFreq[Bits]++;
  }
}

VOID FreeStorage() {
  ENCODER &E = gEncoder;
  PoolRelease(E.Text);
  PoolRelease(E.Level);
  PoolRelease(E.ChildCount);
  PoolRelease(E.Position);
  PoolRelease(E.Parent);
  PoolRelease(E.Prev);
  PoolRelease(E.Next);
  PoolRelease(E.Symbols);
  E.Text = E.Level = E.ChildCount = E.Symbols = nullptr;
  E.Position = E.Parent = E.Prev = E.Next = nullptr;
}

// May fail with some arrays allocated; CompressBuffer calls FreeStorage in that case too.
EFI_STATUS AllocateStorage() {
  ENCODER &E = gEncoder;
  E.Text = static_cast<UINT8 *>(PoolAllocZeroed(kWindowSize * 2 + kMaxMatch));
  E.Level = static_cast<UINT8 *>(PoolAllocZeroed(kNodeCount));
  E.ChildCount = static_cast<UINT8 *>(PoolAllocZeroed(kNodeCount));
  E.Position = static_cast<UINT16 *>(PoolAllocZeroed(kNodeCount * sizeof(UINT16)));
  E.Parent = static_cast<UINT16 *>(PoolAllocZeroed(kWindowSize * 2 * sizeof(UINT16)));
  E.Prev = static_cast<UINT16 *>(PoolAllocZeroed(kWindowSize * 2 * sizeof(UINT16)));
  E.Next = static_cast<UINT16 *>(PoolAllocZeroed((kHashLimit + 1) * sizeof(UINT16)));
  if (E.Text == nullptr || E.Level == nullptr || E.ChildCount == nullptr || E.Position == nullptr ||
      E.Parent == nullptr || E.Prev == nullptr || E.Next == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  E.SymbolsSize = kSymbolBufferWanted;
  E.Symbols = static_cast<UINT8 *>(PoolAllocZeroed(E.SymbolsSize));
  while (E.Symbols == nullptr) {
    // Retries with a tenth less each time, 16384 then 14742 and so on, and gives up below 4096. A
    // smaller buffer ends blocks earlier and so can change the output.
    E.SymbolsSize = (E.SymbolsSize / 10U) * 9U;
    if (E.SymbolsSize < kSymbolBufferLeast) return EFI_OUT_OF_RESOURCES;
    E.Symbols = static_cast<UINT8 *>(PoolAllocZeroed(E.SymbolsSize));
  }
  return EFI_SUCCESS;
}

EFI_STATUS Encode() {
  ENCODER &E = gEncoder;
  EFI_STATUS Status = AllocateStorage();
  if (EFI_ERROR(Status)) return Status;
  InitSlide();
  for (auto &Freq : E.CharFreq) Freq = 0;
  for (auto &Freq : E.PositionFreq) Freq = 0;
  E.SymbolAt = 0;
  E.FlagMask = 0;
  E.FlagAt = 0;

  // The first data goes into the upper window, so that the space behind Pos can later hold a full
  // window of history.
  E.Remainder = ReadInput(&E.Text[kWindowSize], kWindowSize + kMaxMatch);
  E.MatchLength = 0;
  E.Pos = kWindowSize;
  InsertNode();
  // The comparison can run past the end of the input into leftover bytes, so the length is cut to
  // what is really there.
  if (E.MatchLength > E.Remainder) E.MatchLength = E.Remainder;
  while (E.Remainder > 0) {
    INT32 LastLength = E.MatchLength;
    INT32 LastPos = E.MatchPos;
    Status = GetNextMatch();
    if (EFI_ERROR(Status)) return Status;
    if (E.MatchLength > E.Remainder) E.MatchLength = E.Remainder;
    // Looks one position ahead: if the next match is longer, or the last one is below kThreshold,
    // the previous byte goes out as a literal and the new match becomes the candidate.
    if (E.MatchLength > LastLength || LastLength < kThreshold) {
      StoreSymbol(E.Text[E.Pos - 1], 0);
    } else {
      // Pos is already one past the start of the match, so Pos - LastPos - 2 is the distance less
      // one: a copy from 10 bytes back stores 9. The mask keeps this right when the window slid in
      // between.
      StoreSymbol(static_cast<UINT32>(LastLength + (0x100 - kThreshold)),
                  static_cast<UINT32>((E.Pos - LastPos - 2) & (kWindowSize - 1)));
      // One byte of the match was passed above. The rest still go through the trie one by one, so
      // later matches can start inside it.
      while (--LastLength > 0) {
        Status = GetNextMatch();
        if (EFI_ERROR(Status)) return Status;
      }
      if (E.MatchLength > E.Remainder) E.MatchLength = E.Remainder;
    }
  }
  // Runs for empty input too, which gives a block of size 0.
  SendBlock();
  // Pushes out a partly filled byte and adds none when the output already ends on a byte boundary.
  PutBits(7, 0);
  return EFI_SUCCESS;
}

VOID PutHeaderField(UINT64 At, UINT32 Value) {
  ENCODER &E = gEncoder;
  for (UINT32 Index = 0; Index < 4; Index++) {
    // Writes the lowest byte first and checks the room for each byte, leaving OutputAt alone.
    if (At + Index < E.OutputRoom) E.Output[At + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

}  // namespace

// Writes an 8-byte header and the body. With a null Destination or too little room it still runs
// to the end, so *DestinationSize returns the size needed along with EFI_BUFFER_TOO_SMALL.
EFI_STATUS CompressBuffer(const VOID *Source, UINT64 SourceSize, VOID *Destination, UINT64 *DestinationSize) {
  if (DestinationSize == nullptr || (Source == nullptr && SourceSize != 0)) return EFI_INVALID_PARAMETER;
  // The header holds 32-bit sizes.
  if (SourceSize > 0xFFFFFFFFULL) return EFI_INVALID_PARAMETER;
  ENCODER &E = gEncoder;
  // Also clears the storage pointers, so FreeStorage does not see stale ones if an allocation
  // fails.
  MemoryZero(&E, sizeof(E));
  E.Source = static_cast<const UINT8 *>(Source);
  E.SourceLeft = SourceSize;
  E.Output = static_cast<UINT8 *>(Destination);
  E.OutputRoom = Destination == nullptr ? 0 : *DestinationSize;
  // Leaves room for the header, which is filled in once the body size is known.
  E.OutputAt = 8;
  E.BitsFree = 8;

  EFI_STATUS Status = Encode();
  // Runs before the status check so that failures release the storage too. On those,
  // *DestinationSize is left unchanged.
  FreeStorage();
  if (EFI_ERROR(Status)) return Status;
  // A zero byte ends the body; the compressed size counts it.
  PutByte(0);
  UINT64 Body = E.OutputAt - 8;
  PutHeaderField(0, static_cast<UINT32>(Body));
  PutHeaderField(4, static_cast<UINT32>(SourceSize));
  UINT64 Room = E.OutputRoom;
  *DestinationSize = E.OutputAt;
  return E.OutputAt > Room ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// Packet buffers over reference-counted block vectors, and the Internet checksum.
#include "PacketBuffer.h"

#include "../../library/memory/Memory.h"

namespace {

// The windows share the packet record's pool block, so a single release frees both. The count is
// widened before the multiplication so that the product is not cut to 32 bits.
UINTN BufferRecordSize(UINT32 WindowCount) {
  return sizeof(PACKET_BUFFER) + static_cast<UINTN>(WindowCount) * sizeof(BLOCK_WINDOW);
}

// Laid out like the packet record, with the block table inside the same allocation.
UINTN VectorRecordSize(UINT32 BlockCount) {
  return sizeof(PACKET_VECTOR) + static_cast<UINTN>(BlockCount) * sizeof(DATA_FRAGMENT);
}

// A window covering a whole block exactly.
VOID CoverBlock(BLOCK_WINDOW *Window, UINT8 *Bytes, UINT32 Length) {
  // Window rule kept throughout: BlockStart <= DataStart <= DataEnd <= BlockEnd, and Size equals
  // DataEnd - DataStart. The gaps at either end are the room PacketClaimSpace can hand out.
  Window->BlockStart = Bytes;
  Window->BlockEnd = Bytes + Length;
  Window->DataStart = Bytes;
  Window->DataEnd = Bytes + Length;
  Window->Size = Length;
}

// Index of the window holding the packet's last byte (the packet must not be empty).
UINT32 LastDataWindow(const PACKET_BUFFER *Packet) {
  UINT32 Index = Packet->WindowCount;
  while (Index > 0) {
    // Decrementing before the access lets the unsigned index reach window 0 without wrapping.
    --Index;
    if (Packet->Windows[Index].Size != 0) return Index;
  }
  return 0;
}

}  // namespace

// Both records start zeroed, so windows are empty and TotalSize is 0 until the caller fills them
// in. With BlockCount 0 the vector stays null, which PacketClone uses to attach a shared one.
PACKET_BUFFER *PacketAllocRecords(UINT32 BlockCount, UINT32 WindowCount) {
  auto *Packet = static_cast<PACKET_BUFFER *>(PoolAllocZeroed(BufferRecordSize(WindowCount)));
  if (Packet == nullptr) return nullptr;
  Packet->Signature = PACKET_BUFFER_SIGNATURE;
  Packet->RefCount = 1;
  ListInit(&Packet->Link);
  Packet->WindowCount = WindowCount;
  if (BlockCount > 0) {
    auto *Vector = static_cast<PACKET_VECTOR *>(PoolAllocZeroed(VectorRecordSize(BlockCount)));
    if (Vector == nullptr) {
      PoolRelease(Packet);
      return nullptr;
    }
    Vector->Signature = PACKET_VECTOR_SIGNATURE;
    Vector->RefCount = 1;
    Vector->BlockCount = BlockCount;
    Packet->Vector = Vector;
  }
  return Packet;
}

PACKET_BUFFER *PacketAlloc(UINT32 Size) {
  PACKET_BUFFER *Packet = PacketAllocRecords(1, 1);
  if (Packet == nullptr) return nullptr;
  // A zero-sized pool request may give null; one byte keeps the block pointer valid.
  auto *Block = static_cast<UINT8 *>(PoolAlloc(Size == 0 ? 1 : Size));
  if (Block == nullptr) {
    PacketFree(Packet);
    return nullptr;
  }
  PACKET_VECTOR *Vector = Packet->Vector;
  Vector->Blocks[0].Length = Size;
  Vector->Blocks[0].Bytes = Block;
  Vector->TotalSize = Size;
  BLOCK_WINDOW *Window = &Packet->Windows[0];
  Window->BlockStart = Block;
  Window->BlockEnd = Block + Size;
  Window->DataStart = Block;
  // The window starts empty at the front of the block: all Size bytes are tail room and there is
  // no head room.
  Window->DataEnd = Block;
  Window->Size = 0;
  return Packet;
}

// Builds a packet over the caller's fragments without copying them, except for a header split
// across fragments, which is made contiguous in a new head block. Example: fragments of 10 and 100
// bytes, HeadSpace 16, HeadLength 30. The head block has 46 bytes with 30 copied, the second
// fragment is wrapped from byte 20, and the windows hold 30 and 80 bytes. On a null return the
// callback has not run and the fragments stay the caller's.
PACKET_BUFFER *PacketFromFragments(DATA_FRAGMENT *Fragments, UINT32 FragmentCount, UINT32 HeadSpace, UINT32 HeadLength,
                                   PACKET_VECTOR_FREE FreeCallback, VOID *Context) {
  if (Fragments == nullptr && FragmentCount > 0) return nullptr;
  // Nothing to wrap and no room asked for: there would be no vector to carry the free callback.
  if (FragmentCount == 0 && HeadSpace == 0) return nullptr;

  // Summed in 64 bits so that many large lengths cannot wrap before the limit check.
  UINT64 DataBytes = 0;
  for (UINT32 Index = 0; Index < FragmentCount; ++Index) DataBytes += Fragments[Index].Length;
  // A header is copied only when it straddles fragments, and never more than there is.
  UINT32 CopyLength = 0;
  // A single fragment, or a first one that already holds the whole header, needs no copy.
  if (FragmentCount > 1 && Fragments[0].Length < HeadLength) {
    CopyLength = HeadLength;
    if (CopyLength > DataBytes) CopyLength = static_cast<UINT32>(DataBytes);
  }
  // CopyLength is at most DataBytes, so this one check also keeps the head block size and the
  // later 32-bit totals from overflowing.
  if (DataBytes + HeadSpace > 0xFFFFFFFFull) return nullptr;

  UINT8 *HeadBlock = nullptr;
  UINT32 HeadBlockSize = HeadSpace + CopyLength;
  UINT32 FirstKept = 0;   // first fragment not wholly consumed by the copy
  UINT32 KeptOffset = 0;  // bytes of that fragment already copied
  if (HeadBlockSize > 0) {
    HeadBlock = static_cast<UINT8 *>(PoolAlloc(HeadBlockSize));
    if (HeadBlock == nullptr) return nullptr;
    UINT32 Copied = 0;
    // Ends because CopyLength never exceeds the bytes present. An empty fragment gives Take 0,
    // equals its own length and is passed over.
    while (Copied < CopyLength) {
      UINT32 Take = Fragments[FirstKept].Length;
      if (Take > CopyLength - Copied) Take = CopyLength - Copied;
      MemoryCopy(HeadBlock + HeadSpace + Copied, Fragments[FirstKept].Bytes, Take);
      Copied += Take;
      if (Take == Fragments[FirstKept].Length) {
        ++FirstKept;
      } else {
        KeptOffset = Take;
      }
    }
  }

  UINT32 Wrapped = FragmentCount - FirstKept;
  // Always at least 1: either there is a head block or some fragment is wrapped. The vector used
  // below therefore exists.
  UINT32 BlockCount = (HeadBlock != nullptr ? 1 : 0) + Wrapped;
  PACKET_BUFFER *Packet = PacketAllocRecords(BlockCount, BlockCount);
  if (Packet == nullptr) {
    PoolRelease(HeadBlock);
    return nullptr;
  }
  PACKET_VECTOR *Vector = Packet->Vector;
  Vector->Flags |= PACKET_VECTOR_CALLER_BLOCKS;
  Vector->FreeCallback = FreeCallback;
  Vector->FreeContext = Context;
  UINT32 Slot = 0;
  if (HeadBlock != nullptr) {
    // This block comes from the pool, unlike the others, and must sit in slot 0, where
    // PacketVectorDestroy looks for it.
    Vector->Flags |= PACKET_VECTOR_OWNS_HEAD_BLOCK;
    Vector->Blocks[0].Length = HeadBlockSize;
    Vector->Blocks[0].Bytes = HeadBlock;
    BLOCK_WINDOW *Window = &Packet->Windows[0];
    Window->BlockStart = HeadBlock;
    Window->BlockEnd = HeadBlock + HeadBlockSize;
    // The HeadSpace bytes in front of the data are the room for headers claimed from the head
    // later.
    Window->DataStart = HeadBlock + HeadSpace;
    Window->DataEnd = Window->BlockEnd;
    Window->Size = CopyLength;
    Slot = 1;
  }
  // The fragment the copy ended inside is wrapped from where the copy stopped; the caller's table itself
  // is never written, which leaves it as it was.
  for (UINT32 Index = FirstKept; Index < FragmentCount; ++Index, ++Slot) {
    UINT32 Skip = Index == FirstKept ? KeptOffset : 0;
    UINT8 *Bytes = Fragments[Index].Bytes + Skip;
    UINT32 Length = Fragments[Index].Length - Skip;
    Vector->Blocks[Slot].Bytes = Bytes;
    Vector->Blocks[Slot].Length = Length;
    CoverBlock(&Packet->Windows[Slot], Bytes, Length);
  }
  // The vector's total includes the head room; the packet's total counts data only.
  Vector->TotalSize = HeadSpace + static_cast<UINT32>(DataBytes);
  Packet->TotalSize = static_cast<UINT32>(DataBytes);
  return Packet;
}

EFI_STATUS PacketToFragments(const PACKET_BUFFER *Packet, DATA_FRAGMENT *Fragments, UINT32 *Count) {
  UINT32 Needed = 0;
  for (UINT32 Index = 0; Index < Packet->WindowCount; ++Index) {
    if (Packet->Windows[Index].Size != 0) ++Needed;
  }
  // *Count is the capacity on entry. It is left unchanged on this error, so the needed number is
  // not reported.
  if (Needed > *Count) return EFI_BUFFER_TOO_SMALL;
  UINT32 Written = 0;
  for (UINT32 Index = 0; Index < Packet->WindowCount; ++Index) {
    const BLOCK_WINDOW *Window = &Packet->Windows[Index];
    if (Window->Size == 0) continue;
    Fragments[Written].Length = Window->Size;
    // The fragments point into the packet's own blocks, so they hold only while the vector lives
    // and the windows are not changed.
    Fragments[Written].Bytes = Window->DataStart;
    ++Written;
  }
  *Count = Written;
  return EFI_SUCCESS;
}

UINT8 *PacketByteAt(PACKET_BUFFER *Packet, UINT32 Offset, UINT32 *WindowIndex) {
  if (Offset >= Packet->TotalSize) return nullptr;
  for (UINT32 Index = 0; Index < Packet->WindowCount; ++Index) {
    BLOCK_WINDOW *Window = &Packet->Windows[Index];
    // Empty windows never satisfy this. With window sizes 14, 0 and 40, offset 20 ends in the
    // third window at its byte 6.
    if (Offset < Window->Size) {
      if (WindowIndex != nullptr) *WindowIndex = Index;
      return Window->DataStart + Offset;
    }
    Offset -= Window->Size;
  }
  return nullptr;
}

// The claimed bytes always lie contiguous in one window. On null the packet is unchanged, even if
// other windows together had enough room.
UINT8 *PacketClaimSpace(PACKET_BUFFER *Packet, UINT32 Length, BOOLEAN FromHead) {
  if (Packet->WindowCount == 0) return nullptr;
  UINT32 Index = 0;
  if (FromHead) {
    if (Packet->TotalSize != 0) {
      PacketByteAt(Packet, 0, &Index);
      // The room may be a free head block in front of the first data window, with empty windows (a
      // caller's fragment of no bytes) between: every window before the first data window is empty.
      for (UINT32 Before = Index; Before > 0;) {
        const BLOCK_WINDOW *Window = &Packet->Windows[Index];
        if (static_cast<UINTN>(Window->DataStart - Window->BlockStart) >= Length) break;
        Index = --Before;
      }
    }
    BLOCK_WINDOW *Window = &Packet->Windows[Index];
    // The search can stop on window 0 without having tested it, and an empty packet skips the
    // search, so the room is checked here for every path.
    if (static_cast<UINTN>(Window->DataStart - Window->BlockStart) < Length) return nullptr;
    Window->DataStart -= Length;
    Window->Size += Length;
    Packet->TotalSize += Length;
    return Window->DataStart;
  }
  if (Packet->TotalSize != 0) {
    Index = LastDataWindow(Packet);
    const BLOCK_WINDOW *Window = &Packet->Windows[Index];
    // Only the next window is tried. It is empty, as it follows the last data window, so the new
    // bytes still come last in packet order.
    if (static_cast<UINTN>(Window->BlockEnd - Window->DataEnd) < Length && Index + 1 < Packet->WindowCount) {
      ++Index;
    }
  }
  BLOCK_WINDOW *Window = &Packet->Windows[Index];
  if (static_cast<UINTN>(Window->BlockEnd - Window->DataEnd) < Length) return nullptr;
  // The old data end is where the new bytes begin; their contents are not initialized.
  UINT8 *Claimed = Window->DataEnd;
  Window->DataEnd += Length;
  Window->Size += Length;
  Packet->TotalSize += Length;
  return Claimed;
}

UINT32 PacketTrim(PACKET_BUFFER *Packet, UINT32 Length, BOOLEAN FromHead) {
  // Asking for more than there is empties the packet, and the return value tells how much really
  // went.
  if (Length > Packet->TotalSize) Length = Packet->TotalSize;
  if (Length == 0) return 0;
  Packet->TotalSize -= Length;
  UINT32 Left = Length;
  for (UINT32 Step = 0; Step < Packet->WindowCount && Left > 0; ++Step) {
    // The head is trimmed from the first window up, the tail from the last one down. Trimming 20
    // bytes from the head of windows of 14 and 40 empties the first and leaves 34 in the second.
    UINT32 Index = FromHead ? Step : Packet->WindowCount - 1 - Step;
    BLOCK_WINDOW *Window = &Packet->Windows[Index];
    if (Window->Size == 0) continue;
    if (Window->Size <= Left) {
      Left -= Window->Size;
      if (FromHead) {
        // An emptied window collapses towards the far end, so the bytes given up become head room
        // here and tail room in the other case.
        Window->DataStart = Window->DataEnd;
      } else {
        Window->DataEnd = Window->DataStart;
      }
      Window->Size = 0;
      continue;
    }
    if (FromHead) {
      Window->DataStart += Left;
    } else {
      Window->DataEnd -= Left;
    }
    Window->Size -= Left;
    Left = 0;
  }
  return Length;
}

UINT32 PacketCopyFront(const PACKET_BUFFER *Packet, UINT32 Length, UINT8 *Destination) {
  // Destination must hold the smaller of Length and the packet's size, which is also the count
  // returned.
  if (Length > Packet->TotalSize) Length = Packet->TotalSize;
  UINT32 Copied = 0;
  for (UINT32 Index = 0; Index < Packet->WindowCount && Copied < Length; ++Index) {
    const BLOCK_WINDOW *Window = &Packet->Windows[Index];
    UINT32 Take = Window->Size;
    if (Take > Length - Copied) Take = Length - Copied;
    if (Take == 0) continue;
    MemoryCopy(Destination + Copied, Window->DataStart, Take);
    Copied += Take;
  }
  return Copied;
}

PACKET_BUFFER *PacketDuplicateWithRoom(const PACKET_BUFFER *Packet, UINT32 HeadRoom) {
  // Checked in 64 bits because the sum is passed on as a 32-bit size.
  if (static_cast<UINT64>(Packet->TotalSize) + HeadRoom > 0xFFFFFFFFull) return nullptr;
  PACKET_BUFFER *Copy = PacketAlloc(Packet->TotalSize + HeadRoom);
  if (Copy == nullptr) return nullptr;
  // Only the scratch area is carried over; NetworkHeader and the layer slots stay zeroed, where
  // PacketClone copies them.
  MemoryCopy(Copy->ProtocolScratch, Packet->ProtocolScratch, PACKET_SCRATCH_SIZE);
  // Leave the head room free in front: move the empty window past it, then claim the data's room.
  BLOCK_WINDOW *Window = &Copy->Windows[0];
  Window->DataStart += HeadRoom;
  Window->DataEnd = Window->DataStart;
  // Cannot fail: the block was sized so that exactly TotalSize bytes remain behind the head room.
  // The data ends up in one window however many the source had.
  UINT8 *Data = PacketClaimSpace(Copy, Packet->TotalSize, FALSE);
  PacketCopyFront(Packet, Packet->TotalSize, Data);
  return Copy;
}

PACKET_BUFFER *PacketClone(const PACKET_BUFFER *Packet) {
  // No vector of its own is made, since the clone shares the source's blocks.
  PACKET_BUFFER *Clone = PacketAllocRecords(0, Packet->WindowCount);
  if (Clone == nullptr) return nullptr;
  Clone->NetworkHeader = Packet->NetworkHeader;
  Clone->LayerSlot[0] = Packet->LayerSlot[0];
  Clone->LayerSlot[1] = Packet->LayerSlot[1];
  MemoryCopy(Clone->ProtocolScratch, Packet->ProtocolScratch, PACKET_SCRATCH_SIZE);
  // Each packet has its own windows, so trimming or claiming in one does not move the other's, but
  // bytes written through either show up in both.
  MemoryCopy(Clone->Windows, Packet->Windows, static_cast<UINTN>(Packet->WindowCount) * sizeof(BLOCK_WINDOW));
  Clone->TotalSize = Packet->TotalSize;
  Clone->Vector = Packet->Vector;
  // The extra reference keeps the blocks alive until the last packet over them is freed, in
  // whatever order that happens.
  if (Clone->Vector != nullptr) ++Clone->Vector->RefCount;
  return Clone;
}

VOID PacketFree(PACKET_BUFFER *Packet) {
  if (Packet == nullptr) return;
  if (--Packet->RefCount > 0) return;
  // Must come before the record is released, as the vector pointer is read from it.
  if (Packet->Vector != nullptr) PacketVectorRelease(Packet->Vector);
  PoolRelease(Packet);
}

VOID PacketVectorRelease(PACKET_VECTOR *Vector) {
  if (--Vector->RefCount <= 0) PacketVectorDestroy(Vector);
}

VOID PacketVectorDestroy(PACKET_VECTOR *Vector) {
  // Caller memory is never returned to the pool, even when no callback was given for it.
  if (Vector->FreeCallback != nullptr || (Vector->Flags & PACKET_VECTOR_CALLER_BLOCKS) != 0) {
    // The head block is the only one here that came from the pool; the remaining blocks are left
    // to the callback.
    if ((Vector->Flags & PACKET_VECTOR_OWNS_HEAD_BLOCK) != 0) PoolRelease(Vector->Blocks[0].Bytes);
    if (Vector->FreeCallback != nullptr) Vector->FreeCallback(Vector->FreeContext);
  } else {
    for (UINT32 Index = 0; Index < Vector->BlockCount; ++Index) PoolRelease(Vector->Blocks[Index].Bytes);
  }
  // The record goes last because the flags, block table and callback are all read from it.
  PoolRelease(Vector);
}

// The sum is returned without the final inversion a checksum field needs, so partial sums can
// still be combined. Bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204.
UINT16 OnesComplementSum(const UINT8 *Bytes, UINT32 Length) {
  // Words are taken in memory order: on this little-endian machine byte 0 is the low-order byte.
  UINT64 Sum = 0;
  UINT32 Index = 0;
  for (; Index + 1 < Length; Index += 2) {
    Sum += static_cast<UINT32>(Bytes[Index]) | (static_cast<UINT32>(Bytes[Index + 1]) << 8);
  }
  // An odd last byte counts as the low-order half of a word, as if a zero byte followed it.
  if (Index < Length) Sum += Bytes[Index];
  while ((Sum >> 16) != 0) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(Sum);
}

UINT16 PacketOnesComplementSum(const PACKET_BUFFER *Packet) {
  UINT32 Sum = 0;
  // Bytes summed so far; its parity tells whether the next window starts in the middle of a word.
  UINT32 Before = 0;
  for (UINT32 Index = 0; Index < Packet->WindowCount; ++Index) {
    const BLOCK_WINDOW *Window = &Packet->Windows[Index];
    if (Window->Size == 0) continue;
    UINT16 Part = OnesComplementSum(Window->DataStart, Window->Size);
    // A window that starts at an odd packet offset has its words shifted by one byte.
    if ((Before & 1) != 0) Part = ReverseBytes16(Part);
    // Windows {01} and {02 03} give 0x0001 and 0x0302. The second starts at offset 1 and is
    // swapped to 0x0203, for a sum of 0x0204, the same as for the three bytes in one block.
    Sum += Part;
    // One fold is enough: two 16-bit values add up to at most 0x1FFFE, which folds to 0xFFFF.
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
    Before += Window->Size;
  }
  return static_cast<UINT16>(Sum);
}

// Swapping the bytes of a ones'-complement sum equals summing byte-swapped words, which is what
// lets PacketOnesComplementSum correct a whole window at once.
UINT16 ReverseBytes16(UINT16 Value) { return static_cast<UINT16>((Value << 8) | (Value >> 8)); }

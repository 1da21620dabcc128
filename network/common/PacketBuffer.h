// Packet buffers: a packet is a list of windows onto the blocks of a reference-counted vector, so headers
// are claimed in front of data without copying, fragments are joined by linking their blocks, and
// received frames are wrapped where they lie. Also the Internet (ones-complement) checksum.
//
// Ownership: a buffer holds one reference to its vector. The vector frees the blocks it owns (or runs its
// free callback when they are the caller's) when its last reference goes. Reference counts are plain
// integers: callers serialise by the task-priority level.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../library/lists/Lists.h"

#define PACKET_VECTOR_SIGNATURE SIGNATURE_32('n', 'v', 'e', 'c')
#define PACKET_BUFFER_SIGNATURE SIGNATURE_32('n', 'b', 'u', 'f')

// Vector Flags bit 0: block 0 is a head block the vector allocated, though the other blocks are the
// caller's (freed before the free callback runs).
#define PACKET_VECTOR_OWNS_HEAD_BLOCK 0x00000001
// Vector Flags bit 1: the blocks (but a head block) are caller memory, never returned to the pool.
#define PACKET_VECTOR_CALLER_BLOCKS 0x00000002

// Bytes of ProtocolScratch.
#define PACKET_SCRATCH_SIZE 64

// One memory block, and one entry of a fragment table. Laid out as the fragment records of the IPv4 and
// TCP completion tokens, so a token's table can be passed as it stands.
struct DATA_FRAGMENT {
  UINT32 Length;
  UINT8 *Bytes;
};

// Runs when the last reference to a vector built over caller memory goes.
typedef VOID (*PACKET_VECTOR_FREE)(VOID *Context);

struct PACKET_VECTOR {
  UINT32 Signature;
  INTN RefCount;
  PACKET_VECTOR_FREE FreeCallback;  // null: the vector owns every block
  VOID *FreeContext;
  UINT32 Flags;
  UINT32 TotalSize;  // bytes of all blocks
  UINT32 BlockCount;
  DATA_FRAGMENT Blocks[];
};

// The packet's bytes inside one block: BlockStart <= DataStart <= DataEnd <= BlockEnd,
// Size == DataEnd - DataStart. Empty windows are allowed and skipped by every walk.
struct BLOCK_WINDOW {
  UINT8 *BlockStart;
  UINT8 *BlockEnd;
  UINT8 *DataStart;
  UINT8 *DataEnd;
  UINT32 Size;
};

struct PACKET_BUFFER {
  UINT32 Signature;
  INTN RefCount;
  LIST_LINK Link;                              // for the lists and queues holding the buffer
  VOID *NetworkHeader;                         // the IPv4 layer points it at the packet's IPv4 header
  VOID *LayerSlot[2];                          // unused per-layer slots
  UINT8 ProtocolScratch[PACKET_SCRATCH_SIZE];  // per-packet record of the layer holding the packet
  PACKET_VECTOR *Vector;
  UINT32 WindowCount;
  UINT32 TotalSize;        // sum of all window Sizes
  BLOCK_WINDOW Windows[];  // window i lies in block i of the vector
};

// The buffer record (RefCount 1, empty Link) and, when BlockCount > 0, its vector record (RefCount 1);
// no memory blocks. Null when an allocation fails (nothing is left allocated).
PACKET_BUFFER *PacketAllocRecords(UINT32 BlockCount, UINT32 WindowCount);

// One owned block of exactly Size bytes (not zeroed); window 0 is empty at the block's start, so all the
// room lies behind the data. Null on allocation failure.
PACKET_BUFFER *PacketAlloc(UINT32 Size);

// Wraps the caller's fragments without copying. HeadSpace bytes of free room go in front; when there is
// more than one fragment and the first is shorter than HeadLength, the first HeadLength bytes are copied
// into the head block so a header lies whole. FreeCallback(Context) runs when the caller's memory is no
// longer referenced. Fragments is only read. Null on allocation failure, and when there are neither
// fragments nor head space.
PACKET_BUFFER *PacketFromFragments(DATA_FRAGMENT *Fragments, UINT32 FragmentCount, UINT32 HeadSpace, UINT32 HeadLength,
                                   PACKET_VECTOR_FREE FreeCallback, VOID *Context);

// One {Size, DataStart} per non-empty window, in order; *Count in: entries of Fragments, out: entries
// written. EFI_BUFFER_TOO_SMALL (Count unchanged) when the table is too short.
EFI_STATUS PacketToFragments(const PACKET_BUFFER *Packet, DATA_FRAGMENT *Fragments, UINT32 *Count);

// Address of byte number Offset of the packet and (when WindowIndex is not null) the window holding it.
// Null when Offset >= TotalSize.
UINT8 *PacketByteAt(PACKET_BUFFER *Packet, UINT32 Offset, UINT32 *WindowIndex);

// Extends the packet by Length bytes at its front (FromHead) or end, inside a block's free room; returns
// the first claimed byte. Null, with nothing changed, when the block has too little room.
UINT8 *PacketClaimSpace(PACKET_BUFFER *Packet, UINT32 Length, BOOLEAN FromHead);

// Removes up to Length bytes from the front (FromHead) or end; returns the number removed. Emptied
// windows stay in the packet.
UINT32 PacketTrim(PACKET_BUFFER *Packet, UINT32 Length, BOOLEAN FromHead);

// Copies the first min(Length, TotalSize) bytes into Destination; returns the count.
UINT32 PacketCopyFront(const PACKET_BUFFER *Packet, UINT32 Length, UINT8 *Destination);

// A new single-block packet holding a copy of the data with HeadRoom free bytes in front, and a copy of
// ProtocolScratch. NetworkHeader is not carried over (it pointed into the old blocks). The caller frees
// it. Null on allocation failure or when TotalSize + HeadRoom overflows.
PACKET_BUFFER *PacketDuplicateWithRoom(const PACKET_BUFFER *Packet, UINT32 HeadRoom);

// A new buffer record over the same blocks: NetworkHeader, ProtocolScratch and windows copied, the
// vector's reference count + 1. The caller frees it. Null on allocation failure.
PACKET_BUFFER *PacketClone(const PACKET_BUFFER *Packet);

// Drops one reference; at the last, releases the vector and frees the record.
VOID PacketFree(PACKET_BUFFER *Packet);
// Drops one reference of the vector; destroys it when none is left.
VOID PacketVectorRelease(PACKET_VECTOR *Vector);
// Frees the owned blocks (or the head block, then runs the free callback) and the record.
VOID PacketVectorDestroy(PACKET_VECTOR *Vector);

// Sum of the bytes as 16-bit words in memory order (an odd last byte as the low-order byte of a word),
// carries folded back; not complemented, so once complemented it can be stored into a header as is.
UINT16 OnesComplementSum(const UINT8 *Bytes, UINT32 Length);
// OnesComplementSum of every non-empty window, in order, as if the bytes lay contiguously.
UINT16 PacketOnesComplementSum(const PACKET_BUFFER *Packet);
// The two bytes of Value exchanged.
UINT16 ReverseBytes16(UINT16 Value);

// Text keys of login PDUs ("key=value" items, each ended by a zero byte) and the serial-number
// arithmetic of the session's sequence numbers.
#include "../../library/memory/Memory.h"
#include "../../library/strings/Strings.h"
#include "IscsiPdu.h"
#include "IscsiSession.h"

// Builds and reads the "key=value" text of login PDUs and keeps sequence numbers in 32-bit serial
// order. Outgoing keys are added at the packet's tail, and the header's data segment length grows
// with them, without the pad. Incoming text is split in place: the entries point into the caller's
// buffer, which must be writable and outlive the list and every value taken from it. Values are
// then taken out by key, so what remains in the list was not asked for, and the list is freed at
// the end. Sequence comparisons go through one wrap-aware test.
EFI_STATUS AppendTextKey(PACKET_BUFFER *Pdu, const CHAR8 *Key, const CHAR8 *Value) {
  if (Pdu == nullptr || Pdu->TotalSize < ISCSI_BHS_SIZE) return EFI_PROTOCOL_ERROR;
  UINT8 *Header = PacketByteAt(Pdu, 0, nullptr);
  if (Header == nullptr) return EFI_PROTOCOL_ERROR;
  UINTN KeyLength = AsciiLength(Key);
  UINTN ValueLength = AsciiLength(Value);
  UINTN Total = KeyLength + 1 + ValueLength + 1;
  if (Total > MAX_UINT32) return EFI_OUT_OF_RESOURCES;
  UINT8 *Tail = PacketClaimTail(Pdu, (UINT32)Total);
  if (Tail == nullptr) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(Tail, Key, KeyLength);
  Tail[KeyLength] = '=';
  MemoryCopy(Tail + KeyLength + 1, Value, ValueLength);
  Tail[Total - 1] = 0;
  UINT32 Length = IscsiGet24(Header + ISCSI_BHS_DATA_SEGMENT_LENGTH) + (UINT32)Total;
  IscsiPut24(Header + ISCSI_BHS_DATA_SEGMENT_LENGTH, Length);
  return EFI_SUCCESS;
}

// Returns nullptr for malformed text as well as for lack of memory, while empty data gives an
// empty list. A repeated key gets an entry each time.
LIST_LINK *SplitTextKeys(CHAR8 *Data, UINT32 Length) {
  auto *List = static_cast<LIST_LINK *>(PoolAlloc(sizeof(LIST_LINK)));
  if (List == nullptr) return nullptr;
  ListInit(List);
  // Every item, the last too, must end inside the data: a value is never read past the buffer.
  if (Length > 0 && Data[Length - 1] != 0) {
    FreeTextKeyList(List);
    return nullptr;
  }
  UINT32 Position = 0;
  while (Position < Length) {
    CHAR8 *Item = Data + Position;
    UINT32 ItemLength = (UINT32)AsciiLength(Item);
    Position += ItemLength + 1;
    if (ItemLength == 0) continue;  // padding or an empty item
    UINT32 Equals = 0;
    while (Equals < ItemLength && Item[Equals] != '=') Equals++;
    if (Equals == ItemLength) {
      FreeTextKeyList(List);
      return nullptr;
    }
    auto *Entry = static_cast<TEXT_KEY_ENTRY *>(PoolAlloc(sizeof(TEXT_KEY_ENTRY)));
    if (Entry == nullptr) {
      FreeTextKeyList(List);
      return nullptr;
    }
    // Ends the key where the first '=' stood, so a value may contain further ones. "A=b=c" becomes
    // key "A" and value "b=c".
    Item[Equals] = 0;
    Entry->Key = Item;
    Entry->Value = Item + Equals + 1;
    ListAddTail(List, &Entry->Link);
  }
  return List;
}

static BOOLEAN AsciiEqual(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// Removes the first entry with exactly this key, case included, and frees it. The value remains
// valid because it lies in the split buffer.
CHAR8 *TakeTextKeyValue(LIST_LINK *List, const CHAR8 *Key) {
  for (LIST_LINK *L = ListFirst(List); !ListIsHead(List, L); L = ListNext(L)) {
    auto *Entry = BASE_CR(L, TEXT_KEY_ENTRY, Link);
    if (AsciiEqual(Entry->Key, Key)) {
      CHAR8 *Value = Entry->Value;
      ListUnlink(L);
      PoolRelease(Entry);
      return Value;
    }
  }
  return nullptr;
}

// Frees the entries and the list head, but not the text that they point into.
VOID FreeTextKeyList(LIST_LINK *List) {
  if (List == nullptr) return;
  while (!ListIsEmpty(List)) {
    LIST_LINK *L = ListFirst(List);
    ListUnlink(L);
    PoolRelease(BASE_CR(L, TEXT_KEY_ENTRY, Link));
  }
  PoolRelease(List);
}

static INTN DigitValue(CHAR8 C, BOOLEAN Hex) {
  if (C >= '0' && C <= '9') return C - '0';
  if (Hex && C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (Hex && C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Stops at the first character that is no digit: "12,5" gives 12, and text without digits gives 0.
// ParseKeyNumberInRange refuses both.
UINTN ParseKeyNumber(const CHAR8 *Text) {
  BOOLEAN Hex = Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  if (Hex) Text += 2;
  UINTN Value = 0;
  for (INTN D; (D = DigitValue(*Text, Hex)) >= 0; Text++) Value = Value * (Hex ? 16 : 10) + (UINTN)D;
  return Value;
}

BOOLEAN ParseKeyNumberInRange(const CHAR8 *Text, UINT64 Minimum, UINT64 Maximum, UINT64 *Value) {
  if (Text == nullptr) return FALSE;
  BOOLEAN Hex = Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  if (Hex) Text += 2;
  // Refuses the empty text and a bare "0x".
  if (*Text == 0) return FALSE;
  UINT64 Result = 0;
  UINT64 Base = Hex ? 16 : 10;
  for (; *Text != 0; Text++) {
    INTN D = DigitValue(*Text, Hex);
    if (D < 0) return FALSE;
    // Tests before multiplying whether Result * Base + D would pass the 64-bit maximum.
    if (Result > (MAX_UINT64 - (UINT64)D) / Base) return FALSE;
    Result = Result * Base + (UINT64)D;
  }
  if (Result < Minimum || Result > Maximum) return FALSE;
  *Value = Result;
  return TRUE;
}

// Holds across the wrap: 0xFFFFFFFF is before 1, as the difference is 2.
BOOLEAN SerialBefore(UINT32 A, UINT32 B) {
  // RFC 1982: A < B when they differ and (B - A) mod 2^32 is below 2^31.
  return A != B && (UINT32)(B - A) < 0x80000000u;
}

// Advances only on a match. With 5 expected, 4 gives EFI_NOT_READY and 6 gives EFI_PROTOCOL_ERROR.
EFI_STATUS MatchSequenceNumber(UINT32 *Expected, UINT32 Received) {
  if (Received == *Expected) {
    (*Expected)++;
    return EFI_SUCCESS;
  }
  return SerialBefore(Received, *Expected) ? EFI_NOT_READY : EFI_PROTOCOL_ERROR;
}

VOID UpdateCommandWindow(ISCSI_SESSION_RECORD *Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN) {
  // With ExpCmdSN 10, a MaxCmdSN of 9 is a closed window and is accepted; 8 contradicts it, and
  // both values are ignored.
  if (SerialBefore(MaxCmdSN, ExpCmdSN - 1)) return;
  // Both values only move forward, so a late PDU with older numbers cannot shrink the window.
  if (SerialBefore(Session->MaxCmdSN, MaxCmdSN)) Session->MaxCmdSN = MaxCmdSN;
  if (SerialBefore(Session->ExpCmdSN, ExpCmdSN)) Session->ExpCmdSN = ExpCmdSN;
}

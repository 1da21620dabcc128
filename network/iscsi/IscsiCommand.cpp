// SCSI command transport: one command at a time over the session's connection, with immediate and
// unsolicited data, Data-Out answering R2T, Data-In straight into the caller's buffer, the final
// status with residuals and sense data, and NOP-In pings answered. Every field from the wire is
// checked before it is used.
#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "IscsiPdu.h"
#include "IscsiSession.h"

// Bytes of a received additional header segment area (TotalAHSLength is one byte of 4-byte words).
#define ISCSI_MAX_AHS_BYTES (255 * 4)

namespace {

// Free callback for packets wrapped around memory that belongs to someone else, such as a stack
// array or the caller's data buffer. Releasing the packet must leave that memory alone.
VOID IgnoreWrappedFree(VOID *) {}

// A packet over caller memory that the channel fills in place.
PACKET_BUFFER *WrapForReceive(UINT8 *Data, UINT32 Length, UINT8 *Pad, UINT32 PadLength) {
  DATA_FRAGMENT Fragments[2];
  UINT32 Count = 0;
  // Data goes first and padding second, in the order the bytes arrive. Empty parts are left out,
  // so 8 bytes without padding make a single fragment.
  if (Length > 0) Fragments[Count++] = {Length, Data};
  if (PadLength > 0) Fragments[Count++] = {PadLength, Pad};
  if (Count == 0) return nullptr;
  return PacketFromFragments(Fragments, Count, 0, 0, IgnoreWrappedFree, nullptr);
}

// Receives Length bytes into Data and the padding behind them into Pad in one request. Keeping the
// padding apart means a caller's buffer needs no room for it. When both lengths are zero there is
// nothing to wait for and the call succeeds at once.
EFI_STATUS ReceiveInto(ISCSI_CONNECTION_RECORD *Connection, UINT8 *Data, UINT32 Length, UINT8 *Pad, UINT32 PadLength,
                       EFI_EVENT Timeout) {
  if (Length == 0 && PadLength == 0) return EFI_SUCCESS;
  PACKET_BUFFER *Wrap = WrapForReceive(Data, Length, Pad, PadLength);
  if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = TcpChannelReceive(&Connection->Channel, Wrap, Timeout);
  // Frees only the wrapper; the received bytes stay in Data and Pad.
  PacketFree(Wrap);
  return Status;
}

// Tells ReadOnePdu which PDUs may bring a data segment into a newly allocated packet. Data-In is
// absent because its payload takes the other path, and R2T is absent, so one that claims data is
// refused.
BOOLEAN CarriesData(UINT8 Opcode) {
  switch (Opcode) {
    case ISCSI_OPCODE_NOP_IN:
    case ISCSI_OPCODE_SCSI_RESPONSE:
    case ISCSI_OPCODE_LOGIN_RESPONSE:
    case ISCSI_OPCODE_TEXT_RESPONSE:
    case ISCSI_OPCODE_ASYNC_MESSAGE:
    case ISCSI_OPCODE_REJECT:
      return TRUE;
    default:
      return Opcode >= ISCSI_OPCODE_VENDOR_FIRST && Opcode <= ISCSI_OPCODE_VENDOR_LAST;
  }
}

// Header packet (48 bytes, room for nothing else) with the fields every initiator PDU shares zeroed.
PACKET_BUFFER *NewHeader(UINT32 HeaderSize, UINT8 **Header) {
  PACKET_BUFFER *Pdu = PacketAlloc(HeaderSize);
  if (Pdu == nullptr) return nullptr;
  *Header = PacketClaimTail(Pdu, HeaderSize);
  // Callers fill in only the fields they need and rely on zero for the rest, reserved bytes
  // included. The returned pointer lies inside the packet and lives only as long as it does.
  MemoryZero(*Header, HeaderSize);
  return Pdu;
}

// Header and data segment as one packet; takes over Header (and frees it on failure).
PACKET_BUFFER *JoinHeaderAndData(PACKET_BUFFER *Header, UINT8 *Data, UINT32 Length) {
  // Without data the header packet is itself the whole PDU, so callers can free the result the
  // same way in both cases.
  if (Length == 0) return Header;
  PACKET_BUFFER *Segment = AttachPaddedSegment(Data, Length);
  auto *List = static_cast<LIST_LINK *>(PoolAlloc(sizeof(LIST_LINK)));
  // Both allocations are tested together, so whichever one succeeded is released along with the
  // header.
  if (Segment == nullptr || List == nullptr) {
    if (Segment != nullptr) PacketFree(Segment);
    PoolRelease(List);
    PacketFree(Header);
    return nullptr;
  }
  ListInit(List);
  // The order on the list is the order on the wire, so the header has to go first.
  ListAddTail(List, &Header->Link);
  ListAddTail(List, &Segment->Link);
  PACKET_BUFFER *Joined = PacketJoinList(List);
  // A failed join leaves both packets on the list, and this releases them with it.
  if (Joined == nullptr) ReleasePduList(List);
  return Joined;
}

// Answers a target's ping (NOP-In with a target transfer tag) with a NOP-Out echoing its data.
EFI_STATUS AnswerPing(ISCSI_CONNECTION_RECORD *K, const UINT8 *In, PACKET_BUFFER *Pdu) {
  ISCSI_SESSION_RECORD *S = K->Session;
  UINT8 *H;
  PACKET_BUFFER *Out = NewHeader(ISCSI_BHS_SIZE, &H);
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  // ReadOnePdu puts only the header and the unpadded data into its packet, so the difference is
  // the exact number of bytes to echo.
  UINT32 Length = Pdu->TotalSize - ISCSI_BHS_SIZE;
  UINT8 *Echo = nullptr;
  if (Length > 0) {
    Echo = static_cast<UINT8 *>(PoolAlloc(Length));
    if (Echo == nullptr) {
      PacketFree(Out);
      return EFI_OUT_OF_RESOURCES;
    }
    PacketCopyAt(Pdu, ISCSI_BHS_SIZE, Length, Echo);
  }
  H[ISCSI_BHS_OPCODE] = ISCSI_OPCODE_NOP_OUT | ISCSI_IMMEDIATE_BIT;
  H[ISCSI_BHS_FLAGS] = ISCSI_FLAG_FINAL;
  IscsiPut24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH, Length);
  // The LUN and the transfer tag go back as received, so the target can match the answer to its
  // ping. The reserved task tag says that this NOP-Out wants no reply of its own.
  MemoryCopy(H + ISCSI_BHS_LUN, In + ISCSI_BHS_LUN, 8);
  IscsiPut32(H + ISCSI_BHS_TASK_TAG, ISCSI_RESERVED_TAG);
  MemoryCopy(H + ISCSI_BHS_TRANSFER_TAG, In + ISCSI_BHS_TRANSFER_TAG, 4);
  IscsiPut32(H + ISCSI_BHS_CMD_SN, S->CmdSN);  // immediate: CmdSN is not advanced
  IscsiPut32(H + ISCSI_BHS_EXP_STAT_SN, K->ExpStatSN);
  PACKET_BUFFER *Packet = JoinHeaderAndData(Out, Echo, Length);
  EFI_STATUS Status = Packet == nullptr ? EFI_OUT_OF_RESOURCES : TcpChannelTransmit(&K->Channel, Packet);
  if (Packet != nullptr) PacketFree(Packet);
  // Released after the transmission and after the packet, which was built over this buffer.
  PoolRelease(Echo);
  return Status;
}

// Residual counts applied to a transfer length; an impossible count is a protocol error.
EFI_STATUS ApplyResidual(UINT32 *Length, UINT32 Count, BOOLEAN Overflow, EFI_STATUS *Result) {
  // With a length of 512 and a count of 100, overflow gives 612 and sets Result to
  // EFI_BAD_BUFFER_SIZE, while underflow gives 412 and leaves Result alone. Result is separate
  // from the return value because an overflow is reported to the caller but is no protocol
  // failure.
  if (Overflow) {
    // Written as a subtraction because adding first could wrap around 32 bits and hide an
    // impossible count.
    if (Count > MAX_UINT32 - *Length) return EFI_PROTOCOL_ERROR;
    *Length += Count;
    *Result = EFI_BAD_BUFFER_SIZE;
  } else {
    // A target cannot leave more bytes untransferred than were asked for; the subtraction would
    // wrap.
    if (Count > *Length) return EFI_PROTOCOL_ERROR;
    *Length -= Count;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Reads one PDU in wire order: header, additional header segments, then data with its padding.
// Data-In payload goes directly into Target at the offset the PDU names, and the returned packet
// then holds the header alone. Other PDUs come back as header plus data without padding. The
// caller frees the packet; on failure Pdu is null.
EFI_STATUS ReadOnePdu(ISCSI_CONNECTION_RECORD *Connection, PACKET_BUFFER **Pdu, const DATA_IN_TARGET *Target,
                      EFI_EVENT Timeout) {
  *Pdu = nullptr;
  UINT8 H[ISCSI_BHS_SIZE];
  EFI_STATUS Status = ReceiveInto(Connection, H, ISCSI_BHS_SIZE, nullptr, 0, Timeout);
  if (EFI_ERROR(Status)) return Status;
  // Additional header segments are never negotiated; skip them so the stream stays in step.
  UINT32 AhsBytes = (UINT32)H[ISCSI_BHS_TOTAL_AHS_LENGTH] * 4;
  if (AhsBytes > 0) {
    // The length field is one byte counting 4-byte words, so 1020 bytes hold the largest possible
    // area.
    UINT8 Scratch[ISCSI_MAX_AHS_BYTES];
    Status = ReceiveInto(Connection, Scratch, AhsBytes, nullptr, 0, Timeout);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT8 Opcode = H[ISCSI_BHS_OPCODE] & ISCSI_OPCODE_MASK;
  UINT32 Length = IscsiGet24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH);
  // Segments are padded to a multiple of 4 on the wire but their length field excludes it: 5 data
  // bytes are followed by 3 bytes of padding. Leaving those unread would make the next header
  // start in the wrong place.
  UINT32 PadLength = IscsiPaddedLength(Length) - Length;
  UINT8 Pad[4];

  if (Length > 0 && Opcode == ISCSI_OPCODE_DATA_IN) {
    UINT64 Offset = IscsiGet32(H + ISCSI_BHS_BUFFER_OFFSET);
    // 64-bit sum: offset plus length never wraps past the caller's buffer.
    if (Target == nullptr || Target->Buffer == nullptr || Offset + Length > Target->Length) return EFI_PROTOCOL_ERROR;
    Status = ReceiveInto(Connection, Target->Buffer + Offset, Length, Pad, PadLength, Timeout);
    if (EFI_ERROR(Status)) return Status;
    // The payload is already in place, so the packet below gets the header only and the second
    // receive is skipped.
    Length = 0;
  } else if (Length > 0) {
    // Checked before the allocation, so the length a target announces cannot make it larger than
    // the limit.
    if (!CarriesData(Opcode) || Length > ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH) return EFI_PROTOCOL_ERROR;
  }
  PACKET_BUFFER *P = PacketAlloc(ISCSI_BHS_SIZE + Length);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 *Bytes = PacketClaimTail(P, ISCSI_BHS_SIZE + Length);
  MemoryCopy(Bytes, H, ISCSI_BHS_SIZE);
  if (Length > 0) {
    Status = ReceiveInto(Connection, Bytes + ISCSI_BHS_SIZE, Length, Pad, PadLength, Timeout);
    if (EFI_ERROR(Status)) {
      PacketFree(P);
      return Status;
    }
  }
  *Pdu = P;
  return EFI_SUCCESS;
}

// Sends Task's current burst as a run of Data-Out PDUs. Data points at the first byte of the
// burst, not at the start of the whole buffer, while BurstOffset is the position in the whole
// transfer. All PDUs are built before the first is sent, so running out of memory sends nothing.
// BurstOffset and BurstRemaining advance as PDUs are built.
EFI_STATUS SendDataOutBurst(UINT8 *Data, const UINT8 Lun[8], ISCSI_TASK *Task) {
  ISCSI_CONNECTION_RECORD *K = Task->Connection;
  UINT32 Segment = K->TargetMaxRecvDataSegmentLength;
  // A zero limit would produce empty PDUs without ever reducing BurstRemaining, and the loop would
  // not end.
  if (Segment == 0) return EFI_PROTOCOL_ERROR;
  LIST_LINK Pdus;
  ListInit(&Pdus);
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 DataSN = 0;
  UINT8 *LastHeader = nullptr;
  while (Task->BurstRemaining > 0) {
    // A burst of 20000 bytes with a limit of 8192 becomes PDUs of 8192, 8192 and 3616 bytes,
    // numbered 0, 1 and 2.
    UINT32 L = Task->BurstRemaining < Segment ? Task->BurstRemaining : Segment;
    UINT8 *H;
    PACKET_BUFFER *Header = NewHeader(ISCSI_BHS_SIZE, &H);
    if (Header == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    H[ISCSI_BHS_OPCODE] = ISCSI_OPCODE_DATA_OUT;
    IscsiPut24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH, L);
    // The LUN goes with a target transfer tag, so it is filled in only when answering an R2T.
    // Unsolicited data carries the reserved tag and leaves the field zero.
    if (Task->TargetTransferTag != ISCSI_RESERVED_TAG) MemoryCopy(H + ISCSI_BHS_LUN, Lun, 8);
    IscsiPut32(H + ISCSI_BHS_TASK_TAG, Task->InitiatorTaskTag);
    IscsiPut32(H + ISCSI_BHS_TRANSFER_TAG, Task->TargetTransferTag);
    IscsiPut32(H + ISCSI_BHS_EXP_STAT_SN, K->ExpStatSN);
    IscsiPut32(H + ISCSI_BHS_DATA_SN, DataSN);
    IscsiPut32(H + ISCSI_BHS_BUFFER_OFFSET, Task->BurstOffset);
    PACKET_BUFFER *Pdu = JoinHeaderAndData(Header, Data, L);
    if (Pdu == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // Remembered because only after the loop is it known which PDU closes the burst. The pointer
    // must still reach the header bytes inside the joined packet.
    LastHeader = H;
    ListAddTail(&Pdus, &Pdu->Link);
    Data += L;
    Task->BurstOffset += L;
    Task->BurstRemaining -= L;
    DataSN++;
  }
  if (!EFI_ERROR(Status) && LastHeader != nullptr) {
    // The final bit belongs on the last PDU alone; it tells the target that the burst is complete.
    LastHeader[ISCSI_BHS_FLAGS] |= ISCSI_FLAG_FINAL;
    for (LIST_LINK *L = ListFirst(&Pdus); !ListIsHead(&Pdus, L) && !EFI_ERROR(Status); L = ListNext(L)) {
      Status = TcpChannelTransmit(&K->Channel, BASE_CR(L, PACKET_BUFFER, Link));
    }
  }
  // Frees every PDU built, whether it was sent, left over after a failed transmission, or never
  // tried.
  FreePacketList(&Pdus);
  return Status;
}

// Runs one command from request to final status. It sends the command with as much unsolicited
// data as the login settings allow, then reads PDUs until one brings the status. R is both input
// and output: transfer lengths are corrected by the residuals, and status and sense data are
// filled in.
EFI_STATUS RunScsiCommand(ISCSI_SESSION_RECORD *S, const UINT8 Lun[8], EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *R) {
  if (S == nullptr || Lun == nullptr || R == nullptr || R->Cdb == nullptr || R->CdbLength == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (R->DataDirection > EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ||
      (R->InTransferLength > 0 && R->InDataBuffer == nullptr) ||
      (R->OutTransferLength > 0 && R->OutDataBuffer == nullptr) ||
      (R->SenseDataLength > 0 && R->SenseData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (S->State != ISCSI_SESSION_STATE_LOGGED_IN) return EFI_DEVICE_ERROR;
  ISCSI_CONNECTION_RECORD *K = FirstConnection(S);
  if (K == nullptr) return EFI_DEVICE_ERROR;
  // Saturates instead of overflowing: a time-out above a quarter of the 64-bit range becomes the
  // largest value.
  UINT64 Wait = R->Timeout > MAX_UINT64 / 4 ? MAX_UINT64 : R->Timeout * 4;
  // The target's command window is closed when CmdSN lies beyond MaxCmdSN. Returning before a tag
  // or sequence number is taken lets the caller try again later. The serial comparison also works
  // when the numbers wrap.
  if (SerialBefore(S->MaxCmdSN, S->CmdSN)) return EFI_NOT_READY;

  // One command runs at a time and its task never outlives this call: it lives on the stack.
  ISCSI_TASK TaskRecord;
  // The loop below relies on zero here: Done is false and the first data sequence number expected
  // is 0.
  MemoryZero(&TaskRecord, sizeof TaskRecord);
  ISCSI_TASK *Task = &TaskRecord;
  Task->InitiatorTaskTag = S->InitiatorTaskTag;
  Task->CmdSN = S->CmdSN;
  Task->Connection = K;
  // From here on the session list points into this stack frame, so each path must run to the
  // unlink at the end; there is no early return in between.
  ListAddTail(&S->Tasks, &Task->Link);
  // The task has its own copies, so the session can move on at once. A NOP-Out sent while the
  // command runs therefore carries the number of the next command.
  S->InitiatorTaskTag++;
  S->CmdSN++;

  // The command PDU, with the extended-CDB and bidirectional-length segments when needed.
  const UINT8 *Cdb = static_cast<const UINT8 *>(R->Cdb);
  // The header has room for 16 CDB bytes, and the rest goes into an extra segment with a 4-byte
  // prefix, padded to whole words. A CDB of 32 bytes needs 4 + 16 = 20, one of 18 needs 4 + 2 = 6,
  // padded to 8.
  UINT32 ExtendedLength = R->CdbLength > 16 ? IscsiPaddedLength(4u + (R->CdbLength - 16u)) : 0;
  UINT32 BidiLength = R->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ? 8 : 0;
  UINT8 *H;
  PACKET_BUFFER *Header = NewHeader(ISCSI_BHS_SIZE + ExtendedLength + BidiLength, &H);
  EFI_STATUS Status = Header == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  UINT32 Immediate = 0;
  if (!EFI_ERROR(Status)) {
    UINT8 *Ahs = H + ISCSI_BHS_SIZE;
    if (ExtendedLength > 0) {
      // The length counts the CDB bytes beyond 16 plus the reserved byte after the type: 17 for a
      // 32-byte CDB. Padding is not counted. Type 1 marks an extended CDB.
      IscsiPut16(Ahs, (UINT16)(R->CdbLength - 15));
      Ahs[2] = 1;
      MemoryCopy(Ahs + 4, Cdb + 16, R->CdbLength - 16u);
      Ahs += ExtendedLength;
    }
    if (BidiLength > 0) {
      // Counts the reserved byte and the 4-byte read length. Type 2 marks the expected read length
      // of a bidirectional command.
      IscsiPut16(Ahs, 5);
      Ahs[2] = 2;
      IscsiPut32(Ahs + 4, R->InTransferLength);
    }
    H[ISCSI_BHS_OPCODE] = ISCSI_OPCODE_SCSI_COMMAND;
    UINT8 Flags = ISCSI_TASK_ATTR_SIMPLE;
    if (R->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ) Flags |= ISCSI_COMMAND_FLAG_READ;
    if (R->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE) Flags |= ISCSI_COMMAND_FLAG_WRITE;
    if (R->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL) {
      Flags |= ISCSI_COMMAND_FLAG_READ | ISCSI_COMMAND_FLAG_WRITE;
    }
    // Counted in 4-byte words: a 20-byte extended CDB and the 8-byte read length give 7.
    H[ISCSI_BHS_TOTAL_AHS_LENGTH] = (UINT8)((ExtendedLength + BidiLength) / 4);
    MemoryCopy(H + ISCSI_BHS_LUN, Lun, 8);
    IscsiPut32(H + ISCSI_BHS_TASK_TAG, Task->InitiatorTaskTag);
    // The header has one length field. A bidirectional command puts its write length here and its
    // read length into the extra segment above.
    IscsiPut32(H + ISCSI_BHS_EXPECTED_LENGTH,
               R->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ ? R->InTransferLength : R->OutTransferLength);
    IscsiPut32(H + ISCSI_BHS_CMD_SN, Task->CmdSN);
    IscsiPut32(H + ISCSI_BHS_EXP_STAT_SN, K->ExpStatSN);
    // A CDB shorter than 16 bytes leaves the rest of the field at the zeros from NewHeader.
    MemoryCopy(H + ISCSI_BHS_CDB, Cdb, R->CdbLength < 16 ? R->CdbLength : 16);

    if (S->ImmediateData && R->OutTransferLength > 0) {
      // The smallest of three limits wins: 100000 bytes to write, a PDU limit of 8192 and a first
      // burst of 65536 send 8192 bytes with the command.
      Immediate = R->OutTransferLength;
      if (Immediate > K->TargetMaxRecvDataSegmentLength) Immediate = K->TargetMaxRecvDataSegmentLength;
      if (Immediate > S->FirstBurstLength) Immediate = S->FirstBurstLength;
      IscsiPut24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH, Immediate);
    }
    // The final bit says that no unsolicited Data-Out follows: the target wants to ask first, the
    // first burst is full, or all data is already in this PDU. A plain read has 0 equal to 0 and
    // is final too. The condition for the unsolicited burst below must remain the opposite of this
    // one.
    if (S->InitialR2T || Immediate == S->FirstBurstLength || Immediate == R->OutTransferLength) {
      H[ISCSI_BHS_FLAGS] = (UINT8)(Flags | ISCSI_FLAG_FINAL);
    } else {
      H[ISCSI_BHS_FLAGS] = Flags;
    }
    PACKET_BUFFER *Command = JoinHeaderAndData(Header, static_cast<UINT8 *>(R->OutDataBuffer), Immediate);
    Status = Command == nullptr ? EFI_OUT_OF_RESOURCES : TcpChannelTransmit(&K->Channel, Command);
    if (Command != nullptr) PacketFree(Command);
  }
  if (!EFI_ERROR(Status) && !S->InitialR2T && Immediate < S->FirstBurstLength && Immediate < R->OutTransferLength) {
    UINT32 ToBurstEnd = S->FirstBurstLength - Immediate;
    UINT32 ToDataEnd = R->OutTransferLength - Immediate;
    Task->TargetTransferTag = ISCSI_RESERVED_TAG;
    Task->BurstOffset = Immediate;
    // Immediate data counts toward the first burst. With 100000 bytes to write, a first burst of
    // 65536 and 8192 already sent, 57344 bytes go out now and the rest waits for R2Ts.
    Task->BurstRemaining = ToBurstEnd < ToDataEnd ? ToBurstEnd : ToDataEnd;
    Status = SendDataOutBurst(static_cast<UINT8 *>(R->OutDataBuffer) + Immediate, Lun, Task);
  }

  // Without a read buffer the length is 0, whatever the caller wrote in InTransferLength, so
  // ReadOnePdu refuses any Data-In payload.
  DATA_IN_TARGET Target = {static_cast<UINT8 *>(R->InDataBuffer), R->InDataBuffer != nullptr ? R->InTransferLength : 0};
  BOOLEAN Armed = FALSE;
  EFI_STATUS Result = EFI_SUCCESS;
  while (!EFI_ERROR(Status) && !Task->Done) {
    if (K->TimeoutEvent != nullptr && Wait > 0) {
      // Clears a signal left by an earlier expiry, which would end the next wait at once. The
      // timer is set again for each PDU, so it limits the silence between PDUs and not the whole
      // command.
      gBS->CheckEvent(K->TimeoutEvent);
      gBS->SetTimer(K->TimeoutEvent, TimerRelative, Wait);
      Armed = TRUE;
    }
    PACKET_BUFFER *Pdu = nullptr;
    Status = ReadOnePdu(K, &Pdu, &Target, Armed ? K->TimeoutEvent : nullptr);
    if (EFI_ERROR(Status)) break;
    UINT8 In[ISCSI_BHS_SIZE];
    PacketCopyFront(Pdu, ISCSI_BHS_SIZE, In);
    UINT32 DataLength = Pdu->TotalSize - ISCSI_BHS_SIZE;
    UINT8 Opcode = In[ISCSI_BHS_OPCODE] & ISCSI_OPCODE_MASK;
    UINT32 Itt = IscsiGet32(In + ISCSI_BHS_TASK_TAG);
    UINT32 StatSN = IscsiGet32(In + ISCSI_BHS_STAT_SN);
    UINT32 ExpCmdSN = IscsiGet32(In + ISCSI_BHS_EXP_CMD_SN);
    UINT32 MaxCmdSN = IscsiGet32(In + ISCSI_BHS_MAX_CMD_SN);
    UINT8 Flags = In[ISCSI_BHS_FLAGS];
    // Starts each PDU as a protocol error, so a check below can simply break out of the switch;
    // only an accepted PDU changes it.
    Status = EFI_PROTOCOL_ERROR;
    switch (Opcode) {
      case ISCSI_OPCODE_NOP_IN: {
        // A reply to a tagged NOP uses up a status number. One sent on the target's own initiative
        // only shows the current number, so it is compared without passing ExpStatSN to be
        // updated.
        if (Itt != ISCSI_RESERVED_TAG) {
          if (MatchSequenceNumber(&K->ExpStatSN, StatSN) != EFI_SUCCESS) break;
        } else if (StatSN != K->ExpStatSN) {
          break;
        }
        UpdateCommandWindow(S, MaxCmdSN, ExpCmdSN);
        Status = EFI_SUCCESS;
        // A valid transfer tag is the target's request for an answer; with the reserved tag it
        // only reports its numbers.
        if (Itt == ISCSI_RESERVED_TAG && IscsiGet32(In + ISCSI_BHS_TRANSFER_TAG) != ISCSI_RESERVED_TAG) {
          Status = AnswerPing(K, In, Pdu);
        }
        break;
      }
      case ISCSI_OPCODE_SCSI_RESPONSE: {
        if (Itt != Task->InitiatorTaskTag) break;
        if (MatchSequenceNumber(&K->ExpStatSN, StatSN) != EFI_SUCCESS) break;
        UpdateCommandWindow(S, MaxCmdSN, ExpCmdSN);
        Task->Done = TRUE;
        R->HostAdapterStatus = In[ISCSI_BHS_RESPONSE];
        if (R->HostAdapterStatus != 0) {
          // The target could not carry the command out: a failure, not a success.
          R->SenseDataLength = 0;
          Status = EFI_DEVICE_ERROR;
          break;
        }
        R->TargetStatus = In[ISCSI_BHS_STATUS];
        BOOLEAN BidiOver = (Flags & ISCSI_RESPONSE_FLAG_BIDI_OVERFLOW) != 0;
        BOOLEAN BidiUnder = (Flags & ISCSI_RESPONSE_FLAG_BIDI_UNDERFLOW) != 0;
        BOOLEAN Over = (Flags & ISCSI_RESPONSE_FLAG_OVERFLOW) != 0;
        BOOLEAN Under = (Flags & ISCSI_RESPONSE_FLAG_UNDERFLOW) != 0;
        // A count cannot be over and under at once, so such a response ends as a protocol error.
        if ((BidiOver && BidiUnder) || (Over && Under)) break;
        Status = EFI_SUCCESS;
        // The bidirectional residual concerns the read half of the transfer. The ordinary one
        // below concerns the read length for a read and the write length otherwise, matching the
        // expected length sent in the header.
        if (BidiOver || BidiUnder) {
          Status =
              ApplyResidual(&R->InTransferLength, IscsiGet32(In + ISCSI_BHS_BIDI_RESIDUAL_COUNT), BidiOver, &Result);
        }
        if (!EFI_ERROR(Status) && (Over || Under)) {
          UINT32 *Length =
              R->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ ? &R->InTransferLength : &R->OutTransferLength;
          Status = ApplyResidual(Length, IscsiGet32(In + ISCSI_BHS_RESIDUAL_COUNT), Over, &Result);
        }
        if (EFI_ERROR(Status)) break;
        // Sense data: a 2-byte length, then the bytes; never more than the caller's buffer or the
        // segment holds.
        UINT32 Sense = 0;
        if (DataLength >= 2) {
          UINT8 Prefix[2];
          PacketCopyAt(Pdu, ISCSI_BHS_SIZE, 2, Prefix);
          Sense = IscsiGet16(Prefix);
          // With 20 data bytes, a prefix claiming 30 is cut to the 18 present, and a caller's
          // buffer of 14 then cuts it to 14.
          if (Sense > DataLength - 2) Sense = DataLength - 2;
          if (Sense > R->SenseDataLength) Sense = R->SenseDataLength;
          PacketCopyAt(Pdu, ISCSI_BHS_SIZE + 2, Sense, static_cast<UINT8 *>(R->SenseData));
        }
        // Tells the caller how many bytes were stored, 0 without sense data. The cast loses
        // nothing, because Sense was capped by this same one-byte field.
        R->SenseDataLength = (UINT8)Sense;
        break;
      }
      case ISCSI_OPCODE_DATA_IN: {
        // Data-In and R2T share this counter within a task, so a missing or repeated PDU of either
        // kind is noticed.
        if (MatchSequenceNumber(&Task->ExpectedDataSN, IscsiGet32(In + ISCSI_BHS_DATA_SN)) != EFI_SUCCESS) break;
        if (Itt != Task->InitiatorTaskTag) break;
        UpdateCommandWindow(S, MaxCmdSN, ExpCmdSN);
        // The payload is already in the caller's buffer, so a PDU without status only moves the
        // sequence on, and the loop keeps reading.
        if ((Flags & ISCSI_DATA_IN_FLAG_STATUS) == 0) {
          Status = EFI_SUCCESS;
          break;
        }
        // Status may come only with the last Data-In of a sequence.
        if ((Flags & ISCSI_FLAG_FINAL) == 0) break;
        Task->Done = TRUE;
        BOOLEAN Over = (Flags & ISCSI_RESPONSE_FLAG_OVERFLOW) != 0;
        BOOLEAN Under = (Flags & ISCSI_RESPONSE_FLAG_UNDERFLOW) != 0;
        if (Over && Under) break;
        // Checked only here because a Data-In without the status bit carries no meaningful status
        // number.
        if (MatchSequenceNumber(&K->ExpStatSN, StatSN) != EFI_SUCCESS) break;
        R->HostAdapterStatus = 0;
        R->TargetStatus = In[ISCSI_BHS_STATUS];
        // Status that arrives with Data-In has no sense data, so the caller must not take its own
        // buffer size for a received length.
        R->SenseDataLength = 0;
        Status = EFI_SUCCESS;
        if (Over || Under) {
          Status = ApplyResidual(&R->InTransferLength, IscsiGet32(In + ISCSI_BHS_RESIDUAL_COUNT), Over, &Result);
        }
        break;
      }
      case ISCSI_OPCODE_R2T: {
        // An R2T shows the current status number without using it up, so it is compared but not
        // advanced.
        if (Itt != Task->InitiatorTaskTag || StatSN != K->ExpStatSN) break;
        if (MatchSequenceNumber(&Task->ExpectedDataSN, IscsiGet32(In + ISCSI_BHS_DATA_SN)) != EFI_SUCCESS) break;
        UINT64 Offset = IscsiGet32(In + ISCSI_BHS_BUFFER_OFFSET);
        UINT32 Desired = IscsiGet32(In + ISCSI_BHS_DESIRED_LENGTH);
        // The request must be non-empty, within the negotiated burst and inside the write buffer.
        // Offset is 64-bit so the sum cannot wrap; for a command without write data the limit is 0
        // and every R2T fails.
        if (Desired == 0 || Desired > S->MaxBurstLength || Offset + Desired > R->OutTransferLength) break;
        Task->TargetTransferTag = IscsiGet32(In + ISCSI_BHS_TRANSFER_TAG);
        Task->BurstOffset = (UINT32)Offset;
        Task->BurstRemaining = Desired;
        // The burst goes out under the tag just stored, and SendDataOutBurst numbers its PDUs from
        // 0 again for each R2T.
        Status = SendDataOutBurst(static_cast<UINT8 *>(R->OutDataBuffer) + Offset, Lun, Task);
        break;
      }
      default:
        // Vendor-specific PDUs are read and ignored; any other opcode keeps the protocol error and
        // ends the command.
        if (Opcode >= ISCSI_OPCODE_VENDOR_FIRST && Opcode <= ISCSI_OPCODE_VENDOR_LAST) Status = EFI_SUCCESS;
        break;
    }
    PacketFree(Pdu);
  }
  // Stops the timer so that it cannot signal the event after the command is over.
  if (Armed) gBS->SetTimer(K->TimeoutEvent, TimerCancel, 0);
  // Has to come before the return, since the task's memory ends with this call.
  ListUnlink(&Task->Link);
  // A transport or protocol failure takes precedence. Otherwise Result tells a plain success from
  // a completed command whose data did not fit.
  return EFI_ERROR(Status) ? Status : Result;
}

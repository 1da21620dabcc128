// Session login: the TCP connection, the login exchanges of the security and operational stages,
// the operational keys, redirection and teardown.
#include "../../library/iptext/IpText.h"
#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "IscsiChap.h"
#include "IscsiDiscovery.h"
#include "IscsiPdu.h"
#include "IscsiSession.h"

// A target that neither finishes nor fails the login is cut off after this many exchanges.
#define ISCSI_MAX_LOGIN_EXCHANGES 64
// Media wait before a login, and the step between two looks.
#define ISCSI_MEDIA_WAIT_US 20000000u
#define ISCSI_MEDIA_STEP_US 100000u

namespace {

// Case-sensitive comparison. The loop stops at the first difference or at the end of A, and the
// texts are equal only if both stand on their zero there. "Yes" against "YesNo" stops at index 3,
// where 0 differs from 'N'. Neither pointer may be null.
BOOLEAN TextEqual(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// The open by child controller in PerformSessionLogin and the matching CloseProtocol in
// TearDownSession both take their agent from here. The firmware finds the open to close by its
// agent handle, so the answer must not change while a session is connected.
EFI_HANDLE AgentOf(ISCSI_SESSION_RECORD *Session) {
  if (Session->Context != nullptr && Session->Context->BindingHandle != nullptr) return Session->Context->BindingHandle;
  return gImageHandle;
}

// Media of the controller; a controller that cannot tell is taken as connected.
EFI_STATUS WaitForMedia(EFI_HANDLE Controller) {
  for (UINT32 Waited = 0;; Waited += ISCSI_MEDIA_STEP_US) {
    EFI_STATUS Media = EFI_SUCCESS;
    if (EFI_ERROR(QueryLinkMediaState(Controller, &Media)) || Media == EFI_SUCCESS) return EFI_SUCCESS;
    // The look comes before the limit check, so a link that is up costs no delay, and a last look
    // still follows the 200th stall (20000000 / 100000) before the wait is given up.
    if (Waited >= ISCSI_MEDIA_WAIT_US) return EFI_NO_MEDIA;
    gBS->Stall(ISCSI_MEDIA_STEP_US);
  }
}

EFI_STATUS AppendNumberKey(PACKET_BUFFER *Pdu, const CHAR8 *Key, UINT32 Value) {
  // Room for the longest value: 4294967295 has ten digits, plus the terminator.
  CHAR8 Text[16];
  FormatAsciiToBuffer(Text, sizeof(Text), "%u", Value);
  return AppendTextKey(Pdu, Key, Text);
}

// Offers the values the session holds now, the same ones ProcessOperationalResponse later combines
// with the answer. An append runs only if the ones before it succeeded, so the first failure is
// the one returned, and SendLoginRequest then drops the request.
EFI_STATUS AddOperationalKeys(ISCSI_CONNECTION_RECORD *Connection, PACKET_BUFFER *Pdu) {
  ISCSI_SESSION_RECORD *S = Connection->Session;
  EFI_STATUS Status = AppendTextKey(Pdu, "HeaderDigest", Connection->HeaderDigest ? "None,CRC32" : "None");
  if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "DataDigest", Connection->DataDigest ? "None,CRC32" : "None");
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "ErrorRecoveryLevel", S->ErrorRecoveryLevel);
  if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "InitialR2T", S->InitialR2T ? "Yes" : "No");
  if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "ImmediateData", S->ImmediateData ? "Yes" : "No");
  // A declaration rather than an offer: each side states what it can receive. The target's own
  // figure is kept apart in TargetMaxRecvDataSegmentLength.
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "MaxRecvDataSegmentLength", ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH);
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "MaxBurstLength", S->MaxBurstLength);
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "FirstBurstLength", S->FirstBurstLength);
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "MaxConnections", S->MaxConnections);
  if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "DataPDUInOrder", S->DataPDUInOrder ? "Yes" : "No");
  if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "DataSequenceInOrder", S->DataSequenceInOrder ? "Yes" : "No");
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "DefaultTime2Wait", S->DefaultTime2Wait);
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "DefaultTime2Retain", S->DefaultTime2Retain);
  if (!EFI_ERROR(Status)) Status = AppendNumberKey(Pdu, "MaxOutstandingR2T", S->MaxOutstandingR2T);
  return Status;
}

// "Yes" or "No" into *Yes; anything else is refused.
BOOLEAN TakeYesNo(LIST_LINK *Keys, const CHAR8 *Key, BOOLEAN *Yes) {
  CHAR8 *Value = TakeTextKeyValue(Keys, Key);
  // A missing answer is refused like a wrong one, so callers ask only for keys the target has to
  // answer.
  if (Value == nullptr) return FALSE;
  if (TextEqual(Value, "Yes")) {
    *Yes = TRUE;
    return TRUE;
  }
  if (TextEqual(Value, "No")) {
    *Yes = FALSE;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN TakeNumber(LIST_LINK *Keys, const CHAR8 *Key, UINT64 Minimum, UINT64 Maximum, UINT64 *Value) {
  return ParseKeyNumberInRange(TakeTextKeyValue(Keys, Key), Minimum, Maximum, Value);
}

// CreateConnection zeroes the record, so both digests start at 0 and AddOperationalKeys offers
// just "None". An answer with anything else, or no answer, therefore ends the login.
BOOLEAN DigestIsNone(LIST_LINK *Keys, const CHAR8 *Key, UINT32 *Digest) {
  CHAR8 *Value = TakeTextKeyValue(Keys, Key);
  if (Value == nullptr || !TextEqual(Value, "None")) return FALSE;  // CRC32 is never offered
  *Digest = 0;
  return TRUE;
}

// Both arguments must have one type, hence the casts at the calls. They lose nothing because the
// range check comes first: an ErrorRecoveryLevel of at most 2 fits UINT8, a MaxOutstandingR2T of
// at most 65535 fits UINT16.
template <typename T>
T Smaller(T A, T B) {
  return A < B ? A : B;
}

// Every number is checked against its key's range: a value out of it (a segment length of 0 above
// all, which would stall Data-Out) ends the login.
EFI_STATUS ProcessOperationalResponse(ISCSI_CONNECTION_RECORD *Connection, LIST_LINK *Keys) {
  ISCSI_SESSION_RECORD *S = Connection->Session;
  UINT64 N;
  BOOLEAN Yes;
  if (!DigestIsNone(Keys, "HeaderDigest", &Connection->HeaderDigest)) return EFI_PROTOCOL_ERROR;
  if (!DigestIsNone(Keys, "DataDigest", &Connection->DataDigest)) return EFI_PROTOCOL_ERROR;
  if (!TakeNumber(Keys, "ErrorRecoveryLevel", 0, 2, &N)) return EFI_PROTOCOL_ERROR;
  S->ErrorRecoveryLevel = Smaller(S->ErrorRecoveryLevel, (UINT8)N);
  // The result is Yes as soon as one side wants Yes. After an offer of No the target's answer is
  // the result; an offer of Yes is already final, so its answer is not read here but dropped
  // further down. The two order keys below work the same way.
  if (!S->InitialR2T) {
    if (!TakeYesNo(Keys, "InitialR2T", &Yes)) return EFI_PROTOCOL_ERROR;
    S->InitialR2T = Yes;
  }
  if (!TakeYesNo(Keys, "ImmediateData", &Yes)) return EFI_PROTOCOL_ERROR;
  // Here both sides must say Yes; a single No turns immediate data off.
  S->ImmediateData = S->ImmediateData && Yes;
  CHAR8 *Mrdsl = TakeTextKeyValue(Keys, "MaxRecvDataSegmentLength");
  // This key may be absent, and the default set by CreateConnection then stays in force. The value
  // limits what the target accepts, so it is stored as it is and not combined with a value of this
  // side.
  if (Mrdsl != nullptr) {
    if (!ParseKeyNumberInRange(Mrdsl, ISCSI_MIN_SEGMENT_LENGTH, ISCSI_MAX_SEGMENT_LENGTH, &N)) {
      return EFI_PROTOCOL_ERROR;
    }
    Connection->TargetMaxRecvDataSegmentLength = (UINT32)N;
  }
  if (!TakeNumber(Keys, "MaxBurstLength", ISCSI_MIN_SEGMENT_LENGTH, ISCSI_MAX_SEGMENT_LENGTH, &N)) {
    return EFI_PROTOCOL_ERROR;
  }
  S->MaxBurstLength = Smaller(S->MaxBurstLength, (UINT32)N);
  // FirstBurstLength bounds unsolicited data, so it is required only if some is still allowed. The
  // test uses the settled InitialR2T and ImmediateData and has to come after both. With
  // InitialR2T=Yes and ImmediateData=No the key may be missing.
  if (!S->InitialR2T || S->ImmediateData) {
    if (!TakeNumber(Keys, "FirstBurstLength", ISCSI_MIN_SEGMENT_LENGTH, ISCSI_MAX_SEGMENT_LENGTH, &N)) {
      return EFI_PROTOCOL_ERROR;
    }
    S->FirstBurstLength = Smaller(S->FirstBurstLength, (UINT32)N);
    // Compares the settled values, not the answers. With offers of 262144 and 65536, a target
    // answering MaxBurstLength=32768 and FirstBurstLength=65536 leaves 65536 above 32768 and is
    // refused.
    if (S->FirstBurstLength > S->MaxBurstLength) return EFI_PROTOCOL_ERROR;
  }
  if (!TakeNumber(Keys, "MaxConnections", 1, 65535, &N)) return EFI_PROTOCOL_ERROR;
  S->MaxConnections = Smaller(S->MaxConnections, (UINT32)N);
  if (!S->DataPDUInOrder) {
    if (!TakeYesNo(Keys, "DataPDUInOrder", &Yes)) return EFI_PROTOCOL_ERROR;
    S->DataPDUInOrder = Yes;
  }
  if (!S->DataSequenceInOrder) {
    if (!TakeYesNo(Keys, "DataSequenceInOrder", &Yes)) return EFI_PROTOCOL_ERROR;
    S->DataSequenceInOrder = Yes;
  }
  if (!TakeNumber(Keys, "DefaultTime2Wait", 0, 3600, &N)) return EFI_PROTOCOL_ERROR;
  S->DefaultTime2Wait = N == 0 ? 0 : (S->DefaultTime2Wait > N ? S->DefaultTime2Wait : (UINT32)N);
  if (!TakeNumber(Keys, "DefaultTime2Retain", 0, 3600, &N)) return EFI_PROTOCOL_ERROR;
  S->DefaultTime2Retain = N == 0 ? 0 : Smaller(S->DefaultTime2Retain, (UINT32)N);
  if (!TakeNumber(Keys, "MaxOutstandingR2T", 1, 65535, &N)) return EFI_PROTOCOL_ERROR;
  S->MaxOutstandingR2T = Smaller(S->MaxOutstandingR2T, (UINT16)N);

  // Keys that may arrive without changing anything are taken off the list, so that the check for
  // leftovers sees only unexpected ones. InitialR2T and the two order keys are among them because
  // they were not read above if this side's value was already TRUE.
  static const CHAR8 *const Dropped[] = {"SessionType", "TargetAlias",    "TargetPortalGroupTag",
                                         "InitialR2T",  "DataPDUInOrder", "DataSequenceInOrder"};
  for (const CHAR8 *Key : Dropped) TakeTextKeyValue(Keys, Key);
  if (S->InitialR2T && !S->ImmediateData) TakeTextKeyValue(Keys, "FirstBurstLength");
  // What is left is, for instance, an unknown key or a second copy of ImmediateData. Either ends
  // the login.
  if (!ListIsEmpty(Keys)) return EFI_PROTOCOL_ERROR;
  // From now on SendLoginRequest does not offer the keys again, and ReceiveLoginResponse accepts
  // only empty answers in this stage.
  Connection->OperationalKeysAccepted = TRUE;
  return EFI_SUCCESS;
}

// Looks at every TargetAddress of a redirection until one gives an address for the session's next
// login. EFI_MEDIA_CHANGED when one did, EFI_NOT_FOUND when none, EFI_INVALID_PARAMETER for an
// over-long host name.
EFI_STATUS FollowRedirection(ISCSI_SESSION_RECORD *Session, LIST_LINK *Keys) {
  ISCSI_ATTEMPT_RECORD *A = Session->Attempt;
  BOOLEAN Ip6 = A->IpMode == ISCSI_IP_MODE_IP6 ||
                (A->IpMode == ISCSI_IP_MODE_AUTOCONFIG && A->AutoConfigResult == ISCSI_AUTOCONFIG_IP6);
  for (CHAR8 *Value; (Value = TakeTextKeyValue(Keys, "TargetAddress")) != nullptr;) {
    const CHAR8 *Address = Value;
    UINTN AddressLength = 0;
    const CHAR8 *Rest;
    BOOLEAN HostName = FALSE;
    // Brackets enclose an IPv6 literal, whose own colons would otherwise be taken for the start of
    // the port. For "[A]:3261,1" the address is A and Rest is ":3261,1". A missing closing bracket
    // skips the value.
    if (Value[0] == '[') {
      Address = Value + 1;
      while (Address[AddressLength] != 0 && Address[AddressLength] != ']') AddressLength++;
      if (Address[AddressLength] != ']') continue;
      Rest = Address + AddressLength + 1;
    } else {
      HostName = !(Value[0] >= '0' && Value[0] <= '9');
      while (Value[AddressLength] != 0 && Value[AddressLength] != ':' && Value[AddressLength] != ',') AddressLength++;
      Rest = Value + AddressLength;
    }
    if (*Rest == ',') continue;  // a portal group tag without a port
    UINT64 Port = ISCSI_DEFAULT_TARGET_PORT;
    if (*Rest == ':') {
      Rest++;
      UINTN Digits = 0;
      Port = 0;
      // Stopping once Port exceeds 65535 keeps the number from overflowing: 70000 is read in full
      // and refused, 999999 stops at 99999 and is refused too. A colon without digits is refused
      // as well, and after the digits only the end or a comma may follow.
      while (Rest[Digits] >= '0' && Rest[Digits] <= '9' && Port <= 65535)
        Port = Port * 10 + (UINT64)(Rest[Digits++] - '0');
      if (Digits == 0 || Port > 65535 || (Rest[Digits] != 0 && Rest[Digits] != ',')) continue;
    } else if (*Rest != 0) {
      continue;
    }
    if (HostName) {
      if (AddressLength > ISCSI_TARGET_URL_SIZE) return EFI_INVALID_PARAMETER;
      continue;  // host names need DNS, which this session does not reach
    }
    CHAR16 Text[64];
    // Length 0 comes from an empty pair of brackets. The upper bound leaves one element of Text
    // for the terminator, so an address has at most 63 characters.
    if (AddressLength == 0 || AddressLength >= ARRAY_SIZE(Text)) continue;
    // Going through UINT8 keeps a character above 0x7F from being sign-extended into a different
    // CHAR16 where CHAR8 is signed.
    for (UINTN I = 0; I < AddressLength; I++) Text[I] = (CHAR16)(UINT8)Address[I];
    Text[AddressLength] = 0;
    EFI_IP_ADDRESS Ip;
    MemoryZero(&Ip, sizeof(Ip));
    // The attempt's address family picks the parser. A literal of the other family fails to parse,
    // and the next TargetAddress is tried.
    EFI_STATUS Status = Ip6 ? ParseIpv6TextWhole(Text, &Ip.v6) : ParseIpv4TextWhole(Text, &Ip.v4);
    if (EFI_ERROR(Status)) continue;
    // The new portal is only stored here; the next PerformSessionLogin reads it. EFI_MEDIA_CHANGED
    // is an error code, so it travels up through RunLoginExchanges and ends the current login. The
    // caller has to log in again to follow the redirection.
    Session->Redirected = TRUE;
    Session->RedirectedTargetIp = Ip;
    Session->RedirectedTargetPort = (UINT16)Port;
    return EFI_MEDIA_CHANGED;
  }
  return EFI_NOT_FOUND;
}

// Builds and sends one login request.
EFI_STATUS SendLoginRequest(ISCSI_CONNECTION_RECORD *Connection) {
  ISCSI_SESSION_RECORD *S = Connection->Session;
  PACKET_BUFFER *Pdu = PacketAlloc(ISCSI_BHS_SIZE + ISCSI_LOGIN_REQUEST_DATA_SIZE);
  if (Pdu == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 *H = PacketClaimTail(Pdu, ISCSI_BHS_SIZE);
  MemoryZero(H, ISCSI_BHS_SIZE);
  // An immediate request uses up no command number. CmdSN therefore stays the same through all the
  // exchanges of a login, and so does the task tag, against which each response is checked.
  H[ISCSI_BHS_OPCODE] = ISCSI_OPCODE_LOGIN_REQUEST | ISCSI_IMMEDIATE_BIT;
  // The next stage goes into bits 0 and 1, the current stage into bits 2 and 3, with the transit
  // and continue bits clear. From the operational stage (1) to the full feature phase (3) this
  // gives 3 | 1 << 2 = 7.
  H[ISCSI_BHS_FLAGS] = (UINT8)(Connection->NextStage | (Connection->CurrentStage << 2));
  MemoryCopy(H + ISCSI_BHS_ISID, S->Isid, sizeof(S->Isid));
  IscsiPut16(H + ISCSI_BHS_TSIH, S->Tsih);
  IscsiPut32(H + ISCSI_BHS_TASK_TAG, S->InitiatorTaskTag);
  IscsiPut16(H + ISCSI_BHS_CID, Connection->Cid);
  IscsiPut32(H + ISCSI_BHS_CMD_SN, S->CmdSN);
  IscsiPut32(H + ISCSI_BHS_EXP_STAT_SN, Connection->ExpStatSN);

  EFI_STATUS Status = EFI_SUCCESS;
  // While the target is still sending parts of an answer, the request goes out without keys and
  // without the transit bit. It only asks for the next part.
  if (!Connection->ContinueFlag) {
    if (Connection->CurrentStage == ISCSI_SECURITY_NEGOTIATION) {
      if (S->AuthenticationType != ISCSI_AUTH_TYPE_KRB && EFI_ERROR(AddSecurityKeys(Connection, Pdu))) {
        Status = EFI_DEVICE_ERROR;
      }
    } else if (Connection->CurrentStage == ISCSI_LOGIN_OPERATIONAL_NEGOTIATION) {
      if (!Connection->OperationalKeysAccepted && EFI_ERROR(AddOperationalKeys(Connection, Pdu))) {
        Status = EFI_DEVICE_ERROR;
      }
      H[ISCSI_BHS_FLAGS] |= ISCSI_LOGIN_FLAG_TRANSIT;
    } else {
      Status = EFI_DEVICE_ERROR;
    }
  }
  if (!EFI_ERROR(Status)) {
    // The key helpers keep the segment length in the header up to date, and it counts the text
    // without padding. 61 bytes of keys get three zero bytes to reach the next multiple of four,
    // while the length field stays at 61.
    UINT32 Length = IscsiGet24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH);
    UINT32 Pad = IscsiPaddedLength(Length) - Length;
    if (Pad > 0) {
      UINT8 *P = PacketClaimTail(Pdu, Pad);
      if (P == nullptr) {
        Status = EFI_DEVICE_ERROR;
      } else {
        MemoryZero(P, Pad);
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    // Read back from the finished header, because the stage's code decides whether the bit is set.
    // ReceiveLoginResponse uses it to refuse a transit that was not requested.
    Connection->TransitFlag = (H[ISCSI_BHS_FLAGS] & ISCSI_LOGIN_FLAG_TRANSIT) != 0;
    Status = TcpChannelTransmit(&Connection->Channel, Pdu);
  }
  // The request is released on success and failure alike, so the transmit call must be finished
  // with it when it returns.
  PacketFree(Pdu);
  return Status;
}

// Splits the collected response text; the caller frees *Text and the list.
EFI_STATUS CollectResponseKeys(ISCSI_CONNECTION_RECORD *Connection, CHAR8 **Text, LIST_LINK **Keys) {
  UINT32 Total = Connection->ReceiveQueue.ByteTotal;
  *Text = static_cast<CHAR8 *>(PoolAlloc(Total + 1));
  if (*Text == nullptr) return EFI_OUT_OF_RESOURCES;
  // Copying the whole queue into one buffer joins the continued parts, so a key or value cut in
  // two by a PDU boundary is split correctly.
  QueueCopyFront(&Connection->ReceiveQueue, Total, reinterpret_cast<UINT8 *>(*Text));
  (*Text)[Total] = 0;
  *Keys = SplitTextKeys(*Text, Total);
  // If splitting fails, *Text is still allocated while *Keys is null. The caller has to test the
  // two separately when it cleans up.
  return *Keys == nullptr ? EFI_PROTOCOL_ERROR : EFI_SUCCESS;
}

// Receives and checks one login response. *First: no response seen yet on this connection.
EFI_STATUS ReceiveLoginResponse(ISCSI_CONNECTION_RECORD *Connection, BOOLEAN *First) {
  ISCSI_SESSION_RECORD *S = Connection->Session;
  if (Connection->TimeoutEvent != nullptr) {
    gBS->CheckEvent(Connection->TimeoutEvent);  // a signal left from an earlier wait
    gBS->SetTimer(Connection->TimeoutEvent, TimerRelative, S->LoginResponseTimeout);
  }
  PACKET_BUFFER *Pdu = nullptr;
  EFI_STATUS Status = ReadOnePdu(Connection, &Pdu, nullptr, Connection->TimeoutEvent);
  // Cancelled before the status is looked at, so the timer is stopped on both paths and cannot
  // expire between two exchanges.
  if (Connection->TimeoutEvent != nullptr) gBS->SetTimer(Connection->TimeoutEvent, TimerCancel, 0);
  if (EFI_ERROR(Status)) return Status;

  UINT8 H[ISCSI_BHS_SIZE];
  PacketCopyFront(Pdu, ISCSI_BHS_SIZE, H);
  // With the header gone, Pdu->TotalSize counts the data segment alone and the receive queue
  // gathers nothing but key text.
  PacketTrim(Pdu, ISCSI_BHS_SIZE, TRUE);
  // The checks below simply break out, and this preset turns that into a protocol error.
  Status = EFI_PROTOCOL_ERROR;
  UINT8 Flags = H[ISCSI_BHS_FLAGS];
  BOOLEAN Transit = (Flags & ISCSI_LOGIN_FLAG_TRANSIT) != 0;
  BOOLEAN Continue = (Flags & ISCSI_LOGIN_FLAG_CONTINUE) != 0;
  UINT8 Class = H[ISCSI_BHS_STATUS_CLASS];
  LIST_LINK *Keys = nullptr;
  CHAR8 *Text = nullptr;
  UINT32 TextSize = 0;
  do {
    if ((H[ISCSI_BHS_OPCODE] & ISCSI_OPCODE_MASK) != ISCSI_OPCODE_LOGIN_RESPONSE) break;
    // A response for another session or task is no answer, redirection included.
    if (MemoryCompare(H + ISCSI_BHS_ISID, S->Isid, sizeof(S->Isid)) != 0) break;
    if (IscsiGet32(H + ISCSI_BHS_TASK_TAG) != S->InitiatorTaskTag) break;
    if (Class == 1) {
      // Redirection: the keys name the new portal.
      if (Pdu->TotalSize == 0) break;
      PacketQueueAppend(&Connection->ReceiveQueue, Pdu);
      Pdu = nullptr;
      TextSize = Connection->ReceiveQueue.ByteTotal;
      Status = CollectResponseKeys(Connection, &Text, &Keys);
      if (!EFI_ERROR(Status)) Status = FollowRedirection(S, Keys);
      break;
    }
    // Class 0 is success. The standard's classes 2 and 3 report an initiator or a target error,
    // and no keys are read from them.
    if (Class != 0) break;
    if (Transit && Continue) break;
    if (((Flags >> 2) & 3) != Connection->CurrentStage) break;
    // A target may decline a requested transit by leaving the bit clear, and the stage then goes
    // on. It may neither move on unasked nor name a stage other than the one requested.
    if (Connection->TransitFlag) {
      if (Transit && (Flags & 3) != Connection->NextStage) break;
    } else if (Transit) {
      break;
    }
    UINT32 StatSN = IscsiGet32(H + ISCSI_BHS_STAT_SN);
    UINT32 ExpCmdSN = IscsiGet32(H + ISCSI_BHS_EXP_CMD_SN);
    UINT32 MaxCmdSN = IscsiGet32(H + ISCSI_BHS_MAX_CMD_SN);
    // The first response sets the starting point for status numbers. A StatSN of 7 makes ExpStatSN
    // 8, which the next request acknowledges and the next response is matched against. A new
    // session also insists that the target expects the very CmdSN it sent.
    if (*First) {
      if (S->State == ISCSI_SESSION_STATE_NEW && ExpCmdSN != S->CmdSN) break;
      Connection->ExpStatSN = StatSN + 1;
      S->MaxCmdSN = MaxCmdSN;
      S->ExpCmdSN = ExpCmdSN;
      *First = FALSE;
    } else {
      if (MatchSequenceNumber(&Connection->ExpStatSN, StatSN) != EFI_SUCCESS) break;
      UpdateCommandWindow(S, MaxCmdSN, ExpCmdSN);
    }
    // Continued parts pile up only to a bound.
    if (Connection->ReceiveQueue.ByteTotal + Pdu->TotalSize > ISCSI_MAX_LOGIN_RESPONSE_TEXT) break;
    PacketQueueAppend(&Connection->ReceiveQueue, Pdu);
    Pdu = nullptr;
    Connection->ContinueFlag = Continue;
    // A part with the continue bit counts as success without being interpreted. It stays in the
    // queue, and ContinueFlag makes SendLoginRequest answer with an empty request.
    if (Continue) {
      Status = EFI_SUCCESS;
      break;
    }
    TextSize = Connection->ReceiveQueue.ByteTotal;
    Status = CollectResponseKeys(Connection, &Text, &Keys);
    if (EFI_ERROR(Status)) {
      Status = EFI_PROTOCOL_ERROR;
      break;
    }
    if (Connection->CurrentStage == ISCSI_LOGIN_OPERATIONAL_NEGOTIATION) {
      // Once the keys are settled a later answer of this stage has nothing left to say.
      if (!Connection->OperationalKeysAccepted) {
        Status = ProcessOperationalResponse(Connection, Keys);
      } else {
        Status = ListIsEmpty(Keys) ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
      }
    } else if (S->AuthenticationType != ISCSI_AUTH_TYPE_KRB) {
      Status = ProcessSecurityResponse(Connection, Keys);
    } else {
      Status = EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      // A security violation passes through unchanged, so the caller can tell a failed
      // authentication from a malformed exchange. Other failures become a protocol error.
      if (Status != EFI_SECURITY_VIOLATION) Status = EFI_PROTOCOL_ERROR;
      break;
    }
    // The stage advances only after the keys were accepted. Leaving the security stage sets the
    // full feature phase as the next goal; reaching that phase is the moment to take over the
    // session handle the target assigned.
    if (Transit) {
      Connection->CurrentStage = Connection->NextStage;
      if (Connection->CurrentStage == ISCSI_LOGIN_OPERATIONAL_NEGOTIATION) {
        Connection->NextStage = ISCSI_FULL_FEATURE_PHASE;
      } else if (Connection->CurrentStage == ISCSI_FULL_FEATURE_PHASE) {
        S->Tsih = IscsiGet16(H + ISCSI_BHS_TSIH);
      }
    }
    PacketQueueFlush(&Connection->ReceiveQueue);
  } while (FALSE);
  if (Keys != nullptr) FreeTextKeyList(Keys);
  if (Text != nullptr) {
    // The text of the security stage can carry authentication values, so it is wiped before the
    // memory goes back to the pool.
    MemoryZero(Text, TextSize);
    PoolRelease(Text);
  }
  // On success with the continue bit the queue must keep its parts for the next call. After a
  // failure, leftovers would be joined to a later response.
  if (EFI_ERROR(Status)) PacketQueueFlush(&Connection->ReceiveQueue);
  // Pdu is set to null once the queue has taken it over, so this releases only a response that was
  // never queued.
  if (Pdu != nullptr) PacketFree(Pdu);
  return Status;
}

// Returns a record that is not yet in the session's list, so the caller has to link or discard it.
// Each call takes a new connection ID from the session: the first try gets 1, a retry 2.
ISCSI_CONNECTION_RECORD *CreateConnection(ISCSI_SESSION_RECORD *S) {
  auto *C = static_cast<ISCSI_CONNECTION_RECORD *>(PoolAllocZeroed(sizeof(ISCSI_CONNECTION_RECORD)));
  if (C == nullptr) return nullptr;
  C->Signature = ISCSI_CONNECTION_SIGNATURE;
  ListInit(&C->Link);
  C->Session = S;
  C->CurrentStage = ISCSI_SECURITY_NEGOTIATION;
  C->NextStage = ISCSI_LOGIN_OPERATIONAL_NEGOTIATION;
  C->Cid = S->NextCid++;
  C->TargetMaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
  PacketQueueInit(&C->ReceiveQueue);
  ISCSI_ATTEMPT_RECORD *A = S->Attempt;
  C->UsesIp6 = A->IpMode == ISCSI_IP_MODE_IP6 || A->AutoConfigResult == ISCSI_AUTOCONFIG_IP6;
  // The event has no notify function and is only polled. The same one limits the connect and later
  // the wait for each login response.
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &C->TimeoutEvent))) {
    PoolRelease(C);
    return nullptr;
  }
  return C;
}

// Where one login connects: a redirection received by the last login, else the attempt's portal.
struct PORTAL {
  BOOLEAN Redirected;
  EFI_IP_ADDRESS Address;
  UINT16 Port;
};

// The TCP child of one connection, configured for Portal.
EFI_STATUS OpenConnectionChannel(ISCSI_SESSION_RECORD *S, ISCSI_CONNECTION_RECORD *C, const PORTAL *Portal) {
  ISCSI_ATTEMPT_RECORD *A = S->Attempt;
  EFI_IP_ADDRESS Target = Portal->Address;
  UINT16 Port = Portal->Port;
  if (S->Context == nullptr) return EFI_OUT_OF_RESOURCES;
  // A target named by host name is looked up just before each connection.
  if (A->TargetIsUrl && !Portal->Redirected) {
    EFI_STATUS Resolved = C->UsesIp6 ? ResolveTargetUrl6(AgentOf(S), S->Context->Controller, A, &Target.v6)
                                     : ResolveTargetUrl(AgentOf(S), S->Context->Controller, A, &Target.v4);
    if (EFI_ERROR(Resolved)) return Resolved;
    // Clearing all 16 bytes first keeps remains of an older IPv6 address from standing behind a
    // 4-byte IPv4 result. The stored address is also what LearnIp6Station matches routes against.
    MemoryZero(A->TargetIp.v6.Addr, 16);
    MemoryCopy(A->TargetIp.v6.Addr, Target.v6.Addr, C->UsesIp6 ? 16 : 4);
  }

  TCP_CHANNEL_CONFIG Config;
  MemoryZero(&Config, sizeof(Config));
  if (C->UsesIp6) {
    // The station address is the one the IPv6 stack assigned.
    Config.Tcp6.TrafficClass = 0;
    Config.Tcp6.HopLimit = 255;
    Config.Tcp6.AccessPoint.StationPort = 0;
    MemoryCopy(&Config.Tcp6.AccessPoint.RemoteAddress, &Target.v6, 16);
    Config.Tcp6.AccessPoint.RemotePort = Port;
    Config.Tcp6.AccessPoint.ActiveFlag = TRUE;
  } else {
    Config.Tcp4.TypeOfService = 8;
    Config.Tcp4.TimeToLive = 255;
    // The attempt's own address and mask are used rather than the platform's default address.
    // Station port 0 leaves the choice of the local port to the TCP driver.
    Config.Tcp4.AccessPoint.UseDefaultAddress = FALSE;
    MemoryCopy(&Config.Tcp4.AccessPoint.StationAddress, &A->LocalIp.v4, 4);
    Config.Tcp4.AccessPoint.SubnetMask = A->SubnetMask;
    Config.Tcp4.AccessPoint.StationPort = 0;
    MemoryCopy(&Config.Tcp4.AccessPoint.RemoteAddress, &Target.v4, 4);
    Config.Tcp4.AccessPoint.RemotePort = Port;
    Config.Tcp4.AccessPoint.ActiveFlag = TRUE;
    MemoryCopy(&Config.Gateway, &A->Gateway.v4, 4);
  }
  EFI_STATUS Status = OpenTcpChannel(&C->Channel, C->UsesIp6 ? 6 : 4, AgentOf(S), S->Context->Controller, &Config);
  return EFI_ERROR(Status) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Whether the first Length bits of A and B agree.
BOOLEAN PrefixMatches(const UINT8 *A, const UINT8 *B, UINT8 Length) {
  UINTN Bytes = Length / 8;
  if (Length > 128 || MemoryCompare(A, B, Bytes) != 0) return FALSE;
  // Whole bytes are compared first, then the remaining bits under a mask. Length 60 compares 7
  // bytes and the upper 4 bits of byte 7 with mask 0xF0. Length 0 matches any address, as a
  // default route must, and length 128 returns before index 16 would be read.
  UINT8 Bits = Length % 8;
  if (Bits == 0) return TRUE;
  UINT8 Mask = (UINT8)(0xFF << (8 - Bits));
  return (A[Bytes] & Mask) == (B[Bytes] & Mask);
}

// After a login over IPv6: the address, prefix and gateway the stack used go into the attempt, so the
// boot firmware table and the form show how the initiator was reached.
EFI_STATUS LearnIp6Station(ISCSI_CONNECTION_RECORD *C, ISCSI_ATTEMPT_RECORD *A) {
  auto *Tcp = static_cast<EFI_TCP6_PROTOCOL *>(C->Channel.Tcp);
  EFI_TCP6_CONFIG_DATA Config;
  EFI_IP6_MODE_DATA Mode;
  MemoryZero(&Config, sizeof(Config));
  MemoryZero(&Mode, sizeof(Mode));
  EFI_STATUS Status = Tcp->GetModeData(Tcp, nullptr, &Config, &Mode, nullptr, nullptr);
  if (!EFI_ERROR(Status) && !Mode.IsConfigured) Status = EFI_ABORTED;
  if (!EFI_ERROR(Status)) {
    MemoryCopy(A->LocalIp.v6.Addr, Config.AccessPoint.StationAddress.Addr, 16);
    // Stays 0 if the station address is not in the stack's address list.
    A->PrefixLength = 0;
    for (UINT32 I = 0; I < Mode.AddressCount; I++) {
      if (MemoryCompare(Mode.AddressList[I].Address.Addr, A->LocalIp.v6.Addr, 16) == 0) {
        A->PrefixLength = Mode.AddressList[I].PrefixLength;
        break;
      }
    }
    // The longest matching prefix wins: a /64 route covering the target beats the /0 default
    // route, and of two equal ones the first is kept. Without a match the gateway in the attempt
    // stays as it was.
    const EFI_IP6_ROUTE_TABLE *Best = nullptr;
    for (UINT32 I = 0; I < Mode.RouteCount; I++) {
      const EFI_IP6_ROUTE_TABLE *R = &Mode.RouteTable[I];
      if (!PrefixMatches(R->Destination.Addr, A->TargetIp.v6.Addr, R->PrefixLength)) continue;
      if (Best == nullptr || R->PrefixLength > Best->PrefixLength) Best = R;
    }
    if (Best != nullptr) MemoryCopy(A->Gateway.v6.Addr, Best->Gateway.Addr, 16);
  }
  // GetModeData allocates these arrays and leaves them to its caller. Mode was zeroed before the
  // call, so a pointer the call did not fill in is null here. The release runs on the error path
  // too.
  PoolRelease(Mode.AddressList);
  PoolRelease(Mode.GroupTable);
  PoolRelease(Mode.RouteTable);
  PoolRelease(Mode.NeighborCache);
  PoolRelease(Mode.PrefixTable);
  PoolRelease(Mode.IcmpTypeList);
  return Status;
}

}  // namespace

// Alternates one request and one response until the connection reaches the full feature phase.
// Continued parts count as exchanges too, so the limit also ends an answer that never completes.
// The connection must already be established; errors are returned at once, and retrying is left to
// PerformSessionLogin.
EFI_STATUS RunLoginExchanges(ISCSI_SESSION_RECORD *S, ISCSI_CONNECTION_RECORD *C) {
  C->LoginState = ISCSI_CONN_LOGIN_STATE_IN_LOGIN;
  BOOLEAN First = TRUE;
  for (UINTN Exchange = 0; Exchange < ISCSI_MAX_LOGIN_EXCHANGES; Exchange++) {
    EFI_STATUS Status = SendLoginRequest(C);
    if (EFI_ERROR(Status)) return Status;
    Status = ReceiveLoginResponse(C, &First);
    if (EFI_ERROR(Status)) return Status;
    if (C->CurrentStage == ISCSI_FULL_FEATURE_PHASE) return EFI_SUCCESS;
  }
  return EFI_PROTOCOL_ERROR;
}

// The session keeps plain pointers to Context and Attempt, and ChapSettings points into the
// attempt. FreeSession releases neither, so both must outlive the session.
ISCSI_SESSION_RECORD *CreateSession(ISCSI_CONTROLLER_CONTEXT *Context, ISCSI_ATTEMPT_RECORD *Attempt,
                                    const CHAR8 *InitiatorName) {
  auto *S = static_cast<ISCSI_SESSION_RECORD *>(PoolAllocZeroed(sizeof(ISCSI_SESSION_RECORD)));
  if (S == nullptr) return nullptr;
  S->Signature = ISCSI_SESSION_SIGNATURE;
  S->Context = Context;
  S->Attempt = Attempt;
  S->AuthenticationType = Attempt->AuthenticationType;
  S->ChapSettings = S->AuthenticationType == ISCSI_AUTH_TYPE_CHAP ? &Attempt->ChapType : nullptr;
  ListInit(&S->Connections);
  ListInit(&S->Tasks);
  S->State = ISCSI_SESSION_STATE_NEW;
  ResetSessionParameters(S);
  S->LoginResponseTimeout = ISCSI_LOGIN_RESPONSE_TIMEOUT;
  if (InitiatorName != nullptr) {
    // A longer name is cut at this bound. Only the characters are copied; the zeroed record
    // supplies the terminator.
    UINTN Length = AsciiLengthBounded(InitiatorName, ISCSI_NAME_MAX_SIZE - 1);
    MemoryCopy(S->InitiatorName, InitiatorName, Length);
  }
  return S;
}

// These values serve first as offers and are then overwritten with the negotiated results. Without
// a reset the next negotiation would start from the last target's limits, for example a
// MaxBurstLength already cut to 32768. State, connections and a stored redirection are left alone.
VOID ResetSessionParameters(ISCSI_SESSION_RECORD *S) {
  S->Tsih = 0;
  S->CmdSN = 1;
  S->InitiatorTaskTag = 1;
  S->NextCid = 1;
  S->MaxConnections = 1;
  S->InitialR2T = FALSE;
  S->ImmediateData = TRUE;
  S->MaxBurstLength = 262144;
  S->FirstBurstLength = 65536;
  S->DefaultTime2Wait = 2;
  S->DefaultTime2Retain = 20;
  S->MaxOutstandingR2T = 1;
  S->DataPDUInOrder = TRUE;
  S->DataSequenceInOrder = TRUE;
  S->ErrorRecoveryLevel = 0;
  S->TargetPortalGroupTag = 0;
}

VOID FreeSession(ISCSI_SESSION_RECORD *S) {
  if (S == nullptr) return;
  // Connections left by a session that never logged in.
  while (!ListIsEmpty(&S->Connections)) {
    auto *C = BASE_CR(ListFirst(&S->Connections), ISCSI_CONNECTION_RECORD, Link);
    ResetTcpChannel(&C->Channel);
    // Link lies inside the record that DiscardConnection frees, so the connection must leave the
    // list first.
    ListUnlink(&C->Link);
    S->ConnectionCount--;
    DiscardConnection(C);
  }
  // The CHAP exchange is derived from the secrets.
  MemoryZero(S, sizeof(*S));
  PoolRelease(S);
}

ISCSI_CONNECTION_RECORD *FirstConnection(ISCSI_SESSION_RECORD *S) {
  if (S == nullptr || ListIsEmpty(&S->Connections)) return nullptr;
  return BASE_CR(ListFirst(&S->Connections), ISCSI_CONNECTION_RECORD, Link);
}

// Neither unlinks the connection nor lowers ConnectionCount; the caller does both for a linked
// one. That way it also serves a connection whose channel could not be opened and which was never
// linked.
VOID DiscardConnection(ISCSI_CONNECTION_RECORD *C) {
  CloseTcpChannel(&C->Channel);
  PacketQueueFlush(&C->ReceiveQueue);
  if (C->TimeoutEvent != nullptr) gBS->CloseEvent(C->TimeoutEvent);
  PoolRelease(C);
}

VOID TearDownSession(ISCSI_SESSION_RECORD *S) {
  // A session aborted at exit boot services is failed but still holds its (reset) connections.
  if (S == nullptr || ListIsEmpty(&S->Connections)) return;
  while (!ListIsEmpty(&S->Connections)) {
    auto *C = BASE_CR(ListFirst(&S->Connections), ISCSI_CONNECTION_RECORD, Link);
    if (S->Context != nullptr && S->Context->ChildHandle != nullptr && C->Channel.TcpChild != nullptr) {
      // Ends the open by child controller made after the login. It must come while the TCP child
      // still exists, thus before DiscardConnection closes the channel.
      gBS->CloseProtocol(C->Channel.TcpChild, TcpProtocolOf(C->Channel.IpVersion), AgentOf(S), S->Context->ChildHandle);
    }
    ResetTcpChannel(&C->Channel);
    ListUnlink(&C->Link);
    S->ConnectionCount--;
    DiscardConnection(C);
  }
  // Reached only if there were connections to remove; a session without any returned early and
  // keeps its state.
  S->State = ISCSI_SESSION_STATE_FAILED;
}

// Aborts the channels but frees and unlinks nothing, so walking the list with ListNext is
// possible. The connections stay for TearDownSession or FreeSession to release.
VOID AbortSessionConnections(ISCSI_SESSION_RECORD *S) {
  if (S == nullptr) return;
  for (LIST_LINK *L = ListFirst(&S->Connections); !ListIsHead(&S->Connections, L); L = ListNext(L)) {
    AbortTcpChannel(&BASE_CR(L, ISCSI_CONNECTION_RECORD, Link)->Channel);
  }
  S->State = ISCSI_SESSION_STATE_FAILED;
}

EFI_STATUS PerformSessionLogin(ISCSI_SESSION_RECORD *S) {
  if (S == nullptr || S->Attempt == nullptr) return EFI_INVALID_PARAMETER;
  ISCSI_ATTEMPT_RECORD *A = S->Attempt;
  if (S->Context != nullptr && EFI_ERROR(WaitForMedia(S->Context->Controller))) return EFI_NO_MEDIA;
  MemoryCopy(S->Isid, A->Isid, sizeof(S->Isid));
  // A redirection holds for this login only (and its retries); a new one may come back from it.
  PORTAL Portal = {S->Redirected, S->Redirected ? S->RedirectedTargetIp : A->TargetIp,
                   S->Redirected ? S->RedirectedTargetPort : A->TargetPort};
  // Cleared after Portal has copied it, because FollowRedirection may set it again during this
  // very login. The retries below use Portal and are not affected by that.
  S->Redirected = FALSE;

  for (UINTN Retry = 0;; Retry++) {
    ISCSI_CONNECTION_RECORD *C = CreateConnection(S);
    if (C == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = OpenConnectionChannel(S, C, &Portal);
    if (EFI_ERROR(Status)) {
      DiscardConnection(C);
      return Status;
    }
    // Linked only once the channel is open, which is why the failure path above discards the
    // connection without unlinking it.
    ListAddTail(&S->Connections, &C->Link);
    S->ConnectionCount++;

    // Timer units are 100 ns, so the factor 10000 turns milliseconds into them: 1000 becomes
    // 10000000, one second. The cast makes the product 64 bits wide.
    gBS->SetTimer(C->TimeoutEvent, TimerRelative, (UINT64)A->ConnectTimeout * 10000);
    Status = TcpChannelConnect(&C->Channel, C->TimeoutEvent);
    gBS->SetTimer(C->TimeoutEvent, TimerCancel, 0);
    if (!EFI_ERROR(Status)) Status = RunLoginExchanges(S, C);
    if (!EFI_ERROR(Status)) {
      S->State = ISCSI_SESSION_STATE_LOGGED_IN;
      if (S->Context != nullptr && S->Context->ChildHandle != nullptr) {
        VOID *Tcp = nullptr;
        // Records the session's child handle as a user of the TCP child, so the firmware knows the
        // relation between the two. The interface pointer itself is not needed.
        Status = gBS->OpenProtocol(C->Channel.TcpChild, TcpProtocolOf(C->Channel.IpVersion), &Tcp, AgentOf(S),
                                   S->Context->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      }
      if (!EFI_ERROR(Status) && C->UsesIp6) Status = LearnIp6Station(C, A);
      return Status;
    }
    ResetTcpChannel(&C->Channel);
    ListUnlink(&C->Link);
    S->ConnectionCount--;
    DiscardConnection(C);
    // Only a timeout is tried again, and with a fresh connection; a refusal or a redirection
    // returns at once. A ConnectRetryCount of 2 allows three tries: Retry 0 and 1 go on, and at 2
    // the sum 3 exceeds it.
    if (Status != EFI_TIMEOUT || Retry + 1 > A->ConnectRetryCount) return Status;
  }
}

// libFuzzer target for everything the initiator reads from a target: the text-key splitter and number
// and hex decoders, the login exchanges (no authentication, and mutual CHAP) and the SCSI command
// transport, fed through a stand-in TCP protocol that serves the fuzz input as the target's bytes.
//
// Byte 0 of the input picks the road; the rest is what the target says.
#include <cstdint>
#include <cstring>
#include <vector>

#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiChap.h"
#include "network/iscsi/IscsiSession.h"

namespace {

struct FakeTcp {
  EFI_TCP4_PROTOCOL Protocol;
  const uint8_t *Data;
  size_t Size;
  size_t Position;
};

// The callbacks ignore their protocol argument and use this one object, so only one connection can
// be served at a time. It outlives each input, which is why every run sets Data, Size and Position
// again.
FakeTcp gTcp;

// Finishes the operation inside the call itself. Status is stored before the event is signalled,
// since the notify function may run at once and the waiting code then reads it. The returned
// EFI_SUCCESS only says the request was accepted; the outcome is in the token.
EFI_STATUS Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS Receive(EFI_TCP4_PROTOCOL *, EFI_TCP4_IO_TOKEN *Token) {
  EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  size_t Left = gTcp.Size - gTcp.Position;
  // Running out of input looks like the target closing its side, so the initiator ends with an
  // error instead of waiting for more bytes.
  if (Left == 0) return Complete(&Token->CompletionToken, EFI_CONNECTION_FIN);
  // Short reads, so partial receives are exercised too.
  size_t Take = Rx->FragmentTable[0].FragmentLength;
  if (Take > Left) Take = Left;
  // The cap depends only on the position, so an input replays identically. Positions 0, 1 and 3
  // allow 1, 2 and 4 bytes; the largest piece is 61.
  if (Take > 1 + (gTcp.Position % 61)) Take = 1 + (gTcp.Position % 61);
  memcpy(Rx->FragmentTable[0].FragmentBuffer, gTcp.Data + gTcp.Position, Take);
  gTcp.Position += Take;
  Rx->DataLength = (UINT32)Take;
  Rx->FragmentTable[0].FragmentLength = (UINT32)Take;
  return Complete(&Token->CompletionToken, EFI_SUCCESS);
}

EFI_STATUS Transmit(EFI_TCP4_PROTOCOL *, EFI_TCP4_IO_TOKEN *Token) {
  // What the initiator sends is discarded, so the fuzz input cannot react to it.
  return Complete(&Token->CompletionToken, EFI_SUCCESS);
}
EFI_STATUS Poll(EFI_TCP4_PROTOCOL *) { return EFI_SUCCESS; }
// Nothing is ever pending, because each operation completes before its call returns.
EFI_STATUS Cancel(EFI_TCP4_PROTOCOL *, EFI_TCP4_COMPLETION_TOKEN *) { return EFI_NOT_FOUND; }
EFI_STATUS Close(EFI_TCP4_PROTOCOL *, EFI_TCP4_CLOSE_TOKEN *Token) {
  return Complete(&Token->CompletionToken, EFI_SUCCESS);
}

// A connection whose channel talks to the stand-in.
ISCSI_CONNECTION_RECORD *NewConnection(ISCSI_SESSION_RECORD *S) {
  auto *C = static_cast<ISCSI_CONNECTION_RECORD *>(PoolAllocZeroed(sizeof(ISCSI_CONNECTION_RECORD)));
  C->Signature = ISCSI_CONNECTION_SIGNATURE;
  C->Session = S;
  C->CurrentStage = 0;
  C->NextStage = 1;
  C->Cid = 1;
  C->TargetMaxRecvDataSegmentLength = 8192;
  PacketQueueInit(&C->ReceiveQueue);
  C->Channel.IpVersion = 4;
  C->Channel.Tcp = &gTcp.Protocol;
  EFI_EVENT *Events[] = {&C->Channel.TransmitToken.CompletionToken.Event,
                         &C->Channel.ReceiveToken.CompletionToken.Event, &C->Channel.CloseToken.CompletionToken.Event};
  BOOLEAN *Flags[] = {&C->Channel.Transmitted, &C->Channel.Received, &C->Channel.Closed};
  // Events and Flags pair up by index, so keep both arrays in the same order. Each event carries
  // its own flag as context, which SetDoneFlag receives when Complete signals that event.
  for (int I = 0; I < 3; I++) gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, Flags[I], Events[I]);
  C->Channel.ReceiveData = static_cast<EFI_TCP4_RECEIVE_DATA *>(PoolAllocZeroed(sizeof(EFI_TCP4_RECEIVE_DATA)));
  C->Channel.ReceiveToken.Packet.RxData = C->Channel.ReceiveData;
  // The list and ConnectionCount change together here, and DropConnection undoes both.
  ListAddTail(&S->Connections, &C->Link);
  S->ConnectionCount++;
  return C;
}

VOID DropConnection(ISCSI_SESSION_RECORD *S, ISCSI_CONNECTION_RECORD *C) {
  ListUnlink(&C->Link);
  S->ConnectionCount--;
  C->Channel.Tcp = nullptr;  // nothing to close on the stand-in
  C->Channel.TcpChild = nullptr;
  DiscardConnection(C);
}

void FuzzText(const uint8_t *Data, size_t Size) {
  // A heap copy of exactly Size bytes lets the address sanitizer catch reads past the end, and
  // gives the splitter text it may write to.
  std::vector<CHAR8> Copy(Data, Data + Size);
  LIST_LINK *Keys = SplitTextKeys(Copy.data(), (UINT32)Copy.size());
  if (Keys == nullptr) return;
  for (const char *Key : {"CHAP_C", "CHAP_R", "MaxBurstLength", "TargetAddress"}) {
    CHAR8 *Value = TakeTextKeyValue(Keys, Key);
    if (Value == nullptr) continue;
    UINT64 N;
    // The decoders' results are ignored: any value may be refused, and only a crash or a sanitizer
    // report counts as a finding.
    ParseKeyNumberInRange(Value, 0, 0xFFFFFF, &N);
    ParseKeyNumber(Value);
    UINT8 Bytes[ISCSI_CHAP_MAX_CHALLENGE];
    UINT32 Length;
    HexTextToBytes(Bytes, sizeof Bytes, &Length, Value);
  }
  FreeTextKeyList(Keys);
}

void FuzzLogin(const uint8_t *Data, size_t Size, bool Mutual) {
  ISCSI_ATTEMPT_RECORD A;
  InitDefaultAttempt(&A, 1);
  strcpy(A.TargetName, "iqn.2026-12.org.example:disk");
  // The CHAP names and secrets below are filled in either way; this field alone decides whether
  // the login uses them.
  A.AuthenticationType = Mutual ? ISCSI_AUTH_TYPE_CHAP : ISCSI_AUTH_TYPE_NONE;
  A.ChapType = ISCSI_CHAP_MUTUAL;
  strcpy(A.ChapName, "user");
  strcpy(A.ChapSecret, "secret-of-init");
  strcpy(A.ReverseChapName, "target");
  strcpy(A.ReverseChapSecret, "secret-of-targ");
  ISCSI_SESSION_RECORD *S = CreateSession(nullptr, &A, "iqn.2026-12.org.example:init");
  ISCSI_CONNECTION_RECORD *C = NewConnection(S);
  gTcp.Data = Data;
  gTcp.Size = Size;
  gTcp.Position = 0;
  RunLoginExchanges(S, C);
  DropConnection(S, C);
  FreeSession(S);
}

void FuzzCommand(const uint8_t *Data, size_t Size, UINT8 Direction) {
  ISCSI_ATTEMPT_RECORD A;
  InitDefaultAttempt(&A, 1);
  ISCSI_SESSION_RECORD *S = CreateSession(nullptr, &A, "iqn.2026-12.org.example:init");
  // The state and command window are set by hand, so the input starts with answers to the command
  // rather than a login.
  S->State = ISCSI_SESSION_STATE_LOGGED_IN;
  S->MaxCmdSN = 100;
  ISCSI_CONNECTION_RECORD *C = NewConnection(S);
  gTcp.Data = Data;
  gTcp.Size = Size;
  gTcp.Position = 0;
  // The 20000 bytes to write exceed the 8192-byte segment limit set in NewConnection, so they
  // cannot fit in one data segment (8192 + 8192 + 3616).
  std::vector<UINT8> In(8192), Out(20000, 0x5A);
  UINT8 Sense[32];
  UINT8 Cdb[16] = {0x88};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
  R.Cdb = Cdb;
  R.CdbLength = 16;
  R.DataDirection = Direction;
  R.InDataBuffer = In.data();
  // The direction not in use gets length 0, though its buffer pointer stays valid.
  R.InTransferLength = Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE ? 0 : (UINT32)In.size();
  R.OutDataBuffer = Out.data();
  R.OutTransferLength = Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? 0 : (UINT32)Out.size();
  R.SenseData = Sense;
  R.SenseDataLength = sizeof Sense;
  const UINT8 Lun[8] = {};
  RunScsiCommand(S, Lun, &R);
  DropConnection(S, C);
  FreeSession(S);
}

}  // namespace

// libFuzzer calls this once before the first input, so the image is booted and the callbacks are
// set a single time for the whole run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  testing_support::BootHostImage();
  gTcp.Protocol.Receive = Receive;
  gTcp.Protocol.Transmit = Transmit;
  gTcp.Protocol.Poll = Poll;
  gTcp.Protocol.Cancel = Cancel;
  gTcp.Protocol.Close = Close;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  // The remainder lets every first byte pick a road: 7 gives 2, the mutual CHAP login. An input of
  // one byte leaves an empty payload, which the login and command roads see as an immediate close.
  switch (Data[0] % 5) {
    case 0:
      FuzzText(Data + 1, Size - 1);
      break;
    case 1:
      FuzzLogin(Data + 1, Size - 1, false);
      break;
    case 2:
      FuzzLogin(Data + 1, Size - 1, true);
      break;
    case 3:
      FuzzCommand(Data + 1, Size - 1, EFI_EXT_SCSI_DATA_DIRECTION_READ);
      break;
    case 4:
      FuzzCommand(Data + 1, Size - 1, EFI_EXT_SCSI_DATA_DIRECTION_WRITE);
      break;
  }
  return 0;
}

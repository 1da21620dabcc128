// The disk of the attached session as an extended SCSI pass-through (one target, one LUN), and the
// initiator-name protocol over the I_NAME variable.
#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "IscsiDriver.h"
#include "IscsiSession.h"

namespace {

// The single target id: 0x00 then fifteen 0xFF.
BOOLEAN IsSingleTarget(const UINT8 *Target) { return Target[0] == 0; }
// Sixteen 0xFF bytes are the UEFI convention for "begin the walk". The first byte alone separates
// this from the single target, whose remaining bytes are also 0xFF.
BOOLEAN IsStartTarget(const UINT8 *Target) {
  for (UINTN I = 0; I < TARGET_MAX_BYTES; ++I) {
    if (Target[I] != 0xFF) return FALSE;
  }
  return TRUE;
}
VOID SetSingleTarget(UINT8 *Target) {
  Target[0] = 0;
  MemoryFill(Target + 1, TARGET_MAX_BYTES - 1, 0xFF);
}

// Callers read Session->Attempt without a check of their own, so a session without an attempt
// counts as no session here.
ISCSI_SESSION_RECORD *SessionOf(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This) {
  ISCSI_CONTROLLER_CONTEXT *Context = ContextOfPassThru(This);
  if (Context == nullptr || Context->Session == nullptr || Context->Session->Attempt == nullptr) return nullptr;
  return Context->Session;
}
// The eight stored LUN bytes are taken as one number in memory order, the form callers pass as
// Lun. On little-endian UEFI, bytes 00 01 followed by six zeros give 0x100.
UINT64 BootLunOf(ISCSI_SESSION_RECORD *Session) { return GetUnaligned64(Session->Attempt->BootLun); }

// What the caller or the SCSI layer caused is returned as it is; anything else is the transport's.
BOOLEAN IsTransportFailure(EFI_STATUS Status) {
  // TRUE makes ExecuteScsiRequest log in again and repeat the command. EFI_TIMEOUT and
  // EFI_DEVICE_ERROR count, for example, while EFI_NOT_READY goes straight back to the caller with
  // the session left alone.
  return EFI_ERROR(Status) && Status != EFI_NOT_READY && Status != EFI_BAD_BUFFER_SIZE &&
         Status != EFI_INVALID_PARAMETER && Status != EFI_UNSUPPORTED && Status != EFI_OUT_OF_RESOURCES;
}

// Runs the command once and, if the transport failed, once more over a fresh login. The second
// result is returned whatever it is, so there are at most two tries. The event is ignored: the
// call blocks until the command has ended.
EFI_STATUS ExecuteScsiRequest(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
                              EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet, EFI_EVENT) {
  if (Target == nullptr || Packet == nullptr || Packet->Cdb == nullptr || !IsSingleTarget(Target)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Packet->DataDirection > EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ||
      (Packet->InTransferLength > 0 && Packet->InDataBuffer == nullptr) ||
      (Packet->OutTransferLength > 0 && Packet->OutDataBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ISCSI_SESSION_RECORD *Session = SessionOf(This);
  if (Session == nullptr) return EFI_DEVICE_ERROR;
  if (Lun != BootLunOf(Session)) return EFI_INVALID_PARAMETER;
  UINT8 LunBytes[8];
  MemoryCopy(LunBytes, Session->Attempt->BootLun, 8);
  // A retry must see the caller's lengths, not what a failed try cut them down to.
  UINT32 InLength = Packet->InTransferLength, OutLength = Packet->OutTransferLength;
  UINT8 SenseLength = Packet->SenseDataLength;
  EFI_STATUS Status = RunScsiCommand(Session, LunBytes, Packet);
  if (!IsTransportFailure(Status)) return Status;

  // The old connection has to go before the parameters are reset, and the reset must precede the
  // login: it puts TSIH back to 0 and CmdSN to 1, so the login opens a new session instead of
  // continuing the numbering of the dead one.
  TearDownSession(Session);
  ResetSessionParameters(Session);
  if (EFI_ERROR(PerformSessionLogin(Session))) return EFI_DEVICE_ERROR;
  Packet->InTransferLength = InLength;
  Packet->OutTransferLength = OutLength;
  Packet->SenseDataLength = SenseLength;
  return RunScsiCommand(Session, LunBytes, Packet);
}

// Needs no session. The first call turns the all-0xFF id into the single target; passing that
// result back gives EFI_NOT_FOUND, which ends the walk.
EFI_STATUS WalkTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 **Target) {
  if (Target == nullptr || *Target == nullptr) return EFI_INVALID_PARAMETER;
  if (IsStartTarget(*Target)) {
    SetSingleTarget(*Target);
    return EFI_SUCCESS;
  }
  return IsSingleTarget(*Target) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS WalkTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target, UINT64 *Lun) {
  if (Target == nullptr || *Target == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  ISCSI_SESSION_RECORD *Session = SessionOf(This);
  if (Session == nullptr) return EFI_NOT_FOUND;
  // The pair handed out by the previous call ends the walk. The single target with a different LUN
  // fails this test and the next one, and so gets EFI_INVALID_PARAMETER.
  if (IsSingleTarget(*Target) && *Lun == BootLunOf(Session)) return EFI_NOT_FOUND;
  if (!IsStartTarget(*Target)) return EFI_INVALID_PARAMETER;
  SetSingleTarget(*Target);
  *Lun = BootLunOf(Session);
  return EFI_SUCCESS;
}

// Builds the iSCSI node from the session and its attempt in newly allocated pool, which passes to
// the caller. Node is written only on success.
EFI_STATUS MakeTargetDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun,
                                EFI_DEVICE_PATH_PROTOCOL **Node) {
  if (Node == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  ISCSI_SESSION_RECORD *Session = SessionOf(This);
  if (Session == nullptr || !IsSingleTarget(Target) || Lun != BootLunOf(Session)) return EFI_NOT_FOUND;
  ISCSI_ATTEMPT_RECORD *A = Session->Attempt;
  // The bound leaves room for the terminator, so NameSize never exceeds ISCSI_NAME_MAX_SIZE. A
  // 20-character name gives 21, and a node of 18 + 21 = 39 bytes.
  UINTN NameSize = AsciiLengthBounded(A->TargetName, ISCSI_NAME_MAX_SIZE - 1) + 1;
  // The fixed part of the node is 18 bytes; the name with its terminating zero follows.
  UINTN Length = sizeof(ISCSI_DEVICE_PATH) + NameSize;
  auto *P = static_cast<ISCSI_DEVICE_PATH *>(PoolAllocZeroed(Length));
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  P->Header.Type = MESSAGING_DEVICE_PATH;
  P->Header.SubType = MSG_ISCSI_DP;
  PutUnaligned16(P->Header.Length, (UINT16)Length);
  P->NetworkProtocol = 0;
  // Stays 0 for CHAP of any type other than one-way; no authentication gives 0x0800 and one-way
  // CHAP 0x1000.
  UINT16 Option = 0;
  if (Session->AuthenticationType == ISCSI_AUTH_TYPE_NONE) {
    Option = 0x0800;
  } else if (Session->AuthenticationType == ISCSI_AUTH_TYPE_CHAP && A->ChapType == ISCSI_CHAP_ONE_WAY) {
    Option = 0x1000;
  }
  P->LoginOption = Option;
  MemoryCopy(&P->Lun, A->BootLun, 8);
  P->TargetPortalGroupTag = Session->TargetPortalGroupTag;
  // The terminator is not copied: the zeroed allocation already supplies the last byte.
  MemoryCopy(reinterpret_cast<UINT8 *>(P) + sizeof(ISCSI_DEVICE_PATH), A->TargetName, NameSize - 1);
  *Node = &P->Header;
  return EFI_SUCCESS;
}

// Matches a node to this session by target name alone and reports the session's own LUN, not the
// one in the node. Lun is written only when the name matches, but Target is set before the
// comparison.
EFI_STATUS ReadTargetDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 **Target,
                                UINT64 *Lun) {
  if (Node == nullptr || Target == nullptr || *Target == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Length = GetUnaligned16(Node->Length);
  // The minimum length also keeps the subtraction for NameBytes from wrapping below zero.
  if (Node->Type != MESSAGING_DEVICE_PATH || Node->SubType != MSG_ISCSI_DP || Length < sizeof(ISCSI_DEVICE_PATH)) {
    return EFI_UNSUPPORTED;
  }
  ISCSI_SESSION_RECORD *Session = SessionOf(This);
  if (Session == nullptr) return EFI_UNSUPPORTED;
  SetSingleTarget(*Target);
  const CHAR8 *Name = reinterpret_cast<const CHAR8 *>(Node) + sizeof(ISCSI_DEVICE_PATH);
  UINTN NameBytes = Length - sizeof(ISCSI_DEVICE_PATH);
  // The name may come with or without its terminating zero.
  UINTN NameLength = AsciiLengthBounded(Name, NameBytes);
  const CHAR8 *Ours = Session->Attempt->TargetName;
  // Equal lengths are required first, so a mere prefix does not match and the comparison stays
  // inside the node. Nodes of 39 bytes with the terminator and 38 without both yield a
  // 20-character name.
  if (NameLength != AsciiLengthBounded(Ours, ISCSI_NAME_MAX_SIZE) || MemoryCompare(Name, Ours, NameLength) != 0) {
    return EFI_UNSUPPORTED;
  }
  *Lun = BootLunOf(Session);
  return EFI_SUCCESS;
}

EFI_STATUS RefuseChannelReset(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS RefuseTargetReset(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *, UINT8 *, UINT64) { return EFI_UNSUPPORTED; }

EFI_STATUS ReadInitiatorName(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *, UINTN *Size, VOID *Buffer) {
  if (Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The firmware's status and size pass through unchanged: a short buffer gives
  // EFI_BUFFER_TOO_SMALL with the needed size in *Size. Since a null Buffer is refused above, a
  // caller asking for the size must still pass a pointer.
  return gRT->GetVariable(const_cast<CHAR16 *>(u"I_NAME"), &gIscsiInitiatorNameGuid, nullptr, Size, Buffer);
}

// Size counts the terminator. An oversized name is refused with *Size cut to the limit, which
// tells the caller the maximum.
EFI_STATUS StoreInitiatorName(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *, UINTN *Size, VOID *Buffer) {
  if (Size == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (*Size > ISCSI_NAME_MAX_SIZE) {
    *Size = ISCSI_NAME_MAX_SIZE;
    return EFI_INVALID_PARAMETER;
  }
  // "iqn." and its terminating zero at least; the terminator is the last byte and the only zero.
  auto *Name = static_cast<CHAR8 *>(Buffer);
  // "iqn.a" has to come with size 6: byte 5 is zero and the bounded length is 5. The size test
  // comes first so that *Size - 1 cannot wrap for size 0.
  if (*Size < 5 || Name[*Size - 1] != 0 || AsciiLengthBounded(Name, *Size) != *Size - 1) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked on a copy: a refused name leaves the caller's buffer as it was.
  CHAR8 Copy[ISCSI_NAME_MAX_SIZE];
  MemoryCopy(Copy, Name, *Size);
  EFI_STATUS Status = LowerAndCheckIscsiName(Copy, *Size - 1);
  if (EFI_ERROR(Status)) return Status;
  // The caller gets the checked, lowercased form back, and the same bytes are stored. This happens
  // before SetVariable, so the buffer is changed even when storing fails.
  MemoryCopy(Name, Copy, *Size);
  return gRT->SetVariable(const_cast<CHAR16 *>(u"I_NAME"), &gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, *Size,
                          Name);
}

}  // namespace

// The initializers are positional and must follow the protocol's member order, in which the LUN
// walk comes second and the target walk last. Mode is null in this template.
const EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThruSlotsTemplate = {nullptr,
                                                               ExecuteScsiRequest,
                                                               WalkTargetLun,
                                                               MakeTargetDevicePath,
                                                               ReadTargetDevicePath,
                                                               RefuseChannelReset,
                                                               RefuseTargetReset,
                                                               WalkTarget};

EFI_ISCSI_INITIATOR_NAME_PROTOCOL IscsiInitiatorNameService = {ReadInitiatorName, StoreInitiatorName};

ISCSI_CONTROLLER_CONTEXT *ContextOfPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru) {
  // The function pointer is compared before BASE_CR because only a protocol carrying
  // ExecuteScsiRequest can be embedded in one of these contexts; for another driver's instance,
  // the signature would be read from unrelated memory.
  if (PassThru == nullptr || PassThru->PassThru != ExecuteScsiRequest) return nullptr;
  auto *Context = BASE_CR(PassThru, ISCSI_CONTROLLER_CONTEXT, PassThru);
  return Context->Signature == ISCSI_CONTROLLER_CONTEXT_SIGNATURE ? Context : nullptr;
}

// CHAP of the security stage: the keys sent at each step, the checks of the target's answers, the
// MD5 response and the random challenge of mutual CHAP.
#include "IscsiChap.h"

#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../uefi/Protocol/Rng.h"
#include "IscsiMd5.h"
#include "IscsiPdu.h"

namespace {

// Packed view of the CHAP part of a stored attempt record, so that a pointer to the record's
// ChapType can be read as this struct. Field order and sizes must follow ISCSI_ATTEMPT_RECORD
// exactly; a field added on one side only would shift every later name and secret.
struct ChapSettings {
  UINT8 ChapType;
  CHAR8 ChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ChapSecret[ISCSI_CHAP_SECRET_SIZE];
  CHAR8 ReverseChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ReverseChapSecret[ISCSI_CHAP_SECRET_SIZE];
} __attribute__((packed));
// The CHAP fields of the stored attempt record, read through Session->ChapSettings (&Attempt->ChapType).
constexpr UINTN kChapBlockStart = OFFSET_OF(ISCSI_ATTEMPT_RECORD, ChapType);
// Both sides come to 289 bytes: 1 + 127 + 17 + 127 + 17 here, and 1047 - 758 in the record. The
// checks below then pin single fields, since equal totals alone would not catch two swapped
// fields.
static_assert(sizeof(ChapSettings) == OFFSET_OF(ISCSI_ATTEMPT_RECORD, AutoConfigSucceeded) - kChapBlockStart);
static_assert(OFFSET_OF(ChapSettings, ChapSecret) == OFFSET_OF(ISCSI_ATTEMPT_RECORD, ChapSecret) - kChapBlockStart);
static_assert(OFFSET_OF(ChapSettings, ReverseChapName) ==
              OFFSET_OF(ISCSI_ATTEMPT_RECORD, ReverseChapName) - kChapBlockStart);
static_assert(OFFSET_OF(ChapSettings, ReverseChapSecret) ==
              OFFSET_OF(ISCSI_ATTEMPT_RECORD, ReverseChapSecret) - kChapBlockStart);

// A null ChapSettings pointer passes through as null, which is why each caller tests the result
// before reading a field.
const ChapSettings *SettingsOf(ISCSI_SESSION_RECORD *Session) {
  return reinterpret_cast<const ChapSettings *>(Session->ChapSettings);
}

// Exact, case-sensitive comparison of two terminated strings. The loop stops at the first
// difference or at the end of A, and the last comparison is true only when both ended together:
// "CHAP" against "CHAPX" compares zero with 'X' and fails.
BOOLEAN TextEqual(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// Length of a secret held in a 17-byte field (always terminated there: the record was checked).
UINT32 SecretLength(const CHAR8 *Secret) { return (UINT32)AsciiLengthBounded(Secret, ISCSI_CHAP_SECRET_SIZE); }

// Compares without an early exit, so the time taken says nothing about where a guess went wrong.
BOOLEAN DigestsEqual(const UINT8 *A, const UINT8 *B) {
  // Collects the differing bits of all 16 byte pairs, so the sum is zero only when every pair
  // matches.
  UINT8 Difference = 0;
  for (UINTN I = 0; I < ISCSI_CHAP_RESPONSE_SIZE; I++) Difference |= (UINT8)(A[I] ^ B[I]);
  return Difference == 0;
}

// Sets the transit bit in the header already inside Pdu. The OR keeps the other bits of the flags
// byte, which the builder of the header may have set.
VOID SetTransit(PACKET_BUFFER *Pdu) {
  UINT8 *Header = PacketByteAt(Pdu, 0, nullptr);
  Header[ISCSI_BHS_FLAGS] |= ISCSI_LOGIN_FLAG_TRANSIT;
}

// Returns -1 for anything that is not a hex digit, the terminator included, so a caller can tell
// an invalid character from the valid digit 0.
INTN HexValue(CHAR8 C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Hex text of Length bytes ("0x" and two digits a byte) into Text of Size bytes.
BOOLEAN EncodeHex(const UINT8 *Bytes, UINT32 Length, CHAR8 *Text, UINTN Size) {
  static const CHAR8 Digits[] = "0123456789ABCDEF";
  // Checked before the first write, so a refused call leaves Text untouched. 16 bytes need 2 + 32
  // + 1 = 35 characters.
  if (Size < 2 + 2 * (UINTN)Length + 1) return FALSE;
  Text[0] = '0';
  Text[1] = 'x';
  for (UINT32 I = 0; I < Length; I++) {
    // High half first: byte 0x3F at index 0 becomes '3' at position 2 and 'F' at position 3, after
    // the "0x".
    Text[2 + 2 * I] = Digits[Bytes[I] >> 4];
    Text[3 + 2 * I] = Digits[Bytes[I] & 0xF];
  }
  Text[2 + 2 * Length] = 0;
  return TRUE;
}

}  // namespace

// The response is the MD5 digest of the identifier byte, the secret and the challenge, in that
// order; both ends must feed them identically. The same routine makes our answer to the target and
// the answer expected from it. Lack of memory in the digest setup is reported as such, and other
// failures become EFI_PROTOCOL_ERROR.
EFI_STATUS ComputeChapResponse(UINT32 Identifier, const UINT8 *Secret, UINT32 SecretLength, const UINT8 *Challenge,
                               UINT32 ChallengeLength, UINT8 Result[ISCSI_CHAP_RESPONSE_SIZE]) {
  ISCSI_MD5_CONTEXT Context;
  EFI_STATUS Status = IscsiMd5Init(&Context);
  if (EFI_ERROR(Status)) return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_PROTOCOL_ERROR;
  // A CHAP identifier is one octet on the wire, so only the low 8 bits of Identifier enter the
  // digest.
  UINT8 Id = (UINT8)Identifier;
  // The chain stops at the first update that fails, so the later parts are not fed into a digest
  // that is already lost.
  BOOLEAN Failed = EFI_ERROR(IscsiMd5Update(&Context, &Id, 1)) ||
                   EFI_ERROR(IscsiMd5Update(&Context, Secret, SecretLength)) ||
                   EFI_ERROR(IscsiMd5Update(&Context, Challenge, ChallengeLength));
  // Runs even after a failed update, then without a result buffer, so that each context that was
  // set up also goes through the final step.
  Status = IscsiMd5Final(&Context, Failed ? nullptr : Result);
  // The context held the secret.
  MemoryZero(&Context, sizeof(Context));
  if (Failed || EFI_ERROR(Status)) {
    // Leaves no partial digest for a caller to send or compare.
    MemoryZero(Result, ISCSI_CHAP_RESPONSE_SIZE);
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// Size is the buffer size on entry and the size of the text, terminator included, on return. A
// buffer that is too small gets the needed 35 back in Size and no text.
EFI_STATUS BytesToHexText(const UINT8 Bytes[ISCSI_CHAP_RESPONSE_SIZE], CHAR8 *Text, UINT32 *Size) {
  if (Text == nullptr || Size == nullptr || Bytes == nullptr) return EFI_INVALID_PARAMETER;
  if (*Size < ISCSI_CHAP_RESPONSE_TEXT_SIZE) {
    *Size = ISCSI_CHAP_RESPONSE_TEXT_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The result needs no check: at least 35 characters are known to be there, exactly what
  // EncodeHex asks for 16 bytes.
  EncodeHex(Bytes, ISCSI_CHAP_RESPONSE_SIZE, Text, *Size);
  *Size = ISCSI_CHAP_RESPONSE_TEXT_SIZE;
  return EFI_SUCCESS;
}

// Pairs digits from the left, so "0x1A2" gives the two bytes 1A and 02. The text is measured and
// checked completely before the first byte is stored, so on failure Bytes is unchanged and Length
// is 0.
EFI_STATUS HexTextToBytes(UINT8 *Bytes, UINT32 Capacity, UINT32 *Length, const CHAR8 *Text) {
  *Length = 0;
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  // Text[1] is read only after Text[0] proved to be '0', so an empty string is not read past its
  // end. A bare "0x" leaves no digits and is refused below.
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) Text += 2;
  UINTN Digits = 0;
  // After this pass every character is a known hex digit, so the decoding loop can use HexValue
  // without testing for -1.
  while (Text[Digits] != 0) {
    if (HexValue(Text[Digits]) < 0) return EFI_INVALID_PARAMETER;
    Digits++;
  }
  if (Digits == 0) return EFI_INVALID_PARAMETER;
  // Rounds up, because an odd last digit still takes a whole byte: 3 digits need 2 bytes, and 33
  // digits no longer fit in 16.
  if ((Digits + 1) / 2 > Capacity) return EFI_BUFFER_TOO_SMALL;
  for (UINTN I = 0; I < Digits; I += 2) {
    UINT8 High = (UINT8)HexValue(Text[I]);
    // A trailing single digit fills the low half of the last byte.
    Bytes[I / 2] = I + 1 < Digits ? (UINT8)((High << 4) | HexValue(Text[I + 1])) : High;
  }
  *Length = (UINT32)((Digits + 1) / 2);
  return EFI_SUCCESS;
}

// Reports no status, since a failing generator is replaced by the digest loop below and Buffer is
// filled either way.
VOID FillRandomBytes(UINT8 *Buffer, UINTN Length) {
  EFI_RNG_PROTOCOL *Rng = nullptr;
  // The null algorithm asks the protocol for its default one. A missing protocol and a failed
  // request both fall through to the digest loop.
  if (gBS->LocateProtocol(&gEfiRngProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Rng)) == EFI_SUCCESS &&
      Rng != nullptr && Rng->GetRNG(Rng, nullptr, Length, Buffer) == EFI_SUCCESS) {
    return;
  }
  // No generator: digest a running state with the clocks and counters the platform has. Each round
  // chains the previous digest, so equal clock readings still give different bytes.
  static UINT8 State[ISCSI_MD5_DIGEST_SIZE];
  // Static like State, so a later call continues the chain where the last one ended instead of
  // starting it again.
  static UINT64 Rounds;
  UINTN Filled = 0;
  while (Filled < Length) {
    struct {
      UINT8 Previous[ISCSI_MD5_DIGEST_SIZE];
      UINT64 Round;
      UINT64 Count;
      EFI_TIME Time;
      UINT64 Stack;
    } Input;
    // The whole struct is digested, padding included, and a clock call that fails may leave its
    // field unwritten; zeroing first gives all those bytes a defined value.
    MemoryZero(&Input, sizeof(Input));
    MemoryCopy(Input.Previous, State, sizeof(State));
    Input.Round = ++Rounds;
    gBS->GetNextMonotonicCount(&Input.Count);
    if (gRT != nullptr && gRT->GetTime != nullptr) gRT->GetTime(&Input.Time, nullptr);
    Input.Stack = (UINT64)(UINTN)&Input;
    ISCSI_MD5_CONTEXT Context;
    UINT8 Digest[ISCSI_MD5_DIGEST_SIZE] = {};
    if (!EFI_ERROR(IscsiMd5Init(&Context))) {
      IscsiMd5Update(&Context, &Input, sizeof(Input));
      IscsiMd5Final(&Context, Digest);
    }
    MemoryCopy(State, Digest, sizeof(State));
    // The last round may use only part of its digest: 20 bytes take 16 from the first round and 4
    // from the second. State still keeps the full digest for the next round.
    for (UINTN I = 0; I < sizeof(Digest) && Filled < Length; I++) Buffer[Filled++] = Digest[I];
  }
}

// Writes the keys of the next security-stage request, chosen by ChapStep. It works in turn with
// ProcessSecurityResponse: that call moves START to METHOD_ACCEPTED and ALGORITHM_PROPOSED to
// RESPONDED, while this one moves METHOD_ACCEPTED to ALGORITHM_PROPOSED and, for mutual CHAP,
// RESPONDED to CHALLENGED. Any other step is refused, because a response is then still due.
EFI_STATUS AddSecurityKeys(ISCSI_CONNECTION_RECORD *Connection, PACKET_BUFFER *Pdu) {
  ISCSI_SESSION_RECORD *Session = Connection->Session;
  ISCSI_ATTEMPT_RECORD *Attempt = Session->Attempt;
  EFI_STATUS Status;
  switch (Connection->ChapStep) {
    case ISCSI_CHAP_STEP_START:
      // The step stays at START here; only an acceptable answer from the target moves it on.
      Status = AppendTextKey(Pdu, "InitiatorName", Session->InitiatorName);
      if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "SessionType", "Normal");
      if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "TargetName", Attempt->TargetName);
      if (EFI_ERROR(Status)) return Status;
      // Every type other than none offers CHAP and leaves the transit bit clear, because the
      // exchange still has to run in this stage.
      if (Session->AuthenticationType != ISCSI_AUTH_TYPE_NONE) return AppendTextKey(Pdu, "AuthMethod", "CHAP");
      // With nothing to prove, the request to leave the stage goes out along with the offer.
      Status = AppendTextKey(Pdu, "AuthMethod", "None");
      if (!EFI_ERROR(Status)) SetTransit(Pdu);
      return Status;

    case ISCSI_CHAP_STEP_METHOD_ACCEPTED:
      // No authentication, and the target did not move on at once: ask again to move on, with no
      // CHAP keys (a CHAP_A would offer an exchange this session never runs).
      if (Session->AuthenticationType == ISCSI_AUTH_TYPE_NONE) {
        SetTransit(Pdu);
        return EFI_SUCCESS;
      }
      // 5 is the CHAP algorithm number of MD5, the only one offered. The step advances only once
      // the key is in the PDU.
      Status = AppendTextKey(Pdu, "CHAP_A", "5");
      if (!EFI_ERROR(Status)) Connection->ChapStep = ISCSI_CHAP_STEP_ALGORITHM_PROPOSED;
      return Status;

    case ISCSI_CHAP_STEP_RESPONDED: {
      const ChapSettings *Chap = SettingsOf(Session);
      if (Chap == nullptr) return EFI_PROTOCOL_ERROR;
      // Sized for our own challenge and used twice, first for the response and then for that
      // challenge. BytesToHexText overwrites Size with 35, so the second use passes sizeof(Text)
      // instead.
      CHAR8 Text[2 + 2 * ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE + 1];
      UINT32 Size = sizeof(Text);
      Status = AppendTextKey(Pdu, "CHAP_N", Chap->ChapName);
      if (!EFI_ERROR(Status)) Status = BytesToHexText(Session->ChapResponse, Text, &Size);
      if (!EFI_ERROR(Status)) Status = AppendTextKey(Pdu, "CHAP_R", Text);
      if (EFI_ERROR(Status)) return Status;
      // One-way CHAP skips this block and stays at RESPONDED, where the target's reply carries
      // nothing to verify.
      if (Chap->ChapType == ISCSI_CHAP_MUTUAL) {
        UINT8 Id;
        FillRandomBytes(&Id, 1);
        // Identifier and challenge are kept in the session because the target's answer is checked
        // later by computing the same digest from them.
        Session->InitiatorChapId = Id;
        Session->InitiatorChallengeLength = ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE;
        // A challenge equal to the target's would let the target answer ours with our own response.
        do {
          FillRandomBytes(Session->InitiatorChallenge, ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE);
        } while (Session->TargetChallengeLength == ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE &&
                 MemoryCompare(Session->InitiatorChallenge, Session->TargetChallenge,
                               ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE) == 0);
        // Holds the longest identifier, "255", and its terminator.
        CHAR8 IdText[4];
        FormatAsciiToBuffer(IdText, sizeof(IdText), "%d", (int)Id);
        Status = AppendTextKey(Pdu, "CHAP_I", IdText);
        if (!EFI_ERROR(Status)) {
          EncodeHex(Session->InitiatorChallenge, ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE, Text, sizeof(Text));
          Status = AppendTextKey(Pdu, "CHAP_C", Text);
        }
        if (EFI_ERROR(Status)) return Status;
        // Set only after both keys are in, so the next response is checked as an answer to a
        // challenge that was really added.
        Connection->ChapStep = ISCSI_CHAP_STEP_CHALLENGED;
      }
      SetTransit(Pdu);
      return EFI_SUCCESS;
    }

    default:
      return EFI_PROTOCOL_ERROR;
  }
}

// Checks the target's text against the step that AddSecurityKeys left and stores what the next
// request needs. A missing or unacceptable value ends in an error; wrong names and answers in
// mutual CHAP give EFI_SECURITY_VIOLATION, to set them apart from malformed exchanges.
EFI_STATUS ProcessSecurityResponse(ISCSI_CONNECTION_RECORD *Connection, LIST_LINK *Keys) {
  ISCSI_SESSION_RECORD *Session = Connection->Session;
  UINT64 Number;
  switch (Connection->ChapStep) {
    case ISCSI_CHAP_STEP_START: {
      // The tag must come with the first response, and the limit of 0xFFFF lets it fit the 16-bit
      // field without loss.
      if (!ParseKeyNumberInRange(TakeTextKeyValue(Keys, "TargetPortalGroupTag"), 0, 0xFFFF, &Number)) {
        return EFI_PROTOCOL_ERROR;
      }
      Session->TargetPortalGroupTag = (UINT16)Number;
      CHAR8 *Method = TakeTextKeyValue(Keys, "AuthMethod");
      if (Method == nullptr) return EFI_PROTOCOL_ERROR;
      // The target must pick exactly the method that was offered, so it can neither drop CHAP nor
      // introduce it. A session of any third type fails here.
      if (Session->AuthenticationType == ISCSI_AUTH_TYPE_CHAP) {
        if (!TextEqual(Method, "CHAP")) return EFI_PROTOCOL_ERROR;
      } else if (Session->AuthenticationType == ISCSI_AUTH_TYPE_NONE) {
        if (!TextEqual(Method, "None")) return EFI_PROTOCOL_ERROR;
      } else {
        return EFI_PROTOCOL_ERROR;
      }
      Connection->ChapStep = ISCSI_CHAP_STEP_METHOD_ACCEPTED;
      return EFI_SUCCESS;
    }

    case ISCSI_CHAP_STEP_ALGORITHM_PROPOSED: {
      const ChapSettings *Chap = SettingsOf(Session);
      if (Chap == nullptr) return EFI_PROTOCOL_ERROR;
      CHAR8 *Algorithm = TakeTextKeyValue(Keys, "CHAP_A");
      // The range 5 to 5 accepts only the proposed MD5. Number is then reused for the identifier.
      if (!ParseKeyNumberInRange(Algorithm, 5, 5, &Number)) return EFI_PROTOCOL_ERROR;
      if (!ParseKeyNumberInRange(TakeTextKeyValue(Keys, "CHAP_I"), 0, 255, &Number)) return EFI_PROTOCOL_ERROR;
      Session->TargetChapId = (UINT32)Number;
      CHAR8 *Challenge = TakeTextKeyValue(Keys, "CHAP_C");
      if (Challenge == nullptr) return EFI_PROTOCOL_ERROR;
      UINT32 Length = 0;
      // Bounded by the session's field: a longer challenge is refused, never copied.
      if (EFI_ERROR(HexTextToBytes(Session->TargetChallenge, ISCSI_CHAP_MAX_CHALLENGE, &Length, Challenge))) {
        return EFI_PROTOCOL_ERROR;
      }
      // Kept beside the bytes because AddSecurityKeys compares challenges only when their lengths
      // agree.
      Session->TargetChallengeLength = Length;
      Connection->ChapStep = ISCSI_CHAP_STEP_RESPONDED;
      UINT32 SecretBytes = SecretLength(Chap->ChapSecret);
      // CheckAttemptRecord tests a secret only for termination, so its minimum of 12 characters is
      // enforced here, before it is used.
      if (SecretBytes < ISCSI_CHAP_SECRET_MIN_LENGTH) return EFI_PROTOCOL_ERROR;
      // The same secret both ways would let a target replay our own response as its answer.
      if (Chap->ChapType == ISCSI_CHAP_MUTUAL && SecretBytes == SecretLength(Chap->ReverseChapSecret) &&
          MemoryCompare(Chap->ChapSecret, Chap->ReverseChapSecret, SecretBytes) == 0) {
        return EFI_SECURITY_VIOLATION;
      }
      // The digest stays in the session for two uses: AddSecurityKeys sends it as CHAP_R, and the
      // mutual step compares the target's answer with it.
      return ComputeChapResponse(Session->TargetChapId, reinterpret_cast<const UINT8 *>(Chap->ChapSecret), SecretBytes,
                                 Session->TargetChallenge, Length, Session->ChapResponse);
    }

    case ISCSI_CHAP_STEP_METHOD_ACCEPTED:
      // Only a session without authentication answers from here (its request to move on).
      return Session->AuthenticationType == ISCSI_AUTH_TYPE_NONE ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;

    case ISCSI_CHAP_STEP_RESPONDED:
      // One-way CHAP asked the target for no proof, so its keys are not examined.
      return EFI_SUCCESS;

    case ISCSI_CHAP_STEP_CHALLENGED: {
      const ChapSettings *Chap = SettingsOf(Session);
      if (Chap == nullptr) return EFI_PROTOCOL_ERROR;
      CHAR8 *Name = TakeTextKeyValue(Keys, "CHAP_N");
      // The target must give the configured reverse name exactly; its answer is not looked at
      // otherwise.
      if (Name == nullptr || !TextEqual(Name, Chap->ReverseChapName)) return EFI_SECURITY_VIOLATION;
      CHAR8 *Answer = TakeTextKeyValue(Keys, "CHAP_R");
      if (Answer == nullptr) return EFI_PROTOCOL_ERROR;
      UINT8 Received[ISCSI_CHAP_RESPONSE_SIZE];
      UINT32 Length = 0;
      // Only exactly 16 bytes pass: the capacity refuses longer text and the length test refuses
      // shorter text, which would leave part of Received unset.
      if (EFI_ERROR(HexTextToBytes(Received, sizeof(Received), &Length, Answer)) ||
          Length != ISCSI_CHAP_RESPONSE_SIZE) {
        return EFI_SECURITY_VIOLATION;
      }
      UINT32 SecretBytes = SecretLength(Chap->ReverseChapSecret);
      if (SecretBytes < ISCSI_CHAP_SECRET_MIN_LENGTH) return EFI_PROTOCOL_ERROR;
      // Our own response sent back is a reflection, not an answer.
      if (DigestsEqual(Received, Session->ChapResponse)) return EFI_SECURITY_VIOLATION;
      UINT8 Expected[ISCSI_CHAP_RESPONSE_SIZE];
      EFI_STATUS Status =
          ComputeChapResponse(Session->InitiatorChapId, reinterpret_cast<const UINT8 *>(Chap->ReverseChapSecret),
                              SecretBytes, Session->InitiatorChallenge, Session->InitiatorChallengeLength, Expected);
      if (EFI_ERROR(Status)) return Status;
      return DigestsEqual(Received, Expected) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }

    default:
      return EFI_PROTOCOL_ERROR;
  }
}

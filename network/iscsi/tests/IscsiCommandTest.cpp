// SCSI command transport against scripted targets: data in and out, R2T, status, sense, residuals,
// pings, time-outs, and the faults a target can put into each field.
#include <functional>
#include <string>
#include <vector>

#include "SessionFixture.h"
#include "network/iscsi/IscsiPdu.h"

using namespace scripted;

namespace {

// Runs RunScsiCommand over logged-in sessions against targets that follow a script, and checks
// status, lengths, data and sense afterwards. In most tests Run performs the login, hands the
// first command to a play function and collects the target's complaints once it has ended. The
// plays answer with PDUs from Status, DataIn and R2T, which draw on the link's running StatSN and
// ExpCmdSN, so PDUs have to be built in the order they are sent. Faulty answers are made by
// altering one field of a good PDU. The LUN used throughout is 1, in the second byte of the
// eight-byte field.
const UINT8 kLun[8] = {0, 1, 0, 0, 0, 0, 0, 0};

// What a scripted target does with the one command it gets after the login.
using CommandPlay = std::function<void(TargetLink &, const Pdu &Command)>;

// Builds a SCSI Response. In Flags, 0x80 is the final bit, 0x02 marks an underflow and 0x04 an
// overflow of Residual bytes.
Pdu Status(TargetLink &L, const Pdu &Command, uint8_t Response, uint8_t StatusByte, uint8_t Flags = 0x80,
           uint32_t Residual = 0, std::vector<uint8_t> Sense = {}) {
  Pdu P;
  P.Header[0] = 0x21;
  P.Header[1] = Flags;
  P.Header[2] = Response;
  P.Header[3] = StatusByte;
  // The initiator task tag is copied as raw bytes, so it returns exactly as sent; the session
  // matches the answer to its command by it.
  memcpy(&P.Header[16], &Command.Header[16], 4);
  P.Put32(24, L.StatSN++);
  // Raising ExpCmdSN acknowledges the command. It must come before the next line, which derives
  // MaxCmdSN from the new value and so leaves a window of 32 commands.
  P.Put32(28, ++L.ExpCmdSN);
  P.Put32(32, L.ExpCmdSN + 31);
  P.Put32(44, Residual);
  P.Data = Sense;
  return P;
}

// Builds a Data-In PDU. With status it ends the command by itself: the status byte stays 0, which
// is GOOD, and no SCSI Response follows.
Pdu DataIn(TargetLink &L, const Pdu &Command, uint32_t DataSN, uint32_t Offset, std::vector<uint8_t> Data,
           bool WithStatus, uint8_t ExtraFlags = 0, uint32_t Residual = 0) {
  Pdu P;
  P.Header[0] = 0x25;
  // 0x81 is the final bit together with the status bit.
  P.Header[1] = ExtraFlags | (WithStatus ? 0x81 : 0x00);
  memcpy(&P.Header[16], &Command.Header[16], 4);
  P.Put32(20, 0xFFFFFFFF);
  // A StatSN is used up only by a PDU that carries status; plain data leaves the counter alone.
  P.Put32(24, WithStatus ? L.StatSN++ : 0);
  P.Put32(28, WithStatus ? ++L.ExpCmdSN : L.ExpCmdSN);
  P.Put32(32, L.ExpCmdSN + 31);
  P.Put32(36, DataSN);
  P.Put32(40, Offset);
  P.Put32(44, Residual);
  P.Data = std::move(Data);
  return P;
}

// Builds a request for Length bytes of write data from Offset. The Data-Out PDUs sent for it have
// to carry Tag back.
Pdu R2T(TargetLink &L, const Pdu &Command, uint32_t R2TSN, uint32_t Offset, uint32_t Length, uint32_t Tag = 0x55) {
  Pdu P;
  P.Header[0] = 0x31;
  P.Header[1] = 0x80;
  memcpy(&P.Header[8], &Command.Header[8], 8);
  memcpy(&P.Header[16], &Command.Header[16], 4);
  P.Put32(20, Tag);
  // Shows the next StatSN without using it up, so the final response still gets this number.
  P.Put32(24, L.StatSN);
  P.Put32(28, L.ExpCmdSN);
  P.Put32(32, L.ExpCmdSN + 31);
  P.Put32(36, R2TSN);
  P.Put32(40, Offset);
  P.Put32(44, Length);
  return P;
}

std::vector<uint8_t> Pattern(size_t N, uint8_t Seed = 1) {
  std::vector<uint8_t> V(N);
  // I * 7 alone repeats every 256 bytes; adding I >> 8 shifts each block, so byte 0 is 1 and byte
  // 256 is 2 with the default seed. Data put down a block too early or late therefore compares
  // unequal.
  for (size_t I = 0; I < N; I++) V[I] = (uint8_t)(I * 7 + Seed + (I >> 8));
  return V;
}

// Adds to the session fixture the run of one command against a play, and request packets for a
// read and a write.
class Command : public SessionTest {
 protected:
  // Logs in to a target that then runs Play on the first command; returns the command's status.
  EFI_STATUS Run(CommandPlay Play, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Request, const KeyList &Operational = {},
                 std::function<void(ISCSI_SESSION_RECORD *)> Before = nullptr) {
    ScriptedTarget Target([Play, Operational](TargetLink &L) {
      if (!AcceptLogin(L, Operational)) return;
      Pdu Cmd;
      if (!L.Read(&Cmd)) {
        ScriptedTarget::Fail("no command");
        return;
      }
      if (Cmd.Opcode() != 0x01) ScriptedTarget::Fail("not a SCSI command");
      Play(L, Cmd);
      // Keeps the connection open after the play, so the session's result comes from what was
      // sent, or from silence, and not from a closed connection.
      L.WaitPeerClosed(10000);
    });
    ISCSI_SESSION_RECORD *S = NewSession(Target.Port());
    EFI_STATUS Login = PerformSessionLogin(S);
    EXPECT_EQ(Login, EFI_SUCCESS);
    if (Before) Before(S);
    // Without a login there is no command to judge, so the login's status is passed on.
    EFI_STATUS Status = Login == EFI_SUCCESS ? RunScsiCommand(S, kLun, Request) : Login;
    // Must come before Join, because the target is waiting for this side to close; the other way
    // round, Join would sit out the ten seconds.
    TearDownSession(S);
    Target.Join();
    // Failures noted on the target's side become test failures here, after Join, when no more can
    // be added.
    for (const auto &F : Target.Failures()) ADD_FAILURE() << "target: " << F;
    return Status;
  }

  // The packet points into both vectors, so they must outlive it and must not be resized while it
  // is in use.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Read(std::vector<uint8_t> &Buffer, std::vector<uint8_t> &Sense) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
    // Static because the packet keeps the pointer after the return. The block address and count
    // stay zero; the plays answer without decoding them.
    static UINT8 Cdb[16] = {0x88};
    // In units of 100 ns, so this is one second.
    R.Timeout = 10000000;
    R.InDataBuffer = Buffer.data();
    R.InTransferLength = (UINT32)Buffer.size();
    R.Cdb = Cdb;
    R.CdbLength = 16;
    R.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    R.SenseData = Sense.data();
    R.SenseDataLength = (UINT8)Sense.size();
    return R;
  }
  // Like Read, but with no sense buffer: pointer and length stay zero.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Write(std::vector<uint8_t> &Buffer) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
    static UINT8 Cdb[16] = {0x8A};
    R.Timeout = 10000000;
    R.OutDataBuffer = Buffer.data();
    R.OutTransferLength = (UINT32)Buffer.size();
    R.Cdb = Cdb;
    R.CdbLength = 16;
    R.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
    return R;
  }
};

// One 4096-byte read answered in many ways. The range faults come in two kinds: 200 bytes at 4000
// end at 4200, past the buffer, and 0x20 bytes at 0xFFFFFFF0 end at 0x10 when added in 32 bits,
// which a plain comparison of the sum would let through.
TEST_F(Command, ReadPaths) {
  const std::vector<uint8_t> Data = Pattern(4096);
  struct Case {
    const char *Name;
    CommandPlay Play;
    EFI_STATUS Expected;
    // The transfer length after the call. An overflow adds the residual, 4096 + 512 = 4608, so it
    // can exceed the buffer; after a protocol error it is still 4096.
    UINT32 InLength;
    // Also true for some refused answers, such as a wrong DataSN or a foreign task tag: the
    // payload is in the caller's buffer although the command fails, so the buffer means nothing
    // without the status.
    bool DataArrives;
  } Cases[] = {
      {"two Data-In, status in the last",
       [&](TargetLink &L, const Pdu &C) {
         // 0xC1 is final, read and the simple task attribute; the word at byte 20 is the expected
         // transfer length.
         if (C.Flags() != 0xC1 || C.Get32(20) != 4096) ScriptedTarget::Fail("command header");
         L.Send(DataIn(L, C, 0, 0, {Data.begin(), Data.begin() + 1000}, false));
         L.Send(DataIn(L, C, 1, 1000, {Data.begin() + 1000, Data.end()}, true));
       },
       EFI_SUCCESS, 4096, true},
      {"Data-In then SCSI Response",
       [&](TargetLink &L, const Pdu &C) {
         L.Send(DataIn(L, C, 0, 0, Data, false));
         L.Send(Status(L, C, 0, 0));
       },
       EFI_SUCCESS, 4096, true},
      {"underflow shortens the length",
       [&](TargetLink &L, const Pdu &C) {
         // 1024 bytes delivered and 3072 missing make up the 4096 asked for. The rest of the
         // buffer stays zero, so it is not compared with Data.
         L.Send(DataIn(L, C, 0, 0, {Data.begin(), Data.begin() + 1024}, true, 0x02, 3072));
       },
       EFI_SUCCESS, 1024, false},
      {"overflow reports a bad buffer size",
       [&](TargetLink &L, const Pdu &C) { L.Send(DataIn(L, C, 0, 0, Data, true, 0x04, 512)); }, EFI_BAD_BUFFER_SIZE,
       4608, true},
      {"underflow larger than the transfer",
       [&](TargetLink &L, const Pdu &C) {
         // A residual above 4096 would take the transfer length below zero.
         L.Send(DataIn(L, C, 0, 0, {1, 2, 3, 4}, true, 0x02, 5000));
       },
       EFI_PROTOCOL_ERROR, 4096, false},
      {"overflow and underflow together",
       [&](TargetLink &L, const Pdu &C) { L.Send(DataIn(L, C, 0, 0, Data, true, 0x06, 1)); }, EFI_PROTOCOL_ERROR, 4096,
       true},
      {"Data-In past the buffer",
       [&](TargetLink &L, const Pdu &C) { L.Send(DataIn(L, C, 0, 4000, std::vector<uint8_t>(200, 9), true)); },
       EFI_PROTOCOL_ERROR, 4096, false},
      {"Data-In offset wraps 32 bits",
       [&](TargetLink &L, const Pdu &C) { L.Send(DataIn(L, C, 0, 0xFFFFFFF0u, std::vector<uint8_t>(0x20, 9), true)); },
       EFI_PROTOCOL_ERROR, 4096, false},
      {"Data-In out of sequence", [&](TargetLink &L, const Pdu &C) { L.Send(DataIn(L, C, 1, 0, Data, true)); },
       EFI_PROTOCOL_ERROR, 4096, true},
      {"Data-In of another task",
       [&](TargetLink &L, const Pdu &C) {
         Pdu P = DataIn(L, C, 0, 0, Data, true);
         P.Put32(16, 999);
         L.Send(P);
       },
       EFI_PROTOCOL_ERROR, 4096, true},
      {"status without F",
       [&](TargetLink &L, const Pdu &C) {
         Pdu P = DataIn(L, C, 0, 0, Data, true);
         // Status bit without the final bit, a combination the protocol does not allow.
         P.Header[1] = 0x01;
         L.Send(P);
       },
       EFI_PROTOCOL_ERROR, 4096, true},
      {"a Reject",
       [&](TargetLink &L, const Pdu &C) {
         Pdu P;
         P.Header[0] = 0x3F;
         P.Header[1] = 0x80;
         // A Reject carries the header of the PDU it refuses as its data.
         P.Data = C.Header;
         L.Send(P);
       },
       EFI_PROTOCOL_ERROR, 4096, false},
      {"vendor PDU ignored",
       [&](TargetLink &L, const Pdu &C) {
         Pdu V;
         // An opcode from the vendor-specific range. The PDU has no valid StatSN, and the good
         // Data-In behind it still carries the next expected one.
         V.Header[0] = 0x3D;
         V.Data = {1, 2, 3};
         L.Send(V);
         L.Send(DataIn(L, C, 0, 0, Data, true));
       },
       EFI_SUCCESS, 4096, true},
      {"response failed is a failure", [&](TargetLink &L, const Pdu &C) { L.Send(Status(L, C, 1, 0)); },
       EFI_DEVICE_ERROR, 4096, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Buffer(4096, 0), Sense(32, 0);
    auto R = Read(Buffer, Sense);
    EXPECT_EQ(Run(C.Play, &R), C.Expected);
    EXPECT_EQ(R.InTransferLength, C.InLength);
    if (C.DataArrives) EXPECT_EQ(Buffer, Data);
    // The target's response code 1 has to reach the caller here, next to the device error.
    if (std::string(C.Name) == "response failed is a failure") EXPECT_EQ(R.HostAdapterStatus, 1);
  }
}

TEST_F(Command, SenseData) {
  // Fixed-format sense of 18 bytes: eight up to and including the additional length, then the ten
  // it announces. Key 6 is a unit attention.
  std::vector<uint8_t> SenseBytes = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0};
  struct Case {
    const char *Name;
    std::vector<uint8_t> Segment;
    UINT8 CallerSize;
    UINT8 Expected;
  } Cases[] = {
      {"whole sense",
       [&] {
         // In the response's data segment the sense is preceded by its length in two bytes, high
         // byte first.
         std::vector<uint8_t> S = {0, 18};
         S.insert(S.end(), SenseBytes.begin(), SenseBytes.end());
         return S;
       }(),
       32, 18},
      {"caller's buffer is smaller",
       [&] {
         std::vector<uint8_t> S = {0, 18};
         S.insert(S.end(), SenseBytes.begin(), SenseBytes.end());
         return S;
       }(),
       8, 8},
      {"length claims more than the segment holds",
       [&] {
         // Claims 256 bytes where 18 follow, so the copy has to be bounded by the segment as well
         // as by the caller's buffer.
         std::vector<uint8_t> S = {0x01, 0x00};
         S.insert(S.end(), SenseBytes.begin(), SenseBytes.end());
         return S;
       }(),
       255, 18},
      {"no segment", {}, 32, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Buffer(512), Sense(C.CallerSize, 0xEE);
    // Sixteen marker bytes behind the size the caller admits to.
    Sense.resize(C.CallerSize + 16, 0xEE);
    auto R = Read(Buffer, Sense);
    // Read took the padded vector's size, and in one byte 255 + 16 even becomes 15, so the
    // intended size is set here.
    R.SenseDataLength = C.CallerSize;
    std::vector<uint8_t> Segment = C.Segment;
    // A check condition is still a completed transport: the call succeeds and the fault is told by
    // TargetStatus and the sense.
    EXPECT_EQ(Run([&](TargetLink &L, const Pdu &Cmd) { L.Send(Status(L, Cmd, 0, 0x02, 0x80, 0, Segment)); }, &R),
              EFI_SUCCESS);
    EXPECT_EQ(R.TargetStatus, 0x02);
    EXPECT_EQ(R.SenseDataLength, C.Expected);
    for (size_t I = 0; I < C.Expected; I++) EXPECT_EQ(Sense[I], SenseBytes[I]);
    for (size_t I = C.CallerSize; I < Sense.size(); I++) ASSERT_EQ(Sense[I], 0xEE) << "wrote past the sense buffer";
  }
}

// Follows 100000 bytes through the three ways write data travels: 8192 inside the command, 57344
// unsolicited up to 65536, and the last 34464 on request. The target places every piece by a
// running offset and the whole is compared at the end.
TEST_F(Command, WriteWithImmediateUnsolicitedAndSolicitedData) {
  std::vector<uint8_t> Data = Pattern(100000, 3);
  std::vector<uint8_t> Received(100000, 0);
  std::vector<std::string> Trace;
  CommandPlay Play = [&](TargetLink &L, const Pdu &C) {
    Trace.push_back("cmd flags " + std::to_string(C.Flags()) + " len " + std::to_string(C.Data.size()));
    std::copy(C.Data.begin(), C.Data.end(), Received.begin());
    // Unsolicited burst: 57,344 bytes in seven PDUs, the last with F.
    uint32_t Got = (uint32_t)C.Data.size();
    for (int I = 0; I < 7; I++) {
      Pdu D;
      if (!L.Read(&D) || D.Opcode() != 0x05) return ScriptedTarget::Fail("no unsolicited Data-Out");
      // Unsolicited data has no request to refer to, so its transfer tag is all ones; DataSN
      // counts from 0 and the offset goes on from the immediate data.
      if (D.Get32(20) != 0xFFFFFFFF || D.Get32(36) != (uint32_t)I || D.Get32(40) != Got)
        ScriptedTarget::Fail("unsolicited header");
      if (((D.Flags() & 0x80) != 0) != (I == 6)) ScriptedTarget::Fail("F bit of unsolicited PDU");
      std::copy(D.Data.begin(), D.Data.end(), Received.begin() + Got);
      Got += (uint32_t)D.Data.size();
    }
    Trace.push_back("unsolicited to " + std::to_string(Got));
    L.Send(R2T(L, C, 0, Got, 100000 - Got));
    // Numbering starts again at 0 for the data answering an R2T.
    uint32_t DataSN = 0;
    while (Got < 100000) {
      Pdu D;
      if (!L.Read(&D) || D.Opcode() != 0x05) return ScriptedTarget::Fail("no solicited Data-Out");
      if (D.Get32(20) != 0x55 || D.Get32(36) != DataSN++ || D.Get32(40) != Got)
        ScriptedTarget::Fail("solicited header");
      // Byte 9 is the LUN's second byte, which has to be carried over from the request.
      if (D.Header[9] != 1) ScriptedTarget::Fail("solicited Data-Out without LUN");
      std::copy(D.Data.begin(), D.Data.end(), Received.begin() + Got);
      Got += (uint32_t)D.Data.size();
      // Got already includes this PDU, so the final bit is expected exactly on the one that
      // completes the request.
      if (((D.Flags() & 0x80) != 0) != (Got == 100000)) ScriptedTarget::Fail("F bit of solicited PDU");
    }
    L.Send(Status(L, C, 0, 0));
  };
  auto R = Write(Data);
  EXPECT_EQ(Run(Play, &R), EFI_SUCCESS);
  ASSERT_GE(Trace.size(), 2u);
  EXPECT_EQ(Trace[0], "cmd flags 33 len 8192");  // W | simple, no F; 8192 bytes immediate
  EXPECT_EQ(Trace[1], "unsolicited to 65536");
  EXPECT_EQ(Received, Data);
}

TEST_F(Command, R2TFaults) {
  struct Case {
    const char *Name;
    // The sums decide two cases: 1000 + 4000 is past the 4096 bytes, and 0xFFFFFF00 + 0x200 comes
    // back to 0x100 in 32 bits.
    uint32_t Offset, Length, Sn;
    bool BadStatSN;
  } Cases[] = {
      {"length 0", 0, 0, 0, false},
      {"past the data", 1000, 4000, 0, false},
      {"offset wraps", 0xFFFFFF00u, 0x200, 0, false},
      {"beyond MaxBurstLength", 0, 300000, 0, false},
      {"out of sequence", 0, 512, 3, false},
      {"StatSN moved", 0, 512, 0, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The oversized request gets a buffer larger than its 300000 bytes, so it breaks the burst
    // limit and not the data's end as well.
    std::vector<uint8_t> Data = Pattern(C.Length > 4096 ? 400000 : 4096);
    auto R = Write(Data);
    KeyList Ops = DefaultOperationalKeys();
    for (auto &[K, V] : Ops) {
      // With no immediate data and R2T required from the start, the session sends nothing but the
      // command before the faulty request arrives.
      if (K == "ImmediateData" || K == "InitialR2T") V = K == "ImmediateData" ? "No" : "Yes";
    }
    EXPECT_EQ(Run(
                  [&](TargetLink &L, const Pdu &Cmd) {
                    Pdu P = R2T(L, Cmd, C.Sn, C.Offset, C.Length);
                    // An R2T must show the next StatSN, so one step ahead looks like a lost
                    // response.
                    if (C.BadStatSN) P.Put32(24, L.StatSN + 1);
                    L.Send(P);
                  },
                  &R, Ops),
              EFI_PROTOCOL_ERROR);
  }
}

TEST_F(Command, PingsAreAnswered) {
  std::vector<uint8_t> Buffer(512), Sense(32);
  auto R = Read(Buffer, Sense);
  uint32_t ExpStatSNBefore = 0;
  EXPECT_EQ(Run(
                [&](TargetLink &L, const Pdu &C) {
                  // Unsolicited NOP-In with a ping tag and data: answered with a NOP-Out echo.
                  Pdu Nop;
                  Nop.Header[0] = 0x20;
                  Nop.Header[1] = 0x80;
                  // All ones as initiator task tag says that this answers no earlier NOP-Out; the
                  // other tag, 0xABCD, asks for a reply.
                  Nop.Put32(16, 0xFFFFFFFF);
                  Nop.Put32(20, 0xABCD);
                  Nop.Put32(24, L.StatSN);  // not advanced
                  Nop.Put32(28, L.ExpCmdSN);
                  Nop.Put32(32, L.ExpCmdSN + 31);
                  // Five bytes need padding on the wire, so an echo that included the pad bytes
                  // would differ.
                  Nop.Data = {'p', 'i', 'n', 'g', '!'};
                  L.Send(Nop);
                  Pdu Out;
                  if (!L.Read(&Out) || Out.Opcode() != 0x00) return ScriptedTarget::Fail("no NOP-Out");
                  if (Out.Get32(16) != 0xFFFFFFFF || Out.Get32(20) != 0xABCD) ScriptedTarget::Fail("NOP-Out tags");
                  if (Out.Data != Nop.Data) ScriptedTarget::Fail("NOP-Out echo");
                  ExpStatSNBefore = Out.Get32(28);
                  if (ExpStatSNBefore != L.StatSN) ScriptedTarget::Fail("ExpStatSN moved on a NOP-In");
                  // The read still completes after the ping, with the StatSN that the ping showed
                  // but did not use up.
                  L.Send(DataIn(L, C, 0, 0, std::vector<uint8_t>(512, 1), true));
                },
                &R),
            EFI_SUCCESS);
}

TEST_F(Command, UnsolicitedNopInWithWrongStatSNIsRefused) {
  std::vector<uint8_t> Buffer(512), Sense(32);
  auto R = Read(Buffer, Sense);
  EXPECT_EQ(Run(
                [&](TargetLink &L, const Pdu &) {
                  Pdu Nop;
                  Nop.Header[0] = 0x20;
                  Nop.Header[1] = 0x80;
                  Nop.Put32(16, 0xFFFFFFFF);
                  // All ones here asks for no reply, so only the wrong StatSN in the next line can
                  // end the command.
                  Nop.Put32(20, 0xFFFFFFFF);
                  Nop.Put32(24, L.StatSN + 1);
                  L.Send(Nop);
                },
                &R),
            EFI_PROTOCOL_ERROR);
}

TEST_F(Command, SilentTargetTimesOut) {
  std::vector<uint8_t> Buffer(512), Sense(32);
  auto R = Read(Buffer, Sense);
  R.Timeout = 2000000;  // 0.2 s: the wait is four times that
  // The play returns at once, but Run's target holds the connection for up to ten seconds, well
  // beyond the 0.8 s waited here, so the result is a time-out and not a lost connection.
  EXPECT_EQ(Run([](TargetLink &, const Pdu &) {}, &R), EFI_TIMEOUT);
}

TEST_F(Command, ClosedWindowSendsNothing) {
  std::vector<uint8_t> Buffer(512), Sense(32);
  auto R = Read(Buffer, Sense);
  ScriptedTarget Target([](TargetLink &L) {
    AcceptLogin(L);
    Pdu P;
    // Run cannot be used, as it demands a command; this target listens for a second and complains
    // if one comes.
    if (L.Read(&P, 1000)) ScriptedTarget::Fail("a command was sent into a closed window");
  });
  ISCSI_SESSION_RECORD *S = NewSession(Target.Port());
  ASSERT_EQ(PerformSessionLogin(S), EFI_SUCCESS);
  // The highest number allowed is now one below the next command's, which is a window of no
  // commands.
  S->MaxCmdSN = S->CmdSN - 1;
  EXPECT_EQ(RunScsiCommand(S, kLun, &R), EFI_NOT_READY);
  Target.Join();
  for (const auto &F : Target.Failures()) ADD_FAILURE() << F;
}

TEST_F(Command, LongCdbGoesIntoAnAdditionalHeaderSegment) {
  std::vector<uint8_t> Buffer(512), Sense(32);
  auto R = Read(Buffer, Sense);
  UINT8 Cdb[32];
  for (int I = 0; I < 32; I++) Cdb[I] = (UINT8)(0x40 + I);
  R.Cdb = Cdb;
  R.CdbLength = 32;
  EXPECT_EQ(Run(
                [&](TargetLink &L, const Pdu &C) {
                  // The header holds the first 16 CDB bytes. The other 16 follow a four-byte
                  // segment header, which makes 20 bytes, or 5 in the words that this field
                  // counts.
                  if (C.Header[4] != 5 || C.Ahs.size() != 20) ScriptedTarget::Fail("TotalAHSLength");
                  // The segment's own length is 17, the 16 CDB bytes and one reserved byte; type 1
                  // is an extended CDB.
                  if (C.Ahs[0] != 0 || C.Ahs[1] != 17 || C.Ahs[2] != 1) ScriptedTarget::Fail("AHS header");
                  for (int I = 0; I < 16; I++) {
                    if (C.Header[32 + I] != 0x40 + I || C.Ahs[4 + I] != 0x50 + I) ScriptedTarget::Fail("CDB bytes");
                  }
                  L.Send(Status(L, C, 0, 0));
                },
                &R),
            EFI_SUCCESS);
}

// Every allocation of a write with immediate, unsolicited and solicited data failing in turn: the
// command fails and leaves nothing behind.
TEST_F(Command, EachAllocationFailureIsCleanedUp) {
  std::vector<uint8_t> Data = Pattern(40000);
  bool Completed = false;
  // Fails allocation 1, then 2 and so on, with a new session each time, until a run gets through
  // without meeting the failure. The limit only stops a loop that would never get there.
  for (UINTN N = 1; N < 200 && !Completed; N++) {
    SCOPED_TRACE(N);
    ScriptedTarget Target([](TargetLink &L) {
      if (!AcceptLogin(L)) return;
      Pdu C, D;
      // Returns without a complaint, since a command that dies half-way is what most rounds are
      // about.
      if (!L.Read(&C)) return;
      uint32_t Got = (uint32_t)C.Data.size();
      while (Got < 32768) {  // immediate and unsolicited data up to FirstBurstLength 32768
        if (!L.Read(&D)) return;
        Got += (uint32_t)D.Data.size();
      }
      L.Send(R2T(L, C, 0, Got, 40000 - Got));
      while (Got < 40000) {
        if (!L.Read(&D)) return;
        Got += (uint32_t)D.Data.size();
      }
      L.Send(Status(L, C, 0, 0));
      L.WaitPeerClosed();
    });
    ISCSI_SESSION_RECORD *S = NewSession(Target.Port());
    ASSERT_EQ(PerformSessionLogin(S), EFI_SUCCESS);
    // Lowered on the session's side to match the 32768 at which this target stops reading and
    // sends its R2T for the remaining 7232 bytes.
    S->FirstBurstLength = 32768;
    auto R = Write(Data);
    // Counted after the login, so the session's own memory is in the baseline and a difference
    // comes from the command.
    UINTN Before = host::OutstandingAllocations(nullptr);
    host::FailAllocationAfter(N);
    EFI_STATUS Status = RunScsiCommand(S, kLun, &R);
    // Asked before the injection is switched off in the next line.
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
    if (!Failed) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      Completed = true;
    } else {
      EXPECT_NE(Status, EFI_SUCCESS);
    }
    TearDownSession(S);
    // The close above ends a read the target may still be waiting in after a failed command.
    Target.Join();
    FreeSession(S);
    // The session was freed in this round, so the fixture must not keep a pointer to it.
    Session = nullptr;
  }
  EXPECT_TRUE(Completed);
}

TEST_F(Command, CallerErrorsAreRefusedBeforeSending) {
  std::vector<uint8_t> Buffer(512), Sense(32);
  // No target is started; none of these calls may get as far as needing one.
  ISCSI_SESSION_RECORD *S = NewSession(1);
  auto R = Read(Buffer, Sense);
  EXPECT_EQ(RunScsiCommand(S, kLun, &R), EFI_DEVICE_ERROR);  // not logged in
  R.DataDirection = 3;
  // The session is still not logged in, yet the answer is now about the parameter: the request is
  // checked before the session's state.
  EXPECT_EQ(RunScsiCommand(S, kLun, &R), EFI_INVALID_PARAMETER);
  // Built afresh, so that each call has a single fault.
  R = Read(Buffer, Sense);
  R.InDataBuffer = nullptr;
  EXPECT_EQ(RunScsiCommand(S, kLun, &R), EFI_INVALID_PARAMETER);
  R = Read(Buffer, Sense);
  R.Cdb = nullptr;
  EXPECT_EQ(RunScsiCommand(S, kLun, &R), EFI_INVALID_PARAMETER);
}

}  // namespace

// Login and CHAP state machines against scripted targets: the well-behaved answers and every fault
// a target can put on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "SessionFixture.h"

using namespace scripted;

namespace {

using Check = std::function<void(ISCSI_SESSION_RECORD *)>;

// One scripted login and the status it must end with. Run starts Script as the target, performs
// the login against it, compares the status with Expected and then calls After, if one is set, to
// look at the negotiated session. Expected covers the initiator's side only; the script reports
// what it dislikes about the requests through ScriptedTarget::Fail.
struct LoginCase {
  const char *Name;
  ScriptedTarget::Script Script;
  EFI_STATUS Expected;
  Check After = nullptr;
};

// Keys is taken by value, so the caller's list stays as it was and calls can be nested to change
// several keys. The first match is replaced in place, which keeps the key order; a key not in the
// list is appended, which is how the "unexpected key" case adds IFMarker.
KeyList With(KeyList Keys, const std::string &Key, const std::string &Value) {
  for (auto &[K, V] : Keys) {
    if (K == Key) {
      V = Value;
      return Keys;
    }
  }
  Keys.emplace_back(Key, Value);
  return Keys;
}

// Removes every entry with that key from its own copy of the list; if none matches, the list comes
// back unchanged.
KeyList Without(KeyList Keys, const std::string &Key) {
  std::erase_if(Keys, [&](const auto &P) { return P.first == Key; });
  return Keys;
}

// Reads the first request and answers it with Response.
ScriptedTarget::Script AnswerFirst(std::function<Pdu(TargetLink &, const Pdu &)> Response) {
  // Response is captured by copy because the script runs after AnswerFirst has returned.
  return [Response](TargetLink &L) {
    Pdu Req;
    if (!L.Read(&Req)) return;
    // Bytes 24 to 27 of a login request hold CmdSN. It is stored before Response is called, so a
    // case can still overwrite it, as the one that sets ExpCmdSN to 9 does.
    L.ExpCmdSN = Req.Get32(24);
    L.Send(Response(L, Req));
    // The target waits for the initiator to hang up. If it closed first, a login could end with a
    // connection error instead of the status its answer should cause.
    L.WaitPeerClosed();
  };
}

// A login whose operational stage is answered by Operational.
ScriptedTarget::Script OperationalAnswer(KeyList Operational) {
  // Operational goes to AcceptLogin as it is, so each negotiation case differs from the others
  // only in this key list.
  return [Operational](TargetLink &L) {
    AcceptLogin(L, Operational);
    L.WaitPeerClosed();
  };
}

// The security stage answer that the cases below start from before they spoil one detail of it.
const KeyList kSecurityOk = {{"AuthMethod", "None"}, {"TargetPortalGroupTag", "1"}};

class Login : public SessionTest {
 protected:
  // Runs one case from connect to cleanup with a target and a session of its own, so no state
  // carries over from one table row to the next.
  void Run(const LoginCase &C) {
    SCOPED_TRACE(C.Name);
    ScriptedTarget Target(C.Script);
    ISCSI_SESSION_RECORD *S = NewSession(Target.Port());
    // The value counts units of 100 ns. It is kept short because the silent target case has to sit
    // through the whole timeout.
    S->LoginResponseTimeout = 5000000;  // 0.5 s
    EXPECT_EQ(PerformSessionLogin(S), C.Expected);
    // After must run before the teardown, since some checks read the live connection through
    // FirstConnection.
    if (C.After) C.After(S);
    // The order matters: most scripts end by waiting for the peer to close, so the session is torn
    // down before Join. Failures are read after Join, when the script can no longer add to them.
    TearDownSession(S);
    Target.Join();
    for (const auto &F : Target.Failures()) ADD_FAILURE() << "target: " << F;
    FreeSession(S);
    // Clears the fixture's pointer so that it does not keep referring to the freed record.
    Session = nullptr;
  }
};

// The success rows check how offers are combined: the smaller burst length and the larger
// DefaultTime2Wait win. The failure rows mostly sit just outside a legal range, for example 511
// and 16777216 for MaxRecvDataSegmentLength, whose range is 512 to 16777215.
TEST_F(Login, AuthNoneAndOperationalNegotiation) {
  const LoginCase Cases[] = {
      {"target agrees", OperationalAnswer({}), EFI_SUCCESS,
       [](ISCSI_SESSION_RECORD *S) {
         EXPECT_EQ(S->State, ISCSI_SESSION_STATE_LOGGED_IN);
         EXPECT_EQ(S->Tsih, 0x1234);
         EXPECT_EQ(S->TargetPortalGroupTag, 1);
         EXPECT_EQ(FirstConnection(S)->TargetMaxRecvDataSegmentLength, 8192u);
         EXPECT_EQ(FirstConnection(S)->ExpStatSN, 102u);
         EXPECT_EQ(S->MaxCmdSN, 32u);
       }},
      {"smaller values are taken",
       OperationalAnswer(
           With(With(With(DefaultOperationalKeys(), "MaxBurstLength", "65536"), "FirstBurstLength", "16384"),
                "ImmediateData", "No")),
       EFI_SUCCESS,
       [](ISCSI_SESSION_RECORD *S) {
         EXPECT_EQ(S->MaxBurstLength, 65536u);
         EXPECT_EQ(S->FirstBurstLength, 16384u);
         EXPECT_FALSE(S->ImmediateData);
       }},
      {"DefaultTime2Wait 0 gives 0", OperationalAnswer(With(DefaultOperationalKeys(), "DefaultTime2Wait", "0")),
       EFI_SUCCESS, [](ISCSI_SESSION_RECORD *S) { EXPECT_EQ(S->DefaultTime2Wait, 0u); }},
      {"DefaultTime2Wait larger wins", OperationalAnswer(With(DefaultOperationalKeys(), "DefaultTime2Wait", "5")),
       EFI_SUCCESS, [](ISCSI_SESSION_RECORD *S) { EXPECT_EQ(S->DefaultTime2Wait, 5u); }},
      {"unexpected key", OperationalAnswer(With(DefaultOperationalKeys(), "IFMarker", "No")), EFI_PROTOCOL_ERROR},
      {"MaxBurstLength missing", OperationalAnswer(Without(DefaultOperationalKeys(), "MaxBurstLength")),
       EFI_PROTOCOL_ERROR},
      {"MaxRecvDataSegmentLength 0", OperationalAnswer(With(DefaultOperationalKeys(), "MaxRecvDataSegmentLength", "0")),
       EFI_PROTOCOL_ERROR},
      {"MaxRecvDataSegmentLength 511",
       OperationalAnswer(With(DefaultOperationalKeys(), "MaxRecvDataSegmentLength", "511")), EFI_PROTOCOL_ERROR},
      {"MaxRecvDataSegmentLength 2^24",
       OperationalAnswer(With(DefaultOperationalKeys(), "MaxRecvDataSegmentLength", "16777216")), EFI_PROTOCOL_ERROR},
      {"MaxBurstLength with junk", OperationalAnswer(With(DefaultOperationalKeys(), "MaxBurstLength", "4096x")),
       EFI_PROTOCOL_ERROR},
      {"FirstBurstLength above MaxBurstLength",
       OperationalAnswer(With(With(DefaultOperationalKeys(), "MaxBurstLength", "4096"), "FirstBurstLength", "8192")),
       EFI_PROTOCOL_ERROR},
      {"ErrorRecoveryLevel 3", OperationalAnswer(With(DefaultOperationalKeys(), "ErrorRecoveryLevel", "3")),
       EFI_PROTOCOL_ERROR},
      {"MaxConnections 0", OperationalAnswer(With(DefaultOperationalKeys(), "MaxConnections", "0")),
       EFI_PROTOCOL_ERROR},
      {"MaxOutstandingR2T 65536", OperationalAnswer(With(DefaultOperationalKeys(), "MaxOutstandingR2T", "65536")),
       EFI_PROTOCOL_ERROR},
      {"DefaultTime2Retain 3601", OperationalAnswer(With(DefaultOperationalKeys(), "DefaultTime2Retain", "3601")),
       EFI_PROTOCOL_ERROR},
      {"HeaderDigest CRC32 never offered", OperationalAnswer(With(DefaultOperationalKeys(), "HeaderDigest", "CRC32")),
       EFI_PROTOCOL_ERROR},
      {"ImmediateData Maybe", OperationalAnswer(With(DefaultOperationalKeys(), "ImmediateData", "Maybe")),
       EFI_PROTOCOL_ERROR},
  };
  for (const LoginCase &C : Cases) Run(C);
}

// Most rows build a valid response with LoginResponse and then spoil one thing. In the flags byte
// 0x80 is transit (T), 0x40 is continue (C), bits 2 and 3 are the current stage and bits 0 and 1
// the next. The valid 0x81 therefore means transit from security (0) to operational (1), while
// 0x85 claims current stage 1 and 0x83 asks for next stage 3.
TEST_F(Login, HostileSecurityStage) {
  const LoginCase Cases[] = {
      {"silent target times out",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         // The connection stays open without an answer, so the login has to be ended by its own
         // response timeout and not by a close.
         L.WaitPeerClosed(10000);
       },
       EFI_TIMEOUT},
      {"target closes the connection",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         L.Close();
         L.WaitPeerClosed();
       },
       EFI_CONNECTION_FIN},
      {"target resets the connection",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         // A reset must be told apart from the orderly close in the case above, hence the
         // different expected status.
         L.Reset();
       },
       EFI_CONNECTION_RESET},
      {"wrong opcode", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0x81, kSecurityOk);
         // 0x24 is the opcode of a text response; a login response has 0x23.
         P.Header[0] = 0x24;
         return P;
       }),
       EFI_PROTOCOL_ERROR},
      {"transit and continue together",
       AnswerFirst([](TargetLink &L, const Pdu &R) { return LoginResponse(L, R, 0xC1, kSecurityOk); }),
       EFI_PROTOCOL_ERROR},
      {"another stage", AnswerFirst([](TargetLink &L, const Pdu &R) { return LoginResponse(L, R, 0x85, kSecurityOk); }),
       EFI_PROTOCOL_ERROR},
      {"transit to a stage not asked for",
       AnswerFirst([](TargetLink &L, const Pdu &R) { return LoginResponse(L, R, 0x83, kSecurityOk); }),
       EFI_PROTOCOL_ERROR},
      {"wrong task tag", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0x81, kSecurityOk);
         // Bytes 16 to 19 carry the initiator task tag, which a response has to repeat from its
         // request.
         P.Put32(16, 77);
         return P;
       }),
       EFI_PROTOCOL_ERROR},
      {"wrong ISID", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0x81, kSecurityOk);
         // The ISID takes up bytes 8 to 13, so flipping one bit of byte 9 names a different
         // session.
         P.Header[9] ^= 1;
         return P;
       }),
       EFI_PROTOCOL_ERROR},
      {"ExpCmdSN not the session's CmdSN", AnswerFirst([](TargetLink &L, const Pdu &R) {
         L.ExpCmdSN = 9;
         return LoginResponse(L, R, 0x81, kSecurityOk);
       }),
       EFI_PROTOCOL_ERROR},
      {"authentication failure class",
       AnswerFirst([](TargetLink &L, const Pdu &R) { return LoginResponse(L, R, 0x00, {}, 2, 1); }),
       EFI_PROTOCOL_ERROR},
      {"unterminated key text", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0x81, kSecurityOk);
         // Drops the zero byte that ends the last key=value pair.
         P.Data.pop_back();
         return P;
       }),
       EFI_PROTOCOL_ERROR},
      {"key without value separator", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0x81, kSecurityOk);
         std::string Junk = "Garbage";
         // The junk follows valid, terminated pairs and gets its own terminator, so the text is
         // well formed except for the missing equals sign.
         P.Data.insert(P.Data.end(), Junk.begin(), Junk.end());
         P.Data.push_back(0);
         return P;
       }),
       EFI_PROTOCOL_ERROR},
      {"AuthMethod CHAP for an attempt without", AnswerFirst([](TargetLink &L, const Pdu &R) {
         return LoginResponse(L, R, 0x81, {{"AuthMethod", "CHAP"}, {"TargetPortalGroupTag", "1"}});
       }),
       EFI_PROTOCOL_ERROR},
      {"portal group tag 65536", AnswerFirst([](TargetLink &L, const Pdu &R) {
         // The tag is a 16-bit number, so 65536 is the first value that does not fit.
         return LoginResponse(L, R, 0x81, {{"AuthMethod", "None"}, {"TargetPortalGroupTag", "65536"}});
       }),
       EFI_PROTOCOL_ERROR},
      {"data segment beyond what was declared", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0x81, kSecurityOk);
         P.Data.resize(70000, 'x');
         // The final zero keeps the text terminated, so a missing terminator cannot be the reason
         // for the refusal.
         P.Data.back() = 0;
         return P;
       }),
       EFI_PROTOCOL_ERROR},
  };
  for (const LoginCase &C : Cases) Run(C);
}

// Covers answers spread over several PDUs and the limits that stop a target from keeping a login
// going forever.
TEST_F(Login, ContinuedResponses) {
  const LoginCase Cases[] = {
      {"two parts, keys read once the last arrived",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         L.ExpCmdSN = Req.Get32(24);
         // 0x41 sets C, so the key list is incomplete and the initiator has to ask for the rest
         // with an empty request that has T clear.
         L.Send(LoginResponse(L, Req, 0x41, {{"AuthMethod", "None"}}));
         if (!L.Read(&Req) || !Req.Data.empty() || (Req.Flags() & 0x80) != 0) {
           ScriptedTarget::Fail("continuation request carried keys or T");
           return;
         }
         // The last part cannot move on: the continuation request did not ask to.
         L.Send(LoginResponse(L, Req, 0x01, {{"TargetPortalGroupTag", "1"}}));
         // With all keys in, the initiator asks to move on with 0x81 and no data, as it has
         // already sent its security keys.
         if (!L.Read(&Req) || Req.Flags() != 0x81 || !Req.Data.empty()) ScriptedTarget::Fail("no transit request");
         L.Send(LoginResponse(L, Req, 0x81, {}));
         // 0x87 is transit from the operational stage (1) to full feature phase (3).
         if (!L.Read(&Req) || Req.Flags() != 0x87) ScriptedTarget::Fail("no operational request");
         L.Send(LoginResponse(L, Req, 0x87, DefaultOperationalKeys()));
         L.WaitPeerClosed();
       },
       EFI_SUCCESS},
      {"parts without end are cut off",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         L.ExpCmdSN = Req.Get32(24);
         for (int I = 0; I < 40; I++) {
           // Each part has a key name of its own, so no refusal can come from a repeated key.
           // Forty parts of 8000 characters make about 320000 bytes, and the initiator must stop
           // before taking them all.
           Pdu P = LoginResponse(L, Req, 0x41, {{"X" + std::to_string(I), std::string(8000, 'a')}});
           L.Send(P);
           // A failed read is the good outcome here: the initiator has given up. Only a loop that
           // runs to its end reports a failure.
           if (!L.Read(&Req, 2000)) return;
         }
         ScriptedTarget::Fail("initiator kept taking continued parts");
       },
       EFI_PROTOCOL_ERROR},
      {"a later StatSN out of step",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         L.ExpCmdSN = Req.Get32(24);
         L.Send(LoginResponse(L, Req, 0x81, kSecurityOk));
         L.Read(&Req);
         // The first response has set the StatSN the initiator counts on from, so a jump of 5 in
         // the second breaks the sequence.
         L.StatSN += 5;
         L.Send(LoginResponse(L, Req, 0x87, DefaultOperationalKeys()));
         L.WaitPeerClosed();
       },
       EFI_PROTOCOL_ERROR},
      {"a target that never transits is cut off",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         L.ExpCmdSN = Req.Get32(24);
         L.Send(LoginResponse(L, Req, 0x81, kSecurityOk));
         for (int I = 0; I < 100; I++) {
           if (!L.Read(&Req, 2000)) return;
           // 0x04 stays in the operational stage with T clear, so every answer is legal by itself
           // and only a limit on the number of rounds can end the login.
           L.Send(LoginResponse(L, Req, 0x04, DefaultOperationalKeys()));
         }
         ScriptedTarget::Fail("initiator never gave up");
       },
       EFI_PROTOCOL_ERROR},
  };
  for (const LoginCase &C : Cases) Run(C);
}

// The first login is answered with a redirection and returns EFI_MEDIA_CHANGED; the second call on
// the same session then goes to the new address. The redirection lives in the session record, and
// the stored attempt must stay byte for byte the same.
TEST_F(Login, RedirectionStaysInTheSession) {
  ScriptedTarget Second([](TargetLink &L) {
    AcceptLogin(L);
    L.WaitPeerClosed();
  });
  // Second is created before First because First's answer has to contain its port.
  UINT16 SecondPort = Second.Port();
  ScriptedTarget First([SecondPort](TargetLink &L) {
    Pdu Req;
    L.Read(&Req);
    // Status class 1 is a redirection. Three unusable addresses come before the good one, so the
    // initiator has to skip entries instead of failing on the first.
    L.Send(LoginResponse(L, Req, 0x00,
                         {{"TargetAddress", "[fe80::1"},         // no closing bracket: skipped
                          {"TargetAddress", "127.0.0.1,1"},      // portal group tag without a port: skipped
                          {"TargetAddress", "127.0.0.1:99999"},  // port out of range: skipped
                          {"TargetAddress", "127.0.0.1:" + std::to_string(SecondPort) + ",1"}},
                         1, 1));
    L.WaitPeerClosed();
  });
  ISCSI_SESSION_RECORD *S = NewSession(First.Port());
  ISCSI_ATTEMPT_RECORD Before = Attempt;
  EXPECT_EQ(PerformSessionLogin(S), EFI_MEDIA_CHANGED);
  EXPECT_EQ(memcmp(&Before, &Attempt, sizeof Attempt), 0) << "the stored attempt was changed";
  EXPECT_TRUE(S->Redirected);
  EXPECT_EQ(S->RedirectedTargetPort, SecondPort);
  EXPECT_EQ(PerformSessionLogin(S), EFI_SUCCESS);
  EXPECT_FALSE(S->Redirected);  // it held for that login only
  EXPECT_EQ((int)Attempt.TargetPort, (int)First.Port());
  // First's connection ended with the redirection, so it can be joined at once. Second's is still
  // in use, so it is joined only after the session is torn down.
  First.Join();
  TearDownSession(S);
  Second.Join();
  for (const auto &F : First.Failures()) ADD_FAILURE() << F;
}

// Redirections that give no usable address, or that are not a valid answer to the request. The
// last two arguments of LoginResponse are status class and detail.
TEST_F(Login, RedirectionFailures) {
  const LoginCase Cases[] = {
      {"only host names", AnswerFirst([](TargetLink &L, const Pdu &R) {
         return LoginResponse(L, R, 0, {{"TargetAddress", "target.example:3260"}, {"TargetAddress", "other"}}, 1, 1);
       }),
       EFI_NOT_FOUND},
      {"host name over 255", AnswerFirst([](TargetLink &L, const Pdu &R) {
         // 256 characters is one more than the longest host name allowed.
         return LoginResponse(L, R, 0, {{"TargetAddress", std::string(256, 'h')}}, 1, 1);
       }),
       EFI_INVALID_PARAMETER},
      {"redirection for another task", AnswerFirst([](TargetLink &L, const Pdu &R) {
         Pdu P = LoginResponse(L, R, 0, {{"TargetAddress", "127.0.0.1:3261"}}, 1, 1);
         // A redirection gets the same task tag check as a successful answer.
         P.Put32(16, 0xBAD);
         return P;
       }),
       EFI_PROTOCOL_ERROR},
      {"redirection without data",
       AnswerFirst([](TargetLink &L, const Pdu &R) { return LoginResponse(L, R, 0, {}, 1, 1); }), EFI_PROTOCOL_ERROR},
  };
  for (const LoginCase &C : Cases) Run(C);
}

// ---- CHAP -------------------------------------------------------------------------------------------

constexpr const char *kUser = "initiator-user";
// Both secrets are longer than the 11 characters that ShortSecretIsRefused expects to be turned
// down, and they differ from each other because mutual CHAP refuses equal ones.
constexpr const char *kSecret = "initiator-secret";  // 16
constexpr const char *kTargetUser = "target-user";
constexpr const char *kTargetSecret = "target-secret1";  // 14

// Writes two lower-case digits per byte, high half first, so the bytes 0x0A 0xFF become "0x0aff".
// Zero bytes give just "0x".
std::string Hex(const UINT8 *B, size_t N) {
  static const char *D = "0123456789abcdef";
  std::string S = "0x";
  for (size_t I = 0; I < N; I++) {
    S += D[B[I] >> 4];
    S += D[B[I] & 15];
  }
  return S;
}

// A CHAP response with algorithm 5 is the MD5 of identifier, secret and challenge, hence the fixed
// 16 bytes.
std::vector<UINT8> Digest(UINT32 Id, const std::string &Secret, const std::vector<UINT8> &Challenge) {
  std::vector<UINT8> Out(16);
  ComputeChapResponse(Id, reinterpret_cast<const UINT8 *>(Secret.data()), (UINT32)Secret.size(), Challenge.data(),
                      (UINT32)Challenge.size(), Out.data());
  return Out;
}

// Decodes into a 1024-byte buffer and then cuts it to the decoded length. Length starts at 0, so
// if the decoder sets none the result is empty and compares unequal to any digest.
std::vector<UINT8> FromHex(const std::string &Text) {
  std::vector<UINT8> Out(1024);
  UINT32 Length = 0;
  HexTextToBytes(Out.data(), (UINT32)Out.size(), &Length, Text.c_str());
  Out.resize(Length);
  return Out;
}

// How the scripted CHAP target misbehaves.
struct ChapPlay {
  std::string Algorithm = "5";
  // ChapTarget checks CHAP_R against identifier 7, so another value suits only cases where the
  // initiator must stop before it answers.
  std::string Identifier = "7";
  std::string Challenge = "0x00112233445566778899aabbccddeeff";
  // Mutual answer: "" computes the right one; "reflect" sends the initiator's own CHAP_R back.
  std::string Answer;
  std::string AnswerName = kTargetUser;
  // Borrowed from the test, which has to keep the string alive until the target is joined and read
  // it only after that. Null turns recording off.
  std::string *SeenText = nullptr;  // every byte the initiator sent
};

// Plays the whole exchange: AuthMethod, CHAP_A, challenge, CHAP_R, then the operational stage.
// Play is copied into the script, but SeenText still points at the test's string.
ScriptedTarget::Script ChapTarget(ChapPlay Play) {
  return [Play](TargetLink &L) {
    auto Record = [&](const Pdu &P) {
      if (Play.SeenText) Play.SeenText->append(P.Data.begin(), P.Data.end());
    };
    Pdu Req;
    if (!L.Read(&Req)) return;
    Record(Req);
    L.ExpCmdSN = Req.Get32(24);
    // 0x01 has T clear: an initiator that offers CHAP cannot leave the security stage in its first
    // request.
    if (Req.Keys()["AuthMethod"] != "CHAP" || Req.Flags() != 0x01) ScriptedTarget::Fail("first request");
    L.Send(LoginResponse(L, Req, 0x01, {{"AuthMethod", "CHAP"}, {"TargetPortalGroupTag", "1"}}));
    if (!L.Read(&Req)) return;
    Record(Req);
    if (Req.Keys()["CHAP_A"] != "5") ScriptedTarget::Fail("no CHAP_A=5");
    L.Send(LoginResponse(L, Req, 0x01,
                         {{"CHAP_A", Play.Algorithm}, {"CHAP_I", Play.Identifier}, {"CHAP_C", Play.Challenge}}));
    // An initiator that refuses the challenge hangs up here. The script then ends without a
    // failure, and the case is decided by the login status alone.
    if (!L.Read(&Req, 2000)) return;
    Record(Req);
    auto Keys = Req.Keys();
    if (Keys["CHAP_N"] != kUser) ScriptedTarget::Fail("CHAP_N " + Keys["CHAP_N"]);
    std::vector<UINT8> Expected = Digest(7, kSecret, FromHex(Play.Challenge));
    if (FromHex(Keys["CHAP_R"]) != Expected) ScriptedTarget::Fail("wrong CHAP_R " + Keys["CHAP_R"]);
    if ((Req.Flags() & 0x80) == 0) ScriptedTarget::Fail("CHAP_R without T");
    KeyList Answer;
    // The initiator sends a challenge of its own only for mutual CHAP. For one-way CHAP the answer
    // stays empty.
    if (Keys.count("CHAP_C")) {
      std::string R = Play.Answer;
      if (R.empty()) {
        // The right answer uses the initiator's identifier and challenge with the target's secret,
        // the reverse of the check on CHAP_R above.
        R = Hex(Digest((UINT32)std::stoul(Keys["CHAP_I"]), kTargetSecret, FromHex(Keys["CHAP_C"])).data(), 16);
      } else if (R == "reflect") {
        R = Keys["CHAP_R"];
      }
      Answer = {{"CHAP_N", Play.AnswerName}, {"CHAP_R", R}};
    }
    L.Send(LoginResponse(L, Req, 0x81, Answer));
    if (!L.Read(&Req, 2000)) return;
    Record(Req);
    L.Send(LoginResponse(L, Req, 0x87, DefaultOperationalKeys()));
    L.WaitPeerClosed();
  };
}

// The first three challenges are unusual spellings that must be accepted; the script decodes the
// same text and expects a matching CHAP_R. The other rows must be refused before any CHAP_R is
// sent.
TEST_F(Login, OneWayChap) {
  ChapPlay Upper;
  Upper.Challenge = "0x00112233445566778899AABBCCDDEEFF";
  ChapPlay NoPrefix;
  NoPrefix.Challenge = "00112233445566778899aabbccddeeff";
  ChapPlay Odd;
  Odd.Challenge = "0x123";
  ChapPlay BadAlgorithm;
  BadAlgorithm.Algorithm = "7";
  ChapPlay Id256;
  Id256.Identifier = "256";
  ChapPlay Huge;
  // 2050 digits decode to 1025 bytes, one over the limit.
  Huge.Challenge = "0x" + std::string(2 * 1024 + 2, 'a');
  ChapPlay Empty;
  Empty.Challenge = "0x";
  const LoginCase Cases[] = {
      {"upper-case challenge", ChapTarget(Upper), EFI_SUCCESS},
      {"challenge without 0x", ChapTarget(NoPrefix), EFI_SUCCESS},
      {"odd digit count", ChapTarget(Odd), EFI_SUCCESS},
      {"CHAP_A 7", ChapTarget(BadAlgorithm), EFI_PROTOCOL_ERROR},
      {"CHAP_I 256", ChapTarget(Id256), EFI_PROTOCOL_ERROR},
      {"CHAP_C beyond 1024 bytes", ChapTarget(Huge), EFI_PROTOCOL_ERROR},
      {"empty CHAP_C", ChapTarget(Empty), EFI_PROTOCOL_ERROR},
  };
  UseChap(kUser, kSecret);
  for (const LoginCase &C : Cases) Run(C);
}

// The identifier may be written in decimal or hexadecimal, and both texts here mean 255. The test
// has its own script because ChapTarget expects identifier 7.
TEST_F(Login, ChapIdentifierForms) {
  UseChap(kUser, kSecret);
  for (const char *Id : {"255", "0xFF"}) {
    SCOPED_TRACE(Id);
    std::string Seen;
    ScriptedTarget Target([Id](TargetLink &L) {
      Pdu Req;
      L.Read(&Req);
      L.ExpCmdSN = Req.Get32(24);
      L.Send(LoginResponse(L, Req, 0x01, {{"AuthMethod", "CHAP"}, {"TargetPortalGroupTag", "1"}}));
      L.Read(&Req);
      L.Send(LoginResponse(L, Req, 0x01, {{"CHAP_A", "5"}, {"CHAP_I", Id}, {"CHAP_C", "0x0102"}}));
      L.Read(&Req);
      // The challenge text 0x0102 is the two bytes 1 and 2.
      if (FromHex(Req.Keys()["CHAP_R"]) != Digest(255, kSecret, {1, 2})) ScriptedTarget::Fail("response");
      L.Send(LoginResponse(L, Req, 0x81, {}));
      L.Read(&Req);
      L.Send(LoginResponse(L, Req, 0x87, DefaultOperationalKeys()));
      L.WaitPeerClosed();
    });
    ISCSI_SESSION_RECORD *S = NewSession(Target.Port());
    EXPECT_EQ(PerformSessionLogin(S), EFI_SUCCESS);
    TearDownSession(S);
    Target.Join();
    for (const auto &F : Target.Failures()) ADD_FAILURE() << F;
    FreeSession(S);
    Session = nullptr;
  }
}

// The script computes with kSecret, so an initiator that went on with the short secret would also
// be reported for a wrong CHAP_R.
TEST_F(Login, ShortSecretIsRefused) {
  UseChap(kUser, "eleven-char");
  Run({"secret of 11", ChapTarget({}), EFI_PROTOCOL_ERROR});
}

// The target's proof has to match in value, length and name. The 15-byte and 17-byte answers share
// their leading bytes with the 16-byte wrong one and test the length.
TEST_F(Login, MutualChap) {
  ChapPlay WrongAnswer;
  WrongAnswer.Answer = "0x000102030405060708090a0b0c0d0e0f";
  ChapPlay ShortAnswer;
  ShortAnswer.Answer = "0x000102030405060708090a0b0c0d0e";
  ChapPlay LongAnswer;
  LongAnswer.Answer = "0x000102030405060708090a0b0c0d0e0f10";
  ChapPlay Reflected;
  // The reflected answer is correct for the target's challenge and the initiator's secret, so it
  // shows no knowledge of the target's secret.
  Reflected.Answer = "reflect";
  ChapPlay WrongName;
  WrongName.AnswerName = "someone-else";
  std::string Seen;
  ChapPlay Watch;
  Watch.SeenText = &Seen;
  const LoginCase Cases[] = {
      {"right answer", ChapTarget(Watch), EFI_SUCCESS},
      {"wrong answer", ChapTarget(WrongAnswer), EFI_SECURITY_VIOLATION},
      {"15-byte answer", ChapTarget(ShortAnswer), EFI_SECURITY_VIOLATION},
      {"17-byte answer", ChapTarget(LongAnswer), EFI_SECURITY_VIOLATION},
      {"our own response sent back", ChapTarget(Reflected), EFI_SECURITY_VIOLATION},
      {"wrong target name", ChapTarget(WrongName), EFI_SECURITY_VIOLATION},
  };
  UseChap(kUser, kSecret, ISCSI_CHAP_MUTUAL, kTargetUser, kTargetSecret);
  for (const LoginCase &C : Cases) Run(C);
  EXPECT_EQ(Seen.find(kSecret), std::string::npos) << "secret sent in clear";
  EXPECT_EQ(Seen.find(kTargetSecret), std::string::npos) << "secret sent in clear";
  // Shows that the exchange really was recorded; with an empty Seen the two searches above would
  // pass without testing anything.
  EXPECT_NE(Seen.find("CHAP_C=0x"), std::string::npos);
}

TEST_F(Login, MutualChallengesDifferEachLogin) {
  UseChap(kUser, kSecret, ISCSI_CHAP_MUTUAL, kTargetUser, kTargetSecret);
  std::string First, Second;
  for (std::string *Seen : {&First, &Second}) {
    ChapPlay P;
    P.SeenText = Seen;
    Run({"login", ChapTarget(P), EFI_SUCCESS});
  }
  auto ChallengeOf = [](const std::string &T) {
    size_t At = T.find("CHAP_C=");
    // 7 characters for "CHAP_C=" and 34 for "0x" plus the 32 digits of a 16-byte challenge.
    return At == std::string::npos ? std::string() : T.substr(At, 7 + 34);
  };
  // Without this check, a challenge missing from the first login only would still count as
  // different from the second.
  EXPECT_FALSE(ChallengeOf(First).empty());
  EXPECT_NE(ChallengeOf(First), ChallengeOf(Second));
}

TEST_F(Login, SameSecretBothWaysIsRefused) {
  UseChap(kUser, kSecret, ISCSI_CHAP_MUTUAL, kTargetUser, kSecret);
  ChapPlay P;
  Run({"same secret",
       [](TargetLink &L) {
         Pdu Req;
         L.Read(&Req);
         L.ExpCmdSN = Req.Get32(24);
         L.Send(LoginResponse(L, Req, 0x01, {{"AuthMethod", "CHAP"}, {"TargetPortalGroupTag", "1"}}));
         L.Read(&Req);
         L.Send(LoginResponse(L, Req, 0x01, {{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", "0x01"}}));
         // The script never answers what follows the challenge, so an initiator that went on would
         // run into a timeout instead of the expected EFI_SECURITY_VIOLATION.
         L.WaitPeerClosed();
       },
       EFI_SECURITY_VIOLATION});
}

// A listener whose queue is full never completes a handshake: the connect times out and is tried
// again with a new connection, as often as the attempt allows.
TEST_F(Login, ConnectTimeoutIsRetried) {
  int Listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(Listen, reinterpret_cast<sockaddr *>(&A), sizeof A), 0);
  ASSERT_EQ(listen(Listen, 0), 0);
  socklen_t Len = sizeof A;
  // The address was bound with port 0, so the port the system chose has to be read back.
  getsockname(Listen, reinterpret_cast<sockaddr *>(&A), &Len);
  std::vector<int> Fillers;
  for (int I = 0; I < 4; I++) {
    // Non-blocking, so the connects that find the queue full do not hold up the test. Nothing
    // accepts these connections, and they stay open until the login is over to keep the queue
    // full.
    int F = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(F, reinterpret_cast<sockaddr *>(&A), sizeof A);
    Fillers.push_back(F);
  }
  Attempt.ConnectTimeout = 200;
  Attempt.ConnectRetryCount = 2;
  ISCSI_SESSION_RECORD *S = NewSession(ntohs(A.sin_port));
  // The counter covers the whole service, so the test compares the difference and not the value
  // itself.
  UINT64 Before = host::tcp::Tcp4Stats(Service).ConnectsStarted;
  EXPECT_EQ(PerformSessionLogin(S), EFI_TIMEOUT);
  // One first try and two retries.
  EXPECT_EQ(host::tcp::Tcp4Stats(Service).ConnectsStarted - Before, 3u);
  // Each try uses up a connection ID, even though none of the connections stays in the session.
  EXPECT_EQ(S->NextCid, 4);
  EXPECT_EQ(S->ConnectionCount, 0);
  for (int F : Fillers) close(F);
  close(Listen);
}

// Every allocation of a login failing in turn: the login fails cleanly and leaves nothing behind.
TEST_F(Login, EachAllocationFailureIsCleanedUp) {
  UseChap(kUser, kSecret, ISCSI_CHAP_MUTUAL, kTargetUser, kTargetSecret);
  bool Completed = false;
  // N picks the allocation that fails. The loop ends at the first login that completes without
  // reaching the Nth one, which means every earlier one has had its turn.
  for (UINTN N = 1; N < 400 && !Completed; N++) {
    SCOPED_TRACE(N);
    ScriptedTarget Target(ChapTarget({}));
    ISCSI_SESSION_RECORD *S = NewSession(Target.Port());
    // Counted after NewSession, so the session record itself is not taken for a leftover of the
    // login.
    UINTN Before = host::OutstandingAllocations(nullptr);
    UINT64 Connects = host::tcp::Tcp4Stats(Service).ConnectsStarted;
    host::FailAllocationAfter(N);
    EFI_STATUS Status = PerformSessionLogin(S);
    // Read before the injection is switched off with 0, so that the result belongs to this login.
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    // If the login failed before it connected, the target is still waiting for a connection that
    // will not come, and Join would not return.
    if (host::tcp::Tcp4Stats(Service).ConnectsStarted == Connects) Target.Cancel();
    if (!Failed) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      Completed = true;
    } else {
      EXPECT_NE(Status, EFI_SUCCESS);
      EXPECT_EQ(S->State, ISCSI_SESSION_STATE_NEW);
      // Checked before TearDownSession, so the failed login has to release its memory by itself.
      EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << "a failed login left memory behind";
    }
    TearDownSession(S);
    Target.Join();
    FreeSession(S);
    Session = nullptr;
    EXPECT_EQ(host::tcp::Tcp4ChildCount(Service), 0u);
  }
  // Fails if 399 rounds were not enough to get past the last allocation, in which case some were
  // never tested.
  EXPECT_TRUE(Completed);
}

}  // namespace

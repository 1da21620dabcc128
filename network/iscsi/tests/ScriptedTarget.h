// A scripted iSCSI target on loopback for the fault cases a real target never shows: each test gives
// a script that reads the initiator's PDUs and answers them (or misbehaves) on its own thread, while
// the initiator runs on the test's thread through the host TCP stand-in. Hosted test code.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scripted {

struct Pdu {
  std::vector<uint8_t> Header = std::vector<uint8_t>(48, 0);
  std::vector<uint8_t> Ahs;  // additional header segments as received
  std::vector<uint8_t> Data;

  uint8_t Opcode() const { return Header[0] & 0x3F; }
  uint8_t Flags() const { return Header[1]; }
  uint32_t Get32(size_t Offset) const {
    return (uint32_t)Header[Offset] << 24 | (uint32_t)Header[Offset + 1] << 16 | (uint32_t)Header[Offset + 2] << 8 |
           Header[Offset + 3];
  }
  void Put32(size_t Offset, uint32_t V) {
    Header[Offset] = (uint8_t)(V >> 24);
    Header[Offset + 1] = (uint8_t)(V >> 16);
    Header[Offset + 2] = (uint8_t)(V >> 8);
    Header[Offset + 3] = (uint8_t)V;
  }
  void Put16(size_t Offset, uint16_t V) {
    Header[Offset] = (uint8_t)(V >> 8);
    Header[Offset + 1] = (uint8_t)V;
  }
  // Keys of the data segment, in order (a later duplicate keeps the first).
  std::map<std::string, std::string> Keys() const;
};

using KeyList = std::vector<std::pair<std::string, std::string>>;
// "k=v\0" for each pair.
std::vector<uint8_t> KeyText(const KeyList &Keys);

// One accepted connection.
class TargetLink {
 public:
  explicit TargetLink(int Fd) : Fd_(Fd) {}
  ~TargetLink();
  // The next PDU (header, AHS skipped, data without pad). False on EOF, error or time-out.
  bool Read(Pdu *Out, int TimeoutMs = 5000);
  // Sends the header (DataSegmentLength set from Data unless KeepLength) and the padded data.
  void Send(Pdu P, bool KeepLength = false);
  void SendRaw(const std::vector<uint8_t> &Bytes);
  // Orderly close (FIN) or reset (RST).
  void Close();
  void Reset();
  // Waits until the initiator closes its side; true when it did within TimeoutMs.
  bool WaitPeerClosed(int TimeoutMs = 5000);

  // Bookkeeping of a target that behaves: StatSN of the next status, the command window.
  uint32_t StatSN = 100;
  uint32_t ExpCmdSN = 1;
  uint32_t MaxCmdSN = 32;

 private:
  bool ReadExact(uint8_t *Buffer, size_t Length, int TimeoutMs);
  int Fd_;
};

// A login response to Request: ISID, task tag copied; StatSN/ExpCmdSN/MaxCmdSN from the link.
Pdu LoginResponse(TargetLink &Link, const Pdu &Request, uint8_t Flags, const KeyList &Keys, uint8_t Class = 0,
                  uint8_t Detail = 0);

// Operational keys a target that accepts the initiator's offer answers with; tests change entries.
KeyList DefaultOperationalKeys();

// Runs a whole login with AuthMethod None: the security response with T, then the operational
// response with Operational (DefaultOperationalKeys when empty). False (with a failure recorded) when
// the initiator's PDUs are not what a login sends.
bool AcceptLogin(TargetLink &Link, const KeyList &Operational = {});

class ScriptedTarget {
 public:
  using Script = std::function<void(TargetLink &)>;
  // Listens on 127.0.0.1 (a kernel-chosen port) and runs Script on each of the next Connections
  // connections in turn.
  explicit ScriptedTarget(Script S, int Connections = 1);
  ~ScriptedTarget();
  uint16_t Port() const { return Port_; }
  // Waits for the script thread to finish (it ends after the last connection).
  void Join();
  // Stops waiting for connections that will never come (the initiator failed before connecting).
  void Cancel() { Cancelled_ = true; }
  // Failures the script recorded with Fail (reported by the test).
  std::vector<std::string> Failures();
  static void Fail(const std::string &What);

 private:
  std::atomic<bool> Cancelled_{false};
  int ListenFd_ = -1;
  uint16_t Port_ = 0;
  std::thread Thread_;
};

}  // namespace scripted

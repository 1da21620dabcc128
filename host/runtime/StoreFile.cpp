/*
 * Turns variable lists and clock state into checksummed byte images and back, and moves such
 * images to and from disk. On the way out an encoder builds the whole image in memory and
 * ReplaceFileAtomically swaps it in for the old file. On the way in ReadWholeFile fetches the
 * bytes and a decoder checks them before the caller gets a result. Encoders and decoders share
 * fixed offsets and field widths, so a layout change has to be made on both sides. The commit hook
 * and the CRC table are the state kept between calls.
 */
#include "host/runtime/StoreFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::runtime {
namespace {

// Header layout: magic[8], version u32, header size u32, payload size u64, payload CRC32 u32,
// header CRC32 u32 (over the 28 bytes before it). Little-endian, like every host we run on.
constexpr size_t kHeaderSize = 32;
// 8 + 4 + 4 + 8 + 4 bytes come before this field; its own 4 bytes end the header at 32.
constexpr size_t kHeaderCrcOffset = 28;
// Variable record: GUID[16], attributes u32, name size u32 (bytes, terminator included), data size u32,
// reserved u32, then the name and the data.
constexpr size_t kRecordHeaderSize = 32;
static_assert(kRecordHeaderSize == kVariableOverhead);
// 8 bytes of clock offset, 2 of time zone, 1 of daylight, 1 of padding and 4 of counter.
constexpr size_t kStatePayloadSize = 16;

void (*gCommitHook)(CommitStage) = nullptr;

// Callers spell out T because it sets the field width in the file: kHeaderSize is a size_t, yet it
// is written as 4 bytes.
template <typename T>
void Put(std::vector<UINT8> &Out, T Value) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Value);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(T));
}

// Copies rather than casting the pointer, since records are packed and a field can lie at an odd
// address. The caller must know that sizeof(T) bytes are there.
template <typename T>
T Get(const UINT8 *At) {
  T Value;
  std::memcpy(&Value, At, sizeof(T));
  return Value;
}

// Reads errno, so it has to run before a cleanup call such as close or unlink can overwrite it.
std::string Errno(const char *What) { return std::string(What) + ": " + std::strerror(errno); }

// Writes all of Bytes, retrying short writes.
bool WriteAll(int Fd, const UINT8 *Bytes, size_t Size) {
  while (Size > 0) {
    ssize_t Done = write(Fd, Bytes, Size);
    if (Done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the loop goes on with the tail: of 100 bytes with 60 accepted, the last
    // 40 are next.
    Bytes += Done;
    Size -= static_cast<size_t>(Done);
  }
  return true;
}

// "vars.store" gives ".", "/vars.store" gives "/" and "data/vars.store" gives "data".
std::string FolderOf(const std::string &Path) {
  size_t Slash = Path.find_last_of('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return Path.substr(0, Slash);
}

}  // namespace

// Table-driven, one byte per step; the table is filled on the first call. Because the value is
// inverted on entry and again on exit, a result can be passed back as Crc to continue over a
// following block, and a Size of 0 returns Crc unchanged.
UINT32 Crc32(const void *Data, size_t Size, UINT32 Crc) {
  static UINT32 Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (UINT32 I = 0; I < 256; ++I) {
      UINT32 C = I;
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Table[I] = C;
    }
    Ready = true;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  Crc = ~Crc;
  for (size_t I = 0; I < Size; ++I) Crc = Table[(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

std::vector<UINT8> EncodeContainer(const char (&Magic)[8], const std::vector<UINT8> &Payload) {
  std::vector<UINT8> Out(Magic, Magic + 8);
  Put<UINT32>(Out, kStoreFileVersion);
  Put<UINT32>(Out, kHeaderSize);
  Put<UINT64>(Out, Payload.size());
  Put<UINT32>(Out, Crc32(Payload.data(), Payload.size()));
  // Out holds exactly the first 28 bytes here, payload checksum included, so this has to stay the
  // last header field appended.
  Put<UINT32>(Out, Crc32(Out.data(), kHeaderCrcOffset));
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

// *Payload is assigned after the last check, so a failure leaves it as it was.
bool DecodeContainer(const char (&Magic)[8], const std::vector<UINT8> &File, std::vector<UINT8> *Payload,
                     std::string *Why) {
  if (File.size() < kHeaderSize) {
    *Why = "shorter than its header";
    return false;
  }
  if (std::memcmp(File.data(), Magic, 8) != 0) {
    *Why = "not a store file (wrong magic)";
    return false;
  }
  // Checked before the fields are interpreted, so a flipped bit in the version is reported as
  // damage and not as an unsupported version.
  if (Get<UINT32>(&File[kHeaderCrcOffset]) != Crc32(File.data(), kHeaderCrcOffset)) {
    *Why = "header checksum mismatch";
    return false;
  }
  UINT32 Version = Get<UINT32>(&File[8]);
  if (Version != kStoreFileVersion) {
    *Why = "unsupported version " + std::to_string(Version);
    return false;
  }
  if (Get<UINT32>(&File[12]) != kHeaderSize) {
    *Why = "unexpected header size";
    return false;
  }
  UINT64 PayloadSize = Get<UINT64>(&File[16]);
  // The subtraction cannot wrap because the file holds at least a header. Equality also refuses
  // trailing bytes: a 48-byte file must declare 16.
  if (PayloadSize != File.size() - kHeaderSize) {
    *Why = "length mismatch (header says " + std::to_string(PayloadSize) + " bytes of payload, file has " +
           std::to_string(File.size() - kHeaderSize) + ")";
    return false;
  }
  if (Get<UINT32>(&File[24]) != Crc32(File.data() + kHeaderSize, PayloadSize)) {
    *Why = "payload checksum mismatch";
    return false;
  }
  Payload->assign(File.begin() + kHeaderSize, File.end());
  return true;
}

// Records follow each other without padding. A two-character name with 3 bytes of data takes 32 +
// 6 + 3 = 41 bytes, so the next record starts at an odd offset.
std::vector<UINT8> EncodeVariables(const std::vector<Variable> &Variables) {
  std::vector<UINT8> Out;
  for (const Variable &Var : Variables) {
    const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&Var.Guid);
    Out.insert(Out.end(), Guid, Guid + sizeof(EFI_GUID));
    Put<UINT32>(Out, Var.Attributes);
    Put<UINT32>(Out, static_cast<UINT32>((Var.Name.size() + 1) * sizeof(CHAR16)));
    Put<UINT32>(Out, static_cast<UINT32>(Var.Data.size()));
    Put<UINT32>(Out, 0);
    for (CHAR16 C : Var.Name) Put<UINT16>(Out, C);
    Put<UINT16>(Out, 0);
    Out.insert(Out.end(), Var.Data.begin(), Var.Data.end());
  }
  return Out;
}

namespace {

// One record at Payload[At]: checked and decoded into *Var; its size in *Used. False (with the reason).
bool DecodeRecord(const UINT8 *Payload, size_t Size, size_t At, Variable *Var, size_t *Used, std::string *Why) {
  // At must not lie beyond Size, or the subtraction would wrap; both callers make sure of that
  // first.
  if (Size - At < kRecordHeaderSize) {
    *Why = "truncated header";
    return false;
  }
  std::memcpy(&Var->Guid, &Payload[At], sizeof(EFI_GUID));
  Var->Attributes = Get<UINT32>(&Payload[At + 16]);
  // Widened to 64 bits so that the sum of two 32-bit sizes cannot wrap in the bounds check below.
  UINT64 NameSize = Get<UINT32>(&Payload[At + 20]);
  UINT64 DataSize = Get<UINT32>(&Payload[At + 24]);
  size_t Start = At;
  At += kRecordHeaderSize;
  // The shortest valid name is one character plus terminator, 4 bytes. Empty data is refused
  // because the store treats a write of no data as a deletion.
  if (NameSize < 2 * sizeof(CHAR16) || NameSize % sizeof(CHAR16) != 0 || DataSize == 0 ||
      NameSize + DataSize > Size - At) {
    *Why = "bad name or data size";
    return false;
  }
  const UINT32 Required = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const UINT32 Allowed = Required | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((Var->Attributes & Required) != Required || (Var->Attributes & ~Allowed) != 0) {
    *Why = "bad attributes";
    return false;
  }
  size_t Chars = NameSize / sizeof(CHAR16) - 1;
  Var->Name.clear();
  for (size_t I = 0; I <= Chars; ++I) {
    CHAR16 C = Get<UINT16>(&Payload[At + I * sizeof(CHAR16)]);
    // Fails both for a zero inside the name and for a missing one at its end. With a name size of
    // 6, characters 0 and 1 must be nonzero and character 2 must be zero.
    if ((C == 0) != (I == Chars)) {
      *Why = "name not terminated where its size says";
      return false;
    }
    if (I < Chars) Var->Name.push_back(C);
  }
  At += NameSize;
  Var->Data.assign(Payload + At, Payload + At + DataSize);
  *Used = At + DataSize - Start;
  return true;
}

// A repeated key would break enumeration, which finds its place by name and GUID: with the same
// key at positions 0 and 2, the step after 2 would lead back to 1 without end.
bool Duplicate(const std::vector<Variable> &Seen, const Variable &Var) {
  for (const Variable &Other : Seen) {
    if (Other.Name == Var.Name && SameGuid(Other.Guid, Var.Guid)) return true;
  }
  return false;
}

// Version 2: every record is "HFVR", a CRC32 over the rest of the record, then a version-1 record.
constexpr UINT32 kRecordMarker = 0x52564648;  // "HFVR"
// 4 bytes of marker and 4 of checksum.
constexpr size_t kRecordPrefix = 8;

}  // namespace

// All or nothing: records collect in a local list that replaces *Variables after the last one
// passes. An empty payload is a valid empty list.
bool DecodeVariables(const std::vector<UINT8> &Payload, std::vector<Variable> *Variables, std::string *Why) {
  std::vector<Variable> Out;
  size_t At = 0;
  while (At < Payload.size()) {
    const std::string Where = "record " + std::to_string(Out.size() + 1) + ": ";
    Variable Var;
    size_t Used = 0;
    if (!DecodeRecord(Payload.data(), Payload.size(), At, &Var, &Used, Why)) {
      *Why = Where + *Why;
      return false;
    }
    At += Used;
    if (Duplicate(Out, Var)) {
      *Why = Where + "duplicate variable";
      return false;
    }
    Out.push_back(std::move(Var));
  }
  *Variables = std::move(Out);
  return true;
}

std::vector<UINT8> EncodeVariableFile(const std::vector<Variable> &Variables) {
  std::vector<UINT8> Out(kVariableFileMagic, kVariableFileMagic + 8);
  Put<UINT32>(Out, kVariableFileVersion);
  Put<UINT32>(Out, kHeaderSize);
  Put<UINT64>(Out, 0);  // records are checked one by one
  Put<UINT32>(Out, 0);
  Put<UINT32>(Out, Crc32(Out.data(), kHeaderCrcOffset));
  for (const Variable &Var : Variables) {
    // A one-element list yields exactly one record, so both file versions share the same record
    // layout.
    std::vector<UINT8> Record = EncodeVariables({Var});
    Put<UINT32>(Out, kRecordMarker);
    Put<UINT32>(Out, Crc32(Record.data(), Record.size()));
    Out.insert(Out.end(), Record.begin(), Record.end());
  }
  return Out;
}

bool DecodeVariableFile(const std::vector<UINT8> &File, std::vector<Variable> *Variables, UINTN *Damaged,
                        std::string *Why) {
  *Damaged = 0;
  // DecodeContainer repeats these two tests and fails on them; it is called here for the reason it
  // puts in *Why.
  if (File.size() < kHeaderSize || std::memcmp(File.data(), kVariableFileMagic, 8) != 0) {
    std::vector<UINT8> Payload;
    return DecodeContainer(kVariableFileMagic, File, &Payload, Why) && DecodeVariables(Payload, Variables, Why);
  }
  bool HeaderWhole = Get<UINT32>(&File[kHeaderCrcOffset]) == Crc32(File.data(), kHeaderCrcOffset);
  UINT32 Version = Get<UINT32>(&File[8]);
  if (HeaderWhole && Version == kStoreFileVersion) {
    std::vector<UINT8> Payload;
    return DecodeContainer(kVariableFileMagic, File, &Payload, Why) && DecodeVariables(Payload, Variables, Why);
  }
  // The version counts only when the header checksum holds; with a damaged header the scan below
  // decides what can be kept.
  if (HeaderWhole && Version != kVariableFileVersion) {
    *Why = "unsupported version " + std::to_string(Version);
    return false;
  }
  // Version 2 (or a damaged header in front of its records): keep every record that checks out, and look
  // for the next record marker after damage.
  if (!HeaderWhole) ++*Damaged;
  std::vector<Variable> Out;
  size_t At = kHeaderSize;
  bool InDamage = false;
  while (At < File.size()) {
    Variable Var;
    size_t Used = 0;
    std::string Ignored;
    // The order matters: the length test guards the marker and checksum reads, and DecodeRecord
    // bounds Used before the checksum runs over that many bytes. A second record with the same key
    // counts as damage, so the first one stays.
    bool Good = File.size() - At >= kRecordPrefix && Get<UINT32>(&File[At]) == kRecordMarker &&
                DecodeRecord(File.data(), File.size(), At + kRecordPrefix, &Var, &Used, &Ignored) &&
                Crc32(&File[At + kRecordPrefix], Used) == Get<UINT32>(&File[At + 4]) && !Duplicate(Out, Var);
    if (!Good) {
      // Counts once per stretch, however many bytes are then stepped over.
      if (!InDamage) ++*Damaged;
      InDamage = true;
      // Moves a single byte, since the sizes in a damaged record cannot be relied on to find the
      // next one.
      ++At;
      continue;
    }
    InDamage = false;
    At += kRecordPrefix + Used;
    Out.push_back(std::move(Var));
  }
  *Variables = std::move(Out);
  return true;
}

std::vector<UINT8> EncodeState(const PersistentState &State) {
  std::vector<UINT8> Out;
  Put<INT64>(Out, State.ClockOffsetSeconds);
  Put<INT16>(Out, State.TimeZone);
  Put<UINT8>(Out, State.Daylight);
  // Padding that puts the counter at offset 12, where DecodeState reads it.
  Put<UINT8>(Out, 0);
  Put<UINT32>(Out, State.HighMonotonicCount);
  return Out;
}

bool DecodeState(const std::vector<UINT8> &Payload, PersistentState *State, std::string *Why) {
  if (Payload.size() != kStatePayloadSize) {
    *Why = "state record of unexpected size";
    return false;
  }
  State->ClockOffsetSeconds = Get<INT64>(&Payload[0]);
  State->TimeZone = Get<INT16>(&Payload[8]);
  State->Daylight = Payload[10];
  State->HighMonotonicCount = Get<UINT32>(&Payload[12]);
  return true;
}

ReadResult ReadWholeFile(const std::string &Path, std::vector<UINT8> *Bytes, std::string *Why) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    // Reported apart from Failed, and without a reason, so a caller can tell a file that does not
    // exist yet from one it cannot read.
    if (errno == ENOENT) return ReadResult::Missing;
    *Why = Errno("open");
    return ReadResult::Failed;
  }
  Bytes->clear();
  UINT8 Chunk[8192];
  for (;;) {
    ssize_t Got = read(Fd, Chunk, sizeof(Chunk));
    if (Got < 0) {
      if (errno == EINTR) continue;
      *Why = Errno("read");
      close(Fd);
      return ReadResult::Failed;
    }
    // End of file. An existing but empty file gives Read with no bytes, which the decoders then
    // refuse as too short.
    if (Got == 0) break;
    Bytes->insert(Bytes->end(), Chunk, Chunk + Got);
  }
  close(Fd);
  return ReadResult::Read;
}

void SetCommitHook(void (*Hook)(CommitStage Stage)) { gCommitHook = Hook; }

// The temporary file sits beside Path because rename cannot cross file systems. O_TRUNC clears
// what an interrupted earlier run may have left there.
bool ReplaceFileAtomically(const std::string &Path, const std::vector<UINT8> &Bytes, std::string *Why) {
  const std::string Temporary = Path + ".tmp";
  int Fd = open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) {
    *Why = Errno(("create " + Temporary).c_str());
    return false;
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete contents.
  if (!WriteAll(Fd, Bytes.data(), Bytes.size()) || fsync(Fd) != 0) {
    *Why = Errno(("write " + Temporary).c_str());
    close(Fd);
    unlink(Temporary.c_str());
    return false;
  }
  if (close(Fd) != 0) {
    *Why = Errno(("close " + Temporary).c_str());
    unlink(Temporary.c_str());
    return false;
  }
  // The new contents are durable here while Path still holds the old ones.
  if (gCommitHook) gCommitHook(CommitStage::TemporaryFileSynced);
  if (rename(Temporary.c_str(), Path.c_str()) != 0) {
    *Why = Errno(("rename " + Temporary).c_str());
    unlink(Temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  int Folder = open(FolderOf(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Folder >= 0) {
    fsync(Folder);
    close(Folder);
  }
  return true;
}

std::string SetDamagedFileAside(const std::string &Path) {
  std::string Aside = Path + ".corrupt";
  struct stat Info;
  // lstat rather than stat, so that a dangling symbolic link also counts as a taken name. With
  // ".corrupt" in use, ".corrupt.1" is tried next.
  for (int N = 1; lstat(Aside.c_str(), &Info) == 0; ++N) Aside = Path + ".corrupt." + std::to_string(N);
  if (rename(Path.c_str(), Aside.c_str()) != 0) return {};
  return Aside;
}

}  // namespace host::runtime

// Files that hold what the runtime services keep across boots: the non-volatile variables and the clock and
// counter state. Our own container: a header with magic, version, sizes and CRC32s, then a payload. A file
// is only ever replaced whole (temporary file, fsync, rename, fsync of the folder), so a crash leaves either
// the old or the new contents; a file that fails any check is set aside, never overwritten.
#pragma once
#include <string>
#include <vector>

#include "host/runtime/VariableStore.h"
#include "uefi/Uefi.h"

namespace host::runtime {

inline constexpr UINT32 kStoreFileVersion = 1;
// The variables file since records carry their own checksums: damage loses only the records it touches.
inline constexpr UINT32 kVariableFileVersion = 2;
inline constexpr char kVariableFileMagic[8] = {'H', 'F', 'W', 'V', 'A', 'R', 'S', 0};
inline constexpr char kStateFileMagic[8] = {'H', 'F', 'W', 'S', 'T', 'A', 'T', 'E'};

// CRC32 of the zlib polynomial (the one boot services' CalculateCrc32 uses).
UINT32 Crc32(const void *Data, size_t Size, UINT32 Crc = 0);

std::vector<UINT8> EncodeContainer(const char (&Magic)[8], const std::vector<UINT8> &Payload);
// False (with the reason) when the bytes are not a complete, undamaged container of that magic and version.
bool DecodeContainer(const char (&Magic)[8], const std::vector<UINT8> &File, std::vector<UINT8> *Payload,
                     std::string *Why);

std::vector<UINT8> EncodeVariables(const std::vector<Variable> &Variables);
// Checks every record (bounds, terminated names, attributes, duplicates).
bool DecodeVariables(const std::vector<UINT8> &Payload, std::vector<Variable> *Variables, std::string *Why);

// The variables file as written now (version 2): the header, then for each variable "HFVR", a CRC32 of the
// record, and the record as EncodeVariables writes it.
std::vector<UINT8> EncodeVariableFile(const std::vector<Variable> &Variables);
// Reads a variables file of either version. Version 1 is all or nothing. Version 2 keeps every record
// that checks out; *Damaged counts the damaged stretches skipped (a damaged header counts as one). False
// (with the reason) when the file is not a variables file or a version-1 file fails any check.
bool DecodeVariableFile(const std::vector<UINT8> &File, std::vector<Variable> *Variables, UINTN *Damaged,
                        std::string *Why);

// The part of the real-time clock and of the monotonic counter that outlives a boot.
struct PersistentState {
  INT64 ClockOffsetSeconds = 0;  // added to the host's real time
  INT16 TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 Daylight = 0;
  UINT32 HighMonotonicCount = 0;
};
std::vector<UINT8> EncodeState(const PersistentState &State);
bool DecodeState(const std::vector<UINT8> &Payload, PersistentState *State, std::string *Why);

enum class ReadResult { Missing, Read, Failed };
// Reads a whole file; Failed carries the reason.
ReadResult ReadWholeFile(const std::string &Path, std::vector<UINT8> *Bytes, std::string *Why);

// Points in a replacement at which a test can stop the process, to show what a crash there leaves behind.
enum class CommitStage { TemporaryFileSynced };
void SetCommitHook(void (*Hook)(CommitStage Stage));

// Replaces Path with Bytes through Path + ".tmp". False (with the reason) when any step fails; Path is then
// untouched.
bool ReplaceFileAtomically(const std::string &Path, const std::vector<UINT8> &Bytes, std::string *Why);

// Renames a damaged file to Path + ".corrupt" (or ".corrupt.N" when that exists already) and returns the
// new name; empty when the rename failed.
std::string SetDamagedFileAside(const std::string &Path);

}  // namespace host::runtime

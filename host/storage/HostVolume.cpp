// A host directory as a simple file system with FAT behaviour. Every file handle holds a host descriptor, so
// its data stays reachable when another handle renames or deletes the file; the handle's path is followed
// through renames made by this volume. A handle that may only read a file takes its descriptor when it first
// reads (or when another handle deletes the file): a listing that opens every entry and reads none of them
// costs no host open and close per entry.
#include "host/storage/AttributeStore.h"
#include "host/storage/StorageCommon.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace host {
namespace {

using namespace host::storage;

constexpr UINT32 kVolumeSignature = SIGNATURE_32('H', 'V', 'O', 'L');
constexpr UINT32 kFileSignature = SIGNATURE_32('H', 'F', 'I', 'L');
constexpr UINT64 kValidOpenModes[] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                      EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE};
// Attributes kept in the attribute store rather than on the host.
constexpr UINT64 kStoredFileAttributes = EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE;
constexpr UINT64 kStoredDirectoryAttributes = kStoredFileAttributes | EFI_FILE_READ_ONLY;

struct Volume;
struct FileRecord;

// The interface handed to callers; standard layout so the protocol pointer leads back to it.
struct FileInterface {
  EFI_FILE_PROTOCOL Protocol;
  UINT32 Signature;
  FileRecord *Record;
};

struct VolumeInterface {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  UINT32 Signature;
  Volume *Owner;
};

struct FileRecord {
  FileInterface Interface;
  Volume *Vol = nullptr;
  std::string Path;  // host path below the root, components joined by '/'; empty for the root
  bool Directory = false;
  bool Writable = false;
  bool Gone = false;  // deleted through another handle
  int Fd = -1;
  bool SharedFd = false;  // the volume's root descriptor, closed with the volume
  bool Deferred = false;  // a read-only file whose descriptor is not taken yet (Fd -1)
  UINT64 Position = 0;
  std::list<FileRecord *>::iterator InOpenFiles;  // so a close does not search the volume's list
  // Directory reads: a snapshot taken when reading starts at position 0.
  std::vector<std::string> Listing;
  size_t NextEntry = 0;
  bool Listed = false;
  // Written data the host has not yet been asked to send to its disk: a run of sequential writes.
  UINT64 UnsentFrom = 0;
  UINT64 UnsentBytes = 0;
};

struct Volume {
  VolumeInterface Interface;
  STORAGE_DEVICE_PATH DevicePath;
  EFI_HANDLE Handle = nullptr;
  std::string Root;
  HostVolumeOptions Options;
  AttributeStore Attributes;
  std::list<FileRecord *> OpenFiles;
  int RootFd = -1;             // shared by the root's records: a listing opens the root for every entry
  mutable UINT32 Cluster = 0;  // the host's block size, asked once
  // The last seconds converted to host local time: a directory's entries mostly share a few stamps.
  struct LocalTime {
    bool Valid = false;
    time_t Second = 0;
    struct tm Parts = {};
  };
  mutable LocalTime LocalTimes[4];
  mutable size_t NextLocalTime = 0;
};

UINT32 gNextVolumeIndex = 0;

std::string HostPath(const Volume &Vol, const std::string &Path) {
  return Path.empty() ? Vol.Root : Vol.Root + "/" + Path;
}

std::string ParentOf(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash);
}

std::string LeafOf(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string Join(const std::string &Directory, const std::string &Name) {
  return Directory.empty() ? Name : Directory + "/" + Name;
}

bool IsReservedName(const std::string &Directory, const std::string &Name) {
  return Directory.empty() && Name.rfind(kAttributeFileName, 0) == 0;
}

EFI_STATUS StatusFromErrno(int Error) {
  switch (Error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return EFI_VOLUME_FULL;
    case EACCES:
    case EPERM:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
      return EFI_ACCESS_DENIED;
    case EROFS:
      return EFI_WRITE_PROTECTED;
    case ENOENT:
    case ENOTDIR:
      return EFI_NOT_FOUND;
    case ENOMEM:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// Finds Name in the host directory Directory (relative to the root), exact spelling first, then without case;
// St is the status of what was found. DirFd, when not -1, is a descriptor of that directory: the exact name is
// then asked relative to it, without the host walking the whole path again.
bool LookUp(const Volume &Vol, const std::string &Directory, const std::u16string &Name, std::string &Found,
            struct stat &St, int DirFd = -1) {
  std::string Exact;
  if (ToUtf8(Name, Exact) && !IsReservedName(Directory, Exact) && Exact.find('/') == std::string::npos) {
    int Asked = DirFd >= 0 ? ::fstatat(DirFd, Exact.c_str(), &St, 0)
                           : ::stat(HostPath(Vol, Join(Directory, Exact)).c_str(), &St);
    if (Asked == 0) {
      Found = Exact;
      return true;
    }
  }
  DIR *Dir = ::opendir(HostPath(Vol, Directory).c_str());
  if (!Dir) return false;
  std::vector<std::string> Matches;
  while (dirent *Entry = ::readdir(Dir)) {
    std::string Candidate = Entry->d_name;
    if (Candidate == "." || Candidate == ".." || IsReservedName(Directory, Candidate)) continue;
    if (SameNameNoCase(ToUtf16(Candidate), Name)) Matches.push_back(Candidate);
  }
  ::closedir(Dir);
  if (Matches.empty()) return false;
  // Several spellings can exist on a case-sensitive host: take the first in a stable order.
  std::sort(Matches.begin(), Matches.end());
  Found = Matches.front();
  return ::stat(HostPath(Vol, Join(Directory, Found)).c_str(), &St) == 0;
}

bool IsDirectoryPath(const Volume &Vol, const std::string &Path) {
  struct stat St;
  return ::stat(HostPath(Vol, Path).c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Walks a file name ("\" separated; absolute from the root or relative to Base) through the host tree.
// On success Path is the host path of the whole name, and Known says whether St holds its status (the walk
// looked it up). When only the last component is missing, Missing holds it, Path is the directory that
// would hold it, and the result is EFI_NOT_FOUND. BaseFd (-1: none) is a descriptor of the directory Base.
EFI_STATUS Resolve(const Volume &Vol, const std::string &Base, bool BaseIsDirectory, const CHAR16 *FileName,
                   std::string &Path, std::u16string &Missing, struct stat &St, bool &Known, int BaseFd = -1) {
  Known = false;
  std::u16string Name(FileName);
  std::vector<std::u16string> Components;
  bool Absolute = !Name.empty() && Name[0] == u'\\';
  size_t Start = 0;
  while (Start <= Name.size()) {
    size_t End = Name.find(u'\\', Start);
    if (End == std::u16string::npos) End = Name.size();
    std::u16string Part = Name.substr(Start, End - Start);
    if (!Part.empty() && Part != u".") Components.push_back(Part);
    Start = End + 1;
  }
  Missing.clear();
  if (Absolute) {
    Path.clear();
    BaseFd = -1;
  } else {
    Path = Base;
    if (!Components.empty() && !BaseIsDirectory) return EFI_NOT_FOUND;
  }
  for (size_t I = 0; I < Components.size(); ++I) {
    bool Last = I + 1 == Components.size();
    if (Components[I] == u"..") {
      if (Path.empty()) return EFI_NOT_FOUND;  // nothing lies above the root
      Path = ParentOf(Path);
      BaseFd = -1;
      Known = false;
      continue;
    }
    std::string Found;
    // The descriptor stands for Base only while the walk is still there.
    if (!LookUp(Vol, Path, Components[I], Found, St, I == 0 ? BaseFd : -1)) {
      if (Last) Missing = Components[I];
      return EFI_NOT_FOUND;
    }
    Path = Join(Path, Found);
    Known = true;
    if (!Last && !S_ISDIR(St.st_mode)) return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// --- time stamps ---------------------------------------------------------------------------------------------

void ToEfiTime(const Volume &Vol, const timespec &Stamp, EFI_TIME &Out) {
  Out = {};
  struct tm Parts = {};
  INT16 Zone = Vol.Options.TimeZone;
  if (Zone == EFI_UNSPECIFIED_TIMEZONE) {
    time_t Seconds = Stamp.tv_sec;
    auto Known = std::find_if(std::begin(Vol.LocalTimes), std::end(Vol.LocalTimes),
                              [&](const Volume::LocalTime &Slot) { return Slot.Valid && Slot.Second == Seconds; });
    if (Known != std::end(Vol.LocalTimes)) {
      Parts = Known->Parts;
    } else {
      if (!localtime_r(&Seconds, &Parts)) return;
      Volume::LocalTime &Slot = Vol.LocalTimes[Vol.NextLocalTime++ % std::size(Vol.LocalTimes)];
      Slot = {true, Seconds, Parts};
    }
  } else {
    time_t Seconds = Stamp.tv_sec - time_t(Zone) * 60;  // local time = UTC - TimeZone
    if (!gmtime_r(&Seconds, &Parts)) return;
  }
  Out.Year = UINT16(Parts.tm_year + 1900);
  Out.Month = UINT8(Parts.tm_mon + 1);
  Out.Day = UINT8(Parts.tm_mday);
  Out.Hour = UINT8(Parts.tm_hour);
  Out.Minute = UINT8(Parts.tm_min);
  Out.Second = UINT8(Parts.tm_sec);
  Out.Nanosecond = UINT32(Stamp.tv_nsec);
  Out.TimeZone = Zone;
  Out.Daylight = 0;
}

bool IsZeroTime(const EFI_TIME &T) {
  static const EFI_TIME Zero = {};
  return std::memcmp(&T, &Zero, sizeof(T)) == 0;
}

bool SameTime(const EFI_TIME &A, const EFI_TIME &B) {
  return A.Year == B.Year && A.Month == B.Month && A.Day == B.Day && A.Hour == B.Hour && A.Minute == B.Minute &&
         A.Second == B.Second && A.Nanosecond == B.Nanosecond && A.TimeZone == B.TimeZone && A.Daylight == B.Daylight;
}

bool IsValidTime(const EFI_TIME &T) {
  static const UINT8 Days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1) return false;
  bool Leap = (T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0;
  if (T.Day > Days[T.Month - 1] || (T.Month == 2 && T.Day == 29 && !Leap)) return false;
  if (T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999) return false;
  return T.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (T.TimeZone >= -1440 && T.TimeZone <= 1440);
}

timespec FromEfiTime(const EFI_TIME &T) {
  struct tm Parts = {};
  Parts.tm_year = T.Year - 1900;
  Parts.tm_mon = T.Month - 1;
  Parts.tm_mday = T.Day;
  Parts.tm_hour = T.Hour;
  Parts.tm_min = T.Minute;
  Parts.tm_sec = T.Second;
  timespec Out = {};
  if (T.TimeZone == EFI_UNSPECIFIED_TIMEZONE) {
    Parts.tm_isdst = -1;
    Out.tv_sec = mktime(&Parts);
  } else {
    Out.tv_sec = timegm(&Parts) + time_t(T.TimeZone) * 60;
  }
  Out.tv_nsec = long(T.Nanosecond);
  return Out;
}

// --- file information ----------------------------------------------------------------------------------------

struct EntryInfo {
  UINT64 FileSize = 0;
  UINT64 PhysicalSize = 0;
  EFI_TIME Create = {}, Access = {}, Modify = {};
  UINT64 Attribute = 0;
  std::u16string Name;
};

// Bytes of file data below the root (the attribute file left out), for a volume with a space limit.
UINT64 UsedBytes(const Volume &Vol) {
  UINT64 Used = 0;
  std::error_code Error;
  for (auto Walk = std::filesystem::recursive_directory_iterator(Vol.Root, Error);
       !Error && Walk != std::filesystem::recursive_directory_iterator(); Walk.increment(Error)) {
    if (Walk.depth() == 0 && Walk->path().filename().string().rfind(kAttributeFileName, 0) == 0) continue;
    std::error_code SizeError;
    if (Walk->is_regular_file(SizeError)) {
      UINT64 Size = Walk->file_size(SizeError);
      if (!SizeError) Used += Size;
    }
  }
  return Used;
}

UINT64 SpaceLeft(const Volume &Vol) {
  UINT64 Used = UsedBytes(Vol);
  return Used < Vol.Options.SpaceLimit ? Vol.Options.SpaceLimit - Used : 0;
}

UINT32 ClusterSize(const Volume &Vol) {
  if (Vol.Cluster != 0) return Vol.Cluster;
  struct statvfs Vfs;
  if (::statvfs(Vol.Root.c_str(), &Vfs) != 0 || Vfs.f_bsize == 0 || Vfs.f_bsize > MAX_UINT32) return 4096;
  Vol.Cluster = UINT32(Vfs.f_bsize);
  return Vol.Cluster;
}

// Host status and, where the host file system keeps one, the birth time, in one call, of Name relative to
// the directory descriptor DirFd (statx's own conventions).
bool StatxAt(int DirFd, const char *Name, int Flags, struct stat &St, timespec &Birth, bool &HaveBirth) {
  struct statx Sx;
  if (::statx(DirFd, Name, Flags, STATX_BASIC_STATS | STATX_BTIME, &Sx) != 0) return false;
  St = {};
  St.st_dev = makedev(Sx.stx_dev_major, Sx.stx_dev_minor);
  St.st_ino = Sx.stx_ino;
  St.st_mode = Sx.stx_mode;
  St.st_nlink = Sx.stx_nlink;
  St.st_uid = Sx.stx_uid;
  St.st_gid = Sx.stx_gid;
  St.st_size = off_t(Sx.stx_size);
  St.st_blksize = blksize_t(Sx.stx_blksize);
  St.st_blocks = blkcnt_t(Sx.stx_blocks);
  St.st_atim = {time_t(Sx.stx_atime.tv_sec), long(Sx.stx_atime.tv_nsec)};
  St.st_mtim = {time_t(Sx.stx_mtime.tv_sec), long(Sx.stx_mtime.tv_nsec)};
  St.st_ctim = {time_t(Sx.stx_ctime.tv_sec), long(Sx.stx_ctime.tv_nsec)};
  HaveBirth = (Sx.stx_mask & STATX_BTIME) != 0;
  if (HaveBirth) Birth = {time_t(Sx.stx_btime.tv_sec), long(Sx.stx_btime.tv_nsec)};
  return true;
}

// The same of Path below the root, or of the open descriptor Fd when Fd >= 0.
bool StatWithBirth(const Volume &Vol, const std::string &Path, int Fd, struct stat &St, timespec &Birth,
                   bool &HaveBirth) {
  return Fd >= 0 ? StatxAt(Fd, "", AT_EMPTY_PATH, St, Birth, HaveBirth)
                 : StatxAt(AT_FDCWD, HostPath(Vol, Path).c_str(), 0, St, Birth, HaveBirth);
}

// Describes the entry at Path from host status St; Name is what the record shows as its file name. Birth
// is the host's birth time when the caller has it (null: asked here when it is needed).
EntryInfo Describe(const Volume &Vol, const std::string &Path, const struct stat &St, const std::u16string &Name,
                   const timespec *Birth = nullptr) {
  EntryInfo Info;
  Info.Name = Name;
  StoredAttributes Stored = Path.empty() ? StoredAttributes{} : Vol.Attributes.Get(Path);
  if (S_ISDIR(St.st_mode)) {
    Info.Attribute = EFI_FILE_DIRECTORY | (Stored.Attributes & kStoredDirectoryAttributes);
  } else {
    Info.FileSize = UINT64(St.st_size);
    UINT64 Cluster = ClusterSize(Vol);
    Info.PhysicalSize = (Info.FileSize + Cluster - 1) / Cluster * Cluster;
    Info.Attribute = (Stored.Attributes & kStoredFileAttributes) | ((St.st_mode & S_IWUSR) ? 0 : EFI_FILE_READ_ONLY);
  }
  ToEfiTime(Vol, St.st_atim, Info.Access);
  ToEfiTime(Vol, St.st_mtim, Info.Modify);
  timespec Created = St.st_mtim;
  if (Stored.CreateSeconds >= 0) {
    Created.tv_sec = time_t(Stored.CreateSeconds);
    Created.tv_nsec = long(Stored.CreateNanoseconds);
  } else if (Birth != nullptr) {
    Created = *Birth;
  } else {
    struct statx Sx;
    if (::statx(AT_FDCWD, HostPath(Vol, Path).c_str(), 0, STATX_BTIME, &Sx) == 0 && (Sx.stx_mask & STATX_BTIME)) {
      Created.tv_sec = time_t(Sx.stx_btime.tv_sec);
      Created.tv_nsec = long(Sx.stx_btime.tv_nsec);
    }
  }
  ToEfiTime(Vol, Created, Info.Create);
  return Info;
}

UINTN FileInfoSize(const EntryInfo &Info) { return SIZE_OF_EFI_FILE_INFO + (Info.Name.size() + 1) * sizeof(CHAR16); }

void StoreFileInfo(const EntryInfo &Info, VOID *Buffer) {
  auto *Out = static_cast<EFI_FILE_INFO *>(Buffer);
  Out->Size = FileInfoSize(Info);
  Out->FileSize = Info.FileSize;
  Out->PhysicalSize = Info.PhysicalSize;
  Out->CreateTime = Info.Create;
  Out->LastAccessTime = Info.Access;
  Out->ModificationTime = Info.Modify;
  Out->Attribute = Info.Attribute;
  std::memcpy(Out->FileName, Info.Name.c_str(), (Info.Name.size() + 1) * sizeof(CHAR16));
}

// Takes the descriptor a deferred record has not taken yet. FALSE when the host refuses it.
bool TakeDescriptor(FileRecord &File) {
  if (!File.Deferred) return File.Fd >= 0;
  int Fd = ::open(HostPath(*File.Vol, File.Path).c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  File.Fd = Fd;
  File.Deferred = false;
  return true;
}

// Status of the open record: through its descriptor, so a deleted or moved file still answers.
bool StatRecord(FileRecord &File, struct stat &St) { return TakeDescriptor(File) && ::fstat(File.Fd, &St) == 0; }

EntryInfo DescribeRecord(const FileRecord &File) {
  struct stat St = {};
  timespec Birth = {};
  bool HaveBirth = false;
  if (!StatWithBirth(*File.Vol, File.Path, File.Fd, St, Birth, HaveBirth)) St = {};
  std::u16string Name = File.Path.empty() ? u"" : ToUtf16(LeafOf(File.Path));
  return Describe(*File.Vol, File.Path, St, Name, HaveBirth ? &Birth : nullptr);
}

// --- records -------------------------------------------------------------------------------------------------

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
// Writes go straight to the host file, so whatever reads the host directory sees them when Write returns
// and a failure is reported by the Write that caused it. Once a long run of writes has built up, the host
// starts sending it to the disk, so that a Flush at the end of a big file waits only for its last part.
constexpr UINT64 kWriteBackRun = UINT64(8) << 20;

void StartWriteBack(FileRecord &File, UINT64 At, UINT64 Bytes) {
  if (File.UnsentBytes != 0 && File.UnsentFrom + File.UnsentBytes != At) File.UnsentBytes = 0;
  if (File.UnsentBytes == 0) File.UnsentFrom = At;
  File.UnsentBytes += Bytes;
  if (File.UnsentBytes < kWriteBackRun) return;
  ::sync_file_range(File.Fd, off_t(File.UnsentFrom), off_t(File.UnsentBytes), SYNC_FILE_RANGE_WRITE);
  File.UnsentBytes = 0;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, const VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

FileRecord *RecordOf(EFI_FILE_PROTOCOL *This) {
  if (!This) return nullptr;
  auto *Interface = reinterpret_cast<FileInterface *>(This);
  return Interface->Signature == kFileSignature ? Interface->Record : nullptr;
}

// Whether this process may read the regular file of status St, decided from the status alone: the superuser,
// or the owner with read permission. Anyone else is left to the host's own answer to an open.
bool MayRead(const struct stat &St) {
  static const uid_t User = ::geteuid();
  return User == 0 || (St.st_uid == User && (St.st_mode & S_IRUSR) != 0);
}

// Opens a record for the entry at Path; Known is its status when the caller just looked it up, and
// ParentFd (-1: none) a descriptor of the directory holding it, or of the entry itself when ParentIsSelf. Takes no
// ownership of anything; the record joins the volume's list.
EFI_STATUS NewRecord(Volume &Vol, const std::string &Path, bool Writable, FileRecord *&Out,
                     const struct stat *Known = nullptr, int ParentFd = -1, bool ParentIsSelf = false) {
  struct stat St;
  std::string Host = HostPath(Vol, Path);
  bool Root = Path.empty();
  if (Known != nullptr) {
    St = *Known;
  } else if (!(Root && Vol.RootFd >= 0) && ::stat(Host.c_str(), &St) != 0) {
    return StatusFromErrno(errno);
  }
  bool Directory = Root || S_ISDIR(St.st_mode);
  if (!Directory && !S_ISREG(St.st_mode)) return EFI_ACCESS_DENIED;
  int Fd = Root ? Vol.RootFd : -1;
  // Only where the host surely lets it be read later, so that the open fails just as an eager one would.
  bool Deferred = !Directory && !Writable && Known != nullptr && MayRead(St);
  if (Fd < 0 && !Deferred) {
    int Flags = Directory ? (O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ((Writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    Fd = ParentFd >= 0 && !Root ? ::openat(ParentFd, ParentIsSelf ? "." : LeafOf(Path).c_str(), Flags)
                                : ::open(Host.c_str(), Flags);
    if (Fd < 0) return StatusFromErrno(errno);
    if (Root) Vol.RootFd = Fd;
  }
  auto *File = new FileRecord;
  File->Interface.Protocol = {EFI_FILE_PROTOCOL_REVISION2,
                              FileOpen,
                              FileClose,
                              FileDelete,
                              FileRead,
                              FileWrite,
                              FileGetPosition,
                              FileSetPosition,
                              FileGetInfo,
                              FileSetInfo,
                              FileFlush,
                              FileOpenEx,
                              FileReadEx,
                              FileWriteEx,
                              FileFlushEx};
  File->Interface.Signature = kFileSignature;
  File->Interface.Record = File;
  File->Vol = &Vol;
  File->Path = Path;
  File->Directory = Directory;
  File->Writable = Writable;
  File->Fd = Fd;
  File->SharedFd = Root;
  File->Deferred = Deferred;
  File->InOpenFiles = Vol.OpenFiles.insert(Vol.OpenFiles.end(), File);
  Out = File;
  return EFI_SUCCESS;
}

void FreeRecord(FileRecord *File) {
  File->Vol->OpenFiles.erase(File->InOpenFiles);
  if (File->Fd >= 0 && !File->SharedFd) ::close(File->Fd);
  File->Interface.Signature = 0;
  delete File;
}

bool IsReadOnlyEntry(const Volume &Vol, const std::string &Path, const struct stat *Known) {
  struct stat St;
  if (Path.empty()) return false;
  if (Known != nullptr) {
    St = *Known;
  } else if (::stat(HostPath(Vol, Path).c_str(), &St) != 0) {
    return false;
  }
  if (S_ISDIR(St.st_mode)) return (Vol.Attributes.Get(Path).Attributes & EFI_FILE_READ_ONLY) != 0;
  return (St.st_mode & S_IWUSR) == 0;
}

// Sets the host's owner write permission, which stands for READ_ONLY of a file.
bool SetHostReadOnly(const std::string &Host, bool ReadOnly) {
  struct stat St;
  if (::stat(Host.c_str(), &St) != 0) return false;
  mode_t Mode = St.st_mode & 07777;
  Mode = ReadOnly ? (Mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (Mode | S_IWUSR);
  return ::chmod(Host.c_str(), Mode) == 0;
}

EFI_STATUS CreateEntry(Volume &Vol, const std::string &Directory, const std::u16string &Name, UINT64 Attributes,
                       std::string &Path) {
  if (!IsValidNewName(Name)) return EFI_INVALID_PARAMETER;
  std::string Leaf;
  ToUtf8(Name, Leaf);
  if (IsReservedName(Directory, Leaf)) return EFI_ACCESS_DENIED;
  Path = Join(Directory, Leaf);
  std::string Host = HostPath(Vol, Path);
  if (Attributes & EFI_FILE_DIRECTORY) {
    if (::mkdir(Host.c_str(), 0777) != 0) return StatusFromErrno(errno);
  } else {
    int Fd = ::open(Host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (Fd < 0) return StatusFromErrno(errno);
    ::close(Fd);
  }
  UINT64 Stored = Attributes & ((Attributes & EFI_FILE_DIRECTORY) ? kStoredDirectoryAttributes : kStoredFileAttributes);
  Vol.Attributes.Set(Path, StoredAttributes{Stored, -1, 0});  // also drops what a vanished namesake left
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes) {
  FileRecord *Base = RecordOf(This);
  if (!Base || !NewHandle || !FileName) return EFI_INVALID_PARAMETER;
  if (std::find(std::begin(kValidOpenModes), std::end(kValidOpenModes), OpenMode) == std::end(kValidOpenModes))
    return EFI_INVALID_PARAMETER;
  bool Create = (OpenMode & EFI_FILE_MODE_CREATE) != 0;
  if (Create && (Attributes & ~EFI_FILE_VALID_ATTR)) return EFI_INVALID_PARAMETER;
  Volume &Vol = *Base->Vol;
  bool Writable = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  if (Writable && Vol.Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (Base->Gone && FileName[0] != u'\\') return EFI_NOT_FOUND;

  std::string Path;
  std::u16string Missing;
  struct stat St;
  bool Known = false;
  int BaseFd = Base->Directory && !Base->Gone ? Base->Fd : -1;
  EFI_STATUS Status = Resolve(Vol, Base->Path, Base->Directory, FileName, Path, Missing, St, Known, BaseFd);
  bool Created = false;
  if (Status == EFI_NOT_FOUND && Create && !Missing.empty()) {
    Status = CreateEntry(Vol, Path, Missing, Attributes, Path);
    if (EFI_ERROR(Status)) return Status;
    Created = true;
    if ((Attributes & EFI_FILE_READ_ONLY) && !(Attributes & EFI_FILE_DIRECTORY)) {
      // The new handle may still write: only later write opens are refused.
      FileRecord *File = nullptr;
      Status = NewRecord(Vol, Path, true, File);
      if (EFI_ERROR(Status)) return Status;
      SetHostReadOnly(HostPath(Vol, Path), true);
      *NewHandle = &File->Interface.Protocol;
      return EFI_SUCCESS;
    }
  } else if (EFI_ERROR(Status)) {
    return Status;
  } else if (Writable && IsReadOnlyEntry(Vol, Path, Known ? &St : nullptr)) {
    return EFI_ACCESS_DENIED;
  }
  FileRecord *File = nullptr;
  // An entry right below the base directory is opened through the base's descriptor, and so is the base
  // itself (".", as a walk up a deep tree opens it), without the host walking the whole path again.
  int ParentFd = !Path.empty() && Path != Base->Path && ParentOf(Path) == Base->Path ? BaseFd : -1;
  bool Self = !Created && !Known && !Path.empty() && Path == Base->Path && BaseFd >= 0 && ::fstat(BaseFd, &St) == 0;
  if (Self) {
    Known = true;
    ParentFd = BaseFd;
  }
  Status = NewRecord(Vol, Path, Writable, File, Known && !Created ? &St : nullptr, ParentFd, Self);
  if (EFI_ERROR(Status)) return Status;
  *NewHandle = &File->Interface.Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FileRecord *File = RecordOf(This);
  if (!File) return EFI_INVALID_PARAMETER;
  FreeRecord(File);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FileRecord *File = RecordOf(This);
  if (!File) return EFI_INVALID_PARAMETER;
  Volume &Vol = *File->Vol;
  std::string Path = File->Path;
  bool Directory = File->Directory;
  bool Allowed = File->Writable && !File->Gone && !Path.empty() && !Vol.Options.ReadOnly;
  FreeRecord(File);
  if (!Allowed) return EFI_WARN_DELETE_FAILURE;
  std::string Host = HostPath(Vol, Path);
  // The other handles of the file keep reading what it held.
  if (!Directory)
    for (FileRecord *Other : Vol.OpenFiles)
      if (Other->Deferred && Other->Path == Path) TakeDescriptor(*Other);
  if ((Directory ? ::rmdir(Host.c_str()) : ::unlink(Host.c_str())) != 0) return EFI_WARN_DELETE_FAILURE;
  Vol.Attributes.Erase(Path);
  for (FileRecord *Other : Vol.OpenFiles) {
    if (!PathWithin(Other->Path, Path)) continue;
    Other->Gone = true;
    Other->Deferred = false;  // one the host refused above: never a later file of the same name
  }
  return EFI_SUCCESS;
}

// Lists a directory: "." and ".." first except in the root, then the entries in name order.
void TakeListing(FileRecord &File) {
  File.Listing.clear();
  File.NextEntry = 0;
  File.Listed = true;
  if (!File.Path.empty()) {
    File.Listing.push_back(".");
    File.Listing.push_back("..");
  }
  int Fd = ::dup(File.Fd);
  if (Fd < 0) return;
  DIR *Dir = ::fdopendir(Fd);
  if (!Dir) {
    ::close(Fd);
    return;
  }
  ::rewinddir(Dir);
  // Sorted as NameLess orders names, on keys folded once per name rather than in every comparison.
  struct SortKey {
    std::u16string Folded;
    std::u16string Name16;
    size_t Index;
  };
  std::vector<std::string> Names;
  std::vector<SortKey> Keys;
  while (dirent *Entry = ::readdir(Dir)) {
    std::string Name = Entry->d_name;
    if (Name == "." || Name == ".." || IsReservedName(File.Path, Name)) continue;
    SortKey Key{{}, ToUtf16(Name), Names.size()};
    Key.Folded.resize(Key.Name16.size());
    std::transform(Key.Name16.begin(), Key.Name16.end(), Key.Folded.begin(), FoldChar);
    Keys.push_back(std::move(Key));
    Names.push_back(std::move(Name));
  }
  ::closedir(Dir);
  std::vector<const SortKey *> Order;
  Order.reserve(Keys.size());
  for (const SortKey &Key : Keys) Order.push_back(&Key);
  std::sort(Order.begin(), Order.end(), [](const SortKey *A, const SortKey *B) {
    int Folded = A->Folded.compare(B->Folded);
    return Folded != 0 ? Folded < 0 : A->Name16 < B->Name16;
  });
  File.Listing.reserve(File.Listing.size() + Order.size());
  for (const SortKey *Key : Order) File.Listing.push_back(std::move(Names[Key->Index]));
}

EFI_STATUS ReadDirectory(FileRecord &File, UINTN *BufferSize, VOID *Buffer) {
  Volume &Vol = *File.Vol;
  if (!File.Listed) TakeListing(File);
  while (File.NextEntry < File.Listing.size()) {
    const std::string &Name = File.Listing[File.NextEntry];
    std::string Path = Name == "." ? File.Path : Name == ".." ? ParentOf(File.Path) : Join(File.Path, Name);
    struct stat St;
    timespec Birth = {};
    bool HaveBirth = false;
    // Entries through the directory's own descriptor; ".." by its path, the volume's idea of the parent.
    bool ByPath = Name == ".." || File.Gone;
    bool Found = ByPath        ? StatWithBirth(Vol, Path, -1, St, Birth, HaveBirth)
                 : Name == "." ? StatxAt(File.Fd, "", AT_EMPTY_PATH, St, Birth, HaveBirth)
                               : StatxAt(File.Fd, Name.c_str(), 0, St, Birth, HaveBirth);
    if (!Found || (!S_ISDIR(St.st_mode) && !S_ISREG(St.st_mode))) {
      ++File.NextEntry;  // gone since the listing was taken, or nothing a FAT volume could hold
      continue;
    }
    EntryInfo Info = Describe(Vol, Path, St, ToUtf16(Name), HaveBirth ? &Birth : nullptr);
    UINTN Needed = FileInfoSize(Info);
    if (*BufferSize < Needed) {
      *BufferSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Buffer) return EFI_INVALID_PARAMETER;
    StoreFileInfo(Info, Buffer);
    *BufferSize = Needed;
    ++File.NextEntry;
    return EFI_SUCCESS;
  }
  *BufferSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileRecord *File = RecordOf(This);
  if (!File || !BufferSize) return EFI_INVALID_PARAMETER;
  if (File->Directory) return ReadDirectory(*File, BufferSize, Buffer);
  if (*BufferSize && !Buffer) return EFI_INVALID_PARAMETER;
  struct stat St;
  if (!StatRecord(*File, St)) return EFI_DEVICE_ERROR;
  if (File->Position > UINT64(St.st_size)) return EFI_DEVICE_ERROR;
  UINTN Done = 0;
  while (Done < *BufferSize) {
    ssize_t Got =
        ::pread(File->Fd, static_cast<UINT8 *>(Buffer) + Done, *BufferSize - Done, off_t(File->Position + Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      *BufferSize = Done;
      File->Position += Done;
      return EFI_DEVICE_ERROR;
    }
    if (Got == 0) break;
    Done += UINTN(Got);
  }
  *BufferSize = Done;
  File->Position += Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  FileRecord *File = RecordOf(This);
  if (!File || !BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  if (File->Directory) return EFI_UNSUPPORTED;
  if (File->Vol->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!File->Writable) return EFI_ACCESS_DENIED;
  UINTN Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Wanted = *BufferSize;
  if (File->Vol->Options.SpaceLimit != 0 && Wanted > 0) {
    struct stat St = {};
    UINT64 Size = ::fstat(File->Fd, &St) == 0 ? UINT64(St.st_size) : 0;
    UINT64 Room = Size + SpaceLeft(*File->Vol);
    UINT64 Fits = Room > File->Position ? Room - File->Position : 0;
    if (Fits < Wanted) {
      Wanted = UINTN(Fits);
      Status = EFI_VOLUME_FULL;
    }
  }
  // A position past the end leaves a hole, which the host reads back as zeros.
  while (Done < Wanted) {
    ssize_t Put =
        ::pwrite(File->Fd, static_cast<const UINT8 *>(Buffer) + Done, Wanted - Done, off_t(File->Position + Done));
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) {
      Status = Put < 0 ? StatusFromErrno(errno) : EFI_VOLUME_FULL;
      break;
    }
    Done += UINTN(Put);
  }
  *BufferSize = Done;
  if (Done > 0) StartWriteBack(*File, File->Position, Done);
  File->Position += Done;
  return Status;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FileRecord *File = RecordOf(This);
  if (!File || !Position) return EFI_INVALID_PARAMETER;
  if (File->Directory) return EFI_UNSUPPORTED;
  *Position = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FileRecord *File = RecordOf(This);
  if (!File) return EFI_INVALID_PARAMETER;
  if (File->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    File->Listed = false;
    File->NextEntry = 0;
    return EFI_SUCCESS;
  }
  if (Position == MAX_UINT64) {
    struct stat St;
    if (!StatRecord(*File, St)) return EFI_DEVICE_ERROR;
    Position = UINT64(St.st_size);
  }
  File->Position = Position;
  return EFI_SUCCESS;
}

std::u16string VolumeLabel(const Volume &Vol) {
  const auto &Stored = Vol.Attributes.Label();
  return Stored ? ToUtf16(*Stored) : Vol.Options.Label;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  FileRecord *File = RecordOf(This);
  if (!File || !Type || !BufferSize) return EFI_INVALID_PARAMETER;
  Volume &Vol = *File->Vol;
  if (!std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID))) {
    EntryInfo Info = DescribeRecord(*File);
    UINTN Needed = FileInfoSize(Info);
    if (*BufferSize < Needed) {
      *BufferSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Buffer) return EFI_INVALID_PARAMETER;
    StoreFileInfo(Info, Buffer);
    *BufferSize = Needed;
    return EFI_SUCCESS;
  }
  bool SystemInfo = !std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID));
  bool LabelInfo = !std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID));
  if (!SystemInfo && !LabelInfo) return EFI_UNSUPPORTED;
  std::u16string Label = VolumeLabel(Vol);
  UINTN LabelBytes = (Label.size() + 1) * sizeof(CHAR16);
  UINTN Needed = (SystemInfo ? SIZE_OF_EFI_FILE_SYSTEM_INFO : 0) + LabelBytes;
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Buffer) return EFI_INVALID_PARAMETER;
  if (SystemInfo) {
    auto *Out = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
    struct statvfs Vfs = {};
    if (::statvfs(Vol.Root.c_str(), &Vfs) != 0) return EFI_DEVICE_ERROR;
    Out->Size = Needed;
    Out->ReadOnly = Vol.Options.ReadOnly ? TRUE : FALSE;
    Out->VolumeSize = UINT64(Vfs.f_blocks) * Vfs.f_frsize;
    Out->FreeSpace = UINT64(Vfs.f_bavail) * Vfs.f_frsize;
    if (Vol.Options.SpaceLimit != 0) {
      Out->VolumeSize = Vol.Options.SpaceLimit;
      Out->FreeSpace = SpaceLeft(Vol);
    }
    Out->BlockSize = ClusterSize(Vol);
    std::memcpy(Out->VolumeLabel, Label.c_str(), LabelBytes);
  } else {
    std::memcpy(static_cast<EFI_FILE_SYSTEM_VOLUME_LABEL *>(Buffer)->VolumeLabel, Label.c_str(), LabelBytes);
  }
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// Reads a zero-ended label from a caller's record of Bytes bytes.
EFI_STATUS TakeLabel(const CHAR16 *Text, UINTN Bytes, std::u16string &Label) {
  UINTN Units = Bytes / sizeof(CHAR16);
  Label.clear();
  for (UINTN I = 0; I < Units; ++I) {
    if (Text[I] == 0) return EFI_SUCCESS;
    if (Text[I] < 0x20) return EFI_INVALID_PARAMETER;
    Label += Text[I];
  }
  return EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS SetLabel(Volume &Vol, const std::u16string &Label) {
  std::string Text;
  if (!ToUtf8(Label, Text)) return EFI_INVALID_PARAMETER;
  return Vol.Attributes.SetLabel(Text) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Renames or moves the record's entry to Name (absolute, or relative to the entry's directory).
EFI_STATUS MoveEntry(FileRecord &File, const std::u16string &Name) {
  Volume &Vol = *File.Vol;
  size_t Slash = Name.rfind(u'\\');
  std::u16string DirectoryPart = Slash == std::u16string::npos ? u"" : Name.substr(0, Slash + 1);
  std::u16string Leaf = Slash == std::u16string::npos ? Name : Name.substr(Slash + 1);
  if (!IsValidNewName(Leaf)) return EFI_INVALID_PARAMETER;
  std::string Directory;
  std::u16string Missing;
  struct stat St;
  bool Known = false;
  EFI_STATUS Status = Resolve(Vol, ParentOf(File.Path), true, DirectoryPart.c_str(), Directory, Missing, St, Known);
  if (EFI_ERROR(Status)) return Status;
  if (!IsDirectoryPath(Vol, Directory)) return EFI_NOT_FOUND;
  std::string LeafText;
  ToUtf8(Leaf, LeafText);
  if (IsReservedName(Directory, LeafText)) return EFI_ACCESS_DENIED;
  std::string Target = Join(Directory, LeafText);
  if (Target == File.Path) return EFI_SUCCESS;
  std::string Existing;
  if (LookUp(Vol, Directory, Leaf, Existing, St) && Join(Directory, Existing) != File.Path) return EFI_ACCESS_DENIED;
  if (File.Directory && PathWithin(Directory, File.Path)) return EFI_ACCESS_DENIED;  // into itself
  if (::rename(HostPath(Vol, File.Path).c_str(), HostPath(Vol, Target).c_str()) != 0) return StatusFromErrno(errno);
  std::string Old = File.Path;
  Vol.Attributes.Move(Old, Target);
  for (FileRecord *Other : Vol.OpenFiles)
    if (!Other->Gone && PathWithin(Other->Path, Old)) Other->Path = Target + Other->Path.substr(Old.size());
  return EFI_SUCCESS;
}

EFI_STATUS SetFileInfo(FileRecord &File, UINTN BufferSize, const EFI_FILE_INFO *New) {
  Volume &Vol = *File.Vol;
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || New->Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) ||
      New->Size > BufferSize)
    return EFI_BAD_BUFFER_SIZE;
  std::u16string Name;
  UINTN Units = (New->Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Units && New->FileName[Length]) ++Length;
  if (Length == Units) return EFI_INVALID_PARAMETER;  // no terminating zero inside the record
  Name.assign(New->FileName, Length);
  if (File.Gone) return EFI_NOT_FOUND;
  if (New->Attribute & ~EFI_FILE_VALID_ATTR) return EFI_INVALID_PARAMETER;
  for (const EFI_TIME *T : {&New->CreateTime, &New->LastAccessTime, &New->ModificationTime})
    if (!IsZeroTime(*T) && !IsValidTime(*T)) return EFI_INVALID_PARAMETER;

  EntryInfo Now = DescribeRecord(File);
  if ((New->Attribute ^ Now.Attribute) & EFI_FILE_DIRECTORY) return EFI_ACCESS_DENIED;
  bool IsRoot = File.Path.empty();
  if (IsRoot && !Name.empty()) return EFI_ACCESS_DENIED;
  bool Renamed = !IsRoot && Name != Now.Name;
  bool Resized = New->FileSize != Now.FileSize;
  if (File.Directory && Resized) return EFI_ACCESS_DENIED;
  auto Changed = [](const EFI_TIME &Wanted, const EFI_TIME &Current) {
    return !IsZeroTime(Wanted) && !SameTime(Wanted, Current);
  };
  bool NewCreate = Changed(New->CreateTime, Now.Create);
  bool NewAccess = Changed(New->LastAccessTime, Now.Access);
  bool NewModify = Changed(New->ModificationTime, Now.Modify);
  if (!File.Writable && (Renamed || Resized || NewCreate || NewAccess || NewModify)) return EFI_ACCESS_DENIED;
  if (IsRoot) return EFI_SUCCESS;  // the root keeps no attributes or times of its own

  if (Renamed) {
    EFI_STATUS Status = MoveEntry(File, Name);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Resized && ::ftruncate(File.Fd, off_t(New->FileSize)) != 0) return StatusFromErrno(errno);
  if (NewAccess || NewModify) {
    timespec Times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (NewAccess) Times[0] = FromEfiTime(New->LastAccessTime);
    if (NewModify) Times[1] = FromEfiTime(New->ModificationTime);
    if (::futimens(File.Fd, Times) != 0) return StatusFromErrno(errno);
  }
  UINT64 StoredMask = File.Directory ? kStoredDirectoryAttributes : kStoredFileAttributes;
  StoredAttributes Stored = Vol.Attributes.Get(File.Path);
  Stored.Attributes = New->Attribute & StoredMask;
  if (NewCreate) {
    timespec Created = FromEfiTime(New->CreateTime);
    Stored.CreateSeconds = INT64(Created.tv_sec);
    Stored.CreateNanoseconds = UINT32(Created.tv_nsec);
  }
  if (!Vol.Attributes.Set(File.Path, Stored)) return EFI_DEVICE_ERROR;
  if (!File.Directory && ((New->Attribute ^ Now.Attribute) & EFI_FILE_READ_ONLY) &&
      !SetHostReadOnly(HostPath(Vol, File.Path), (New->Attribute & EFI_FILE_READ_ONLY) != 0))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, const VOID *Buffer) {
  FileRecord *File = RecordOf(This);
  if (!File || !Type || !Buffer) return EFI_INVALID_PARAMETER;
  Volume &Vol = *File->Vol;
  bool FileInfo = !std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID));
  bool SystemInfo = !std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID));
  bool LabelInfo = !std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID));
  if (!FileInfo && !SystemInfo && !LabelInfo) return EFI_UNSUPPORTED;
  if (Vol.Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (FileInfo && Vol.Options.IgnoreFileInfoChanges) return EFI_SUCCESS;
  if (FileInfo) return SetFileInfo(*File, BufferSize, static_cast<const EFI_FILE_INFO *>(Buffer));
  std::u16string Label;
  EFI_STATUS Status;
  if (SystemInfo) {
    auto *Info = static_cast<const EFI_FILE_SYSTEM_INFO *>(Buffer);
    if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    Status = TakeLabel(Info->VolumeLabel, BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO, Label);
  } else {
    Status = TakeLabel(static_cast<const EFI_FILE_SYSTEM_VOLUME_LABEL *>(Buffer)->VolumeLabel, BufferSize, Label);
  }
  if (EFI_ERROR(Status)) return Status;
  return SetLabel(Vol, Label);
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  FileRecord *File = RecordOf(This);
  if (!File) return EFI_INVALID_PARAMETER;
  if (File->Vol->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!File->Writable) return EFI_ACCESS_DENIED;
  if (::fsync(File->Fd) == 0 || File->Directory) return EFI_SUCCESS;
  // A write the disk could not take after all (an I/O error, or no room on a host that allocates late).
  return errno == ENOSPC || errno == EDQUOT ? EFI_VOLUME_FULL : EFI_DEVICE_ERROR;
}

// The Ex members complete at once and signal the token's event.
EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  if (Token->Event) BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  if (!Token) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileOpen(This, NewHandle, FileName, OpenMode, Attributes));
}

EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (!Token) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileRead(This, &Token->BufferSize, Token->Buffer));
}

EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (!Token) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileWrite(This, &Token->BufferSize, Token->Buffer));
}

EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (!Token) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileFlush(This));
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (!This || !Root) return EFI_INVALID_PARAMETER;
  auto *Interface = reinterpret_cast<VolumeInterface *>(This);
  if (Interface->Signature != kVolumeSignature) return EFI_INVALID_PARAMETER;
  FileRecord *File = nullptr;
  Volume &Vol = *Interface->Owner;
  EFI_STATUS Status = NewRecord(Vol, "", !Vol.Options.ReadOnly, File);
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  *Root = &File->Interface.Protocol;
  return EFI_SUCCESS;
}

void DestroyVolume(Volume *Vol) {
  while (!Vol->OpenFiles.empty()) FreeRecord(Vol->OpenFiles.front());
  if (Vol->RootFd >= 0) ::close(Vol->RootFd);
  Vol->Interface.Signature = 0;
  delete Vol;
}

}  // namespace

EFI_HANDLE AddHostVolume(const std::string &Directory, const HostVolumeOptions &Options) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  if (!Bs) return nullptr;
  struct stat St;
  if (::stat(Directory.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return nullptr;
  auto Vol = std::make_unique<Volume>();
  Vol->Root = Directory;
  while (Vol->Root.size() > 1 && Vol->Root.back() == '/') Vol->Root.pop_back();
  Vol->Options = Options;
  Vol->Attributes.Load(Vol->Root);
  Vol->Interface.Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  Vol->Interface.Signature = kVolumeSignature;
  Vol->Interface.Owner = Vol.get();
  BuildDevicePath(Vol->DevicePath, gHostVolumeDevicePathGuid, gNextVolumeIndex);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &Vol->DevicePath,
                                            &gEfiSimpleFileSystemProtocolGuid, &Vol->Interface.Protocol, nullptr);
  if (EFI_ERROR(Status)) return nullptr;
  ++gNextVolumeIndex;
  Vol->Handle = Handle;
  Volume *Kept = Vol.release();
  storage::KeepUntilShutdown(
      [Kept] {
        if (EFI_BOOT_SERVICES *Bs = BootServices())
          Bs->UninstallMultipleProtocolInterfaces(Kept->Handle, &gEfiDevicePathProtocolGuid, &Kept->DevicePath,
                                                  &gEfiSimpleFileSystemProtocolGuid, &Kept->Interface.Protocol,
                                                  nullptr);
        gNextVolumeIndex = 0;
      },
      [Kept] { DestroyVolume(Kept); });
  return Handle;
}

}  // namespace host

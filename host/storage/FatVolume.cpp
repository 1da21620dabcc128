// A FAT12/16/32 file system read and written through the disk I/O protocol of a block device (a partition or
// a whole disk without a partition table). Long names (VFAT) are read and written; every change goes to the
// disk at once (one copy of the FAT is kept in memory and written through to every copy on the disk).
// Several handles of one file share one node, so they see one size and one cluster chain; a file deleted
// while other handles hold it keeps its clusters until the last of them closes.
#include "host/storage/FatVolume.h"

#include "host/Firmware.h"
#include "host/storage/StorageCommon.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace host::storage {
namespace {

// Tags stored behind each protocol record. FileOf and OpenVolume compare them before they follow
// the back pointer, so a protocol pointer that came from somewhere else is refused instead of
// being used as ours.
constexpr UINT32 kFatVolumeSignature = SIGNATURE_32('F', 'V', 'O', 'L');
constexpr UINT32 kFatFileSignature = SIGNATURE_32('F', 'F', 'I', 'L');
// The long-name value is the four lowest attribute bits together, so a long-name entry also has
// the volume-id bit set. Code that tells the two apart must mask with 0x3F and compare, or test
// for the long name first.
constexpr UINT8 kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolumeId = 0x08,
                kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrLongName = 0x0F;
// FOpen compares the whole mode with this list, so write without read, or create without write, is
// refused.
constexpr UINT64 kValidOpenModes[] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                      EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE};

struct FatVolume;
struct FatNode;
struct FatFile;

// Protocol must stay the first member: callers hold a pointer to it, and FileOf casts that pointer
// back to the whole record.
struct FatFileInterface {
  EFI_FILE_PROTOCOL Protocol;
  UINT32 Signature;
  FatFile *Record;
};

struct FatVolumeInterface {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  UINT32 Signature;
  FatVolume *Owner;
};

// Where a directory's entries live: the fixed root of FAT12/16 (Cluster 0) or a cluster chain.
struct DirRef {
  // On every FAT type 0 stands for the root. ReadDirectory and WriteDirectory turn it into
  // RootCluster on FAT32, and ParentOf turns RootCluster back into 0, so two references to the
  // root compare equal.
  UINT32 Cluster = 0;
};

// One file or directory as the volume knows it, shared by its open handles.
struct FatNode {
  bool Root = false;
  DirRef Parent;           // directory holding the entry
  // The short entry is the last of its run, so the run starts at EntryOffset - (EntryCount - 1) *
  // 32. With offset 160 and count 3 the entries lie at 96, 128 and 160. Parent and this offset
  // together identify the node.
  UINT64 EntryOffset = 0;  // offset of the short entry in the parent
  UINT32 EntryCount = 1;   // long entries + the short entry
  std::u16string Name;
  // Handles read size, attributes and first cluster from this copy. Changing it does not touch the
  // disk; SaveEntry must follow.
  UINT8 Raw[32] = {};  // the short entry as on disk
  bool Deleted = false;
  int Handles = 0;
  bool Directory() const { return Root || (Raw[11] & kAttrDirectory); }
  // The first cluster is stored in two little-endian halves, the low one at byte 26 and the high
  // one at byte 20. Bytes 34 12 at 26 and 01 00 at 20 (hex) give cluster 0x11234.
  UINT32 First() const { return UINT32(Raw[26] | Raw[27] << 8) | UINT32(Raw[20] | Raw[21] << 8) << 16; }
  void SetFirst(UINT32 C) {
    Raw[26] = UINT8(C), Raw[27] = UINT8(C >> 8), Raw[20] = UINT8(C >> 16), Raw[21] = UINT8(C >> 24);
  }
  UINT32 Size() const { return UINT32(Raw[28] | Raw[29] << 8 | Raw[30] << 16) | UINT32(Raw[31]) << 24; }
  void SetSize(UINT32 S) {
    Raw[28] = UINT8(S), Raw[29] = UINT8(S >> 8), Raw[30] = UINT8(S >> 16), Raw[31] = UINT8(S >> 24);
  }
};

struct FatFile {
  FatFileInterface Interface;
  FatVolume *Vol = nullptr;
  FatNode *Node = nullptr;
  bool Writable = false;
  UINT64 Position = 0;  // files: byte position; directories: byte offset of the next entry to list
};

struct FatVolume {
  FatVolumeInterface Interface;
  EFI_HANDLE Handle = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  UINT32 MediaId = 0;
  bool ReadOnly = false;
  int Type = 0;  // 12, 16 or 32
  UINT32 SectorBytes = 0, ClusterBytes = 0;
  UINT64 FatOffset = 0, FatBytes = 0, RootOffset = 0, RootBytes = 0, DataOffset = 0;
  // Data clusters are numbered 2 to Clusters + 1. Free is counted once at mount and then kept in
  // step by SetFat, so table entries must not be changed any other way. NextFree is where the next
  // search for a free cluster begins.
  UINT32 NumFats = 0, Clusters = 0, RootCluster = 0, NextFree = 2, Free = 0;
  UINT64 InfoSectorOffset = 0;  // FAT32: the FSInfo sector, 0 when there is none
  UINT64 BackupBootOffset = 0;  // FAT32: the backup boot sector, 0 when there is none
  bool InfoStale = false;       // FSInfo's free count was marked unknown and must be written back
  std::vector<UINT8> Table;
  std::string Name;                     // the device, for messages
  // Mutable because Chain, which finds the damage, works on a const volume.
  mutable bool DamageReported = false;  // the damage message is given once
  FatNode RootNode;
  // The nodes are owned here, while handles and walks keep plain pointers to them. Such a pointer
  // holds until ReleaseNode or PruneNodes drops the node, and adding other nodes does not move it.
  std::list<std::unique_ptr<FatNode>> Nodes;
  std::list<FatFile *> Files;  // open handles, freed with the volume
};

UINT16 Le16(const UINT8 *P) { return UINT16(P[0] | P[1] << 8); }
UINT32 Le32(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }

EFI_STATUS DiskRead(FatVolume &V, UINT64 Offset, UINTN Size, VOID *Buffer) {
  return V.DiskIo->ReadDisk(V.DiskIo, V.MediaId, Offset, Size, Buffer);
}
// Offsets are in bytes from the start of the device and need no sector alignment, which is why
// single FAT entries and directory slots can be written alone.
EFI_STATUS DiskWrite(FatVolume &V, UINT64 Offset, UINTN Size, const VOID *Buffer) {
  if (V.ReadOnly) return EFI_WRITE_PROTECTED;
  return V.DiskIo->WriteDisk(V.DiskIo, V.MediaId, Offset, Size, Buffer);
}

// --- the allocation table ------------------------------------------------------------------------------------

UINT32 EndOfChain(const FatVolume &V) { return V.Type == 12 ? 0xFFF : V.Type == 16 ? 0xFFFF : 0x0FFFFFFF; }
// Entries 0 and 1 of the table belong to no cluster. A volume with 100 clusters uses numbers 2 to
// 101.
bool IsData(const FatVolume &V, UINT32 C) { return C >= 2 && C < V.Clusters + 2; }

// C must be a data cluster, since the index is not checked here. On FAT12 two entries share three
// bytes: with bytes 6 to 8 holding 34 12 AB (hex), cluster 4 reads the pair 0x1234 and keeps
// 0x234, and cluster 5 reads 0xAB12 from byte 7 and keeps 0xAB1. On FAT32 the top four bits are
// not part of the link.
UINT32 GetFat(const FatVolume &V, UINT32 C) {
  if (V.Type == 12) {
    UINT32 At = C + C / 2;
    UINT16 Pair = Le16(&V.Table[At]);
    return (C & 1) ? Pair >> 4 : Pair & 0xFFF;
  }
  if (V.Type == 16) return Le16(&V.Table[C * 2]);
  return Le32(&V.Table[C * 4]) & 0x0FFFFFFF;
}

// FAT32 keeps a free-cluster hint; it is marked unknown before the first change and written back at shutdown,
// so a run that ends early leaves a volume that is still consistent.
EFI_STATUS WriteFsInfo(FatVolume &V, bool Known) {
  // Without an FSInfo sector there is nothing to keep up to date, so this counts as success and
  // callers need no test of their own.
  if (!V.InfoSectorOffset || V.ReadOnly) return EFI_SUCCESS;
  UINT8 Fields[8];
  // All bits set means "unknown" in both fields, which tells the next system to count for itself.
  // The free count goes to byte 488 of the sector and the next-free hint to the four bytes after
  // it.
  UINT32 Free = Known ? V.Free : 0xFFFFFFFF, Next = Known ? V.NextFree : 0xFFFFFFFF;
  for (int I = 0; I < 4; ++I) Fields[I] = UINT8(Free >> (8 * I)), Fields[4 + I] = UINT8(Next >> (8 * I));
  EFI_STATUS Status = V.DiskIo->WriteDisk(V.DiskIo, V.MediaId, V.InfoSectorOffset + 488, sizeof Fields, Fields);
  if (!EFI_ERROR(Status)) V.InfoStale = !Known;
  return Status;
}

EFI_STATUS SetFat(FatVolume &V, UINT32 C, UINT32 Value) {
  // The hint is marked unknown before the table changes. If that write fails, the table is left
  // alone, so the disk does not carry a count that claims to be right while the table has moved
  // on. Later calls skip this until the hint is written back.
  if (!V.InfoStale && V.InfoSectorOffset) {
    EFI_STATUS Status = WriteFsInfo(V, false);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT32 Was = GetFat(V, C);
  // Only a step between free and used moves the count. Turning an end mark into a link, or the
  // reverse, leaves it as it is.
  if (Was == 0 && Value != 0) --V.Free;
  if (Was != 0 && Value == 0) ++V.Free;
  UINT32 At, Bytes;
  if (V.Type == 12) {
    At = C + C / 2, Bytes = 2;
    UINT16 Pair = Le16(&V.Table[At]);
    // The four bits of the neighbouring entry must survive. Setting cluster 5 to 0xFFF in the pair
    // 0xAB12 gives 0xFFF2, where the low 2 still belongs to cluster 4.
    Pair = (C & 1) ? UINT16((Pair & 0x000F) | (Value << 4)) : UINT16((Pair & 0xF000) | (Value & 0xFFF));
    V.Table[At] = UINT8(Pair), V.Table[At + 1] = UINT8(Pair >> 8);
  } else if (V.Type == 16) {
    At = C * 2, Bytes = 2;
    V.Table[At] = UINT8(Value), V.Table[At + 1] = UINT8(Value >> 8);
  } else {
    At = C * 4, Bytes = 4;
    // The top four bits of a FAT32 entry are reserved and are carried over from the old value.
    Value = (Le32(&V.Table[At]) & 0xF0000000) | (Value & 0x0FFFFFFF);
    for (int I = 0; I < 4; ++I) V.Table[At + I] = UINT8(Value >> (8 * I));
  }
  // At is the same offset in every copy of the FAT, so only the two or four bytes that changed are
  // written to each.
  for (UINT32 Copy = 0; Copy < V.NumFats; ++Copy) {
    EFI_STATUS Status = DiskWrite(V, V.FatOffset + Copy * V.FatBytes + At, Bytes, &V.Table[At]);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Says once per volume that its allocation table is damaged: the damage is stepped over, never followed.
void ReportDamage(const FatVolume &V, const char *What) {
  // Chain runs again for nearly every access to a file or directory, so without this flag one
  // damaged chain would repeat its message endlessly.
  if (V.DamageReported) return;
  V.DamageReported = true;
  std::fprintf(stderr, "firmware: %s: FAT damaged (%s); run fsck.fat on it\n", V.Name.c_str(), What);
}

// The clusters of a chain in order; a loop or a bad link ends it.
std::vector<UINT32> Chain(const FatVolume &V, UINT32 First) {
  std::vector<UINT32> Out;
  UINT32 C = First;
  // A chain without a loop has at most Clusters members, so collecting one more proves a loop.
  // With 4 clusters and the links 2, 3, 4 and back to 3, the walk gathers 2 3 4 3 4, stops at
  // five, and is cut back to 2 3 4 below.
  for (; IsData(V, C) && Out.size() <= V.Clusters; C = GetFat(V, C)) Out.push_back(C);
  if (Out.size() > V.Clusters) {
    // Keep the clusters up to the first one seen twice: the rest would only repeat them.
    std::vector<bool> Seen(size_t(V.Clusters) + 2, false);
    size_t Keep = 0;
    while (Keep < Out.size() && !Seen[Out[Keep]]) Seen[Out[Keep++]] = true;
    Out.resize(Keep);
    ReportDamage(V, "a cluster chain loops");
  } else if (!Out.empty() && C < EndOfChain(V) - 7 && C != 0) {
    // The eight highest values are all end marks, on FAT16 0xFFF8 to 0xFFFF. Any other value
    // outside the data clusters, the bad-cluster mark included, gets here. An empty result is not
    // reported, because an empty file has first cluster 0.
    ReportDamage(V, "a cluster chain leads out of the volume");
  } else if (!Out.empty() && C == 0) {
    ReportDamage(V, "a cluster chain leads to a free cluster");
  }
  return Out;
}

// Scans the whole table, so it is run at mount only; afterwards the running count in Free is used.
UINT32 CountFreeClusters(const FatVolume &V) {
  UINT32 Free = 0;
  for (UINT32 C = 2; C < V.Clusters + 2; ++C) Free += GetFat(V, C) == 0;
  return Free;
}

UINT32 FreeClusters(const FatVolume &V) { return V.Free; }

// The data area starts with cluster 2. With 4096-byte clusters, cluster 5 lies 12288 bytes after
// DataOffset. C must not be below 2.
UINT64 ClusterOffset(const FatVolume &V, UINT32 C) { return V.DataOffset + UINT64(C - 2) * V.ClusterBytes; }

// Takes a free cluster, zeroes it, marks it the end of a chain and links it after Previous (0: none).
EFI_STATUS AllocateCluster(FatVolume &V, UINT32 Previous, UINT32 &Out) {
  for (UINT32 Tried = 0; Tried < V.Clusters; ++Tried) {
    // Starts at NextFree and wraps round to cluster 2. With 100 clusters and NextFree 101, the
    // first try is 101 and the second is 2 + (99 + 1) % 100 = 2.
    UINT32 C = 2 + (V.NextFree - 2 + Tried) % V.Clusters;
    if (GetFat(V, C) != 0) continue;
    std::vector<UINT8> Zero(V.ClusterBytes, 0);
    // The order matters: zero the cluster, mark it as an end, and only then link it. So a chain on
    // the disk never leads to a cluster that is still free or still shows old data. Directories
    // need the zeros too, as a zero byte marks the end of their entries.
    EFI_STATUS Status = DiskWrite(V, ClusterOffset(V, C), Zero.size(), Zero.data());
    if (!EFI_ERROR(Status)) Status = SetFat(V, C, EndOfChain(V));
    if (!EFI_ERROR(Status) && Previous) Status = SetFat(V, Previous, C);
    if (EFI_ERROR(Status)) return Status;
    V.NextFree = C + 1 >= V.Clusters + 2 ? 2 : C + 1;
    Out = C;
    return EFI_SUCCESS;
  }
  return EFI_VOLUME_FULL;
}

EFI_STATUS FreeChain(FatVolume &V, UINT32 First) {
  // The chain is collected in full before the first entry is cleared, because clearing an entry
  // destroys the link to the next one. First 0 gives an empty chain and success.
  for (UINT32 C : Chain(V, First)) {
    EFI_STATUS Status = SetFat(V, C, 0);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Makes the chain starting at First hold Bytes bytes (growing with zeroed clusters or freeing the tail).
// First may change from or to 0.
EFI_STATUS ResizeChain(FatVolume &V, UINT32 &First, UINT64 Bytes) {
  // Rounds up to whole clusters: with 4096-byte clusters 5000 bytes need 2, 4096 need 1 and 0 need
  // none.
  UINT64 Wanted = (Bytes + V.ClusterBytes - 1) / V.ClusterBytes;
  std::vector<UINT32> Have = Chain(V, First);
  // Checked before any cluster is taken, so a request that cannot fit fails without changing the
  // chain.
  if (Wanted > Have.size() && Wanted - Have.size() > FreeClusters(V)) return EFI_VOLUME_FULL;
  while (Have.size() < Wanted) {
    UINT32 C;
    EFI_STATUS Status = AllocateCluster(V, Have.empty() ? 0 : Have.back(), C);
    if (EFI_ERROR(Status)) return Status;
    // Only an empty chain gets a new first cluster. It is changed in the caller's variable alone;
    // ResizeNode stores it in the entry.
    if (Have.empty()) First = C;
    Have.push_back(C);
  }
  if (Have.size() > Wanted) {
    // The new last cluster is marked as the end before the tail is freed, so the part that is kept
    // never links to a free cluster.
    EFI_STATUS Status = Wanted ? SetFat(V, Have[Wanted - 1], EndOfChain(V)) : EFI_SUCCESS;
    for (size_t I = Wanted; !EFI_ERROR(Status) && I < Have.size(); ++I) Status = SetFat(V, Have[I], 0);
    if (EFI_ERROR(Status)) return Status;
    if (!Wanted) First = 0;
  }
  return EFI_SUCCESS;
}

// Moves bytes between a chain and Buffer at a byte offset inside the chain's clusters.
EFI_STATUS ChainIo(FatVolume &V, const std::vector<UINT32> &Clusters, bool Write, UINT64 Offset, UINTN Size,
                   UINT8 *Buffer) {
  while (Size) {
    UINT64 Index = Offset / V.ClusterBytes, Within = Offset % V.ClusterBytes;
    // The chain is shorter than the recorded size or offset claims, so the transfer stops here
    // instead of going to unrelated clusters.
    if (Index >= Clusters.size()) return EFI_VOLUME_CORRUPTED;
    UINT64 FirstIndex = Index;
    // Example with 4096-byte clusters 10, 11 and 20, offset 1000 and size 10000: the first run
    // takes 3096 bytes of cluster 10 and 4096 of its neighbour 11, 7192 in one request. Cluster 20
    // is not adjacent, so the remaining 2808 bytes make a second request.
    UINTN Run = UINTN(std::min<UINT64>(Size, V.ClusterBytes - Within));
    // Neighbouring clusters are moved in one request.
    while (Run < Size && Index + 1 < Clusters.size() && Clusters[Index + 1] == Clusters[Index] + 1) {
      Run += UINTN(std::min<UINT64>(Size - Run, V.ClusterBytes));
      ++Index;
    }
    UINT64 Disk = ClusterOffset(V, Clusters[FirstIndex]) + Within;
    EFI_STATUS Status = Write ? DiskWrite(V, Disk, Run, Buffer) : DiskRead(V, Disk, Run, Buffer);
    if (EFI_ERROR(Status)) return Status;
    Offset += Run, Size -= Run, Buffer += Run;
  }
  return EFI_SUCCESS;
}

// --- directories ---------------------------------------------------------------------------------------------

bool IsFixedRoot(const FatVolume &V, DirRef D) { return D.Cluster == 0 && V.Type != 32; }

// Reads the whole directory into one image. Entry offsets everywhere in this code are offsets into
// that image, and WriteDirectory takes the same offsets.
EFI_STATUS ReadDirectory(FatVolume &V, DirRef D, std::vector<UINT8> &Out) {
  if (IsFixedRoot(V, D)) {
    Out.assign(V.RootBytes, 0);
    return DiskRead(V, V.RootOffset, Out.size(), Out.data());
  }
  std::vector<UINT32> Clusters = Chain(V, D.Cluster ? D.Cluster : V.RootCluster);
  Out.assign(Clusters.size() * V.ClusterBytes, 0);
  return ChainIo(V, Clusters, false, 0, Out.size(), Out.data());
}

// The range must lie within the clusters the directory already has. AddEntry grows the chain
// first; beyond its end ChainIo answers that the volume is corrupted.
EFI_STATUS WriteDirectory(FatVolume &V, DirRef D, UINT64 Offset, const UINT8 *Data, UINTN Size) {
  if (IsFixedRoot(V, D)) return DiskWrite(V, V.RootOffset + Offset, Size, Data);
  std::vector<UINT32> Clusters = Chain(V, D.Cluster ? D.Cluster : V.RootCluster);
  return ChainIo(V, Clusters, true, Offset, Size, const_cast<UINT8 *>(Data));
}

// Rotates the sum right by one bit and adds the next byte, over all 11 bytes of the padded name.
// Each long entry stores this value, which ties it to the short entry that follows.
UINT8 ShortNameSum(const UINT8 *Name) {
  UINT8 Sum = 0;
  for (int I = 0; I < 11; ++I) Sum = UINT8(((Sum & 1) << 7) + (Sum >> 1) + Name[I]);
  return Sum;
}

// Turns the space-padded 11 bytes into "BASE.EXT", or "BASE" alone when the extension is blank.
// "README  TXT" with both case flags set becomes "readme.txt".
std::u16string ShortNameText(const UINT8 *Raw) {
  std::u16string Base, Ext;
  bool LowerBase = Raw[12] & 0x08, LowerExt = Raw[12] & 0x10;  // the case flags other systems write
  for (int I = 0; I < 8; ++I) Base += CHAR16(Raw[I]);
  for (int I = 8; I < 11; ++I) Ext += CHAR16(Raw[I]);
  // A first byte of 0xE5 would mark the entry as deleted, so a name that really begins with that
  // character is stored with 0x05 instead.
  if (Base[0] == 0x05) Base[0] = 0xE5;
  while (!Base.empty() && Base.back() == u' ') Base.pop_back();
  while (!Ext.empty() && Ext.back() == u' ') Ext.pop_back();
  auto Lower = [](std::u16string &S) {
    for (auto &C : S)
      if (C >= u'A' && C <= u'Z') C += 0x20;
  };
  if (LowerBase) Lower(Base);
  if (LowerExt) Lower(Ext);
  return Ext.empty() ? Base : Base + u"." + Ext;
}

struct ListedEntry {
  UINT64 Offset;  // of the short entry
  UINT32 Count;   // long entries + 1
  std::u16string Name;
  UINT8 Raw[32];
};

// Every entry of a directory image in order, volume labels left out; long names whose checksum fails fall
// back to the short name.
std::vector<ListedEntry> ParseDirectory(const std::vector<UINT8> &Dir) {
  std::vector<ListedEntry> Out;
  std::vector<std::u16string> Parts;
  UINT8 Sum = 0;
  UINT32 Longs = 0;
  for (UINT64 At = 0; At + 32 <= Dir.size(); At += 32) {
    const UINT8 *E = &Dir[At];
    // A zero first byte means that this slot and all after it are unused.
    if (E[0] == 0x00) break;
    if (E[0] == 0xE5) {
      Parts.clear(), Longs = 0;
      continue;
    }
    if ((E[11] & 0x3F) == kAttrLongName) {
      // The part holding the end of the name carries the 0x40 flag and comes first on disk. It
      // starts a new collection and supplies the checksum, so parts left over from an incomplete
      // name are dropped.
      if (E[0] & 0x40) Parts.clear(), Longs = 0, Sum = E[13];
      std::u16string Piece;
      // The 13 characters of a part sit in three groups around the attribute, checksum and cluster
      // fields.
      for (int Off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) Piece += CHAR16(Le16(E + Off));
      // Parts are stored last to first, so each goes in front of those already read. A name of 14
      // characters has its final character in the first long entry and the other 13 in the second.
      Parts.insert(Parts.begin(), Piece);
      ++Longs;
      continue;
    }
    // Long-name entries carry this bit too, but they have been handled above, so only real volume
    // labels are left out here.
    if (E[11] & kAttrVolumeId) {
      Parts.clear(), Longs = 0;
      continue;
    }
    ListedEntry L;
    L.Offset = At;
    std::memcpy(L.Raw, E, 32);
    std::u16string Long;
    for (auto &P : Parts) Long += P;
    // Names that do not fill their last part end with a zero and are padded with 0xFFFF; cutting
    // at the zero removes both.
    size_t End = Long.find(u'\0');
    if (End != std::u16string::npos) Long.resize(End);
    // A system that knows only short names may rename or replace the short entry and leave the
    // long parts in front of it. The checksum then no longer matches.
    bool LongValid = Longs && Sum == ShortNameSum(E) && !Long.empty();
    L.Name = LongValid ? Long : ShortNameText(E);
    // When the long name is not used, the count covers the short entry alone, so removing the file
    // leaves the unrelated parts in front of it untouched.
    L.Count = LongValid ? Longs + 1 : 1;
    Out.push_back(L);
    Parts.clear(), Longs = 0;
  }
  return Out;
}

// --- names ---------------------------------------------------------------------------------------------------

bool ShortChar(CHAR16 C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') ||
         std::u16string_view(u"!#$%&'()-@^_`{}~").find(C) != std::u16string_view::npos;
}

// The 8.3 form of Name when it is one exactly (upper case, legal characters), for entries without long names.
bool ExactShortName(const std::u16string &Name, UINT8 *Out) {
  if (Name == u"." || Name == u"..") return false;
  size_t Dot = Name.find(u'.');
  std::u16string Base = Name.substr(0, Dot), Ext = Dot == std::u16string::npos ? u"" : Name.substr(Dot + 1);
  if (Base.empty() || Base.size() > 8 || Ext.size() > 3 || Ext.find(u'.') != std::u16string::npos) return false;
  if (Dot != std::u16string::npos && Ext.empty()) return false;
  for (CHAR16 C : Base + Ext)
    if (!ShortChar(C)) return false;
  std::memset(Out, ' ', 11);
  for (size_t I = 0; I < Base.size(); ++I) Out[I] = UINT8(Base[I]);
  for (size_t I = 0; I < Ext.size(); ++I) Out[8 + I] = UINT8(Ext[I]);
  return true;
}

// A short name "BASE~N.EXT" for a long name that no entry of Dir uses yet.
void MakeShortName(const std::u16string &Name, const std::vector<ListedEntry> &Dir, UINT8 *Out) {
  size_t Dot = Name.rfind(u'.');
  // A name whose only dot is its first character has no extension; all of it is used for the base.
  if (Dot == 0) Dot = std::u16string::npos;
  auto Clean = [](std::u16string S, size_t Max) {
    std::string Out;
    for (CHAR16 C : S) {
      CHAR16 U = FoldChar(C);
      if (U == u' ' || U == u'.') continue;
      // Spaces and dots are dropped, and a character that a short name cannot hold becomes an
      // underscore.
      Out += ShortChar(U) ? char(U) : '_';
      if (Out.size() == Max) break;
    }
    return Out;
  };
  std::string Base = Clean(Name.substr(0, Dot), 6);
  std::string Ext = Dot == std::u16string::npos ? "" : Clean(Name.substr(Dot + 1), 3);
  if (Base.empty()) Base = "_";
  for (UINT32 N = 1; N < 1000000; ++N) {
    std::string Tail = "~" + std::to_string(N);
    // The base shrinks as the number grows, so both always fit in 8 characters. "12345678.9012" is
    // tried as 123456~1 with extension 901, then 123456~2 and so on, and from the tenth try on as
    // 12345~10.
    std::string B = Base.substr(0, std::min(Base.size(), 8 - Tail.size())) + Tail;
    std::memset(Out, ' ', 11);
    std::memcpy(Out, B.data(), B.size());
    std::memcpy(Out + 8, Ext.data(), Ext.size());
    bool Taken =
        std::any_of(Dir.begin(), Dir.end(), [&](const ListedEntry &E) { return !std::memcmp(E.Raw, Out, 11); });
    if (!Taken) return;
  }
}

// --- time stamps ---------------------------------------------------------------------------------------------

EFI_TIME FatTime(UINT16 Date, UINT16 Time, UINT8 Tenths) {
  EFI_TIME T = {};
  // No date was recorded. The all-zero time says so, and SetFileInfo reads such a time as "leave
  // it alone".
  if (Date == 0) return T;
  // The date packs 7 bits of year since 1980, 4 of month and 5 of day. 0x5A21 is year 45, month 1,
  // day 1: 1 January 2025.
  T.Year = UINT16(1980 + (Date >> 9));
  T.Month = UINT8((Date >> 5) & 0xF);
  T.Day = UINT8(Date & 0x1F);
  T.Hour = UINT8(Time >> 11);
  T.Minute = UINT8((Time >> 5) & 0x3F);
  // The time field counts in steps of two seconds, and Tenths adds 0 to 199 hundredths. A value of
  // 150 adds one second and 500,000,000 nanoseconds.
  T.Second = UINT8((Time & 0x1F) * 2 + Tenths / 100);
  T.Nanosecond = UINT32(Tenths % 100) * 10000000;
  T.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return T;
}

// The reverse of FatTime. Second 37 with 250,000,000 nanoseconds becomes 18 in the time field and
// 125 in Tenths. The year must lie in 1980 to 2107, as only 7 bits are kept for it; SetFileInfo
// checks this with IsValidFatTime first.
void ToFatTime(const EFI_TIME &T, UINT16 &Date, UINT16 &Time, UINT8 &Tenths) {
  Date = UINT16(((T.Year - 1980) << 9) | (T.Month << 5) | T.Day);
  Time = UINT16((T.Hour << 11) | (T.Minute << 5) | (T.Second / 2));
  Tenths = UINT8((T.Second % 2) * 100 + T.Nanosecond / 10000000);
}

// Takes the time from the firmware's runtime services, and from the host's local clock when that
// service is absent, fails, or gives a year FAT cannot store.
EFI_TIME Now() {
  EFI_TIME T = {};
  EFI_SYSTEM_TABLE *St = host::SystemTable();
  if (!St || !St->RuntimeServices || EFI_ERROR(St->RuntimeServices->GetTime(&T, nullptr)) || T.Year < 1980 ||
      T.Year > 2107) {
    time_t Seconds = time(nullptr);
    struct tm Parts;
    localtime_r(&Seconds, &Parts);
    T = {};
    T.Year = UINT16(Parts.tm_year + 1900), T.Month = UINT8(Parts.tm_mon + 1), T.Day = UINT8(Parts.tm_mday);
    T.Hour = UINT8(Parts.tm_hour), T.Minute = UINT8(Parts.tm_min), T.Second = UINT8(Parts.tm_sec);
  }
  return T;
}

// Sets the modification time and the last-access date and raises the archive flag, in memory only.
// The caller must save the entry afterwards.
void StampModified(FatNode &N) {
  UINT16 Date, Time;
  UINT8 Tenths;
  ToFatTime(Now(), Date, Time, Tenths);
  N.Raw[22] = UINT8(Time), N.Raw[23] = UINT8(Time >> 8), N.Raw[24] = UINT8(Date), N.Raw[25] = UINT8(Date >> 8);
  N.Raw[18] = UINT8(Date), N.Raw[19] = UINT8(Date >> 8);
  N.Raw[11] |= kAttrArchive;
}

bool IsValidFatTime(const EFI_TIME &T) {
  static const UINT8 Days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Year < 1980 || T.Year > 2107 || T.Month < 1 || T.Month > 12 || T.Day < 1) return false;
  bool Leap = (T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0;
  // The table allows 29 days for February, so other years need the extra test. The century rule
  // matters within FAT's range: 2100 is not a leap year.
  if (T.Day > Days[T.Month - 1] || (T.Month == 2 && T.Day == 29 && !Leap)) return false;
  return T.Hour < 24 && T.Minute < 60 && T.Second < 60 && T.Nanosecond < 1000000000;
}

// --- nodes and entries ---------------------------------------------------------------------------------------

EFI_STATUS SaveEntry(FatVolume &V, FatNode &N) {
  // The root has no entry of its own. The slot of a deleted file may already belong to another
  // file, so writing to it would damage that one.
  if (N.Root || N.Deleted) return EFI_SUCCESS;
  return WriteDirectory(V, N.Parent, N.EntryOffset, N.Raw, 32);
}

// The shared node of a listed entry of directory D.
FatNode *NodeFor(FatVolume &V, DirRef D, const ListedEntry &E) {
  // Nodes are matched by place, not by name, which is how two opens of one file come to share a
  // node. Deleted nodes are passed over because their slot may have been reused.
  for (auto &N : V.Nodes)
    if (!N->Deleted && N->Parent.Cluster == D.Cluster && N->EntryOffset == E.Offset) return N.get();
  auto N = std::make_unique<FatNode>();
  N->Parent = D;
  N->EntryOffset = E.Offset;
  N->EntryCount = E.Count;
  N->Name = E.Name;
  std::memcpy(N->Raw, E.Raw, 32);
  // The new node has no handle yet. The next PruneNodes drops it unless NewFile has taken it
  // first.
  V.Nodes.push_back(std::move(N));
  return V.Nodes.back().get();
}

DirRef DirOf(const FatNode &N) { return DirRef{N.Root ? 0 : N.First()}; }

// Finds Name (case-insensitive) in directory D; "." and ".." are matched as stored.
bool FindEntry(FatVolume &V, DirRef D, const std::u16string &Name, ListedEntry &Out, EFI_STATUS &Status) {
  std::vector<UINT8> Dir;
  Status = ReadDirectory(V, D, Dir);
  if (EFI_ERROR(Status)) return false;
  for (const ListedEntry &E : ParseDirectory(Dir)) {
    if (SameNameNoCase(E.Name, Name)) {
      Out = E;
      return true;
    }
  }
  return false;
}

// The parent directory of directory D, read from its ".." entry (0 means the root).
EFI_STATUS ParentOf(FatVolume &V, DirRef D, DirRef &Out) {
  ListedEntry E;
  EFI_STATUS Status;
  if (!FindEntry(V, D, u"..", E, Status)) return EFI_ERROR(Status) ? Status : EFI_VOLUME_CORRUPTED;
  Out.Cluster = UINT32(E.Raw[26] | E.Raw[27] << 8) | UINT32(E.Raw[20] | E.Raw[21] << 8) << 16;
  // A ".." entry that names the FAT32 root by its real cluster is turned into 0, the form used for
  // the root elsewhere. On FAT12/16 RootCluster is 0 and nothing changes.
  if (Out.Cluster == V.RootCluster) Out.Cluster = 0;
  return EFI_SUCCESS;
}

// The node for directory D itself (for ".." walks that end in a directory).
EFI_STATUS NodeOfDirectory(FatVolume &V, DirRef D, FatNode *&Out) {
  if (D.Cluster == 0) {
    Out = &V.RootNode;
    return EFI_SUCCESS;
  }
  DirRef Parent;
  EFI_STATUS Status = ParentOf(V, D, Parent);
  if (EFI_ERROR(Status)) return Status;
  std::vector<UINT8> Dir;
  Status = ReadDirectory(V, Parent, Dir);
  if (EFI_ERROR(Status)) return Status;
  for (const ListedEntry &E : ParseDirectory(Dir)) {
    UINT32 First = UINT32(E.Raw[26] | E.Raw[27] << 8) | UINT32(E.Raw[20] | E.Raw[21] << 8) << 16;
    // The dot entries must be skipped: they name the parent itself and the directory above it, not
    // a child.
    if ((E.Raw[11] & kAttrDirectory) && First == D.Cluster && E.Name != u"." && E.Name != u"..") {
      Out = NodeFor(V, Parent, E);
      return EFI_SUCCESS;
    }
  }
  return EFI_VOLUME_CORRUPTED;
}

// Writes long entries and the short entry for Name into free slots of D (growing D when it must).
EFI_STATUS AddEntry(FatVolume &V, DirRef D, const std::u16string &Name, UINT8 *Raw, UINT64 &Offset, UINT32 &Count) {
  std::vector<UINT8> Dir;
  EFI_STATUS Status = ReadDirectory(V, D, Dir);
  if (EFI_ERROR(Status)) return Status;
  std::vector<ListedEntry> Listed = ParseDirectory(Dir);
  UINT8 Short[11];
  // Even a proper 8.3 name gets a long entry when its 11 bytes are already taken, for instance as
  // the generated short name of another file.
  bool NeedLong = !ExactShortName(Name, Short) || std::any_of(Listed.begin(), Listed.end(), [&](const ListedEntry &E) {
    return !std::memcmp(E.Raw, Short, 11);
  });
  if (NeedLong) MakeShortName(Name, Listed, Short);
  std::memcpy(Raw, Short, 11);
  // One long entry for each 13 characters or part of them: 13 characters need one, 14 need two.
  UINT32 Longs = NeedLong ? UINT32((Name.size() + 12) / 13) : 0;
  Count = Longs + 1;
  // The first run of Count free slots, else the space after the end marker, else a new cluster.
  UINT64 Run = 0, Start = 0;
  bool Found = false;
  for (UINT64 At = 0; At + 32 <= Dir.size() && !Found; At += 32) {
    if (Dir[At] == 0x00 || Dir[At] == 0xE5) {
      if (Run++ == 0) Start = At;
      if (Run == Count) Found = true;
    } else {
      Run = 0;
    }
  }
  while (!Found) {
    // The root of FAT12/16 cannot grow, so it can be full while the volume still has free
    // clusters.
    if (IsFixedRoot(V, D)) return EFI_VOLUME_FULL;
    std::vector<UINT32> Clusters = Chain(V, D.Cluster ? D.Cluster : V.RootCluster);
    UINT32 C;
    Status = AllocateCluster(V, Clusters.back(), C);
    if (EFI_ERROR(Status)) return Status;
    // Free slots at the end of the old directory count towards the run. If 3 are needed and 2 are
    // free there, Start stays on the first of them and the run continues into the new cluster.
    // Only without such slots does it begin at the old end.
    if (Run == 0) Start = Dir.size();
    Run += V.ClusterBytes / 32;
    Dir.resize(Dir.size() + V.ClusterBytes, 0);
    Found = Run >= Count;
  }
  std::vector<UINT8> Entries(Count * 32, 0);
  UINT8 Sum = ShortNameSum(Short);
  for (UINT32 I = 0; I < Longs; ++I) {
    UINT32 Order = Longs - I;  // the last part comes first on disk
    UINT8 *E = &Entries[I * 32];
    // Each part is numbered from 1, and the one with the highest number, written first, also
    // carries 0x40. Three parts are numbered 0x43, 2 and 1.
    E[0] = UINT8(Order | (I == 0 ? 0x40 : 0));
    E[11] = kAttrLongName;
    E[13] = Sum;
    int Slot = 0;
    for (int Off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
      size_t Index = (Order - 1) * 13 + Slot++;
      // After the name come one zero and then 0xFFFF as padding. A name that fills its last part
      // exactly gets neither.
      UINT16 C = Index < Name.size() ? Name[Index] : Index == Name.size() ? 0 : 0xFFFF;
      E[Off] = UINT8(C), E[Off + 1] = UINT8(C >> 8);
    }
  }
  // The short entry must directly follow its long parts; ParseDirectory joins them by position and
  // checksum.
  std::memcpy(&Entries[Longs * 32], Raw, 32);
  Offset = Start + Longs * 32;
  return WriteDirectory(V, D, Start, Entries.data(), Entries.size());
}

// Only the first byte of each entry in the run is overwritten. MoveNode relies on the rest staying
// in place when it has to restore a name. The file's clusters are not freed here; that is left to
// ReleaseNode.
EFI_STATUS RemoveEntry(FatVolume &V, const FatNode &N) {
  std::vector<UINT8> Marks(N.EntryCount * 32);
  std::vector<UINT8> Dir;
  EFI_STATUS Status = ReadDirectory(V, N.Parent, Dir);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Start = N.EntryOffset - (N.EntryCount - 1) * 32;
  for (UINT32 I = 0; I < N.EntryCount; ++I) Dir[Start + I * 32] = 0xE5;
  return WriteDirectory(V, N.Parent, Start, &Dir[Start], N.EntryCount * 32);
}

// --- file protocol -------------------------------------------------------------------------------------------

EFI_STATUS EFIAPI FOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64);
EFI_STATUS EFIAPI FClose(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FDelete(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FRead(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI FWrite(EFI_FILE_PROTOCOL *, UINTN *, const VOID *);
EFI_STATUS EFIAPI FGetPosition(EFI_FILE_PROTOCOL *, UINT64 *);
EFI_STATUS EFIAPI FSetPosition(EFI_FILE_PROTOCOL *, UINT64);
EFI_STATUS EFIAPI FGetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *);
EFI_STATUS EFIAPI FSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *);
EFI_STATUS EFIAPI FFlush(EFI_FILE_PROTOCOL *);

EFI_STATUS EFIAPI FOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name, UINT64 Mode,
                          UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
EFI_STATUS EFIAPI FFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// Every protocol function goes through this check first. A null pointer or a record without the
// file tag gives null, which the callers report as an invalid parameter.
FatFile *FileOf(EFI_FILE_PROTOCOL *This) {
  if (!This) return nullptr;
  auto *I = reinterpret_cast<FatFileInterface *>(This);
  return I->Signature == kFatFileSignature ? I->Record : nullptr;
}

// Makes a handle at position 0 and counts it on the node. It is also listed with the volume, so
// handles still open at shutdown can be freed.
FatFile *NewFile(FatVolume &V, FatNode *N, bool Writable) {
  auto *F = new FatFile;
  F->Interface.Protocol = {EFI_FILE_PROTOCOL_REVISION2,
                           FOpen,
                           FClose,
                           FDelete,
                           FRead,
                           FWrite,
                           FGetPosition,
                           FSetPosition,
                           FGetInfo,
                           FSetInfo,
                           FFlush,
                           FOpenEx,
                           FReadEx,
                           FWriteEx,
                           FFlushEx};
  F->Interface.Signature = kFatFileSignature;
  F->Interface.Record = F;
  F->Vol = &V;
  F->Node = N;
  F->Writable = Writable;
  ++N->Handles;
  V.Files.push_back(F);
  return F;
}

// Drops a handle; the last handle of a deleted node frees its clusters, an unused node is forgotten.
void ReleaseNode(FatVolume &V, FatNode *N) {
  // The root node is part of the volume and is never dropped, however many handles to it close.
  if (--N->Handles > 0 || N->Root) return;
  // This must happen before the node is removed, since the node holds the only remaining record of
  // where the chain starts.
  if (N->Deleted) FreeChain(V, N->First());
  V.Nodes.remove_if([N](const std::unique_ptr<FatNode> &P) { return P.get() == N; });
}

// Forgets the nodes that walks made and no handle holds.
void PruneNodes(FatVolume &V) {
  V.Nodes.remove_if([](const std::unique_ptr<FatNode> &N) { return N->Handles == 0 && !N->Deleted; });
}

void FreeFile(FatFile *F) {
  // Taken off the volume's list first, so the shutdown code does not delete the same handle again.
  F->Vol->Files.remove(F);
  ReleaseNode(*F->Vol, F->Node);
  F->Interface.Signature = 0;
  delete F;
}

// Creates Name in directory D: a file, or a directory with its "." and ".." entries.
EFI_STATUS CreateIn(FatVolume &V, DirRef D, const std::u16string &Name, UINT64 Attributes, FatNode *&Out) {
  if (!IsValidNewName(Name)) return EFI_INVALID_PARAMETER;
  UINT8 Raw[32] = {};
  Raw[11] = UINT8(Attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
  UINT16 Date, Time;
  UINT8 Tenths;
  ToFatTime(Now(), Date, Time, Tenths);
  Raw[13] = Tenths;
  Raw[14] = UINT8(Time), Raw[15] = UINT8(Time >> 8), Raw[16] = UINT8(Date), Raw[17] = UINT8(Date >> 8);
  Raw[18] = UINT8(Date), Raw[19] = UINT8(Date >> 8);
  Raw[22] = UINT8(Time), Raw[23] = UINT8(Time >> 8), Raw[24] = UINT8(Date), Raw[25] = UINT8(Date >> 8);
  UINT32 Cluster = 0;
  if (Attributes & EFI_FILE_DIRECTORY) {
    Raw[11] |= kAttrDirectory;
    // The directory's cluster is taken and filled before any entry names it, so the new name never
    // points to a directory without its dot entries.
    EFI_STATUS Status = AllocateCluster(V, 0, Cluster);
    if (EFI_ERROR(Status)) return Status;
    UINT8 Dots[64] = {};
    std::memcpy(Dots, Raw, 32);
    std::memcpy(Dots, ".          ", 11);
    std::memcpy(Dots + 32, Raw, 32);
    std::memcpy(Dots + 32, "..         ", 11);
    UINT32 Up = D.Cluster;  // ".." of a directory in the root names cluster 0
    Dots[26] = UINT8(Cluster), Dots[27] = UINT8(Cluster >> 8), Dots[20] = UINT8(Cluster >> 16),
    Dots[21] = UINT8(Cluster >> 24);
    Dots[58] = UINT8(Up), Dots[59] = UINT8(Up >> 8), Dots[52] = UINT8(Up >> 16), Dots[53] = UINT8(Up >> 24);
    // Only the first 64 bytes need writing: AllocateCluster has zeroed the rest, which marks the
    // end of the directory.
    Status = DiskWrite(V, ClusterOffset(V, Cluster), sizeof Dots, Dots);
    if (EFI_ERROR(Status)) {
      FreeChain(V, Cluster);
      return Status;
    }
  }
  ListedEntry E;
  std::memcpy(E.Raw, Raw, 32);
  E.Raw[26] = UINT8(Cluster), E.Raw[27] = UINT8(Cluster >> 8), E.Raw[20] = UINT8(Cluster >> 16),
  E.Raw[21] = UINT8(Cluster >> 24);
  E.Name = Name;
  EFI_STATUS Status = AddEntry(V, D, Name, E.Raw, E.Offset, E.Count);
  if (EFI_ERROR(Status)) {
    // No entry refers to the new directory's cluster, so it is given back. A file has no cluster
    // at this point.
    if (Cluster) FreeChain(V, Cluster);
    return Status;
  }
  Out = NodeFor(V, D, E);
  return EFI_SUCCESS;
}

// Walks FileName from Base (a node) to a node; Missing/Dir name the last component when only it is absent.
EFI_STATUS Walk(FatVolume &V, FatNode *Base, const CHAR16 *FileName, FatNode *&Out, std::u16string &Missing,
                DirRef &MissingDir) {
  std::u16string Name(FileName);
  // A leading backslash starts at the root whatever Base is. An empty name leads to Base itself.
  FatNode *At = Name.size() && Name[0] == u'\\' ? &V.RootNode : Base;
  std::vector<std::u16string> Parts;
  for (size_t S = 0; S <= Name.size();) {
    size_t E = Name.find(u'\\', S);
    if (E == std::u16string::npos) E = Name.size();
    std::u16string P = Name.substr(S, E - S);
    if (!P.empty() && P != u".") Parts.push_back(P);
    S = E + 1;
  }
  if (!Parts.empty() && !At->Directory()) return EFI_NOT_FOUND;
  for (size_t I = 0; I < Parts.size(); ++I) {
    bool Last = I + 1 == Parts.size();
    if (!At->Directory()) return EFI_NOT_FOUND;
    if (Parts[I] == u"..") {
      // The root has nothing above it, so the path is refused rather than held at the root.
      if (At->Root) return EFI_NOT_FOUND;
      DirRef Up;
      EFI_STATUS Status = ParentOf(V, DirOf(*At), Up);
      if (EFI_ERROR(Status)) return Status;
      Status = NodeOfDirectory(V, Up, At);
      if (EFI_ERROR(Status)) return Status;
      continue;
    }
    ListedEntry E;
    EFI_STATUS Status;
    if (!FindEntry(V, DirOf(*At), Parts[I], E, Status) || E.Name == u"." || E.Name == u"..") {
      if (EFI_ERROR(Status)) return Status;
      // Missing is set only when every directory before the last part exists. FOpen takes a
      // non-empty Missing as leave to create, so it never makes intermediate directories.
      if (Last) Missing = Parts[I], MissingDir = DirOf(*At);
      return EFI_NOT_FOUND;
    }
    At = NodeFor(V, DirOf(*At), E);
  }
  Out = At;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *FileName, UINT64 Mode,
                        UINT64 Attributes) {
  FatFile *Base = FileOf(This);
  if (!Base || !New || !FileName) return EFI_INVALID_PARAMETER;
  if (std::find(std::begin(kValidOpenModes), std::end(kValidOpenModes), Mode) == std::end(kValidOpenModes))
    return EFI_INVALID_PARAMETER;
  bool Create = Mode & EFI_FILE_MODE_CREATE, Writable = Mode & EFI_FILE_MODE_WRITE;
  if (Create && (Attributes & ~EFI_FILE_VALID_ATTR)) return EFI_INVALID_PARAMETER;
  FatVolume &V = *Base->Vol;
  if (Writable && V.ReadOnly) return EFI_WRITE_PROTECTED;
  // Nothing can be opened relative to a deleted file or directory, even though its handle still
  // works as an object.
  if (Base->Node->Deleted) return EFI_NOT_FOUND;
  FatNode *Node = nullptr;
  std::u16string Missing;
  DirRef Dir;
  EFI_STATUS Status = Walk(V, Base->Node, FileName, Node, Missing, Dir);
  // Creation happens only when the last part was not found. An existing file opened with the
  // create mode is just opened, with its contents and attributes unchanged.
  if (Status == EFI_NOT_FOUND && Create && !Missing.empty())
    Status = CreateIn(V, Dir, Missing, Attributes, Node);
  else if (!EFI_ERROR(Status) && Writable && !Node->Root && (Node->Raw[11] & kAttrReadOnly))
    Status = EFI_ACCESS_DENIED;
  // The handle must be made before PruneNodes runs. A node fresh from the walk has no handles and
  // would be dropped.
  if (!EFI_ERROR(Status)) *New = &NewFile(V, Node, Writable)->Interface.Protocol;
  PruneNodes(V);
  return Status;
}

EFI_STATUS EFIAPI FClose(EFI_FILE_PROTOCOL *This) {
  FatFile *F = FileOf(This);
  if (!F) return EFI_INVALID_PARAMETER;
  FreeFile(F);
  return EFI_SUCCESS;
}

bool DirectoryEmpty(FatVolume &V, const FatNode &N) {
  std::vector<UINT8> Dir;
  // A directory that cannot be read counts as not empty, so FDelete refuses it rather than losing
  // what it may hold.
  if (EFI_ERROR(ReadDirectory(V, DirOf(N), Dir))) return false;
  for (const ListedEntry &E : ParseDirectory(Dir))
    if (E.Name != u"." && E.Name != u"..") return false;
  return true;
}

// The handle is closed whatever the outcome, and a failed delete is reported by a warning code,
// not an error. EFI_ERROR is false for warnings, which is why Allowed is tested again before the
// node is marked.
EFI_STATUS EFIAPI FDelete(EFI_FILE_PROTOCOL *This) {
  FatFile *F = FileOf(This);
  if (!F) return EFI_INVALID_PARAMETER;
  FatVolume &V = *F->Vol;
  FatNode *N = F->Node;
  bool Allowed = F->Writable && !N->Root && !N->Deleted && !V.ReadOnly && (!N->Directory() || DirectoryEmpty(V, *N));
  EFI_STATUS Status = Allowed ? RemoveEntry(V, *N) : EFI_WARN_DELETE_FAILURE;
  if (!EFI_ERROR(Status) && Allowed) N->Deleted = true;  // clusters go when the last handle closes
  FreeFile(F);
  return EFI_ERROR(Status) ? EFI_WARN_DELETE_FAILURE : Status;
}

// EFI_FILE_INFO ends in a name of variable length. The name is kept apart here, and StoreInfo
// joins the two in the caller's buffer.
struct InfoRecord {
  EFI_FILE_INFO Head;
  std::u16string Name;
};

UINT64 AttributesOf(const FatNode &N) {
  if (N.Root) return EFI_FILE_DIRECTORY;
  return N.Raw[11] & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
}

InfoRecord Describe(FatVolume &V, const FatNode &N, const std::u16string &Name) {
  InfoRecord R = {};
  R.Name = Name;
  R.Head.Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  R.Head.Attribute = AttributesOf(N);
  if (!N.Directory()) {
    R.Head.FileSize = N.Size();
    // The space taken in whole clusters: 5000 bytes with 4096-byte clusters give 8192. Directories
    // report 0 for both sizes.
    R.Head.PhysicalSize = (R.Head.FileSize + V.ClusterBytes - 1) / V.ClusterBytes * V.ClusterBytes;
  }
  if (!N.Root) {
    const UINT8 *E = N.Raw;
    R.Head.CreateTime = FatTime(Le16(E + 16), Le16(E + 14), E[13]);
    R.Head.LastAccessTime = FatTime(Le16(E + 18), 0, 0);
    R.Head.ModificationTime = FatTime(Le16(E + 24), Le16(E + 22), 0);
  }
  return R;
}

EFI_STATUS StoreInfo(const InfoRecord &R, UINTN *BufferSize, VOID *Buffer) {
  // The size is tested before the buffer pointer, so a caller may ask with size 0 and no buffer to
  // learn how much it needs.
  if (*BufferSize < R.Head.Size) {
    *BufferSize = R.Head.Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, &R.Head, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(static_cast<UINT8 *>(Buffer) + SIZE_OF_EFI_FILE_INFO, R.Name.c_str(), (R.Name.size() + 1) * 2);
  *BufferSize = R.Head.Size;
  return EFI_SUCCESS;
}

EFI_STATUS ListNext(FatFile &F, UINTN *BufferSize, VOID *Buffer) {
  FatVolume &V = *F.Vol;
  std::vector<UINT8> Dir;
  // A deleted directory that is still open lists as empty; its old clusters are not read.
  EFI_STATUS Status = F.Node->Deleted ? EFI_SUCCESS : ReadDirectory(V, DirOf(*F.Node), Dir);
  if (EFI_ERROR(Status)) return Status;
  for (const ListedEntry &E : ParseDirectory(Dir)) {
    // The directory is read afresh on every call, and Position is a byte offset rather than a
    // count. Entries added or removed between calls therefore do not shift the place where listing
    // goes on.
    if (E.Offset < F.Position) continue;
    // Entries on the disk are current: every change to a node is saved at once.
    FatNode Self;
    std::memcpy(Self.Raw, E.Raw, 32);
    Status = StoreInfo(Describe(V, Self, E.Name), BufferSize, Buffer);
    // The position moves only when the entry was delivered, so a caller whose buffer was too small
    // gets the same entry again on its next try.
    if (Status == EFI_SUCCESS) F.Position = E.Offset + 32;
    return Status;
  }
  *BufferSize = 0;
  // Later reads report the end too, until FSetPosition sets the handle back to 0.
  F.Position = MAX_UINT64;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FatFile *F = FileOf(This);
  if (!F || !BufferSize) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory()) return ListNext(*F, BufferSize, Buffer);
  if (*BufferSize && !Buffer) return EFI_INVALID_PARAMETER;
  UINT32 Size = F->Node->Size();
  // Reading exactly at the end succeeds with 0 bytes; only a position beyond it is an error. With
  // size 100, position 90 and room for 50 bytes, 10 are read.
  if (F->Position > Size) return EFI_DEVICE_ERROR;
  UINTN Count = UINTN(std::min<UINT64>(*BufferSize, Size - F->Position));
  EFI_STATUS Status = Count ? ChainIo(*F->Vol, Chain(*F->Vol, F->Node->First()), false, F->Position, Count,
                                      static_cast<UINT8 *>(Buffer))
                            : EFI_SUCCESS;
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  F->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

// Grows or shrinks a file node to Size (new bytes read as zeros) and saves its entry.
EFI_STATUS ResizeNode(FatVolume &V, FatNode &N, UINT64 Size) {
  if (Size > MAX_UINT32) return EFI_VOLUME_FULL;  // beyond what FAT can record
  UINT32 First = N.First();
  UINT32 Old = N.Size();
  EFI_STATUS Status = ResizeChain(V, First, Size);
  if (EFI_ERROR(Status)) return Status;
  // Clusters are zeroed when taken; the tail of the last old cluster may hold stale bytes.
  if (Size > Old && Old % V.ClusterBytes) {
    // With 4096-byte clusters and an old size of 5000, growing to 20000 clears the 3192 bytes up
    // to 8192, and growing to 6000 clears 1000.
    UINTN Gap = UINTN(std::min<UINT64>(Size, (Old / V.ClusterBytes + 1) * UINT64(V.ClusterBytes)) - Old);
    std::vector<UINT8> Zero(Gap, 0);
    Status = ChainIo(V, Chain(V, First), true, Old, Gap, Zero.data());
    if (EFI_ERROR(Status)) return Status;
  }
  // The node takes the new first cluster and size only after the chain has been resized and the
  // gap cleared. The single entry write below then publishes both together.
  N.SetFirst(First);
  N.SetSize(UINT32(Size));
  StampModified(N);
  return SaveEntry(V, N);
}

EFI_STATUS EFIAPI FWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  FatFile *F = FileOf(This);
  if (!F || !BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  FatVolume &V = *F->Vol;
  FatNode &N = *F->Node;
  if (N.Directory()) return EFI_UNSUPPORTED;
  if (V.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  if (N.Deleted) return EFI_DEVICE_ERROR;
  UINT64 End = F->Position + *BufferSize;
  // The file is grown before the data is written. If the position lies beyond the old end,
  // ResizeNode leaves zeros in between.
  if (End > N.Size()) {
    EFI_STATUS Status = ResizeNode(V, N, End);
    if (EFI_ERROR(Status)) {
      *BufferSize = 0;
      return Status;
    }
  }
  EFI_STATUS Status = *BufferSize ? ChainIo(V, Chain(V, N.First()), true, F->Position, *BufferSize,
                                            const_cast<UINT8 *>(static_cast<const UINT8 *>(Buffer)))
                                  : EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    *BufferSize = 0;
    return EFI_DEVICE_ERROR;
  }
  F->Position = End;
  StampModified(N);
  return SaveEntry(V, N);
}

EFI_STATUS EFIAPI FGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FatFile *F = FileOf(This);
  if (!F || !Position) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory()) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FatFile *F = FileOf(This);
  if (!F) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory()) {
    // A directory listing can only be restarted, not moved to a chosen place.
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Position = 0;
    return EFI_SUCCESS;
  }
  // The highest value means the end of the file. Other positions beyond the end are accepted: a
  // read there fails, and a write fills the gap with zeros.
  F->Position = Position == MAX_UINT64 ? F->Node->Size() : Position;
  return EFI_SUCCESS;
}

// The label: the root's volume-id entry, else the boot sector's.
std::u16string ReadLabel(FatVolume &V) {
  std::vector<UINT8> Dir;
  std::u16string Label;
  if (!EFI_ERROR(ReadDirectory(V, DirRef{0}, Dir))) {
    for (UINT64 At = 0; At + 32 <= Dir.size() && Dir[At]; At += 32) {
      // The mask keeps long-name entries out, as they carry the volume-id bit together with three
      // others.
      if (Dir[At] != 0xE5 && (Dir[At + 11] & 0x3F) == kAttrVolumeId) {
        for (int I = 0; I < 11; ++I) Label += CHAR16(Dir[At + I]);
        while (!Label.empty() && Label.back() == u' ') Label.pop_back();
        return Label;
      }
    }
  }
  return Label;
}

EFI_STATUS WriteLabel(FatVolume &V, const std::u16string &Label) {
  // The label has no extension or dot, just 11 padded characters. All of them are checked before
  // anything is read or written.
  if (Label.size() > 11) return EFI_INVALID_PARAMETER;
  UINT8 Text[11];
  std::memset(Text, ' ', 11);
  for (size_t I = 0; I < Label.size(); ++I) {
    CHAR16 C = FoldChar(Label[I]);
    if (C != u' ' && !ShortChar(C)) return EFI_INVALID_PARAMETER;
    Text[I] = UINT8(C);
  }
  std::vector<UINT8> Dir;
  EFI_STATUS Status = ReadDirectory(V, DirRef{0}, Dir);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Slot = MAX_UINT64, Free = MAX_UINT64;
  for (UINT64 At = 0; At + 32 <= Dir.size(); At += 32) {
    if (Dir[At] != 0 && Dir[At] != 0xE5 && (Dir[At + 11] & 0x3F) == kAttrVolumeId) {
      Slot = At;
      break;
    }
    // The first free slot is only noted. The search goes on, because an existing label may come
    // later, and stops at the end marker.
    if ((Dir[At] == 0 || Dir[At] == 0xE5) && Free == MAX_UINT64) Free = At;
    if (Dir[At] == 0) break;
  }
  if (Slot == MAX_UINT64) {
    if (Free == MAX_UINT64) return EFI_VOLUME_FULL;
    Slot = Free;
    // A reused slot may still hold the fields of a deleted file, such as its first cluster and
    // size.
    std::memset(&Dir[Slot], 0, 32);
    Dir[Slot + 11] = kAttrVolumeId;
  }
  std::memcpy(&Dir[Slot], Text, 11);
  Status = WriteDirectory(V, DirRef{0}, Slot, &Dir[Slot], 32);
  if (EFI_ERROR(Status)) return Status;
  // The boot sector's copy as well, and its backup.
  Status = DiskWrite(V, V.Type == 32 ? 71 : 43, 11, Text);
  if (!EFI_ERROR(Status) && V.BackupBootOffset) Status = DiskWrite(V, V.BackupBootOffset + 71, 11, Text);
  return Status;
}

EFI_STATUS EFIAPI FGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  FatFile *F = FileOf(This);
  if (!F || !Type || !BufferSize) return EFI_INVALID_PARAMETER;
  FatVolume &V = *F->Vol;
  if (!std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)))
    return StoreInfo(Describe(V, *F->Node, F->Node->Root ? u"" : F->Node->Name), BufferSize, Buffer);
  bool System = !std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID));
  bool LabelOnly = !std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID));
  if (!System && !LabelOnly) return EFI_UNSUPPORTED;
  std::u16string Label = ReadLabel(V);
  // The label needs two bytes per character and a terminator: a label of 4 characters takes 10
  // bytes, after the fixed part when the full information is asked for.
  UINTN Needed = (System ? SIZE_OF_EFI_FILE_SYSTEM_INFO : 0) + (Label.size() + 1) * 2;
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Buffer) return EFI_INVALID_PARAMETER;
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  if (System) {
    EFI_FILE_SYSTEM_INFO Info = {};
    Info.Size = Needed;
    Info.ReadOnly = V.ReadOnly ? TRUE : FALSE;
    // Counts the data clusters only, not the space of the boot sector, the tables or a fixed root.
    Info.VolumeSize = UINT64(V.Clusters) * V.ClusterBytes;
    Info.FreeSpace = UINT64(FreeClusters(V)) * V.ClusterBytes;
    Info.BlockSize = V.ClusterBytes;
    std::memcpy(Out, &Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    Out += SIZE_OF_EFI_FILE_SYSTEM_INFO;
  }
  std::memcpy(Out, Label.c_str(), (Label.size() + 1) * 2);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// In a set-info request an all-zero time means that this time is not to be changed.
bool IsZero(const EFI_TIME &T) {
  static const EFI_TIME Zero = {};
  return !std::memcmp(&T, &Zero, sizeof T);
}

// Moves N's entry to Name (absolute, or relative to its directory) and fixes a moved directory's "..".
EFI_STATUS MoveNode(FatVolume &V, FatNode &N, const std::u16string &Name) {
  size_t Slash = Name.rfind(u'\\');
  // The trailing backslash is kept, so that "\NEW" yields "\" and leads to the root. A bare name
  // yields an empty path, which Walk resolves to the entry's present directory.
  std::u16string DirPart = Slash == std::u16string::npos ? u"" : Name.substr(0, Slash + 1);
  std::u16string Leaf = Slash == std::u16string::npos ? Name : Name.substr(Slash + 1);
  if (!IsValidNewName(Leaf)) return EFI_INVALID_PARAMETER;
  FatNode *Parent = nullptr;
  EFI_STATUS Status = NodeOfDirectory(V, N.Parent, Parent);
  if (EFI_ERROR(Status)) return Status;
  FatNode *Target = nullptr;
  std::u16string Missing;
  DirRef Ignored;
  Status = Walk(V, Parent, DirPart.c_str(), Target, Missing, Ignored);
  if (EFI_ERROR(Status)) return Status;
  if (!Target->Directory()) return EFI_NOT_FOUND;
  DirRef To = DirOf(*Target);
  ListedEntry Existing;
  // Finding the moved entry itself is allowed. That is what happens when a rename changes only the
  // case of letters.
  if (FindEntry(V, To, Leaf, Existing, Status) && !(To.Cluster == N.Parent.Cluster && Existing.Offset == N.EntryOffset))
    return EFI_ACCESS_DENIED;
  if (EFI_ERROR(Status)) return Status;
  // A directory cannot move into itself or below itself.
  if (N.Directory()) {
    UINT32 Steps = 0;  // a damaged volume may link ".." in a circle
    // Climbs from the target towards the root. Meeting N on the way means that the target is N or
    // lies below it, and moving N there would cut the whole branch off from the root.
    for (DirRef Walker = To; Walker.Cluster != 0;) {
      if (Walker.Cluster == N.First() || ++Steps > V.Clusters) return EFI_ACCESS_DENIED;
      Status = ParentOf(V, Walker, Walker);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  UINT8 Raw[32];
  std::memcpy(Raw, N.Raw, 32);
  UINT64 Offset;
  UINT32 Count;
  // N stays as it was until the new entry is on the disk; the copy keeps the old place for putting
  // the entry back.
  FatNode Old = N;
  // The old entry goes first, so its slots and its short name can be used again for the new one.
  Status = RemoveEntry(V, Old);
  if (EFI_ERROR(Status)) return Status;
  Status = AddEntry(V, To, Leaf, Raw, Offset, Count);
  if (EFI_ERROR(Status)) {
    // Put the old entry back where it was.
    std::vector<UINT8> Dir;
    if (!EFI_ERROR(ReadDirectory(V, Old.Parent, Dir))) {
      UINT64 Start = Old.EntryOffset - (Old.EntryCount - 1) * 32;
      std::memcpy(&Dir[Old.EntryOffset], Old.Raw, 32);
      // Only the order bytes of the long parts were overwritten, so they are enough to rebuild.
      // For a run of 3 entries they become 0x42 and 1.
      for (UINT32 I = 0; I + 1 < Old.EntryCount; ++I)
        Dir[Start + I * 32] = UINT8((Old.EntryCount - 1 - I) | (I ? 0 : 0x40));
      WriteDirectory(V, Old.Parent, Start, &Dir[Start], Old.EntryCount * 32);
    }
    return Status;
  }
  std::memcpy(N.Raw, Raw, 32);
  N.Parent = To;
  N.EntryOffset = Offset;
  N.EntryCount = Count;
  N.Name = Leaf;
  // A directory's ".." names its parent's cluster, so it must change when the parent does. It is
  // the second entry, at byte 32.
  if (N.Directory() && To.Cluster != Old.Parent.Cluster) {
    UINT8 Up[32];
    std::vector<UINT8> Dir;
    Status = ReadDirectory(V, DirOf(N), Dir);
    if (EFI_ERROR(Status) || Dir.size() < 64) return EFI_ERROR(Status) ? Status : EFI_VOLUME_CORRUPTED;
    std::memcpy(Up, &Dir[32], 32);
    Up[26] = UINT8(To.Cluster), Up[27] = UINT8(To.Cluster >> 8), Up[20] = UINT8(To.Cluster >> 16),
    Up[21] = UINT8(To.Cluster >> 24);
    return WriteDirectory(V, DirOf(N), 32, Up, 32);
  }
  return EFI_SUCCESS;
}

// All checks come before the first change. Then the order is rename, resize, times and attributes:
// the rename settles where the entry lives, and the single save at the end writes to that place.
EFI_STATUS SetFileInfo(FatFile &F, UINTN BufferSize, const EFI_FILE_INFO *New) {
  FatVolume &V = *F.Vol;
  FatNode &N = *F.Node;
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + 2 || New->Size < SIZE_OF_EFI_FILE_INFO + 2 || New->Size > BufferSize)
    return EFI_BAD_BUFFER_SIZE;
  // The name must end with a zero inside the size the caller states. Reaching the limit without
  // one is refused.
  UINTN Units = (New->Size - SIZE_OF_EFI_FILE_INFO) / 2, Length = 0;
  while (Length < Units && New->FileName[Length]) ++Length;
  if (Length == Units) return EFI_INVALID_PARAMETER;
  std::u16string Name(New->FileName, Length);
  if (N.Deleted) return EFI_NOT_FOUND;
  if (New->Attribute & ~EFI_FILE_VALID_ATTR) return EFI_INVALID_PARAMETER;
  for (const EFI_TIME *T : {&New->CreateTime, &New->LastAccessTime, &New->ModificationTime})
    if (!IsZero(*T) && !IsValidFatTime(*T)) return EFI_INVALID_PARAMETER;
  InfoRecord Now = Describe(V, N, N.Root ? u"" : N.Name);
  if ((New->Attribute ^ Now.Head.Attribute) & EFI_FILE_DIRECTORY) return EFI_ACCESS_DENIED;
  // The root has no entry to change. A request with an empty name is accepted without effect.
  if (N.Root) return Name.empty() ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  bool Renamed = Name != N.Name, Resized = New->FileSize != Now.Head.FileSize;
  // Describe reports size 0 for a directory, so any other size counts as an attempt to resize it.
  if (N.Directory() && Resized) return EFI_ACCESS_DENIED;
  auto Changed = [](const EFI_TIME &A, const EFI_TIME &B) {
    return !IsZero(A) && (A.Year != B.Year || A.Month != B.Month || A.Day != B.Day || A.Hour != B.Hour ||
                          A.Minute != B.Minute || A.Second != B.Second || A.Nanosecond != B.Nanosecond);
  };
  bool Times = Changed(New->CreateTime, Now.Head.CreateTime) || Changed(New->LastAccessTime, Now.Head.LastAccessTime) ||
               Changed(New->ModificationTime, Now.Head.ModificationTime);
  // Attributes are missing from this test on purpose of the rule it keeps: a handle opened for
  // reading may change them, but not the name, size or times.
  if (!F.Writable && (Renamed || Resized || Times)) return EFI_ACCESS_DENIED;
  EFI_STATUS Status;
  if (Renamed && EFI_ERROR(Status = MoveNode(V, N, Name))) return Status;
  if (Resized && EFI_ERROR(Status = ResizeNode(V, N, New->FileSize))) return Status;
  UINT16 Date, Time;
  UINT8 Tenths;
  // The times are set after the resize, because ResizeNode stamps the current time and would
  // overwrite the one the caller asked for.
  if (!IsZero(New->CreateTime)) {
    ToFatTime(New->CreateTime, Date, Time, Tenths);
    N.Raw[13] = Tenths, N.Raw[14] = UINT8(Time), N.Raw[15] = UINT8(Time >> 8), N.Raw[16] = UINT8(Date),
    N.Raw[17] = UINT8(Date >> 8);
  }
  if (!IsZero(New->LastAccessTime)) {
    ToFatTime(New->LastAccessTime, Date, Time, Tenths);
    N.Raw[18] = UINT8(Date), N.Raw[19] = UINT8(Date >> 8);
  }
  if (!IsZero(New->ModificationTime)) {
    ToFatTime(New->ModificationTime, Date, Time, Tenths);
    N.Raw[22] = UINT8(Time), N.Raw[23] = UINT8(Time >> 8), N.Raw[24] = UINT8(Date), N.Raw[25] = UINT8(Date >> 8);
  }
  // The directory bit comes from the entry, never from the caller. The other flags are replaced as
  // a whole, so the archive flag set by a resize lasts only if the caller asked for it.
  N.Raw[11] = UINT8((N.Raw[11] & kAttrDirectory) |
                    (New->Attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
  return SaveEntry(V, N);
}

// Assembles each character from two bytes, so Text needs no alignment. A label without a
// terminator inside the given bytes is refused.
EFI_STATUS TakeLabel(const UINT8 *Text, UINTN Bytes, std::u16string &Label) {
  Label.clear();
  for (UINTN I = 0; I + 1 < Bytes; I += 2) {
    CHAR16 C = CHAR16(Text[I] | Text[I + 1] << 8);
    if (C == 0) return EFI_SUCCESS;
    Label += C;
  }
  return EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS EFIAPI FSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, const VOID *Buffer) {
  FatFile *F = FileOf(This);
  if (!F || !Type || !Buffer) return EFI_INVALID_PARAMETER;
  bool FileInfo = !std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID));
  bool System = !std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID));
  bool LabelOnly = !std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID));
  if (!FileInfo && !System && !LabelOnly) return EFI_UNSUPPORTED;
  if (F->Vol->ReadOnly) return EFI_WRITE_PROTECTED;
  if (FileInfo) {
    EFI_STATUS Status = SetFileInfo(*F, BufferSize, static_cast<const EFI_FILE_INFO *>(Buffer));
    PruneNodes(*F->Vol);
    return Status;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  if (System) {
    if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + 2) return EFI_BAD_BUFFER_SIZE;
    // Of the file system information only the label is used. Skipping the fixed part lets both
    // information types share the code below.
    Bytes += SIZE_OF_EFI_FILE_SYSTEM_INFO, BufferSize -= SIZE_OF_EFI_FILE_SYSTEM_INFO;
  }
  std::u16string Label;
  EFI_STATUS Status = TakeLabel(Bytes, BufferSize, Label);
  return EFI_ERROR(Status) ? Status : WriteLabel(*F->Vol, Label);
}

// Writes the true free count back. The next change to the table marks it unknown again.
EFI_STATUS EFIAPI FFlush(EFI_FILE_PROTOCOL *This) {
  FatFile *F = FileOf(This);
  if (!F) return EFI_INVALID_PARAMETER;
  if (F->Vol->ReadOnly) return EFI_WRITE_PROTECTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  // Every change is on the disk already; only the free-cluster hint waits.
  return F->Vol->InfoStale ? WriteFsInfo(*F->Vol, true) : EFI_SUCCESS;
}

// The work is already finished when this runs. The result goes into the token, and the returned
// success only says that the token was completed. The event is signalled after Status is set, so a
// waiter finds the result there.
EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  if (Token->Event) BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name, UINT64 Mode,
                          UINT64 Attributes, EFI_FILE_IO_TOKEN *Token) {
  return Token ? Complete(Token, FOpen(This, New, Name, Mode, Attributes)) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  return Token ? Complete(Token, FRead(This, &Token->BufferSize, Token->Buffer)) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  return Token ? Complete(Token, FWrite(This, &Token->BufferSize, Token->Buffer)) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  return Token ? Complete(Token, FFlush(This)) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (!This || !Root) return EFI_INVALID_PARAMETER;
  auto *I = reinterpret_cast<FatVolumeInterface *>(This);
  if (I->Signature != kFatVolumeSignature) return EFI_INVALID_PARAMETER;
  // Each call makes a new handle on the one shared root node, writable unless the medium is
  // read-only.
  FatVolume &V = *I->Owner;
  *Root = &NewFile(V, &V.RootNode, !V.ReadOnly)->Interface.Protocol;
  return EFI_SUCCESS;
}

// Reads the boot sector and the FAT; false when the device holds no FAT file system we can use. Every size
// the boot sector claims is checked against the medium (MediumBytes) before anything is allocated; when a
// boot sector that looks like FAT is refused, Why says so.
bool Mount(FatVolume &V, UINT64 MediumBytes, std::string &Why) {
  UINT8 Boot[512];
  // Why stays empty here, so a device without a boot sector signature is passed over without a
  // message.
  if (EFI_ERROR(DiskRead(V, 0, sizeof Boot, Boot)) || Boot[510] != 0x55 || Boot[511] != 0xAA) return false;
  // Only a sector that says it is FAT earns a message: other boot sectors are simply not ours.
  bool Jump = (Boot[0] == 0xEB && Boot[2] == 0x90) || Boot[0] == 0xE9;
  bool SaysFat = Jump && (!std::memcmp(Boot + 54, "FAT", 3) || !std::memcmp(Boot + 82, "FAT", 3));
  auto Refuse = [&](const char *Reason) {
    if (SaysFat) Why = Reason;
    return false;
  };
  UINT32 Sector = Le16(Boot + 11), PerCluster = Boot[13], Reserved = Le16(Boot + 14), Fats = Boot[16];
  // The 16-bit sector count is 0 when the volume is too large for it, and the 32-bit field then
  // holds the value. The FAT size on the next line works the same way.
  UINT32 RootEntries = Le16(Boot + 17), Total = Le16(Boot + 19) ? Le16(Boot + 19) : Le32(Boot + 32);
  UINT32 FatSectors = Le16(Boot + 22) ? Le16(Boot + 22) : Le32(Boot + 36);
  if (Sector < 512 || Sector > 4096 || (Sector & (Sector - 1)) || PerCluster == 0 || (PerCluster & (PerCluster - 1)) ||
      Reserved == 0 || Fats == 0 || FatSectors == 0 || Total == 0)
    return Refuse("its FAT boot sector is not valid");
  if (UINT64(Total) * Sector > MediumBytes) return Refuse("its FAT file system is larger than the medium");
  UINT32 RootSectors = (RootEntries * 32 + Sector - 1) / Sector;
  // Calculated in 64 bits, because the number of FATs times their size can exceed 32 bits when the
  // fields hold nonsense.
  UINT64 Meta = UINT64(Reserved) + UINT64(Fats) * FatSectors + RootSectors;
  if (Meta >= Total) return Refuse("its FAT tables leave no room for data");
  V.SectorBytes = Sector;
  V.ClusterBytes = Sector * PerCluster;
  V.Clusters = UINT32((Total - Meta) / PerCluster);
  // The type follows from the number of clusters alone; the text in the boot sector is not
  // consulted. 4084 clusters make FAT12, 4085 make FAT16 and 65525 make FAT32.
  V.Type = V.Clusters < 4085 ? 12 : V.Clusters < 65525 ? 16 : 32;
  if ((V.Type == 32) != (RootEntries == 0)) return Refuse("its FAT type and root directory do not agree");
  V.NumFats = Fats;
  V.FatOffset = UINT64(Reserved) * Sector;
  V.FatBytes = UINT64(FatSectors) * Sector;
  // The areas follow one another: reserved sectors, all copies of the FAT, the fixed root (empty
  // on FAT32), then the data clusters.
  V.RootOffset = V.FatOffset + Fats * V.FatBytes;
  V.RootBytes = UINT64(RootSectors) * Sector;
  V.DataOffset = V.RootOffset + V.RootBytes;
  V.RootCluster = V.Type == 32 ? Le32(Boot + 44) : 0;
  if (V.Type == 32 && !IsData(V, V.RootCluster)) return Refuse("its root directory cluster is outside the volume");
  if (V.Type == 32) {
    UINT32 InfoSector = Le16(Boot + 48), Backup = Le16(Boot + 50);
    UINT8 Info[512];
    // The sector is used only if it lies in the reserved area and carries both of its marks.
    // Otherwise InfoSectorOffset stays 0 and WriteFsInfo has nothing to do.
    if (InfoSector && InfoSector < Reserved && !EFI_ERROR(DiskRead(V, UINT64(InfoSector) * Sector, 512, Info)) &&
        Le32(Info) == 0x41615252 && Le32(Info + 484) == 0x61417272)
      V.InfoSectorOffset = UINT64(InfoSector) * Sector;
    if (Backup && Backup != 0xFFFF && Backup < Reserved) V.BackupBootOffset = UINT64(Backup) * Sector;
  }
  // FAT12 needs one and a half bytes per entry, rounded up: 100 clusters make 102 entries and 153
  // bytes. The other types need 2 or 4 bytes for each.
  UINT64 Needed = V.Type == 12 ? (UINT64(V.Clusters + 2) * 3 + 1) / 2 : UINT64(V.Clusters + 2) * (V.Type / 8);
  if (Needed > V.FatBytes) return Refuse("its FAT is too small for its clusters");
  // Only the part of the FAT that maps clusters is kept; the rest of a large FAT is never read.
  V.Table.assign(Needed + 1, 0);  // one spare byte keeps FAT12 pair reads inside the table
  if (EFI_ERROR(DiskRead(V, V.FatOffset, Needed, V.Table.data()))) return Refuse("its FAT cannot be read");
  // Counted from the table itself; the count stored in FSInfo is not used, as it may be unknown or
  // out of date.
  V.Free = CountFreeClusters(V);
  V.RootNode.Root = true;
  V.RootNode.Handles = 1;  // never released
  return true;
}

}  // namespace

EFI_STATUS MountFat(EFI_HANDLE Device, std::string *Refusal, const std::string &Name) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  if (!Bs || EFI_ERROR(Bs->HandleProtocol(Device, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
      EFI_ERROR(Bs->HandleProtocol(Device, &gEfiDiskIoProtocolGuid, (VOID **)&DiskIo)))
    return EFI_UNSUPPORTED;
  auto V = std::make_unique<FatVolume>();
  V->DiskIo = DiskIo;
  V->MediaId = BlockIo->Media->MediaId;
  V->ReadOnly = BlockIo->Media->ReadOnly;
  V->Name = Name.empty() ? std::string("a FAT volume") : Name;
  std::string Why;
  if (!Mount(*V, (BlockIo->Media->LastBlock + 1) * BlockIo->Media->BlockSize, Why)) {
    // An empty text tells the caller that the device does not look like FAT at all; otherwise it
    // gives the reason for refusing it.
    if (Refusal != nullptr) *Refusal = Why;
    return EFI_UNSUPPORTED;
  }
  V->Interface.Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  V->Interface.Signature = kFatVolumeSignature;
  V->Interface.Owner = V.get();
  V->Handle = Device;
  // Until this succeeds the unique_ptr owns the volume, so a failure frees it. Afterwards callers
  // may reach it through the protocol, and it must live until shutdown.
  EFI_STATUS Status = Bs->InstallProtocolInterface(&V->Handle, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &V->Interface.Protocol);
  if (EFI_ERROR(Status)) return Status;
  FatVolume *Kept = V.release();
  // Two callbacks divide the work: the first writes the free count back and withdraws the
  // protocol, the second frees the memory.
  KeepUntilShutdown(
      [Kept] {
        if (Kept->InfoStale) WriteFsInfo(*Kept, true);
        if (EFI_BOOT_SERVICES *Bs = BootServices())
          Bs->UninstallProtocolInterface(Kept->Handle, &gEfiSimpleFileSystemProtocolGuid, &Kept->Interface.Protocol);
      },
      [Kept] {
        // The handles are deleted directly, not through FreeFile, which would take each one off
        // the very list this loop is walking.
        for (FatFile *F : Kept->Files) {
          F->Interface.Signature = 0;
          delete F;
        }
        Kept->Interface.Signature = 0;
        delete Kept;
      });
  return EFI_SUCCESS;
}

}  // namespace host::storage

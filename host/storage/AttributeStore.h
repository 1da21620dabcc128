// The FAT attributes a host directory cannot hold itself, kept in the hidden file ".fatattrs" of the volume
// root so they survive runs. One line per entry, keys are host paths relative to the root joined by '/':
//   a <hex attributes> <create seconds> <create nanoseconds> <path>   (create seconds -1: none stored)
//   label <UTF-8 label>
// The file is rewritten whole (temporary file, then rename) on every change.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "uefi/Base.h"

namespace host::storage {

inline constexpr const char *kAttributeFileName = ".fatattrs";

struct StoredAttributes {
  UINT64 Attributes = 0;     // HIDDEN, SYSTEM, ARCHIVE (and READ_ONLY for directories)
  INT64 CreateSeconds = -1;  // Unix time set by SetInfo, -1 when the host's own time applies
  UINT32 CreateNanoseconds = 0;
};

class AttributeStore {
 public:
  // Reads the store of RootDirectory; a missing or unreadable file gives an empty store.
  void Load(const std::string &RootDirectory);
  StoredAttributes Get(const std::string &Path) const;
  // Each change saves the store; false when the file could not be written.
  bool Set(const std::string &Path, const StoredAttributes &Value);
  bool Erase(const std::string &Path);                        // the entry and everything below it
  bool Move(const std::string &From, const std::string &To);  // the entry and everything below it
  const std::optional<std::string> &Label() const { return Label_; }
  bool SetLabel(const std::string &Label);

 private:
  bool Save() const;
  std::string Root_;
  std::map<std::string, StoredAttributes> Entries_;
  std::optional<std::string> Label_;
};

// True when Path is Prefix itself or lies below it.
bool PathWithin(const std::string &Path, const std::string &Prefix);

}  // namespace host::storage

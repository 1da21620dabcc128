/*
 * Keeps a map from path to attributes, plus an optional label, in memory and mirrors both to a
 * text file in the volume root. Load sets the root that Save writes to, so it comes before any
 * change. The changing methods alter memory first and then save, so after a failed save memory is
 * ahead of the file.
 */
#include "host/storage/AttributeStore.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace host::storage {

// The character after the prefix must be '/', so "EFI/BOOT" lies within "EFI" but "EFI2" does not.
// An empty prefix stands for the root and matches every path.
bool PathWithin(const std::string &Path, const std::string &Prefix) {
  if (Prefix.empty()) return true;
  if (Path.size() < Prefix.size() || Path.compare(0, Prefix.size(), Prefix) != 0) return false;
  return Path.size() == Prefix.size() || Path[Prefix.size()] == '/';
}

void AttributeStore::Load(const std::string &RootDirectory) {
  Root_ = RootDirectory;
  Entries_.clear();
  Label_.reset();
  std::ifstream In(Root_ + "/" + kAttributeFileName);
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("label ", 0) == 0) {
      Label_ = Line.substr(6);
      continue;
    }
    std::istringstream Fields(Line);
    std::string Kind;
    StoredAttributes Value;
    Fields >> Kind >> std::hex >> Value.Attributes >> std::dec >> Value.CreateSeconds >> Value.CreateNanoseconds;
    // A skipped line never enters the map, so the next Save drops it from the file.
    if (Kind != "a" || !Fields) continue;
    Fields.get();  // the single space before the path
    std::string Path;
    std::getline(Fields, Path);
    if (!Path.empty()) Entries_[Path] = Value;
  }
}

StoredAttributes AttributeStore::Get(const std::string &Path) const {
  auto It = Entries_.find(Path);
  return It == Entries_.end() ? StoredAttributes{} : It->second;
}

bool AttributeStore::Set(const std::string &Path, const StoredAttributes &Value) {
  // These values match what Get returns for an absent path, so the entry is removed instead of
  // stored; if there was none, nothing needs writing.
  if (Value.Attributes == 0 && Value.CreateSeconds < 0) {
    if (Entries_.erase(Path) == 0) return true;
  } else {
    Entries_[Path] = Value;
  }
  return Save();
}

bool AttributeStore::Erase(const std::string &Path) {
  bool Changed = false;
  for (auto It = Entries_.begin(); It != Entries_.end();) {
    if (PathWithin(It->first, Path)) {
      It = Entries_.erase(It);
      Changed = true;
    } else {
      ++It;
    }
  }
  return !Changed || Save();
}

bool AttributeStore::Move(const std::string &From, const std::string &To) {
  std::vector<std::pair<std::string, StoredAttributes>> Moved;
  for (auto It = Entries_.begin(); It != Entries_.end();) {
    if (PathWithin(It->first, From)) {
      // Moving "a" to "b" turns "a/x" into "b" + "/x".
      Moved.emplace_back(To + It->first.substr(From.size()), It->second);
      It = Entries_.erase(It);
    } else {
      ++It;
    }
  }
  // Whatever stood at the target before is replaced.
  for (auto It = Entries_.begin(); It != Entries_.end();)
    It = PathWithin(It->first, To) ? Entries_.erase(It) : std::next(It);
  // Inserted only after the target is cleared, or that loop would erase the moved entries too.
  for (auto &[Key, Value] : Moved) Entries_[Key] = Value;
  return Save();
}

bool AttributeStore::SetLabel(const std::string &Label) {
  Label_ = Label;
  return Save();
}

bool AttributeStore::Save() const {
  std::string Final = Root_ + "/" + kAttributeFileName;
  std::string Temporary = Final + ".tmp";
  {
    std::ofstream Out(Temporary, std::ios::trunc);
    if (!Out) return false;
    if (Label_) Out << "label " << *Label_ << "\n";
    for (auto &[Path, Value] : Entries_) {
      // A newline would split the record in two, so such an entry lasts only in memory.
      if (Path.find('\n') != std::string::npos) continue;
      Out << "a " << std::hex << Value.Attributes << std::dec << " " << Value.CreateSeconds << " "
          << Value.CreateNanoseconds << " " << Path << "\n";
    }
    // Flushing first brings buffered write errors into the check below, before the old file is
    // replaced.
    Out.flush();
    if (!Out) {
      std::remove(Temporary.c_str());
      return false;
    }
  }
  if (std::rename(Temporary.c_str(), Final.c_str()) != 0) {
    std::remove(Temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace host::storage

// A registry of file objects: one for disk files, one for memory files, each with its own lock.
//
// The registry owns every file object it hands out, keeps them sorted by file name (compared
// without regard to case; for disk files the directory part with case, as the file system has
// it) and gives each user a numbered handle on the shared object. Its lock
// is held for the whole of an operation, operating-system calls included; an operation may take
// a file object's lock inside its own, a file object never takes the registry lock.
//
// Operations return a handle (above 0) or 0 for success, or a negated engine code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"

namespace varsek {

class TStorageEngine;
class TBaseFile;

class TFileRegistry {  // one registry (disk files or memory files) with its own lock
 public:
  TFileRegistry(TStorageEngine& engine, bool in_memory);
  ~TFileRegistry();  // frees every file object
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  bool InMemory() const { return in_memory_; }
  TStorageEngine& Engine() const { return engine_; }

  // The registered file object of that name, or none.
  TBaseFile* FindFile(std::string_view name);
  // Memory files: registered. Disk files: registered, or a file (not a directory) exists.
  bool FileExists(std::string_view name);
  // handle (>0) or negated engine code; outputs the file object and the actual read-only flags
  int32_t OpenFile(std::string_view name, bool hidden, bool temporary, bool exclusive,
                   bool read_only, TBaseFile*& file, bool& actual_read_only,
                   bool& read_only_by_attribute);
  // Creates (or empties) the file, always exclusively: handle (>0) or negated engine code.
  int32_t CreateFile(std::string_view name, bool hidden, bool temporary, TBaseFile*& file);
  // 0 or -VARSEK_OSENOENT; the last close frees a disk file object and deletes a temporary one.
  int32_t CloseFile(TBaseFile* file, int32_t handle_id);
  int32_t RenameFile(std::string_view name, std::string_view new_name);
  int32_t DeleteFile(std::string_view name);
  // directory (with a trailing "\"), five digits of the thread id, a counter, the extension.
  std::string MakeTempFileName(std::string_view directory, std::string_view extension);
  // Names of the files matching pattern (engine path with wildcards "*" and "?" in the name
  // part), sorted; with_extension false strips each name's extension. Names are bare file
  // names without directory.
  void GetFileNames(std::string_view pattern, std::vector<std::string>& names, bool with_extension);
  void FreeAll();  // shutdown: in-memory files vanish

 private:
  // Hash and equality of names under the registry's rule (CompareNames), so that a look-up
  // costs one pass over the name however many files are registered.
  struct NameHash {
    bool in_memory;
    size_t operator()(std::string_view name) const;
  };
  struct NameEqual {
    bool in_memory;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // Index of the first entry whose name is not below name (case-insensitive).
  size_t LowerBound(std::string_view name) const VARSEK_REQUIRES(lock_);
  // The registered object of that name, or none.
  TBaseFile* Lookup(std::string_view name) const VARSEK_REQUIRES(lock_);
  // Index of a registered object in files_.
  size_t IndexOfFile(const TBaseFile* file) const VARSEK_REQUIRES(lock_);
  void Insert(std::unique_ptr<TBaseFile> file) VARSEK_REQUIRES(lock_);
  // Removes the entry at index from both indexes; the caller holds (or drops) the object.
  std::unique_ptr<TBaseFile> TakeAt(size_t index) VARSEK_REQUIRES(lock_);
  std::unique_ptr<TBaseFile> NewFile(std::string_view name) const;

  TStorageEngine& engine_;
  const bool in_memory_;
  platform::CriticalSection lock_;
  // sorted by name (CompareNames)
  std::vector<std::unique_ptr<TBaseFile>> files_ VARSEK_GUARDED_BY(lock_);
  // The same objects by name; the keys view each object's own file name.
  std::unordered_map<std::string_view, TBaseFile*, NameHash, NameEqual> by_name_
      VARSEK_GUARDED_BY(lock_);
};

}  // namespace varsek

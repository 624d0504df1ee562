#include "engine/storage/file_registry.h"

#include <algorithm>
#include <cstdlib>

#include "engine/storage/base_file.h"
#include "engine/storage/storage_engine.h"
#include "engine/util/ascii_text.h"
#include "engine/util/engine_error.h"
#include "platform/paths.h"

namespace varsek {

namespace {

// "/" equals "\" (the engine turns one into the other, so both spellings name the same file).
unsigned char FoldDelimiter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == '/' ? '\\' : u;
}

// File names compare without regard to ASCII case.
unsigned char FoldNameChar(char c) { return FoldDelimiter(UpperAscii(c)); }

template <unsigned char (*Fold)(char)>
int CompareFolded(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Splits "dir\name" into the directory part (with its delimiter) and the name.
size_t NameStart(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? 0 : cut + 1;
}

// Memory files: the whole name without regard to case. Disk files: the directory part as the
// file system has it (two directories that differ in case are two directories), then the file
// name without regard to case - the engine resolves a table's names to one spelling on disk.
int CompareNames(std::string_view a, std::string_view b, bool in_memory) {
  if (in_memory) return CompareFolded<FoldNameChar>(a, b);
  const size_t a_start = NameStart(a), b_start = NameStart(b);
  if (int by_directory = CompareFolded<FoldDelimiter>(a.substr(0, a_start), b.substr(0, b_start)))
    return by_directory;
  return CompareFolded<FoldNameChar>(a.substr(a_start), b.substr(b_start));
}

std::string WithoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

}  // namespace

size_t TFileRegistry::NameHash::operator()(std::string_view name) const {
  // FNV-1a over the characters as CompareNames sees them: the directory part keeps its case on
  // disk; everything else is folded.
  const size_t name_start = in_memory ? 0 : NameStart(name);
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < name.size(); ++i) {
    hash ^= i < name_start ? FoldDelimiter(name[i]) : FoldNameChar(name[i]);
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool TFileRegistry::NameEqual::operator()(std::string_view a, std::string_view b) const {
  return CompareNames(a, b, in_memory) == 0;
}

TFileRegistry::TFileRegistry(TStorageEngine& engine, bool in_memory)
    : engine_(engine),
      in_memory_(in_memory),
      by_name_(16, NameHash{in_memory}, NameEqual{in_memory}) {}

TFileRegistry::~TFileRegistry() { FreeAll(); }

size_t TFileRegistry::LowerBound(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [this](const std::unique_ptr<TBaseFile>& file, std::string_view key) {
                               return CompareNames(file->FileName(), key, in_memory_) < 0;
                             });
  return static_cast<size_t>(it - files_.begin());
}

TBaseFile* TFileRegistry::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

size_t TFileRegistry::IndexOfFile(const TBaseFile* file) const {
  for (size_t index = LowerBound(file->FileName()); index < files_.size(); ++index)
    if (files_[index].get() == file) return index;
  return files_.size();
}

void TFileRegistry::Insert(std::unique_ptr<TBaseFile> file) {
  size_t index = LowerBound(file->FileName());
  files_.reserve(files_.size() + 1);  // the insert below cannot fail once the name is mapped
  by_name_.emplace(file->FileName(), file.get());
  files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index), std::move(file));
}

std::unique_ptr<TBaseFile> TFileRegistry::TakeAt(size_t index) {
  by_name_.erase(files_[index]->FileName());
  std::unique_ptr<TBaseFile> taken = std::move(files_[index]);
  files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(index));
  return taken;
}

std::unique_ptr<TBaseFile> TFileRegistry::NewFile(std::string_view name) const {
  if (in_memory_) return std::make_unique<TMemoryFile>(engine_, name);
  return std::make_unique<TPhysicalFile>(engine_, name);
}

TBaseFile* TFileRegistry::FindFile(std::string_view name) {
  platform::CriticalSectionGuard guard(lock_);
  return Lookup(name);
}

bool TFileRegistry::FileExists(std::string_view name) {
  platform::CriticalSectionGuard guard(lock_);
  if (Lookup(name)) return true;
  return !in_memory_ && platform::FileExists(name);
}

int32_t TFileRegistry::OpenFile(std::string_view name, bool hidden, bool temporary, bool exclusive,
                                bool read_only, TBaseFile*& file, bool& actual_read_only,
                                bool& read_only_by_attribute) {
  platform::CriticalSectionGuard guard(lock_);
  file = nullptr;
  actual_read_only = read_only;
  read_only_by_attribute = false;

  // Handles come and go only through the registry, so its lock keeps the checks below valid.
  int32_t handle;
  if (TBaseFile* found = Lookup(name)) {
    if (found->OpenCount() == 0) {
      // Only memory files stay registered without handles: reopen with the new options.
      found->SetExclusive(exclusive);
      found->SetTemporary(temporary);
      found->SetHidden(hidden);
      found->SetReadOnly(read_only);
      handle = found->Open();
      if (handle < 0) return handle;
      actual_read_only = found->ReadOnly();
    } else {
      // Open in this process: no second operating-system open; exclusivity is refused here.
      if (found->Exclusive() || exclusive) return -VARSEK_OSEACCES;
      if (in_memory_) found->SetReadOnly(read_only);
      handle = found->Open();
      if (handle < 0) return handle;
      // The disk file's one descriptor decides whether this user can write through it.
      actual_read_only = in_memory_ ? read_only : read_only || found->ReadOnly();
    }
    read_only_by_attribute = found->ReadOnlyByAttribute();
    file = found;
    return handle;
  }

  if (in_memory_) return -VARSEK_OSENOENT;
  std::unique_ptr<TBaseFile> created = NewFile(name);
  created->SetExclusive(exclusive);
  created->SetTemporary(temporary);
  created->SetHidden(hidden);
  created->SetReadOnly(read_only);
  handle = created->Open();
  if (handle < 0) return handle;
  actual_read_only = created->ReadOnly();
  read_only_by_attribute = created->ReadOnlyByAttribute();
  file = created.get();
  Insert(std::move(created));
  return handle;
}

int32_t TFileRegistry::CreateFile(std::string_view name, bool hidden, bool temporary,
                                  TBaseFile*& file) {
  platform::CriticalSectionGuard guard(lock_);
  file = nullptr;
  std::unique_ptr<TBaseFile> created;
  TBaseFile* target = Lookup(name);
  if (target) {
    if (target->OpenCount() > 0) return -VARSEK_OSEACCES;
  } else {
    created = NewFile(name);
    target = created.get();
  }
  target->SetExclusive(true);
  target->SetReadOnly(false);
  target->SetHidden(hidden);
  target->SetTemporary(temporary);
  int32_t handle = target->Create();
  if (handle < 0) return handle;
  if (created) Insert(std::move(created));
  file = target;
  return handle;
}

int32_t TFileRegistry::CloseFile(TBaseFile* file, int32_t handle_id) {
  platform::CriticalSectionGuard guard(lock_);
  // Found by address, not by name: a user may still hold an object the registry already freed
  // (at shutdown), which must not be touched.
  auto it =
      std::find_if(files_.begin(), files_.end(),
                   [file](const std::unique_ptr<TBaseFile>& entry) { return entry.get() == file; });
  if (!file || it == files_.end() || file->OpenCount() == 0) return -VARSEK_OSENOENT;
  file->Close(handle_id);
  if (file->OpenCount() > 0) return 0;
  if (file->Temporary()) {
    file->Delete();  // a temporary file that cannot be removed is left behind, not kept open
    ClearPendingErrors();
  } else if (in_memory_) {
    return 0;  // the contents stay for the next open
  }
  TakeAt(static_cast<size_t>(it - files_.begin()));
  return 0;
}

int32_t TFileRegistry::RenameFile(std::string_view name, std::string_view new_name) {
  platform::CriticalSectionGuard guard(lock_);
  if (Lookup(new_name)) return -VARSEK_OSEACCES;
  if (TBaseFile* file = Lookup(name)) {
    if (file->OpenCount() > 0) return -VARSEK_OSEACCES;
    // Out of both indexes while its name changes: the name map's key views the name.
    std::unique_ptr<TBaseFile> moved = TakeAt(IndexOfFile(file));
    const int32_t result = moved->Rename(new_name);
    Insert(std::move(moved));
    return result;
  }
  if (in_memory_) return -VARSEK_OSENOENT;
  if (int error = platform::RenameFile(name, new_name)) return -SetOSError(error);
  return 0;
}

int32_t TFileRegistry::DeleteFile(std::string_view name) {
  platform::CriticalSectionGuard guard(lock_);
  if (TBaseFile* file = Lookup(name)) {
    if (file->OpenCount() > 0) return -VARSEK_OSEACCES;
    if (int32_t result = file->Delete()) return result;
    TakeAt(IndexOfFile(file));
    return 0;
  }
  if (in_memory_) return -VARSEK_OSENOENT;
  if (int error = platform::DeleteFile(name)) return -SetOSError(error);
  return 0;
}

std::string TFileRegistry::MakeTempFileName(std::string_view directory,
                                            std::string_view extension) {
  platform::CriticalSectionGuard guard(lock_);
  std::string prefix(directory);
  if (!prefix.empty() && prefix.back() != '\\' && prefix.back() != '/')
    prefix.push_back(platform::kPathDelimiter);
  // The thread id is unsigned here; its absolute value is itself.
  prefix += std::to_string(platform::CurrentThreadId()).substr(0, 5);
  std::string name;
  for (uint64_t counter = 0;; ++counter) {
    name = prefix + std::to_string(counter);
    name += extension;
    if (!FileExists(name)) return name;
  }
}

void TFileRegistry::GetFileNames(std::string_view pattern, std::vector<std::string>& names,
                                 bool with_extension) {
  platform::CriticalSectionGuard guard(lock_);
  names.clear();
  size_t name_start = NameStart(pattern);
  std::string_view directory = pattern.substr(0, name_start);
  std::string_view name_pattern = pattern.substr(name_start);
  if (name_pattern.empty()) name_pattern = "*";

  auto add = [&](std::string_view name) {
    names.push_back(with_extension ? std::string(name) : WithoutExtension(name));
  };
  if (in_memory_) {
    for (const auto& file : files_) {
      std::string_view full = file->FileName();
      size_t start = NameStart(full);
      if (CompareNames(full.substr(0, start), directory, true) != 0) continue;
      std::string_view name = full.substr(start);
      if (platform::MatchesFilePattern(name, name_pattern)) add(name);
    }
    return;
  }
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(pattern, entries) != 0)
    return;  // an unreadable directory lists nothing
  for (const auto& entry : entries)
    if (!entry.is_directory) add(entry.name);
}

void TFileRegistry::FreeAll() {
  platform::CriticalSectionGuard guard(lock_);
  for (auto& file : files_) {
    // Temporary files do not outlive the engine, even when a user forgot to close them.
    if (file->Temporary() && !in_memory_) {
      file->Delete();
      ClearPendingErrors();
    }
  }
  by_name_.clear();
  files_.clear();
}

}  // namespace varsek

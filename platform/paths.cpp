/*
 * Carries out engine path conversion and file-system operations with POSIX calls. Every operation
 * that takes a path first runs it through ToOsPath by way of the macro, so drive and share texts
 * stop with ENOENT before any system call; otherwise the result is 0 or the errno the call left.
 * ListDirectory and ListNameVariants split the text at its last delimiter, convert only the
 * directory part, and match the last part themselves. Texts handed back to the engine go through
 * FromOsPath and end with exactly one delimiter.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/os_file.h"

namespace varsek::platform {

namespace {

// Only A..Z fold, so bytes of 128 and above, such as accented letters, match only themselves.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Converts or reports the errno for a refused path text.
#define VARSEK_OS_PATH_OR_RETURN(var, text) \
  std::string var;                          \
  if (!ToOsPath(text, var)) return ENOENT

// "/tmp" becomes "\tmp\"; "/" becomes "\" and gets no second delimiter.
std::string EngineDirectoryText(std::string_view os_path) {
  std::string text = FromOsPath(os_path);
  if (text.empty() || text.back() != kPathDelimiter) text.push_back(kPathDelimiter);
  return text;
}

}  // namespace

bool ToOsPath(std::string_view engine_path, std::string& os_path) {
  os_path.clear();
  if (engine_path.empty()) return false;
  // "C:" and "c:x" count as drives, while a lone "C" or "1:" does not.
  bool drive = engine_path.size() >= 2 && engine_path[1] == ':' &&
               ((engine_path[0] >= 'A' && engine_path[0] <= 'Z') ||
                (engine_path[0] >= 'a' && engine_path[0] <= 'z'));
  bool share = engine_path.size() >= 2 && engine_path[0] == '\\' && engine_path[1] == '\\';
  if (drive || share) return false;
  // An embedded zero byte would cut the c_str() the system call sees and so name a different file.
  if (engine_path.find('\0') != std::string_view::npos) return false;
  os_path.assign(engine_path);
  // Only backslashes change; "/" stays, which is how plain Linux paths pass through.
  std::replace(os_path.begin(), os_path.end(), '\\', '/');
  return true;
}

std::string DisplayPath(std::string_view engine_path) {
  std::string os_path;
  if (!ToOsPath(engine_path, os_path)) return std::string(engine_path);
  return os_path;
}

std::string FromOsPath(std::string_view os_path) {
  std::string text(os_path);
  std::replace(text.begin(), text.end(), '/', kPathDelimiter);
  return text;
}

bool MatchesFilePattern(std::string_view name, std::string_view pattern) {
  // Turning "*.*" into "*" lets names without a dot, such as "README", match too.
  if (pattern == "*.*") pattern = "*";
  // Greedy match with backtracking to the last "*".
  size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int GetFileAttributes(std::string_view path, FileAttributes& attributes) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  struct stat st;
  if (stat(os_path.c_str(), &st) != 0) return errno;
  attributes.is_directory = S_ISDIR(st.st_mode);
  // A file with only an owner write bit, 0200, is not read-only.
  attributes.read_only = (st.st_mode & 0222) == 0;
  attributes.size = attributes.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
  return 0;
}

int SetReadOnlyAttribute(std::string_view path, bool read_only) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  struct stat st;
  if (stat(os_path.c_str(), &st) != 0) return errno;
  mode_t mode = st.st_mode & 07777;
  // Clearing read-only adds back only S_IWUSR, so group and other write bits removed earlier stay
  // off.
  mode = read_only ? (mode & ~0222) : (mode | S_IWUSR);
  if (chmod(os_path.c_str(), mode) != 0) return errno;
  return 0;
}

bool FileExists(std::string_view path) {
  FileAttributes attributes;
  return GetFileAttributes(path, attributes) == 0 && !attributes.is_directory;
}

bool DirectoryExists(std::string_view path) {
  FileAttributes attributes;
  return GetFileAttributes(path, attributes) == 0 && attributes.is_directory;
}

int DeleteFile(std::string_view path) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  if (unlink(os_path.c_str()) != 0) return errno;
  return 0;
}

int ReplaceFile(std::string_view old_path, std::string_view new_path) {
  VARSEK_OS_PATH_OR_RETURN(os_old, old_path);
  VARSEK_OS_PATH_OR_RETURN(os_new, new_path);
  return rename(os_old.c_str(), os_new.c_str()) == 0 ? 0 : errno;
}

int RenameFile(std::string_view old_path, std::string_view new_path) {
  VARSEK_OS_PATH_OR_RETURN(os_old, old_path);
  VARSEK_OS_PATH_OR_RETURN(os_new, new_path);
  if (renameat2(AT_FDCWD, os_old.c_str(), AT_FDCWD, os_new.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // EINVAL or ENOSYS mean the flag or the call is not supported; any other error, EEXIST included,
  // returns as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails when the target exists.
  if (link(os_old.c_str(), os_new.c_str()) != 0) return errno;
  // When the old name cannot be removed, the new link is dropped again so the file keeps only its
  // old name, and the unlink error is returned.
  if (unlink(os_old.c_str()) != 0) {
    int error = errno;
    unlink(os_new.c_str());
    return error;
  }
  return 0;
}

int SyncDirectoryOf(std::string_view path) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  const size_t cut = os_path.find_last_of('/');
  const std::string directory =
      cut == std::string::npos ? std::string(".") : os_path.substr(0, cut == 0 ? 1 : cut);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The flush is noted before fsync runs, so it is recorded even when fsync then fails.
  NoteFlush(FlushTarget::Directory, directory);
  int error = fsync(fd) == 0 ? 0 : errno;
  // Directories that cannot be flushed this way (some network file systems) have nothing to do.
  if (error == EINVAL || error == EROFS) error = 0;
  close(fd);
  return error;
}

int CreateDirectory(std::string_view path) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  if (mkdir(os_path.c_str(), 0777) != 0) return errno;
  return 0;
}

int RemoveDirectory(std::string_view path) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  if (rmdir(os_path.c_str()) != 0) return errno;
  return 0;
}

int ListDirectory(std::string_view search_path, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  size_t cut = search_path.find_last_of("\\/");
  std::string_view pattern =
      cut == std::string_view::npos ? search_path : search_path.substr(cut + 1);
  std::string os_dir = ".";
  if (cut != std::string_view::npos) {
    // The directory part keeps its delimiter, so "\db\*.dat" opens "/db/".
    if (!ToOsPath(search_path.substr(0, cut + 1), os_dir)) return ENOENT;
  } else if (search_path.size() >= 2 && search_path[1] == ':') {
    return ENOENT;  // "C:*.dat"
  }
  if (pattern.empty()) pattern = "*";

  DIR* dir = opendir(os_dir.c_str());
  if (!dir) return errno;
  int dir_fd = dirfd(dir);
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !MatchesFilePattern(name, pattern)) continue;
    DirectoryEntry item;
    item.name.assign(name);
    struct stat st;
    // Flag 0 follows symbolic links, so a link is listed with its target's kind and size.
    if (fstatat(dir_fd, entry->d_name, &st, 0) == 0) {
      item.is_directory = S_ISDIR(st.st_mode);
      item.size = item.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    } else {
      continue;  // vanished meanwhile, or a dangling link
    }
    entries.push_back(std::move(item));
  }
  closedir(dir);
  // Names that differ only in case are ordered by bytes, so "A.dat" comes before "a.dat" and the
  // order stays fixed.
  std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    int folded = strcasecmp(a.name.c_str(), b.name.c_str());
    return folded != 0 ? folded < 0 : a.name < b.name;
  });
  return 0;
}

int ListNameVariants(std::string_view path, std::vector<std::string>& names) {
  names.clear();
  size_t cut = path.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string os_dir = ".";
  if (cut != std::string_view::npos) {
    if (!ToOsPath(path.substr(0, cut + 1), os_dir)) return ENOENT;
  } else if (path.size() >= 2 && path[1] == ':') {
    return ENOENT;  // "C:name"
  }
  // An empty last part, as in "\db\", finds nothing and still returns 0.
  if (name.empty()) return 0;

  DIR* dir = opendir(os_dir.c_str());
  if (!dir) return errno;
  int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    std::string_view found = entry->d_name;
    if (found.size() != name.size() ||
        !std::equal(found.begin(), found.end(), name.begin(),
                    [](char a, char b) { return FoldAscii(a) == FoldAscii(b); }))
      continue;
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    names.emplace_back(found);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return 0;
}

std::string CurrentDirectory() {
  std::string buffer(4096, '\0');
  // The buffer doubles on each ERANGE; any other failure, such as a removed current directory,
  // gives ".\".
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return EngineDirectoryText(".");
    buffer.resize(buffer.size() * 2);
  }
  // getcwd leaves a zero-terminated path, so the string is trimmed to that terminator.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return EngineDirectoryText(buffer);
}

int SetCurrentDirectory(std::string_view path) {
  VARSEK_OS_PATH_OR_RETURN(os_path, path);
  if (chdir(os_path.c_str()) != 0) return errno;
  return 0;
}

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  struct stat st;
  // TMPDIR is used only when it is set, non-empty and names a directory, and it is taken as a
  // Linux path.
  if (env && *env && stat(env, &st) == 0 && S_ISDIR(st.st_mode)) return EngineDirectoryText(env);
  return EngineDirectoryText("/tmp");
}

}  // namespace varsek::platform

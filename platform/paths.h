// Paths and the file system: conversion between the engine's path texts and Linux paths, and
// the file and directory operations the engine needs besides open files.
//
// The engine's path texts use "\" as delimiter and end a directory with one "\". Linux paths
// pass through unchanged ("/home/u/db" is a valid engine path; the engine itself turns "/" into
// "\"), so converting means turning every "\" into "/". A text that starts with a drive
// ("C:" - a letter and a colon) or a network share ("\\server") names nothing on this system:
// conversion refuses it and every operation below fails with ENOENT, so such a text never
// reaches the operating system as a relative name like "C:/data".
//
// Operations take engine path texts (or plain Linux paths) and return 0 or an errno value
// (see platform/os_error.h for the engine codes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varsek::platform {

inline constexpr char kPathDelimiter = '\\';

// Converts an engine path text into a Linux path. False for a drive or share prefix and for
// an empty text; os_path is then empty.
bool ToOsPath(std::string_view engine_path, std::string& os_path);

// An engine path text as a user reads it on Linux (in messages and log lines): the Linux path,
// or the text unchanged when it has no Linux form.
std::string DisplayPath(std::string_view engine_path);

// Converts a Linux path into an engine path text ("/" becomes "\").
std::string FromOsPath(std::string_view os_path);

// Wildcard match of a file name against a pattern: "*" matches any run of characters, "?"
// one character, letters compare without regard to ASCII case, and "*.*" matches every name.
bool MatchesFilePattern(std::string_view name, std::string_view pattern);

struct FileAttributes {
  bool is_directory = false;
  bool read_only = false;  // no write permission bit at all (st_mode & 0222 == 0)
  uint64_t size = 0;
};

// Attributes of a file or directory: 0 or errno.
int GetFileAttributes(std::string_view path, FileAttributes& attributes);

// Sets or clears the read-only attribute: clearing removes every write permission bit,
// setting it back grants write permission to the owner. 0 or errno.
int SetReadOnlyAttribute(std::string_view path, bool read_only);

// True when a file (not a directory) of that name exists.
bool FileExists(std::string_view path);

// True when a directory of that name exists.
bool DirectoryExists(std::string_view path);

// Deletes a file: 0 or errno.
int DeleteFile(std::string_view path);

// Flushes to the device the directory that holds a file, so that the file's creation, renaming
// or deletion there survives a power loss: 0 or errno.
int SyncDirectoryOf(std::string_view file_path);

// Moves a file to a new name. Fails with EEXIST when the new name exists (never replaces).
int RenameFile(std::string_view old_path, std::string_view new_path);

// Moves a file to a new name, replacing a file of that name in one step: 0 or errno.
int ReplaceFile(std::string_view old_path, std::string_view new_path);

// Creates one directory (its parent must exist): 0 or errno.
int CreateDirectory(std::string_view path);

// Removes an empty directory: 0 or errno.
int RemoveDirectory(std::string_view path);

struct DirectoryEntry {
  std::string name;  // without directory
  bool is_directory = false;
  uint64_t size = 0;
};

// Lists the entries of a directory whose names match a wildcard pattern, as a search text of
// a directory and a pattern ("\db\*.dat", "/home/u/db/*.*"; a text without delimiter searches
// the current directory). "." and ".." are left out; entries come sorted by name without regard
// to case. A directory that cannot be read gives its errno; no match gives 0 and no entries.
int ListDirectory(std::string_view search_path, std::vector<DirectoryEntry>& entries);

// The spellings a file name has on disk: the names of the files (not directories) in the
// directory of `path` that equal its last part when ASCII case is ignored, sorted by bytes. A
// file system that tells case apart may hold several ("vorgang.dat" and "VORGANG.DAT", made by
// another program). Names are compared literally, "*" and "?" included. A directory that cannot
// be read gives its errno; no match gives 0 and no names.
int ListNameVariants(std::string_view path, std::vector<std::string>& names);

// The process's current directory as an engine path text ending with "\".
std::string CurrentDirectory();

// Changes the process's current directory: 0 or errno.
int SetCurrentDirectory(std::string_view path);

// The temporary directory ($TMPDIR when it names a directory, else /tmp) as an engine path
// text ending with "\".
std::string TempDirectory();

}  // namespace varsek::platform

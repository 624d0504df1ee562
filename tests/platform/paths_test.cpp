/*
 * Tests the path helpers that accept engine path texts, written with backslashes, and translate
 * them into Linux paths. ToOsPath is the translation step; the file, directory, listing and sync
 * helpers take either form and report errno values, with ENOENT for drive or network paths that
 * cannot be translated. Each file-system test works inside its own ScratchDirectory and builds
 * engine paths to it through FromOsPath.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/scratch_directory.h"

namespace varsek::platform {
namespace {

using varsek::testing::ScratchDirectory;

// Backslashes turn into slashes, while drive prefixes, network shares and empty text are refused.
TEST(PathsTest, ConvertsEnginePathTextsToLinuxPaths) {
  const struct {
    const char* engine;
    bool ok;
    const char* os;
  } cases[] = {
      {"\\home\\u\\db\\", true, "/home/u/db/"},
      {"\\home\\u\\db\\vorgang.dat", true, "/home/u/db/vorgang.dat"},
      {"/home/u/db", true, "/home/u/db"},               // Linux paths pass through
      {"/home/u\\db\\", true, "/home/u/db/"},           // mixed
      {"data\\vorgang.dat", true, "data/vorgang.dat"},  // relative to the current directory
      {".\\vorgang.dat", true, "./vorgang.dat"},
      {"a:b.dat", false, ""},  // drive prefix
      {"C:\\data\\", false, ""},
      {"c:", false, ""},
      {"\\\\server\\share\\db\\", false, ""},  // network share
      {"", false, ""},
      {"dir:name", true, "dir:name"},  // a colon elsewhere is a plain character
  };
  // os starts as "stale" so each case shows that ToOsPath overwrites it, leaving it empty on
  // refusal.
  for (const auto& c : cases) {
    std::string os = "stale";
    EXPECT_EQ(ToOsPath(c.engine, os), c.ok) << c.engine;
    EXPECT_EQ(os, c.os) << c.engine;
  }
  // FromOsPath reverses the translation, turning every slash into a backslash, trailing one
  // included.
  EXPECT_EQ(FromOsPath("/home/u/db/"), "\\home\\u\\db\\");
  EXPECT_EQ(FromOsPath("rel/x.dat"), "rel\\x.dat");
}

// "*.*" matches a name without a dot, and "*.dat" must reach the end of the name, so
// "vorgang.dat.bak" fails.
TEST(PathsTest, MatchesWildcardsWithoutRegardToCase) {
  const struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"vorgang.dat", "*.dat", true},
      {"VORGANG.DAT", "*.dat", true},
      {"vorgang.dat", "*.idx", false},
      {"vorgang.dat.bak", "*.dat", false},
      {".dat", "*.dat", true},
      {"x", "*.*", true},
      {"x.y", "*.*", true},
      {"a1.dat", "a?.dat", true},
      {"a.dat", "a?.dat", false},
      {"abc", "a*c", true},
      {"abcbc", "a*bc", true},
      {"ab", "a*bc", false},
      {"anything", "*", true},
      {"", "*", true},
      {"temp12345.dat", "temp*0*.dat", false},
      {"temp10.dat", "temp*0*.dat", true},
  };
  // "temp*0*.dat" needs a 0 somewhere after "temp", so temp12345 fails while temp10 matches.
  for (const auto& c : cases)
    EXPECT_EQ(MatchesFilePattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(PathsTest, FileOperationsTakeEnginePathTexts) {
  // The ok check stops the test when the scratch directory could not be made.
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.ok());
  std::string dir = FromOsPath(scratch.path()) + "\\";  // "\tmp\varsek-platform-xxxx\"
  // Writes five bytes through the OS path; the size check below expects exactly that count.
  std::ofstream(scratch.File("a.dat")) << "12345";

  EXPECT_TRUE(FileExists(dir + "a.dat"));
  // The existence checks accept the OS path form as well.
  EXPECT_TRUE(FileExists(scratch.File("a.dat")));
  EXPECT_FALSE(FileExists(dir + "b.dat"));
  EXPECT_FALSE(FileExists(dir));  // a directory is not a file
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_TRUE(DirectoryExists(scratch.path()));
  EXPECT_FALSE(DirectoryExists(dir + "a.dat"));
  // A drive path cannot be translated, so it reports no file.
  EXPECT_FALSE(FileExists("C:\\tmp\\a.dat"));

  FileAttributes attributes;
  ASSERT_EQ(GetFileAttributes(dir + "a.dat", attributes), 0);
  EXPECT_FALSE(attributes.is_directory);
  EXPECT_FALSE(attributes.read_only);
  EXPECT_EQ(attributes.size, 5u);
  EXPECT_EQ(SetReadOnlyAttribute(dir + "a.dat", true), 0);
  ASSERT_EQ(GetFileAttributes(dir + "a.dat", attributes), 0);
  EXPECT_TRUE(attributes.read_only);
  struct stat st;
  ASSERT_EQ(stat(scratch.File("a.dat").c_str(), &st), 0);
  // After the read-only flag is set, no write bit is left for owner, group or others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(SetReadOnlyAttribute(dir + "a.dat", false), 0);
  ASSERT_EQ(GetFileAttributes(dir + "a.dat", attributes), 0);
  EXPECT_FALSE(attributes.read_only);
  EXPECT_EQ(GetFileAttributes(dir + "none", attributes), ENOENT);
  // Naming a file as if it were a directory gives ENOTDIR, not ENOENT.
  EXPECT_EQ(GetFileAttributes(dir + "a.dat\\x", attributes), ENOTDIR);

  // Rename never replaces an existing file.
  std::ofstream(scratch.File("c.dat")) << "c";
  EXPECT_EQ(RenameFile(dir + "a.dat", dir + "c.dat"), EEXIST);
  EXPECT_EQ(RenameFile(dir + "a.dat", dir + "b.dat"), 0);
  EXPECT_FALSE(FileExists(dir + "a.dat"));
  EXPECT_TRUE(FileExists(dir + "b.dat"));
  EXPECT_EQ(RenameFile(dir + "a.dat", dir + "d.dat"), ENOENT);
  // A target that cannot be translated reports ENOENT.
  EXPECT_EQ(RenameFile(dir + "b.dat", "C:\\b.dat"), ENOENT);

  EXPECT_EQ(DeleteFile(dir + "b.dat"), 0);
  // A second delete of the same name returns ENOENT.
  EXPECT_EQ(DeleteFile(dir + "b.dat"), ENOENT);

  EXPECT_EQ(CreateDirectory(dir + "sub"), 0);
  EXPECT_EQ(CreateDirectory(dir + "sub"), EEXIST);
  // A trailing backslash on a directory path is accepted.
  EXPECT_TRUE(DirectoryExists(dir + "sub\\"));
  // CreateDirectory does not create missing parents.
  EXPECT_EQ(CreateDirectory(dir + "x\\y"), ENOENT);
  EXPECT_EQ(RemoveDirectory(dir + "sub"), 0);
  EXPECT_FALSE(DirectoryExists(dir + "sub"));
}

// The directory holding a file (existing or about to be created) is flushed; a directory
// that is not there is an error, not a silent success.
TEST(PathsTest, SyncsTheDirectoryHoldingAFile) {
  ScratchDirectory scratch;
  const std::string dir = FromOsPath(scratch.path()) + "\\";
  EXPECT_EQ(SyncDirectoryOf(dir + "absent.jnl"), 0);
  EXPECT_EQ(SyncDirectoryOf(dir + "missing\\x.jcm"), ENOENT);
  // Empty text cannot be translated and reports ENOENT.
  EXPECT_EQ(SyncDirectoryOf(""), ENOENT);
}

TEST(PathsTest, ListsMatchingEntriesSortedByName) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.ok());
  for (const char* name : {"vorgang.dat", "Kunden.DAT", "vorgang.idx", "alpha.dat", "zeta.dat"})
    std::ofstream(scratch.File(name)) << name;
  // A directory whose name matches the pattern is listed too, flagged as a directory.
  ASSERT_EQ(mkdir(scratch.File("sub.dat").c_str(), 0755), 0);
  std::string dir = FromOsPath(scratch.path()) + "\\";

  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(ListDirectory(dir + "*.dat", entries), 0);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Order is by name without regard to case, which puts Kunden.DAT between alpha.dat and sub.dat.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.dat", "Kunden.DAT", "sub.dat", "vorgang.dat",
                                             "zeta.dat"}));
  EXPECT_TRUE(entries[2].is_directory);
  EXPECT_FALSE(entries[0].is_directory);
  // Size is the byte count written, and "alpha.dat" is nine bytes.
  EXPECT_EQ(entries[0].size, 9u);

  // OS-form pattern; "*.*" yields all five files plus the directory.
  ASSERT_EQ(ListDirectory(scratch.path() + "/*.*", entries), 0);
  EXPECT_EQ(entries.size(), 6u);
  // A pattern with no match returns 0 and an empty list, replacing the earlier results.
  ASSERT_EQ(ListDirectory(dir + "*.blb", entries), 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(ListDirectory(dir + "missing\\*.dat", entries), ENOENT);
  EXPECT_EQ(ListDirectory("C:\\data\\*.dat", entries), ENOENT);
}

// ListNameVariants returns each regular file whose name equals the last path part ignoring case,
// in byte order, so capitals come first.
TEST(PathsTest, ListsTheSpellingsOfANameOnDisk) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.ok());
  for (const char* name :
       {"vorgang.dat", "VORGANG.DAT", "Vorgang.dat.bak", "vorgang.idx", "a*.dat"})
    std::ofstream(scratch.File(name)) << name;
  ASSERT_EQ(mkdir(scratch.File("Vorgang.Dat").c_str(), 0755), 0);  // directories do not count
  const std::string dir = FromOsPath(scratch.path()) + "\\";

  struct Case {
    std::string Path;
    std::vector<std::string> Names;
  };
  const Case cases[] = {
      {dir + "vOrGaNg.dAt", {"VORGANG.DAT", "vorgang.dat"}},
      {scratch.path() + "/VORGANG.IDX", {"vorgang.idx"}},
      {dir + "A*.DAT", {"a*.dat"}},  // "*" is a character here, no wildcard
      {dir + "*.dat", {}},
      {dir + "vorgang", {}},
      {dir, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // The "stale" entry shows the list is replaced, not appended to.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(ListNameVariants(c.Path, names), 0);
    EXPECT_EQ(names, c.Names);
  }
  std::vector<std::string> names;
  EXPECT_EQ(ListNameVariants(dir + "missing\\x.dat", names), ENOENT);
  EXPECT_EQ(ListNameVariants("C:\\data\\x.dat", names), ENOENT);
  // On failure the list is left empty.
  EXPECT_TRUE(names.empty());
}

TEST(PathsTest, CurrentAndTemporaryDirectoriesAreEngineDirectoryTexts) {
  std::string current = CurrentDirectory();
  ASSERT_FALSE(current.empty());
  // CurrentDirectory ends in a backslash and contains no slash.
  EXPECT_EQ(current.back(), '\\');
  EXPECT_EQ(current.find('/'), std::string::npos);
  std::string os;
  ASSERT_TRUE(ToOsPath(current, os));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The root stays "/" without a second slash; any other directory gains one trailing slash.
  EXPECT_EQ(os, std::string(cwd) == "/" ? "/" : std::string(cwd) + "/");

  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.ok());
  // Switching directory changes where relative engine names resolve.
  ASSERT_EQ(SetCurrentDirectory(FromOsPath(scratch.path())), 0);
  EXPECT_EQ(CurrentDirectory(), FromOsPath(scratch.path()) + "\\");
  std::ofstream(scratch.File("here.dat")) << "x";
  EXPECT_TRUE(FileExists("here.dat"));  // relative names resolve against it
  // Restores the original directory so later tests see the usual one.
  ASSERT_EQ(SetCurrentDirectory(cwd), 0);

  // TMPDIR is saved and restored afterwards because setenv changes it for the whole process.
  const char* saved = getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", scratch.path().c_str(), 1);
  EXPECT_EQ(TempDirectory(), FromOsPath(scratch.path()) + "\\");
  setenv("TMPDIR", "/nonexistent-dir-for-test", 1);
  // A TMPDIR naming a missing directory falls back to "\tmp\".
  EXPECT_EQ(TempDirectory(), "\\tmp\\");
  if (saved)
    setenv("TMPDIR", saved_value.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace varsek::platform

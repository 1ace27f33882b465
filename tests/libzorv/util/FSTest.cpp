/*
 * Exercises the helpers of i2p::fs on a real file system and checks what they leave there: paths,
 * modes, contents and error texts. The fixture gives each test its own directory under /tmp, where
 * Touch and SetMtime prepare the files. Some state outlives a call: the data directory set by
 * LocateDataDir, the certificates directory, the umask, HOME and the write fault hook. Tests that
 * depend on the data directory set it first, and those that change the umask, HOME or the hook
 * restore or clear it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "util/Base.h"
#include "util/FS.h"
#include "garlic/Garlic.h"

namespace stdfs = std::filesystem;
using namespace i2p::fs;

namespace {
// A fresh directory per test, removed afterwards.
class FSTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zorv-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(m_Dir); }
  // Truncates an existing file but keeps its inode and mode. The temporary stream is closed at the
  // end of the statement, so the content can be read back as soon as this returns.
  void Touch(const std::string& path, const std::string& content = "") { std::ofstream(path) << content; }
  void SetMtime(const std::string& path, time_t t) {
    struct utimbuf ut = {t, t};
    ASSERT_EQ(utime(path.c_str(), &ut), 0);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string m_Dir;
};
}  // namespace

TEST_F(FSTest, LocateDataDir) {
  const char* oldHome = getenv("HOME");
  // A copy is needed because setenv and unsetenv may invalidate the string that getenv returned.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", "/Users/ann", 1);
  LocateDataDir("");
  EXPECT_EQ(GetDataDirectory(), DefaultDataDir("/Users/ann"));
#if defined(__APPLE__)
  EXPECT_EQ(GetDataDirectory(), "/Users/ann/Library/Application Support/zorv");
#else
  EXPECT_EQ(GetDataDirectory(), "/Users/ann/.zorv");
#endif
  unsetenv("HOME");
  LocateDataDir("", true);
  EXPECT_EQ(GetDataDirectory(), DefaultDataDir(""));
  LocateDataDir("/srv/r/");
  EXPECT_EQ(GetDataDirectory(), "/srv/r/");
  // Each part is appended after a slash without collapsing doubles, so the trailing slash of
  // /srv/r/ gives two in a row. In the next call the part /c brings its own slash, hence b//c.
  EXPECT_EQ(JoinDataDir("router.info"), "/srv/r//router.info");
  EXPECT_EQ(JoinDataDir("a", std::string("b"), std::string_view("/c")), "/srv/r//a/b//c");
  EXPECT_EQ(GetDataDirectoryCopy(), "/srv/r/");
  if (oldHome) setenv("HOME", saved.c_str(), 1);
}

TEST_F(FSTest, CertificatesDirectory) {
  LocateDataDir("/data");
  // One trailing slash is dropped, not all of them: /etc/certs// becomes /etc/certs/. An empty
  // argument selects the certificates folder in the data directory.
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/certs/", "/etc/certs"}, {"/etc/certs//", "/etc/certs/"}, {"/etc/certs", "/etc/certs"}, {"", "/data/certificates"}};
  for (const auto& [in, out] : cases) {
    SetCertificatesDirectory(in);
    EXPECT_EQ(GetCertificatesDirectory(), out) << in;
  }
}

TEST_F(FSTest, CreateDataDirsPrivateAndCleansTags) {
  const std::string data = m_Dir + "/data";
  LocateDataDir(data);
  const mode_t old = umask(0);  // even a permissive umask must not open the directory
  EXPECT_TRUE(CreateDataDirs());
  umask(old);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_TRUE(stdfs::is_directory(data + "/destinations"));
  EXPECT_TRUE(stdfs::is_directory(data + "/tags"));
  // its folders are owner-only like it, under the same umask
  EXPECT_EQ(Mode(data + "/destinations"), 0700u);
  EXPECT_EQ(Mode(data + "/tags"), 0700u);

  // a second start cleans the existing tags directory: files at least 960 s old go
  const time_t now = time(nullptr);
  Touch(data + "/tags/old");
  SetMtime(data + "/tags/old", now - 960);
  Touch(data + "/tags/fresh");
  // At 900 s the file is 60 s below the limit, which leaves room for a slow run; the old file sits
  // exactly on the limit and can only get older.
  SetMtime(data + "/tags/fresh", now - 900);
  stdfs::create_directory(data + "/tags/subdir");
  SetMtime(data + "/tags/subdir", now - 5000);
  EXPECT_TRUE(CreateDataDirs(&i2p::garlic::GarlicDestination::CleanUpTagsFiles));
  EXPECT_FALSE(Exists(data + "/tags/old"));
  EXPECT_TRUE(Exists(data + "/tags/fresh"));
  EXPECT_TRUE(Exists(data + "/tags/subdir"));
}

TEST_F(FSTest, ConfiguredDataDirNeedsParent) {
  // The data directory itself may be created, but its parent has to exist; otherwise the call
  // throws instead of making the whole chain.
  LocateDataDir(m_Dir + "/missing/data");
  EXPECT_THROW(CreateDataDirs(), stdfs::filesystem_error);
}

TEST_F(FSTest, FileHelpers) {
  EXPECT_FALSE(Exists(m_Dir + "/none"));
  EXPECT_EQ(LastWriteTime(m_Dir + "/none"), 0);
  EXPECT_FALSE(RemoveFile(m_Dir + "/none"));

  // The existing entry shows that a failed listing leaves the caller's vector untouched.
  std::vector<std::string> files = {"keep"};
  EXPECT_FALSE(ListFiles(m_Dir + "/none", files));
  EXPECT_EQ(files, std::vector<std::string>({"keep"}));

  Touch(m_Dir + "/a");
  Touch(m_Dir + "/b");
  stdfs::create_directory(m_Dir + "/sub");
  Touch(m_Dir + "/sub/c");
  files.clear();
  // The listing is not recursive: neither sub nor the file c inside it appears. Directory order is
  // unspecified, hence the sort.
  EXPECT_TRUE(ListFiles(m_Dir, files));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, std::vector<std::string>({m_Dir + "/a", m_Dir + "/b"}));

  SetMtime(m_Dir + "/a", 1234567);
  EXPECT_EQ(LastWriteTime(m_Dir + "/a"), 1234567);
  EXPECT_TRUE(RemoveFile(m_Dir + "/a"));
  EXPECT_FALSE(Exists(m_Dir + "/a"));

  EXPECT_TRUE(MakeDirectory(m_Dir + "/sub"));
  EXPECT_TRUE(MakeDirectory(m_Dir + "/new"));
  EXPECT_TRUE(stdfs::is_directory(m_Dir + "/new"));
  EXPECT_THROW(MakeDirectory(m_Dir + "/x/y"), stdfs::filesystem_error);
}

TEST_F(FSTest, CreatePrivateFile) {
  const std::string path = m_Dir + "/keys";
  Touch(path, "secret");
  // Set explicitly, as the mode Touch gives depends on the umask. The call must narrow 0664 to
  // 0600 without truncating the file.
  chmod(path.c_str(), 0664);
  EXPECT_EQ(CreatePrivateFile(path), path);
  EXPECT_EQ(Mode(path), 0600u);
  std::ifstream f(path);
  std::string content;
  f >> content;
  EXPECT_EQ(content, "secret");
  const std::string fresh = m_Dir + "/fresh";
  EXPECT_EQ(CreatePrivateFile(fresh), fresh);
  EXPECT_EQ(Mode(fresh), 0600u);
  EXPECT_EQ(stdfs::file_size(fresh), 0u);
}

TEST_F(FSTest, HashedStoragePaths) {
  HashedStorage netdb("netDb", "r", "routerInfo-", "dat");
  HashedStorage profiles("peerProfiles", "p", "profile-", "txt");
  HashedStorage book("addressbook", "b", "", "b32");
  netdb.SetRoot("/d");
  profiles.SetRoot("/d");
  book.SetRoot("/d");
  // The first character of the name picks the subfolder. A slash or backslash turns into a dash
  // before that choice, so /b\c becomes -b-c and lands in r-, and the name adds no path levels of
  // its own.
  EXPECT_EQ(netdb.PathFor("AbC~"), "/d/netDb/rA/routerInfo-AbC~.dat");
  EXPECT_EQ(netdb.PathFor("a/b"), "/d/netDb/ra/routerInfo-a-b.dat");
  EXPECT_EQ(netdb.PathFor("/b\\c"), "/d/netDb/r-/routerInfo--b-c.dat");
  EXPECT_EQ(profiles.PathFor("Xyz"), "/d/peerProfiles/pX/profile-Xyz.txt");
  EXPECT_EQ(book.PathFor("abcd"), "/d/addressbook/ba/abcd.b32");
}

TEST_F(FSTest, HashedStorageInitTraverseRemove) {
  HashedStorage s("netDb", "r", "routerInfo-", "dat");
  // Neither deep nor er exists yet, so Init has to create the parents too, unlike MakeDirectory.
  s.SetRoot(m_Dir + "/deep/er");
  const mode_t old = umask(0);
  const bool made = s.Init(i2p::data::GetBase64Alphabet(), 64);
  umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(Mode(s.GetRoot()), 0700u);  // the store (netDb, peerProfiles) is owner-only
  for (int i = 0; i < 64; i++)
    EXPECT_TRUE(stdfs::is_directory(s.GetRoot() + "/r" + i2p::data::GetBase64Alphabet()[i])) << i;
  // a second init on the complete storage changes nothing
  EXPECT_TRUE(s.Init(i2p::data::GetBase64Alphabet(), 64));

  Touch(s.PathFor("AAAA"));
  Touch(s.PathFor("~xyz"));
  std::vector<std::string> files;
  s.Traverse(files);
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = {s.PathFor("AAAA"), s.PathFor("~xyz")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  int visited = 0;
  s.Iterate([&visited](const std::string&) { visited++; });
  EXPECT_EQ(visited, 2);

  s.Remove("AAAA");
  s.Remove("none");
  EXPECT_FALSE(Exists(s.PathFor("AAAA")));
  EXPECT_TRUE(Exists(s.PathFor("~xyz")));
}

TEST_F(FSTest, HashedStorageInitFailure) {
  Touch(m_Dir + "/file");
  HashedStorage s("store", "x", "", "dat");
  s.SetRoot(m_Dir + "/file");  // root below a regular file cannot be created
  EXPECT_FALSE(s.Init("ab", 2));
  HashedStorage empty("store", "x", "", "dat");
  empty.SetRoot(m_Dir);
  // With no characters there are no subfolders to make, yet the store directory itself is still
  // created.
  EXPECT_TRUE(empty.Init("", 0));
  EXPECT_TRUE(stdfs::is_directory(m_Dir + "/store"));
}

namespace {
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ifstream::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
}  // namespace

TEST_F(FSTest, WriteFileAtomicReplacesWholeWithTheGivenMode) {
  const std::string path = m_Dir + "/keys";
  // A known mask makes the modes predictable: 022 cuts write access for group and others, which
  // gives 0644 for the public file and leaves 0600 as it is.
  const mode_t oldMask = umask(022);
  std::string error;
  ASSERT_TRUE(WriteFileAtomic(path, std::string("first"), kPrivateFileMode, &error)) << error;
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(Mode(path), 0600u);
  // a record: readable by others, as the umask allows
  ASSERT_TRUE(WriteFileAtomic(m_Dir + "/record", std::string("r"), kPublicFileMode, &error)) << error;
  EXPECT_EQ(Mode(m_Dir + "/record"), 0644u);
  umask(oldMask);
  // a temporary file left by a crash (other content, other mode) does not get in the way
  Touch(path + ".tmp", "half of an old wr");
  chmod((path + ".tmp").c_str(), 0644);
  // The inode number tells a rename from a rewrite in place, since truncating and writing the old
  // file would keep it.
  const ino_t before = [&] {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_ino;
  }();
  ASSERT_TRUE(WriteFileAtomic(path, std::string(5000, 'x'), kPrivateFileMode, &error)) << error;
  EXPECT_EQ(Slurp(path), std::string(5000, 'x'));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(stdfs::exists(path + ".tmp"));
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_NE(st.st_ino, before);  // a new file renamed over the old one, not the old one rewritten
  // an empty file is a valid content too
  ASSERT_TRUE(WriteFileAtomic(path, std::string(), kPrivateFileMode, &error)) << error;
  EXPECT_EQ(stdfs::file_size(path), 0u);
}

TEST_F(FSTest, WriteFileAtomicFollowsLinksAndFailsWithoutHarm) {
  // through a link, the file it names is replaced and the link stays
  stdfs::create_directory(m_Dir + "/elsewhere");
  Touch(m_Dir + "/elsewhere/keys", "old");
  stdfs::create_symlink("elsewhere/keys", m_Dir + "/keys");
  std::string error;
  ASSERT_TRUE(WriteFileAtomic(m_Dir + "/keys", std::string("new"), kPrivateFileMode, &error)) << error;
  EXPECT_TRUE(stdfs::is_symlink(m_Dir + "/keys"));
  EXPECT_EQ(Slurp(m_Dir + "/elsewhere/keys"), "new");

  // err is the errno expected after the call; text is the part of the message that names the
  // failed step.
  struct Case {
    const char* name;
    std::string path;
    bool failByHook;
    int err;
    const char* text;
  } cases[] = {
      {"a dangling link into a missing directory", m_Dir + "/dangling", false, ENOENT, "Can't create"},
      {"a missing directory", m_Dir + "/none/keys", false, ENOENT, "Can't create"},
      {"a full disk in the middle of the write", m_Dir + "/full", true, ENOSPC, "Can't write"},
  };
  stdfs::create_symlink(m_Dir + "/gone/keys", m_Dir + "/dangling");
  Touch(m_Dir + "/full", "the old content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    if (c.failByHook) SetWriteFaultHook([&](const std::string&) { return ++calls > 1; });
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    error.clear();
    EXPECT_FALSE(WriteFileAtomic(c.path, std::string(100, 'n'), kPrivateFileMode, &error));
    // Removed before the checks, because the hook is shared by the process and captures the local
    // calls by reference.
    SetWriteFaultHook(nullptr);
    EXPECT_EQ(errno, c.err);
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(c.err)), std::string::npos) << error;
    if (c.failByHook) {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(Slurp(c.path), "the old content");
      EXPECT_FALSE(stdfs::exists(c.path + ".tmp"));
    }
  }
  EXPECT_TRUE(stdfs::is_symlink(m_Dir + "/dangling"));
}

TEST_F(FSTest, ReadWholeFileTellsMissingFromUnreadable) {
  // The length is given because a plain literal would end at the embedded zero byte, after 3 of
  // the 7 bytes.
  Touch(m_Dir + "/file", std::string("abc\0def", 7));
  stdfs::create_directory(m_Dir + "/dir");
  stdfs::create_symlink(m_Dir + "/nowhere", m_Dir + "/dangling");
  Touch(m_Dir + "/plain");
  // A null error means that no message is checked. Absent files and dangling links count as
  // missing; a path that runs through a regular file is an error, as the system reports it as not
  // a directory.
  struct Case {
    std::string path;
    ReadResult result;
    std::string content;
    const char* error;
  } cases[] = {
      {m_Dir + "/file", ReadResult::eOk, std::string("abc\0def", 7), nullptr},
      {m_Dir + "/plain", ReadResult::eOk, "", nullptr},
      {m_Dir + "/absent", ReadResult::eMissing, "", nullptr},
      {m_Dir + "/dangling", ReadResult::eMissing, "", nullptr},
      {m_Dir + "/dir", ReadResult::eError, "", "is a directory"},
      {m_Dir + "/plain/below", ReadResult::eError, "", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Old bytes in the vector must be gone on every result, the failures included.
    std::vector<uint8_t> data{1, 2, 3};
    std::string error;
    EXPECT_EQ(ReadWholeFile(c.path, data, &error), c.result);
    EXPECT_EQ(std::string(data.begin(), data.end()), c.content);
    if (c.error) {
      EXPECT_NE(error.find(c.path), std::string::npos) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(FSTest, MoveAsideKeepsTheFileUnderAStampedName) {
  const std::string path = m_Dir + "/router.keys";
  std::vector<std::string> asides;
  for (int i = 0; i < 3; i++) {  // within one second the names still differ
    Touch(path, "damaged " + std::to_string(i));
    // A wider mode than the moved file may keep: it has to end up as 0600.
    chmod(path.c_str(), 0644);
    std::string error;
    const std::string aside = MoveAside(path, &error);
    ASSERT_FALSE(aside.empty()) << error;
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_EQ(Slurp(aside), "damaged " + std::to_string(i));
    EXPECT_EQ(Mode(aside), 0600u);
    EXPECT_EQ(aside.rfind(path + ".damaged-", 0), 0u) << aside;
    asides.push_back(aside);
  }
  std::sort(asides.begin(), asides.end());
  // On a sorted vector unique returns the end when no two neighbours are equal, that is, when the
  // three names differ.
  EXPECT_EQ(std::unique(asides.begin(), asides.end()), asides.end());
  std::string error;
  EXPECT_TRUE(MoveAside(m_Dir + "/absent", &error).empty());
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
    char tmpl[] = "/tmp/zorv-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(m_Dir); }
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
  EXPECT_EQ(JoinDataDir("router.info"), "/srv/r//router.info");
  EXPECT_EQ(JoinDataDir("a", std::string("b"), std::string_view("/c")), "/srv/r//a/b//c");
  EXPECT_EQ(GetDataDirectoryCopy(), "/srv/r/");
  if (oldHome) setenv("HOME", saved.c_str(), 1);
}

TEST_F(FSTest, CertificatesDirectory) {
  LocateDataDir("/data");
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

  // a second start cleans the existing tags directory: files at least 960 s old go
  const time_t now = time(nullptr);
  Touch(data + "/tags/old");
  SetMtime(data + "/tags/old", now - 960);
  Touch(data + "/tags/fresh");
  SetMtime(data + "/tags/fresh", now - 900);
  stdfs::create_directory(data + "/tags/subdir");
  SetMtime(data + "/tags/subdir", now - 5000);
  EXPECT_TRUE(CreateDataDirs(&i2p::garlic::GarlicDestination::CleanUpTagsFiles));
  EXPECT_FALSE(Exists(data + "/tags/old"));
  EXPECT_TRUE(Exists(data + "/tags/fresh"));
  EXPECT_TRUE(Exists(data + "/tags/subdir"));
}

TEST_F(FSTest, ConfiguredDataDirNeedsParent) {
  LocateDataDir(m_Dir + "/missing/data");
  EXPECT_THROW(CreateDataDirs(), stdfs::filesystem_error);
}

TEST_F(FSTest, FileHelpers) {
  EXPECT_FALSE(Exists(m_Dir + "/none"));
  EXPECT_EQ(LastWriteTime(m_Dir + "/none"), 0);
  EXPECT_FALSE(RemoveFile(m_Dir + "/none"));

  std::vector<std::string> files = {"keep"};
  EXPECT_FALSE(ListFiles(m_Dir + "/none", files));
  EXPECT_EQ(files, std::vector<std::string>({"keep"}));

  Touch(m_Dir + "/a");
  Touch(m_Dir + "/b");
  stdfs::create_directory(m_Dir + "/sub");
  Touch(m_Dir + "/sub/c");
  files.clear();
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
  EXPECT_EQ(netdb.PathFor("AbC~"), "/d/netDb/rA/routerInfo-AbC~.dat");
  EXPECT_EQ(netdb.PathFor("a/b"), "/d/netDb/ra/routerInfo-a-b.dat");
  EXPECT_EQ(netdb.PathFor("/b\\c"), "/d/netDb/r-/routerInfo--b-c.dat");
  EXPECT_EQ(profiles.PathFor("Xyz"), "/d/peerProfiles/pX/profile-Xyz.txt");
  EXPECT_EQ(book.PathFor("abcd"), "/d/addressbook/ba/abcd.b32");
}

TEST_F(FSTest, HashedStorageInitTraverseRemove) {
  HashedStorage s("netDb", "r", "routerInfo-", "dat");
  s.SetRoot(m_Dir + "/deep/er");
  ASSERT_TRUE(s.Init(i2p::data::GetBase64Alphabet(), 64));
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
  EXPECT_TRUE(empty.Init("", 0));
  EXPECT_TRUE(stdfs::is_directory(m_Dir + "/store"));
}

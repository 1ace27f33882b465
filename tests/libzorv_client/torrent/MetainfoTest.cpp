// Metainfo: files made by transmission-create, mktorrent and buildtorrent read as
// transmission-show reads them; the metainfo written back; the hostile-metainfo table with the
// error state and log line of each row.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BencodeTestUtil.h"
#include "torrent/Bencode.h"
#include "torrent/Torrent.h"
#include "util/LogCapture.h"

using namespace i2p::torrents;
namespace fs = std::filesystem;

namespace {

// Standard error is folded into the returned text so that a failing tool's message can be shown by
// the caller's ASSERT. The value put in rc is the raw status from pclose, not an exit code, so
// callers compare it with 0 and nothing else. If popen fails, rc is left as it was and the text is
// empty.
std::string RunCommand(const std::string& command, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (rc) *rc = status;
  return out;
}

// Asks the shell through its built-in command -v, so the answer follows the same PATH that
// RunCommand's popen will use.
bool Have(const std::string& program) { return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0; }

// A missing or unreadable file gives an empty string rather than an error, which is why Compare
// asserts that the bytes are not empty before parsing them.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// transmission's size texts: three significant digits in units of 1000 (or 1024 for pieces)
std::string FormatSize(uint64_t bytes, double base, const std::vector<const char*>& units) {
  double v = double(bytes);
  size_t u = 0;
  // Stops at the last unit even if the value is still above the base, so the index never leaves
  // the list. With base 1000, 1234567 is divided twice and ends as 1.23 MB.
  while (v >= base && u + 1 < units.size()) {
    v /= base;
    u++;
  }
  char buf[64];
  // Fewer decimals as the whole part grows: 5000 bytes print as 5.00 kB, 100000 bytes as 100.0 kB.
  int precision = v < 100 ? 2 : v < 1000 ? 1 : 0;
  std::snprintf(buf, sizeof buf, "%.*f %s", precision, v, units[u]);
  return buf;
}

// Picks one field out of transmission-show's indented report, so "  Name: nested" with label Name
// gives "nested". A label that is not there gives an empty string, which then fails the caller's
// comparison.
std::string Line(const std::string& text, const std::string& label) {
  auto at = text.find("  " + label + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the two leading spaces and the colon and space after the label.
  at += label.size() + 4;
  return text.substr(at, text.find('\n', at) - at);
}

// For a torrent of one bare file the path is empty: MakeContent and Compare then take the
// torrent's name as the file's name.
struct ContentFile {
  std::string path;  // relative to the content directory
  size_t size;
};

// Gives each test a scratch directory, fills it with content for the external tools, and checks
// the torrent they make in three ways: against the known content, against transmission-show, and
// by writing it back.
class MetainfoFixtures : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    m_Dir = fs::path(testing::TempDir()) / ("zorv-metainfo-" + std::to_string(getpid()));
    fs::create_directories(m_Dir);
  }
  void TearDown() override { fs::remove_all(m_Dir); }

  // Writes the content files under m_Dir/name.
  void MakeContent(const std::string& name, const std::vector<ContentFile>& files) {
    // The fixed seed gives the same bytes, and so the same piece hashes, on every run.
    std::mt19937 random(7);
    for (const auto& f : files) {
      // A lone entry with an empty path is written as m_Dir/name itself; otherwise name is a
      // directory and the paths lie below it.
      fs::path p = files.size() == 1 && f.path.empty() ? m_Dir / name : m_Dir / name / f.path;
      fs::create_directories(p.parent_path());
      std::string bytes(f.size, '\0');
      for (auto& c : bytes) c = char(random());
      // The temporary stream closes at the end of this statement, so the content is on disk before
      // a tool is started on it.
      std::ofstream(p, std::ios::binary) << bytes;
    }
  }

  // The torrent read by us and by transmission-show agree.
  void Compare(const fs::path& torrent, const std::string& name, const std::vector<ContentFile>& files,
               uint64_t pieceLength) {
    SCOPED_TRACE(torrent.string());
    std::string bytes = ReadAll(torrent);
    // An ASSERT here leaves Compare but not the test that called it; the scoped trace above tells
    // which torrent failed.
    ASSERT_FALSE(bytes.empty());
    Torrent t(bytes);
    ASSERT_EQ(t.GetErrorState(), 0);
    EXPECT_FALSE(t.IsStopped());
    EXPECT_EQ(t.GetName(), name);
    EXPECT_EQ(t.GetPieceLength(), pieceLength);
    uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    EXPECT_EQ(t.GetTotalLength(), total);
    // Rounds up, since the last piece may be short. The nested content is 1379567 bytes: 84 full
    // pieces of 16384 leave 3311 bytes over, so 85 pieces are expected.
    EXPECT_EQ(t.GetNumPieces(), (total + pieceLength - 1) / pieceLength);

    std::string show = RunCommand("transmission-show '" + torrent.string() + "'");
    std::string hash;
    for (auto b : t.GetInfoHash()) Torrent::AppendHexByte(b, hash, "0123456789abcdef");
    EXPECT_EQ(Line(show, "Hash"), hash);
    EXPECT_EQ(Line(show, "Name"), name);
    EXPECT_EQ(Line(show, "Piece Count"), std::to_string(t.GetNumPieces()));
    // Piece sizes are shown in units of 1024 and content sizes in units of 1000, hence the
    // different bases here and in the next check.
    EXPECT_EQ(Line(show, "Piece Size"), FormatSize(t.GetPieceLength(), 1024, {"B", "KiB", "MiB", "GiB"}));
    EXPECT_EQ(Line(show, "Total Size"), FormatSize(t.GetTotalLength(), 1000, {"B", "kB", "MB", "GB"}));
    // file list in the order transmission-show sorts it
    std::vector<std::string> ours, theirs;
    for (const auto& f : t.GetFiles())
      ours.push_back((t.IsSingleFile() ? "" : name + "/") + f->GetPath().string() + " (" +
                     FormatSize(f->GetLength(), 1000, {"B", "kB", "MB", "GB"}) + ")");
    // Only our list is sorted. The other keeps the order in which transmission-show printed it, so
    // the vectors match only if that order is the same plain byte order.
    std::sort(ours.begin(), ours.end());
    auto at = show.find("\nFILES\n\n");
    ASSERT_NE(at, std::string::npos) << show;
    // Skips the 8 characters of the heading searched for above: a newline, FILES and two more
    // newlines.
    std::stringstream ss(show.substr(at + 8));
    // The list ends at the first empty line, and substr(2) drops the indentation of each entry.
    for (std::string l; std::getline(ss, l) && !l.empty();) theirs.push_back(l.substr(2));
    EXPECT_EQ(ours, theirs);
    // every file ours with its exact size, in metainfo order
    ASSERT_EQ(t.GetFiles().size(), files.size());
    std::map<std::string, uint64_t> sizes;
    // The texts compared above are rounded, so 1234567 and 1234999 bytes would both read 1.23 MB.
    // This map holds the exact lengths by path; a path missing from it reads as 0 below and fails
    // the check.
    for (const auto& f : t.GetFiles()) sizes[f->GetPath().string()] = f->GetLength();
    for (const auto& f : files) EXPECT_EQ(sizes[f.path.empty() ? name : f.path], f.size) << f.path;

    // written back: the info bytes unchanged, the same hash
    std::map<std::string_view, std::string_view> top;
    ASSERT_TRUE(ParseDictionaryToMap(bytes, top));
    std::string back = t.CreateMetainfo();
    std::map<std::string_view, std::string_view> again;
    ASSERT_TRUE(ParseDictionaryToMap(back, again));
    // The info hash is taken over these exact bytes, so even a harmless reordering of keys on
    // writing would turn this into a different torrent for other peers.
    EXPECT_EQ(again["info"], top["info"]);
    EXPECT_EQ(Torrent(back).GetInfoHash(), t.GetInfoHash());
    std::string url = t.GetInfoHashUrlEncoded();
    // Every one of the 20 hash bytes is escaped as a percent sign and two hex digits, even those
    // that are printable, which makes 60 characters.
    EXPECT_EQ(url.size(), 60u);
    std::string expected;
    for (auto b : t.GetInfoHash()) {
      expected += '%';
      Torrent::AppendHexByte(b, expected, "0123456789abcdef");
    }
    EXPECT_EQ(url, expected);
  }

  fs::path m_Dir;
};

// Directories of different depth, and sizes that do not fall on piece boundaries, so pieces span
// files and the last piece is short.
const std::vector<ContentFile> kNested = {
    {"a.bin", 100000}, {"sub/b.txt", 5000}, {"sub/deeper/c.dat", 40000}, {"sub/deeper/e.dat", 1234567}};

TEST_F(MetainfoFixtures, TransmissionCreate) {
  if (!Have("transmission-create") || !Have("transmission-show")) GTEST_SKIP() << "transmission-cli is not installed";
  MakeContent("nested", kNested);
  MakeContent("single.iso", {{"", 3000000}});
  // The two sizes give very different piece counts for the same content: 85 and 2 for the nested
  // directory, 184 and 3 for the single file.
  for (int kib : {16, 1024}) {
    for (const char* name : {"nested", "single.iso"}) {
      fs::path t = m_Dir / (std::string(name) + std::to_string(kib) + ".torrent");
      int rc = 0;
      std::string out = RunCommand("transmission-create -s " + std::to_string(kib) + " -o '" + t.string() + "' '" +
                                (m_Dir / name).string() + "'",
                            &rc);
      ASSERT_EQ(rc, 0) << out;
      Compare(t, name, std::string(name) == "nested" ? kNested : std::vector<ContentFile>{{"", 3000000}},
              uint64_t(kib) * 1024);
    }
  }
}

TEST_F(MetainfoFixtures, MktorrentAndBuildtorrent) {
  if (!Have("transmission-show")) GTEST_SKIP() << "transmission-cli is not installed";
  MakeContent("nested", kNested);
  // Counts the tools that were found, so that the test is reported as skipped, not passed, when
  // neither of them could be tried.
  int ran = 0;
  if (Have("mktorrent")) {
    fs::path t = m_Dir / "mk.torrent";
    int rc = 0;
    // mktorrent takes the piece length as a power of two: 15 means 32768, the value given to
    // Compare.
    std::string out = RunCommand("mktorrent -l 15 -a http://tracker.example/announce -o '" + t.string() + "' '" +
                              (m_Dir / "nested").string() + "'",
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    Compare(t, "nested", kNested, 32768);
    EXPECT_EQ(Torrent(ReadAll(t)).GetAnnounce(), "http://tracker.example/announce");
    ran++;
  }
  if (Have("buildtorrent")) {
    fs::path t = m_Dir / "bt.torrent";
    int rc = 0;
    // buildtorrent takes the piece length in bytes, and the output path comes after the content.
    std::string out = RunCommand("buildtorrent -q -l 65536 -a http://tracker.example/announce '" +
                              (m_Dir / "nested").string() + "' '" + t.string() + "'",
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    Compare(t, "nested", kNested, 65536);
    ran++;
  }
  if (!ran) GTEST_SKIP() << "neither mktorrent nor buildtorrent is installed";
}

// An info dictionary from its parts, keys sorted as callers give them.
std::string Info(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "d";
  // Values must already be bencoded. Keys are neither sorted nor checked for duplicates, which the
  // cases need: some give length twice or after pieces. A key length with value i5e becomes
  // 6:lengthi5e.
  for (const auto& [k, v] : entries) out += std::to_string(k.size()) + ":" + k + v;
  return out + "e";
}
// Only the number of hashes matters to these tests; no content is ever checked against the filler
// bytes.
std::string Hashes(size_t n) { return CreateString(std::string(n * 20, 'h')); }
std::string Int(int64_t v) { return CreateInteger(v); }
std::string Str(const std::string& s) { return s.empty() ? "0:" : CreateString(s); }
// FileEntry(1, {"f0"}) gives d6:lengthi1e4:pathl2:f0ee. The path is a list with one string per
// component, so a component such as .. can be given by itself.
std::string FileEntry(int64_t length, const std::vector<std::string>& path) {
  std::string p = "l";
  for (const auto& c : path) p += Str(c);
  return "d6:lengthi" + std::to_string(length) + "e4:path" + p + "ee";
}

struct HostileCase {
  const char* name;
  std::string info;
  int32_t errorState;
  std::string logLine;  // empty: only the error state
  std::string storedName = "";
  // Read, like storedName, only for accepted rows. The default is a count no torrent has, so an
  // accepted row that forgets to set it fails.
  size_t pieces = size_t(-1);
};

TEST(Metainfo, HostileInfoDictionaries) {
  std::string manyFiles = "l";
  // Runs up to and including 10000, which makes 10001 files of one byte. They total less than one
  // 16384-byte piece, so the single hash given in that row is the right number and the file count
  // is what gets it refused.
  for (int i = 0; i <= 10000; i++) manyFiles += FileEntry(1, {"f" + std::to_string(i)});
  manyFiles += "e";
  // Limits are probed from both sides: piece lengths 16384 and 268435456 are accepted, 16383 and
  // 268435457 refused. For length after pieces, the later length of 81920 replaces 16384 and calls
  // for 5 hashes where 20 bytes hold one. A length after a file list does not replace the files'
  // total, so two files of 16384 still need 2 hashes. The last three files row adds up to 2^48 +
  // 1, though each file alone is below the limit.
  const std::vector<HostileCase> cases = {
      {"meta version 2 without pieces", Info({{"length", Int(16384)}, {"meta version", Int(2)}, {"name", Str("x")}}),
       2, "/error - Torrents: Torrent version 2 is not supprted"},
      {"meta version 2 with pieces",
       Info({{"length", Int(16384)}, {"meta version", Int(2)}, {"name", Str("x")},
             {"piece length", Int(16384)}, {"pieces", Hashes(1)}}),
       0, "", "x", 1},
      {"neither version nor pieces", Info({{"length", Int(16384)}, {"name", Str("x")}}), 2,
       "/error - Torrents: Torrent version 0 is not supprted"},
      {"piece length 16383",
       Info({{"length", Int(16383)}, {"name", Str("x")}, {"piece length", Int(16383)}, {"pieces", Hashes(1)}}), 1,
       "/error - Torrents: Invalid piece length 16383"},
      {"piece length 268435457",
       Info({{"length", Int(16384)}, {"name", Str("x")}, {"piece length", Int(268435457)}, {"pieces", Hashes(1)}}),
       1, "/error - Torrents: Invalid piece length 268435457"},
      {"piece length 16384",
       Info({{"length", Int(16384)}, {"name", Str("x")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}), 0,
       "", "x", 1},
      {"piece length 268435456",
       Info({{"length", Int(268435456)}, {"name", Str("x")}, {"piece length", Int(268435456)},
             {"pieces", Hashes(1)}}),
       0, "", "x", 1},
      {"1048577 pieces",
       Info({{"length", Int(1048577LL * 16384)}, {"name", Str("x")}, {"piece length", Int(16384)},
             {"pieces", Hashes(1)}}),
       1, "/error - Torrents: Too many pieces 1048577"},
      {"length above 2^48",
       Info({{"length", Int((1LL << 48) + 1)}, {"name", Str("x")}, {"piece length", Int(16384)},
             {"pieces", Hashes(1)}}),
       1, "/error - Torrents: Invalid length 281474976710657"},
      {"negative length",
       Info({{"length", Int(-5)}, {"name", Str("x")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}), 1,
       "/error - Torrents: Invalid length -5"},
      {"pieces before length", Info({{"name", Str("x")}, {"pieces", Hashes(1)}, {"length", Int(16384)}}), 1, ""},
      // the hashes are checked against the lengths the whole dictionary gives
      {"pieces not a string",
       Info({{"length", Int(16384)}, {"name", Str("x")}, {"piece length", Int(16384)}, {"pieces", Int(5)}}), 1,
       "/error - Torrents: Pieces is not a string"},
      {"pieces as the last key, without a value", "d6:lengthi16384e4:name1:x12:piece lengthi16384e6:piecese", 1,
       "/error - Torrents: Pieces is not a string"},
      {"length after pieces",
       Info({{"length", Int(16384)}, {"name", Str("x")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)},
             {"length", Int(5 * 16384)}}),
       1, "/error - Torrents: Invalid pieces length 20 for 5 pieces"},
      {"length after the file list",
       Info({{"files", "l" + FileEntry(16384, {"a"}) + FileEntry(16384, {"b"}) + "e"}, {"length", Int(16384)},
             {"name", Str("d")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}),
       1, "/error - Torrents: Invalid pieces length 20 for 2 pieces"},
      {"two hashes too few",
       Info({{"length", Int(5 * 16384)}, {"name", Str("x")}, {"piece length", Int(16384)}, {"pieces", Hashes(3)}}),
       1, "/error - Torrents: Invalid pieces length 60 for 5 pieces"},
      {"two hashes too many",
       Info({{"length", Int(3 * 16384)}, {"name", Str("x")}, {"piece length", Int(16384)}, {"pieces", Hashes(5)}}),
       1, "/error - Torrents: Invalid pieces length 100 for 3 pieces"},
      {"name ..",
       Info({{"length", Int(16384)}, {"name", Str("..")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}), 1,
       "/error - Torrents: Unsafe name in torrent: .."},
      {"name with a tab",
       Info({{"length", Int(16384)}, {"name", Str("a\tb")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}),
       1, "/error - Torrents: Unsafe name in torrent: a\tb"},
      {"no name", Info({{"length", Int(16384)}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}), 1,
       "/error - Torrents: Torrent without name"},
      {"name a:b",
       Info({{"length", Int(16384)}, {"name", Str("a:b")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}), 0,
       "", "a_b", 1},
      {"file of length 0",
       Info({{"files", "l" + FileEntry(16384, {"a"}) + FileEntry(0, {"b"}) + "e"}, {"name", Str("d")},
             {"piece length", Int(16384)}, {"pieces", Hashes(1)}}),
       1, ""},
      {"unsafe path component",
       Info({{"files", "l" + FileEntry(16384, {"a", ".."}) + "e"}, {"name", Str("d")}, {"piece length", Int(16384)},
             {"pieces", Hashes(1)}}),
       1, "/error - Torrents: Unsafe path component in torrent: .."},
      {"a:b beside a_b",
       Info({{"files", "l" + FileEntry(16384, {"a:b"}) + FileEntry(16384, {"a_b"}) + "e"}, {"name", Str("d")},
             {"piece length", Int(16384)}, {"pieces", Hashes(2)}}),
       1, "/error - Torrents: Duplicate file path in torrent: a_b"},
      {"10001 files", Info({{"files", manyFiles}, {"name", Str("d")}, {"piece length", Int(16384)}, {"pieces", Hashes(1)}}),
       1, ""},
      {"files total above 2^48",
       Info({{"files", "l" + FileEntry(1LL << 47, {"a"}) + FileEntry(1LL << 47, {"b"}) + FileEntry(1, {"c"}) + "e"},
             {"name", Str("d")}, {"piece length", Int(268435456)}, {"pieces", Hashes(1)}}),
       1, ""},
      {"malformed", "d4:name1:x6:lengthi1", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the torrent does, because parsing and its log lines happen in the
    // constructor.
    LogCapture log;
    Torrent t(CreateDictionary({{"info", c.info}}));
    auto lines = log.StopAndRead();
    EXPECT_EQ(t.GetErrorState(), c.errorState);
    // A torrent refused for any reason also has to be stopped, and an accepted one must not be.
    EXPECT_EQ(t.IsStopped(), c.errorState != 0);
    if (!c.logLine.empty()) {
      EXPECT_EQ(LogCapture::Count(lines, c.logLine), 1u) << c.logLine;
    }
    if (c.errorState == 0) {
      EXPECT_EQ(t.GetName(), c.storedName);
      EXPECT_EQ(t.GetNumPieces(), c.pieces);
      // Each accepted row describes a single-file torrent, which still has one entry in its file
      // list.
      ASSERT_EQ(t.GetFiles().size(), 1u);
    }
  }
}

// An empty result means the name is refused: this holds for the empty name, both dot names and a
// name with a control character. The nine reserved characters each become an underscore, so the
// name keeps its length, while UTF-8 bytes, spaces and leading dots stay.
TEST(Metainfo, SanitizeName) {
  EXPECT_EQ(Torrent::SanitizeName(""), "");
  EXPECT_EQ(Torrent::SanitizeName("."), "");
  EXPECT_EQ(Torrent::SanitizeName(".."), "");
  EXPECT_EQ(Torrent::SanitizeName("a\x1f"), "");
  EXPECT_EQ(Torrent::SanitizeName("\"*/:<>?\\|"), "_________");
  EXPECT_EQ(Torrent::SanitizeName("...\xc3\xa9 x"), "...\xc3\xa9 x");
}

TEST(Metainfo, WrittenBackAndMagnet) {
  const std::string info =
      Info({{"length", Int(40000)}, {"name", Str("f")}, {"piece length", Int(16384)}, {"pieces", Hashes(3)}});
  Torrent t(CreateDictionary({{"info", info}}));  // no announce
  ASSERT_EQ(t.GetErrorState(), 0);
  // Without an announce the outer dictionary holds the info key alone, followed directly by the
  // original info bytes.
  EXPECT_EQ(t.CreateMetainfo(), "d4:info" + info + "e");
  uint8_t sha[20];
  // Computes the hash independently with OpenSSL over the info value alone, without the outer
  // dictionary.
  SHA1(reinterpret_cast<const uint8_t*>(info.data()), info.size(), sha);
  EXPECT_TRUE(std::equal(sha, sha + 20, t.GetInfoHash().begin()));
  EXPECT_EQ(std::string(t.GetInfoBytes().begin(), t.GetInfoBytes().end()), info);

  // Built from a hash only, this torrent has nothing to write back until ParseInfo supplies the
  // info dictionary.
  Torrent magnet(t.GetInfoHash());
  EXPECT_FALSE(magnet.HasMetadata());
  EXPECT_EQ(magnet.CreateMetainfo(), "");
  // The return value is the number of bytes consumed, here the whole dictionary. Its 40000 bytes
  // of content in pieces of 16384 make the 3 pieces checked below.
  EXPECT_EQ(magnet.ParseInfo(info), info.size());
  EXPECT_EQ(magnet.GetInfoHash(), t.GetInfoHash());
  EXPECT_EQ(magnet.GetNumPieces(), 3u);
  EXPECT_EQ(magnet.GetTotalLength(), 40000u);
}

}  // namespace

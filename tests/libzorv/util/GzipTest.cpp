/*
 * Checks the CRC-32, the stored wrapper, the deflater and the inflater of i2p::util against
 * references outside that code: zlib's crc32, the gzip command and Python's zlib. Text and Random
 * make repeatable input, a test packs it into a member, and the member is then inflated back and
 * often written through TempFiles for the two tools to judge. Since a return of 0 can mean several
 * things, LogCapture counts log lines to separate silent refusals from reported errors. The tests
 * need a POSIX shell with timeout, gzip and /usr/bin/python3.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/LogCapture.h"
#include "util/Gzip.h"

using namespace i2p::util;

namespace {

using Bytes = std::vector<uint8_t>;

// mt19937 gives the same sequence on every platform, so a seed and a length name the same bytes in
// each run. Whole words are appended until there are at least n bytes, and the resize cuts the
// surplus from the last one.
Bytes Text(size_t n, uint32_t seed = 1) {
  // compressible but not trivial: words from a small vocabulary
  static const char* words[] = {"tunnel ", "router ", "lease ", "set ", "garlic ", "clove ", "hop ", "\n"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 8];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(n);
  return b;
}

// Takes the low byte of each draw. Such data does not compress, which the tests use to overfill
// output buffers and to keep deflated sizes near the input size.
Bytes Random(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Owns one directory named after the process id, so parallel runs do not share it. Two objects
// alive at once in one process would, and the first destroyed would delete the other's files. The
// path goes into the shell within single quotes and so must not contain one.
class TempFiles {
 public:
  TempFiles() : m_Dir(testing::TempDir() + "/zorv-gzip-" + std::to_string(getpid())) {
    std::string cmd = "mkdir -p '" + m_Dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TempFiles() {
    std::string cmd = "rm -rf '" + m_Dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Write(const std::string& name, const uint8_t* data, size_t len) {
    std::string path = m_Dir + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(len));
    return path;
  }
  std::string Write(const std::string& name, const Bytes& b) { return Write(name, b.data(), b.size()); }
  std::string Path(const std::string& name) const { return m_Dir + "/" + name; }

 private:
  std::string m_Dir;
};

// An unreadable file gives empty bytes, the same as an empty one; callers check first that the
// command which writes it succeeded.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command bounded to 60 seconds; returns its exit status (-1 when it did not exit).
int RunShell(const std::string& cmd) {
  // system returns a wait status, not an exit code, hence the macros. A command stopped by timeout
  // exits with 124, so a hang shows up as an ordinary failure.
  int st = std::system(("timeout 60 " + cmd).c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// gzip's own integrity test of one file.
bool GzipAccepts(const std::string& path) { return RunShell("gzip -t '" + path + "' 2>/dev/null") == 0; }

// Python's zlib reads the member (gzip wrapper, wbits 31) and writes the content to out.
bool PythonInflates(const std::string& in, const std::string& out) {
  // eof is set once the trailer has been read and checked, and unused_data holds bytes behind the
  // member. The script exits with 0 only for one complete member with nothing after it.
  return RunShell("/usr/bin/python3 -c 'import sys, zlib; d = zlib.decompressobj(31); "
             "r = d.decompress(open(sys.argv[1], \"rb\").read()); open(sys.argv[2], \"wb\").write(r); "
             "sys.exit(0 if d.eof and not d.unused_data else 1)' '" +
             in + "' '" + out + "' 2>/dev/null") == 0;
}

void ExpectAcceptedByGzipAndPython(TempFiles& tmp, const std::string& name, const uint8_t* member, size_t len,
                                   const Bytes& content) {
  SCOPED_TRACE(name);
  std::string path = tmp.Write(name + ".gz", member, len);
  EXPECT_TRUE(GzipAccepts(path));
  std::string out = tmp.Path(name + ".out");
  ASSERT_TRUE(PythonInflates(path, out));
  EXPECT_EQ(ReadFile(out), content);
}

// Reads byte by byte, so it works at any alignment and on any host byte order. The casts come
// before the shifts because a byte promoted to int could be shifted into the sign bit.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// The folded CRC-32 against zlib's: every length around the 16- and 64-byte steps of the
// folding, long ones, buffers at every alignment, and a sum continued from another.
TEST(Gzip, Crc32MatchesZlib) {
  std::mt19937 rng(7);
  // The 16 spare bytes let the longest length, 70000, start at offset 15 and still end inside the
  // buffer.
  Bytes data(70000 + 16);
  for (auto& b : data) b = uint8_t(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 1023, 1812, 1827, 4096, 16383, 65535, 70000}) lengths.push_back(n);
  for (size_t len : lengths)
    for (size_t offset : {0, 1, 3, 8, 15}) {
      const uint8_t* p = data.data() + offset;
      const uint32_t start = offset == 3 ? uint32_t(rng()) : 0;
      ASSERT_EQ(Crc32(start, p, len), uint32_t(crc32(start, p, uInt(len)))) << len << " at " << offset;
    }
  // in two pieces: the same as at once
  const uint32_t first = Crc32(0, data.data(), 1000);
  EXPECT_EQ(Crc32(first, data.data() + 1000, 3000), uint32_t(crc32(0, data.data(), 4000)));
  // all zeros and all ones (the folding's worst inputs for a wrong constant show here too)
  for (uint8_t fill : {uint8_t(0), uint8_t(0xFF)}) {
    const Bytes same(4096, fill);
    EXPECT_EQ(Crc32(0, same.data(), same.size()), uint32_t(crc32(0, same.data(), uInt(same.size()))));
  }
}

TEST(Gzip, StoredMemberLayout) {
  const Bytes data = Text(10);
  uint8_t out[64];
  // The overhead is 23 bytes: 10 of gzip header, 5 of block header and 8 of trailer. 10 bytes of
  // data thus give 33.
  ASSERT_EQ(GzipWrapStored(data.data(), data.size(), out, sizeof(out)), 33u);
  // The last five bytes are the block header: 1 for a final stored block, LEN 10 as 10, 0 and its
  // complement 0xFFF5 as 0xF5, 0xFF.
  const uint8_t header[] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 0xFF, 1, 10, 0, 0xF5, 0xFF};
  EXPECT_EQ(Bytes(out, out + 15), Bytes(header, header + 15));
  EXPECT_EQ(Bytes(out + 15, out + 25), data);
  EXPECT_EQ(LE32(out + 25), uint32_t(crc32(0, data.data(), uInt(data.size()))));
  EXPECT_EQ(LE32(out + 29), 10u);

  TempFiles tmp;
  ExpectAcceptedByGzipAndPython(tmp, "stored10", out, 33, data);

  // the fast path copies the data out without looking at the trailer: a wrong CRC is not seen
  LogCapture log;
  GzipInflater inf;
  // Byte 25 is the first CRC byte, as 15 header bytes and 10 data bytes come before it. The flip
  // comes after the tools have read the member, since they would reject it.
  out[25] ^= 0xFF;
  uint8_t back[64];
  EXPECT_EQ(inf.Inflate(out, 33, back, sizeof(back)), 10u);
  EXPECT_EQ(Bytes(back, back + 10), data);
  EXPECT_EQ(log.Count("Gzip: "), 0) << log.Text();
}

TEST(Gzip, StoredEmptyMember) {
  uint8_t out[23];
  ASSERT_EQ(GzipWrapStored(nullptr, 0, out, sizeof(out)), 23u);
  EXPECT_EQ(out[11], 0);
  EXPECT_EQ(out[12], 0);
  EXPECT_EQ(out[13], 0xFF);
  EXPECT_EQ(out[14], 0xFF);
  EXPECT_EQ(LE32(out + 15), 0u);
  EXPECT_EQ(LE32(out + 19), 0u);
  uint8_t list[23];
  ASSERT_EQ(GzipWrapStoredBuffers({}, list, sizeof(list)), 23u);
  EXPECT_EQ(Bytes(out, out + 23), Bytes(list, list + 23));
  TempFiles tmp;
  ExpectAcceptedByGzipAndPython(tmp, "stored0", out, 23, {});
}

TEST(Gzip, StoredSizeLimits) {
  // A result of 0 means refused. LEN is a 16-bit field, which sets the limit of 65535, and the
  // output needs 23 bytes more than the data.
  struct Case {
    size_t len, capacity, result;
  };
  const Case cases[] = {
      {65535, 65535 + 23, 65535 + 23},  // largest stored block
      {65536, 65536 + 23, 0},           // one byte too many
      {100, 123, 123},                  // exact capacity
      {100, 122, 0},                    // one byte short
      {0, 23, 23},
      {0, 22, 0},
  };
  const Bytes data = Random(65536);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " into " + std::to_string(c.capacity));
    // the output buffer has exactly the capacity given, so ASan sees any write past it
    Bytes single(c.capacity), list(c.capacity);
    EXPECT_EQ(GzipWrapStored(data.data(), c.len, single.data(), single.size()), c.result);
    // the list form, with the data split in three uneven parts and an empty one
    size_t a = c.len / 3, b = c.len / 2;
    // For a length of 100, a is 33 and b is 50, so the parts are 33, 0, 17 and 50 bytes. The empty
    // part must not disturb the result.
    GzipBufferList bufs{{data.data(), a}, {data.data() + a, 0}, {data.data() + a, b - a}, {data.data() + b, c.len - b}};
    EXPECT_EQ(GzipWrapStoredBuffers(bufs, list.data(), list.size()), c.result);
    if (c.result) {
      EXPECT_EQ(single, list);
      GzipInflater inf;
      // One byte more than the content, so the returned size is known to be the content's and not
      // the capacity.
      Bytes back(c.len + 1);
      EXPECT_EQ(inf.Inflate(single.data(), single.size(), back.data(), back.size()), c.len);
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + long(c.len), back.begin()));
    }
  }
  TempFiles tmp;
  Bytes big(65535 + 23);
  ASSERT_EQ(GzipWrapStored(data.data(), 65535, big.data(), big.size()), big.size());
  ExpectAcceptedByGzipAndPython(tmp, "stored65535", big.data(), big.size(), Bytes(data.begin(), data.begin() + 65535));
}

TEST(Gzip, StoredBuffersCapacityIsCheckedPerBuffer) {
  const Bytes data = Random(300);
  // Room for 250 bytes of data: the first buffer takes 200, and the second would need 100 where 50
  // are left.
  Bytes out(23 + 250);
  // the second buffer would not fit: refused before anything is copied past the end
  GzipBufferList bufs{{data.data(), 200}, {data.data() + 200, 100}};
  EXPECT_EQ(GzipWrapStoredBuffers(bufs, out.data(), out.size()), 0u);
  Bytes tiny(22);
  EXPECT_EQ(GzipWrapStoredBuffers({}, tiny.data(), tiny.size()), 0u);
  // many buffers adding up to more than 65535 bytes
  const Bytes block = Random(40000);
  // Large enough for all 80000 bytes and the overhead, so the refusal can come only from the 65535
  // limit of LEN.
  Bytes room(2 * 40000 + 23);
  EXPECT_EQ(GzipWrapStoredBuffers({{block.data(), block.size()}, {block.data(), block.size()}}, room.data(),
                                  room.size()),
            0u);
}

TEST(Gzip, InflateStoredLengthEdges) {
  const Bytes data = Random(100);
  Bytes member(123);
  ASSERT_EQ(GzipWrapStored(data.data(), data.size(), member.data(), member.size()), 123u);
  // lengthErrors counts the expected log lines. A member shorter than its LEN asks for is logged;
  // an output that is too small just cuts the content, to 40 of 100 bytes here, without a message;
  // fewer than 20 input bytes are refused silently.
  struct Case {
    const char* what;
    size_t inLen, outCap, result;
    int lengthErrors;
  };
  const Case cases[] = {
      {"whole member", 123, 100, 100, 0},
      {"one byte short of LEN + 23", 122, 100, 0, 1},
      {"output smaller than LEN", 123, 40, 40, 0},
      {"shorter than 20 bytes", 19, 100, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // an exact-size copy of the input, so ASan sees any read past its end
    Bytes in(member.begin(), member.begin() + long(c.inLen));
    Bytes out(c.outCap);
    GzipInflater inf;
    EXPECT_EQ(inf.Inflate(in.data(), in.size(), out.data(), out.size()), c.result);
    if (c.result) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(c.result), data.begin()));
    }
    EXPECT_EQ(log.Count("Gzip: Incorrect length"), c.lengthErrors) << log.Text();
    EXPECT_EQ(log.Count("Gzip: "), c.lengthErrors) << log.Text();
  }
  // 20 bytes that claim a stored block of 0 bytes still need 23
  LogCapture log;
  // 20 bytes pass the check for very short input, so the length check has to catch this one: 0 +
  // 23 is more than 20.
  Bytes short20(member.begin(), member.begin() + 20);
  short20[11] = short20[12] = 0;
  GzipInflater inf;
  uint8_t out[8];
  EXPECT_EQ(inf.Inflate(short20.data(), short20.size(), out, sizeof(out)), 0u);
  EXPECT_EQ(log.Count("Gzip: Incorrect length"), 1) << log.Text();
}

TEST(Gzip, DeflateRoundTripAndReuse) {
  const Bytes a = Text(5000, 7), b = Random(3000, 8);
  GzipDeflater def;
  GzipInflater inf;
  TempFiles tmp;
  Bytes first(8000), second(8000);
  size_t n1 = def.Deflate(a.data(), a.size(), first.data(), first.size());
  size_t n2 = def.Deflate(b.data(), b.size(), second.data(), second.size());
  ASSERT_GT(n1, 0u);
  ASSERT_GT(n2, 0u);
  EXPECT_LT(n1, a.size());
  for (auto [member, n, content] : {std::tuple{&first, n1, &a}, std::tuple{&second, n2, &b}}) {
    EXPECT_EQ((*member)[9], 0xFF);
    Bytes back(content->size());
    EXPECT_EQ(inf.Inflate(member->data(), n, back.data(), back.size()), content->size());
    EXPECT_EQ(back, *content);
    ExpectAcceptedByGzipAndPython(tmp, "deflate" + std::to_string(n), member->data(), n, *content);
  }
}

TEST(Gzip, DeflateLevels) {
  const Bytes data = Text(20000, 3);
  TempFiles tmp;
  size_t sizes[10];
  for (int level = 0; level <= 9; level++) {
    GzipDeflater def;
    def.SetCompressionLevel(level);
    Bytes out(25000);
    sizes[level] = def.Deflate(data.data(), data.size(), out.data(), out.size());
    ASSERT_GT(sizes[level], 0u) << level;
    GzipInflater inf;
    Bytes back(data.size());
    EXPECT_EQ(inf.Inflate(out.data(), sizes[level], back.data(), back.size()), data.size());
    EXPECT_EQ(back, data);
    if (level == 0 || level == 9)
      ExpectAcceptedByGzipAndPython(tmp, "level" + std::to_string(level), out.data(), sizes[level], data);
  }
  EXPECT_GT(sizes[0], data.size());  // level 0 stores
  EXPECT_LT(sizes[9], sizes[1]);
}

TEST(Gzip, DeflateIntoTooSmallOutput) {
  const Bytes data = Random(2000);
  GzipDeflater def;
  // Random data cannot shrink from 2000 bytes to 100. Deflate answers with 0 and logs nothing,
  // while DeflateBuffers reports the same situation as an error.
  Bytes out(100);
  LogCapture log;
  EXPECT_EQ(def.Deflate(data.data(), data.size(), out.data(), out.size()), 0u);
  EXPECT_EQ(log.Count("Gzip: "), 0) << log.Text();
  // the deflater is reset and works again afterwards
  Bytes big(2100);
  size_t n = def.Deflate(data.data(), data.size(), big.data(), big.size());
  ASSERT_GT(n, 0u);
  GzipInflater inf;
  Bytes back(2000);
  EXPECT_EQ(inf.Inflate(big.data(), n, back.data(), back.size()), 2000u);
  EXPECT_EQ(back, data);
}

TEST(Gzip, DeflateBuffers) {
  const Bytes a = Text(3000, 4), b = Random(500, 5), c = Text(7000, 6);
  Bytes all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  TempFiles tmp;
  GzipDeflater def;
  Bytes out(12000);
  // All buffers form one member whose content is their concatenation; the null entry of length 0
  // in the middle adds nothing.
  size_t n = def.DeflateBuffers({{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}},
                                out.data(), out.size());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[9], 0xFF);
  ExpectAcceptedByGzipAndPython(tmp, "buffers", out.data(), n, all);

  n = def.DeflateBuffers({}, out.data(), out.size());
  ASSERT_GT(n, 0u);
  ExpectAcceptedByGzipAndPython(tmp, "buffers-empty", out.data(), n, {});
  GzipInflater inf;
  uint8_t none[1];
  // Here 0 is the right content size, not a failure; the return value alone cannot tell the two
  // apart.
  EXPECT_EQ(inf.Inflate(out.data(), n, none, sizeof(none)), 0u);
}

TEST(Gzip, DeflateBuffersTooSmallOutput) {
  struct Case {
    const char* what;
    size_t dataLen, outLen;
  };
  // incompressible data far larger than the output fills it while buffers are still being fed;
  // a little more data than fits stops only at the final flush
  const Case cases[] = {{"full while feeding", 100000, 1000}, {"full at the finish", 2000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = Random(c.dataLen);
    LogCapture log;
    GzipDeflater def;
    Bytes out(c.outLen);
    EXPECT_EQ(def.DeflateBuffers({{data.data(), data.size() / 2}, {data.data() + data.size() / 2, data.size() / 2}},
                                 out.data(), out.size()),
              0u);
    EXPECT_EQ(log.Count("Gzip: Deflate error"), 1) << log.Text();
  }
}

TEST(Gzip, InflatesGzip9Output) {
  TempFiles tmp;
  // command serves as a printf format and must hold one %s. The redirections in it are handled by
  // the shell, which opens the files before timeout starts gzip.
  struct Case {
    const char* name;
    Bytes data;
    const char* command;  // %s: input file
  };
  const Case cases[] = {
      {"text", Text(120000, 9), "gzip -9 -c '%s'"},          // with the file name in the header
      {"random", Random(70000, 10), "gzip -9 -n -c < '%s'"},  // no name, no time
      {"tiny", Text(1, 11), "gzip -9 -c < '%s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = tmp.Write(c.name, c.data);
    std::string gz = tmp.Path(std::string(c.name) + ".gz");
    char cmd[512];
    snprintf(cmd, sizeof(cmd), c.command, in.c_str());
    ASSERT_EQ(RunShell(std::string(cmd) + " > '" + gz + "'"), 0);
    const Bytes member = ReadFile(gz);
    GzipInflater inf;
    Bytes back(c.data.size() + 10);
    EXPECT_EQ(inf.Inflate(member.data(), member.size(), back.data(), back.size()), c.data.size());
    back.resize(c.data.size());
    EXPECT_EQ(back, c.data);
    // the same member fed to the stream form in pieces of every shape
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), member.size()}) {
      SCOPED_TRACE(piece);
      // A new inflater for each piece size, since it carries its state from call to call. With
      // pieces of 1 byte even the header and the trailer arrive split.
      GzipInflater sinf;
      std::stringstream os;
      for (size_t off = 0; off < member.size(); off += piece) {
        sinf.InflateToStream(member.data() + off, std::min(piece, member.size() - off), os);
        sinf.InflateToStream(member.data(), 0, os);  // an empty piece changes nothing
      }
      ASSERT_TRUE(os.good());
      const std::string s = os.str();
      EXPECT_EQ(Bytes(s.begin(), s.end()), c.data);
    }
  }
}

TEST(Gzip, InflateErrors) {
  const Bytes data = Text(5000, 12);
  GzipDeflater def;
  Bytes member(6000);
  size_t n = def.Deflate(data.data(), data.size(), member.data(), member.size());
  ASSERT_GT(n, 0u);
  // Cut to the real size, so the offsets from the end used below hit the trailer.
  member.resize(n);
  {
    SCOPED_TRACE("output too small: 0 without a log line");
    LogCapture log;
    GzipInflater inf;
    Bytes out(100);
    EXPECT_EQ(inf.Inflate(member.data(), member.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(log.Count("Gzip: "), 0) << log.Text();
    // the same inflater is reset for the next member
    Bytes all(data.size());
    EXPECT_EQ(inf.Inflate(member.data(), member.size(), all.data(), all.size()), data.size());
  }
  {
    SCOPED_TRACE("truncated member: 0 without a log line");
    LogCapture log;
    GzipInflater inf;
    // Leaves 3 of the 8 trailer bytes. The content itself is complete, but a member without its
    // full trailer still counts as failed.
    Bytes cut(member.begin(), member.end() - 5), out(data.size());
    EXPECT_EQ(inf.Inflate(cut.data(), cut.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(log.Count("Gzip: "), 0) << log.Text();
  }
  {
    SCOPED_TRACE("corrupt member");
    LogCapture log;
    GzipInflater inf;
    Bytes bad(member);
    bad[0] = 0x1E;  // no gzip magic
    Bytes out(data.size());
    EXPECT_EQ(inf.Inflate(bad.data(), bad.size(), out.data(), out.size()), 0u);
    Bytes crc(member);
    // The CRC fills the bytes from size - 8 to size - 5. In a deflated member the mismatch is
    // found, unlike on the fast path for stored members.
    crc[crc.size() - 6] ^= 0x55;  // CRC-32 byte
    EXPECT_EQ(inf.Inflate(crc.data(), crc.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(log.Count("Gzip: Inflate error -3"), 2) << log.Text();
  }
  {
    SCOPED_TRACE("stream: corrupt data fails the stream for good");
    LogCapture log;
    GzipInflater inf;
    std::stringstream os;
    Bytes bad(member);
    bad[3] = 0xE0;  // reserved header flags
    inf.InflateToStream(bad.data(), bad.size(), os);
    EXPECT_TRUE(os.fail());
    // A good member and a new output stream do not help: after corrupt data the inflater stays
    // failed for streaming, writes nothing and logs again. Inflate, by contrast, can be used again
    // after an output that was too small.
    std::stringstream again;
    inf.InflateToStream(member.data(), member.size(), again);
    EXPECT_TRUE(again.fail());
    EXPECT_EQ(again.str(), "");
    EXPECT_EQ(log.Count("Gzip: Inflate error -"), 2) << log.Text();
  }
}

TEST(Gzip, InflatesPythonGzip) {
  TempFiles tmp;
  const Bytes data = Text(50000, 13);
  std::string in = tmp.Write("py", data);
  std::string gz = tmp.Path("py.gz");
  ASSERT_EQ(RunShell("/usr/bin/python3 -c 'import gzip, sys; "
                "open(sys.argv[2], \"wb\").write(gzip.compress(open(sys.argv[1], \"rb\").read(), 6, mtime=1234))' '" +
                in + "' '" + gz + "'"),
            0);
  const Bytes member = ReadFile(gz);
  GzipInflater inf;
  // No spare byte: the inflater has to go on to the trailer after the output is already full.
  Bytes back(data.size());
  EXPECT_EQ(inf.Inflate(member.data(), member.size(), back.data(), back.size()), data.size());
  EXPECT_EQ(back, data);
}

/*
 * Checks the wire format and the lookup rules of Mapping, a sorted string-to-string map, along
 * with the length-prefixed string helpers. Small builders in the anonymous namespace assemble wire
 * bytes, which the tests feed to ReadFrom or Parse and compare with the entries, the byte count
 * returned and the captured log. The writing tests go the other way: they fill a map, write it
 * into a buffer of chosen size, then read the bytes back into a second map. Tests share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "util/LogCapture.h"
#include "util/Mapping.h"

using i2p::util::Mapping;

namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds a wire entry <K>key=<V>value; from its parts.
Bytes Entry(const std::string& key, const std::string& value) {
  // The length casts keep the low eight bits, so this yields a well-formed entry for keys and
  // values of up to 255 bytes. An entry takes key length + value length + 4 bytes: abc and x give
  // 3 + 1 + 4 = 8.
  Bytes b{uint8_t(key.size())};
  b.insert(b.end(), key.begin(), key.end());
  b.push_back('=');
  b.push_back(uint8_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  b.push_back(';');
  return b;
}

// Puts the two-byte size, high byte first, in front of the entries. The size is passed separately
// so that a case can declare more than is there, such as 9 for an 8-byte entry.
Bytes WithSize(const Bytes& entries, size_t size) {
  Bytes b{uint8_t(size >> 8), uint8_t(size)};
  b.insert(b.end(), entries.begin(), entries.end());
  return b;
}

Bytes WithSize(const Bytes& entries) { return WithSize(entries, entries.size()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the entries in iteration order, so comparing two results checks the ordering of the map
// as well as its content.
Entries Contents(const Mapping& m) {
  Entries e;
  for (const auto& [k, v] : m) e.emplace_back(k, v);
  return e;
}

}  // namespace

// A malformed mapping still consumes its two size bytes plus the declared size, and keeps the
// entries read before the fault. A declared size larger than the buffer consumes the size field
// alone, and a buffer too short for that field consumes nothing.
TEST(Mapping, ReadFromTable) {
  struct Case {
    const char* what;
    Bytes wire;
    // Counts the two size bytes too: a key and value of 255 bytes make an entry of 1 + 255 + 1 + 1
    // + 255 + 1 = 514, so 516 in all.
    size_t consumed;
    Entries expect;
    // Lengths in these messages are already cut to what remains. A key length of 200 in a 10-byte
    // mapping is reported as 9, because one byte went to the length itself.
    const char* warning;  // nullptr: no warning at all
  };
  // Spelled out byte by byte, so this case tests the layout without relying on Entry and WithSize.
  // The size is 8: length, three key bytes, '=', length, x and ';'.
  const Bytes abc{0x00, 0x08, 0x03, 'a', 'b', 'c', '=', 0x01, 'x', ';'};
  const Case cases[] = {
      {"empty mapping", {0x00, 0x00}, 2, {}, nullptr},
      {"one byte only", {0x00}, 0, {}, nullptr},
      {"nothing", {}, 0, {}, nullptr},
      {"abc=x", abc, 10, {{"abc", "x"}}, nullptr},
      {"size beyond buffer", WithSize(Entry("abc", "x"), 9), 2, {}, nullptr},
      {"duplicate key keeps the first value", WithSize(Cat({Entry("k", "1"), Entry("k", "2")})), 14, {{"k", "1"}},
       nullptr},
      {"empty key and value", WithSize(Entry("", "")), 6, {{"", ""}}, nullptr},
      {"255-byte key and value", WithSize(Entry(std::string(255, 'k'), std::string(255, 'v'))), 2 + 514,
       {{std::string(255, 'k'), std::string(255, 'v')}}, nullptr},
      {"last byte is '='", WithSize({0x03, 'a', 'b', 'c', '='}), 7, {}, "Mapping: Value length 0 is too long"},
      {"key length 200 in a 10-byte mapping", WithSize({200, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}), 12, {},
       "Mapping: Param length 9 is too long"},
      {"value length cut to what remains", WithSize({0x01, 'a', '=', 0x05, 'x', 'y'}), 8, {},
       "Mapping: Value length 2 is too long"},
      {"no '=' after the key", WithSize({0x03, 'a', 'b', 'c', 'X', 0x01, 'x', ';'}), 10, {},
       "Mapping: Unexpected character X instead '=' after abc"},
      {"no ';' after the value", WithSize({0x03, 'a', 'b', 'c', '=', 0x01, 'x', '!'}), 10, {},
       "Mapping: Unexpected character ! instead ';' after x"},
      {"entries before a fault are kept", WithSize(Cat({Entry("a", "1"), Bytes{0x05, 'b'}})), 10, {{"a", "1"}},
       "Mapping: Param length 1 is too long"},
      {"trailing bytes after the mapping are not read", Cat({abc, Bytes{0xFF, 0xFF}}), 10, {{"abc", "x"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Mapping m;
    EXPECT_EQ(m.ReadFrom(c.wire.data(), c.wire.size()), c.consumed);
    EXPECT_EQ(Contents(m), c.expect);
    if (c.warning) {
      EXPECT_EQ(log.Count(c.warning), 1) << log.Text();
      // The wider count shows that the expected warning is also the sole Mapping line: parsing
      // stops at the first fault instead of reporting follow-up errors.
      EXPECT_EQ(log.Count("Mapping: "), 1) << log.Text();
    } else
      EXPECT_EQ(log.Count("Mapping: "), 0) << log.Text();
  }
}

// Parse takes entries without the size field. A size of zero, or one above the available length,
// returns 0 and leaves the map empty.
TEST(Mapping, ParseChecksSizeAgainstAvailable) {
  const Bytes e = Entry("abc", "x");
  Mapping m;
  EXPECT_EQ(m.Parse(0, e.data(), e.size()), 0u);
  EXPECT_EQ(m.Parse(e.size() + 1, e.data(), e.size()), 0u);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.Parse(e.size(), e.data(), e.size()), e.size());
  EXPECT_EQ(m.Get("abc"), "x");
  // a second parse adds to what the map holds
  const Bytes f = Entry("b", "y");
  EXPECT_EQ(m.Parse(f.size(), f.data(), f.size()), f.size());
  EXPECT_EQ(Contents(m), (Entries{{"abc", "x"}, {"b", "y"}}));
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.Contains("abc"));
}

TEST(Mapping, MalformedEntriesNeverReadPastSize) {
  // Every prefix of a valid mapping, declared with the prefix's own size, must parse without
  // touching the byte after it (ASan sees a read past the heap copy).
  const Bytes entries = Cat({Entry("alpha", "1"), Entry("beta", "twenty"), Entry("gamma", "")});
  // Most cuts fall inside an entry, for example after a key length or before a ';'. Parse still
  // returns the full declared size, while the entry count can't exceed the three that were
  // encoded.
  for (size_t s = 1; s <= entries.size(); s++) {
    // A fresh vector of exactly s bytes puts the end of the allocation right behind the declared
    // data. Parsing within the larger vector would hide an overrun.
    Bytes copy(entries.begin(), entries.begin() + long(s));
    Mapping m;
    EXPECT_EQ(m.Parse(s, copy.data(), copy.size()), s);
    EXPECT_LE(m.GetSize(), 3u);
  }
}

// Keys go in as b, a, ab and must come out as a, ab, b. The three entries take 6 bytes apiece, so
// the written length is 2 + 18 = 20.
TEST(Mapping, WriteToSortsAndRoundTrips) {
  Mapping m;
  EXPECT_TRUE(m.Insert("b", "2"));
  EXPECT_TRUE(m.Insert("a", "1"));
  EXPECT_TRUE(m.Insert("ab", ""));
  uint8_t buf[64];
  size_t n = m.WriteTo(buf, sizeof(buf));
  const Bytes expect = WithSize(Cat({Entry("a", "1"), Entry("ab", ""), Entry("b", "2")}));
  EXPECT_EQ(Bytes(buf, buf + n), expect);
  Mapping back;
  EXPECT_EQ(back.ReadFrom(buf, n), n);
  EXPECT_EQ(Contents(back), Contents(m));
}

TEST(Mapping, WriteToEmptyMap) {
  Mapping m;
  // The non-zero fill proves that WriteTo stores the zero size itself instead of leaving the
  // buffer as it was.
  uint8_t buf[2] = {0xAA, 0xAA};
  EXPECT_EQ(m.WriteTo(buf, sizeof(buf)), 2u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
}

TEST(Mapping, WriteToDropsWhatDoesNotFit) {
  Mapping m;
  m.Insert("a", "1");  // 6 bytes
  m.Insert("b", "2");  // 6 bytes
  struct Case {
    size_t len, written;
  };
  // Entries are written whole or not at all. With 13 bytes, the size field and the first entry use
  // 8, and the 5 left can't hold the second entry of 6; 14 bytes hold both.
  for (const Case c : {Case{2, 2}, Case{7, 2}, Case{8, 8}, Case{13, 8}, Case{14, 14}}) {
    SCOPED_TRACE(c.len);
    Bytes buf(c.len + 4, 0xEE);  // guard bytes behind the buffer
    EXPECT_EQ(m.WriteTo(buf.data(), c.len), c.written);
    // The size field must describe the entries actually written, not those in the map, or a reader
    // would run past the written part.
    EXPECT_EQ(size_t(buf[0]) << 8 | buf[1], c.written - 2);
    for (size_t i = c.len; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xEE) << "byte " << i;
    Mapping back;
    back.ReadFrom(buf.data(), c.written);
    EXPECT_EQ(back.GetSize(), (c.written - 2) / 6);
  }
}

TEST(Mapping, WriteToCutsLongKeysAndValues) {
  Mapping m;
  const std::string key(300, 'k');
  m.Insert(key, "v");
  Bytes buf(400);
  size_t n = m.WriteTo(buf.data(), buf.size());
  // Size field 2, key 255, key length 1, then 4 for '=', the value length, v and ';', which makes
  // 262.
  ASSERT_EQ(n, 2u + 255 + 1 + 4);
  EXPECT_EQ(buf[2], 255);
  EXPECT_EQ(std::string(buf.begin() + 3, buf.begin() + 3 + 255), std::string(255, 'k'));
  EXPECT_EQ(buf[3 + 255], '=');
  Mapping back;
  EXPECT_EQ(back.ReadFrom(buf.data(), n), n);
  EXPECT_EQ(back.Get(std::string(255, 'k')), "v");
  // room is measured against the uncut lengths: 260 bytes written would need 305 free
  EXPECT_EQ(m.WriteTo(buf.data(), 2 + 260), 2u);
}

TEST(Mapping, WriteToSizeFieldNeverWraps) {
  // 300 entries of 259 bytes each: more than 65535 entry bytes would fit a larger buffer
  Mapping m;
  // Keys of four digits stay distinct and of equal length, so an entry is 4 + 251 + 4 = 259 bytes.
  // All 300 would need 77700; a 16-bit size leaves room for at most 253, or 65527 bytes.
  for (int i = 0; i < 300; i++) m.Insert(std::to_string(1000 + i), std::string(251, 'v'));
  Bytes buf(100000);
  size_t n = m.WriteTo(buf.data(), buf.size());
  EXPECT_LE(n, Mapping::kMaxWireLength);
  Mapping back;
  EXPECT_EQ(back.ReadFrom(buf.data(), n), n);
  EXPECT_EQ(back.GetSize(), (n - 2) / 259);
}

TEST(Mapping, RandomRoundTrip) {
  // The fixed seed gives the same sequence in each run, so the round number in a failure message
  // is enough to reproduce it.
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; round++) {
    Mapping m;
    int count = int(rng() % 20);
    for (int i = 0; i < count; i++) {
      std::string k(rng() % 30, '\0'), v(rng() % 60, '\0');
      // Arbitrary bytes include '=', ';' and zero, which must survive because lengths, not
      // delimiters, bound the strings. At most 19 entries of 29 + 59 + 4 bytes take 1748, so the
      // 4096-byte buffer drops none.
      for (auto& c : k) c = char(rng());
      for (auto& c : v) c = char(rng());
      m.Insert(k, v);
    }
    Bytes buf(4096);
    size_t n = m.WriteTo(buf.data(), buf.size());
    Mapping back;
    ASSERT_EQ(back.ReadFrom(buf.data(), n), n);
    EXPECT_EQ(Contents(back), Contents(m)) << "round " << round;
  }
}

// Digits are read up to the first other character, so 12abc gives 12. A leading plus or space, a
// missing number or a value outside the target type fails.
TEST(Mapping, IntegerGetters) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t expect;
  };
  const Case u32[] = {{"7", true, 7},           {"007", true, 7},  {"12abc", true, 12},
                      {"4294967295", true, 4294967295u},           {"4294967296", false, 0},
                      {"-1", false, 0},         {"+5", false, 0},  {" 5", false, 0},
                      {"abc", false, 0},        {"", false, 0}};
  for (const auto& c : u32) {
    SCOPED_TRACE(c.value);
    Mapping m;
    m.Insert("n", c.value);
    // 99 is a marker: after a failed Get it must still be there, which shows that the output is
    // left alone.
    uint32_t out = 99;
    EXPECT_EQ(m.Get("n", out), c.ok);
    EXPECT_EQ(out, c.ok ? c.expect : 99u);
  }
  struct SignedCase {
    const char* value;
    bool ok;
    int32_t expect;
  };
  const SignedCase s32[] = {{"-5", true, -5},          {"-0", true, 0},          {"-", false, 0},
                            {"2147483647", true, INT32_MAX}, {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN},
                            {"--1", false, 0}};
  for (const auto& c : s32) {
    SCOPED_TRACE(c.value);
    Mapping m;
    m.Insert("n", c.value);
    int32_t out = 99;
    EXPECT_EQ(m.Get("n", out), c.ok);
    EXPECT_EQ(out, c.ok ? c.expect : 99);
  }
  Mapping m;
  m.Insert("small", "256");
  uint8_t b = 0;
  // 256 is one above the uint8_t maximum, so the same stored text fails here and succeeds for
  // uint16_t below.
  EXPECT_FALSE(m.Get("small", b));
  uint16_t w = 0;
  EXPECT_TRUE(m.Get("small", w));
  EXPECT_EQ(w, 256);
  int64_t big = 0;
  EXPECT_FALSE(m.Get("absent", big));
}

TEST(Mapping, ParseBoolTable) {
  // The expected text is built from the standard library's own messages, since their wording
  // differs between platforms.
  const std::string invalid = std::make_error_code(std::errc::invalid_argument).message();
  const std::string range = std::make_error_code(std::errc::result_out_of_range).message();
  struct Case {
    const char* text;
    bool ok, value;
    std::string error;  // empty: no log line
  };
  const Case cases[] = {
      {"true", true, true, ""},
      {"false", true, false, ""},
      {"True", false, false, "Mapping: Unable to parse bool param value True: " + invalid},
      {"FALSE", false, false, "Mapping: Unable to parse bool param value FALSE: " + invalid},
      {"-5", true, true, ""},
      {"1", true, true, ""},
      {"0", true, false, ""},
      {"-0", true, false, ""},
      {"000", true, false, ""},
      {"2abc", true, true, ""},
      {"yes", false, false, "Mapping: Unable to parse bool param value yes: " + invalid},
      {"99999999999", false, false, "Mapping: Unable to parse bool param value 99999999999: " + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    // Starts at the opposite of the expected value, so the result must really be assigned. Failing
    // cases expect false, hence a refused text overwrites a true here, unlike the integer getters.
    bool out = !c.value;
    EXPECT_EQ(Mapping::ParseBool(c.text, out), c.ok);
    EXPECT_EQ(out, c.value);
    if (c.error.empty())
      EXPECT_EQ(log.Count("Mapping: "), 0) << log.Text();
    else
      EXPECT_EQ(log.Count(c.error), 1) << log.Text();
  }
  Mapping m;
  m.Insert("flag", "true");
  m.Insert("empty", "");
  bool f = false;
  EXPECT_TRUE(m.Get("flag", f));
  EXPECT_TRUE(f);
  EXPECT_FALSE(m.Get("empty", f));
  EXPECT_FALSE(m.Get("absent", f));
}

TEST(Mapping, InsertKeepsFirstValue) {
  Mapping m;
  EXPECT_TRUE(m.Insert("k", "old"));
  EXPECT_FALSE(m.Insert("k", "new"));
  EXPECT_EQ(m.Get("k"), "old");
  EXPECT_TRUE(m.Insert("u", uint32_t(4294967295u)));
  EXPECT_TRUE(m.Insert("s", -42));
  // uint8_t is often a character type, so this makes sure that 7 is stored as the digit and not as
  // a control character.
  EXPECT_TRUE(m.Insert("z", uint8_t(7)));
  EXPECT_EQ(m.Get("u"), "4294967295");
  EXPECT_EQ(m.Get("s"), "-42");
  EXPECT_EQ(m.Get("z"), "7");
  EXPECT_FALSE(m.Insert("s", 5));
  EXPECT_TRUE(m.Contains("k"));
  EXPECT_FALSE(m.Contains("K"));
  EXPECT_EQ(m.Get("absent"), "");
}

TEST(Mapping, KeysOrderedBytewise) {
  Mapping m;
  // Bytes compare as unsigned: B is 0x42 and sorts before a at 0x61, while 0xff comes last, though
  // it would be negative as a signed char.
  for (const char* k : {"b", "a", "ab", "B", "\xff", ""}) m.Insert(k, "x");
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xff"}));
}

TEST(PrefixedString, Read) {
  struct Case {
    Bytes buf;
    std::string expect;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, ""},
      {{0x03, 'a', 'b', 'c'}, "abc"},
      {{0x03, 'a', 'b', 'c', 'd'}, "abc"},
      {{0x05, 'a', 'b'}, "ab"},  // limited to what the buffer holds
      {{0xFF}, ""},
  };
  for (const auto& c : cases) {
    // read from an exact-size heap copy so a read past the end is caught
    auto* copy = new uint8_t[c.buf.size()];
    std::copy(c.buf.begin(), c.buf.end(), copy);
    EXPECT_EQ(i2p::util::ReadPrefixedString(copy, c.buf.size()), c.expect);
    delete[] copy;
  }
}

// The count written is one prefix byte plus the smallest of the text length, 255 and the room left
// after the prefix. So 300 characters into 100 bytes give 99 characters, into 1000 bytes 255, and
// no room at all gives 0.
TEST(PrefixedString, Write) {
  struct Case {
    size_t textLen, outLen, written;
  };
  const std::string text(300, 't');
  for (const Case c : {Case{300, 100, 100}, Case{300, 1000, 256}, Case{0, 10, 1}, Case{5, 0, 0}, Case{5, 1, 1},
                       Case{255, 256, 256}}) {
    SCOPED_TRACE(std::to_string(c.textLen) + " into " + std::to_string(c.outLen));
    Bytes out(c.outLen + 2, 0xEE);
    EXPECT_EQ(i2p::util::WritePrefixedString(text.data(), c.textLen, out.data(), c.outLen), c.written);
    if (c.written) {
      EXPECT_EQ(out[0], c.written - 1);
      EXPECT_EQ(std::string(out.begin() + 1, out.begin() + long(c.written)), text.substr(0, c.written - 1));
      EXPECT_EQ(i2p::util::ReadPrefixedString(out.data(), c.written), text.substr(0, c.written - 1));
    }
    // The two extra bytes in the allocation keep this index valid even when the output is filled
    // completely.
    EXPECT_EQ(out[c.written], 0xEE) << "nothing is written behind the string";
  }
}

// The bencode reader and writer: the edge cases as one table, round trips of valid fixtures,
// and the same fixtures decoded by independent decoders (fastbencode and libtorrent through
// Debian's python3, Bencode.pm through perl) giving the same values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BencodeTestUtil.h"
#include "torrent/Bencode.h"

using namespace i2p::torrents;

namespace {

// With lists = 2 and inner "i1e" this gives "d1:vlli1eeee", one dictionary entry whose value is
// the nested lists. The table uses it to fix where the walker stops descending: eleven lists pass
// while the innermost is empty, but a value inside the eleventh, or a twelfth list, makes the
// whole dictionary fail.
std::string Nested(int lists, const std::string& inner) {
  return "d1:v" + std::string(lists, 'l') + inner + std::string(lists, 'e') + "e";
}

// One call of the reader and its expected result. The kind picks the function, so a single table
// covers them all.
struct ReaderCase {
  const char* name;
  std::string input;
  char kind;  // s string, i integer, d dictionary, l list, k skip
  // Bytes taken from the front of the input, 0 meaning refused. "3x:abc" gives 6: two bytes before
  // the colon, the colon and three of payload. What follows the element is not counted, as in
  // "3:abcxyz", which gives 5.
  size_t consumed;
  // Compared for strings and integers only, and only when something was consumed.
  std::string text;  // decoded string, or integer in decimal
};

TEST(Bencode, ReaderEdgeCases) {
  const std::vector<ReaderCase> cases = {
      {"string", "4:spam", 's', 6, "spam"},
      {"empty string", "0:", 's', 2, ""},
      {"string too short", "5:abc", 's', 0, ""},
      {"no digit before colon", ":abc", 's', 0, ""},
      {"letter as length", "x:abc", 's', 0, ""},
      {"bytes after the length digits", "3x:abc", 's', 6, "abc"},
      {"leading zeros in the length", "003:abc", 's', 7, "abc"},
      {"length beyond 64 bits", "99999999999999999999:a", 's', 0, ""},
      {"length overflowing the view", "18446744073709551615:a", 's', 0, ""},
      {"no colon", "3abc", 's', 0, ""},
      {"integer", "i42e", 'i', 4, "42"},
      {"negative", "i-42e", 'i', 5, "-42"},
      {"smallest", "i-9223372036854775808e", 'i', 22, "-9223372036854775808"},
      {"largest", "i9223372036854775807e", 'i', 21, "9223372036854775807"},
      {"above largest", "i9223372036854775808e", 'i', 0, ""},
      {"below smallest", "i-9223372036854775809e", 'i', 0, ""},
      {"no digits", "ie", 'i', 0, ""},
      {"minus only", "i-e", 'i', 0, ""},
      {"lone i", "i", 'i', 0, ""},
      {"leading zeros", "i007e", 'i', 5, "7"},
      {"negative zero", "i-0e", 'i', 4, "0"},
      {"letters after digits", "i12xe", 'i', 5, "12"},
      {"empty dictionary", "de", 'd', 2, ""},
      {"empty list", "le", 'l', 2, ""},
      {"lone d", "d", 'd', 0, ""},
      {"lone l", "l", 'l', 0, ""},
      {"trailing key without value", "d3:fooe", 'd', 7, ""},
      {"key without value or end", "d3:foo", 'd', 0, ""},
      {"key followed by junk", "d3:foo!e", 'd', 0, ""},
      {"dictionary without end", "d3:fooi1e", 'd', 0, ""},
      {"list without end", "l3:foo", 'l', 0, ""},
      {"list with bad element", "l3:fooxe", 'l', 0, ""},
      {"11 nested lists, innermost empty", Nested(11, ""), 'd', Nested(11, "").size(), ""},
      {"11 nested lists, innermost holds a value", Nested(11, "i1e"), 'd', 0, ""},
      {"10 nested lists holding a value", Nested(10, "i1e"), 'd', Nested(10, "i1e").size(), ""},
      {"12 nested lists, innermost empty", Nested(12, ""), 'd', 0, ""},
      {"skip of an empty view", "", 'k', 0, ""},
      {"skip of a string", "3:abcxyz", 'k', 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view s;
    int64_t v = 0;
    switch (c.kind) {
      case 's':
        EXPECT_EQ(ExtractString(c.input, s), c.consumed);
        // After a refusal the output argument is not looked at, so the table makes no promise
        // about what it then holds.
        if (c.consumed) {
          EXPECT_EQ(std::string(s), c.text);
        }
        break;
      case 'i':
        EXPECT_EQ(ExtractInteger(c.input, v), c.consumed);
        if (c.consumed) {
          EXPECT_EQ(std::to_string(v), c.text);
        }
        break;
      case 'd':
        // With no callback the walker has to step over each value itself, which is how the nesting
        // cases reach its depth limit.
        EXPECT_EQ(ParseDictionary(c.input, nullptr), c.consumed);
        break;
      case 'l':
        EXPECT_EQ(ParseList(c.input, nullptr), c.consumed);
        break;
      case 'k':
        EXPECT_EQ(SkipElement(c.input), c.consumed);
        break;
    }
  }
}

TEST(Bencode, CallbacksSeeEveryEntryAndMayLeaveValuesToTheWalker) {
  // repeated keys reach the callback every time; a 0 result lets the walker skip the value
  std::vector<std::string> seen;
  int64_t sum = 0;
  const std::string in = "d1:ai1e1:bl1:xe1:ai2e1:c3:abce";
  // The callback gets the key and the rest of the input from its value on, and returns how many
  // bytes it took. Here it takes "i1e" and "i2e" for the two "a" keys, so the sum is 3, and
  // returns 0 for "b" and "c", whose list and string the walker must pass to reach the end.
  EXPECT_EQ(ParseDictionary(in,
                            [&](std::string_view key, std::string_view rest) -> size_t {
                              seen.emplace_back(key);
                              if (key != "a") return 0;
                              int64_t v;
                              size_t n = ExtractInteger(rest, v);
                              sum += v;
                              return n;
                            }),
            in.size());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(sum, 3);

  // a callback that claims more than its view is a programming error
  EXPECT_THROW(ParseList("l1:ae", [](std::string_view rest) -> size_t { return rest.size() + 1; }),
               std::out_of_range);
}

TEST(Bencode, StringListAndMap) {
  std::vector<std::string_view> list;
  // The integer is stepped over and only the string is collected, yet all 10 bytes count: "l",
  // "i1e", "3:abc" and "e".
  EXPECT_EQ(ParseStringList("li1e3:abce", list), 10u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "abc");

  list.clear();
  EXPECT_EQ(ParseStringList("l1:a1:bx", list), 0u);  // fails, keeps what came before
  EXPECT_EQ(list, (std::vector<std::string_view>{"a", "b"}));

  std::map<std::string_view, std::string_view> map;
  // Values are kept as raw bencode, not decoded, so "a" maps to "li1ee" with its markers. The
  // later "3:xyz" for "b" is still parsed and counted in the 24 bytes.
  EXPECT_EQ(ParseDictionaryToMap("d1:bi2e1:ali1ee1:b3:xyze", map), 24u);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["a"], "li1ee");
  EXPECT_EQ(map["b"], "i2e");  // the first value of a repeated key stays

  // A failure empties the map, dropping both the entries of the previous call and the "a" read
  // before the broken "b". The list version differs in that it keeps its partial result.
  EXPECT_EQ(ParseDictionaryToMap("d1:ai1e1:b", map), 0u);
  EXPECT_TRUE(map.empty());
}

TEST(Bencode, Writer) {
  // An empty string is written as nothing at all, not as "0:". The dictionary writer relies on
  // this to leave out entries with an empty value, and it leaves out those with an empty key too.
  EXPECT_EQ(CreateString(""), "");
  // The explicit lengths keep the zero byte, which would otherwise end the literal early.
  EXPECT_EQ(CreateString(std::string("a\0b", 3)), std::string("3:a\0b", 5));
  EXPECT_EQ(CreateInteger(-5), "i-5e");
  EXPECT_EQ(CreateInteger(INT64_MIN), "i-9223372036854775808e");
  EXPECT_EQ(CreateDictionary({{"a", "i1e"}, {"b", CreateString("")}}), "d1:ai1ee");
  EXPECT_EQ(CreateDictionary({{"", "i1e"}, {"b", "i2e"}}), "d1:bi2ee");
  EXPECT_EQ(CreateList({CreateInteger(1), CreateString("ab")}), "li1e2:abe");
  EXPECT_EQ(CreateList(std::vector<std::string>{}), "le");
}

// Valid, canonical fixtures: every one round-trips through the reader.
const std::vector<std::string>& Fixtures() {
  // Built once and kept in a fixed order. The position matters: it names the file given to the
  // other decoders, pairs their output lines and is what outOfRange refers to, so insert new
  // fixtures with care.
  static const std::vector<std::string> f = [] {
    std::vector<std::string> v = {
        "i0e",
        "i-1e",
        "i9223372036854775807e",
        "i-9223372036854775808e",
        "0:",
        "4:spam",
        std::string("5:\0\xff\x80:e", 7),
        "le",
        "de",
        "l4:spami42ee",
        "d3:bar4:spam3:fooi42ee",
        "d1:ad1:bd1:cli1ei2el0:eeeee",
        "d8:announce26:http://tracker.example/ann4:infod6:lengthi1024e4:name5:a.txt"
        "12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee",
        "d1:md7:i2p_pexi2e11:ut_metadatai1ee13:metadata_sizei40000e4:reqqi32e1:v4:zorve",
    };
    std::string deep = "i7e";
    for (int i = 0; i < 10; i++) deep = "l" + deep + "e";
    v.push_back(deep);
    std::string big = "d";
    // Counting starts at 1 because a zero-length value would be written as nothing and leave its
    // key without a value. For i = 2 the entry is "4:k002" and then "14:" with fourteen bytes of
    // value 2. The zero padding keeps the keys sorted and four bytes long, matching the fixed
    // "4:".
    for (int i = 1; i <= 50; i++) {
      char key[16];
      std::snprintf(key, sizeof key, "k%03d", i);
      big += "4:" + std::string(key) + CreateString(std::string(size_t(i * 7), char(i)));
    }
    v.push_back(big + "e");
    return v;
  }();
  return f;
}

TEST(Bencode, FixturesRoundTrip) {
  for (const auto& f : Fixtures()) {
    std::string text, encoded;
    size_t consumed = 0;
    // Stops the test on failure, since the outputs checked below are only complete after a
    // successful decode.
    ASSERT_TRUE(torrent_test::Canonical(f, text, encoded, consumed)) << f;
    EXPECT_EQ(consumed, f.size()) << f;
    EXPECT_EQ(encoded, f);
    EXPECT_EQ(SkipElement(f), f.size()) << f;
  }
}

// Runs a decoder over the fixtures written to files; empty with the reason when it can't run.
std::vector<std::string> RunDecoder(const std::string& command, std::string& skipReason) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::path(testing::TempDir()) / ("zorv-bencode-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string args;
  for (size_t i = 0; i < Fixtures().size(); i++) {
    fs::path p = dir / (std::to_string(i) + ".ben");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // decoder starts.
    std::ofstream(p, std::ios::binary) << Fixtures()[i];
    args += " '" + p.string() + "'";
  }
  std::vector<std::string> lines;
  FILE* pipe = popen((command + args + " 2>/dev/null").c_str(), "r");
  if (pipe) {
    char buf[65536];
    // A line longer than the buffer would be split into two entries. The largest fixture holds
    // 8925 value bytes, under 19000 characters once in hex, so it fits.
    while (fgets(buf, sizeof buf, pipe)) {
      std::string l(buf);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    // Waits for the decoder to finish, so the files can be removed afterwards. A non-zero exit
    // discards partial output.
    if (pclose(pipe) != 0) {
      skipReason = "the decoder did not run: " + command;
      lines.clear();
    }
  }
  fs::remove_all(dir);
  return lines;
}

struct Decoder {
  const char* name;
  const char* probe;
  std::string command;
  // Set for a decoder that can't tell 42 from "42"; the expected text then shows integers as
  // strings too.
  bool intsAsText;
  std::vector<size_t> outOfRange;  // fixtures beyond what that decoder holds
};

TEST(Bencode, FixturesDecodeAsOtherDecodersDo) {
  const std::string dir = std::string(ZORV_SOURCE_DIR) + "/tests/libzorv_client/torrent/";
  const std::vector<Decoder> decoders = {
      {"fastbencode", "/usr/bin/python3 -c 'import fastbencode'",
       "/usr/bin/python3 " + dir + "bdecode_canonical.py fastbencode", false, {}},
      {"libtorrent", "/usr/bin/python3 -c 'import libtorrent'",
       "/usr/bin/python3 " + dir + "bdecode_canonical.py libtorrent", false,
       // libtorrent's integers stop short of the smallest 64-bit value (it decodes it as 0)
       {3}},
      {"Bencode.pm", "perl -MBencode -e 1", "perl " + dir + "bdecode_canonical.pl", true, {}},
  };
  std::string missing;
  int ran = 0;
  for (const auto& d : decoders) {
    // A missing interpreter and a missing module both give a non-zero status, and the decoder is
    // passed over.
    if (std::system((std::string(d.probe) + " >/dev/null 2>&1").c_str()) != 0) {
      missing += std::string(" ") + d.name;
      continue;
    }
    std::string reason;
    auto lines = RunDecoder(d.command, reason);
    // Once the probe has succeeded, a decoder that doesn't run fails the test instead of skipping
    // it.
    ASSERT_TRUE(reason.empty()) << reason;
    ASSERT_EQ(lines.size(), Fixtures().size()) << d.name;
    for (size_t i = 0; i < lines.size(); i++) {
      // Only the comparison is left out; the decoder still has to print a line for this fixture,
      // or the count above is wrong.
      if (std::find(d.outOfRange.begin(), d.outOfRange.end(), i) != d.outOfRange.end()) continue;
      EXPECT_EQ(torrent_test::CanonicalText(Fixtures()[i], d.intsAsText), lines[i]) << d.name << " fixture " << i;
    }
    ran++;
  }
  // One decoder that ran is enough for a result; the test is skipped only when none did.
  if (!ran) GTEST_SKIP() << "no other decoder installed (python3-fastbencode, python3-libtorrent, libbencode-perl)";
  if (!missing.empty()) std::printf("not compared with:%s (not installed)\n", missing.c_str());
}

}  // namespace

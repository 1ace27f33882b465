// Hosts-file import: the line format, updates of known names by signing type, cut last lines,
// and the host names that may enter the book.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "addressbook/AddressBookStorage.h"
#include "AddressBookTestUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::AddressBook;

struct Ids {
  std::shared_ptr<const i2p::data::IdentityEx> known = booktest::NewIdentity(), fresh = booktest::NewIdentity(),
                                                dsa = booktest::NewIdentity(i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1);
};

struct ImportRow {
  const char* name;
  // the input, with K, F and D standing for the Base64 texts of the known, fresh and DSA ones
  std::string text;
  bool complete;  // the import's result
  int processed;
  std::string host;  // the name to look at afterwards ("" for none)
  char expect;       // what host maps to: 'K', 'F', 'D', or '-' for absent
  std::string log;   // a line the import writes
};

std::string Expand(const std::string& t, const Ids& ids) {
  std::string out;
  for (char c : t) {
    if (c == 'K')
      out += ids.known->ToBase64();
    else if (c == 'F')
      out += ids.fresh->ToBase64();
    else if (c == 'D')
      out += ids.dsa->ToBase64();
    else
      out += c;
  }
  return out;
}

// The book knows "known.i2p" -> K before every row.
const ImportRow kRows[] = {
    {"CommentAndEmptyLines", "# a comment\n\n#x.i2p=F\n", true, 0, "x.i2p", '-', ""},
    {"NoEquals", "new.i2p\n", true, 0, "new.i2p", '-', ""},
    {"NewHost", "new.i2p=F\n", true, 1, "new.i2p", 'F', "Addressbook: Added new host: new.i2p"},
    {"TrailingCommentAfterTheAddress", "new.i2p=F#comment\n", true, 1, "new.i2p", 'F', "Added new host: new.i2p"},
    {"HashInTheNameIsNotSpecial", "a#b.i2p=F\n", true, 0, "a#b.i2p", '-', "Addressbook: Malformed domain: a#b.i2p"},
    {"B32HostRefused", "abc.b32.i2p=F\n", true, 0, "abc.b32.i2p", '-',
     "Addressbook: Skipped adding of b32 address: abc.b32.i2p"},
    {"BadBase64", "new.i2p=!!!!\n", true, 0, "new.i2p", '-', "Addressbook: Malformed address !!!! for new.i2p"},
    {"NotAnI2PName", "new.com=F\n", true, 0, "new.com", '-', "Addressbook: Malformed domain: new.com"},
    {"UpdateBySigningType7", "known.i2p=F\n", true, 1, "known.i2p", 'F', "Addressbook: Updated host: known.i2p"},
    {"NoUpdateBySigningType0", "known.i2p=D\n", true, 1, "known.i2p", 'K', ""},
    {"SameHashUnchanged", "known.i2p=K\n", true, 1, "known.i2p", 'K', ""},
    {"CutLastLineInItsAddress", "new.i2p=F\ncut.i2p=AAAA", false, 1, "new.i2p", 'F', "Malformed address AAAA for cut.i2p"},
    {"CutLastLineInItsName", "new.i2p=F\ncut.i", false, 1, "new.i2p", 'F', "Addressbook: 1 addresses processed"},
    {"MalformedLineWithLineFeedIsComplete", "new.i2p=F\ncut.i2p=AAAA\n", true, 1, "new.i2p", 'F', ""},
    // host names: only lower-case letters, digits, "-" and "." in non-empty labels, bounded
    {"CommaInName", "a,b.i2p=F\n", true, 0, "a,b.i2p", '-', "Addressbook: Malformed domain: a,b.i2p"},
    {"SpaceInName", "a b.i2p=F\n", true, 0, "a b.i2p", '-', "Addressbook: Malformed domain: a b.i2p"},
    {"ControlByteInName", "a\x01" "b.i2p=F\n", true, 0, "a\x01" "b.i2p", '-', "Addressbook: Malformed domain: a"},
    {"EqualsInName", "a=b.i2p=F\n", true, 0, "a", '-', ""},  // the name ends at the first "="
    {"UpperCaseInName", "Abc.i2p=F\n", true, 0, "Abc.i2p", '-', "Addressbook: Malformed domain: Abc.i2p"},
    {"EmptyLabel", "a..i2p=F\n", true, 0, "a..i2p", '-', "Addressbook: Malformed domain: a..i2p"},
    {"NameOf300Bytes", std::string(296, 'a') + ".i2p=F\n", true, 0, std::string(296, 'a') + ".i2p", '-',
     "Addressbook: Malformed domain: aaaa"},
    {"DigitsAndHyphens", "x-1.y2.i2p=F\n", true, 1, "x-1.y2.i2p", 'F', "Added new host: x-1.y2.i2p"},
};

class HostsImport : public testing::TestWithParam<ImportRow> {};

TEST_P(HostsImport, Row) {
  desttest::ScopedDataDir dir;
  booktest::SetOptions({});
  const auto& row = GetParam();
  Ids ids;
  AddressBook book;
  book.Start();
  book.InsertAddress("known.i2p", ids.known->ToBase64());
  LogCapture log("info");
  std::istringstream in(Expand(row.text, ids));
  EXPECT_EQ(book.LoadHostsFromStream(in, true), row.complete);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: " + std::to_string(row.processed) + " addresses processed"), 1u);
  if (!row.log.empty()) {
    EXPECT_EQ(LogCapture::Count(lines, row.log), 1u) << row.log;
  }
  auto addr = book.FindAddress(row.host);
  switch (row.expect) {
    case '-':
      EXPECT_FALSE(addr);
      break;
    case 'K':
      ASSERT_TRUE(addr);
      EXPECT_EQ(addr->identHash, ids.known->GetIdentHash());
      break;
    case 'F':
      ASSERT_TRUE(addr);
      EXPECT_EQ(addr->identHash, ids.fresh->GetIdentHash());
      // the full destination is stored, the one it replaced is gone
      EXPECT_TRUE(book.GetFullAddress(row.host));
      if (row.host == "known.i2p") {
        EXPECT_FALSE(book.GetStorage()->GetAddress(ids.known->GetIdentHash()));
      }
      break;
  }
  // a processed line saves the book at once, complete or not
  const std::string index = booktest::ReadFile(booktest::BookPath("addresses.csv"));
  if (row.processed > 0) {
    EXPECT_NE(index.find(row.host + ","), std::string::npos);
  }
  book.Stop();
}

INSTANTIATE_TEST_SUITE_P(Table, HostsImport, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<ImportRow>& info) { return info.param.name; });

TEST(HostsImportFirstLoad, StartUpImportLogsNoAddedLinesAndLoads) {
  desttest::ScopedDataDir dir;
  booktest::SetOptions({});
  Ids ids;
  AddressBook book;
  LogCapture log("info");
  std::istringstream in("one.i2p=" + ids.fresh->ToBase64() + "\n");
  EXPECT_FALSE(book.IsLoaded());
  EXPECT_TRUE(book.LoadHostsFromStream(in, false));
  EXPECT_TRUE(book.IsLoaded());
  EXPECT_EQ(log.Count("Added new host"), 0);
  std::istringstream cut("two.i2p=" + ids.fresh->ToBase64().substr(0, 20));
  AddressBook other;
  EXPECT_FALSE(other.LoadHostsFromStream(cut, false));
  EXPECT_FALSE(other.IsLoaded());  // nothing processed
}

}  // namespace

// The address book's files, byte for byte: the index (addresses.csv), the full-address files,
// the ETag files and the hosts-file dump, with persistence on and off.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "addressbook/AddressBookStorage.h"
#include "AddressBookTestUtil.h"
#include "util/Base.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::Address;
using i2p::client::AddressBookFilesystemStorage;
using i2p::client::AddressMap;

// An address that holds nothing but the hash, as an index line gives it; the full identity is not
// kept.
std::shared_ptr<const Address> HashAddress(const std::shared_ptr<const i2p::data::IdentityEx>& ident) {
  return std::make_shared<const Address>(ident->GetIdentHash());
}

struct StorageCase {
  const char* name;
  std::vector<std::string> options;
  // Gets a storage that is already initialised, and a log that began after Init, so the counts
  // cover just the row's own calls.
  std::function<void(AddressBookFilesystemStorage&, LogCapture&)> run;
};

class AddressBookStorageFiles : public testing::TestWithParam<StorageCase> {};

// one fixture used by several rows: three names in another order than the map's, a blinded key
// and an invalid address
struct Fixture {
  // Each Fixture makes new identities, so a row has to build its expected text from the same
  // object that filled the map.
  std::shared_ptr<const i2p::data::IdentityEx> a = booktest::NewIdentity(), b = booktest::NewIdentity();
  std::string b33 = i2p::data::BlindedPublicKey(booktest::NewIdentity()).ToB33();
  AddressMap Map() const {
    AddressMap m;
    m["zeta.i2p"] = HashAddress(a);
    m["alpha.i2p"] = HashAddress(b);
    m["blind.i2p"] = std::make_shared<const Address>(std::string_view(b33));
    // "abc" is not a valid address. It is here to be left out by Save, which is why four entries
    // give a count of 3.
    m["broken.i2p"] = std::make_shared<const Address>(std::string_view("abc"));
    return m;
  }
  // The text Save should write for Map: sorted by name and without broken.i2p. Note that alpha
  // goes with b and zeta with a.
  std::string Index() const {
    return "alpha.i2p," + b->GetIdentHash().ToBase32() + "\nblind.i2p," + b33 + "\nzeta.i2p," +
           a->GetIdentHash().ToBase32() + "\n";
  }
};

const StorageCase kCases[] = {
    {"SaveAndLoadInByteOrder", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       Fixture fx;
       EXPECT_EQ(st.Save(fx.Map()), 3);
       EXPECT_EQ(booktest::ReadFile(booktest::BookPath("addresses.csv")), fx.Index());
       AddressMap loaded;
       EXPECT_EQ(st.Load(loaded), 4 - 1);
       EXPECT_EQ(loaded.size(), 3u);
       EXPECT_TRUE(*loaded["zeta.i2p"] == *HashAddress(fx.a));
       EXPECT_TRUE(*loaded["blind.i2p"] == Address(std::string_view(fx.b33)));
       const auto lines = log.StopAndRead();
       EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Invalid address broken.i2p"), 1u);
       EXPECT_EQ(LogCapture::Count(lines, "Addressbook: 3 addresses saved"), 1u);
       EXPECT_EQ(LogCapture::Count(lines, "Addressbook: 3 addresses loaded from storage"), 1u);
     }},
    {"LoadSkipsEmptyAndCommaLessLinesAndTheLaterLineWins", {},
     [](AddressBookFilesystemStorage& st, LogCapture&) {
       Fixture fx;
       const std::string a = fx.a->GetIdentHash().ToBase32(), b = fx.b->GetIdentHash().ToBase32();
       booktest::WriteFile(booktest::BookPath("addresses.csv"),
                           "\nno comma here\nsite.i2p," + a + "\nsite.i2p," + b + "\nlast.i2p," + a);
       AddressMap loaded;
       // The result counts lines taken, not names: site.i2p twice and last.i2p once give 3, while
       // the map ends up with 2 entries.
       EXPECT_EQ(st.Load(loaded), 3);
       ASSERT_EQ(loaded.size(), 2u);
       EXPECT_EQ(loaded["site.i2p"]->identHash, fx.b->GetIdentHash());
       EXPECT_EQ(loaded["last.i2p"]->identHash, fx.a->GetIdentHash());  // no final line feed
     }},
    {"CrlfIndexKeepsEveryName", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       Fixture fx;
       std::string crlf = fx.Index();
       // The insert moves the line feed from p to p + 1, so the search goes on at p + 2. For
       // "ab\ncd" p is 2, the line feed lands at 3 and the next search starts at 4; with a smaller
       // step it could find the same one again and never end.
       for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
       booktest::WriteFile(booktest::BookPath("addresses.csv"), crlf);
       AddressMap loaded;
       EXPECT_EQ(st.Load(loaded), 3);
       // A CR kept as part of the address would make it invalid, and the Save below would then
       // drop the name.
       for (const auto& [name, addr] : loaded) EXPECT_TRUE(addr->IsValid()) << name;
       EXPECT_EQ(st.Save(loaded), 3);
       // Saving gives plain line feeds again, whatever line ends were read.
       EXPECT_EQ(booktest::ReadFile(booktest::BookPath("addresses.csv")), fx.Index());
       EXPECT_EQ(log.Count("Invalid address"), 0);
     }},
    {"CommaInTheAddressLoadsInvalidAndSaveLeavesItOut", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       Fixture fx;
       const std::string a = fx.a->GetIdentHash().ToBase32();
       // The line is split at its first comma, so the address of odd.i2p is the hash text plus
       // ",x". Load keeps and counts it as invalid; Save is the step that drops it.
       booktest::WriteFile(booktest::BookPath("addresses.csv"), "good.i2p," + a + "\nodd.i2p," + a + ",x\n");
       AddressMap loaded;
       EXPECT_EQ(st.Load(loaded), 2);
       // Checked with count first, because operator[] would add a null entry for a missing name
       // and the next line would dereference it.
       ASSERT_TRUE(loaded.count("odd.i2p"));
       EXPECT_FALSE(loaded["odd.i2p"]->IsValid());
       EXPECT_EQ(st.Save(loaded), 1);
       EXPECT_EQ(booktest::ReadFile(booktest::BookPath("addresses.csv")), "good.i2p," + a + "\n");
       EXPECT_EQ(log.Count("Addressbook: Invalid address odd.i2p"), 1);
     }},
    {"MissingOrEmptyIndexLoadsNothing", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       AddressMap loaded;
       EXPECT_EQ(st.Load(loaded), 0);
       booktest::WriteFile(booktest::BookPath("addresses.csv"), "");
       EXPECT_EQ(st.Load(loaded), 0);
       // One line for the two loads: the missing file is reported, the empty one opens and gives
       // nothing without a message.
       EXPECT_EQ(log.Count("Addressbook: Can't open " + booktest::BookPath("addresses.csv")), 1);
     }},
    {"EmptyMapLeavesTheOldIndex", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       booktest::WriteFile(booktest::BookPath("addresses.csv"), "old\n");
       EXPECT_EQ(st.Save(AddressMap()), 0);
       // An empty map must not wipe the index on disk, so the earlier bytes stay as they were.
       EXPECT_EQ(booktest::ReadFile(booktest::BookPath("addresses.csv")), "old\n");
       EXPECT_EQ(log.Count("Addressbook: Not saving empty addressbook"), 1);
     }},
    {"FullAddressFilesOf386And387Bytes", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       // This key type gives an identity of 387 bytes, which makes the file one byte short when
       // cut to 386.
       auto ident = booktest::NewIdentity(i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1);
       ASSERT_EQ(ident->GetFullLen(), 387u);
       std::string bytes(387, '\0');
       ident->ToBuffer(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
       const std::string h = ident->GetIdentHash().ToBase32();
       // Files are spread over directories named "b" plus the first character of the hash's Base32
       // text, so a hash starting with q is kept under bq.
       const std::string path = booktest::BookPath("b" + h.substr(0, 1) + "/" + h + ".b32");
       booktest::WriteFile(path, bytes.substr(0, 386));
       EXPECT_FALSE(st.GetAddress(ident->GetIdentHash()));
       EXPECT_EQ(log.Count("Addressbook: File " + path + " is too short: 386"), 1);
       // The same path now holds the whole identity. The failed read before must not have been
       // remembered as an answer for this hash.
       booktest::WriteFile(path, bytes);
       auto got = st.GetAddress(ident->GetIdentHash());
       ASSERT_TRUE(got);
       EXPECT_EQ(got->GetIdentHash(), ident->GetIdentHash());
       // AddAddress writes exactly the identity's bytes; RemoveAddress deletes the file
       auto other = booktest::NewIdentity();
       st.AddAddress(other);
       const std::string o = other->GetIdentHash().ToBase32();
       const std::string otherPath = booktest::BookPath("b" + o.substr(0, 1) + "/" + o + ".b32");
       std::string want(other->GetFullLen(), '\0');
       other->ToBuffer(reinterpret_cast<uint8_t*>(want.data()), want.size());
       EXPECT_EQ(booktest::ReadFile(otherPath), want);
       st.RemoveAddress(other->GetIdentHash());
       EXPECT_FALSE(std::filesystem::exists(otherPath));
       // Neither the file nor a copy in memory may answer after the removal.
       EXPECT_FALSE(st.GetAddress(other->GetIdentHash()));
     }},
    {"EtagFiles", {},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       const auto sub = booktest::NewIdentity()->GetIdentHash();
       const std::string path = booktest::BookPath("etags/" + sub.ToBase32() + ".txt");
       std::string etag, lm;
       EXPECT_FALSE(st.GetEtag(sub, etag, lm));
       st.SaveEtag(sub, "\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT");
       EXPECT_EQ(booktest::ReadFile(path), "\"abc\"\nTue, 15 Dec 2026 10:00:00 GMT\n");
       EXPECT_TRUE(st.GetEtag(sub, etag, lm));
       EXPECT_EQ(etag, "\"abc\"");
       EXPECT_EQ(lm, "Tue, 15 Dec 2026 10:00:00 GMT");
       // Both lines are needed: an ETag with no second line counts as no validators at all.
       booktest::WriteFile(path, "\"only\"");  // one line, no line feed
       EXPECT_FALSE(st.GetEtag(sub, etag, lm));
       // ResetEtags has to delete the files and leave a directory inside etags alone.
       std::filesystem::create_directory(booktest::BookPath("etags/keep"));
       st.ResetEtags();
       EXPECT_FALSE(std::filesystem::exists(path));
       EXPECT_TRUE(std::filesystem::exists(booktest::BookPath("etags/keep")));
       EXPECT_EQ(log.Count("Addressbook: Resetting eTags"), 1);
     }},
    {"HostsDump", {"--addressbook.hostsfile=HOSTS"},
     [](AddressBookFilesystemStorage& st, LogCapture&) {
       Fixture fx;
       // The dump needs full identities, and a is the one that is stored. The other valid names
       // are left out of it, though Save still counts all 3 for the index.
       st.AddAddress(fx.a);  // b has no stored identity
       auto m = fx.Map();
       EXPECT_EQ(st.Save(m), 3);
       EXPECT_EQ(booktest::ReadFile(i2p::fs::JoinDataDir("hosts-dump.txt")), "zeta.i2p=" + fx.a->ToBase64() + "\n");
     }},
    {"PersistenceOff", {"--persist.addressbook=false", "--addressbook.hostsfile=HOSTS"},
     [](AddressBookFilesystemStorage& st, LogCapture& log) {
       Fixture fx;
       st.AddAddress(fx.a);
       const std::string h = fx.a->GetIdentHash().ToBase32();
       EXPECT_FALSE(std::filesystem::exists(booktest::BookPath("b" + h.substr(0, 1) + "/" + h + ".b32")));
       // With persistence off the identity lives in memory alone, so RemoveAddress has to clear
       // that copy for the next lookup to fail.
       ASSERT_TRUE(st.GetAddress(fx.a->GetIdentHash()));  // from the cache
       st.RemoveAddress(fx.a->GetIdentHash());
       EXPECT_FALSE(st.GetAddress(fx.a->GetIdentHash()));
       EXPECT_EQ(log.Count("Addressbook: Persistence is disabled"), 1);
       // The count is still that of the valid addresses, even though the hosts file is not
       // written.
       EXPECT_EQ(st.Save(fx.Map()), 3);
       EXPECT_FALSE(std::filesystem::exists(i2p::fs::JoinDataDir("hosts-dump.txt")));  // ignored
     }},
};

// The data directory comes first because the paths below are built from it, and the options are
// set before the storage is made and initialised.
TEST_P(AddressBookStorageFiles, Case) {
  desttest::ScopedDataDir dir;
  // A copy, since the table is const and the real path is not known until the data directory
  // exists.
  auto options = GetParam().options;
  for (auto& o : options) {
    const auto p = o.find("HOSTS");
    // Replaces the 5 letters of HOSTS with the path. The search is case-sensitive, so "hostsfile"
    // in the option's own name is not touched.
    if (p != std::string::npos) o.replace(p, 5, i2p::fs::JoinDataDir("hosts-dump.txt"));
  }
  booktest::SetOptions(options);
  AddressBookFilesystemStorage storage;
  ASSERT_TRUE(storage.Init());
  // Init has to make one directory for each of the 32 alphabet characters, since any of them can
  // begin a hash.
  for (char c : std::string(i2p::data::GetBase32Alphabet(), 32))
    EXPECT_TRUE(std::filesystem::is_directory(booktest::BookPath(std::string("b") + c)));
  LogCapture log("debug");
  GetParam().run(storage, log);
}

INSTANTIATE_TEST_SUITE_P(Table, AddressBookStorageFiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

// The index text against the general Base32 codec: random hashes give the codec's text and read
// back to the same hash; a 52-character address with one byte outside the alphabet, at any
// place, is invalid; an index out of order reads as in order, the later line of a name winning.
TEST(AddressIndexText, HashesAgainstTheGeneralCodec) {
  AddressMap map;
  std::string expected;
  std::vector<i2p::data::IdentHash> hashes(200);
  for (size_t i = 0; i < hashes.size(); i++) {
    RAND_bytes(hashes[i].data(), 32);
    // The first two hashes are all zero bits and all one bits, the extremes that random bytes
    // would hardly ever give.
    if (i < 2) std::memset(hashes[i].data(), i ? 0xff : 0, 32);
    char name[32];
    // Three digits keep name order equal to number order, so expected can be built in loop order.
    // Unpadded, h10 would sort before h2.
    std::snprintf(name, sizeof(name), "h%03zu.i2p", i);
    map[name] = std::make_shared<const Address>(hashes[i]);
    // 32 bytes are 256 bits, which take 52 characters of 5 bits each.
    expected += std::string(name) + "," + i2p::data::EncodeBase32(hashes[i].data(), 32) + "\n";
  }
  int count = 0;
  EXPECT_EQ(i2p::client::FormatAddressIndex(map, count, nullptr), expected);
  EXPECT_EQ(count, 200);
  AddressMap loaded;
  EXPECT_EQ(i2p::client::ParseAddressIndex(expected, loaded), 200);
  ASSERT_EQ(loaded.size(), 200u);
  for (const auto& [name, addr] : map) {
    ASSERT_TRUE(loaded[name] && loaded[name]->IsIdentHash()) << name;
    EXPECT_EQ(loaded[name]->identHash, addr->identHash) << name;
  }

  const std::string good = hashes[5].ToBase32();
  // Eight characters carry five whole bytes, so these places are the edges of such groups: 0 and
  // 7, 8, 40 and 47, then 48 and 51, the ends of the last group, which has just 4 characters.
  for (size_t pos : {size_t(0), size_t(7), size_t(8), size_t(40), size_t(47), size_t(48), size_t(51)})
    for (char bad : {'A', '1', '8', '0', '=', '\0', char(0x80), ' '}) {
      std::string text = good;
      text[pos] = bad;
      EXPECT_EQ(i2p::client::ParseAddressIndex("x.i2p," + text + "\n", loaded), 1);
      // The first pass starts with the 200 entries loaded above, so a size of 1 shows that parsing
      // replaces the map's content instead of adding to it.
      ASSERT_EQ(loaded.size(), 1u);
      EXPECT_FALSE(loaded["x.i2p"]->IsValid()) << pos << " " << int(bad);
      // The Address constructor must reject the same text, so that both ways of reading an address
      // agree.
      EXPECT_FALSE(Address(std::string_view(text)).IsValid());
    }

  const std::string a = hashes[2].ToBase32(), b = hashes[3].ToBase32(), c = hashes[4].ToBase32();
  // Six lines with four names: m.i2p goes from a to c and z.i2p from c to b, while a.i2p arrives
  // after names that sort behind it.
  EXPECT_EQ(i2p::client::ParseAddressIndex("m.i2p," + a + "\nb.i2p," + b + "\nz.i2p," + c + "\nm.i2p," + c +
                                               "\na.i2p," + a + "\nz.i2p," + b + "\n",
                                           loaded),
            6);
  ASSERT_EQ(loaded.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want{{"a.i2p", a}, {"b.i2p", b}, {"m.i2p", c}, {"z.i2p", b}};
  size_t i = 0;
  // Walks the map in its own order, so a name out of place fails as well as a wrong address.
  for (const auto& [name, addr] : loaded) {
    EXPECT_EQ(name, want[i].first);
    EXPECT_EQ(addr->ToBase32(), want[i].second) << name;
    i++;
  }
}

}  // namespace

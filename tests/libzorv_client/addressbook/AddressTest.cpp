// Addresses and host-name resolution: ".b32.i2p" names (Base32 ident hashes and b33 keys),
// names of the book and full Base64 destinations; the edits InsertAddress and RecordMatches.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "addressbook/AddressBook.h"
#include "AddressBookTestUtil.h"
#include "data/Blinding.h"
#include "util/Base.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::Address;
using i2p::client::AddressBook;
using i2p::data::IdentHash;

// A b33 text of a signing type, built as the b33 format lays it out (flags, types, key, CRC).
std::string B33Of(uint8_t sigType, uint8_t blindedType = 11) {
  // The three header bytes and the 32 key bytes make 3 + 32 = 35. Flags stay 0, and the two types
  // are written plain here and masked below.
  uint8_t addr[35] = {0, sigType, blindedType};
  // The key is fixed, 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the same types give the same
  // text on each call; the comparison tests rely on that.
  for (int i = 0; i < 32; i++) addr[3 + i] = uint8_t(i * 7 + 1);
  // The checksum covers the key alone, because its low 24 bits are then XORed over the header, one
  // byte each for flags, signing type and blinded type. A reader can compute the same CRC from the
  // key and undo the mask.
  const uint32_t crc = crc32(0, addr + 3, 32);
  addr[0] ^= uint8_t(crc);
  addr[1] ^= uint8_t(crc >> 8);
  addr[2] ^= uint8_t(crc >> 16);
  // 35 bytes are 280 bits, exactly 56 Base32 characters, against the 52 of a 32-byte ident hash.
  return i2p::data::EncodeBase32(addr, sizeof(addr));
}

// Python's sha256(b64decode(text, altchars=b'-~')), in hex.
std::string PythonIdentHash(const std::string& b64) {
  // The hash is taken over the whole decoded destination without the library's own Base64 or
  // SHA-256 code, which makes it an independent check. The altchars replace "+" and "/".
  const std::string cmd = "/usr/bin/python3 -c \"import sys,hashlib,base64;"
                          "print(hashlib.sha256(base64.b64decode(sys.argv[1], altchars=b'-~')).hexdigest())\" " +
                          b64;
  FILE* p = popen(cmd.c_str(), "r");
  // Empty means failure. A python3 that cannot run ends the same way, as nothing reaches the pipe,
  // and the caller notices both by the length.
  if (!p) return {};
  char buf[128] = {};
  // 64 digits and a line feed fit in the 127 bytes asked for, and fread goes on until the pipe
  // ends, so output that comes in pieces is still read whole.
  const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Lower-case digits, high half of each byte first, to compare equal with Python's hexdigest: 0xa5
// becomes "a5".
std::string Hex(const IdentHash& h) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; i++) {
    s += hex[h[i] >> 4];
    s += hex[h[i] & 15];
  }
  return s;
}

class AddressBookResolution : public testing::Test {
 protected:
  // The options are set here and not in a constructor, so that a derived fixture can change the
  // enabled flag first: SetUp runs once the whole object is built, the data directory included.
  void SetUp() override { booktest::SetOptions({"--addressbook.enabled=" + std::string(enabled ? "true" : "false")}); }
  bool enabled = true;
  desttest::ScopedDataDir dir;
};

// Runs one unstarted book over a table of names. What resolves here is decoded from the name
// itself, since nothing was inserted.
TEST_F(AddressBookResolution, NamesResolveByTheirKind) {
  auto ident = booktest::NewIdentity();
  const IdentHash hash = ident->GetIdentHash();
  const std::string b32 = hash.ToBase32();
  const std::string upper = [&] {
    std::string s = b32;
    // Only the first letter is raised, which shows that a single upper-case character is enough to
    // refuse the name. The search skips leading digits, which have no case.
    auto letter = std::find_if(s.begin(), s.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
    *letter = char(*letter - 'a' + 'A');
    return s;
  }();
  auto ed = booktest::NewIdentity(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  auto red = booktest::NewIdentity(i2p::crypto::SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519);
  const std::string b33Ed = i2p::data::BlindedPublicKey(ed).ToB33();
  const std::string b33Red = i2p::data::BlindedPublicKey(red).ToB33();

  struct Row {
    std::string name;
    // Compared with the number of addressType: 0 for an ident hash, 1 for a blinded key.
    int kind;  // -1: null
    std::string text;  // ToBase32 of the result
  } rows[] = {
      {b32 + ".b32.i2p", 0, b32},
      {b32 + ".b32.i2p.extra", 0, b32},           // only the text before the first suffix counts
      {b32 + ".b32.i2p.b32.i2p", 0, b32},
      {"abc.b32.i2p", -1, ""},                     // short Base32 is no ident hash
      {b32.substr(0, 51) + ".b32.i2p", -1, ""},
      {upper + ".b32.i2p", -1, ""},                // outside a-z, 2-7
      {".b32.i2p", -1, ""},
      {b33Ed + ".b32.i2p", 1, b33Ed},              // signing type 7
      {b33Red + ".b32.i2p", 1, b33Red},            // signing type 11
      {B33Of(3) + ".b32.i2p", -1, ""},             // type 3 cannot be blinded
      {ident->ToBase64(), 0, b32},                 // a full destination resolves by itself
      {ident->ToBase64().substr(0, 100), -1, ""},
      {"nothing at all", -1, ""},
      {"", -1, ""},
  };
  AddressBook book;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = book.GetAddress(r.name);
    if (r.kind < 0) {
      EXPECT_FALSE(a);
      continue;
    }
    // An assertion and not an expectation, because the next lines dereference the result.
    ASSERT_TRUE(a);
    EXPECT_EQ(int(a->addressType), r.kind);
    EXPECT_EQ(a->ToBase32(), r.text);
  }
  // the b33 keys keep their types
  EXPECT_EQ(book.GetAddress(b33Ed + ".b32.i2p")->blindedPublicKey->GetSigType(), 7);
  EXPECT_EQ(book.GetAddress(b33Red + ".b32.i2p")->blindedPublicKey->GetSigType(), 11);
  EXPECT_TRUE(Address(B33Of(7)).IsValid());  // the fixture builder agrees with the parser
  // a full destination does not enter the book
  EXPECT_FALSE(book.FindAddress(ident->ToBase64()));
}

TEST_F(AddressBookResolution, Base64DestinationHashMatchesPython) {
  // Two signing types, because their destinations carry different certificates and the hash has to
  // cover those too.
  for (auto sig : {i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1}) {
    auto ident = booktest::NewIdentity(sig);
    const std::string text = ident->ToBase64();
    AddressBook book;
    auto a = book.GetAddress(text);
    ASSERT_TRUE(a);
    const std::string oracle = PythonIdentHash(text);
    // 32 bytes give 64 hex digits. Checked before the comparison, so that a python3 that did not
    // run is not reported as a wrong hash.
    ASSERT_EQ(oracle.size(), 64u) << "python3 oracle failed";
    EXPECT_EQ(Hex(a->identHash), oracle);
  }
}

TEST_F(AddressBookResolution, AddressesCompareByKindAndValue) {
  auto ident = booktest::NewIdentity();
  // One address comes from the hash and one from its Base32 text. The text is a temporary that
  // ends with this declaration, so the view is good only while the constructor runs.
  const Address a(ident->GetIdentHash()), b(std::string_view(ident->GetIdentHash().ToBase32()));
  const Address invalid1(std::string_view("abc")), invalid2(std::string_view("abc"));
  const Address blinded(std::string_view(B33Of(7))), blinded2(std::string_view(B33Of(7)));
  // Same key and signing type as the other two, with blinded type 7 in place of 11.
  const Address otherBlinded(std::string_view(B33Of(7, 7)));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(invalid1 == invalid2);  // two invalid addresses are never equal
  EXPECT_FALSE(a == blinded);
  EXPECT_TRUE(blinded == blinded2);
  EXPECT_FALSE(blinded == otherBlinded);  // another blinded type
  EXPECT_EQ(invalid1.ToBase32(), "");
}

TEST_F(AddressBookResolution, InsertAddressChecksNamesAndAddresses) {
  AddressBook book;
  auto ident = booktest::NewIdentity();
  const std::string b32 = ident->GetIdentHash().ToBase32() + ".b32.i2p";
  // Capturing starts before the first insert, as the counts below expect one line for each
  // accepted or refused entry.
  LogCapture log("info");
  book.InsertAddress("site.i2p", b32);
  book.InsertAddress("full.i2p", ident->ToBase64());
  book.InsertAddress("bad.i2p", "abc.b32.i2p");          // stored invalid
  book.InsertAddress("broken.i2p", "not base64 at all");  // refused
  // A comma would split a line of the saved index and "=" a line of a hosts file. The control
  // byte's literal is in two pieces because "b" is a hex digit and would otherwise join the
  // escape.
  struct {
    std::string name;
  } refused[] = {{"a,b.i2p"}, {"a b.i2p"}, {std::string("a\x01" "b.i2p")}, {"a=b.i2p"}, {"Upper.i2p"},
                 {std::string(300, 'a') + ".i2p"}, {"a..i2p"}, {".a.i2p"}, {""}};
  for (const auto& r : refused) book.InsertAddress(r.name, b32);
  const auto lines = log.StopAndRead();

  ASSERT_TRUE(book.FindAddress("site.i2p"));
  EXPECT_EQ(book.GetAddress("site.i2p")->identHash, ident->GetIdentHash());
  EXPECT_EQ(book.GetAddress("full.i2p")->identHash, ident->GetIdentHash());
  ASSERT_TRUE(book.FindAddress("bad.i2p"));
  // The entry exists but is invalid, so FindAddress returns it while GetAddress gives null.
  // Callers of FindAddress have to check IsValid.
  EXPECT_FALSE(book.FindAddress("bad.i2p")->IsValid());
  EXPECT_FALSE(book.GetAddress("bad.i2p"));  // null, and no lookup for a name in the book
  EXPECT_FALSE(book.FindAddress("broken.i2p"));
  for (const auto& r : refused) EXPECT_FALSE(book.FindAddress(r.name)) << r.name;
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Added site.i2p -> " + b32), 1u);
  // Inserted as Base64 but logged in the Base32 form, so both names show the same address.
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Added full.i2p -> " + b32), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Malformed address not base64 at all"), 1u);
  // One line for each of the nine refused names. The entry "broken.i2p" is not among them, as its
  // name is fine and only its address is malformed.
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Malformed domain: "), std::size(refused));
  EXPECT_EQ(LogCapture::Count(lines, "Can't find domain for bad.i2p"), 0u);
}

TEST_F(AddressBookResolution, RecordMatchesOnlyTheStoredIdentHash) {
  AddressBook book;
  auto ident = booktest::NewIdentity(), other = booktest::NewIdentity();
  const std::string b32 = ident->GetIdentHash().ToBase32() + ".b32.i2p";
  book.InsertAddress("site.i2p", b32);
  book.InsertAddress("blind.i2p", B33Of(7) + ".b32.i2p");
  EXPECT_TRUE(book.RecordMatches("site.i2p", b32));
  // The stored form does not matter: the full destination matches a record made from Base32
  // because both lead to the same ident hash.
  EXPECT_TRUE(book.RecordMatches("site.i2p", ident->ToBase64()));
  EXPECT_FALSE(book.RecordMatches("site.i2p", other->ToBase64()));
  EXPECT_FALSE(book.RecordMatches("site.i2p", other->GetIdentHash().ToBase32() + ".b32.i2p"));
  // Text that decodes to no address gives false, as does a name the book lacks.
  EXPECT_FALSE(book.RecordMatches("site.i2p", "!!.b32.i2p"));
  EXPECT_FALSE(book.RecordMatches("site.i2p", "garbage"));
  EXPECT_FALSE(book.RecordMatches("blind.i2p", B33Of(7) + ".b32.i2p"));  // a blinded key never matches
  EXPECT_FALSE(book.RecordMatches("missing.i2p", b32));
}

class DisabledBookResolution : public AddressBookResolution {
 protected:
  // Set in the constructor, thus before the base's SetUp turns the flag into the option.
  DisabledBookResolution() { enabled = false; }
};

TEST_F(DisabledBookResolution, OnlyB32AndBase64NamesResolve) {
  AddressBook book;
  book.Start();
  EXPECT_FALSE(book.IsEnabled());
  auto ident = booktest::NewIdentity();
  // The insert is attempted with the book disabled, and the name must still not resolve below.
  book.InsertAddress("site.i2p", ident->GetIdentHash().ToBase32() + ".b32.i2p");
  // Debug level, so that even the least important "Addressbook: " line from the lookups or from
  // Stop would be counted.
  LogCapture log("debug");
  EXPECT_FALSE(book.GetAddress("site.i2p"));
  EXPECT_TRUE(book.GetAddress(ident->GetIdentHash().ToBase32() + ".b32.i2p"));
  EXPECT_TRUE(book.GetAddress(ident->ToBase64()));
  EXPECT_FALSE(book.GetFullAddress(ident->ToBase64()));  // no storage
  book.Stop();
  EXPECT_EQ(log.Count("Addressbook: "), 0);  // no lookup, nothing saved
  // Checked after Stop, when a save on shutdown would already have left its index file.
  EXPECT_FALSE(std::filesystem::exists(booktest::BookPath("addresses.csv")));
}

}  // namespace

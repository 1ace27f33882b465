// Blinded keys: b33 text, daily blinded keys and store hashes, private-key blinding, b32.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/Base.h"
#include "data/Blinding.h"
#include "crypto/CryptoTestUtil.h"
#include "data/Identity.h"
#include "netdb/KadDHT.h"
#include "util/Timestamp.h"

using namespace i2p::data;
using namespace i2p::crypto;
using zorv_test::CaptureLog;

namespace {

// Microseconds. FakeWall is a plain function with no object behind it, so the time lives at
// namespace scope, and only one FakeClock should be alive at a time.
uint64_t g_FakeNowUs = 0;
uint64_t FakeWall() { return g_FakeNowUs; }

// Replaces the wall clock for as long as the object lives. Callers give milliseconds, which are
// stored as microseconds, and the time is set before the source is installed so that no reader
// gets a stale value.
struct FakeClock {
  explicit FakeClock(uint64_t ms) {
    Set(ms);
    i2p::util::SetWallClockSource(FakeWall);
  }
  // Runs even when an ASSERT leaves the test early, so the fake source is not left installed for
  // the tests that follow.
  ~FakeClock() { i2p::util::SetWallClockSource(nullptr); }
  void Set(uint64_t ms) { g_FakeNowUs = ms * 1000; }
};

constexpr uint64_t k20251215 = 1765756800;  // 2025-12-15 00:00:00 UTC, seconds

// Takes the checksum off a b33 address. The CRC-32 of everything after the third byte is XORed
// into the first three, low byte first, and the same XOR removes it: a CRC of 0x12345678 masks
// them with 0x78, 0x56 and 0x34. Input of three bytes or fewer has nothing to checksum and is
// returned as decoded.
std::vector<uint8_t> DecodeB33(const std::string& text) {
  std::vector<uint8_t> buf(40);
  buf.resize(DecodeBase32(text.data(), text.size(), buf.data(), buf.size()));
  if (buf.size() > 3) {
    const uint32_t crc = crc32(0, buf.data() + 3, uInt(buf.size() - 3));
    buf[0] ^= uint8_t(crc);
    buf[1] ^= uint8_t(crc >> 8);
    buf[2] ^= uint8_t(crc >> 16);
  }
  return buf;
}

// Hashes the parts back to back with nothing between them, so the result equals the digest of the
// joined bytes. It calls OpenSSL directly to stay independent of the code under test.
std::vector<uint8_t> Sha256Of(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Leaves out the terminating zero, which is not part of the hashed labels.
std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

}  // namespace

TEST(Blinding, B33RoundTrip) {
  for (SigningKeyType type : {SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519})
    for (bool clientAuth : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (clientAuth ? " auth" : ""));
      auto keys = PrivateKeys::CreateRandomKeys(type, 4, true);
      BlindedPublicKey key(keys.GetPublic(), clientAuth);
      EXPECT_TRUE(key.IsValid());
      EXPECT_EQ(0, std::memcmp(key.GetPublicKey(), keys.GetPublic()->GetSigningPublicKeyBuffer(), 32));
      const std::string b33 = key.ToB33();
      // One flags byte, two type bytes and a 32-byte key make 35 bytes, or 280 bits, which fill
      // exactly 56 characters of 5 bits.
      ASSERT_EQ(b33.size(), 56u);
      auto decoded = DecodeB33(b33);
      ASSERT_EQ(decoded.size(), 35u);
      // Client authentication is flag bit 2. Bit 0 stays clear because both type numbers fit into
      // one byte.
      EXPECT_EQ(decoded[0], clientAuth ? 0x04 : 0x00);
      EXPECT_EQ(decoded[1], type);
      EXPECT_EQ(decoded[2], 11);
      BlindedPublicKey reread(b33);
      EXPECT_EQ(reread.GetSigType(), type);
      EXPECT_EQ(reread.GetBlindedSigType(), 11);
      EXPECT_EQ(reread.IsClientAuth(), clientAuth);
      EXPECT_EQ(0, std::memcmp(reread.GetPublicKey(), key.GetPublicKey(), 32));
      // Encoding the reread key again shows that reading lost neither the flags nor the types.
      EXPECT_EQ(reread.ToB33(), b33);
    }
}

// The types are big-endian, (0, 7) and (0, 11), and the key starts at byte 5: 1 + 2 + 2 + 32 = 37.
TEST(Blinding, TwoByteTypesAreRead) {
  // flags bit 0: both types take 2 bytes; 37 bytes then
  uint8_t addr[37] = {0x01, 0, 7, 0, 11};
  // Counting values make a wrong offset visible: a key read from byte 3 would end in 29, not 31.
  for (int i = 0; i < 32; i++) addr[5 + i] = uint8_t(i);
  // The checksum starts at byte 3 even in this longer form, so it covers the blinded type while
  // the signature type is among the masked bytes.
  const uint32_t crc = crc32(0, addr + 3, 34);
  addr[0] ^= uint8_t(crc);
  addr[1] ^= uint8_t(crc >> 8);
  addr[2] ^= uint8_t(crc >> 16);
  BlindedPublicKey key(EncodeBase32(addr, sizeof(addr)));
  EXPECT_EQ(key.GetSigType(), 7);
  EXPECT_EQ(key.GetBlindedSigType(), 11);
  EXPECT_EQ(key.GetPublicKey()[31], 31);
}

TEST(Blinding, FlippedCharacterIsCaught) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  BlindedPublicKey key(keys.GetPublic());
  const std::string b33 = key.ToB33();
  const std::string alphabet = GetBase32Alphabet();
  // The first five characters hold 25 bits, the three masked bytes and one bit more. From position
  // 5 on, a changed character alters checksummed bytes only.
  for (size_t pos = 5; pos < b33.size(); pos++) {
    std::string flipped = b33;
    // Takes the next letter of the alphabet and wraps from the last to the first, so the character
    // always changes.
    flipped[pos] = alphabet[(alphabet.find(flipped[pos]) + 1) % 32];
    std::unique_ptr<BlindedPublicKey> reread;
    std::string log = CaptureLog([&] { reread = std::make_unique<BlindedPublicKey>(flipped); });
    // The checksum has no field of its own; it is folded into the flags and types. Damage
    // therefore shows either as an unknown type in the log or as different content, and either one
    // counts as caught.
    const bool refused = log.find("Blinding: Unknown signature type ") != std::string::npos;
    const bool differs = reread->GetSigType() != 7 || reread->GetBlindedSigType() != 11 ||
                         std::memcmp(reread->GetPublicKey(), key.GetPublicKey(), 32) != 0;
    EXPECT_TRUE(refused || differs) << "position " << pos;
  }
}

TEST(Blinding, MalformedAndUnsupported) {
  std::string log = CaptureLog([&] {
    // Four characters carry 20 bits, not even the three header bytes.
    BlindedPublicKey shortText("aaaa");
    EXPECT_FALSE(shortText.IsValid());
  });
  EXPECT_NE(log.find("Blinding: Malformed b33 aaaa"), std::string::npos) << log;

  // P-256 is a working signing type for an identity, but it has no blinding, so the key object is
  // built and must report itself invalid.
  auto ecdsa = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256, 4, true);
  std::unique_ptr<BlindedPublicKey> key;
  log = CaptureLog([&] { key = std::make_unique<BlindedPublicKey>(ecdsa.GetPublic()); });
  EXPECT_NE(log.find("Blinding: Unsupported signature type 1"), std::string::npos) << log;
  EXPECT_FALSE(key->IsValid());
  uint8_t out[32];
  IdentHash hash;
  log = CaptureLog([&] {
    // The failures come back as values: length 0 from GetBlindedKey and a zero hash from
    // GetStoreHash. Callers have to check for them before using the output.
    EXPECT_EQ(key->GetBlindedKey("20251214", out), 0u);
    hash = key->GetStoreHash("20251214");
  });
  EXPECT_NE(log.find("Blinding: Can't blind signature type 1"), std::string::npos) << log;
  EXPECT_NE(log.find("Blinding: Blinded key type 11 is not supported"), std::string::npos) << log;
  EXPECT_TRUE(hash.IsZero());

  // a known type with too few bytes for its key
  uint8_t addr[34] = {0, 7, 11};
  // The flags and types are valid here, but only 34 - 3 = 31 key bytes follow, one less than type
  // 7 needs, so the length check is what refuses the address.
  const uint32_t crc = crc32(0, addr + 3, 31);
  addr[0] ^= uint8_t(crc);
  addr[1] ^= uint8_t(crc >> 8);
  addr[2] ^= uint8_t(crc >> 16);
  log = CaptureLog([&] { BlindedPublicKey k(EncodeBase32(addr, sizeof(addr))); });
  EXPECT_NE(log.find("Blinding: Public key in b33 address is too short for signature type 7"), std::string::npos)
      << log;
}

// Without a date, GetStoreHash takes the UTC day from the wall clock. The hash must stay the same
// for the whole day and change with its first millisecond; the calls with a date supply the
// reference values.
TEST(Blinding, StoreHashChangesAtMidnightUTC) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  BlindedPublicKey key(keys.GetPublic());
  FakeClock clock(k20251215 * 1000 - 1);  // 23:59:59.999 on 14 December
  const IdentHash before = key.GetStoreHash();
  clock.Set(k20251215 * 1000);
  const IdentHash after = key.GetStoreHash();
  EXPECT_NE(before, after);
  EXPECT_EQ(before, key.GetStoreHash("20251214"));
  EXPECT_EQ(after, key.GetStoreHash("20251215"));
  // A day has 86400000 milliseconds, so this is its last one.
  clock.Set(k20251215 * 1000 + 86399999);  // still the 15th
  EXPECT_EQ(after, key.GetStoreHash());

  // the store hash is SHA-256 of the blinded type and the blinded key
  uint8_t blinded[32];
  ASSERT_EQ(key.GetBlindedKey("20251215", blinded), 32u);
  // The type goes into the hash as two bytes, high byte first, although the b33 text stores it in
  // one.
  auto expected = Sha256Of({{0, 11}, std::vector<uint8_t>(blinded, blinded + 32)});
  EXPECT_EQ(0, std::memcmp(after.data(), expected.data(), 32));
}

TEST(Blinding, PrivateKeyBlindingMatchesPublicBlinding) {
  for (SigningKeyType type : {SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519}) {
    SCOPED_TRACE(type);
    auto keys = PrivateKeys::CreateRandomKeys(type, 4, true);
    BlindedPublicKey key(keys.GetPublic());
    uint8_t bpriv[32], bpub[32], blinded[32], other[32];
    // This side starts from the private key and GetBlindedKey from the public key alone. They must
    // meet in the same blinded key, or a client that knows just the address would look for a key
    // the owner never used.
    ASSERT_EQ(key.BlindPrivateKey(keys.GetSigningPrivateKey(), "20251214", bpriv, bpub), 32u);
    ASSERT_EQ(key.GetBlindedKey("20251214", blinded), 32u);
    EXPECT_EQ(0, std::memcmp(bpub, blinded, 32));
    ASSERT_EQ(key.GetBlindedKey("20251215", other), 32u);
    // Without this check a GetBlindedKey that ignored its date would pass.
    EXPECT_NE(0, std::memcmp(other, blinded, 32));
    // the blinded private key signs for the blinded public key
    const uint8_t msg[] = "blinded";
    uint8_t sig[64];
    // The signer takes the blinded scalar itself, not a seed. RedDSA signatures satisfy the same
    // equation as Ed25519 ones, so the plain EdDSA verifier can check them.
    RedDSA25519Signer(bpriv).Sign(msg, sizeof(msg), sig);
    EDDSA25519Verifier v;
    v.SetPublicKey(blinded);
    EXPECT_TRUE(v.Verify(msg, sizeof(msg), sig));
  }
}

TEST(Blinding, CredentialAndSubcredential) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  BlindedPublicKey key(keys.GetPublic());
  std::vector<uint8_t> a(key.GetPublicKey(), key.GetPublicKey() + 32);
  uint8_t credential[32], subcredential[32];
  key.GetCredential(credential);
  // The order is label, unblinded key, then both types as two big-endian bytes each: 7 becomes (0,
  // 7) and 11 becomes (0, 11).
  auto expected = Sha256Of({Text("credential"), a, {0, 7, 0, 11}});
  EXPECT_EQ(0, std::memcmp(credential, expected.data(), 32));
  // The blinded key is only hashed here, so it need not be a real curve point.
  const uint8_t blinded[32] = {9, 8, 7};
  key.GetSubcredential(blinded, 32, subcredential);
  // The credential is part of the hashed input, so it has to be computed first.
  auto expectedSub = Sha256Of({Text("subcredential"), expected, std::vector<uint8_t>(blinded, blinded + 32)});
  EXPECT_EQ(0, std::memcmp(subcredential, expectedSub.data(), 32));
}

TEST(Blinding, B32Address) {
  IdentHash zero;
  // 256 bits at 5 per character need 52 characters, the last one partly padding, and the value 0
  // is written as 'a'.
  EXPECT_EQ(MakeB32Address(zero), std::string(52, 'a') + ".b32.i2p");
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  const auto& h = keys.GetPublic()->GetIdentHash();
  const std::string b32 = MakeB32Address(h);
  // 52 characters of hash and 8 of ".b32.i2p"; the suffix has to be cut off before decoding.
  ASSERT_EQ(b32.size(), 60u);
  IdentHash back;
  EXPECT_EQ(back.FromBase32(b32.substr(0, 52)), 32u);
  EXPECT_EQ(back, h);
}

// ---------------------------------------------------------------------------------------
// Against the independent computation: fixed keys and dates, values worked out by the ratchet
// and blinding oracle (Python, sharing no code with ours) and kept as fixtures beside it.

namespace {

// A missing file reads as empty text, which the JSON parser rejects with an exception, so the test
// fails instead of comparing nothing.
boost::json::object ReadFixture(const std::string& name) {
  std::ifstream f(std::string(ZORV_SOURCE_DIR) + "/tests/libzorv/garlic/ratchet_oracle/fixtures/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return boost::json::parse(ss.str()).as_object();
}

// A field that is absent or not a string gives an empty string. That lets the caller treat
// private_key as optional.
std::string Str(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string Hex(const uint8_t* p, size_t len) { return zorv_test::ToHex(p, len); }

// Seconds at 00:00 UTC of a "YYYYMMDD" date.
uint64_t DateSeconds(const std::string& d) {
  // tm counts years from 1900 and months from 0, so "20251215" becomes 125, 11 and 15. timegm
  // reads the fields as UTC; mktime would apply the local time zone and could land on another day.
  std::tm tm{};
  tm.tm_year = std::stoi(d.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(d.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(d.substr(6, 2));
  return uint64_t(timegm(&tm));
}

}  // namespace

TEST(Blinding, AgreesWithTheIndependentComputation) {
  for (const char* name : {"blind-no-secret", "blind-with-secret"}) {
    SCOPED_TRACE(name);
    const auto in = ReadFixture(std::string(name) + ".input.json");
    const auto out = ReadFixture(std::string(name) + ".output.json");
    // The identity below is built with this fixed type, so a fixture for another type has to stop
    // here.
    ASSERT_EQ(in.at("sig_type").as_int64(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
    const std::string date = Str(out, "date");
    const auto pub = zorv_test::FromHex(Str(out, "public_key"));
    ASSERT_EQ(pub.size(), 32u);
    uint8_t encryptionKey[256] = {};
    auto identity = std::make_shared<IdentityEx>(encryptionKey, pub.data(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4);
    const bool clientAuth = out.at("client_auth").as_bool();
    BlindedPublicKey key(identity, clientAuth);

    EXPECT_EQ(key.ToB33(), Str(out, "b33"));
    // Reads the fixture's text and not our own output, so an encoder and decoder that share an
    // error would still be caught.
    BlindedPublicKey reread(Str(out, "b33"));
    ASSERT_TRUE(reread.IsValid());
    EXPECT_EQ(Hex(reread.GetPublicKey(), 32), Str(out, "public_key"));
    EXPECT_EQ(reread.IsClientAuth(), clientAuth);
    EXPECT_EQ(reread.GetBlindedSigType(), SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519);

    // The blinded key of the day (A + alpha B) and what hangs on it.
    uint8_t blinded[32];
    ASSERT_EQ(key.GetBlindedKey(date.c_str(), blinded), 32u);
    EXPECT_EQ(Hex(blinded, 32), Str(out, "blinded_public_key"));
    uint8_t credential[32], subcredential[32];
    key.GetCredential(credential);
    EXPECT_EQ(Hex(credential, 32), Str(out, "credential"));
    key.GetSubcredential(blinded, 32, subcredential);
    EXPECT_EQ(Hex(subcredential, 32), Str(out, "subcredential"));
    const IdentHash store = key.GetStoreHash(date.c_str());
    EXPECT_EQ(Hex(store.data(), 32), Str(out, "store_hash"));
    // The lookup goes to the floodfills closest to the day's routing key of that hash.
    EXPECT_EQ(Hex(CreateRoutingKeyAt(store, DateSeconds(date)).data(), 32), Str(out, "routing_key"));
    // The store hash stays that of the first date and only the routing day moves on, so one hash
    // gets a new place in the network at midnight.
    EXPECT_EQ(Hex(CreateRoutingKeyAt(store, DateSeconds(Str(out, "next_date"))).data(), 32),
              Str(out, "routing_key_next_day"));

    // The private side: a' = a + alpha (mod l) from the seed, and its public key.
    const std::string seed = Str(in, "private_key");
    // Only a fixture with a seed in its input can test this side; everything above needs public
    // data alone. The resulting public key is held to the same fixture value as the one blinded
    // from the public side.
    if (!seed.empty()) {
      const auto priv = zorv_test::FromHex(seed);
      uint8_t blindedPriv[32], blindedPub[32];
      ASSERT_EQ(key.BlindPrivateKey(priv.data(), date.c_str(), blindedPriv, blindedPub), 32u);
      EXPECT_EQ(Hex(blindedPriv, 32), Str(out, "blinded_private_key"));
      EXPECT_EQ(Hex(blindedPub, 32), Str(out, "blinded_public_key"));
    }
  }
}

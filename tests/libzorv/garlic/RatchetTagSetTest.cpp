// Ratchet tag sets: the two HKDF chains, their limits, the kept keys of skipped indexes, and
// the one-tag set of a reply key we chose.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <set>
#include <vector>

#include "crypto/Crypto.h"
#include "garlic/GarlicTestUtil.h"
#include "util/LogCapture.h"
#include "garlic/RatchetTagSet.h"

using i2p::garlic::RatchetTagSet;
using i2p::garlic::ReceiveRatchetTagSet;
using i2p::garlic::SymmetricKeyTagSet;

namespace {

// Two random 32-byte secrets drawn per object, so no test leans on fixed values. Sets started from
// one Inputs must agree tag for tag and key for key, which lets a test run a twin or the reference
// chains beside the set it checks.
struct Inputs {
  uint8_t root[32], k[32];
  Inputs() {
    RAND_bytes(root, 32);
    RAND_bytes(k, 32);
  }
};

// Derives the chains first and then starts the tags. The second step is a call of its own, and a
// later test repeats it alone to restart only the tag chain.
void Start(RatchetTagSet& ts, const Inputs& in) {
  ts.InitFromAgreement(in.root, in.k);
  ts.StartTags();
}

// The chains written out from their definition with the one-shot HKDF, for comparison.
struct ReferenceChains {
  // In both 64-byte chain buffers the first half is the chaining key for the next step and the
  // second half is the output of the last one. tagConstant is mixed into each tag step and stays
  // the same for the whole set.
  uint8_t tagChain[64], tagConstant[32], keyChain[64], nextRoot[32];
  // One HKDF over root and k gives the next root key and a secret; a second splits that secret
  // into a tag seed and a key seed; a third turns the tag seed into the first tag chaining key and
  // the constant. The second half of keyChain stays unset until NextKey runs.
  explicit ReferenceChains(const Inputs& in) {
    uint8_t keydata[64];
    i2p::crypto::HKDF(in.root, in.k, 32, "KDFDHRatchetStep", keydata, 64);
    std::memcpy(nextRoot, keydata, 32);
    i2p::crypto::HKDF(keydata + 32, nullptr, 0, "TagAndKeyGenKeys", tagChain, 64);
    // The key seed has to be saved here, because the HKDF that initialises the tags writes over
    // all of tagChain.
    uint8_t symmKeyCK[32];
    std::memcpy(symmKeyCK, tagChain + 32, 32);
    uint8_t ck[32];
    std::memcpy(ck, tagChain, 32);
    i2p::crypto::HKDF(ck, nullptr, 0, "STInitialization", tagChain, 64);
    std::memcpy(tagConstant, tagChain + 32, 32);
    std::memcpy(keyChain, symmKeyCK, 32);
    first = true;
  }
  // Moves the tag chain one step and reads the tag from bytes 32 to 39, lowest byte first: bytes
  // 01 02 03 04 05 06 07 08 give 0x0807060504030201. The chaining key is copied out first since
  // the output goes into the same buffer.
  uint64_t NextTag() {
    uint8_t ck[32];
    std::memcpy(ck, tagChain, 32);
    i2p::crypto::HKDF(ck, tagConstant, 32, "SessionTagKeyGen", tagChain, 64);
    uint64_t t = 0;
    for (int i = 7; i >= 0; i--) t = (t << 8) | tagChain[32 + i];
    return t;
  }
  // Moves the key chain one step, with no constant mixed in. It can only go forward, so the first
  // call gives the key of index 0 and a caller must draw keys in index order.
  void NextKey(uint8_t* key) {
    uint8_t ck[32];
    std::memcpy(ck, keyChain, 32);
    i2p::crypto::HKDF(ck, nullptr, 0, "SymmetricRatchet", keyChain, 64);
    std::memcpy(key, keyChain + 32, 32);
  }
  bool first;
};

}  // namespace

TEST(RatchetTagSet, SameInputsSameSequencesAndTheDefinitionHolds) {
  Inputs in;
  RatchetTagSet a, b;
  Start(a, in);
  Start(b, in);
  ReferenceChains ref(in);
  EXPECT_EQ(0, std::memcmp(a.GetNextRootKey(), ref.nextRoot, 32));
  i2p::crypto::HKDFContext hkdf;
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(a.GetNextIndex(), i);
    // One set is given a shared HKDF context and the other none; both ways of calling must produce
    // the same tag as the reference.
    const uint64_t ta = a.NextTag(&hkdf), tb = b.NextTag(), tr = ref.NextTag();
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(ta, tr);
    uint8_t ka[32], kb[32], kr[32];
    ASSERT_TRUE(a.KeyForIndex(i, ka));
    ASSERT_TRUE(b.KeyForIndex(i, kb));
    ref.NextKey(kr);
    EXPECT_EQ(0, std::memcmp(ka, kb, 32));
    EXPECT_EQ(0, std::memcmp(ka, kr, 32)) << i;
  }
}

TEST(RatchetTagSet, DifferentAgreedKeyDifferentSequences) {
  Inputs in1, in2;
  // With the root made equal, the agreed key is the only difference between the two sets.
  std::memcpy(in2.root, in1.root, 32);
  RatchetTagSet a, b;
  Start(a, in1);
  Start(b, in2);
  std::set<uint64_t> tags;
  for (int i = 0; i < 20; i++) {
    tags.insert(a.NextTag());
    tags.insert(b.NextTag());
  }
  // Twenty tags from each set; the std::set drops duplicates, so 40 means no tag was repeated
  // within a set or shared between them.
  EXPECT_EQ(tags.size(), 40u);
  uint8_t ka[32], kb[32];
  a.KeyForIndex(0, ka);
  b.KeyForIndex(0, kb);
  EXPECT_NE(0, std::memcmp(ka, kb, 32));
  EXPECT_NE(0, std::memcmp(a.GetNextRootKey(), b.GetNextRootKey(), 32));
}

TEST(RatchetTagSet, ExhaustedAfter65534Tags) {
  Inputs in;
  RatchetTagSet ts;
  Start(ts, in);
  i2p::crypto::HKDFContext hkdf;
  for (int i = 0; i < i2p::garlic::ECIESX25519_MAX_NUM_GENERATED_TAGS; i++) ASSERT_NE(ts.NextTag(&hkdf), 0u) << i;
  LogCapture log;
  // Zero is the answer of a set that has no tags left. The capture starts after the loop, so the
  // one log line counted comes from this call.
  EXPECT_EQ(ts.NextTag(&hkdf), 0u);
  EXPECT_EQ(log.Count("Garlic: Tagset 0 is empty"), 1);
}

TEST(RatchetTagSet, TagAndKeyTogetherFollowBothChains) {
  // The sending form against the chains' definition: from the start, and after the key chain
  // ran ahead of the tags (then each tag takes its kept key), until the set is exhausted.
  Inputs in;
  RatchetTagSet ts;
  Start(ts, in);
  ReferenceChains ref(in);
  std::vector<std::array<uint8_t, 32>> keys(40);
  // The key chain doesn't depend on the tag chain, so the reference can draw all forty keys now
  // and its tags later, one by one.
  for (auto& k : keys) ref.NextKey(k.data());
  uint8_t key[32];
  for (int i = 0; i < 20; i++) {
    const uint64_t tag = ts.NextTagAndKey(key);
    EXPECT_EQ(tag, ref.NextTag()) << i;
    EXPECT_EQ(0, std::memcmp(key, keys[i].data(), 32)) << i;
  }
  ASSERT_TRUE(ts.KeyForIndex(30, key));  // keys 20..29 kept, the chain at 31
  for (int i = 20; i < 40; i++) {
    if (i == 30) {
      // The refused call still uses up its index: the set goes on with tag 31, so the reference
      // has to drop tag 30 to stay level. Here zero means a missing key, not an exhausted set.
      ref.NextTag();
      EXPECT_EQ(ts.NextTagAndKey(key), 0u);  // key 30 was handed out already
      continue;
    }
    EXPECT_EQ(ts.NextTagAndKey(key), ref.NextTag()) << i;
    EXPECT_EQ(0, std::memcmp(key, keys[i].data(), 32)) << i;
  }
  // Tags 20 to 29 each took their kept key, and from 31 on the keys came straight from the chain,
  // so nothing is left over.
  EXPECT_EQ(ts.GetNumSkippedKeys(), 0u);

  RatchetTagSet full;
  Start(full, in);
  for (int i = 0; i < i2p::garlic::ECIESX25519_MAX_NUM_GENERATED_TAGS; i++) ASSERT_NE(full.NextTagAndKey(key), 0u);
  LogCapture log;
  EXPECT_EQ(full.NextTagAndKey(key), 0u);
  EXPECT_EQ(log.Count("Garlic: Tagset 0 is empty"), 1);
}

TEST(RatchetTagSet, ReceivingKeyWithTagStepAhead) {
  // Keys taken with the tag step hashed alongside, tags generated at other rates in between,
  // keys out of order, and a restart of the tag chain that must not use a stale step.
  Inputs in;
  RatchetTagSet ts;
  Start(ts, in);
  ReferenceChains ref(in);
  std::vector<std::array<uint8_t, 32>> keys(20);
  for (auto& k : keys) ref.NextKey(k.data());
  std::vector<uint64_t> tags;
  for (int i = 0; i < 40; i++) tags.push_back(ref.NextTag());
  size_t nextTag = 0;
  uint8_t key[32];
  // Tag generation per key: one, none, three, one...
  const int tagsAfter[] = {1, 0, 3, 1, 1, 0, 0, 2};
  // The counts cover a step computed ahead and used at once, one left waiting while the next key
  // is taken, and several tags drawn after one key. They add up to 8 tags, fewer than the
  // reference list holds.
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(ts.KeyForIndexWithTagStep(i, key));
    EXPECT_EQ(0, std::memcmp(key, keys[i].data(), 32)) << i;
    for (int t = 0; t < tagsAfter[i]; t++) EXPECT_EQ(ts.NextTag(), tags[nextTag++]) << i << " " << t;
  }
  // Skipping ahead and back: the kept keys, then the chain again.
  for (int i : {10, 8, 9, 11}) {
    // Asking for 10 first makes the set keep keys 8 and 9, which the next two rounds take; 11 then
    // comes from the chain. One tag per round must still follow in order, whichever way the key
    // was found.
    ASSERT_TRUE(ts.KeyForIndexWithTagStep(i, key));
    EXPECT_EQ(0, std::memcmp(key, keys[i].data(), 32)) << i;
    EXPECT_EQ(ts.NextTag(), tags[nextTag++]) << i;
  }
  // Key 9 was handed out in the loop above, and a key is given only once.
  EXPECT_FALSE(ts.KeyForIndexWithTagStep(9, key));
  // A tag chain started again forgets a step computed ahead: it goes on like a twin that
  // never computed one.
  RatchetTagSet twin;
  Start(twin, in);
  // Brings the twin's tag chain to the same place, 8 + 4 = 12 tags in, since a restart goes on
  // from where the chain stands.
  for (size_t t = 0; t < nextTag; t++) twin.NextTag();
  ASSERT_TRUE(ts.KeyForIndexWithTagStep(12, key));
  ASSERT_TRUE(twin.KeyForIndex(12, key));
  // If the step computed with key 12 survived this call, the first tag below would come from the
  // old chain and differ from the twin's.
  ts.StartTags();
  twin.StartTags();
  for (int t = 0; t < 3; t++) EXPECT_EQ(ts.NextTag(), twin.NextTag()) << t;
}

TEST(RatchetTagSet, KeysOutOfOrderHandedOutOnce) {
  Inputs in;
  RatchetTagSet ts, ordered;
  Start(ts, in);
  Start(ordered, in);
  uint8_t want[3][32];
  // The expected keys come from a second set read in order, where no key is ever skipped.
  for (int i = 0; i < 3; i++) ordered.KeyForIndex(i, want[i]);
  uint8_t key[32];
  // Index 2 comes first, so keys 0 and 1 are kept on the way and then taken out, which leaves the
  // count of skipped keys at zero.
  for (int i : {2, 0, 1}) {
    ASSERT_TRUE(ts.KeyForIndex(i, key));
    EXPECT_EQ(0, std::memcmp(key, want[i], 32)) << i;
  }
  EXPECT_EQ(ts.GetNumSkippedKeys(), 0u);
  LogCapture log;
  EXPECT_FALSE(ts.KeyForIndex(1, key));
  EXPECT_EQ(log.Count("Garlic: Missing symmetric key for index 1"), 1);
  // A forgotten skipped key is gone too.
  ASSERT_TRUE(ts.KeyForIndex(10, key));
  // The chain stood at index 3, so reaching 10 passes over 3 to 9, seven keys. Forgetting 5 must
  // leave its neighbour 6 usable.
  EXPECT_EQ(ts.GetNumSkippedKeys(), 7u);
  ts.ForgetKey(5);
  EXPECT_FALSE(ts.KeyForIndex(5, key));
  EXPECT_TRUE(ts.KeyForIndex(6, key));
}

TEST(RatchetTagSet, ExpireKeepsTheFirstExpiration) {
  garlictest::ScopedClock clock;
  ReceiveRatchetTagSet ts(nullptr);
  // Until Expire is called the set has no end, however far ahead the time asked about.
  EXPECT_FALSE(ts.IsExpired(i2p::util::NowSeconds() + 100000));
  ts.Expire();
  const uint64_t at = ts.GetExpiresAt();
  EXPECT_EQ(at, i2p::util::NowSeconds() + 180);
  clock.AdvanceSeconds(60);
  // A second call 60 seconds later must not push the end to at + 60, or repeated calls could keep
  // an old set alive. The last second itself still counts as valid.
  ts.Expire();
  EXPECT_EQ(ts.GetExpiresAt(), at);
  EXPECT_FALSE(ts.IsExpired(at));
  EXPECT_TRUE(ts.IsExpired(at + 1));
  EXPECT_TRUE(ts.IsSessionTerminated()) << "no session";
  uint8_t buf[32] = {};
  EXPECT_FALSE(ts.HandleNextMessage(buf, sizeof(buf), 0));
}

TEST(RatchetTagSet, TrimIndex) {
  ReceiveRatchetTagSet ts(nullptr);
  // The trim index only rises: -5 leaves it at 0 and 4 can't pull it back from 10. Indexes below
  // it are expired, while the index itself is still accepted.
  ts.RaiseTrimIndex(-5);
  EXPECT_EQ(ts.GetTrimIndex(), 0);
  ts.RaiseTrimIndex(10);
  ts.RaiseTrimIndex(4);
  EXPECT_EQ(ts.GetTrimIndex(), 10);
  EXPECT_TRUE(ts.IsIndexExpired(9));
  EXPECT_FALSE(ts.IsIndexExpired(10));
}

// ---------------------------------------------------------------------------------------
// The one-tag set of a reply key

namespace {

// tag, ChaCha20-Poly1305(plain) under key with a zero nonce and the tag as associated data.
std::vector<uint8_t> Seal(const uint8_t* key, uint64_t tag, const std::vector<uint8_t>& plain) {
  // 8 bytes of tag, the ciphertext as long as the plaintext, and 16 bytes of MAC. The tag is
  // written lowest byte first, so 0x0102030405060708 starts with 08.
  std::vector<uint8_t> out(8 + plain.size() + 16);
  for (int i = 0; i < 8; i++) out[i] = uint8_t(tag >> (8 * i));
  uint8_t nonce[12] = {};
  EXPECT_TRUE(i2p::crypto::AEADChaCha20Poly1305(plain.data(), plain.size(), out.data(), 8, key, nonce,
                                                out.data() + 8, plain.size() + 16, true));
  return out;
}

std::vector<uint8_t> CloveBlock(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  // The buffer is made larger than the message body to hold the block's own fields, then cut to
  // the length the call reports.
  std::vector<uint8_t> blk(msg->GetPayloadLength() + 13);
  blk.resize(i2p::garlic::CreateGarlicCloveBlock(*msg, nullptr, blk.data(), blk.size()));
  return blk;
}

}  // namespace

TEST(SymmetricKeyTagSet, Messages) {
  garlictest::ScopedClock clock;
  garlictest::TestDestination dest({4});
  uint8_t key[32];
  RAND_bytes(key, 32);
  const uint64_t tag = 0x0102030405060708ULL;
  auto inner = garlictest::MakeDataMessage(30);
  const auto clove = CloveBlock(inner);

  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
    bool wrongKey;
    bool handled;
    const char* log;
  };
  std::vector<uint8_t> tooLong = clove;
  // Byte 1 is the high byte of the block's big-endian length, so the block now claims at least
  // 0x7F00 = 32512 bytes, far more than the message has.
  tooLong[1] = 0x7F;
  std::vector<uint8_t> otherBlock = clove;
  otherBlock[0] = i2p::garlic::eECIESx25519BlkPadding;
  // The plaintext is varied and sealed properly, so all but the wrong-key case get past decryption
  // and fail on the block itself. For two bytes the message is 8 + 2 + 16 = 26 long, and the
  // logged 10 is that without the MAC.
  const Case cases[] = {
      {"clove", clove, false, true, nullptr},
      {"two bytes only", {0, 0}, false, false, "Garlic: Symmetric key tagset is too short 10"},
      {"block too long", tooLong, false, false, "Garlic: Symmetric key tagset block is too long "},
      {"other block", otherBlock, false, false, "Garlic: Symmetric key tagset unexpected block 254"},
      {"wrong key", clove, true, false, "Garlic: Symmetric key tagset AEAD decryption failed"},
  };
  for (const auto& c : cases) {
    // A new set for each case, so that no case depends on what an earlier message did to it.
    SymmetricKeyTagSet ts(&dest, key);
    uint8_t otherKey[32];
    RAND_bytes(otherKey, 32);
    auto msg = Seal(c.wrongKey ? otherKey : key, tag, c.plain);
    dest.received.clear();
    LogCapture log;
    EXPECT_EQ(ts.HandleNextMessage(msg.data(), msg.size(), 0), c.handled) << c.name;
    EXPECT_EQ(dest.received.size(), c.handled ? 1u : 0u) << c.name;
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1) << c.name;
    }
    EXPECT_FALSE(ts.IsIndexExpired(1000));
    // Unlike a receiving set made without a session, this one has no session to lose and doesn't
    // count as terminated.
    EXPECT_FALSE(ts.IsSessionTerminated());
    EXPECT_NE(ts.GetExpiresAt(), 0u) << "lives 180 s from its creation";
  }
  // Shorter than tag and MAC: refused without a word.
  SymmetricKeyTagSet ts(&dest, key);
  // One byte under the 8 + 16 = 24 that tag and MAC take with an empty plaintext.
  uint8_t shortMsg[23] = {};
  EXPECT_FALSE(ts.HandleNextMessage(shortMsg, sizeof(shortMsg), 0));
}

TEST(SymmetricKeyTagSet, ThroughTheEndpointOnce) {
  garlictest::ScopedClock clock;
  garlictest::TestDestination dest({4});
  uint8_t key[32];
  RAND_bytes(key, 32);
  const uint64_t tag = 0xA1B2C3D4E5F60718ULL;
  // The endpoint must know the key and its tag before the message arrives, as the tag at the front
  // is what leads to the key.
  dest.SubmitECIESx25519Key(key, tag);
  auto inner = garlictest::MakeDataMessage(77);
  auto garlic = i2p::garlic::WrapECIESX25519Message(inner, key, tag);
  ASSERT_TRUE(garlic);
  garlictest::Carrier::Deliver(&dest, garlic);
  ASSERT_EQ(dest.received.size(), 1u);
  EXPECT_EQ(dest.received[0].payload,
            std::vector<uint8_t>(inner->GetPayload(), inner->GetPayload() + inner->GetPayloadLength()));
  // The tag is used once; the same message again is not read.
  LogCapture log;
  garlictest::Carrier::Deliver(&dest, garlic);
  EXPECT_EQ(dest.received.size(), 1u);
  // The log line shows that the repeat reached the endpoint and was turned away there, not that it
  // got lost before.
  EXPECT_EQ(log.Count("Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message"), 1);
}

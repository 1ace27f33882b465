// Existing Session messages of a 1 KiB payload between two established ratchet endpoints in
// one process, against raw OpenSSL ChaCha20-Poly1305 of the same payload measured in the same
// run: sending (wrap) against one raw encryption, and sending plus reading against one raw
// encryption and one raw decryption. Prints messages per second and the ratios, and for
// scale the raw encryption of the session's whole payload section and the two chain steps
// (session tag and symmetric key) every message costs.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/CryptoKey.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "util/Log.h"
#include "data/RoutingDestination.h"

namespace {

// An endpoint with its own type 4 encryption key and Ed25519 identity that counts the cloves it
// receives instead of passing them on.
class BenchDestination : public i2p::garlic::GarlicDestination {
 public:
  BenchDestination() {
    // The encryption key pair comes first, because both the decryptor and the identity are built
    // from it.
    i2p::data::PrivateKeys::GenerateCryptoKeyPair(4, m_Priv, m_Pub);
    m_Decryptor = i2p::data::PrivateKeys::CreateDecryptor(4, m_Priv);
    uint8_t sigPriv[32], sigPub[32], field[256] = {};
    i2p::data::PrivateKeys::GenerateSigningKeyPair(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, sigPriv, sigPub);
    // The 32-byte public key goes at the start of the 256-byte field, and the rest stays zero from
    // the initialiser.
    std::memcpy(field, m_Pub, 32);
    m_Identity = std::make_shared<i2p::data::IdentityEx>(field, sigPub,
                                                         i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4);
  }
  // Refuses other key types before the decryptor is touched.
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType type) override {
    return type == 4 && m_Decryptor->Decrypt(encrypted, data);
  }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  // Does no work beyond two additions, so the read figure is the cost of the session and not of a
  // consumer. main compares received with the number of messages sent.
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType, const uint8_t*, size_t len, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    received++;
    bytes += len;
    return true;
  }
  const uint8_t* Pub() const { return m_Pub; }
  size_t received = 0, bytes = 0;

 private:
  uint8_t m_Priv[32], m_Pub[32];
  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> m_Decryptor;
  std::shared_ptr<i2p::data::IdentityEx> m_Identity;
};

// What a sender knows of its peer. The identity pointer is shared and the public key copied, so no
// reference to the BenchDestination is kept.
class Remote : public i2p::data::RoutingDestination {
 public:
  explicit Remote(const BenchDestination& d) : m_Identity(d.GetIdentity()) { std::memcpy(m_Pub, d.Pub(), 32); }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  // Ignores the plaintext and writes the peer's public key, so the output buffer needs room for 32
  // bytes and nothing is encrypted here.
  void Encrypt(const uint8_t*, uint8_t* encrypted) const override { std::memcpy(encrypted, m_Pub, 32); }
  bool IsDestination() const override { return true; }
  i2p::data::CryptoKeyType GetEncryptionType() const override { return 4; }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  uint8_t m_Pub[32];
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Calls f count times in each of five rounds and returns the fastest rate: 4,000 calls in 0.01 s
// make 400,000 per second. In total f runs 5 * count times, which the message check in main
// depends on.
template <typename F>
double BestRate(int count, F&& f) {
  double best = 0;
  for (int round = 0; round < 5; round++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) f();
    const double rate = count / Seconds(t0, std::chrono::steady_clock::now());
    if (rate > best) best = rate;
  }
  return best;
}

}  // namespace

// A null message is skipped without a report; for the timed messages it shows up later as a
// shortfall in the receive count.
void Deliver(BenchDestination& to, const std::shared_ptr<i2p::I2NPMessage>& m) {
  if (m) to.HandleGarlicMessage(m);
}

// Alice's session to Bob after NS -> NSR; null when the handshake failed.
std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> Establish(BenchDestination& alice, BenchDestination& bob,
                                                                     const std::shared_ptr<i2p::I2NPMessage>& msg) {
  auto a = std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(
      alice.GetRoutingSession(std::make_shared<Remote>(bob), false));
  // The order matters: Bob has to handle Alice's first message before a session can be looked up
  // under her public key, and his reply has to reach her before her state is tested.
  Deliver(bob, a->WrapSingleMessage(msg));
  auto b = bob.FindRatchetSession(alice.Pub());
  if (!b) return nullptr;
  Deliver(alice, b->WrapSingleMessage(msg));
  if (a->GetState() != i2p::garlic::eSessionStateEstablished) return nullptr;
  // An interval of 1 << 30 (1,073,741,824) is meant to keep acknowledgement requests out of the
  // timed messages.
  a->SetAckRequestInterval(1 << 30);
  return a;
}

int main() {
  // Logging is turned off before the first session exists, so it adds nothing to the timed loops.
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  std::vector<uint8_t> body(1024);
  RAND_bytes(body.data(), int(body.size()));
  auto msg = i2p::CreateI2NPMessage(i2p::eI2NPData, body.data(), body.size());
  // One pair only sends (its receiver never reads), the other sends and reads.
  BenchDestination alice1, bob1, alice2, bob2;
  auto sender = Establish(alice1, bob1, msg);
  auto a = Establish(alice2, bob2, msg);
  if (!sender || !a) {
    std::printf("handshake failed\n");
    return 1;
  }
  auto& bob = bob2;

  // Raw OpenSSL on the same payload.
  uint8_t key[32], nonce[12] = {}, ad[8];
  RAND_bytes(key, 32);
  RAND_bytes(ad, 8);
  // The cipher is fetched once and bound to both contexts here. Later init calls pass a null
  // cipher, which keeps it and sets only key and nonce, so no lookup is timed.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, cipher, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, nullptr, nullptr);
  std::vector<uint8_t> sealed(body.size() + 16), opened(body.size());
  auto rawEncrypt = [&] {
    int l = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, key, nonce);
    // A null output pointer marks these 8 bytes as associated data: they are authenticated but not
    // written out.
    EVP_EncryptUpdate(enc, nullptr, &l, ad, 8);
    EVP_EncryptUpdate(enc, sealed.data(), &l, body.data(), int(body.size()));
    EVP_EncryptFinal_ex(enc, sealed.data() + l, &l);
    // The tag can be read only after the final call. It goes right behind the 1,024 bytes of
    // ciphertext, which is why sealed is 16 bytes longer than the body.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + body.size());
  };
  auto rawDecrypt = [&] {
    int l = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, key, nonce);
    EVP_DecryptUpdate(dec, nullptr, &l, ad, 8);
    EVP_DecryptUpdate(dec, opened.data(), &l, sealed.data(), int(body.size()));
    // The expected tag must be set before the final call, since that call compares it and returns
    // 1 only on a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + body.size());
    return EVP_DecryptFinal_ex(dec, opened.data() + l, &l) == 1;
  };
  // Fills sealed once, so that the first decryption has a valid ciphertext and tag to work on.
  rawEncrypt();
  bool ok = rawDecrypt();

  const int count = 4000;
  const double rawEnc = BestRate(count, rawEncrypt);
  const double rawPair = BestRate(count, [&] {
    rawEncrypt();
    // rawDecrypt stands on the left so that it runs even after a failure; the other way round, a
    // false ok would skip the work being timed.
    ok = rawDecrypt() && ok;
  });
  // Keeps the latest wrapped message, so that the check at the end can see whether the last wrap
  // gave one.
  std::shared_ptr<i2p::I2NPMessage> last;
  const double wrap = BestRate(count, [&] { last = sender->WrapSingleMessage(msg); });
  // The handshake may already have raised the counter, so only the difference from this point
  // counts.
  const size_t before = bob.received;
  const double round = BestRate(count, [&] { Deliver(bob, a->WrapSingleMessage(msg)); });
  uint8_t salt[32] = {1}, okm[64], okm2[64];
  const double hkdf = BestRate(count, [&] { i2p::crypto::HKDF(salt, key, 32, "SessionTagKeyGen", okm, 64); });
  // Does both derivations in one call: the first takes the 32-byte key as input, the second has no
  // input key and relies on its salt alone.
  const double pair = BestRate(count, [&] {
    i2p::crypto::HKDF64Pair({salt, key, 32, "SessionTagKeyGen", okm}, {salt, nullptr, 0, "SymmetricRatchet", okm2});
  });
  // What the session itself encrypts: the payload section (the I2NP body in a garlic clove
  // block, and a padding block), as long as in one wrapped message.
  const auto garlic = sender->WrapSingleMessage(msg);
  // Takes 28 bytes of framing off the wrapped length, so 1,100 bytes would leave a section of
  // 1,072. A null message gives 0 here and turns ok false below.
  const size_t section = garlic ? garlic->GetPayloadLength() - 4 - 24 : 0;
  // The input is all zeros, which does not matter for the timing, as ChaCha20-Poly1305 does the
  // same work for any content. The output has 16 more bytes for the tag.
  std::vector<uint8_t> sectionIn(section), sectionOut(section + 16);
  const double rawSection = BestRate(count, [&] {
    int l = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, key, nonce);
    EVP_EncryptUpdate(enc, nullptr, &l, ad, 8);
    EVP_EncryptUpdate(enc, sectionOut.data(), &l, sectionIn.data(), int(section));
    EVP_EncryptFinal_ex(enc, sectionOut.data() + l, &l);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sectionOut.data() + section);
  });
  // The 5 is the number of rounds in BestRate and must change with it: 5 * 4,000 means exactly
  // 20,000 messages read, neither fewer nor more.
  ok = ok && bob.received == before + 5 * size_t(count) && last && garlic;

  std::printf("Existing Session, 1 KiB payload, best of 5 rounds of %d\n", count);
  std::printf("  raw ChaCha20-Poly1305 encrypt          %10.0f /s\n", rawEnc);
  // A ratio of rates, so below 1 means slower than raw: 300,000 against 600,000 prints 0.50.
  std::printf("  ES wrap (send side)                    %10.0f /s   ratio %.2f\n", wrap, wrap / rawEnc);
  std::printf("  raw encrypt + decrypt                  %10.0f /s\n", rawPair);
  std::printf("  ES wrap + read (both sides)            %10.0f /s   ratio %.2f\n", round, round / rawPair);
  std::printf("  for scale: raw encrypt of the %zu-byte payload section %10.0f /s   ratio %.2f to the 1 KiB one\n",
              section, rawSection, rawSection / rawEnc);
  std::printf("  for scale: HKDF-SHA256 derivations     %10.0f /s\n", hkdf);
  std::printf("  for scale: tag and key steps together  %10.0f /s   (one pair per message and side)\n", pair);
  std::printf("  messages read %zu%s\n", bob.received - before, ok ? "" : "  (ERROR: messages lost)");
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  // A fetched cipher belongs to the caller and has to be released separately from the contexts.
  EVP_CIPHER_free(cipher);
  return ok ? 0 : 1;
}

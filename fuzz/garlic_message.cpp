// Fuzzes the garlic endpoint's readers of outside input. The first byte picks the road:
//   0  a whole Garlic message body (length field first) into HandleGarlicMessage;
//   1  the rest as an AES block sealed under a tag the endpoint knows (AES block, garlic
//      payload and cloves behind the tag);
//   2  the rest as a ratchet payload of an existing session (blocks, acks, next keys);
//   3  the rest as one ratchet Garlic clove;
//   4  the rest as the plain text of a one-tag reply message.
// Nothing may read outside the input, and every road must end.

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "util/BigEndian.h"
#include "crypto/Crypto.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "util/Log.h"
#include "garlic/RatchetTagSet.h"

namespace {

struct Keys {
  uint8_t priv[32], pub[32];
  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> decryptor;
  std::shared_ptr<i2p::data::IdentityEx> identity;
  Keys() {
    i2p::data::PrivateKeys::GenerateCryptoKeyPair(4, priv, pub);
    decryptor = i2p::data::PrivateKeys::CreateDecryptor(4, priv);
    uint8_t sigPriv[32], sigPub[32], encField[256] = {};
    i2p::data::PrivateKeys::GenerateSigningKeyPair(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, sigPriv, sigPub);
    std::memcpy(encField, pub, 32);
    identity = std::make_shared<i2p::data::IdentityEx>(encField, sigPub,
                                                       i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4);
  }
};

class FuzzDestination : public i2p::garlic::GarlicDestination {
 public:
  explicit FuzzDestination(const Keys& keys) : m_Keys(keys) {}
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType type) override {
    return type == 4 && m_Keys.decryptor->Decrypt(encrypted, data);
  }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Keys.identity; }
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override {
    volatile size_t n = i2p::GetI2NPMessageLength(buf, len);
    (void)n;
  }
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType, const uint8_t* payload, size_t len, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) sum = sum + payload[i];
    return true;
  }

 private:
  const Keys& m_Keys;
};

std::shared_ptr<i2p::I2NPMessage> GarlicOf(const uint8_t* body, size_t len) {
  auto msg = i2p::NewI2NPMessage(len);
  msg->Append(body, std::min(len, msg->GetRoom()));
  msg->FillHeader(i2p::eI2NPGarlic);
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // lines would queue without a running writer
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys keys;
  if (size < 1 || size > 8192) return 0;
  const uint8_t road = data[0] % 5;
  const uint8_t* in = data + 1;
  const size_t len = size - 1;
  FuzzDestination dest(keys);
  switch (road) {
    case 0:
      dest.HandleGarlicMessage(GarlicOf(in, len));
      break;
    case 1: {
      uint8_t key[32] = {1}, tag[32] = {2};
      dest.RegisterSessionKey(key, tag);
      std::vector<uint8_t> body(4 + 32 + (len + 15) / 16 * 16);
      i2p::util::PutBE32(body.data(), uint32_t(body.size() - 4));
      std::memcpy(body.data() + 4, tag, 32);
      std::memcpy(body.data() + 36, in, len);
      uint8_t iv[32];
      SHA256(tag, 32, iv);
      i2p::crypto::CBCEncryption enc;
      enc.SetKey(key);
      enc.Encrypt(body.data() + 36, body.size() - 36, iv, body.data() + 36);
      dest.HandleGarlicMessage(GarlicOf(body.data(), body.size()));
      break;
    }
    case 2: {
      auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(&dest, false);
      auto tagset = std::make_shared<i2p::garlic::ReceiveRatchetTagSet>(session);
      uint8_t root[32] = {3}, k[32] = {4};
      tagset->InitFromAgreement(root, k);
      tagset->StartTags();
      session->HandlePayload(in, len, tagset, 1);
      session->BuildPayload(nullptr, false, dest.GetPayloadBuffer());
      break;
    }
    case 3:
      dest.HandleRatchetClove(in, len, nullptr);
      break;
    case 4: {
      uint8_t key[32] = {5};
      const uint64_t tag = 0x1122334455667788ULL;
      dest.AddECIESx25519Key(key, tag);
      std::vector<uint8_t> body(4 + 8 + len + 16);
      i2p::util::PutBE32(body.data(), uint32_t(body.size() - 4));
      for (int i = 0; i < 8; i++) body[4 + i] = uint8_t(tag >> (8 * i));
      uint8_t nonce[12] = {};
      i2p::crypto::AEADChaCha20Poly1305(in, len, body.data() + 4, 8, key, nonce, body.data() + 12, len + 16, true);
      dest.HandleGarlicMessage(GarlicOf(body.data(), body.size()));
      break;
    }
  }
  return 0;
}

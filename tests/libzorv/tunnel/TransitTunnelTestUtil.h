#ifndef ZORV_TESTS_TRANSIT_TUNNEL_TEST_UTIL_H
#define ZORV_TESTS_TRANSIT_TUNNEL_TEST_UTIL_H

// Routers of the transit tests: real router contexts, each created in a data directory of its
// own and each answering build requests through a transit table of its own; and request
// records written for them as a builder writes them, with the options a test wants.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace zorv_test {

// Router contexts made once per process (making keys is slow under the sanitizers). While
// they exist, the data directory is a scratch folder, so that the records they rebuild when
// a test changes their state are written there.
class TestRouters {
 public:
  static TestRouters& Get() {
    static TestRouters routers;
    return routers;
  }
  i2p::RouterContext& operator[](size_t i) { return *m_Contexts.at(i); }
  size_t size() const { return m_Contexts.size(); }
  // Back to what a test expects: accepts tunnels, status OK, a 1000 KB/s limit.
  void Reset() {
    for (auto& c : m_Contexts) {
      c->SetAcceptsTunnels(true);
      c->ChangeNetworkStatusV4(i2p::eRouterStatusOK);
      if (c->GetBandwidthLimit() != 1000) c->SetBandwidth(1000);
    }
  }

 private:
  static constexpr size_t kNumRouters = 3;

  TestRouters() {
    const std::string oldDataDir = i2p::fs::GetDataDirectoryCopy();
    i2p::config::BuildOptionTable();
    std::vector<std::string> args = {"test", "--host=127.0.0.1", "--address4=127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    i2p::config::ReadCommandLine(int(argv.size()), argv.data());
    i2p::config::CommitOptions();
    for (size_t i = 0; i <= kNumRouters; i++) {
      char tmpl[] = "/tmp/zorv-transit-XXXXXX";
      if (!mkdtemp(tmpl)) break;
      m_Dirs.push_back(tmpl);
      i2p::fs::LocateDataDir(tmpl);
      if (i == kNumRouters) break;  // the last one is the scratch folder
      auto ctx = std::make_unique<i2p::RouterContext>();
      EXPECT_TRUE(ctx->Initialise()) << ctx->GetInitError();
      m_Contexts.push_back(std::move(ctx));
    }
    i2p::config::BuildOptionTable();
    m_OldDataDir = oldDataDir;
    Reset();
  }
  ~TestRouters() {
    m_Contexts.clear();
    i2p::fs::LocateDataDir(m_OldDataDir);
    for (const auto& d : m_Dirs) std::filesystem::remove_all(d);
  }

  std::vector<std::unique_ptr<i2p::RouterContext>> m_Contexts;
  std::vector<std::string> m_Dirs;
  std::string m_OldDataDir;
};

// A request record as a builder writes it for a hop, with the reply key and handshake hash
// the builder keeps to open the hop's answer.
struct ShortRequest {
  std::array<uint8_t, i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE> record{};
  std::array<uint8_t, 32> h{}, replyKey{}, layerKey{}, ivKey{}, garlicKey{};
  uint64_t garlicTag = 0;
  uint32_t receiveTunnelID = 0, nextTunnelID = 0, nextMsgID = 0;
  i2p::data::IdentHash nextIdent;
  uint8_t flags = 0;

  static void Nonce(int index, uint8_t* nonce) {
    std::memset(nonce, 0, 12);
    nonce[4] = uint8_t(index);
  }
  // The hop's answer in a record at that index: false when it does not open.
  bool OpenReply(const uint8_t* rec, int index, uint8_t& code, i2p::util::Mapping& options) const {
    uint8_t clear[i2p::tunnel::SHORT_REPLY_RECORD_CLEAR_TEXT_SIZE];
    uint8_t nonce[12];
    Nonce(index, nonce);
    if (!i2p::crypto::AEADChaCha20Poly1305(rec, sizeof(clear), h.data(), 32, replyKey.data(), nonce, clear,
                                           sizeof(clear), false))
      return false;
    code = clear[i2p::tunnel::SHORT_REPLY_RECORD_CODE_OFFSET];
    options.Clear();
    options.ReadFrom(clear, 201);
    return true;
  }
};

// flags: 0x80 inbound gateway, 0x40 outbound endpoint. options: a mapping written at byte 56
// of the clear text; layerType: byte 43.
inline ShortRequest MakeShortRequest(const i2p::data::IdentityEx& hop, uint8_t flags,
                                     const i2p::data::IdentHash& nextIdent, const i2p::util::Mapping& options = {},
                                     uint8_t layerType = 0) {
  ShortRequest r;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r.receiveTunnelID), 4);
  RAND_bytes(reinterpret_cast<uint8_t*>(&r.nextTunnelID), 4);
  RAND_bytes(reinterpret_cast<uint8_t*>(&r.nextMsgID), 4);
  r.receiveTunnelID |= 1;
  r.nextIdent = nextIdent;
  r.flags = flags;
  uint8_t clear[i2p::tunnel::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE] = {};
  i2p::util::PutBE32(clear, r.receiveTunnelID);
  i2p::util::PutBE32(clear + 4, r.nextTunnelID);
  std::memcpy(clear + 8, nextIdent.data(), 32);
  clear[40] = flags;
  clear[43] = layerType;
  i2p::util::PutBE32(clear + 44, i2p::util::NowMinutes());
  i2p::util::PutBE32(clear + 48, 600);
  i2p::util::PutBE32(clear + 52, r.nextMsgID);
  options.WriteTo(clear + 56, 98);

  std::memcpy(r.record.data(), hop.GetIdentHash().data(), 16);
  i2p::crypto::NoiseSymmetricState s;
  i2p::crypto::InitNoiseNState(s, hop.GetEncryptionPublicKey());
  i2p::crypto::X25519Keys eph;
  eph.GenerateKeys();
  std::memcpy(r.record.data() + 16, eph.GetPublicKey(), 32);
  s.MixHash(eph.GetPublicKey(), 32);
  uint8_t shared[32];
  EXPECT_TRUE(eph.Agree(hop.GetEncryptionPublicKey(), shared));
  s.MixKey(shared);
  const uint8_t zero[12] = {};
  EXPECT_TRUE(i2p::crypto::AEADChaCha20Poly1305(clear, sizeof(clear), s.m_H, 32, s.GetK(), zero,
                                                r.record.data() + 48, sizeof(clear) + 16, true));
  s.MixHash(r.record.data() + 48, sizeof(clear) + 16);
  std::memcpy(r.h.data(), s.m_H, 32);
  auto step = [&s](const char* info, uint8_t* key) {
    uint8_t out[64];
    i2p::crypto::HKDF(s.m_CK, nullptr, 0, info, out, 64);
    std::memcpy(s.m_CK, out, 32);
    std::memcpy(key, out + 32, 32);
  };
  step("SMTunnelReplyKey", r.replyKey.data());
  step("SMTunnelLayerKey", r.layerKey.data());
  if (flags & 0x40) {
    step("TunnelLayerIVKey", r.ivKey.data());
    step("RGarlicKeyAndTag", r.garlicKey.data());
    std::memcpy(&r.garlicTag, s.m_CK, 8);
  } else
    std::memcpy(r.ivKey.data(), s.m_CK, 32);
  return r;
}

// A ShortTunnelBuild message of the records (count byte, records).
inline std::shared_ptr<i2p::I2NPMessage> MakeShortBuildMsg(const std::vector<std::vector<uint8_t>>& records,
                                                           uint8_t type = i2p::eI2NPShortTunnelBuild) {
  std::vector<uint8_t> payload{uint8_t(records.size())};
  for (const auto& r : records) payload.insert(payload.end(), r.begin(), r.end());
  return i2p::CreateI2NPMessage(type, payload.data(), payload.size());
}

inline std::vector<uint8_t> RandomRecord(size_t size = i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE) {
  std::vector<uint8_t> r(size);
  RAND_bytes(r.data(), int(size));
  return r;
}

inline i2p::data::IdentHash RandomHash() {
  i2p::data::IdentHash h;
  RAND_bytes(h.data(), 32);
  return h;
}

// A variable (528-byte) request record, and what its builder keeps: the chaining key and
// hash after the request (the hop's own record comes back under them) and the reply key and
// IV (every other record comes back AES-CBC encrypted with them).
struct VariableRequest {
  std::vector<uint8_t> record;
  std::array<uint8_t, 32> ck{}, h{}, replyKey{};
  std::array<uint8_t, 16> replyIV{};
  uint32_t receiveTunnelID = 0, nextTunnelID = 0, nextMsgID = 0;
};

inline VariableRequest MakeVariableRequest(const i2p::data::IdentityEx& hop, uint8_t flags,
                                           const i2p::data::IdentHash& nextIdent) {
  VariableRequest r;
  uint8_t clear[i2p::tunnel::TUNNEL_BUILD_RECORD_CLEAR_TEXT_SIZE];
  RAND_bytes(clear, sizeof(clear));
  r.receiveTunnelID = i2p::util::BufBE32(clear) | 1;
  i2p::util::PutBE32(clear, r.receiveTunnelID);
  r.nextTunnelID = i2p::util::BufBE32(clear + 4);
  std::memcpy(clear + 8, nextIdent.data(), 32);
  std::memcpy(r.replyKey.data(), clear + 104, 32);
  std::memcpy(r.replyIV.data(), clear + 136, 16);
  clear[152] = flags;
  r.nextMsgID = i2p::util::BufBE32(clear + 164);

  r.record.resize(i2p::tunnel::TUNNEL_BUILD_RECORD_SIZE);
  std::memcpy(r.record.data(), hop.GetIdentHash().data(), 16);
  i2p::crypto::NoiseSymmetricState s;
  i2p::crypto::InitNoiseNState(s, hop.GetEncryptionPublicKey());
  i2p::crypto::X25519Keys eph;
  eph.GenerateKeys();
  std::memcpy(r.record.data() + 16, eph.GetPublicKey(), 32);
  s.MixHash(eph.GetPublicKey(), 32);
  uint8_t shared[32];
  EXPECT_TRUE(eph.Agree(hop.GetEncryptionPublicKey(), shared));
  s.MixKey(shared);
  const uint8_t zero[12] = {};
  EXPECT_TRUE(i2p::crypto::AEADChaCha20Poly1305(clear, sizeof(clear), s.m_H, 32, s.GetK(), zero,
                                                r.record.data() + 48, sizeof(clear) + 16, true));
  s.MixHash(r.record.data() + 48, sizeof(clear) + 16);
  std::memcpy(r.h.data(), s.m_H, 32);
  std::memcpy(r.ck.data(), s.m_CK, 32);
  return r;
}

// The I2NP message a TunnelGateway message carries.
inline std::shared_ptr<i2p::I2NPMessage> UnwrapTunnelGateway(const i2p::I2NPMessage& gw) {
  if (gw.GetTypeID() != i2p::eI2NPTunnelGateway || gw.GetPayloadLength() < 6) return nullptr;
  const size_t len = i2p::util::BufBE16(gw.GetPayload() + 4);
  if (len + 6 > gw.GetPayloadLength()) return nullptr;
  return i2p::CreateI2NPMessageFromBuffer(gw.GetPayload() + 6, len);
}

// The one clove of a garlic message sealed under a one-time key and tag: its type, message
// id and body; ok false when it does not open.
struct Clove {
  bool ok = false;
  uint8_t type = 0;
  uint32_t msgID = 0;
  std::vector<uint8_t> body;
};

inline Clove OpenOneTimeGarlic(const i2p::I2NPMessage& garlic, const uint8_t* key, uint64_t tag) {
  Clove c;
  const uint8_t* p = garlic.GetPayload();
  const size_t len = garlic.GetPayloadLength();
  if (garlic.GetTypeID() != i2p::eI2NPGarlic || len < 4 + 8 + 16) return c;
  const size_t bodyLen = i2p::util::BufBE32(p);  // tag, ciphertext, MAC
  if (bodyLen + 4 > len || bodyLen < 8 + 16) return c;
  uint64_t t;
  std::memcpy(&t, p + 4, 8);
  if (t != tag) return c;
  std::vector<uint8_t> clear(bodyLen - 24);
  const uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(p + 12, clear.size(), p + 4, 8, key, nonce, clear.data(), clear.size(),
                                         false))
    return c;
  for (size_t off = 0; off + 3 <= clear.size();) {
    const uint8_t blockType = clear[off];
    const size_t size = i2p::util::BufBE16(clear.data() + off + 1);
    off += 3;
    if (off + size > clear.size()) break;
    if (blockType == 11 && size >= 10 && clear[off] == 0) {  // a clove delivered locally
      c.type = clear[off + 1];
      c.msgID = i2p::util::BufBE32(clear.data() + off + 2);
      c.body.assign(clear.begin() + long(off + 10), clear.begin() + long(off + size));
      c.ok = true;
    }
    off += size;
  }
  return c;
}

}  // namespace zorv_test

#endif

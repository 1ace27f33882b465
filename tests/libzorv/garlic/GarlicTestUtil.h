/*
 * Builds an in-memory garlic network for tests, with no sockets and no tunnel building. A message
 * sent through a FakeOutboundTunnel waits in the Carrier's queue until DeliverAll finds the
 * endpoint whose inbound tunnel it names and hands over a copy. TestDestination then either passes
 * it back to the garlic layer or records it in received, where a test can inspect it. TestRemote
 * gives the sending side the identity and key it needs to address that endpoint. Endpoints and
 * outbound tunnels keep plain pointers to the Carrier, so it must outlive them.
 */
#ifndef ZORV_TESTS_GARLIC_TEST_UTIL_H
#define ZORV_TESTS_GARLIC_TEST_UTIL_H

// Garlic endpoints for tests: a destination holding keys of chosen crypto types, the remote
// view of it (what a lease set or RouterInfo would give), fake tunnels, and a carrier that
// moves messages between endpoints in memory. A settable wall clock drives the time rules.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "crypto/CryptoKey.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/ElGamalAESSession.h"
#include "tunnel/FixedTunnelPool.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "data/RoutingDestination.h"
#include "crypto/Signature.h"
#include "util/Timestamp.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace garlictest {

using i2p::I2NPMessage;
using i2p::data::CryptoKeyType;
using i2p::data::IdentHash;

// The wall clock of the process while it lives: starts at the real time, moves when told.
class ScopedClock {
 public:
  // Use one instance at a time: the reading is static, so a second instance would reset it, and
  // whichever is destroyed first puts the real clock back for both. Time stands still between
  // advances.
  ScopedClock() {
    // Must come before the source is installed, because RealMicroseconds clears the source. In the
    // other order Read would be uninstalled again and the advances would have no effect.
    Now() = RealMicroseconds();
    i2p::util::SetWallClockSource(&Read);
  }
  ~ScopedClock() { i2p::util::SetWallClockSource(nullptr); }
  // The reading is in microseconds, so AdvanceMs(1500) adds 1,500,000.
  void AdvanceMs(uint64_t ms) { Now() += ms * 1000; }
  void AdvanceSeconds(uint64_t s) { Now() += s * 1000000; }

 private:
  // Static because Read is passed as a plain function pointer and has no object to look into. The
  // local static also gives one shared reading to all sources that include this header.
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  static uint64_t Read() { return Now().load(); }
  // Clears any installed source first, since the reading would otherwise come from a clock already
  // set by a test.
  static uint64_t RealMicroseconds() {
    i2p::util::SetWallClockSource(nullptr);
    return i2p::util::WallClockMicroseconds();
  }
};

class Carrier;

class FakeInboundTunnel : public i2p::tunnel::InboundTunnel {
 public:
  // Random hash and tunnel id keep the tunnels on one Carrier apart. The temporary arrays live
  // until the base constructor returns, so the pointers are good for that call only.
  FakeInboundTunnel() : InboundTunnel(Random<32>().data(), *reinterpret_cast<const uint32_t*>(Random<4>().data()),
                                      uint32_t(i2p::util::NowSeconds())) {}
  bool IsEstablished() const override { return true; }

 private:
  template <size_t N>
  static std::array<uint8_t, N> Random() {
    std::array<uint8_t, N> a;
    RAND_bytes(a.data(), int(N));
    return a;
  }
};

// The own lease set as a LeaseSet2 would be stored (the garlic layer sends only those).
class TestLocalLeaseSet : public i2p::data::LocalLeaseSet {
 public:
  using LocalLeaseSet::LocalLeaseSet;
  uint8_t GetStoreType() const override { return i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2; }
};

class FakeOutboundTunnel : public i2p::tunnel::OutboundTunnel {
 public:
  explicit FakeOutboundTunnel(Carrier* carrier) : m_Carrier(carrier) {}
  bool IsEstablished() const override { return true; }
  // Defined below Carrier, since the body needs the complete type and only a forward declaration
  // exists here.
  void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) override;

 private:
  Carrier* m_Carrier;
};

using FakePool = zorv_test::FixedTunnelPool<FakeOutboundTunnel, FakeInboundTunnel>;

struct ReceivedMessage {
  uint8_t type;
  uint32_t msgID;
  std::vector<uint8_t> payload;
};

class TestDestination : public i2p::garlic::GarlicDestination {
 public:
  // Both key vectors are 256 bytes for types below 4 and 32 bytes otherwise. Copying a Key copies
  // the bytes but shares the decryptor.
  struct Key {
    std::vector<uint8_t> pub, priv;
    std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> decryptor;
  };

  // keyTypes: the crypto types held; the first one is the identity's. A destination with
  // carrier gets a pool with one inbound and one outbound tunnel on it. fixedX25519 gives
  // the private keys of types 4 to 7 that are not to be random.
  TestDestination(std::vector<CryptoKeyType> keyTypes, Carrier* carrier = nullptr,
                  const std::map<CryptoKeyType, std::vector<uint8_t>>& fixedX25519 = {});
  ~TestDestination() override;
  // Same keys, a fresh endpoint (a restart).
  TestDestination(const TestDestination& other, Carrier* carrier);

  // Returns false for a type that is not held, leaving data untouched.
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, CryptoKeyType type) override {
    auto it = m_Keys.find(type);
    return it != m_Keys.end() && it->second.decryptor->Decrypt(encrypted, data);
  }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool SupportsEncryptionType(CryptoKeyType type) const override { return m_Keys.count(type) > 0; }
  // The pointer refers to storage in m_Keys, which is not changed after construction, so it stays
  // good as long as the destination lives. Null for a type not held.
  const uint8_t* GetEncryptionPublicKey(CryptoKeyType type) const override {
    auto it = m_Keys.find(type);
    return it != m_Keys.end() ? it->second.pub.data() : nullptr;
  }
  // Picks the highest held type from 4 up, whatever the identity's type is: holding 0, 4 and 6
  // gives 6. Returns 0 when no such type is held.
  CryptoKeyType GetRatchetsCryptoType() const override {
    CryptoKeyType best = 0;
    for (const auto& [type, key] : m_Keys)
      if (type >= 4 && type > best) best = type;
    return best;
  }
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override { return m_LeaseSet; }
  std::shared_ptr<i2p::tunnel::TunnelPool> GetTunnelPool() const override { return m_Pool; }
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override {
    Dispatch(i2p::CreateI2NPMessageFromBuffer(buf, i2p::GetI2NPMessageLength(buf, len)));
  }
  // Notes the session before dispatching, so lastFrom is already set while the clove is handled. A
  // clove that is itself a garlic message goes round again through HandleGarlicMessage, and its
  // cloves may overwrite lastFrom.
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload, size_t len, uint32_t msgID,
                              i2p::garlic::ECIESX25519AEADRatchetSession* from) override {
    lastFrom = from;
    Dispatch(i2p::CreateI2NPMessage(type, payload, len, msgID));
    return true;
  }
  // Only records the session and sends nothing; a test that wants a response on the wire has to
  // send it itself.
  void SendRatchetsSessionResponse(std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session) override {
    responses.push_back(session);
  }

  // Throws std::out_of_range if the type is not held.
  const Key& GetKey(CryptoKeyType type) const { return m_Keys.at(type); }
  std::shared_ptr<FakeInboundTunnel> GetInboundTunnel() const { return m_Pool ? m_Pool->inbound : nullptr; }
  void SetLeaseSet(std::shared_ptr<const i2p::data::LocalLeaseSet> ls) { m_LeaseSet = std::move(ls); }

  std::vector<ReceivedMessage> received;
  std::vector<std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession>> responses;
  // Not owned: valid only while the session it points to is alive.
  i2p::garlic::ECIESX25519AEADRatchetSession* lastFrom = nullptr;

 private:
  // Delivery status and garlic messages go back to the base class, which acts on them; they never
  // appear in received. Everything else ends there, with the payload copied out of the message.
  void Dispatch(std::shared_ptr<I2NPMessage> msg) {
    switch (msg->GetTypeID()) {
      case i2p::eI2NPDeliveryStatus:
        ProcessDeliveryStatusMessage(msg);
        break;
      case i2p::eI2NPGarlic:
        HandleGarlicMessage(msg);
        break;
      default:
        received.push_back({msg->GetTypeID(), msg->GetMsgID(),
                            std::vector<uint8_t>(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength())});
    }
  }
  void MakeIdentityAndPool(Carrier* carrier);

  // Kept beside m_Keys because the map sorts by type and loses the caller's order, which decides
  // the identity's type.
  std::vector<CryptoKeyType> m_KeyTypes;
  std::map<CryptoKeyType, Key> m_Keys;
  std::vector<uint8_t> m_SigningPriv, m_SigningPub;
  std::shared_ptr<i2p::data::IdentityEx> m_Identity;
  std::shared_ptr<const i2p::data::LocalLeaseSet> m_LeaseSet;
  std::shared_ptr<FakePool> m_Pool;
  Carrier* m_Carrier;
};

// What another endpoint knows of a destination: its identity and one encryption key.
class TestRemote : public i2p::data::RoutingDestination {
 public:
  // Copies the public key, so the remote view stays usable after dest is gone. GetKey throws if
  // dest does not hold the type.
  TestRemote(const TestDestination& dest, CryptoKeyType type, bool isDestination = true)
      : m_Identity(dest.GetIdentity()), m_Type(type), m_IsDestination(isDestination),
        m_Pub(dest.GetKey(type).pub) {}
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  // From type 4 up nothing is encrypted: data is ignored and the caller receives the 32-byte
  // public key itself in the output buffer.
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override {
    if (m_Type < 4)
      i2p::crypto::ElGamalEncryptor(m_Pub.data()).Encrypt(data, encrypted);
    else
      std::memcpy(encrypted, m_Pub.data(), 32);
  }
  bool IsDestination() const override { return m_IsDestination; }
  CryptoKeyType GetEncryptionType() const override { return m_Type; }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  CryptoKeyType m_Type;
  bool m_IsDestination;
  std::vector<uint8_t> m_Pub;
};

// Moves tunnel messages between endpoints: the endpoint is the one whose inbound tunnel has
// the gateway and tunnel id the message was sent to.
class Carrier {
 public:
  // Pointers are not owned. A destination registers itself once its tunnels exist and unregisters
  // in its destructor.
  void Register(TestDestination* dest) { m_Endpoints.push_back(dest); }
  void Unregister(TestDestination* dest) {
    m_Endpoints.erase(std::remove(m_Endpoints.begin(), m_Endpoints.end(), dest), m_Endpoints.end());
  }
  void Queue(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) {
    m_Queue.push_back({IdentHash(gwHash), gwTunnel, std::move(msg)});
  }
  size_t Pending() const { return m_Queue.size(); }
  // Delivers everything queued (and what that delivery queues), returns how many.
  int DeliverAll() {
    // Counts deliveries, so a message that matches no endpoint is discarded and adds nothing. The
    // loop ends only when the endpoints stop answering each other.
    int n = 0;
    while (!m_Queue.empty()) {
      // Taken off the queue before delivery, because handling the message may queue replies.
      auto item = std::move(m_Queue.front());
      m_Queue.pop_front();
      // Handlers must not create or destroy endpoints of this Carrier, as that would change the
      // vector being walked.
      for (auto* dest : m_Endpoints) {
        auto in = dest->GetInboundTunnel();
        if (in && IdentHash(in->GetNextIdentHash()) == item.gw && in->GetNextTunnelID() == item.tunnel) {
          Deliver(dest, item.msg);
          n++;
        }
      }
    }
    return n;
  }
  // Simulates loss: whatever is queued never arrives.
  void Drop() { m_Queue.clear(); }
  // Hands a garlic message to an endpoint as if it came through its inbound tunnel (a copy,
  // since reading decrypts in place).
  static void Deliver(TestDestination* dest, const std::shared_ptr<I2NPMessage>& msg) {
    auto copy = i2p::CopyI2NPMessage(msg);
    copy->from = dest->GetInboundTunnel();
    // Garlic goes in directly to keep the tunnel set in from; HandleI2NPMessage takes only bytes
    // and rebuilds the message without it.
    if (copy->GetTypeID() == i2p::eI2NPGarlic)
      dest->HandleGarlicMessage(copy);
    else
      dest->HandleI2NPMessage(copy->GetBuffer(), copy->GetLength());
  }

 private:
  struct Item {
    IdentHash gw;
    uint32_t tunnel;
    std::shared_ptr<I2NPMessage> msg;
  };
  std::vector<TestDestination*> m_Endpoints;
  std::deque<Item> m_Queue;
};

inline void FakeOutboundTunnel::SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                                    std::shared_ptr<I2NPMessage> msg) {
  m_Carrier->Queue(gwHash, gwTunnel, std::move(msg));
}

inline TestDestination::TestDestination(std::vector<CryptoKeyType> keyTypes, Carrier* carrier,
                                        const std::map<CryptoKeyType, std::vector<uint8_t>>& fixedX25519)
    : m_KeyTypes(std::move(keyTypes)), m_Carrier(carrier) {
  // A type listed twice keeps its first key pair, since emplace does not replace an existing
  // entry.
  for (auto type : m_KeyTypes) {
    Key key;
    const size_t len = type < 4 ? 256 : 32;
    key.pub.resize(len);
    key.priv.resize(len);
    auto fixed = fixedX25519.find(type);
    // A fixed key of any length but 32, or one for a type below 4, is passed over and a random
    // pair is generated.
    if (type >= 4 && fixed != fixedX25519.end() && fixed->second.size() == 32) {
      key.priv = fixed->second;
      // Given no public key, the pair derives it from the private one, so the two always match.
      i2p::crypto::X25519Keys pair(key.priv.data(), nullptr);
      std::memcpy(key.pub.data(), pair.GetPublicKey(), 32);
    } else
      i2p::data::PrivateKeys::GenerateCryptoKeyPair(type, key.priv.data(), key.pub.data());
    key.decryptor = i2p::data::PrivateKeys::CreateDecryptor(type, key.priv.data());
    m_Keys.emplace(type, std::move(key));
  }
  m_SigningPriv.resize(32);
  m_SigningPub.resize(32);
  i2p::data::PrivateKeys::GenerateSigningKeyPair(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                 m_SigningPriv.data(), m_SigningPub.data());
  MakeIdentityAndPool(carrier);
}

// The base is default-constructed and the received messages are not copied, so no session state
// carries over. The lease set is new, and so are the tunnels if a carrier is given; messages
// queued for the old inbound tunnel do not reach this endpoint.
inline TestDestination::TestDestination(const TestDestination& other, Carrier* carrier)
    : i2p::garlic::GarlicDestination(),
      m_KeyTypes(other.m_KeyTypes),
      m_Keys(other.m_Keys),
      m_SigningPriv(other.m_SigningPriv),
      m_SigningPub(other.m_SigningPub),
      m_Carrier(carrier) {
  // Must be set before the call below, which creates a new identity only when none is present.
  m_Identity = other.m_Identity;
  MakeIdentityAndPool(carrier);
}

inline void TestDestination::MakeIdentityAndPool(Carrier* carrier) {
  if (!m_Identity) {
    // The identity takes a 256-byte field. A 32-byte key fills its start and the other 224 bytes
    // stay zero.
    uint8_t pub[256] = {};
    const auto& first = m_Keys.at(m_KeyTypes.front()).pub;
    std::memcpy(pub, first.data(), first.size());
    m_Identity = std::make_shared<i2p::data::IdentityEx>(pub, m_SigningPub.data(),
                                                         i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         m_KeyTypes.front());
  }
  // Random content, different for each endpoint and after a restart; it is not an encoded list of
  // leases.
  std::vector<uint8_t> ls(120);
  RAND_bytes(ls.data(), int(ls.size()));
  m_LeaseSet = std::make_shared<TestLocalLeaseSet>(m_Identity, ls.data(), ls.size());
  // Without a carrier m_Pool stays null, and so does GetInboundTunnel. Registration comes last,
  // when the tunnel that Carrier matches against is in place.
  if (carrier) {
    m_Pool = std::make_shared<FakePool>();
    m_Pool->inbound = std::make_shared<FakeInboundTunnel>();
    m_Pool->inbound->SetTunnelPool(m_Pool);
    m_Pool->outbound = std::make_shared<FakeOutboundTunnel>(carrier);
    carrier->Register(this);
  }
}

// Leaves the Carrier first so nothing more is delivered here. CleanUp runs in this destructor,
// while the keys, pool and overrides still exist; in the base destructor they would be gone.
inline TestDestination::~TestDestination() {
  if (m_Carrier) m_Carrier->Unregister(this);
  CleanUp();
}

// A Data message (type 20) with the given payload bytes.
inline std::shared_ptr<I2NPMessage> MakeDataMessage(size_t len, uint8_t fill = 0) {
  // A fill of 0 means random bytes, not zeros, while MakeDataMessage(100, 7) gives a hundred bytes
  // of 7.
  std::vector<uint8_t> body(len);
  if (fill)
    std::fill(body.begin(), body.end(), fill);
  else
    RAND_bytes(body.data(), int(len));
  return i2p::CreateI2NPMessage(i2p::eI2NPData, body.data(), body.size());
}

}  // namespace garlictest

#endif

#ifndef ZORV_TESTS_SSU2_ORACLE_SERVER_H
#define ZORV_TESTS_SSU2_ORACLE_SERVER_H

// An SSU2 server as Bob of a committed oracle transcript, without sockets or threads: its
// handshakes take the transcript's ephemeral key, ML-KEM randomness, packet number, padding,
// relay tag and tokens, so the SessionCreated it writes is the oracle's and the oracle's
// SessionConfirmed completes the session. Alice's Data packets are then sealed with the
// transcript's data-phase keys and dispatched as one received batch. Used by the unit tests and
// by the block-walk fuzz target (hence no test framework here).

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "crypto/Crypto.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "transport/Transports.h"
#include "util/BigEndian.h"

namespace ssu2_oracle {

using i2p::transport::SSU2Server;
using i2p::transport::SSU2Session;

// The values of one transcript that Bob needs; byte strings as in the fixtures.
struct Transcript {
  int version = 2;
  uint64_t datetime = 0;  // seconds
  std::vector<uint8_t> bobStaticPriv, bobIntroKey, bobIdentHash, bobEphemeralPriv;
  std::vector<uint8_t> mlKemM;  // versions 3 and 4: Bob's encapsulation randomness
  std::vector<uint8_t> aliceStaticPub, aliceIntroKey;
  boost::asio::ip::udp::endpoint aliceEndpoint;
  std::vector<uint8_t> retryToken, newToken;  // 8 bytes each
  uint32_t createdPacketNumber = 0, createdPadding = 0, relayTag = 0;
  std::vector<uint8_t> tokenRequest, sessionRequest;
  std::vector<std::vector<uint8_t>> sessionConfirmed;  // in the order of delivery
  std::vector<uint8_t> routerInfo;                     // the signed record SessionConfirmed carries
  std::vector<uint8_t> bobConnId;                      // Alice's destination id, Bob's own
  std::vector<uint8_t> dataKey, headerKey;             // Alice to Bob
};

// The transcripts' endpoints are documentation addresses, which a router drops from records
// it reads; while one of these lives, records keep them.
class ReservedHostsKept {
 public:
  ReservedHostsKept() : m_Was(i2p::transport::transports.IsCheckReserved()) {
    i2p::transport::transports.SetCheckReserved(false);
  }
  ~ReservedHostsKept() { i2p::transport::transports.SetCheckReserved(m_Was); }
  ReservedHostsKept(const ReservedHostsKept&) = delete;
  ReservedHostsKept& operator=(const ReservedHostsKept&) = delete;

 private:
  bool m_Was;
};

// Alice's record as the database gives it for the bytes her SessionConfirmed carries: the
// transcript's record, signed by her own identity, publishing an SSU2 address with her static
// and intro keys at her endpoint.
inline std::shared_ptr<const i2p::data::RouterInfo> AliceRecord(const Transcript& t) {
  ReservedHostsKept kept;
  return std::make_shared<i2p::data::RouterInfo>(t.routerInfo.data(), t.routerInfo.size());
}

// One Data packet from Alice: header, ChaCha20-Poly1305 of the payload under the packet
// number, then the connection id masked with Bob's intro key and bytes 8..15 with the header key.
inline std::vector<uint8_t> SealDataPacket(const Transcript& t, uint32_t packetNum, uint8_t flag, const uint8_t* payload,
                                           size_t len) {
  std::vector<uint8_t> packet(16 + len + 16);
  std::memcpy(packet.data(), t.bobConnId.data(), 8);
  i2p::util::PutBE32(packet.data() + 8, packetNum);
  packet[12] = i2p::transport::eSSU2Data;
  packet[13] = flag;
  uint8_t nonce[12];
  i2p::transport::SSU2CreateNonce(packetNum, nonce);
  i2p::crypto::AEADChaCha20Poly1305(payload, len, packet.data(), 16, t.dataKey.data(), nonce, packet.data() + 16,
                                    len + 16, true);
  i2p::transport::SSU2MaskConnID(packet.data(), packet.size(), t.bobIntroKey.data());
  i2p::transport::SSU2MaskHeaderRest(packet.data(), packet.size(), t.headerKey.data());
  return packet;
}

// The environment of the transcripts' Bob without a database: his published SSU2 address
// (IPv4 127.0.0.2:9000), records parsed as they come (none that is unreachable), no address
// reserved or banned.
inline i2p::transport::SSU2ServerEnvironment TranscriptBobEnvironment() {
  auto addresses = std::make_shared<i2p::data::RouterInfo::Addresses>();
  auto a = std::make_shared<i2p::data::RouterInfo::Address>();
  a->transportStyle = i2p::data::RouterInfo::eTransportSSU2;
  a->host = boost::asio::ip::make_address("127.0.0.2");
  a->port = 9000;
  a->ssu = std::make_unique<i2p::data::RouterInfo::SSU2Ext>();
  (*addresses)[i2p::data::RouterInfo::eSSU2V4Idx] = a;

  i2p::transport::SSU2ServerEnvironment env;
  env.localAddresses = [addresses] { return addresses; };
  env.addRouterInfo = [](const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
    auto r = std::make_shared<i2p::data::RouterInfo>(buf, len);
    return r->IsUnreachable() ? nullptr : r;
  };
  env.isInReservedRange = [](const boost::asio::ip::address&) { return false; };
  env.isBanned = [](const boost::asio::ip::address&) { return false; };
  return env;
}

class OracleBob {
 public:
  // received: each I2NP message the session rebuilds (may be empty).
  explicit OracleBob(const Transcript& t, std::shared_ptr<const i2p::data::RouterInfo> aliceRecord,
                     std::function<void(std::shared_ptr<i2p::I2NPMessage>)> received = nullptr)
      : m_T(t) {
    auto bob = std::make_shared<i2p::transport::SSU2LocalRouter>();
    bob->staticKeys = std::make_shared<i2p::crypto::X25519Keys>(t.bobStaticPriv.data(), nullptr);
    bob->version = 4;
    std::memcpy(bob->introKey.data(), t.bobIntroKey.data(), 32);
    std::memcpy(bob->identHash.data(), t.bobIdentHash.data(), 32);

    auto env = TranscriptBobEnvironment();
    // The database keeps the first copy of a record: Alice's as the test holds it.
    env.addRouterInfo = [aliceRecord, parse = env.addRouterInfo](
                            const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
      auto r = parse(buf, len);
      return r && aliceRecord && r->GetIdentHash() == aliceRecord->GetIdentHash() ? aliceRecord : r;
    };
    env.receivedMessage = received ? std::move(received) : [](std::shared_ptr<i2p::I2NPMessage>) {};
    env.prepareHandshake = [this](i2p::transport::SSU2Handshake& h) {
      h.SetEphemeralKeys(std::make_shared<i2p::crypto::X25519Keys>(m_T.bobEphemeralPriv.data(), nullptr));
      if (m_T.mlKemM.size() == 32) h.SetMlKemEncapsRandom(m_T.mlKemM.data());
      h.SetPacketNumberSource([pn = m_T.createdPacketNumber] { return pn; });
      h.SetRng([p = m_T.createdPadding] { return p; });
      // The tag goes into SessionCreated only: the session keeps none and registers no relay.
      h.SetRelayTagSource([tag = m_T.relayTag] { return tag; });
      m_Handshakes++;
    };
    m_Server.SetEnvironment(env);
    m_Server.SetVersion(4);
    m_Server.SetLocalRouter(bob);
    // The Retry's token, then the NewToken's.
    uint64_t tokens[2] = {0, 0};
    std::memcpy(&tokens[0], t.retryToken.data(), 8);
    std::memcpy(&tokens[1], t.newToken.data(), 8);
    m_Server.GetTokens() = i2p::transport::SSU2Tokens([tokens, n = 0]() mutable { return tokens[n++ & 1]; });
  }

  // TokenRequest, SessionRequest and SessionConfirmed as received from Alice; the session
  // Bob keeps for her connection id, established or not (null when none was kept).
  std::shared_ptr<SSU2Session> Establish() {
    Dispatch(m_T.tokenRequest);
    Dispatch(m_T.sessionRequest);
    for (const auto& d : m_T.sessionConfirmed) Dispatch(d);
    return Session();
  }
  std::shared_ptr<SSU2Session> Session() const {
    uint64_t id;
    std::memcpy(&id, m_T.bobConnId.data(), 8);
    return m_Server.FindSessionByConnID(id);
  }
  // Datagrams from Alice's endpoint as one received batch, then the tasks they posted.
  void DispatchBatch(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::list<SSU2Server::Packet*> batch;
    for (const auto& d : datagrams) {
      if (d.size() > sizeof(SSU2Server::Packet::buf)) continue;
      auto* p = m_Server.AcquirePacket();
      std::memcpy(p->buf, d.data(), d.size());
      p->len = d.size();
      p->from = m_T.aliceEndpoint;
      batch.push_back(p);
    }
    m_Server.DispatchBatch(batch);
    m_Server.GetService().poll();
    m_Server.GetService().restart();
  }
  void Dispatch(const std::vector<uint8_t>& d) { DispatchBatch({d}); }
  SSU2Server& Server() { return m_Server; }
  int NumHandshakes() const { return m_Handshakes; }

 private:
  ReservedHostsKept m_ReservedHostsKept;
  const Transcript& m_T;
  SSU2Server m_Server;
  int m_Handshakes = 0;
};

}  // namespace ssu2_oracle

#endif

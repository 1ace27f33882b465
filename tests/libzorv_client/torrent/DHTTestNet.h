/*
 * Carries datagrams between test nodes without sockets. A DHT sends through its TestLink, which
 * calls DHTTestNet::Send; that logs the datagram, lets the drop hook swallow it, and otherwise
 * posts a delivery to the shared loop. Nothing arrives until the loop runs, normally through
 * Settle, which hands each datagram to the member found by destination hash. A test adds its
 * nodes, starts some traffic, settles, and then looks at the sent log or the nodes, moving the
 * clock by hand in between.
 */
#ifndef ZORV_TESTS_CLIENT_TORRENT_DHT_TEST_NET_H
#define ZORV_TESTS_CLIENT_TORRENT_DHT_TEST_NET_H

// In-process DHT nodes joined by a datagram switch on one loop: each member has a real
// identity (so repliable datagrams carry a sender), a test engine, and a DHT whose link hands
// every datagram to the switch. Raw datagrams to a DHT's port + 1 reach its raw receiver, as
// the engine's raw receiver does. The monotonic clock is the test's while the net lives.

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestEngine.h"
#include "data/Identity.h"
#include "torrent/TorrentsDHT.h"
#include "util/Timestamp.h"

namespace dht_test {

using namespace i2p::torrents;
using i2p::data::IdentHash;

// Starts at 1,000,000 seconds, counted in microseconds, so that shorter ages can be subtracted
// without passing below zero. Nothing here resets it: a later net in the same process goes on from
// the time the last one reached.
inline std::atomic<uint64_t> g_ClockMicros{1000000ull * 1000000};
inline uint64_t TestClock() { return g_ClockMicros.load(); }
inline void AdvanceSeconds(uint64_t s) { g_ClockMicros += s * 1000000; }

// The fixed seed gives the same sequence in each run, but the generator is shared, so an added
// call shifts every ident drawn after it.
inline IdentHash RandomIdent() {
  static std::mt19937 mt(12345);
  uint8_t b[32];
  for (auto& x : b) x = uint8_t(mt());
  return IdentHash(b);
}

struct Datagram {
  IdentHash from, to;
  uint16_t fromPort, toPort;
  bool raw;
  std::string bytes;
};

class DHTTestNet;

class TestLink : public DHTLink {
 public:
  // m_Ident is computed from m_Identity, not from the moved-out parameter, so m_Identity must stay
  // declared before it.
  TestLink(DHTTestNet& net, std::shared_ptr<const i2p::data::IdentityEx> identity, uint32_t seed)
      : m_Net(net), m_Identity(std::move(identity)), m_Ident(m_Identity->GetIdentHash()), m_Rng(seed) {}
  const IdentHash& GetIdentHash() const override { return m_Ident; }
  uint32_t Random() override { return m_Rng(); }
  bool HasDatagrams() const override { return true; }
  void SetReceiver(Receiver receiver) override { receiver_ = std::move(receiver); }
  void SendDatagram(const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort, uint16_t toPort) override;
  void SendRawDatagram(const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort,
                       uint16_t toPort) override;
  const i2p::data::IdentityEx& GetIdentity() const { return *m_Identity; }

  Receiver receiver_;
  // Weak, so that the link does not keep its DHT alive once the member lets go of it.
  std::weak_ptr<TorrentsDHT> dht;

 private:
  DHTTestNet& m_Net;
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  IdentHash m_Ident;
  std::mt19937 m_Rng;
};

class DHTTestNet {
 public:
  struct Member {
    std::shared_ptr<const i2p::data::IdentityEx> identity;
    std::shared_ptr<TestLink> link;
    std::unique_ptr<torrent_test::TestEngine> engine;
    std::shared_ptr<TorrentsDHT> dht;
    std::vector<std::string> otherRaw;  // raw datagrams to other ports (tracker replies)
  };

  DHTTestNet() {
    i2p::util::SetMonotonicClockSource(&TestClock);
    m_Dir = std::filesystem::temp_directory_path() / ("zorv-dht-" + std::to_string(getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(m_Dir);
  }
  ~DHTTestNet() {
    // The DHTs go first, while their engines, links and the loop still exist. Settle then runs
    // what is still queued; Deliver discards datagrams for a member whose dht is null. Only after
    // that does the clock source go back.
    for (auto& m : m_Members) m->dht.reset();
    Settle();
    i2p::util::SetMonotonicClockSource(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(m_Dir, ec);
  }

  Member& AddNode(uint16_t port, const std::string& nodesFile = "") {
    return AddNodeWithIdentity(i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                                         i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true)
                                   .GetPublic(),
                               port, nodesFile);
  }
  Member& AddNodeWithIdentity(std::shared_ptr<const i2p::data::IdentityEx> identity, uint16_t port,
                              const std::string& nodesFile = "") {
    auto m = std::make_unique<Member>();
    m->identity = identity;
    // Seeds follow the order of adding, 1 for the first node and 2 for the second, so each link's
    // Random repeats from run to run.
    m->link = std::make_shared<TestLink>(*this, identity, uint32_t(m_Members.size() + 1));
    m->engine = std::make_unique<torrent_test::TestEngine>(m_Dir, identity->GetIdentHash(), &loop);
    m->dht = std::make_shared<TorrentsDHT>(*m->engine, port, nodesFile, m->link);
    m->link->dht = m->dht;
    m->link->SetReceiver([d = std::weak_ptr<TorrentsDHT>(m->dht)](const i2p::data::IdentityEx& from, uint16_t fp,
                                                                  uint16_t tp, const uint8_t* buf, size_t len,
                                                                  const i2p::util::Mapping* o) {
      if (auto s = d.lock()) s->HandleDatagram(from, fp, tp, buf, len, o);
    });
    // The vector may reallocate, but each Member sits in its own heap block, so the returned
    // reference and the pointers in m_ByIdent stay valid.
    m_Members.push_back(std::move(m));
    auto& r = *m_Members.back();
    m_ByIdent[identity->GetIdentHash()] = &r;  // the latest member of an identity receives
    return r;
  }
  const std::filesystem::path& Dir() const { return m_Dir; }

  void Send(const TestLink& from, bool raw, const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort,
            uint16_t toPort) {
    Datagram d{from.GetIdentHash(), to, fromPort, toPort, raw, std::string(reinterpret_cast<const char*>(buf), len)};
    // Logged before the drop hook is asked, so Count also sees the datagrams that were lost.
    sent.push_back(d);
    if (drop && drop(d)) return;
    // Posting keeps the receiver from running inside the sender's own call. The lambda owns a copy
    // of the bytes but only a pointer to the link, which must live until the delivery has run.
    boost::asio::post(loop, [this, d, sender = &from]() { Deliver(*sender, d); });
  }
  // Runs every posted delivery, including the ones they cause.
  void Settle() {
    // An io_context that ran out of work stays stopped, and poll would then return at once;
    // restart clears that state. poll does not wait for timers that are not yet due.
    loop.restart();
    loop.poll();
  }
  // A datagram from an identity that runs no DHT here (a forger).
  void Inject(const TestLink& from, const Datagram& d) {
    // Skips the drop hook. The receiver is told the identity of the link passed in, while d.from
    // only shows up in the log.
    sent.push_back(d);
    boost::asio::post(loop, [this, d, sender = &from]() { Deliver(*sender, d); });
  }
  Member* Find(const IdentHash& h) {
    auto it = m_ByIdent.find(h);
    return it == m_ByIdent.end() ? nullptr : it->second;
  }
  size_t Count(std::function<bool(const Datagram&)> f) const {
    size_t n = 0;
    for (const auto& d : sent)
      if (f(d)) n++;
    return n;
  }

  boost::asio::io_context loop;
  std::vector<Datagram> sent;
  std::function<bool(const Datagram&)> drop;  // true: lost on the way
  std::vector<std::unique_ptr<Member>> m_Members;

 private:
  void Deliver(const TestLink& sender, const Datagram& d) {
    // Looked up on delivery, not on sending, so a member added in between can still receive.
    Member* m = Find(d.to);
    if (!m || !m->dht) return;
    // The cast keeps the sum in 16 bits as ports are: for port 65535 the raw port is 0.
    if (!d.raw) {
      if (m->link->receiver_)
        m->link->receiver_(sender.GetIdentity(), d.fromPort, d.toPort, reinterpret_cast<const uint8_t*>(d.bytes.data()),
                           d.bytes.size(), nullptr);
    } else if (d.toPort == uint16_t(m->dht->GetPort() + 1))
      m->dht->HandleRawDatagram(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size());
    else
      m->otherRaw.push_back(d.bytes);
  }

  std::filesystem::path m_Dir;
  std::map<IdentHash, Member*> m_ByIdent;
};

inline void TestLink::SendDatagram(const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort,
                                   uint16_t toPort) {
  m_Net.Send(*this, false, buf, len, to, fromPort, toPort);
}
inline void TestLink::SendRawDatagram(const uint8_t* buf, size_t len, const IdentHash& to, uint16_t fromPort,
                                      uint16_t toPort) {
  m_Net.Send(*this, true, buf, len, to, fromPort, toPort);
}

}  // namespace dht_test

#endif

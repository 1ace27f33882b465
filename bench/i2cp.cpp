// Messages per second from one I2CP client to another through the I2CP server of a router in
// this process (SendMessage in, MessagePayload out), against raw datagrams between two of the
// router's own destinations with their datagram destinations, on the same route: zero-hop
// tunnels, two each way, an established ratchet session, 1 KiB and 16 KiB of random payload,
// gzip off on both (an I2CP client's payload arrives compressed or not as it chose). Each path
// keeps at most 256 messages (16 KiB: 64, the server's 1 MiB queue to a client) unread by the
// receiver, for 3 s or 24,000 messages; what does not arrive within 0.5 s counts as lost and
// opens the window again. The I2CP server runs its destinations on its own thread (the default),
// then each on a thread of its own.
//
// The I2CP clients speak the protocol over loopback TCP from this program: a signed
// CreateSession, the lease set the router asks for signed with an X25519 key, then SendMessage
// frames with nonce 0 (no status) and a reader counting MessagePayload frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/LeaseSet.h"
#include "destination/Datagram.h"
#include "I2CPSessionConfig.h"
#include "i2cp/I2CP.h"
#include "i2cp/I2CPFrames.h"
#include "tunnel/Tunnel.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"
#include "loopback_socket.h"
#include "message_window.h"
#include "zero_hop_router.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using benchsock::ConnectLoopback;
using benchsock::ReadAll;
using benchsock::WriteAll;

// A lease of the router's RequestVariableLeaseSet: the gateway and tunnel it names.
class LeaseTunnel : public i2p::tunnel::InboundTunnel {
 public:
  LeaseTunnel(const uint8_t* gw, uint32_t id) : InboundTunnel(gw, id, uint32_t(i2p::util::NowSeconds())) {}
  bool IsEstablished() const override { return true; }
};

class I2CPClient {
 public:
  explicit I2CPClient(std::string name)
      : m_Name(std::move(name)),
        m_Keys(i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                        i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true)) {}
  ~I2CPClient() {
    if (m_Fd >= 0) ::shutdown(m_Fd, SHUT_RDWR);
    if (m_Reader.joinable()) m_Reader.join();
    if (m_Fd >= 0) ::close(m_Fd);
  }

  // Connects, creates the session and answers the lease-set request; false when any step fails.
  bool Open(uint16_t port) {
    m_Fd = ConnectLoopback(port, 0);  // the reader waits as long as the session lasts
    if (m_Fd < 0) return Fail("connect");
    const uint8_t protocol = i2p::client::I2CP_PROTOCOL_BYTE;
    if (!WriteAll(m_Fd, &protocol, 1)) return Fail("protocol byte");
    m_Reader = std::thread([this] { ReadLoop(); });
    if (!Write(i2p::client::I2CP_CREATE_SESSION_MESSAGE, SessionConfig())) return Fail("CreateSession");
    std::unique_lock<std::mutex> l(m_Mutex);
    if (!m_Cv.wait_for(l, std::chrono::seconds(10), [&] { return m_Status >= 0; }) || m_Status != 1)
      return Fail("SessionStatus");
    if (!m_Cv.wait_for(l, std::chrono::seconds(60), [&] { return m_LeaseSetsSent > 0; }))
      return Fail("RequestVariableLeaseSet");
    return true;
  }

  bool Send(const i2p::data::IdentityEx& to, const Bytes& payload) {
    Bytes b(2 + to.GetFullLen() + 4);
    i2p::util::PutBE16(b.data(), m_SessionID);
    to.ToBuffer(b.data() + 2, to.GetFullLen());
    i2p::util::PutBE32(b.data() + 2 + to.GetFullLen(), uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), {0, 0, 0, 0});  // nonce 0: no status
    return Write(i2p::client::I2CP_SEND_MESSAGE_MESSAGE, b);
  }

  uint16_t SessionID() const { return m_SessionID; }
  const i2p::data::IdentityEx& Identity() const { return *m_Keys.GetPublic(); }
  std::atomic<uint64_t> payloads{0};

 private:
  bool Fail(const char* step) {
    std::fprintf(stderr, "i2cp: client %s: %s failed\n", m_Name.c_str(), step);
    return false;
  }

  bool Write(uint8_t type, const Bytes& payload) {
    Bytes f(5);
    i2p::util::PutBE32(f.data(), uint32_t(payload.size()));
    f[4] = type;
    f.insert(f.end(), payload.begin(), payload.end());
    std::lock_guard<std::mutex> l(m_WriteMutex);
    return WriteAll(m_Fd, f.data(), f.size());
  }

  Bytes SessionConfig() const {
    i2p::util::Mapping options;
    options.Insert("inbound.length", "0");
    options.Insert("outbound.length", "0");
    options.Insert("inbound.quantity", "2");
    options.Insert("outbound.quantity", "2");
    options.Insert("inbound.nickname", m_Name);
    return i2cptest::SessionConfig(m_Keys, options);
  }

  // A LeaseSet2 over the leases the router named, with a fresh X25519 key and its private half.
  Bytes LeaseSetAnswer(const Bytes& request) const {
    i2p::data::InboundTunnels tunnels;
    for (size_t i = 0, n = request.size() > 2 ? request[2] : 0; i < n && 3 + 44 * (i + 1) <= request.size(); i++) {
      const uint8_t* lease = request.data() + 3 + 44 * i;
      tunnels.push_back(std::make_shared<LeaseTunnel>(lease, i2p::util::BufBE32(lease + 32)));
    }
    uint8_t priv[32], pub[32];
    i2p::crypto::CreateECIESX25519AEADRatchetRandomKeys(priv, pub);
    auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    memcpy(key->pub.data(), pub, 32);
    i2p::data::LocalLeaseSet2 ls(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2, m_Keys,
                                 i2p::data::LocalEncryptionKeys{key}, tunnels, true, i2p::util::NowSeconds(), false);
    Bytes b(3);
    i2p::util::PutBE16(b.data(), m_SessionID);
    b[2] = i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2;
    b.insert(b.end(), ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
    b.insert(b.end(), {1, 0, 4, 0, 32});  // one private key: type 4, 32 bytes
    b.insert(b.end(), priv, priv + 32);
    return b;
  }

  void ReadLoop() {
    uint8_t header[5];
    Bytes payload;
    while (ReadAll(m_Fd, header, 5)) {
      payload.resize(i2p::util::BufBE32(header));
      if (!ReadAll(m_Fd, payload.data(), payload.size())) break;
      switch (header[4]) {
        case i2p::client::I2CP_MESSAGE_PAYLOAD_MESSAGE:
          payloads++;
          m_Cv.notify_all();
          break;
        case i2p::client::I2CP_SESSION_STATUS_MESSAGE:
          if (payload.size() >= 3) {
            std::lock_guard<std::mutex> l(m_Mutex);
            m_SessionID = i2p::util::BufBE16(payload.data());
            m_Status = payload[2];
          }
          m_Cv.notify_all();
          break;
        case i2p::client::I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE: {
          // every request is answered: the router asks again whenever its tunnels change
          const bool sent = Write(i2p::client::I2CP_CREATE_LEASESET2_MESSAGE, LeaseSetAnswer(payload));
          std::lock_guard<std::mutex> l(m_Mutex);
          if (sent) m_LeaseSetsSent++;
          m_Cv.notify_all();
          break;
        }
        default:
          break;
      }
    }
  }

  std::string m_Name;
  i2p::data::PrivateKeys m_Keys;
  int m_Fd = -1;
  std::thread m_Reader;
  std::mutex m_Mutex, m_WriteMutex;
  std::condition_variable m_Cv;
  int m_Status = -1;
  uint16_t m_SessionID = i2p::client::I2CP_NO_SESSION_ID;
  int m_LeaseSetsSent = 0;
};

using benchrate::Figure;
using benchrate::Measure;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return benchrouter::WaitFor(done, limit);
}

}  // namespace

int main() {
  // ZORV_BENCH_LOG=info (or debug) keeps the router's log in its data directory
  const char* logLevel = getenv("ZORV_BENCH_LOG");
  benchrouter::Router router(logLevel ? logLevel : "none");
  if (!router.IsStarted()) {
    std::fprintf(stderr, "i2cp: the router did not start\n");
    return 1;
  }
  if (!logLevel) i2p::log::GetLogWriter().SetLogLevelByName("none");
  const std::vector<size_t> sizes = {1024, 16384};
  struct Row {
    bool singleThread;
    size_t size;
    Figure datagrams, i2cp;
  };
  std::vector<Row> rows;
  for (bool singleThread : {true, false}) {
  i2p::client::I2CPServer server("127.0.0.1", 0, singleThread);
  server.Start();
  // Each size gets new destinations and sessions: a receiver that sends nothing back answers
  // the sender's next key only when something else makes it write, so one send tag set
  // (65,534 messages) is all a one-way flood may count on.
  for (size_t size : sizes) {
    // as many messages in flight as fill the server's 1 MiB queue to a client, at most 256
    const uint64_t window = std::min<uint64_t>(256, (1u << 20) / size);
    const std::string n = std::to_string(size) + (singleThread ? "s" : "m");
    auto a = router.AddDestination("dga" + n), b = router.AddDestination("dgb" + n);
    if (!WaitFor([&] { return a->IsReady() && b->IsReady(); }, std::chrono::seconds(60)) ||
        !benchrouter::Router::GiveLeaseSet(a, b) || !benchrouter::Router::GiveLeaseSet(b, a)) {
      std::fprintf(stderr, "i2cp: the datagram destinations are not ready\n");
      return 1;
    }
    auto da = a->CreateDatagramDestination(false, 1), db = b->CreateDatagramDestination(false, 1);
    std::atomic<uint64_t> dgReceived{0};
    db->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                        const i2p::util::Mapping*) { dgReceived++; },
                    0);
    db->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t*, size_t) { dgReceived++; }, 0);

    I2CPClient alice("alice" + n), bob("bob" + n);
    if (!alice.Open(server.GetPort()) || !bob.Open(server.GetPort())) return 1;
    auto sa = server.FindSession(alice.SessionID()), sb = server.FindSession(bob.SessionID());
    if (!sa || !sb ||
        !WaitFor([&] { return sa->GetDestination()->IsReady() && sb->GetDestination()->IsReady(); },
                 std::chrono::seconds(30)) ||
        !benchrouter::Router::GiveLeaseSet(*sa->GetDestination(), *sb->GetDestination()) ||
        !benchrouter::Router::GiveLeaseSet(*sb->GetDestination(), *sa->GetDestination())) {
      std::fprintf(stderr, "i2cp: the I2CP destinations are not ready\n");
      return 1;
    }
    Bytes payload(size);
    RAND_bytes(payload.data(), int(size));
    // warm-up: a repliable datagram, and an I2CP message, open the ratchet sessions; the
    // receivers' replies (the I2CP destination's after a second) move the senders to Existing
    // Session messages
    benchrouter::OnLoop(a->GetService(), [&] {
      da->SendDatagramTo(payload.data(), size, b->GetIdentHash());
      return true;
    });
    alice.Send(bob.Identity(), payload);
    WaitFor([&] { return dgReceived > 0 && bob.payloads > 0; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto dgSend = [&] {
      boost::asio::post(a->GetService(), [&, size] { da->SendRawDatagramTo(payload.data(), size, b->GetIdentHash()); });
      return true;
    };
    // taken in turn, twice, so that neither has the warm-up to itself; the better of each
    Figure dg, ic;
    for (int round = 0; round < 2; round++) {
      auto d = Measure(dgSend, dgReceived, window);
      if (d.perSecond > dg.perSecond) dg = d;
      auto i = Measure([&] { return alice.Send(bob.Identity(), payload); }, bob.payloads, window);
      if (i.perSecond > ic.perSecond) ic = i;
    }
    benchrouter::OnLoop(a->GetService(), [] { return true; });  // the posted sends have run
    rows.push_back({singleThread, size, dg, ic});
    db->ResetReceiver(0);
    db->ResetRawReceiver(0);
  }
  server.Stop();
  }

  std::printf("messages per second between two destinations of one router (zero-hop tunnels)\n");
  bool ok = true;
  for (auto& r : rows) {
    std::printf("  %s thread, %5zu bytes: raw datagrams %8.0f/s (%llu read, %llu lost)   I2CP %8.0f/s (%llu read, %llu lost)"
                "   ratio %.4f\n",
                r.singleThread ? "server" : "own   ", r.size, r.datagrams.perSecond,
                (unsigned long long)r.datagrams.received, (unsigned long long)r.datagrams.lost, r.i2cp.perSecond,
                (unsigned long long)r.i2cp.received, (unsigned long long)r.i2cp.lost,
                r.datagrams.perSecond ? r.i2cp.perSecond / r.datagrams.perSecond : 0.0);
    ok = ok && r.datagrams.perSecond > 0 && r.i2cp.perSecond > 0;
  }
  return ok ? 0 : 1;
}

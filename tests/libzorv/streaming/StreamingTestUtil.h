#ifndef ZORV_TESTS_STREAMING_TEST_UTIL_H
#define ZORV_TESTS_STREAMING_TEST_UTIL_H

// Two client destinations joined by a test pipe: their outbound tunnels hand each garlic
// message to the other destination's inbound tunnel through the I/O loop, losing, duplicating,
// reordering and delaying messages as configured, with a fixed seed. The fake floodfill of the
// destination tests gives them each other's lease sets. Time runs kTimeScale times faster than
// real time: the wall clock that the streams read and the timers they arm are scaled alike, so
// a 9-second resend time-out takes 0.9 s.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>

#include "data/Blinding.h"
#include "destination/DestinationTestUtil.h"
#include "streaming/Streaming.h"
#include "util/Gzip.h"
#include "tunnel/StandInTunnels.h"

namespace i2p {
namespace stream {

// Reaches the inner state of a stream for the tests of windows, timers and receiving.
struct StreamTestAccess {
  static void SetStatus(Stream& s, StreamStatus st) { s.m_Status = st; }
  // No send, resend or acknowledgement pending: nothing the loop runs later sends a packet.
  static void CancelSendTimers(Stream& s) {
    s.m_SendTimer.cancel();
    s.m_ResendTimer.cancel();
    s.m_AckSendTimer.cancel();
  }
  static void SetWindow(Stream& s, float window, int increment) {
    s.m_WindowSize = window;
    s.m_WindowIncCounter = increment;
  }
  static void SetBudget(Stream& s, int n) { s.m_NumPacketsToSend = n; }
  static void SetSendTime(Stream& s, bool on) { s.m_IsSendTime = on; }
  static void SetLastSendTime(Stream& s, uint64_t t) { s.m_LastSendTime = t; }
  static void SetAckReceiveInterval(Stream& s, uint64_t i) {
    s.m_ACKRecieveInterval = i;
    s.m_LastACKRecieveTime = 0;
  }
  static void SetPacingTime(Stream& s, uint64_t us) { s.m_PacingTime = us; }
  static boost::asio::steady_timer::time_point SendTimerExpiry(Stream& s) { return s.m_SendTimer.expiry(); }
  static void ClearWindowState(Stream& s) {
    s.m_LastWindowIncTime = 0;
    s.m_WindowDropTargetSize = 0;
    s.m_LastWindowDropSize = 0;
    s.m_PacingTimeRem = 0;
  }
  static void SetPathUpdatePending(Stream& s, bool p) { s.m_IsFirstACK = p; }
  static void SetWindowDropMode(Stream& s, bool on) { s.m_IsWinDropped = on; }
  static void QueueSendData(Stream& s, size_t n) {
    std::vector<uint8_t> data(n, 0x5a);
    s.m_SendBuffer.Add(std::make_shared<SendBuffer>(data.data(), n, nullptr));
  }
  // A sent packet with this sequence number and send time, as SendBuffer leaves it.
  static void AddSentPacket(Stream& s, uint32_t seqn, uint64_t sendTime) {
    Packet* p = s.m_LocalDestination.NewPacket();
    std::memset(p->buf, 0, PACKET_HEADER_SIZE);
    i2p::util::PutBE32(p->buf + 8, seqn);
    p->len = PACKET_HEADER_SIZE;
    p->sendTime = sendTime;
    s.m_SentPackets.insert(p);
    if (seqn >= s.m_SequenceNumber) s.m_SequenceNumber = seqn + 1;
  }
  static void SaveReceived(Stream& s, uint32_t seqn) {
    Packet* p = s.m_LocalDestination.NewPacket();
    std::memset(p->buf, 0, PACKET_HEADER_SIZE);
    i2p::util::PutBE32(p->buf + 8, seqn);
    p->len = PACKET_HEADER_SIZE;
    s.SavePacket(p);
  }
  static void SetLastReceived(Stream& s, int32_t last) {
    s.m_LastReceivedSequenceNumber = last;
    s.m_LastConfirmedReceivedSequenceNumber = last;
  }
  static void SendQuickAck(Stream& s) { s.SendQuickAck(); }
  static void ScheduleAck(Stream& s, int ms) { s.ScheduleAck(ms); }
  static void SendFromBuffer(Stream& s) { s.SendBuffer(); }
  static void Resend(Stream& s) { s.HandleResendTimer(boost::system::error_code()); }
};

}  // namespace stream
}  // namespace i2p

namespace streamtest {

using desttest::Net;
using i2p::data::IdentHash;
using i2p::stream::Packet;
using i2p::stream::Stream;
using i2p::stream::StreamingDestination;
using i2p::stream::StreamStatus;

constexpr int kTimeScale = 10;

// Wall-clock time that runs kTimeScale times faster than the steady clock, from the real now.
class ScaledClock {
 public:
  explicit ScaledClock(int scale = kTimeScale) {
    Scale() = scale;
    i2p::util::SetWallClockSource(nullptr);
    Base() = i2p::util::WallClockMicroseconds();
    Start() = std::chrono::steady_clock::now();
    i2p::util::SetWallClockSource(&Read);
  }
  ~ScaledClock() { i2p::util::SetWallClockSource(nullptr); }

 private:
  static uint64_t& Base() {
    static uint64_t b = 0;
    return b;
  }
  static std::chrono::steady_clock::time_point& Start() {
    static std::chrono::steady_clock::time_point t;
    return t;
  }
  static int& Scale() {
    static int s = kTimeScale;
    return s;
  }
  static uint64_t Read() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start()).count();
    return Base() + uint64_t(elapsed) * uint64_t(Scale());
  }
};

// What the pipe does to the garlic messages between the destinations.
struct PipeFaults {
  double loss = 0, duplication = 0, reordering = 0;
  int delayUs = 0;             // real microseconds every message waits
  int reorderExtraUs = 2000;   // more for a message that is reordered
  bool blocked = false;        // everything is lost
  uint32_t seed = 1;
};

// A destination that also keeps every streaming packet that reaches it, inflated.
class TapDestination : public i2p::client::ClientDestination {
 public:
  using ClientDestination::ClientDestination;
  std::vector<std::vector<uint8_t>> packets;
  bool keepPackets = true;
  uint64_t dataMessages = 0;  // every Data message that reached the destination

 protected:
  void HandleDataMessage(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from) override {
    dataMessages++;
    if (keepPackets && len > 14 && buf[4 + 9] == i2p::stream::PROTOCOL_TYPE_STREAMING) {
      const uint32_t l = i2p::util::BufBE32(buf);
      if (l <= len - 4) {
        std::vector<uint8_t> out(i2p::stream::MAX_PACKET_SIZE);
        i2p::util::GzipInflater inf;
        const size_t n = inf.Inflate(buf + 4, l, out.data(), out.size());
        out.resize(n);
        if (n) packets.push_back(std::move(out));
      }
    }
    ClientDestination::HandleDataMessage(buf, len, from);
  }
};

class Pipe {
 public:
  explicit Pipe(Net& net) : m_Net(net) {}
  PipeFaults faults;
  std::atomic<uint64_t> sent{0}, lost{0}, duplicated{0};

  void Send(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> msg) {
    const IdentHash hash(gw);
    for (auto& f : m_Net.floodfills)
      if (f->ri->GetIdentHash() == hash) return m_Net.Deliver(gw, tunnel, msg);
    sent++;
    if (faults.blocked || Chance(faults.loss)) {
      lost++;
      return;
    }
    msg->EnsureChks();
    // a copy now, of the message's own size: the sender's buffer goes back to its pool
    auto copy = i2p::CopyI2NPMessage(msg);
    if (!copy) return;
    const int copies = Chance(faults.duplication) ? 2 : 1;
    if (copies == 2) duplicated++;
    for (int i = 0; i < copies; i++) {
      int delay = faults.delayUs;
      if (Chance(faults.reordering)) delay += 1 + int(m_Rng() % uint32_t(faults.reorderExtraUs));
      // every delivery gets its own buffer: the receiver decrypts in place
      auto m = i == copies - 1 ? copy : i2p::CopyI2NPMessage(copy);
      if (!delay) {
        boost::asio::post(m_Net.io, [this, hash, tunnel, m]() { DeliverToDestination(hash, tunnel, m); });
        continue;
      }
      auto timer = std::make_shared<boost::asio::steady_timer>(m_Net.io);
      timer->expires_after(std::chrono::microseconds(delay));
      timer->async_wait([this, timer, hash, tunnel, m](const boost::system::error_code&) {
        DeliverToDestination(hash, tunnel, m);
      });
    }
  }
  void Seed() { m_Rng.seed(faults.seed); }

  // As the net delivers to an inbound tunnel, without another copy: each delivery owns its
  // message (the receiver decrypts it in place).
  void DeliverToDestination(const IdentHash& gw, uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> msg) {
    auto it = m_Net.inbound.find({gw.ToBase64(), tunnel});
    if (it == m_Net.inbound.end()) return;
    auto dest = it->second.lock();
    if (!dest) return;
    if (msg->GetTypeID() == i2p::eI2NPGarlic)
      dest->ProcessGarlicMessage(msg);
    else if (msg->GetTypeID() == i2p::eI2NPDeliveryStatus)
      dest->ProcessDeliveryStatusMessage(msg);
    else
      dest->HandleI2NPMessage(msg->GetBuffer(), msg->GetLength());
  }

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_Rng) < p; }
  Net& m_Net;
  std::mt19937 m_Rng{1};
};

inline std::string Sha256Hex(const uint8_t* data, size_t len) {
  uint8_t digest[32];
  SHA256(data, len, digest);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (auto b : digest) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Two destinations a and b with published lease sets, joined by the pipe.
struct StreamPair {
  ScaledClock clock;
  Net net;
  desttest::ScopedDataDir dir;
  Pipe pipe;
  std::shared_ptr<TapDestination> a, b;

  explicit StreamPair(const i2p::util::Mapping* paramsA = nullptr, const i2p::util::Mapping* paramsB = nullptr,
                      int timeScale = kTimeScale, const i2p::data::PrivateKeys* keysA = nullptr,
                      const i2p::data::PrivateKeys* keysB = nullptr)
      : clock(timeScale), net(timeScale), pipe(net) {
    net.AddFloodfill();
    a = std::make_shared<TapDestination>(net.io, keysA ? *keysA : desttest::NewDestinationKeys(), true, paramsA);
    b = std::make_shared<TapDestination>(net.io, keysB ? *keysB : desttest::NewDestinationKeys(), true, paramsB);
    a->Start();
    b->Start();
    Attach(a);
    Attach(b);
    EXPECT_TRUE(Published(a));
    EXPECT_TRUE(Published(b));
  }
  ~StreamPair() {
    net.Stop(a);
    net.Stop(b);
  }
  void Attach(std::shared_ptr<i2p::client::LeaseSetDestination> dest) {
    dest->GetTunnelPool()->OnTunnelCreated(std::make_shared<zorv_test::StandInOutbound>(
        [p = &pipe](const uint8_t* gw, uint32_t t, std::shared_ptr<i2p::I2NPMessage> m) { p->Send(gw, t, std::move(m)); }));
    AddInbound(dest);
  }
  // A new inbound tunnel replaces the destination's one in its pool, so that it publishes a
  // lease set with the new lease only; the old tunnel still delivers, as an expiring tunnel
  // does, until CutReplacedInbound. Returns the new tunnel's id.
  uint32_t ReplaceInbound(const std::shared_ptr<TapDestination>& dest) {
    m_Replaced[dest.get()] = m_Inbound[dest.get()];
    dest->GetTunnelPool()->OnTunnelExpired(
        std::static_pointer_cast<i2p::tunnel::InboundTunnel>(m_Replaced[dest.get()].tunnel));
    AddInbound(dest);
    return m_Inbound[dest.get()].id;
  }
  // What still reaches the replaced tunnel's gateway is lost from now on.
  void CutReplacedInbound(const std::shared_ptr<TapDestination>& dest) {
    const auto& old = m_Replaced[dest.get()];
    net.inbound.erase({old.gw.ToBase64(), old.id});
  }
  // One more inbound tunnel in the destination's pool beside its first one: its next lease
  // set has a lease of each.
  void AddSecondInbound(const std::shared_ptr<TapDestination>& dest) {
    IdentHash gw;
    RAND_bytes(gw.data(), 32);
    const uint32_t id = net.nextTunnelID++;
    auto in = std::make_shared<zorv_test::StandInInbound>(gw, id);
    net.inbound[{gw.ToBase64(), id}] = dest;
    m_Extra.push_back(in);
    dest->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(in));
  }
  // What reaches the lease's tunnel is lost from now on, its destination unaware (a hop of
  // the tunnel died).
  void CutLease(const i2p::data::Lease& lease) { net.inbound.erase({lease.tunnelGateway.ToBase64(), lease.tunnelID}); }

 private:
  struct Inbound {
    std::shared_ptr<zorv_test::StandInInbound> tunnel;
    IdentHash gw;
    uint32_t id = 0;
  };
  std::map<const void*, Inbound> m_Inbound, m_Replaced;
  std::vector<std::shared_ptr<zorv_test::StandInInbound>> m_Extra;
  void AddInbound(std::shared_ptr<i2p::client::LeaseSetDestination> dest) {
    IdentHash gw;
    RAND_bytes(gw.data(), 32);
    const uint32_t id = net.nextTunnelID++;
    auto in = std::make_shared<zorv_test::StandInInbound>(gw, id);
    net.inbound[{gw.ToBase64(), id}] = dest;
    m_Inbound[dest.get()] = {in, gw, id};
    dest->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(in));
  }

 public:
  // The floodfill holds d's lease set: under its ident hash, or an encrypted one under the
  // store hash of its blinded key.
  bool Published(const std::shared_ptr<TapDestination>& d) {
    const IdentHash blinded = i2p::data::BlindedPublicKey(d->GetIdentity()).GetStoreHash();
    return net.RunUntil([&] {
      return d->GetCurrentLeaseSet() &&
             (net.floodfills[0]->stored.count(d->GetIdentHash()) || net.floodfills[0]->stored.count(blinded));
    });
  }
  // from looks the lease set of to up, so that packets from to can be checked against it.
  std::shared_ptr<i2p::data::LeaseSet> Lookup(const std::shared_ptr<TapDestination>& from,
                                              const std::shared_ptr<TapDestination>& to) {
    std::shared_ptr<i2p::data::LeaseSet> result;
    bool done = false;
    from->RequestDestination(to->GetIdentHash(), [&](std::shared_ptr<i2p::data::LeaseSet> ls) {
      result = ls;
      done = true;
    });
    net.RunUntil([&] { return done; });
    return result;
  }
  // a opens a stream to b (port 0) and b's acceptor takes it.
  bool Connect(std::shared_ptr<Stream>& out, std::shared_ptr<Stream>& in, std::chrono::milliseconds limit =
                                                                              std::chrono::seconds(15)) {
    b->AcceptStreams([&in](std::shared_ptr<Stream> s) {
      if (s) in = s;
    });
    bool done = false;
    a->CreateStream(
        [&](std::shared_ptr<Stream> s) {
          out = s;
          done = true;
        },
        b->GetIdentHash());
    if (!net.RunUntil([&] { return done; }, limit) || !out) return false;
    // the SYN leaves with the first send
    out->Send(nullptr, 0);
    return net.RunUntil([&] { return in != nullptr && out->IsEstablished(); }, limit);
  }
};

// What the garlic of a SYN leaves behind at b: a live ratchet session with a, through which
// b answers packets that the tests hand it directly. A ping from a opens it.
inline void SessionBack(StreamPair& p) {
  bool pong = false;
  p.a->GetStreamingDestination()->SetPongHandler([&](const IdentHash*) { pong = true; });
  p.a->SendPing(p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return pong; }));
  p.a->GetStreamingDestination()->ResetPongHandler();
  p.a->packets.clear();
  p.b->packets.clear();
}

// Builds packets as a peer would write them.
struct PacketBuilder {
  uint32_t sendStreamID = 0, recvStreamID = 0, seqn = 0, ackThrough = 0;
  std::vector<uint32_t> nacks;
  uint8_t resendDelay = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> options, payload;

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> p(22 + 4 * nacks.size());
    i2p::util::PutBE32(p.data(), sendStreamID);
    i2p::util::PutBE32(p.data() + 4, recvStreamID);
    i2p::util::PutBE32(p.data() + 8, seqn);
    i2p::util::PutBE32(p.data() + 12, ackThrough);
    p[16] = uint8_t(nacks.size());
    for (size_t i = 0; i < nacks.size(); i++) i2p::util::PutBE32(p.data() + 17 + 4 * i, nacks[i]);
    size_t o = 17 + 4 * nacks.size();
    p[o] = resendDelay;
    i2p::util::PutBE16(p.data() + o + 1, flags);
    i2p::util::PutBE16(p.data() + o + 3, uint16_t(options.size()));
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }
  // A SYN from keys: from, max packet size and, when signed, the signature over the whole packet.
  static std::vector<uint8_t> Syn(const i2p::data::PrivateKeys& keys, uint32_t recvID, bool sign,
                                  const std::vector<uint8_t>& payload = {}) {
    PacketBuilder b;
    b.recvStreamID = recvID;
    b.flags = i2p::stream::PACKET_FLAG_SYNCHRONIZE | i2p::stream::PACKET_FLAG_FROM_INCLUDED |
              i2p::stream::PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED | i2p::stream::PACKET_FLAG_NO_ACK;
    auto ident = keys.GetPublic();
    b.options.resize(ident->GetFullLen() + 2);
    ident->ToBuffer(b.options.data(), ident->GetFullLen());
    i2p::util::PutBE16(b.options.data() + ident->GetFullLen(), 1812);
    if (sign) {
      b.flags |= i2p::stream::PACKET_FLAG_SIGNATURE_INCLUDED;
      b.options.resize(b.options.size() + keys.GetSignatureLen(), 0);
    }
    b.payload = payload;
    auto p = b.Build();
    if (sign) SignInPlace(keys, p, 22 + ident->GetFullLen() + 2);
    return p;
  }
  static void SignInPlace(const i2p::data::PrivateKeys& keys, std::vector<uint8_t>& p, size_t sigOffset) {
    keys.Sign(p.data(), p.size(), p.data() + sigOffset);
  }
};

// A Data-message payload (the gzip member) as the dispatcher receives it: a stored member.
inline std::vector<uint8_t> Member(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> m(packet.size() + i2p::util::kGzipStoredOverhead);
  m.resize(i2p::util::GzipWrapStored(packet.data(), packet.size(), m.data(), m.size()));
  return m;
}

inline void Feed(StreamingDestination& d, const std::vector<uint8_t>& packet,
                 i2p::garlic::ECIESX25519AEADRatchetSession* from = nullptr) {
  auto m = Member(packet);
  d.HandleDataMessagePayload(m.data(), m.size(), from);
}

// Reads a stream to its end into data; done once the stream reports end of file or an error.
struct Reader {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> data, buf = std::vector<uint8_t>(65536);
  bool done = false;
  boost::system::error_code end;

  void Next() {
    if (!stream) return;  // let go of: reads no more
    stream->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()),
                         [this](const boost::system::error_code& ecode, size_t n) {
                           if (n) data.insert(data.end(), buf.begin(), buf.begin() + long(n));
                           if (ecode && ecode != boost::asio::error::operation_aborted) {
                             end = ecode;
                             done = true;
                             return;
                           }
                           Next();
                         },
                         3600);
  }
};

}  // namespace streamtest

#endif

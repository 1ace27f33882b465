#ifndef ZORV_TESTS_DESTINATION_PAIR_H
#define ZORV_TESTS_DESTINATION_PAIR_H

// Two started destinations with one tunnel each and one floodfill, and the same pair with
// datagram destinations whose receivers (port 0, repliable and raw) keep what reaches b.

#include <string>
#include <vector>

#include "destination/DestinationTestUtil.h"
#include "util/LogCapture.h"

namespace desttest {

// Runs the loop until a line holding the text was logged.
inline bool RunUntilLogged(Net& net, const LogCapture& log, const std::string& text) {
  return net.RunUntil([&] { return LogCapture::Count(log.Lines(), text) > 0; });
}

struct Pair {
  Net net;
  ScopedDataDir dir;
  garlictest::ScopedClock clock;
  std::shared_ptr<i2p::client::ClientDestination> a, b;

  explicit Pair(const i2p::util::Mapping* params = nullptr, bool isPublic = true, int timerScale = kTimerScale)
      : net(timerScale) {
    net.AddFloodfill();
    a = MakeDestination(net, NewDestinationKeys(), isPublic, params);
    b = MakeDestination(net, NewDestinationKeys(), isPublic, params);
    a->Start();
    b->Start();
    net.AttachTunnels(a);
    net.AttachTunnels(b);
  }
  ~Pair() {
    net.Stop(a);
    net.Stop(b);
  }
  bool Published(const std::shared_ptr<i2p::client::ClientDestination>& d) {
    return net.RunUntil([&] { return d->GetCurrentLeaseSet() && net.floodfills[0]->stored.count(d->GetIdentHash()); });
  }
};

struct Received {
  IdentHash from;
  uint16_t fromPort = 0, toPort = 0;
  std::vector<uint8_t> payload;
  bool hadOptions = false;
};

struct DatagramPair : Pair {
  std::shared_ptr<i2p::datagram::DatagramDestination> da, db;
  std::vector<Received> atB;
  std::vector<std::vector<uint8_t>> rawAtB;
  DatagramPair(int version, bool gzip = true) {
    EXPECT_TRUE(Published(a));
    EXPECT_TRUE(Published(b));
    da = a->CreateDatagramDestination(gzip, version);
    db = b->CreateDatagramDestination(gzip, version);
    db->SetReceiver(
        [this](const i2p::data::IdentityEx& from, uint16_t fp, uint16_t tp, const uint8_t* buf, size_t len,
               const i2p::util::Mapping* opts) {
          atB.push_back({from.GetIdentHash(), fp, tp, std::vector<uint8_t>(buf, buf + len), opts != nullptr});
        },
        0);
    db->SetRawReceiver([this](uint16_t, uint16_t, const uint8_t* buf, size_t len) {
      rawAtB.emplace_back(buf, buf + len);
    }, 0);
  }
  // The ratchet session that from's datagram session to `to` routes through, or null.
  static std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> RatchetTo(
      i2p::datagram::DatagramDestination& from, const IdentHash& to) {
    auto session = from.FindSession(to);
    if (!session) return nullptr;
    return std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(session->GetRoutingSession());
  }
  // Runs the loop until b's New Session Reply has brought a's ratchet session to b to Existing
  // Session messages.
  bool ReplyArrived() {
    return net.RunUntil([&] {
      auto s = RatchetTo(*da, b->GetIdentHash());
      return s && s->GetState() == i2p::garlic::eSessionStateEstablished;
    });
  }
  // stopped before the receivers' vectors go
  ~DatagramPair() {
    net.Stop(a);
    net.Stop(b);
  }
};


}  // namespace desttest

#endif

// Eight threads on the manager at once while its "Transports" thread runs: two send messages,
// two report sessions established, two report them ended and two pick first hops. Run under
// ThreadSanitizer by scripts/tsan.sh (10 s); the ordinary test build runs it for 2 s.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "transport/TransportsTestUtil.h"
#include "util/LogCapture.h"

namespace {

using i2p::transport::Transports;
using zorv_test::FakeSession;

int StressSeconds() {
  const char* v = std::getenv("ZORV_STRESS_SECONDS");
  const int s = v ? std::atoi(v) : 2;
  return s > 0 && s <= 600 ? s : 2;
}

TEST(TransportsStress, SendConnectDisconnectAndSelectTogether) {
  LogCapture log("error");
  zorv_test::FakeRouterWorld world;
  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> idents;
  for (int i = 0; i < 32; i++) {
    idents.push_back(zorv_test::NewRouterIdentity());
    world.Add(std::make_shared<zorv_test::TestRouterInfo>(idents.back()));
  }
  Transports t;
  t.SetEnvironment(world.Environment());
  t.SetCheckReserved(true);
  t.Start(false, false);

  std::atomic<bool> stop{false};
  std::mutex sessionsMutex;
  std::deque<std::shared_ptr<FakeSession>> established;
  std::atomic<uint64_t> sent{0}, connected{0}, disconnected{0}, picked{0}, picks{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      while (!stop) {
        Transports::MessageList msgs{zorv_test::TestMessage(), zorv_test::TestMessage()};
        t.SendMessages(idents[rng() % idents.size()]->GetIdentHash(), msgs);
        sent += 2;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      while (!stop) {
        const auto& ident = idents[rng() % idents.size()];
        const std::string addr = "10.0." + std::to_string(rng() % 8) + "." + std::to_string(1 + rng() % 200);
        auto s = std::make_shared<FakeSession>(nullptr, addr.c_str(), ident);
        t.PeerConnected(s);
        connected++;
        {
          std::lock_guard<std::mutex> l(sessionsMutex);
          established.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&] {
      while (!stop) {
        std::shared_ptr<FakeSession> s;
        {
          std::lock_guard<std::mutex> l(sessionsMutex);
          if (established.size() > 8) {
            s = established.front();
            established.pop_front();
          }
        }
        if (s) {
          if (disconnected % 3 == 0) s->SetEstablished(false);
          t.PeerDisconnected(s);
          disconnected++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      while (!stop) {
        if (t.GetRandomPeer(w == 1, nullptr)) picked++;
        picks++;
        t.HasTooManyPeersInSubnet(world.Environment().findRouter(idents[picks % idents.size()]->GetIdentHash()));
        std::this_thread::yield();
      }
    });
  // the clean-up pass runs on the manager's thread meanwhile
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::post(t.GetService(), [&t] { t.CleanupPeers(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& th : threads) th.join();
  t.Stop();
  std::printf("stress: %llu messages, %llu connected, %llu disconnected, %llu of %llu picks found a peer\n",
              (unsigned long long)sent, (unsigned long long)connected, (unsigned long long)disconnected,
              (unsigned long long)picked, (unsigned long long)picks);
  EXPECT_GT(connected.load(), 0u);
  EXPECT_GT(disconnected.load(), 0u);
  EXPECT_GT(picked.load(), 0u);
  EXPECT_EQ(t.GetNumPeers(), 0);
}

}  // namespace

#ifndef ZORV_TESTS_CLIENT_BOB_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_BOB_TEST_UTIL_H

// A BOB command channel in this process on a free loopback port, running on the loop of the
// streaming tests' pipe: the destinations its tunnels make get stand-in tunnels on that pipe
// as soon as they exist, beside the two published destinations a and b of the pair. The
// applications are blocking socket clients (or programs) beside the loop.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../sam/SAMTestUtil.h"
#include "ClientContext.h"
#include "bob/BOB.h"

namespace bobtest {

using samtest::Client;

class ChannelFixture : public testing::Test {
 protected:
  void SetUp() override {
    samtest::StartClientServices(p);
    channel = std::make_shared<i2p::client::BOBCommandChannel>(p.net.io, "127.0.0.1", 0);
    channel->Start();
    port = channel->GetEndpoint().port();
  }
  void TearDown() override {
    p.net.io.stop();
    channel->Stop();
    // the completions of the closed acceptor and sockets name the channel: they run before it
    // goes (a marker posted after them runs after them), however slow the machine
    bool drained = false;
    boost::asio::post(p.net.io, [&drained] { drained = true; });
    for (int i = 0; i < 1000 && !drained; i++) p.net.RunFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(drained);
    p.net.RunFor(std::chrono::milliseconds(50));
    p.net.io.stop();
    channel.reset();
    p.net.RunFor(std::chrono::milliseconds(20));
    p.net.io.stop();
    i2p::client::context.Stop();
    p.net.RunFor(std::chrono::milliseconds(20));
  }
  // Gives every destination made on the pipe's loop its tunnels.
  void AttachNew() {
    for (auto& [hash, d] : i2p::client::context.GetLocalDestinations()) {
      if (&d->GetService() != &p.net.io || attached.count(d.get())) continue;
      attached.insert(d.get());
      p.Attach(d);
    }
  }
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return p.net.RunUntil(
        [&] {
          AttachNew();
          return pred();
        },
        limit);
  }
  // Runs the application in a thread while the loop runs.
  void Drive(const std::function<void()>& app, std::chrono::seconds limit = std::chrono::seconds(60)) {
    e2etest::AsyncTask t(app);
    EXPECT_TRUE(RunUntil([&] { return t.Done(); }, limit));
    t.Join();
  }
  // A connection past the greeting.
  static bool Greeted(Client& c) { return c.ReadLine() == "BOB 00.00.10\n" && c.ReadLine() == "OK\n"; }
  // The destination's lease set is at the floodfill.
  bool Published(const std::shared_ptr<i2p::client::ClientDestination>& d) {
    return RunUntil([&] { return d->GetCurrentLeaseSet() && p.net.floodfills[0]->stored.count(d->GetIdentHash()); });
  }

  streamtest::StreamPair p;
  std::shared_ptr<i2p::client::BOBCommandChannel> channel;
  uint16_t port = 0;
  std::set<const void*> attached;
};

}  // namespace bobtest

#endif

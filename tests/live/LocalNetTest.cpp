// Live tests: small networks of our own routers on 127.0.0.x, started with scripts/localnet.sh
// (the routers are ferrowyn with the remote control of LiveRouter.cpp). Each test bounds its
// waits and stops its network; the folder with every log is kept under the test's temporary
// directory and named in a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

TEST(LocalNet, ThousandMessagesOverNTCP2ArriveInOrder) {
  LocalNet net(2, {"--no-ssu2"}, "order");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  net.Command(1, "watch " + net.Hash(2));
  net.Command(2, "watch " + net.Hash(1));
  // Messages wait for a session in a queue of at most 150; the session comes first.
  net.Command(1, "connect " + net.Hash(2));
  ASSERT_TRUE(WaitUntil([&] { return net.Established(1, 2) && net.Established(2, 1); }, 30s)) << net.Dir();
  net.Command(1, "send " + net.Hash(2) + " 1000");
  EXPECT_TRUE(WaitUntil([&] { return net.Received(2).size() >= 1000; }, 60s))
      << net.Received(2).size() << " arrived; " << net.Dir();
  const auto received = net.Received(2);
  ASSERT_EQ(received.size(), 1000u) << net.Dir();
  for (size_t i = 0; i < received.size(); i++) ASSERT_EQ(received[i], std::to_string(i)) << net.Dir();
  EXPECT_TRUE(net.Established(1, 2) && net.Established(2, 1)) << net.Dir();
}

TEST(LocalNet, HybridHandshakeTakenThreeTimesInFour) {
  LocalNet net(2, {"--no-ssu2", "--set", "ntcp2.version=4"}, "hybrid");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  constexpr int kCycles = 200;
  net.Command(1, "cycle " + net.Hash(2) + " " + std::to_string(kCycles));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = net.Cycles(1);
        return !c.empty() && c.back() == "done";
      },
      150s))
      << net.Dir();
  int hybrid = 0, standard = 0, other = 0;
  for (auto& l : net.Cycles(1)) {
    if (l == "done") continue;
    const std::string version = l.substr(0, l.find(' '));
    if (version == "4")
      hybrid++;
    else if (version == "2")
      standard++;
    else
      other++;
  }
  EXPECT_EQ(hybrid + standard, kCycles) << net.Dir();
  EXPECT_EQ(other, 0) << net.Dir();
  // one draw in four falls back to the standard handshake: 150 expected, 5 standard
  // deviations (6.1 each) either way
  EXPECT_GE(hybrid, 120) << standard << " standard; " << net.Dir();
  EXPECT_LE(hybrid, 180) << standard << " standard; " << net.Dir();
}

// Versions 2 to 5 against each other: every pair connects, with the hybrid only when both
// ends run one, and then in the responder's variant. The lower-numbered router dials (the
// network's own traffic may dial first either way); the second network reverses the versions.
TEST(LocalNet, EveryVersionPairConnects) {
  for (bool reversed : {false, true}) {
    std::vector<int> versions = {2, 3, 4, 5};
    if (reversed) versions = {5, 4, 3, 2};
    std::vector<std::string> extra = {"--no-ssu2"};
    for (int i = 1; i <= 4; i++) {
      extra.push_back("--set-" + std::to_string(i));
      extra.push_back("ntcp2.version=" + std::to_string(versions[size_t(i - 1)]));
    }
    LocalNet net(4, extra, reversed ? "matrix-reversed" : "matrix");
    ASSERT_TRUE(net.WaitReady()) << net.Dir();
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++)
        if (i != j) net.Command(i, "watch " + net.Hash(j));
    // One end dials: two ends dialling at once would race for the session.
    for (int i = 1; i <= 4; i++)
      for (int j = i + 1; j <= 4; j++) net.Command(i, "connect " + net.Hash(j));
    for (int i = 1; i <= 4; i++)
      for (int j = i + 1; j <= 4; j++) {
        const int vi = versions[size_t(i - 1)], vj = versions[size_t(j - 1)];
        const std::string pair = "versions " + std::to_string(vi) + " and " + std::to_string(vj) + ": ";
        EXPECT_TRUE(WaitUntil([&] { return !net.SessionsSeen(i, j).empty() && !net.SessionsSeen(j, i).empty(); },
                              30s))
            << pair << net.Dir();
        for (int v : net.SessionsSeen(i, j)) {
          if (vi > 2 && vj > 2)
            EXPECT_TRUE(v == vi || v == vj || v == 2) << pair << v;
          else
            EXPECT_EQ(v, 2) << pair;
        }
      }
    // Where both ends run a hybrid, sessions one after another: each in the responder's
    // variant or, one draw in four, the standard one. The lower-numbered router cycles its
    // sessions with each hybrid partner in turn; the partners' own dials may stand in for a
    // cycle's, and then the lower-numbered router is the responder.
    constexpr int kCycles = 20;
    std::vector<std::vector<int>> partners(5);
    for (int i = 1; i <= 4; i++)
      for (int j = i + 1; j <= 4; j++)
        if (versions[size_t(i - 1)] > 2 && versions[size_t(j - 1)] > 2) {
          partners[size_t(i)].push_back(j);
          net.Command(i, "cycle " + net.Hash(j) + " " + std::to_string(kCycles));
        }
    for (int i = 1; i <= 4; i++) {
      if (partners[size_t(i)].empty()) continue;
      const size_t rounds = partners[size_t(i)].size();
      EXPECT_TRUE(WaitUntil(
          [&] {
            const auto c = net.Cycles(i);
            return size_t(std::count(c.begin(), c.end(), "done")) == rounds;
          },
          150s))
          << net.Dir();
      const auto lines = net.Cycles(i);
      auto line = lines.begin();
      for (int j : partners[size_t(i)]) {
        const int vi = versions[size_t(i - 1)], vj = versions[size_t(j - 1)];
        const std::string pair = "cycles of versions " + std::to_string(vi) + " and " + std::to_string(vj) + ": ";
        int hybrid = 0, standard = 0;
        for (; line != lines.end() && *line != "done"; ++line) {
          std::istringstream words(*line);
          int v = -1;
          std::string dir;
          words >> v >> dir;
          const int responder = dir == "out" ? vj : vi;
          if (v == 2)
            standard++;
          else if (v == responder)
            hybrid++;
          else
            ADD_FAILURE() << pair << *line << " (responder runs " << responder << ")";
        }
        if (line != lines.end()) ++line;
        EXPECT_EQ(hybrid + standard, kCycles) << pair << net.Dir();
        // 15 expected: at least 7 is 4 standard deviations (1.9 each) below
        EXPECT_GE(hybrid, 7) << pair << standard << " standard; " << net.Dir();
      }
    }
  }
}

}  // namespace

// The web console's transports page with 5,000 NTCP2 and 5,000 SSU2 sessions (half of each on
// IPv6), against writing the page's bytes into a string: what the sorting by endpoint and the
// per-family buffers cost over the bytes themselves.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ConsolePages.h"
#include "FakeConsoleState.h"
#include "netdb_common.h"
#include "stats_common.h"
#include "util/Log.h"

using zorv_bench::Seconds;

namespace {

constexpr int kSessions = 5000;  // per transport
constexpr int kRounds = 7;
volatile size_t g_Sink = 0;

// The values depend only on i and the seed, so each run measures the same page. The multiplier is
// odd, so no two i below kSessions share an n, and the two seeds give the transports different
// lists.
i2p::http::ConsoleTransportSessions MakeSessions(uint32_t seed) {
  i2p::http::ConsoleTransportSessions sessions;
  for (int i = 0; i < kSessions; i++) {
    i2p::http::ConsoleTransportSession s;
    const uint32_t n = (uint32_t(i) * 2654435761u) ^ seed;  // spread over the address space
    if (i % 2) {
      boost::asio::ip::address_v6::bytes_type b{};
      b[0] = 0x20;
      b[1] = 0x01;
      // The low byte goes first: with seed 0x5a5a5a5a, i = 1 gives n = 0xc46d23eb and the address
      // 2001::eb23:6dc4.
      for (int k = 0; k < 4; k++) b[12 + k] = uint8_t(n >> (8 * k));
      s.address = boost::asio::ip::address_v6(b);
    } else
      s.address = boost::asio::ip::address_v4(n | 0x01000000);
    // Ports run from 1024 to 6023, so they fit 16 bits and no endpoint repeats within a list, even
    // if two IPv4 addresses coincide.
    s.port = uint16_t(1024 + i);
    s.ident.Fill(uint8_t(i));
    s.outgoing = i % 3 == 0;
    s.sent = uint64_t(n) * 7;
    s.received = uint64_t(n) * 3;
    s.relayTag = i % 5 == 0 ? n : 0;
    s.handshakeMs = uint64_t(i % 700);
    s.pqLevel = i % 4 == 0 ? 4 : 2;
    sessions.push_back(s);
  }
  return sessions;
}

// The median of kRounds runs keeps one slow round from shifting the result.
template <typename F>
double MedianSeconds(F f) {
  std::vector<double> rounds;
  for (int i = 0; i < kRounds; i++) {
    const auto start = std::chrono::steady_clock::now();
    f();
    rounds.push_back(Seconds(start));
  }
  return zorv_bench::Median(rounds);
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  zorv_test::FakeConsoleState state;
  state.ntcp2 = MakeSessions(0x5a5a5a5a);
  state.ssu2 = zorv_test::FakeConsoleState::SessionsReply{true, MakeSessions(0xa5a5a5a5)};
  std::string page;
  // The stream's setup and the copy out of it count as building. The last round's page stays for
  // the baseline and the line count below, so this must run first.
  const double build = MedianSeconds([&] {
    std::ostringstream s;
    i2p::http::ShowTransports(s, state);
    page = s.str();
  });
  const double copy = MedianSeconds([&] {
    std::string out;
    out.append(page.data(), page.size());
    // Tells the compiler the bytes may be read here, so it cannot drop the copy.
    asm volatile("" : : "r"(out.data()) : "memory");
    g_Sink = g_Sink + out.size();
  });
  const size_t lines = [&] {
    size_t n = 0;
    for (size_t pos = page.find("<div class=\"listitem\">\r\n "); pos != std::string::npos;
         pos = page.find("<div class=\"listitem\">\r\n ", pos + 1))
      n++;
    return n;
  }();
  // Both lists must be shown whole, 10000 lines, or the times would describe a smaller page.
  if (lines != 2 * kSessions) {
    std::printf("unexpected page: %zu session lines\n", lines);
    return 1;
  }
  std::printf("transports page with %d NTCP2 and %d SSU2 sessions: %zu bytes\n", kSessions, kSessions, page.size());
  std::printf("writing its bytes into a string: %.3f ms (baseline)\n", copy * 1000);
  std::printf("building the page:               %.3f ms, %.1f times the baseline\n", build * 1000, build / copy);
  return 0;
}

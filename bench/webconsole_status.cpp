// The web console's status page (a whole answer: options, router snapshot, frame, page, reply
// header) of a router whose network database holds 10,000 routers, against the same page with 10
// routers and against writing the page's bytes into a string. The page reads the database's
// counts only, so the number of routers must not show (at most 1.2 against 10 routers).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConsoleState.h"
#include "Daemon.h"
#include "WebConsole.h"
#include "data/Identity.h"
#include "netdb/NetDb.h"
#include "netdb_common.h"
#include "transport/Transports.h"
#include "util/Log.h"

using zorv_bench::Seconds;

namespace {

constexpr int kPages = 3000;
volatile size_t g_Sink = 0;  // keeps the answers' lengths, so no answer is optimised away

// Answers per second of the status page, best of five rounds.
double PagesPerSecond(i2p::http::WebConsole& console, const i2p::http::HTTPRequest& request) {
  double best = 0;
  for (int round = 0; round < 5; round++) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; i++) g_Sink = g_Sink + console.Answer(request, "127.0.0.1", "127.0.0.1").size();
    best = std::max(best, kPages / Seconds(start));
  }
  return best;
}

// The baseline: the page's bytes written into a fresh string, as many times.
double CopiesPerSecond(const std::string& page) {
  double best = 0;
  for (int round = 0; round < 3; round++) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; i++) {
      std::string out;
      out.append(page.data(), page.size());
      asm volatile("" : : "r"(out.data()) : "memory");
      g_Sink = g_Sink + out.size();
    }
    best = std::max(best, kPages / Seconds(start));
  }
  return best;
}

void AddRouters(int count, int& next) {
  for (int i = 0; i < count; i++, next++) {
    const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
    const auto rec = zorv_bench::MakeRouterRecord(keys, next, next % 10 == 0);
    i2p::data::netdb.AddRouterInfo(rec.data(), rec.size());
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zorv-bench-webconsole-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::ofstream(dir + "/zorv.conf") << "host = 127.0.0.1\naddress4 = 127.0.0.1\nloglevel = none\nlog = file\nlogfile = "
                                    << dir << "/zorv.log\n[http]\nenabled = false\n[reseed]\nurls =\nyggurls =\n"
                                    << "[nettime]\nenabled = false\n[upnp]\nenabled = false\n";
  std::vector<std::string> args = {"bench_webconsole_status", "--datadir=" + dir, "--conf=" + dir + "/zorv.conf"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 0;
  if (!i2p::util::DaemonUnix::Instance().Init(int(args.size()), argv.data())) {
    std::printf("the router did not initialise\n");
    status = 1;
  } else {
    i2p::log::GetLogWriter().SetLogLevelByName("none");
    i2p::transport::transports.SetCheckReserved(false);
    auto state = i2p::http::MakeRouterConsoleState();
    i2p::http::WebConsole console(*state);
    i2p::http::HTTPRequest request;
    request.method = "GET";
    request.uri = "/";
    request.version = "HTTP/1.1";
    request.AddHeader("Host", "127.0.0.1:7070");
    int next = 0;
    AddRouters(10, next);
    const int small = i2p::data::netdb.GetNumRouters();
    const std::string page = console.Answer(request, "127.0.0.1", "127.0.0.1");
    PagesPerSecond(console, request);  // warm-up: allocator, style sheet file, caches
    const double rate10 = PagesPerSecond(console, request);
    const double copies = CopiesPerSecond(page);
    AddRouters(10000 - 10, next);
    const int large = i2p::data::netdb.GetNumRouters();
    const double rate10000 = PagesPerSecond(console, request);
    if (small != 10 || large != 10000 || page.find("<b>Uptime:</b>") == std::string::npos) {
      std::printf("unexpected state: %d and %d routers held, page of %zu bytes\n", small, large, page.size());
      status = 1;
    } else {
      std::printf("status page of %zu bytes\n", page.size());
      std::printf("writing its bytes into a string: %.0f /s (baseline)\n", copies);
      std::printf("status page, 10 routers:         %.0f /s, %.1f times the baseline's time\n", rate10,
                  copies / rate10);
      std::printf("status page, 10000 routers:      %.0f /s, %.1f times the baseline's time\n", rate10000,
                  copies / rate10000);
      std::printf("10000 routers against 10: time ratio %.2f (at most 1.2)\n", rate10 / rate10000);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}

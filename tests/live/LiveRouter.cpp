// The router as ferrowyn runs it, with a small remote control for the live tests: it reads
// commands from live-commands.txt in its data directory, records the garlic messages that
// reach it directly, and writes which of the named routers it has an established session with.
//
//   live-commands.txt  one command a line, each run once:
//                        send <ident hash> <count>   count garlic messages whose payload is
//                                                    their 4-byte sequence number, 0 first
//                        connect <ident hash>        open a session with one message that is
//                                                    not recorded (5 bytes)
//                        watch <ident hash>          report the session state of that router
//                        cycle <ident hash> <count>  count times: connect (one message), wait
//                                                    for the session, note its version, close it
//   live-received.txt  one line per received message: the sequence number it carries
//   live-status.txt    one line per watched router: <hash> established <version> | none
//   live-sessions.txt  one line each time a watched router's session is seen established:
//                      <hash> <version>
//   live-cycles.txt    one line per cycle: the session's protocol version, or "failed";
//                      "done" when all ran

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportSession.h"
#include "transport/Transports.h"
#include "util/FS.h"
#include "util/Log.h"

namespace {

std::string InDataDir(const char* name) { return i2p::fs::GetDataDirectory() + "/" + name; }

void RecordReceived(std::shared_ptr<i2p::I2NPMessage> msg) {
  static std::mutex mutex;
  if (!msg || msg->GetPayloadLength() != 4) return;
  const uint8_t* p = msg->GetPayload();
  const uint32_t seq = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  std::lock_guard<std::mutex> l(mutex);
  std::ofstream out(InDataDir("live-received.txt"), std::ios::app);
  out << seq << "\n";
}

void Send(const i2p::data::IdentHash& to, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t payload[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    i2p::transport::transports.SendMessage(to, i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload, sizeof(payload)));
  }
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Cycle(const i2p::data::IdentHash& to, uint32_t count) {
  auto& t = i2p::transport::transports;
  std::ofstream out(InDataDir("live-cycles.txt"), std::ios::app);
  for (uint32_t i = 0; i < count; i++) {
    Send(to, 1);
    if (!WaitFor([&] { return t.HasEstablishedSession(to); }, std::chrono::seconds(10))) {
      out << "failed" << std::endl;
      continue;
    }
    auto session = t.GetSession(to);
    if (!session) continue;
    out << int(session->GetVersion()) << std::endl;
    session->Done();
    WaitFor([&] { return !t.IsConnected(to); }, std::chrono::seconds(10));
  }
  out << "done" << std::endl;
}

// Polls the command file and rewrites the status file until the daemon stops.
void Control(std::atomic<bool>& running) {
  size_t done = 0;
  std::vector<i2p::data::IdentHash> watched;
  std::set<i2p::data::IdentHash> up;  // watched routers seen established at the last poll
  while (running) {
    std::ifstream in(InDataDir("live-commands.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (; done < lines.size(); done++) {
      std::istringstream words(lines[done]);
      std::string verb, hash;
      words >> verb >> hash;
      i2p::data::IdentHash ident;
      if (ident.FromBase64(hash) != 32) continue;
      if (verb == "send") {
        uint32_t count = 0;
        words >> count;
        Send(ident, count);
      } else if (verb == "connect") {
        const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
        i2p::transport::transports.SendMessage(ident, i2p::CreateI2NPMessage(i2p::eI2NPGarlic, hello, sizeof(hello)));
      } else if (verb == "watch")
        watched.push_back(ident);
      else if (verb == "cycle") {
        uint32_t count = 0;
        words >> count;
        Cycle(ident, count);
      }
    }
    std::ostringstream status;
    for (const auto& h : watched) {
      auto session = i2p::transport::transports.GetSession(h);
      if (session && session->IsEstablished()) {
        status << h.ToBase64() << " established " << int(session->GetVersion()) << "\n";
        if (up.insert(h).second)
          std::ofstream(InDataDir("live-sessions.txt"), std::ios::app)
              << h.ToBase64() << " " << int(session->GetVersion()) << "\n";
      } else {
        status << h.ToBase64() << " none\n";
        up.erase(h);
      }
    }
    const std::string tmp = InDataDir("live-status.txt.tmp");
    std::ofstream(tmp) << status.str();
    std::rename(tmp.c_str(), InDataDir("live-status.txt").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  auto& daemon = i2p::util::DaemonUnix::Instance();
  daemon.Init(argc, argv);
  if (!daemon.Start()) {
    i2p::util::FlushLog();
    return 1;
  }
  i2p::GetI2NPDispatchTargets().routerProcessGarlicMessage = RecordReceived;
  std::atomic<bool> running{true};
  std::thread control([&running] { Control(running); });
  daemon.Run();
  running = false;
  control.join();
  daemon.Stop();
  return 0;
}

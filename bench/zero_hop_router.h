#ifndef ZORV_BENCH_ZERO_HOP_ROUTER_H
#define ZORV_BENCH_ZERO_HOP_ROUTER_H

// A whole router started in this process, as ferrowyn starts it (the daemon's Init and Start),
// on a data directory of its own under /tmp: loopback only, a private network id, no reseed,
// no peers, NTCP2 on an automatic port (the transports must start) and every client service
// off. Local destinations in it run pools of zero-hop tunnels: what one sends leaves through
// its zero-hop outbound tunnel as a TunnelGateway message to this router, goes through the
// transports' delivery to the router itself and the "Tunnels" thread to the zero-hop inbound
// tunnel named in the lease, which dispatches it to the other destination's pool and loop.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "destination/Destination.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"

namespace benchrouter {

// Runs f on an I/O loop's thread and returns its result: a destination's sessions and streams
// belong to its loop.
template <typename F>
auto OnLoop(boost::asio::io_context& io, F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  boost::asio::post(io, [task] { (*task)(); });
  return result.get();
}

template <typename P>
bool WaitFor(P done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A client destination on its own thread that counts the Data messages reaching it.
class CountingDestination : public i2p::client::RunnableClientDestination {
 public:
  using RunnableClientDestination::RunnableClientDestination;
  std::atomic<uint64_t> dataMessages{0};

 protected:
  void HandleDataMessage(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from) override {
    dataMessages++;
    ClientDestination::HandleDataMessage(buf, len, from);
  }
};

// A zero-hop inbound tunnel of the router's table that only counts what its gateway is handed:
// the end of the router's local delivery path, where the zero-hop inbound tunnel would
// dispatch the message to its destination.
class CountingTunnel : public i2p::tunnel::ZeroHopsInboundTunnel {
 public:
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage> msg) override {
    if (msg) count++;
  }
  std::atomic<uint64_t> count{0};
};

class Router {
 public:
  // logLevel: "none", or a level whose lines go to zorv.log in the data directory, which is
  // then kept.
  explicit Router(const std::string& logLevel) : m_KeepDir(logLevel != "none") {
    char tmpl[] = "/tmp/zorv-bench-streaming-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    std::ofstream conf(m_Dir + "/zorv.conf");
    conf << "netid = 241\n"
            "host = 127.0.0.1\naddress4 = 127.0.0.1\nipv4 = true\nipv6 = false\nifname =\nnat = false\n"
            "notransit = true\n"
            "log = file\nlogfile = "
         << m_Dir << "/zorv.log\nloglevel = " << logLevel
         << "\n"
            "[ntcp2]\nenabled = true\npublished = false\nport = 0\n"
            "[ssu2]\nenabled = false\n"
            "[http]\nenabled = false\n[httpproxy]\nenabled = false\n[socksproxy]\nenabled = false\n"
            "[sam]\nenabled = false\n[bob]\nenabled = false\n[i2cp]\nenabled = false\n"
            "[i2pcontrol]\nenabled = false\n[addressbook]\nenabled = false\n"
            "[shareddest]\ninbound.length = 0\noutbound.length = 0\ninbound.quantity = 1\noutbound.quantity = 1\n"
            "[reseed]\nurls =\nyggurls =\n[nettime]\nenabled = false\n[upnp]\nenabled = false\n";
    conf.close();
    std::vector<std::string> args = {"bench_streaming", "--datadir=" + m_Dir, "--conf=" + m_Dir + "/zorv.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto& daemon = i2p::util::DaemonUnix::Instance();
    daemon.Init(int(args.size()), argv.data());
    m_Started = daemon.Start();
  }
  ~Router() {
    for (auto& d : m_Destinations) d->Stop();  // before the router they run in
    m_Destinations.clear();
    if (m_Started) i2p::util::DaemonUnix::Instance().Stop();
    if (m_Dir.empty()) return;
    if (m_KeepDir)
      std::printf("  router's data directory and log kept: %s\n", m_Dir.c_str());
    else
      std::filesystem::remove_all(m_Dir);
  }
  bool IsStarted() const { return m_Started; }

  // A destination with fresh X25519 keys and pools of zero-hop tunnels, not published.
  std::shared_ptr<CountingDestination> AddDestination(const std::string& nickname) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
    i2p::util::Mapping params;
    params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNEL_LENGTH, "0");
    params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, "0");
    params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, "2");
    params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, "2");
    params.Insert(i2p::client::I2CP_PARAM_INBOUND_NICKNAME, nickname);
    auto d = std::make_shared<CountingDestination>(keys, false, &params);
    d->Start();
    m_Destinations.push_back(d);
    return d;
  }

  // What a lookup of to's lease set by from would bring back: the lease set in a
  // DatabaseStore, handled as from handles that clove, on from's loop.
  static bool GiveLeaseSet(i2p::client::LeaseSetDestination& from, i2p::client::LeaseSetDestination& to) {
    auto ls = to.GetCurrentLeaseSet();
    if (!ls) return false;
    auto store = i2p::CreateLeaseSetDatabaseStoreMsg(to.GetIdentHash(), ls);
    OnLoop(from.GetService(), [&] {
      from.HandleI2NPMessage(store->GetBuffer(), store->GetLength());
      return true;
    });
    return from.FindLeaseSet(to.GetIdentHash()) != nullptr;
  }
  static bool GiveLeaseSet(const std::shared_ptr<CountingDestination>& from,
                           const std::shared_ptr<CountingDestination>& to) {
    return GiveLeaseSet(*from, *to);
  }

 private:
  std::string m_Dir;
  bool m_KeepDir;
  bool m_Started = false;
  std::vector<std::shared_ptr<CountingDestination>> m_Destinations;
};

}  // namespace benchrouter

#endif

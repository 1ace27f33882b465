/*
 * Runs the network side of the router: one io_context, the thread that serves it, and the NTCP2
 * and SSU2 servers on the configured addresses. InitAddressFromIface takes effect only if it runs
 * before Start, because it writes the address options that GetListenAddresses reads. Start builds
 * service, servers and thread; Stop takes them down again, after which Start may be called anew.
 * The route restrictions are separate state under their own mutexes.
 */
#include "Transports.h"

#include <algorithm>
#include <cctype>

#include "Config.h"
#include "Log.h"
#include "NetIface.h"
#include "NTCP2Server.h"
#include "SSU2Server.h"
#include "ThreadName.h"

namespace i2p {
namespace transport {

Transports transports;

bool Transports::IsInReservedRange(const boost::asio::ip::address& addr) const {
  return m_CheckReserved && i2p::util::IsInReservedRange(addr);
}

// Sets an address option from a network interface if the family is enabled and the address was
// left at its default. The family's own ifname4 or ifname6 wins over the common ifname; with
// neither, the option stays as it is.
void InitAddressFromIface() {
  const std::string ifname = i2p::config::GetOption<std::string>("ifname");
  struct Family {
    const char* enabled;
    const char* address;
    const char* ifnameKey;
    bool ipv6;
  };
  for (const Family& f : {Family{"ipv4", "address4", "ifname4", false}, Family{"ipv6", "address6", "ifname6", true}}) {
    if (!i2p::config::GetOption<bool>(f.enabled) || !i2p::config::OptionIsDefault(f.address)) continue;
    std::string name = i2p::config::GetOption<std::string>(f.ifnameKey);
    if (name.empty()) name = ifname;
    if (name.empty()) continue;
    i2p::config::StoreOption(f.address, i2p::util::GetInterfaceAddress(name, f.ipv6).to_string());
  }
}

Transports::Transports() = default;
Transports::~Transports() { Stop(); }

std::vector<boost::asio::ip::address> GetListenAddresses() {
  std::vector<boost::asio::ip::address> addrs;
  auto add = [&addrs](const char* enableKey, const char* addrKey, const char* any) {
    bool enabled = false;
    i2p::config::QueryOption(enableKey, enabled);
    if (!enabled) return;
    std::string text;
    i2p::config::QueryOption(addrKey, text);
    boost::system::error_code ec;
    // An empty option means listening on the family's unspecified address, such as 0.0.0.0.
    auto a = boost::asio::ip::make_address(text.empty() ? any : text, ec);
    if (ec)
      LogPrint(eLogError, "Transports: Invalid ", addrKey, " ", text);
    else
      addrs.push_back(a);
  };
  add("ipv4", "address4", "0.0.0.0");
  add("ipv6", "address6", "::");
  return addrs;
}

void Transports::Start(bool enableNTCP2, bool enableSSU2) {
  if (m_IsRunning) return;
  m_Service = std::make_unique<boost::asio::io_context>();
  m_Work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      m_Service->get_executor());
  const auto addrs = GetListenAddresses();
  if (!addrs.empty()) {
    if (enableNTCP2) {
      m_NTCP2Server = std::make_unique<NTCP2Server>(*m_Service);
      m_NTCP2Server->Start(addrs);
    }
    if (enableSSU2) {
      m_SSU2Server = std::make_unique<SSU2Server>(*m_Service);
      m_SSU2Server->Start(addrs);
    }
  }
  // Set before the thread starts, since Run leaves its loop at once when the flag is false.
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void Transports::Run() {
  i2p::util::SetThreadName("Transports");
  while (m_IsRunning) {
    try {
      // The work guard keeps run() from returning while idle, so a normal return means the service
      // was stopped; after an exception the loop enters run() again.
      m_Service->run();
      break;
    } catch (const std::exception& e) {
      LogPrint(eLogError, "Transports: Runtime exception: ", e.what());
    }
  }
}

void Transports::Stop() {
  m_IsRunning = false;
  if (m_Service) m_Service->stop();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
  // The loop is stopped: close the servers' sockets here and let their aborted handlers run out.
  if (m_NTCP2Server) m_NTCP2Server->Stop();
  if (m_SSU2Server) m_SSU2Server->Stop();
  // Without the guard the second run() returns once the remaining handlers are done. restart() is
  // needed because a stopped io_context would return at once.
  m_Work.reset();
  if (m_Service) {
    m_Service->restart();
    m_Service->run();
  }
  // The servers were built on the io_context, so they go before it.
  m_NTCP2Server.reset();
  m_SSU2Server.reset();
  m_Service.reset();
  m_NumPeers = 0;
}

void Transports::SetOnline(bool online) {
  if (m_IsOnline == online) return;
  m_IsOnline = online;
  LogPrint(eLogInfo, "Transports: Network is ", online ? "online" : "offline");
}

void Transports::RestrictRoutesToFamilies(const std::vector<std::string_view>& families) {
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  // The new list replaces the old one; an empty list lifts this restriction.
  m_TrustedFamilies.clear();
  for (auto f : families) {
    std::string name(f);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_TrustedFamilies.insert(name);
  }
}

void Transports::RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers) {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  m_TrustedRouters.clear();
  m_TrustedRouters.insert(routers.begin(), routers.end());
}

bool Transports::RoutesRestricted() const {
  {
    std::lock_guard<std::mutex> l(m_FamilyMutex);
    if (!m_TrustedFamilies.empty()) return true;
  }
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return !m_TrustedRouters.empty();
}

// With an empty set this is false for every router, so it does not tell whether routes are
// restricted.
bool Transports::IsTrustedRouter(const i2p::data::IdentHash& ih) const {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return m_TrustedRouters.count(ih) > 0;
}

}  // namespace transport
}  // namespace i2p

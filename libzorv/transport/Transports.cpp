#include "transport/Transports.h"

#include <algorithm>
#include <cctype>

#include "util/Config.h"
#include "i2np/I2NPProtocol.h"
#include "util/Log.h"
#include "util/NetIface.h"
#include "transport/NTCP2Server.h"
#include "router/RouterContext.h"  // upward: the transports publish their addresses and status in the router's own record
#include "transport/SSU2Server.h"
#include "util/ThreadName.h"

namespace i2p {
namespace transport {

Transports transports;

bool Transports::IsInReservedRange(const boost::asio::ip::address& addr) const {
  return m_CheckReserved && i2p::util::IsInReservedRange(addr);
}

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

void InitTransports() {
  using i2p::config::GetOption;
  bool ipv6 = GetOption<bool>("ipv6");
  const bool ipv4 = GetOption<bool>("ipv4");
  bool ygg = GetOption<bool>("meshnets.yggdrasil");
  const uint16_t port = GetOption<uint16_t>("port");
  const bool stan = GetOption<bool>("stan");
  boost::asio::ip::address_v6 yggAddr;
  if (ygg) {
    const std::string text = GetOption<std::string>("meshnets.yggaddress");
    if (!text.empty()) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(text, ec);
      if (!ec && addr.is_v6() && !addr.is_unspecified() && i2p::util::IsYggdrasilAddress(addr) &&
          i2p::util::IsLocalInterfaceAddress(addr))
        yggAddr = addr.to_v6();
      else {
        LogPrint(eLogWarning, "Transports: Can't find Yggdrasil address ", text);
        ygg = false;
      }
    } else {
      auto addr = i2p::util::GetYggdrasilInterfaceAddress();
      if (addr.is_v6() && !addr.is_unspecified())
        yggAddr = addr.to_v6();
      else {
        LogPrint(eLogWarning, "Transports: Yggdrasil is not running. Disabled");
        ygg = false;
      }
    }
  }
  if (ipv6 && i2p::util::GetPublicIPv6InterfaceAddress().is_unspecified() &&
      GetOption<std::string>("ntcp2.proxy").empty() && GetOption<std::string>("ssu2.proxy").empty()) {
    LogPrint(eLogWarning, "Transports: Clearnet ipv6 not found. Disabled");
    ipv6 = false;
  }
  if (!i2p::config::OptionIsDefault("port")) {
    LogPrint(eLogInfo, "Transports: Accepting incoming connections at port ", port);
    i2p::context.UpdatePort(port);
  }
  i2p::context.SetSupportsV6(ipv6);
  i2p::context.SetSupportsV4(ipv4);
  i2p::context.SetSupportsMesh(ygg, yggAddr);
  const int ntcp2Version = GetOption<int>("ntcp2.version");
  if (GetOption<bool>("ntcp2.enabled")) {
    const bool published =
        !stan && GetOption<bool>("ntcp2.published") && GetOption<std::string>("ntcp2.proxy").empty();
    if (published) {
      uint16_t ntcp2Port = GetOption<uint16_t>("ntcp2.port");
      if (!ntcp2Port) ntcp2Port = port;
      i2p::context.PublishNTCP2Address(ntcp2Port, true, ipv4, ipv6, false, ntcp2Version);
      if (ipv6) {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(GetOption<std::string>("ntcp2.addressv6"), ec);
        if (!ec && addr.is_v6() && !addr.is_unspecified()) i2p::context.UpdateNTCP2AddressHost(addr);
      }
    } else
      i2p::context.PublishNTCP2Address(port, false, ipv4, ipv6, false, ntcp2Version);
  }
  if (ygg) {
    i2p::context.PublishNTCP2Address(port, true, false, false, true, 2);
    i2p::context.UpdateNTCP2AddressHost(yggAddr);
    if (!ipv4 && !ipv6) i2p::context.ChangeNetworkStatusV4(i2p::eRouterStatusMesh);
  }
  if (GetOption<bool>("ssu2.enabled") && (!i2p::config::OptionIsDefault("ssu2.enabled") || ipv4 || ipv6)) {
    uint16_t ssu2Port = GetOption<uint16_t>("ssu2.port");
    if (!ssu2Port && port) ssu2Port = port;
    const bool published = !stan && GetOption<bool>("ssu2.published");
    i2p::context.PublishSSU2Address(ssu2Port, published, ipv4, ipv6, GetOption<int>("ssu2.version"));
  }
  if (stan) i2p::context.ChangeNetworkStatusV4(i2p::eRouterStatusStan);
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
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void Transports::Run() {
  i2p::util::SetThreadName("Transports");
  while (m_IsRunning) {
    try {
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
  m_Work.reset();
  if (m_Service) {
    m_Service->restart();
    m_Service->run();
  }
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

bool Transports::IsTrustedRouter(const i2p::data::IdentHash& ih) const {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return m_TrustedRouters.count(ih) > 0;
}

std::shared_ptr<i2p::crypto::X25519Keys> Transports::GetNextX25519KeysPair() {
  {
    std::lock_guard<std::mutex> l(m_X25519KeysMutex);
    if (!m_X25519Keys.empty()) {
      auto pair = std::move(m_X25519Keys.back());
      m_X25519Keys.pop_back();
      return pair;
    }
  }
  auto pair = std::make_shared<i2p::crypto::X25519Keys>();
  pair->GenerateKeys();
  return pair;
}

void Transports::ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> pair) {
  if (!pair) return;
  std::lock_guard<std::mutex> l(m_X25519KeysMutex);
  if (m_X25519Keys.size() < kMaxX25519Keys) m_X25519Keys.push_back(std::move(pair));
}

void Transports::SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) {
  MessageSink sink;
  {
    std::lock_guard<std::mutex> l(m_SinkMutex);
    sink = m_MessageSink;
  }
  if (sink) {
    sink(ident, std::move(msg));
    return;
  }
  // No transport session can be opened from here yet: the message is dropped.
  if (msg) msg->Drop();
  LogPrint(eLogDebug, "Transports: No session to ", ident.ToBase64(), ", message dropped");
}

bool Transports::IsConnected(const i2p::data::IdentHash& ident) const {
  ConnectedCheck check;
  {
    std::lock_guard<std::mutex> l(m_SinkMutex);
    check = m_ConnectedCheck;
  }
  return check ? check(ident) : false;
}

int Transports::GetCongestionLevel(bool longTerm) const {
  (void)longTerm;
  return 0;  // no bandwidth is metered without sessions
}

void Transports::SetMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> l(m_SinkMutex);
  m_MessageSink = std::move(sink);
}

void Transports::SetConnectedCheck(ConnectedCheck check) {
  std::lock_guard<std::mutex> l(m_SinkMutex);
  m_ConnectedCheck = std::move(check);
}

}  // namespace transport
}  // namespace i2p

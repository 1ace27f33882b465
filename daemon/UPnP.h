#ifndef ZORV_UPNP_H
#define ZORV_UPNP_H

// UPnP port mapping: finds the Internet gateway device of the local network, reports the
// external address it knows, forwards the router's published IPv4 ports to this host,
// refreshes the mappings every 20 minutes on the "UPnP" thread and removes them at stop.

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<miniupnpc/miniupnpc.h>)
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#define ZORV_UPNP_LIBRARY 1
#endif

namespace i2p {
namespace transport {

// Delay of the gateway discovery, in milliseconds.
constexpr int UPNP_DISCOVERY_DELAY_MS = 2000;
// Longest wait of Start for the end of discovery.
constexpr std::chrono::seconds UPNP_START_WAIT{5};
// Period of the mapping refresh.
constexpr std::chrono::seconds UPNP_REFRESH_INTERVAL{1200};
// Multicast TTL of the discovery requests.
constexpr unsigned char UPNP_DISCOVERY_TTL = 2;

#ifdef ZORV_UPNP_LIBRARY
// UPNP_GetValidIGD in the form of the newer library API (external address included): the
// older API (before 18) takes no external-address buffer, so the address is then asked with
// UPNP_GetExternalIPAddress. Returns the library's result (1: a valid, connected gateway).
int GetValidIGDCompat(struct UPNPDev* devlist, struct UPNPUrls* urls, struct IGDdatas* data, char* lanaddr,
                      int lanaddrlen, char* wanaddr, int wanaddrlen);
#endif

class UPnP {
 public:
  // One transport address of the router's own record, as far as the mapping needs it.
  struct Address {
    bool isNTCP2;  // TCP; otherwise SSU2 (UDP)
    bool isV6;     // IPv6 host: never mapped
    uint16_t port;
  };
  using AddressSource = std::function<std::vector<Address>()>;
  using ExternalAddressHandler = std::function<void(const boost::asio::ip::address&)>;

  UPnP();
  ~UPnP();
  UPnP(const UPnP&) = delete;
  UPnP& operator=(const UPnP&) = delete;

  // The router's current transport addresses (a snapshot per call); without one nothing is
  // mapped. Set before Start.
  void SetAddressSource(AddressSource source) { m_AddressSource = std::move(source); }
  // Receives the external address the gateway reports (the router context's UpdateAddress).
  void SetExternalAddressHandler(ExternalAddressHandler handler) { m_ExternalAddressHandler = std::move(handler); }

  void Start();
  void Stop();

  bool IsRunning() const { return m_IsRunning; }
  // The gateway's external address as text; empty when unknown. Read only after Stop.
  std::string GetExternalAddress() const { return m_externalIPAddress; }

 private:
  void Discover();
  void Run();
  void PortMapping();
  void TryPortMapping(const Address& address);
  void HandleTimer(const boost::system::error_code& ecode);
  void CloseMappings();
  void CloseMapping(const Address& address);
  void Close();
  std::vector<Address> GetAddresses() const;

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  std::condition_variable m_Started;
  std::mutex m_StartedMutex;
  boost::asio::io_context m_Service;
  boost::asio::steady_timer m_Timer;
  bool m_upnpUrlsInitialized = false;
#ifdef ZORV_UPNP_LIBRARY
  struct UPNPUrls m_upnpUrls {};
  struct IGDdatas m_upnpData {};
  struct UPNPDev* m_Devlist = nullptr;
#endif
  char m_NetworkAddr[64] = {};
  char m_externalIPAddress[40] = {};
  AddressSource m_AddressSource;
  ExternalAddressHandler m_ExternalAddressHandler;
};

}  // namespace transport
}  // namespace i2p

#endif

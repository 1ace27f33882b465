/*
 * Finds an Internet gateway by UPnP and asks it to forward the ports of the router's IPv4
 * addresses, on a thread of its own that runs an asio service. Start queues Discover and waits a
 * limited time for the search to end. Discover reports the external address to the handler and
 * goes on to PortMapping, which a timer then repeats. Stop joins the thread before it deletes
 * mappings and frees the gateway data, which both sides use without a lock.
 */
#include "UPnP.h"

#include <cstring>
#include <exception>

#include "util/Config.h"
#include "util/Log.h"
#include "util/ThreadName.h"

namespace i2p {
namespace transport {

#ifdef ZORV_UPNP_LIBRARY
int GetValidIGDCompat(struct UPNPDev* devlist, struct UPNPUrls* urls, struct IGDdatas* data, char* lanaddr,
                      int lanaddrlen, char* wanaddr, int wanaddrlen) {
  // Leaves an empty string when no address is obtained, which is what Discover tests for.
  if (wanaddr && wanaddrlen > 0) wanaddr[0] = 0;
#if MINIUPNPC_API_VERSION >= 18
  return UPNP_GetValidIGD(devlist, urls, data, lanaddr, lanaddrlen, wanaddr, wanaddrlen);
#else
  // Older library versions do not report the external address here, so it is asked for separately
  // once a device was found.
  int r = UPNP_GetValidIGD(devlist, urls, data, lanaddr, lanaddrlen);
  if (r && wanaddr && wanaddrlen >= 16) {  // the library writes at most 16 bytes
    if (UPNP_GetExternalIPAddress(urls->controlURL, data->first.servicetype, wanaddr) != UPNPCOMMAND_SUCCESS)
      wanaddr[0] = 0;
    wanaddr[wanaddrlen - 1] = 0;
  }
  return r;
#endif
}
#endif

UPnP::UPnP() : m_Timer(m_Service) {}

UPnP::~UPnP() { Stop(); }

void UPnP::Start() {
  m_IsRunning = true;
  LogPrint(eLogInfo, "UPnP: Starting");
  // A service that was stopped returns from run() at once until it is restarted, so a second Start
  // needs this.
  m_Service.restart();
  boost::asio::post(m_Service, [this]() { Discover(); });
  // The mutex is taken before the thread exists. Discover needs it to notify, so the signal cannot
  // come before the wait has begun.
  std::unique_lock<std::mutex> l(m_StartedMutex);
  m_Thread = std::make_unique<std::thread>([this]() { Run(); });
  m_Started.wait_for(l, UPNP_START_WAIT);
}

void UPnP::Stop() {
  if (!m_IsRunning) return;
  LogPrint(eLogInfo, "UPnP: Stopping");
  m_IsRunning = false;
  // Stopping the service makes run() return, but a search already under way finishes first, and
  // the join waits for it.
  m_Timer.cancel();
  m_Service.stop();
  if (m_Thread) {
    m_Thread->join();
    m_Thread.reset();
  }
  CloseMappings();
  Close();
}

void UPnP::Run() {
  i2p::util::SetThreadName("UPnP");
  while (m_IsRunning) {
    try {
      m_Service.run();
      break;  // stopped, or out of work: nothing more to do
    } catch (std::exception& ex) {
      LogPrint(eLogError, "UPnP: Runtime exception: ", ex.what());
      // An exception in Discover skips its own call of PortMapping; calling it here still tries
      // the mappings and arms the timer, which gives the restarted service work to do.
      PortMapping();
      m_Service.restart();
    }
  }
}

std::vector<UPnP::Address> UPnP::GetAddresses() const {
  std::vector<Address> addresses;
  if (m_AddressSource)
    for (const auto& a : m_AddressSource())
      if (!a.isV6 && a.port) addresses.push_back(a);
  return addresses;
}

#ifdef ZORV_UPNP_LIBRARY

void UPnP::Discover() {
  int err = 0;
  m_Devlist = upnpDiscover(UPNP_DISCOVERY_DELAY_MS, nullptr, nullptr, 0, 0, UPNP_DISCOVERY_TTL, &err);
  {
    // Comes before the error check so that Start is released after a failed search too.
    std::unique_lock<std::mutex> l(m_StartedMutex);
    m_Started.notify_all();
  }
  if (err != UPNPDISCOVER_SUCCESS) {
    LogPrint(eLogError, "UPnP: Unable to discover Internet Gateway Devices: error ", err);
    // Returning without PortMapping leaves the timer unarmed, so the service runs out of work and
    // the thread ends; there is no further search until the next Start.
    return;
  }
  err = GetValidIGDCompat(m_Devlist, &m_upnpUrls, &m_upnpData, m_NetworkAddr, sizeof(m_NetworkAddr),
                          m_externalIPAddress, sizeof(m_externalIPAddress));
  // Any result but 0 has filled in the URLs, even when the device is not usable, so Close has to
  // free them.
  if (err) m_upnpUrlsInitialized = true;
  if (err != 1) {
    LogPrint(eLogError, "UPnP: Unable to find valid Internet Gateway Device: error ", err);
    return;
  }
  // at level error on purpose: shown even when only errors are logged
  LogPrint(eLogError, "UPnP: Found Internet Gateway Device ", m_upnpUrls.controlURL);
  if (!m_externalIPAddress[0]) {
    LogPrint(eLogError, "UPnP: Found Internet Gateway Device doesn't know our external address");
    return;
  }
  LogPrint(eLogDebug, "UPnP: ExternalIPAddress is ", m_externalIPAddress);
  // An exception from here ends up in Run, which carries on with the port mappings; only the
  // handler is missed.
  auto address = boost::asio::ip::make_address(m_externalIPAddress);  // throws on a bad text
  if (m_ExternalAddressHandler) m_ExternalAddressHandler(address);
  PortMapping();
}

void UPnP::PortMapping() {
  for (const auto& address : GetAddresses()) TryPortMapping(address);
  // Arms the timer again on each pass, so the mappings are checked for as long as the service
  // runs.
  m_Timer.expires_after(UPNP_REFRESH_INTERVAL);
  m_Timer.async_wait([this](const boost::system::error_code& ecode) { HandleTimer(ecode); });
}

void UPnP::TryPortMapping(const Address& address) {
  std::string strType = address.isNTCP2 ? "TCP" : "UDP";
  std::string strPort = std::to_string(address.port);
  std::string strDesc = i2p::config::GetOption<std::string>("upnp.name");
  char intClient[16] = {}, intPort[6] = {}, desc[80] = {}, enabled[4] = {}, leaseDuration[16] = {};
  int err = UPNP_GetSpecificPortMappingEntry(m_upnpUrls.controlURL, m_upnpData.first.servicetype,
                                             strPort.c_str(), strType.c_str(), nullptr, intClient, intPort, desc,
                                             enabled, leaseDuration);
  // A mapping that is already there is left alone, so the periodic pass adds only missing ones.
  if (err == UPNPCOMMAND_SUCCESS) {
    LogPrint(eLogDebug, "UPnP: External forward from ", m_NetworkAddr, ":", strPort,
             " exists on current Internet Gateway Device");
    return;
  }
  LogPrint(eLogDebug, "UPnP: Port ", strPort, " is possibly not forwarded: return code ", err);
  err = UPNP_AddPortMapping(m_upnpUrls.controlURL, m_upnpData.first.servicetype, strPort.c_str(), strPort.c_str(),
                            m_NetworkAddr, strDesc.c_str(), strType.c_str(), nullptr, nullptr);
  if (err == UPNPCOMMAND_SUCCESS)
    LogPrint(eLogInfo, "UPnP: Port successfully forwarded (", m_externalIPAddress, ":", strPort, " type ", strType,
             " -> ", m_NetworkAddr, ":", strPort, ")");
  else
    LogPrint(eLogError, "UPnP: Port forwarding to ", m_NetworkAddr, ":", strPort, " failed: return code ", err);
}

void UPnP::CloseMapping(const Address& address) {
  // Without gateway URLs there is nobody to ask.
  if (!m_upnpUrlsInitialized) return;
  std::string strType = address.isNTCP2 ? "TCP" : "UDP";
  std::string strPort = std::to_string(address.port);
  char intClient[16] = {}, intPort[6] = {}, desc[80] = {}, enabled[4] = {}, leaseDuration[16] = {};
  int err = UPNP_GetSpecificPortMappingEntry(m_upnpUrls.controlURL, m_upnpData.first.servicetype,
                                             strPort.c_str(), strType.c_str(), nullptr, intClient, intPort, desc,
                                             enabled, leaseDuration);
  if (err == UPNPCOMMAND_SUCCESS) {
    err = UPNP_DeletePortMapping(m_upnpUrls.controlURL, m_upnpData.first.servicetype, strPort.c_str(),
                                 strType.c_str(), nullptr);
    LogPrint(eLogError, "UPnP: DeletePortMapping() returned : ", err);
  }
}

void UPnP::Close() {
  freeUPNPDevlist(m_Devlist);
  // Clearing the pointer and the flag keeps a second call from freeing the same data twice.
  m_Devlist = nullptr;
  if (m_upnpUrlsInitialized) {
    FreeUPNPUrls(&m_upnpUrls);
    m_upnpUrlsInitialized = false;
  }
}

#else  // built without the UPnP library: discovery always fails

void UPnP::Discover() {
  {
    // Start waits for this signal in either build; without it each start would last the full
    // waiting time.
    std::unique_lock<std::mutex> l(m_StartedMutex);
    m_Started.notify_all();
  }
  LogPrint(eLogError, "UPnP: Unable to discover Internet Gateway Devices: error ", -1);
}
void UPnP::PortMapping() {}
void UPnP::TryPortMapping(const Address&) {}
void UPnP::CloseMapping(const Address&) {}
void UPnP::Close() {}

#endif

void UPnP::HandleTimer(const boost::system::error_code& ecode) {
  // A cancelled timer must not lead to a new pass, which would arm it again during the stop.
  if (ecode != boost::asio::error::operation_aborted) PortMapping();
}

void UPnP::CloseMappings() {
  for (const auto& address : GetAddresses()) CloseMapping(address);
}

}  // namespace transport
}  // namespace i2p

#ifndef ZORV_CLIENT_TUNNELS_CLIENT_TUNNEL_H
#define ZORV_CLIENT_TUNNELS_CLIENT_TUNNEL_H

// A client tunnel: a local TCP listener whose every connection is relayed to a remote I2P
// destination. Several destinations are used in turn, one per connection; the resolved ones
// may be pinged at a fixed interval.

#include <boost/asio.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnels/I2PService.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace client {

class I2PClientTunnel : public TCPIPAcceptor {
 public:
  // destinations: host names or ".b32.i2p" addresses separated by ","; blanks around them and
  // empty pieces are ignored.
  I2PClientTunnel(const std::string& name, const std::string& destinations, const std::string& address,
                  uint16_t port, std::shared_ptr<ClientDestination> localDestination, uint16_t destinationPort = 0);
  ~I2PClientTunnel() override;

  void Start() override;
  void Stop() override;
  std::string GetName() const override { return m_Name; }

  // 0: no pings. Before Start.
  void SetKeepAliveInterval(uint32_t seconds);
  const std::vector<std::string>& GetDestinations() const { return m_Destinations; }
  uint16_t GetDestinationPort() const { return m_DestinationPort; }

  // The next destination in turn that resolves, or null when none does.
  std::shared_ptr<const Address> NextAddress();

 protected:
  std::shared_ptr<I2PServiceHandler> CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  void ScheduleKeepAlive();
  void HandleKeepAlive(const boost::system::error_code& ecode);

  std::string m_Name;
  std::vector<std::string> m_Destinations;
  // The accepting loop takes addresses while a reload or the router's stop, on another
  // thread, forgets them: both under the mutex.
  std::mutex m_AddressesMutex;
  std::vector<std::shared_ptr<const Address>> m_Addresses;  // null: not resolved yet
  uint64_t m_NextIndex = 0;
  uint16_t m_DestinationPort;
  uint32_t m_KeepAliveInterval = 0;  // s
  std::unique_ptr<boost::asio::steady_timer> m_KeepAliveTimer;
};

// One accepted connection until its stream is ready; then an I2PTunnelConnection relays it.
class I2PClientTunnelHandler : public I2PServiceHandler, public std::enable_shared_from_this<I2PClientTunnelHandler> {
 public:
  I2PClientTunnelHandler(std::shared_ptr<I2PService> parent, std::shared_ptr<const Address> address,
                         uint16_t destinationPort, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  void Handle() override;
  void Terminate();

 private:
  void HandleStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream);

  std::shared_ptr<const Address> m_Address;
  uint16_t m_DestinationPort;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
};

}  // namespace client
}  // namespace i2p

#endif

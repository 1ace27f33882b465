#ifndef ZORV_CLIENT_BOB_BOB_H
#define ZORV_CLIENT_BOB_BOB_H

// BOB: a line command channel through which an outside application sets up a tunnel (a
// nickname, keys, local hosts and ports, options, a kind) and starts it. A started tunnel is
// a BOBDestination: one local destination with at most an inbound tunnel (a local listener
// whose connections name the I2P address to reach in their first line) and an outbound tunnel
// (the destination's incoming streams connected to a local host and port), or a SOCKS or HTTP
// proxy bound to that destination. Started tunnels outlive the connection that made them; the
// channel keeps them by nickname.
//
// Threads: the channel's loop ("BOB", or the loop it was given) runs the accepts, the command
// sessions and their handlers. The tunnels run on their local destination's loop; lookups
// and pings answer from there. The registries have one mutex, never held while calling out.

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bob/BOBProtocol.h"
#include "data/Identity.h"
#include "destination/Destination.h"
#include "tunnels/I2PService.h"
#include "tunnels/I2PTunnelConnection.h"
#include "util/Mapping.h"
#include "util/util.h"

namespace i2p {
namespace stream {
class StreamingDestination;
}
namespace client {

class BOBCommandChannel;

// The plain tunnels bind nothing of the service base's idle timer: they never call its Start.
class BOBI2PTunnel : public I2PService {
 public:
  explicit BOBI2PTunnel(std::shared_ptr<ClientDestination> localDestination)
      : I2PService(std::move(localDestination)) {}
  void Start() override {}
  void Stop() override {}
};

// Local TCP to I2P: each connection's first line names the address to reach.
class BOBI2PInboundTunnel : public BOBI2PTunnel {
 public:
  struct AddressReceiver {
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    char buffer[BOB_INBOUND_ADDRESS_BUFFER_SIZE + 1];
    size_t filled = 0;
    const uint8_t* rest = nullptr;
    size_t restLength = 0;
  };

  // Opens, binds and listens at once; throws the system error when it cannot.
  BOBI2PInboundTunnel(const boost::asio::ip::tcp::endpoint& ep, std::shared_ptr<ClientDestination> localDestination);
  void Start() override;
  void Stop() override;
  boost::asio::ip::tcp::endpoint GetLocalEndpoint() const;

 private:
  void Accept();
  void HandleAccept(const boost::system::error_code& ec, std::shared_ptr<AddressReceiver> receiver);
  void RetryAccept();
  void ReceiveAddress(std::shared_ptr<AddressReceiver> receiver);
  void HandleReceivedAddress(const boost::system::error_code& ec, size_t bytes,
                             std::shared_ptr<AddressReceiver> receiver);
  void HandleDestinationRequestComplete(std::shared_ptr<i2p::data::LeaseSet> leaseSet,
                                        std::shared_ptr<AddressReceiver> receiver);
  void CreateConnection(std::shared_ptr<AddressReceiver> receiver, std::shared_ptr<const i2p::data::LeaseSet> ls);

  boost::asio::ip::tcp::acceptor m_Acceptor;
  boost::asio::steady_timer m_RetryTimer;
  std::atomic<bool> m_IsStopped{false};
};

// I2P to local TCP: each incoming stream is connected to the target.
class BOBI2POutboundTunnel : public BOBI2PTunnel {
 public:
  // The host is an IP literal; anything else throws.
  BOBI2POutboundTunnel(const std::string& outhost, uint16_t port, std::shared_ptr<ClientDestination> localDestination,
                       bool quiet);
  void Start() override;
  void Stop() override;
  void SetQuiet(bool quiet) { m_IsQuiet = quiet; }

 private:
  void Accept(std::shared_ptr<i2p::stream::Stream> stream);

  boost::asio::ip::tcp::endpoint m_Endpoint;
  bool m_IsQuiet;
};

// One incoming stream relayed to the local target; unless quiet, the caller's destination in
// Base64 and a newline reach the target first.
class BOBI2PTunnelIncomingConnection : public I2PTunnelConnection {
 public:
  BOBI2PTunnelIncomingConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<i2p::stream::Stream> stream,
                                 const boost::asio::ip::tcp::endpoint& target, bool quiet)
      : I2PTunnelConnection(std::move(owner), std::move(stream), target), m_IsQuiet(quiet) {}

 protected:
  void Established() override;

 private:
  bool m_IsQuiet;
  std::string m_IdentityLine;  // stays while its write runs
};

class BOBDestination {
 public:
  // Holds a use count of the local destination for its whole life.
  BOBDestination(std::shared_ptr<ClientDestination> localDestination, const std::string& nickname,
                 const std::string& inhost, const std::string& outhost, uint16_t inport, uint16_t outport, bool quiet);
  // Hands the local destination back to the client-services manager (deregistered, stopped).
  ~BOBDestination();
  BOBDestination(const BOBDestination&) = delete;
  BOBDestination& operator=(const BOBDestination&) = delete;

  void Start() { StartTunnels(); }
  void StartTunnels();
  void HaltTunnels();
  // HaltTunnels, then the local destination stops.
  void Shutdown();
  // Nothing when that tunnel exists; the inbound one throws when it cannot listen.
  void MakeInboundTunnel(uint16_t port, const std::string& inhost);
  void MakeOutboundTunnel(const std::string& outhost, uint16_t port, bool quiet);

  const std::string& GetNickname() const { return m_Nickname; }
  const std::string& GetInHost() const { return m_InHost; }
  const std::string& GetOutHost() const { return m_OutHost; }
  uint16_t GetInPort() const { return m_InPort; }
  uint16_t GetOutPort() const { return m_OutPort; }
  bool GetQuiet() const { return m_IsQuiet; }
  bool IsRunning() const { return m_IsRunning; }
  std::shared_ptr<ClientDestination> GetLocalDestination() const { return m_LocalDestination; }
  std::shared_ptr<BOBI2PInboundTunnel> GetInboundTunnel() const { return m_InboundTunnel; }
  std::shared_ptr<BOBI2POutboundTunnel> GetOutboundTunnel() const { return m_OutboundTunnel; }

 private:
  std::shared_ptr<ClientDestination> m_LocalDestination;
  std::shared_ptr<BOBI2POutboundTunnel> m_OutboundTunnel;
  std::shared_ptr<BOBI2PInboundTunnel> m_InboundTunnel;
  std::string m_Nickname, m_InHost, m_OutHost;
  uint16_t m_InPort, m_OutPort;
  bool m_IsQuiet;
  std::atomic<bool> m_IsRunning{false};
};

// The pings waiting for their pong on one streaming destination, by the ident hash of the
// destination pinged; the streaming destination's one pong slot dispatches into it.
class BOBPingTable;
void ClearPingTable(const std::shared_ptr<BOBPingTable>& table);

class BOBCommandSession : public std::enable_shared_from_this<BOBCommandSession> {
 public:
  explicit BOBCommandSession(BOBCommandChannel& owner);
  ~BOBCommandSession();
  BOBCommandSession(const BOBCommandSession&) = delete;
  BOBCommandSession& operator=(const BOBCommandSession&) = delete;

  boost::asio::ip::tcp::socket& GetSocket() { return m_Socket; }
  void SendGreeting();
  void Terminate();

  // Without a connection: every flushed reply goes to the output (tests and the fuzz target
  // drive the session line by line).
  void SetOutput(std::function<void(const std::string&)> output) { m_Output = std::move(output); }
  // Runs one command line (without its newline).
  void ProcessLine(std::string_view line);
  bool IsOpen() const { return m_IsOpen; }

  // Replies (any thread that holds the session while it has no read armed).
  void ReplyOk(std::string_view text = {});
  void ReplyError(std::string_view text);
  void QueueDataLine(const std::string& text);
  std::string FormatStatusLine(bool sessionMode, const std::shared_ptr<BOBDestination>& dest) const;

  // The commands.
  void ZapCommandHandler(std::string_view operand);
  void QuitCommandHandler(std::string_view operand);
  void StartCommandHandler(std::string_view operand);
  void StopCommandHandler(std::string_view operand);
  void SetNickCommandHandler(std::string_view operand);
  void GetNickCommandHandler(std::string_view operand);
  void NewKeysCommandHandler(std::string_view operand);
  void SetKeysCommandHandler(std::string_view operand);
  void GetKeysCommandHandler(std::string_view operand);
  void GetDestCommandHandler(std::string_view operand);
  void OutHostCommandHandler(std::string_view operand);
  void OutPortCommandHandler(std::string_view operand);
  void InHostCommandHandler(std::string_view operand);
  void InPortCommandHandler(std::string_view operand);
  void QuietCommandHandler(std::string_view operand);
  void LookupCommandHandler(std::string_view operand);
  void LookupLocalCommandHandler(std::string_view operand);
  void PingCommandHandler(std::string_view operand);
  void ClearCommandHandler(std::string_view operand);
  void ListCommandHandler(std::string_view operand);
  void OptionCommandHandler(std::string_view operand);
  void StatusCommandHandler(std::string_view operand);
  void HelpCommandHandler(std::string_view operand);
  void SetTunnelTypeCommandHandler(std::string_view operand);

  // The ping to a resolved lease set, on the local destination's loop.
  void SendPing(std::shared_ptr<const i2p::data::LeaseSet> ls);

 private:
  void ReadNextLine();
  void OnRead(const boost::system::error_code& ec, size_t bytes);
  // Runs the complete lines held; false when a handler is still to answer or the session ended.
  void HandleHeldLines();
  void FlushReplies();
  void OnReplySent(const boost::system::error_code& ec);
  void Close();
  void StartProxy(int type);
  // The local destination of lookups and pings: the running tunnel's, else the shared one.
  std::shared_ptr<ClientDestination> ChooseLocalDestination() const;
  void ReplyLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls);

  BOBCommandChannel& m_Owner;
  boost::asio::ip::tcp::socket m_Socket;
  char m_ReceiveBuffer[BOB_COMMAND_BUFFER_SIZE];
  size_t m_Received = 0;
  std::string m_SendBuffer;  // replies not yet written; grows as needed
  std::string m_Writing;     // the write in flight
  std::function<void(const std::string&)> m_Output;
  bool m_IsOpen = true, m_IsQuiet = false, m_IsActive = false;
  std::string m_Nickname, m_InHost, m_OutHost;
  uint16_t m_InPort = 0, m_OutPort = 0;
  i2p::data::PrivateKeys m_Keys;
  bool m_KeysOwned = false;  // set or made in this session: getkeys may hand them out
  i2p::util::Mapping m_Options;
  std::shared_ptr<BOBDestination> m_CurrentDestination;
  int m_TunnelType = 0;  // 0 plain, 1 SOCKS, 2 HTTP proxy
};

class BOBCommandChannel : private i2p::util::RunnableService {
 public:
  using Handler = void (BOBCommandSession::*)(std::string_view operand);
  using Proxy = std::pair<std::shared_ptr<I2PService>, std::string>;

  // Listens on (address, port) at once: throws when the address is no IP literal or the port
  // cannot be bound. The destinations of its tunnels get threads of their own.
  BOBCommandChannel(const std::string& address, uint16_t port);
  // The same on a loop that the caller runs; the tunnels' destinations run on it too.
  BOBCommandChannel(boost::asio::io_context& loop, const std::string& address, uint16_t port);
  ~BOBCommandChannel() override;
  BOBCommandChannel(const BOBCommandChannel&) = delete;
  BOBCommandChannel& operator=(const BOBCommandChannel&) = delete;

  void Start();
  void Stop();
  bool IsStarted() const { return m_IsStarted; }

  boost::asio::io_context& GetService() { return m_Loop; }
  boost::asio::ip::tcp::endpoint GetEndpoint() const;

  const std::map<std::string, Handler, std::less<>>& GetCommandHandlers() const { return m_CommandHandlers; }
  const std::map<std::string, std::string, std::less<>>& GetHelpTexts() const { return m_HelpTexts; }

  void RegisterDestination(const std::string& nickname, std::shared_ptr<BOBDestination> dest);
  std::shared_ptr<BOBDestination> FindRegisteredDestination(const std::string& nickname) const;
  // Shuts the destination down and forgets it.
  void DropDestination(const std::string& nickname);
  // Forgets the entry when it is this destination; nothing is shut down.
  void UnregisterDestination(const std::string& nickname, const std::shared_ptr<BOBDestination>& dest);
  // A copy, in nickname order.
  std::map<std::string, std::shared_ptr<BOBDestination>> GetDestinations() const;

  void RegisterProxy(const std::string& nickname, std::shared_ptr<I2PService> service, const std::string& kind);
  // (empty, "") when none is registered.
  Proxy FindProxy(const std::string& nickname) const;
  std::shared_ptr<I2PService> RemoveProxy(const std::string& nickname);
  size_t GetNumProxies() const;

  // The local destination a start makes for the keys and options.
  std::shared_ptr<ClientDestination> CreateLocalDestination(const i2p::data::PrivateKeys& keys,
                                                            const i2p::util::Mapping& options);
  // The ping table of a streaming destination, made (and its pong slot taken) on first use.
  std::shared_ptr<BOBPingTable> GetPingTable(const std::shared_ptr<i2p::stream::StreamingDestination>& streaming);

 private:
  void Init(const std::string& address, uint16_t port);
  void Accept();
  void HandleAccept(const boost::system::error_code& ec, std::shared_ptr<BOBCommandSession> session);

  boost::asio::io_context& m_Loop;
  bool m_OwnThread;
  bool m_IsStarted = false;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  std::map<std::string, Handler, std::less<>> m_CommandHandlers;
  std::map<std::string, std::string, std::less<>> m_HelpTexts;
  mutable std::mutex m_Mutex;  // the registries
  std::map<std::string, std::shared_ptr<BOBDestination>> m_Destinations;
  std::map<std::string, Proxy> m_Proxies;
  std::map<const void*, std::pair<std::weak_ptr<i2p::stream::StreamingDestination>, std::shared_ptr<BOBPingTable>>>
      m_PingTables;
  std::vector<std::weak_ptr<BOBCommandSession>> m_Sessions;  // the loop's
};

}  // namespace client
}  // namespace i2p

#endif

/*
 * Runs a line-based command server over TCP. The channel accepts connections and gives each one a
 * session, which takes a line, finds the handler for its first word and sends a reply. The cycle
 * is strict: the next line is read only when the reply to the last one has been written, so a
 * handler that sends no reply also stops the reading. Settings such as nickname, keys, hosts and
 * ports stay in the session until start turns them into a destination, which is then registered
 * with the channel by nickname and can be found from other sessions. The channel's maps of
 * destinations, proxies and ping tables are shared and guarded by m_Mutex.
 */
#include <cstring>
#include <future>

#include "ClientContext.h"
#include "bob/BOB.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "streaming/Streaming.h"
#include "util/Log.h"
#include "util/ServiceStop.h"

namespace i2p {
namespace client {

namespace {

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The proxies of a start listen on loopback unless an in-host is given.
std::string ListenHost(const std::string& inhost) { return inhost.empty() ? "127.0.0.1" : inhost; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The channel

BOBCommandChannel::BOBCommandChannel(const std::string& address, uint16_t port)
    : RunnableService("BOB"), m_Loop(GetIOService()), m_OwnThread(true), m_Acceptor(m_Loop) {
  Init(address, port);
}

// Runs on a loop that belongs to the caller. With m_OwnThread false, Start launches no thread,
// Stop closes everything in the calling thread, and new destinations are put on this same loop.
BOBCommandChannel::BOBCommandChannel(boost::asio::io_context& loop, const std::string& address, uint16_t port)
    : RunnableService("BOB"), m_Loop(loop), m_OwnThread(false), m_Acceptor(m_Loop) {
  Init(address, port);
}

// Binds and listens during construction, so a port in use or a bad address throws out of the
// constructor and no half-made channel exists. Clients that connect before Start wait in the
// listen backlog. The command tables are filled here too, before there is a session to read them.
void BOBCommandChannel::Init(const std::string& address, uint16_t port) {
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address), port);  // throws: no IP literal
  m_Acceptor.open(ep.protocol());
  // Has to come between open and bind: it needs an open socket and has no effect on a bind already
  // made.
  m_Acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  m_Acceptor.bind(ep);
  m_Acceptor.listen(BOB_ACCEPT_BACKLOG);
  static const std::pair<const char*, Handler> handlers[] = {
      {"zap", &BOBCommandSession::ZapCommandHandler},
      {"quit", &BOBCommandSession::QuitCommandHandler},
      {"start", &BOBCommandSession::StartCommandHandler},
      {"stop", &BOBCommandSession::StopCommandHandler},
      {"setnick", &BOBCommandSession::SetNickCommandHandler},
      {"getnick", &BOBCommandSession::GetNickCommandHandler},
      {"newkeys", &BOBCommandSession::NewKeysCommandHandler},
      {"getkeys", &BOBCommandSession::GetKeysCommandHandler},
      {"setkeys", &BOBCommandSession::SetKeysCommandHandler},
      {"getdest", &BOBCommandSession::GetDestCommandHandler},
      {"outhost", &BOBCommandSession::OutHostCommandHandler},
      {"outport", &BOBCommandSession::OutPortCommandHandler},
      {"inhost", &BOBCommandSession::InHostCommandHandler},
      {"inport", &BOBCommandSession::InPortCommandHandler},
      {"quiet", &BOBCommandSession::QuietCommandHandler},
      {"lookup", &BOBCommandSession::LookupCommandHandler},
      {"lookuplocal", &BOBCommandSession::LookupLocalCommandHandler},
      {"ping", &BOBCommandSession::PingCommandHandler},
      {"clear", &BOBCommandSession::ClearCommandHandler},
      {"list", &BOBCommandSession::ListCommandHandler},
      {"option", &BOBCommandSession::OptionCommandHandler},
      {"status", &BOBCommandSession::StatusCommandHandler},
      {"help", &BOBCommandSession::HelpCommandHandler},
      {"settunneltype", &BOBCommandSession::SetTunnelTypeCommandHandler},
  };
  for (const auto& [name, handler] : handlers) m_CommandHandlers.emplace(name, handler);
  for (const auto& c : BOBCommands()) m_HelpTexts.emplace(std::string(c.name), std::string(c.help));
}

// Stop comes first so that sessions and pings are finished before the maps are emptied. The maps
// are swapped into locals under the lock and released after it, so that no proxy is stopped and no
// destination destroyed while m_Mutex is held.
BOBCommandChannel::~BOBCommandChannel() {
  Stop();
  // released here: each destination hands its local destination back, each proxy closes
  std::map<std::string, std::shared_ptr<BOBDestination>> destinations;
  // Declared after destinations and therefore destroyed before it: the proxies are let go while
  // the destinations they were built on are still held.
  std::map<std::string, Proxy> proxies;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    destinations.swap(m_Destinations);
    proxies.swap(m_Proxies);
  }
  for (auto& [nick, proxy] : proxies)
    if (proxy.first) proxy.first->Stop();
}

// Gives the real port when the channel was made with port 0. Once the acceptor is closed the error
// is swallowed and a default endpoint comes back.
boost::asio::ip::tcp::endpoint BOBCommandChannel::GetEndpoint() const {
  boost::system::error_code ec;
  return m_Acceptor.local_endpoint(ec);
}

// A second call does nothing. The first accept is queued before the thread starts, so the loop has
// work as soon as it runs.
void BOBCommandChannel::Start() {
  if (m_IsStarted) return;
  m_IsStarted = true;
  Accept();
  if (m_OwnThread) StartThread();
}

// The destinations are shut down before the started check, so this also happens for a channel that
// never ran or was stopped already. The loop walks a copy of the map, so m_Mutex is free during
// each Shutdown.
void BOBCommandChannel::Stop() {
  for (auto& [nick, dest] : GetDestinations()) dest->Shutdown();
  if (!m_IsStarted) return;
  m_IsStarted = false;
  std::vector<std::shared_ptr<BOBPingTable>> tables;
  {
    // The handlers are taken off first, so that a late pong no longer reaches a table. The tables
    // themselves are only collected here and are cleared after the lock is released.
    std::lock_guard<std::mutex> l(m_Mutex);
    for (auto& [key, entry] : m_PingTables) {
      if (auto s = entry.first.lock()) s->ResetPongHandler();
      tables.push_back(entry.second);
    }
    m_PingTables.clear();
  }
  // the waiting pings end without an answer
  for (auto& t : tables) ClearPingTable(t);
  // Cancelling the acceptor completes the waiting accept with operation_aborted, the one error
  // after which HandleAccept does not accept again. m_Sessions is not covered by m_Mutex; it is
  // used here and in HandleAccept.
  auto closeAll = [this]() {
    boost::system::error_code ec;
    m_Acceptor.cancel(ec);
    m_Acceptor.close(ec);
    for (auto& w : m_Sessions)
      if (auto s = w.lock()) s->Terminate();
    m_Sessions.clear();
  };
  // with its own thread: the completions of the closed sockets hold their owners, and run
  // after the thread, once, with nothing to do but to let go
  if (m_OwnThread)
    i2p::util::StopThreadAfter(*this, closeAll);
  else
    closeAll();
}

// The session is made before there is a client because it owns the socket that the accept fills.
// The handler's shared pointer keeps it alive meanwhile, while the channel is captured as a plain
// pointer and has to outlive the handler.
void BOBCommandChannel::Accept() {
  auto session = std::make_shared<BOBCommandSession>(*this);
  m_Acceptor.async_accept(session->GetSocket(),
                          [this, session](const boost::system::error_code& ec) { HandleAccept(ec, session); });
}

// Queues the next accept before dealing with this one, so one failed connection does not end the
// listening. Only operation_aborted, which comes from Stop, breaks the chain.
void BOBCommandChannel::HandleAccept(const boost::system::error_code& ec, std::shared_ptr<BOBCommandSession> session) {
  if (ec != boost::asio::error::operation_aborted) Accept();
  if (ec) {
    LogPrint(eLogError, "BOB: Accept error: ", ec.message());
    return;
  }
  // The client may be gone already; with the error_code overload that gives an empty endpoint in
  // the log instead of an exception on the loop.
  boost::system::error_code e;
  const auto remote = session->GetSocket().remote_endpoint(e);
  LogPrint(eLogInfo, "BOB: New command connection from ", remote);
  // the sessions that ended are forgotten as new ones come
  std::erase_if(m_Sessions, [](const std::weak_ptr<BOBCommandSession>& w) { return w.expired(); });
  // Held weakly: a session lives through the handlers of its pending operations, and the channel
  // needs the list only to close what is still alive at Stop.
  m_Sessions.push_back(session);
  session->SendGreeting();
}

// emplace does not replace, so when the nickname is taken the destination registered first stays.
void BOBCommandChannel::RegisterDestination(const std::string& nickname, std::shared_ptr<BOBDestination> dest) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Destinations.emplace(nickname, std::move(dest));
}

std::shared_ptr<BOBDestination> BOBCommandChannel::FindRegisteredDestination(const std::string& nickname) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Destinations.find(nickname);
  return it != m_Destinations.end() ? it->second : nullptr;
}

// The entry is moved out under the lock and shut down after it, so other users of the maps do not
// wait for the shutdown. An unknown nickname is ignored.
void BOBCommandChannel::DropDestination(const std::string& nickname) {
  std::shared_ptr<BOBDestination> dest;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_Destinations.find(nickname);
    if (it == m_Destinations.end()) return;
    dest = std::move(it->second);
    m_Destinations.erase(it);
  }
  dest->Shutdown();
}

// Removes the entry only while it still holds this very destination. A failed start calls this,
// and the nickname may by then belong to a destination of another session, which must stay.
void BOBCommandChannel::UnregisterDestination(const std::string& nickname,
                                              const std::shared_ptr<BOBDestination>& dest) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Destinations.find(nickname);
  if (it != m_Destinations.end() && it->second == dest) m_Destinations.erase(it);
}

// Returns a copy, so callers can loop without the lock. The shared pointers in it keep a
// destination alive even if it is dropped during the loop.
std::map<std::string, std::shared_ptr<BOBDestination>> BOBCommandChannel::GetDestinations() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Destinations;
}

void BOBCommandChannel::RegisterProxy(const std::string& nickname, std::shared_ptr<I2PService> service,
                                      const std::string& kind) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Proxies.emplace(nickname, Proxy(std::move(service), kind));
}

// For an unknown nickname the result is a null service with an empty kind, so a caller can use
// both halves without checking for an entry first.
BOBCommandChannel::Proxy BOBCommandChannel::FindProxy(const std::string& nickname) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Proxies.find(nickname);
  if (it == m_Proxies.end() || !it->second.first) return Proxy(nullptr, "");
  return it->second;
}

// Hands the service to the caller, who stops it outside the lock. Null means that no proxy ran
// under this nickname, which is the normal case for plain tunnels.
std::shared_ptr<I2PService> BOBCommandChannel::RemoveProxy(const std::string& nickname) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Proxies.find(nickname);
  if (it == m_Proxies.end()) return nullptr;
  auto service = std::move(it->second.first);
  m_Proxies.erase(it);
  return service;
}

size_t BOBCommandChannel::GetNumProxies() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Proxies.size();
}

// A channel on a caller's loop passes that loop on, so its destinations share it. Otherwise the
// context is asked for a destination without naming a loop.
std::shared_ptr<ClientDestination> BOBCommandChannel::CreateLocalDestination(const i2p::data::PrivateKeys& keys,
                                                                             const i2p::util::Mapping& options) {
  if (m_OwnThread) return context.CreateNewLocalDestination(keys, true, &options);
  return context.CreateNewLocalDestination(m_Loop, keys, true, &options);
}

// ---------------------------------------------------------------------------------------
// The session: lines in, replies out

BOBCommandSession::BOBCommandSession(BOBCommandChannel& owner) : m_Owner(owner), m_Socket(owner.GetService()) {}

BOBCommandSession::~BOBCommandSession() = default;

// The greeting goes out like a reply, and its completion in OnReplySent starts the first read.
void BOBCommandSession::SendGreeting() {
  m_SendBuffer.append(BOB_GREETING);
  FlushReplies();
}

// Entered after each reply. A client may send several lines at once: with "quiet\nlist\n" the
// first is run, and after its reply the second is found here in the buffer, without waiting for
// the socket.
void BOBCommandSession::ReadNextLine() {
  // lines already held run before anything more is read
  if (ScanBOBLine(m_ReceiveBuffer, m_Received).status != BOBLineScan::eIncomplete) {
    // Zero bytes are added, so OnRead simply scans again what is already held. An overlong line
    // takes this way as well and ends the session there.
    OnRead(boost::system::error_code(), 0);
    return;
  }
  m_Socket.async_read_some(
      boost::asio::buffer(m_ReceiveBuffer + m_Received, BOB_COMMAND_BUFFER_SIZE - m_Received),
      [s = shared_from_this()](const boost::system::error_code& ec, size_t n) { s->OnRead(ec, n); });
}

// Takes at most one line out of the buffer and runs it. Anything behind that line stays for the
// next ReadNextLine.
void BOBCommandSession::OnRead(const boost::system::error_code& ec, size_t bytes) {
  if (ec) {
    LogPrint(eLogError, "BOB: Command channel read error: ", ec.message());
    // operation_aborted means that the socket was closed on this side, so nothing is left to do.
    // Other errors, the client hanging up among them, close the session.
    if (ec != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  m_Received += bytes;
  const auto scan = ScanBOBLine(m_ReceiveBuffer, m_Received);
  if (scan.status == BOBLineScan::eTooLong) {
    LogPrint(eLogError, "BOB: Command channel read error: line of more than ", BOB_COMMAND_BUFFER_SIZE - 1, " bytes");
    Terminate();
    return;
  }
  if (scan.status == BOBLineScan::eIncomplete) {
    ReadNextLine();
    return;
  }
  // The line is copied out because the memmove below overwrites its bytes. With "quiet\nlist\n"
  // held, 11 bytes, next is 6: five bytes move to the front and m_Received becomes 5. memmove is
  // needed since source and target can overlap.
  const std::string line(m_ReceiveBuffer, scan.lineLength);
  std::memmove(m_ReceiveBuffer, m_ReceiveBuffer + scan.next, m_Received - scan.next);
  m_Received -= scan.next;
  ProcessLine(line);
}

// A blank line has an empty command and is answered as unknown. A handler owes the client one
// closing reply, now or later from a callback, because only the end of that write leads to the
// next read; zap is the exception, as it closes the socket.
void BOBCommandSession::ProcessLine(std::string_view line) {
  const auto cmd = SplitBOBLine(line);
  const auto& handlers = m_Owner.GetCommandHandlers();
  auto it = handlers.find(cmd.command);
  if (it == handlers.end()) {
    LogPrint(eLogError, "BOB: Unknown command ", cmd.command);
    ReplyError("unknown command");
    return;
  }
  // handlers get a text of their own, as the operand may outlive the line
  (this->*(it->second))(cmd.operand);
}

// Empty text gives a bare "OK" with no space after it. The reply is appended to m_SendBuffer, so
// data lines queued before it leave first and in the same write.
void BOBCommandSession::ReplyOk(std::string_view text) {
  m_SendBuffer += "OK";
  if (!text.empty()) {
    m_SendBuffer += ' ';
    m_SendBuffer += text;
  }
  m_SendBuffer += '\n';
  FlushReplies();
}

void BOBCommandSession::ReplyError(std::string_view text) {
  m_SendBuffer += "ERROR ";
  m_SendBuffer += text;
  m_SendBuffer += '\n';
  FlushReplies();
}

// Sends nothing by itself; the line waits until a ReplyOk or ReplyError flushes the buffer.
void BOBCommandSession::QueueDataLine(const std::string& text) {
  m_SendBuffer += text;
  m_SendBuffer += '\n';
}

// With m_Output set, the text goes there instead of to the socket, and neither OnReplySent nor a
// further read follows.
void BOBCommandSession::FlushReplies() {
  if (m_Output) {
    std::string out;
    out.swap(m_SendBuffer);
    m_Output(out);
    return;
  }
  // async_write does not copy its data, so the bytes must stay untouched in m_Writing until
  // OnReplySent. That allows one write at a time, which the rule of one reply per line provides.
  m_Writing.swap(m_SendBuffer);
  m_SendBuffer.clear();
  boost::asio::async_write(
      m_Socket, boost::asio::buffer(m_Writing),
      [s = shared_from_this()](const boost::system::error_code& ec, size_t) { s->OnReplySent(ec); });
}

// Carries the cycle on: the next line after a normal reply, the closing of the socket after quit.
void BOBCommandSession::OnReplySent(const boost::system::error_code& ec) {
  if (ec) {
    LogPrint(eLogError, "BOB: Command channel send error: ", ec.message());
    if (ec != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  if (m_IsOpen)
    ReadNextLine();
  else
    Close();
}

// Errors are ignored, so this can be called again or after the client has gone. Pending reads and
// writes then complete with operation_aborted, which their handlers take as the end.
void BOBCommandSession::Close() {
  boost::system::error_code ec;
  m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  m_Socket.close(ec);
  m_IsOpen = false;
}

void BOBCommandSession::Terminate() { Close(); }

// Settings come from the destination, or from the session when sessionMode is set or there is no
// destination. The running state and the keys flag depend on the destination alone, so in session
// mode too they are filled in when one is given.
std::string BOBCommandSession::FormatStatusLine(bool sessionMode, const std::shared_ptr<BOBDestination>& dest) const {
  BOBStatusFields f;
  if (sessionMode || !dest) {
    f.nickname = m_Nickname;
    f.quiet = m_IsQuiet;
    f.inPort = m_InPort;
    f.inHost = m_InHost;
    f.outPort = m_OutPort;
    f.outHost = m_OutHost;
  } else {
    f.nickname = dest->GetNickname();
    f.quiet = dest->GetQuiet();
    f.inPort = dest->GetInPort();
    f.inHost = dest->GetInHost();
    f.outPort = dest->GetOutPort();
    f.outHost = dest->GetOutHost();
  }
  if (dest) {
    // STARTING is just the opposite of RUNNING for a destination that exists; a stopped tunnel
    // therefore shows as starting. Without a destination both keep their defaults.
    f.starting = !dest->IsRunning();
    f.running = dest->IsRunning();
    f.keys = true;
  }
  const auto proxy = m_Owner.FindProxy(f.nickname);
  f.proxyType = proxy.second;
  f.proxyStart = proxy.first != nullptr;
  return FormatBOBStatusLine(f);
}

// ---------------------------------------------------------------------------------------
// The commands

void BOBCommandSession::ZapCommandHandler(std::string_view) {
  // Closes this connection without a reply. The channel, the other sessions and the registered
  // destinations go on.
  LogPrint(eLogDebug, "BOB: zap");
  Terminate();
}

void BOBCommandSession::QuitCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: quit");
  // Cleared before the reply, because OnReplySent looks at it and closes only after the farewell
  // has been written.
  m_IsOpen = false;
  ReplyOk("Bye!");
}

// Checks the settings first, then finds or makes the destination, then opens either a proxy or
// plain tunnels on it. The destination must exist before both, since both are built on it.
void BOBCommandSession::StartCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: start ", m_Nickname);
  if (m_IsActive) return ReplyError("tunnel is active");
  if (!m_Keys.GetPublic()) return ReplyError("Keys must be set.");
  if (!m_InPort && m_OutHost.empty() && !m_OutPort)
    return ReplyError("(inhost):inport or outhost:outport must be set.");
  // The inhost and outhost commands store any text, so this is where a host name is turned down.
  if (!m_InHost.empty() && !IsIPLiteral(m_InHost)) return ReplyError("inhost must be a valid IPv4 address.");
  if (!m_OutHost.empty() && !IsIPLiteral(m_OutHost)) return ReplyError("outhost must be a IPv4 address.");
  bool made = false;
  // A destination from an earlier start or from getnick is used again, so m_Keys and m_Options
  // take effect only when one is created here. The flag made remembers which case it was, for the
  // clean-up on failure.
  if (!m_CurrentDestination) {
    auto local = m_Owner.CreateLocalDestination(m_Keys, m_Options);
    if (!local) return ReplyError("destination could not be created");
    m_CurrentDestination =
        std::make_shared<BOBDestination>(local, m_Nickname, m_InHost, m_OutHost, m_InPort, m_OutPort, m_IsQuiet);
    m_Owner.RegisterDestination(m_Nickname, m_CurrentDestination);
    made = true;
  }
  // 1 is SOCKS and 2 is HTTP, as settunneltype sets them; other values mean plain tunnels.
  if (m_TunnelType == 1 || m_TunnelType == 2) {
    StartProxy(m_TunnelType);
  } else {
    try {
      // An inbound tunnel needs only its port, while an outbound one needs host and port. Both may
      // be made in one start.
      if (m_InPort) m_CurrentDestination->MakeInboundTunnel(m_InPort, m_InHost);
      if (m_OutPort && !m_OutHost.empty()) m_CurrentDestination->MakeOutboundTunnel(m_OutHost, m_OutPort, m_IsQuiet);
      m_CurrentDestination->StartTunnels();
    } catch (const std::exception& e) {
      // a port in use: nothing of this start stays behind
      LogPrint(eLogError, "BOB: Can't start tunnel ", m_Nickname, ": ", e.what());
      // Also undoes a tunnel that did open, for instance the inbound one when the outbound one
      // threw. A destination that existed before this start stays registered.
      m_CurrentDestination->HaltTunnels();
      if (made) {
        m_Owner.UnregisterDestination(m_Nickname, m_CurrentDestination);
        m_CurrentDestination.reset();
      }
      return ReplyError(std::string("tunnel could not be started: ") + e.what());
    }
  }
  m_IsActive = true;
  ReplyOk("Tunnel starting");
}

// Type 2 makes an HTTP proxy, any other a SOCKS proxy. Both use the local destination of the
// current nickname. Exceptions end here: they are logged and reported through the context.
void BOBCommandSession::StartProxy(int type) {
  const std::string host = ListenHost(m_InHost);
  const char* name = type == 2 ? "HTTP Proxy" : "SOCKS Proxy";
  try {
    std::shared_ptr<I2PService> proxy;
    auto local = m_CurrentDestination->GetLocalDestination();
    if (type == 2)
      proxy = std::make_shared<i2p::proxy::HTTPProxy>(m_Nickname, host, m_InPort, m_OutHost, true, true, local);
    else
      proxy = std::make_shared<i2p::proxy::SOCKSServer>(m_Nickname, host, m_InPort, false, m_OutHost, m_OutPort, local);
    proxy->Start();
    // Registered only once Start has returned, so a proxy that threw is not shown by status or
    // list.
    m_Owner.RegisterProxy(m_Nickname, proxy, type == 2 ? "HTTPPROXY" : "SOCKS");
  } catch (const std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in ", name, ": ", e.what());
    context.ReportFatalError(std::string("Unable to start ") + name + " at " + m_InHost + ":" +
                             std::to_string(m_InPort) + ": " + e.what());
  }
}

void BOBCommandSession::StopCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: stop ", m_Nickname);
  if (!m_IsActive) return ReplyError("tunnel is inactive");
  // Cleared before the lookup, so the session can start again even if its destination was dropped
  // meanwhile by another session. The destination stays registered after a stop; only its tunnels
  // and the proxy go.
  m_IsActive = false;
  auto dest = m_Owner.FindRegisteredDestination(m_Nickname);
  if (!dest) return ReplyError("tunnel not found");
  dest->HaltTunnels();
  if (auto proxy = m_Owner.RemoveProxy(m_Nickname)) proxy->Stop();
  ReplyOk("Tunnel stopping");
}

void BOBCommandSession::SetNickCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: setnick ", operand);
  if (operand.empty()) return ReplyError("no nickname has been set");
  // A registered nickname is reached with getnick instead. Setting a new one registers nothing;
  // that happens at start.
  if (m_Owner.FindRegisteredDestination(std::string(operand))) return ReplyError("tunnel is active");
  m_Nickname = operand;
  ReplyOk("Nickname set to " + m_Nickname);
}

// Attaches the session to a registered destination, whichever session made it, and takes over its
// keys and state. For an unknown nickname m_CurrentDestination becomes null.
void BOBCommandSession::GetNickCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: getnick ", operand);
  if (operand.empty()) return ReplyError("no nickname has been set");
  const std::string nick(operand);
  m_CurrentDestination = m_Owner.FindRegisteredDestination(nick);
  if (m_CurrentDestination) {
    // the keys serve a later start of this tunnel; getkeys does not hand them out
    m_Keys = m_CurrentDestination->GetLocalDestination()->GetPrivateKeys();
    m_KeysOwned = false;
    // StartProxy does not start the destination's own tunnels, so a registered proxy has to count
    // as active too.
    m_IsActive = m_CurrentDestination->IsRunning() || m_Owner.FindProxy(nick).first != nullptr;
    m_Nickname = nick;
  }
  // Also true for a nickname this session has set but not started: setnick a, then getnick a, is
  // answered with OK.
  if (m_Nickname == nick)
    ReplyOk("Nickname set to " + m_Nickname);
  else
    ReplyError("no nickname has been set");
}

// The operand is an optional signature type: "newkeys 7" uses type 7, while no operand or "newkeys
// abc" uses the default. A number that does not fit an int is refused and the old keys stay.
void BOBCommandSession::NewKeysCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: newkeys");
  uint16_t type = BOB_DEFAULT_SIGNATURE_TYPE;
  if (!operand.empty()) {
    const auto n = ReadBOBNumber(operand);
    if (n.status == BOBNumber::eOk) {
      type = uint16_t(n.value);
    } else if (n.status == BOBNumber::eNotNumber) {
      LogPrint(eLogWarning, "BOB: Error on newkeys: not a number: ", operand);
    } else {
      LogPrint(eLogWarning, "BOB: Error on newkeys: out of range: ", operand);
      return ReplyError("signature type out of range");
    }
  }
  m_Keys = i2p::data::PrivateKeys::CreateRandomKeys(type, i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
  m_KeysOwned = true;
  ReplyOk(m_Keys.GetPublic()->ToBase64());
}

void BOBCommandSession::SetKeysCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: setkeys");
  // Decoded into a local first, so that a bad operand leaves the keys of the session as they were.
  i2p::data::PrivateKeys keys;
  if (operand.empty() || !keys.FromBase64(std::string(operand)) || !keys.GetPublic()) return ReplyError("invalid keys");
  m_Keys = keys;
  m_KeysOwned = true;
  ReplyOk(m_Keys.GetPublic()->ToBase64());
}

// Private keys are handed out only if this session made them with newkeys or gave them with
// setkeys. Keys taken over by getnick are refused here, though getdest still shows their public
// part.
void BOBCommandSession::GetKeysCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: getkeys");
  if (!m_Keys.GetPublic() || !m_KeysOwned) return ReplyError("keys are not set");
  ReplyOk(m_Keys.ToBase64());
}

void BOBCommandSession::GetDestCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: getdest");
  if (!m_Keys.GetPublic()) return ReplyError("keys are not set");
  ReplyOk(m_Keys.GetPublic()->ToBase64());
}

void BOBCommandSession::OutHostCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: outhost ", operand);
  if (operand.empty()) return ReplyError("empty outhost");
  m_OutHost = operand;
  ReplyOk("outhost set");
}

void BOBCommandSession::OutPortCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: outport ", operand);
  if (operand.empty()) return ReplyError("empty outport");
  const auto p = ReadBOBPort(operand);
  // Tests whether a port was read, not whether it is nonzero. So "0" is accepted and puts the port
  // back to what the rest of the code treats as not set.
  if (!p.port) return ReplyError(p.error);
  m_OutPort = *p.port;
  ReplyOk("outbound port set");
}

void BOBCommandSession::InHostCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: inhost ", operand);
  if (operand.empty()) return ReplyError("empty inhost");
  m_InHost = operand;
  ReplyOk("inhost set");
}

void BOBCommandSession::InPortCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: inport ", operand);
  if (operand.empty()) return ReplyError("empty inport");
  const auto p = ReadBOBPort(operand);
  if (!p.port) return ReplyError(p.error);
  m_InPort = *p.port;
  ReplyOk("inbound port set");
}

void BOBCommandSession::QuietCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: quiet");
  if (m_Nickname.empty()) return ReplyError("no nickname has been set");
  // Refused on an active tunnel because start has already passed the flag on to the destination
  // and the outbound tunnel.
  if (m_IsActive) return ReplyError("tunnel is active");
  m_IsQuiet = true;
  ReplyOk("Quiet set");
}

void BOBCommandSession::ClearCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: clear");
  m_Owner.DropDestination(m_Nickname);
  m_Nickname.clear();
  ReplyOk("cleared");
}

// Shows the destinations of all sessions, then the session's own nickname if it is not registered
// yet. The lines are queued and leave together with the final OK.
void BOBCommandSession::ListCommandHandler(std::string_view) {
  LogPrint(eLogDebug, "BOB: list");
  bool sessionListed = false;
  for (const auto& [nick, dest] : m_Owner.GetDestinations()) {
    QueueDataLine(FormatStatusLine(false, dest));
    if (nick == m_Nickname) sessionListed = true;
  }
  if (!sessionListed && !m_Nickname.empty()) QueueDataLine(FormatStatusLine(true, m_CurrentDestination));
  ReplyOk("Listing done");
}

void BOBCommandSession::OptionCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: option ", operand);
  // Splits at the first equals sign, so "a=b=c" sets a to "b=c". The options are used when start
  // creates a destination.
  const size_t eq = operand.find('=');
  if (eq == std::string_view::npos) return ReplyError("malformed");
  const std::string key(operand.substr(0, eq)), value(operand.substr(eq + 1));
  m_Options.Insert(key, value);
  ReplyOk("option " + key + " set to " + value);
}

void BOBCommandSession::StatusCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: status ", operand);
  const std::string nick(operand);
  // A registered destination goes before the session's own settings; the second test serves a
  // nickname that was set but not started.
  if (auto dest = m_Owner.FindRegisteredDestination(nick)) return ReplyOk(FormatStatusLine(false, dest));
  if (!m_Nickname.empty() && nick == m_Nickname) return ReplyOk(FormatStatusLine(true, nullptr));
  ReplyError("no nickname has been set");
}

void BOBCommandSession::HelpCommandHandler(std::string_view operand) {
  if (operand.empty()) return ReplyOk(BOBHelpListing());
  const auto& texts = m_Owner.GetHelpTexts();
  auto it = texts.find(operand);
  if (it == texts.end()) return ReplyError("No such command");
  ReplyOk(it->second);
}

void BOBCommandSession::SetTunnelTypeCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: settunneltype ", operand);
  if (operand == "httpproxy") {
    m_TunnelType = 2;
    return ReplyOk("tunnel type set to HTTP proxy");
  }
  if (operand == "socks") {
    m_TunnelType = 1;
    return ReplyOk("tunnel type set to SOCKS");
  }
  // An unknown type is answered with an error and also puts the session back to plain tunnels. The
  // value is read only at start.
  m_TunnelType = 0;
  ReplyError("no tunnel type has been set");
}

}  // namespace client
}  // namespace i2p

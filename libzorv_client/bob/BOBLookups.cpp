/*
 * Answers the lookup, lookuplocal and ping commands. Lookup and ping may have to wait for the
 * network: the request is posted to the loop of a local destination, and its callback sends the
 * reply from there. Each streaming destination has one table of waiting pings, and each ping has a
 * timer. Pong and time-out both take the ping out of the table before they answer, so whichever
 * comes first replies and the other finds nothing.
 */
#include <list>

#include "ClientContext.h"
#include "bob/BOB.h"
#include "netdb/NetDb.h"
#include "streaming/Streaming.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

// The pings waiting on one streaming destination. A pong answers the oldest ping to the
// destination it came from; a time-out removes only its own ping. Used on the destination's
// loop and, at the channel's stop, from the stopping thread.
class BOBPingTable {
 public:
  // The session is held by a shared pointer so that it is still there to be answered. The entry
  // also owns the timer, which would be cancelled if its last owner let go.
  struct Ping {
    uint64_t id;
    std::shared_ptr<BOBCommandSession> session;
    std::shared_ptr<boost::asio::steady_timer> timer;
    uint64_t start;  // ms
  };

  // Appending keeps the list in order of age, which TakeFor relies on. The timer is not armed yet:
  // its handler needs the id returned here. Ids start at 1 and are not reused within a table.
  uint64_t Add(const i2p::data::IdentHash& to, std::shared_ptr<BOBCommandSession> session,
               std::shared_ptr<boost::asio::steady_timer> timer, uint64_t start) {
    std::lock_guard<std::mutex> l(m_Mutex);
    const uint64_t id = ++m_NextID;
    m_Pings.push_back({to, Ping{id, std::move(session), std::move(timer), start}});
    return id;
  }

  // The ping of this id, taken out; none when its pong came first.
  std::optional<Ping> Take(uint64_t id) {
    std::lock_guard<std::mutex> l(m_Mutex);
    for (auto it = m_Pings.begin(); it != m_Pings.end(); ++it)
      if (it->second.id == id) {
        Ping p = std::move(it->second);
        m_Pings.erase(it);
        return p;
      }
    return std::nullopt;
  }

  // The oldest ping to from (to any destination when the pong names none), taken out.
  std::optional<Ping> TakeFor(const i2p::data::IdentHash* from) {
    // With pings 1 to A, 2 to B and 3 to A waiting, a pong from A takes 1 and the next one from A
    // takes 3; a pong without a sender takes whichever is first.
    std::lock_guard<std::mutex> l(m_Mutex);
    for (auto it = m_Pings.begin(); it != m_Pings.end(); ++it)
      if (!from || it->first == *from) {
        Ping p = std::move(it->second);
        m_Pings.erase(it);
        return p;
      }
    return std::nullopt;
  }

  // The ping is taken out under the table's lock, but the reply is sent after the lock is
  // released.
  void OnPong(const i2p::data::IdentHash* from) {
    auto ping = TakeFor(from);
    if (!ping) {
      LogPrint(eLogDebug, "BOB: Pong without a waiting ping");
      return;
    }
    // The timer may have expired already with its handler still queued. Cancelling comes too late
    // then, but Take no longer finds the id and no second reply is sent.
    ping->timer->cancel();
    // The subtraction is unsigned and is then read as signed, so a clock set back shows as a
    // negative time. Sent at 1000 and answered at 1250 gives 250 ms; answered at 990 gives -10,
    // reported as 0.
    int64_t t = int64_t(int32_t(i2p::util::NowMilliseconds() - ping->start));
    if (t < 0) t = 0;
    if (from)
      ping->session->ReplyOk("pong from " + from->ToBase32() + ".b32.i2p: time=" + std::to_string(t) + " ms");
    else
      ping->session->ReplyOk("pong: time=" + std::to_string(t) + " ms");
  }

  // Every waiting ping is cancelled without an answer.
  void Clear() {
    // Swapped out so that the timers are cancelled, and the sessions held by the entries released,
    // without the lock.
    std::list<std::pair<i2p::data::IdentHash, Ping>> pings;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      pings.swap(m_Pings);
    }
    for (auto& [to, p] : pings) p.timer->cancel();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Pings.size();
  }

 private:
  mutable std::mutex m_Mutex;
  std::list<std::pair<i2p::data::IdentHash, Ping>> m_Pings;  // oldest first
  uint64_t m_NextID = 0;
};

// One table per streaming destination, made at its first ping, which is also when the pong handler
// is set. Sessions that ping through the same destination share it.
std::shared_ptr<BOBPingTable> BOBCommandChannel::GetPingTable(
    const std::shared_ptr<i2p::stream::StreamingDestination>& streaming) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Has to come before the lookup. The key is a plain address, and a new streaming destination may
  // be given the address of one that is gone; it would then find the old table and never get a
  // pong handler.
  std::erase_if(m_PingTables, [](const auto& e) { return e.second.first.expired(); });
  auto& entry = m_PingTables[streaming.get()];
  if (!entry.second) {
    entry.first = streaming;
    entry.second = std::make_shared<BOBPingTable>();
    // The streaming destination keeps the handler, so a strong pointer would keep the table alive
    // with it. Once the channel has let the table go, a late pong does nothing.
    std::weak_ptr<BOBPingTable> weak = entry.second;
    streaming->SetPongHandler([weak](const i2p::data::IdentHash* from) {
      if (auto table = weak.lock()) table->OnPong(from);
    });
  }
  return entry.second;
}

// Lets the channel's Stop clear a table although the class is defined only here.
void ClearPingTable(const std::shared_ptr<BOBPingTable>& table) {
  if (table) table->Clear();
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<ClientDestination> BOBCommandSession::ChooseLocalDestination() const {
  // Prefers the session's own running tunnel, and falls back to the shared destination, which may
  // be null; callers check for that.
  if (m_CurrentDestination && m_CurrentDestination->IsRunning()) return m_CurrentDestination->GetLocalDestination();
  return context.GetSharedLocalDestination();
}

void BOBCommandSession::ReplyLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls) {
  if (ls)
    ReplyOk(ls->GetIdentity()->ToBase64());
  else
    ReplyError("LeaseSet Not found");
}

// A lease set already known is answered at once. Otherwise a request goes out, and the session
// reads no further line until its callback has replied.
void BOBCommandSession::LookupCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: lookup ", operand);
  if (operand.empty()) return ReplyError("empty lookup address");
  auto addr = context.GetAddress(operand);
  if (!addr) return ReplyError("Address Not found");
  auto local = ChooseLocalDestination();
  if (!local) return ReplyError("No local destination");
  if (addr->IsIdentHash()) {
    if (auto ls = local->FindLeaseSet(addr->identHash)) return ReplyOk(ls->GetIdentity()->ToBase64());
  }
  // The callback owns the session, which has no read or write pending during the request and could
  // otherwise be destroyed.
  auto self = shared_from_this();
  auto done = [self](std::shared_ptr<i2p::data::LeaseSet> ls) { self->ReplyLeaseSet(std::move(ls)); };
  // the request runs on the destination's loop, which calls back from there
  boost::asio::post(local->GetService(), [local, addr, done]() {
    const bool requested = addr->IsIdentHash()
                               ? local->RequestDestination(addr->identHash, done)
                               : local->RequestDestinationWithEncryptedLeaseSet(addr->blindedPublicKey, done);
    (void)requested;
  });
}

void BOBCommandSession::LookupLocalCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: lookup local ", operand);
  if (operand.empty()) return ReplyError("empty lookup address");
  auto addr = context.GetAddress(operand);
  if (!addr) return ReplyError("Address Not found");
  std::shared_ptr<i2p::data::LeaseSet> ls;
  // Looks only at what the netDb already holds and sends no request. An address without an ident
  // hash leaves ls null and so ends in the error.
  if (addr->IsIdentHash()) ls = i2p::data::netdb.FindLeaseSet(addr->identHash);
  if (!ls) return ReplyError("Local LeaseSet Not found");
  ReplyOk(ls->GetIdentity()->ToBase64());
}

void BOBCommandSession::PingCommandHandler(std::string_view operand) {
  LogPrint(eLogDebug, "BOB: ping ", operand);
  if (operand.empty()) return ReplyError("empty ping address");
  auto addr = context.GetAddress(operand);
  if (!addr) return ReplyError("Address Not found");
  auto local = ChooseLocalDestination();
  if (!local) return ReplyError("No local destination");
  auto self = shared_from_this();
  if (addr->IsIdentHash()) {
    if (auto ls = local->FindLeaseSet(addr->identHash)) {
      // Posted even though the lease set is at hand, so that SendPing runs on the destination's
      // loop, as it does after a request.
      boost::asio::post(local->GetService(), [self, ls]() { self->SendPing(ls); });
      return;
    }
  }
  auto done = [self](std::shared_ptr<i2p::data::LeaseSet> ls) { self->SendPing(std::move(ls)); };
  boost::asio::post(local->GetService(), [local, addr, done]() {
    const bool requested = addr->IsIdentHash()
                               ? local->RequestDestination(addr->identHash, done)
                               : local->RequestDestinationWithEncryptedLeaseSet(addr->blindedPublicKey, done);
    (void)requested;
  });
}

// Reached directly or as the callback of a request, where null means that no lease set was found.
// The local destination is chosen again, since the tunnel may have stopped in the meantime.
void BOBCommandSession::SendPing(std::shared_ptr<const i2p::data::LeaseSet> ls) {
  if (!ls) return ReplyError("LeaseSet Not found");
  auto local = ChooseLocalDestination();
  if (!local) return ReplyError("No local destination");
  auto streaming = local->GetStreamingDestination(0);
  if (!streaming) return ReplyError("No streaming destination");
  auto table = m_Owner.GetPingTable(streaming);
  auto timer = std::make_shared<boost::asio::steady_timer>(local->GetService());
  timer->expires_after(ScaledTimer(BOB_PING_TIMEOUT));
  // Entered in the table before the ping is sent, so that even the quickest pong finds it.
  const uint64_t id = table->Add(ls->GetIdentHash(), shared_from_this(), timer, i2p::util::NowMilliseconds());
  std::weak_ptr<BOBPingTable> weak = table;
  timer->async_wait([weak, id](const boost::system::error_code& ec) {
    // Cancelled by the pong or by Clear. The pong has sent its own reply, and Clear wants none.
    if (ec == boost::asio::error::operation_aborted) return;
    auto table = weak.lock();
    if (!table) return;
    auto ping = table->Take(id);
    if (!ping) return;  // its pong was answered already
    LogPrint(eLogDebug, "BOB: Pong not received after ", BOB_PING_TIMEOUT, " millliseconds");
    ping->session->ReplyError("timeout");
  });
  streaming->SendPing(ls);
}

}  // namespace client
}  // namespace i2p

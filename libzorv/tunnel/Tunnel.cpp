/*
 * Builds the router's own tunnels, moves messages through them, and runs the manager that routes
 * incoming tunnel messages by id. An own tunnel starts with a config, which Build turns into a
 * request and HandleTunnelBuildResponse replaces with the hops' decryption keys. Messages posted
 * from other threads wait in one queue until the "Tunnels" thread takes them in batches: data goes
 * to the tunnel's handler, gateway messages are unwrapped and sent into the tunnel, and build
 * messages go to their own handlers. Start sets the dispatch targets and both threads going; Stop
 * joins them.
 */
#include "tunnel/Tunnel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "garlic/ECIESX25519AEADRatchetSession.h"  // upward: a build through a tunnel is wrapped for its first hop
#include "garlic/Garlic.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"  // upward: build-reply keys of our own builds are the router's
#include "transport/Transports.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelPool.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/ThreadName.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {

// The tunnels below reach this instance by name for random numbers, the environment and lookups by
// id; they hold no pointer to their manager.
Tunnels tunnels;

TunnelBase::TunnelBase(uint32_t tunnelID, uint32_t nextTunnelID, const i2p::data::IdentHash& nextIdent)
    : m_TunnelID(tunnelID),
      m_NextTunnelID(nextTunnelID),
      m_NextIdent(nextIdent),
      m_CreationTime(uint32_t(i2p::util::NowSeconds())) {}

// ---------------------------------------------------------------------------------------
// Tunnel

Tunnel::Tunnel(std::shared_ptr<TunnelConfig> config)
    : TunnelBase(config->GetTunnelID(), config->GetNextTunnelID(), config->GetNextIdentHash()),
      m_Config(std::move(config)) {}

// Makes a tunnel without a config: Build returns at once for it, and HandleTunnelBuildResponse
// refuses an answer.
Tunnel::Tunnel(const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID, uint32_t creationTime)
    : TunnelBase(0, nextTunnelID, nextIdent) {
  SetCreationTime(creationTime);
}

Tunnel::~Tunnel() = default;

// The pool is held weakly, so the result is null both when none was set and when the pool is gone.
// Callers have to check it.
std::shared_ptr<TunnelPool> Tunnel::GetTunnelPool() const {
  std::lock_guard<std::mutex> l(m_PoolMutex);
  return m_Pool.lock();
}

void Tunnel::SetTunnelPool(std::shared_ptr<TunnelPool> pool) {
  std::lock_guard<std::mutex> l(m_PoolMutex);
  m_Pool = std::move(pool);
}

// Writes the build records for the hops and sends them, through outboundTunnel when one is given
// and otherwise straight to the first hop. Does nothing once the config has been released.
void Tunnel::Build(uint32_t replyMsgID, std::shared_ptr<OutboundTunnel> outboundTunnel) {
  if (!m_Config) return;
  // An inbound build counts one more than its hops: with 3 hops it asks for room for 4 where an
  // outbound one asks for 3. The count picks the buffer size on the next line.
  const int numHops = m_Config->GetNumHops() + (m_Config->IsInbound() ? 1 : 0);
  auto msg = NumBuildRecordsFor(numHops) <= 4 ? NewI2NPShortMessage() : NewI2NPLongMessage();
  const size_t len = WriteBuildRecords(*m_Config, replyMsgID, tunnels.GetRng(), msg->GetPayload());
  msg->len += len;
  msg->FillHeader(eI2NPShortTunnelBuild);
  auto self = shared_from_this();
  const uint32_t tunnelID = GetTunnelID();
  // The callback owns a reference to the tunnel, so a request dropped late can still mark its
  // build as failed.
  msg->onDrop = [self, tunnelID]() {
    LogPrint(eLogInfo, "I2NP: Tunnel ", tunnelID, " request was not sent");
    self->SetState(eTunnelStateBuildFailed);
  };
  if (outboundTunnel) {
    auto* first = m_Config->GetFirstHop();
    // The wrapping keeps the request closed to the outbound tunnel's endpoint, which only passes
    // it on. When that endpoint is the first hop itself, there is nobody in between and the
    // message goes as it is.
    if (first && first->m_Ident && first->m_Ident->GetIdentHash() != outboundTunnel->GetEndpointIdentHash()) {
      auto wrapped = i2p::garlic::WrapECIESX25519MessageForRouter(msg, first->m_Ident->GetEncryptionPublicKey());
      if (wrapped) msg = wrapped;
    }
    // Tunnel id 0 makes MakeBlock choose router delivery, so the endpoint hands the build to the
    // first hop and not into a tunnel.
    outboundTunnel->SendTunnelDataMsgTo(GetNextIdentHash().data(), 0, msg);
    return;
  }
  // The reply key is registered before the request leaves, since the answer under that key may
  // come back at any moment afterwards. It goes to the pool's local destination, or to the router
  // when there is no such destination. A last hop whose next router is itself is skipped.
  auto* last = m_Config->GetLastHop();
  if (last && last->m_IsEndpoint && last->m_Ident && last->m_Ident->GetIdentHash() != last->m_NextIdent) {
    const auto key = last->GetReplyGarlicKey();
    if (key.first) {
      auto pool = GetTunnelPool();
      auto dest = pool ? pool->GetLocalDestination() : nullptr;
      if (dest)
        dest->SubmitECIESx25519Key(key.first, key.second);
      else
        i2p::context.SubmitECIESx25519Key(key.first, key.second);
    }
  }
  i2p::transport::transports.SendMessage(GetNextIdentHash(), msg);
}

// Returns false, with the tunnel unchanged apart from what reading the records did, when there is
// no config or the records are not accepted. Success releases the config, so a second response is
// refused.
bool Tunnel::HandleTunnelBuildResponse(uint8_t* msg, size_t len) {
  if (!m_Config || !ReadBuildResponseRecords(*m_Config, msg, len)) return false;
  std::vector<Hop> hops;
  // Walks from the last hop to the first, so a path A, B, C is stored as C, B, A. EncryptTunnelMsg
  // relies on this order: inbound, the layer of C was added last and comes off first; outbound, A
  // must find its own layer outermost.
  for (const TunnelHopConfig* hop = m_Config->GetLastHop(); hop; hop = hop->m_Prev) {
    Hop h;
    h.ident = hop->m_Ident;
    h.decryption = std::make_unique<i2p::crypto::TunnelDecryption>();
    h.decryption->SetKeys(hop->m_LayerKey, hop->m_IVKey);
    hops.push_back(std::move(h));
  }
  m_Hops = std::move(hops);
  // Has to be read before the config is released on the next line.
  m_FarEndTransports = m_Config->GetFarEndTransports();
  m_Config = nullptr;
  SetState(eTunnelStateEstablished);
  return true;
}

// Latency is kept in microseconds and is negative until measured; an unmeasured tunnel is not
// slow. The limit grows with the number of hops, and extra latency in milliseconds is scaled to
// match, so 200 ms adds 200000.
bool Tunnel::IsSlow() const {
  const int latency = m_Latency;
  if (latency < 0) return false;
  const auto& env = tunnels.GetEnvironment();
  const int64_t extra = env.extraLatency ? env.extraLatency() : 0;  // ms, behind a proxy
  return int64_t(latency) > int64_t(GetNumHops()) * TUNNEL_SLOW_LATENCY_PER_HOP + extra * 1000;
}

// Rounds to the nearest millisecond: 1499 microseconds give 1 and 1500 give 2. An unmeasured
// tunnel counts as 0 ms, so it fits only a range that includes 0.
bool Tunnel::LatencyFitsRange(int lowerMs, int upperMs) const {
  const int latency = m_Latency;
  const int ms = latency < 0 ? 0 : (latency + 500) / 1000;
  return lowerMs <= ms && ms <= upperMs;
}

// m_Hops runs from the last hop to the first, so the reversed copy gives the order of the path.
// Before the build is answered the result is empty.
std::vector<std::shared_ptr<const i2p::data::IdentityEx>> Tunnel::GetPeers() const {
  auto peers = GetReversedPeers();
  std::reverse(peers.begin(), peers.end());
  return peers;
}

std::vector<std::shared_ptr<const i2p::data::IdentityEx>> Tunnel::GetReversedPeers() const {
  std::vector<std::shared_ptr<const i2p::data::IdentityEx>> peers;
  for (const auto& h : m_Hops) peers.push_back(h.ident);
  return peers;
}

void Tunnel::VisitTunnelHops(const std::function<void(std::shared_ptr<const i2p::data::IdentityEx>)>& visitor) const {
  for (auto it = m_Hops.rbegin(); it != m_Hops.rend(); ++it) visitor(it->ident);
}

// A plain send names no target router or tunnel, so there is nothing to build a delivery block
// from. Gateway messages end here when their tunnel has no version of its own.
void Tunnel::SendTunnelDataMsg(std::shared_ptr<I2NPMessage>) {
  LogPrint(eLogWarning, "Tunnel: Can't send I2NP messages without delivery instructions");
}

// Applies the decryption of each hop to the payload behind the 4-byte tunnel id. The first hop
// reads from in and the later ones work on out in place, so in and out may be the same message.
// Without hops nothing is written to out.
void Tunnel::EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) {
  const uint8_t* src = in->GetPayload() + 4;
  uint8_t* dst = out->GetPayload() + 4;
  for (auto& h : m_Hops) {
    h.decryption->Decrypt(src, dst);
    src = dst;
  }
}

// ---------------------------------------------------------------------------------------
// Inbound

InboundTunnel::InboundTunnel(std::shared_ptr<TunnelConfig> config) : Tunnel(std::move(config)) {}

InboundTunnel::InboundTunnel(const uint8_t* nextIdentHash, uint32_t nextTunnelID, uint32_t creationTime)
    : Tunnel(i2p::data::IdentHash(nextIdentHash), nextTunnelID, creationTime) {}

void InboundTunnel::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) {
  const auto state = GetState();
  // Arriving data proves that the tunnel works, so it becomes established, and its destination is
  // told that the lease set changed. A failed test and a coming expiry are kept, because data
  // alone does not cancel them.
  if (state != eTunnelStateEstablished && state != eTunnelStateTestFailed && state != eTunnelStateExpiring) {
    SetState(eTunnelStateEstablished);
    auto pool = GetTunnelPool();
    auto dest = pool ? pool->GetLocalDestination() : nullptr;
    if (dest) dest->SetLeaseSetUpdated(true);
  }
  EncryptTunnelMsg(msg, msg);
  // Lets the dispatcher find the pool the message came through, by way of tunnelPoolOf set in
  // Start.
  msg->from = std::static_pointer_cast<InboundTunnel>(shared_from_this());
  m_Endpoint.HandleDecryptedTunnelDataMsg(std::move(msg));
}

bool InboundTunnel::Recreate() {
  if (IsRecreated()) return false;
  auto pool = GetTunnelPool();
  if (!pool) return false;
  // Set only once a pool is found, so a call made without one can be repeated, and before the pool
  // is called, so that a nested call returns false.
  SetRecreated(true);
  pool->RecreateInboundTunnel(std::static_pointer_cast<InboundTunnel>(shared_from_this()));
  return true;
}

ZeroHopsInboundTunnel::ZeroHopsInboundTunnel() : InboundTunnel(std::make_shared<ZeroHopsTunnelConfig>()) {}

// With no hops there are no layers to remove: a message sent into this tunnel has already arrived
// and is dispatched on the calling thread.
void ZeroHopsInboundTunnel::SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  m_NumReceivedBytes += msg->GetLength();
  msg->from = std::static_pointer_cast<InboundTunnel>(shared_from_this());
  i2p::DispatchI2NPMessage(std::move(msg));
}

// ---------------------------------------------------------------------------------------
// Outbound

OutboundTunnel::OutboundTunnel(std::shared_ptr<TunnelConfig> config)
    : Tunnel(config), m_Gateway(*this), m_EndpointIdentHash(config->GetLastIdentHash()) {}

OutboundTunnel::OutboundTunnel() : Tunnel(i2p::data::IdentHash(), 0, 0), m_Gateway(*this) {}

void OutboundTunnel::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&&) {
  LogPrint(eLogError, "Tunnel: Incoming message for outbound tunnel ", GetTunnelID());
}

bool OutboundTunnel::Recreate() {
  if (IsRecreated()) return false;
  auto pool = GetTunnelPool();
  if (!pool) return false;
  SetRecreated(true);
  pool->RecreateOutboundTunnel(std::static_pointer_cast<OutboundTunnel>(shared_from_this()));
  return true;
}

// Chooses the delivery from what is given: a router and a tunnel id mean tunnel delivery, a router
// with id 0 means router delivery, and no router leaves the block's default type. The caller fills
// in the data.
TunnelMessageBlock OutboundTunnel::MakeBlock(const uint8_t* gwHash, uint32_t gwTunnel) {
  TunnelMessageBlock block;
  if (gwHash) {
    block.hash = i2p::data::IdentHash(gwHash);
    if (gwTunnel) {
      block.deliveryType = eDeliveryTypeTunnel;
      block.tunnelID = gwTunnel;
    } else
      block.deliveryType = eDeliveryTypeRouter;
  }
  return block;
}

void OutboundTunnel::SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) {
  auto block = MakeBlock(gwHash, gwTunnel);
  block.data = std::move(msg);
  SendTunnelDataMsgs({block});
}

void OutboundTunnel::SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                          const std::vector<std::shared_ptr<I2NPMessage>>& msgs) {
  auto block = MakeBlock(gwHash, gwTunnel);
  // Held over all messages and the final SendBuffer, so that blocks from another thread cannot mix
  // into the gateway's buffer in the middle of this group.
  std::lock_guard<std::mutex> l(m_SendMutex);
  for (const auto& m : msgs) {
    block.data = m;
    m_Gateway.PutTunnelDataMsg(block);
  }
  m_Gateway.SendBuffer();
}

void OutboundTunnel::SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) {
  std::lock_guard<std::mutex> l(m_SendMutex);
  for (const auto& b : msgs) m_Gateway.PutTunnelDataMsg(b);
  m_Gateway.SendBuffer();
}

ZeroHopsOutboundTunnel::ZeroHopsOutboundTunnel() : OutboundTunnel(std::make_shared<ZeroHopsTunnelConfig>()) {}

void ZeroHopsOutboundTunnel::SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                                  const std::vector<std::shared_ptr<I2NPMessage>>& msgs) {
  std::vector<TunnelMessageBlock> blocks;
  for (const auto& m : msgs) {
    auto b = MakeBlock(gwHash, gwTunnel);
    b.data = m;
    blocks.push_back(std::move(b));
  }
  // The qualified name binds the call to this class's version, even if a derived class overrides
  // it.
  ZeroHopsOutboundTunnel::SendTunnelDataMsgs(blocks);
}

void ZeroHopsOutboundTunnel::SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) {
  // Consecutive messages for one router go to the transports as one list: one hand-off to
  // their thread for a window of packets instead of one each, in the same order. Gateway
  // messages for a tunnel of our own router skip the transports' thread, whose loopback would
  // only hand the same list on to the tunnels manager's queue. A garlic message for a zero-hop
  // inbound tunnel of ours that nobody else holds skips that queue as well: the "Tunnels"
  // thread would only unwrap the gateway message again and dispatch it to the tunnel's pool,
  // which posts it to its destination's loop; here it is dispatched as that tunnel would.
  const auto& self = i2p::context.GetIdentHash();
  // Kept between blocks so that a run of messages for one tunnel takes the table's lock once.
  std::shared_ptr<ZeroHopsInboundTunnel> direct;  // the last one looked up
  auto directTo = [&](const TunnelMessageBlock& b) -> std::shared_ptr<ZeroHopsInboundTunnel> {
    // Blocks made by SendTunnelDataMsgsTo share their messages with the caller's vector, so their
    // count is at least 2 and they take the batch path.
    if (b.data.use_count() != 1 || b.data->GetTypeID() != eI2NPGarlic) return nullptr;
    // The cast gives null for an unknown id as well as for another kind of tunnel, and the message
    // then joins the batch.
    if (!direct || direct->GetTunnelID() != b.tunnelID)
      direct = std::dynamic_pointer_cast<ZeroHopsInboundTunnel>(tunnels.GetTunnel(b.tunnelID));
    return direct;
  };
  i2p::transport::Transports::MessageList batch;
  // Points into msgs, which outlives it, and is null exactly while the batch is empty between
  // blocks.
  const TunnelMessageBlock* batchTo = nullptr;
  bool batchIsOwnGateway = false;
  auto flush = [&] {
    // as SendMessage: nothing leaves while the router is offline
    if (!batch.empty() && i2p::transport::transports.IsOnline()) {
      // The direct post exists only after a tunnels manager was started; without it the transports
      // take the list.
      const auto& post = i2p::GetI2NPDispatchTargets().tunnelsPostTunnelDataList;
      if (batchIsOwnGateway && post)
        post(batch);
      else
        i2p::transport::transports.SendMessages(batchTo->hash, batch);
    }
    // A post may have spliced the list empty already. Offline, this is where the messages are
    // dropped.
    batch.clear();
    batchTo = nullptr;
  };
  for (const auto& b : msgs) {
    if (!b.data) continue;
    m_NumSentBytes += b.data->GetLength();
    switch (b.deliveryType) {
      case eDeliveryTypeRouter:
      case eDeliveryTypeTunnel: {
        const bool ownGateway = b.deliveryType == eDeliveryTypeTunnel && b.hash == self;
        if (ownGateway)
          if (auto inbound = directTo(b)) {
            flush();  // what came before is handed on first
            if (i2p::transport::transports.IsOnline()) inbound->SendTunnelDataMsg(b.data);
            continue;
          }
        // Only neighbours are joined, to keep the order: blocks for routers A, A, B, A leave as
        // three lists of 2, 1 and 1 messages. Gateway messages for our own router are kept apart
        // from plain ones to it, because they take another way out.
        if (batchTo && (batchTo->hash != b.hash || batchIsOwnGateway != ownGateway)) flush();
        batchTo = &b;
        batchIsOwnGateway = ownGateway;
        batch.push_back(b.deliveryType == eDeliveryTypeRouter ? b.data : CreateTunnelGatewayMsg(b.tunnelID, b.data));
        continue;
      }
      default:
        break;
    }
    // Other delivery types are handled at once, so the waiting batch has to leave first to keep
    // its place.
    flush();
    switch (b.deliveryType) {
      case eDeliveryTypeLocal:
        i2p::DispatchI2NPMessage(b.data);
        break;
      default:
        LogPrint(eLogError, "Tunnel: Unknown delivery type ", int(b.deliveryType));
    }
  }
  flush();
}

// ---------------------------------------------------------------------------------------
// Tunnels manager

// The transit side keeps only references: neither the router context nor this manager is used
// before Start.
Tunnels::Tunnels() : Tunnels(i2p::context) {}

Tunnels::Tunnels(i2p::RouterContext& context)
    : m_Rng(uint32_t(i2p::util::ClockSeed())), m_TransitTunnels(*this, context) {
  SetEnvironment({});
}

Tunnels::~Tunnels() {
  Stop();
  // Comes after Stop has joined the threads, so neither of them can still be working with the
  // pool.
  DeleteTunnelPool(GetExploratoryPool());
}

// Zero is ignored and keeps the limit in force.
void Tunnels::SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels) {
  if (!maxNumTransitTunnels || maxNumTransitTunnels == m_MaxNumTransitTunnels) return;
  LogPrint(eLogDebug, "Tunnel: Max number of transit tunnels set to ", maxNumTransitTunnels);
  m_MaxNumTransitTunnels = maxNumTransitTunnels;
}

// Whole percent, rounded down: 2 built and 1 failed give 66. Without any finished build the result
// is 0, which also avoids a division by zero.
int Tunnels::GetTotalBuildSuccessRate() const {
  const int ok = m_NumSuccesiveTunnelCreations, failed = m_NumFailedTunnelCreations;
  return ok + failed ? ok * 100 / (ok + failed) : 0;
}

std::shared_ptr<TunnelPool> Tunnels::GetExploratoryPool() const {
  std::lock_guard<std::mutex> l(m_ExploratoryPoolMutex);
  return m_ExploratoryPool;
}

void Tunnels::SetExploratoryPool(std::shared_ptr<TunnelPool> pool) {
  std::lock_guard<std::mutex> l(m_ExploratoryPoolMutex);
  m_ExploratoryPool = std::move(pool);
}

// Moves the start of the message to an address divisible by 12, or by 6 for an endpoint. With a
// remainder of 5 out of 12, offset and len both move by 7, so the message keeps its length. An
// endpoint's message also leaves space in front, where a gateway header fits without copying the
// data.
std::shared_ptr<I2NPMessage> Tunnels::NewI2NPTunnelMessage(bool endpoint) {
  auto msg = i2p::NewI2NPTunnelMessage(endpoint);
  const size_t align = endpoint ? 6 : 12;
  if (msg->len + align <= msg->maxLen) {
    const size_t rem = (reinterpret_cast<uintptr_t>(msg->buf) + msg->offset) % align;
    if (rem) {
      msg->offset += align - rem;
      msg->len += align - rem;
    }
    if (endpoint) {
      msg->offset += TUNNEL_GATEWAY_HEADER_SIZE;
      msg->len += TUNNEL_GATEWAY_HEADER_SIZE;
    }
  }
  return msg;
}

void Tunnels::PostTunnelData(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_Queue.push_back(std::move(msg));
  }
  m_QueueCond.notify_one();
}

// Moves the list nodes over without copying, so the caller's list is empty afterwards and the
// order is kept.
void Tunnels::PostTunnelDataList(std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  if (msgs.empty()) return;
  {
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_Queue.splice(m_Queue.end(), msgs);
  }
  m_QueueCond.notify_one();
}

size_t Tunnels::GetQueueSize() const {
  std::lock_guard<std::mutex> l(m_QueueMutex);
  return m_Queue.size();
}

// Appends all that is queued to msgs without waiting; false means there was nothing to take.
bool Tunnels::TakeQueue(std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  std::lock_guard<std::mutex> l(m_QueueMutex);
  if (m_Queue.empty()) return false;
  msgs.splice(msgs.end(), m_Queue);
  return true;
}

// The returned reference keeps the tunnel alive even if another thread removes it from the table
// right after.
std::shared_ptr<TunnelBase> Tunnels::GetTunnel(uint32_t tunnelID) const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  auto it = m_Tunnels.find(tunnelID);
  return it != m_Tunnels.end() ? it->second : nullptr;
}

// An id already in the table keeps its old tunnel, and the caller gets false.
bool Tunnels::AddTunnel(std::shared_ptr<TunnelBase> tunnel) {
  if (!tunnel) return false;
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_Tunnels.emplace(tunnel->GetTunnelID(), tunnel).second;
}

void Tunnels::RemoveTunnel(uint32_t tunnelID) {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  m_Tunnels.erase(tunnelID);
}

// A copy, so that callers can walk it without the lock while the list changes.
std::vector<std::shared_ptr<InboundTunnel>> Tunnels::GetInboundTunnels() const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return {m_InboundTunnels.begin(), m_InboundTunnels.end()};
}

std::vector<std::shared_ptr<OutboundTunnel>> Tunnels::GetOutboundTunnels() const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return {m_OutboundTunnels.begin(), m_OutboundTunnels.end()};
}

void Tunnels::SetBuildMessageHandlers(BuildMessageHandler requests, BuildMessageHandler replies) {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  m_BuildRequestHandler = std::move(requests);
  m_BuildReplyHandler = std::move(replies);
}

void Tunnels::Start() {
  if (m_IsRunning) return;
  auto& targets = i2p::GetI2NPDispatchTargets();
  // The targets are set before the threads start, so that what those threads dispatch already
  // finds its way back to this queue.
  targets.tunnelsPostTunnelData = [this](std::shared_ptr<I2NPMessage> m) { PostTunnelData(std::move(m)); };
  targets.tunnelsPostTunnelDataList = [this](std::list<std::shared_ptr<I2NPMessage>>& l) { PostTunnelDataList(l); };
  targets.tunnelPoolOf = [](const I2NPMessage& m) -> std::shared_ptr<I2NPTunnelPoolHandlers> {
    return m.from ? m.from->GetTunnelPool() : nullptr;
  };
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
  m_TransitTunnels.Start();
}

void Tunnels::Stop() {
  m_TransitTunnels.Stop();
  {
    // Changed under the queue lock, so a thread that has just tested the flag is either already
    // waiting or sees the new value. Stop may run twice, as the destructor calls it again.
    std::lock_guard<std::mutex> l(m_QueueMutex);
    m_IsRunning = false;
  }
  m_QueueCond.notify_all();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
}

// Unwraps the carried message in place by moving offset and len, so nothing is copied. The caller
// must have checked that the payload holds a whole gateway header, because the length field is
// read without a test.
void Tunnels::HandleTunnelGatewayMsg(std::shared_ptr<TunnelBase> tunnel, std::shared_ptr<I2NPMessage> msg) {
  if (!tunnel) {
    LogPrint(eLogError, "Tunnel: Missing tunnel for gateway");
    return;
  }
  const uint8_t* payload = msg->GetPayload();
  const uint16_t len = i2p::util::BufBE16(payload + TUNNEL_GATEWAY_HEADER_LENGTH_OFFSET);
  const size_t oldOffset = msg->offset;
  // Counted from the start of the buffer, as msg->len is. With headers of 16 and 6 bytes, an
  // offset of 10 and a length of 100 give an end of 132 and a new offset of 32.
  const size_t end = oldOffset + I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE + len;
  if (end > msg->len) {
    LogPrint(eLogError, "Tunnel: Gateway payload ", len, " exceeds message length ", msg->len);
    return;
  }
  msg->offset = oldOffset + I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE;
  msg->len = end;  // anything behind the carried message is cut off
  // The offset has moved, so GetTypeID now reads the header of the carried message.
  LogPrint(eLogDebug, "Tunnel: Gateway of ", len, " bytes for tunnel ", tunnel->GetTunnelID(), ", msg type ",
           int(msg->GetTypeID()));
  tunnel->SendTunnelDataMsg(msg);
}

// Remembers the last tunnel so that neighbouring messages for it share one lookup and one flush:
// ids 5, 5, 7 look up 5 once, flush it when 7 arrives, and flush 7 at the end. All messages are
// checked for expiry against the one time ts, in milliseconds, including those taken from the
// queue later.
void Tunnels::HandleTunnelMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs, uint64_t ts) {
  int count = 0;
  uint32_t prevTunnelID = 0;
  std::shared_ptr<TunnelBase> prevTunnel;
  while (!msgs.empty()) {
    auto msg = std::move(msgs.front());
    msgs.pop_front();
    if (!msg || msg->IsExpired(ts)) {
      // dropped silently; a batch that ends here still flushes the tunnel before it
      if (msgs.empty() && !(count < TUNNEL_MAX_BATCH_SIZE - 1 && TakeQueue(msgs)) && prevTunnel)
        prevTunnel->FlushTunnelDataMsgs();
      // The remembered tunnel stays, so an expired message does not break up a run.
      continue;
    }
    std::shared_ptr<TunnelBase> tunnel;
    const uint8_t type = msg->GetTypeID();
    uint32_t tunnelID = prevTunnelID;
    switch (type) {
      case eI2NPTunnelData:
      case eI2NPTunnelGateway: {
        // a tunnel data message is exactly 1028 bytes; a gateway message holds its length field
        const size_t minLen = type == eI2NPTunnelData ? TUNNEL_DATA_MSG_SIZE_WITH_ID : TUNNEL_GATEWAY_HEADER_SIZE;
        // A message shorter than its header counts as an empty payload, so that no length is
        // computed from it.
        const size_t payloadLen = msg->len >= msg->offset + I2NP_HEADER_SIZE ? msg->GetPayloadLength() : 0;
        if (payloadLen < minLen || (type == eI2NPTunnelData && payloadLen != minLen)) {
          LogPrint(eLogWarning, "Tunnel: ", type == eI2NPTunnelData ? "TunnelData" : "TunnelGateway", " of ",
                   payloadLen, " bytes dropped");
          tunnel = prevTunnel;  // the batch goes on as if the message was not there
          break;
        }
        tunnelID = i2p::util::BufBE32(msg->GetPayload());
        if (tunnelID == prevTunnelID)
          tunnel = prevTunnel;
        else if (prevTunnel)
          prevTunnel->FlushTunnelDataMsgs();
        // Also reached when the same id was not found the last time, as the tunnel may have been
        // added since.
        if (!tunnel) tunnel = GetTunnel(tunnelID);
        if (tunnel) {
          if (type == eI2NPTunnelData)
            tunnel->HandleTunnelDataMsg(std::move(msg));
          else
            HandleTunnelGatewayMsg(tunnel, std::move(msg));
        } else
          LogPrint(eLogWarning, "Tunnel: Tunnel not found, tunnelID=", tunnelID, " previousTunnelID=", prevTunnelID,
                   " type=", int(type));
        break;
      }
      case eI2NPShortTunnelBuild:
        HandleShortTunnelBuildMsg(std::move(msg));
        break;
      case eI2NPVariableTunnelBuild:
        HandleVariableTunnelBuildMsg(std::move(msg));
        break;
      case eI2NPShortTunnelBuildReply:
      case eI2NPVariableTunnelBuildReply:
        HandleTunnelBuildReplyMsg(std::move(msg));
        break;
      case eI2NPTunnelBuild:
      case eI2NPTunnelBuildReply:
        LogPrint(eLogWarning, "Tunnel: TunnelBuild is too old for ECIES router");
        break;
      default:
        LogPrint(eLogWarning, "Tunnel: Unexpected message type ", int(type));
    }
    prevTunnelID = tunnelID;
    prevTunnel = tunnel;
    if (msgs.empty()) {
      // Fetches newly queued messages before flushing, so they can join the same run. The limit
      // stops the refills, not the messages already taken, and lets Run get to PeriodicStep under
      // steady traffic.
      if (count < TUNNEL_MAX_BATCH_SIZE - 1 && TakeQueue(msgs)) {
        count++;
        continue;
      }
      if (tunnel) tunnel->FlushTunnelDataMsgs();
    }
    count++;
  }
}

void Tunnels::Run() {
  i2p::util::SetThreadName("Tunnels");
  {
    // other components finish starting
    std::unique_lock<std::mutex> l(m_QueueMutex);
    m_QueueCond.wait_for(l, std::chrono::seconds(1), [this] { return !m_IsRunning; });
  }
  while (m_IsRunning) {
    try {
      // Local to the pass: if a handler throws, the rest of the batch is released with it.
      std::list<std::shared_ptr<I2NPMessage>> msgs;
      {
        // messages posted while this thread was busy are taken without waiting for another post
        std::unique_lock<std::mutex> l(m_QueueMutex);
        // The timeout lets PeriodicStep run about once a second even when no messages come.
        m_QueueCond.wait_for(l, std::chrono::seconds(1), [this] { return !m_Queue.empty() || !m_IsRunning; });
        msgs.swap(m_Queue);
      }
      if (!msgs.empty()) HandleTunnelMessages(msgs, i2p::util::NowMilliseconds());
      // Skipped for a pass in which a message handler throws; the catch keeps the thread going and
      // the next pass runs it.
      PeriodicStep(i2p::util::NowSeconds());
    } catch (std::exception& ex) {
      LogPrint(eLogError, "Tunnel: Runtime exception: ", ex.what());
    }
  }
}

}  // namespace tunnel
}  // namespace i2p

// The destination an I2CP client drives: the client signs its lease sets and hands over the
// private encryption keys; the router builds tunnels, routes and decrypts.

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "crypto/CryptoKey.h"
#include "data/LeaseSet.h"
#include "data/RouterInfo.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "i2cp/I2CP.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// A client-signed record installed as it came, with the expiration of the leases we offered.
template <typename Base>
class I2CPLeaseSet : public Base {
 public:
  // The remaining arguments go to the base constructor unchanged. The expiration is set after it,
  // so it overrides what the base took from the record, unless it is 0.
  template <typename... Args>
  explicit I2CPLeaseSet(uint64_t expiration, Args&&... args) : Base(std::forward<Args>(args)...) {
    if (expiration) this->SetExpirationTime(expiration);
  }
};

}  // namespace

I2CPDestination::I2CPDestination(boost::asio::io_context& service, std::shared_ptr<I2CPSession> owner,
                                 std::shared_ptr<const i2p::data::IdentityEx> identity, bool isPublic,
                                 bool isSameThread, const i2p::util::Mapping& params)
    : LeaseSetDestination(service, isPublic, &params),
      m_Owner(std::move(owner)),
      m_Identity(std::move(identity)),
      m_IsSameThread(isSameThread),
      m_LeaseSetCreationTimer(service),
      m_ReadinessCheckTimer(service) {}

I2CPDestination::~I2CPDestination() = default;

std::shared_ptr<I2CPSession> I2CPDestination::GetOwner() const {
  std::lock_guard<std::mutex> l(m_OwnerMutex);
  return m_Owner;
}

// The owner is released last. That breaks the reference cycle with the session, and from then on
// GetOwner returns null, which its callers check before use.
void I2CPDestination::Stop() {
  m_LeaseSetCreationTimer.cancel();
  m_ReadinessCheckTimer.cancel();
  LeaseSetDestination::Stop();
  std::lock_guard<std::mutex> l(m_OwnerMutex);
  m_Owner = nullptr;
}

void I2CPDestination::SetKey(std::shared_ptr<i2p::crypto::LocalEncryptionKey> key) {
  std::lock_guard<std::mutex> l(m_KeysMutex);
  // std::move is only a cast, so keyType is still read from a live pointer. A replaced key stays
  // alive for a Decrypt that already holds it.
  m_EncryptionKeys[key->keyType] = std::move(key);
}

void I2CPDestination::SetPrivateKey(i2p::data::CryptoKeyType keyType, const uint8_t* key) {
  {
    // This scope ends before SetKey, which locks the same non-recursive mutex. An unchanged key
    // returns here and keeps its decryptor.
    std::lock_guard<std::mutex> l(m_KeysMutex);
    auto it = m_EncryptionKeys.find(keyType);
    if (it != m_EncryptionKeys.end() && !memcmp(it->second->priv.data(), key, it->second->priv.size())) return;
  }
  auto k = std::make_shared<i2p::crypto::LocalEncryptionKey>(keyType);
  memcpy(k->priv.data(), key, k->priv.size());
  k->CreateDecryptor();
  SetKey(std::move(k));
}

void I2CPDestination::SetRatchetsPrivateKey(i2p::data::CryptoKeyType keyType, const uint8_t* key) {
  {
    std::lock_guard<std::mutex> l(m_KeysMutex);
    auto it = m_EncryptionKeys.find(keyType);
    if (it != m_EncryptionKeys.end() && !memcmp(it->second->priv.data(), key, it->second->priv.size())) return;
  }
  auto k = std::make_shared<i2p::crypto::LocalEncryptionKey>(keyType);
  memcpy(k->priv.data(), key, k->priv.size());
  // The decryptor derives the public key from the private one. Its 32 bytes are copied to pub
  // because GetEncryptionPublicKey hands out that field.
  auto decryptor = std::make_shared<i2p::crypto::ECIESX25519AEADRatchetDecryptor>(key, true);
  if (k->pub.size() >= 32) memcpy(k->pub.data(), decryptor->GetPublicKey(), 32);
  k->decryptor = decryptor;
  SetKey(std::move(k));
}

// Takes the key of the preferred type, or the highest type held when there is none: with types 0
// and 4 stored, a preference for 5 uses the key of type 4. The shared copy lets the decryption run
// outside the mutex.
bool I2CPDestination::Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType preferredCrypto) {
  std::shared_ptr<i2p::crypto::LocalEncryptionKey> key;
  {
    std::lock_guard<std::mutex> l(m_KeysMutex);
    auto it = m_EncryptionKeys.find(preferredCrypto);
    if (it != m_EncryptionKeys.end())
      key = it->second;
    else if (!m_EncryptionKeys.empty())
      key = m_EncryptionKeys.rbegin()->second;
  }
  if (!key || !key->decryptor) {
    LogPrint(eLogError, "I2CP: Decryptor is not set");
    return false;
  }
  return key->decryptor->Decrypt(encrypted, data);
}

bool I2CPDestination::SupportsEncryptionType(i2p::data::CryptoKeyType keyType) const {
  std::lock_guard<std::mutex> l(m_KeysMutex);
  return m_EncryptionKeys.count(keyType) > 0;
}

const uint8_t* I2CPDestination::GetEncryptionPublicKey(i2p::data::CryptoKeyType keyType) const {
  std::lock_guard<std::mutex> l(m_KeysMutex);
  auto it = m_EncryptionKeys.find(keyType);
  return it != m_EncryptionKeys.end() ? it->second->pub.data() : nullptr;
}

// Only the highest type is examined. Zero stands both for no keys at all and for a highest type
// below the ratchets ones.
i2p::data::CryptoKeyType I2CPDestination::GetRatchetsCryptoType() const {
  std::lock_guard<std::mutex> l(m_KeysMutex);
  if (m_EncryptionKeys.empty()) return 0;
  auto type = m_EncryptionKeys.rbegin()->first;
  return type >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD ? type : 0;
}

i2p::data::CryptoKeyType I2CPDestination::GetPreferredCryptoType() const {
  std::lock_guard<std::mutex> l(m_KeysMutex);
  return m_EncryptionKeys.empty() ? 0 : m_EncryptionKeys.rbegin()->first;
}

void I2CPDestination::CleanupDestination() {
  if (auto owner = GetOwner()) owner->CleanupRoutingSessions();
}

void I2CPDestination::HandleDataMessage(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession*) {
  if (len < 4) {
    LogPrint(eLogWarning, "I2CP: data message is too short ", len);
    return;
  }
  // The payload starts with a 4-byte big-endian length, which is cut to the bytes present: a
  // stated 100 in a message of 54 bytes gives 50.
  const size_t length = std::min(size_t(i2p::util::BufBE32(buf)), len - 4);
  if (auto owner = GetOwner()) owner->SendMessagePayload(buf + 4, length);
}

void I2CPDestination::CreateNewLeaseSet(const std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>>& tunnels) {
  // Posted so that the creation flag and the timers are touched on the destination's loop. The
  // tunnel list is copied because the reference may not outlive the call.
  boost::asio::post(GetService(), [s = GetSharedFromThis(), tunnels]() { s->RequestClientLeaseSet(tunnels); });
}

// Asks the client to sign a lease set for these tunnels. The request holds the session ID, the
// lease count and the leases; the client's answer arrives through an Install method. Without an
// outbound tunnel, the same list is tried again after a pause.
void I2CPDestination::RequestClientLeaseSet(std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>> tunnels) {
  if (m_IsCreatingLeaseSet) {
    LogPrint(eLogInfo, "I2CP: LeaseSet is being created");
    return;
  }
  // Drops a waiting retry, which would carry an older tunnel list.
  m_ReadinessCheckTimer.cancel();
  auto pool = GetTunnelPool();
  if (pool && pool->GetNumOutboundTunnels() > 0) {
    uint8_t zeroKey[256] = {};
    // This temporary set serves to lay out the leases and work out their expiration. Its key field
    // is not copied into the request.
    i2p::data::LocalLeaseSet ls(m_Identity, zeroKey, tunnels);
    m_LeaseSetExpirationTime = ls.GetExpirationTime();
    auto owner = GetOwner();
    const size_t leasesPos = ls.GetLeasesPos();
    // The count byte stands right before the first lease. A position of 0 means there are no
    // leases and ends in the refusal below.
    const uint8_t count = leasesPos ? ls.GetBuffer()[leasesPos - 1] : 0;
    if (!owner || !count) {
      LogPrint(eLogError, "I2CP: Can't request LeaseSet");
      return;
    }
    // Returning before the flag is set leaves the way open for a request once the session has its
    // ID.
    if (owner->GetSessionID() == I2CP_NO_SESSION_ID) return;
    m_IsCreatingLeaseSet = true;
    // Two bytes of session ID, one of count, then 44 per lease: gateway hash 32, tunnel ID 4, end
    // date 8. Three leases make 3 + 132 = 135 bytes.
    std::vector<uint8_t> p(3 + 44 * size_t(count));
    i2p::util::PutBE16(p.data(), owner->GetSessionID());
    p[2] = count;
    memcpy(p.data() + 3, ls.GetBuffer() + leasesPos, 44 * size_t(count));
    owner->WriteMessage(I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE, p.data(), p.size());
    m_LeaseSetCreationTimer.expires_after(ScaledTimer(I2CP_LEASESET_CREATION_TIMEOUT));
    // The handler holds the destination until the timer fires or is cancelled. Installing a lease
    // set cancels it, which arrives here as operation_aborted and leaves the session alone.
    m_LeaseSetCreationTimer.async_wait([s = GetSharedFromThis()](const boost::system::error_code& ecode) {
      if (ecode == boost::asio::error::operation_aborted) return;
      LogPrint(eLogInfo, "I2CP: LeaseSet creation timeout expired. Terminate");
      if (auto owner = s->GetOwner()) {
        // the session's own loop ends it, like every other termination
        boost::asio::post(owner->GetServerService(), [owner]() { owner->Terminate(); });
      }
    });
  } else {
    m_ReadinessCheckTimer.expires_after(ScaledTimer(I2CP_LEASESET_RETRY_INTERVAL));
    m_ReadinessCheckTimer.async_wait([s = GetSharedFromThis(), tunnels](const boost::system::error_code& ecode) {
      if (ecode != boost::asio::error::operation_aborted) s->RequestClientLeaseSet(tunnels);
    });
  }
}

// The flag and the timer have no lock, so this must run on the destination's loop. Clearing the
// flag allows the next request.
void I2CPDestination::InstallLeaseSet(const uint8_t* buf, size_t len) {
  m_IsCreatingLeaseSet = false;
  m_LeaseSetCreationTimer.cancel();
  SetLeaseSet(std::make_shared<I2CPLeaseSet<i2p::data::LocalLeaseSet>>(m_LeaseSetExpirationTime, m_Identity, buf, len));
}

void I2CPDestination::InstallLeaseSet2(uint8_t storeType, const uint8_t* buf, size_t len) {
  m_IsCreatingLeaseSet = false;
  m_LeaseSetCreationTimer.cancel();
  std::shared_ptr<const i2p::data::LocalLeaseSet> ls;
  // The encrypted kind has a class of its own and needs no store type; the other kinds share one
  // class and pass the type on.
  if (storeType == i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2)
    ls = std::make_shared<I2CPLeaseSet<i2p::data::LocalEncryptedLeaseSet2>>(m_LeaseSetExpirationTime, m_Identity, buf,
                                                                            len);
  else
    ls = std::make_shared<I2CPLeaseSet<i2p::data::LocalLeaseSet2>>(m_LeaseSetExpirationTime, storeType, m_Identity, buf,
                                                                   len);
  SetLeaseSet(ls);
}

void I2CPDestination::ReportStatus(uint32_t nonce, uint8_t status) {
  // After Stop there is no owner and the status is dropped.
  if (auto owner = GetOwner()) owner->SendMessageStatus(nonce, status);
}

// Builds what HandleDataMessage takes apart at the other end: 10 bytes of payload become 00 00 00
// 0A and the data, 14 bytes in all. The length is raised before FillHeader because an I2NP header
// carries the payload size.
std::shared_ptr<I2NPMessage> I2CPDestination::CreateDataMessage(const uint8_t* payload, size_t len) {
  auto msg = NewI2NPMessage(len + 4);
  uint8_t* p = msg->GetPayload();
  i2p::util::PutBE32(p, uint32_t(len));
  memcpy(p + 4, payload, len);
  msg->len += len + 4;
  msg->FillHeader(eI2NPData, GetRng()());
  return msg;
}

void I2CPDestination::SendMsgTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident, uint32_t nonce) {
  if (len > I2CP_MAX_SEND_PAYLOAD) {
    ReportStatus(nonce, eI2CPMessageStatusGuaranteedFailure);
    return;
  }
  // The payload is copied into a message before any lookup, since the caller's buffer may be gone
  // when the lease set arrives.
  auto msg = CreateDataMessage(payload, len);
  auto remote = FindLeaseSet(ident);
  if (!remote) {
    RequestDestination(ident, [s = GetSharedFromThis(), msg, nonce](std::shared_ptr<i2p::data::LeaseSet> ls) {
      uint8_t status = eI2CPMessageStatusNoLeaseSet;
      if (ls)
        status =
            s->SendMsgToLeaseSet(msg, ls) ? eI2CPMessageStatusGuaranteedSuccess : eI2CPMessageStatusGuaranteedFailure;
      s->ReportStatus(nonce, status);
    });
    return;
  }
  auto send = [s = GetSharedFromThis(), msg, remote, nonce]() {
    s->ReportStatus(nonce, s->SendMsgToLeaseSet(msg, remote) ? eI2CPMessageStatusGuaranteedSuccess
                                                             : eI2CPMessageStatusGuaranteedFailure);
  };
  // Routing sessions and paths are worked on in the destination's loop, so a caller on another
  // thread must post.
  if (m_IsSameThread)
    send();
  else
    boost::asio::post(GetService(), send);
}

// Wraps the message for the remote and sends it along the session's stored path, or picks a new
// path and stores it for later messages. It returns false without a session, tunnel or lease.
bool I2CPDestination::SendMsgToLeaseSet(std::shared_ptr<I2NPMessage> msg,
                                        std::shared_ptr<const i2p::data::LeaseSet> remote) {
  auto session = GetRoutingSession(remote, true, true);
  if (!session) {
    LogPrint(eLogError, "I2CP: Failed to create remote session");
    return false;
  }
  auto garlic = session->WrapSingleMessage(msg);
  std::shared_ptr<i2p::tunnel::OutboundTunnel> tunnel;
  std::shared_ptr<const i2p::data::Lease> lease;
  auto path = session->GetSharedRoutingPath();
  // Tags left unconfirmed suggest that messages on this path do not arrive, so it is given up and
  // a new one chosen below.
  if (path && session->CleanupUnconfirmedTags()) {
    session->SetSharedRoutingPath(nullptr);
    path = nullptr;
  }
  if (path) {
    tunnel = path->outboundTunnel;
    lease = path->remoteLease;
  }
  if (!tunnel || !lease) {
    auto leases = remote->GetNonExpiredLeases(false);
    if (leases.empty()) leases = remote->GetNonExpiredLeases(true);
    lease = nullptr;
    tunnel = nullptr;
    if (!leases.empty()) {
      // A random choice spreads the sessions over the remote's gateways.
      lease = leases[GetRng()() % leases.size()];
      auto pool = GetTunnelPool();
      if (pool) {
        auto router = GetDestinationEnvironment().findRouter(lease->tunnelGateway);
        // When the gateway's router is known, the tunnel is chosen by the transports it can be
        // reached over. Otherwise 255 sets every bit of the mask and rules none out.
        tunnel = pool->GetNextOutboundTunnel(nullptr, router ? router->GetCompatibleTransports(false) : 255);
      }
    }
    if (lease && tunnel) {
      auto newPath = std::make_shared<i2p::garlic::GarlicRoutingPath>();
      newPath->outboundTunnel = tunnel;
      newPath->remoteLease = lease;
      newPath->rtt = 10000;
      session->SetSharedRoutingPath(newPath);
    } else
      session->SetSharedRoutingPath(nullptr);
  }
  if (auto owner = GetOwner())
    owner->AddRoutingSession(remote->GetIdentity()->GetStandardIdentity().signingKey + 96, session);
  return SendGarlicThroughTunnel(garlic, tunnel, lease);
}

// Addresses the message to the lease's gateway and tunnel ID. True means it was handed to the
// outbound tunnel, not that it arrived.
bool I2CPDestination::SendGarlicThroughTunnel(std::shared_ptr<I2NPMessage> msg,
                                              std::shared_ptr<i2p::tunnel::OutboundTunnel> tunnel,
                                              std::shared_ptr<const i2p::data::Lease> lease) {
  if (!tunnel) {
    LogPrint(eLogWarning, "I2CP: Failed to send message. No outbound tunnels");
    return false;
  }
  if (!lease) {
    LogPrint(eLogWarning, "I2CP: Failed to send message. All leases expired");
    return false;
  }
  if (!msg) return false;
  i2p::tunnel::TunnelMessageBlock block;
  block.deliveryType = i2p::tunnel::eDeliveryTypeTunnel;
  block.hash = lease->tunnelGateway;
  block.tunnelID = lease->tunnelID;
  block.data = std::move(msg);
  tunnel->SendTunnelDataMsgs({block});
  return true;
}

// The short way for a remote with a known session: no lease set lookup, only the stored path. Each
// false return comes before any status is reported, so the caller can try again through SendMsgTo
// without a second status for the nonce.
bool I2CPDestination::SendMsgOnRoutingSession(const uint8_t* payload, size_t len,
                                              std::shared_ptr<i2p::garlic::GarlicRoutingSession> session,
                                              uint32_t nonce) {
  if (!session || len > I2CP_MAX_SEND_PAYLOAD) return false;
  auto path = session->GetSharedRoutingPath();
  if (!path) return false;
  if (session->CleanupUnconfirmedTags()) {
    session->SetSharedRoutingPath(nullptr);
    return false;
  }
  auto garlic = session->WrapSingleMessage(CreateDataMessage(payload, len));
  if (!SendGarlicThroughTunnel(garlic, path->outboundTunnel, path->remoteLease)) {
    // The caller falls back to the lease-set path, which reports the one final status.
    session->SetSharedRoutingPath(nullptr);
    return false;
  }
  ReportStatus(nonce, eI2CPMessageStatusGuaranteedSuccess);
  return true;
}

void I2CPDestination::SendRatchetsSessionResponse(std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session) {
  // The client may not answer soon: the blocks the session owes go out on its behalf.
  auto timer = std::make_shared<boost::asio::steady_timer>(GetService());
  timer->expires_after(ScaledTimer(I2CP_RATCHETS_RESPONSE_DELAY));
  // The handler captures the timer itself; otherwise the timer would be destroyed when this method
  // returns and the wait would be cancelled.
  timer->async_wait([s = GetSharedFromThis(), session, timer](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted || !session || session->IsTerminated()) return;
    // Checked after the delay, not before: if the client's own traffic has meanwhile carried the
    // reply, nothing is owed and nothing is sent.
    const bool owes = session->GetState() == i2p::garlic::eSessionStateNewSessionReceived ||
                      session->IsReverseKeyPending() || session->GetNumAckRequests() > 0;
    auto pool = s->GetTunnelPool();
    if (!owes || !session->GetDestination() || !pool || !s->GetOwner()) return;
    auto remote = s->FindLeaseSet(*session->GetDestination());
    if (!remote) return;
    // With no message to wrap, the result carries only the session's own blocks.
    auto msg = session->WrapSingleMessage(nullptr);
    if (!msg) return;
    auto leases = remote->GetNonExpiredLeases(false);
    if (leases.empty()) return;
    auto lease = leases[s->GetRng()() % leases.size()];
    auto tunnel = pool->GetNextOutboundTunnel(nullptr, 255);
    if (!tunnel) return;
    LogPrint(eLogDebug, "I2CP: Sending ratchets session response");
    s->SendGarlicThroughTunnel(msg, tunnel, lease);
  });
}

RunnableI2CPDestination::RunnableI2CPDestination(std::shared_ptr<I2CPSession> owner,
                                                 std::shared_ptr<const i2p::data::IdentityEx> identity, bool isPublic,
                                                 const i2p::util::Mapping& params)
    : RunnableService("I2CP"),
      I2CPDestination(GetIOService(), std::move(owner), std::move(identity), isPublic, false, params) {}

RunnableI2CPDestination::~RunnableI2CPDestination() {
  // The thread must end before the members its handlers use are destroyed. Inside a destructor
  // this call reaches this class's Stop, not an override further down.
  if (IsRunning()) Stop();
}

void RunnableI2CPDestination::Start() {
  if (!IsRunning()) {
    // The base is started before the thread, so no handler runs on a half-started destination.
    LeaseSetDestination::Start();
    StartThread();
  }
}

// Must not be called on the destination's own thread: the posted marker could not run while this
// waits, and the whole time-out would pass.
void RunnableI2CPDestination::Stop() {
  if (!IsRunning()) return;
  I2CPDestination::Stop();
  // The stop cancelled the timers: their completions, queued now, hold the destination. They
  // run before the loop ends, or the loop (a member) would keep the destination alive.
  auto drained = std::make_shared<std::promise<void>>();
  auto future = drained->get_future();
  // The marker is queued behind the cancelled completions, so the promise is set after they have
  // run. The handler shares ownership of the promise, which therefore stays valid even if the wait
  // below gives up first.
  boost::asio::post(GetIOService(), [drained] { drained->set_value(); });
  if (future.wait_for(std::chrono::seconds(DESTINATION_STOP_TIMEOUT)) == std::future_status::timeout)
    LogPrint(eLogError, "I2CP: Destination's service didn't finish its handlers in ", DESTINATION_STOP_TIMEOUT,
             " seconds");
  StopThread(true);
}

}  // namespace client
}  // namespace i2p

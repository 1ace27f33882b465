// The lease-set destination's remote lease sets, their lookups through floodfills, and the
// messages that arrive through its tunnels.

#include <openssl/rand.h>

#include "data/RouterInfo.h"
#include "destination/Destination.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// Gives the latency to add to a lookup's timeout. A null tunnel adds 0, a measured one its mean
// divided by 1000 to fit the unit of that timeout, and an unmeasured one an estimate by length:
// three hops give three times TUNNEL_HOP_LATENCY_ESTIMATE. The max with 0 keeps a negative hop
// count from becoming a huge unsigned number.
uint64_t TunnelLatency(const std::shared_ptr<i2p::tunnel::Tunnel>& tunnel) {
  if (!tunnel) return 0;
  if (tunnel->LatencyIsKnown()) return tunnel->GetMeanLatency() / 1000;
  return uint64_t(TUNNEL_HOP_LATENCY_ESTIMATE) * uint64_t(std::max(tunnel->GetNumHops(), 0));
}

// DatabaseStore: key, store type, reply token; with a token, reply tunnel and gateway.
constexpr size_t DATABASE_STORE_KEY_SIZE = 32;
constexpr size_t DATABASE_STORE_TYPE_OFFSET = DATABASE_STORE_KEY_SIZE;
// The token follows the 32-byte key and the single type byte, so it starts at 33, and its four
// bytes end the fixed header at 37.
constexpr size_t DATABASE_STORE_REPLY_TOKEN_OFFSET = 33;
constexpr size_t DATABASE_STORE_HEADER_SIZE = 37;
// Four bytes of tunnel id and a 32-byte gateway hash. They are there only when the token is not
// zero, and the record then starts at 37 + 36 = 73.
constexpr size_t DATABASE_STORE_REPLY_SIZE = 36;

}  // namespace

// Fills pub with the 32-byte key of the lease set and returns true, or returns false with pub
// untouched when the encryption type lies outside the X25519 range. The range test relies on the
// plain and the ML-KEM types having neighbouring numbers, so a new type placed between them is
// accepted too.
bool GetLeaseSetStaticKey(const i2p::data::LeaseSet& ls, uint8_t* pub) {
  const auto type = ls.GetEncryptionType();
  if (type < i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD ||
      type > i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD)
    return false;
  // Encrypt is called only for what it writes to pub; the input block carries no message.
  uint8_t unused[32] = {};
  ls.Encrypt(unused, pub);
  return true;
}

// ---------------------------------------------------------------------------------------
// Incoming messages

bool LeaseSetDestination::SubmitSessionKey(const uint8_t* key, const uint8_t* tag) {
  struct Keys {
    uint8_t k[32], t[32];
  };
  // The key and tag are copied before the post, because the handler runs later on the service's
  // thread, when the caller's buffers may be gone. The shared pointer to the destination keeps it
  // alive until then.
  auto keys = std::make_shared<Keys>();
  std::memcpy(keys->k, key, 32);
  std::memcpy(keys->t, tag, 32);
  boost::asio::post(m_Service, [s = shared_from_this(), keys]() { s->RegisterSessionKey(keys->k, keys->t); });
  return true;
}

void LeaseSetDestination::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) {
  auto k = std::make_shared<i2p::data::Tag<32>>(key);
  boost::asio::post(m_Service, [s = shared_from_this(), k, tag]() { s->AddECIESx25519Key(k->data(), tag); });
}

// May be called from other threads. Only the message that finds the queue empty posts a drain, so
// a queue that is not empty has a drain on its way. Three messages that arrive before the drain
// runs cost one post and are handled together.
void LeaseSetDestination::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> l(m_IncomingGarlicMutex);
    wasEmpty = m_IncomingGarlic.empty();
    m_IncomingGarlic.push_back(std::move(msg));
  }
  if (wasEmpty) boost::asio::post(m_Service, [s = shared_from_this()]() { s->DrainIncomingGarlic(); });
}

void LeaseSetDestination::DrainIncomingGarlic() {
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  {
    std::lock_guard<std::mutex> l(m_IncomingGarlicMutex);
    // The swap takes the whole batch and leaves the queue empty under the lock, so the next
    // arrival posts a new drain. The messages are then handled without the lock, and a sender is
    // not held up by decryption.
    msgs.swap(m_IncomingGarlic);
  }
  for (auto& m : msgs) HandleGarlicMessage(m);
}

void LeaseSetDestination::ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg || msg->GetPayloadLength() < 4) return;
  // The id is read here, so that the handler needs only the number and not the message.
  const uint32_t msgID = i2p::util::BufBE32(msg->GetPayload());
  boost::asio::post(m_Service, [s = shared_from_this(), msgID]() { s->HandlePublishDeliveryStatus(msgID); });
}

void LeaseSetDestination::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  // At least 16 bytes are needed before the header fields below can be read.
  if (len <= 15) {
    LogPrint(eLogWarning, "Destination: I2NP message is too short ", len);
    return;
  }
  const size_t total = i2p::GetI2NPMessageLength(buf, len);
  if (total < I2NP_HEADER_SIZE) return;
  HandleCloveI2NPMessage(I2NPMessageType(buf[I2NP_HEADER_TYPEID_OFFSET]), buf + I2NP_HEADER_SIZE,
                         total - I2NP_HEADER_SIZE, i2p::util::BufBE32(buf + I2NP_HEADER_MSGID_OFFSET), nullptr);
}

// Hands a message to its handler by type. The return value speaks only of the type: a known type
// gives true even when its payload is too short and is dropped. The session is passed on to the
// store and data handlers, and is null for messages that came outside a ratchet session.
bool LeaseSetDestination::HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len,
                                                 uint32_t msgID, i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  switch (typeID) {
    case eI2NPDatabaseStore:
      HandleDatabaseStore(payload, len, from);
      break;
    case eI2NPDatabaseSearchReply:
      HandleDatabaseSearchReply(payload, len);
      break;
    case eI2NPDeliveryStatus:
      if (len > 11) HandlePublishDeliveryStatus(i2p::util::BufBE32(payload));
      break;
    case eI2NPData:
      HandleDataMessage(payload, len, from);
      break;
    case eI2NPShortTunnelBuildReply:
      // The reply is rebuilt as a whole message with its own id, since only the bare payload
      // arrives here.
      GetDestinationEnvironment().dispatch(i2p::CreateI2NPMessage(typeID, payload, len, msgID));
      break;
    case eI2NPTunnelTest:
      // A test holds a 4-byte id and an 8-byte timestamp, so both reads need 12 bytes.
      if (len > 11 && m_Pool) m_Pool->ProcessTunnelTest(i2p::util::BufBE32(payload), i2p::util::BufBE64(payload + 4));
      break;
    default:
      LogPrint(eLogWarning, "Destination: Unexpected I2NP message type ", int(typeID));
      return false;
  }
  return true;
}

// Takes a lease set that came as a lookup's answer or was sent along by a remote session. It
// checks the record, keeps it in m_RemoteLeaseSets, ties the session to the destination once the
// static keys agree, and then ends the lookup waiting for the key. A rejected record ends that
// lookup too, with null.
void LeaseSetDestination::HandleDatabaseStore(const uint8_t* buf, size_t len,
                                              i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  // The largest offset read before the next check is 36, the last byte of the token, so 37 bytes
  // are needed.
  if (len <= DATABASE_STORE_REPLY_TOKEN_OFFSET + 3) {
    LogPrint(eLogError, "Destination: Database store msg is too short ", len);
    return;
  }
  size_t offset = DATABASE_STORE_HEADER_SIZE;
  if (i2p::util::BufBE32(buf + DATABASE_STORE_REPLY_TOKEN_OFFSET)) {
    LogPrint(eLogInfo, "Destination: Reply token is ignored for DatabaseStore");
    offset += DATABASE_STORE_REPLY_SIZE;
  }
  // The first half covers a message whose token announces reply fields that are not there: 50
  // bytes with a token fail, as the record would start at 73. It also keeps recordLen below from
  // wrapping round.
  if (len < offset || len > offset + MAX_DATABASE_STORE_RECORD) {
    LogPrint(eLogError, "Destination: Database store message is too long ", len);
    return;
  }
  const i2p::data::IdentHash key(buf);
  const uint8_t storeType = buf[DATABASE_STORE_TYPE_OFFSET];
  const uint8_t* record = buf + offset;
  const size_t recordLen = len - offset;
  std::shared_ptr<i2p::data::LeaseSet> leaseSet;
  std::shared_ptr<LeaseSetRequest> request;
  auto self = shared_from_this();
  switch (storeType) {
    case i2p::data::NETDB_STORE_TYPE_LEASESET:
    case i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2: {
      LogPrint(eLogDebug, "Destination: Remote LeaseSet");
      // Held for the whole case, as the map is also read by FindLeaseSet and the listing methods,
      // and the iterator must stay valid until the erase.
      std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
      auto it = m_RemoteLeaseSets.find(key);
      // An entry is updated in place only by a record of the same store type; another type builds
      // a new object and replaces it.
      if (it != m_RemoteLeaseSets.end() && it->second->GetStoreType() == storeType) {
        leaseSet = it->second;
        if (leaseSet->IsNewer(record, recordLen)) {
          leaseSet->Update(record, recordLen, self, true);
          if (leaseSet->IsValid() && leaseSet->GetIdentHash() == key && !leaseSet->IsExpired())
            LogPrint(eLogDebug, "Destination: Remote LeaseSet updated");
          else {
            LogPrint(eLogDebug, "Destination: Remote LeaseSet update failed");
            // An entry that fails after the update has already been changed, so it is removed and
            // not kept in its old form.
            m_RemoteLeaseSets.erase(it);
            leaseSet = nullptr;
          }
        } else
          LogPrint(eLogDebug, "Destination: Remote LeaseSet is older. Not updated");
        // A new session from a destination whose lease set we hold already learns whose it is
        // here too, once the stored key matches it: otherwise it has no destination to answer,
        // and a sender that waits for the reply keeps starting new sessions.
        if (leaseSet && from && !from->GetDestination() && storeType == i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2) {
          uint8_t pub[32];
          if (GetLeaseSetStaticKey(*leaseSet, pub) && !std::memcmp(from->GetRemoteStaticKey(), pub, 32))
            from->SetDestination(key);
        }
      } else {
        if (storeType == i2p::data::NETDB_STORE_TYPE_LEASESET) {
          leaseSet = std::make_shared<i2p::data::LeaseSet>(record, recordLen);
          // The old type is still stored, but marked as having no usable key when it came over a
          // ratchet session or when this destination does not support ElGamal.
          if (from || !SupportsEncryptionType(i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) leaseSet->SetNoUsableKey(true);
        } else {
          // With a session, the key type that session uses is asked for, so that the comparison of
          // static keys below looks at the same kind of key. Without one, the destination's own
          // preference decides.
          const auto preferred = from ? from->GetRemoteStaticKeyType() : GetPreferredCryptoType();
          leaseSet = std::make_shared<i2p::data::LeaseSet2>(storeType, record, recordLen, true, self, preferred);
          if (from) {
            uint8_t pub[32];
            // The session has proved that its sender holds the static key. A lease set with
            // another key must not be tied to it, or answers would go to a destination that did
            // not send the message.
            if (!GetLeaseSetStaticKey(*leaseSet, pub) || std::memcmp(from->GetRemoteStaticKey(), pub, 32)) {
              LogPrint(eLogError, "Destination: Remote LeaseSet static key mismatch");
              leaseSet = nullptr;
            } else if (!from->GetDestination())
              from->SetDestination(key);
          }
        }
        if (leaseSet) {
          // The hash of the parsed identity must equal the key in the message, so a record cannot
          // be stored under another destination's key.
          if (leaseSet->IsValid() && leaseSet->GetIdentHash() == key && !leaseSet->IsExpired()) {
            if (leaseSet->GetIdentHash() != GetIdentHash()) {
              LogPrint(eLogDebug, "Destination: New remote LeaseSet added");
              m_RemoteLeaseSets[key] = leaseSet;
              if (from) from->SetDestination(key);
            } else
              LogPrint(eLogDebug, "Destination: Own remote LeaseSet dropped");
          } else {
            LogPrint(eLogError, "Destination: New remote LeaseSet failed");
            leaseSet = nullptr;
          }
        }
      }
      break;
    }
    case i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2: {
      // An encrypted record can be read only with the blinded key kept in the request, so without
      // a pending request it is dropped. The request is taken out of the map here, and the general
      // lookup after the switch is then skipped.
      auto it = m_LeaseSetRequests.find(key);
      if (it != m_LeaseSetRequests.end()) {
        request = it->second;
        m_LeaseSetRequests.erase(it);
        if (request->requestedBlindedKey) {
          const uint8_t* secret = m_LeaseSetPrivKey ? m_LeaseSetPrivKey->data() : nullptr;
          auto ls2 = std::make_shared<i2p::data::LeaseSet2>(record, recordLen, request->requestedBlindedKey, self,
                                                            secret, GetPreferredCryptoType());
          if (ls2->IsValid() && !ls2->IsExpired()) {
            leaseSet = ls2;
            std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
            // Stored under both hashes: the identity's for ordinary lookups, and the blinded one
            // so that RequestDestinationWithEncryptedLeaseSet finds it without a new request.
            m_RemoteLeaseSets[ls2->GetIdentHash()] = ls2;
            m_RemoteLeaseSets[key] = ls2;
          } else
            LogPrint(eLogError, "Destination: New remote encrypted LeaseSet2 failed");
        } else {
          // the verification of our own published encrypted lease set
          auto own = GetCurrentLeaseSet();
          if (own && own->GetStoreHash() == key)
            leaseSet = std::make_shared<i2p::data::LeaseSet2>(storeType, own->GetBuffer(), own->GetBufferLen(), false);
          else
            LogPrint(eLogWarning, "Destination: Encrypted LeaseSet2 received for request without blinded key");
        }
      } else
        LogPrint(eLogWarning, "Destination: Couldn't find request for encrypted LeaseSet2");
      break;
    }
    default:
      LogPrint(eLogError, "Destination: Unexpected client's DatabaseStore type ", int(storeType), ", dropped");
  }
  // The other types, unknown ones included, end their request here. It leaves the map before
  // Complete runs, so a callback that asks for the same key starts a new request and does not join
  // the finished one.
  if (!request) {
    auto it = m_LeaseSetRequests.find(key);
    if (it != m_LeaseSetRequests.end()) {
      request = it->second;
      m_LeaseSetRequests.erase(it);
    }
  }
  if (request) {
    request->requestTimeoutTimer.cancel();
    request->Complete(leaseSet);
  }
}

// The floodfill did not have the lease set and names other routers. Unknown ones are requested,
// and the lookup moves on at once without waiting for them.
void LeaseSetDestination::HandleDatabaseSearchReply(const uint8_t* buf, size_t len) {
  if (len <= 32) {
    LogPrint(eLogWarning, "Destination: Database search reply is too short, ", len);
    return;
  }
  const i2p::data::IdentHash key(buf);
  size_t num = buf[32];
  // The key takes bytes 0 to 31, the count byte 32, and the hashes start at 33. A 100-byte message
  // has room for (100 - 33) / 32 = 2 hashes, so a declared count of 5 is cut to 2.
  const size_t fits = (len - 33) / 32;
  if (num > fits) {
    LogPrint(eLogWarning, "Destination: Declared number of peer hashes ", num, " exceeds message size, reduced to ",
             fits);
    num = fits;
  }
  LogPrint(eLogDebug, "Destination: DatabaseSearchReply for ", key.ToBase64(), " num=", num);
  auto it = m_LeaseSetRequests.find(key);
  if (it == m_LeaseSetRequests.end()) {
    LogPrint(eLogWarning, "Destination: Request for ", key.ToBase64(), " not found");
    return;
  }
  auto request = it->second;
  const auto& env = GetDestinationEnvironment();
  for (size_t i = 0; i < num; i++) {
    const i2p::data::IdentHash peer(buf + 33 + i * 32);
    if (request->excluded.count(peer)) continue;
    if (!env.findRouter(peer)) {
      LogPrint(eLogInfo, "Destination: Found new floodfill, request it");
      env.requestRouter(peer);
    }
  }
  RetryLeaseSetRequest(key, request);
}

// ---------------------------------------------------------------------------------------
// Lookups

size_t LeaseSetDestination::GetNumRemoteLeaseSets() const {
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  return m_RemoteLeaseSets.size();
}

std::vector<std::shared_ptr<i2p::data::LeaseSet>> LeaseSetDestination::ListRemoteLeaseSets() const {
  std::vector<std::shared_ptr<i2p::data::LeaseSet>> list;
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  list.reserve(m_RemoteLeaseSets.size());
  for (const auto& [ident, leaseSet] : m_RemoteLeaseSets) list.push_back(leaseSet);
  return list;
}

// Returns a known lease set without waiting, or null when it is unknown or expired; it does not
// start a lookup for those. One that expires soon is still returned while a refresh runs in the
// background. Repeated calls in that time join the same pending request.
std::shared_ptr<i2p::data::LeaseSet> LeaseSetDestination::FindLeaseSet(const i2p::data::IdentHash& ident) {
  std::shared_ptr<i2p::data::LeaseSet> remote;
  {
    std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
    auto it = m_RemoteLeaseSets.find(ident);
    if (it == m_RemoteLeaseSets.end()) return nullptr;
    remote = it->second;
  }
  if (remote->IsExpired()) {
    LogPrint(eLogWarning, "Destination: Remote LeaseSet expired");
    std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
    m_RemoteLeaseSets.erase(ident);
    return nullptr;
  }
  if (remote->ExpiresSoon(REMOTE_LEASESET_REFRESH_MARGIN, 0)) {
    LogPrint(eLogDebug, "Destination: Lease Set expires soon, updating before expire");
    // The callback is stored in a request that the destination itself holds, so a strong pointer
    // here would keep the two alive through each other.
    std::weak_ptr<LeaseSetDestination> weak = shared_from_this();
    RequestDestination(ident, [weak, ident](std::shared_ptr<i2p::data::LeaseSet> ls) {
      auto s = weak.lock();
      if (!s || !ls || ls->IsExpired()) return;
      ls->PopulateLeases();
      std::lock_guard<std::mutex> l(s->m_RemoteLeaseSetsMutex);
      s->m_RemoteLeaseSets[ident] = ls;
    });
  }
  return remote;
}

// True means that a lookup was posted, not that it will succeed; the result comes through the
// callback. When no lookup can start, the callback is posted with null, so the caller does not see
// it run inside this call.
bool LeaseSetDestination::RequestDestination(const i2p::data::IdentHash& dest, RequestComplete requestComplete) {
  if (m_Pool && IsReady()) {
    boost::asio::post(m_Service, [s = shared_from_this(), dest, requestComplete]() {
      s->StartLeaseSetRequest(dest, requestComplete, nullptr);
    });
    return true;
  }
  if (requestComplete) boost::asio::post(m_Service, [requestComplete]() { requestComplete(nullptr); });
  return false;
}

bool LeaseSetDestination::RequestDestinationWithEncryptedLeaseSet(
    std::shared_ptr<const i2p::data::BlindedPublicKey> dest, RequestComplete requestComplete) {
  if (!dest || !m_Pool || !IsReady()) {
    if (requestComplete) boost::asio::post(m_Service, [requestComplete]() { requestComplete(nullptr); });
    return false;
  }
  // The blinded store hash is the key both of the request and of the stored result, so a lease set
  // found earlier is served from the map.
  const auto key = dest->GetStoreHash();
  auto ls = FindLeaseSet(key);
  if (!ls) {
    boost::asio::post(m_Service, [s = shared_from_this(), key, requestComplete, dest]() {
      s->StartLeaseSetRequest(key, requestComplete, dest);
    });
  } else if (requestComplete)
    boost::asio::post(m_Service, [requestComplete, ls]() { requestComplete(ls); });
  return true;
}

// Ends a lookup on the service's thread. With notify the waiting callbacks get null; without it
// they are dropped unheard. A key with no pending request is ignored.
void LeaseSetDestination::CancelDestinationRequest(const i2p::data::IdentHash& dest, bool notify) {
  boost::asio::post(m_Service, [s = shared_from_this(), dest, notify]() {
    auto it = s->m_LeaseSetRequests.find(dest);
    if (it == s->m_LeaseSetRequests.end()) return;
    auto request = it->second;
    s->m_LeaseSetRequests.erase(it);
    request->requestTimeoutTimer.cancel();
    if (notify) request->Complete(nullptr);
  });
}

void LeaseSetDestination::CancelDestinationRequestWithEncryptedLeaseSet(
    std::shared_ptr<const i2p::data::BlindedPublicKey> dest, bool notify) {
  if (dest) CancelDestinationRequest(dest->GetStoreHash(), notify);
}

// Runs on the service's thread, which owns m_LeaseSetRequests. There is one request for each key:
// the first caller sends it and later ones add their callback to it.
void LeaseSetDestination::StartLeaseSetRequest(const i2p::data::IdentHash& key, RequestComplete requestComplete,
                                               std::shared_ptr<const i2p::data::BlindedPublicKey> requestedBlindedKey) {
  if (m_IsStopped) {
    // Stop has completed every request: a new one would hold this destination past its end.
    if (requestComplete) requestComplete(nullptr);
    return;
  }
  const auto& env = GetDestinationEnvironment();
  std::set<i2p::data::IdentHash> excluded;
  auto floodfill = env.closestFloodfill(key, excluded);
  if (!floodfill) {
    LogPrint(eLogError, "Destination: Can't request LeaseSet, no floodfills found");
    if (requestComplete) requestComplete(nullptr);
    return;
  }
  auto request = std::make_shared<LeaseSetRequest>(m_Service);
  request->requestedBlindedKey = requestedBlindedKey;
  if (requestComplete) request->requestComplete.push_back(requestComplete);
  const uint64_t ts = i2p::util::NowMilliseconds();
  // emplace leaves an existing entry alone, so a failed insertion means that a request is pending
  // and the new object is not sent.
  auto [it, inserted] = m_LeaseSetRequests.emplace(key, request);
  if (inserted) {
    request->requestTime = ts;
    if (!SendLeaseSetRequest(key, floodfill, request)) {
      LogPrint(eLogWarning, "Destination: Couldn't send LeaseSet request to ", floodfill->GetIdentHash().ToBase64(),
               ". Trying another");
      // SendLeaseSetRequest returns before it excludes the floodfill when it finds no tunnel. It
      // is excluded here, or the second search would pick the same router again.
      request->excluded.insert(floodfill->GetIdentHash());
      floodfill = env.closestFloodfill(key, request->excluded);
      if (!floodfill || !SendLeaseSetRequest(key, floodfill, request)) {
        LogPrint(eLogWarning, "Destination: LeaseSet request for ", key.ToBase32(), " was not sent");
        m_LeaseSetRequests.erase(key);
        request->Complete(nullptr);
      }
    }
    return;
  }
  LogPrint(eLogInfo, "Destination: Request of LeaseSet ", key.ToBase64(), " is pending already");
  auto present = it->second;
  if (ts > present->requestTime + MAX_LEASESET_REQUEST_TIMEOUT) {
    // A stale request is ended with its callbacks told, so that no caller waits forever.
    m_LeaseSetRequests.erase(it);
    present->requestTimeoutTimer.cancel();
    present->Complete(nullptr);
    // The new caller gets null as well; it has to ask again to start a fresh lookup.
    request->Complete(nullptr);
  } else if (requestComplete)
    present->requestComplete.push_back(requestComplete);
}

// Sends one lookup to one floodfill and arms the timer. It returns false when no tunnel pair or no
// message could be had, and leaves it to the caller to try another floodfill or end the request.
bool LeaseSetDestination::SendLeaseSetRequest(const i2p::data::IdentHash& key,
                                              std::shared_ptr<const i2p::data::RouterInfo> nextFloodfill,
                                              std::shared_ptr<LeaseSetRequest> request) {
  // Established tunnels are kept from the previous attempt. New ones are picked so that their far
  // ends share a transport with the floodfill.
  if (!request->replyTunnel || !request->replyTunnel->IsEstablished())
    request->replyTunnel = m_Pool->GetNextInboundTunnel(nullptr, nextFloodfill->GetCompatibleTransports(false));
  if (!request->replyTunnel)
    LogPrint(eLogWarning, "Destination: Can't send LeaseSet request, no compatible inbound tunnels found");
  if (!request->outboundTunnel || !request->outboundTunnel->IsEstablished())
    request->outboundTunnel = m_Pool->GetNextOutboundTunnel(nullptr, nextFloodfill->GetCompatibleTransports(true));
  if (!request->outboundTunnel)
    LogPrint(eLogWarning, "Destination: Can't send LeaseSet request, no compatible outbound tunnels found");
  if (!request->replyTunnel || !request->outboundTunnel) return false;
  // Done before the lookup is built, so that the message lists this floodfill among the excluded
  // ones, and a retry goes elsewhere.
  request->excluded.insert(nextFloodfill->GetIdentHash());
  request->requestTimeoutTimer.cancel();
  uint8_t replyKey[32], replyTag[8];
  RAND_bytes(replyKey, 32);
  RAND_bytes(replyTag, 8);
  uint64_t tag;
  std::memcpy(&tag, replyTag, 8);
  // The floodfill encrypts its answer with this one-time key and tag. They are registered before
  // the message leaves, so that even a quick answer can be read.
  AddECIESx25519Key(replyKey, tag);
  auto msg = WrapMessageForRouter(
      nextFloodfill, i2p::CreateLeaseSetDatabaseLookupMsg(key, request->excluded, request->replyTunnel, replyKey,
                                                          replyTag));
  if (!msg) return false;
  std::weak_ptr<LeaseSetDestination> weak = shared_from_this();
  // The message may wait in a transport's queue longer than the destination lives: it holds
  // neither the destination nor the request, whose timer belongs to the destination's loop.
  std::weak_ptr<LeaseSetRequest> weakRequest = request;
  msg->onDrop = [weak, key, weakRequest]() {
    auto s = weak.lock();
    auto r = weakRequest.lock();
    if (s && r) boost::asio::post(s->m_Service, [s, key, r]() { s->RetryLeaseSetRequest(key, r); });
  };
  i2p::tunnel::TunnelMessageBlock block;
  block.deliveryType = i2p::tunnel::eDeliveryTypeRouter;
  block.hash = nextFloodfill->GetIdentHash();
  block.tunnelID = 0;
  block.data = msg;
  request->outboundTunnel->SendTunnelDataMsgs({block});
  // The time allowed grows with both tunnels, since the lookup goes out through one and the answer
  // returns through the other. Two unmeasured tunnels of three hops add six hop estimates.
  const uint64_t timeout =
      LEASESET_REQUEST_TIMEOUT + TunnelLatency(request->replyTunnel) + TunnelLatency(request->outboundTunnel);
  request->requestTimeoutTimer.expires_after(ScaledTimer(timeout));
  request->requestTimeoutTimer.async_wait([s = shared_from_this(), key](const boost::system::error_code& ec) {
    s->HandleRequestTimoutTimer(ec, key);
  });
  return true;
}

// Asks the next closest floodfill after a negative reply or a dropped message. The limit counts
// floodfills already excluded. When none is left or the send fails, the request is ended with
// null.
void LeaseSetDestination::RetryLeaseSetRequest(const i2p::data::IdentHash& key, std::shared_ptr<LeaseSetRequest> request) {
  // A request that was completed meanwhile is not asked again.
  auto it = m_LeaseSetRequests.find(key);
  if (it == m_LeaseSetRequests.end() || it->second != request) return;
  if (request->excluded.size() < MAX_NUM_FLOODFILLS_PER_REQUEST) {
    auto floodfill = GetDestinationEnvironment().closestFloodfill(key, request->excluded);
    if (floodfill) {
      LogPrint(eLogInfo, "Destination: Requesting ", key.ToBase64(), " at ", floodfill->GetIdentHash().ToBase64());
      if (SendLeaseSetRequest(key, floodfill, request)) return;
    }
  }
  LogPrint(eLogInfo, "Destination: ", key.ToBase64(), " was not found on ", MAX_NUM_FLOODFILLS_PER_REQUEST,
           " floodfills");
  m_LeaseSetRequests.erase(key);
  request->requestTimeoutTimer.cancel();
  request->Complete(nullptr);
}

// Runs when a floodfill stayed silent. It goes on to others until the total time since the first
// send is used up, and ends the request with null after that.
void LeaseSetDestination::HandleRequestTimoutTimer(const boost::system::error_code& ecode,
                                                   const i2p::data::IdentHash& key) {
  if (ecode == boost::asio::error::operation_aborted) return;
  auto it = m_LeaseSetRequests.find(key);
  // A cancel can come too late to stop a handler that is already queued, so a finished request may
  // still get here, and the map decides.
  if (it == m_LeaseSetRequests.end()) return;
  auto request = it->second;
  const uint64_t ts = i2p::util::NowMilliseconds();
  if (ts < request->requestTime + MAX_LEASESET_REQUEST_TIMEOUT) {
    auto floodfill = GetDestinationEnvironment().closestFloodfill(key, request->excluded);
    if (floodfill) {
      // Either tunnel may have lost the messages, so the next attempt picks both anew.
      request->outboundTunnel = nullptr;
      request->replyTunnel = nullptr;
      if (SendLeaseSetRequest(key, floodfill, request)) return;
    }
  } else
    LogPrint(eLogWarning, "Destination: ", key.ToBase64(), " was not found within ", MAX_LEASESET_REQUEST_TIMEOUT,
             " milliseconds");
  m_LeaseSetRequests.erase(key);
  request->Complete(nullptr);
}

}  // namespace client
}  // namespace i2p

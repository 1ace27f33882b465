// The network database's lease-set table and its handlers of DatabaseStore and
// DatabaseLookup messages (run on the "NetDB" thread), with the flooding of new records.

#include <openssl/sha.h>

#include <cstring>

#include "util/Base.h"
#include "util/BigEndian.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/ElGamalAESSession.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace data {

using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::PutBE32;

namespace {

// The sum is 32 + 1 + 4 + 4 + 32 = 73. A store whose reply token is nonzero carries the tunnel ID
// and gateway hash after the token, so its record starts here, 36 bytes later than in a store with
// a zero token.
constexpr size_t DATABASE_STORE_REPLY_HEADER_SIZE = 73;  // key, type, token, tunnel, gateway
constexpr size_t DATABASE_STORE_MAX_LEASESET_SIZE = MAX_LS_BUFFER_SIZE;
constexpr size_t DATABASE_STORE_MAX_ROUTER_INFO_GZIP = MAX_RI_BUFFER_SIZE;
constexpr size_t DATABASE_LOOKUP_MIN_SIZE = 65;           // key, from, flags
constexpr uint32_t DATABASE_STORE_NO_CONFIRMATION = 0xFFFFFFFF;
constexpr int NETDB_NUM_CLOSEST_FLOODFILLS_REPLY = 3;
constexpr uint32_t MINUTES_PER_DAY = 1440;

bool IsZeroHash(const uint8_t* h) {
  for (size_t i = 0; i < 32; i++)
    if (h[i]) return false;
  return true;
}

// The table key of an encrypted LeaseSet2: SHA-256 of its blinded key type and blinded key;
// false when the bytes do not hold them.
bool EncryptedLeaseSetKey(const uint8_t* buf, size_t len, IdentHash& key) {
  // The first two bytes are read as the key type, so they must exist before BufBE16 touches them.
  if (len < 2) return false;
  std::unique_ptr<i2p::crypto::Verifier> v(IdentityEx::CreateVerifier(BufBE16(buf)));
  if (!v) return false;
  // The hashed span covers the type and the key together. A 32-byte public key gives 2 + 32 = 34
  // bytes, and a buffer shorter than that is refused before SHA256 reads it.
  const size_t keyLen = 2 + v->GetPublicKeyLen();
  if (keyLen > len) return false;
  SHA256(buf, keyLen, key.data());
  return true;
}

// Skips the Base64 conversion and returns an empty string when informational logging is off,
// because the text is built on every lookup.
std::string LookupKeyText(const IdentHash& key) {
  return i2p::log::IsLevelEnabled(eLogInfo) ? key.ToBase64() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Lease sets

bool NetDb::AddLeaseSet(const IdentHash& ident, const uint8_t* buf, size_t len) {
  // the key names the destination whose identity heads the bytes
  IdentityEx identity;
  if (!buf || !identity.FromBuffer(buf, len) || identity.GetIdentHash() != ident) {
    LogPrint(eLogError, "NetDb: LeaseSet stored under ", ident.ToBase32(), " is not that destination's. Refused");
    return false;
  }
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  auto it = m_LeaseSets.find(ident);
  // Only a stored set of the original type is updated in place. An entry of another store type
  // falls through and is replaced by the new object further down.
  if (it != m_LeaseSets.end() && it->second->GetStoreType() == NETDB_STORE_TYPE_LEASESET) {
    uint64_t expires = 0;
    if (!LeaseSet::ValidateLeaseSetBuffer(buf, len, expires)) {
      LogPrint(eLogError, "NetDb: LeaseSet is invalid: ", ident.ToBase32());
      return false;
    }
    // Strictly later, so a repeat of the stored set counts as not updated. Returning false for it
    // also keeps the store handler from flooding the same set again.
    if (expires > it->second->GetExpirationTime()) {
      // The object stays the same, so pointers already handed out by FindLeaseSet see the new
      // contents.
      it->second->Update(buf, len, nullptr, false);
      LogPrint(eLogInfo, "NetDb: LeaseSet updated: ", ident.ToBase32());
      return true;
    }
    LogPrint(eLogDebug, "NetDb: LeaseSet is older: ", ident.ToBase32());
    return false;
  }
  auto ls = std::make_shared<LeaseSet>(buf, len, false);
  if (!ls->IsValid()) {
    LogPrint(eLogError, "NetDb: New LeaseSet validation failed: ", ident.ToBase32());
    return false;
  }
  LogPrint(eLogInfo, "NetDb: LeaseSet added: ", ident.ToBase32());
  m_LeaseSets[ident] = ls;
  return true;
}

bool NetDb::AddLeaseSet2(const IdentHash& ident, const uint8_t* buf, size_t len, uint8_t storeType) {
  if (!buf) return false;
  // Parsing and validation happen before the table mutex is taken, so lookups do not wait for
  // them.
  auto ls = std::make_shared<LeaseSet2>(storeType, buf, len, false);
  if (!ls->IsValid()) {
    LogPrint(eLogError, "NetDb: New LeaseSet2 validation failed: ", ident.ToBase32());
    return false;
  }
  IdentHash own;
  // An encrypted set is filed under the hash of its blinded key, which has to be derived from the
  // raw bytes. The other types give their table key through GetIdentHash.
  if (storeType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) {
    if (!EncryptedLeaseSetKey(buf, len, own)) own = IdentHash();
  } else
    own = ls->GetIdentHash();
  if (own != ident) {
    LogPrint(eLogError, "NetDb: LeaseSet2 stored under ", ident.ToBase32(), " is not that destination's. Refused");
    return false;
  }
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  auto it = m_LeaseSets.find(ident);
  // Among sets of one type the published time decides, and a tie is refused: with 500 stored,
  // another 500 returns false and 501 goes on. A stored set of a different type is not compared.
  if (it != m_LeaseSets.end() && it->second->GetStoreType() == storeType &&
      it->second->GetPublishedTimestamp() >= ls->GetPublishedTimestamp())
    return false;
  if (!ls->IsPublic() || ls->IsExpired()) {
    LogPrint(eLogWarning, "NetDb: Unpublished or expired or future LeaseSet2 received: ", ident.ToBase32());
    // The incoming set has passed the comparison above, so what is stored under this key is
    // dropped too instead of being served further. The result is still false, which means nothing
    // gets flooded.
    m_LeaseSets.erase(ident);
    return false;
  }
  LogPrint(eLogInfo, "NetDb: LeaseSet2 updated: ", ident.ToBase32());
  m_LeaseSets[ident] = ls;
  return true;
}

// The returned pointer shares ownership and stays valid if the table drops the entry later. Expiry
// is not checked here, so callers test it themselves, as the lookup handler does.
std::shared_ptr<LeaseSet> NetDb::FindLeaseSet(const IdentHash& destination) const {
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  auto it = m_LeaseSets.find(destination);
  return it != m_LeaseSets.end() ? it->second : nullptr;
}

void NetDb::VisitLeaseSets(const std::function<void(const IdentHash&, std::shared_ptr<LeaseSet>)>& visitor) {
  // The lock is held while the visitor runs and is not recursive, so a visitor must not call back
  // into FindLeaseSet, AddLeaseSet or the other lease-set methods.
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  for (const auto& [h, ls] : m_LeaseSets) visitor(h, ls);
}

int NetDb::GetNumLeaseSets() const {
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  return int(m_LeaseSets.size());
}

void NetDb::ManageLeaseSets() {
  const uint64_t ts = i2p::util::NowMilliseconds();
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  for (auto it = m_LeaseSets.begin(); it != m_LeaseSets.end();) {
    // A set goes as soon as less than the threshold remains before its expiration. Adding the
    // threshold to the current time, not subtracting it from the expiration, avoids unsigned
    // wrap-around for very small expiration values.
    if (!it->second->IsValid() || ts + LEASE_ENDDATE_THRESHOLD > it->second->GetExpirationTime()) {
      LogPrint(eLogInfo, "NetDb: LeaseSet ", it->first.ToBase64(), " expired or invalid");
      // erase returns the next element, so the iterator advances only in the other branch.
      it = m_LeaseSets.erase(it);
    } else
      ++it;
  }
}

// ---------------------------------------------------------------------------------------
// Replies

bool NetDb::SendToTunnel(const IdentHash& gateway, uint32_t tunnelID, std::shared_ptr<I2NPMessage> msg) {
  // An existing connection settles the question without looking at any record.
  bool direct = i2p::transport::transports.IsConnected(gateway);
  if (!direct) {
    auto r = FindRouter(gateway);
    // With no record there is nothing to compare, so the message is left to the transports. A
    // known gateway is sent to directly only if the two transport masks share a bit: 0110 and 0100
    // do, 0110 and 1001 do not. If our own record is absent, a known but unconnected gateway is
    // reached through a tunnel.
    if (!r)
      direct = true;
    else if (auto own = m_Env.ownRouterInfo())
      direct = (r->GetReachableTransports() & own->GetSupportedTransports()) != 0;
  }
  if (direct) {
    // On the direct path the gateway needs to be told which tunnel to feed, hence the
    // TunnelGateway wrapper. The outbound tunnel below takes the gateway and tunnel ID as delivery
    // instructions instead.
    i2p::transport::transports.SendMessage(gateway, CreateTunnelGatewayMsg(tunnelID, msg));
    return true;
  }
  auto pool = i2p::tunnel::tunnels.GetExploratoryPool();
  auto outbound = pool ? pool->GetNextOutboundTunnel(nullptr, 255) : nullptr;
  if (!outbound) return false;
  outbound->SendTunnelDataMsgTo(gateway.data(), tunnelID, msg);
  return true;
}

std::shared_ptr<I2NPMessage> NetDb::WrapLookupReply(std::shared_ptr<I2NPMessage> reply, uint8_t flags,
                                                    const uint8_t* keyBlock, size_t keyBlockLen) {
  // The ECIES flag takes precedence: if both encryption flags are set, the 8-byte tag format is
  // used.
  const bool ecies = flags & DATABASE_LOOKUP_ECIES_FLAG;
  if (!ecies && !(flags & DATABASE_LOOKUP_ENCRYPTION_FLAG)) return reply;
  // an answer the requester wanted encrypted never crosses the tunnel in the clear
  if (keyBlockLen < 33 + (ecies ? 8u : 32u)) {
    LogPrint(eLogWarning, "NetDb: DatabaseLookup reply key block is truncated. Dropped");
    return nullptr;
  }
  // The block is a 32-byte key, a one-byte tag count and then the tags. It must therefore hold 41
  // bytes for ECIES or 65 for ElGamal/AES. Only the first tag is used, whatever the count says.
  const uint8_t* key = keyBlock;
  const uint8_t numTags = keyBlock[32];
  if (!numTags) {
    LogPrint(eLogWarning, "NetDb: Encrypted reply requested but no tags provided. Dropped");
    return nullptr;
  }
  std::shared_ptr<I2NPMessage> wrapped;
  if (ecies) {
    uint64_t tag;
    // Copied bytewise because offset 33 is not aligned for a 64-bit read; the tag keeps its wire
    // byte order.
    std::memcpy(&tag, keyBlock + 33, 8);
    wrapped = i2p::garlic::WrapECIESX25519Message(reply, key, tag);
  } else {
    auto session = std::make_shared<i2p::garlic::ElGamalAESSession>(key, keyBlock + 33);
    wrapped = session->WrapSingleMessage(reply);
  }
  // A null result is passed on, and the lookup handler then sends no reply at all.
  if (!wrapped) LogPrint(eLogError, "NetDb: Failed to wrap message");
  return wrapped;
}

// ---------------------------------------------------------------------------------------
// DatabaseStore

void NetDb::HandleDatabaseStoreMsg(std::shared_ptr<const I2NPMessage> m) {
  if (!m) return;
  const uint8_t* buf = m->GetPayload();
  const size_t len = m->GetPayloadLength();
  // From here on the key, store type and reply token can be read without further length checks.
  if (len <= DATABASE_STORE_HEADER_SIZE - 1) {
    LogPrint(eLogError, "NetDb: Database store msg is too short ", len, ". Dropped");
    return;
  }
  IdentHash ident(buf + DATABASE_STORE_KEY_OFFSET);
  if (IsZeroHash(ident.data())) {
    LogPrint(eLogDebug, "NetDb: Database store with zero ident, dropped");
    return;
  }
  const uint32_t replyToken = BufBE32(buf + DATABASE_STORE_REPLY_TOKEN_OFFSET);
  size_t offset = DATABASE_STORE_HEADER_SIZE;
  if (replyToken) {
    if (len <= DATABASE_STORE_REPLY_HEADER_SIZE - 1) {
      LogPrint(eLogError, "NetDb: Database store msg with reply token is too short ", len, ". Dropped");
      return;
    }
    // This special token suppresses only the confirmation. It is still nonzero, so the reply
    // fields are skipped below and the record can be flooded.
    if (replyToken != DATABASE_STORE_NO_CONFIRMATION) {
      // Sent before the record is examined, so it confirms arrival and not acceptance.
      auto deliveryStatus = CreateDeliveryStatusMsg(replyToken);
      const uint32_t tunnelID = BufBE32(buf + offset);
      const IdentHash gateway(buf + offset + 4);
      // A zero tunnel ID means that the gateway field names the router to answer directly.
      if (!tunnelID)
        i2p::transport::transports.SendMessage(gateway, deliveryStatus);
      else if (!SendToTunnel(gateway, tunnelID, deliveryStatus))
        LogPrint(eLogWarning, "NetDb: No outbound tunnels for DatabaseStore reply found");
    }
    offset = DATABASE_STORE_REPLY_HEADER_SIZE;
  }
  auto own = m_Env.ownRouterInfo();
  // The router's own record is maintained locally and must not be replaced by a copy from the
  // network. The check comes after the confirmation, so the sender still gets its answer.
  if (own && ident == own->GetIdentHash()) {
    LogPrint(eLogDebug, "NetDb: Database store with own RouterInfo received, dropped");
    return;
  }

  const uint8_t storeType = buf[DATABASE_STORE_TYPE_OFFSET];
  bool updated = false;
  // Type zero is a RouterInfo; every other value is handled as some kind of lease set.
  if (storeType) {
    if (len > offset + DATABASE_STORE_MAX_LEASESET_SIZE) {
      LogPrint(eLogError, "NetDb: Database store message is too long ", len);
      return;
    }
    if (!m_Env.isFloodfill()) {
      LogPrint(eLogInfo, "NetDb: Not Floodfill, LeaseSet store request ignored for ", ident.ToBase32());
      return;
    }
    if (m->from) return;  // lease sets reach a floodfill directly, never through our tunnels
    if (storeType == NETDB_STORE_TYPE_LEASESET) {
      LogPrint(eLogDebug, "NetDb: Store request: LeaseSet for ", ident.ToBase32());
      updated = AddLeaseSet(ident, buf + offset, len - offset);
    } else {
      LogPrint(eLogDebug, "NetDb: Store request: LeaseSet2 of type ", int(storeType), " for ", ident.ToBase32());
      updated = AddLeaseSet2(ident, buf + offset, len - offset, storeType);
    }
  } else {
    LogPrint(eLogDebug, "NetDb: Store request: RouterInfo ", ident.ToBase64());
    // The header checks above guarantee that offset does not exceed len, so the subtraction cannot
    // wrap. With 500 bytes left, the two-byte length prefix may announce at most 498 compressed
    // bytes.
    const size_t size = len - offset >= 2 ? BufBE16(buf + offset) : 0;
    if (len - offset < 2 || size > DATABASE_STORE_MAX_ROUTER_INFO_GZIP || size > len - offset - 2) {
      LogPrint(eLogError, "NetDb: Invalid RouterInfo length ", size);
      return;
    }
    uint8_t uncompressed[MAX_RI_BUFFER_SIZE];
    const size_t uncompressedSize = m_Inflater.Inflate(buf + offset + 2, size, uncompressed, MAX_RI_BUFFER_SIZE);
    // Zero output is a failure, and so is output that fills the buffer to its last byte.
    if (!uncompressedSize || uncompressedSize > MAX_RI_BUFFER_SIZE - 1) {
      LogPrint(eLogInfo, "NetDb: Decompression failed ", uncompressedSize);
      return;
    }
    updated = AddRouterInfo(ident, uncompressed, uncompressedSize);
  }

  // Flooding needs all three: a nonzero token, our floodfill role and a record that was really
  // new. Flooded copies carry a zero token, so they stop at their receivers, and duplicates stop
  // here.
  if (replyToken && m_Env.isFloodfill() && updated) {
    // Counted from the record itself, so the original sender's reply tunnel and gateway are not
    // passed on.
    const size_t recordLen = len - offset;
    const size_t floodLen = I2NP_MESSAGE_OFFSET + I2NP_HEADER_SIZE + DATABASE_STORE_HEADER_SIZE + recordLen;
    if (floodLen >= I2NP_MAX_SHORT_MESSAGE_SIZE) {
      LogPrint(eLogError, "NetDb: Database store message is too long ", floodLen);
      return;
    }
    auto floodMsg = NewI2NPShortMessage();
    uint8_t* payload = floodMsg->GetPayload();
    std::memcpy(payload, buf, 33);   // key and store type
    // Zero tells the receiver neither to confirm nor to flood again, and puts the record directly
    // after the token.
    PutBE32(payload + DATABASE_STORE_REPLY_TOKEN_OFFSET, 0);
    std::memcpy(payload + DATABASE_STORE_HEADER_SIZE, buf + offset, recordLen);
    // The length must be final before FillHeader runs, since an I2NP header describes the
    // payload's size and checksum.
    floodMsg->len += DATABASE_STORE_HEADER_SIZE + recordLen;
    floodMsg->FillHeader(eI2NPDatabaseStore);
    // Minutes into the UTC day. The threshold is 1440 - 10 = 1430 for lease sets and 1440 - 45 =
    // 1395 for routers, so next-day flooding begins at 23:51 and 23:16 respectively.
    const uint32_t minute = i2p::util::NowMinutes() % MINUTES_PER_DAY;
    const uint32_t threshold =
        MINUTES_PER_DAY - (storeType ? NETDB_NEXT_DAY_LEASESET_THRESHOLD : NETDB_NEXT_DAY_ROUTER_INFO_THRESHOLD);
    Flood(ident, floodMsg, minute > threshold);
  }
}

void NetDb::Flood(const IdentHash& key, std::shared_ptr<I2NPMessage> floodMsg, bool floodNextDay) {
  if (!floodMsg) return;
  // The key is excluded so that a floodfill's own record is not sent back to it.
  Excluded excluded{key};
  if (auto own = m_Env.ownRouterInfo()) excluded.insert(own->GetIdentHash());
  // Kept for the second pass, which ranks by tomorrow's routing key and must consider today's
  // targets again.
  const Excluded start = excluded;
  for (int i = 0; i < NETDB_NUM_FLOODFILLS_TO_FLOOD; i++) {
    auto floodfill = GetClosestFloodfill(key, excluded);
    if (!floodfill) return;
    // Each recipient gets its own copy, leaving floodMsg unchanged for the next one.
    i2p::transport::transports.SendMessage(floodfill->GetIdentHash(), CopyI2NPMessage(floodMsg));
    excluded.insert(floodfill->GetIdentHash());
  }
  if (!floodNextDay) return;
  Excluded nextDayExcluded = start;
  for (int i = 0; i < NETDB_NUM_FLOODFILLS_TO_FLOOD_NEXT_DAY; i++) {
    auto floodfill = GetClosestFloodfill(key, nextDayExcluded, true);
    if (!floodfill) return;
    // A floodfill already served in the first pass still takes one of the two slots but is not
    // sent the record twice. If today's targets were A, B and C and tomorrow's closest are A and
    // D, only D receives a message here.
    if (!excluded.count(floodfill->GetIdentHash()))
      i2p::transport::transports.SendMessage(floodfill->GetIdentHash(), CopyI2NPMessage(floodMsg));
    nextDayExcluded.insert(floodfill->GetIdentHash());
  }
}

// ---------------------------------------------------------------------------------------
// DatabaseLookup

void NetDb::HandleDatabaseLookupMsg(std::shared_ptr<const I2NPMessage> m) {
  if (!m) return;
  const uint8_t* buf = m->GetPayload();
  const size_t len = m->GetPayloadLength();
  if (len < DATABASE_LOOKUP_MIN_SIZE) {
    LogPrint(eLogWarning, "NetDb: DatabaseLookup message is too short ", len);
    return;
  }
  const IdentHash ident(buf);
  if (IsZeroHash(ident.data())) {
    LogPrint(eLogError, "NetDb: DatabaseLookup for zero ident. Ignored");
    return;
  }
  const IdentHash from(buf + 32);
  const uint8_t flags = buf[64];
  LogPrint(eLogDebug, "NetDb: DatabaseLookup for ", LookupKeyText(ident), " received flags=", int(flags));
  const bool viaTunnel = flags & DATABASE_LOOKUP_DELIVERY_FLAG;
  size_t offset = 65;
  // Checks the fixed fields that follow the flags: 65 + 2 = 67 bytes for a direct reply, or 65 + 4
  // + 2 = 71 when a reply tunnel ID comes before the excluded count.
  if (len < offset + (viaTunnel ? 4 : 0) + 2) {
    LogPrint(eLogWarning, "NetDb: DatabaseLookup message is too short for its flags");
    return;
  }
  // Stays zero when no tunnel was requested, which later selects the direct reply.
  uint32_t replyTunnelID = 0;
  if (viaTunnel) {
    replyTunnelID = BufBE32(buf + offset);
    offset += 4;
  }
  const size_t numExcluded = BufBE16(buf + offset);
  offset += 2;
  // Both limits are needed: the cap bounds the work, and the byte check keeps the hashes inside
  // the message. Three excluded peers, for instance, need 96 remaining bytes.
  if (numExcluded > NETDB_MAX_LOOKUP_EXCLUDED_PEERS || numExcluded * 32 > len - offset) {
    LogPrint(eLogWarning, "NetDb: Number of excluded peers", numExcluded, " is too much");
    return;
  }
  const uint8_t* excludedPeers = buf + offset;
  const uint8_t* keyBlock = excludedPeers + numExcluded * 32;
  // Whatever follows the excluded peers. It may be empty; WrapLookupReply checks its size only
  // when encryption was requested.
  const size_t keyBlockLen = len - offset - numExcluded * 32;
  // Built on demand, because a lookup answered with a found record never needs the set. Repeated
  // hashes collapse into one entry.
  auto excludedSet = [&] {
    Excluded s;
    for (size_t i = 0; i < numExcluded; i++) s.insert(IdentHash(excludedPeers + i * 32));
    return s;
  };

  const uint8_t lookupType = flags & DATABASE_LOOKUP_TYPE_FLAGS_MASK;
  const bool isFloodfill = m_Env.isFloodfill();
  std::shared_ptr<I2NPMessage> reply;
  if (lookupType == DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP) {
    if (!isFloodfill) {
      LogPrint(eLogWarning, "NetDb: Exploratory lookup to non-floodfill dropped");
      return;
    }
    LogPrint(eLogInfo, "NetDb: Exploratory close to ", ident.ToBase64(), " ", numExcluded, " excluded");
    reply = CreateDatabaseSearchReplyMsg(
        ident, GetExploratoryNonFloodfill(ident, NETDB_MAX_NUM_SEARCH_REPLY_PEER_HASHES, excludedSet()));
  } else {
    // A normal lookup does not say what it wants, so it tries the router table first and the lease
    // sets second.
    if (lookupType == DATABASE_LOOKUP_TYPE_ROUTERINFO_LOOKUP || lookupType == DATABASE_LOOKUP_TYPE_NORMAL_LOOKUP) {
      auto router = FindRouter(ident);
      if (router && !router->IsUnreachable()) {
        LogPrint(eLogDebug, "NetDb: Requested RouterInfo ", ident.ToBase64(), " found");
        // The stored bytes may have to be brought back before they can be sent. If that fails,
        // reply stays null and the search goes on below.
        if (PopulateRouterInfoBuffer(router)) reply = CreateRouterInfoDatabaseStoreMsg(router);
      }
    }
    if (!reply &&
        (lookupType == DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP || lookupType == DATABASE_LOOKUP_TYPE_NORMAL_LOOKUP)) {
      // Lease sets are answered only in the floodfill role. A missing or expired set leaves reply
      // null, so the requester is pointed to other floodfills instead.
      if (isFloodfill) {
        auto leaseSet = FindLeaseSet(ident);
        if (!leaseSet)
          LogPrint(eLogDebug, "NetDb: Requested LeaseSet not found for ", ident.ToBase32());
        else if (!leaseSet->IsExpired()) {
          LogPrint(eLogDebug, "NetDb: Requested LeaseSet ", ident.ToBase64(), " found");
          reply = CreateLeaseSetDatabaseStoreMsg(ident, leaseSet);
        }
      } else if (lookupType == DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP) {
        LogPrint(eLogWarning, "NetDb: Explicit LeaseSet lookup to non-floodfill dropped");
        return;
      }
    }
    // Nothing was found, so the requester gets up to three floodfills closer to its goal, minus
    // those it has excluded. An empty list is still sent as an answer.
    if (!reply) {
      auto closest = GetClosestFloodfills(ident, NETDB_NUM_CLOSEST_FLOODFILLS_REPLY, excludedSet(), false);
      if (closest.empty())
        LogPrint(eLogWarning, "NetDb: No more floodfills for ", ident.ToBase64(), " found. ", numExcluded,
                 " peers excluded");
      reply = CreateDatabaseSearchReplyMsg(ident, closest);
    }
  }
  if (!reply) return;

  // Here from is the requesting router itself; with a tunnel ID it is the gateway of the reply
  // tunnel.
  if (!replyTunnelID) {
    i2p::transport::transports.SendMessage(from, reply);
    return;
  }
  // Wrapping comes before the tunnel delivery, so the gateway and the hops behind it handle only
  // the wrapped form when encryption was requested.
  reply = WrapLookupReply(reply, flags, keyBlock, keyBlockLen);
  if (!reply) return;
  if (!SendToTunnel(from, replyTunnelID, reply))
    LogPrint(eLogWarning, "NetDb: Can't send lookup reply to ", from.ToBase64(),
             ". Non reachable and no outbound tunnels");
}

}  // namespace data
}  // namespace i2p

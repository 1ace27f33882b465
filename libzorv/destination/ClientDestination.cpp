// The client destination: keys and encryption keys (with their key files), client
// authorisation, the own lease set, decryption, start and stop, the Data message dispatch and
// the runnable kind with its own thread.

#include <openssl/crypto.h>

#include <chrono>
#include <fstream>
#include <future>

#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "streaming/Streaming.h"  // upward: a client destination owns its streaming destinations
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// Data message: a 4-byte length, then one gzip member with ports and protocol in its header.
constexpr size_t DATA_MESSAGE_MIN_SIZE = 14;
// Offsets count from the start of the gzip member, after the 4-byte length. The two ports take the
// place of the 4-byte time field of a gzip header, bytes 4 to 7, and the protocol that of the
// system byte, 9. The header is 10 bytes long, hence the minimum message size of 4 + 10 = 14.
constexpr size_t GZIP_SOURCE_PORT_OFFSET = 4;
constexpr size_t GZIP_DESTINATION_PORT_OFFSET = 6;
constexpr size_t GZIP_PROTOCOL_OFFSET = 9;
// Length after Base64 decoding, the same for shared secrets and for public keys.
constexpr size_t AUTH_KEY_SIZE = 32;

}  // namespace

// Works in a fixed order: the lease set type, the set of encryption types, a key pair for each,
// then the streaming options and client authorisation. m_Keys is set in the initialiser list
// because GetIdentHash, which names the key files, is needed in the body. shared_from_this can't
// be used yet, so the streaming destination is left to Start.
ClientDestination::ClientDestination(boost::asio::io_context& service, const i2p::data::PrivateKeys& keys,
                                     bool isPublic, const i2p::util::Mapping* params)
    : LeaseSetDestination(service, isPublic, params), m_Keys(keys) {
  // A first-generation lease set has no field for an offline signature, so the type is raised to
  // the standard second one.
  if (m_Keys.IsOfflineSignature() && GetLeaseSetType() == i2p::data::NETDB_STORE_TYPE_LEASESET)
    SetLeaseSetType(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2);
  // A set drops repeated types and keeps them in ascending order.
  std::set<i2p::data::CryptoKeyType> types;
  if (params) {
    std::string encTypes(params->Get(I2CP_PARAM_LEASESET_ENCRYPTION_TYPE));
    size_t pos = 0;
    // With "6,4" the first pass takes "6" and moves pos to 2, the second finds no comma, takes "4"
    // and moves pos to 4, past the size of 3, which ends the loop. A trailing comma gives one
    // empty piece, which is logged and skipped.
    while (!encTypes.empty() && pos <= encTypes.size()) {
      size_t comma = encTypes.find(',', pos);
      if (comma == std::string::npos) comma = encTypes.size();
      const std::string piece = encTypes.substr(pos, comma - pos);
      int type = 0;
      if (i2p::util::Mapping::ParseInteger(piece, type) == std::errc() && type >= 0 && type <= 0xFFFF) {
        // The first nonzero type in the list becomes the preferred one, so the order of the option
        // matters here even though the set sorts it away. Type 0 is still added to the set, but
        // can't be preferred, as 0 means that no choice was made.
        if (type && !m_PreferredCryptoType) m_PreferredCryptoType = i2p::data::CryptoKeyType(type);
        types.insert(i2p::data::CryptoKeyType(type));
      } else
        LogPrint(eLogInfo, "Destination: Unexpected crypto type ", piece, ". ", "not a number");
      pos = comma + 1;
    }
  }
  // Reached without params, with an empty option and also when none of the pieces was a valid
  // number. The set merges duplicates: if the identity's own type is one of the two ECIES types,
  // two keys are made instead of three.
  if (types.empty()) {
    types = {GetIdentity()->GetCryptoKeyType(), i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD,
             i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD};
    m_PreferredCryptoType = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD;
  }
  for (auto type : types) {
    auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(type);
    // A public destination keeps its encryption keys in files, so they are the same after a
    // restart. Any other gets new ones with each construction.
    if (IsPublic())
      PersistEncryptionKeys(*key);
    else
      key->GenerateKeys();
    // Comes after the key is loaded or generated, since the decryptor works with that key pair.
    key->CreateDecryptor();
    // The first lease set type can only carry an ElGamal key, so a single key of another type is
    // enough to raise it.
    if (type != i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL && GetLeaseSetType() == i2p::data::NETDB_STORE_TYPE_LEASESET)
      SetLeaseSetType(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2);
    m_EncryptionKeys.emplace(type, key);
  }
  if (IsPublic()) LogPrint(eLogInfo, "Destination: Local address ", GetIdentHash().ToBase32(), " created");
  if (!params) return;
  try {
    params->Get(I2CP_PARAM_STREAMING_INITIAL_ACK_DELAY, m_StreamingAckDelay);
    // The limit is applied only when Get returns true. A configured speed can lower the default
    // maximum but not exceed it.
    if (params->Get(I2CP_PARAM_STREAMING_MAX_OUTBOUND_SPEED, m_StreamingOutboundSpeed) &&
        m_StreamingOutboundSpeed > DEFAULT_MAX_OUTBOUND_SPEED)
      m_StreamingOutboundSpeed = DEFAULT_MAX_OUTBOUND_SPEED;
    if (params->Get(I2CP_PARAM_STREAMING_MAX_INBOUND_SPEED, m_StreamingInboundSpeed) &&
        m_StreamingInboundSpeed > DEFAULT_MAX_INBOUND_SPEED)
      m_StreamingInboundSpeed = DEFAULT_MAX_INBOUND_SPEED;
    params->Get(I2CP_PARAM_STREAMING_MAX_CONCURRENT_STREAMS, m_StreamingMaxConcurrentStreams);
    params->Get(I2CP_PARAM_STREAMING_MAX_CONNS_PER_MINUTE, m_StreamingMaxConnsPerMinute);
    // Here the bound is a lower one: a smaller configured window is raised to MIN_WINDOW_SIZE.
    if (params->Get(I2CP_PARAM_STREAMING_MAX_WINDOW_SIZE, m_StreamingMaxWindowSize) &&
        m_StreamingMaxWindowSize < MIN_WINDOW_SIZE)
      m_StreamingMaxWindowSize = MIN_WINDOW_SIZE;
    params->Get(I2CP_PARAM_STREAMING_ANSWER_PINGS, m_IsStreamingAnswerPings);
    params->Get(I2CP_PARAM_STREAMING_DONT_SIGN, m_IsStreamingDontSign);
    params->Get(I2CP_PARAM_STREAMING_MAX_RESENDS, m_StreamingMaxResends);
    // Client keys matter only for an encrypted lease set with an authorisation type; otherwise
    // m_AuthKeys stays null.
    if (GetLeaseSetType() == i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2 &&
        GetAuthType() != i2p::data::ENCRYPTED_LEASESET_AUTH_TYPE_NONE) {
      // Must exist before ReadAuthKeys, which appends to it through the pointer.
      m_AuthKeys = std::make_shared<std::vector<i2p::data::AuthPublicKey>>();
      const bool ok = GetAuthType() == i2p::data::ENCRYPTED_LEASESET_AUTH_TYPE_PSK
                          ? ReadAuthKeys(I2CP_PARAM_LEASESET_CLIENT_PSK, *params)
                          : ReadAuthKeys(I2CP_PARAM_LEASESET_CLIENT_DH, *params);
      if (m_AuthKeys->empty() || !ok) {
        // Without every key the lease set would be readable by anyone who knows the address:
        // the destination publishes nothing instead.
        LogPrint(eLogCritical, "Destination: No auth keys read for auth type: ", GetAuthType());
        m_AuthKeys = nullptr;
        // This is what stops publication: CreateNewLeaseSet tests IsMisconfigured before it builds
        // anything.
        SetConfigError("no valid client authorisation keys");
      } else
        LogPrint(eLogInfo, "Destination: ", m_AuthKeys->size(), " auth keys read");
    }
  } catch (std::exception& ex) {
    LogPrint(eLogCritical, "Destination: Unable to parse parameters for destination: ", ex.what());
  }
}

ClientDestination::~ClientDestination() = default;

// Collects the keys of all options whose name starts with group and appends them to m_AuthKeys. A
// key of the wrong length makes the result false, but the loop goes on, so that each bad option is
// logged in one run.
bool ClientDestination::ReadAuthKeys(const std::string& group, const i2p::util::Mapping& params) {
  bool allValid = true;
  for (const auto& [name, value] : params) {
    // A prefix test, so numbered options of the same group all match. A name shorter than group
    // compares unequal and is skipped.
    if (name.compare(0, group.size(), group) != 0) continue;
    const auto colon = value.find(':');
    if (colon == std::string::npos) continue;
    // The value is a label, a colon and the key in Base64. The split is at the first colon, and
    // the label isn't used.
    const std::string key = value.substr(colon + 1);
    uint8_t buf[64];
    const size_t n = i2p::data::DecodeBase64(key.data(), key.size(), buf, sizeof(buf));
    if (n != AUTH_KEY_SIZE) {
      // the key may be a shared secret: only the option and the decoded length are told
      LogPrint(eLogCritical, "Destination: Unexpected auth key in ", name, ": decoded length ", n);
      allValid = false;
      // The decoded bytes may be a secret, so the stack buffer is wiped on this path as well as
      // after a key is accepted.
      OPENSSL_cleanse(buf, sizeof(buf));
      continue;
    }
    m_AuthKeys->push_back(i2p::data::AuthPublicKey(buf));
    OPENSSL_cleanse(buf, sizeof(buf));
  }
  return allValid;
}

std::string ClientDestination::GetEncryptionKeyFilePath(i2p::data::CryptoKeyType type) const {
  // The type is part of the name, so each encryption type of one address has its own file, such as
  // the address followed by ".4.dat".
  return i2p::fs::JoinDataDir("destinations", GetIdentHash().ToBase32() + "." + std::to_string(type) + ".dat");
}

// Fills the key from its file when that can be read in full; otherwise generates a new pair and
// tries to save it. The caller gets a usable key either way, and still has to create the
// decryptor.
void ClientDestination::PersistEncryptionKeys(i2p::crypto::LocalEncryptionKey& key) {
  const std::string path = GetEncryptionKeyFilePath(key.keyType);
  {
    std::ifstream f(path, std::ifstream::binary);
    if (f) {
      f.seekg(0, std::ios::end);
      const auto size = f.tellg();
      f.seekg(0, std::ios::beg);
      bool ok;
      // The compact layout of this type is two 32-byte keys, 64 bytes in all, so a size of 512
      // marks the old layout without doubt. ElGamal files are also 512 bytes, with both halves
      // full, which is why the type is tested too.
      if (key.keyType == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD && size == 512) {
        // the old layout: two 256-byte halves, each key at the start of its half
        uint8_t buf[512];
        ok = bool(f.read(reinterpret_cast<char*>(buf), 512));
        if (ok) {
          std::memcpy(key.pub.data(), buf, key.pub.size());
          std::memcpy(key.priv.data(), buf + 256, key.priv.size());
        }
        OPENSSL_cleanse(buf, sizeof(buf));
      } else
        ok = f.read(reinterpret_cast<char*>(key.pub.data()), std::streamsize(key.pub.size())) &&
             f.read(reinterpret_cast<char*>(key.priv.data()), std::streamsize(key.priv.size()));
      // A short file leaves ok false and falls through to new keys, which then replace its
      // content.
      if (ok) {
        i2p::fs::CreatePrivateFile(path);  // an older file is tightened to owner-only
        return;
      }
      LogPrint(eLogWarning, "Destination: Can't read keys from ", path);
    }
  }
  LogPrint(eLogInfo, "Destination: Creating new temporary keys of type ", key.keyType, " for address ",
           GetIdentHash().ToBase32(), ".b32.i2p");
  // A failed read may have filled part of the arrays, so they are cleared before a new pair is
  // generated.
  std::fill(key.pub.begin(), key.pub.end(), 0);
  std::fill(key.priv.begin(), key.priv.end(), 0);
  key.GenerateKeys();
  // Runs before the stream is opened, so the file already has its owner-only permissions when the
  // private key is written.
  i2p::fs::CreatePrivateFile(path);
  std::ofstream f(path, std::ofstream::binary | std::ofstream::out | std::ofstream::trunc);
  if (f) {
    f.write(reinterpret_cast<const char*>(key.pub.data()), std::streamsize(key.pub.size()));
    f.write(reinterpret_cast<const char*>(key.priv.data()), std::streamsize(key.priv.size()));
    // Closing flushes the stream, so an error that shows up only then, such as a full disk, is
    // still seen by the test below. After a failed save the destination runs with the new keys,
    // but they are lost at the next start.
    f.close();
  }
  if (!f) LogPrint(eLogError, "Destination: Can't save keys to ", path);
}

// Decrypts with the key of the preferred type, or with another one if that type isn't held. The
// false result covers both a missing decryptor and a failed decryption.
bool ClientDestination::Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType preferredCrypto) {
  if (m_EncryptionKeys.empty()) {
    LogPrint(eLogError, "Destinations: Decryptor is not set");
    return false;
  }
  auto it = m_EncryptionKeys.find(preferredCrypto);
  // The map is sorted by type, so the fallback is the key with the highest type number. rbegin is
  // valid because an empty map has already returned.
  auto key = it != m_EncryptionKeys.end() ? it->second : m_EncryptionKeys.rbegin()->second;
  if (!key->decryptor) {
    LogPrint(eLogError, "Destinations: Decryptor is not set");
    return false;
  }
  return key->decryptor->Decrypt(encrypted, data);
}

bool ClientDestination::SupportsEncryptionType(i2p::data::CryptoKeyType keyType) const {
  return m_EncryptionKeys.count(keyType) > 0;
}

// Returns null for a type that isn't held. The pointer leads into the stored key, so its bytes
// change when ReplaceKeys generates new ones.
const uint8_t* ClientDestination::GetEncryptionPublicKey(i2p::data::CryptoKeyType keyType) const {
  auto it = m_EncryptionKeys.find(keyType);
  return it != m_EncryptionKeys.end() ? it->second->pub.data() : nullptr;
}

// Only the highest type has to be looked at, as the map is sorted. If even that is below X25519
// AEAD, there is no ratchet key, and 0 says so.
i2p::data::CryptoKeyType ClientDestination::GetRatchetsCryptoType() const {
  if (m_EncryptionKeys.empty()) return 0;
  const auto type = m_EncryptionKeys.rbegin()->first;
  return type >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD ? type : 0;
}

std::vector<i2p::data::CryptoKeyType> ClientDestination::GetEncryptionKeyTypes() const {
  std::vector<i2p::data::CryptoKeyType> v;
  for (const auto& [type, key] : m_EncryptionKeys) v.push_back(type);
  return v;
}

// Builds and signs a lease set for the given tunnels and passes it to SetLeaseSet. On any failure
// it returns before that call, so the lease set in use is not replaced.
void ClientDestination::CreateNewLeaseSet(const std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>>& tunnels) {
  if (IsMisconfigured()) {
    LogPrint(eLogError, "Destination: LeaseSet is not built: ", GetConfigError());
    return;
  }
  std::shared_ptr<i2p::data::LocalLeaseSet> leaseSet;
  if (GetLeaseSetType() == i2p::data::NETDB_STORE_TYPE_LEASESET) {
    // ElGamal has the lowest type number, so if it is held, it is the first entry of the sorted
    // map.
    if (m_EncryptionKeys.empty() || m_EncryptionKeys.begin()->first != i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL) {
      LogPrint(eLogError, "Destinations: Wrong encryption key type for LeaseSet type 1");
      return;
    }
    leaseSet = std::make_shared<i2p::data::LocalLeaseSet>(GetIdentity(), m_EncryptionKeys.begin()->second->pub.data(),
                                                           tunnels);
    // Without this test the subtraction in the next step could wrap around to a huge length.
    if (!leaseSet->GetBuffer() || leaseSet->GetBufferLen() < leaseSet->GetSignatureLen()) return;
    // The signature is the tail of the buffer and is not part of what it signs.
    m_Keys.Sign(leaseSet->GetBuffer(), leaseSet->GetBufferLen() - leaseSet->GetSignatureLen(), leaseSet->GetSignature());
  } else {
    if (m_EncryptionKeys.empty()) {
      LogPrint(eLogError, "Destinations: No encryption keys");
      return;
    }
    i2p::data::LocalEncryptionKeys keys;
    if (m_EncryptionKeys.size() == 1)
      keys.push_back(m_EncryptionKeys.begin()->second);
    else {
      // The preferred key is held back and appended last, while the others keep their ascending
      // order. With types 0, 4 and 6 and 4 preferred, the list becomes 0, 6, 4.
      std::shared_ptr<i2p::crypto::LocalEncryptionKey> preferred;
      for (const auto& [type, key] : m_EncryptionKeys) {
        if (type == m_PreferredCryptoType)
          preferred = key;
        else
          keys.push_back(key);
      }
      if (preferred) keys.push_back(preferred);
    }
    uint64_t published = i2p::util::NowSeconds();
    // Publication times must rise strictly, or two lease sets made in one second couldn't be told
    // apart by age. If the last one was at 1000 and the clock still says 1000, this one gets 1001,
    // and another in the same second 1002. A clock set back is handled the same way.
    if (published <= m_LastLeaseSetUpdate) {
      LogPrint(eLogDebug, "Destination: LeaseSet update at the same second");
      published = m_LastLeaseSetUpdate + 1;
    }
    const bool encrypted = GetLeaseSetType() == i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2;
    // Even for the encrypted type the inner lease set is a standard one: it is built first and
    // then wrapped, with the client keys, by LocalEncryptedLeaseSet2.
    auto ls2 = std::make_shared<i2p::data::LocalLeaseSet2>(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2, m_Keys, keys,
                                                            tunnels, IsPublic(), published, encrypted);
    if (encrypted)
      leaseSet = std::make_shared<i2p::data::LocalEncryptedLeaseSet2>(ls2, m_Keys, GetAuthType(), m_AuthKeys);
    else
      leaseSet = ls2;
    // Stores the time really used, which can be ahead of the clock, so that the next comparison
    // starts from it.
    m_LastLeaseSetUpdate = published;
  }
  if (!leaseSet->GetBuffer() || !leaseSet->GetBufferLen()) {
    LogPrint(eLogError, "Destination: LeaseSet can't be built");
    return;
  }
  SetLeaseSet(leaseSet);
}

// Does nothing when already started. The destination has to be owned by a shared_ptr by now,
// because the streaming destination made here takes shared_from_this.
void ClientDestination::Start() {
  if (m_IsStarted) return;
  m_IsStarted = true;
  LeaseSetDestination::Start();
  m_StreamingDestination = std::make_shared<i2p::stream::StreamingDestination>(
      std::static_pointer_cast<ClientDestination>(shared_from_this()));
  m_StreamingDestination->Start();
  // Destinations for single ports may have been created before the start and are started along
  // with the main one.
  for (auto& [port, dest] : m_StreamingDestinationsByPorts) dest->Start();
}

// Runs StopDestination on the service's thread, where the handlers use the same members, and waits
// for it up to DESTINATION_STOP_TIMEOUT.
void ClientDestination::Stop() {
  auto& service = GetService();
  // In these two cases the work is done in place: a stopped service would not run a posted
  // handler, and on the service's own thread the wait would block the very loop that has to run
  // it.
  if (service.stopped() || service.get_executor().running_in_this_thread()) {
    StopDestination();
    return;
  }
  // Shared with the handler, so that after a timeout a late handler still finds a live promise to
  // set.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(service, [s = std::static_pointer_cast<ClientDestination>(shared_from_this()), done]() {
    s->StopDestination();
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds(DESTINATION_STOP_TIMEOUT)) == std::future_status::timeout)
    LogPrint(eLogError, "Destination: Service didn't stop the destination in ", DESTINATION_STOP_TIMEOUT, " seconds");
}

// The flag makes a second call harmless, and it is cleared first, so a Stop that comes back in
// while this one runs returns at once.
void ClientDestination::StopDestination() {
  if (!m_IsStarted) return;
  m_IsStarted = false;
  LogPrint(eLogDebug, "Destination: Stopping destination ", GetIdentHash().ToBase32(), ".b32.i2p");
  // The streaming destinations hold their owner: they are let go here.
  if (m_StreamingDestination) {
    LogPrint(eLogDebug, "Destination: -> Stopping Streaming Destination");
    m_StreamingDestination->Stop();
    m_StreamingDestination = nullptr;
  }
  for (auto& [port, dest] : m_StreamingDestinationsByPorts) dest->Stop();
  m_StreamingDestinationsByPorts.clear();
  // The cached pointer is an owner too: left set, it would keep a stopped streaming destination
  // alive and go on feeding it messages.
  m_LastStreamingDestination = nullptr;
  if (m_DatagramDestination) {
    LogPrint(eLogDebug, "Destination: -> Stopping Datagram Destination");
    m_DatagramDestination = nullptr;
  }
  LeaseSetDestination::Stop();
  LogPrint(eLogDebug, "Destination: -> Stopping done");
}

// Takes on a new identity: what belonged to the old one is cleaned up and its tunnels are detached
// before m_Keys changes, and each encryption type gets a fresh key pair.
void ClientDestination::ReplaceKeys(const i2p::data::PrivateKeys& keys) {
  CleanUp();
  if (auto pool = GetTunnelPool()) pool->DetachTunnels();
  m_Keys = keys;
  for (auto& [type, key] : m_EncryptionKeys) {
    key->GenerateKeys();
    // The old decryptor was made for the previous pair, so it is created again each time the key
    // changes.
    key->CreateDecryptor();
  }
}

// Swaps in a newer transient signing key for the same address. The checks and the change are
// posted, so they run on the service, where the keys are also used for signing lease sets.
void ClientDestination::RefreshOfflineSignature(const i2p::data::PrivateKeys& keys) {
  if (!keys.IsOfflineSignature()) return;
  // A copy held by the handler, because the caller's object may be gone when it runs.
  auto newKeys = std::make_shared<i2p::data::PrivateKeys>(keys);
  boost::asio::post(GetService(), [s = std::static_pointer_cast<ClientDestination>(shared_from_this()), newKeys]() {
    // Tested here and not before posting, since the destination's keys may change in between. The
    // new keys must be for the same address, or the lease set would be signed for another
    // identity.
    if (!s->m_Keys.IsOfflineSignature() || newKeys->GetPublic()->GetIdentHash() != s->GetIdentHash()) return;
    const auto& cur = s->m_Keys.GetOfflineSignature();
    const auto& next = newKeys->GetOfflineSignature();
    // Identical data needs no work, and the 4-byte minimum covers the expiry read below.
    if (cur == next || next.size() < 4 || cur.size() < 4) return;
    const uint32_t expires = i2p::util::BufBE32(next.data());
    // Both blocks start with the expiry as a big-endian number. If the current one expires at
    // 2000, a new one at 1500 is ignored, while one at 2000 with other content is taken.
    if (expires < i2p::util::BufBE32(cur.data())) return;
    LogPrint(eLogInfo, "Destination: Refreshing offline signature for ", s->GetIdentHash().ToBase32(),
             ", transient expires ", expires);
    s->m_Keys.CopySigningKeysFrom(*newKeys);
    // The published lease set still carries the old transient key, so it is built again with the
    // new one.
    s->RebuildLeaseSet();
  });
}

void ClientDestination::CleanupDestination() {
  if (m_DatagramDestination) m_DatagramDestination->CleanUp();
}

std::shared_ptr<i2p::datagram::DatagramDestination> ClientDestination::CreateDatagramDestination(bool gzip,
                                                                                               int version) {
  // Only the first call creates the destination. Later calls return the same one, and their gzip
  // and version have no effect.
  if (!m_DatagramDestination) {
    // The datagram default applies only if no number of tags was set before.
    if (!GetNumRatchetInboundTags()) SetNumRatchetInboundTags(DATAGRAM_RATCHET_INBOUND_TAGS);
    m_DatagramDestination = std::make_shared<i2p::datagram::DatagramDestination>(
        std::static_pointer_cast<ClientDestination>(shared_from_this()), gzip, version);
  }
  return m_DatagramDestination;
}

// Checks the length, reads ports and protocol from the gzip header and hands the still compressed
// member to the datagram or streaming side.
void ClientDestination::HandleDataMessage(const uint8_t* buf, size_t len,
                                          i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATA_MESSAGE_MIN_SIZE) {
    LogPrint(eLogWarning, "Destination: Data message is too short ", len);
    return;
  }
  const uint32_t length = i2p::util::BufBE32(buf);
  // len is at least 14 here, so the subtraction can't wrap. With len = 20 the largest accepted
  // length is 16; a smaller one is fine, and the bytes after it are ignored.
  if (length > len - 4) {
    LogPrint(eLogError, "Destination: Data message length ", length, " exceeds buffer length ", len);
    return;
  }
  buf += 4;
  // Within the buffer whatever length says, because the minimum size guarantees ten bytes after
  // the length field.
  const uint8_t protocol = buf[GZIP_PROTOCOL_OFFSET];
  const uint16_t fromPort = i2p::util::BufBE16(buf + GZIP_SOURCE_PORT_OFFSET);
  const uint16_t toPort = i2p::util::BufBE16(buf + GZIP_DESTINATION_PORT_OFFSET);
  switch (protocol) {
    case i2p::datagram::PROTOCOL_TYPE_DATAGRAM:
    case i2p::datagram::PROTOCOL_TYPE_RAW:
    case i2p::datagram::PROTOCOL_TYPE_DATAGRAM2:
    case i2p::datagram::PROTOCOL_TYPE_DATAGRAM3:
      if (m_DatagramDestination)
        m_DatagramDestination->HandleDataMessagePayload(fromPort, toPort, buf, length, protocol, from);
      else
        LogPrint(eLogError, "Destination: Missing datagram destination");
      break;
    case i2p::stream::PROTOCOL_TYPE_STREAMING:
      // Messages tend to arrive in runs for one port, so the last lookup is kept. The null test
      // forces a new lookup after the cache was reset, even for the same port.
      if (toPort != m_LastPort || !m_LastStreamingDestination) {
        m_LastStreamingDestination = GetStreamingDestination(toPort);
        // A port without a destination of its own falls back to the main one, and that result is
        // cached as well. This is why creating or removing a port destination has to reset the
        // cache.
        if (!m_LastStreamingDestination) m_LastStreamingDestination = m_StreamingDestination;
        m_LastPort = toPort;
      }
      if (m_LastStreamingDestination)
        m_LastStreamingDestination->HandleDataMessagePayload(buf, length, from);
      else
        LogPrint(eLogError, "Destination: Missing streaming destination");
      break;
    default:
      LogPrint(eLogError, "Destination: Data: Unexpected protocol ", int(protocol));
  }
}

// ---------------------------------------------------------------------------------------
// Streams

void ClientDestination::CreateStream(StreamRequestComplete streamRequestComplete, const i2p::data::IdentHash& dest,
                                     uint16_t port) {
  if (!streamRequestComplete) {
    LogPrint(eLogError, "Destination: Request callback is not specified in CreateStream");
    return;
  }
  auto self = std::static_pointer_cast<ClientDestination>(shared_from_this());
  if (auto leaseSet = FindLeaseSet(dest)) {
    // a lease set this destination cannot encrypt to gives no stream
    auto stream = leaseSet->IsNoUsableKey() ? nullptr : CreateStream(leaseSet, port);
    // Posted even though the answer is already known, so the callback runs on the service and not
    // inside the caller's own call, where it might meet locks the caller holds.
    boost::asio::post(GetService(), [streamRequestComplete, stream]() { streamRequestComplete(stream); });
    return;
  }
  // The lambda holds self, so the destination lives until the request is answered. The callback
  // gets null if no lease set came or none of its keys can be used.
  RequestDestination(dest, [self, streamRequestComplete, port](std::shared_ptr<i2p::data::LeaseSet> ls) {
    streamRequestComplete(ls && !ls->IsNoUsableKey() ? self->CreateStream(ls, port) : nullptr);
  });
}

// Unlike the version for a hash, this one doesn't look for a known lease set first: each call goes
// through the request.
void ClientDestination::CreateStream(StreamRequestComplete streamRequestComplete,
                                     std::shared_ptr<const i2p::data::BlindedPublicKey> dest, uint16_t port) {
  if (!streamRequestComplete) {
    LogPrint(eLogError, "Destination: Request callback is not specified in CreateStream");
    return;
  }
  auto self = std::static_pointer_cast<ClientDestination>(shared_from_this());
  RequestDestinationWithEncryptedLeaseSet(
      dest, [self, streamRequestComplete, port](std::shared_ptr<i2p::data::LeaseSet> ls) {
        streamRequestComplete(ls && !ls->IsNoUsableKey() ? self->CreateStream(ls, port) : nullptr);
      });
}

std::shared_ptr<i2p::stream::Stream> ClientDestination::CreateStream(std::shared_ptr<const i2p::data::LeaseSet> remote,
                                                                     uint16_t port) {
  // A local copy keeps the streaming destination alive during the call. It is null while the
  // destination isn't started, and then the result is null too.
  auto streaming = m_StreamingDestination;
  return streaming ? streaming->CreateNewOutgoingStream(remote, port) : nullptr;
}

namespace {

// Turns the callback form of CreateStream into a blocking call. It must not be used on the
// service's own thread: for a known lease set the callback is posted to that service, and a thread
// waiting here couldn't run it. There is no timeout, so it returns only when the callback has been
// called.
template <typename Dest>
std::shared_ptr<i2p::stream::Stream> CreateStreamAndWait(ClientDestination& d, const Dest& dest, uint16_t port) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<i2p::stream::Stream> stream;
  };
  // Shared by the waiting call and the callback, so the mutex still exists while the callback
  // finishes, even if the waiter has already returned.
  auto state = std::make_shared<State>();
  d.CreateStream(
      [state](std::shared_ptr<i2p::stream::Stream> s) {
        std::lock_guard<std::mutex> l(state->mutex);
        state->stream = s;
        state->done = true;
        state->cv.notify_all();
      },
      dest, port);
  std::unique_lock<std::mutex> l(state->mutex);
  // The flag is tested before the first wait, so a callback that came earlier isn't missed, and
  // again after each wake-up. A null stream is a valid answer, which is why done is kept
  // separately.
  state->cv.wait(l, [&] { return state->done; });
  return state->stream;
}

}  // namespace

std::shared_ptr<i2p::stream::Stream> ClientDestination::CreateStreamSync(const i2p::data::IdentHash& dest,
                                                                         uint16_t port) {
  return CreateStreamAndWait(*this, dest, port);
}

std::shared_ptr<i2p::stream::Stream> ClientDestination::CreateStreamSync(
    std::shared_ptr<const i2p::data::BlindedPublicKey> dest, uint16_t port) {
  return CreateStreamAndWait(*this, dest, port);
}

void ClientDestination::SendPing(const i2p::data::IdentHash& to) {
  auto streaming = m_StreamingDestination;
  if (!streaming) return;
  if (auto leaseSet = FindLeaseSet(to)) {
    streaming->SendPing(leaseSet);
    return;
  }
  // The lambda holds the streaming destination found above, so the ping goes through that one. If
  // no lease set is found, the ping is dropped without a word to the caller.
  RequestDestination(to, [streaming](std::shared_ptr<i2p::data::LeaseSet> ls) {
    if (ls) streaming->SendPing(ls);
  });
}

void ClientDestination::SendPing(std::shared_ptr<const i2p::data::BlindedPublicKey> to) {
  auto streaming = m_StreamingDestination;
  if (!streaming) return;
  RequestDestinationWithEncryptedLeaseSet(to, [streaming](std::shared_ptr<i2p::data::LeaseSet> ls) {
    if (ls) streaming->SendPing(ls);
  });
}

// Without a main streaming destination the acceptor is dropped and not remembered, so this is to
// be called after Start.
void ClientDestination::AcceptStreams(const StreamAcceptor& acceptor) {
  if (m_StreamingDestination) m_StreamingDestination->SetAcceptor(acceptor);
}

void ClientDestination::StopAcceptingStreams() {
  if (m_StreamingDestination) m_StreamingDestination->ResetAcceptor();
}

bool ClientDestination::IsAcceptingStreams() const {
  return m_StreamingDestination && m_StreamingDestination->IsAcceptorSet();
}

void ClientDestination::AcceptOnce(const StreamAcceptor& acceptor) {
  if (m_StreamingDestination) m_StreamingDestination->AcceptOnce(acceptor);
}

std::shared_ptr<i2p::stream::StreamingDestination> ClientDestination::GetStreamingDestination(uint16_t port) const {
  // Port 0 stands for the main destination. An unknown port gives null and not the main one, and
  // the fallback is left to HandleDataMessage.
  if (!port) return m_StreamingDestination;
  auto it = m_StreamingDestinationsByPorts.find(port);
  return it != m_StreamingDestinationsByPorts.end() ? it->second : nullptr;
}

// Creates a destination for one port, or the main one for port 0, and returns it without starting
// it. Port destinations made before Start are started there; for later ones the caller does it.
std::shared_ptr<i2p::stream::StreamingDestination> ClientDestination::CreateStreamingDestination(uint16_t port,
                                                                                               bool gzip) {
  auto dest = std::make_shared<i2p::stream::StreamingDestination>(
      std::static_pointer_cast<ClientDestination>(shared_from_this()), port, gzip);
  if (port)
    m_StreamingDestinationsByPorts[port] = dest;
  else
    m_StreamingDestination = dest;
  // The cache may hold the fallback for this very port, so without the reset messages would keep
  // going to the main destination.
  m_LastStreamingDestination = nullptr;
  return dest;
}

// Takes a port destination out of the map and returns it without stopping it, which is up to the
// caller. Port 0 is refused: the main destination goes only with StopDestination.
std::shared_ptr<i2p::stream::StreamingDestination> ClientDestination::RemoveStreamingDestination(uint16_t port) {
  if (!port) return nullptr;
  auto it = m_StreamingDestinationsByPorts.find(port);
  if (it == m_StreamingDestinationsByPorts.end()) return nullptr;
  auto dest = it->second;
  m_StreamingDestinationsByPorts.erase(it);
  m_LastStreamingDestination = nullptr;
  return dest;
}

// Main destination first, then the ports in the order of their map. The list holds shared
// pointers, so the streams stay valid for the caller even if they are closed meanwhile.
std::vector<std::shared_ptr<i2p::stream::Stream>> ClientDestination::GetAllStreams() const {
  std::vector<std::shared_ptr<i2p::stream::Stream>> streams;
  if (m_StreamingDestination) streams = m_StreamingDestination->GetAllStreams();
  for (const auto& [port, dest] : m_StreamingDestinationsByPorts) {
    auto s = dest->GetAllStreams();
    streams.insert(streams.end(), s.begin(), s.end());
  }
  return streams;
}

// Tries the main destination, then the ports one by one, and ends at the first that knows the ID.
// False means that none of them had it.
bool ClientDestination::DeleteStream(uint32_t recvStreamID) {
  if (m_StreamingDestination && m_StreamingDestination->DeleteStream(recvStreamID)) return true;
  for (const auto& [port, dest] : m_StreamingDestinationsByPorts)
    if (dest->DeleteStream(recvStreamID)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// The runnable kind

RunnableClientDestination::RunnableClientDestination(const i2p::data::PrivateKeys& keys, bool isPublic,
                                                     const i2p::util::Mapping* params)
    : RunnableService("Destination"), ClientDestination(GetIOService(), keys, isPublic, params) {
  if (params) {
    std::string nickname(params->Get(I2CP_PARAM_INBOUND_NICKNAME));
    // The inbound nickname wins; the outbound one is used only if that is empty, and with neither
    // the name stays "Destination".
    if (nickname.empty()) nickname = std::string(params->Get(I2CP_PARAM_OUTBOUND_NICKNAME));
    if (!nickname.empty()) SetName(nickname);
  }
}

RunnableClientDestination::~RunnableClientDestination() {
  // Its handlers hold the destination while it runs: what is left here is the thread.
  if (RunnableService::IsRunning()) StopThread();
}

// Sets everything up before the thread exists, so the handlers queued by ClientDestination::Start
// can't run until it has finished.
void RunnableClientDestination::Start() {
  if (RunnableService::IsRunning()) return;
  ClientDestination::Start();
  StartThread();
}

// Stops the destination while the loop still runs, lets the queued handlers finish, ends the
// thread and then empties the loop. It is meant for another thread than the loop's, since the
// marker below can't run while its own thread waits for it.
void RunnableClientDestination::Stop() {
  if (!RunnableService::IsRunning()) return;
  ClientDestination::Stop();
  // The stop cancelled the timers: their completions, queued now, hold the destination. They
  // run before the loop ends, or the loop (a member) would keep the destination alive.
  auto drained = std::make_shared<std::promise<void>>();
  auto future = drained->get_future();
  // A marker: the loop has one thread and takes posted handlers in order, so when this one runs,
  // those queued before it have run too.
  boost::asio::post(GetIOService(), [drained] { drained->set_value(); });
  if (future.wait_for(std::chrono::seconds(DESTINATION_STOP_TIMEOUT)) == std::future_status::timeout)
    LogPrint(eLogError, "Destination: Service didn't finish its handlers in ", DESTINATION_STOP_TIMEOUT, " seconds");
  StopThread();
  // What those completions posted in turn (a stream closed by its reader, a send of a stopped
  // stream) came after the marker: it runs here, on the stopped destination, with no thread
  // left on the loop. Left queued, it would hold the destination through the loop it owns.
  auto& loop = GetIOService();
  // A stopped io_context runs nothing until it is restarted; without this call poll would return
  // at once and leave the handlers queued.
  loop.restart();
  // Runs what is ready and returns without waiting for anything else, so a timer still pending
  // can't hold up the stop.
  loop.poll();
}

}  // namespace client
}  // namespace i2p

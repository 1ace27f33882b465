/*
 * Holds the router's own identity, signed record and settings, and keeps that record known to the
 * network. Initialise loads or creates the keys and the record; many setters later change the
 * record under m_RouterInfoMutex, release the lock and call UpdateRouterInfo, which signs, copies
 * and saves it. StartService runs timers on one service thread that publish the record to
 * floodfills, try the next one until a reply token comes back, refresh the congestion level and
 * clean up. Garlic and delivery status messages are posted to that same thread, while tunnel build
 * records are decrypted in the caller's thread.
 */
#include "router/RouterContext.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/BigEndian.h"
#include "util/Config.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "util/FS.h"
#include "data/Family.h"
#include "i2np/I2NPDispatch.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "util/NetIface.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {

RouterContext context;

namespace {

using i2p::data::RouterInfo;
using Address = RouterInfo::Address;

template <typename T>
T Option(const char* name) {
  return i2p::config::GetOption<T>(name);
}

// Writes a key file owner-only, whole or not at all; logs and returns false on failure.
bool WritePrivateFile(const std::string& path, const void* data, size_t len) {
  std::string error;
  if (i2p::fs::WriteFileAtomic(path, data, len, i2p::fs::kPrivateFileMode, &error)) return true;
  LogPrint(eLogError, "Router: ", error);
  return false;
}

// The X25519 agreement of the router's static key for build records, which several threads
// may decrypt at once: the key is loaded once and never changed, and every call derives in a
// context of its own.
class ConcurrentX25519Decryptor : public i2p::crypto::CryptoKeyDecryptor {
 public:
  // The constructor can't report a key that does not load: m_Key is then null and Decrypt answers
  // false.
  explicit ConcurrentX25519Decryptor(const uint8_t* priv)
      : m_Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32)) {}
  ~ConcurrentX25519Decryptor() override { EVP_PKEY_free(m_Key); }
  ConcurrentX25519Decryptor(const ConcurrentX25519Decryptor&) = delete;
  ConcurrentX25519Decryptor& operator=(const ConcurrentX25519Decryptor&) = delete;

  bool Decrypt(const uint8_t* epub, uint8_t* sharedSecret) override {
    if (!m_Key || !epub || (epub[31] & 0x80)) return false;  // bit 255 set: not a u-coordinate
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_Key, nullptr);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, epub, 32);
    // On input the size of the buffer, on output the number of bytes written, so it is set before
    // the call and tested after it.
    size_t len = 32;
    // the library refuses the all-zero secret of a low-order point
    const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                    EVP_PKEY_derive(ctx, sharedSecret, &len) == 1 && len == 32;
    // Both free functions accept null, so success and each failure above can share this one exit.
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(ctx);
    return ok;
  }
  size_t GetPublicKeyLen() const override { return 32; }

 private:
  EVP_PKEY* m_Key;
};

// The distinct SSU2 addresses of the record (one address may fill both SSU2 slots).
std::vector<std::shared_ptr<Address>> SSU2Addresses(const RouterInfo::Addresses& addresses) {
  std::vector<std::shared_ptr<Address>> result;
  for (size_t i : {size_t(RouterInfo::eSSU2V4Idx), size_t(RouterInfo::eSSU2V6Idx)}) {
    const auto& a = addresses[i];
    // The list holds at most one entry when the second slot is looked at, so comparing with the
    // front is enough to find an address that fills both.
    if (a && a->IsSSU2() && (result.empty() || result.front() != a)) result.push_back(a);
  }
  return result;
}

// An address that serves both families matches either flag; with both flags false nothing matches.
bool Matches(const Address& a, bool v4, bool v6) { return (v4 && a.IsV4()) || (v6 && a.IsV6()); }

// make_address throws on text that is not an address, so a malformed host option reaches the
// caller as an exception and not as an unspecified address.
boost::asio::ip::address ParseHost(const std::string& text) { return boost::asio::ip::make_address(text); }

}  // namespace

const char* GetRouterStatusName(RouterStatus status) {
  switch (status) {
    case eRouterStatusOK: return "OK";
    case eRouterStatusFirewalled: return "Firewalled";
    case eRouterStatusUnknown: return "Unknown";
    case eRouterStatusProxy: return "Proxy";
    case eRouterStatusMesh: return "Mesh";
    case eRouterStatusStan: return "Stan";
  }
  // Reached by a value outside the enumeration, which the switch does not catch.
  return "Unknown";
}

// The context whose record the I2NP builders use as the local one (the last initialised).
static std::atomic<RouterContext*> g_LocalRouterInfoContext{nullptr};

RouterContext::RouterContext() : m_Rng(uint32_t(i2p::util::ClockSeed())) {}

RouterContext::~RouterContext() {
  // First, because the handlers on the service thread use this object's members.
  StopService();
  // The exchange succeeds only while this context is still the one registered. If B was
  // initialised after A, destroying A leaves the source of B in place.
  RouterContext* self = this;
  if (g_LocalRouterInfoContext.compare_exchange_strong(self, nullptr)) i2p::SetLocalRouterInfoSource(nullptr);
}

uint32_t RouterContext::RandomDraw() {
  // Each draw changes the generator's state, so threads take turns here.
  std::lock_guard<std::mutex> l(m_RngMutex);
  return uint32_t(m_Rng());
}

// ---------------------------------------------------------------------------------------
// Start-up

bool RouterContext::Initialise() {
  m_InitError.clear();
  // RandomPort draws from std::rand, so the seeding comes before Load, which may already need a
  // port.
  std::srand(RandomDraw() % 1000);
  m_StartupTime = i2p::util::MonotonicSeconds();
  switch (Load()) {
    case LoadResult::eLoaded: break;
    case LoadResult::eCreateNew:
      if (!CreateNewRouter()) return false;
      break;
    case LoadResult::eFailed: return false;
  }
  // A recorded reason stops the start-up even where Load or CreateNewRouter reported success.
  if (!m_InitError.empty()) return false;
  // The decryptors, the Noise state and the session are made from m_Keys, so they come after Load
  // and CreateNewRouter, which may replace the keys.
  m_Decryptor = m_Keys.CreateDecryptor(nullptr);
  if (m_Keys.GetPublic() && m_Keys.GetPublic()->GetCryptoKeyType() >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
    m_TunnelDecryptor = std::make_shared<ConcurrentX25519Decryptor>(m_Keys.GetPrivateKey());
  else
    m_TunnelDecryptor.reset();
  // Signs and saves the record with the final keys before it is offered to the message builders
  // below.
  UpdateRouterInfo();
  i2p::crypto::InitNoiseNState(m_InitialNoiseState, GetIdentity()->GetEncryptionPublicKey());
  m_ECIESSession = std::make_shared<i2p::garlic::RouterIncomingRatchetSession>(this, m_InitialNoiseState);
  // Search replies name us as their sender and exploration stores our record: both take it here.
  g_LocalRouterInfoContext = this;
  i2p::SetLocalRouterInfoSource(
      [this] { return std::shared_ptr<const i2p::data::RouterInfo>(GetSharedRouterInfo()); });
  return true;
}

// Keeps the first reason only, so that a follow-on error does not hide the one that caused it. The
// result is always false, which lets a caller log, record and leave in one statement.
bool RouterContext::Fail(const std::string& reason) {
  LogPrint(eLogCritical, "Router: ", reason);
  if (m_InitError.empty()) m_InitError = reason;
  return false;
}

// Fills keys from the buffer and returns an empty string if they can be used, otherwise the reason
// as text for the log. The checks go from form to content: parsing and exact length, no offline
// signature, a known signing type, then a trial signature and a derived public key. After a
// failure keys may hold part of the data, which is why Load resets m_Keys.
std::string RouterContext::CheckRouterKeys(const uint8_t* buf, size_t len, i2p::data::PrivateKeys& keys) {
  // The length alone picks the format: a file of exactly this size is taken as the fixed Keys
  // layout, and other sizes go through FromBuffer.
  if (len == sizeof(i2p::data::Keys)) {
    i2p::data::Keys standard;
    std::memcpy(&standard, buf, sizeof(standard));
    keys.SetFromStandardKeys(standard);
  } else {
    const size_t used = keys.FromBuffer(buf, len);
    if (!used || !keys.GetPublic()) return "the keys do not parse";
    // Bytes left over count as damage. If 691 of 700 bytes parse, the reason is "9 bytes follow
    // the keys".
    if (used != len) return std::to_string(len - used) + " bytes follow the keys";
  }
  const auto identity = keys.GetPublic();
  if (keys.IsOfflineSignature()) return "it holds offline signing keys";
  // The type is tested before HasVerifier, so that an unknown type and a key that does not fit its
  // certificate give different reasons.
  if (!i2p::data::IdentityEx::CreateVerifier(identity->GetSigningKeyType()))
    return "unknown signing key type " + std::to_string(identity->GetSigningKeyType());
  if (!identity->HasVerifier())
    return "the signing key of type " + std::to_string(identity->GetSigningKeyType()) +
           " does not fit the certificate";
  // the signing private key must make signatures the identity's public key verifies
  static const uint8_t probe[] = "router.keys self-check";
  std::vector<uint8_t> signature(keys.GetSignatureLen());
  keys.Sign(probe, sizeof(probe), signature.data());
  if (!identity->Verify(probe, sizeof(probe), signature.data()))
    return "the signing private key does not match the identity";
  // the X25519 encryption private key must make the identity's encryption public key
  if (identity->GetCryptoKeyType() == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD &&
      !StaticKeysMatch(identity->GetEncryptionPublicKey(), keys.GetPrivateKey()))
    return "the encryption private key does not match the identity";
  return std::string();
}

// Derives the public key from the private one and compares it with the stored one, so a file with
// halves of two different pairs is noticed. Both pointers must reach 32 bytes. It serves the
// router's encryption key as well as the NTCP2 and SSU2 static keys.
bool RouterContext::StaticKeysMatch(const uint8_t* publicKey, const uint8_t* privateKey) {
  i2p::crypto::X25519Keys derived(privateKey, nullptr);
  return CRYPTO_memcmp(derived.GetPublicKey(), publicKey, 32) == 0;
}

// False has two meanings, told apart by m_InitError. If that is still empty the file is missing,
// and a new one may be made; if it is set the file could not be read, and the start-up must stop,
// or a fresh identity would replace a good one. This needs m_InitError to be empty beforehand,
// which Initialise sees to.
bool RouterContext::ReadKeyFile(const char* name, std::vector<uint8_t>& data) {
  std::string error;
  switch (i2p::fs::ReadWholeFile(i2p::fs::JoinDataDir(name), data, &error)) {
    case i2p::fs::ReadResult::eOk: return true;
    case i2p::fs::ReadResult::eMissing: return false;
    case i2p::fs::ReadResult::eError: break;
  }
  return Fail("Can't read " + error);
}

// Moves a bad file aside, so that its replacement does not destroy it. True lets the caller create
// a new file. False means the move failed and the start-up has to stop, because writing now would
// overwrite the one copy.
bool RouterContext::KeepDamagedFile(const char* name, const std::string& reason) {
  const std::string path = i2p::fs::JoinDataDir(name);
  std::string error;
  const std::string aside = i2p::fs::MoveAside(path, &error);
  if (aside.empty()) return Fail(std::string(name) + " is damaged (" + reason + ") and can't be kept: " + error);
  LogPrint(eLogError, "Router: ", name, " is damaged (", reason, "): kept as ", aside, "; a new one replaces ", path);
  return true;
}

// Works in a fixed order: router keys, static transport keys, the saved record, then changes that
// the options ask for. Missing or damaged router keys return eCreateNew before the static keys are
// read, so on a first start-up CreateNewRouter finds none loaded and makes new ones for the
// enabled transports along with the new identity.
RouterContext::LoadResult RouterContext::Load() {
  std::vector<uint8_t> data;
  if (!ReadKeyFile(ROUTER_KEYS, data)) return m_InitError.empty() ? LoadResult::eCreateNew : LoadResult::eFailed;
  {
    const std::string damage = CheckRouterKeys(data.data(), data.size(), m_Keys);
    // The raw buffer holds private keys, so it is wiped as soon as they are parsed and before the
    // damage branch can return.
    OPENSSL_cleanse(data.data(), data.size());
    if (!damage.empty()) {
      // Drops whatever was parsed from the damaged file before CreateNewRouter makes new keys.
      m_Keys = i2p::data::PrivateKeys();
      return KeepDamagedFile(ROUTER_KEYS, damage) ? LoadResult::eCreateNew : LoadResult::eFailed;
    }
  }
  std::shared_ptr<const i2p::data::IdentityEx> oldIdentity;
  const auto identity = m_Keys.GetPublic();
  if (identity->GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1 ||
      identity->GetCryptoKeyType() == i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL) {
    LogPrint(eLogInfo, "Router: router keys are obsolete. Creating new");
    // The saved record was signed under the old identity and has to be parsed against it. The old
    // identity is therefore kept until the record is read, and the record is moved to the new
    // identity afterwards.
    oldIdentity = identity;
    m_Keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    if (!SaveKeys()) return LoadResult::eFailed;
  }
  // The static key records: of their size, and each private key making its public key.
  auto loadStatic = [this, &data](const char* name, size_t size, auto& record) -> bool {
    // A missing file is no failure: the record pointer stays null, and the keys are created
    // further down if their transport is enabled.
    if (!ReadKeyFile(name, data)) return m_InitError.empty();
    std::string damage;
    // The size comes first because StaticKeysMatch reads 64 bytes, the public key at offset 0 and
    // the private key at offset 32.
    if (data.size() != size)
      damage = std::to_string(data.size()) + " bytes instead of " + std::to_string(size);
    else if (!StaticKeysMatch(data.data(), data.data() + 32))
      damage = "the static private key does not match the public key";
    if (damage.empty()) {
      // One lambda serves both record types, so the type to create is taken from the pointer
      // passed in. The file is a raw image of the struct: a change to its fields or their order
      // makes saved key files unreadable.
      record = std::make_unique<std::remove_reference_t<decltype(*record)>>();
      std::memcpy(record.get(), data.data(), size);
    }
    OPENSSL_cleanse(data.data(), data.size());
    // A damaged file that could be moved aside ends like a missing one, as success with a null
    // record.
    return damage.empty() || KeepDamagedFile(name, damage);
  };
  if (!loadStatic(NTCP2_KEYS, sizeof(NTCP2KeysRecord), m_NTCP2Keys) ||
      !loadStatic(SSU2_KEYS, sizeof(SSU2KeysRecord), m_SSU2Keys))
    return LoadResult::eFailed;
  bool loaded = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    m_RouterInfo.SetRouterIdentity(oldIdentity ? oldIdentity : m_Keys.GetPublic());
    i2p::data::LocalRouterInfo routerInfo(i2p::fs::JoinDataDir(ROUTER_INFO));
    // A record that does not parse, or whose signature is not ours, is not used: the
    // fresh one is built from the options instead.
    if (!routerInfo.IsUnreachable() && routerInfo.GetBufferLen() &&
        m_RouterInfo.UpdateFromBuffer(routerInfo.GetBuffer(), routerInfo.GetBufferLen()) &&
        !m_RouterInfo.IsUnreachable()) {
      if (oldIdentity) m_RouterInfo.SetRouterIdentity(m_Keys.GetPublic());
      // The role comes from the caps of the saved record, so a floodfill is one again after a
      // restart until SetFloodfill says otherwise.
      m_IsFloodfill = m_RouterInfo.GetCaps() & RouterInfo::eFloodfill;
      m_RouterInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_VERSION, ROUTER_VERSION);
      m_RouterInfo.DeleteProperty("coreVersion");
      loaded = true;
    }
  }
  // Stands outside the locked block because NewRouterInfo takes m_RouterInfoMutex itself and would
  // otherwise wait for its own thread.
  if (!loaded) {
    LogPrint(eLogError, ROUTER_INFO, " is malformed. Creating new");
    NewRouterInfo();
    if (!m_InitError.empty()) return LoadResult::eFailed;
  }
  if (IsUnreachable()) SetReachable(true, true);  // the unreachable state of the last run is not kept
  bool updated = false;
  // Yggdrasil addresses are NTCP2 addresses, so the mesh option needs the NTCP2 keys even where
  // NTCP2 is switched off.
  if (Option<bool>("ntcp2.enabled") || Option<bool>("meshnets.yggdrasil")) {
    if (!m_NTCP2Keys && !NewNTCP2Keys()) {
      Fail(std::string("Can't save ") + NTCP2_KEYS);
      return LoadResult::eFailed;
    }
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    // The addresses of the saved record may carry an older static key, for example after a damaged
    // key file was replaced. Peers would then run the handshake against a key we no longer hold,
    // so the current ones are copied in.
    UpdateNTCP2Keys();
    updated = true;
  }
  if (Option<bool>("ssu2.enabled")) {
    if (!m_SSU2Keys && !NewSSU2Keys()) {
      Fail(std::string("Can't save ") + SSU2_KEYS);
      return LoadResult::eFailed;
    }
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    UpdateSSU2Keys();
    updated = true;
  }
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    // The congestion of the last run says nothing about this one, so the record starts at the low
    // level.
    if (m_RouterInfo.SetCongestion(RouterInfo::eLowCongestion)) updated = true;
  }
  if (updated) UpdateRouterInfo();
  return LoadResult::eLoaded;
}

// Saves the identity before it builds the record, so a failed write ends the start-up before a
// record is signed by keys that would be lost.
bool RouterContext::CreateNewRouter() {
  m_Keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                    i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  if (!SaveKeys()) return false;
  NewRouterInfo();
  // NewRouterInfo returns nothing and leaves its failures in m_InitError.
  return m_InitError.empty();
}

bool RouterContext::SaveKeys() {
  std::vector<uint8_t> buf(m_Keys.GetFullLen());
  // ToBuffer gives the length really used, and just that much is written, because CheckRouterKeys
  // rejects a file with bytes after the keys. The wipe below covers the whole buffer.
  const size_t len = m_Keys.ToBuffer(buf.data(), buf.size());
  const std::string path = i2p::fs::JoinDataDir(ROUTER_KEYS);
  std::string error;
  const bool saved = i2p::fs::WriteFileAtomic(path, buf.data(), len, i2p::fs::kPrivateFileMode, &error);
  OPENSSL_cleanse(buf.data(), buf.size());
  // an identity that is not on disk would be a new one at every start
  if (!saved) return Fail("Can't save the router identity: " + error);
  return true;
}

// Draws a port from MIN_RANDOM_PORT to MIN_RANDOM_PORT + RANDOM_PORT_RANGE - 1 and draws again
// while the port is reserved. The range must therefore hold at least one port that is not, or the
// loop would not end.
int RouterContext::RandomPort() {
  int port;
  do {
    port = MIN_RANDOM_PORT + std::rand() % RANDOM_PORT_RANGE;
  } while (i2p::util::IsReservedPort(uint16_t(port)));
  return port;
}

// Builds the record from the options in a local object, signs it there and hands the finished
// buffer to m_RouterInfo under the lock, so readers do not see a half-built address list. A
// failure to save static keys returns early with the reason in m_InitError. Callers must not hold
// m_RouterInfoMutex.
void RouterContext::NewRouterInfo() {
  i2p::data::LocalRouterInfo routerInfo;
  routerInfo.SetRouterIdentity(GetIdentity());
  int port = Option<uint16_t>("port");
  if (!port) port = RandomPort();
  const bool ipv4 = Option<bool>("ipv4"), ipv6 = Option<bool>("ipv6");
  const bool ntcp2 = Option<bool>("ntcp2.enabled"), ssu2 = Option<bool>("ssu2.enabled");
  const bool ygg = Option<bool>("meshnets.yggdrasil"), nat = Option<bool>("nat");
  if ((ntcp2 || ygg) && !m_NTCP2Keys && !NewNTCP2Keys()) {
    Fail(std::string("Can't save ") + NTCP2_KEYS);
    return;
  }
  if (ssu2 && !m_SSU2Keys && !NewSSU2Keys()) {
    Fail(std::string("Can't save ") + SSU2_KEYS);
    return;
  }
  // Connections through the proxy go outwards, so with one set the NTCP2 address is listed without
  // being published.
  const bool ntcp2Published = ntcp2 && Option<bool>("ntcp2.published") && Option<std::string>("ntcp2.proxy").empty();
  const bool ssu2Published = ssu2 && Option<bool>("ssu2.published");
  // These are null while a transport has no keys. The branches below use them just for enabled
  // transports, and for those the keys exist by now.
  const uint8_t* ntcp2Static = m_NTCP2Keys ? m_NTCP2Keys->staticPublicKey : nullptr;
  const uint8_t* ntcp2IV = m_NTCP2Keys ? m_NTCP2Keys->iv : nullptr;
  const uint8_t* ssu2Static = m_SSU2Keys ? m_SSU2Keys->staticPublicKey : nullptr;
  const uint8_t* ssu2Intro = m_SSU2Keys ? m_SSU2Keys->intro : nullptr;
  // A transport without a port of its own takes the shared one: with port 12000, ntcp2.port 0 and
  // ssu2.port 12001, NTCP2 gets 12000 and SSU2 gets 12001.
  auto portOf = [port](const char* option) {
    int p = Option<uint16_t>(option);
    return p ? p : port;
  };
  // An empty or other-family text gives the unspecified address of the family.
  auto hostOf = [](const std::string& text, bool v4) -> boost::asio::ip::address {
    if (!text.empty()) {
      auto host = ParseHost(text);
      if (v4 ? host.is_v4() : host.is_v6()) return host;
    }
    if (v4) return boost::asio::ip::address_v4::any();
    return boost::asio::ip::address_v6::any();
  };
  if (ipv4) {
    // With nat set, address4 is ignored and the host option alone can name the address to publish.
    std::string host = nat ? std::string() : Option<std::string>("address4");
    if (host.empty()) host = Option<std::string>("host");
    // An unpublished entry can stand for both families at once, so it carries the IPv6 cap here if
    // IPv6 is on. That is why the IPv6 part below adds unpublished entries only when IPv4 is off.
    const uint8_t caps = RouterInfo::eV4 | (ipv6 ? RouterInfo::eV6 : 0);
    if (ntcp2) {
      if (ntcp2Published)
        routerInfo.AddPublishedNTCP2Address(ntcp2Static, ntcp2IV, hostOf(host, true), portOf("ntcp2.port"));
      else
        routerInfo.AddNTCP2Address(ntcp2Static, ntcp2IV, portOf("ntcp2.port"), caps);
    }
    if (ssu2) {
      if (ssu2Published)
        routerInfo.AddPublishedSSU2Address(ssu2Static, ssu2Intro, hostOf(host, true), portOf("ssu2.port"));
      else
        routerInfo.AddSSU2Address(ssu2Static, ssu2Intro, portOf("ssu2.port"), caps);
    }
  }
  if (ipv6 && !i2p::util::GetPublicIPv6InterfaceAddress().is_unspecified()) {
    std::string host = Option<std::string>("address6");
    // The host option belongs to the IPv4 part while IPv4 is on; IPv6 falls back to it only when
    // it is the one family in use.
    if (host.empty() && !ipv4) host = Option<std::string>("host");
    if (ntcp2) {
      if (ntcp2Published) {
        const std::string text =
            i2p::config::OptionIsDefault("ntcp2.addressv6") ? host : Option<std::string>("ntcp2.addressv6");
        routerInfo.AddPublishedNTCP2Address(ntcp2Static, ntcp2IV, hostOf(text, false), portOf("ntcp2.port"));
      } else if (!ipv4)
        routerInfo.AddNTCP2Address(ntcp2Static, ntcp2IV, portOf("ntcp2.port"), RouterInfo::eV6);
    }
    if (ssu2) {
      if (ssu2Published)
        routerInfo.AddPublishedSSU2Address(ssu2Static, ssu2Intro, hostOf(host, false), portOf("ssu2.port"));
      else if (!ipv4)
        routerInfo.AddSSU2Address(ssu2Static, ssu2Intro, portOf("ssu2.port"), RouterInfo::eV6);
    }
  }
  if (ygg) {
    // An unspecified result means that no such interface was found, and then no mesh address is
    // added.
    auto yggAddr = i2p::util::GetYggdrasilInterfaceAddress();
    if (!yggAddr.is_unspecified()) routerInfo.AddPublishedNTCP2Address(ntcp2Static, ntcp2IV, yggAddr, port);
  }
  // The record starts without caps. Later calls such as SetReachable, SetUnreachable and
  // SetBandwidth put them in.
  routerInfo.SetCaps(0);
  routerInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_NETID, std::to_string(m_NetID));
  routerInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_VERSION, ROUTER_VERSION);
  // Signed after the last property is set, because the buffer taken over below has to hold all of
  // them under a valid signature.
  routerInfo.SignRecord(m_Keys);
  std::lock_guard<std::mutex> l(m_RouterInfoMutex);
  m_RouterInfo.SetRouterIdentity(GetIdentity());
  m_RouterInfo.UpdateFromBuffer(routerInfo.GetBuffer(), routerInfo.GetBufferLen());
  m_RouterInfo.SetUnreachable(false);
}

// Makes a key pair and an IV, writes them to the key file and puts them in use. The keys are used
// even if the write fails: false tells the caller that they will not survive a restart, which Load
// and NewRouterInfo treat as the end of the start-up.
bool RouterContext::NewNTCP2Keys() {
  auto keys = std::make_shared<i2p::crypto::X25519Keys>();
  keys->GenerateKeys();
  auto record = std::make_unique<NTCP2KeysRecord>();
  std::memcpy(record->staticPublicKey, keys->GetPublicKey(), 32);
  keys->GetPrivateKey(record->staticPrivateKey);
  RAND_bytes(record->iv, sizeof(record->iv));
  const bool saved = WritePrivateFile(i2p::fs::JoinDataDir(NTCP2_KEYS), record.get(), sizeof(NTCP2KeysRecord));
  {
    std::lock_guard<std::mutex> l(m_StaticKeysMutex);
    // A caller that already took the previous pair keeps it alive through its own shared pointer.
    m_NTCP2StaticKeys = keys;
  }
  m_NTCP2Keys = std::move(record);
  return saved;
}

// Runs the same course as NewNTCP2Keys, with a random intro key in place of the IV. The result
// again tells only whether the file was written, not whether the keys exist.
bool RouterContext::NewSSU2Keys() {
  auto keys = std::make_shared<i2p::crypto::X25519Keys>();
  keys->GenerateKeys();
  auto record = std::make_unique<SSU2KeysRecord>();
  std::memcpy(record->staticPublicKey, keys->GetPublicKey(), 32);
  keys->GetPrivateKey(record->staticPrivateKey);
  RAND_bytes(record->intro, sizeof(record->intro));
  const bool saved = WritePrivateFile(i2p::fs::JoinDataDir(SSU2_KEYS), record.get(), sizeof(SSU2KeysRecord));
  {
    std::lock_guard<std::mutex> l(m_StaticKeysMutex);
    m_SSU2StaticKeys = keys;
  }
  m_SSU2Keys = std::move(record);
  return saved;
}

// The caller holds m_RouterInfoMutex. The addresses are changed in place and nothing is signed
// here, so UpdateRouterInfo has to follow.
void RouterContext::UpdateNTCP2Keys() {
  if (!m_NTCP2Keys) return;
  for (auto& a : *m_RouterInfo.GetAddresses())
    if (a && a->IsNTCP2()) {
      std::memcpy(a->s.data(), m_NTCP2Keys->staticPublicKey, 32);
      // The field i has a meaning for each transport: 16 bytes of IV in an NTCP2 address, 32 bytes
      // of intro key in an SSU2 address.
      std::memcpy(a->i.data(), m_NTCP2Keys->iv, 16);
    }
}

// Like UpdateNTCP2Keys, runs under the caller's lock and leaves the signing to a later
// UpdateRouterInfo.
void RouterContext::UpdateSSU2Keys() {
  if (!m_SSU2Keys) return;
  for (auto& a : *m_RouterInfo.GetAddresses())
    if (a && a->IsSSU2()) {
      std::memcpy(a->s.data(), m_SSU2Keys->staticPublicKey, 32);
      std::memcpy(a->i.data(), m_SSU2Keys->intro, 32);
    }
}

// Makes the key pair object on first use and returns the same one afterwards. The lock is given up
// before NewNTCP2Keys, which takes it too, and so the pointer is tested again under the second
// lock: it may have been set in between, and then it must not be replaced.
std::shared_ptr<i2p::crypto::X25519Keys> RouterContext::GetNTCP2StaticKeys() {
  {
    std::lock_guard<std::mutex> l(m_StaticKeysMutex);
    if (m_NTCP2StaticKeys) return m_NTCP2StaticKeys;
  }
  if (!m_NTCP2Keys) NewNTCP2Keys();
  std::lock_guard<std::mutex> l(m_StaticKeysMutex);
  if (!m_NTCP2StaticKeys)
    m_NTCP2StaticKeys =
        std::make_shared<i2p::crypto::X25519Keys>(m_NTCP2Keys->staticPrivateKey, m_NTCP2Keys->staticPublicKey);
  return m_NTCP2StaticKeys;
}

// Follows GetNTCP2StaticKeys step for step, with the same second test after the lock was given up.
std::shared_ptr<i2p::crypto::X25519Keys> RouterContext::GetSSU2StaticKeys() {
  {
    std::lock_guard<std::mutex> l(m_StaticKeysMutex);
    if (m_SSU2StaticKeys) return m_SSU2StaticKeys;
  }
  if (!m_SSU2Keys) NewSSU2Keys();
  std::lock_guard<std::mutex> l(m_StaticKeysMutex);
  if (!m_SSU2StaticKeys)
    m_SSU2StaticKeys =
        std::make_shared<i2p::crypto::X25519Keys>(m_SSU2Keys->staticPrivateKey, m_SSU2Keys->staticPublicKey);
  return m_SSU2StaticKeys;
}

// ---------------------------------------------------------------------------------------
// The record

void RouterContext::UpdateRouterInfo() {
  // The record is signed under the lock and then copied, so that the file can be written without
  // holding up its readers. Callers must have released m_RouterInfoMutex, as it is not recursive
  // and is taken here.
  std::shared_ptr<RouterInfo::Buffer> buffer;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    m_RouterInfo.SignRecord(m_Keys);
    buffer = m_RouterInfo.CopyBuffer();
  }
  if (buffer && buffer->GetBufferLen()) {
    bool running;
    {
      std::lock_guard<std::mutex> l(m_SaveBufferMutex);
      // The slot holds one waiting buffer. If B and then C arrive while A is being written, C
      // replaces B, so B never reaches the disk and the file ends with the one queued last.
      m_SaveBuffer = buffer;
      running = m_IsSaving;
      // Read and set under the same lock as the slot, so that just one caller finds the flag false
      // and starts a saver. Two savers could write the file in the wrong order.
      m_IsSaving = true;
    }
    if (!running) {
      // the starter waits; others queueing meanwhile leave their buffer to this task
      std::thread saver(&RouterContext::SaveRouterInfoTask, this);
      saver.join();
    }
  }
  // Set on each pass, so a change to the record also puts off the timed refresh in
  // UpdateTimestamp.
  m_LastUpdateTime = i2p::util::NowSeconds();
}

void RouterContext::SaveRouterInfoTask() {
  while (true) {
    std::shared_ptr<RouterInfo::Buffer> buffer;
    {
      std::lock_guard<std::mutex> l(m_SaveBufferMutex);
      buffer = std::move(m_SaveBuffer);
      m_SaveBuffer = nullptr;
      // Finding the slot empty and clearing the flag happen under one lock. If the flag were
      // cleared later, a buffer queued in between would count on a saver that is about to leave,
      // and would stay unwritten.
      if (!buffer) {
        m_IsSaving = false;
        return;
      }
    }
    RouterInfo::SaveToPath(i2p::fs::JoinDataDir(ROUTER_INFO), buffer);
  }
}

void RouterContext::UpdateTimestamp(uint64_t ts) {
  // Nothing happens until more than ROUTER_INFO_UPDATE_INTERVAL seconds have passed since the last
  // UpdateRouterInfo, so the timer handlers can call this each time they run.
  if (m_LastUpdateTime + ROUTER_INFO_UPDATE_INTERVAL < ts) UpdateRouterInfo();
}

// Sets the caps and leaves signing and saving to a later UpdateRouterInfo. It takes
// m_RouterInfoMutex, so it can't be called from inside a locked block.
void RouterContext::UpdateCaps(uint8_t caps) {
  std::lock_guard<std::mutex> l(m_RouterInfoMutex);
  m_RouterInfo.SetCaps(caps);
}

std::shared_ptr<RouterInfo::Buffer> RouterContext::CopyRouterInfoBuffer() const {
  std::lock_guard<std::mutex> l(m_RouterInfoMutex);
  return m_RouterInfo.CopyBuffer();
}

std::shared_ptr<i2p::data::LocalRouterInfo> RouterContext::GetSharedRouterInfo() {
  // The deleter does nothing because m_RouterInfo is a member of this object. The pointer does not
  // keep the context alive and must not be used after it is gone. It refers to the live record,
  // where CopyRouterInfoBuffer gives a copy.
  return std::shared_ptr<i2p::data::LocalRouterInfo>(&m_RouterInfo, [](i2p::data::LocalRouterInfo*) {});
}

bool RouterContext::IsUnreachable() const { return m_RouterInfo.GetCaps() & RouterInfo::eUnreachable; }

// Counted on the monotonic clock, so setting the system time does not bend it.
uint32_t RouterContext::GetUptime() const { return uint32_t(i2p::util::MonotonicSeconds() - m_StartupTime); }

// ---------------------------------------------------------------------------------------
// Settings

void RouterContext::SetBandwidthCap(char letter) {
  // K, L, M and N set neither of the two bandwidth bits, O and P set one each and X sets both. A
  // letter that is not listed is treated as L and also stored as L.
  uint8_t bits = 0;
  uint64_t limit;
  switch (letter) {
    case 'K': limit = 12; break;
    case 'M': limit = 64; break;
    case 'N': limit = 128; break;
    case 'O':
      limit = HIGH_BANDWIDTH_LIMIT;
      bits = RouterInfo::eHighBandwidth;
      break;
    case 'P':
      limit = EXTRA_BANDWIDTH_LIMIT;
      bits = RouterInfo::eExtraBandwidth;
      break;
    case 'X':
      limit = 1000000;
      bits = RouterInfo::eHighBandwidth | RouterInfo::eExtraBandwidth;
      break;
    case 'L':
    default:
      letter = 'L';
      limit = LOW_BANDWIDTH_LIMIT;
  }
  const uint8_t mask = RouterInfo::eHighBandwidth | RouterInfo::eExtraBandwidth;
  // Both bandwidth bits are cleared before the new ones are set; going from X to O would otherwise
  // leave eExtraBandwidth behind. The other caps are kept.
  UpdateCaps(uint8_t((m_RouterInfo.GetCaps() & ~mask) | bits));
  UpdateRouterInfo();
  m_BandwidthCap = letter;
  m_BandwidthLimit = limit;
}

void RouterContext::SetBandwidth(int limit) {
  constexpr uint8_t mask = RouterInfo::eHighBandwidth | RouterInfo::eExtraBandwidth;
  auto setBits = [this](uint8_t bits, char letter) {
    UpdateCaps(uint8_t((m_RouterInfo.GetCaps() & ~mask) | bits));
    UpdateRouterInfo();
    m_BandwidthCap = letter;
  };
  // The bounds belong to the lower class: 2048 gives P and 2049 gives X, 256 gives O and 257 gives
  // P, 48 gives L and 49 gives M. Below that, 12 gives K and 13 gives L.
  if (limit > 2048)
    setBits(mask, 'X');
  else if (limit > 256)
    setBits(RouterInfo::eExtraBandwidth, 'P');
  else if (limit > 128)
    setBits(RouterInfo::eHighBandwidth, 'O');
  else if (limit > 64)
    setBits(0, 'N');
  else if (limit > 48)
    setBits(0, 'M');
  else
    SetBandwidthCap(limit < 13 ? 'K' : 'L');
  LogPrint(eLogInfo, "RouterContext: Set bandwidth ", limit, ". kb/s");
  // Comes last because SetBandwidthCap stores the limit that goes with its letter. For a limit of
  // 30 it first stores LOW_BANDWIDTH_LIMIT, and this line then makes it 30. A negative limit
  // becomes 0.
  m_BandwidthLimit = limit < 0 ? 0 : uint64_t(limit);
}

void RouterContext::SetShareRatio(int percents) {
  if (percents < 0) percents = 0;
  if (percents > 100) percents = 100;
  // A ratio of 0 has an effect beyond bandwidth: CongestionLevelFor then reports eRejectAll.
  m_ShareRatio = percents;
}

void RouterContext::SetFloodfill(bool floodfill) {
  // An unchanged role returns here and saves a signing and a file write.
  if (m_IsFloodfill == floodfill) return;
  m_IsFloodfill = floodfill;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    m_RouterInfo.SetFloodfill(floodfill);
    if (!floodfill) {
      // These counts are written by UpdateStats, which stops as soon as the role is given up, so
      // the last values would stay in the record and grow stale.
      m_RouterInfo.DeleteProperty(ROUTER_INFO_PROPERTY_LEASESETS);
      m_RouterInfo.DeleteProperty(ROUTER_INFO_PROPERTY_ROUTERS);
    }
    // On leaving the role, the introducer cap returns only to published addresses. An address that
    // peers can't reach directly is no help in introducing others.
    for (auto& a : SSU2Addresses(*m_RouterInfo.GetAddresses())) {
      if (floodfill)
        a->caps &= uint8_t(~RouterInfo::eSSUIntroducer);  // a floodfill does not introduce
      else if (a->published)
        a->caps |= RouterInfo::eSSUIntroducer;
    }
  }
  UpdateRouterInfo();
}

void RouterContext::SetFamily(const std::string& family) {
  std::string signature;
  // The signature ties the family name to our ident hash. An empty name, or one for which no
  // signature came back, removes both properties below, so a name does not stand in the record
  // without its signature. It is made before the lock is taken.
  if (!family.empty()) signature = i2p::data::CreateFamilySignature(family, GetIdentHash());
  std::lock_guard<std::mutex> l(m_RouterInfoMutex);
  if (!signature.empty()) {
    m_RouterInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY, family);
    m_RouterInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY_SIG, signature);
  } else {
    m_RouterInfo.DeleteProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY);
    m_RouterInfo.DeleteProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY_SIG);
  }
}

std::string RouterContext::GetFamily() const {
  std::lock_guard<std::mutex> l(m_RouterInfoMutex);
  return m_RouterInfo.GetProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY);
}

// ---------------------------------------------------------------------------------------
// Status

void RouterContext::ChangeNetworkStatusV4(RouterStatus status) {
  // A result ends the test even if it confirms the old status, so the flag is cleared before the
  // early return.
  m_Testing = false;
  const RouterStatus old = m_Status;
  if (status == old) return;
  LogPrint(eLogInfo, "Router: network status v4 changed ", GetRouterStatusName(old), " -> ",
           GetRouterStatusName(status));
  m_Status = status;
  switch (status) {
    case eRouterStatusOK: SetReachable(true, false); break;
    case eRouterStatusFirewalled: SetUnreachable(true, false); break;
    // These two change the caps alone and leave the addresses as they are, unlike SetUnreachable.
    // HandlePublishTimer also does not publish while one of them holds.
    case eRouterStatusProxy:
    case eRouterStatusStan:
      UpdateCaps(uint8_t((m_RouterInfo.GetCaps() | RouterInfo::eUnreachable) & ~RouterInfo::eReachable));
      break;
    case eRouterStatusMesh: UpdateCaps(uint8_t(m_RouterInfo.GetCaps() | RouterInfo::eReachable)); break;
    // An unknown status keeps the caps and addresses of the last known one.
    default: break;
  }
}

void RouterContext::ChangeNetworkStatusV6(RouterStatus status) {
  m_TestingV6 = false;
  const RouterStatus old = m_StatusV6;
  if (status == old) return;
  LogPrint(eLogInfo, "Router: network status v6 changed ", GetRouterStatusName(old), " -> ",
           GetRouterStatusName(status));
  // Other values than OK and Firewalled are stored without a change to the record.
  m_StatusV6 = status;
  if (status == eRouterStatusOK)
    SetReachable(false, true);
  else if (status == eRouterStatusFirewalled)
    SetUnreachable(false, true);
}

void RouterContext::SetTesting(bool testing) {
  if (testing == m_Testing) return;
  m_Testing = testing;
  // A new test clears the error of the last one. Ending a test leaves the error in place, so that
  // it can still be read.
  if (testing) m_Error = eRouterErrorNone;
}

void RouterContext::SetTestingV6(bool testing) {
  if (testing == m_TestingV6) return;
  // Follows SetTesting, with the flag and the error of IPv6.
  m_TestingV6 = testing;
  if (testing) m_ErrorV6 = eRouterErrorNone;
}

void RouterContext::SetReachable(bool v4, bool v6) {
  const uint8_t v4Transports = RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4;
  // The caps of the whole router follow IPv4, and IPv6 alone may set them only if the record has
  // no IPv4 transport. With both in use, a working IPv6 therefore does not mark a router reachable
  // whose IPv4 is firewalled.
  if (v4 || (v6 && !(m_RouterInfo.GetSupportedTransports() & v4Transports))) {
    uint8_t caps = uint8_t((m_RouterInfo.GetCaps() | RouterInfo::eReachable) & ~RouterInfo::eUnreachable);
    // SetUnreachable may have taken the floodfill cap away while the role itself stayed, so the
    // cap is restored from m_IsFloodfill.
    if (m_IsFloodfill) caps |= RouterInfo::eFloodfill;
    UpdateCaps(caps);
  }
  int ssu2Port = 0;
  if (Option<bool>("ssu2.published")) {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    for (auto& a : SSU2Addresses(*m_RouterInfo.GetAddresses())) {
      if (!Matches(*a, v4, v6)) continue;
      a->published = true;
      if (m_IsFloodfill)
        a->caps &= uint8_t(~RouterInfo::eSSUIntroducer);
      else
        a->caps |= RouterInfo::eSSUIntroducer;
      // An address that can be reached directly needs nobody to introduce it.
      if (a->ssu) a->ssu->introducers.clear();
      if (a->port) ssu2Port = a->port;
    }
  }
  if (Option<bool>("ntcp2.enabled") && Option<bool>("ntcp2.published")) {
    int port = Option<uint16_t>("ntcp2.port");
    // Without a port of its own NTCP2 takes the one of the SSU2 address just published. If there
    // was none, the 0 passed on makes PublishNTCP2Address keep the present port or draw one. The
    // call stands outside the locked block because it takes the same mutex.
    if (!port) port = ssu2Port;
    PublishNTCP2Address(port, true, v4, v6, false, Option<int>("ntcp2.version"));
  }
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    // The transport masks are worked out from the addresses, so they are refreshed after the edits
    // and before the record is signed.
    m_RouterInfo.UpdateSupportedTransports();
  }
  UpdateRouterInfo();
}

void RouterContext::SetUnreachable(bool v4, bool v6) {
  const uint8_t v4Transports = RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4;
  const uint8_t v6Transports = RouterInfo::eNTCP2V6 | RouterInfo::eSSU2V6;
  const uint8_t supported = m_RouterInfo.GetSupportedTransports();
  if (v4) {
    uint8_t caps = uint8_t((m_RouterInfo.GetCaps() | RouterInfo::eUnreachable) & ~RouterInfo::eReachable);
    // The floodfill cap goes only when the other family can't serve either: with IPv4 firewalled
    // and IPv6 transports in the record it stays. m_IsFloodfill is not touched, which lets
    // SetReachable bring the cap back.
    if (v6 || !(supported & v6Transports)) caps &= uint8_t(~RouterInfo::eFloodfill);
    UpdateCaps(caps);
  } else if (v6 && !(supported & v4Transports)) {
    UpdateCaps(uint8_t((m_RouterInfo.GetCaps() | RouterInfo::eUnreachable) &
                       ~(RouterInfo::eReachable | RouterInfo::eFloodfill)));
  }
  int port = 0;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    for (auto& a : SSU2Addresses(*m_RouterInfo.GetAddresses())) {
      if (!Matches(*a, v4, v6)) continue;
      // The address is kept in the record and merely unpublished, so that SetReachable can publish
      // it again.
      a->published = false;
      a->caps &= uint8_t(~RouterInfo::eSSUIntroducer);
      if (a->ssu) a->ssu->introducers.clear();
      port = a->port;
    }
  }
  if (Option<bool>("ntcp2.enabled")) PublishNTCP2Address(port, false, v4, v6, false, Option<int>("ntcp2.version"));
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    m_RouterInfo.UpdateSupportedTransports();
  }
  UpdateRouterInfo();
}

// ---------------------------------------------------------------------------------------
// Addresses

void RouterContext::PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool ygg, int version) {
  // Changes addresses that exist and does not create one; NewRouterInfo, SetSupports and
  // SetSupportsMesh do that. Each of the three slots is touched only if its flag is set and it
  // holds an address.
  if (!m_NTCP2Keys) return;
  bool updated = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    auto addresses = m_RouterInfo.GetAddresses();
    struct Target {
      bool wanted;
      size_t idx;
      bool mesh;
    } targets[] = {{v4, RouterInfo::eNTCP2V4Idx, false},
                   {v6, RouterInfo::eNTCP2V6Idx, false},
                   {ygg, RouterInfo::eNTCP2V6MeshIdx, true}};
    for (const auto& t : targets) {
      auto& a = (*addresses)[t.idx];
      if (!t.wanted || !a) continue;
      // The mesh address takes level 2 whatever version was asked for, which is why the version is
      // not compared for it below.
      const int v = t.mesh ? 2 : version;
      if (a->port != port || a->published != publish || (!t.mesh && a->pqLevel != version)) {
        // Port 0 means no preference: an address on port 9000 stays there, and one without a port
        // gets a random one.
        if (port)
          a->port = port;
        else if (!a->port)
          a->port = RandomPort();
        a->published = publish;
        a->pqLevel = v;
        std::memcpy(a->i.data(), m_NTCP2Keys->iv, 16);
        updated = true;
      }
    }
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version) {
  if (!m_SSU2Keys) return;
  bool updated = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    auto addresses = m_RouterInfo.GetAddresses();
    int chosen = 0;
    // With no port given, the first port found in the record is reused, so that the transports
    // share one, and a random port is drawn only if there is none. It is chosen once before the
    // loop, so two SSU2 addresses without a port get the same.
    if (!port) {
      for (const auto& a : *addresses)
        if (a && a->port) {
          chosen = a->port;
          break;
        }
      if (!chosen) chosen = RandomPort();
    }
    for (auto& a : SSU2Addresses(*addresses)) {
      if (port && port == a->port && a->published == publish && a->pqLevel == version) continue;
      if (!Matches(*a, v4, v6)) continue;
      if (port)
        a->port = port;
      else if (!a->port)
        a->port = chosen;
      a->published = publish;
      a->pqLevel = version;
      // A published address offers peer testing and, unless we are a floodfill, introducing. An
      // unpublished one offers neither, so both bits are cleared.
      if (publish) {
        a->caps |= RouterInfo::eSSUTesting;
        if (m_IsFloodfill)
          a->caps &= uint8_t(~RouterInfo::eSSUIntroducer);
        else
          a->caps |= RouterInfo::eSSUIntroducer;
      } else
        a->caps &= uint8_t(~(RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer));
      updated = true;
    }
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::UpdatePort(int port) {
  bool updated = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    // Gives the same port to the addresses of both transports and signs once at the end, not once
    // for each address.
    for (auto& a : *m_RouterInfo.GetAddresses())
      if (a && a->port != port) {
        a->port = port;
        updated = true;
      }
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::UpdateAddress(const boost::asio::ip::address& host) {
  bool updated = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    auto addresses = m_RouterInfo.GetAddresses();
    if (host.is_v6()) {
      auto& ntcp2 = (*addresses)[RouterInfo::eNTCP2V6Idx];
      if (ntcp2 && ntcp2->host != host) {
        ntcp2->host = host;
        updated = true;
      }
      auto& ssu2 = (*addresses)[RouterInfo::eSSU2V6Idx];
      // An address without an MTU counts as changed even if its host is the same, so a lookup that
      // gave 0 is tried again on the next call.
      if (ssu2 && ssu2->ssu && (ssu2->host != host || !ssu2->ssu->mtu)) {
        ssu2->host = host;
        if (m_StatusV6 != eRouterStatusProxy) {
          int mtu = i2p::util::GetMTUForAddress(host);
          if (mtu) {
            LogPrint(eLogDebug, "Router: Our v6 MTU=", mtu);
            const int maxMTU = i2p::util::GetMaxMTUForIPv6(host);
            // A larger value is cut: with 9000 found and a maximum of 1500, 1500 is stored. A
            // lookup that gave 0 skips this and is stored as 0.
            if (mtu > maxMTU) {
              LogPrint(eLogWarning, "Router: MTU dropped to upper limit of ", maxMTU, " bytes");
              mtu = maxMTU;
            }
          }
          ssu2->ssu->mtu = mtu;
        }
        updated = true;
      }
    } else {
      for (size_t i : {size_t(RouterInfo::eNTCP2V4Idx), size_t(RouterInfo::eSSU2V4Idx)}) {
        auto& a = (*addresses)[i];
        if (a && a->host != host) {
          a->host = host;
          updated = true;
        }
      }
    }
  }
  // A record that is merely old is refreshed here too, by the same rule as in UpdateTimestamp,
  // even if the host did not change.
  if (updated || m_LastUpdateTime + ROUTER_INFO_UPDATE_INTERVAL < i2p::util::NowSeconds()) UpdateRouterInfo();
}

void RouterContext::UpdateNTCP2AddressHost(const boost::asio::ip::address& host) {
  if (!host.is_v6()) return;
  bool updated = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    // The address itself picks the slot: a Yggdrasil address goes to the mesh slot, another IPv6
    // address to the ordinary one. Unlike UpdateAddress, this leaves an unpublished address alone
    // and does not touch SSU2.
    auto& a = (*m_RouterInfo.GetAddresses())[i2p::util::IsYggdrasilAddress(host) ? RouterInfo::eNTCP2V6MeshIdx
                                                                                 : RouterInfo::eNTCP2V6Idx];
    if (a && a->IsNTCP2() && a->published && a->host != host) {
      a->host = host;
      updated = true;
    }
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::SetSupportsV4(bool supportsV4) { SetSupports(true, supportsV4); }

void RouterContext::SetSupportsV6(bool supportsV6) { SetSupports(false, supportsV6); }

// Switching a family off disables it and returns. Switching it on adds an address for each enabled
// transport that has keys but no address yet, removes those of disabled transports and keeps the
// ones already there, with their hosts and ports.
void RouterContext::SetSupports(bool v4, bool on) {
  if (!on) {
    {
      std::lock_guard<std::mutex> l(m_RouterInfoMutex);
      if (v4)
        m_RouterInfo.DisableV4();
      else
        m_RouterInfo.DisableV6();
    }
    UpdateRouterInfo();
    return;
  }
  const bool ntcp2 = Option<bool>("ntcp2.enabled"), ssu2 = Option<bool>("ssu2.enabled");
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    auto addresses = m_RouterInfo.GetAddresses();
    bool hasNTCP2 = false, hasSSU2 = false;
    int port = 0;
    for (size_t i = 0; i < RouterInfo::eNumTransports; i++) {
      const auto& a = (*addresses)[i];
      if (!a) continue;
      if (v4) {
        if (a->port) port = a->port;
        if (a->IsV4()) {
          if (a->IsNTCP2()) hasNTCP2 = true;
          if (a->IsSSU2()) hasSSU2 = true;
        }
      } else {
        port = a->port;
        // The Yggdrasil slot does not count as ordinary IPv6. Otherwise a router with only a mesh
        // address would seem to have NTCP2 over IPv6 already and would not get an address for it.
        if (i != RouterInfo::eNTCP2V6MeshIdx && a->IsV6()) {
          if (a->IsNTCP2()) hasNTCP2 = true;
          if (a->IsSSU2()) hasSSU2 = true;
        }
      }
    }
    // New addresses take the port found in the record, then the port option, then a random one.
    // The transport's own port option, read below, goes before all of these.
    if (!port) port = Option<uint16_t>("port");
    if (!port) port = RandomPort();
    const std::string host = Option<std::string>("host");
    auto parsedOfFamily = [v4](const std::string& text, boost::asio::ip::address& out) {
      if (text.empty()) return false;
      out = ParseHost(text);  // a text that does not parse raises to the caller
      return v4 ? out.is_v4() : out.is_v6();
    };
    const uint8_t familyCaps = v4 ? RouterInfo::eV4 : RouterInfo::eV6;
    if (!ntcp2)
      m_RouterInfo.RemoveNTCP2Address(v4);
    else if (!hasNTCP2 && m_NTCP2Keys) {
      int ntcp2Port = Option<uint16_t>("ntcp2.port");
      if (!ntcp2Port) ntcp2Port = port;
      boost::asio::ip::address addr;
      bool published = false;
      if (Option<bool>("ntcp2.published") && ntcp2Port) {
        // ntcp2.addressv6 counts only if it was changed from its default; otherwise the general
        // host option is used for IPv6 as well.
        const std::string text = (v4 || i2p::config::OptionIsDefault("ntcp2.addressv6"))
                                     ? host
                                     : Option<std::string>("ntcp2.addressv6");
        // An empty text or one of the other family is no error: the transport then gets an
        // unpublished address, so it can still be used for outgoing connections.
        if (parsedOfFamily(text, addr)) {
          m_RouterInfo.AddPublishedNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, addr, ntcp2Port);
          published = true;
        }
      }
      if (!published)
        m_RouterInfo.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, ntcp2Port, familyCaps);
    }
    if (!ssu2)
      m_RouterInfo.RemoveSSU2Address(v4);
    else if (!hasSSU2 && m_SSU2Keys) {
      int ssu2Port = Option<uint16_t>("ssu2.port");
      if (!ssu2Port) ssu2Port = port;
      boost::asio::ip::address addr;
      if (Option<bool>("ssu2.published") && ssu2Port && parsedOfFamily(host, addr))
        m_RouterInfo.AddPublishedSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, addr, ssu2Port);
      else
        m_RouterInfo.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, ssu2Port, familyCaps);
    }
    // With both transports off there is nothing left that could use the family, so it is not
    // enabled.
    if (ntcp2 || ssu2) {
      if (v4)
        m_RouterInfo.EnableV4();
      else
        m_RouterInfo.EnableV6();
    }
  }
  UpdateRouterInfo();
}

void RouterContext::SetSupportsMesh(bool supportsMesh, const boost::asio::ip::address_v6& host) {
  if (!supportsMesh) {
    {
      std::lock_guard<std::mutex> l(m_RouterInfoMutex);
      m_RouterInfo.DisableMesh();
    }
    UpdateRouterInfo();
    return;
  }
  bool updated = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    auto addresses = m_RouterInfo.GetAddresses();
    bool any = false;
    for (const auto& a : *addresses) any = any || a;
    // A record without addresses is left as it is, and mesh is not enabled in it either.
    if (!any) return;
    m_RouterInfo.EnableMesh();
    if (!(*addresses)[RouterInfo::eNTCP2V6MeshIdx] && m_NTCP2Keys) {
      // The port is looked for in the transport option, the general option and the record, in that
      // order, before a random one is drawn.
      int port = Option<uint16_t>("ntcp2.port");
      if (!port) port = Option<uint16_t>("port");
      for (const auto& a : *addresses)
        if (!port && a && a->port) port = a->port;
      if (!port) port = RandomPort();
      m_RouterInfo.AddPublishedNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, host, port);
      updated = true;
    }
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::SetMTU(int mtu, bool v4) {
  // A value outside the limits is ignored, not moved to the nearest one. An accepted value is put
  // into the matching addresses without signing the record here.
  if (mtu < MIN_SSU2_MTU || mtu > MAX_SSU2_MTU) return;
  std::lock_guard<std::mutex> l(m_RouterInfoMutex);
  for (auto& a : SSU2Addresses(*m_RouterInfo.GetAddresses())) {
    if (!a->ssu || !(v4 ? a->IsV4() : a->IsV6())) continue;
    a->ssu->mtu = mtu;
    LogPrint(eLogDebug, "Router: MTU for ", v4 ? "ipv4" : "ipv6", " address ", a->host.to_string(), " is set to ",
             mtu);
  }
}

// The four introducer methods share one pattern: the change is made under the lock, and the record
// is signed only if something really changed, because each signing also writes the file. The lock
// ends before UpdateRouterInfo, which takes it again.
bool RouterContext::AddSSU2Introducer(const RouterInfo::Introducer& introducer, bool v4) {
  bool added;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    added = m_RouterInfo.AddSSU2Introducer(introducer, v4);
  }
  if (added) UpdateRouterInfo();
  return added;
}

void RouterContext::RemoveSSU2Introducer(const i2p::data::IdentHash& h, bool v4) {
  bool removed;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    removed = m_RouterInfo.RemoveSSU2Introducer(h, v4);
  }
  if (removed) UpdateRouterInfo();
}

void RouterContext::UpdateSSU2Introducer(const i2p::data::IdentHash& h, bool v4, uint32_t iTag, uint32_t iExp) {
  bool updated;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    updated = m_RouterInfo.UpdateSSU2Introducer(h, v4, iTag, iExp);
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::ClearSSU2Introducers(bool v4) {
  bool cleared = false;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    auto a = (*m_RouterInfo.GetAddresses())[v4 ? RouterInfo::eSSU2V4Idx : RouterInfo::eSSU2V6Idx];
    if (a && a->ssu && !a->ssu->introducers.empty()) {
      a->ssu->introducers.clear();
      cleared = true;
    }
  }
  if (cleared) UpdateRouterInfo();
}

// ---------------------------------------------------------------------------------------
// Tunnel build records

bool RouterContext::DecryptTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data,
                                             i2p::crypto::NoiseSymmetricState& noiseState) const {
  // The long and the short record differ here only in the size of their clear text.
  return DecryptECIESTunnelBuildRecord(encrypted, data, ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE, noiseState);
}

bool RouterContext::DecryptTunnelShortRequestRecord(const uint8_t* encrypted, uint8_t* data,
                                                    i2p::crypto::NoiseSymmetricState& noiseState) const {
  return DecryptECIESTunnelBuildRecord(encrypted, data, SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE, noiseState);
}

// Reads 32 bytes of ephemeral key, then clearTextSize bytes of ciphertext and a 16-byte tag, and
// writes clearTextSize bytes to data. It changes no member and works in the caller's noiseState,
// so calls may run side by side. After success noiseState holds the hash and key for the caller to
// go on with; after a failure it is only partly advanced and must not be used.
bool RouterContext::DecryptECIESTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data, size_t clearTextSize,
                                                  i2p::crypto::NoiseSymmetricState& noiseState) const {
  // Noise N: the sender's ephemeral key against our static key
  noiseState = m_InitialNoiseState;
  // The copied state already includes our static public key from Initialise, so just the sender's
  // part is left to mix in.
  noiseState.MixHash(encrypted, 32);
  uint8_t sharedSecret[32];
  if (!m_TunnelDecryptor || !m_TunnelDecryptor->Decrypt(encrypted, sharedSecret)) {
    LogPrint(eLogWarning, "Router: Incorrect ephemeral public key");
    return false;
  }
  noiseState.MixKey(sharedSecret);
  encrypted += 32;
  // Noise starts its counter at zero for a new key, and each key made by MixKey here opens a
  // single message.
  const uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(encrypted, clearTextSize, noiseState.m_H, 32, noiseState.GetK(), nonce, data,
                                         clearTextSize, false)) {
    LogPrint(eLogWarning, "Router: Tunnel record AEAD decryption failed");
    return false;
  }
  // The ciphertext and tag are mixed in only now, because the decryption above needs the hash from
  // before them as its associated data. Mixing earlier would make each tag fail.
  noiseState.MixHash(encrypted, clearTextSize + 16);
  return true;
}

// ---------------------------------------------------------------------------------------
// Garlic endpoint

namespace {

// Fixed fields read from a received payload
constexpr size_t GARLIC_LENGTH_FIELD_SIZE = 4;
constexpr size_t DELIVERY_STATUS_MIN_PAYLOAD = 4;  // message id
constexpr size_t TUNNEL_TEST_MIN_PAYLOAD = 12;     // message id, timestamp

// A tunnel's latency in whole milliseconds: the measured mean, or an estimate per hop.
uint64_t TunnelLatencyMs(const i2p::tunnel::Tunnel& tunnel) {
  // Adding 500 rounds to the nearest millisecond: 1499 gives 1 and 1500 gives 2.
  if (tunnel.LatencyIsKnown()) return (tunnel.GetMeanLatency() + 500) / 1000;
  return uint64_t(TUNNEL_HOP_LATENCY_ESTIMATE) * uint64_t(std::max(tunnel.GetNumHops(), 0));
}

}  // namespace

bool RouterContext::Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType) {
  // Without a decryptor, as before Initialise, the answer is false.
  return m_Decryptor ? m_Decryptor->Decrypt(encrypted, data) : false;
}

bool RouterContext::PostToService(std::function<void()> handler) {
  // Holding the mutex over test and post keeps StopService from taking the service away in
  // between. False means that the handler was dropped and will not run later.
  std::lock_guard<std::mutex> l(m_ServiceMutex);
  if (!m_Service) return false;
  boost::asio::post(m_Service->GetIOService(), std::move(handler));
  return true;
}

void RouterContext::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) {
  // The handler runs later on another thread, when the caller's buffer may be gone, so the key
  // travels inside the handler as a copy.
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), key, 32);
  if (!PostToService([this, k, tag]() { AddECIESx25519Key(k.data(), tag); }))
    LogPrint(eLogError, "Router: service is NULL");
}

void RouterContext::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!PostToService([this, msg]() { HandleGarlicMessageOnRouter(msg); }))
    LogPrint(eLogError, "Router: service is NULL");
}

void RouterContext::ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!PostToService([this, msg]() { HandleDeliveryStatusOnRouter(msg); }))
    LogPrint(eLogError, "Router: service is NULL");
}

void RouterContext::HandleGarlicMessageOnRouter(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  const size_t payloadLen = msg->GetPayloadLength();
  if (payloadLen < GARLIC_LENGTH_FIELD_SIZE) {
    LogPrint(eLogWarning, "Router: garlic message payload of ", payloadLen, " bytes has no length field");
    return;
  }
  uint8_t* buf = msg->GetPayload();
  const uint32_t len = i2p::util::BufBE32(buf);
  // The test above makes sure of at least 4 bytes, so the subtraction can't wrap. A payload of 100
  // bytes allows a length of up to 96.
  if (len > payloadLen - GARLIC_LENGTH_FIELD_SIZE) {
    LogPrint(eLogWarning, "Router: garlic message length ", len, " exceeds I2NP message length ", msg->GetLength());
    return;
  }
  buf += GARLIC_LENGTH_FIELD_SIZE;
  // True means the message was handled by its tag. The rest go to the router's own session.
  if (HandleECIESx25519TagMessage(buf, len)) return;
  if (m_ECIESSession)
    m_ECIESSession->HandleNextMessage(buf, len);
  else
    LogPrint(eLogError, "Router: Session is not set for ECIES router");
}

void RouterContext::HandleDeliveryStatusOnRouter(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  if (msg->GetPayloadLength() < DELIVERY_STATUS_MIN_PAYLOAD) {
    LogPrint(eLogWarning, "Router: DeliveryStatus payload of ", msg->GetPayloadLength(), " bytes is too short");
    return;
  }
  const uint32_t msgID = i2p::util::BufBE32(msg->GetPayload());
  // A token of 0 means that no reply is awaited, so a message with id 0 is not taken for one.
  if (m_PublishReplyToken && msgID == m_PublishReplyToken) {
    LogPrint(eLogInfo, "Router: Publishing confirmed. reply token=", m_PublishReplyToken);
    // The round is over: the next one starts from the closest floodfill again. SchedulePublish
    // uses the same timer as the resend, so arming it also cancels the resend that was waiting for
    // this reply.
    m_PublishExcluded.clear();
    m_PublishReplyToken = 0;
    SchedulePublish();
  } else
    GarlicDestination::ProcessDeliveryStatusMessage(msg);
}

// The router itself has no lease set, as GetLeaseSet below shows, so there is nothing to refresh.
void RouterContext::SetLeaseSetUpdated(bool) {}

std::shared_ptr<const i2p::data::LocalLeaseSet> RouterContext::GetLeaseSet() { return nullptr; }

std::shared_ptr<i2p::tunnel::TunnelPool> RouterContext::GetTunnelPool() const {
  return i2p::tunnel::tunnels.GetExploratoryPool();
}

void RouterContext::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  auto msg = CreateI2NPMessageFromBuffer(buf, GetI2NPMessageLength(buf, len));
  if (msg) DispatchI2NPMessage(msg);
}

bool RouterContext::HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len,
                                           uint32_t msgID, i2p::garlic::ECIESX25519AEADRatchetSession*) {
  if (typeID == eI2NPTunnelTest) {
    if (len < TUNNEL_TEST_MIN_PAYLOAD) {
      LogPrint(eLogWarning, "Router: tunnel test clove of ", len, " bytes is too short");
      return false;
    }
    auto pool = GetTunnelPool();
    // The pool takes the test if it knows it. Otherwise the clove goes on below and is dispatched
    // like other messages.
    if (pool && pool->ProcessTunnelTest(i2p::util::BufBE32(payload), i2p::util::BufBE64(payload + 4))) return true;
  }
  auto msg = CreateI2NPMessage(typeID, payload, len, msgID);
  if (!msg) return false;
  DispatchI2NPMessage(msg);
  return true;
}

std::shared_ptr<i2p::garlic::GarlicDestination> RouterContext::GetSharedDestination() {
  // The deleter is empty for the same reason as in GetSharedRouterInfo: the pointer does not own
  // the context.
  return std::shared_ptr<i2p::garlic::GarlicDestination>(this, [](i2p::garlic::GarlicDestination*) {});
}

// ---------------------------------------------------------------------------------------
// Congestion

int RouterContext::TransitLoad(uint64_t numTransitTunnels, uint32_t limit) {
  // A limit of 0 counts as full load, which also keeps the division below from failing. Otherwise
  // the result is a percentage rounded down: 333 tunnels of 1000 give 33.
  if (!limit) return 100;
  return int(numTransitTunnels * 100 / limit);
}

int RouterContext::CongestionLevelFor(bool acceptsTunnels, int shareRatio, int load) {
  // Refusing tunnels outranks the load, however low that is. Below, a load equal to a threshold
  // still belongs to the lower level.
  if (!acceptsTunnels || !shareRatio) return RouterInfo::eRejectAll;
  if (load > CONGESTION_LEVEL_HIGH) return RouterInfo::eHighCongestion;
  if (load > CONGESTION_LEVEL_MEDIUM) return RouterInfo::eMediumCongestion;
  return RouterInfo::eLowCongestion;
}

int RouterContext::GetTransitLoad() const {
  return TransitLoad(i2p::tunnel::tunnels.CountTransitTunnels(), i2p::tunnel::tunnels.GetMaxNumTransitTunnels());
}

int RouterContext::GetCongestionLevel(bool longTerm) const {
  // The busier resource decides: a tunnel load of 40 and a transport level of 75 give 75.
  return std::max(GetTransitLoad(),
                  i2p::transport::transports.GetCongestionLevel(longTerm, GetBandwidthLimit(), GetShareRatio()));
}

void RouterContext::UpdateCongestion() {
  // Uses the long-term figure, so that a short burst does not change the published level.
  const int load = std::max(GetTransitLoad(),
                            i2p::transport::transports.GetCongestionLevel(true, GetBandwidthLimit(), GetShareRatio()));
  const int level = CongestionLevelFor(m_AcceptsTunnels, m_ShareRatio, load);
  bool changed;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    changed = m_RouterInfo.SetCongestion(level);
  }
  // Only a new level is worth a signing; the timer comes here far more often than the level
  // changes.
  if (changed) UpdateRouterInfo();
}

// ---------------------------------------------------------------------------------------
// Service and timers

void RouterContext::StartService() {
  std::lock_guard<std::mutex> l(m_ServiceMutex);
  // A second call while the service exists changes nothing.
  if (m_Service) return;
  m_Service = std::make_unique<RouterService>();
  auto& io = m_Service->GetIOService();
  m_PublishTimer = std::make_unique<Timer>(io);
  m_CongestionTimer = std::make_unique<Timer>(io);
  m_CleanupTimer = std::make_unique<Timer>(io);
  // Armed on the loop, so that every timer is only ever touched by the "Router" thread.
  boost::asio::post(io, [this]() {
    ScheduleInitialPublish();
    ScheduleCongestionUpdate();
    ScheduleCleanupTimer();
  });
  // The thread starts last, when the timers exist and the first handler is already queued.
  m_Service->StartThread();
}

void RouterContext::StopService() {
  std::unique_ptr<RouterService> service;
  {
    std::lock_guard<std::mutex> l(m_ServiceMutex);
    // Once the pointer is moved out, PostToService returns false. The thread is then stopped
    // without the lock, because a handler still running may call PostToService itself and would
    // otherwise wait for this method while it waits for the handler.
    service = std::move(m_Service);
  }
  if (!service) return;
  // The loop stops with the thread; nothing runs on it afterwards, so the timers can go.
  service->RunnableService::StopThread(true);
  if (m_PublishTimer) m_PublishTimer->cancel();
  if (m_CongestionTimer) m_CongestionTimer->cancel();
  // The timers are bound to the service's I/O object, so they have to go before the service does.
  m_PublishTimer.reset();
  m_CongestionTimer.reset();
  m_CleanupTimer.reset();
  service.reset();
  // The publishing state is used by the service thread, so it is cleared after that thread has
  // stopped. A later StartService then begins a new round.
  m_PublishExcluded.clear();
  m_PublishReplyToken = 0;
  CleanUp();
}

bool RouterContext::IsServiceRunning() const {
  std::lock_guard<std::mutex> l(m_ServiceMutex);
  return m_Service && m_Service->IsRunning();
}

void RouterContext::Arm(Timer& timer, TimerUse use, uint64_t delayMs,
                        void (RouterContext::*handler)(const boost::system::error_code&)) {
  // Drops a wait that is still pending, so that a timer has one at a time. The handler of the
  // dropped wait gets operation_aborted and returns without acting.
  timer.cancel();
  if (m_TimerObserver) m_TimerObserver(use, delayMs);
  // Turned into microseconds before the cast, so that a small scale does not round the delay to
  // nothing: 1500 ms at a scale of 0.001 gives 1500 microseconds.
  timer.expires_after(std::chrono::microseconds(int64_t(double(delayMs) * 1000.0 * m_TimerScale[size_t(use)])));
  timer.async_wait([this, handler](const boost::system::error_code& ec) { (this->*handler)(ec); });
}

void RouterContext::ScheduleInitialPublish() {
  if (!m_PublishTimer) {
    LogPrint(eLogError, "Router: Publish timer is NULL");
    return;
  }
  Arm(*m_PublishTimer, TimerUse::eInitialPublish, ROUTER_INFO_INITIAL_PUBLISH_INTERVAL,
      &RouterContext::HandleInitialPublishTimer);
}

void RouterContext::SchedulePublish() {
  if (!m_PublishTimer) {
    LogPrint(eLogError, "Router: Publish timer is NULL");
    return;
  }
  // The interval is in milliseconds and the variance in seconds, hence the factor: a draw of 7
  // adds 7000 ms. The random part keeps routers that started together from publishing in step.
  const uint64_t delay = ROUTER_INFO_PUBLISH_INTERVAL + uint64_t(GarlicDraw() % ROUTER_INFO_PUBLISH_INTERVAL_VARIANCE) * 1000;
  Arm(*m_PublishTimer, TimerUse::ePublish, delay, &RouterContext::HandlePublishTimer);
}

void RouterContext::SchedulePublishResend(uint64_t delayMs) {
  if (!m_PublishTimer) {
    LogPrint(eLogError, "Router: Publish timer is NULL");
    return;
  }
  // The initial, regular and resend waits share one timer, so arming one of them replaces the
  // others.
  Arm(*m_PublishTimer, TimerUse::ePublishResend, delayMs, &RouterContext::HandlePublishResendTimer);
}

void RouterContext::ScheduleCongestionUpdate() {
  if (!m_CongestionTimer) {
    LogPrint(eLogError, "Router: Congestion update timer is NULL");
    return;
  }
  // Mixes milliseconds and seconds in the same way as SchedulePublish.
  const uint64_t delay =
      ROUTER_INFO_CONGESTION_UPDATE_INTERVAL + uint64_t(GarlicDraw() % ROUTER_INFO_CONGESTION_UPDATE_VARIANCE) * 1000;
  Arm(*m_CongestionTimer, TimerUse::eCongestion, delay, &RouterContext::HandleCongestionUpdateTimer);
}

void RouterContext::ScheduleCleanupTimer() {
  if (!m_CleanupTimer) {
    LogPrint(eLogError, "Router: Cleanup timer is NULL");
    return;
  }
  Arm(*m_CleanupTimer, TimerUse::eCleanup, ROUTER_CLEANUP_INTERVAL, &RouterContext::HandleCleanupTimer);
}

void RouterContext::HandleInitialPublishTimer(const boost::system::error_code& ec) {
  // An aborted wait was replaced by Arm or ended by StopService. Going on here would act for a
  // timer that no longer counts and arm yet another one.
  if (ec == boost::asio::error::operation_aborted) return;
  // Publishing waits until a transport can be reached. Until then the record is kept fresh and
  // this timer repeats.
  if (m_RouterInfo.GetReachableTransports()) {
    // Done before the first publication, so that the record goes out with the present congestion
    // level.
    UpdateCongestion();
    HandlePublishTimer(ec);
  } else {
    UpdateTimestamp(i2p::util::NowSeconds());
    ScheduleInitialPublish();
  }
}

void RouterContext::HandlePublishTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  UpdateTimestamp(i2p::util::NowSeconds());
  const RouterStatus status = m_Status;
  // A hidden router and one in the Proxy or Stan status do not publish. The timer still goes on,
  // so a change of that state is noticed on a later run.
  if (!m_IsHiddenMode && status != eRouterStatusProxy && status != eRouterStatusStan) {
    // Starts a new round: the floodfills tried before may be asked again, and a late reply to the
    // last round no longer matches a token.
    m_PublishExcluded.clear();
    m_PublishReplyToken = 0;
    if (m_IsFloodfill) {
      UpdateStats();
      m_PublishExcluded.insert(GetIdentHash());  // never to ourselves
    }
    // Publish returns how long to wait for the reply. If none comes, the resend handler tries the
    // next closest floodfill.
    SchedulePublishResend(Publish());
  } else
    SchedulePublish();
}

void RouterContext::HandlePublishResendTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  UpdateTimestamp(i2p::util::NowSeconds());
  // Keeps the list of tried floodfills, unlike HandlePublishTimer, so this attempt goes to another
  // one. When a dropped message leads here instead of the timer, arming replaces the wait that is
  // still pending.
  SchedulePublishResend(Publish());
}

void RouterContext::HandleCongestionUpdateTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  UpdateCongestion();
  ScheduleCongestionUpdate();
}

void RouterContext::HandleCleanupTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  CleanupExpiredTags();
  ScheduleCleanupTimer();
}

void RouterContext::UpdateStats() {
  // HandlePublishTimer is the caller, and the counts belong in the record of a floodfill only.
  if (!m_IsFloodfill) return;
  {
    std::lock_guard<std::mutex> l(m_RouterInfoMutex);
    m_RouterInfo.SetProperty(ROUTER_INFO_PROPERTY_LEASESETS, std::to_string(i2p::data::netdb.GetNumLeaseSets()));
    m_RouterInfo.SetProperty(ROUTER_INFO_PROPERTY_ROUTERS, std::to_string(i2p::data::netdb.GetNumRouters()));
  }
  UpdateRouterInfo();
}

// ---------------------------------------------------------------------------------------
// Publication

uint64_t RouterContext::Publish() {
  // Sends the record to the closest floodfill not yet tried in this round and returns the
  // milliseconds to wait before the next attempt. It arms no timer itself; both callers pass the
  // result to SchedulePublishResend.
  auto& transports = i2p::transport::transports;
  if (!transports.IsOnline()) return ROUTER_INFO_NO_TUNNELS_RETRY;
  // After more than the permitted number of attempts without a reply the list starts over, so
  // floodfills asked earlier become eligible again.
  if (m_PublishExcluded.size() > size_t(ROUTER_INFO_MAX_PUBLISH_EXCLUDED_FLOODFILLS)) {
    LogPrint(eLogError, "Router: Couldn't publish our RouterInfo to ", ROUTER_INFO_MAX_PUBLISH_EXCLUDED_FLOODFILLS,
             " closest routers. Try again");
    m_PublishExcluded.clear();
    UpdateTimestamp(i2p::util::NowSeconds());
  }
  uint64_t timeout = ROUTER_INFO_CONFIRMATION_TIMEOUT;
  const i2p::data::NetDb::Excluded excluded(m_PublishExcluded.begin(), m_PublishExcluded.end());
  auto floodfill = i2p::data::netdb.GetClosestFloodfill(GetIdentHash(), excluded);
  if (!floodfill) {
    LogPrint(eLogWarning, "Router: Can't find floodfill to publish our RouterInfo");
    // Leaves the token of the previous attempt in force, so a late reply to that one still ends
    // the round.
    return ROUTER_INFO_NO_TUNNELS_RETRY;
  }
  uint32_t replyToken;
  RAND_bytes(reinterpret_cast<uint8_t*>(&replyToken), sizeof(replyToken));
  const auto& floodfillHash = floodfill->GetIdentHash();
  LogPrint(eLogInfo, "Router: Publishing our RouterInfo to ", floodfillHash.ToBase64().substr(0, 4),
           ". reply token=", replyToken);
  // The resend is posted and not called in place, because it changes the timer and the list that
  // belong to the service thread. Once the service has stopped, the post is refused and nothing
  // happens.
  auto onDrop = [this]() {
    PostToService([this]() { HandlePublishResendTimer(boost::system::error_code()); });
  };
  const RouterStatus status = m_Status;
  // The record goes directly if a connection is already open, or if one can be made: a shared
  // transport, a status other than Proxy and Stan, and no restricted routes. Otherwise it goes
  // through the exploratory tunnels.
  const bool direct =
      transports.IsConnected(floodfillHash) ||
      ((m_RouterInfo.GetSupportedTransports() & floodfill->GetReachableTransports()) &&
       status != eRouterStatusProxy && status != eRouterStatusStan && !transports.RoutesRestricted());
  if (direct) {
    // Tunnel id 0 together with our own hash asks the floodfill to send its reply straight to us.
    auto msg = CreateRouterInfoDatabaseStoreMsg(GetSharedRouterInfo(), replyToken, 0, GetIdentHash());
    msg->onDrop = onDrop;
    transports.SendMessage(floodfillHash, msg);
  } else {
    auto pool = i2p::tunnel::tunnels.GetExploratoryPool();
    // A pair of tunnels is needed, one to carry the store and one for the reply. Each is picked by
    // the floodfill's transports for its direction.
    auto outbound = pool ? pool->GetNextOutboundTunnel(nullptr, floodfill->GetCompatibleTransports(false)) : nullptr;
    auto inbound = pool ? pool->GetNextInboundTunnel(nullptr, floodfill->GetCompatibleTransports(true)) : nullptr;
    if (!outbound || !inbound) {
      timeout = ROUTER_INFO_NO_TUNNELS_RETRY;
      LogPrint(eLogWarning, "Router: Can't publish our RouterInfo. No tunnels. Try again in ", timeout,
               " milliseconds");
    } else {
      // The reply is to go to the gateway of the inbound tunnel, so the floodfill need not reach
      // us directly.
      auto msg = CreateRouterInfoDatabaseStoreMsg(GetSharedRouterInfo(), replyToken, inbound->GetNextTunnelID(),
                                                  inbound->GetNextIdentHash());
      msg->onDrop = onDrop;
      // The garlic layer keeps the end of the outbound tunnel from reading the store; only the
      // floodfill can open it.
      auto garlic = WrapMessageForRouter(floodfill, msg);
      if (garlic) {
        garlic->onDrop = onDrop;  // the store itself is never queued: its garlic is
        outbound->SendTunnelDataMsgTo(floodfillHash, 0, garlic);
      }
      // The reply comes by way of tunnels, so their latencies are added to the wait: 300 ms and
      // 450 ms make it 750 ms longer.
      timeout += TunnelLatencyMs(*inbound) + TunnelLatencyMs(*outbound);
    }
  }
  // Also done when no tunnels were found, so the next attempt moves on to another floodfill.
  m_PublishExcluded.insert(floodfillHash);
  // Stored after sending, yet before a reply can be handled: the replies are posted to this same
  // thread and wait until this handler returns.
  m_PublishReplyToken = replyToken;
  return timeout;
}

}  // namespace i2p

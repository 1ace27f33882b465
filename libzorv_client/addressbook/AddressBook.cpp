/*
 * Resolves I2P names to addresses and runs the background work that keeps the name map current. A
 * lookup goes through GetAddress, which decodes self-contained forms directly and consults the
 * shared map for host names, asking the network when the map has no entry. Start loads the map
 * from storage or from hosts.txt, then arms the subscription timer, the datagram receiver and the
 * cache timer on the shared destination. Stop undoes this in a strict order: receiver, resolvers,
 * timer handlers, running download, timers, then the final save. The map, the timers and the
 * handlers' stop flag each have their own mutex, and the handlers' mutex is taken before the
 * timers' one.
 */
#include "addressbook/AddressBook.h"

#include <chrono>
#include <cstring>
#include <fstream>

#include "addressbook/AddressBookStorage.h"
#include "addressbook/AddressBookSubscription.h"
#include "addressbook/AddressResolver.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "util/Base.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"

namespace i2p {
namespace client {

namespace {
constexpr std::string_view kB32Suffix = ".b32.i2p";
constexpr std::string_view kI2PSuffix = ".i2p";
// A 32-byte hash is 256 bits, and at 5 bits per Base32 character that takes 52 characters (260
// bits, the last 4 spare).
constexpr size_t kBase32HashLen = 52;
}  // namespace

// ---------------------------------------------------------------------------------------
// Address

Address::Address(const i2p::data::IdentHash& hash) : addressType(eAddressIndentHash), identHash(hash) {}

// Length decides the form. A text of 52 characters is decoded as a hash, 53 or more is tried as a
// blinded key, and 51 or fewer stays invalid. The type starts as invalid and changes only after a
// successful decode, so callers must check IsValid before using either field.
Address::Address(std::string_view b32) : addressType(eAddressInvalid) {
  std::memset(identHash.data(), 0, 32);
  if (b32.size() > kBase32HashLen) {
    auto key = std::make_shared<i2p::data::BlindedPublicKey>(std::string(b32));
    if (key->IsValid()) {
      blindedPublicKey = std::move(key);
      addressType = eAddressBlindedPublicKey;
    }
  } else if (b32.size() == kBase32HashLen &&
             i2p::data::DecodeBase32(b32.data(), b32.size(), identHash.data(), 32) == 32)
    addressType = eAddressIndentHash;
}

std::string Address::ToBase32() const {
  if (addressType == eAddressBlindedPublicKey && blindedPublicKey) return blindedPublicKey->ToB33();
  if (addressType == eAddressIndentHash) return identHash.ToBase32();
  return {};
}

// Two invalid addresses are unequal, even when an address is compared with itself. For blinded
// keys both signature types must agree before the 32 key bytes are compared, since the same bytes
// under another type are a different address.
bool Address::operator==(const Address& other) const {
  if (addressType != other.addressType) return false;
  switch (addressType) {
    case eAddressIndentHash:
      return identHash == other.identHash;
    case eAddressBlindedPublicKey:
      return blindedPublicKey && other.blindedPublicKey &&
             blindedPublicKey->GetSigType() == other.blindedPublicKey->GetSigType() &&
             blindedPublicKey->GetBlindedSigType() == other.blindedPublicKey->GetBlindedSigType() &&
             !std::memcmp(blindedPublicKey->GetPublicKey(), other.blindedPublicKey->GetPublicKey(), 32);
    default:
      return false;
  }
}

bool IsValidHostName(std::string_view name) {
  if (name.empty() || name.size() > MAX_HOST_NAME_LENGTH) return false;
  // Starting as if a dot came before the name lets one test reject both a leading dot and an empty
  // label. ".a" fails at its first character and "a..b" at its second dot.
  char prev = '.';  // no leading dot
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  // A trailing dot would leave an empty last label, which the loop cannot see: "a.b." passes every
  // step and ends with prev at '.'.
  return prev != '.';
}

// ---------------------------------------------------------------------------------------
// Construction and resolution

AddressBook::AddressBook(SharedDestinationSource sharedDestination, LocalDestinationFinder localDestinations)
    : m_SharedDestination(std::move(sharedDestination)), m_LocalDestinations(std::move(localDestinations)) {}

AddressBook::~AddressBook() {
  // Stop may have run already. A second run is harmless after a complete stop, because the storage
  // and the download are gone by then, and it gives an abandoned download another round of
  // waiting.
  Stop();
  {
    std::lock_guard<std::mutex> l(m_TimersMutex);
    m_SubscriptionsUpdateTimer.reset();
    m_AddressCacheUpdateTimer.reset();
  }
  m_Resolvers.clear();
}

std::shared_ptr<ClientDestination> AddressBook::GetSharedLocalDestination() const {
  return m_SharedDestination ? m_SharedDestination() : nullptr;
}

std::shared_ptr<const Address> AddressBook::GetAddress(std::string_view address) {
  // This test must come before the ".i2p" one, because a ".b32.i2p" name ends in ".i2p" too and
  // would otherwise be looked up as a host name. It needs no map, so these names resolve even when
  // the book is disabled.
  const auto pos = address.find(kB32Suffix);
  if (pos != std::string_view::npos) {
    auto addr = std::make_shared<const Address>(address.substr(0, pos));
    return addr->IsValid() ? addr : nullptr;
  }
  if (address.size() >= kI2PSuffix.size() && address.substr(address.size() - kI2PSuffix.size()) == kI2PSuffix) {
    if (!m_IsEnabled) return nullptr;
    auto addr = FindAddress(address);
    if (addr) return addr->IsValid() ? addr : nullptr;
    // The answer arrives later on the destination's loop, so this call still returns null. The
    // caller has to ask again once the name may have entered the map.
    LookupAddress(address);
    return nullptr;
  }
  i2p::data::IdentityEx ident;
  if (!ident.FromBase64(std::string(address))) return nullptr;
  return std::make_shared<const Address>(ident.GetIdentHash());
}

// The returned shared pointer keeps the address alive after the lock is released, even if another
// thread replaces the entry meanwhile.
std::shared_ptr<const Address> AddressBook::FindAddress(std::string_view address) {
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  auto it = m_Addresses.find(address);
  return it != m_Addresses.end() ? it->second : nullptr;
}

bool AddressBook::RecordMatches(const std::string& address, const std::string& jump) {
  auto addr = FindAddress(address);
  // An unknown name or one stored with a blinded key never matches, since both forms of jump text
  // are compared as ident hashes.
  if (!addr || !addr->IsIdentHash()) return false;
  const auto pos = jump.find(kB32Suffix);
  if (pos != std::string::npos) {
    i2p::data::IdentHash decoded;
    std::memset(decoded.data(), 0, 32);
    if (!i2p::data::DecodeBase32(jump.data(), pos, decoded.data(), 32)) return false;
    return decoded == addr->identHash;
  }
  i2p::data::IdentityEx ident;
  if (!ident.FromBase64(jump)) return false;
  return ident.GetIdentHash() == addr->identHash;
}

void AddressBook::InsertAddress(const std::string& address, const std::string& jump) {
  if (!IsValidHostName(address)) {
    LogPrint(eLogError, "Addressbook: Malformed domain: ", address);
    return;
  }
  // Held to the end, so the storage and the map are updated together. The mutex is not recursive:
  // nothing below may call FindAddress or GetAddress. An existing entry for the name is replaced.
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  const auto pos = jump.find(kB32Suffix);
  if (pos != std::string::npos) {
    m_Addresses[address] = std::make_shared<const Address>(std::string_view(jump).substr(0, pos));
    LogPrint(eLogInfo, "Addressbook: Added ", address, " -> ", jump);
    return;
  }
  auto ident = std::make_shared<i2p::data::IdentityEx>();
  if (!ident->FromBase64(jump)) {
    LogPrint(eLogError, "Addressbook: Malformed address ", jump);
    return;
  }
  // Only a full Base64 destination can be stored as an identity. The ".b32.i2p" form above carries
  // no more than a hash or blinded key, so it goes into the map alone.
  if (m_Storage) m_Storage->AddAddress(ident);
  m_Addresses[address] = std::make_shared<const Address>(ident->GetIdentHash());
  LogPrint(eLogInfo, "Addressbook: Added ", address, " -> ", i2p::data::MakeB32Address(ident->GetIdentHash()));
}

void AddressBook::InsertFullAddress(std::shared_ptr<const i2p::data::IdentityEx> address) {
  if (m_Storage) m_Storage->AddAddress(address);
}

std::shared_ptr<const i2p::data::IdentityEx> AddressBook::GetFullAddress(const std::string& address) {
  // This goes through GetAddress, so an unknown host name also starts a network lookup here.
  // Blinded addresses give null, because the storage is searched by ident hash.
  auto addr = GetAddress(address);
  if (!addr || !addr->IsIdentHash() || !m_Storage) return nullptr;
  return m_Storage->GetAddress(addr->identHash);
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void AddressBook::Start() {
  bool enabled = true;
  i2p::config::QueryOption("addressbook.enabled", enabled);
  m_IsEnabled = enabled;
  if (!enabled) return;
  {
    std::lock_guard<std::mutex> l(m_TimersMutex);
    // A previous Stop leaves its flag set for good, so each start needs a fresh one. Old handlers
    // keep their own copy and still see themselves as stopped.
    m_TimersLife = std::make_shared<TimersLife>();
  }
  if (!m_Storage) m_Storage = std::make_unique<AddressBookFilesystemStorage>();
  m_Storage->Init();
  LoadHosts();
  StartSubscriptions();
  StartLookups();
  ScheduleCacheUpdate();
}

void AddressBook::LoadHosts() {
  int count;
  {
    // The lock ends before the hosts.txt fallback, since LoadHostsFromStream works under the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    count = m_Storage->Load(m_Addresses);
  }
  if (count > 0) {
    m_IsLoaded = true;
    return;
  }
  std::ifstream f(i2p::fs::JoinDataDir("hosts.txt"), std::ifstream::in);
  if (f.is_open()) {
    LoadHostsFromStream(f, false);
    m_IsLoaded = true;
  }
  m_Storage->ResetEtags();
}

void AddressBook::StartSubscriptions() {
  LoadSubscriptions();
  // With a filled book and nothing to subscribe to, no timer is created, and later ArmUpdateTimer
  // calls then do nothing. An unloaded book goes on even without subscriptions.
  if (m_IsLoaded && m_Subscriptions.empty()) return;
  auto dest = GetSharedLocalDestination();
  if (!dest) {
    LogPrint(eLogCritical, "Addressbook: Can't start subscriptions: missing shared local destination");
    return;
  }
  std::lock_guard<std::mutex> l(m_TimersMutex);
  m_SubscriptionsUpdateTimer = std::make_unique<boost::asio::steady_timer>(dest->GetService());
  ArmUpdateTimerLocked(INITIAL_SUBSCRIPTION_UPDATE_TIMEOUT);
}

void AddressBook::StartLookups() {
  auto dest = GetSharedLocalDestination();
  if (!dest) return;
  auto datagram = dest->GetDatagramDestination();
  if (!datagram) datagram = dest->CreateDatagramDestination(true, 1);
  // The receiver captures a bare this pointer, so StopLookups must remove it before the book goes
  // away.
  datagram->SetReceiver(
      [this](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
             const i2p::util::Mapping*) { HandleLookupResponse(from, fromPort, toPort, buf, len); },
      ADDRESS_RESPONSE_DATAGRAM_PORT);
}

void AddressBook::StopLookups() {
  auto dest = GetSharedLocalDestination();
  if (!dest) return;
  if (auto datagram = dest->GetDatagramDestination()) datagram->ResetReceiver(ADDRESS_RESPONSE_DATAGRAM_PORT);
}

void AddressBook::ScheduleCacheUpdate() {
  std::lock_guard<std::mutex> l(m_TimersMutex);
  if (!m_AddressCacheUpdateTimer) {
    auto dest = GetSharedLocalDestination();
    if (!dest) return;
    m_AddressCacheUpdateTimer = std::make_unique<boost::asio::steady_timer>(dest->GetService());
  }
  m_AddressCacheUpdateTimer->expires_after(ScaledTimer(ADDRESS_CACHE_UPDATE_INTERVAL));
  // Cancelling a timer cannot recall a handler that is already queued, so the handler may run
  // after the book is freed. It therefore shares ownership of the life object and checks its flag
  // before touching this.
  m_AddressCacheUpdateTimer->async_wait([this, life = m_TimersLife](const boost::system::error_code& ecode) {
    std::lock_guard<std::mutex> alive(life->mutex);
    if (ecode == boost::asio::error::operation_aborted || life->stopped) return;
    if (m_Storage) m_Storage->CleanUpCache();
    ScheduleCacheUpdate();
  });
}

void AddressBook::Stop() {
  StopLookups();
  // The resolvers hold their destinations: these go with the other destinations, while the
  // tunnels that own their pools still exist, and not whenever the book itself is freed.
  m_Resolvers.clear();
  // The pointer is copied and the timers mutex released before the life mutex is taken. Handlers
  // lock in the order life, then timers, when they re-arm, so holding both here in the opposite
  // order could deadlock.
  std::shared_ptr<TimersLife> life;
  {
    std::lock_guard<std::mutex> l(m_TimersMutex);
    life = m_TimersLife;
  }
  {
    std::lock_guard<std::mutex> l(life->mutex);  // waits for a handler under way
    life->stopped = true;
  }
  {
    std::lock_guard<std::mutex> l(m_TimersMutex);
    if (m_SubscriptionsUpdateTimer) m_SubscriptionsUpdateTimer->cancel();
  }
  // the download re-arms the update timer when it ends, so the timers go after it
  if (m_Downloading.valid()) {
    if (m_Downloading.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      LogPrint(eLogInfo, "Addressbook: Subscriptions are downloading, abort");
      bool done = false;
      // Up to 30 waits of 1000 ms, so about 30 seconds before the timer scale is applied, ending
      // early once the download is ready.
      for (int i = 0; i < SUBSCRIPTION_STOP_WAITS && !done; i++)
        done = m_Downloading.wait_for(ScaledTimer(SUBSCRIPTION_STOP_WAIT)) == std::future_status::ready;
      if (done) {
        LogPrint(eLogInfo, "Addressbook: Subscriptions download complete");
        // Taking the result makes the future invalid. The code below and StopSubscriptions read
        // valid() as "a download was abandoned", so this call is what lets the storage and
        // subscriptions be released.
        m_Downloading.get();
      } else
        LogPrint(eLogError, "Addressbook: Subscription download timeout");
    } else
      m_Downloading.get();
  }
  {
    std::lock_guard<std::mutex> l(m_TimersMutex);
    if (m_SubscriptionsUpdateTimer) {
      m_SubscriptionsUpdateTimer->cancel();
      m_SubscriptionsUpdateTimer.reset();
    }
    if (m_AddressCacheUpdateTimer) {
      m_AddressCacheUpdateTimer->cancel();
      m_AddressCacheUpdateTimer.reset();
    }
  }
  if (m_Storage && !m_Downloading.valid()) {
    {
      std::lock_guard<std::mutex> l(m_AddressBookMutex);
      m_Storage->Save(m_Addresses);
    }
    m_Storage.reset();
  } else if (m_Storage) {
    // an abandoned download still imports through the storage: save, keep it for the destructor
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    m_Storage->Save(m_Addresses);
  }
  StopSubscriptions();
}

void AddressBook::StopSubscriptions() {
  if (m_Downloading.valid()) return;  // the running download holds its subscription
  m_DefaultSubscription = nullptr;
  m_Subscriptions.clear();
}

// Timers are bound to the loop of the destination they were created on, so they are rebuilt rather
// than re-armed, to follow a replaced shared destination. A timer that did not exist before is not
// created.
void AddressBook::RestartTimers() {
  bool cache = false;
  {
    std::lock_guard<std::mutex> l(m_TimersMutex);
    if (m_SubscriptionsUpdateTimer) {
      m_SubscriptionsUpdateTimer->cancel();
      m_SubscriptionsUpdateTimer.reset();
      if (auto dest = GetSharedLocalDestination()) {
        m_SubscriptionsUpdateTimer = std::make_unique<boost::asio::steady_timer>(dest->GetService());
        ArmUpdateTimerLocked(INITIAL_SUBSCRIPTION_UPDATE_TIMEOUT);
      }
    }
    if (m_AddressCacheUpdateTimer) {
      m_AddressCacheUpdateTimer->cancel();
      m_AddressCacheUpdateTimer.reset();
      cache = true;
    }
  }
  // Called after the block because ScheduleCacheUpdate locks the timers mutex itself. It finds the
  // timer reset and creates it on the current destination.
  if (cache) ScheduleCacheUpdate();
}

void AddressBook::ArmUpdateTimer(uint64_t ms) {
  std::lock_guard<std::mutex> l(m_TimersMutex);
  ArmUpdateTimerLocked(ms);
}

void AddressBook::ArmUpdateTimerLocked(uint64_t ms) {
  // No timer means that subscriptions are stopped or were never started. A download ending after
  // Stop thus cannot schedule another one.
  if (!m_SubscriptionsUpdateTimer) return;
  // Setting a new expiry cancels a wait still pending. Its handler then gets operation_aborted and
  // returns, so re-arming replaces the earlier schedule instead of adding a second.
  m_SubscriptionsUpdateTimer->expires_after(ScaledTimer(ms));
  m_SubscriptionsUpdateTimer->async_wait([this, life = m_TimersLife](const boost::system::error_code& ecode) {
    std::lock_guard<std::mutex> alive(life->mutex);
    if (ecode != boost::asio::error::operation_aborted && !life->stopped) HandleSubscriptionsUpdateTimer(ecode);
  });
}

}  // namespace client
}  // namespace i2p

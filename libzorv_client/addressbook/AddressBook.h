#ifndef ZORV_CLIENT_ADDRESS_BOOK_H
#define ZORV_CLIENT_ADDRESS_BOOK_H

// Addresses and the address book. An Address is an ident hash or a blinded key (a b33
// address). The book resolves ".b32.i2p" names and full Base64 destinations by themselves and
// ".i2p" host names through its map of names, which it loads from and saves to its files in
// <datadir>/addressbook, keeps current from subscriptions (hosts files fetched over I2P streams)
// and fills from name lookups over datagrams (port 54 asks, port 53 answers).
//
// Threads: the resolution and edit operations run on any caller's thread (the book mutex guards
// the map, the lookups mutex the pending lookups); Start, StartResolvers, RestartTimers and
// Stop run on the thread of the client-services manager; the timers and the lookup answers run
// on the shared local destination's loop; a subscription download runs on a thread of its own.

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/Blinding.h"
#include "data/Identity.h"

namespace i2p {
namespace client {

class ClientDestination;
class AddressBookStorage;
class AddressBookSubscription;
class AddressResolver;

// Timers and waits of the book, in milliseconds before the destinations' timer scale.
constexpr uint64_t CONTINIOUS_SUBSCRIPTION_UPDATE_TIMEOUT = 720 * 60000;  // after a success of a loaded book
constexpr uint64_t INITIAL_SUBSCRIPTION_UPDATE_TIMEOUT = 180 * 1000;      // after Start or RestartTimers
constexpr uint64_t INITIAL_SUBSCRIPTION_RETRY_TIMEOUT = 60 * 1000;        // download running, or not ready
constexpr uint64_t SUBSCRIPTION_RETRY_STEP = 5 * 60000;                   // 5 x (n + 1) minutes
constexpr int SUBSCRIPTION_MAX_STEPPED_RETRIES = 10;                      // then 720 minutes
constexpr uint64_t ADDRESS_CACHE_UPDATE_INTERVAL = 76 * 1000;
constexpr uint64_t ADDRESS_CACHE_EXPIRATION = 710;                        // seconds
constexpr uint64_t SUBSCRIPTION_STOP_WAIT = 1000;                         // one of the waits in Stop
constexpr int SUBSCRIPTION_STOP_WAITS = 30;
// Pending name lookups: each expires unanswered after this, and there are never more.
constexpr uint64_t LOOKUP_EXPIRATION = 60 * 1000;
constexpr size_t MAX_PENDING_LOOKUPS = 1024;
// Datagram ports of the name lookups.
constexpr uint16_t ADDRESS_RESOLVER_DATAGRAM_PORT = 53;
constexpr uint16_t ADDRESS_RESPONSE_DATAGRAM_PORT = 54;
// The longest host name: a lookup request carries its length in one byte.
constexpr size_t MAX_HOST_NAME_LENGTH = 255;

struct Address {
  enum { eAddressIndentHash = 0, eAddressBlindedPublicKey = 1, eAddressInvalid = 2 } addressType;
  i2p::data::IdentHash identHash;
  std::shared_ptr<i2p::data::BlindedPublicKey> blindedPublicKey;

  explicit Address(const i2p::data::IdentHash& hash);
  // The text of a ".b32.i2p" name without its suffix: exactly 52 Base32 characters are an
  // ident hash, longer texts a b33 address; anything else is invalid.
  explicit Address(std::string_view b32);

  bool IsIdentHash() const { return addressType == eAddressIndentHash; }
  bool IsValid() const { return addressType != eAddressInvalid; }
  std::string ToBase32() const;
  bool operator==(const Address& other) const;
};

// Host name to address, ordered byte-wise, searchable by string_view.
using AddressMap = std::map<std::string, std::shared_ptr<const Address>, std::less<>>;

// A host name that may enter the book: 1 to MAX_HOST_NAME_LENGTH bytes of lower-case letters,
// digits, "-" and ".", in non-empty labels.
bool IsValidHostName(std::string_view name);

class AddressBook {
 public:
  // Where the book finds the shared local destination (it may be absent or replaced) and the
  // local destinations by ident hash; the client-services manager passes its own.
  using SharedDestinationSource = std::function<std::shared_ptr<ClientDestination>()>;
  using LocalDestinationFinder = std::function<std::shared_ptr<ClientDestination>(const i2p::data::IdentHash&)>;

  explicit AddressBook(SharedDestinationSource sharedDestination = nullptr,
                       LocalDestinationFinder localDestinations = nullptr);
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  void Start();
  void StartResolvers();
  void RestartTimers();
  void Stop();
  bool IsEnabled() const { return m_IsEnabled; }

  // Resolution and edits, any thread. GetAddress: null when the name cannot be resolved (now);
  // an unknown ".i2p" name is asked of its parent domain's destination.
  std::shared_ptr<const Address> GetAddress(std::string_view address);
  std::shared_ptr<const Address> FindAddress(std::string_view address);
  bool RecordMatches(const std::string& address, const std::string& jump);
  void InsertAddress(const std::string& address, const std::string& jump);
  void InsertFullAddress(std::shared_ptr<const i2p::data::IdentityEx> address);
  std::shared_ptr<const i2p::data::IdentityEx> GetFullAddress(const std::string& address);
  void LookupAddress(std::string_view address);

  // A hosts file, line by line, under the book mutex; false when its last line was cut.
  bool LoadHostsFromStream(std::istream& f, bool isUpdate);
  // The end of a download (on its thread): schedules the next one.
  void DownloadComplete(bool success, const i2p::data::IdentHash& subscription, const std::string& etag,
                        const std::string& lastModified);
  // The lookup answers, on port 54 of the shared local destination.
  void HandleLookupResponse(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                            size_t len);

  std::shared_ptr<ClientDestination> GetSharedLocalDestination() const;
  AddressBookStorage* GetStorage() const { return m_Storage.get(); }
  bool IsLoaded() const { return m_IsLoaded; }
  int GetRetryCount() const { return m_NumRetries; }
  size_t GetNumPendingLookups() const;
  size_t GetNumResolvers() const { return m_Resolvers.size(); }

 private:
  struct PendingLookup {
    std::string name;
    i2p::data::IdentHash parent;  // the destination asked
    uint64_t expires = 0;         // scaled monotonic milliseconds
  };

  void LoadHosts();
  void LoadSubscriptions();
  void StartSubscriptions();
  void StopSubscriptions();
  void StartLookups();
  void StopLookups();
  void ScheduleCacheUpdate();
  void HandleSubscriptionsUpdateTimer(const boost::system::error_code& ecode);
  void ArmUpdateTimer(uint64_t ms);
  void ArmUpdateTimerLocked(uint64_t ms);  // under the timers mutex
  void StartDownload(std::shared_ptr<AddressBookSubscription> subscription);
  // Under the lookups mutex: drops what has expired.
  void ExpireLookups(uint64_t now);
  void EraseLookup(uint32_t nonce);
  static uint64_t LookupClock();

  std::mutex m_AddressBookMutex;
  AddressMap m_Addresses;
  std::map<i2p::data::IdentHash, std::shared_ptr<AddressResolver>> m_Resolvers;
  mutable std::mutex m_LookupsMutex;
  std::unordered_map<uint32_t, PendingLookup> m_Lookups;
  std::map<std::string, uint32_t, std::less<>> m_LookupsByName;
  std::deque<std::pair<uint64_t, uint32_t>> m_LookupsByExpiry;  // oldest first
  std::unique_ptr<AddressBookStorage> m_Storage;
  std::atomic<bool> m_IsLoaded{false};
  std::future<void> m_Downloading;
  int m_NumRetries = 0;
  std::vector<std::shared_ptr<AddressBookSubscription>> m_Subscriptions;
  std::shared_ptr<AddressBookSubscription> m_DefaultSubscription;
  // The timers are armed from the loop, the download thread and the manager's thread.
  std::mutex m_TimersMutex;
  std::unique_ptr<boost::asio::steady_timer> m_SubscriptionsUpdateTimer, m_AddressCacheUpdateTimer;
  // Held by every timer handler: a handler that had already expired when Stop cancelled its
  // timer still runs, and must neither re-arm nor touch the book once Stop has begun (or
  // the book is gone). Stop takes the mutex, so it also waits for a handler under way.
  struct TimersLife {
    std::mutex mutex;
    bool stopped = false;
  };
  std::shared_ptr<TimersLife> m_TimersLife = std::make_shared<TimersLife>();  // under m_TimersMutex
  std::atomic<bool> m_IsEnabled{true};
  SharedDestinationSource m_SharedDestination;
  LocalDestinationFinder m_LocalDestinations;
};

}  // namespace client
}  // namespace i2p

#endif

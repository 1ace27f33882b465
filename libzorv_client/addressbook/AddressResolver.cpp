/*
 * Resolves a subdomain by asking the destination of its parent domain over datagrams, and answers
 * the same kind of question for names under this router's own destinations. On the asking side,
 * LookupAddress records a pending question under a random nonce and posts the request to the
 * destination's loop; HandleLookupResponse matches the reply by nonce and stores the hash in the
 * book. Three containers under m_LookupsMutex describe the pending questions: by nonce, by name
 * and in order of expiry. On the answering side, StartResolvers groups the local names by parent,
 * with one AddressResolver for each parent destination, whose constructor hooks it to the resolver
 * port.
 */
#include "addressbook/AddressResolver.h"

#include <openssl/rand.h>

#include <cstring>

#include "addressbook/AddressBook.h"
#include "addressbook/AddressBookStorage.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

// The zero fill supplies the four leading bytes. A 7-byte name such as a.b.i2p gives 16 bytes in
// all, with 7 at offset 8. The length limit comes first because the length must fit that single
// byte.
std::vector<uint8_t> MakeLookupRequest(uint32_t nonce, const std::string& name) {
  if (name.size() > MAX_HOST_NAME_LENGTH) return {};
  std::vector<uint8_t> buf(LOOKUP_REQUEST_HEADER_SIZE + name.size(), 0);
  i2p::util::PutBE32(buf.data() + 4, nonce);
  buf[8] = uint8_t(name.size());
  if (!name.empty()) std::memcpy(buf.data() + LOOKUP_REQUEST_HEADER_SIZE, name.data(), name.size());
  return buf;
}

// ---------------------------------------------------------------------------------------
// Asking

uint64_t AddressBook::LookupClock() {
  // the destinations' timer scale makes a pending lookup expire sooner in tests
  return i2p::util::MonotonicMilliseconds() * uint64_t(GetDestinationEnvironment().timerScale);
}

// Needs m_LookupsMutex held. Only the front is examined, which is enough because the queue is in
// order of expiry.
void AddressBook::ExpireLookups(uint64_t now) {
  while (!m_LookupsByExpiry.empty() && m_LookupsByExpiry.front().first <= now) {
    const uint32_t nonce = m_LookupsByExpiry.front().second;
    auto it = m_Lookups.find(nonce);
    // EraseLookup does not touch the queue, so a mark may outlive its question and its nonce may
    // since belong to a newer one. Comparing the expiry as well keeps an old mark from removing
    // the newer question.
    if (it != m_Lookups.end() && it->second.expires == m_LookupsByExpiry.front().first) EraseLookup(nonce);
    m_LookupsByExpiry.pop_front();
  }
  // entries answered long ago leave their marks in the queue: keep it near the table's size
  if (m_LookupsByExpiry.size() > 2 * MAX_PENDING_LOOKUPS) {
    std::deque<std::pair<uint64_t, uint32_t>> live;
    for (const auto& e : m_LookupsByExpiry) {
      auto it = m_Lookups.find(e.second);
      if (it != m_Lookups.end() && it->second.expires == e.first) live.push_back(e);
    }
    m_LookupsByExpiry.swap(live);
  }
}

// Needs m_LookupsMutex held. Removes the question from both maps and leaves its queue mark behind,
// to be recognised as stale later; an unknown nonce is ignored.
void AddressBook::EraseLookup(uint32_t nonce) {
  auto it = m_Lookups.find(nonce);
  if (it == m_Lookups.end()) return;
  auto byName = m_LookupsByName.find(it->second.name);
  // The name is released only if it still points to this nonce, so a later question for the same
  // name keeps its entry.
  if (byName != m_LookupsByName.end() && byName->second == nonce) m_LookupsByName.erase(byName);
  m_Lookups.erase(it);
}

// Questions past their expiry still count until ExpireLookups removes them.
size_t AddressBook::GetNumPendingLookups() const {
  std::lock_guard<std::mutex> l(m_LookupsMutex);
  return m_Lookups.size();
}

// For irc.zorv.i2p the parent is zorv.i2p, everything after the first dot. The parent must already
// be in the book as an ident hash, since the request is addressed to that hash; a name without a
// dot has no parent and ends here too.
void AddressBook::LookupAddress(std::string_view address) {
  const std::string name(address);
  const size_t dot = name.find('.');
  std::shared_ptr<const Address> parent;
  if (dot != std::string::npos) parent = FindAddress(std::string_view(name).substr(dot + 1));
  if (!parent || !parent->IsIdentHash()) {
    LogPrint(eLogError, "Addressbook: Can't find domain for ", name);
    return;
  }
  if (name.size() > MAX_HOST_NAME_LENGTH) {
    LogPrint(eLogError, "Addressbook: Name is too long for a lookup: ", name.size(), " bytes");
    return;
  }
  auto dest = GetSharedLocalDestination();
  if (!dest) return;
  auto datagram = dest->GetDatagramDestination();
  if (!datagram) return;
  uint32_t nonce;
  {
    std::lock_guard<std::mutex> l(m_LookupsMutex);
    const uint64_t now = LookupClock();
    // Expiry runs before the duplicate check, so an unanswered question does not block its name
    // once its time is up.
    ExpireLookups(now);
    if (m_LookupsByName.count(name)) return;  // asked already, the answer is on its way
    if (m_Lookups.size() >= MAX_PENDING_LOOKUPS && !m_LookupsByExpiry.empty()) {
      // the oldest question makes room
      while (!m_LookupsByExpiry.empty()) {
        // The binding is a copy, so both values stay valid after the pop on the next line. Stale
        // marks are dropped on the way and the loop stops at the first live question.
        const auto [expires, oldest] = m_LookupsByExpiry.front();
        m_LookupsByExpiry.pop_front();
        auto it = m_Lookups.find(oldest);
        if (it != m_Lookups.end() && it->second.expires == expires) {
          EraseLookup(oldest);
          break;
        }
      }
    }
    RAND_bytes(reinterpret_cast<uint8_t*>(&nonce), sizeof(nonce));
    // Simply overwriting the entry would leave the older name in m_LookupsByName, and that name
    // would then look as if it had been asked already.
    EraseLookup(nonce);  // a colliding nonce replaces the older question
    const uint64_t expires = now + LOOKUP_EXPIRATION;
    m_Lookups[nonce] = PendingLookup{name, parent->identHash, expires};
    m_LookupsByName[name] = nonce;
    // Every mark is a clock reading taken under this mutex plus the same constant, which keeps the
    // queue in order of expiry.
    m_LookupsByExpiry.emplace_back(expires, nonce);
  }
  LogPrint(eLogDebug, "Addressbook: Lookup of ", name, " to ", parent->identHash.ToBase32(), " nonce=", nonce);
  auto request = MakeLookupRequest(nonce, name);
  const auto to = parent->identHash;
  // datagrams are sent on their destination's loop
  boost::asio::post(dest->GetService(), [datagram, request = std::move(request), to]() {
    datagram->SendDatagramTo(request.data(), request.size(), to, ADDRESS_RESPONSE_DATAGRAM_PORT,
                             ADDRESS_RESOLVER_DATAGRAM_PORT);
  });
}

void AddressBook::HandleLookupResponse(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t,
                                       const uint8_t* buf, size_t len) {
  // The nonce occupies bytes 4 to 7 and the hash bytes 8 to 39, so this check covers both reads
  // below.
  if (len < LOOKUP_RESPONSE_SIZE) {
    LogPrint(eLogError, "Addressbook: Lookup response is too short ", len);
    return;
  }
  const uint32_t nonce = i2p::util::BufBE32(buf + 4);
  LogPrint(eLogDebug, "Addressbook: Lookup response received from ", from.GetIdentHash().ToBase32(), " nonce=", nonce);
  std::string name;
  {
    std::lock_guard<std::mutex> l(m_LookupsMutex);
    auto it = m_Lookups.find(nonce);
    if (it == m_Lookups.end()) return;
    // only the destination that was asked answers, from its resolver's port
    if (it->second.parent != from.GetIdentHash() || fromPort != ADDRESS_RESOLVER_DATAGRAM_PORT) {
      LogPrint(eLogWarning, "Addressbook: Lookup response from ", from.GetIdentHash().ToBase32(), " port ", fromPort,
               " was not asked for");
      // The question stays pending, so a mismatched reply does not stop the real one from being
      // accepted.
      return;
    }
    name = it->second.name;
    EraseLookup(nonce);
  }
  i2p::data::IdentHash hash(buf + 8);
  if (hash.IsZero()) {
    LogPrint(eLogInfo, "AddressBook: Lookup response: ", name, " not found");
    return;
  }
  // m_LookupsMutex was released at the end of the block above, so the two mutexes are never held
  // together here.
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  m_Addresses[name] = std::make_shared<const Address>(hash);
}

// ---------------------------------------------------------------------------------------
// Answering

void AddressBook::StartResolvers() {
  if (!m_Storage) return;
  AddressMap localAddresses;
  m_Storage->LoadLocal(localAddresses);
  for (const auto& [name, addr] : localAddresses) {
    if (!addr || !addr->IsIdentHash()) continue;
    const size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    auto parent = FindAddress(std::string_view(name).substr(dot + 1));
    if (!parent || !parent->IsIdentHash()) continue;
    auto dest = m_LocalDestinations ? m_LocalDestinations(parent->identHash) : nullptr;
    if (!dest) continue;
    // The slot is created only after every check has passed, so no empty resolver stays in the
    // map. Names with the same parent share one resolver.
    auto& resolver = m_Resolvers[parent->identHash];
    if (!resolver) resolver = std::make_shared<AddressResolver>(dest);
    resolver->AddAddress(name, addr->identHash);
  }
}

AddressResolver::AddressResolver(std::shared_ptr<ClientDestination> destination)
    : m_LocalDestination(std::move(destination)) {
  if (!m_LocalDestination) return;
  auto datagram = m_LocalDestination->GetDatagramDestination();
  if (!datagram) datagram = m_LocalDestination->CreateDatagramDestination(true, 1);
  // The closure shares ownership of Life, so the mutex and flag exist even if a call arrives after
  // the resolver is destroyed; this is used only while gone is false.
  datagram->SetReceiver(
      [this, life = m_Life](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                            size_t len, const i2p::util::Mapping*) {
        std::lock_guard<std::mutex> l(life->mutex);
        if (!life->gone) HandleRequest(from, fromPort, toPort, buf, len);
      },
      ADDRESS_RESOLVER_DATAGRAM_PORT);
}

AddressResolver::~AddressResolver() {
  {
    // The inner block releases the mutex before ResetReceiver is called.
    std::lock_guard<std::mutex> l(m_Life->mutex);
    m_Life->gone = true;
  }
  if (!m_LocalDestination) return;
  if (auto datagram = m_LocalDestination->GetDatagramDestination())
    datagram->ResetReceiver(ADDRESS_RESOLVER_DATAGRAM_PORT);
}

void AddressResolver::AddAddress(const std::string& name, const i2p::data::IdentHash& ident) {
  m_LocalAddresses[name] = ident;
}

std::vector<uint8_t> AddressResolver::Answer(const uint8_t* buf, size_t len) const {
  // The length byte is read only once the header is known to be present. A length of 7 needs at
  // least 16 bytes; extra bytes at the end are ignored.
  if (len < LOOKUP_REQUEST_HEADER_SIZE || len < size_t(buf[8]) + LOOKUP_REQUEST_HEADER_SIZE) {
    LogPrint(eLogError, "Addressbook: Address request is too short ", len);
    return {};
  }
  const std::string name(reinterpret_cast<const char*>(buf + LOOKUP_REQUEST_HEADER_SIZE), buf[8]);
  LogPrint(eLogDebug, "Addressbook: Address request ", name);
  // An unknown name leaves the hash field zero, which HandleLookupResponse on the asking side
  // reads as not found.
  std::vector<uint8_t> response(LOOKUP_RESPONSE_SIZE, 0);
  std::memcpy(response.data() + 4, buf + 4, 4);
  auto it = m_LocalAddresses.find(name);
  if (it != m_LocalAddresses.end()) std::memcpy(response.data() + 8, it->second, 32);
  return response;
}

// The reply swaps the request's ports: it leaves from the port that was asked and goes to the port
// that asked.
void AddressResolver::HandleRequest(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                    const uint8_t* buf, size_t len) {
  auto response = Answer(buf, len);
  if (response.empty() || !m_LocalDestination) return;
  if (auto datagram = m_LocalDestination->GetDatagramDestination())
    datagram->SendDatagramTo(response.data(), response.size(), from.GetIdentHash(), toPort, fromPort);
}

}  // namespace client
}  // namespace i2p

/*
 * Turns the name map into index text and back, and keeps full identities in a memory cache with
 * one file each behind it. Init has to succeed first: it builds the paths, and while they are
 * empty the index and etag methods neither read nor write. Load and LoadLocal pass file bytes
 * through LoadFromFile to ParseAddressIndex; Save goes the other way through FormatAddressIndex,
 * then asks GetAddress for the identities of the hosts dump. The cache methods share one mutex and
 * release it before they touch a file.
 */
#include "addressbook/AddressBookStorage.h"

#include <filesystem>
#include <fstream>

#include "util/Base.h"
#include "util/Config.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {
constexpr const char* kIndexFile = "addresses.csv";
constexpr const char* kLocalFile = "local.csv";
constexpr const char* kEtagsDir = "etags";

// The index holds one Base32 ident hash per line: 32 bytes in 52 characters (the last 4 bits
// zero). Encoded and decoded here in groups of 5 bytes to 8 characters, without the temporary
// strings and the bit-at-a-time loop of the general codec, which dominated Load and Save.
constexpr size_t kHashLen = 32;
constexpr size_t kHashBase32Len = 52;
// 32 bytes are 256 bits, and with 4 bits of padding that makes 260, or 52 characters of 5 bits.
// The codec writes straight into the hash object, so its size has to match too.
static_assert(kHashLen * 8 + 4 == kHashBase32Len * 5 && sizeof(i2p::data::IdentHash) == kHashLen);
constexpr char kBase32Chars[] = "abcdefghijklmnopqrstuvwxyz234567";

// Maps a character to its 5-bit value: 'a' gives 0, '2' gives 26 and '7' gives 31. Everything
// else, capitals included, stays -1, and DecodeHashBase32 relies on that sign. The index is cast
// to uint8_t so that a negative char can't reach outside the table.
struct Base32Table {
  int8_t value[256];
  constexpr Base32Table() : value() {
    for (auto& v : value) v = -1;
    for (int i = 0; i < 32; i++) value[uint8_t(kBase32Chars[i])] = int8_t(i);
  }
};
constexpr Base32Table kBase32Values;

// Six groups of 5 bytes give 48 characters and the last 2 bytes give 4 more. Exactly 52 characters
// are written, without a terminating zero, so the caller has to carry the length.
void EncodeHashBase32(const uint8_t* in, char* out) {
  auto put = [&out](uint64_t bits, int chars) {  // the top 5 * chars of 40 bits
    for (int i = 0; i < chars; i++) *out++ = kBase32Chars[(bits >> (35 - 5 * i)) & 0x1F];
  };
  for (size_t g = 0; g < 30; g += 5)
    put(uint64_t(in[g]) << 32 | uint64_t(in[g + 1]) << 24 | uint64_t(in[g + 2]) << 16 | uint64_t(in[g + 3]) << 8 |
            in[g + 4],
        8);
  // The 16 remaining bits fill three characters and the top bit of the fourth; its other 4 bits
  // are zero because nothing was shifted into them.
  put(uint64_t(in[30]) << 32 | uint64_t(in[31]) << 24, 4);
}

// False when a character is not of the alphabet; the 4 bits after the hash are ignored, as the
// general decoder does.
bool DecodeHashBase32(const char* in, uint8_t* out) {
  auto take = [&in](int chars, uint64_t& bits) {  // into the top 5 * chars of 40 bits
    int bad = 0;
    bits = 0;
    for (int i = 0; i < chars; i++) {
      const int v = kBase32Values.value[uint8_t(*in++)];
      // A single -1 makes the whole OR negative, so one test after the loop covers the group
      // without a branch per character.
      bad |= v;
      bits |= uint64_t(uint8_t(v) & 0x1F) << (35 - 5 * i);
    }
    return bad >= 0;
  };
  uint64_t bits;
  for (size_t g = 0; g < 30; g += 5) {
    // Groups decoded before the bad one are already in the output, so it holds a hash only when
    // the function returns true.
    if (!take(8, bits)) return false;
    for (int b = 0; b < 5; b++) out[g + size_t(b)] = uint8_t(bits >> (32 - 8 * b));
  }
  if (!take(4, bits)) return false;
  out[30] = uint8_t(bits >> 32);
  out[31] = uint8_t(bits >> 24);
  return true;
}

// Takes the fast path only for text of 52 characters that all belong to the alphabet. Any other
// text, also one of 52 characters with a foreign one, goes to the constructor of Address that
// takes text, and the result is not checked here.
std::shared_ptr<const Address> ParseAddress(std::string_view text) {
  if (text.size() == kHashBase32Len) {
    i2p::data::IdentHash hash;
    if (DecodeHashBase32(text.data(), hash.data())) return std::make_shared<const Address>(hash);
  }
  return std::make_shared<const Address>(text);
}
}  // namespace

int ParseAddressIndex(std::string_view text, AddressMap& addresses) {
  addresses.clear();
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its line feed; it then runs to the end of the text, and pos becomes
    // size + 1, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // a file written with CRLF line ends keeps its names
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto addr = ParseAddress(line.substr(comma + 1));
    auto name = line.substr(0, comma);
    // Counts lines and not names, so with a repeated name the result is larger than the map.
    count++;
    // a saved index is in the map's order: each name goes after the last, without a search
    if (addresses.empty() || addresses.rbegin()->first < name) {
      addresses.emplace_hint(addresses.end(), std::string(name), std::move(addr));
      continue;
    }
    // Only text that is out of order or repeats a name gets here. The search result serves both as
    // the duplicate test and as the insertion hint.
    auto it = addresses.lower_bound(name);
    if (it != addresses.end() && it->first == name)
      it->second = std::move(addr);
    else
      addresses.emplace_hint(it, std::string(name), std::move(addr));
  }
  return count;
}

std::string FormatAddressIndex(const AddressMap& addresses, int& count, std::vector<std::string>* invalidNames) {
  std::string out;
  // An estimate only: the hash, comma and line feed take 54 of the 72 bytes, which leaves 18 for
  // the name. Longer names just make the string grow.
  out.reserve(addresses.size() * 72);
  count = 0;
  for (const auto& [name, addr] : addresses) {
    // ParseAddressIndex stores addresses without checking them, so this is where the invalid ones
    // drop out of the index. They stay in the map.
    if (!addr || !addr->IsValid()) {
      if (invalidNames) invalidNames->push_back(name);
      continue;
    }
    out += name;
    out += ',';
    if (addr->IsIdentHash()) {
      char b32[kHashBase32Len];
      EncodeHashBase32(addr->identHash.data(), b32);
      out.append(b32, sizeof(b32));
    } else
      out += addr->ToBase32();
    out += '\n';
    count++;
  }
  return out;
}

AddressBookFilesystemStorage::AddressBookFilesystemStorage() : m_Storage("addressbook", "b", "", "b32") {
  m_FullAddressCache.max_load_factor(1.0f);
  i2p::config::QueryOption("persist.addressbook", m_IsPersist);
  // Without persistence m_HostsFile stays empty, and Save takes that as the sign to skip the dump.
  // The index itself is saved whatever this option says.
  if (m_IsPersist) i2p::config::QueryOption("addressbook.hostsfile", m_HostsFile);
}

// The paths are set only after m_Storage is ready, so after a failed first call they are still
// empty and the methods that use them give up early. A failure to create the etags directory
// doesn't fail Init.
bool AddressBookFilesystemStorage::Init() {
  m_Storage.SetRoot(i2p::fs::GetDataDirectory());
  if (!m_Storage.Init(i2p::data::GetBase32Alphabet(), 32)) return false;
  m_EtagsPath = m_Storage.GetRoot() + i2p::fs::dirSep + kEtagsDir;
  std::error_code ec;
  if (!std::filesystem::exists(m_EtagsPath, ec)) std::filesystem::create_directory(m_EtagsPath, ec);
  m_IndexPath = m_Storage.GetRoot() + i2p::fs::dirSep + kIndexFile;
  m_LocalPath = m_Storage.GetRoot() + i2p::fs::dirSep + kLocalFile;
  return true;
}

// ---------------------------------------------------------------------------------------
// Full addresses

std::shared_ptr<const i2p::data::IdentityEx> AddressBookFilesystemStorage::GetAddress(
    const i2p::data::IdentHash& ident) {
  const uint64_t now = i2p::util::MonotonicSeconds();
  {
    std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
    auto it = m_FullAddressCache.find(ident);
    if (it != m_FullAddressCache.end()) {
      // Each hit renews the entry, so CleanUpCache removes only identities that went unused.
      it->second.lastUse = now;
      // The cache keeps bytes, not objects: each caller gets an identity of its own that remains
      // valid when the entry is erased.
      return std::make_shared<i2p::data::IdentityEx>(it->second.bytes.data(), it->second.bytes.size());
    }
  }
  if (!m_IsPersist) {
    LogPrint(eLogDebug, "Addressbook: Persistence is disabled");
    return nullptr;
  }
  const std::string path = m_Storage.PathFor(ident.ToBase32());
  std::ifstream f(path, std::ifstream::binary);
  if (!f.is_open()) {
    LogPrint(eLogDebug, "Addressbook: Requested, but not found: ", path);
    return nullptr;
  }
  f.seekg(0, std::ios::end);
  const auto end = f.tellg();
  // tellg gives -1 on failure; taken as length 0, it is refused by the size check below instead of
  // turning into a huge allocation.
  const size_t len = end < 0 ? 0 : size_t(end);
  if (len < i2p::data::DEFAULT_IDENTITY_SIZE) {
    LogPrint(eLogError, "Addressbook: File ", path, " is too short: ", len);
    return nullptr;
  }
  f.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(len);
  f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(len));
  if (!f) {
    LogPrint(eLogError, "Addressbook: Couldn't read ", path);
    return nullptr;
  }
  // Built before the bytes are moved into the cache, since the move leaves the vector without
  // them.
  auto identity = std::make_shared<i2p::data::IdentityEx>(bytes.data(), bytes.size());
  std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
  m_FullAddressCache.emplace(ident, CacheEntry{std::move(bytes), now});  // another thread's entry wins
  return identity;
}

void AddressBookFilesystemStorage::AddAddress(std::shared_ptr<const i2p::data::IdentityEx> address) {
  if (!address) return;
  const auto& ident = address->GetIdentHash();
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
    // An identity already in the cache keeps its bytes and its last use; only a new entry is
    // filled from the argument.
    auto [it, inserted] = m_FullAddressCache.try_emplace(ident);
    if (inserted) {
      it->second.bytes.resize(address->GetFullLen());
      it->second.lastUse = i2p::util::MonotonicSeconds();
      address->ToBuffer(it->second.bytes.data(), it->second.bytes.size());
    }
    // Copied under the lock because another thread may erase the entry once the mutex is released,
    // while the file is still being written.
    if (m_IsPersist) bytes = it->second.bytes;
  }
  if (!m_IsPersist || bytes.empty()) return;
  const std::string path = m_Storage.PathFor(ident.ToBase32());
  std::ofstream f(path, std::ofstream::binary | std::ofstream::trunc);
  if (!f.is_open()) {
    LogPrint(eLogError, "Addressbook: Can't open file ", path);
    return;
  }
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void AddressBookFilesystemStorage::RemoveAddress(const i2p::data::IdentHash& ident) {
  {
    std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
    m_FullAddressCache.erase(ident);
  }
  if (!m_IsPersist) return;
  std::error_code ec;
  std::filesystem::remove(m_Storage.PathFor(ident.ToBase32()), ec);
}

// Drops entries from memory only. With persistence on, GetAddress can read the file again; with it
// off, the identity is gone until it is added again.
void AddressBookFilesystemStorage::CleanUpCache() {
  const uint64_t now = i2p::util::MonotonicSeconds();
  std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
  for (auto it = m_FullAddressCache.begin(); it != m_FullAddressCache.end();) {
    // The sum is compared, not the difference: the time was taken before the lock, so an entry may
    // have been used later than it, and an unsigned subtraction would wrap and expire that fresh
    // entry. An entry whose age equals the limit stays.
    if (it->second.lastUse + ADDRESS_CACHE_EXPIRATION < now)
      it = m_FullAddressCache.erase(it);
    else
      ++it;
  }
}

size_t AddressBookFilesystemStorage::GetCacheSize() const {
  std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
  return m_FullAddressCache.size();
}

// ---------------------------------------------------------------------------------------
// The index and the local names

int AddressBookFilesystemStorage::LoadFromFile(const std::string& path, AddressMap& addresses) {
  std::vector<uint8_t> data;
  // On failure the map is left as it was; it is cleared only once there is text to parse.
  if (path.empty() || i2p::fs::ReadWholeFile(path, data) != i2p::fs::ReadResult::eOk) return -1;
  return ParseAddressIndex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), addresses);
}

int AddressBookFilesystemStorage::Load(AddressMap& addresses) {
  const int count = LoadFromFile(m_IndexPath, addresses);
  if (count < 0) {
    LogPrint(eLogWarning, "Addressbook: Can't open ", m_IndexPath);
    return 0;
  }
  LogPrint(eLogInfo, "Addressbook: Using index file ", m_IndexPath);
  LogPrint(eLogInfo, "Addressbook: ", count, " addresses loaded from storage");
  return count;
}

int AddressBookFilesystemStorage::LoadLocal(AddressMap& addresses) {
  const int count = LoadFromFile(m_LocalPath, addresses);
  // No warning here, unlike in Load: a router without local names is an ordinary case.
  if (count < 0) return 0;
  LogPrint(eLogInfo, "Addressbook: ", count, " local addresses loaded");
  return count;
}

int AddressBookFilesystemStorage::Save(const AddressMap& addresses) {
  // Returning early keeps the index already on disk from being replaced by an empty one.
  if (addresses.empty()) {
    LogPrint(eLogWarning, "Addressbook: Not saving empty addressbook");
    return 0;
  }
  int count = 0;
  std::vector<std::string> invalid;
  const std::string index = FormatAddressIndex(addresses, count, &invalid);
  for (const auto& name : invalid) LogPrint(eLogWarning, "Addressbook: Invalid address ", name);
  if (m_IndexPath.empty() || !i2p::fs::WriteFileAtomic(m_IndexPath, index, i2p::fs::kPublicFileMode)) {
    LogPrint(eLogWarning, "Addressbook: Can't open ", m_IndexPath);
    count = 0;
  } else
    LogPrint(eLogInfo, "Addressbook: ", count, " addresses saved");

  // The dump doesn't depend on the index having been written. Names whose full identity can't be
  // found are left out, because a hosts line needs the whole identity and the map holds just its
  // hash. Each lookup also brings the identity into the cache or renews it there.
  if (!m_HostsFile.empty()) {
    std::string hosts;
    for (const auto& [name, addr] : addresses) {
      if (!addr || !addr->IsIdentHash()) continue;
      auto identity = GetAddress(addr->identHash);
      if (!identity) continue;
      hosts += name;
      hosts += '=';
      hosts += identity->ToBase64();
      hosts += '\n';
    }
    if (!i2p::fs::WriteFileAtomic(m_HostsFile, hosts, i2p::fs::kPublicFileMode))
      LogPrint(eLogWarning, "Addressbook: Can't open ", m_HostsFile);
  }
  return count;
}

// ---------------------------------------------------------------------------------------
// Validators of the subscriptions

std::string AddressBookFilesystemStorage::EtagPath(const i2p::data::IdentHash& subscription) const {
  return m_EtagsPath + i2p::fs::dirSep + subscription.ToBase32() + ".txt";
}

void AddressBookFilesystemStorage::SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag,
                                            const std::string& lastModified) {
  if (m_EtagsPath.empty()) return;
  // Both lines are written even when a value is empty, so that GetEtag can tell them apart by
  // position.
  i2p::fs::WriteFileAtomic(EtagPath(subscription), etag + "\n" + lastModified + "\n", i2p::fs::kPublicFileMode);
}

bool AddressBookFilesystemStorage::GetEtag(const i2p::data::IdentHash& subscription, std::string& etag,
                                           std::string& lastModified) {
  if (m_EtagsPath.empty()) return false;
  std::ifstream f(EtagPath(subscription));
  if (!f.is_open()) return false;
  std::getline(f, etag);
  // SaveEtag ends the first line with a line feed, so reaching the end of the file here means the
  // file is cut short or empty. An empty etag before a date still passes.
  if (f.eof()) return false;
  std::getline(f, lastModified);
  return true;
}

void AddressBookFilesystemStorage::ResetEtags() {
  LogPrint(eLogError, "Addressbook: Resetting eTags");
  if (m_EtagsPath.empty()) return;
  std::error_code ec;
  // With the error code a missing directory gives an empty loop instead of an exception. Each file
  // has its own code, so one that can't be removed doesn't stop the rest.
  for (const auto& entry : std::filesystem::directory_iterator(m_EtagsPath, ec)) {
    std::error_code e;
    if (entry.is_regular_file(e)) std::filesystem::remove(entry.path(), e);
  }
}

}  // namespace client
}  // namespace i2p

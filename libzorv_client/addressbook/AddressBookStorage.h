#ifndef ZORV_CLIENT_ADDRESS_BOOK_STORAGE_H
#define ZORV_CLIENT_ADDRESS_BOOK_STORAGE_H

// The address book on disk, in <datadir>/addressbook: the index of names (addresses.csv,
// "name,address" lines, rewritten whole at each save), the local names of this router's own
// destinations (local.csv, read only), one file per full destination (bC/H.b32, the identity's
// bytes) with a cache in front, the HTTP validators of each subscription (etags/H.txt) and an
// optional hosts-file dump (addressbook.hostsfile).
//
// Threads: GetAddress, AddAddress, RemoveAddress and CleanUpCache from any thread (the cache
// mutex guards the cache, files are read and written outside it); the others from the thread
// that starts, stops or updates the book.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addressbook/AddressBook.h"
#include "data/Identity.h"
#include "util/FS.h"

namespace i2p {
namespace client {

class AddressBookStorage {
 public:
  virtual ~AddressBookStorage() = default;
  virtual std::shared_ptr<const i2p::data::IdentityEx> GetAddress(const i2p::data::IdentHash& ident) = 0;
  virtual void AddAddress(std::shared_ptr<const i2p::data::IdentityEx> address) = 0;
  virtual void RemoveAddress(const i2p::data::IdentHash& ident) = 0;
  virtual void CleanUpCache() = 0;

  virtual bool Init() = 0;
  virtual int Load(AddressMap& addresses) = 0;
  virtual int LoadLocal(AddressMap& addresses) = 0;
  virtual int Save(const AddressMap& addresses) = 0;

  virtual void SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag,
                        const std::string& lastModified) = 0;
  virtual bool GetEtag(const i2p::data::IdentHash& subscription, std::string& etag, std::string& lastModified) = 0;
  virtual void ResetEtags() = 0;
};

// Reads "name,address" lines into the map (cleared first): each line cut at its first ",",
// a carriage return before the line feed dropped; empty lines and lines without "," skipped;
// a later line of a name wins. Returns the number of records read.
int ParseAddressIndex(std::string_view text, AddressMap& addresses);
// The index text of the map, in its order; invalidNames gets the names left out.
std::string FormatAddressIndex(const AddressMap& addresses, int& count, std::vector<std::string>* invalidNames);

class AddressBookFilesystemStorage : public AddressBookStorage {
 public:
  AddressBookFilesystemStorage();

  std::shared_ptr<const i2p::data::IdentityEx> GetAddress(const i2p::data::IdentHash& ident) override;
  void AddAddress(std::shared_ptr<const i2p::data::IdentityEx> address) override;
  void RemoveAddress(const i2p::data::IdentHash& ident) override;
  void CleanUpCache() override;

  bool Init() override;
  int Load(AddressMap& addresses) override;
  int LoadLocal(AddressMap& addresses) override;
  int Save(const AddressMap& addresses) override;

  void SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag,
                const std::string& lastModified) override;
  bool GetEtag(const i2p::data::IdentHash& subscription, std::string& etag, std::string& lastModified) override;
  void ResetEtags() override;

  size_t GetCacheSize() const;

 private:
  struct CacheEntry {
    std::vector<uint8_t> bytes;
    uint64_t lastUse = 0;  // monotonic seconds
  };
  struct IdentHashHasher {
    size_t operator()(const i2p::data::IdentHash& h) const { return size_t(h.GetLL()); }
  };
  int LoadFromFile(const std::string& path, AddressMap& addresses);  // -1: cannot open
  std::string EtagPath(const i2p::data::IdentHash& subscription) const;

  i2p::fs::HashedStorage m_Storage;
  std::string m_EtagsPath, m_IndexPath, m_LocalPath;
  bool m_IsPersist = true;
  std::string m_HostsFile;
  std::unordered_map<i2p::data::IdentHash, CacheEntry, IdentHashHasher> m_FullAddressCache;
  mutable std::mutex m_FullAddressCacheMutex;
};

}  // namespace client
}  // namespace i2p

#endif

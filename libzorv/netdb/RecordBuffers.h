#ifndef ZORV_NETDB_RECORD_BUFFERS_H
#define ZORV_NETDB_RECORD_BUFFERS_H

// The buffers of the records the database holds. Every new record keeps one (3 KiB) for as
// long as it is stored, so the table grows by one buffer per new router; taken one by one
// from the heap, each buffer lands on fresh pages whose first-touch faults cost as much as
// the record's signature check on a virtual machine. Here they come from 2 MiB slabs mapped
// at once and advised for huge pages, so a slab's pages are faulted in together.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "data/RouterInfo.h"

namespace i2p {
namespace data {

class RecordBufferPool {
 public:
  static constexpr size_t SLAB_SIZE = size_t(2) << 20;

  RecordBufferPool() = default;
  ~RecordBufferPool();
  RecordBufferPool(const RecordBufferPool&) = delete;
  RecordBufferPool& operator=(const RecordBufferPool&) = delete;

  // A zero-filled buffer; null only when no memory could be mapped.
  RouterInfo::Buffer* Acquire();
  void Release(RouterInfo::Buffer* b);
  // Unmaps the slabs none of whose buffers is in use.
  void CleanUp();

  size_t GetNumSlabs() const;
  size_t GetNumInUse() const;
  static size_t BuffersPerSlab();

 private:
  struct Slab {
    uint8_t* base;
    size_t inUse;
  };
  // The slab holding p; slabs are sorted by address.
  Slab* SlabOf(const void* p);
  bool AddSlab();

  mutable std::mutex m_Mutex;
  std::vector<Slab> m_Slabs;
  std::vector<RouterInfo::Buffer*> m_Free;
};

}  // namespace data
}  // namespace i2p

#endif

#include "netdb/RecordBuffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace i2p {
namespace data {

namespace {

constexpr size_t kSlotSize = (sizeof(RouterInfo::Buffer) + 63) & ~size_t(63);
static_assert(alignof(RouterInfo::Buffer) <= 64, "slots are 64-byte aligned");

// A slab aligned to its size, so that huge pages can back it whole.
uint8_t* MapSlab() {
  const size_t size = RecordBufferPool::SLAB_SIZE;
  void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* raw = static_cast<uint8_t*>(p);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + size - 1) & ~(uintptr_t(size) - 1));
  if (aligned > raw) ::munmap(raw, size_t(aligned - raw));
  if (aligned + size < raw + 2 * size) ::munmap(aligned + size, size_t(raw + 2 * size - (aligned + size)));
#ifdef MADV_HUGEPAGE
  ::madvise(aligned, size, MADV_HUGEPAGE);  // advice only: without it the pages fault one by one
#endif
  return aligned;
}

}  // namespace

size_t RecordBufferPool::BuffersPerSlab() { return SLAB_SIZE / kSlotSize; }

RecordBufferPool::~RecordBufferPool() {
  // A slab with a buffer still held (by a record that outlives the database) stays mapped.
  for (auto& s : m_Slabs)
    if (!s.inUse) ::munmap(s.base, SLAB_SIZE);
}

bool RecordBufferPool::AddSlab() {
  uint8_t* base = MapSlab();
  if (!base) return false;
  auto at = std::lower_bound(m_Slabs.begin(), m_Slabs.end(), base,
                             [](const Slab& s, const uint8_t* b) { return s.base < b; });
  m_Slabs.insert(at, Slab{base, 0});
  // handed out from the slab's start, so that its pages are touched in order
  const size_t n = BuffersPerSlab();
  m_Free.reserve(m_Free.size() + n);
  for (size_t i = n; i-- > 0;) m_Free.push_back(reinterpret_cast<RouterInfo::Buffer*>(base + i * kSlotSize));
  return true;
}

RecordBufferPool::Slab* RecordBufferPool::SlabOf(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  auto it = std::upper_bound(m_Slabs.begin(), m_Slabs.end(), b,
                             [](const uint8_t* x, const Slab& s) { return x < s.base; });
  if (it == m_Slabs.begin()) return nullptr;
  --it;
  return b < it->base + SLAB_SIZE ? &*it : nullptr;
}

RouterInfo::Buffer* RecordBufferPool::Acquire() {
  void* slot;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    if (m_Free.empty() && !AddSlab()) return nullptr;
    slot = m_Free.back();
    m_Free.pop_back();
    SlabOf(slot)->inUse++;
  }
  return ::new (slot) RouterInfo::Buffer();
}

void RecordBufferPool::Release(RouterInfo::Buffer* b) {
  if (!b) return;
  b->~Buffer();
  std::lock_guard<std::mutex> l(m_Mutex);
  Slab* s = SlabOf(b);
  if (!s) return;  // not one of ours
  s->inUse--;
  m_Free.push_back(b);
}

void RecordBufferPool::CleanUp() {
  std::lock_guard<std::mutex> l(m_Mutex);
  std::vector<uint8_t*> idle;
  for (const auto& s : m_Slabs)
    if (!s.inUse) idle.push_back(s.base);
  if (idle.empty()) return;
  // the slots of idle slabs leave the free list with them
  auto isIdle = [&idle](const RouterInfo::Buffer* b) {
    const auto* p = reinterpret_cast<const uint8_t*>(b);
    auto it = std::upper_bound(idle.begin(), idle.end(), p);
    return it != idle.begin() && p < *std::prev(it) + SLAB_SIZE;
  };
  m_Free.erase(std::remove_if(m_Free.begin(), m_Free.end(), isIdle), m_Free.end());
  m_Slabs.erase(std::remove_if(m_Slabs.begin(), m_Slabs.end(), [](const Slab& s) { return !s.inUse; }),
                m_Slabs.end());
  for (auto* base : idle) ::munmap(base, SLAB_SIZE);
}

size_t RecordBufferPool::GetNumSlabs() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Slabs.size();
}

size_t RecordBufferPool::GetNumInUse() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  size_t n = 0;
  for (const auto& s : m_Slabs) n += s.inUse;
  return n;
}

}  // namespace data
}  // namespace i2p

/*
 * Computes the range, split point and random ids of one routing table bucket from its low bound
 * and its successor's. No upper bound or prefix length is stored, so relinking a bucket or moving
 * a low bound changes all of these results at once.
 */
#include "torrent/DHTBucket.h"

#include <algorithm>

namespace i2p {
namespace torrents {

namespace {

// Position of the lowest set bit (0 = top bit of byte 0), -1 for the zero id.
int LowestSetBit(const DHTID& id) {
  for (int i = int(id.size()) - 1; i >= 0; i--)
    if (id[i])
      for (int b = 0; b < 8; b++)
        if (id[i] & (1 << b)) return i * 8 + (7 - b);
  return -1;
}

}  // namespace

bool DHTBucket::Contains(const DHTID& id) const {
  if (id < m_LowBound) return false;
  if (!m_Next) return true;
  return id < m_Next->m_LowBound;
}

int DHTBucket::PrefixLength() const {
  // The lowest set bit of either bound shows how deep the bucket lies. Bounds 0x40... and 0x80...
  // give bits 1 and 0, so the prefix is 2 bits long and the split point is 0x60...
  int a = LowestSetBit(m_LowBound);
  int b = m_Next ? LowestSetBit(m_Next->m_LowBound) : -1;
  return std::max(a, b) + 1;
}

std::optional<DHTID> DHTBucket::GetSplitPoint() const {
  int p = PrefixLength();
  if (p >= 160) return std::nullopt;
  DHTID s = m_LowBound;
  s[p / 8] |= uint8_t(0x80 >> (p % 8));
  return s;
}

bool DHTBucket::Split(uint64_t now) {
  auto point = GetSplitPoint();
  if (!point) return false;
  auto bucket = std::make_unique<DHTBucket>(*point, now);
  // The old successor moves to the new bucket first; assigning m_Next before that would destroy
  // the rest of the list.
  bucket->m_Next = std::move(m_Next);
  for (auto it = m_Nodes.lower_bound(*point); it != m_Nodes.end();) {
    bucket->m_Nodes.insert(*it);
    it = m_Nodes.erase(it);
  }
  m_Next = std::move(bucket);
  return true;
}

DHTID DHTBucket::GenerateRandomID(const DHTRandom& rng) const {
  int p = PrefixLength();
  if (p >= 160) return m_LowBound;
  DHTID id{};
  size_t i = size_t(p / 8);
  std::copy(m_LowBound.begin(), m_LowBound.begin() + i, id.begin());
  // For p = 10 the byte index is 1 and keep is 0xC0, so two bits of that byte stay fixed and six
  // are random.
  uint8_t keep = uint8_t(0xFF00 >> (p % 8));  // top (p mod 8) bits
  id[i] = uint8_t((m_LowBound[i] & keep) | (uint8_t(rng()) & ~keep));
  for (i++; i < id.size(); i += 4) {
    uint32_t r = rng();
    for (size_t j = 0; j < 4 && i + j < id.size(); j++) id[i + j] = uint8_t(r >> (8 * j));
  }
  return id;
}

}  // namespace torrents
}  // namespace i2p

#ifndef ZORV_CLIENT_TORRENT_DHT_BUCKET_H
#define ZORV_CLIENT_TORRENT_DHT_BUCKET_H

// One bucket of the DHT routing table: the ids from its low bound up to its successor's low
// bound (the last bucket has no upper bound), at most DHT_BUCKET_SIZE nodes. Buckets form a
// singly linked list owned by the routing table.

#include <map>
#include <memory>
#include <optional>

#include "torrent/Node.h"

namespace i2p {
namespace torrents {

constexpr size_t DHT_BUCKET_SIZE = 8;  // K

class DHTBucket {
 public:
  DHTBucket(const DHTID& lowBound, uint64_t now) : m_LowBound(lowBound), m_LastChanged(now) {}

  const DHTID& GetLowBound() const { return m_LowBound; }
  void SetLowBound(const DHTID& b) { m_LowBound = b; }
  DHTBucket* GetNext() const { return m_Next.get(); }
  std::unique_ptr<DHTBucket>& NextLink() { return m_Next; }
  std::map<DHTID, std::shared_ptr<Node>>& GetNodes() { return m_Nodes; }
  const std::map<DHTID, std::shared_ptr<Node>>& GetNodes() const { return m_Nodes; }
  uint64_t GetLastChanged() const { return m_LastChanged; }
  void SetLastChanged(uint64_t t) { m_LastChanged = t; }

  bool Contains(const DHTID& id) const;
  // The middle of the bucket's range in the prefix tree of id bits, none at the deepest level.
  std::optional<DHTID> GetSplitPoint() const;
  // Moves the upper half into a new bucket linked after this one; false without a split point.
  bool Split(uint64_t now);
  // An id inside the bucket's prefix, the free bits drawn from the generator.
  DHTID GenerateRandomID(const DHTRandom& rng) const;

 private:
  int PrefixLength() const;  // the p of GetSplitPoint

  DHTID m_LowBound;
  std::map<DHTID, std::shared_ptr<Node>> m_Nodes;
  uint64_t m_LastChanged;
  std::unique_ptr<DHTBucket> m_Next;
};

}  // namespace torrents
}  // namespace i2p

#endif

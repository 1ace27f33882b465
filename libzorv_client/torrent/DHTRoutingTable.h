#ifndef ZORV_CLIENT_TORRENT_DHT_ROUTING_TABLE_H
#define ZORV_CLIENT_TORRENT_DHT_ROUTING_TABLE_H

// The Kademlia-style routing table of the DHT: buckets over the 160-bit id space, split only
// along the own id, with the cleanup, stale-node and refresh walks of the DHT's timers. No lock:
// it lives on the destination's thread.

#include <memory>
#include <utility>
#include <vector>

#include "torrent/DHTBucket.h"

namespace i2p {
namespace torrents {

constexpr uint64_t DHT_BUCKET_UNCHANGED_TIME = 290;  // s before cleanup and stale checks look at a bucket
constexpr uint64_t DHT_NODE_EXPIRE_TIME = 855;       // s unseen before cleanup removes a node
constexpr uint64_t DHT_NODE_STALE_TIME = 740;        // s unseen before a ping, or eviction at refresh

class DHTRoutingTable {
 public:
  DHTRoutingTable(const DHTID& ownID, uint64_t now);
  ~DHTRoutingTable();

  const DHTID& GetOwnID() const { return m_OwnID; }
  DHTBucket* GetFirstBucket() const { return m_First.get(); }

  DHTBucket* FindBucket(const DHTID& id) const;
  std::shared_ptr<Node> AddNode(std::shared_ptr<Node> node, uint64_t now);
  void RemoveNode(const DHTID& id);
  size_t CleanupNodes(uint64_t now);
  std::vector<std::shared_ptr<Node>> GetStaleNodes(uint64_t now) const;
  std::vector<std::pair<DHTID, DHTBucket*>> GetRefreshTargets(const DHTRandom& rng, uint64_t now);
  std::vector<std::shared_ptr<Node>> GetAllNodes() const;
  size_t GetNumNodes() const;
  size_t GetNumBuckets() const;

 private:
  DHTID m_OwnID;
  std::unique_ptr<DHTBucket> m_First;
};

}  // namespace torrents
}  // namespace i2p

#endif

/*
 * Keeps the known nodes in a linked list of buckets ordered by low bound, beginning at the zero id
 * and without gaps, so that FindBucket can place any id. AddNode grows the list by splitting, and
 * CleanupNodes shrinks it from both ends. Times are passed in by the caller, and they must come
 * from one clock in seconds, since they are compared with the stored ones.
 */
#include "torrent/DHTRoutingTable.h"

#include "util/Log.h"

namespace i2p {
namespace torrents {

DHTRoutingTable::DHTRoutingTable(const DHTID& ownID, uint64_t now)
    : m_OwnID(ownID), m_First(std::make_unique<DHTBucket>(DHTID{}, now)) {}

DHTRoutingTable::~DHTRoutingTable() {
  // unlink iteratively, so a long list does not recurse in the destructors
  auto b = std::move(m_First);
  while (b) b = std::move(b->NextLink());
}

DHTBucket* DHTRoutingTable::FindBucket(const DHTID& id) const {
  DHTBucket* b = m_First.get();
  if (!b) return nullptr;
  while (b->GetNext() && b->GetNext()->GetLowBound() <= id) b = b->GetNext();
  return b;
}

std::shared_ptr<Node> DHTRoutingTable::AddNode(std::shared_ptr<Node> node, uint64_t now) {
  if (!node || node->id == m_OwnID) return nullptr;
  DHTBucket* bucket = FindBucket(node->id);
  if (!bucket) return nullptr;
  auto it = bucket->GetNodes().find(node->id);
  if (it != bucket->GetNodes().end()) {
    // A known id keeps its stored Node and only its time is renewed. The caller must go on with
    // the returned pointer, as the node it passed in was not added.
    it->second->lastSeen = now;
    bucket->SetLastChanged(now);
    return it->second;
  }
  // One split may not be enough, since all the nodes can fall into the same half, so the bucket is
  // looked up and tested again. The loop ends when there is room, when the target bucket no longer
  // covers the own id, or when no split point is left; the last two reject the node.
  while (bucket->GetNodes().size() >= DHT_BUCKET_SIZE) {
    if (!bucket->Contains(m_OwnID)) return nullptr;
    if (!bucket->Split(now)) return nullptr;
    bucket = FindBucket(node->id);
  }
  bucket->GetNodes().emplace(node->id, node);
  bucket->SetLastChanged(now);
  return node;
}

void DHTRoutingTable::RemoveNode(const DHTID& id) {
  if (auto b = FindBucket(id)) b->GetNodes().erase(id);
}

size_t DHTRoutingTable::CleanupNodes(uint64_t now) {
  size_t count = 0;
  DHTBucket* prev = nullptr;
  DHTBucket* b = m_First.get();
  while (b) {
    if (now > b->GetLastChanged() + DHT_BUCKET_UNCHANGED_TIME) {
      auto& nodes = b->GetNodes();
      for (auto it = nodes.begin(); it != nodes.end();) {
        if (now > it->second->lastSeen + DHT_NODE_EXPIRE_TIME) {
          it = nodes.erase(it);
          count++;
        } else
          ++it;
      }
    }
    // Only empty buckets at the two ends go. One in the middle stays, and so does the last
    // remaining bucket, because the table needs at least one.
    if (b->GetNodes().empty()) {
      if (!b->GetNext() && prev) {
        LogPrint(eLogDebug, "TorrentsDHT: last bucket deleted");
        prev->NextLink().reset();
        return count;
      }
      if (!prev && b->GetNext()) {
        LogPrint(eLogDebug, "TorrentsDHT: first bucket deleted");
        auto next = std::move(m_First->NextLink());
        // The new first bucket takes over the range of the deleted one, so small ids still have a
        // bucket. The loop then tests it with prev still null, and several empty buckets at the
        // front go in one pass.
        next->SetLowBound(DHTID{});
        m_First = std::move(next);
        b = m_First.get();
        continue;
      }
    }
    prev = b;
    b = b->GetNext();
  }
  return count;
}

std::vector<std::shared_ptr<Node>> DHTRoutingTable::GetStaleNodes(uint64_t now) const {
  std::vector<std::shared_ptr<Node>> r;
  for (DHTBucket* b = m_First.get(); b; b = b->GetNext())
    if (now > b->GetLastChanged() + DHT_BUCKET_UNCHANGED_TIME)
      for (const auto& [id, n] : b->GetNodes())
        if (now > n->lastSeen + DHT_NODE_STALE_TIME) r.push_back(n);
  return r;
}

std::vector<std::pair<DHTID, DHTBucket*>> DHTRoutingTable::GetRefreshTargets(const DHTRandom& rng, uint64_t now) {
  std::vector<std::pair<DHTID, DHTBucket*>> r;
  for (DHTBucket* b = m_First.get(); b; b = b->GetNext()) {
    auto& nodes = b->GetNodes();
    // A full bucket gives up at most one stale node to make room. If it is still full it gets a
    // target only when it covers the own id, where AddNode could split it. The returned pointers
    // are not owning and end with their bucket, for instance in CleanupNodes.
    if (nodes.size() >= DHT_BUCKET_SIZE) {
      for (auto it = nodes.begin(); it != nodes.end(); ++it)
        if (now > it->second->lastSeen + DHT_NODE_STALE_TIME) {
          nodes.erase(it);
          break;
        }
      if (nodes.size() >= DHT_BUCKET_SIZE && !b->Contains(m_OwnID)) continue;
    }
    r.emplace_back(b->GenerateRandomID(rng), b);
  }
  return r;
}

std::vector<std::shared_ptr<Node>> DHTRoutingTable::GetAllNodes() const {
  std::vector<std::shared_ptr<Node>> r;
  for (DHTBucket* b = m_First.get(); b; b = b->GetNext())
    for (const auto& [id, n] : b->GetNodes()) r.push_back(n);
  return r;
}

size_t DHTRoutingTable::GetNumNodes() const {
  size_t n = 0;
  for (DHTBucket* b = m_First.get(); b; b = b->GetNext()) n += b->GetNodes().size();
  return n;
}

size_t DHTRoutingTable::GetNumBuckets() const {
  size_t n = 0;
  for (DHTBucket* b = m_First.get(); b; b = b->GetNext()) n++;
  return n;
}

}  // namespace torrents
}  // namespace i2p

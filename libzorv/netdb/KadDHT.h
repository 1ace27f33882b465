#ifndef ZORV_KAD_DHT_H
#define ZORV_KAD_DHT_H

// The floodfill trie of the network database: a binary trie of router records keyed by the
// bits of their ident hashes (most significant bit of each byte first), searched for the
// record or records closest to a key in the XOR metric. Also the daily routing key and the
// XOR distance of that key space.
//
// The tree has no lock of its own: its owner serialises every call, searches included (a
// search keeps its filter in the tree while it runs).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "data/Identity.h"

namespace i2p {
namespace data {

class RouterInfo;

// SHA-256 of the ident hash followed by the UTC date "YYYYMMDD" of the corrected clock (of
// tomorrow when nextDay is set).
IdentHash CreateRoutingKey(const IdentHash& ident, bool nextDay = false);
// The same for a given moment, in seconds since the epoch.
IdentHash CreateRoutingKeyAt(const IdentHash& ident, uint64_t secondsSinceEpoch);
// Byte-wise XOR of two hashes.
Tag<32> XORMetric(const Tag<32>& a, const Tag<32>& b);

template <typename Record>
class BasicRouterHashTree {
  // Record: any type with GetIdentHash () -> const IdentHash&; the network database uses
  // RouterInfo.
 public:
  using Filter = std::function<bool(const std::shared_ptr<Record>&)>;

  BasicRouterHashTree();
  ~BasicRouterHashTree();
  BasicRouterHashTree(const BasicRouterHashTree&) = delete;
  BasicRouterHashTree& operator=(const BasicRouterHashTree&) = delete;

  // Adds the router, or replaces the stored record of the same hash; null is ignored.
  void Insert(std::shared_ptr<Record> router);
  bool Remove(const IdentHash& hash);
  // The router of the smallest XOR distance to key among those the filter accepts.
  std::shared_ptr<Record> FindClosest(const IdentHash& key, Filter filter = nullptr);
  // Up to num routers, closest first.
  std::vector<std::shared_ptr<Record>> FindClosestN(const IdentHash& key, size_t num, Filter filter = nullptr);
  // Drops every router the filter rejects; without a filter, the same as Clear.
  void Cleanup(Filter filter);
  void Clear();
  size_t GetSize() const { return m_Size; }

  // Depth of the node holding the router of that hash (the root is 0), -1 when absent; for
  // checks of the tree's shape.
  int GetDepth(const IdentHash& hash) const;

  // Bit i of a 32-byte hash, most significant bit of each byte first; 0 from bit 256 on.
  static bool GetBit(const uint8_t* hash, size_t i) {
    return i < 256 && ((hash[i >> 3] >> (7 - (i & 7))) & 1);
  }

 private:
  struct Node;

  void InsertAt(Node* node, std::shared_ptr<Record> router, size_t depth);
  void Split(Node* node, std::shared_ptr<Record> router, size_t depth);
  bool RemoveAt(Node* node, const IdentHash& hash, size_t depth);
  std::shared_ptr<Record> FindClosestAt(const Node* node, const IdentHash& key, size_t depth) const;
  void FindClosestNAt(const Node* node, const IdentHash& key, size_t depth, size_t num,
                    std::vector<std::shared_ptr<Record>>& result) const;
  void CleanupAt(Node* node);
  // Step after a removal below node: C is the child that was descended into, S its sibling.
  static void Tidy(Node* node, std::unique_ptr<Node>& c, std::unique_ptr<Node>& s);
  bool Accepts(const std::shared_ptr<Record>& router) const { return !m_Filter || m_Filter(router); }

  std::unique_ptr<Node> m_Root;
  size_t m_Size = 0;
  Filter m_Filter;
};

template <typename Record>
struct BasicRouterHashTree<Record>::Node {
  std::unique_ptr<Node> zero, one;
  std::shared_ptr<Record> router;

  bool IsEmpty() const { return !router && !zero && !one; }
  std::unique_ptr<Node>& Child(bool bit) { return bit ? one : zero; }
  const std::unique_ptr<Node>& Child(bool bit) const { return bit ? one : zero; }
};

template <typename Record>
BasicRouterHashTree<Record>::BasicRouterHashTree() : m_Root(std::make_unique<Node>()) {}

template <typename Record>
BasicRouterHashTree<Record>::~BasicRouterHashTree() = default;

template <typename Record>
void BasicRouterHashTree<Record>::Clear() {
  m_Size = 0;
  m_Root = std::make_unique<Node>();
}

template <typename Record>
void BasicRouterHashTree<Record>::Insert(std::shared_ptr<Record> router) {
  if (!router) return;
  InsertAt(m_Root.get(), std::move(router), 0);
}

template <typename Record>
void BasicRouterHashTree<Record>::InsertAt(Node* node, std::shared_ptr<Record> router, size_t depth) {
  const IdentHash& hash = router->GetIdentHash();
  while (true) {
    if (node->router) {
      if (node->router->GetIdentHash() == hash)
        node->router = std::move(router);  // the newer record
      else
        Split(node, std::move(router), depth);
      return;
    }
    if (!node->zero && !node->one) {
      node->router = std::move(router);
      m_Size++;
      return;
    }
    auto& child = node->Child(GetBit(hash, depth));
    if (!child) child = std::make_unique<Node>();
    node = child.get();
    depth++;
  }
}

template <typename Record>
void BasicRouterHashTree<Record>::Split(Node* node, std::shared_ptr<Record> router, size_t depth) {
  auto existing = std::move(node->router);
  m_Size--;
  const uint8_t* h1 = existing->GetIdentHash();
  const uint8_t* h2 = router->GetIdentHash();
  // the hashes differ, so they part at some bit below 256
  while (depth < 256) {
    bool b1 = GetBit(h1, depth), b2 = GetBit(h2, depth);
    if (b1 == b2) {
      auto& child = node->Child(b1);
      child = std::make_unique<Node>();
      node = child.get();
      depth++;
    } else {
      if (!node->zero) node->zero = std::make_unique<Node>();
      if (!node->one) node->one = std::make_unique<Node>();
      InsertAt(node->Child(b1).get(), std::move(existing), depth + 1);
      InsertAt(node->Child(b2).get(), std::move(router), depth + 1);
      return;
    }
  }
}

template <typename Record>
bool BasicRouterHashTree<Record>::Remove(const IdentHash& hash) { return RemoveAt(m_Root.get(), hash, 0); }

template <typename Record>
void BasicRouterHashTree<Record>::Tidy(Node* node, std::unique_ptr<Node>& c, std::unique_ptr<Node>& s) {
  if (!c) return;
  if (!c->IsEmpty()) {
    if (c->router && !s) {
      node->router = std::move(c->router);
      c.reset();
    }
  } else {
    c.reset();
    if (s && s->router) {
      node->router = std::move(s->router);
      s.reset();
    }
  }
}

template <typename Record>
bool BasicRouterHashTree<Record>::RemoveAt(Node* node, const IdentHash& hash, size_t depth) {
  if (!node) return false;
  if (node->router) {
    if (node->router->GetIdentHash() != hash) return false;
    node->router = nullptr;
    m_Size--;
    return true;
  }
  bool bit = GetBit(hash, depth);
  auto& child = node->Child(bit);
  if (!child || !RemoveAt(child.get(), hash, depth + 1)) return false;
  Tidy(node, child, node->Child(!bit));
  return true;
}

template <typename Record>
std::shared_ptr<Record> BasicRouterHashTree<Record>::FindClosest(const IdentHash& key, Filter filter) {
  m_Filter = std::move(filter);
  auto r = FindClosestAt(m_Root.get(), key, 0);
  m_Filter = nullptr;
  return r;
}

template <typename Record>
std::shared_ptr<Record> BasicRouterHashTree<Record>::FindClosestAt(const Node* node, const IdentHash& key, size_t depth) const {
  while (true) {
    if (node->router) return Accepts(node->router) ? node->router : nullptr;
    if (node->zero && node->one) {
      bool bit = GetBit(key, depth);
      auto r = FindClosestAt(node->Child(bit).get(), key, depth + 1);
      if (r) return r;
      return FindClosestAt(node->Child(!bit).get(), key, depth + 1);
    }
    if (node->zero)
      node = node->zero.get();
    else if (node->one)
      node = node->one.get();
    else
      return nullptr;
    depth++;
  }
}

template <typename Record>
std::vector<std::shared_ptr<Record>> BasicRouterHashTree<Record>::FindClosestN(const IdentHash& key, size_t num,
                                                                      Filter filter) {
  std::vector<std::shared_ptr<Record>> result;
  if (!num) return result;
  m_Filter = std::move(filter);
  FindClosestNAt(m_Root.get(), key, 0, num, result);
  m_Filter = nullptr;
  return result;
}

template <typename Record>
void BasicRouterHashTree<Record>::FindClosestNAt(const Node* node, const IdentHash& key, size_t depth, size_t num,
                                  std::vector<std::shared_ptr<Record>>& result) const {
  if (result.size() >= num) return;
  if (node->router) {
    if (Accepts(node->router)) result.push_back(node->router);
    return;
  }
  bool bit = GetBit(key, depth);
  if (node->Child(bit)) FindClosestNAt(node->Child(bit).get(), key, depth + 1, num, result);
  if (result.size() < num && node->Child(!bit)) FindClosestNAt(node->Child(!bit).get(), key, depth + 1, num, result);
}

template <typename Record>
void BasicRouterHashTree<Record>::Cleanup(Filter filter) {
  if (!filter) {
    Clear();
    return;
  }
  m_Filter = std::move(filter);
  CleanupAt(m_Root.get());
  m_Filter = nullptr;
}

template <typename Record>
void BasicRouterHashTree<Record>::CleanupAt(Node* node) {
  if (node->router) {
    if (!Accepts(node->router)) {
      node->router = nullptr;
      m_Size--;
    }
    return;
  }
  if (node->zero) {
    CleanupAt(node->zero.get());
    if (node->zero->IsEmpty()) node->zero.reset();
  }
  if (node->one) {
    CleanupAt(node->one.get());
    Tidy(node, node->one, node->zero);
  }
}

template <typename Record>
int BasicRouterHashTree<Record>::GetDepth(const IdentHash& hash) const {
  const Node* node = m_Root.get();
  int depth = 0;
  while (node) {
    if (node->router) return node->router->GetIdentHash() == hash ? depth : -1;
    node = node->Child(GetBit(hash, depth)).get();
    depth++;
  }
  return -1;
}


// The network database keeps its floodfills in this one.
using RouterHashTree = BasicRouterHashTree<RouterInfo>;
extern template class BasicRouterHashTree<RouterInfo>;

}  // namespace data
}  // namespace i2p

#endif

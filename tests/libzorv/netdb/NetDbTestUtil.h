#ifndef ZORV_TESTS_NETDB_TEST_UTIL_H
#define ZORV_TESTS_NETDB_TEST_UTIL_H

// Peer records and routing keys as the database tests build and check them, computed here
// independently of the router's own code.

#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "util/BigEndian.h"
#include "data/Identity.h"
#include "data/RouterInfoTestUtil.h"

namespace zorv_test {

// A signed record as a peer would send it: one published NTCP2 address on host, caps and
// version as given.
inline std::vector<uint8_t> BuildPeerRecord(const i2p::data::PrivateKeys& keys, uint64_t timestamp,
                                            const std::string& caps = "LR", const std::string& version = "0.9.66",
                                            const std::string& host = "8.8.4.4") {
  std::vector<uint8_t> rec(keys.GetPublic()->GetFullLen());
  keys.GetPublic()->ToBuffer(rec.data(), rec.size());
  uint8_t ts[8];
  i2p::util::PutBE64(ts, timestamp);
  rec.insert(rec.end(), ts, ts + 8);
  rec.push_back(1);
  rec.push_back(5);
  rec.insert(rec.end(), 8, 0);
  PutString(rec, "NTCP2");
  auto a = MappingBytes({{"host", host}, {"i", RandomKey(16)}, {"port", "12345"}, {"s", RandomKey()}, {"v", "2"}});
  rec.insert(rec.end(), a.begin(), a.end());
  rec.push_back(0);
  auto m = MappingBytes({{"caps", caps}, {"netId", "2"}, {"router.version", version}});
  rec.insert(rec.end(), m.begin(), m.end());
  const size_t len = rec.size();
  rec.resize(len + keys.GetSignatureLen());
  keys.Sign(rec.data(), len, rec.data() + len);
  return rec;
}

// SHA-256 of the key and the UTC date (yyyymmdd) of ms.
inline i2p::data::IdentHash ExpectedRoutingKey(const i2p::data::IdentHash& key, uint64_t ms) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof(date), "%Y%m%d", &tm);
  uint8_t buf[40];
  std::memcpy(buf, key.data(), 32);
  std::memcpy(buf + 32, date, 8);
  i2p::data::IdentHash out;
  SHA256(buf, 40, out.data());
  return out;
}

inline i2p::data::IdentHash Xor(const i2p::data::IdentHash& a, const i2p::data::IdentHash& b) {
  i2p::data::IdentHash d;
  for (size_t i = 0; i < 32; i++) d.data()[i] = a.data()[i] ^ b.data()[i];
  return d;
}

}  // namespace zorv_test

#endif

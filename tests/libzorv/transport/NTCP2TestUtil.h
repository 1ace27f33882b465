/*
 * Lets a test drive an NTCP2 handshake in memory, with no sockets: the bytes one establisher puts
 * out are handed to the other as input. MakePeers builds two local routers, MakeInitiator makes
 * the dialling end from them, and RunHandshake starts both ends and carries three messages across
 * through Feed. The other half reads JSON fixtures, turns their hex fields into bytes, and can
 * pass a request to a Python script for an answer to compare with. The fixed time is one global
 * value shared by the whole process.
 */
#ifndef ZORV_TESTS_NTCP2_TEST_UTIL_H
#define ZORV_TESTS_NTCP2_TEST_UTIL_H

// Helpers of the NTCP2 tests: a fixed wall clock, local routers with chosen keys, the
// oracle's fixture files and its frame payload description, and running two establishers
// against each other.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CryptoTestUtil.h"
#include "transport/NTCP2DataPhase.h"
#include "transport/NTCP2Handshake.h"
#include "util/BigEndian.h"
#include "util/Timestamp.h"

namespace ntcp2_test {

using i2p::transport::NTCP2Establisher;
using i2p::transport::NTCP2LocalRouter;
using zorv_test::FromHex;
using zorv_test::ToHex;

inline std::atomic<uint64_t> g_WallMicros{0};
inline uint64_t FixedWall() { return g_WallMicros.load(); }

// The wall clock stands at the given time while the guard lives.
class FixedClock {
 public:
  // The time is set before the source is installed, so no reader sees zero or the value an earlier
  // guard left behind.
  explicit FixedClock(uint64_t seconds) {
    Set(seconds);
    i2p::util::SetWallClockSource(FixedWall);
  }
  // Clears the source instead of putting back a previous one, so guards must not be nested: the
  // end of an inner one would also end the outer one's fixed time.
  ~FixedClock() { i2p::util::SetWallClockSource(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  void Set(uint64_t seconds) { g_WallMicros = seconds * 1000000; }
  void SetMillis(uint64_t ms) { g_WallMicros = ms * 1000; }
};

// Each byte is the low 8 bits of one draw, so n bytes advance the generator n steps and the same
// seed gives the same bytes.
inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Only the pointer is handed on, not the length, so the vector must hold a full 32-byte X25519
// private key.
inline std::shared_ptr<i2p::crypto::X25519Keys> KeysFromPrivate(const std::vector<uint8_t>& priv) {
  return std::make_shared<i2p::crypto::X25519Keys>(priv.data(), nullptr);
}

inline std::shared_ptr<i2p::crypto::X25519Keys> NewKeys() {
  auto k = std::make_shared<i2p::crypto::X25519Keys>();
  k->GenerateKeys();
  return k;
}

// The copies have fixed lengths: identHash needs at least 32 bytes and iv at least 16, with no
// check here.
inline std::shared_ptr<NTCP2LocalRouter> MakeLocal(std::shared_ptr<i2p::crypto::X25519Keys> staticKeys,
                                                   const std::vector<uint8_t>& identHash,
                                                   const std::vector<uint8_t>& iv, std::vector<uint8_t> routerInfo,
                                                   uint8_t networkId = 2) {
  auto local = std::make_shared<NTCP2LocalRouter>();
  std::memcpy(local->identHash.data(), identHash.data(), 32);
  std::memcpy(local->iv.data(), iv.data(), 16);
  local->networkId = networkId;
  local->staticKeys = std::move(staticKeys);
  // The lambda owns the bytes and returns a fresh copy on each call.
  local->routerInfo = [ri = std::move(routerInfo)] { return ri; };
  return local;
}

// A pair of routers with random keys: Alice dials Bob.
struct Peers {
  std::shared_ptr<NTCP2LocalRouter> alice, bob;
  std::vector<uint8_t> aliceRouterInfo;
};

// The static keys come from GenerateKeys and not from rng, so a fixed seed does not repeat a
// handshake exactly. Bob's router info is empty.
inline Peers MakePeers(std::mt19937& rng, size_t riLen = 300, uint8_t aliceNet = 2, uint8_t bobNet = 2) {
  Peers p;
  p.aliceRouterInfo = RandomBytes(rng, riLen);
  p.alice = MakeLocal(NewKeys(), RandomBytes(rng, 32), RandomBytes(rng, 16), p.aliceRouterInfo, aliceNet);
  p.bob = MakeLocal(NewKeys(), RandomBytes(rng, 32), RandomBytes(rng, 16), {}, bobNet);
  return p;
}

inline std::unique_ptr<NTCP2Establisher> MakeInitiator(const Peers& p, i2p::transport::NTCP2Rng rng,
                                                       uint16_t cryptoType, bool longer = false) {
  return std::make_unique<NTCP2Establisher>(p.alice, std::move(rng), p.bob->identHash,
                                            p.bob->staticKeys->GetPublicKey(), p.bob->iv.data(), cryptoType, longer);
}

// Feeds the bytes to an establisher as it asks for them; the last status, and the output
// written along the way, concatenated.
struct FeedResult {
  NTCP2Establisher::Status status = NTCP2Establisher::eRead;
  std::vector<uint8_t> output;
  size_t consumed = 0;
};

// Stops when the status leaves eRead, when nothing more is asked for, or when the rest is too
// short. If 64 bytes are wanted and 50 remain, those 50 stay unconsumed and the status is still
// eRead, so callers compare consumed with the input size.
inline FeedResult Feed(NTCP2Establisher& e, const std::vector<uint8_t>& bytes) {
  FeedResult r;
  while (r.status == NTCP2Establisher::eRead && e.GetBytesToRead() && r.consumed + e.GetBytesToRead() <= bytes.size()) {
    const size_t n = e.GetBytesToRead();
    r.status = e.Receive(bytes.data() + r.consumed, n);
    r.consumed += n;
    // Taken after every step, the last one included, since the step that establishes a session can
    // also write a message.
    auto out = e.TakeOutput();
    r.output.insert(r.output.end(), out.begin(), out.end());
  }
  return r;
}

// Runs a whole handshake between the two; true when both ends are established.
inline bool RunHandshake(NTCP2Establisher& initiator, NTCP2Establisher& responder) {
  if (initiator.Start() != NTCP2Establisher::eRead || responder.Start() != NTCP2Establisher::eRead) return false;
  auto request = initiator.TakeOutput();
  auto r1 = Feed(responder, request);
  // The responder has answered but still waits for the third message, so eRead is the right status
  // here; the size check catches leftover bytes.
  if (r1.status != NTCP2Establisher::eRead || r1.consumed != request.size()) return false;
  auto r2 = Feed(initiator, r1.output);
  if (r2.status != NTCP2Establisher::eEstablished || r2.consumed != r1.output.size()) return false;
  auto r3 = Feed(responder, r2.output);
  return r3.status == NTCP2Establisher::eEstablished && r3.consumed == r2.output.size();
}

// ---------------------------------------------------------------------------------------
// Oracle fixtures

inline boost::json::object LoadJson(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  // A failed expectation does not stop the test: a missing or broken file is reported and the
  // caller gets an empty object.
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  return v.is_object() ? v.as_object() : boost::json::object();
}

inline std::string FixturePath(const std::string& name) {
  return std::string(ZORV_SOURCE_DIR) + "/tests/libzorv/transport/NTCP2Oracle/fixtures/" + name;
}

inline std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
inline std::vector<uint8_t> HexOf(const boost::json::object& o, const char* key) { return FromHex(Str(o, key)); }
// Only values held as int64 count; a missing field, a string or a fraction gives 0.
inline uint64_t Num(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? uint64_t(it->value().as_int64()) : 0;
}

// A frame of the oracle's input: a hex string, {"payload": hex} or {"blocks": [...]}.
inline std::vector<uint8_t> FramePayload(const boost::json::value& v) {
  if (v.is_string()) return FromHex(std::string(v.as_string()));
  const auto& o = v.as_object();
  if (o.contains("payload")) return HexOf(o, "payload");
  std::vector<uint8_t> out;
  for (const auto& b : o.at("blocks").as_array()) {
    const auto& blk = b.as_object();
    auto data = HexOf(blk, "data");
    // An explicit size overrides the real data length, so a fixture can describe a block whose
    // header disagrees with its contents.
    const size_t size = blk.contains("size") ? Num(blk, "size") : data.size();
    out.push_back(uint8_t(Num(blk, "type")));
    // The length is big-endian: 300 is written as 1, then 44.
    out.push_back(uint8_t(size >> 8));
    out.push_back(uint8_t(size));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Runs the oracle with a JSON request; its parsed answer (empty when it could not run).
inline boost::json::object RunOracle(const std::string& mode, const boost::json::object& request) {
  const std::string dir = std::string(ZORV_SOURCE_DIR) + "/tests/libzorv/transport/NTCP2Oracle";
  // The process id keeps test processes running in parallel from overwriting each other's request.
  const std::string in = testing::TempDir() + "/ntcp2-oracle-" + std::to_string(getpid()) + ".json";
  {
    // The inner scope closes the stream, so the request is fully written before the command reads
    // it.
    std::ofstream f(in);
    f << boost::json::serialize(request);
  }
  const std::string cmd = "timeout 60 /usr/bin/python3 " + dir + "/ntcp2_oracle.py " + mode + " < " + in;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    pclose(p);
  }
  std::remove(in.c_str());
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  EXPECT_FALSE(ec) << "oracle answer: " << out;
  return !ec && v.is_object() ? v.as_object() : boost::json::object();
}

}  // namespace ntcp2_test

#endif

#ifndef ZORV_TESTS_TUNNEL_TEST_UTIL_H
#define ZORV_TESTS_TUNNEL_TEST_UTIL_H

// Helpers of the tunnel tests: a chain of hop layer keys with the gateway side of an outbound
// tunnel, a capture of everything handed to the transports and dispatched locally, and
// hand-made tunnel data messages.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/Sha256.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"
#include "tunnel/TunnelBase.h"
#include "util/BigEndian.h"

namespace zorv_test {

// Layer keys of n hops, fixed by a seed.
struct HopKeys {
  std::array<uint8_t, 32> layerKey, ivKey;
};

inline std::vector<HopKeys> MakeHopKeys(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<HopKeys> keys(n);
  for (auto& k : keys) {
    for (auto& b : k.layerKey) b = uint8_t(gen());
    for (auto& b : k.ivKey) b = uint8_t(gen());
  }
  return keys;
}

// The gateway side of an outbound tunnel through the hops: before sending, the layers of
// every hop are removed in reverse, so that each hop's encryption in turn restores the data.
class LayeredTunnel : public i2p::tunnel::TunnelBase {
 public:
  LayeredTunnel(const std::vector<HopKeys>& hops, uint32_t nextTunnelID, const i2p::data::IdentHash& next)
      : TunnelBase(1, nextTunnelID, next), m_Decryptions(hops.size()) {
    for (size_t i = 0; i < hops.size(); i++)
      m_Decryptions[hops.size() - 1 - i].SetKeys(hops[i].layerKey.data(), hops[i].ivKey.data());
  }
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&&) override {}
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>) override {}
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage> in, std::shared_ptr<i2p::I2NPMessage> out) override {
    const uint8_t* src = in->GetPayload() + 4;
    uint8_t* dst = out->GetPayload() + 4;
    if (m_Decryptions.empty()) {
      std::memmove(dst, src, i2p::crypto::TUNNEL_DATA_MSG_SIZE);
      return;
    }
    for (auto& d : m_Decryptions) {
      d.Decrypt(src, dst);
      src = dst;
    }
  }

 private:
  std::vector<i2p::crypto::TunnelDecryption> m_Decryptions;
};

// Each hop's layer encryption in order, on a TunnelData message in place.
inline void ApplyHopLayers(const std::vector<HopKeys>& hops, i2p::I2NPMessage& msg) {
  for (const auto& h : hops) {
    i2p::crypto::TunnelEncryption e;
    e.SetKeys(h.layerKey.data(), h.ivKey.data());
    e.Encrypt(msg.GetPayload() + 4, msg.GetPayload() + 4);
  }
}

// Everything the code under test hands to the transports, and every message dispatched to
// the router's garlic endpoint (the local delivery of the tests' garlic-typed messages), while
// it lives.
class TunnelTraffic {
 public:
  struct Sent {
    i2p::data::IdentHash to;
    std::shared_ptr<i2p::I2NPMessage> msg;
  };

  TunnelTraffic() : m_SavedTargets(i2p::GetI2NPDispatchTargets()) {
    i2p::transport::transports.SetMessageSink([this](const i2p::data::IdentHash& to, std::shared_ptr<i2p::I2NPMessage> m) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Sent.push_back({to, std::move(m)});
    });
    auto targets = m_SavedTargets;
    targets.routerProcessGarlicMessage = [this](std::shared_ptr<i2p::I2NPMessage> m) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Local.push_back(std::move(m));
    };
    i2p::SetI2NPDispatchTargets(targets);
  }
  ~TunnelTraffic() {
    i2p::transport::transports.SetMessageSink(nullptr);
    i2p::SetI2NPDispatchTargets(m_SavedTargets);
  }
  TunnelTraffic(const TunnelTraffic&) = delete;
  TunnelTraffic& operator=(const TunnelTraffic&) = delete;

  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return std::exchange(m_Sent, {});
  }
  std::vector<std::shared_ptr<i2p::I2NPMessage>> TakeLocal() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return std::exchange(m_Local, {});
  }

 private:
  i2p::I2NPDispatchTargets m_SavedTargets;
  std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> m_Local;
};

// A plain tunnel data message: the instructions area (at most 1003 bytes) behind non-zero
// padding, with its checksum; in a 1078-byte tunnel message buffer.
inline std::shared_ptr<i2p::I2NPMessage> MakeTunnelData(const std::vector<uint8_t>& area, uint32_t tunnelID = 7) {
  auto msg = i2p::CreateEmptyTunnelDataMsg(false);
  uint8_t* td = msg->GetPayload();
  i2p::util::PutBE32(td, tunnelID);
  for (size_t i = 0; i < 16; i++) td[4 + i] = uint8_t(0x30 + i);
  const size_t padding = i2p::tunnel::TUNNEL_DATA_MAX_PAYLOAD_SIZE - area.size();
  std::memset(td + 24, 0xA5, padding);
  td[24 + padding] = 0;
  std::memcpy(td + 25 + padding, area.data(), area.size());
  i2p::crypto::Sha256Hasher h;
  h.Update(area.data(), area.size());
  h.Update(td + 4, 16);
  uint8_t hash[32];
  h.Final(hash);
  std::memcpy(td + 20, hash, 4);
  msg->FillHeader(i2p::eI2NPTunnelData);
  return msg;
}

// Instructions of a local first fragment (fragmented: with the message id) and of a
// follow-on fragment, followed by the bytes.
inline std::vector<uint8_t> FirstFragment(const uint8_t* data, size_t size, uint32_t msgID /* 0: whole */) {
  std::vector<uint8_t> v;
  v.push_back(msgID ? 0x08 : 0x00);
  if (msgID)
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(msgID >> s));
  v.push_back(uint8_t(size >> 8));
  v.push_back(uint8_t(size));
  v.insert(v.end(), data, data + size);
  return v;
}

inline std::vector<uint8_t> FollowOnFragment(const uint8_t* data, size_t size, uint32_t msgID, int number, bool last) {
  std::vector<uint8_t> v;
  v.push_back(uint8_t(0x80 | (number << 1) | (last ? 1 : 0)));
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(msgID >> s));
  v.push_back(uint8_t(size >> 8));
  v.push_back(uint8_t(size));
  v.insert(v.end(), data, data + size);
  return v;
}

// An I2NP message of `length` bytes in all (its header included when length >= 16) with
// seeded payload bytes, typed Garlic so that local delivery reaches the router's endpoint.
inline std::shared_ptr<i2p::I2NPMessage> MakeGarlicTypedMessage(size_t length, uint32_t seed) {
  std::shared_ptr<i2p::I2NPMessage> msg;
  if (length + i2p::I2NP_MESSAGE_OFFSET <= i2p::I2NP_MAX_MESSAGE_SIZE)
    msg = i2p::NewI2NPMessage(length);
  else
    msg = std::make_shared<i2p::I2NPMessageBuffer<i2p::I2NP_MAX_MESSAGE_SIZE + 64>>();
  std::mt19937 gen(seed);
  uint8_t* p = msg->GetBuffer();
  for (size_t i = 0; i < length; i++) p[i] = uint8_t(gen());
  msg->len = msg->offset + length;
  if (length >= i2p::I2NP_HEADER_SIZE) msg->FillHeader(i2p::eI2NPGarlic, uint32_t(seed) | 1);
  return msg;
}

inline std::vector<uint8_t> Bytes(const i2p::I2NPMessage& m) {
  return std::vector<uint8_t>(m.GetBuffer(), m.GetBuffer() + m.GetLength());
}

}  // namespace zorv_test

#endif

// Tunnel layer cryptography and the gateway → layers → endpoint path, against raw AES-256 of
// the same shape (one ECB block, CBC over 1008 bytes, one ECB block) measured in the same run.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto_common.h"
#include "tunnel_common.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "transport/Transports.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"
#include "util/BigEndian.h"
#include "util/Log.h"

namespace {

using zorv_bench::Compare;

struct Keys {
  uint8_t layer[32], iv[32];
};

// The outbound gateway's side: every layer removed in reverse before sending.
class BenchTunnel : public i2p::tunnel::TunnelBase {
 public:
  BenchTunnel(const std::vector<Keys>& hops) : TunnelBase(1, 2, i2p::data::IdentHash()), m_Dec(hops.size()) {
    for (size_t i = 0; i < hops.size(); i++) m_Dec[hops.size() - 1 - i].SetKeys(hops[i].layer, hops[i].iv);
  }
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&&) override {}
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>) override {}
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage> in, std::shared_ptr<i2p::I2NPMessage> out) override {
    const uint8_t* src = in->GetPayload() + 4;
    for (auto& d : m_Dec) {
      d.Decrypt(src, out->GetPayload() + 4);
      src = out->GetPayload() + 4;
    }
  }

 private:
  std::vector<i2p::crypto::TunnelDecryption> m_Dec;
};

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  std::vector<Keys> hops(3);
  for (size_t i = 0; i < hops.size(); i++)
    for (int j = 0; j < 32; j++) {
      hops[i].layer[j] = uint8_t(i * 64 + j);
      hops[i].iv[j] = uint8_t(i * 64 + j + 32);
    }
  std::vector<uint8_t> buf(1024, 0x42);
  zorv_bench::RawTunnelLayer raw(hops[0].layer, hops[0].iv);
  i2p::crypto::TunnelEncryption layer;
  layer.SetKeys(hops[0].layer, hops[0].iv);
  double layerRate, rawRate;
  Compare([&] { layer.Encrypt(buf.data(), buf.data()); }, [&] { raw.Run(buf.data()); }, 200000, 5, layerRate, rawRate);
  std::printf("layer per hop: %.0f msgs/s, raw AES-256 %.0f msgs/s, ratio %.2f\n", layerRate, rawRate,
              layerRate / rawRate);

  // participant-like path: one layer in place on a pooled TunnelData message, new tunnel id
  // and header; compared with the raw layer alone
  auto td = i2p::CreateEmptyTunnelDataMsg(false);
  double forwardRate, rawRate2;
  Compare(
      [&] {
        layer.Encrypt(td->GetPayload() + 4, td->GetPayload() + 4);
        i2p::util::PutBE32(td->GetPayload(), 7);
        td->FillHeader(i2p::eI2NPTunnelData, 1, false);
      },
      [&] { raw.Run(buf.data()); }, 200000, 5, forwardRate, rawRate2);
  std::printf("one layer forward (in place): %.0f msgs/s, ratio to raw %.2f (target >= 0.5)\n", forwardRate,
              forwardRate / rawRate2);

  // gateway -> 3 layers -> endpoint
  std::vector<std::shared_ptr<i2p::I2NPMessage>> wire;
  i2p::transport::transports.SetMessageSink(
      [&wire](const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage> m) { wire.push_back(std::move(m)); });
  size_t delivered = 0;
  auto targets = i2p::GetI2NPDispatchTargets();
  targets.routerProcessGarlicMessage = [&delivered](std::shared_ptr<i2p::I2NPMessage>) { delivered++; };
  i2p::SetI2NPDispatchTargets(targets);
  std::vector<i2p::crypto::TunnelEncryption> hopLayers(hops.size());
  for (size_t i = 0; i < hops.size(); i++) hopLayers[i].SetKeys(hops[i].layer, hops[i].iv);
  BenchTunnel tunnel(hops);
  i2p::tunnel::TunnelGateway gateway(tunnel);
  i2p::tunnel::TunnelEndpoint endpoint(true);
  std::vector<std::unique_ptr<zorv_bench::RawTunnelLayer>> rawLayers;
  for (const auto& h : hops) rawLayers.push_back(std::make_unique<zorv_bench::RawTunnelLayer>(h.layer, h.iv));
  for (size_t size : {size_t(1024), size_t(16384)}) {
    auto msg = i2p::NewI2NPMessage(size);
    msg->len = msg->offset + size;
    msg->FillHeader(i2p::eI2NPGarlic);
    size_t numTunnelMsgs = 0;
    auto path = [&] {
      i2p::tunnel::TunnelMessageBlock b;
      b.data = msg;
      gateway.PutTunnelDataMsg(b);
      gateway.SendBuffer();
      numTunnelMsgs = wire.size();
      for (auto& m : wire) {
        for (auto& l : hopLayers) l.Encrypt(m->GetPayload() + 4, m->GetPayload() + 4);
        endpoint.HandleDecryptedTunnelDataMsg(std::move(m));
      }
      wire.clear();
    };
    path();
    // baseline: the raw layer cryptography of the same number of tunnel data messages, 3 layers
    // at the gateway and 3 on the way
    auto baseline = [&] {
      for (size_t i = 0; i < numTunnelMsgs; i++)
        for (int twice = 0; twice < 2; twice++)
          for (auto& r : rawLayers) r->Run(buf.data());
    };
    double pathRate, baseRate;
    const int count = size > 4096 ? 2000 : 20000;
    delivered = 0;
    Compare(path, baseline, count, 3, pathRate, baseRate);
    // the raw rate of 3 layers per tunnel message is twice the measured one of 6
    std::printf("gateway -> 3 layers -> endpoint, %zu-byte messages (%zu tunnel messages each): %.0f msgs/s, %.1f MB/s; "
                "ratio to raw AES of 3 layers per tunnel message %.2f, of the 6 layers done %.2f (delivered %zu)\n",
                size, numTunnelMsgs, pathRate, pathRate * size / 1e6, pathRate / (2 * baseRate), pathRate / baseRate,
                delivered);
  }
  i2p::transport::transports.SetMessageSink(nullptr);
  return 0;
}

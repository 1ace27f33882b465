#ifndef ZORV_SSU2_HOLE_PUNCH_SESSION_H
#define ZORV_SSU2_HOLE_PUNCH_SESSION_H

// Charlie's side of an introduction: after a RelayIntro he accepts, this session sends Alice
// HolePunch messages (the RelayResponse inside), which open his NAT towards her, until her
// first handshake packet arrives; it then answers that packet and lives on as an ordinary
// incoming session. The relay exchange itself (RelayRequest, RelayIntro, RelayResponse) is
// handled by the ordinary sessions (SSU2Session::OnRelay*Block).
//
// Threads: the server thread ("SSU2").

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "transport/SSU2OutOfSessionSession.h"

namespace i2p {
namespace transport {

constexpr int SSU2_HOLE_PUNCH_TERMINATION_TIMEOUT = 10;  // s without traffic
constexpr int SSU2_HOLE_PUNCH_RESEND_INTERVAL = 1000;    // ms, plus a random part below
constexpr int SSU2_HOLE_PUNCH_RESEND_INTERVAL_VARIANCE = 500;
constexpr int SSU2_HOLE_PUNCH_MAX_NUM_RESENDS = 3;

class SSU2HolePunchSession : public SSU2OutOfSessionSession {
 public:
  SSU2HolePunchSession(SSU2Server& server, uint32_t nonce, const boost::asio::ip::udp::endpoint& alice,
                       std::shared_ptr<const i2p::data::RouterInfo::Address> address);

  bool ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len) override;

  void StartHolePunch(const uint8_t* relayResponseBlock, size_t size);
  void EmitHolePunch();
  int GetHolePunchCount() const { return m_HolePunchCount; }
  int GetNumHolePunchesSent() const { return m_NumSent; }

 private:
  void ArmHolePunchTimer();

  int m_HolePunchCount = 0, m_NumSent = 0;
  std::vector<uint8_t> m_RelayResponseBlock;
};

}  // namespace transport
}  // namespace i2p

#endif

#ifndef ZORV_SSU2_PEER_TEST_SESSION_H
#define ZORV_SSU2_PEER_TEST_SESSION_H

// The SSU2 peer test's own session: one per test at Alice (from message 1 until message 7)
// and one per accepted test at Charlie (from message 2 until message 6). It sends and receives
// the out-of-session messages 5, 6 and 7, resends 5 and 6 on its timer, and turns what Alice
// sees into the router's status of the tested family. The in-session messages 1 to 4 are
// handled by the ordinary sessions (SSU2Session::OnPeerTestBlock).
//
// Threads: the server thread ("SSU2").

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "transport/SSU2OutOfSessionSession.h"

namespace i2p {
namespace transport {

constexpr int SSU2_PEER_TEST_TERMINATION_TIMEOUT = 60;  // s without traffic
constexpr int SSU2_PEER_TEST_RESEND_INTERVAL = 3000;    // ms, plus a random part below
constexpr int SSU2_PEER_TEST_RESEND_INTERVAL_VARIANCE = 2000;
constexpr int SSU2_PEER_TEST_MAX_NUM_RESENDS = 3;

class SSU2PeerTestSession : public SSU2OutOfSessionSession {
 public:
  // Either id may be 0: it is then the complement of the other.
  SSU2PeerTestSession(SSU2Server& server, uint64_t sourceConnID, uint64_t destConnID);

  void Connect() override;
  bool ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len) override;
  bool ReceiveOutOfSessionPeerTest(uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from) override;

  // Stores the data and sends message msg at once unless delayed; messages 5 and 6 are resent
  // on the timer until answered.
  void SchedulePeerTest(uint8_t msg, const uint8_t* data, size_t size, bool delayed);
  void SchedulePeerTestTo(uint8_t msg, const uint8_t* data, size_t size,
                          std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool delayed);
  void EmitPeerTest(uint8_t msg);

  uint8_t GetMsgNumReceived() const { return m_MsgNumReceived; }
  bool IsConnectedRecently() const { return m_IsConnectedRecently; }
  void SetStatusChanged() { m_IsStatusChanged = true; }
  const boost::asio::ip::udp::endpoint& GetOurEndpoint() const { return m_OurEndpoint; }
  int GetNumResends() const { return m_PeerTestResends; }
  // The message numbers sent, in order (resends included).
  const std::vector<uint8_t>& GetSentMessages() const { return m_Sent; }

 protected:
  void OnPeerTestBlock(const uint8_t* data, size_t size) override;
  void OnAddressBlock(const uint8_t* data, size_t size) override;

 private:
  void ArmResendTimer(uint8_t msg);

  uint8_t m_MsgNumReceived = 0;
  int m_PeerTestResends = 0;
  bool m_IsConnectedRecently = false, m_IsStatusChanged = false;
  std::vector<uint8_t> m_SignedData;
  boost::asio::ip::udp::endpoint m_OurEndpoint{boost::asio::ip::address_v4(), 0};
  std::vector<uint8_t> m_Sent;
};

}  // namespace transport
}  // namespace i2p

#endif

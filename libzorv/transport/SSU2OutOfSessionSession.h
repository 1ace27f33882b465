#ifndef ZORV_SSU2_OUT_OF_SESSION_SESSION_H
#define ZORV_SSU2_OUT_OF_SESSION_SESSION_H

// What the SSU2 sessions that live outside a handshake share: the peer test's session
// (messages 5 to 7) and Charlie's hole punch. Each is registered by connection ids the nonce
// of its exchange gives, ends by itself after a short time without traffic, resends its
// message on a timer until answered, and sends long-header messages sealed under the
// receiver's intro key.
//
// Threads: the server thread ("SSU2").

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "transport/SSU2PeerTest.h"
#include "transport/SSU2Session.h"

namespace i2p {
namespace transport {

// The connection id of an exchange: the 4 nonce bytes in network order written twice.
uint64_t SSU2NonceConnID(uint32_t nonce);
// The local router's signature length and signer, as the server's environment gives them.
size_t SSU2OwnSignatureLen(SSU2Server& server);
SSU2Signer SSU2OwnSigner(SSU2Server& server);

class SSU2OutOfSessionSession : public SSU2Session {
 public:
  ~SSU2OutOfSessionSession() override;

  // Every resend delay of these sessions is divided by this (1 unless set): tests run the
  // schedule of seconds in milliseconds.
  static void SetResendDelayDivisor(int divisor);

 protected:
  SSU2OutOfSessionSession(SSU2Server& server, uint64_t destConnID, uint64_t sourceConnID, int state,
                          int terminationTimeout);

  // Arms the resend timer for interval + (random mod variance) ms. On expiry, unless
  // cancelled, `resend` runs with the session when it still exists; the timer holds only a
  // weak reference to it.
  void ArmResendTimer(int interval, int variance, std::function<void(SSU2OutOfSessionSession&)> resend);
  void CancelResendTimer();
  // Seals the payload in a long header with this session's connection ids, a random packet
  // number, the local network id and the given type, version and token, under the
  // receiver's intro key; sends it to the remote endpoint and counts it as activity. False
  // when it cannot be sealed.
  bool SendOutOfSessionMessage(uint8_t type, uint8_t version, uint64_t token, const uint8_t* payload, size_t len,
                               const uint8_t* introKey);

 private:
  std::unique_ptr<boost::asio::steady_timer> m_ResendTimer;
};

}  // namespace transport
}  // namespace i2p

#endif

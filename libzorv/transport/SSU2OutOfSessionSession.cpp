/*
 * Provides what sessions need to send messages before a handshake: connection IDs derived from a
 * nonce, the router's signer, a resend timer and the sealing and sending of a single packet. A
 * derived class passes its IDs, state and timeout to the constructor, sends with
 * SendOutOfSessionMessage() and rearms the one-shot timer from its own callback.
 */
#include "transport/SSU2OutOfSessionSession.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "transport/SSU2Server.h"
#include "util/BigEndian.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

// Shared by the whole process; a divisor of 10 turns a delay of 1200 ms into 120 ms.
std::atomic<int> resendDelayDivisor{1};

}  // namespace

// Writes the nonce twice: 0x01020304 becomes the bytes 01 02 03 04 01 02 03 04. Both ends can so
// work out the same ID without exchanging it.
uint64_t SSU2NonceConnID(uint32_t nonce) {
  uint8_t x[8];
  i2p::util::PutBE32(x, nonce);
  i2p::util::PutBE32(x + 4, nonce);
  return SSU2ReadConnID(x);
}

size_t SSU2OwnSignatureLen(SSU2Server& server) {
  const auto& env = server.GetEnvironment();
  return env.signatureLen ? env.signatureLen() : 64;
}

SSU2Signer SSU2OwnSigner(SSU2Server& server) {
  // Holds the server by reference, so the signer must not outlive it. The buffer sig must have
  // room for SSU2OwnSignatureLen() bytes.
  return [&server](const uint8_t* d, size_t n, uint8_t* sig) {
    const auto& env = server.GetEnvironment();
    if (env.sign)
      env.sign(d, n, sig);
    else
      std::memset(sig, 0, SSU2OwnSignatureLen(server));
  };
}

SSU2OutOfSessionSession::SSU2OutOfSessionSession(SSU2Server& server, uint64_t destConnID, uint64_t sourceConnID,
                                                 int state, int terminationTimeout)
    : SSU2Session(server), m_ResendTimer(std::make_unique<boost::asio::steady_timer>(server.GetService())) {
  SetConnIDs(destConnID, sourceConnID);
  SetState(state);
  SetTerminationTimeout(terminationTimeout);
  SetLastActivityTimestamp(i2p::util::NowSeconds());
}

SSU2OutOfSessionSession::~SSU2OutOfSessionSession() { CancelResendTimer(); }

void SSU2OutOfSessionSession::SetResendDelayDivisor(int divisor) { resendDelayDivisor = divisor > 0 ? divisor : 1; }

void SSU2OutOfSessionSession::CancelResendTimer() {
  if (m_ResendTimer) m_ResendTimer->cancel();
}

void SSU2OutOfSessionSession::ArmResendTimer(int interval, int variance,
                                             std::function<void(SSU2OutOfSessionSession&)> resend) {
  if (!m_ResendTimer) return;
  // The variance must be above zero because it is a divisor; 1000 and 500 give 1000 to 1499 ms.
  const int delay = interval + int(GetServer().Rand() % uint32_t(variance));
  m_ResendTimer->expires_after(std::chrono::milliseconds(delay / resendDelayDivisor));
  // A weak pointer keeps a waiting timer from prolonging the session's life.
  std::weak_ptr<SSU2Session> weak = shared_from_this();
  m_ResendTimer->async_wait([weak, resend = std::move(resend)](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    auto s = std::static_pointer_cast<SSU2OutOfSessionSession>(weak.lock());
    if (s) resend(*s);
  });
}

bool SSU2OutOfSessionSession::SendOutOfSessionMessage(uint8_t type, uint8_t version, uint64_t token,
                                                      const uint8_t* payload, size_t len, const uint8_t* introKey) {
  auto& server = GetServer();
  SSU2LongHeader h;
  h.destConnID = GetDestConnID();
  h.sourceConnID = GetSourceConnID();
  RAND_bytes(reinterpret_cast<uint8_t*>(&h.packetNum), 4);
  h.token = token;
  h.type = type;
  h.version = version;
  const auto& local = server.GetLocalRouter();
  h.networkId = local ? local->networkId : 2;
  const auto packet = SSU2SealOutOfSessionMessage(h, payload, len, introKey);
  // A failed seal leaves the activity time and byte count unchanged.
  if (packet.empty()) return false;
  server.Send(packet.data(), packet.size(), nullptr, 0, GetRemoteUdpEndpoint());
  SetLastActivityTimestamp(i2p::util::NowSeconds());
  UpdateNumSentBytes(len + 48);
  return true;
}

}  // namespace transport
}  // namespace i2p

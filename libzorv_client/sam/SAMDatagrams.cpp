// DATAGRAM SEND and RAW SEND over TCP, the sending of a session's datagrams, and the delivery
// of received datagrams to the application: over its control connection (queued copies, one
// write at a time) or as UDP datagrams to the endpoint it named.

#include <cstring>

#include "ClientContext.h"  // the address book that resolves destinations
#include "destination/Datagram.h"
#include "sam/SAMBridge.h"
#include "util/Log.h"

namespace i2p {
namespace client {

// SendDatagram drops the datagram both when this gives null and when the address it gives is not
// valid.
std::shared_ptr<const Address> ResolveSAMDestination(const std::string& text);

// Sends one DATAGRAM SEND or RAW SEND straight out of the command buffer and returns the bytes it
// used, counted from the parameter start. Zero tells Dispatch one of two things: the connection
// was terminated, or part of the payload has yet to arrive and the same message is to be tried
// again. A complete frame uses at least its line feed, so SIZE=0 does not return zero either.
size_t SAMSocket::OnDatagramSend(std::string_view paramText, size_t paramsOffset, size_t held) {
  // the parameter text runs to the line's end; the payload follows the line feed
  const char* lf = static_cast<const char*>(std::memchr(m_Buffer + paramsOffset, '\n', held));
  // paramText can end before the line feed, because a carriage return or a zero byte cuts it. Its
  // length therefore cannot give the payload's offset, and the line feed is looked up in the
  // buffer instead.
  const size_t toPayload = lf ? size_t(lf - (m_Buffer + paramsOffset)) + 1 : held + 1;
  LogPrint(eLogDebug, "SAM: Datagram send: ", paramText, " ", held);
  const auto params = ExtractParams(paramText);
  const uint64_t size = ReadSAMUInt64(params.Get("SIZE"));
  const auto frame = FrameDatagramSend(toPayload - 1, held, size, paramsOffset);
  if (frame.status == SAMDatagramFrame::eTooLarge) {
    LogPrint(eLogError, "SAM: Datagram size ", size, " does not fit the command buffer, closing");
    Terminate();
    return 0;
  }
  if (frame.status == SAMDatagramFrame::eIncomplete) {
    LogPrint(eLogWarning, "SAM: Sent datagram size ", size, " exceeds buffer ", held - toPayload);
    return 0;
  }
  // Without a session the frame still counts as consumed, so its payload bytes are not read as the
  // next command.
  if (auto session = FindOwnSession())
    session->SendDatagram(std::string(params.Get("DESTINATION")),
                          reinterpret_cast<const uint8_t*>(m_Buffer + paramsOffset + frame.payload), size_t(size), 0,
                          0);
  else
    LogPrint(eLogError, "SAM: Session is not created from DATAGRAM SEND");
  return frame.consumed;
}

// Each failure here is logged and drops the datagram; the caller learns nothing of it.
void SAMSession::SendDatagram(const std::string& destination, const uint8_t* payload, size_t len, uint16_t fromPort,
                              uint16_t toPort) {
  auto dest = GetLocalDestination();
  auto dd = dest ? dest->GetDatagramDestination() : nullptr;
  if (!dd) {
    LogPrint(eLogError, "SAM: Missing datagram destination for session ", id);
    return;
  }
  auto addr = ResolveSAMDestination(destination);
  if (!addr || !addr->IsValid()) {
    LogPrint(eLogError, "SAM: Datagram invalid destination ", destination);
    return;
  }
  // Only these two styles send datagrams; a STREAM or MASTER session ends here.
  if (type != StyleRaw && type != StyleDatagram) {
    LogPrint(eLogError, "SAM: Unexpected session type ", int(type), " for datagram send");
    return;
  }
  const bool raw = type == StyleRaw;
  // sent on the destination's loop, from a copy
  auto copy = std::make_shared<std::vector<uint8_t>>(payload, payload + len);
  // The lambda shares ownership of the copied payload, since it may run after the command buffer
  // has been filled again.
  auto send = [dd, copy, raw, fromPort, toPort](const i2p::data::IdentHash& to) {
    if (raw)
      dd->SendRawDatagramTo(copy->data(), copy->size(), to, fromPort, toPort);
    else
      dd->SendDatagramTo(copy->data(), copy->size(), to, fromPort, toPort);
  };
  // A blinded address carries no identity hash, so the lease set is requested first and its hash
  // used. If none comes, the datagram is dropped.
  if (!addr->IsIdentHash()) {
    dest->RequestDestinationWithEncryptedLeaseSet(addr->blindedPublicKey,
                                                  [send](std::shared_ptr<i2p::data::LeaseSet> ls) {
                                                    if (ls) send(ls->GetIdentHash());
                                                  });
    return;
  }
  // A destination on the bridge's own service is already on the right loop and is called directly;
  // otherwise the send is posted to its loop.
  if (&dest->GetService() == &bridge.GetService())
    send(addr->identHash);
  else
    boost::asio::post(dest->GetService(), [send, to = addr->identHash]() { send(to); });
}

namespace {

// A session looked up on a destination's own thread is let go on the bridge's loop: were it
// the last reference, its destination would be stopped from its own thread.
struct ReleaseOnBridge {
  SAMBridge& bridge;
  // Held by reference: the guard is declared after the session pointer, so its destructor runs
  // first and can still move the pointer out.
  std::shared_ptr<SAMSession>& session;
  ~ReleaseOnBridge() {
    if (session && !bridge.IsSingleThread()) boost::asio::post(bridge.GetService(), [s = std::move(session)]() {});
  }
};

// Where a datagram of the session goes over UDP, as the parts of one gathered send.
void Forward(SAMBridge& bridge, const boost::asio::ip::udp::endpoint& to, std::shared_ptr<std::vector<uint8_t>> msg) {
  // The captured shared pointer keeps the bytes alive until the bridge's loop gets to this
  // handler.
  boost::asio::post(bridge.GetService(), [&bridge, to, msg]() {
    bridge.SendToForward(to, {boost::asio::buffer(*msg)});
  });
}

}  // namespace

// Reached through the receiver that RegisterReceiver installs, possibly on the destination's
// thread. It therefore only builds the message and leaves the write queue to DeliverDatagram on
// the bridge's loop.
void SAMSocket::OnDatagramReceived(const std::string& sessionID, const i2p::data::IdentityEx& from, uint16_t fromPort,
                                   uint16_t toPort, const uint8_t* buf, size_t len) {
  LogPrint(eLogDebug, "SAM: Datagram received ", len);
  auto session = m_Owner.FindSession(sessionID);
  ReleaseOnBridge release{m_Owner, session};
  if (!session) return;
  // Version 3 names the sender by the hash of its identity, the other versions by the full
  // identity.
  const std::string source = session->datagramVersion == 3 ? from.GetIdentHash().ToBase64() : from.ToBase64();
  // Over UDP the application gets the source, a line feed and the payload, without size or ports.
  if (session->udpForward) {
    auto msg = std::make_shared<std::vector<uint8_t>>(source.begin(), source.end());
    msg->push_back('\n');
    msg->insert(msg->end(), buf, buf + len);
    Forward(m_Owner, *session->udpForward, msg);
    return;
  }
  const std::string header = "DATAGRAM RECEIVED DESTINATION=" + source + " SIZE=" + std::to_string(len) +
                             " FROM_PORT=" + std::to_string(fromPort) + " TO_PORT=" + std::to_string(toPort) + "\n";
  // Tested first because the next check subtracts the header's size from an unsigned limit, which
  // would wrap around.
  if (header.size() >= SAM_STREAM_BUFFER_SIZE) {
    LogPrint(eLogWarning, "SAM: Datagram header exceeds buffer, dropped");
    return;
  }
  // With a header of 600 bytes the limit is 16384 - 600 = 15784: a payload of 15783 bytes passes,
  // one of 15784 is dropped.
  if (len >= SAM_STREAM_BUFFER_SIZE - header.size()) {
    LogPrint(eLogWarning, "SAM: Received datagram size ", len, " exceeds buffer");
    return;
  }
  auto msg = std::make_shared<std::vector<uint8_t>>(header.begin(), header.end());
  msg->insert(msg->end(), buf, buf + len);
  boost::asio::post(m_Owner.GetService(), [s = shared_from_this(), msg]() { s->DeliverDatagram(msg); });
}

void SAMSocket::OnRawDatagramReceived(const std::string& sessionID, uint16_t, uint16_t, const uint8_t* buf,
                                      size_t len) {
  LogPrint(eLogDebug, "SAM: Raw datagram received ", len);
  auto session = m_Owner.FindSession(sessionID);
  ReleaseOnBridge release{m_Owner, session};
  if (!session) return;
  if (session->udpForward) {
    Forward(m_Owner, *session->udpForward, std::make_shared<std::vector<uint8_t>>(buf, buf + len));
    return;
  }
  const std::string header = "RAW RECEIVED SIZE=" + std::to_string(len) + "\n";
  // This header is at most 39 bytes, 18 of text, 20 digits and a line feed, so the subtraction
  // cannot wrap.
  if (len >= SAM_STREAM_BUFFER_SIZE - header.size()) {
    LogPrint(eLogWarning, "SAM: Received raw datagram size ", len, " exceeds buffer");
    return;
  }
  auto msg = std::make_shared<std::vector<uint8_t>>(header.begin(), header.end());
  msg->insert(msg->end(), buf, buf + len);
  boost::asio::post(m_Owner.GetService(), [s = shared_from_this(), msg]() { s->DeliverDatagram(msg); });
}

void SAMSocket::DeliverDatagram(std::shared_ptr<std::vector<uint8_t>> msg) {
  if (m_SocketType == SocketTerminated) return;
  // A slow reader loses the newest datagrams: with 256 queued, the next one is dropped and the
  // connection stays open.
  if (m_QueuedDatagrams >= SAM_MAX_QUEUED_DATAGRAMS) {
    LogPrint(eLogWarning, "SAM: ", m_QueuedDatagrams, " datagrams wait for the application, dropped");
    return;
  }
  // Counted up before queueing and down in the completion handler, whether the write succeeded or
  // not, so the count matches the datagrams still in the queue.
  m_QueuedDatagrams++;
  QueueWrite(msg, msg->data(), msg->size(), [s = shared_from_this()](const boost::system::error_code& ec) {
    s->m_QueuedDatagrams--;
    if (ec) {
      LogSAMIOError("SAM: Socket write error: ", ec);
      if (ec != boost::asio::error::operation_aborted) s->Terminate();
    }
  });
}

}  // namespace client
}  // namespace i2p

// The streaming destination of one port: the dispatch of incoming packets to their streams,
// incoming and outgoing streams, acceptors, pings and pongs, the limits on streams and on
// early packets, and the Data messages that carry outgoing packets.

#include <cstdlib>

#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "streaming/Streaming.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace stream {

namespace {

// The payload of a Data message opens with a four-byte length, and the gzip member starts right
// behind it. CreateDataMessage leaves this gap and fills it once the compressed size is known.
constexpr size_t DATA_MESSAGE_GZIP_OFFSET = 4;
// The ports and the protocol travel inside the gzip header, in the bytes of its time field (4 to
// 7) and its system byte (9). The checksum of a member covers the uncompressed data alone, so
// these bytes can be overwritten after compression.
constexpr size_t GZIP_SOURCE_PORT_OFFSET = 4;
constexpr size_t GZIP_DESTINATION_PORT_OFFSET = 6;
constexpr size_t GZIP_PROTOCOL_OFFSET = 9;
constexpr size_t GZIP_STORED_BLOCK_OFFSET = 10;  // the deflate block header of a stored member
constexpr uint8_t GZIP_STORED_FINAL_BLOCK = 0x01;

}  // namespace

// The owner must not be null, because the timer is built from its service. The initialisers read
// m_Owner and not the parameter, which has been moved from by then, so m_Owner has to stay
// declared ahead of the timer.
StreamingDestination::StreamingDestination(std::shared_ptr<i2p::client::ClientDestination> owner, uint16_t localPort,
                                           bool gzip)
    : m_I2NPMsgsPool(std::make_shared<MessagePool>()),
      m_Owner(std::move(owner)),
      m_LocalPort(localPort),
      m_Gzip(gzip),
      m_PendingIncomingTimer(m_Owner->GetService()),
      m_LastCleanupTime(i2p::util::NowSeconds()) {}

StreamingDestination::~StreamingDestination() { DropEarlyPackets(); }

// The map holds raw packets, so each one has to go through DeletePacket before the map is cleared.
// Cancelling a timer also makes its handler finish with operation_aborted and let go of its
// reference to this destination.
void StreamingDestination::DropEarlyPackets() {
  for (auto& [id, early] : m_SavedPackets) {
    if (early.timer) early.timer->cancel();
    for (auto p : early.packets) DeletePacket(p);
  }
  m_SavedPackets.clear();
  m_NumEarlyPackets = 0;
}

void StreamingDestination::Stop() {
  // This calls the current acceptor with a null stream, which is how a thread blocked in
  // AcceptStream wakes up during a stop.
  ResetAcceptor();
  ResetPongHandler();
  m_PendingIncomingTimer.cancel();
  m_PendingIncomingStreams.clear();
  // their timers hold this destination
  DropEarlyPackets();
  // The streams are moved to a local map and terminated after the lock is released. DeleteStream
  // takes the same mutex, so terminating under it would deadlock as soon as a stream removed
  // itself.
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    // The flag is set under the same lock as the swap. A concurrent CreateNewOutgoingStream
    // therefore either inserts its stream before the swap, and it is terminated below, or sees the
    // flag and returns null.
    m_IsStopped = true;
    streams.swap(m_Streams);
    m_IncomingStreams.clear();
    m_LastStream = nullptr;
  }
  for (auto& [id, s] : streams) s->Terminate(false);
}

uint32_t StreamingDestination::GetRandom() {
  if (m_Owner) return uint32_t(m_Owner->GetRng()());
  return uint32_t(std::rand());
}

std::shared_ptr<Stream> StreamingDestination::FindStream(uint32_t recvStreamID) {
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  // Packets tend to come in runs for one stream, so the last hit is tried before the map.
  // DeleteStream and Stop must clear m_LastStream, or a removed stream would still be found here
  // and kept alive.
  if (m_LastStream && m_LastStream->GetRecvStreamID() == recvStreamID) return m_LastStream;
  auto it = m_Streams.find(recvStreamID);
  m_LastStream = it != m_Streams.end() ? it->second : nullptr;
  return m_LastStream;
}

// Looks up by the id the remote side chose, the key under which CreateNewIncomingStream stored the
// stream. FindStream uses the id chosen on this side.
std::shared_ptr<Stream> StreamingDestination::FindIncomingStream(uint32_t sendStreamID) {
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  auto it = m_IncomingStreams.find(sendStreamID);
  return it != m_IncomingStreams.end() ? it->second : nullptr;
}

void StreamingDestination::HandleDataMessagePayload(const uint8_t* buf, size_t len,
                                                    i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  // A stored member longer than a packet would arrive cut: it is dropped like an over-long
  // compressed one.
  if (len >= i2p::util::kGzipMinMemberLength && buf[GZIP_STORED_BLOCK_OFFSET] == GZIP_STORED_FINAL_BLOCK) {
    // The stored length is little-endian: bytes 0x10 and 0x02 give 16 + (2 << 8) = 528.
    const size_t storedLen = size_t(buf[11]) | (size_t(buf[12]) << 8);
    if (storedLen > MAX_PACKET_SIZE) {
      LogPrint(eLogWarning, "Streaming: Packet of ", storedLen, " bytes exceeds ", MAX_PACKET_SIZE, ". Dropped");
      return;
    }
  }
  Packet* uncompressed = NewPacket();
  uncompressed->offset = 0;
  // A length of zero means that nothing usable came out, and the packet is given back at once.
  uncompressed->len = m_Inflator.Inflate(buf, len, uncompressed->buf, MAX_PACKET_SIZE);
  if (uncompressed->len) {
    uncompressed->from = from;
    HandleNextPacket(uncompressed);
  } else
    DeletePacket(uncompressed);
}

// Takes over the packet: each path either hands it on or deletes it. A non-zero send id names a
// stream of this side, or else a ping. With a zero send id the packet is a pong, a follow-up to an
// incoming stream, or the SYN that opens a new one, tested in that order.
void StreamingDestination::HandleNextPacket(Packet* packet) {
  if (m_IsStopped) {
    DeletePacket(packet);
    return;
  }
  // Every field below lies inside what arrived: the buffer is pooled and keeps the bytes of
  // earlier packets behind len.
  if (!packet->IsWellFormed()) {
    LogPrint(eLogInfo, "Streaming: Short packet of ", packet->len, " bytes. Dropped");
    DeletePacket(packet);
    return;
  }
  const uint32_t sendStreamID = packet->GetSendStreamID();
  if (sendStreamID) {
    if (auto stream = FindStream(sendStreamID)) {
      stream->HandleNextPacket(packet);
      return;
    }
    if (packet->IsEcho() && m_Owner->IsStreamingAnswerPings()) {
      LogPrint(eLogInfo, "Streaming: Ping received sSID=", sendStreamID);
      // This stream exists to answer one ping. It is not entered in the maps, so no later packet
      // can reach it, and it does not count towards the stream limit.
      auto s = std::make_shared<Stream>(GetService(), *this);
      s->HandlePing(packet);
    } else {
      LogPrint(eLogInfo, "Streaming: Unknown stream sSID=", sendStreamID);
      DeletePacket(packet);
    }
    return;
  }
  const uint32_t receiveStreamID = packet->GetReceiveStreamID();
  if (packet->IsEcho()) {
    LogPrint(eLogInfo, "Streaming: Pong received rSID=", receiveStreamID);
    // The handler is copied under the lock and called outside it, so it may itself call
    // SetPongHandler or ResetPongHandler without a deadlock.
    PongHandler handler;
    {
      std::lock_guard<std::mutex> l(m_AcceptorMutex);
      handler = m_PongHandler;
    }
    if (handler) handler(packet->from ? packet->from->GetDestination() : nullptr);
    DeletePacket(packet);
    return;
  }
  // Only a SYN with sequence number zero opens a stream. Anything else belongs to a stream whose
  // SYN may still be on its way, so it is parked when the stream is not known yet.
  if (!packet->IsSYN() || packet->GetSeqn()) {
    if (auto stream = FindIncomingStream(receiveStreamID)) {
      stream->HandleNextPacket(packet);
      return;
    }
    SaveEarlyPacket(packet, receiveStreamID);
    return;
  }
  // a new incoming stream
  if (auto existing = FindIncomingStream(receiveStreamID)) {
    LogPrint(eLogInfo, "Streaming: Incoming streaming with rSID=", receiveStreamID, " already exists");
    // A repeated SYN suggests that the peer has not seen our answer, so the existing stream gives
    // up its current path. No second stream is made for the same id.
    existing->ResetRoutingPath();
    DeletePacket(packet);
    return;
  }
  // Zero or a negative setting means no limit.
  const int maxStreams = m_Owner->GetStreamingMaxConcurrentStreams();
  if (maxStreams > 0 && GetNumStreams() > size_t(maxStreams)) {
    LogPrint(eLogInfo, "Streaming: Number of streams exceeds ", maxStreams);
    DeletePacket(packet);
    return;
  }
  // This check comes last because passing it records the connection: a SYN refused by the tests
  // above does not use up the peer's allowance.
  if (!PassesConnectionsPerMinute(packet->from)) {
    DeletePacket(packet);
    return;
  }
  auto incomingStream = CreateNewIncomingStream(receiveStreamID);
  incomingStream->HandleNextPacket(packet);
  // a SYN that failed its checks has terminated its stream: nobody accepts that one
  if (incomingStream->GetStatus() == StreamStatus::Terminated) return;
  if (!incomingStream->GetRemoteLeaseSet()) {
    LogPrint(eLogWarning, "Streaming: No remote LeaseSet for incoming stream. Terminated");
    incomingStream->Terminate();
    return;
  }
  // Packets that overtook the SYN are replayed only now, after the stream has processed the SYN
  // and been found usable. The entry leaves the map and the total before the replay, and the
  // stream takes over the packets.
  auto it = m_SavedPackets.find(receiveStreamID);
  if (it != m_SavedPackets.end()) {
    auto early = std::move(it->second);
    m_SavedPackets.erase(it);
    m_NumEarlyPackets -= early.packets.size();
    if (early.timer) early.timer->cancel();
    LogPrint(eLogDebug, "Streaming: Processing ", early.packets.size(), " saved packets for rSID=", receiveStreamID);
    for (auto p : early.packets) incomingStream->HandleNextPacket(p);
  }
  if (IsAcceptorSet()) {
    CallAcceptor(incomingStream);
    return;
  }
  LogPrint(eLogWarning, "Streaming: Acceptor for incoming stream is not set");
  if (m_PendingIncomingStreams.size() >= MAX_PENDING_INCOMING_BACKLOG) {
    LogPrint(eLogWarning, "Streaming: Pending incoming streams backlog exceeds ", MAX_PENDING_INCOMING_BACKLOG);
    incomingStream->Close();
    return;
  }
  m_PendingIncomingStreams.push_back(incomingStream);
  // Each newly parked stream restarts the one shared timer, so the whole backlog is closed
  // PENDING_INCOMING_TIMEOUT after the latest arrival, not after the first.
  m_PendingIncomingTimer.cancel();
  m_PendingIncomingTimer.expires_after(StreamTimer(uint64_t(PENDING_INCOMING_TIMEOUT) * 1000000));
  // The handler holds a strong reference, so the destination lives until the timer fires or is
  // cancelled. That is why Stop has to cancel it.
  m_PendingIncomingTimer.async_wait([s = shared_from_this()](const boost::system::error_code& ecode) {
    s->HandlePendingIncomingTimer(ecode);
  });
  LogPrint(eLogDebug, "Streaming: Pending incoming stream added, rSID=", receiveStreamID);
}

// Keeps a sliding window of accepted connection times for each remote static key. With a limit of
// 3 and times 100, 110 and 120, a fourth is refused until 100 + CONNS_PER_MINUTE_WINDOW lies
// before now. A refused attempt is not recorded, so retrying does not prolong the block. Without a
// session there is no key to count under, and the connection passes.
bool StreamingDestination::PassesConnectionsPerMinute(i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  const int maxConns = m_Owner->GetStreamingMaxConnsPerMinute();
  if (maxConns <= 0 || !from) return true;
  const uint64_t now = i2p::util::NowSeconds();
  auto& times = m_ConnTrackers[i2p::data::Tag<32>(from->GetRemoteStaticKey())];
  while (!times.empty() && times.front() + CONNS_PER_MINUTE_WINDOW < now) times.pop_front();
  if (times.size() >= size_t(maxConns)) {
    LogPrint(eLogInfo, "Streaming: Number of incoming streams exceeds ", maxConns, " streams per minute");
    return false;
  }
  times.push_back(now);
  return true;
}

void StreamingDestination::SaveEarlyPacket(Packet* packet, uint32_t receiveStreamID) {
  // Early packets are bounded per id (three windows) and in total, so that a peer cannot
  // park packets without end under ids that never see a SYN.
  const size_t perIdLimit = size_t(3 * std::max(1, m_Owner->GetStreamingMaxWindowSize()));
  // The session is a raw pointer that nothing here keeps alive, and the packet may wait until the
  // timer fires. It is cleared so that the replay cannot touch a session that has gone.
  packet->from = nullptr;
  auto it = m_SavedPackets.find(receiveStreamID);
  if (it != m_SavedPackets.end()) {
    if (it->second.packets.size() >= perIdLimit || m_NumEarlyPackets >= MAX_EARLY_PACKETS_TOTAL) {
      LogPrint(eLogInfo, "Streaming: Too many early packets for rSID=", receiveStreamID, ". Dropped");
      DeletePacket(packet);
      return;
    }
    it->second.packets.push_back(packet);
    m_NumEarlyPackets++;
    return;
  }
  // A new id is also checked against the number of ids, since each costs a map entry and a timer
  // even with a single packet.
  if (m_SavedPackets.size() >= MAX_EARLY_PACKET_IDS || m_NumEarlyPackets >= MAX_EARLY_PACKETS_TOTAL) {
    LogPrint(eLogInfo, "Streaming: Too many early packets, rSID=", receiveStreamID, " dropped");
    DeletePacket(packet);
    return;
  }
  EarlyPackets early;
  early.packets.push_back(packet);
  early.timer = std::make_shared<boost::asio::steady_timer>(GetService());
  early.timer->expires_after(StreamTimer(uint64_t(EARLY_PACKETS_TIMEOUT) * 1000000));
  // The timer runs from the first packet of the id and is not extended by later ones. Its handler
  // keeps both the timer and the destination alive until it has run.
  early.timer->async_wait([s = shared_from_this(), timer = early.timer,
                           receiveStreamID](const boost::system::error_code& ecode) {
    s->HandleEarlyPacketsTimer(ecode, receiveStreamID);
  });
  m_SavedPackets.emplace(receiveStreamID, std::move(early));
  m_NumEarlyPackets++;
}

void StreamingDestination::HandleEarlyPacketsTimer(const boost::system::error_code& ecode, uint32_t receiveStreamID) {
  // An abort means that whoever cancelled the timer has dealt with the packets. A handler already
  // queued when cancel was called still arrives without an error, and the lookup below covers that
  // case by finding no entry.
  if (ecode == boost::asio::error::operation_aborted) return;
  auto it = m_SavedPackets.find(receiveStreamID);
  if (it == m_SavedPackets.end()) return;
  for (auto p : it->second.packets) DeletePacket(p);
  m_NumEarlyPackets -= it->second.packets.size();
  m_SavedPackets.erase(it);
}

size_t StreamingDestination::GetNumEarlyPackets() const { return m_NumEarlyPackets; }

// Returns null once the destination has stopped, so callers must check the result. May be called
// from any thread.
std::shared_ptr<Stream> StreamingDestination::CreateNewOutgoingStream(std::shared_ptr<const i2p::data::LeaseSet> remote,
                                                                     int port) {
  auto s = std::make_shared<Stream>(GetService(), *this, std::move(remote), port);
  {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    // a caller on another thread may come after the stop: nobody would end that stream
    if (m_IsStopped) return nullptr;
    m_Streams.emplace(s->GetRecvStreamID(), s);
  }
  // the failure marks are the loop's; the stream's first send is posted after this
  boost::asio::post(GetService(), [s]() {
    if (auto ident = s->GetRemoteIdentity(); ident && s->GetLocalDestination().IsRemoteFailing(ident->GetIdentHash()))
      s->DistrustCachedLeaseSet();
  });
  return s;
}

// The stream is not registered, and the posted handler keeps it alive until the ping is sent. The
// pong needs no stream: it comes back with a zero send id and goes to the pong handler.
void StreamingDestination::SendPing(std::shared_ptr<const i2p::data::LeaseSet> remote) {
  auto s = std::make_shared<Stream>(GetService(), *this, std::move(remote), 0);
  boost::asio::post(GetService(), [s]() { s->SendPing(); });
}

std::shared_ptr<Stream> StreamingDestination::CreateNewIncomingStream(uint32_t receiveStreamID) {
  auto s = std::make_shared<Stream>(GetService(), *this);
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  m_Streams.emplace(s->GetRecvStreamID(), s);
  m_IncomingStreams.emplace(receiveStreamID, s);
  return s;
}

// Removes the stream from both maps and the lookup cache, then does the periodic cleaning. A null
// stream skips the removal only.
void StreamingDestination::DeleteStream(std::shared_ptr<Stream> stream) {
  if (stream) {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    auto it = m_Streams.find(stream->GetRecvStreamID());
    // The pointer is compared as well as the id: emplace keeps an older entry when ids collide,
    // and that entry belongs to another stream.
    if (it != m_Streams.end() && it->second == stream) m_Streams.erase(it);
    if (stream->IsIncoming()) {
      // Finds the entry only while the stream's send id equals the receive id of the SYN, the key
      // used when it was added.
      auto in = m_IncomingStreams.find(stream->GetSendStreamID());
      if (in != m_IncomingStreams.end() && in->second == stream) m_IncomingStreams.erase(in);
    }
    if (m_LastStream == stream) m_LastStream = nullptr;
  }
  const uint64_t now = i2p::util::NowSeconds();
  {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    // Cleaning goes ahead when no stream is left, or else when more than POOLS_CLEANUP_INTERVAL
    // seconds have passed since the last one.
    if (!m_Streams.empty() && now <= m_LastCleanupTime + POOLS_CLEANUP_INTERVAL) return;
  }
  m_PacketsPool.CleanUpMt();
  m_I2NPMsgsPool->CleanUpMt();
  for (auto it = m_ConnTrackers.begin(); it != m_ConnTrackers.end();) {
    // Times are appended in order, so back() is the newest. Once it has left the window the whole
    // entry is stale, and without this the map would keep a record for every peer ever seen.
    if (it->second.empty() || it->second.back() + CONNS_PER_MINUTE_WINDOW < now)
      it = m_ConnTrackers.erase(it);
    else
      ++it;
  }
  m_LastCleanupTime = now;
}

// True means that the stream was found and its closing was posted, not that it has already gone.
// The work runs on the service's loop.
bool StreamingDestination::DeleteStream(uint32_t recvStreamID) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    auto it = m_Streams.find(recvStreamID);
    if (it == m_Streams.end()) return false;
    stream = it->second;
  }
  boost::asio::post(GetService(), [this, s = shared_from_this(), stream]() {
    stream->Close();
    stream->Terminate(false);
    // If the stream has already removed itself by now, the checks in DeleteStream find no entry of
    // its own and nothing more is removed.
    DeleteStream(stream);
  });
  return true;
}

// Returns a snapshot whose shared pointers keep the streams alive, so a caller can walk it without
// the lock while streams are being added or deleted.
std::vector<std::shared_ptr<Stream>> StreamingDestination::GetAllStreams() const {
  std::vector<std::shared_ptr<Stream>> streams;
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  streams.reserve(m_Streams.size());
  for (const auto& [id, s] : m_Streams) streams.push_back(s);
  return streams;
}

size_t StreamingDestination::GetNumStreams() const {
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  return m_Streams.size();
}

// ---------------------------------------------------------------------------------------
// Acceptors and pongs: replaced on the callers' threads, so each call takes a copy under the
// lock and runs it outside.

void StreamingDestination::CallAcceptor(std::shared_ptr<Stream> stream) {
  Acceptor acceptor;
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    acceptor = m_Acceptor;
  }
  if (acceptor)
    acceptor(stream);
  else
    m_PendingIncomingStreams.push_back(stream);  // reset in the meantime: it waits for the next
}

void StreamingDestination::SetAcceptor(const Acceptor& acceptor) {
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    m_Acceptor = acceptor;
  }
  boost::asio::post(GetService(), [s = shared_from_this()]() {
    // The backlog is taken out first because CallAcceptor puts a stream back into the member queue
    // when the acceptor has been reset meanwhile, which would disturb a loop over that queue.
    // Streams that are no longer open are let go without being offered.
    auto pending = std::move(s->m_PendingIncomingStreams);
    s->m_PendingIncomingStreams.clear();
    s->m_PendingIncomingTimer.cancel();
    for (auto& it : pending)
      if (it->GetStatus() == StreamStatus::Open) s->CallAcceptor(it);
  });
}

void StreamingDestination::ResetAcceptor() {
  Acceptor acceptor;
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    acceptor = m_Acceptor;
  }
  // a one-shot acceptor puts the previous one back when it is called: it is cleared after
  if (acceptor) acceptor(nullptr);
  std::lock_guard<std::mutex> l(m_AcceptorMutex);
  m_Acceptor = nullptr;
}

bool StreamingDestination::IsAcceptorSet() const {
  std::lock_guard<std::mutex> l(m_AcceptorMutex);
  return bool(m_Acceptor);
}

// Serves a waiting stream if there is one; otherwise wraps the current acceptor and puts it back
// after one call. One-shot acceptors stack: with A set, then B and C added by AcceptOnce, the next
// streams go to C, B and then A.
void StreamingDestination::AcceptOnce(const Acceptor& acceptor) {
  boost::asio::post(GetService(), [s = shared_from_this(), acceptor]() {
    if (!s->m_PendingIncomingStreams.empty()) {
      auto stream = s->m_PendingIncomingStreams.front();
      s->m_PendingIncomingStreams.pop_front();
      if (s->m_PendingIncomingStreams.empty()) s->m_PendingIncomingTimer.cancel();
      acceptor(stream);
      return;
    }
    std::lock_guard<std::mutex> l(s->m_AcceptorMutex);
    auto prev = s->m_Acceptor;
    // The closure is stored in the destination itself, so a strong pointer would form a cycle and
    // the destination would never be freed.
    std::weak_ptr<StreamingDestination> weak = s;
    s->m_Acceptor = [weak, acceptor, prev](std::shared_ptr<Stream> stream) {
      if (auto d = weak.lock()) d->AcceptOnceAcceptor(stream, acceptor, prev);
    };
  });
}

void StreamingDestination::AcceptOnceAcceptor(std::shared_ptr<Stream> stream, Acceptor acceptor, Acceptor prev) {
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    // The previous acceptor is restored before the call, so the callback can install another one
    // with AcceptOnce or SetAcceptor without having it overwritten on return.
    m_Acceptor = prev;
  }
  acceptor(stream);
}

// Blocks the calling thread for up to timeout seconds, or without limit when timeout is zero or
// negative. It must not be called on the service's own thread if that is the only one running it,
// as the posted AcceptOnce could not run during the wait. Null means a timeout or a reset
// acceptor.
std::shared_ptr<Stream> StreamingDestination::AcceptStream(int timeout) {
  // The one-shot acceptor may run after this call has timed out: what it writes lives in a
  // shared state of its own.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<Stream> stream;
  };
  auto state = std::make_shared<State>();
  AcceptOnce([state](std::shared_ptr<Stream> s) {
    std::lock_guard<std::mutex> l(state->mutex);
    state->stream = s;
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(state->mutex);
  // The predicate covers an acceptor that ran before the wait began, when the notification has
  // already passed, as well as spurious wake-ups.
  if (timeout > 0)
    state->cv.wait_for(l, std::chrono::seconds(timeout), [&] { return state->done; });
  else
    state->cv.wait(l, [&] { return state->done; });
  return state->stream;
}

void StreamingDestination::SetPongHandler(const PongHandler& handler) {
  std::lock_guard<std::mutex> l(m_AcceptorMutex);
  m_PongHandler = handler;
}

void StreamingDestination::ResetPongHandler() {
  std::lock_guard<std::mutex> l(m_AcceptorMutex);
  m_PongHandler = nullptr;
}

// Marking a remote again restarts its period, and a success erases the mark at once. The map has
// no lock, so this and IsRemoteFailing belong on the service's loop.
void StreamingDestination::SetRemoteFailing(const i2p::data::IdentHash& remote, bool failing) {
  if (failing)
    m_FailingRemotes[remote] = i2p::util::NowMilliseconds();
  else
    m_FailingRemotes.erase(remote);
}

bool StreamingDestination::IsRemoteFailing(const i2p::data::IdentHash& remote) {
  auto it = m_FailingRemotes.find(remote);
  if (it == m_FailingRemotes.end()) return false;
  // A mark runs out FAILING_REMOTE_MEMORY milliseconds after it was set. It is erased by the first
  // query after that, as no timer does it.
  if (i2p::util::NowMilliseconds() < it->second + FAILING_REMOTE_MEMORY) return true;
  m_FailingRemotes.erase(it);
  return false;
}

void StreamingDestination::HandlePendingIncomingTimer(const boost::system::error_code& ecode) {
  // The timer is cancelled when it is restarted for a newer stream, when an acceptor takes over
  // the backlog and on stop. In none of these may the waiting streams be closed here.
  if (ecode == boost::asio::error::operation_aborted) return;
  LogPrint(eLogWarning, "Streaming: Pending incoming timeout expired");
  auto pending = std::move(m_PendingIncomingStreams);
  m_PendingIncomingStreams.clear();
  for (auto& it : pending) it->Close();
}

// ---------------------------------------------------------------------------------------
// Outgoing Data messages

std::shared_ptr<I2NPMessage> StreamingDestination::CreateDataMessage(const uint8_t* payload, size_t len,
                                                                    uint16_t toPort, bool checksum, bool gzip) {
  std::shared_ptr<I2NPMessage> msg;
  // A full packet (header and a payload of the MTU) takes the pooled buffer too: anything
  // larger than a packet's buffer gets a fresh message of the size it needs.
  if (len <= MAX_PACKET_SIZE) {
    // The deleter holds its own reference to the pool, so a message still queued elsewhere can
    // outlive this destination and return its buffer.
    auto pool = m_I2NPMsgsPool;
    pool->inUse++;
    msg = std::shared_ptr<I2NPMessage>(pool->AcquireMt(), [pool](I2NPMessageBuffer<SMALL_MESSAGE_BUFFER_SIZE>* m) {
      pool->ReleaseMt(m);
      pool->inUse--;
    });
  } else
    msg = NewI2NPMessage(len + DATA_MESSAGE_GZIP_OFFSET + i2p::util::kGzipStoredOverhead);
  uint8_t* buf = msg->GetPayload();
  const size_t room = msg->GetRoom();
  if (room <= DATA_MESSAGE_GZIP_OFFSET) return nullptr;
  uint8_t* member = buf + DATA_MESSAGE_GZIP_OFFSET;
  // Either the caller's flag or the destination's setting turns compression on. Otherwise the
  // payload is wrapped as a stored block, which costs a few more bytes but no compression work.
  const size_t size = (gzip || m_Gzip) ? m_Deflator.Deflate(payload, len, member, room - DATA_MESSAGE_GZIP_OFFSET)
                                       : i2p::util::GzipWrapStored(payload, len, member, room - DATA_MESSAGE_GZIP_OFFSET);
  if (!size) return nullptr;
  // The prefix counts the member alone: a member of 1000 bytes is written as 00 00 03 E8, while
  // msg->len grows by 1004.
  i2p::util::PutBE32(buf, uint32_t(size));
  i2p::util::PutBE16(member + GZIP_SOURCE_PORT_OFFSET, m_LocalPort);
  i2p::util::PutBE16(member + GZIP_DESTINATION_PORT_OFFSET, toPort);
  member[GZIP_PROTOCOL_OFFSET] = PROTOCOL_TYPE_STREAMING;
  msg->len += size + DATA_MESSAGE_GZIP_OFFSET;
  // The header is filled last because its size and checksum depend on the finished payload,
  // including the ports and the protocol byte written above.
  msg->FillHeader(eI2NPData, m_Owner->GetRng()(), checksum);
  return msg;
}

}  // namespace stream
}  // namespace i2p

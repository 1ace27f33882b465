// A client's WebRTC data channel presented as a byte stream, with back-pressure on sending
// and a close after a time without traffic towards the client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/ByteStream.h"
#include "common/Clock.h"
#include "common/Pipe.h"
#include "common/Signal.h"
#include "lib/BytesLogger.h"
#include "lib/DataChannel.h"

namespace glimmet {

// No write towards the client for this long closes the stream.
inline constexpr Duration kInactivityTimeout = std::chrono::seconds(30);
// Sending waits from this many buffered bytes ...
inline constexpr uint64_t kMaxBufferedAmount = 524288;
// ... until the buffered amount falls to this (the channel's low threshold).
inline constexpr uint64_t kBufferedAmountLowThreshold = 262144;
// Closing waits this long at most for the client to take what is still queued for it.
inline constexpr Duration kCloseLinger = std::chrono::seconds(10);

class webRTCConn : public ByteStream, public std::enable_shared_from_this<webRTCConn> {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  awaitable<Error> Close() override;
  // For threads that are not loop threads.
  Error CloseBlocking();

  std::optional<boost::asio::ip::address> RemoteIP() const;
  std::nullptr_t LocalAddr() const { return nullptr; }
  Error SetDeadline(std::chrono::steady_clock::time_point) const { return Error("SetDeadline not implemented"); }
  Error SetReadDeadline(std::chrono::steady_clock::time_point) const {
    return Error("SetReadDeadline not implemented");
  }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) const {
    return Error("SetWriteDeadline not implemented");
  }

  // For the data channel's callbacks:
  // the buffered-amount-low callback gives the send-more signal (never waits);
  void SignalSendMore();
  // the close callback closes it first (releasing a waiting Write and a waiting Close),
  // then holds the lock while it clears the data channel.
  void CloseSendMore();
  void LockBlocking() { lock.LockBlocking(); }
  void Unlock() { lock.Unlock(); }
  // Call with the lock held.
  void ClearDataChannel() { dc.reset(); }
  std::shared_ptr<DataChannel> DataChannelUnderLock() const { return dc; }

 private:
  friend std::shared_ptr<webRTCConn> newWebRTCConn(std::shared_ptr<PeerConnection>, std::shared_ptr<DataChannel>,
                                                   std::shared_ptr<Pipe>, std::shared_ptr<bytesLogger>, Duration,
                                                   Clock*);
  using error_code = boost::system::error_code;
  using Signals = asio::experimental::concurrent_channel<void(error_code)>;
  webRTCConn();
  awaitable<void> timeoutLoop();

  std::shared_ptr<DataChannel> dc;       // guarded by lock
  std::shared_ptr<DataChannel> channel;  // the same channel, kept for closing it
  std::shared_ptr<OneShot> channelClosed = std::make_shared<OneShot>();  // the close callback has run
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Pipe> pr;
  AsyncMutex lock;
  std::atomic<bool> once{false};
  Duration inactivityTimeout = kInactivityTimeout;
  Clock* clock = &RealClock();  // of the inactivity time-out
  // Time of the last write towards the client (the clock's time, in nanoseconds). The
  // inactivity task reads it when its timer fires and waits again for the rest of the
  // time-out, so that a write costs no wake-up of that task.
  std::atomic<Duration::rep> activity{0};
  Signals cancelTimeoutLoop;  // closing it cancels the inactivity task
  Signals sendMoreCh;         // one entry at most
  std::shared_ptr<bytesLogger> bytesLog;
};

// pr: the reading end of the pipe that the message callback writes into.
std::shared_ptr<webRTCConn> newWebRTCConn(std::shared_ptr<PeerConnection> pc, std::shared_ptr<DataChannel> dc,
                                          std::shared_ptr<Pipe> pr, std::shared_ptr<bytesLogger> logger,
                                          Duration inactivityTimeout = kInactivityTimeout,
                                          Clock* clock = &RealClock());

}  // namespace glimmet

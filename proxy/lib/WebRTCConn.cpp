#include "lib/WebRTCConn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/Log.h"
#include "lib/RelayConnection.h"

namespace glimmet {

webRTCConn::webRTCConn() : cancelTimeoutLoop(Runtime::Get().Executor(), 1), sendMoreCh(Runtime::Get().Executor(), 1) {}

std::shared_ptr<webRTCConn> newWebRTCConn(std::shared_ptr<PeerConnection> pc, std::shared_ptr<DataChannel> dc,
                                          std::shared_ptr<Pipe> pr, std::shared_ptr<bytesLogger> logger,
                                          Duration inactivityTimeout, Clock* clock) {
  std::shared_ptr<webRTCConn> c(new webRTCConn());
  c->pc = std::move(pc);
  c->channel = dc;
  c->dc = std::move(dc);
  c->pr = std::move(pr);
  c->bytesLog = std::move(logger);
  c->inactivityTimeout = inactivityTimeout;
  c->clock = clock;
  c->activity = clock->Now().count();
  Spawn(c->timeoutLoop());
  return c;
}

awaitable<void> webRTCConn::timeoutLoop() {
  using namespace asio::experimental::awaitable_operators;
  // Holds the stream until it is closed, at the latest by this task's own time-out.
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto last = activity.load();
    // The full time-out from the last write towards the client.
    auto wait = Duration(last) + inactivityTimeout - clock->Now();
    if (wait < Duration(0)) wait = Duration(0);
    auto fired = std::make_shared<Signals>(executor, 1);
    auto timer = clock->AfterFunc(wait, [fired] { fired->try_send(error_code{}); });
    auto r = co_await (cancelTimeoutLoop.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       fired->async_receive(asio::as_tuple(asio::use_awaitable)));
    timer->Stop();
    if (r.index() == 0) co_return;  // cancelled
    auto [ec] = std::get<1>(r);
    if (ec || activity.load() != last) continue;  // a write came meanwhile: wait from it
    co_await Close();
    LogLine("Closed connection due to inactivity");
    co_return;
  }
}

awaitable<Result<size_t>> webRTCConn::Read(std::span<uint8_t> buf) { co_return co_await pr->Read(buf); }

awaitable<Result<size_t>> webRTCConn::Write(std::span<const uint8_t> data) {
  auto count = static_cast<int64_t>(data.size());
  if (bytesLog && !bytesLog->TryAddInbound(count)) co_await bytesLog->AddInbound(count);
  activity.store(clock->Now().count());
  co_await lock.Lock();
  if (dc) {
    auto channel = dc;
    (void)channel->Send(data);  // a failure to send is not reported
    if (channel->BufferedAmount() >= kMaxBufferedAmount)
      co_await sendMoreCh.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  lock.Unlock();
  co_return Result<size_t>(data.size());
}

void webRTCConn::SignalSendMore() { sendMoreCh.try_send(error_code{}); }

void webRTCConn::CloseSendMore() {
  sendMoreCh.close();
  channelClosed->Fire();
}

awaitable<Error> webRTCConn::Close() {
  if (once.exchange(true)) co_return Error();
  cancelTimeoutLoop.close();
  pr->CloseReader();
  // Closing the peer connection drops what is still queued towards the client. Closing the
  // channel first sends that before the stream is reset; the close callback runs when the
  // client has answered the reset.
  if (channel && !channelClosed->Fired()) {
    auto ch = channel;
    auto closeChannel = [ch] { return ch->Close(); };
    Error chErr = co_await Offload(std::move(closeChannel));
    bool closed = !chErr && co_await channelClosed->WaitFor(kCloseLinger);
    if (!chErr && !closed) LogLine("Data channel did not close in time, closing the peer connection");
  }
  auto peer = pc;
  Error pcErr;
  if (peer) {
    auto closePeer = [peer] { return peer->Close(); };
    pcErr = co_await Offload(std::move(closePeer));
  }
  co_return pcErr;
}

Error webRTCConn::CloseBlocking() { return BlockOn(Close()); }

std::optional<boost::asio::ip::address> webRTCConn::RemoteIP() const {
  if (!pc) return std::nullopt;
  auto remote = pc->RemoteDescription();
  if (!remote) return std::nullopt;
  return remoteIPFromSDP(remote->sdp);
}

}  // namespace glimmet

// The proxy's data-channel and peer-connection interfaces over the WebRTC layer.
#pragma once

#include <memory>

#include "lib/DataChannel.h"
#include "webrtc/RtcDataChannel.h"
#include "webrtc/RtcPeerConnection.h"

namespace glimmet {

// Turns a WebRTC layer failure into the proxy's error value.
Error FromRtcError(const webrtc::Error& err);

// Presents a WebRTC channel as the proxy's DataChannel by forwarding calls and converting errors.
// It shares ownership of the channel and uses the pointer unchecked, so it must not be built with
// null.
class RtcDataChannelAdapter : public DataChannel {
 public:
  explicit RtcDataChannelAdapter(std::shared_ptr<webrtc::RtcDataChannel> ch) : ch_(std::move(ch)) {}

  std::string Label() const override { return ch_->Label(); }
  // Gives 0 while the channel has no number; 0 is also a valid stream number, so callers cannot
  // tell the two apart.
  uint16_t ID() const override { return ch_->ID().value_or(0); }
  Error Send(std::span<const uint8_t> data) override { return FromRtcError(ch_->Send(data.data(), data.size())); }
  uint64_t BufferedAmount() const override { return ch_->BufferedAmount(); }
  void SetBufferedAmountLowThreshold(uint64_t threshold) override { ch_->SetBufferedAmountLowThreshold(threshold); }
  void OnBufferedAmountLow(std::function<void()> f) override { ch_->OnBufferedAmountLow(std::move(f)); }
  void OnOpen(std::function<void()> f) override { ch_->OnOpen(std::move(f)); }
  void OnClose(std::function<void()> f) override { ch_->OnClose(std::move(f)); }
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> f) override;
  Error Close() override { return FromRtcError(ch_->Close()); }

  // The reference lasts only as long as the adapter; copy the pointer to keep the channel longer.
  const std::shared_ptr<webrtc::RtcDataChannel>& Channel() const { return ch_; }

 private:
  std::shared_ptr<webrtc::RtcDataChannel> ch_;
};

// Shares ownership of a connection that must not be null. Descriptions are converted afresh on
// each call and are empty when the connection has none.
class RtcPeerConnectionAdapter : public PeerConnection {
 public:
  explicit RtcPeerConnectionAdapter(std::shared_ptr<webrtc::RtcPeerConnection> pc) : pc_(std::move(pc)) {}

  std::optional<util::SessionDescription> LocalDescription() const override;
  std::optional<util::SessionDescription> RemoteDescription() const override;
  Error Close() override { return FromRtcError(pc_->Close()); }

  const std::shared_ptr<webrtc::RtcPeerConnection>& Connection() const { return pc_; }

 private:
  std::shared_ptr<webrtc::RtcPeerConnection> pc_;
};

// Between the two forms of a session description.
util::SessionDescription ToUtilDescription(const webrtc::SessionDescription& d);
// Fails when the type name is unknown; the SDP text is passed on unchecked.
Result<webrtc::SessionDescription> ToRtcDescription(const util::SessionDescription& d);

}  // namespace glimmet

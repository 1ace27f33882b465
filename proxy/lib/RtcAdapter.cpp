/*
 * Converts errors, messages and session descriptions between the WebRTC layer's types and the
 * proxy's own, on behalf of the two adapters.
 */
#include "lib/RtcAdapter.h"

namespace glimmet {

Error FromRtcError(const webrtc::Error& err) { return err ? Error(*err) : Error(); }

void RtcDataChannelAdapter::OnMessage(std::function<void(std::span<const uint8_t>, bool)> f) {
  if (!f) {
    // Wrapping an empty function would give a callable that throws on the first message, so an
    // empty handler is passed on as empty.
    ch_->OnMessage({});
    return;
  }
  ch_->OnMessage([f = std::move(f)](const webrtc::DataChannelMessage& m) {
    // The span views the message's own buffer; a handler must copy what it needs later.
    f(std::span<const uint8_t>(m.data.data(), m.data.size()), m.isString);
  });
}

util::SessionDescription ToUtilDescription(const webrtc::SessionDescription& d) {
  return util::SessionDescription{webrtc::SdpTypeName(d.type), d.sdp};
}

Result<webrtc::SessionDescription> ToRtcDescription(const util::SessionDescription& d) {
  auto type = webrtc::SdpTypeFromName(d.type);
  if (!type) return Error("unknown session description type \"" + d.type + "\"");
  return webrtc::SessionDescription{*type, d.sdp};
}

std::optional<util::SessionDescription> RtcPeerConnectionAdapter::LocalDescription() const {
  auto d = pc_->LocalDescription();
  if (!d) return std::nullopt;
  return ToUtilDescription(*d);
}

std::optional<util::SessionDescription> RtcPeerConnectionAdapter::RemoteDescription() const {
  auto d = pc_->RemoteDescription();
  if (!d) return std::nullopt;
  return ToUtilDescription(*d);
}

}  // namespace glimmet

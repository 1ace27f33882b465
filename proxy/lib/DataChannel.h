// What the proxy needs of a WebRTC data channel and of its peer connection. The WebRTC
// layer implements these; tests use in-memory implementations.
//
// Threading: callbacks run on the WebRTC layer's own threads, never on the proxy's loop
// threads, and may block (the message callback waits until the relay side has taken the
// bytes; that is how the relay paces the client). Send, BufferedAmount and the setters may
// be called from any thread and do not wait for the network. Close may run callbacks
// before it returns, so callers of Close must be allowed to block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/Error.h"
#include "common/Util.h"

namespace glimmet {

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  // The SCTP stream identifier.
  virtual uint16_t ID() const = 0;

  // Queues one message; its bytes count in BufferedAmount until handed to the transport.
  virtual Error Send(std::span<const uint8_t> data) = 0;
  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t threshold) = 0;
  // Runs when the buffered amount falls from above the threshold to it or below.
  virtual void OnBufferedAmountLow(std::function<void()> f) = 0;

  virtual void OnOpen(std::function<void()> f) = 0;
  virtual void OnClose(std::function<void()> f) = 0;
  // One call per received message; isString tells text from binary messages.
  virtual void OnMessage(std::function<void(std::span<const uint8_t> data, bool isString)> f) = 0;

  // Closes the channel (stream reset); the close callback runs once.
  virtual Error Close() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The descriptions as set; none before they are.
  virtual std::optional<util::SessionDescription> LocalDescription() const = 0;
  virtual std::optional<util::SessionDescription> RemoteDescription() const = 0;
  // Closes the connection and its data channels (their close callbacks run).
  virtual Error Close() = 0;
};

}  // namespace glimmet

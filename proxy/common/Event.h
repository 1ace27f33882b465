// Events of the proxy, their texts, and the default dispatcher (the event bus).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Format.h"

namespace glimmet::event {

// Base of the events, passed around by const reference and told apart by their dynamic type.
// String gives the text for people; fields that it leaves out can be read only from the concrete
// type.
class GlimmetEvent {
 public:
  virtual ~GlimmetEvent() = default;
  virtual void IsGlimmetEvent() const {}
  virtual std::string String() const = 0;
};

class GlimmetEventReceiver {
 public:
  virtual ~GlimmetEventReceiver() = default;
  // The event is borrowed for the length of the call, so a receiver that needs it later must copy
  // what it wants.
  virtual void OnNewGlimmetEvent(const GlimmetEvent& e) = 0;
};

class GlimmetEventDispatcher {
 public:
  virtual ~GlimmetEventDispatcher() = default;
  // Shares ownership of the receiver; with the default bus it stays alive until it is removed or
  // the bus goes.
  virtual void AddGlimmetEventListener(std::shared_ptr<GlimmetEventReceiver> receiver) = 0;
  virtual void OnNewGlimmetEvent(const GlimmetEvent& e) = 0;
  virtual void RemoveGlimmetEventListener(const std::shared_ptr<GlimmetEventReceiver>& receiver) = 0;
};

struct EventOnProxyStarting : GlimmetEvent {
  std::string String() const override { return "Proxy starting"; }
};

struct EventOnProxyClientConnected : GlimmetEvent {
  std::string String() const override { return "client connected"; }
};

struct EventOnProxyConnectionFailed : GlimmetEvent {
  std::string String() const override { return "Failed to connect to the client"; }
};

struct EventOnProxyConnectionOver : GlimmetEvent {
  std::string Country;
  explicit EventOnProxyConnectionOver(std::string country = "??") : Country(std::move(country)) {}
  std::string String() const override { return "Proxy connection closed"; }
};

struct EventOnCurrentNATTypeDetermined : GlimmetEvent {
  std::string CurNATType;
  explicit EventOnCurrentNATTypeDetermined(std::string t = "") : CurNATType(std::move(t)) {}
  std::string String() const override { return Sprintf("NAT type: %v", CurNATType); }
};

// Totals for one summary interval. The byte counts must already be scaled to the unit named beside
// them, because String prints both as they are and converts nothing. The failed count does not
// appear in the text.
struct EventOnProxyStats : GlimmetEvent {
  int64_t ConnectionCount = 0;
  uint64_t FailedConnectionCount = 0;
  int64_t InboundBytes = 0;
  int64_t OutboundBytes = 0;
  std::string InboundUnit;
  std::string OutboundUnit;
  // Also the divisor of the two rates in the text.
  Duration SummaryInterval{0};
  std::string String() const override;
};

// The default dispatcher: delivers every event to its listeners in the order they were
// added, on the emitting thread, holding its lock until the last listener has returned.
class eventBus : public GlimmetEventDispatcher {
 public:
  void AddGlimmetEventListener(std::shared_ptr<GlimmetEventReceiver> receiver) override;
  void OnNewGlimmetEvent(const GlimmetEvent& e) override;
  void RemoveGlimmetEventListener(const std::shared_ptr<GlimmetEventReceiver>& receiver) override;

 private:
  // Guards listeners, and is held during delivery as well, so events from several threads reach
  // the listeners one at a time.
  std::mutex lock;
  std::vector<std::shared_ptr<GlimmetEventReceiver>> listeners;
};

std::shared_ptr<GlimmetEventDispatcher> NewGlimmetEventDispatcher();

}  // namespace glimmet::event

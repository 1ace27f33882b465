/*
 * Builds the text of the periodic traffic summary and keeps the default dispatcher's listeners,
 * with one mutex serialising additions, removals and deliveries.
 */
#include "common/Event.h"

#include <algorithm>

namespace glimmet::event {

std::string EventOnProxyStats::String() const {
  double secs = std::chrono::duration<double>(SummaryInterval).count();
  // A zero interval gives a rate of 0.00 instead of a division by zero; 7200 units over one hour
  // give 2.00 per second.
  double inRate = secs != 0 ? static_cast<double>(InboundBytes) / secs : 0.0;
  double outRate = secs != 0 ? static_cast<double>(OutboundBytes) / secs : 0.0;
  return Sprintf(
      "In the last %v, there were %v completed successful connections. Traffic Relayed \xE2\x86\x93 %v %v "
      "(%.2f %v%s), \xE2\x86\x91 %v %v (%.2f %v%s).",
      SummaryInterval, ConnectionCount, InboundBytes, InboundUnit, inRate, InboundUnit, "/s", OutboundBytes,
      OutboundUnit, outRate, OutboundUnit, "/s");
}

void eventBus::AddGlimmetEventListener(std::shared_ptr<GlimmetEventReceiver> receiver) {
  std::lock_guard<std::mutex> lk(lock);
  listeners.push_back(std::move(receiver));
}

void eventBus::OnNewGlimmetEvent(const GlimmetEvent& e) {
  std::lock_guard<std::mutex> lk(lock);
  // A listener must not add, remove or emit on this bus from its callback: the mutex is not
  // recursive and is held here.
  for (auto& l : listeners) l->OnNewGlimmetEvent(e);
}

void eventBus::RemoveGlimmetEventListener(const std::shared_ptr<GlimmetEventReceiver>& receiver) {
  std::lock_guard<std::mutex> lk(lock);
  // Compares by pointer: a receiver added twice loses both entries, an unknown one changes
  // nothing, and the others keep their order.
  std::vector<std::shared_ptr<GlimmetEventReceiver>> kept;
  for (auto& l : listeners)
    if (l.get() != receiver.get()) kept.push_back(l);
  listeners = std::move(kept);
}

std::shared_ptr<GlimmetEventDispatcher> NewGlimmetEventDispatcher() { return std::make_shared<eventBus>(); }

}  // namespace glimmet::event

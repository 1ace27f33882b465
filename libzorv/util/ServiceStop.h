#ifndef ZORV_UTIL_SERVICE_STOP_H
#define ZORV_UTIL_SERVICE_STOP_H

// Stopping a service that owns its thread and whose sockets' completions hold their owners.

#include <boost/asio/post.hpp>

#include <functional>
#include <future>

#include "util/util.h"

namespace i2p {
namespace util {

// For a running service: runs closeAll on its loop and waits for it, stops and joins the
// thread, then runs once, on the calling thread, what the closing left queued (the
// completions of the closed sockets, with nothing to do but to let go of their owners).
// Otherwise closeAll runs here.
inline void StopThreadAfter(RunnableService& service, const std::function<void()>& closeAll) {
  if (!service.IsRunning()) {
    closeAll();
    return;
  }
  std::promise<void> done;
  boost::asio::post(service.GetIOService(), [&]() {
    closeAll();
    done.set_value();
  });
  done.get_future().wait();
  service.StopThread(true);
  service.GetIOService().restart();
  service.GetIOService().poll();
}

}  // namespace util
}  // namespace i2p

#endif

#ifndef ZORV_CLIENT_CONTEXT_H
#define ZORV_CLIENT_CONTEXT_H

// The client-services manager: starts, reloads and stops every client service of the router.

#include <atomic>

namespace i2p {
namespace client {

class ClientServices {
 public:
  void Start();
  void Stop();
  // Re-reads the tunnels configuration and applies it.
  void Reload();
  bool IsRunning() const { return m_IsRunning; }

 private:
  std::atomic<bool> m_IsRunning{false};
};

extern ClientServices context;

}  // namespace client
}  // namespace i2p

#endif

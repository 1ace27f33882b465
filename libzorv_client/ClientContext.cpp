#include "ClientContext.h"

namespace i2p {
namespace client {

ClientServices context;

void ClientServices::Start() { m_IsRunning = true; }

void ClientServices::Stop() { m_IsRunning = false; }

void ClientServices::Reload() {}

}  // namespace client
}  // namespace i2p

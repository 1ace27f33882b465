/*
 * Judges from a peer's RouterInfo whether it has high bandwidth and can be a first hop, refreshes
 * both flags when the record is replaced, and ends the peer by closing its sessions and dropping
 * its waiting messages.
 */
#include "transport/Peer.h"

#include "crypto/CryptoKey.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportSession.h"

namespace i2p {
namespace transport {

Peer::Peer(std::shared_ptr<i2p::data::RouterInfo> r, uint64_t ts)
    : router(std::move(r)), creationTime(ts), nextRouterInfoUpdateTime(ts + PEER_ROUTER_INFO_UPDATE_INTERVAL) {
  UpdateParams(router);
}

void Peer::UpdateParams(std::shared_ptr<const i2p::data::RouterInfo> r) {
  if (!r) return;
  isHighBandwidth = r->IsHighBandwidth();
  auto ident = r->GetRouterIdentity();
  isEligible = r->GetReachableTransports() && r->GetCongestion() <= i2p::data::RouterInfo::eMediumCongestion &&
               ident && ident->GetCryptoKeyType() == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD &&
               r->GetVersion() >= PEER_MIN_ELIGIBLE_VERSION;
}

void Peer::SetRouter(std::shared_ptr<i2p::data::RouterInfo> r) {
  router = std::move(r);
  // An empty record clears router but leaves both flags as last computed, because UpdateParams
  // returns early for it.
  UpdateParams(router);
}

void Peer::Done() {
  isTerminated = true;
  for (auto& s : sessions)
    if (s) s->Done();
  sessions.clear();
  for (auto& m : delayedMessages)
    if (m) m->Drop();
  delayedMessages.clear();
}

}  // namespace transport
}  // namespace i2p

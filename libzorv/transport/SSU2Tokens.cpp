/*
 * Keeps two tables by remote endpoint, one of tokens handed out and one of tokens received, each
 * entry with its expiry. Lookups drop an entry that is about to expire, and CleanUp sweeps both
 * tables for endpoints nobody asks about again. A token of 0 means there is none.
 */
#include "transport/SSU2Tokens.h"

#include <openssl/rand.h>

#include "transport/SSU2Packet.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

SSU2Tokens::SSU2Tokens(Generator generator) : m_Generator(std::move(generator)) {}

uint64_t SSU2Tokens::NewToken() {
  uint64_t token = 0;
  if (m_Generator)
    token = m_Generator();
  else
    RAND_bytes(reinterpret_cast<uint8_t*>(&token), sizeof(token));
  return token ? token : 1;
}

// With 9 seconds of life and a margin of 2, a token made at 1000 expires at 1009. It is given out
// again up to 1007 and replaced from 1008 on.
uint64_t SSU2Tokens::RetryTokenFor(const boost::asio::ip::udp::endpoint& ep) {
  const uint64_t now = i2p::util::NowSeconds();
  auto it = m_Incoming.find(ep);
  if (it != m_Incoming.end()) {
    if (uint64_t(it->second.expiry) >= now + SSU2_TOKEN_EXPIRATION_THRESHOLD) return it->second.token;
    m_Incoming.erase(it);
  }
  const uint64_t token = NewToken();
  m_Incoming[ep] = {token, uint32_t(now + SSU2_RETRY_TOKEN_EXPIRATION)};
  return token;
}

std::pair<uint64_t, uint32_t> SSU2Tokens::IssueFreshToken(const boost::asio::ip::udp::endpoint& ep) {
  const Entry e{NewToken(), uint32_t(i2p::util::NowSeconds() + SSU2_NEW_TOKEN_EXPIRATION)};
  m_Incoming[ep] = e;
  return {e.token, e.expiry};
}

void SSU2Tokens::StorePeerToken(const boost::asio::ip::udp::endpoint& ep, uint64_t token, uint32_t expiry) {
  m_Outgoing[ep] = {token, expiry};
}

uint64_t SSU2Tokens::PeerTokenFor(const boost::asio::ip::udp::endpoint& ep) {
  auto it = m_Outgoing.find(ep);
  if (it == m_Outgoing.end()) return 0;
  if (uint64_t(it->second.expiry) >= i2p::util::NowSeconds() + SSU2_TOKEN_EXPIRATION_THRESHOLD)
    return it->second.token;
  m_Outgoing.erase(it);
  return 0;
}

void SSU2Tokens::CleanUp(uint64_t now) {
  for (auto* table : {&m_Incoming, &m_Outgoing})
    for (auto it = table->begin(); it != table->end();)
      if (uint64_t(it->second.expiry) < now)
        it = table->erase(it);
      else
        ++it;
}

}  // namespace transport
}  // namespace i2p

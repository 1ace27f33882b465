#ifndef ZORV_SSU2_TOKENS_H
#define ZORV_SSU2_TOKENS_H

// The address-validation tokens of the SSU2 handshake, per remote endpoint: the ones this
// router hands out (in a Retry, or for later use in a NewToken block) and the ones peers
// handed to it. Expiries are in seconds of the wall clock (`i2p::util::NowSeconds`). Used on
// the server thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/ip/udp.hpp>

namespace i2p {
namespace transport {

class SSU2Tokens {
 public:
  // Draws new token values; the default takes 8 bytes of the cryptographic random source.
  // A draw of 0 (no token) is replaced by 1.
  using Generator = std::function<uint64_t()>;
  explicit SSU2Tokens(Generator generator = {});

  // A token for a Retry: the endpoint's incoming token while it stays valid 2 more seconds,
  // else a new one valid 9 seconds.
  uint64_t RetryTokenFor(const boost::asio::ip::udp::endpoint& ep);
  // A new token valid 3120 seconds for a NewToken block, replacing any earlier one: (token, expiry).
  std::pair<uint64_t, uint32_t> IssueFreshToken(const boost::asio::ip::udp::endpoint& ep);
  // A token a peer gave us.
  void StorePeerToken(const boost::asio::ip::udp::endpoint& ep, uint64_t token, uint32_t expiry);
  // The peer's token while it stays valid 2 more seconds, else 0 (and it is forgotten).
  uint64_t PeerTokenFor(const boost::asio::ip::udp::endpoint& ep);
  // Forgets every token whose expiry is before now.
  void CleanUp(uint64_t now);
  size_t GetNumIncoming() const { return m_Incoming.size(); }
  size_t GetNumOutgoing() const { return m_Outgoing.size(); }

 private:
  uint64_t NewToken();

  struct Entry {
    uint64_t token;
    uint32_t expiry;
  };
  Generator m_Generator;
  std::map<boost::asio::ip::udp::endpoint, Entry> m_Incoming, m_Outgoing;
};

}  // namespace transport
}  // namespace i2p

#endif

#ifndef ZORV_CLIENT_ADDRESS_RESOLVER_H
#define ZORV_CLIENT_ADDRESS_RESOLVER_H

// Name lookups over datagrams. The book asks the destination of a name's parent domain, from
// port 54 to port 53, for the ident hash of the name; a resolver answers such requests on port
// 53 of one of this router's local destinations, from its local names (local.csv).
//
// Request: 4 zero bytes, the nonce (big-endian), the name's length L in one byte, the L bytes
// of the name. Response: 4 zero bytes, the request's nonce, the 32-byte ident hash (zeros when
// the name is unknown), 4 zero bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/Identity.h"

namespace i2p {
namespace client {

class ClientDestination;

constexpr size_t LOOKUP_REQUEST_HEADER_SIZE = 9;
constexpr size_t LOOKUP_RESPONSE_SIZE = 44;

// The request for a name (at most 255 bytes); empty when it does not fit.
std::vector<uint8_t> MakeLookupRequest(uint32_t nonce, const std::string& name);

class AddressResolver {
 public:
  explicit AddressResolver(std::shared_ptr<ClientDestination> destination);
  ~AddressResolver();
  AddressResolver(const AddressResolver&) = delete;
  AddressResolver& operator=(const AddressResolver&) = delete;

  void AddAddress(const std::string& name, const i2p::data::IdentHash& ident);
  void HandleRequest(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                     size_t len);
  // The response to a request, or empty when the request is too short (logged).
  std::vector<uint8_t> Answer(const uint8_t* buf, size_t len) const;

 private:
  // The receiver runs on the destination's thread: the resolver may go (the book stops) while
  // the destination still runs, so its end waits for a request under way and shuts out later ones.
  struct Life {
    std::mutex mutex;
    bool gone = false;
  };
  std::shared_ptr<Life> m_Life = std::make_shared<Life>();
  std::shared_ptr<ClientDestination> m_LocalDestination;
  std::map<std::string, i2p::data::IdentHash> m_LocalAddresses;
};

}  // namespace client
}  // namespace i2p

#endif

// The broker client: polls for a client offer and posts the proxy's answer back, each a
// single HTTPS POST whose bodies are the records of the messages module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/Error.h"
#include "common/Messages.h"
#include "common/Util.h"
#include "lib/DataChannel.h"
#include "lib/HttpTransport.h"

namespace glimmet {

// The longest reply body read from the broker.
inline constexpr size_t kBrokerReplyLimit = 100000;
// The longest wait for the broker's status line and headers.
inline constexpr Duration kBrokerHeaderTimeout = std::chrono::seconds(30);

class SignalingServer {
 public:
  boost::urls::url url;
  HttpTransport* transport = nullptr;
  bool keepLocalAddresses = false;

  // One POST of body to url; the reply body of a 200 reply.
  awaitable<Result<std::string>> AsyncPost(std::string url, std::string body);
  Result<std::string> Post(const std::string& url, std::string body);

  // clients: the number the client slots count now; natType: the proxy's current NAT type.
  Result<messages::ProxyPollResponse> pollOffer(const std::string& sid, const std::string& proxyType,
                                                const std::string& acceptedRelayPattern, int64_t clients,
                                                const std::string& natType);
  Error sendAnswer(const std::string& sid, const PeerConnection& pc);
  Error sendAnswer(const std::string& sid, util::SessionDescription answer);

  // The broker URL resolved with a relative reference ("proxy", "answer").
  Result<std::string> Resolve(std::string_view reference) const;
};

Result<std::shared_ptr<SignalingServer>> newSignalingServer(const std::string& rawURL, bool keepLocalAddresses);

// 16 random bytes in standard Base64 without padding (22 characters).
std::string genSessionID();

}  // namespace glimmet

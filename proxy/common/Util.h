// Session-description texts, local addresses, and the removal of local candidates from
// the proxy's answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/Error.h"

namespace glimmet::util {

struct SessionDescription {
  std::string type;  // "offer", "pranswer", "answer" or "rollback"
  std::string sdp;
};

// {"type":...,"sdp":...}
Result<std::string> SerializeSessionDescription(const SessionDescription& sd);
Result<SessionDescription> DeserializeSessionDescription(std::string_view text);

// Private, link-local and shared (100.64.0.0/10) addresses; takes 4-byte IPv4 and
// 16-byte IPv6 (also IPv4-mapped) addresses; any other length is not local.
bool IsLocal(std::span<const uint8_t> ip);
bool IsLocal(const boost::asio::ip::address& ip);

std::string StripLocalAddresses(std::string_view sdpText);

}  // namespace glimmet::util

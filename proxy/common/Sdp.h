// A line model of SDP texts (RFC 8866) that re-serialises in order, and ICE candidate
// attributes (RFC 8839).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/Error.h"

namespace glimmet::sdp {

// Limits on texts read from peers.
inline constexpr size_t kMaxSdpBytes = 256 * 1024;
inline constexpr size_t kMaxSdpLines = 4096;

struct Line {
  char type = 0;  // the letter before "="
  std::string value;

  bool IsAttribute() const { return type == 'a'; }
  std::string_view Key() const;    // attribute key, before the first ":"
  std::string_view Value() const;  // attribute value, after the first ":" (empty without one)
  std::string Text() const { return std::string(1, type) + "=" + value; }
};

struct Media {
  std::vector<Line> lines;  // the "m=" line first
};

struct SessionDescription {
  std::vector<Line> session;  // from "v=" to the first "m="
  std::vector<Media> media;

  std::string Marshal() const;  // every line ends with CR LF
};

Result<SessionDescription> Parse(std::string_view text);

struct Candidate {
  std::string foundation;
  uint16_t component = 0;
  std::string protocol;
  uint32_t priority = 0;
  std::string address;  // an IP literal or a name
  uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay

  // The address when it is an IP literal.
  std::optional<boost::asio::ip::address> IP() const;
};

// Parses the value of a "candidate" attribute (with or without a leading "candidate:").
Result<Candidate> ParseCandidate(std::string_view value);

}  // namespace glimmet::sdp

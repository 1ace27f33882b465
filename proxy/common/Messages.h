// The broker's message records and their JSON codecs. Keys are written exactly as the
// field names, in field order; when read, keys match without regard to letter case, unknown
// keys are ignored, missing members leave a field empty and a member of the wrong JSON type
// fails the decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace glimmet::messages {

inline constexpr const char* kVersion = "1.3";

// The proxy types that the network knows; a proxy sends its own type as configured.
const std::set<std::string>& KnownProxyTypes();

struct ProxyPollRequest {
  std::string Sid;
  std::string Version;
  std::string Type;
  std::string NAT;
  int64_t Clients = 0;
  std::optional<std::string> AcceptedRelayPattern;

  Result<std::string> Encode();
};

struct ProxyPollResponse {
  std::string Status;
  std::string Offer;
  std::string NAT;
  int64_t NextPoll = 0;
  std::string RelayURL;

  Result<std::string> Encode() const;
};

struct ProxyAnswerRequest {
  std::string Version;
  std::string Sid;
  std::string Answer;

  Result<std::string> Encode();
};

struct ProxyAnswerResponse {
  std::string Status;

  Result<std::string> Encode() const;
};

Result<ProxyPollRequest> DecodeProxyPollRequestRecord(std::string_view json);
Result<ProxyPollResponse> DecodeProxyPollResponse(std::string_view json);
Result<ProxyAnswerResponse> DecodeProxyAnswerResponse(std::string_view json);
Result<bool> DecodeAnswerResponse(std::string_view json);
Result<ProxyAnswerRequest> DecodeProxyAnswerRequest(std::string_view json);

}  // namespace glimmet::messages

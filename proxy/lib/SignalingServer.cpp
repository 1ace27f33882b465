/*
 * Speaks to the broker for the proxy: pollOffer asks for a client and sendAnswer returns the
 * answer, with the caller giving the session ID to each. Both encode a record, resolve the
 * endpoint against the broker URL, and go through Post, which blocks on AsyncPost, before decoding
 * the reply. Failures come back as error values.
 */
#include "lib/SignalingServer.h"

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/Log.h"

namespace glimmet {

Result<std::shared_ptr<SignalingServer>> newSignalingServer(const std::string& rawURL, bool keepLocalAddresses) {
  auto parsed = boost::urls::parse_uri_reference(rawURL);
  if (!parsed) return Errorf("invalid broker url: %s", parsed.error().message());
  auto s = std::make_shared<SignalingServer>();
  s->url = *parsed;
  s->transport = &DefaultTransport();
  // The transport is shared by the whole process, so this limit applies to its other users too.
  s->transport->SetResponseHeaderTimeout(kBrokerHeaderTimeout);
  s->keepLocalAddresses = keepLocalAddresses;
  return s;
}

// Relative resolution replaces what follows the last slash of the path: "proxy" against "/api/"
// gives "/api/proxy", but against "/api" gives "/proxy". A broker URL without a scheme is accepted
// by newSignalingServer and fails only here.
Result<std::string> SignalingServer::Resolve(std::string_view reference) const {
  auto ref = boost::urls::parse_relative_ref(reference);
  if (!ref) return Errorf("invalid reference %s: %s", std::string(reference), ref.error().message());
  boost::urls::url out;
  auto r = boost::urls::resolve(url, *ref, out);
  if (!r) return Errorf("cannot resolve %s against the broker url: %s", std::string(reference), r.error().message());
  return std::string(out.buffer());
}

awaitable<Result<std::string>> SignalingServer::AsyncPost(std::string target, std::string body) {
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) co_return Errorf("parse \"%s\": %s", target, parsed.error().message());
  // The parsed URL is a view into target, which is a by-value parameter so that it lives in the
  // coroutine until the exchange ends.
  auto reply = co_await transport->Post(*parsed, std::move(body), kBrokerReplyLimit);
  if (reply.err) co_return reply.err;
  if (reply.value.status != 200) co_return Errorf("remote returned status code %d", reply.value.status);
  co_return std::move(reply.value.body);
}

Result<std::string> SignalingServer::Post(const std::string& target, std::string body) {
  // Holds the calling thread for the whole exchange, so do not call it on a thread the exchange
  // needs to make progress.
  return BlockOn(AsyncPost(target, std::move(body)));
}

Result<messages::ProxyPollResponse> SignalingServer::pollOffer(const std::string& sid, const std::string& proxyType,
                                                               const std::string& acceptedRelayPattern,
                                                               int64_t clients, const std::string& natType) {
  messages::ProxyPollRequest req;
  req.Sid = sid;
  req.Version = messages::kVersion;
  req.Type = proxyType;
  req.NAT = natType;
  // Integer division rounds down to a multiple of 8: 13 is reported as 8, and 7 as 0.
  req.Clients = clients / 8 * 8;
  req.AcceptedRelayPattern = acceptedRelayPattern;
  auto body = req.Encode();
  if (body.err) return body.err;
  auto target = Resolve("proxy");
  if (target.err) return target.err;
  auto reply = Post(target.value, body.value);
  if (reply.err) return reply.err;
  return messages::DecodeProxyPollResponse(reply.value);
}

Error SignalingServer::sendAnswer(const std::string& sid, const PeerConnection& pc) {
  auto local = pc.LocalDescription();
  if (!local) return Error("no local description");
  return sendAnswer(sid, std::move(*local));
}

Error SignalingServer::sendAnswer(const std::string& sid, util::SessionDescription answer) {
  // Stripping must come before the description is serialized; answer is a copy, so the caller's
  // description is untouched.
  if (!keepLocalAddresses) answer.sdp = util::StripLocalAddresses(answer.sdp);
  auto text = util::SerializeSessionDescription(answer);
  if (text.err) return text.err;
  messages::ProxyAnswerRequest req;
  req.Sid = sid;
  req.Answer = text.value;
  auto body = req.Encode();
  if (body.err) return body.err;
  auto target = Resolve("answer");
  if (target.err) return Errorf("error sending answer to broker: %s", target.err);
  auto reply = Post(target.value, body.value);
  if (reply.err) return Errorf("error sending answer to broker: %s", reply.err);
  auto ok = messages::DecodeAnswerResponse(reply.value);
  if (ok.err) return ok.err;
  // A well-formed reply can still report failure, which is kept apart from a decoding error.
  if (!ok.value) return Error("broker returned client timeout");
  return Error();
}

std::string genSessionID() {
  unsigned char raw[16];
  // Without random bytes the ID would come from an uninitialised buffer, so the process stops
  // instead.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    std::fprintf(stderr, "%s\n", buf);
    std::abort();
  }
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 12 bits are pending, so older bits shifted out of acc do not matter. The 128 bits
    // give 21 full characters; the 2 bits left are shifted up by 4 below for the 22nd.
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace glimmet

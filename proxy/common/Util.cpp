/*
 * Converts session descriptions to and from JSON, classifies addresses and filters SDP text by
 * them. StripLocalAddresses joins the parts: it parses the text, tests the address of each host
 * candidate in the media sections, and marshals the lines that are left. No state is kept between
 * calls.
 */
#include "common/Util.h"

#include <boost/json.hpp>

#include "common/Log.h"
#include "common/Sdp.h"

namespace glimmet::util {

namespace json = boost::json;

Result<std::string> SerializeSessionDescription(const SessionDescription& sd) {
  json::object o;
  o["type"] = sd.type;
  o["sdp"] = sd.sdp;
  return json::serialize(o);
}

// Both fields must be present and be strings, and the type must be one of four exact, lower-case
// words. Other members are ignored.
Result<SessionDescription> DeserializeSessionDescription(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Errorf("json: %s", ec.message());
  if (!v.is_object()) return Error("json: cannot unmarshal into an object");
  const json::object& o = v.as_object();
  auto type = o.find("type");
  if (type == o.end()) return Error("cannot deserialize SessionDescription without type field");
  auto sdp = o.find("sdp");
  if (sdp == o.end()) return Error("cannot deserialize SessionDescription without sdp field");
  if (!type->value().is_string()) return Error("invalid SDP type");
  if (!sdp->value().is_string()) return Error("invalid SDP");
  std::string t(type->value().as_string());
  if (t != "offer" && t != "pranswer" && t != "answer" && t != "rollback") return Error("Unknown SDP type");
  return SessionDescription{t, std::string(sdp->value().as_string())};
}

bool IsLocal(std::span<const uint8_t> ip) {
  const uint8_t* v4 = nullptr;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16) {
    if (std::equal(mapped, mapped + 12, ip.data())) {
      v4 = ip.data() + 12;
    } else {
      if ((ip[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
      if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // fe80::/10
      return false;
    }
  } else {
    return false;
  }
  if (v4[0] == 10) return true;
  // The mask keeps the upper four bits, which covers 172.16 to 172.31: 20 & 0xf0 is 16, while 32 &
  // 0xf0 is 32.
  if (v4[0] == 172 && (v4[1] & 0xf0) == 16) return true;
  if (v4[0] == 192 && v4[1] == 168) return true;
  if (v4[0] == 169 && v4[1] == 254) return true;
  if (v4[0] == 100 && (v4[1] & 0xc0) == 0x40) return true;  // 100.64.0.0/10
  return false;
}

bool IsLocal(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return IsLocal(std::span<const uint8_t>(b.data(), b.size()));
  }
  auto b = ip.to_v6().to_bytes();
  return IsLocal(std::span<const uint8_t>(b.data(), b.size()));
}

namespace {
bool IsUnspecifiedOrLoopback(const boost::asio::ip::address& a) {
  if (a.is_unspecified() || a.is_loopback()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return v4.is_unspecified() || v4.is_loopback();
  }
  return false;
}
}  // namespace

// Text that does not parse is returned unchanged. Otherwise the result is marshalled anew, so its
// lines end with CR LF even when nothing was removed.
std::string StripLocalAddresses(std::string_view sdpText) {
  auto parsed = sdp::Parse(sdpText);
  if (parsed.err) return std::string(sdpText);
  sdp::SessionDescription& sd = parsed.value;
  for (auto& m : sd.media) {
    std::vector<sdp::Line> kept;
    kept.reserve(m.lines.size());
    for (auto& l : m.lines) {
      if (l.IsAttribute() && l.Key() == "candidate") {
        auto c = sdp::ParseCandidate(l.Value());
        // Other candidate types stay whatever their address, and so does a host candidate that
        // gives a name, since IP() is then empty.
        if (!c.err && c.value.type == "host") {
          auto ip = c.value.IP();
          if (ip && (IsLocal(*ip) || IsUnspecifiedOrLoopback(*ip))) {
            Logf("Removed candidate %v", l.value);
            continue;
          }
        }
      }
      // The line is moved only after the last use of its value above; kept lines stay in order,
      // with the "m=" line first.
      kept.push_back(std::move(l));
    }
    m.lines = std::move(kept);
  }
  return sd.Marshal();
}

}  // namespace glimmet::util

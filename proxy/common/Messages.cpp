/*
 * Turns the broker's records into JSON text and back with Boost.JSON. Each decoder hands a table
 * of key names and field pointers to one shared routine, which fills the record or returns an
 * error naming the mistyped field. Checks on content come afterwards and differ by record: a poll
 * response and an answer request are validated, while a poll request is returned as it was read.
 * The encoders copy the fields into a JSON object and check nothing.
 */
#include "common/Messages.h"

#include <strings.h>

#include <initializer_list>
#include <limits>

#include <boost/json.hpp>

#include "common/Format.h"
#include "common/Util.h"

namespace glimmet::messages {

namespace json = boost::json;

const std::set<std::string>& KnownProxyTypes() {
  static const std::set<std::string> types{"standalone", "webext", "badge", "iptproxy", "bloco"};
  return types;
}

namespace {

// One row of a decoder's table. The pointer that is set chooses the accepted JSON type: text and
// optionalText take a string, number takes an integer. Rows are filled by position, so the order
// of the members matters to every decoder.
struct Field {
  const char* name;
  std::string* text = nullptr;
  int64_t* number = nullptr;
  std::optional<std::string>* optionalText = nullptr;
};

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

Error Mistyped(const char* record, const Field& f, const json::value& v) {
  const char* want = f.number ? "int64" : "string";
  return Errorf("json: cannot unmarshal %s into field %s.%s of type %s", KindName(v), record, f.name, want);
}

// Walks the members of the input rather than the table, so a key that is absent never touches its
// field, and of two keys differing only in case the later one wins. Fields stored before an error
// keep their new values; the callers drop the record then.
Error DecodeRecord(std::string_view text, const char* record, std::initializer_list<Field> fields) {
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Errorf("json: %s", ec.message());
  // A bare null decodes as an empty record, so callers that need a field must test for it
  // themselves.
  if (root.is_null()) return Error();
  if (!root.is_object()) return Errorf("json: cannot unmarshal %s into value of type %s", KindName(root), record);
  for (const auto& member : root.as_object()) {
    std::string key(member.key());
    const Field* match = nullptr;
    for (const Field& f : fields) {
      // The lengths are compared first because a JSON key may hold a zero byte, at which
      // strcasecmp would stop and take a longer key for a match.
      if (key.size() == std::char_traits<char>::length(f.name) && strcasecmp(key.c_str(), f.name) == 0) {
        match = &f;
        break;
      }
    }
    if (!match) continue;
    const json::value& v = member.value();
    if (v.is_null()) continue;  // null leaves the field as it is
    if (match->number) {
      // Only integers that fit int64_t pass: 5 is stored, while 5.0 is parsed as a double and
      // reported as mistyped.
      if (v.is_int64()) {
        *match->number = v.as_int64();
      } else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *match->number = static_cast<int64_t>(v.as_uint64());
      } else {
        return Mistyped(record, *match, v);
      }
    } else if (!v.is_string()) {
      return Mistyped(record, *match, v);
    } else if (match->text) {
      *match->text = std::string(v.as_string());
    } else {
      *match->optionalText = std::string(v.as_string());
    }
  }
  return Error();
}

std::string Serialize(const json::object& o) { return json::serialize(o); }

}  // namespace

// Not const: it stamps kVersion into the record itself, replacing any version the caller had set.
Result<std::string> ProxyPollRequest::Encode() {
  Version = kVersion;
  json::object o;
  o["Sid"] = Sid;
  o["Version"] = Version;
  o["Type"] = Type;
  o["NAT"] = NAT;
  o["Clients"] = Clients;
  // An unset pattern is written as null, not left out, which keeps it distinct from an empty one.
  // The decoder skips null, so it comes back unset.
  if (AcceptedRelayPattern)
    o["AcceptedRelayPattern"] = *AcceptedRelayPattern;
  else
    o["AcceptedRelayPattern"] = nullptr;
  return Serialize(o);
}

Result<std::string> ProxyPollResponse::Encode() const {
  json::object o;
  o["Status"] = Status;
  o["Offer"] = Offer;
  o["NAT"] = NAT;
  o["NextPoll"] = NextPoll;
  o["RelayURL"] = RelayURL;
  return Serialize(o);
}

Result<std::string> ProxyAnswerRequest::Encode() {
  Version = kVersion;
  json::object o;
  o["Version"] = Version;
  o["Sid"] = Sid;
  o["Answer"] = Answer;
  return Serialize(o);
}

Result<std::string> ProxyAnswerResponse::Encode() const {
  json::object o;
  o["Status"] = Status;
  return Serialize(o);
}

Result<ProxyPollRequest> DecodeProxyPollRequestRecord(std::string_view text) {
  ProxyPollRequest r;
  Error err = DecodeRecord(text, "ProxyPollRequest",
                           {{"Sid", &r.Sid}, {"Version", &r.Version}, {"Type", &r.Type}, {"NAT", &r.NAT},
                            {"Clients", nullptr, &r.Clients}, {"AcceptedRelayPattern", nullptr, nullptr,
                                                               &r.AcceptedRelayPattern}});
  if (err) return err;
  return r;
}

Result<ProxyPollResponse> DecodeProxyPollResponse(std::string_view text) {
  ProxyPollResponse r;
  Error err = DecodeRecord(text, "ProxyPollResponse",
                           {{"Status", &r.Status}, {"Offer", &r.Offer}, {"NAT", &r.NAT},
                            {"NextPoll", nullptr, &r.NextPoll}, {"RelayURL", &r.RelayURL}});
  if (err) return err;
  if (r.Status.empty()) return Error("received invalid data");
  // A match is worthless without an offer. For the other statuses the offer is dropped, and a
  // status outside the two known refusals becomes the error text itself.
  if (r.Status == "client match") {
    if (r.Offer.empty()) return Error("no supplied offer");
  } else {
    r.Offer.clear();
    if (r.Status != "no match" && r.Status != "polled too soon") return Error(r.Status);
  }
  if (r.NAT.empty()) r.NAT = "unknown";
  return r;
}

Result<ProxyAnswerResponse> DecodeProxyAnswerResponse(std::string_view text) {
  ProxyAnswerResponse r;
  Error err = DecodeRecord(text, "ProxyAnswerResponse", {{"Status", &r.Status}});
  if (err) return err;
  return r;
}

// Tells three outcomes apart: an error for undecodable input or an empty status, true for
// "success", and false without an error for any other status.
Result<bool> DecodeAnswerResponse(std::string_view text) {
  auto r = DecodeProxyAnswerResponse(text);
  if (r.err) return r.err;
  if (r.value.Status.empty()) return Error("received invalid data");
  return r.value.Status == "success";
}

Result<ProxyAnswerRequest> DecodeProxyAnswerRequest(std::string_view text) {
  ProxyAnswerRequest r;
  Error err = DecodeRecord(text, "ProxyAnswerRequest", {{"Version", &r.Version}, {"Sid", &r.Sid}, {"Answer", &r.Answer}});
  if (err) return err;
  // Only the part before the first dot counts: "1.3" and "1" give "1" and pass, "10.0" gives "10"
  // and is refused.
  std::string first = r.Version.substr(0, r.Version.find('.'));
  if (first != "1") return Error("using unknown version");
  if (r.Sid.empty() || r.Answer.empty()) return Error("no supplied sid or answer");
  // Parsed only to reject a malformed answer early; the record keeps the original text.
  auto sd = util::DeserializeSessionDescription(r.Answer);
  if (sd.err) return Errorf("malformed session description: %s", sd.err);
  return r;
}

}  // namespace glimmet::messages

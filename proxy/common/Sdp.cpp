/*
 * Splits SDP text into typed lines, groups them into a session part and media sections, and writes
 * them back in the same order. Parse fills the structure that Marshal walks, so a caller can drop
 * single lines in between and leave the rest as they were read. Key and Value cut an attribute at
 * its first colon, and the value of a candidate attribute can then go to ParseCandidate, which
 * splits it into fields.
 */
#include "common/Sdp.h"

#include <charconv>

#include "common/Format.h"

namespace glimmet::sdp {

// Without a colon, find returns npos and the whole value is the key, as for "sendrecv". The view
// points into value, so the Line must outlive it and stay unchanged.
std::string_view Line::Key() const {
  std::string_view v(value);
  return v.substr(0, v.find(':'));
}

std::string_view Line::Value() const {
  std::string_view v(value);
  size_t colon = v.find(':');
  return colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
}

std::string SessionDescription::Marshal() const {
  std::string out;
  for (const auto& l : session) out += l.Text() + "\r\n";
  for (const auto& m : media)
    for (const auto& l : m.lines) out += l.Text() + "\r\n";
  return out;
}

namespace {
bool KnownSessionType(char c) {
  return std::string_view("vosiuepcbtrzkam").find(c) != std::string_view::npos;
}
bool KnownMediaType(char c) { return std::string_view("micbka").find(c) != std::string_view::npos; }
}  // namespace

Result<SessionDescription> Parse(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return Error("sdp: description too long");
  SessionDescription sd;
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moves past the line break before any check below, so pos tells whether more text follows
    // this line.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // One line break after the last line ends the loop by its condition; the break here is for one
    // extra blank line at the very end. A blank line with text after it is an error.
    if (raw.empty()) {
      if (pos >= text.size()) break;  // the final line break
      return Error("sdp: invalid syntax: empty line");
    }
    if (++count > kMaxSdpLines) return Error("sdp: too many lines");
    // The size test comes first because raw[1] is read next; "a=" passes with an empty value.
    if (raw.size() < 2 || raw[1] != '=' || raw[0] < 'a' || raw[0] > 'z')
      return Errorf("sdp: invalid syntax `%s`", std::string(raw));
    Line line{raw[0], std::string(raw.substr(2))};
    if (count == 1 && line.type != 'v') return Errorf("sdp: invalid syntax `%s`: expected v=", std::string(raw));
    if (count == 2 && line.type != 'o') return Errorf("sdp: invalid syntax `%s`: expected o=", std::string(raw));
    if (count == 3 && line.type != 's') return Errorf("sdp: invalid syntax `%s`: expected s=", std::string(raw));
    // An "m=" line opens a new section, and lines after it go to the newest one. From then on
    // session-only letters such as "t" are refused.
    if (line.type == 'm') {
      sd.media.push_back(Media{{std::move(line)}});
      continue;
    }
    if (sd.media.empty()) {
      if (!KnownSessionType(line.type)) return Errorf("sdp: invalid syntax `%s`", std::string(raw));
      sd.session.push_back(std::move(line));
    } else {
      if (!KnownMediaType(line.type)) return Errorf("sdp: invalid syntax `%s`", std::string(raw));
      sd.media.back().lines.push_back(std::move(line));
    }
  }
  if (count < 3) return Error("sdp: invalid syntax: missing v=, o= or s= line");
  return sd;
}

std::optional<boost::asio::ip::address> Candidate::IP() const {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  return a;
}

namespace {
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars stops at the first character that is no digit, so the end check refuses "80x";
  // 70000 for a 16-bit port fails as out of range.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

Result<Candidate> ParseCandidate(std::string_view value) {
  if (value.substr(0, 10) == "candidate:") value.remove_prefix(10);
  std::vector<std::string_view> f;
  size_t pos = 0;
  while (pos < value.size() && f.size() < 64) {
    size_t sp = value.find(' ', pos);
    std::string_view part = value.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
    // Several spaces in a row give empty parts, which are skipped so that the field positions
    // below hold.
    if (!part.empty()) f.push_back(part);
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  if (f.size() < 8) return Errorf("attribute not long enough to be ICE candidate (%d)", f.size());
  Candidate c;
  c.foundation = std::string(f[0]);
  if (!ParseNumber(f[1], c.component)) return Error("could not parse component");
  c.protocol = std::string(f[2]);
  if (!ParseNumber(f[3], c.priority)) return Error("could not parse priority");
  c.address = std::string(f[4]);
  if (!ParseNumber(f[5], c.port)) return Error("could not parse port");
  if (f[6] != "typ") return Error("could not parse candidate: missing typ");
  c.type = std::string(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    return Errorf("unknown candidate type: %s", c.type);
  return c;
}

}  // namespace glimmet::sdp

// The local destination pages and the tunnel pages.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "ConsolePages.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "data/Blinding.h"
#include "util/Base.h"

namespace i2p {
namespace http {

using i2p::i18n::TranslateText;

namespace {

// Returned by reference to a function-local static, so the caller in ShowLeaseSetDestination can
// pick between this and a stored hash in one conditional expression without copying either.
const i2p::data::IdentHash& ZeroHash() {
  static const i2p::data::IdentHash zero;  // all zero bytes
  return zero;
}

// The value is rounded to the nearest thousand by adding 500 before the integer division: 1499
// prints as 1ms, 1500 as 2ms, and 499 still prints, as 0ms. Only -1 prints nothing, so a latency
// of zero stays visible.
void ShowTunnelLatency(std::ostream& s, int32_t latency) {
  if (latency == -1) return;
  s << " ( " << TranslateFormat("%dms", (latency + 500) / 1000) << " )";
}

}  // namespace

// Accepts a bare Base32 hash as well as a full address, since decoding stops at the first
// character outside the lower-case alphabet: for "<hash>.b32.i2p" that is the dot. An upper-case
// letter, 0, 1, 8 or 9 ends the run in the same way. Callers must test the result, which is empty
// when the run yields fewer than 32 bytes.
std::optional<i2p::data::IdentHash> DecodeB32Param(const std::string& text) {
  // find_first_not_of gives npos when every character fits; the min turns that into the text's own
  // length. Empty text gives 0.
  const size_t len = std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), text.size());
  i2p::data::IdentHash hash;
  // 32 bytes are 256 bits, and a Base32 character carries 5, so a run shorter than 52 characters
  // (260 bits) cannot fill the hash and is refused here.
  if (i2p::data::DecodeBase32(text.data(), len, hash, 32) < 32) return std::nullopt;
  return hash;
}

// Four Base64 characters are enough to recognise a router in a list but do not identify it
// uniquely. The bandwidth mark is left out when the hop has none.
void FormatTunnelHop(std::ostream& s, const ConsoleTunnelHop& hop) {
  s << hop.ident.ToBase64().substr(0, 4);
  if (hop.bandwidth) s << "<small style=\"color:gray\"> " << hop.bandwidth << "</small>";
}

// Ends the line that ShowInboundTunnel or ShowOutboundTunnel began: state, optional exploratory
// mark, then the byte count. The caller still has to close the surrounding div.
void FormatTunnelDetails(std::ostream& s, int state, bool exploratory, uint64_t bytes) {
  struct StateText {
    const char* cls;
    const char* text;
  };
  // Indexed by the numeric state, so the order of the rows matters. The first member is the CSS
  // class and the second the text to translate; they differ where several states share a look, as
  // state 2 is styled "failed" but reads "declined". States 0 and 1 both read "building".
  static const StateText states[] = {{"building", "building"},       {"building", "building"},
                                     {"failed", "declined"},         {"established", "established"},
                                     {"failed", "test failed"},      {"failed", "failed"},
                                     {"expiring", "expiring"}};
  // The range check comes before the indexing, so a state below 0 or above 6 reads "unknown". The
  // conditional yields a temporary here, whose life the const reference extends to the end of the
  // function.
  const StateText& st = state >= 0 && state < 7 ? states[state] : StateText{"unknown", "unknown"};
  s << "<span class=\"tunnel " << st.cls << "\"> " << TranslateText(st.text);
  if (exploratory) s << " (" << TranslateText("exploratory") << ")";
  s << "</span>, ";
  FormatByteCount(s, bytes);
  s << "\r\n";
}

// Hops are printed in list order, each with an arrow in front, and the local end comes last, so
// data reads from left to right towards "me". With no hops the line is just the arrow, the tunnel
// id and ":me".
void ShowInboundTunnel(std::ostream& s, const ConsoleTunnel& t) {
  s << "<div class=\"listitem\">";
  for (const auto& hop : t.hops) {
    s << "&#8658; ";
    FormatTunnelHop(s, hop);
    s << " ";
  }
  s << "&#8658; " << t.id << ":me";
  ShowTunnelLatency(s, t.latency);
  FormatTunnelDetails(s, t.state, t.exploratory, t.bytes);
  s << "</div>\r\n";
}

// The mirror of ShowInboundTunnel: the local end comes first and each hop is followed by an arrow,
// so the line ends with an arrow pointing out of the tunnel.
void ShowOutboundTunnel(std::ostream& s, const ConsoleTunnel& t) {
  s << "<div class=\"listitem\">" << t.id << ":me &#8658;";
  for (const auto& hop : t.hops) {
    s << " ";
    FormatTunnelHop(s, hop);
    s << " &#8658;";
  }
  ShowTunnelLatency(s, t.latency);
  FormatTunnelDetails(s, t.state, t.exploratory, t.bytes);
  s << "</div>\r\n";
}

// Prints two independent lists. The first heading appears even when there are no destinations,
// while the I2CP block is left out altogether when there is no session list or it is empty.
void ShowLocalDestinations(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings) {
  const std::string& W = settings.webroot;
  s << "<b>" << TranslateText("Local Destinations") << ":</b><br>\r\n<div class=\"list\">\r\n";
  for (const auto& h : state.ListLocalDestinations())
    s << "<div class=\"listitem\"><a href=\"" << W << "?page=local_destination&b32=" << h.ToBase32() << "\">"
      << i2p::data::MakeB32Address(h) << "</a></div>\r\n\n";
  s << "</div>\r\n<br>\r\n";
  const auto sessions = state.ListI2CPSessions();
  if (!sessions || sessions->empty()) return;
  s << "<br><b>I2CP " << TranslateText("Local Destinations") << ":</b><br>\r\n<div class=\"list\">\r\n";
  for (const auto& session : *sessions) {
    // A session without an identity has no address to print, so it is passed over. If that holds
    // for all of them, the heading stands above an empty list.
    if (!session.ident) continue;
    s << "<div class=\"listitem\"><a href=\"" << W << "?page=i2cp_local_destination&i2cp_id=" << session.id
      << "\">[ " << HtmlEscape(session.nickname) << " ]</a> &#8660; " << i2p::data::MakeB32Address(*session.ident)
      << "</div>\r\n\n";
  }
  s << "</div>\r\n<br>\r\n";
}

// The part shared by the ordinary and the I2CP destination pages. The caller must have checked
// dest.identity, which is dereferenced at once. A token of 0 suppresses the registration form,
// which is how ShowI2CPLocalDestination leaves it out.
void ShowLeaseSetDestination(std::ostream& s, const ConsoleSettings& settings, const ConsoleDestination& dest,
                             uint32_t token) {
  const std::string& W = settings.webroot;
  const i2p::data::IdentHash& h = dest.identity->GetIdentHash();
  // Taken from the identity itself rather than from the request, and reused below in the hidden
  // form field and the expire links.
  const std::string b32 = h.ToBase32();
  s << "<b>Base32:</b><br>\r\n<textarea readonly cols=\"80\" rows=\"1\">" << b32 << "</textarea><br>\r\n<br>\r\n";
  s << "<b>Base64:</b><br>\r\n<textarea readonly cols=\"80\" rows=\"8\">" << dest.identity->ToBase64()
    << "</textarea><br>\r\n<br>\r\n";
  // Type 5 is shown with a blinded B33 address, and the condition further down keeps the
  // registration form from it. The label's "for" must equal the checkbox's "id", because clicking
  // the label is what toggles the block; the same pairing recurs in each slide on these pages.
  if (dest.leaseSetType == 5) {
    i2p::data::BlindedPublicKey blinded(dest.identity, dest.authType > 0);
    s << "<div class='slide'><label for='slide-b33'><b>" << TranslateText("Encrypted B33 address")
      << ":</b></label>\r\n<input type=\"checkbox\" id=\"slide-b33\" />\r\n<div class=\"slidecontent\">\r\n"
      << blinded.ToB33() << ".b32.i2p<br>\r\n</div>\r\n</div>\r\n";
  }
  // The form uses GET, where the browser builds the query from the fields and drops any query in
  // the action. That is why cmd, token and b32 travel as hidden inputs instead of being part of
  // the URL.
  if (token && dest.isPublic && dest.leaseSetType != 5)
    s << "<div class='slide'><label for='slide-regaddr'><b>" << TranslateText("Address registration line")
      << "</b></label>\r\n<input type=\"checkbox\" id=\"slide-regaddr\" />\r\n<div class=\"slidecontent\">\r\n"
      << "<form method=\"get\" action=\"" << W << "\">\r\n"
      << "  <input type=\"hidden\" name=\"cmd\" value=\"get_reg_string\">\r\n"
      << "  <input type=\"hidden\" name=\"token\" value=\"" << token << "\">\r\n"
      << "  <input type=\"hidden\" name=\"b32\" value=\"" << b32 << "\">\r\n"
      << "  <b>" << TranslateText("Domain") << ":</b>\r\n"
      << "<input type=\"text\" maxlength=\"67\" name=\"name\" placeholder=\"domain.i2p\" required>\r\n"
      << "  <button type=\"submit\">" << TranslateText("Generate") << "</button>\r\n</form>\r\n<small>"
      << TranslateText("<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). "
                       "For registering subdomains please use zorv-tools.")
      << "</small>\r\n</div>\r\n</div>\r\n<br>\r\n";
  if (dest.remoteLeaseSets.empty())
    s << "<b>" << TranslateText("LeaseSets") << ":</b> <i>0</i><br>\r\n<br>\r\n";
  else {
    s << "<div class='slide'><label for='slide-lease'><b>" << TranslateText("LeaseSets") << ":</b> <i>"
      << dest.remoteLeaseSets.size() << "</i></label>\r\n<input type=\"checkbox\" id=\"slide-lease\" />\r\n"
      << "<div class=\"slidecontent\">\r\n<table>\r\n<thead><tr><th>" << TranslateText("Address") << "</th>"
      << "<th style=\"width:5px;\">&nbsp;</th><th>" << TranslateText("Type") << "</th><th>"
      << TranslateText("EncType") << "</th></tr></thead>\r\n<tbody class=\"tableitem\">";
    for (const auto& ls : dest.remoteLeaseSets) {
      const std::string r = ls.ident.ToBase32();
      // The link names two hashes: b32 is the local destination whose table this is, and lease is
      // the remote lease set to expire within it.
      s << "<tr><td>" << r << "</td><td><a class=\"button\" href=\"" << W << "?cmd=expirelease&b32=" << b32
        << "&lease=" << r << "&token=" << token << "\" title=\"" << TranslateText("Expire LeaseSet")
        << "\"> &#10008; </a></td><td>" << ls.storeType << "</td>";
      // The encryption type is optional; "n/a" keeps the column filled, so the row has as many
      // cells as the header.
      if (ls.encryptionType)
        s << "<td>" << *ls.encryptionType << "</td>";
      else
        s << "<td>n/a</td>";
      s << "</tr>\r\n";
    }
    s << "</tbody>\r\n</table>\r\n</div>\r\n</div>\r\n<br>\r\n";
  }
  // Without a pool both headings are left out. With one, they appear even above empty lists, so
  // the page tells "no pool" from "no tunnels".
  if (dest.hasPool) {
    s << "<b>" << TranslateText("Inbound tunnels") << ":</b><br>\r\n<div class=\"list\">\r\n";
    for (const auto& t : dest.inbound) ShowInboundTunnel(s, t);
    s << "</div>\r\n<br>\r\n";
    s << "<b>" << TranslateText("Outbound tunnels") << ":</b><br>\r\n<div class=\"list\">\r\n";
    for (const auto& t : dest.outbound) ShowOutboundTunnel(s, t);
    s << "</div>\r\n<br>\r\n";
  }
  s << "<br>\r\n";
  s << "<b>" << TranslateText("Tags") << "</b><br>\r\n"
    << TranslateText("Incoming") << ": <i>" << dest.elGamalIncomingTags << "</i><br>\r\n";
  if (dest.elGamalSessions.empty())
    s << TranslateText("Outgoing") << ": <i>0</i><br>\r\n";
  else {
    // The total stands in the label above the table, so the rows are collected in a buffer while
    // the tags are added up, and written afterwards. Two sessions with 3 and 5 tags give a label
    // of 8 and two rows.
    std::ostringstream rows;
    uint32_t sum = 0;
    for (const auto& [remote, tags] : dest.elGamalSessions) {
      rows << "<tr><td>" << i2p::data::MakeB32Address(remote) << "</td><td>" << tags << "</td></tr>\r\n";
      sum += tags;
    }
    s << "<div class='slide'><label for='slide-tags'>" << TranslateText("Outgoing") << ": <i>" << sum
      << "</i></label>\r\n<input type=\"checkbox\" id=\"slide-tags\" />\r\n<div class=\"slidecontent\">\r\n"
      << "<table>\r\n<thead><tr><th>" << TranslateText("Destination") << "</th><th>" << TranslateText("Amount")
      << "</th></tr></thead>\r\n<tbody class=\"tableitem\">\r\n"
      << rows.str() << "</tbody>\r\n</table>\r\n</div>\r\n</div>\r\n";
  }
  s << "<br>\r\n";
  // Ends the page part early when there are no incoming ratchet tags, so the session list below is
  // neither requested nor shown.
  if (dest.ratchetIncomingTags == 0) return;
  s << "<b>ECIESx25519</b><br>\r\n"
    << TranslateText("Incoming Tags") << ": <i>" << dest.ratchetIncomingTags << "</i><br>\r\n";
  std::optional<ConsoleRatchetSessions> sessions;
  // ratchetSessions is a callable that may be unset, hence the test before the call. It receives
  // an absolute deadline, now plus kConsoleListWait, not a duration. No callable and no list
  // returned end in the same "not available" text, which is kept apart from a list that is merely
  // empty.
  if (dest.ratchetSessions) sessions = dest.ratchetSessions(std::chrono::steady_clock::now() + kConsoleListWait);
  if (!sessions)
    s << TranslateText("Sessions are not available") << "<br>\r\n"
      << TranslateText("Tags sessions") << ": <i>0</i><br>\r\n";
  else if (sessions->empty())
    s << TranslateText("Tags sessions") << ": <i>0</i><br>\r\n";
  else {
    std::ostringstream rows;
    // A session without a remote destination still gets a row, under the address made from
    // ZeroHash, so the number of rows matches the size shown in the label.
    for (const auto& session : *sessions)
      rows << "<tr><td>" << i2p::data::MakeB32Address(session.remote ? *session.remote : ZeroHash()) << "</td><td>"
           << session.state << "</td></tr>\r\n";
    s << "<div class='slide'><label for='slide-ecies-sessions'>" << TranslateText("Tags sessions") << ": <i>"
      << sessions->size() << "</i></label>\r\n<input type=\"checkbox\" id=\"slide-ecies-sessions\" />\r\n"
      << "<div class=\"slidecontent\">\r\n<table>\r\n<thead><tr><th>" << TranslateText("Destination")
      << "</th><th>" << TranslateText("Status") << "</th></tr></thead>\r\n<tbody class=\"tableitem\">\r\n"
      << rows.str() << "</tbody>\r\n</table>\r\n</div>\r\n</div>\r\n";
  }
  s << "<br>\r\n";
}

// A parameter that does not decode and a hash that is not a local destination lead to the same
// error line. Past that return both ident and dest hold a value, which the rest of the method
// relies on. The stream table follows the shared part and exists only on this page.
void ShowLocalDestination(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                          const std::string& b32, uint32_t token) {
  s << "<b>" << TranslateText("Local Destination") << ":</b><br>\r\n<br>\r\n";
  const auto ident = DecodeB32Param(b32);
  const auto dest = ident ? state.GetLocalDestination(*ident) : std::nullopt;
  if (!dest || !dest->identity) {
    ShowError(s, TranslateText("Such destination is not found"));
    return;
  }
  ShowLeaseSetDestination(s, settings, *dest, token);
  // links carry the Base32 of the decoded hash, never the parameter as it came
  const std::string linkB32 = ident->ToBase32();
  s << "<table>\r\n<caption>" << TranslateText("Streams") << "</caption>\r\n<thead><tr>"
    << "<th style=\"width:25px;\">StreamID</th><th style=\"width:5px;\">&nbsp;</th>"
    << "<th class=\"streamdest\">Destination</th><th>Sent</th><th>Received</th><th>Out</th><th>In</th>"
    << "<th>Buf</th><th>RTT</th><th>Window</th><th>Status</th></tr></thead>\r\n<tbody class=\"tableitem\">\r\n";
  for (const auto& st : dest->streams) {
    const std::string A = st.remote ? i2p::data::MakeB32Address(*st.remote) : std::string();
    // The visible cell holds the first 12 characters of the address and an ellipsis; the full
    // address goes into the title attribute as a tooltip. Both are empty for a stream without a
    // remote.
    const std::string S = st.remote ? A.substr(0, 12) + "&hellip;.b32.i2p" : std::string();
    s << "<tr><td>" << st.recvStreamID << "</td>";
    // The close command finds its stream by the receive ID, so the link is drawn only when that ID
    // is not zero.
    if (st.recvStreamID)
      s << "<td><a class=\"button\" href=\"" << settings.webroot << "?cmd=closestream&b32=" << linkB32
        << "&streamID=" << st.recvStreamID << "&token=" << token << "\" title=\"" << TranslateText("Close stream")
        << "\"> &#10008; </a></td>";
    else
      s << "<td> !! FIXME !! </td>";
    s << "<td class=\"streamdest\" title=\"" << A << "\">" << S << "</td>";
    // The cell order must follow the header row written above: sent, received, out, in, buffer,
    // RTT, window, status. The casts print RTT and window as whole numbers.
    s << "<td>" << st.sent << "</td><td>" << st.received << "</td><td>" << st.unacked << "</td><td>"
      << st.receiveQueue << "</td><td>" << st.sendBuffer << "</td><td>" << static_cast<long long>(st.rtt)
      << "</td><td>" << static_cast<long long>(st.window) << "</td><td>" << st.status << "</td></tr>\r\n";
  }
  s << "</tbody>\r\n</table>\r\n<br>\r\n";
}

// The presence of a session list, even an empty one, is what tells "I2CP is enabled" here. The id
// is then parsed as a decimal number and looked up; unparsable text and an unknown session share
// one error line.
void ShowI2CPLocalDestination(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                              const std::string& id) {
  if (!state.ListI2CPSessions()) {
    ShowError(s, TranslateText("I2CP is not enabled"));
    return;
  }
  s << "<b>I2CP " << TranslateText("Local Destination") << ":</b><br>\r\n<br>\r\n";
  // the standard conversion: white space skipped, trailing characters ignored, int range
  std::optional<ConsoleDestination> dest;
  // strtol sets errno only on failure and never clears it, so an older ERANGE would otherwise
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(id.c_str(), &end, 10);
  // If no digits were read, end stays at the start of the text, as for "abc" or an empty id.
  // "12abc" is accepted as 12.
  if (end != id.c_str() && errno != ERANGE && value >= INT_MIN && value <= INT_MAX)
    dest = state.GetI2CPDestination(uint16_t(value));
  if (dest && dest->identity)
    ShowLeaseSetDestination(s, settings, *dest, 0);
  else
    ShowError(s, TranslateText("I2CP session not found"));
}

// Both lists and both queue sizes come from a single GetTunnels result, and the rows are drawn by
// the same helpers as on the destination pages.
void ShowTunnels(std::ostream& s, const ConsoleState& state) {
  const ConsoleTunnels t = state.GetTunnels();
  s << "<b>" << TranslateText("Tunnels") << ":</b><br>\r\n";
  s << "<b>" << TranslateText("Queue size") << ":</b> " << t.queueSize << "<br>\r\n<br>\r\n";
  s << "<b>" << TranslateText("TBM Queue size") << ":</b> " << t.tbmQueueSize << "<br>\r\n<br>\r\n";
  s << "<b>" << TranslateText("Inbound tunnels") << ":</b><br>\r\n<div class=\"list\">\r\n";
  for (const auto& tunnel : t.inbound) ShowInboundTunnel(s, tunnel);
  s << "</div>\r\n<br>\r\n";
  s << "<b>" << TranslateText("Outbound tunnels") << ":</b><br>\r\n<div class=\"list\">\r\n";
  for (const auto& tunnel : t.outbound) ShowOutboundTunnel(s, tunnel);
  s << "</div>\r\n<br>\r\n";
}

void ShowTransitTunnels(std::ostream& s, const ConsoleState& state) {
  // The count only chooses between the message and the table. The rows come from a second call, so
  // do not treat n as the number of rows.
  const int n = state.CountTransitTunnels();
  s << "<b>" << TranslateText("Transit Tunnels");
  if (n == 0) {
    s << ":</b> " << TranslateText("no transit tunnels currently built") << ".<br>\r\n";
    return;
  }
  s << ":</b><br>\r\n<table>\r\n<thead><tr><th>&#8658;</th><th>ID</th><th>&#8658;</th><th>"
    << TranslateText("Amount") << "</th><th>" << TranslateText("Next") << "</th></tr></thead>\r\n"
    << "<tbody class=\"tableitem\">\r\n";
  for (const auto& t : state.ListTransitTunnels()) {
    // The id is padded in its own stream, so the formatting of the page's stream plays no part in
    // it: 42 becomes eight spaces and "42".
    std::ostringstream id;
    id << std::setw(10) << t.id;
    s << "<tr class=\"tcell_center\">";
    // The arrows stand for traffic entering and leaving this router within the tunnel. A gateway
    // has no hop before it and an endpoint none after it, so that side stays blank; any other kind
    // gets both arrows.
    switch (t.kind) {
      case ConsoleTransitTunnel::eGateway:
        s << "<td> &nbsp;</td><td class=\"tcell_right\">" << id.str() << "</td><td>&#8658;</td>";
        break;
      case ConsoleTransitTunnel::eEndpoint:
        s << "<td>&#8658;</td><td class=\"tcell_right\">" << id.str() << "</td><td> &nbsp;</td>";
        break;
      default:
        s << "<td>&#8658;</td><td class=\"tcell_right\">" << id.str() << "</td><td>&#8658;</td>";
    }
    s << "<td class=\"tcell_right\">";
    FormatByteCount(s, t.bytes);
    s << "</td><td class=\"tcell_left\">&nbsp;" << HtmlEscape(t.next) << "</td></tr>\r\n";
  }
  s << "</tbody>\r\n</table>\r\n<br>\r\n";
}

}  // namespace http
}  // namespace i2p

// The transports page and the network database's lease sets page.
#include <cstdio>
#include <ctime>
#include <cctype>
#include <set>
#include <locale>
#include <memory>
#include <sstream>

#include "ConsolePages.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "data/LeaseSet.h"
#include "util/Base.h"
#include "util/Log.h"

namespace i2p {
namespace http {

using i2p::i18n::TranslateText;

namespace {

// Endpoint order: IPv4 before IPv6, addresses by value (IPv6 by bytes, then scope), then port.
struct EndpointLess {
  bool operator()(const ConsoleTransportSession* a, const ConsoleTransportSession* b) const {
    if (a->address.is_v4() != b->address.is_v4()) return a->address.is_v4();
    if (a->address.is_v4()) {
      const auto x = a->address.to_v4().to_uint(), y = b->address.to_v4().to_uint();
      if (x != y) return x < y;
    } else {
      const auto x = a->address.to_v6(), y = b->address.to_v6();
      if (x.to_bytes() != y.to_bytes()) return x.to_bytes() < y.to_bytes();
      if (x.scope_id() != y.scope_id()) return x.scope_id() < y.scope_id();
    }
    return a->port < b->port;
  }
};

// Builds "address:port" for IPv4 and "[address%scope]:port" for IPv6, for instance
// [fe80::1%2]:4567. The brackets keep the port apart from the colons of the address.
std::string EndpointText(const ConsoleTransportSession& session) {
  std::ostringstream s;
  // A global locale with digit grouping would otherwise write port 7656 as something like 7,656.
  s.imbue(std::locale::classic());
  if (session.address.is_v4())
    s << session.address.to_string() << ":" << session.port;
  else {
    // the scope as its number, whatever interface it names on this host
    auto v6 = session.address.to_v6();
    const unsigned long scope = v6.scope_id();
    // to_string would append the scope itself, for link-local addresses possibly as an interface
    // name. Clearing it on this local copy leaves the plain address, and the saved number is added
    // by hand.
    v6.scope_id(0);
    s << "[" << v6.to_string();
    if (scope) s << "%" << scope;
    s << "]:" << session.port;
  }
  return s.str();
}

// The side of the arrow gives the direction: before the router's short hash for an outgoing
// session, after the endpoint for an incoming one. The pair in brackets is sent, then received.
void ShowSessionLine(std::ostream& s, const ConsoleTransportSession& session) {
  s << "<div class=\"listitem\">\r\n" << (session.outgoing ? " &#8658; " : " &nbsp; ")
    << session.ident.ToBase64().substr(0, 4) << ": " << HtmlEscape(EndpointText(session))
    << (session.outgoing ? " &nbsp; " : " &#8658; ") << " [" << session.sent << ":" << session.received << "]";
  if (session.relayTag) s << " [itag:" << session.relayTag << "]";
  if (session.sendQueue) s << " [queue:" << session.sendQueue << "]";
  // Both bounds are exclusive: 501 to 9999 ms is marked slow, while 500 or 10000 is not.
  if (session.handshakeMs > 500 && session.handshakeMs < 10000) s << " [slow]";
  if (session.pqLevel >= 3) s << " [pq=" << session.pqLevel << "]";
  s << "</div>\r\n\n";
}

// Sorts one transport's sessions by endpoint, splits them into IPv4 and IPv6, and writes a
// collapsible block for each family that has lines. The set holds pointers into sessions, so that
// container must stay unchanged while this runs.
void ShowTransportBlock(std::ostream& s, const std::string& name, const ConsoleTransportSessions& sessions) {
  std::set<const ConsoleTransportSession*, EndpointLess> sorted;
  for (const auto& session : sessions)
    if (!sorted.insert(&session).second)
      LogPrint(eLogError, "HTTPServer: Duplicate remote endpoint detected: ", EndpointText(session));
  // The count is printed in the label ahead of the lines, so the lines are gathered per family
  // first.
  std::ostringstream b4, b6;
  int c4 = 0, c6 = 0;
  for (const auto* session : sorted) {
    if (!session->established) continue;
    if (session->address.is_v4()) {
      ShowSessionLine(b4, *session);
      c4++;
    } else {
      ShowSessionLine(b6, *session);
      c6++;
    }
  }
  std::string lower;
  // tolower has undefined behaviour for negative values other than EOF, hence the cast to unsigned
  // char.
  for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
  // The lower-cased name and the suffix make the element ids, such as slide_ntcp2 and
  // slide_ntcp2v6. They must differ from block to block, or a label would toggle the wrong one.
  auto block = [&](const std::string& suffix, const std::string& buffer, int count) {
    s << "<div class='slide'><label for='slide_" << lower << suffix << "'><b>" << name << suffix << "</b> ( "
      << count << " )</label>\r\n<input type=\"checkbox\" id=\"slide_" << lower << suffix << "\" />\r\n"
      << "<div class=\"slidecontent list\">\r\n\r\n"
      << buffer << "<div class=\"listitem\">\r\n&nbsp; </div>\r\n\n</div>\r\n</div>\r\n\r\n";
  };
  const std::string t4 = b4.str(), t6 = b6.str();
  if (!t4.empty()) block("", t4, c4);
  if (!t6.empty()) block("v6", t6, c6);
}

}  // namespace

void ShowTransports(std::ostream& s, const ConsoleState& state) {
  s << "<b>" << TranslateText("Transports") << ":</b><br>\r\n";
  if (auto ntcp2 = state.NTCP2Sessions(); ntcp2 && !ntcp2->empty()) ShowTransportBlock(s, "NTCP2", *ntcp2);
  // Three outcomes are kept apart: no result prints nothing, a result that is not available prints
  // a message, and an available but empty list prints nothing. The argument is an absolute
  // deadline for the call.
  if (auto ssu2 = state.SSU2Sessions(std::chrono::steady_clock::now() + kConsoleListWait)) {
    if (!ssu2->available)
      s << "<b>SSU2</b>: " << TranslateText("Sessions are not available") << "<br>\r\n";
    else if (!ssu2->sessions.empty())
      ShowTransportBlock(s, "SSU2", ssu2->sessions);
  }
}

// Takes milliseconds since the epoch and prints local time as day/month/year. In UTC, 1500 gives
// 01/01/1970 00:00:01.500: the division yields the second and the remainder the three digits after
// the dot.
std::string FormatTimestamp(uint64_t ms) {
  const std::time_t seconds = std::time_t(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[128];
  // tm counts months from 0 and years from 1900, hence the two additions.
  std::snprintf(buf, sizeof(buf), "%02d/%02d/%d %02d:%02d:%02d.%03lld", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms % 1000));
  return buf;
}

// Parses each stored record afresh for display. An empty database is explained by the router's
// mode: a floodfill shows a plain 0, any other router the note that floodfill mode is disabled.
void ShowLeasesSets(std::ostream& s, const ConsoleState& state, const RouterSnapshot& router) {
  // the references were copied under the database's lock; the records are parsed here
  const auto stored = state.ListNetDbLeaseSets();
  if (stored.empty()) {
    s << "<b>" << TranslateText("LeaseSets");
    if (router.floodfill)
      s << ":</b> 0<br>\r\n";
    else
      s << ":</b> " << TranslateText("floodfill mode is disabled") << ".<br>\r\n";
    return;
  }
  s << "<b>" << TranslateText("LeaseSets") << ":</b><br>\r\n<div class=\"list\">\r\n";
  int block = 1;
  for (const auto& entry : stored) {
    const int t = entry.storeType;
    // These are borrowed views into the record, which stored keeps alive for the whole loop. An
    // entry without a record is handed on as a null pointer with length 0.
    const uint8_t* buf = entry.record ? entry.record->data() : nullptr;
    const size_t len = entry.record ? entry.record->size() : 0;
    std::unique_ptr<i2p::data::LeaseSet> copy;
    if (t == i2p::data::NETDB_STORE_TYPE_LEASESET)
      copy = std::make_unique<i2p::data::LeaseSet>(buf, len, true);
    else  // without a blinding key: an encrypted record stays unreadable
      copy = std::make_unique<i2p::data::LeaseSet2>(uint8_t(t), buf, len, true);
    // Expired and invalid are independent marks, so an entry can carry both; in either case the
    // remaining details are still printed.
    s << "<div class=\"leaseset listitem" << (copy->IsExpired() ? " expired" : "") << "\">\r\n";
    if (!copy->IsValid()) s << "<div class=\"invalid\">!! " << TranslateText("Invalid") << " !! </div>\r\n";
    s << "<div class=\"slide\"><label for=\"slide" << block << "\">" << entry.ident.ToBase32() << "</label>\r\n"
      << "<input type=\"checkbox\" id=\"slide" << block << "\" />\r\n";
    // Numbers the checkbox ids slide1, slide2 and so on, so that each label opens its own entry.
    block++;
    s << "<div class=\"slidecontent\">\r\n"
      << "<b>" << TranslateText("Store type") << ":</b> " << t << "<br>\r\n"
      << "<b>" << TranslateText("Expires") << ":</b> " << FormatTimestamp(copy->GetExpirationTime()) << "<br>\r\n";
    // Leases are listed only for these two store types; the others stop at the type and the expiry
    // time.
    if (t == i2p::data::NETDB_STORE_TYPE_LEASESET || t == i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2) {
      const auto leases = copy->GetNonExpiredLeases(true);
      s << "<b>" << TranslateText("Non Expired Leases") << ": " << leases.size() << "</b><br>\r\n";
      for (const auto& lease : leases)
        s << "<b>" << TranslateText("Gateway") << ":</b> " << lease->tunnelGateway.ToBase64() << "<br>\r\n"
          << "<b>" << TranslateText("TunnelID") << ":</b> " << lease->tunnelID << "<br>\r\n"
          << "<b>" << TranslateText("EndDate") << ":</b> " << FormatTimestamp(lease->endDate) << "<br>\r\n";
    }
    s << "</div>\r\n</div>\r\n</div>\r\n";
  }
  s << "</div>\r\n<br>\r\n";
}

}  // namespace http
}  // namespace i2p

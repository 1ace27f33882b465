/*
 * Answers control queries by writing JSON entries straight into a stream, without the enclosing
 * braces, which are left to the caller. The constructor fills three tables that map a requested
 * key to a handler; the matching Handle methods walk the request's parameters, log and skip
 * unknown keys, and let the handler write or build the value. Router and client-service values
 * come from one snapshot of the state per request, while the bandwidth handlers act on the state
 * directly. A local destination is looked up by name instead and its lists are written by hand.
 */
#include "I2PControlQueries.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>

#include "util/Log.h"
#include "util/Version.h"

namespace i2p {
namespace client {

// Escapes quotes, backslashes and control characters; bytes from 0x80 up pass unchanged, so UTF-8
// text stays as it is.
void WriteJsonString(std::ostream& s, std::string_view text) {
  s << '"';
  // Unsigned, because a negative char would pass the test for control characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': s << "\\\""; break;
      case '\\': s << "\\\\"; break;
      case '\b': s << "\\b"; break;
      case '\f': s << "\\f"; break;
      case '\n': s << "\\n"; break;
      case '\r': s << "\\r"; break;
      case '\t': s << "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          s << buf;
        } else {
          s << char(c);
        }
    }
  }
  s << '"';
}

// A property tree carries no types, so its leaves come out as quoted text: a port of 80 becomes
// "80". A tree without children is {} at the top but a string further down, and the own text of a
// node with children is not written.
void WriteCompactJson(std::ostream& s, const I2PControlTree& tree, bool top) {
  if (tree.empty()) {
    if (top)
      s << "{}";
    else
      WriteJsonString(s, tree.data());
    return;
  }
  // Children without names make an array, and one named child is enough to make an object: two
  // unnamed leaves a and b give ["a","b"], a leaf 1 named x gives {"x":"1"}.
  bool isArray = true;
  for (const auto& child : tree)
    if (!child.first.empty()) isArray = false;
  s << (isArray ? '[' : '{');
  bool first = true;
  for (const auto& child : tree) {
    if (!first) s << ',';
    first = false;
    if (!isArray) {
      WriteJsonString(s, child.first);
      s << ':';
    }
    WriteCompactJson(s, child.second, false);
  }
  s << (isArray ? ']' : '}');
}

namespace {

// The name is not escaped, so it must hold no quote, backslash or control character. The handlers
// here pass table keys or literals.
void AppendName(std::ostream& s, const std::string& name) { s << '"' << name << "\":"; }

// Writes an entry, with the comma before it unless it is the first one written.
struct EntryList {
  std::ostream& s;
  bool first = true;
  // To be called once the key is known and just before its entry is written; a call for a skipped
  // key would leave a stray comma.
  void Next() {
    if (!first) s << ',';
    first = false;
  }
};

}  // namespace

void AppendParam(std::ostream& s, const std::string& name, int value) {
  AppendName(s, name);
  s << value;
}

// Empty text becomes null, quoted or not. With quoted off the text goes out raw, so it must
// already be valid JSON, such as a number.
void AppendParam(std::ostream& s, const std::string& name, const std::string& value, bool quoted) {
  AppendName(s, name);
  if (value.empty())
    s << "null";
  else if (quoted)
    WriteJsonString(s, value);
  else
    s << value;
}

void AppendParam(std::ostream& s, const std::string& name, double value) {
  AppendName(s, name);
  // A separate stream in the classic locale keeps the decimal point a point and leaves the
  // caller's stream formatting unchanged: 1234.5 becomes 1234.50.
  std::ostringstream v;
  v.imbue(std::locale::classic());
  v << std::fixed << std::setprecision(2) << value;
  s << v.str();
}

void AppendParam(std::ostream& s, const std::string& name, const I2PControlTree& value) {
  AppendName(s, name);
  WriteCompactJson(s, value);
}

I2PControlQueries::I2PControlQueries(I2PControlState& state) : m_State(state) {
  using S = I2PControlRouterStats;
  // This and the next three helpers build a handler from a pointer to member, so that a table row
  // names just its field. The field is read when a request comes, from the snapshot passed in.
  auto integer = [](int S::*field) {
    return RouterInfoHandler([field](const S& r, const std::string& k, std::ostream& s) { AppendParam(s, k, r.*field); });
  };
  // Flags go out as the numbers 1 and 0, not as true and false.
  auto flag = [](bool S::*field) {
    return RouterInfoHandler(
        [field](const S& r, const std::string& k, std::ostream& s) { AppendParam(s, k, r.*field ? 1 : 0); });
  };
  auto real = [](double S::*field) {
    return RouterInfoHandler([field](const S& r, const std::string& k, std::ostream& s) { AppendParam(s, k, r.*field); });
  };
  // The cast picks the double overload, since a uint64_t would be ambiguous between int and
  // double. 1500 bytes therefore appear as 1500.00, and counts are exact up to 2^53.
  auto bytes = [](uint64_t S::*field) {
    return RouterInfoHandler(
        [field](const S& r, const std::string& k, std::ostream& s) { AppendParam(s, k, double(r.*field)); });
  };
  // Keys are matched whole and exactly. The uptime is multiplied by 1000 and passed as unquoted
  // text, so it appears as a bare number.
  m_RouterInfoHandlers = {
      {"i2p.router.uptime",
       [](const S& r, const std::string& k, std::ostream& s) { AppendParam(s, k, std::to_string(r.uptime * 1000), false); }},
      {"i2p.router.version",
       [](const S&, const std::string& k, std::ostream& s) { AppendParam(s, k, std::string(ZORV_PROGRAM_VERSION)); }},
      {"i2p.router.status",
       [](const S& r, const std::string& k, std::ostream& s) {
         // Uses the text overload, unlike the testing flags below, which are numbers.
         AppendParam(s, k, std::string(r.sharedDestinationReady ? "1" : "0"));
       }},
      {"i2p.router.netdb.knownpeers", integer(&S::knownPeers)},
      {"i2p.router.netdb.activepeers", integer(&S::activePeers)},
      {"i2p.router.netdb.floodfills", integer(&S::floodfills)},
      {"i2p.router.netdb.leasesets", integer(&S::leaseSets)},
      {"i2p.router.net.bw.inbound.1s", real(&S::inBandwidth1s)},
      {"i2p.router.net.bw.inbound.15s", real(&S::inBandwidth15s)},
      {"i2p.router.net.bw.outbound.1s", real(&S::outBandwidth1s)},
      {"i2p.router.net.bw.outbound.15s", real(&S::outBandwidth15s)},
      {"i2p.router.net.status", integer(&S::status)},
      {"i2p.router.net.status.v6", integer(&S::statusV6)},
      {"i2p.router.net.error", integer(&S::error)},
      {"i2p.router.net.error.v6", integer(&S::errorV6)},
      {"i2p.router.net.testing", flag(&S::testing)},
      {"i2p.router.net.testing.v6", flag(&S::testingV6)},
      {"i2p.router.net.tunnels.participating", integer(&S::transitTunnels)},
      {"i2p.router.net.tunnels.inbound", integer(&S::inboundTunnels)},
      {"i2p.router.net.tunnels.outbound", integer(&S::outboundTunnels)},
      {"i2p.router.net.tunnels.successrate",
       [](const S& r, const std::string& k, std::ostream& s) {
         // Scaled to percent and rounded to the nearest integer: 0.256 gives 26.
         AppendParam(s, k, int(std::lround(r.tunnelCreationSuccessRate * 100)));
       }},
      {"i2p.router.net.tunnels.totalsuccessrate",
       [](const S& r, const std::string& k, std::ostream& s) {
         // Integer division cuts instead of rounding: 1 success and 2 failures give 100 / 3 = 33.
         // Without any builds the answer is 0, which avoids dividing by zero.
         const int32_t total = int32_t(r.totalSuccessfulBuilds) + int32_t(r.totalFailedBuilds);
         AppendParam(s, k, total ? int32_t(r.totalSuccessfulBuilds) * 100 / total : 0);
       }},
      {"i2p.router.net.tunnels.queue", integer(&S::tunnelsQueue)},
      {"i2p.router.net.tunnels.tbmqueue", integer(&S::transitQueue)},
      {"i2p.router.net.total.received.bytes", bytes(&S::totalReceived)},
      {"i2p.router.net.total.sent.bytes", bytes(&S::totalSent)},
      {"i2p.router.net.total.transit.bytes", bytes(&S::totalTransit)},
      {"i2p.router.net.bw.transit.15s", real(&S::transitBandwidth15s)},
  };

  // The text "null", which is also how Boost's parser stores a JSON null, only asks for the limit;
  // other text sets it first, so the reply shows the limit after the change. The handler captures
  // this, so a copy of the object would still act on the first one.
  auto bandwidth = [this](const std::string& value, const std::string& key, std::ostream& s) {
    if (value != "null") {
      // the number at the start of the text (0 without one), kept inside the int range
      const long long limit = std::strtoll(value.c_str(), nullptr, 10);
      // "128KB" sets 128, and 99999999999 is cut to 2147483647 where a plain conversion to int
      // would give some other number.
      m_State.SetBandwidth(int(std::clamp<long long>(limit, INT_MIN, INT_MAX)));
    }
    AppendParam(s, key, m_State.GetBandwidthLimit());
  };
  // Both directions share the handler, so setting either one changes the same limit.
  m_NetworkSettingHandlers = {{"i2p.router.net.bw.in", bandwidth}, {"i2p.router.net.bw.out", bandwidth}};

  // Without an address the result is just {"enabled":"false"}; the address key is left out, not
  // written empty.
  auto enabled = [](const std::optional<std::string>& address) {
    I2PControlTree t;
    t.put("enabled", std::string(address ? "true" : "false"));
    if (address) t.put("address", *address);
    return t;
  };
  using CS = I2PControlClientServices;
  m_ClientServicesInfoHandlers = {
      {"I2PTunnel",
       [](const CS& c) {
         I2PControlTree client, server;
         for (const auto& t : c.clientTunnels) {
           I2PControlTree e;
           e.put("address", t.address);
           // The dot is a path separator, so a tunnel named a.b is nested as {"a":{"b":{...}}}.
           // add_child does not replace, so two tunnels of one name both appear.
           client.add_child(I2PControlTree::path_type(t.name, '.'), e);
         }
         for (const auto& t : c.serverTunnels) {
           I2PControlTree e;
           e.put("address", t.address);
           // Left out when the tunnel has no port.
           if (t.port) e.put("port", std::to_string(*t.port));
           server.add_child(I2PControlTree::path_type(t.name, '.'), e);
         }
         I2PControlTree t;
         // A group without tunnels is an empty subtree, which WriteCompactJson writes as an empty
         // string and not as {}.
         t.add_child("client", client);
         t.add_child("server", server);
         return t;
       }},
      {"HTTPProxy", [enabled](const CS& c) { return enabled(c.httpProxy); }},
      {"SOCKS", [enabled](const CS& c) { return enabled(c.socksProxy); }},
      {"SAM",
       [](const CS& c) {
         I2PControlTree t;
         t.put("enabled", std::string(c.sam ? "true" : "false"));
         // Returning here also protects the dereference of c.sam below; a disabled service has no
         // sessions key.
         if (!c.sam) return t;
         I2PControlTree sessions;
         for (const auto& session : *c.sam) {
           I2PControlTree e, sockets;
           e.put("name", session.name);
           e.put("address", session.address);
           for (const auto& socket : session.sockets) {
             I2PControlTree so;
             so.put("type", std::to_string(socket.type));
             so.put("peer", socket.peer);
             // The empty key makes WriteCompactJson write the sockets as an array.
             sockets.push_back({"", so});
           }
           e.add_child("sockets", sockets);
           // As with tunnel names, a dot in the session id would open a nested level.
           sessions.add_child(I2PControlTree::path_type(session.id, '.'), e);
         }
         t.add_child("sessions", sessions);
         return t;
       }},
      {"BOB",
       [](const CS& c) {
         I2PControlTree t;
         t.put("enabled", std::string(c.bob ? "true" : "false"));
         return t;
       }},
      {"I2CP",
       [](const CS& c) {
         I2PControlTree t;
         t.put("enabled", std::string(c.i2cp ? "true" : "false"));
         return t;
       }},
  };
}

// Answers follow the order of the request, and a repeated key is answered again. The values sent
// with the keys are ignored.
void I2PControlQueries::HandleRouterInfo(const I2PControlTree& params, std::ostream& results) {
  std::optional<I2PControlRouterStats> stats;
  EntryList entries{results};
  // Walking the children compares complete keys; a lookup by path would split them at their dots.
  for (const auto& child : params) {
    LogPrint(eLogDebug, "I2PControl: RouterInfo request: ", child.first);
    auto it = m_RouterInfoHandlers.find(child.first);
    if (it == m_RouterInfoHandlers.end()) {
      LogPrint(eLogError, "I2PControl: RouterInfo unknown request ", child.first);
      continue;
    }
    // Taken at the first known key and then kept, so the answers belong to the same moment and a
    // request with only unknown keys costs no snapshot.
    if (!stats) stats = m_State.RouterStats();
    entries.Next();
    it->second(*stats, child.first, results);
  }
}

// Settings are applied in the order of the request. With 100 for one direction and then 200 for
// the other, 200 is the last value set.
void I2PControlQueries::HandleNetworkSetting(const I2PControlTree& params, std::ostream& results) {
  EntryList entries{results};
  for (const auto& child : params) {
    LogPrint(eLogDebug, "I2PControl: NetworkSetting request: ", child.first);
    auto it = m_NetworkSettingHandlers.find(child.first);
    if (it == m_NetworkSettingHandlers.end()) {
      LogPrint(eLogError, "I2PControl: NetworkSetting unknown request: ", child.first);
      continue;
    }
    entries.Next();
    // The handler gets the parameter's text, since here the value carries the new limit.
    it->second(child.second.data(), child.first, results);
  }
}

void I2PControlQueries::HandleClientServicesInfo(const I2PControlTree& params, std::ostream& results) {
  std::optional<I2PControlClientServices> services;
  EntryList entries{results};
  for (const auto& child : params) {
    LogPrint(eLogDebug, "I2PControl: ClientServicesInfo request: ", child.first);
    auto it = m_ClientServicesInfoHandlers.find(child.first);
    if (it == m_ClientServicesInfoHandlers.end()) {
      LogPrint(eLogError, "I2PControl: ClientServicesInfo unknown request ", child.first);
      continue;
    }
    // One snapshot serves all the requested services, taken only when a known one is met.
    if (!services) services = m_State.ClientServices();
    entries.Next();
    AppendParam(results, child.first, it->second(*services));
  }
}

void I2PControlQueries::HandleLocalDestinationInfo(const I2PControlTree& params, std::ostream& results) {
  // A missing parameter is looked up as an empty name.
  const std::string name = params.get<std::string>(I2PControlTree::path_type("destination", '\0'), "");
  auto dest = m_State.FindLocalDestination(name);
  if (!dest) {
    // An unknown destination is answered with an ordinary "error" entry in the results; the method
    // itself reports no failure to its caller.
    AppendParam(results, "error", std::string("destination not found"));
    return;
  }
  AppendParam(results, "destination", dest->address);
  // The brackets are written by hand because an empty tree would not come out as an array, while a
  // destination without lease sets has to give [].
  results << ",\"leasesets\":[";
  bool first = true;
  for (const auto& ls : dest->leaseSets) {
    if (!first) results << ',';
    first = false;
    I2PControlTree t;
    t.put("address", ls.address);
    // Numbers go through the tree as text, so they are quoted in the reply.
    t.put("type", std::to_string(ls.storeType));
    t.put("encType", std::to_string(ls.encType));
    WriteCompactJson(results, t);
  }
  results << "],\"streams\":[";
  // Reset, or the first stream would get a comma before it.
  first = true;
  for (const auto& st : dest->streams) {
    if (!first) results << ',';
    first = false;
    I2PControlTree t;
    t.put("id", std::to_string(st.id));
    t.put("destination", st.destination);
    t.put("sent", std::to_string(st.sent));
    t.put("received", std::to_string(st.received));
    WriteCompactJson(results, t);
  }
  // Closes just the list of streams; the object around the entries is still open.
  results << "]";
}

}  // namespace client
}  // namespace i2p

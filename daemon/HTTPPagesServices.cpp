// The client service pages: the SAM sessions, one SAM session, and the I2P tunnels.
#include <vector>

#include "ConsolePages.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "data/Blinding.h"
#include "util/Base.h"
#include "util/Log.h"

namespace i2p {
namespace http {

using i2p::i18n::TranslateText;

namespace {

// Leaves both the link and the list item open. The caller must write the link text and then close
// the a and the div.
void DestinationLink(std::ostream& s, const ConsoleSettings& settings, const i2p::data::IdentHash& h) {
  s << "<div class=\"listitem\"><a href=\"" << settings.webroot << "?page=local_destination&b32=" << h.ToBase32()
    << "\">";
}

// The port and the path of an engine's registration with a torrents RPC server; port 0 and
// an empty path when it has none.
std::pair<int, std::string> FindTorrentsRPC(const ConsoleTorrents& torrents, const std::string& name) {
  LogPrint(eLogDebug, "HTTPServer: GetTorrentsRPC");
  for (const auto& server : torrents.servers) {
    if (!server) {
      LogPrint(eLogError, "HTTPServer: GetTorrentsRPCServers return nothing");
      continue;
    }
    for (const auto& [path, engine] : server->registry) {
      if (!engine) continue;
      LogPrint(eLogDebug, "HTTPServer: TUNNEL_OPENJS", *engine);
      if (*engine == name) return {server->port, path};
    }
  }
  return {0, std::string()};
}

// The plain href points at localhost, which is right only for a browser on the router's own
// machine. The script therefore rewrites it on hover and on click with the protocol and host name
// the console was opened with, keeping the RPC port.
void ShowWebPanelLink(std::ostream& s, int port, const std::string& path) {
  // Cuts the last four characters off the path to reach its base: "/abc/rpc" becomes "/abc", and
  // the link ends in "/abc/web/". A shorter path becomes empty, since size() - 4 would wrap around
  // for it.
  const std::string P = HtmlEscape(path.size() >= 4 ? path.substr(0, path.size() - 4) : std::string());
  const std::string J = "this.href = location.protocol + '//' + location.hostname + ':' + " + std::to_string(port) +
                        " + '" + P + "/web/'";
  s << "<a href='http://localhost:" << port << P << "/web/' target=\"_blank\" rel=\"noopener noreferrer\" "
    << "onmouseover=\"" << J << "\" onclick=\"" << J << "\"> | Web Panel</a>";
}

}  // namespace

// The bridge being off and the state returning no list both read "SAM disabled"; an empty list
// means the bridge runs without sessions and gets its own text.
void ShowSAMSessions(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                     const RouterSnapshot& router) {
  const auto sessions = router.sam ? state.ListSAMSessions() : std::nullopt;
  if (!sessions) {
    ShowError(s, TranslateText("SAM disabled"));
    return;
  }
  if (sessions->empty()) {
    s << "<b>" << TranslateText("SAM sessions") << ":</b> " << TranslateText("no sessions currently running")
      << ".<br>\r\n";
    return;
  }
  s << "<b>" << TranslateText("SAM sessions") << ":</b><br>\r\n<div class=\"list\">\r\n";
  for (const auto& session : *sessions)
    s << "<div class=\"listitem\"><a href=\"" << settings.webroot << "?page=sam_session&sam_id="
      << i2p::data::EncodeBase64(reinterpret_cast<const uint8_t*>(session.id.data()), session.id.size()) << "\">"
      << HtmlEscape(session.nickname) << " (" << HtmlEscape(session.id) << ")</a></div>\r\n\n";
  s << "</div>\r\n<br>\r\n";
}

// Each check returns with its own error line, so the page body is written only once a session has
// been found.
void ShowSAMSession(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                    const RouterSnapshot& router, const std::string& samID) {
  if (!router.sam) {
    ShowError(s, TranslateText("SAM disabled"));
    return;
  }
  if (samID.empty()) {
    ShowError(s, TranslateText("No sam_id"));
    return;
  }
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough.
  std::vector<uint8_t> decoded(samID.size());
  const size_t len = i2p::data::DecodeBase64(samID.data(), samID.size(), decoded.data(), decoded.size());
  if (!len) {
    ShowError(s, TranslateText("Invalid sam_id"));
    return;
  }
  // Only the first len bytes are the id; the rest of the buffer is unused padding that would make
  // the lookup miss.
  const std::string id(reinterpret_cast<const char*>(decoded.data()), len);
  const auto session = state.FindSAMSession(id);
  if (!session) {
    ShowError(s, TranslateText("SAM session not found"));
    return;
  }
  s << "<b>" << TranslateText("SAM Session") << ":</b><br>\r\n<div class=\"list\">\r\n";
  DestinationLink(s, settings, session->ident);
  s << i2p::data::MakeB32Address(session->ident) << "</a></div>\r\n</div>\r\n<br>\r\n";
  s << "<b>" << TranslateText("Streams") << ":</b><br>\r\n<div class=\"list\">\r\n";
  static const char* const names[] = {"unknown", "session", "stream", "acceptor", "forward"};
  for (const auto& socket : session->sockets) {
    // The range test guards the index into names, so type 0 and any type above 4 read "unknown".
    // Type 5 is also excluded from showing an endpoint below.
    s << "<div class=\"listitem\">" << (socket.type >= 1 && socket.type <= 4 ? names[socket.type] : "unknown");
    // a socket whose peer has gone has no endpoint to show
    if (socket.type != 5 && socket.open && !socket.endpoint.empty()) s << " [" << HtmlEscape(socket.endpoint) << "]";
    s << "</div>\r\n";
  }
  s << "</div>\r\n";
}

// Writes one block per kind of service and leaves out the empty ones, so with nothing configured
// the page part stays blank. The torrent engines come from a separate call to the state.
void ShowI2PTunnels(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings) {
  const ConsoleServices services = state.GetServices();
  // The list item is left open on purpose: server tunnels append their port and torrent engines a
  // panel link before the closing div.
  auto row = [&](const ConsoleService& service, const char* arrow) {
    DestinationLink(s, settings, service.ident);
    s << HtmlEscape(service.name) << "</a> " << arrow << " " << i2p::data::MakeB32Address(service.ident);
  };
  if (!services.clientTunnels.empty() || services.httpProxy || services.socksProxy) {
    s << "<b>" << TranslateText("Client Tunnels") << ":</b><br>\r\n<div class=\"list\">\r\n";
    for (const auto& t : services.clientTunnels) {
      row(t, "&#8656;");
      s << "</div>\r\n\n";
    }
    // Pointers to the optionals avoid copying them; services outlives the loop. In the loop, the
    // first star reaches the optional and the second its hash.
    const std::pair<const char*, const std::optional<i2p::data::IdentHash>*> proxies[] = {
        {"HTTP ", &services.httpProxy}, {"SOCKS ", &services.socksProxy}};
    for (const auto& [label, ident] : proxies)
      if (*ident) {
        DestinationLink(s, settings, **ident);
        s << label << TranslateText("Proxy") << "</a> &#8656; " << i2p::data::MakeB32Address(**ident)
          << "</div>\r\n\n";
      }
    s << "</div>\r\n<br>\r\n";
  }
  if (!services.serverTunnels.empty()) {
    s << "<br>\r\n<b>" << TranslateText("Server Tunnels") << ":</b><br>\r\n<div class=\"list\">\r\n";
    for (const auto& t : services.serverTunnels) {
      row(t, "&#8658;");
      s << ":" << t.port << "</div>\r\n\n";
    }
    s << "</div>\r\n<br>\r\n";
  }
  // The title is both the key for the translation and the heading, so changing the text here also
  // needs a matching entry in the translations.
  const std::pair<const char*, const std::vector<ConsoleService>*> forwards[] = {
      {"Client Forwards", &services.udpClients}, {"Server Forwards", &services.udpServers}};
  for (const auto& [title, list] : forwards) {
    if (list->empty()) continue;
    s << "<br>\r\n<b>" << TranslateText(title) << ":</b><br>\r\n<div class=\"list\">\r\n";
    for (const auto& t : *list) {
      row(t, "&#8656;");
      s << "</div>\r\n\n";
    }
    s << "</div>\r\n<br>\r\n";
  }
  const ConsoleTorrents torrents = state.GetTorrentsTunnels();
  if (!torrents.engines.empty()) {
    s << "<br>\r\n<b>" << TranslateText("Torrents") << ":</b><br>\r\n<div class=\"list\">\r\n";
    for (const auto& engine : torrents.engines) {
      // The 0 only fills the port member of a temporary service; row does not print a port.
      row({engine.name, engine.ident, 0}, "&#8656;");
      const auto [port, path] = FindTorrentsRPC(torrents, engine.name);
      // The link needs a registration with a port, a path that is not empty, and an engine with
      // its web flag set.
      if (port != 0 && !path.empty() && engine.web) ShowWebPanelLink(s, port, path);
      s << "</div>\r\n\n";
    }
    s << "</div>\r\n<br>\r\n";
  }
}

}  // namespace http
}  // namespace i2p

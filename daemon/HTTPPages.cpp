/*
 * Builds the console's HTML by appending pieces to an output stream, using values from a router
 * snapshot and the console settings. A page is made in a fixed order: ShowPageTop opens the
 * document and leaves the content area open, a body such as ShowMainPage fills it, and
 * ShowPageBottom closes what was left open. Small helpers turn durations, byte counts and states
 * into translated text along the way. The one piece of changing shared state is the external style
 * sheet, which the load functions replace and ShowPageTop reads.
 */
#include "HTTPPages.h"

#include <cmath>
#include <fstream>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>

#include "I18N.h"
#include "util/FS.h"

namespace i2p {
namespace http {

using i2p::i18n::TranslateText;

namespace {
// Holds the text of the loaded CSS file without style tags. Empty means that none is loaded, and
// ShowPageTop then uses BuiltinStyleSheet.
std::string g_ExternalStyleSheet;

// tr(x) as a text, for concatenation
std::string tr(std::string_view text) { return std::string(TranslateText(text)); }
}  // namespace

// The message is written without escaping or translation, so that callers can pass ready markup.
// Anything taken from a request must go through HtmlEscape first.
void ShowError(std::ostream& s, std::string_view message) {
  s << "<b>" << TranslateText("ERROR") << ":</b>&nbsp;" << message << "<br>\r\n";
}

// Replaces the first "%d" only and treats the rest as plain text, so a translation can't trigger
// other format codes as it could with printf. A format without "%d" comes back unchanged.
std::string ReplaceNumber(std::string_view format, long long number) {
  std::string out(format);
  auto pos = out.find("%d");
  if (pos != std::string::npos) out.replace(pos, 2, std::to_string(number));
  return out;
}

std::string TranslateFormat(std::string_view format, int number) {
  return ReplaceNumber(TranslateText(format), number);
}

// The count selects the grammatical form and the number is what gets printed. They are separate so
// that a caller can show a value other than the one that decides the form.
std::string TranslatePluralFormat(const std::string& singular, const std::string& plural, int count, int number) {
  return ReplaceNumber(i2p::i18n::TranslatePlural(singular, plural, count), number);
}

std::string FormatFixed2(double value) {
  std::ostringstream s;
  // The classic locale keeps the point as decimal sign and adds no digit grouping, whatever global
  // locale is set. The value 1.5 gives "1.50".
  s.imbue(std::locale::classic());
  s << std::fixed << std::setprecision(2) << value;
  return s.str();
}

// Takes out each larger unit in turn and passes the remainder on. For 93784 seconds that is 1 day
// with 7384 left, 2 hours with 184 left, 3 minutes and 4 seconds. Units that don't fit are left
// out, but the seconds are printed even when they are zero, so 3600 gives "1 hour, 0 seconds".
void FormatDuration(std::ostream& s, int32_t seconds) {
  int32_t rest = seconds;
  struct Unit {
    int32_t size;
    const char* singular;
    const char* plural;
  };
  // The order must run from large to small. With minutes first, they would absorb the whole
  // duration and no hours or days would appear.
  static const Unit units[] = {
      {86400, "%d day", "%d days"}, {3600, "%d hour", "%d hours"}, {60, "%d minute", "%d minutes"}};
  for (const auto& u : units)
    if (rest >= u.size) {
      const int32_t n = rest / u.size;
      s << TranslatePluralFormat(u.singular, u.plural, n, n) << ", ";
      rest -= n * u.size;
    }
  s << TranslatePluralFormat("%d second", "%d seconds", rest, rest);
}

// Writes the state, then an optional testing mark, then an optional error. Status 1 with testing
// set and error 3 reads "Firewalled (Testing) - Symmetric NAT" in English. The numbers are
// positions in the two lists, so the order of the lists must follow the codes in the snapshot.
void FormatNetworkState(std::ostream& s, int status, bool testing, int error) {
  static const char* const statuses[] = {"OK", "Firewalled", "Unknown", "Proxy", "Mesh", "Stan"};
  s << TranslateText(status >= 0 && status < 6 ? statuses[status] : "Unknown");
  if (testing) s << " (" << TranslateText("Testing") << ")";
  static const char* const errors[] = {nullptr, "Clock skew", "Offline", "Symmetric NAT", "Full cone NAT",
                                       "No Descriptors"};
  // Error 0 means nothing to report, and its slot in the list is a null pointer that must not be
  // reached. Codes above the list are passed over silently, whereas an unlisted status is shown as
  // "Unknown".
  if (error >= 1 && error <= 5) s << " - " << TranslateText(errors[error]);
}

void FormatByteCount(std::ostream& s, uint64_t bytes) {
  // The thresholds are in KiB, so 1048576 stands for one GiB. 1536 bytes give "1.50 KiB", and
  // 1572864 bytes give 1536 KiB and so "1.50 MiB". GiB is the largest unit, and bigger totals
  // simply get more digits.
  const double k = double(bytes) / 1024;
  if (k < 1024)
    s << FormatFixed2(k) << " KiB";
  else if (k < 1048576)
    s << FormatFixed2(k / 1024) << " MiB";
  else
    s << FormatFixed2(k / 1048576) << " GiB";
}

// Returns a reference to the shared text, so a caller that keeps it will see the content change
// with the next load.
const std::string& ExternalStyleSheet() { return g_ExternalStyleSheet; }

// Replaces the external sheet with the named file from the webconsole directory. The old text is
// cleared first, so a missing or unopenable file leaves it empty and pages fall back to the
// built-in style instead of keeping a stale one.
void LoadStyleSheet(const std::string& name, const std::string& dataDir) {
  g_ExternalStyleSheet.clear();
  const std::string path = dataDir + "/webconsole/" + name + ".css";
  if (!i2p::fs::Exists(path)) return;
  std::ifstream f(path, std::ios::binary);
  if (!f) return;
  std::ostringstream content;
  content << f.rdbuf();
  if (f.bad()) return;
  g_ExternalStyleSheet = content.str();
}

void LoadThemeStyleSheet(const std::string& theme, const std::string& dataDir) {
  // The pattern is tied to the start of the name only, so a theme that merely begins with one of
  // these words also loads style.css. Being static, it is compiled once, on the first call.
  static const std::regex builtin("^(white|black|light)");
  LoadStyleSheet(std::regex_search(theme, builtin) ? "style" : theme, dataDir);
}

// The adjacent literals join into one data URI, so the icon travels inside the page and the
// browser needs no second request for it.
const char ShortcutIconUri[] =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAO0lEQVR42mNgoDYQMAn7jw9TpBmvIcRqxmoIumSnTwtWjNMQYjRjM2TUAFoZQFY0"
    "UpyQqJKUqZKZyAEAcjQ/oOUOHO0AAAAASUVORK5CYII=";

// Contains its own style tags, unlike the external sheet, which ShowPageTop has to wrap. The
// colours are custom properties on the root element, so the dark scheme and the black theme change
// the whole page by setting four values. Class names here are tied to the markup: the slidecontent
// rule, for example, needs the checkbox to come before the block as its sibling.
const char BuiltinStyleSheet[] =
    "<style>\r\n"
    ":root {\r\n"
    "  --main-bg-color: #fafafa;\r\n"
    "  --main-text-color: #103456;\r\n"
    "  --main-link-color: #894c84;\r\n"
    "  --main-link-hover-color: #fafafa;\r\n"
    "}\r\n"
    "@media (prefers-color-scheme: dark) {\r\n"
    "  :root {\r\n"
    "    --main-bg-color: #242424;\r\n"
    "    --main-text-color: #17ab5c;\r\n"
    "    --main-link-color: #bf64b7;\r\n"
    "    --main-link-hover-color: #000000;\r\n"
    "  }\r\n"
    "}\r\n"
    "body { font: 100%/1.5em sans-serif; margin: 0; padding: 1.5em; background: var(--main-bg-color); "
    "color: var(--main-text-color); }\r\n"
    "a, .slide label { text-decoration: none; color: var(--main-link-color); }\r\n"
    "a:hover, .slide label:hover, button[type=submit]:hover { color: var(--main-link-hover-color); "
    "background: var(--main-link-color); }\r\n"
    "a.button { appearance: button; text-decoration: none; padding: 0 5px; border: 1px solid "
    "var(--main-link-color); }\r\n"
    "a.button.selected { border-width: 2px; font-weight: bold; }\r\n"
    ".header { font-size: 2.5em; text-align: center; margin: 1em 0; color: var(--main-link-color); }\r\n"
    ".wrapper { margin: 0 auto; padding: 1em; max-width: 64em; }\r\n"
    ".menu { display: block; float: left; overflow: hidden; padding: 4px; max-width: 12em; "
    "overflow-wrap: break-word; }\r\n"
    ".listitem { display: block; font-family: monospace; font-size: 1.2em; white-space: nowrap; }\r\n"
    ".tableitem { font-family: monospace; font-size: 1.2em; white-space: nowrap; }\r\n"
    ".content { float: left; font-size: 1em; margin-left: 2em; padding: 4px; max-width: 46em; overflow: auto; }\r\n"
    ".tunnel.established { color: #56B734; }\r\n"
    ".tunnel.expiring { color: #D3AE3F; }\r\n"
    ".tunnel.failed { color: #D33F3F; }\r\n"
    ".tunnel.building { color: #434343; }\r\n"
    "caption { font-size: 1.5em; text-align: center; color: var(--main-link-color); }\r\n"
    "table { display: table; border-collapse: collapse; text-align: center; }\r\n"
    "table.extaddr { text-align: left; }\r\n"
    "table.services { width: 100%; }\r\n"
    "textarea { background-color: var(--main-bg-color); color: var(--main-text-color); word-break: break-all; }\r\n"
    ".streamdest { width: 120px; max-width: 240px; overflow: hidden; text-overflow: ellipsis; }\r\n"
    ".slide div.slidecontent, .slide [type=\"checkbox\"] { display: none; }\r\n"
    ".slide [type=\"checkbox\"]:checked ~ div.slidecontent { display: block; margin-top: 0; padding: 0; }\r\n"
    ".disabled { color: #D33F3F; }\r\n"
    ".enabled { color: #56B734; }\r\n"
    ".commands { overflow-wrap: anywhere; }\r\n"
    ".tcell_left { text-align: left; }\r\n"
    ".tcell_center { text-align: center; }\r\n"
    ".tcell_right { text-align: right; }\r\n"
    "button[type=submit], input, select { background-color: var(--main-bg-color); color: "
    "var(--main-text-color); border: 1px solid var(--main-link-color); }\r\n"
    "@media screen and (max-width: 1150px) {\r\n"
    "  .wrapper { max-width: 58em; }\r\n"
    "  .content { max-width: 40em; }\r\n"
    "}\r\n"
    "@media screen and (max-width: 980px) {\r\n"
    "  body { font: 100%/1.2em sans-serif; padding: 1.2em 0 0 0; }\r\n"
    "  .menu { width: 100%; max-width: unset; display: block; float: none; position: unset; font-size: 16px; "
    "text-align: center; }\r\n"
    "  .menu a, .commands a { display: inline-block; padding: 4px; }\r\n"
    "  .content { float: none; margin-left: unset; margin-top: 16px; max-width: 100%; width: 100%; "
    "text-align: center; }\r\n"
    "  a, .slide label { display: block; margin: 4px 0; }\r\n"
    "  table.extaddr, table.services { margin: 0 auto; }\r\n"
    "}\r\n"
    "</style>\r\n";

// Writes everything from the doctype to the opening of the content area, including the menu.
// Without a current locale the page is marked as English and runs left to right.
void ShowPageTop(std::ostream& s, const ConsoleSettings& settings, const RouterSnapshot& router) {
  auto locale = i2p::i18n::GetCurrentLocale();
  const std::string language = locale ? locale->GetLanguageKey() : "english";
  auto row = i2p::i18n::LanguageTable.find(language);
  // A language missing from the table falls back to the English row. That row must exist, because
  // the result is dereferenced without another test.
  if (row == i2p::i18n::LanguageTable.end()) row = i2p::i18n::LanguageTable.find("english");
  const std::string& W = settings.webroot;
  s << "<!DOCTYPE html>\r\n<html lang=\"" << row->second.shortCode << "\""
    << (locale && locale->IsRightToLeft() ? " dir=\"rtl\"" : "") << ">\r\n<head>\r\n"
    << "  <meta charset=\"UTF-8\">\r\n"
    << "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
    << "  <link rel=\"shortcut icon\" href=\"" << ShortcutIconUri << "\">\r\n"
    << "  <title>" << TranslateText("Ostrel I2P Webconsole") << "</title>\r\n";
  if (!g_ExternalStyleSheet.empty())
    s << "<style>\r\n" << g_ExternalStyleSheet << "</style>\r\n";
  else
    s << BuiltinStyleSheet;
  // This block has to follow the main sheet, since of two equal root rules the later one wins. It
  // therefore also overrides an external sheet's root colours, and keeps the page dark for
  // browsers that prefer a light scheme.
  if (settings.theme == "black")
    s << "<style>:root {\r\n--main-bg-color: #242424;\r\n--main-text-color: #17ab5c;\r\n"
         "--main-link-color: #bf64b7;\r\n--main-link-hover-color: #000000;\r\n}\r\n</style>";
  s << "</head>\r\n<body>\r\n<div class=\"header\">" << TranslateText("<b>zorv</b> webconsole")
    << "</div>\r\n<div class=\"wrapper\">\r\n<div class=\"menu\">\r\n"
    << "  <a href=\"" << W << "\">" << TranslateText("Main page") << "</a><br><br>\r\n";
  struct MenuItem {
    const char* key;
    const char* label;
    bool shown;
  };
  // The key becomes the page parameter of the link. The transit entry stays visible after new
  // tunnels are declined for as long as some remain: with acceptance off and 3 tunnels left it is
  // still shown.
  const MenuItem items[] = {
      {"commands", "Router commands", true},
      {"local_destinations", "Local Destinations", true},
      {"leasesets", "LeaseSets", router.floodfill},
      {"tunnels", "Tunnels", true},
      {"transit_tunnels", "Transit Tunnels", router.acceptsTunnels || router.numTransitTunnels > 0},
      {"transports", "Transports", true},
      {"i2p_tunnels", "I2P tunnels", true},
      {"sam_sessions", "SAM sessions", router.sam},
  };
  for (const auto& item : items)
    if (item.shown)
      s << "  <a href=\"" << W << "?page=" << item.key << "\">" << TranslateText(item.label) << "</a><br>\r\n";
  // Closes the menu but leaves the wrapper and content blocks open for the page body.
  s << "</div>\r\n\r\n<div class=\"content\">\r\n\r\n";
}

// The two closing div tags match the content and wrapper blocks that ShowPageTop left open, so a
// page body must close every block it opens itself.
void ShowPageBottom(std::ostream& s) { s << "</div>\r\n</div>\r\n</body>\r\n</html>\r\n"; }

namespace {

void Labelled(std::ostream& s, std::string_view label) { s << "<b>" << TranslateText(label) << ":</b> "; }

void ShowAddressRow(std::ostream& s, const ConsoleAddress& a) {
  s << "<tr>\r\n<td>";
  if (a.transport == ConsoleAddress::eNTCP2)
    s << "NTCP2";
  else if (a.transport == ConsoleAddress::eSSU2)
    s << "SSU2";
  else
    s << TranslateText("Unknown");
  // Only IPv6 addresses get a version suffix. One that also serves IPv4 reads "v4v6" after the
  // transport name, and a plain IPv4 address shows the transport name alone.
  if (a.isV6) {
    if (a.alsoV4) s << "v4";
    s << "v6";
  }
  s << "</td>\r\n<td style=\"padding-left: 0.5em;\">";
  // An IPv6 host is put in brackets because its own colons would otherwise run into the port. An
  // unpublished address shows no host, and its port only when it is not zero.
  if (a.published)
    s << (a.isV6 ? "[" : "") << HtmlEscape(a.host) << (a.isV6 ? "]:" : ":") << a.port;
  else {
    s << TranslateText("supported");
    if (a.port) s << " :" << a.port;
  }
  s << "</td>\r\n</tr>\r\n";
}

}  // namespace

// Writes the body of the main page from the snapshot, so all figures come from what the caller
// collected and not from fresh queries. Lines for optional features are skipped when their values
// are empty or off.
void ShowMainPage(std::ostream& s, const ConsoleSettings& settings, const RouterSnapshot& r) {
  Labelled(s, "Uptime");
  FormatDuration(s, int32_t(r.uptime));
  s << "<br>\r\n";
  // The general status line is dropped only when IPv4 is not supported and the status is 2, the
  // position of "Unknown" in FormatNetworkState. Any more definite status is shown even without
  // IPv4.
  if (r.supportsV4 || r.status != 2) {
    Labelled(s, "Network status");
    FormatNetworkState(s, r.status, r.testing, r.error);
    s << "<br>\r\n";
  }
  if (r.supportsV6) {
    Labelled(s, "Network status v6");
    FormatNetworkState(s, r.statusV6, r.testingV6, r.errorV6);
    s << "<br>\r\n";
  }
  if (r.gracefulSecondsLeft > 0) {
    Labelled(s, "Stopping in");
    FormatDuration(s, r.gracefulSecondsLeft);
    s << "<br>\r\n";
  }
  if (!r.family.empty()) {
    Labelled(s, "Family");
    s << HtmlEscape(r.family) << "<br>\r\n";
  }
  Labelled(s, "Tunnel creation success rate");
  // The rate is a fraction and is rounded to the nearest whole percent, so 0.426 shows as 43%.
  s << std::llround(r.tunnelCreationSuccessRate * 100) << "%<br>\r\n";
  if (settings.showTotalTCSR) {
    // Widening to long long gives room for the multiplication by 100. The division drops the
    // remainder, so 2 successes and 1 failure show as 66%. Before the first build both counts are
    // zero, and the test avoids dividing by zero.
    const long long ok = r.totalSuccessfulBuilds, failed = r.totalFailedBuilds;
    Labelled(s, "Total tunnel creation success rate");
    s << (ok + failed > 0 ? ok * 100 / (ok + failed) : 0) << "%<br/>\r\n";
  }
  struct Traffic {
    const char* label;
    uint64_t total;
    uint32_t bandwidth;
  };
  const Traffic traffic[] = {{"Received", r.totalReceived, r.inBandwidth},
                             {"Sent", r.totalSent, r.outBandwidth},
                             {"Transit", r.totalTransit, r.transitBandwidth}};
  for (const auto& t : traffic) {
    Labelled(s, t.label);
    FormatByteCount(s, t.total);
    s << " (" << FormatFixed2(double(t.bandwidth) / 1024) << " KiB/s)<br>\r\n";
  }
  Labelled(s, "Data path");
  s << HtmlEscape(r.dataDir) << "<br>\r\n";
  // The block folds without any script. The label's for attribute must equal the checkbox id, so
  // that a click on the text toggles the box and the style sheet shows or hides the content.
  s << "<div class='slide'>"
    << "<label for=\"slide-info\">" << TranslateText("Hidden content. Press on text to see.") << "</label>\r\n"
    << "<input type=\"checkbox\" id=\"slide-info\" />\r\n"
    << "<div class=\"slidecontent\">\r\n";
  Labelled(s, "Router Ident");
  s << r.identBase64 << "<br>\r\n";
  if (!r.routerFamily.empty()) {
    Labelled(s, "Router Family");
    s << HtmlEscape(r.routerFamily) << "<br>\r\n";
  }
  Labelled(s, "Router Caps");
  s << HtmlEscape(r.routerCaps) << "<br>\r\n";
  s << "<b>" << TranslateText("Version") << ":</b> 3.0.0<br>\r\n";
  s << "<b>" << TranslateText("Our external address") << ":</b>"
    << "<br>\r\n"
    << "<table class=\"extaddr\">\r\n<tbody>\r\n";
  // Entries in the address list may be null and are skipped.
  for (const auto& a : r.addresses)
    if (a) ShowAddressRow(s, *a);
  s << "</tbody>\r\n</table>\r\n</div>\r\n</div>\r\n";
  s << "<b>" << TranslateText("Routers") << ":</b> " << r.numRouters << "&nbsp;&nbsp;&nbsp;"
    << "<b>" << TranslateText("Floodfills") << ":</b> " << r.numFloodfills << "&nbsp;&nbsp;&nbsp;"
    << "<b>" << TranslateText("LeaseSets") << ":</b> " << r.numLeaseSets << "<br>\r\n";
  s << "<b>" << TranslateText("Client Tunnels") << ":</b> " << r.numClientTunnels << "&nbsp;&nbsp;&nbsp;"
    << "<b>" << TranslateText("Transit Tunnels") << ":</b> " << r.numTransitTunnels << "<br>\r\n<br>\r\n";
  s << "<table class=\"services\">\r\n<caption>" << TranslateText("Services") << "</caption>\r\n<tbody>\r\n";
  // The names are strings rather than literals because two of them are put together with a
  // translated word. I2PControl takes its state from the settings, while the other services take
  // theirs from the snapshot.
  const std::pair<std::string, bool> services[] = {
      {"HTTP " + tr("Proxy"), r.httpProxy}, {"SOCKS " + tr("Proxy"), r.socksProxy},
      {"BOB", r.bob},                       {"SAM", r.sam},
      {"I2CP", r.i2cp},                     {"I2PControl", settings.i2pcontrolEnabled}};
  for (const auto& [name, enabled] : services)
    s << "<tr><td>" << name << "</td><td class='" << (enabled ? "enabled" : "disabled") << "'>"
      << TranslateText(enabled ? "Enabled" : "Disabled") << "</td></tr>\r\n";
  s << "</tbody>\r\n</table>\r\n<br>\r\n";
}

}  // namespace http
}  // namespace i2p

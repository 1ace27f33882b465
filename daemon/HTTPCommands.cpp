// The web console's commands, the commands page and the command tokens.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

#include "ConsolePages.h"
#include "HTTPPages.h"
#include "I18N.h"
#include "WebConsole.h"
#include "util/Base.h"
#include "util/Log.h"

namespace i2p {
namespace http {

using i2p::i18n::TranslateText;

namespace {

// Makes an owning string of the translation, so that RunCommand can join it to other text with +.
std::string tr(std::string_view text) { return std::string(TranslateText(text)); }

// The leading decimal integer of a text as a standard string-to-integer conversion reads it
// (leading white space, a sign, trailing characters), when it fits a signed 32-bit number.
std::optional<int32_t> ParseInt32Prefix(const std::string& text) {
  // The cast to unsigned char is needed because isspace and isdigit are undefined for negative
  // char values, which bytes above 127 can be.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  bool negative = false;
  // At most one sign is consumed, so "--5" fails the digit test that follows and gives no value.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); i++) {
    value = value * 10 + (text[i] - '0');
    // The limit inside the loop is one above INT32_MAX, because the sign is applied later and
    // "-2147483648" must still pass. Stopping here also keeps a long run of digits from
    // overflowing the 64-bit value. The test after the loop then turns away a positive 2147483648.
    if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return int32_t(value);
}

// A number parameter read as an unsigned conversion does ("12abc" is 12), low 32 bits;
// nothing for a text that does not begin with a number.
std::optional<uint32_t> ParseUnsignedParam(const std::string& text) {
  // stoull reports text without a leading number and a value beyond its range by throwing. Both
  // exceptions derive from std::exception, so each case ends as an empty result and the caller
  // answers with badNumber.
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used);
    return uint32_t(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<i2p::data::IdentHash> DecodeB32(const std::string& text) { return DecodeB32Param(text); }

// The text-safe form a link carries: the Base32 of the decoded hash, never the raw parameter.
std::string B32Text(const std::optional<i2p::data::IdentHash>& hash) {
  return hash ? hash->ToBase32() : std::string();
}

// The text is the English key and is translated here, so callers pass plain literals. Nothing is
// escaped, so request data must not go through this helper or through Err.
void Ok(std::ostream& s, std::string_view text) {
  s << "<b>" << TranslateText("SUCCESS") << "</b>:&nbsp;" << TranslateText(text);
}
void Err(std::ostream& s, std::string_view text) {
  s << "<b>" << TranslateText("ERROR") << "</b>:&nbsp;" << TranslateText(text);
}

// The delay of 5 seconds is written out again in ShowRedirectText. Change both together, or the
// page will announce a different wait from the one the browser keeps.
void Redirect(HTTPResponse& reply, const std::string& url) { reply.AddHeader("Refresh", "5; url=" + url, true); }

void ShowRedirectText(std::ostream& s) {
  s << "<p>" << TranslateFormat("You will be redirected in %d seconds", 5) << "</b>";
}

// The b32 argument goes unescaped into both the link and the Refresh header, so callers pass the
// result of B32Text and not the request parameter. If the hash did not decode, that result is
// empty and the link ends in "b32=".
void ReturnToDestination(std::ostream& s, HTTPResponse& reply, const ConsoleSettings& settings,
                         const std::string& b32) {
  const std::string url = settings.webroot + "?page=local_destination&b32=" + b32;
  s << "<br>\r\n<br>\r\n<a href=\"" << url << "\">" << TranslateText("Return to destination page") << "</a><br>\r\n";
  ShowRedirectText(s);
  Redirect(reply, url);
}

}  // namespace

// Creates a random token, remembers it with its time of issue and returns it for ShowCommands to
// put into its links and forms. Old tokens are removed here, as part of issuing a new one. It
// throws when no random bytes can be had, so no predictable token is handed out.
uint32_t WebConsole::IssueCommandToken() {
  uint8_t bytes[4];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for a command token");
  // The bytes are joined lowest first and the top bit is cleared, so four bytes of 0xFF give
  // 2147483647. Without the mask about half of the tokens would exceed INT32_MAX, and
  // ParseInt32Prefix would refuse them when they came back.
  const uint32_t token =
      (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24) &
      0x7FFFFFFF;
  const uint32_t now = uint32_t(m_State.NowSeconds());
  // The sum is taken in 64 bits so that it can't wrap around near the end of the 32-bit range. The
  // comparison is strict: a token whose age equals the lifetime exactly is kept. erase returns the
  // next position, which is why the iterator advances only in the other branch.
  for (auto it = m_CommandTokens.begin(); it != m_CommandTokens.end();)
    if (uint64_t(it->second) + kCommandTokenLifetime < now)
      it = m_CommandTokens.erase(it);
    else
      ++it;
  m_CommandTokens[token] = now;
  return token;
}

// Looks the number up among the remembered tokens and leaves it there, so several links of one
// page can be used in turn. A negative number becomes 2147483648 or more in the cast and can't
// match, because issued tokens stay below that.
bool WebConsole::IsValidToken(const std::string& text) const {
  if (text.empty()) return false;
  auto value = ParseInt32Prefix(text);
  return value && m_CommandTokens.count(uint32_t(*value));
}

// Writes the links and forms whose cmd values RunCommand compares against, each carrying the given
// token. A key renamed here must be renamed there too, otherwise the link leads to the unknown
// command error.
void WebConsole::ShowCommands(std::ostream& s, const ConsoleSettings& settings, const RouterSnapshot& router,
                              uint32_t token) {
  const std::string& W = settings.webroot;
  const std::string T = std::to_string(token);
  s << "<b>" << TranslateText("Router commands") << "</b><br>\r\n<br>\r\n<div class=\"commands\">\r\n";
  const bool countdown = router.gracefulSecondsLeft != 0;
  struct Link {
    const char* key;
    const char* label;
    bool shown;
    const char* end;
  };
  // The two transit entries have opposite conditions, and so do the two graceful shutdown entries,
  // so one of each pair is shown. The end text differs by row: terminate adds a blank line after
  // itself, and the last row has no line break.
  const Link links[] = {
      {"run_peer_test", "Run peer test", true, "</a><br>\r\n"},
      {"reload_tunnels_config", "Reload tunnels configuration", true, "</a><br>\r\n"},
      {"disable_transit", "Decline transit tunnels", router.acceptsTunnels, "</a><br>\r\n"},
      {"enable_transit", "Accept transit tunnels", !router.acceptsTunnels, "</a><br>\r\n"},
      {"shutdown_cancel", "Cancel graceful shutdown", countdown, "</a><br>\r\n"},
      {"shutdown_start", "Start graceful shutdown", !countdown, "</a><br>\r\n"},
      {"terminate", "Force shutdown", true, "</a><br><br>\r\n"},
      {"reload_css", "Reload external CSS styles", true, "</a>\r\n"},
  };
  for (const auto& l : links)
    if (l.shown)
      s << "  <a href=\"" << W << "?cmd=" << l.key << "&token=" << T << "\">" << TranslateText(l.label) << l.end;
  s << "</div>";
  s << "<br>\r\n<small>"
    << TranslateText("<b>Note:</b> any action done here are not persistent and not changes your config files.")
    << "</small>\r\n<br>\r\n";
  s << "<b>" << TranslateText("Logging level") << "</b><br>\r\n";
  // The position in this list is compared with the number from GetLogLevel to mark the current
  // level, so the order matters. The names must also match the list in ApplyLogLevel. The loop
  // bound 6 and the test for 5 depend on the length.
  static const char* const levels[] = {"none", "critical", "error", "warn", "info", "debug"};
  const int current = m_State.GetLogLevel();
  for (int i = 0; i < 6; i++)
    s << "  <a class=\"button" << (i == current ? " selected" : "") << "\" href=\"" << W
      << "?cmd=set_loglevel&level=" << levels[i] << "&token=" << T << "\"> " << levels[i]
      << (i == 5 ? " </a><br>\r\n<br>\r\n" : " </a> \r\n");
  // Opens a form and leaves it open; the code after each call adds the visible fields and the
  // closing tag. The command and token are hidden fields because a browser replaces the query of
  // the action address when it submits a GET form.
  auto formHead = [&](const char* cmd) {
    s << "<form method=\"get\" action=\"" << W << "\">\r\n"
      << "  <input type=\"hidden\" name=\"cmd\" value=\"" << cmd << "\">\r\n"
      << "  <input type=\"hidden\" name=\"token\" value=\"" << T << "\">\r\n";
  };
  s << "<b>" << TranslateText("Transit tunnels limit") << "</b><br>\r\n";
  formHead("limittransit");
  // The min and max attributes only guide the browser. RunCommand checks the range again, since a
  // request can be typed by hand.
  s << "  <input type=\"number\" min=\"2\" max=\"" << kMaxTransitLimit << "\" name=\"limit\" value=\""
    << m_State.GetMaxTransitTunnels() << "\">\r\n"
    << "  <button type=\"submit\">" << TranslateText("Change") << "</button>\r\n"
    << "</form>\r\n<br>\r\n";
  s << "<b>" << TranslateText("Change language") << "</b><br>\r\n";
  formHead("setlanguage");
  s << "  <select name=\"lang\" id=\"lang\">\r\n";
  const std::string language = i2p::i18n::GetCurrentLanguage();
  // The option value is the table key, which the setlanguage command compares with the current
  // language and passes to SelectLocale. The native name is only what the user sees.
  for (const auto& [key, entry] : i2p::i18n::LanguageTable)
    s << "    <option value=\"" << key << "\"" << (key == language ? " selected" : "") << ">" << entry.nativeName
      << "</option>\r\n";
  s << "  </select>\r\n"
    << "  <button type=\"submit\">" << TranslateText("Change") << "</button>\r\n"
    << "</form>\r\n<br>\r\n";
}

void WebConsole::ApplyLogLevel(const std::string& name) {
  static const char* const levels[] = {"none", "critical", "error", "warn", "info", "debug"};
  // Only an exact match with a listed name reaches the log settings. The log is reopened after the
  // level has been set, and an unknown name changes nothing but leaves an error in the log.
  for (const char* level : levels)
    if (name == level) {
      m_State.SetLogLevelByName(name);
      m_State.ReopenLog();
      return;
    }
  LogPrint(eLogError, "HTTPServer: Unknown loglevel set attempted");
}

// Checks the token first, so that no command acts without one, then selects the branch by the cmd
// parameter. Most simple actions end in accepted, which links and redirects to the commands page,
// while the destination commands lead back to the destination.
void WebConsole::RunCommand(const std::string& target, HTTPResponse& reply, std::ostream& s,
                            const ConsoleSettings& settings) {
  auto params = ParseQueryParams(target);
  if (!IsValidToken(params["token"])) {
    ShowError(s, TranslateText("Invalid token"));
    return;
  }
  const std::string& W = settings.webroot;
  const std::string& cmd = params["cmd"];
  auto accepted = [&] {
    s << "<b>" << TranslateText("SUCCESS") << "</b>:&nbsp;" << TranslateText("Command accepted") << "<br><br>\r\n"
      << "<a href=\"" << W << "?page=commands\">" << TranslateText("Back to commands list") << "</a><br>\r\n";
    ShowRedirectText(s);
    Redirect(reply, W + "?page=commands");
  };
  // Used when a numeric parameter does not begin with a number. It sets status 400 and adds no
  // redirect, unlike a number that parses but is refused, which gets an explanation and a way
  // back.
  auto badNumber = [&] {
    reply.code = 400;
    ShowError(s, TranslateText("Invalid request"));
  };
  if (cmd == "run_peer_test") {
    m_State.PeerTest();
    accepted();
  } else if (cmd == "reload_tunnels_config") {
    m_State.ReloadTunnels();
    accepted();
  } else if (cmd == "enable_transit") {
    m_State.SetAcceptsTunnels(true);
    accepted();
  } else if (cmd == "disable_transit") {
    m_State.SetAcceptsTunnels(false);
    accepted();
  } else if (cmd == "shutdown_start") {
    // New transit tunnels are declined before the countdown of ten minutes is set. The nonzero
    // countdown is also what makes ShowCommands offer the cancel link in place of the start link.
    m_State.SetAcceptsTunnels(false);
    m_State.SetGracefulSecondsLeft(600);
    accepted();
  } else if (cmd == "shutdown_cancel") {
    m_State.SetAcceptsTunnels(true);
    m_State.SetGracefulSecondsLeft(0);
    accepted();
  } else if (cmd == "terminate") {
    m_State.Terminate();
    accepted();
  } else if (cmd == "set_loglevel") {
    ApplyLogLevel(params["level"]);
    accepted();
  } else if (cmd == "closestream") {
    const auto ident = DecodeB32(params["b32"]);
    const auto streamID = ParseUnsignedParam(params["streamID"]);
    if (!streamID) return badNumber();
    // The tests run from cheap to specific: zero is refused before the destination is looked up,
    // and DeleteStream is called only for a hash that decoded and names a local destination.
    // Dereferencing ident relies on this order.
    if (*streamID == 0)
      Err(s, "StreamID can't be null");
    else if (!ident || !m_State.HasLocalDestination(*ident))
      Err(s, "Destination not found");
    else if (m_State.DeleteStream(*ident, *streamID))
      Ok(s, "Stream closed");
    else
      Err(s, "Stream not found or already was closed");
    ReturnToDestination(s, reply, settings, B32Text(ident));
  } else if (cmd == "expirelease") {
    const auto ident = DecodeB32(params["b32"]);
    const auto remote = DecodeB32(params["lease"]);
    if (!ident || !m_State.HasLocalDestination(*ident))
      Err(s, "Destination not found");
    else if (remote && m_State.ExpireRemoteLeaseSet(*ident, *remote, m_State.NowMilliseconds()))
      Ok(s, "LeaseSet expiration time updated");
    else
      Err(s, "LeaseSet is not found or already expired");
    ReturnToDestination(s, reply, settings, B32Text(ident));
  } else if (cmd == "limittransit") {
    const auto limit = ParseUnsignedParam(params["limit"]);
    if (!limit) return badNumber();
    // Both bounds are allowed values. The check works on the parsed number, so "12abc" is tested
    // as 12.
    if (*limit < kMinTransitLimit || *limit > kMaxTransitLimit) {
      s << "<b>" << TranslateText("ERROR") << "</b>:&nbsp;"
        << TranslateFormat("Transit tunnels count must be at least 2 and not exceed %d", int(kMaxTransitLimit))
        << "\r\n<br><br>\r\n"
        << "<a href=\"" << W << "?page=commands\">" << TranslateText("Back to commands list") << "</a>\r\n<br>\r\n";
      ShowRedirectText(s);
      Redirect(reply, W + "?page=commands");
    } else {
      m_State.SetMaxTransitTunnels(*limit);
      accepted();
    }
  } else if (cmd == "get_reg_string") {
    const auto ident = DecodeB32(params["b32"]);
    // The name is decoded before it is tested, so the suffix checks and the signature apply to the
    // real characters and not to their percent form.
    const std::string name = UrlDecode(params["name"], false);
    auto error = [&](std::string_view text) {
      s << "<b>" << TranslateText("ERROR") << "</b>:&nbsp;" << TranslateText(text) << "\r\n<br>\r\n<br>\r\n";
    };
    auto keys = ident ? m_State.GetLocalDestinationKeys(*ident) : std::nullopt;
    const auto suffix = name.find(".i2p");
    if (!keys)
      error("Such destination is not found");
    else if (name.size() < 4 || suffix != name.size() - 4)
      error("Domain must end with .i2p");
    else if (name.find(".b32.i2p") != std::string::npos)
      error("Domain can't end with .b32.i2p");
    else {
      std::string record = name + "=" + keys->GetPublic()->ToBase64();
      // The signature covers just "name=base64". It has to be computed before "#!sig=" is
      // appended, because a verifier must sign-check the same bytes. The buffer takes its size
      // from the key, as signature lengths differ between key types.
      std::vector<uint8_t> signature(keys->GetSignatureLen());
      keys->Sign(reinterpret_cast<const uint8_t*>(record.data()), record.size(), signature.data());
      record += "#!sig=" + i2p::data::EncodeBase64(signature.data(), signature.size());
      s << "<b>" << TranslateText("SUCCESS") << "</b>:<br>\r\n"
        << "<form action=\"http://" << kRegistrationServiceHost
        << "/add\" method=\"post\" rel=\"noreferrer\" target=\"_blank\">"
        << "\r\n<textarea readonly name=\"record\" cols=\"80\" rows=\"10\">" << HtmlEscape(record)
        << "</textarea>\r\n<br>\r\n<br>\r\n<b>" << TranslateText("Register at reg.i2p") << ":</b>\r\n<br>\r\n<b>"
        << TranslateText("Description") << ":</b>\r\n<input type=\"text\" maxlength=\"64\" name=\"desc\" placeholder=\""
        << TranslateText("A bit information about service on domain") << "\">\r\n<input type=\"submit\" value=\""
        << TranslateText("Submit") << "\">\r\n</form>\r\n<br>\r\n";
    }
    s << "<a href=\"" << W << "?page=local_destination&b32=" << B32Text(ident) << "\">"
      << TranslateText("Return to destination page") << "</a>\r\n";
  } else if (cmd == "setlanguage") {
    const std::string& lang = params["lang"];
    if (lang != i2p::i18n::GetCurrentLanguage()) i2p::i18n::SelectLocale(lang);
    accepted();
  } else if (cmd == "reload_css") {
    // The three built-in themes share the file style.css, and any other theme name is used as the
    // file name itself. The new sheet shows from the next page that ShowPageTop writes.
    const std::string& theme = settings.theme;
    LoadStyleSheet(theme == "light" || theme == "black" || theme == "white" ? "style" : theme, settings.dataDir);
    accepted();
  } else {
    reply.code = 400;
    // The command comes from the request and ShowError writes its message as it is, so it is
    // escaped here.
    ShowError(s, tr("Unknown command") + ": " + HtmlEscape(cmd));
  }
}

}  // namespace http
}  // namespace i2p

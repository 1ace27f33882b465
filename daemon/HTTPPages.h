#ifndef ZORV_HTTP_PAGES_H
#define ZORV_HTTP_PAGES_H

// The web console's page frame, its style sheets, the status page and the formatters the
// pages share. Everything here runs on the "Webconsole" thread and writes HTML with CR LF
// line ends; numbers are written independently of the C locale.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "ConsoleState.h"
#include "util/HTTP.h"

namespace i2p {
namespace http {

// HtmlEscape (util/HTTP.h) makes outside text safe on the pages.

// The console's error line: "<b>ERROR:</b>&nbsp;" and the message (already escaped).
void ShowError(std::ostream& s, std::string_view message);

// The translated format with its one "%d" replaced by the number.
std::string TranslateFormat(std::string_view format, int number);
// The translated plural form for count with its "%d" replaced by the number.
std::string TranslatePluralFormat(const std::string& singular, const std::string& plural, int count, int number);
// "%d" replaced by the decimal number in a format text.
std::string ReplaceNumber(std::string_view format, long long number);
// A number with two decimals in fixed notation, whatever the C locale.
std::string FormatFixed2(double value);

void FormatDuration(std::ostream& s, int32_t seconds);
void FormatNetworkState(std::ostream& s, int status, bool testing, int error);
void FormatByteCount(std::ostream& s, uint64_t bytes);

// The style sheet last loaded from the data directory ("webconsole/" name ".css"); empty
// when there was none. Only the "Webconsole" thread (or Start, before it) uses it.
const std::string& ExternalStyleSheet();
void LoadStyleSheet(const std::string& name, const std::string& dataDir);
// The style sheet for the theme of a request: "style" for themes that begin with white,
// black or light, else the theme's own file.
void LoadThemeStyleSheet(const std::string& theme, const std::string& dataDir);
extern const char BuiltinStyleSheet[];
extern const char ShortcutIconUri[];

void ShowPageTop(std::ostream& s, const ConsoleSettings& settings, const RouterSnapshot& router);
void ShowPageBottom(std::ostream& s);
void ShowMainPage(std::ostream& s, const ConsoleSettings& settings, const RouterSnapshot& router);

}  // namespace http
}  // namespace i2p

#endif

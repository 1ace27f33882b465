// The proxy's line logger: every line is plain text on standard error, prefixed with the
// local date and time ("2024/01/31 12:00:00 "). IP addresses in a line are replaced by
// "[scrubbed]" unless verbose logging was asked for: the addresses that pass through the
// proxy are its users'.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/Format.h"

namespace glimmet {

void LogLine(std::string_view text);

template <typename... Args>
void Logf(std::string_view fmt, const Args&... args) {
  LogLine(Sprintf(fmt, args...));
}

// Keeps IP addresses in log lines (off by default).
void SetLogVerbose(bool verbose);
bool LogVerbose();

// Replaces every IPv4 or IPv6 address (also one written with "%3A" for its colons) by
// "[scrubbed]".
std::string ScrubAddresses(std::string_view text);

// Receives every line (after scrubbing, without the time prefix) besides standard error;
// an empty sink removes it. For tests and embedding programs.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

}  // namespace glimmet

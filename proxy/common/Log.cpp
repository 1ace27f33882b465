/*
 * Writes timestamped lines to standard error and to an optional sink, replacing IP addresses
 * unless verbose logging is on. LogLine scrubs the text before it takes the mutex, then writes to
 * both outputs under it, so lines from several threads do not mix. ScrubAddresses cuts the text
 * into runs of characters that an address may contain and lets the address parser decide on each
 * run.
 */
#include "common/Log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace glimmet {

namespace {
std::atomic<bool> verboseLog{false};
// Created on first use, so logging also works from the initialisers of other static objects.
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only with LogMutex held.
LogSink& Sink() {
  static LogSink s;
  return s;
}

// Ordinary words made of hex letters, such as "add", pass this test too; they fail the address
// parser later and are copied unchanged.
bool AddressChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%'; }

// Percent-decodes "%3A"/"%3a" into ':'; any other '%' makes the run no address.
bool DecodeColons(std::string_view run, std::string& out) {
  out.clear();
  for (size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '%') {
      // So "2001%3Adb8%3A%3A1" is tested as "2001:db8::1".
      if (i + 2 < run.size() && run[i + 1] == '3' &&
          (run[i + 2] == 'A' || run[i + 2] == 'a')) {
        out += ':';
        i += 2;
        continue;
      }
      return false;
    }
    out += run[i];
  }
  return true;
}

bool IsAddress(std::string_view candidate) {
  if (candidate.size() < 2) return false;
  boost::system::error_code ec;
  std::string s(candidate);
  boost::asio::ip::make_address(s, ec);
  return !ec;
}
}  // namespace

void SetLogVerbose(bool verbose) { verboseLog = verbose; }
bool LogVerbose() { return verboseLog; }

std::string ScrubAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  std::string decoded;
  while (i < text.size()) {
    if (!AddressChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && AddressChar(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    // A run may carry a trailing full stop or colon of the sentence around it.
    size_t end = run.size();
    bool replaced = false;
    // Retries with one trailing mark less each time: "192.0.2.1." fails whole, matches without its
    // full stop and comes out as "[scrubbed].".
    while (end >= 2) {
      std::string_view cand = run.substr(0, end);
      if (DecodeColons(cand, decoded) && IsAddress(decoded)) {
        out += "[scrubbed]";
        out.append(run.substr(end));
        replaced = true;
        break;
      }
      char last = run[end - 1];
      if (last != '.' && last != ':') break;
      --end;
    }
    if (!replaced) {
      // An IPv4 address with a port ("192.0.2.1:443").
      size_t colon = run.find(':');
      std::string_view head = run.substr(0, colon);
      // Only the address is replaced and the port stays, giving "[scrubbed]:443". The dot is
      // required so that only an IPv4 form counts as the head.
      if (colon != std::string_view::npos && head.find('.') != std::string_view::npos && IsAddress(head)) {
        out += "[scrubbed]";
        out.append(run.substr(colon));
      } else {
        out.append(run);
      }
    }
    i = j;
  }
  return out;
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lk(LogMutex());
  Sink() = std::move(sink);
}

void LogLine(std::string_view text) {
  // The sink receives this same line, so it too sees full addresses only in verbose mode.
  std::string line = verboseLog ? std::string(text) : ScrubAddresses(text);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix + line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard<std::mutex> lk(LogMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  // Called with the mutex held: a sink must not call LogLine or SetLogSink, or it would deadlock.
  // It gets the line without the timestamp or an added line break.
  if (Sink()) Sink()(line);
}

}  // namespace glimmet

// Small text formatting helpers: printf-like directives where every value is written with
// its stream form, and the duration text form used in log lines and events.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"

namespace glimmet {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Duration text with unit letters: 1h0m0s, 1m30s, 5s, 1.5s, 250ms, 2µs, 7ns, 0s.
std::string FormatDuration(Duration d);

namespace detail {
inline void Put(std::ostream& os, const std::string& v) { os << v; }
inline void Put(std::ostream& os, std::string_view v) { os << v; }
inline void Put(std::ostream& os, const char* v) { os << v; }
inline void Put(std::ostream& os, const Error& v) { os << (v ? v.Text() : std::string("<nil>")); }
inline void Put(std::ostream& os, Duration v) { os << FormatDuration(v); }
inline void Put(std::ostream& os, bool v) { os << (v ? "true" : "false"); }
inline void Put(std::ostream& os, char v) { os << v; }
inline void Put(std::ostream& os, signed char v) { os << static_cast<int>(v); }
inline void Put(std::ostream& os, unsigned char v) { os << static_cast<unsigned>(v); }
template <typename T>
void Put(std::ostream& os, const T& v) {
  os << v;
}

struct Arg {
  std::string text;
  double number = 0;
  bool isNumber = false;
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (std::is_floating_point_v<T>) {
    a.number = static_cast<double>(v);
    a.isNumber = true;
  }
  std::ostringstream os;
  Put(os, v);
  a.text = os.str();
  return a;
}

std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args);
}  // namespace detail

// Replaces each of %s, %v, %d, %w (and %.Nf for floating-point values) by the next value;
// "%%" is a percent sign. Missing values show as "%!(MISSING)".
template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return detail::FormatArgs(fmt, std::vector<detail::Arg>{detail::MakeArg(args)...});
}

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return Error(Sprintf(fmt, args...));
}

}  // namespace glimmet

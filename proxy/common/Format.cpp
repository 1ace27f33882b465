/*
 * Joins errors, writes durations with unit letters and fills printf-like templates. Sprintf turns
 * every argument into text before FormatArgs sees it, so a directive mostly just marks where the
 * next argument goes. FormatDuration picks the units by magnitude and leaves the decimal digits to
 * Fraction.
 */
#include "common/Format.h"

#include <cstdio>

namespace glimmet {

Error JoinErrors(const Error& a, const Error& b) {
  // The joined error is of the generic kind, while a failure that stands alone keeps its own kind.
  if (a && b) return Error(a.Text() + "\n" + b.Text());
  if (a) return a;
  return b;
}

namespace {
// Writes v / 10^prec with the trailing zeros of its fraction removed.
std::string Fraction(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Takes digits from the lowest up and keeps them from the first nonzero one on: with prec 3,
  // 1050 gives 1.05 and 2000 gives 2.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string s = std::to_string(v);
  if (!frac.empty()) s += "." + frac;
  return s;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude of the most negative count does not fit a signed value.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    // Seconds within the minute and the nanoseconds are recombined, so the fraction lands on the
    // seconds: 90.5 s gives "30.5s" here and "1m30.5s" below.
    std::string s = Fraction(secs % 60 * 1000000000ULL + nanos, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      // Smaller units stay even when zero, so 3600 s reads "1h0m0s".
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

namespace detail {
std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign that ends the format is copied as it is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char d = fmt[i + 1];
    if (d == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Precision is exactly one digit; "%.10f" does not match and is copied as text without taking
    // an argument.
    if (d == '.' && i + 3 < fmt.size() && fmt[i + 2] >= '0' && fmt[i + 2] <= '9' && fmt[i + 3] == 'f') {
      int prec = fmt[i + 2] - '0';
      i += 3;
      if (next >= args.size()) {
        out += "%!(MISSING)";
        continue;
      }
      const Arg& a = args[next++];
      if (a.isNumber) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", prec, a.number);
        out += buf;
      } else {
        // A value that is not floating-point ignores the precision and shows its stream text.
        out += a.text;
      }
      continue;
    }
    if (d == 's' || d == 'v' || d == 'd' || d == 'w') {
      ++i;
      if (next >= args.size()) {
        out += "%!(MISSING)";
      } else {
        out += args[next++].text;
      }
      continue;
    }
    // An unknown directive keeps its percent sign, and the next round copies the letter after it.
    // Arguments left over at the end are ignored.
    out += c;
  }
  return out;
}
}  // namespace detail

}  // namespace glimmet

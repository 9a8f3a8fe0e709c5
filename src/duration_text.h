// The text of an elapsed time: "0s", "999ns", "1.5µs", "12.345678ms",
// "1.5s", "2m3.004s", "1h0m0s". Exact to the nanosecond; trailing fraction
// zeros are dropped.
#pragma once

#include <cstdint>
#include <string>

namespace kelvarin {

namespace detail {

// Prepends the prec lowest digits of v as a fraction (without trailing
// zeros, without the point when nothing is left) and returns v without them.
inline uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) out.insert(out.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

inline void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace detail

inline std::string DurationText(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool negative = nanoseconds < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string out;
  if (u < 1000000000) {
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";  // micro sign U+00B5
    } else {
      prec = 6;
      out = "ms";
    }
    u = detail::PrependFraction(out, u, prec);
    detail::PrependInt(out, u);
  } else {
    out = "s";
    u = detail::PrependFraction(out, u, 9);
    detail::PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      detail::PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        detail::PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace kelvarin

// The text of an elapsed time: "0s", "999ns", "1.5µs", "12.345678ms",
// "1.5s", "2m3.004s", "1h0m0s". Exact to the nanosecond; trailing fraction
// zeros are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvarin {

namespace detail {

// Writes backwards from the end of a buffer.
class BackWriter {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    while (n > 0) Put(s[--n]);
  }
  // The prec lowest digits of v as a fraction, without trailing zeros and
  // without the point when nothing is left; returns v without them.
  uint64_t Fraction(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) Put(digit);
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Int(uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string str() const { return std::string(buf_ + pos_, sizeof(buf_) - pos_); }

 private:
  char buf_[40];
  size_t pos_ = sizeof(buf_);
};

}  // namespace detail

inline std::string DurationText(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool negative = nanoseconds < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  detail::BackWriter out;
  if (u < 1000000000) {
    int prec;
    if (u < 1000) {
      prec = 0;
      out.Put("ns");
    } else if (u < 1000000) {
      prec = 3;
      out.Put("\xC2\xB5s");  // micro sign U+00B5
    } else {
      prec = 6;
      out.Put("ms");
    }
    out.Int(out.Fraction(u, prec));
  } else {
    out.Put('s');
    u = out.Fraction(u, 9);
    out.Int(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.Int(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put('h');
        out.Int(u);
      }
    }
  }
  if (negative) out.Put('-');
  return out.str();
}

}  // namespace kelvarin

/*
 * Tells valid UTF-8 from stray bytes and writes names in shell quoting. A name is walked one
 * character at a time by the length check, whose 0 marks a byte that starts no valid character.
 * That result and a test for control characters decide whether a pair of quotes is enough or the
 * name must be split into quoted and escaped runs.
 */
#include "src/cli/quote.h"

#include <cstdint>

namespace treecopy_cli {

// text must not be empty: the first byte is read without a check.
size_t Utf8CharLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length: C0 AF gives 0x2F, below the 0x80 that two bytes must reach,
  // and is refused.
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

namespace {

bool IsControl(uint8_t c) { return c < 0x20 || c == 0x7F; }

// Whether every character is printable UTF-8.
bool Printable(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8CharLength(name.substr(i));
    if (n == 0 || (n == 1 && IsControl(static_cast<uint8_t>(name[i])))) return false;
    i += n;
  }
  return true;
}

std::string Escaped(uint8_t c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default: {
      // Three digits in every case, so that a digit after the byte is not read as part of the
      // escape: byte 1 before a "2" gives \0012.
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7)), '\0'};
      return octal;
    }
  }
}

// Single quotes around printable runs, $'...' around the rest.
std::string QuoteWithEscapes(std::string_view name) {
  // The runs touch, so a shell joins them into one word: a, newline, b becomes 'a'$'\n''b'. A
  // backslash counts as plain, since single quotes keep it as it is.
  std::string out;
  bool in_plain = false, in_escapes = false;
  auto close = [&] {
    if (in_plain || in_escapes) out += '\'';
    in_plain = in_escapes = false;
  };
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8CharLength(name.substr(i));
    const bool plain = n > 1 || (n == 1 && !IsControl(static_cast<uint8_t>(name[i])) && name[i] != '\'');
    if (plain) {
      if (!in_plain) {
        close();
        out += '\'';
        in_plain = true;
      }
      out.append(name.substr(i, n));
      i += n;
      continue;
    }
    if (!in_escapes) {
      close();
      out += "$'";
      in_escapes = true;
    }
    // \' works only inside $'...', which is why a single quote never goes into a plain run.
    out += name[i] == '\'' ? "\\'" : Escaped(static_cast<uint8_t>(name[i]));
    ++i;
  }
  close();
  return out.empty() ? "''" : out;
}

std::string Wrapped(char quote, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += quote;
  out.append(name);
  out += quote;
  return out;
}

}  // namespace

std::string Quote(std::string_view name) {
  if (!Printable(name)) return QuoteWithEscapes(name);
  if (name.find('\'') == std::string_view::npos) return Wrapped('\'', name);
  // These four keep a meaning inside double quotes, so a name holding one of them and a single
  // quote needs the split form.
  if (name.find_first_of("\"$`\\") == std::string_view::npos) return Wrapped('"', name);
  return QuoteWithEscapes(name);
}

std::string QuoteIfNeeded(std::string_view name) {
  // Left bare, an empty name would vanish from a command line; Quote gives ''.
  if (name.empty()) return Quote(name);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // At the start of a word # begins a comment and ~ may expand to a home directory; further in
    // they are plain.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("%+,-./@_").find(c) != std::string_view::npos ||
                       (i > 0 && (c == '#' || c == '~'));
    if (!plain) return Quote(name);
  }
  return std::string(name);
}

}  // namespace treecopy_cli

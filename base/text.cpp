/*
 * Builds and takes apart text byte by byte: durations and quoting in Go's form, UTF-8 checks, and
 * splitting, joining and trimming. The functions keep no state between calls. decodeUtf8() alone
 * decides what valid UTF-8 is; goQuote(), replaceInvalidUtf8() and validUtf8() step through text
 * by the size it returns and take size 0 as a bad byte. goDuration() works from right to left,
 * starting with the unit and inserting each larger part in front.
 */
#include "base/text.hpp"

#include <cstdint>

namespace cv {
namespace {

// Writes the fraction v / 10^prec without trailing zeros; returns v / 10^prec.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  // With v = 1500 and prec = 3 the digits come off as 0, 0, 5. The zeros are skipped because
  // nothing has been kept yet, ".5" goes in front of the unit, and 1 is returned.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Once one digit is kept, so are the zeros to its left: this is how 1.001 keeps its inner
    // zeros.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string goDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 would overflow. Adding 1 first keeps it in range, and the 1 is
  // given back after the cast: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, and prec is the number of decimal places between it
  // and a nanosecond: 1500 ns is "1.5" of a unit with prec 3.
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // For 9005 seconds, 5 gives "5s" and 150 minutes remain; 150 % 60 gives "30m" and 2 hours
    // remain, so the text is "2h30m5s". Minutes and hours appear only when the rest above them is
    // not zero, and hours are not split into days.
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// The runes Go's %q escapes beyond ASCII: C1 controls, the soft hyphen, spaces other than
// U+0020, format characters and the line and paragraph separators (the ranges that matter
// in practice; not Go's whole table).
namespace {
bool isUnprintableRune(uint32_t r) {
  return (r >= 0x80 && r < 0xA1) || r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
         r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}
}  // namespace

std::string goQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, because a plain char may be signed: bytes from 0x80 up would then pass the test
    // below as negative numbers.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Decode one UTF-8 sequence; an invalid byte is written as \xNN.
    Utf8Rune decoded = decodeUtf8(s.substr(i));
    // Just the one byte is escaped and skipped, so a valid character right after it is still
    // decoded.
    if (decoded.size == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
      continue;
    }
    uint32_t rune = decoded.rune;
    size_t len = decoded.size;
    bool printable = !isUnprintableRune(rune);
    if (printable) {
      out.append(s.substr(i, len));
    } else {
      // The longest form is \U with eight digits and the terminating zero, 11 bytes in all.
      char buf[12];
      std::snprintf(buf, sizeof buf, rune < 0x10000 ? "\\u%04x" : "\\U%08x", rune);
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

Utf8Rune decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  // Bytes 80 to BF only continue a sequence, and C0 and C1 could only begin overlong forms, so
  // they all get length 0. F5 to F7 pass here and are refused by the range check at the end.
  size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || len > s.size()) return {};
  // The mask removes the length bits of the first byte, and each further byte adds six bits. E2 80
  // 94 gives 0x2, then 0x80, then 0x2014.
  uint32_t rune = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < len; k++) {
    auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return {};
    rune = (rune << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && rune < 0x800) || (len == 4 && (rune < 0x10000 || rune > 0x10FFFF)) ||
      (rune >= 0xD800 && rune <= 0xDFFF))
    return {};
  return {rune, len};
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = decodeUtf8(s.substr(i)).size;
    if (len == 0) {
      out += kReplacementChar;
      // Moves on by one byte, whatever length the first byte announced: the cut sequence E2 82
      // gives two replacement characters.
      i++;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  // Empty text never enters the loop and counts as valid.
  for (size_t i = 0; i < s.size();) {
    size_t len = decodeUtf8(s.substr(i)).size;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Items are not quoted, so {"a", "b c"} reads the same as three single letters: "[a b c]".
std::string goList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

// The width is counted in bytes, so a character that takes two bytes in UTF-8 uses up two places.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The result is a view into the caller's text and must not outlive it. Text made up of white space
// alone gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only A to Z, so the bytes of multi-byte characters stay intact and the length is kept.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters does not change the length, so texts of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Gives one part more than there are separators and keeps empty ones: "a,,b" has three parts, and
// empty text has one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Unlike split(), a run of separators counts as one and no empty part is returned. The parts are
// views into `s`, which has to outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !space(s[i])) i++;
    // White space at the end leaves i equal to start, with no field to add.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool hasControlChars(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// The null test has to come first: building a string from a null pointer is undefined.
std::string cText(const char* text, std::string_view fallback) { return std::string(text ? text : fallback); }

}  // namespace cv

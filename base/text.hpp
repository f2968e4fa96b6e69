#pragma once
// Text helpers for the log and error formats: Go-style durations ("5m0s"), %q quoting,
// bracketed lists, padding, and the small string operations everything needs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace cv {

// "0s", "1.5s", "100ms", "5m0s", "1h0m0s", "-2s": the text of Go's Duration.String.
std::string goDuration(Duration d);
// Double-quoted with Go's escapes (%q).
std::string goQuote(std::string_view s);
// "[a b c]" (%v of a list).
std::string goList(const std::vector<std::string>& items);
// Left-aligned in `width` characters (%-20s); longer text is kept whole.
std::string padRight(std::string_view s, size_t width);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// The runs of text between white space (spaces, tabs, line ends), as Go's strings.Fields.
std::vector<std::string_view> splitFields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// True when the text holds a byte that may change the meaning of a command or
// configuration line: control characters (line ends included).
bool hasControlChars(std::string_view s);
// One UTF-8 sequence at the start of `s`: its code point and length, or size 0 when the
// first byte does not begin a valid sequence (overlong forms and surrogates included).
struct Utf8Rune {
  uint32_t rune = 0;
  size_t size = 0;
};
Utf8Rune decodeUtf8(std::string_view s);
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
// Each byte that does not begin a valid sequence becomes U+FFFD, as Go's decoders read it.
std::string replaceInvalidUtf8(std::string_view s);
bool validUtf8(std::string_view s);
// A C library's message, which may be null (libarchive reports some errors without one).
std::string cText(const char* text, std::string_view fallback);

}  // namespace cv

/*
 * Converts bytes to Base64 and hexadecimal text and back. Decoding checks the length first, then
 * each character as it goes, and returns an error instead of partial output. The Base64 decoder
 * uses a table built at compile time from the encoder's own alphabet, so the two cannot disagree.
 */
#include "base/encoding.hpp"

#include <array>

namespace cv {
namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1. That includes '=', so padding has to be recognised before
// the lookup.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = i;
  return t;
}
constexpr auto kB64Decode = decodeTable();

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // "foo" becomes 0x666F6F, whose 6-bit parts 25, 38, 61 and 47 give "Zm9v".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left and the missing bits count as zero: "f" gives "Zg==", "fo" gives
  // "Zm8=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return fail("illegal base64 data: length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      // Padding is accepted only in the last two places of the last group; any other '=' is
      // refused further down.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return fail("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = kB64Decode[static_cast<unsigned char>(c)];
      if (v[k] < 0) return fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // Each '=' takes away one byte of three: "Zm8=" has one, so two bytes come out.
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

std::string hexEncode(std::string_view in) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  // Unsigned, because a negative char would give a negative index into digits.
  for (unsigned char c : in) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view in) {
  if (in.size() % 2 != 0) return fail("invalid hex: odd length");
  std::string out;
  out.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = hexDigitValue(in[i]), lo = hexDigitValue(in[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex byte at " + std::to_string(i));
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace cv

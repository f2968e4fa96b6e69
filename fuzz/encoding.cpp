// Base64 and hex text from outside, and the round trip of any bytes.
#include "base/encoding.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  std::string_view bytes = fuzz::asText(data, size);
  // Compares decoded bytes, not text, so input spelled differently from the encoder's own output
  // still passes.
  if (auto decoded = base64Decode(bytes))
    fuzz::require(base64Decode(base64Encode(*decoded)) == *decoded, "decoded Base64 encodes back");
  if (auto decoded = hexDecode(bytes)) fuzz::require(hexDecode(hexEncode(*decoded)) == *decoded, "decoded hex encodes back");
  // These two run on every input, empty or binary, because encoding has to accept any bytes.
  fuzz::require(base64Decode(base64Encode(bytes)) == std::string(bytes), "Base64 round trip");
  fuzz::require(hexDecode(hexEncode(bytes)) == std::string(bytes), "hex round trip");
  return 0;
}

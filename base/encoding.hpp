#pragma once
// Standard Base64 (with padding) and lower-case hexadecimal.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv {

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view text);  // either letter case
// The value of one hex digit in either letter case, or -1.
int hexDigitValue(char c);

}  // namespace cv

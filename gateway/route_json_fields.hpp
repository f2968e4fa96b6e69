#pragma once
// Typed members of the routing JSON, read the way a strict decoder reads a record: a key
// that is absent or null keeps the field's zero value, a value of another type is an error
// naming the key. Keys match exactly first, then in any letter case.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace cv::gateway {

// The member, or nullptr when it is absent or null.
const Json* member(const Json& object, std::string_view key);

Status readString(const Json& object, std::string_view key, std::string& out);
Status readInt(const Json& object, std::string_view key, int64_t& out);
Status readBool(const Json& object, std::string_view key, bool& out);

// The whole text parsed as one JSON object, refused past `limit` bytes.
Result<Json> parseObject(std::string_view text, size_t limit);

}  // namespace cv::gateway

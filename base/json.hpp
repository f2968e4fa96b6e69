#pragma once
// JSON at the edges: parsing that never throws, and output in the form Go's encoder gives
// (`<`, `>`, `&`, U+2028, U+2029 escaped; invalid UTF-8 replaced, never an exception).
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted from outside. Dumping, comparing and
// copying a value recurse once per level, so a deeper text is refused while parsing.
inline constexpr int kMaxJsonDepth = 512;

// Both fail with "invalid JSON: nested deeper than 512 levels" past kMaxJsonDepth.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);
// Whether arrays and objects in `text` nest deeper than `limit` (a scan of the bytes, no
// parse): what makes the readers above refuse a text that is otherwise valid.
bool jsonNestsDeeperThan(std::string_view text, int limit);

// Compact text, no line end.
std::string jsonCompact(const Json& value);
std::string jsonCompact(const OrderedJson& value);
// Two-space indented text, no line end.
std::string jsonIndent(const Json& value);
std::string jsonIndent(const OrderedJson& value);

// Object member by name: the exact name first, then any other letter case (request
// bodies are matched case-insensitively). nullptr when absent or not an object.
const Json* findKey(const Json& object, std::string_view key);

// Typed reads that tolerate absence and wrong types (they give the fallback).
std::string jsonString(const Json& object, std::string_view key, std::string fallback = {});
int64_t jsonInt(const Json& object, std::string_view key, int64_t fallback = 0);
bool jsonBool(const Json& object, std::string_view key, bool fallback = false);

}  // namespace cv

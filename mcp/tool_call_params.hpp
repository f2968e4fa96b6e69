#pragma once
// The params of tools/call, read from and written back to JSON.
#include <optional>
#include <string>

namespace cv::mcp {

struct ToolCallParams {
  std::string name;
  std::string arguments;  // compact JSON; empty: none
};

// None when the params are not an object with a string "name".
std::optional<ToolCallParams> parseToolCallParams(const std::string& params);
// {"name": ..., "arguments": ...} (arguments left out when empty).
std::string encodeToolCallParams(const ToolCallParams& p);

}  // namespace cv::mcp

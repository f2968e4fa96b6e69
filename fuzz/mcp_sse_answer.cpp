// An MCP server's event-stream answer, read in pieces whose sizes the first byte picks,
// with a small line limit so that the limit is met often.
#include "fuzz/fuzz_check.hpp"
#include "mcp/sse_answer.hpp"
#include "testing/piece_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  cv::testing::PieceReader source(std::string(cv::fuzz::asText(data + 1, size - 1)), size_t(data[0] % 64) + 1);
  auto answer = cv::mcp::readSseAnswer(source, "1", 1024);
  if (answer) cv::fuzz::require(!answer->id.empty(), "an answer has an id");
  return 0;
}

// STUN binding replies: the first 12 bytes after the header are taken as the transaction
// id the reply must carry, so matching replies reach the attribute walk.
#include "fuzz/fuzz_check.hpp"
#include "nat/stun_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = cv::fuzz::asText(data, size);
  cv::nat::StunTransactionId id{};
  for (size_t i = 0; i < id.size() && 8 + i < size; i++) id[i] = data[8 + i];
  auto got = cv::nat::parseStunBindingResponse(bytes, id);
  if (got) cv::fuzz::require(got->find(':') != std::string::npos, "a mapped address has a port");
  return 0;
}

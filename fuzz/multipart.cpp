// multipart/form-data bodies: the first line is the Content-Type, the rest the body, read
// part by part in pieces of changing size.
#include "fuzz/fuzz_check.hpp"
#include "storage/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  std::string_view input = fuzz::asText(data, size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto boundary = storage::multipartBoundary(input.substr(0, nl));
  if (!boundary) return 0;
  net::StringReader body{std::string(input.substr(nl + 1))};
  storage::MultipartReader form(body, *boundary);
  char buf[64];
  size_t piece = 1;
  for (;;) {
    auto part = form.nextPart();
    if (!part || !*part) return 0;
    for (;;) {
      auto n = form.read(buf, piece);
      if (!n || *n == 0) break;
      fuzz::require(*n <= piece, "a read stays within its buffer");
      piece = piece % sizeof buf + 1;
    }
  }
}

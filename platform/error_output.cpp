/*
 * Takes error output in chunks of any size and either cuts it into lines for the sink or keeps the
 * newest bytes. Call finish after the last add, or a line still in progress is delivered in two
 * pieces.
 */
#include "platform/error_output.hpp"

#include <algorithm>
#include <vector>

namespace cv::platform {

void ErrorOutput::add(std::string_view bytes) {
  if (!options_.errorLines) {
    addToTail(bytes);
    return;
  }
  // With a limit of 0, take would stay 0 and the loop would never get past an ordinary byte.
  const size_t limit = std::max<size_t>(options_.errorLineLimit, 1);
  // Lines are handed over outside the lock: the sink may log, and logging may be slow.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
      size_t end = bytes.find('\n');
      // The subtraction cannot wrap, since partial_ is emptied on reaching the limit. With limit
      // 4, "abcdef\n" yields "abcd" and "ef".
      size_t take = std::min(end == std::string_view::npos ? bytes.size() : end, limit - partial_.size());
      partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      bool ended = !bytes.empty() && bytes.front() == '\n';
      if (ended) bytes.remove_prefix(1);
      if (ended || partial_.size() >= limit) {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        lines.push_back(std::move(partial_));
        partial_.clear();
      }
    }
  }
  for (const auto& line : lines) options_.errorLines(line);
}

void ErrorOutput::finish() {
  std::string last;
  {
    std::lock_guard lock(mu_);
    last.swap(partial_);
  }
  if (options_.errorLines && !last.empty()) options_.errorLines(last);
}

void ErrorOutput::addToTail(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const size_t cap = options_.errorTailBytes;
  if (bytes.size() >= cap) {
    tail_.assign(bytes.substr(bytes.size() - cap));
    return;
  }
  tail_.append(bytes);
  // With a cap of 5, "abcd" followed by "ef" leaves "bcdef".
  if (tail_.size() > cap) tail_.erase(0, tail_.size() - cap);
}

std::string ErrorOutput::tail() const {
  std::lock_guard lock(mu_);
  return tail_;
}

}  // namespace cv::platform

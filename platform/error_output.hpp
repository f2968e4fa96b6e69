#pragma once
// What a piped program writes to standard error: split into lines for a sink, or kept as a
// bounded tail. Holds at most one partial line (errorLineLimit) or the tail, whatever the
// program writes.
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace cv::platform {

class ErrorOutput {
 public:
  explicit ErrorOutput(PipeOptions options) : options_(std::move(options)) {}
  void add(std::string_view bytes);
  // The program's standard error has ended: a last unterminated line goes to the sink.
  void finish();
  std::string tail() const;

 private:
  void addToTail(std::string_view bytes);

  PipeOptions options_;
  mutable std::mutex mu_;  // guards partial_ and tail_
  std::string partial_;    // a line not yet ended (sink mode)
  std::string tail_;       // the last errorTailBytes (tail mode)
};

}  // namespace cv::platform

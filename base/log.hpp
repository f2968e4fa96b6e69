#pragma once
// The process logger: whole lines from any thread, to standard error or a file.
// Service lines: "2006/01/02 15:04:05 file.cpp:12: message"; tray lines add microseconds.
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::log {

enum class Style { Service, Tray };

void setStyle(Style style);
// Log lines go to this file from now on (appended); nullptr returns to standard error.
void setFile(std::FILE* file);
// Whole lines (with their line end) go to `writer` in place of the file or standard error;
// empty to remove. The writer must not log.
void setWriter(std::function<void(std::string_view line)> writer);

// Every line, as written, also goes to `sink` (tests read what was logged); empty to remove.
void setSink(std::function<void(std::string_view line)> sink);

void write(std::source_location where, std::string_view message);
// The line as it would be written, without the line end.
std::string formatLine(std::source_location where, std::string_view message);

}  // namespace cv::log

template <>
struct fmt::formatter<cv::Error> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const cv::Error& e, format_context& ctx) const {
    return std::copy(e.message().begin(), e.message().end(), ctx.out());
  }
};

#define CV_LOG(...) ::cv::log::write(std::source_location::current(), ::fmt::format(__VA_ARGS__))

/*
 * Writes log lines for the whole process through one shared, locked state. write() renders the
 * time, source position and message into a line, hands it to the sink, then adds the line end and
 * sends it to the writer if one is set, or else to the file or standard error. The setters take
 * the same lock, so a change falls between two lines.
 */
#include "base/log.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace cv::log {
namespace {

struct Logger {
  std::mutex mu;  // guards the whole logger: style, file, sink and each line's write
  Style style = Style::Service;
  std::FILE* file = nullptr;
  std::function<void(std::string_view)> sink;
  std::function<void(std::string_view)> writer;
};

// Built on first use, which C++ makes thread-safe, so code that logs during static initialisation
// finds it ready.
Logger& logger() {
  static Logger l;
  return l;
}

// Cuts at either kind of slash: "src/base/log.cpp" gives "log.cpp", and a path without one is
// returned whole.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string render(Style style, std::source_location where, std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line(stamp, n);
  // Padded with zeros to six digits, so 42 microseconds reads ".000042" and not ".42".
  if (style == Style::Tray) line += fmt::format(".{:06d}", static_cast<long>(tv.tv_usec));
  line += fmt::format(" {}:{}: ", baseName(where.file_name()), where.line());
  line += message;
  return line;
}

}  // namespace

void setStyle(Style style) {
  std::lock_guard lock(logger().mu);
  logger().style = style;
}

void setFile(std::FILE* file) {
  std::lock_guard lock(logger().mu);
  logger().file = file;
}

void setWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(logger().mu);
  logger().writer = std::move(writer);
}

void setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logger().mu);
  logger().sink = std::move(sink);
}

std::string formatLine(std::source_location where, std::string_view message) {
  Style style;
  {
    // Held only to copy the style; rendering needs nothing else from the logger.
    std::lock_guard lock(logger().mu);
    style = logger().style;
  }
  return render(style, where, message);
}

void write(std::source_location where, std::string_view message) {
  auto& l = logger();
  // Held while the sink and the writer run. The mutex is not recursive, so neither of them may log
  // or call a setter.
  std::lock_guard lock(l.mu);
  std::string line = render(l.style, where, message);
  if (l.sink) l.sink(line);
  line += '\n';
  if (l.writer) {
    l.writer(line);
    return;
  }
  std::FILE* out = l.file ? l.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace cv::log

/*
 * Turns an exception from the body into a log line and a false result; a type outside
 * std::exception has no text to log.
 */
#include "base/guarded_call.hpp"

#include <exception>

#include "base/log.hpp"

namespace cv {

bool runGuarded(std::string_view tag, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    CV_LOG("[{}] ended by an exception: {}", tag, e.what());
  } catch (...) {
    CV_LOG("[{}] ended by an exception of unknown type", tag);
  }
  return false;
}

}  // namespace cv

/*
 * Turns what came of a program run into a Status and an argument list into one line of text; each
 * sentinel error is built once, on first use.
 */
#include "platform/process.hpp"

#include <csignal>
#include <cstring>

namespace cv::platform {

const Error& errStartFailed() {
  static const Error e = Error::sentinel("program could not be started");
  return e;
}

const Error& errInputClosed() {
  static const Error e = Error::sentinel("program input closed");
  return e;
}

Status ProcessResult::status() const {
  // The signal goes first: such a result holds exitCode -1 and would otherwise read "exit status
  // -1".
  if (signal != 0) {
    // Go's texts for the common signals; others by number.
    if (signal == SIGKILL) return fail("signal: killed");
    if (signal == SIGTERM) return fail("signal: terminated");
    if (signal == SIGINT) return fail("signal: interrupt");
    return fail("signal: " + std::to_string(signal));
  }
  if (exitCode != 0) return fail("exit status " + std::to_string(exitCode));
  return ok();
}

std::string describeArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    // An empty argument is quoted too, as '', or it would vanish from the line.
    bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      // A quote closes, escapes and reopens: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace cv::platform

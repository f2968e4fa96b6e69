#pragma once
// Bounded checks on the processes a test started: gone, zombies, pid files.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/integer_text.hpp"

namespace cv::platform::child_watch {

// The state letter of /proc/<pid>/stat ("Z" for a zombie) and the parent pid; {0, 0} when gone.
inline std::pair<char, pid_t> procState(const std::string& pid) {
  auto stat = readFile("/proc/" + pid + "/stat");
  if (!stat) return {0, 0};
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return {0, 0};
  std::string rest = stat->substr(close + 4);  // after ") S "
  auto parent = parseInt64(rest.substr(0, rest.find(' ')));
  return {(*stat)[close + 2], static_cast<pid_t>(parent.value_or(0))};
}

// Polls (bounded) until `pid` has ended (a zombie has).
inline bool waitGone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (procState(std::to_string(pid)).first == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Children of this process that ended and were never collected.
inline int zombieChildren() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto [state, parent] = procState(name);
    if (state == 'Z' && parent == ::getpid()) zombies++;
  }
  ::closedir(proc);
  return zombies;
}

// Polls (bounded) until no child of this process is a zombie; the count left.
inline int waitNoZombies() {
  int left = zombieChildren();
  for (int i = 0; i < 500 && left != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = zombieChildren();
  }
  return left;
}

inline pid_t readPid(const std::string& file) {
  for (int i = 0; i < 500; i++) {
    if (auto s = readFile(file); s && !s->empty() && s->back() == '\n') {
      auto n = parseInt64(s->substr(0, s->size() - 1));
      return n ? static_cast<pid_t>(*n) : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace cv::platform::child_watch

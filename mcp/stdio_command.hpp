#pragma once
// Finding the program of a stdio server: the service's own search path first, then the
// folders where tools such as node and npx usually live, since a service's PATH is short.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::mcp {

// How this platform writes search paths.
struct SearchPathRules {
  char listSeparator = ':';
  char folderSeparator = '/';
  // Folders searched after the service's own PATH, in this order.
  std::vector<std::string> fixedFolders = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin",
                                           "/usr/local/sbin", "/opt/local/bin", "/snap/bin"};
};

struct SearchEnvironment {
  std::string path;                 // the service's PATH
  std::optional<std::string> home;  // the user's home folder, when known
  SearchPathRules rules;
};

// The service's PATH entries, the fixed folders, home/.local/bin and home/bin, and the
// bin folder of the newest (by name) node under home/.nvm/versions/node; each folder once,
// where it first appears.
std::vector<std::string> augmentedSearchPath(const SearchEnvironment& env);
std::string joinSearchPath(const std::vector<std::string>& folders, const SearchPathRules& rules);

// The program to run for `command`: as written when it names a folder; else the first
// executable file of that name on the service's PATH, then on the augmented path. Fails
// with "stdio server has no command" or "command %q not found — install it or set an
// absolute path (searched: <augmented path>)".
Result<std::string> resolveCommand(const std::string& command, const SearchEnvironment& env);

}  // namespace cv::mcp

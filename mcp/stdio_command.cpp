/*
 * Turns a command name into the path of an executable file by trying folders in order, and builds
 * the longer search path that the search falls back on. resolveCommand() looks through the PATH
 * entries first and builds the augmented list only when they have no match; that list also appears
 * in the error. Nothing is cached, so a search sees the file system as it is at that moment.
 */
#include "mcp/stdio_command.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "platform/file_system.hpp"

namespace cv::mcp {
namespace {

std::string inFolder(const std::string& folder, const std::string& name, const SearchPathRules& rules) {
  if (!folder.empty() && folder.back() == rules.folderSeparator) return folder + name;
  return folder + rules.folderSeparator + name;
}

bool isFolder(const std::string& path) { return platform::listFolder(path).has_value(); }

bool isRunnableFile(const std::string& path) {
  return platform::regularFileSize(path).has_value() && platform::isExecutable(path);
}

std::optional<std::string> newestNodeBin(const std::string& home, const SearchPathRules& rules) {
  std::string versions = inFolder(inFolder(inFolder(home, ".nvm", rules), "versions", rules), "node", rules);
  auto names = platform::listFolder(versions);
  if (!names) return std::nullopt;
  // Names are compared as text and tried from the last: with v18.2.0 and v20.1.0 the second is
  // taken. Entries that cannot be listed as folders are passed over.
  std::sort(names->begin(), names->end());
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    std::string dir = inFolder(versions, *it, rules);
    if (isFolder(dir)) return inFolder(dir, "bin", rules);
  }
  return std::nullopt;
}

std::optional<std::string> findIn(const std::vector<std::string>& folders, const std::string& command,
                                  const SearchPathRules& rules) {
  for (const auto& folder : folders) {
    std::string candidate = inFolder(folder, command, rules);
    if (isRunnableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> pathEntries(const SearchEnvironment& env) {
  std::vector<std::string> out;
  // An empty entry, as in "/usr/bin::/bin", is dropped; inFolder() would turn it into the root
  // folder.
  for (auto& entry : split(env.path, env.rules.listSeparator))
    if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

}  // namespace

std::vector<std::string> augmentedSearchPath(const SearchEnvironment& env) {
  std::vector<std::string> folders = pathEntries(env);
  folders.insert(folders.end(), env.rules.fixedFolders.begin(), env.rules.fixedFolders.end());
  if (env.home) {
    folders.push_back(inFolder(inFolder(*env.home, ".local", env.rules), "bin", env.rules));
    folders.push_back(inFolder(*env.home, "bin", env.rules));
    if (auto node = newestNodeBin(*env.home, env.rules)) folders.push_back(*node);
  }
  // Duplicates go by exact text, and the first place counts. For PATH "/snap/bin:/bin" and no
  // home, the default rules give /snap/bin, /bin, /opt/homebrew/bin, /usr/local/bin, /usr/bin,
  // /usr/local/sbin, /opt/local/bin.
  std::vector<std::string> unique;
  for (auto& f : folders)
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
  return unique;
}

std::string joinSearchPath(const std::vector<std::string>& folders, const SearchPathRules& rules) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += rules.listSeparator;
    out += f;
  }
  return out;
}

Result<std::string> resolveCommand(const std::string& command, const SearchEnvironment& env) {
  if (command.empty()) return fail("stdio server has no command");
  // A command with a separator, relative or absolute, is returned without a check that the file
  // exists.
  if (command.find(env.rules.folderSeparator) != std::string::npos) return command;
  if (auto hit = findIn(pathEntries(env), command, env.rules)) return *hit;
  auto augmented = augmentedSearchPath(env);
  if (auto hit = findIn(augmented, command, env.rules)) return *hit;
  return fail("command " + goQuote(command) + " not found — install it or set an absolute path (searched: " +
              joinSearchPath(augmented, env.rules) + ")");
}

}  // namespace cv::mcp

#pragma once
// The folders the programs keep their files in, named as on Windows. Each comes from its
// environment variable when set (tests point them at temporary folders), else from the
// platform's default.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace cv::platform {

class Paths {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
  using ExecutableLookup = std::function<Result<std::string>()>;

  Paths(EnvLookup env, ExecutableLookup executable);
  // The process environment and the running executable.
  static Paths system();
  // A fixed environment; `executable` empty means "not known".
  static Paths fromMap(std::map<std::string, std::string> env, std::string executable = {});

  // A variable's value; none when unset or empty.
  std::optional<std::string> env(const std::string& name) const;

  std::string programData() const;   // ProgramData, else /var/lib
  std::string localAppData() const;  // LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share
  std::string appData() const;       // APPDATA, else XDG_CONFIG_HOME, else ~/.config
  std::string tempDir() const;       // TMPDIR, else /tmp
  // The user's home folder: HOME, else the account's entry; none when neither is known.
  std::optional<std::string> homeDir() const;
  Result<std::string> executable() const;
  // Where the service keeps its files: "Corvane" under programData().
  std::string serviceDataDir() const;

 private:
  std::string home() const;
  EnvLookup env_;
  ExecutableLookup executable_;
};

// The folder part of a path ("/a/b" for "/a/b/c"); "." when there is none.
std::string dirName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace cv::platform

/*
 * Works out the user's and the service's folders from environment variables, with Linux defaults
 * behind them. Lookups go through two stored functions, so system() uses the live process and
 * fromMap() a fixed set. The folder methods read variables through env(), which treats an empty
 * one as unset: an empty TMPDIR gives /tmp.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.hpp"
#include "platform/paths.hpp"

namespace cv::platform {
namespace {

Result<std::string> procSelfExe() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long path without saying so and adds no terminator; a completely full buffer
  // may hold a cut path, so 4095 bytes is the longest accepted.
  if (static_cast<size_t>(n) == buf.size()) return fail("readlink /proc/self/exe: path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

// XDG variables count only when they hold an absolute path.
std::optional<std::string> absolute(std::optional<std::string> v) {
  if (v && !v->empty() && (*v)[0] == '/') return v;
  return std::nullopt;
}

}  // namespace

Paths::Paths(EnvLookup env, ExecutableLookup executable)
    : env_(std::move(env)), executable_(std::move(executable)) {}

Paths Paths::system() {
  return Paths(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      procSelfExe);
}

// A map without HOME does not make homeDir() empty: it still asks the password database for the
// real user.
Paths Paths::fromMap(std::map<std::string, std::string> env, std::string executable) {
  return Paths(
      [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [exe = std::move(executable)]() -> Result<std::string> {
        if (exe.empty()) return fail("executable path unknown");
        return exe;
      });
}

std::optional<std::string> Paths::env(const std::string& name) const {
  auto v = env_(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> Paths::homeDir() const {
  if (auto h = env("HOME")) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call returns 0 with found null when the user has no entry. pw_dir points into buf, so it
  // is copied into the result.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string Paths::home() const { return homeDir().value_or("/"); }

std::string Paths::programData() const { return env("ProgramData").value_or("/var/lib"); }

std::string Paths::localAppData() const {
  if (auto v = env("LOCALAPPDATA")) return *v;
  // A relative XDG_DATA_HOME such as "data" is passed over; with HOME=/home/u the result is then
  // /home/u/.local/share. LOCALAPPDATA is taken as it stands.
  if (auto v = absolute(env("XDG_DATA_HOME"))) return *v;
  return joinPath(home(), ".local/share");
}

std::string Paths::appData() const {
  if (auto v = env("APPDATA")) return *v;
  if (auto v = absolute(env("XDG_CONFIG_HOME"))) return *v;
  return joinPath(home(), ".config");
}

std::string Paths::tempDir() const { return env("TMPDIR").value_or("/tmp"); }

Result<std::string> Paths::executable() const { return executable_(); }

std::string Paths::serviceDataDir() const { return joinPath(programData(), "Corvane"); }

}  // namespace cv::platform

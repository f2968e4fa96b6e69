/*
 * Builds the folder and file names the AI node uses from environment variables with fixed
 * fallbacks, and creates nothing on disk. The binary and the models folder both hang off
 * managedOllamaDir(), so a changed ProgramData moves them together.
 */
#include "ai/paths.hpp"

#include <cstdlib>
#include <filesystem>

namespace cv::ai {
namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers test only
// for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const char* ollamaProgramName() {
#ifdef _WIN32
  return "ollama.exe";
#else
  return "ollama";
#endif
}

std::string managedOllamaDir() {
  std::string root = env("ProgramData");
  if (root.empty()) {
#ifdef _WIN32
    root = "C:\\ProgramData";
#else
    root = "/var/lib";
#endif
  }
  return (std::filesystem::path(root) / "Corvane" / "ollama").string();
}

std::string managedOllamaPath() { return (std::filesystem::path(managedOllamaDir()) / ollamaProgramName()).string(); }

std::string managedModelsDir() { return (std::filesystem::path(managedOllamaDir()) / "models").string(); }

std::string defaultAIStatePath() {
  namespace fs = std::filesystem;
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) return (fs::path(local) / "Corvane" / "ai").string();
  if (std::string home = env("HOME"); !home.empty()) return (fs::path(home) / ".corvane" / "ai").string();
  std::error_code ec;
  return (fs::temp_directory_path(ec) / "corvane-ai").string();
}

}  // namespace cv::ai

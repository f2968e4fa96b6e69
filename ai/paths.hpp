#pragma once
// Where the AI node keeps its files. Every folder follows an environment variable when it
// is set (tests point them at temporary folders).
#include <string>

namespace cv::ai {

// The managed Ollama: "<ProgramData>/Corvane/ollama" ("/var/lib" when ProgramData is unset).
std::string managedOllamaDir();
// The managed binary in that folder ("ollama", "ollama.exe" on Windows).
std::string managedOllamaPath();
std::string managedModelsDir();
// The name of the Ollama program on this system.
const char* ollamaProgramName();

// The node's state folder (TLS files): "<LOCALAPPDATA>/Corvane/ai", else "~/.corvane/ai",
// else "<temp>/corvane-ai".
std::string defaultAIStatePath();

}  // namespace cv::ai

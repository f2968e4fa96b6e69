#pragma once
// Windows security descriptors (SDDL) of the objects the service creates.
namespace cv::platform::windows {

// The control pipe: generic-all for built-in Administrators and interactively logged-on
// users, nobody else; protected from inheritance.
inline constexpr const char* kControlPipeSddl = "D:P(A;;GA;;;BA)(A;;GA;;;IU)";
// Files holding secrets: LocalSystem and Administrators only.
inline constexpr const char* kPrivateFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The control pipe's other settings.
inline constexpr const char* kControlPipeName = R"(\\.\pipe\corvane-svc)";
inline constexpr unsigned kControlPipeBufferBytes = 4096;  // input and output, byte mode

}  // namespace cv::platform::windows

#pragma once
// The systemd notification protocol: state lines ("READY=1", "STOPPING=1", "STATUS=...")
// sent as one datagram to the socket named by NOTIFY_SOCKET.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::platform {

// `socketPath` is a file path or, starting with '@', an abstract socket name.
Status systemdNotify(std::string_view socketPath, std::string_view state);

// Whether systemd started this process as the main process of a notify-type unit:
// NOTIFY_SOCKET is set and the parent is PID 1. The variable alone could have been inherited
// from a unit that started a shell; systemd's own children have PID 1 as parent.
bool startedBySystemd(std::string_view notifySocket, int parentPid);

}  // namespace cv::platform

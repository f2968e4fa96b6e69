#pragma once
// relay_port.json: the relay port and TCP mode last confirmed working, as
// {"preferred_port":443,"tcp_mode":true} ("tcp_mode" left out when false).
#include <string>

#include "base/error.hpp"
#include "service/mesh/relay_port.hpp"

namespace cv::mesh {

inline constexpr const char* kRelayPortFileName = "relay_port.json";
// A longer file is not ours: it loads as the default.
inline constexpr size_t kMaxRelayPortFileBytes = 4096;

// Never fails: a file that is missing, unreadable, too long, not a JSON object, has a
// "preferred_port" that is not a port (0 included) or a "tcp_mode" that is not a boolean
// loads as 51820 without TCP mode. Problems other than a missing file are logged.
RelayPortChoice loadRelayPortState(const std::string& path);

// One write in place (no temporary file), file mode 0600; the folder is made with 0755.
Status saveRelayPortState(const std::string& path, const RelayPortChoice& choice);

// The file's text for a choice.
std::string relayPortStateJson(const RelayPortChoice& choice);

}  // namespace cv::mesh

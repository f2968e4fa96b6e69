#pragma once
// Where the node's periodic status goes: the control server's device record.
#include <memory>
#include <string>

#include "ai/records.hpp"
#include "hosted/status_reporter.hpp"

namespace cv::ai {

using StatusReporter = hosted::StatusReporter<StatusUpdate>;
using ControlPlaneStatus = hosted::ControlPlaneStatus<StatusUpdate>;

// PATCH <base>/api/devices/<id>/ai-status with the device token (no client: one with a
// 10 s limit). Anything but 200 fails with "ai-status HTTP <status>: <body>".
ControlPlaneStatus aiStatus(std::string baseUrl, std::string deviceId, std::string token,
                            std::shared_ptr<net::Client> client = nullptr);

}  // namespace cv::ai

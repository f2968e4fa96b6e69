#pragma once
// How the service's settings read its environment: a name's value, or none when unset.
// Tests hand in a map instead of changing the process's environment.
#include <functional>
#include <optional>
#include <string>

namespace cv::mesh {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

}  // namespace cv::mesh

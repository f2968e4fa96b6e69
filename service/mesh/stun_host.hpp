#pragma once
// The public STUN server's host name: a setting of the service, with this default, which
// the environment may replace (a lab run points it at a server of its own).
#include <string>
#include <string_view>

#include "service/mesh/env_lookup.hpp"

namespace cv::mesh {

inline constexpr const char* kDefaultStunHost = "stun.l.google.com";
inline constexpr int kStunPort = 19302;
inline constexpr const char* kStunHostEnv = "CORVANE_STUN_HOST";

// A DNS name or address literal: 1 to 253 characters of letters, digits, '-' and '.'.
bool isPlainHostName(std::string_view host);

// kStunHostEnv when it holds a plain host name, else the default (a bad value is logged).
std::string stunHostFromEnvironment(const EnvLookup& env);

}  // namespace cv::mesh

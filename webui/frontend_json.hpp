#pragma once
// The JSON of the front end's routes the service calls.
#include <optional>
#include <string>
#include <string_view>

namespace cv::webui {

// {"name","email","password"} for the signup route.
std::string signupBody(const std::string& name, const std::string& email, const std::string& password);
// {"email","password"} for the signin route.
std::string signinBody(const std::string& email, const std::string& password);
// The "role" of a signin reply; empty when it has none.
std::string signinRole(std::string_view body);
// The "onboarding" flag of GET /api/config (absent: false); none when the body is not an
// object or the flag not a bool.
std::optional<bool> parseOnboarding(std::string_view body);

}  // namespace cv::webui

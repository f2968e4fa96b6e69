// JSON of the token check.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "hosted/control_plane_validator.hpp"

namespace cv::hosted {

Result<std::string> parseVerifyReply(const std::string& body) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("verify: reply is not an object");
  const Json* id = findKey(*j, "user_id");
  // A number such as 7 is an error here, while null passes and becomes an empty string, which
  // verify() then refuses with "verify: empty user_id".
  if (id && !id->is_string() && !id->is_null()) return fail("verify: user_id is not a string");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace cv::hosted

/*
 * Turns the control server's JSON record into a UvRelease, refusing only a body that is not a JSON
 * object.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "webui/release.hpp"

namespace cv::webui {

Result<UvRelease> parseUvRelease(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return failWrap("webui-runtime", doc.error());
  if (!doc->is_object()) return fail("webui-runtime: not an object");
  // Filled by position: keep UvRelease's field order.
  return UvRelease{jsonString(*doc, "version"), jsonString(*doc, "url"), jsonString(*doc, "sha256"),
                   jsonString(*doc, "bin_path"), jsonString(*doc, "webui_version")};
}

}  // namespace cv::webui

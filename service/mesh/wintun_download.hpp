#pragma once
// The Wintun library's download over HTTP(S): a plain GET without authorization, within the
// context's deadline (ensureWintun bounds it).
#include "service/mesh/wintun.hpp"

namespace cv::mesh {

inline constexpr size_t kWintunMaxDownload = 16u << 20;

Result<WintunSeams::Reply> downloadWintun(const Context& ctx, const std::string& url);

}  // namespace cv::mesh

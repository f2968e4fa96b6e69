#pragma once
// What the three routing stores share: the control-server GET of their material and the
// loop that refreshes a store at start and then every period.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/client.hpp"

namespace cv::gateway {

inline constexpr Duration kMaterialCallLimit = std::chrono::seconds(10);
inline constexpr Duration kTargetRefreshPeriod = std::chrono::seconds(30);
inline constexpr Duration kKeyRefreshPeriod = std::chrono::minutes(5);
inline constexpr Duration kRouteRefreshPeriod = std::chrono::seconds(60);

// Where the stores fetch from: the control server, with the device token.
struct ControlSource {
  std::string baseUrl;
  std::string token;
  std::string deviceId;
  std::shared_ptr<net::Client> client;  // null: one with a kMaterialCallLimit time-out
  Duration limit = kMaterialCallLimit;  // on `clock`, besides the client's own time-out
  Clock* clock = &systemClock();
};

// The same source with its client made when it had none.
ControlSource withClient(ControlSource source);

// GET `apiPath` (already encoded) with "Authorization: Bearer <token>" under the limit;
// a transport failure is an error, any status is a reply.
Result<net::Client::Full> fetchMaterial(const Context& ctx, const ControlSource& source, const std::string& apiPath);

enum class On404 { Log, Silent };

// The body of a 200 reply to fetchMaterial. Anything else is logged as
// "[gateway] <what>: <error>" or "[gateway] <what>: HTTP <status>" (a 404 not at all with
// On404::Silent) and gives none. Nothing is logged once ctx has ended.
std::optional<std::string> fetchRefreshBody(const Context& ctx, const ControlSource& source,
                                            const std::string& apiPath, std::string_view what, On404 on404);

// Runs `refresh` at once and then every `period` until ctx ends.
void refreshLoop(const Context& ctx, Duration period, const std::function<void(const Context&)>& refresh,
                 Clock& clock = systemClock());

}  // namespace cv::gateway

#pragma once
// The run of every hosted server: serve until the caller's context ends, then shut down.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/task.hpp"
#include "net/server.hpp"

namespace cv::hosted {

// Serves `http` until ctx ends, then shuts it down with `grace` for open requests and
// returns no error (a failed shutdown is logged under `tag`). Serving that ends by itself
// returns its error, except the server-closed outcome, which is no error.
Status serveUntilCancelled(const Context& ctx, net::Server& http, Duration grace, const std::string& tag);

// serveUntilCancelled with the server's side tasks (refresh loops, the heartbeat) running
// beside it; they are stopped (cancelled and joined) once serving has ended.
Status serveBeside(const Context& ctx, net::Server& http, Duration grace, const std::string& tag,
                   std::vector<Task> tasks);

}  // namespace cv::hosted

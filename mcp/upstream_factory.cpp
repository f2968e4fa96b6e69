/*
 * Returns a function that makes a new upstream for each spec: a stdio one on the given runner, or
 * an HTTP one once its auth header passes the check.
 */
#include "mcp/upstream_factory.hpp"

namespace cv::mcp {

UpstreamFactory defaultUpstreamFactory(UpstreamParts parts) {
  return [parts = std::move(parts)](const ServerSpec& spec) -> Result<UpstreamPtr> {
    // runner is dereferenced only here, so it may stay null when no stdio spec is used.
    if (spec.isStdio()) return std::make_shared<StdioUpstream>(spec, *parts.runner, parts.stdioOptions);
    if (auto checked = checkAuthHeader(spec); !checked) return fail(checked.error());
    return std::make_shared<HttpUpstream>(spec, parts.http, parts.httpOptions);
  };
}

}  // namespace cv::mcp

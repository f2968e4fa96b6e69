#pragma once
// One client session: its upstreams (fixed at initialize), the tool-owner map the last
// tool listing made, and when it was last used. Held by shared pointers, so a request in
// flight keeps its session usable while a DELETE or the sweep removes it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "mcp/upstream.hpp"

namespace cv::mcp {

class Session {
 public:
  Session(std::string id, std::vector<UpstreamPtr> upstreams, TimePoint now);

  const std::string& id() const { return id_; }
  // The upstreams in a fixed order (by name); a copy, used outside the lock.
  std::vector<UpstreamPtr> upstreams() const;
  UpstreamPtr upstream(const std::string& name) const;

  void touch(TimePoint now);
  TimePoint lastUsed() const;

  // Exposed tool name -> server name.
  using ToolOwners = std::map<std::string, std::string>;
  void setToolOwners(ToolOwners owners);
  std::optional<std::string> toolOwner(const std::string& tool) const;

  // Closes every upstream once; later calls do nothing.
  void close();

 private:
  const std::string id_;
  mutable std::mutex mu_;  // guards upstreams_, owners_, lastUsed_ and closed_
  std::vector<UpstreamPtr> upstreams_;
  ToolOwners owners_;
  TimePoint lastUsed_;
  bool closed_ = false;
};

using SessionPtr = std::shared_ptr<Session>;

// The gateway's sessions by id.
class SessionTable {
 public:
  void add(SessionPtr s);
  SessionPtr find(const std::string& id) const;
  // Removes and returns the session (null when unknown); the caller closes it.
  SessionPtr remove(const std::string& id);
  // Removes the sessions last used before `cutoff`.
  std::vector<SessionPtr> removeIdle(TimePoint cutoff);
  std::vector<SessionPtr> removeAll();
  size_t size() const;

 private:
  mutable std::mutex mu_;  // guards sessions_
  std::map<std::string, SessionPtr> sessions_;
};

// Closes each session (outside any table lock).
void closeSessions(const std::vector<SessionPtr>& sessions);

}  // namespace cv::mcp

/*
 * Keeps client sessions by id and closes their upstreams in two steps: the table's remove methods
 * take sessions out under the table lock and hand them to the caller, who closes them once that
 * lock is free. A session and its table each have their own mutex, and lookups return copies, so
 * results stay usable after the lock is released. A session taken out of the table can still be in
 * use through pointers that find() gave out earlier.
 */
#include "mcp/session.hpp"

#include <algorithm>

namespace cv::mcp {

Session::Session(std::string id, std::vector<UpstreamPtr> upstreams, TimePoint now)
    : id_(std::move(id)), upstreams_(std::move(upstreams)), lastUsed_(now) {
  std::sort(upstreams_.begin(), upstreams_.end(), [](const UpstreamPtr& a, const UpstreamPtr& b) {
    return a->name() < b->name();
  });
}

std::vector<UpstreamPtr> Session::upstreams() const {
  std::lock_guard lock(mu_);
  return upstreams_;
}

UpstreamPtr Session::upstream(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& u : upstreams_)
    if (u->name() == name) return u;
  return nullptr;
}

void Session::touch(TimePoint now) {
  std::lock_guard lock(mu_);
  lastUsed_ = now;
}

TimePoint Session::lastUsed() const {
  std::lock_guard lock(mu_);
  return lastUsed_;
}

void Session::setToolOwners(ToolOwners owners) {
  std::lock_guard lock(mu_);
  owners_ = std::move(owners);
}

std::optional<std::string> Session::toolOwner(const std::string& tool) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(tool);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

void Session::close() {
  std::vector<UpstreamPtr> ups;
  {
    std::lock_guard lock(mu_);
    // The flag is set in the same locked step that tests it, so of two racing calls one closes the
    // upstreams and the other returns at once, perhaps before the closing is finished.
    if (closed_) return;
    closed_ = true;
    ups = upstreams_;
  }
  for (auto& u : ups) u->close();
}

void SessionTable::add(SessionPtr s) {
  std::lock_guard lock(mu_);
  sessions_[s->id()] = std::move(s);
}

SessionPtr SessionTable::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionPtr SessionTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  SessionPtr s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::vector<SessionPtr> SessionTable::removeIdle(TimePoint cutoff) {
  std::vector<SessionPtr> out;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Takes the session's own mutex while the table's is held, so session code must not call into
    // the table with its mutex locked. The test is strict: a session last used exactly at the
    // cutoff stays.
    if (it->second->lastUsed() < cutoff) {
      out.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<SessionPtr> SessionTable::removeAll() {
  std::map<std::string, SessionPtr> old;
  {
    std::lock_guard lock(mu_);
    old.swap(sessions_);
  }
  std::vector<SessionPtr> out;
  for (auto& [id, s] : old) out.push_back(std::move(s));
  return out;
}

size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void closeSessions(const std::vector<SessionPtr>& sessions) {
  for (const auto& s : sessions) s->close();
}

}  // namespace cv::mcp

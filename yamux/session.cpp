/*
 * Gives callers Session and Stream as thin handles over a shared SessionCore, which does the
 * protocol work. The client and server factories differ only in the role they pass; both start the
 * core's threads before returning. open and accept wrap a stream state from the core in a Stream,
 * whose calls go back to that core with the state as argument.
 */
#include "yamux/session.hpp"

#include "yamux/session_core.hpp"

namespace cv::yamux {

namespace {
// The threads start only after the constructor has returned, so they never see a half-built core.
std::shared_ptr<detail::SessionCore> startCore(detail::Role role, std::unique_ptr<net::ByteStream> conn, Config cfg) {
  auto core = std::make_shared<detail::SessionCore>(role, std::move(conn), std::move(cfg));
  core->startThreads();
  return core;
}
}  // namespace

Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

std::unique_ptr<Session> Session::client(std::unique_ptr<net::ByteStream> conn, Config cfg) {
  return std::unique_ptr<Session>(new Session(startCore(detail::Role::Client, std::move(conn), std::move(cfg))));
}

std::unique_ptr<Session> Session::server(std::unique_ptr<net::ByteStream> conn, Config cfg) {
  return std::unique_ptr<Session>(new Session(startCore(detail::Role::Server, std::move(conn), std::move(cfg))));
}

// Destroying a session waits for its threads, so it must not happen on one of them.
Session::~Session() { core_->joinThreads(); }

Result<std::unique_ptr<Stream>> Session::open(const Context& ctx) {
  auto s = core_->open(ctx);
  if (!s) return fail(s.error());
  // The stream shares ownership of the core, so its calls still have a valid object behind them
  // after the Session is gone.
  return std::make_unique<Stream>(core_, std::move(*s));
}

Result<std::unique_ptr<Stream>> Session::accept(const Context& ctx) {
  auto s = core_->accept(ctx);
  if (!s) return fail(s.error());
  return std::make_unique<Stream>(core_, std::move(*s));
}

Status Session::goAway() { return core_->goAway(); }
Result<Duration> Session::ping(const Context& ctx) { return core_->ping(ctx); }
// Gives the shutdown error as the reason and does not join the threads; the destructor does that.
void Session::close() { core_->shutdown(errSessionShutdown()); }
bool Session::isClosed() const { return core_->closed(); }
Error Session::closeError() const { return core_->closeError(); }
// Refers to a context the core hands out by reference; copy it if it must outlive the core.
// Stream's two contexts are returned by value.
const Context& Session::done() const { return core_->done(); }
size_t Session::numStreams() const { return core_->numStreams(); }

// --- Stream ---

Stream::Stream(std::shared_ptr<detail::SessionCore> session, std::shared_ptr<detail::StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}
// Dropping the handle closes the stream. This also runs after an explicit close() or reset(), so
// closeStream must accept a stream that has already ended.
Stream::~Stream() { close(); }
uint32_t Stream::id() const { return state_->id; }
Result<size_t> Stream::read(char* buf, size_t cap) { return session_->readStream(*state_, buf, cap); }
Status Stream::write(std::string_view data) { return session_->writeStream(*state_, data); }
void Stream::close() { session_->closeStream(state_); }
void Stream::closeWrite() { session_->closeStreamWrite(state_); }
void Stream::reset() { session_->resetStream(state_); }
Context Stream::done() const { return state_->done; }
Context Stream::peerDone() const { return state_->peerDone; }
std::string Stream::remoteAddress() const { return session_->remoteAddress(); }

}  // namespace cv::yamux

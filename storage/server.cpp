/*
 * Runs one storage node: an HTTPS server that stores a user's blobs as files with an index beside
 * them, and answers uploads, downloads, checks and replication queries. Server::start builds the
 * parts in order of dependence (store, index, ledger, certificate, listener, replicator), and
 * Server::serve then blocks while the heartbeat and the pull loop run beside the listener. A
 * request passes authentication, then the router, then one handler, which works on the shared
 * store and index and writes the reply itself. The destructor closes the listener before it lets
 * the replicator go.
 */
#include "storage/server.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/files.hpp"
#include "base/integer_text.hpp"
#include "base/log.hpp"
#include "hosted/heartbeat.hpp"
#include "hosted/pinned.hpp"
#include "hosted/reply.hpp"
#include "hosted/serve_loop.hpp"
#include "net/router.hpp"
#include "net/tls_cert.hpp"
#include "storage/byte_range.hpp"
#include "storage/hash.hpp"
#include "storage/metered.hpp"
#include "storage/quota.hpp"
#include "storage/server_json.hpp"
#include "storage/stray_blobs.hpp"

namespace cv::storage {

namespace {

// The owner withAuth let through (every route but the open health check is behind it).
std::string userOf(const net::Request& req) {
  // Gives an empty id when no user is attached, so index queries made with it run for the user ""
  // instead of dereferencing null.
  const auto* user = req.attachment<hosted::AuthenticatedUser>();
  return user ? user->id : std::string();
}

// A SHA-256 in hex takes about 67 bytes in a JSON array (64 digits, two quotes, a comma), so 1 MiB
// holds roughly 15,600 hashes in one check. A since request carries a single number and needs far
// less.
constexpr size_t kCheckBodyLimit = 1u << 20;
constexpr size_t kSinceBodyLimit = 4096;

constexpr std::string_view kBlobsPrefix = "/v1/blobs/";

// The hash a blob path names, or none when the rest of the path is not one.
std::optional<std::string> blobHashOf(const net::Request& req) {
  // Handlers pass on to the store only what this returns, so text from the URL that is not a
  // well-formed hash never reaches it.
  if (!req.path.starts_with(kBlobsPrefix)) return std::nullopt;
  std::string hash = req.path.substr(kBlobsPrefix.size());
  if (!isValidHash(hash)) return std::nullopt;
  return hash;
}

// A blob path must name a hash whatever the method, so a bad one is 400 before any 405.
void wrongMethod(net::Request& req, net::ResponseWriter& w) {
  if (req.path.starts_with(kBlobsPrefix) && !blobHashOf(req)) {
    // Allow belongs to a 405; the reply here is a 400 about the path, so the header is taken off
    // first.
    w.headers().remove("Allow");
    return hosted::writeErr(w, 400, "invalid hash");
  }
  hosted::methodNotAllowed(req, w);
}

}  // namespace

// The first variable that is set and not empty wins; an empty one counts as unset. With
// LOCALAPPDATA unset and HOME=/home/u the root is /home/u/Corvane/Backups.
std::string defaultStorageRoot() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) return std::string(local) + "/Corvane/Backups";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/Corvane/Backups";
  return std::filesystem::temp_directory_path().string() + "/Corvane/Backups";
}

// Any step that fails returns its error, and the half-built Server is destroyed on the way out, so
// members set by later steps can still be null in the destructor.
Result<std::unique_ptr<Server>> Server::start(Config cfg) {
  if (cfg.root.empty()) cfg.root = defaultStorageRoot();
  if (!cfg.authValidator) return fail("storage: no token validator");
  // cfg is moved from here; the rest of the function must read the settings through c.
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  Config& c = s->cfg_;
  if (auto st = ensureDir(c.root, 0700); !st) return failWrap("mkdir root", st.error());
  auto store = Store::open(c.root);
  if (!store) return failWrap("store", store.error());
  s->store_ = std::move(*store);
  Store* blobs = s->store_.get();
  // The index keeps a callback with a raw pointer to the store, so the store must live at least as
  // long as the index can call it.
  auto idx = Index::open(c.root, *c.clock, [blobs](const std::string& hash) { return blobs->has(hash); });
  if (!idx) return failWrap("index", idx.error());
  s->idx_ = std::move(*idx);
  // Blob files found without a row are credited to this node's own user and device, stamped with
  // the current time. This runs before the listener opens, so the first request already sees them
  // in the index.
  BlobRecord owner{"", 0, c.userId, c.deviceId, unixSeconds(*c.clock), "", "", ""};
  auto strays = indexAllStrayBlobs(*s->store_, *s->idx_, owner);
  if (!strays) return failWrap("index", strays.error());
  if (*strays > 0) CV_LOG("[storage] recorded {} blob file(s) that had no index row", *strays);
  s->ledger_ = std::make_unique<QuotaLedger>(*s->idx_, *c.sysinfo, c.root, c.maxBytes);
  auto cert = net::loadOrGenerateCert(c.root, c.meshIp);
  if (!cert) return failWrap("tls cert", cert.error());
  s->certFP_ = cert->fingerprint;

  net::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(15);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.tls = cert->identity;
  auto http = hosted::listenPinned({c.listenHost, c.port, "[storage]"}, opts, s->routes());
  if (!http) return fail(http.error());
  s->http_ = std::move(*http);
  // Read back from the listener, not from the config, because this is the port the heartbeat
  // reports.
  s->port_.store(s->http_->port());
  s->started_ = c.clock->now();

  // Without a peer provider repl_ stays null and the node serves requests without replicating;
  // serve tests for that.
  if (c.peerProvider) {
    ReplicatorConfig rc;
    rc.userId = c.userId;
    rc.deviceId = c.deviceId;
    rc.store = s->store_.get();
    rc.index = s->idx_.get();
    rc.ledger = s->ledger_.get();
    rc.peers = c.peerProvider;
    rc.peerToken = c.statusReporter ? c.statusReporter->deviceToken() : std::string();
    rc.allowMetered = c.allowReplicateOnMetered;
    rc.metered = c.metered;
    // An explicit metered function takes precedence over probing through the process runner. The
    // lambda holds its own copy of the runner handle, and with neither configured rc.metered stays
    // empty.
    if (!rc.metered && c.processRunner) {
      rc.metered = [runner = c.processRunner](const Context& ctx) { return meteredConnection(ctx, *runner); };
    }
    rc.clock = c.clock;
    rc.pullPeriod = c.pullPeriod;
    rc.pushMaxBytes = c.pushMaxBytes;
    s->repl_ = std::make_unique<Replicator>(std::move(rc));
  }
  CV_LOG("[storage] online — :{}, root={}, cert_sha256={}", s->port(), c.root, s->certFP_);
  return s;
}

// Closing the listener first keeps new requests from arriving while the replicator is torn down.
// http_ is null when start failed before listening.
Server::~Server() {
  if (http_) http_->close();
  repl_.reset();  // waits for its pushes, which use the store and the index
}

// Blocks until ctx is cancelled or serving fails. Both tasks capture this, so they are stopped
// before the call returns, while the Server still exists.
Status Server::serve(const Context& ctx) {
  Task heartbeatTask;
  if (cfg_.statusReporter) {
    heartbeatTask = hosted::startHeartbeat(ctx, cfg_.heartbeatPeriod, "[storage]",
                                           [this](const Context& c) { return heartbeat(c); }, *cfg_.clock);
  }
  Task pullTask;
  if (repl_) pullTask = Task::start(ctx, [this](const Context& c) { repl_->pullLoop(c); });
  Status served = hosted::serveUntilCancelled(ctx, *http_, cfg_.shutdownGrace, "[storage]");
  heartbeatTask.stop();
  pullTask.stop();
  return served;
}

Status run(const Context& ctx, Config cfg) {
  auto server = Server::start(std::move(cfg));
  if (!server) return fail(server.error());
  return (*server)->serve(ctx);
}

// The handlers hold a raw this, so the Server must stay at one address; start keeps it on the heap
// behind a unique_ptr for its whole life.
net::Handler Server::routes() {
  net::Router router;
  // Every method but a path's own is 405, HEAD included.
  router.setGetServesHead(false);
  auto bind = [this](void (Server::*fn)(net::Request&, net::ResponseWriter&)) {
    return [this, fn](net::Request& r, net::ResponseWriter& w) { (this->*fn)(r, w); };
  };
  router.handle("GET /v1/health", bind(&Server::health));
  router.handle("POST /v1/check", bind(&Server::check));
  router.handle("POST /v1/blobs", bind(&Server::upload));
  // The trailing slash makes the pattern take everything below it; blobHashOf then decides whether
  // the rest is a hash.
  router.handle("GET /v1/blobs/", bind(&Server::getBlob));
  router.handle("DELETE /v1/blobs/", bind(&Server::deleteBlob));
  router.handle("GET /v1/replicate/cursor", bind(&Server::replicateCursor));
  router.handle("POST /v1/replicate/since", bind(&Server::replicateSince));
  router.handle("GET /v1/library", bind(&Server::library));
  router.handle("GET /v1/breakdown", bind(&Server::breakdown));
  router.setMethodNotAllowed(wrongMethod);
  hosted::AuthOptions auth;
  auth.userId = cfg_.userId;
  auth.openPath = "/v1/health";
  // Authentication comes first: a wrong method on any path but the open one is 401 to a
  // caller without the owner's token.
  return hosted::withAuth(cfg_.authValidator, auth, router.handler());
}

// Answers without a token. A figure that cannot be read is reported as 0 instead of failing the
// request, but effectiveQuota gets the free space as it came, so it can tell unknown from zero.
// Uptime is cut to whole seconds: 59.9 s gives 59.
void Server::health(net::Request& req, net::ResponseWriter& w) {
  HealthInfo h;
  h.usedBytes = idx_->totalBytes().value_or(0);
  auto free = ledger_->freeBytes();
  h.maxBytes = effectiveQuota(cfg_.maxBytes, free);
  h.freeBytes = free.value_or(0);
  h.blobCount = idx_->blobCount().value_or(0);
  h.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(cfg_.clock->now() - started_).count();
  writeHealth(w, h);
}

void Server::check(net::Request& req, net::ResponseWriter& w) {
  auto body = net::readAll(*req.body, kCheckBodyLimit);
  if (!body) return hosted::writeErr(w, 400, body.error().message());
  auto hashes = parseCheckRequest(*body);
  if (!hashes) return hosted::writeErr(w, 400, hashes.error().message());
  // One malformed hash rejects the whole request before the index is asked.
  for (const auto& h : *hashes) {
    if (!isValidHash(h)) return hosted::writeErr(w, 400, "invalid hash");
  }
  auto unrecorded = idx_->missingHashes(userOf(req), *hashes);
  if (!unrecorded) return hosted::writeErr(w, 500, unrecorded.error().message());
  // A recorded blob whose file was deleted is missing too, so that clients send it again.
  std::vector<std::string> missing;
  // Walks both lists in step and relies on unrecorded keeping the request's order. For hashes A,
  // B, C with only B unrecorded: A differs from B, so its file is looked up; B matches and next
  // becomes 1; C finds the list used up and is looked up too. In another order, a file without a
  // row could pass as present.
  size_t next = 0;
  for (const auto& h : *hashes) {
    if (next < unrecorded->size() && (*unrecorded)[next] == h) {
      missing.push_back(h);
      ++next;
    } else if (!store_->has(h)) {
      missing.push_back(h);
    }
  }
  writeCheckReply(w, missing);
}

void Server::getBlob(net::Request& req, net::ResponseWriter& w) {
  auto hash = blobHashOf(req);
  if (!hash) return hosted::writeErr(w, 400, "invalid hash");
  download(req, w, *hash);
}

void Server::deleteBlob(net::Request& req, net::ResponseWriter& w) {
  auto hash = blobHashOf(req);
  if (!hash) return hosted::writeErr(w, 400, "invalid hash");
  // The file goes first, since a presence refresh made before the removal would still find it.
  // From then on check reports the hash as missing, so a client may upload it again.
  if (auto st = store_->remove(*hash); !st) return hosted::writeErr(w, 500, st.error().message());
  // The row stays (listings keep the item) but no longer counts toward the quota.
  if (auto st = idx_->refreshPresence(*hash); !st) return hosted::writeErr(w, 500, st.error().message());
  w.writeHeader(204);
}

void Server::download(net::Request& req, net::ResponseWriter& w, const std::string& hash) {
  auto file = store_->openBlob(hash);
  if (!file) {
    // Only a blob that is not there is a 404: peers take that as "gone for good".
    if (file.error().is(errNotExist())) return hosted::writeTextError(w, 404, "404 page not found");
    return hosted::writeErr(w, 500, file.error().message());
  }
  int64_t size = file->size();
  // Content-Length and the copy loop both use the parsed range, for whole-file replies as well.
  // For a 1000-byte blob, "bytes=200-299" gives start 200 and length 100: status 206 and "bytes
  // 200-299/1000".
  RangeResult range = parseRange(req.headers.get("Range"), size);
  w.headers().set("Content-Type", "application/octet-stream");
  w.headers().set("Accept-Ranges", "bytes");
  if (range.kind == RangeKind::Unsatisfiable) {
    w.headers().set("Content-Range", "bytes */" + std::to_string(size));
    return hosted::writeTextError(w, 416, "invalid range: failed to overlap");
  }
  ByteRange r = range.range;
  w.headers().set("Content-Length", std::to_string(r.length));
  if (range.kind == RangeKind::Partial) {
    w.headers().set("Content-Range",
                    "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                        std::to_string(size));
    w.writeHeader(206);
  } else {
    w.writeHeader(200);
  }
  // Reads go through one 256 KiB buffer, and the last is capped at the range's end: 600 KiB goes
  // out as 256, 256 and 88. Status and length are already sent by now, so an error can only show
  // as a short body.
  std::string buf(256 * 1024, '\0');
  for (int64_t off = r.start, end = r.start + r.length; off < end;) {
    auto n = file->readAt(off, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), end - off)));
    if (!n || *n == 0) return;  // the file shrank or failed: the client sees a cut body
    if (!w.write(std::string_view(buf.data(), *n))) return;
    off += int64_t(*n);
  }
}

void Server::replicateCursor(net::Request& req, net::ResponseWriter& w) {
  auto cursor = idx_->currentCursor();
  if (!cursor) return hosted::writeErr(w, 500, cursor.error().message());
  writeCursorReply(w, *cursor);
}

// Keeps no state per peer: the caller stores the returned cursor and sends it back as the next
// since. A peer that could not fetch everything simply asks again from its old cursor.
void Server::replicateSince(net::Request& req, net::ResponseWriter& w) {
  auto body = net::readAll(*req.body, kSinceBodyLimit);
  if (!body) return hosted::writeErr(w, 400, body.error().message());
  auto since = parseSinceRequest(*body);
  if (!since) return hosted::writeErr(w, 400, since.error().message());
  auto page = idx_->shasSince(*since);
  if (!page) return hosted::writeErr(w, 500, page.error().message());
  writeShaPage(w, *page);
}

void Server::library(net::Request& req, net::ResponseWriter& w) {
  // Absent or not a whole number: everything.
  int64_t since = parseInt64(req.query("since")).value_or(0);
  auto items = idx_->librarySince(userOf(req), since);
  if (!items) return hosted::writeErr(w, 500, items.error().message());
  writeLibrary(w, *items);
}

void Server::breakdown(net::Request& req, net::ResponseWriter& w) {
  auto counts = idx_->countByKind(userOf(req));
  if (!counts) return hosted::writeErr(w, 500, counts.error().message());
  writeBreakdown(w, *counts);
}

// Runs only when serve found a statusReporter, so the pointer is used unchecked. Usage that cannot
// be read goes out as 0, and unreadable volumes are left at their default, so the report is still
// sent.
Status Server::heartbeat(const Context& ctx) {
  StatusUpdate u;
  u.listenPort = port();
  u.certSha256 = certFP_;
  u.usedBytes = idx_->totalBytes().value_or(0);
  if (auto vols = cfg_.sysinfo->volumes()) u.volumes = std::move(*vols);
  auto st = cfg_.statusReporter->report(ctx, u);
  if (!st && st.error().is(hosted::errAuthExpired())) return ok();  // the latch has told the operator already
  return st;
}

}  // namespace cv::storage

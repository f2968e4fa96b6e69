#include "storage/replicate.hpp"

#include <thread>

#include "base/log.hpp"
#include "storage/hash.hpp"
#include "storage/quota.hpp"

namespace cv::storage {

namespace {

// The peer lacks the blob or holds it damaged: pulling again cannot help.
const Error& errUnpullable() {
  static const Error e = Error::sentinel("blob cannot be pulled from this peer");
  return e;
}

int64_t unixNow(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

Replicator::Replicator(ReplicatorConfig cfg) : cfg_(std::move(cfg)) {}

Replicator::~Replicator() {
  background_.cancel();
  std::lock_guard lock(mu_);
  pushes_.clear();  // each Task joins as it goes
}

bool Replicator::allowed(const Context& ctx) const {
  if (cfg_.allowMetered || !cfg_.metered) return true;
  return !cfg_.metered(ctx);
}

void Replicator::push(const std::string& hash, int64_t size) {
  if (size > cfg_.pushMaxBytes) return;  // pulls bring large blobs to the peers
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  pushes_.remove_if([](const Running& r) { return r.done->load(); });
  pushes_.push_back(Running{Task::start(background_,
                                        [this, hash, done](const Context& ctx) {
                                          pushRound(ctx, hash);
                                          done->store(true);
                                        }),
                            done});
}

void Replicator::waitForPushes() {
  std::lock_guard lock(mu_);
  for (auto& r : pushes_) r.task.join();
  pushes_.clear();
}

void Replicator::pushRound(const Context& parent, const std::string& hash) {
  if (!allowed(parent)) return;
  Context ctx = parent.withTimeout(cfg_.pushDeadline, *cfg_.clock);
  auto peers = cfg_.peers->peers(ctx, cfg_.deviceId);
  if (!peers) {
    if (!peers.error().is(errAuthExpired())) CV_LOG("[replicate] push: peer list: {}", peers.error());
    return;
  }
  std::vector<std::jthread> tasks;
  for (const auto& peer : *peers) {
    if (peer.deviceId == cfg_.deviceId) continue;
    tasks.emplace_back([this, ctx, peer, &hash] {
      pushToPeer(ctx, PeerClient(peer, cfg_.peerToken, cfg_.peerTimeout), hash);
    });
  }
}

void Replicator::pushToPeer(const Context& ctx, const PeerClient& peer, const std::string& hash) {
  std::string who = shortId(peer.peer().deviceId), what = shortId(hash);
  auto missing = peer.check(ctx, {hash});
  if (!missing) {
    CV_LOG("[replicate] push {} → {}: check: {}", what, who, missing.error());
    return;
  }
  if (missing->empty()) return;
  auto blob = cfg_.store->openBlob(hash);
  if (!blob) {
    CV_LOG("[replicate] push {} → {}: upload: {}", what, who, blob.error());
    return;
  }
  if (auto st = peer.upload(ctx, hash, *blob, blob->size()); !st) {
    CV_LOG("[replicate] push {} → {}: upload: {}", what, who, st.error());
    return;
  }
  CV_LOG("[replicate] pushed {} → {}", what, who);
}

void Replicator::pullLoop(const Context& ctx) {
  while (!ctx.done()) {
    pullCycle(ctx);
    if (!sleepFor(ctx, cfg_.pullPeriod, *cfg_.clock)) return;
  }
}

void Replicator::pullCycle(const Context& ctx) {
  if (!allowed(ctx)) return;
  auto peers = cfg_.peers->peers(ctx, cfg_.deviceId);
  if (!peers) {
    if (!peers.error().is(errAuthExpired())) CV_LOG("[replicate] pull cycle: peer list: {}", peers.error());
    return;
  }
  for (const auto& peer : *peers) {
    if (ctx.done()) return;
    if (peer.deviceId == cfg_.deviceId) continue;
    if (auto st = pullFrom(ctx, PeerClient(peer, cfg_.peerToken, cfg_.peerTimeout)); !st) {
      CV_LOG("[replicate] pull from {}: {}", shortId(peer.deviceId), st.error());
    }
  }
}

Status Replicator::pullFrom(const Context& ctx, const PeerClient& peer) {
  const std::string& peerId = peer.peer().deviceId;
  auto cursor = cfg_.index->pullCursor(peerId);
  if (!cursor) return failWrap("read cursor", cursor.error());
  auto page = peer.since(ctx, *cursor);
  if (!page) return fail(page.error());
  if (page->shas.empty()) return ok();

  int pulled = 0;
  bool retryPage = false;
  std::vector<std::string> present;
  for (const auto& hash : page->shas) {
    if (ctx.done()) return fail(ctx.err());
    if (!isValidHash(hash)) continue;
    if (cfg_.store->has(hash)) {
      present.push_back(hash);
      continue;
    }
    if (auto st = download(ctx, peer, hash); !st) {
      CV_LOG("[replicate] pull {} ← {}: {}", shortId(hash), shortId(peerId), st.error());
      // A blob that failed on the way (network, full disk) is fetched again next cycle:
      // the cursor stays. Only a blob the peer cannot give moves it on.
      if (!st.error().is(errUnpullable())) retryPage = true;
      continue;
    }
    ++pulled;
  }
  if (auto st = indexStrayFiles(present); !st) {
    CV_LOG("[replicate] pull from {}: {}", shortId(peerId), st.error());
    retryPage = true;
  }
  if (!retryPage) {
    if (auto st = cfg_.index->setPullCursor(peerId, page->cursor); !st) return failWrap("save cursor", st.error());
  }
  if (pulled > 0) {
    CV_LOG("[replicate] pulled {} blobs from {} (cursor → {})", pulled, shortId(peerId),
           retryPage ? *cursor : page->cursor);
  }
  return ok();
}

// A blob file without its index row is what a stop between publishing and recording leaves;
// skipping it because the file is there would leave it uncounted and unlisted for good.
Status Replicator::indexStrayFiles(const std::vector<std::string>& present) {
  if (present.empty()) return ok();
  auto unindexed = cfg_.index->missingHashes(cfg_.userId, present);
  if (!unindexed) return failWrap("index check", unindexed.error());
  for (const auto& hash : *unindexed) {
    auto file = cfg_.store->openBlob(hash);
    if (!file) return failWrap("index stray blob", file.error());
    auto st = cfg_.index->recordBlob({hash, file->size(), cfg_.userId, cfg_.deviceId, unixNow(*cfg_.clock), "", "", ""});
    if (!st) return failWrap("index stray blob", st.error());
  }
  return ok();
}

Status Replicator::download(const Context& ctx, const PeerClient& peer, const std::string& hash) {
  auto resp = peer.download(ctx, hash);
  if (!resp) {
    const Error& e = resp.error();
    bool gone = e.is(errPeerStatus()) && e.message().rfind("HTTP 404", 0) == 0;
    return fail(gone ? Error::withCause(e.message(), errUnpullable()) : e);
  }
  // Pulled blobs obey the same quota and free-space floor as uploads.
  auto used = cfg_.index->totalBytes();
  std::optional<int64_t> free;
  if (auto f = cfg_.sysinfo->freeDiskBytes(cfg_.store->root())) free = *f;
  Allowance room = allowance(used.value_or(0), effectiveQuota(cfg_.maxBytes, free), free);
  if ((*resp)->contentLength >= 0 && room.bytes >= 0 && (*resp)->contentLength > room.bytes) return fail(room.reason);

  auto blob = cfg_.store->begin(room.bytes);
  if (!blob) return fail(blob.error());
  if (auto st = blob->copyFrom((*resp)->body()); !st) {
    return fail(st.error().is(errBlobTooLarge()) ? Error(room.reason) : st.error());
  }
  (*resp)->close();
  if (auto st = blob->finish(); !st) return fail(st.error());
  if (blob->hash() != hash) {
    return fail(Error::withCause("hash mismatch on pull: got " + blob->hash() + ", expected " + hash, errUnpullable()));
  }
  auto created = blob->publish();
  if (!created) return fail(created.error());
  return cfg_.index->recordBlob({hash, blob->size(), cfg_.userId, cfg_.deviceId, unixNow(*cfg_.clock), "", "", ""});
}

}  // namespace cv::storage

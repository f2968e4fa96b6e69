/*
 * Copies blobs between the nodes of one user in two ways. Pushes are quick and may be dropped:
 * push() queues a hash, the dispatcher thread copies it to one queue per peer, and each peer's
 * worker asks what the peer lacks and uploads that. Pulls make up for what pushes leave out: each
 * cycle asks every other peer for the hashes after a saved cursor and downloads those not in the
 * store. One mutex guards the queues and flags, and it is released during network calls; a single
 * condition variable serves the dispatcher, the workers and waitForPushes.
 */
#include "storage/replicate.hpp"

#include <set>

#include "base/log.hpp"
#include "storage/hash.hpp"
#include "storage/stray_blobs.hpp"

namespace cv::storage {

Replicator::Replicator(ReplicatorConfig cfg) : cfg_(std::move(cfg)) {
  dispatcher_ = Task::start(background_, [this](const Context& ctx) { dispatchLoop(ctx); });
}

// stopping_ is set under the lock so that a thread between testing its condition and going to
// sleep cannot miss the wake-up. The dispatcher must end before the loop over queues_, which runs
// without the lock.
Replicator::~Replicator() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  background_.cancel();
  dispatcher_.stop();
  // The dispatcher was the only one to add queues.
  for (auto& [id, q] : queues_) q->worker.stop();
}

// With no `metered` callback the connection counts as unmetered.
bool Replicator::allowed(const Context& ctx) const {
  if (cfg_.allowMetered || !cfg_.metered) return true;
  return !cfg_.metered(ctx);
}

void Replicator::push(const std::string& hash, int64_t size) {
  if (size > cfg_.pushMaxBytes) return;  // pulls bring large blobs to the peers
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (incoming_.size() >= cfg_.pushQueueCap) {
      ++dropped_;
      // Said once for each run of drops: every upload of a burst would say it again.
      bool first = !overflowing_;
      overflowing_ = true;
      // Unlocked before logging, so that other threads do not wait on the log.
      lock.unlock();
      if (first) CV_LOG("[replicate] push queue is full: blobs left to the pulls until it has room");
      return;
    }
    overflowing_ = false;
    incoming_.push_back(hash);
  }
  changed_.notify_all();
}

int64_t Replicator::droppedPushes() {
  std::lock_guard lock(mu_);
  return dropped_;
}

// The caller holds mu_. dispatching_ and `busy` cover hashes that have left one queue and are not
// yet in the next or not yet sent; without them the queues would look idle in between.
bool Replicator::idleLocked() const {
  if (!incoming_.empty() || dispatching_) return false;
  for (const auto& [id, q] : queues_) {
    if (!q->hashes.empty() || q->busy) return false;
  }
  return true;
}

// False when the limit passes first. True means that nothing is queued or under way, not that
// every blob arrived: failed and skipped pushes end here too.
bool Replicator::waitForPushes(Duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return idleLocked(); });
}

void Replicator::dispatchLoop(const Context& ctx) {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
      if (stopping_) return;
      // Taking the batch and setting dispatching_ under one lock leaves no moment at which the
      // work is invisible to idleLocked.
      batch.swap(incoming_);
      dispatching_ = true;
    }
    std::vector<StoragePeer> peers;
    // When pushing is not allowed or the list fails, `peers` stays empty and the batch is let go;
    // the peers' own pulls can still fetch those blobs.
    if (allowed(ctx)) peers = pushPeers(ctx);
    {
      std::lock_guard lock(mu_);
      for (const auto& peer : peers) {
        // stopping_ is tested again because it may have changed during the peer list call; no
        // worker should start after that.
        if (peer.deviceId == cfg_.deviceId || stopping_) continue;
        auto& slot = queues_[peer.deviceId];
        if (!slot) {
          slot = std::make_unique<PeerQueue>();
          // The worker keeps this pointer for its whole life. The queue sits on the heap and is
          // not erased while workers run, so adding other peers does not move it.
          PeerQueue* q = slot.get();
          q->worker = Task::start(background_, [this, q](const Context& c) { peerLoop(c, *q); });
        }
        // Refreshed with every batch, so a worker picks up a peer's changed address or
        // certificate.
        slot->peer = peer;
        size_t dropped = 0;
        for (const auto& hash : batch) {
          if (slot->hashes.size() >= cfg_.pushQueueCap) {
            ++dropped;
            continue;
          }
          slot->hashes.push_back(hash);
        }
        if (dropped > 0) {
          dropped_ += int64_t(dropped);
          CV_LOG("[replicate] push queue for {} is full: {} blob(s) left to its pulls", shortId(peer.deviceId), dropped);
        }
      }
      dispatching_ = false;
    }
    changed_.notify_all();
  }
}

// Runs on the dispatcher thread only, so the cached list needs no lock. A failure clears the
// cache, and the next batch asks again.
std::vector<StoragePeer> Replicator::pushPeers(const Context& ctx) {
  TimePoint now = cfg_.clock->now();
  if (listed_ && now - listedAt_ < cfg_.pushPeerListTtl) return *listed_;
  auto listed = cfg_.peers->peers(ctx.withTimeout(cfg_.pushDeadline, *cfg_.clock), cfg_.deviceId);
  if (!listed) {
    if (!listed.error().is(hosted::errAuthExpired())) CV_LOG("[replicate] push: peer list: {}", listed.error());
    listed_.reset();
    return {};
  }
  listed_ = std::move(*listed);
  listedAt_ = now;
  return *listed_;
}

void Replicator::peerLoop(const Context& ctx, PeerQueue& q) {
  for (;;) {
    std::vector<std::string> batch;
    StoragePeer peer;
    {
      std::unique_lock lock(mu_);
      // `busy` is cleared only here, after the previous batch has been dealt with, and waiters are
      // woken because this may have been the last work.
      if (q.busy) {
        q.busy = false;
        changed_.notify_all();
      }
      changed_.wait(lock, [&] { return stopping_ || !q.hashes.empty(); });
      if (stopping_) return;
      while (!q.hashes.empty() && batch.size() < kPushCheckBatch) {
        batch.push_back(std::move(q.hashes.front()));
        q.hashes.pop_front();
      }
      q.busy = true;
      // Copied under the lock, because the dispatcher may replace q.peer while this batch is being
      // sent.
      peer = q.peer;
    }
    if (allowed(ctx)) pushBatch(ctx, PeerClient(peer, cfg_.peerToken, cfg_.peerTimeout), batch);
  }
}

// One check for the whole batch saves uploading what the peer already has. The check and each
// upload get a deadline of their own, so a slow blob does not use up the time of the next. Nothing
// is queued again after a failure.
void Replicator::pushBatch(const Context& ctx, const PeerClient& peer, const std::vector<std::string>& hashes) {
  std::string who = shortId(peer.peer().deviceId);
  auto missing = peer.check(ctx.withTimeout(cfg_.pushDeadline, *cfg_.clock), hashes);
  if (!missing) {
    for (const auto& h : hashes) CV_LOG("[replicate] push {} → {}: check: {}", shortId(h), who, missing.error());
    return;
  }
  for (const auto& hash : *missing) {
    if (ctx.done()) return;
    std::string what = shortId(hash);
    auto blob = cfg_.store->openBlob(hash);
    if (!blob) {
      CV_LOG("[replicate] push {} → {}: upload: {}", what, who, blob.error());
      continue;
    }
    if (auto st = peer.upload(ctx.withTimeout(cfg_.pushDeadline, *cfg_.clock), hash, *blob, blob->size()); !st) {
      CV_LOG("[replicate] push {} → {}: upload: {}", what, who, st.error());
      continue;
    }
    CV_LOG("[replicate] pushed {} → {}", what, who);
  }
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
    if (!peers.error().is(hosted::errAuthExpired())) CV_LOG("[replicate] pull cycle: peer list: {}", peers.error());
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

// Set-aside blobs lie behind the cursor, so no later page need list them and they are asked for by
// hash. Success, or a blob that can never be had, ends the record; a failure on the peer's side
// adds to it; a local failure leaves it as it was, since it says nothing about the peer.
void Replicator::retrySetAside(const Context& ctx, const PeerClient& peer) {
  const std::string& peerId = peer.peer().deviceId;
  auto aside = cfg_.index->failedPulls(peerId, cfg_.pullSetAsideAfter, kPullRetriesPerCycle);
  if (!aside) {
    CV_LOG("[replicate] pull from {}: set-aside blobs: {}", shortId(peerId), aside.error());
    return;
  }
  for (const auto& hash : *aside) {
    if (ctx.done()) return;
    Error err;
    Outcome out = cfg_.store->has(hash) ? Outcome::Pulled : download(ctx, peer, hash, err);
    if (out == Outcome::Pulled || out == Outcome::Unpullable) {
      (void)cfg_.index->clearPullFailure(peerId, hash);
    } else if (out == Outcome::PeerFailure) {
      (void)cfg_.index->addPullFailure(peerId, hash);
    }
    if (out != Outcome::Pulled) CV_LOG("[replicate] pull {} ← {} (set aside): {}", shortId(hash), shortId(peerId), err);
  }
}

// The cursor moves past a page only when nothing in it can still arrive by asking again:
// a blob that failed here (quota, disk) or on the way (the peer's error, a cut transfer)
// holds it, except that a blob failing on the peer's side kPullSetAsideAfter times is set
// aside and tried on its own at the start of later cycles, so it cannot hold back the rest.
Status Replicator::pullFrom(const Context& ctx, const PeerClient& peer) {
  const std::string& peerId = peer.peer().deviceId;
  auto cursor = cfg_.index->pullCursor(peerId);
  if (!cursor) return failWrap("read cursor", cursor.error());
  auto page = peer.since(ctx, *cursor);
  if (!page) return fail(page.error());
  // Comes after since() has succeeded, so a peer that cannot be reached does not add failures to
  // these blobs, and before the test for an empty page, since they may be waiting when nothing new
  // is listed.
  retrySetAside(ctx, peer);
  if (page->shas.empty()) return ok();

  int pulled = 0;
  bool retryPage = false;
  std::vector<std::string> present;
  for (const auto& hash : page->shas) {
    // Leaving early keeps the old cursor. The page is listed again next time, and blobs already
    // stored are then found by has().
    if (ctx.done()) return fail(ctx.err());
    if (!isValidHash(hash)) continue;
    if (cfg_.store->has(hash)) {
      present.push_back(hash);
      continue;
    }
    Error err;
    // `continue` goes on to the next hash, while `break` only leaves the switch and reaches the
    // log line below.
    switch (download(ctx, peer, hash, err)) {
      case Outcome::Pulled:
        ++pulled;
        (void)cfg_.index->clearPullFailure(peerId, hash);
        continue;
      case Outcome::Unpullable:
        break;
      case Outcome::LocalFailure:
        retryPage = true;
        break;
      case Outcome::PeerFailure: {
        auto failures = cfg_.index->addPullFailure(peerId, hash);
        // With a limit of 3, counts of 1 and 2 hold the cursor and 3 lets it pass. A count that
        // could not be saved holds it too, or the blob would be passed over with no record to
        // retry it from.
        if (!failures || *failures < cfg_.pullSetAsideAfter) retryPage = true;
        break;
      }
    }
    CV_LOG("[replicate] pull {} ← {}: {}", shortId(hash), shortId(peerId), err);
  }
  BlobRecord owner{"", 0, cfg_.userId, cfg_.deviceId, unixSeconds(*cfg_.clock), "", "", ""};
  if (auto st = indexStrayBlobs(*cfg_.store, *cfg_.index, present, owner); !st) {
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

// Sets `err` for every outcome but Pulled. The order matters: room is reserved before bytes are
// written, the hash is compared before the blob is published, and the index record comes last.
Replicator::Outcome Replicator::download(const Context& ctx, const PeerClient& peer, const std::string& hash,
                                         Error& err) {
  auto resp = peer.download(ctx, hash);
  if (!resp) {
    err = resp.error();
    bool gone = err.is(errPeerStatus()) && err.message().rfind("HTTP 404", 0) == 0;
    return gone ? Outcome::Unpullable : Outcome::PeerFailure;
  }
  // Pulled blobs obey the same quota and free-space floor as uploads.
  auto room = cfg_.ledger->reserve(std::max<int64_t>(0, (*resp)->contentLength));
  if (!room) {
    err = Error(noRoomReason(room.error()));
    return Outcome::LocalFailure;
  }
  auto blob = cfg_.store->begin();
  if (!blob) {
    err = blob.error();
    return Outcome::LocalFailure;
  }
  // A missing length reserves nothing up front, and the reader then grows the reservation: a first
  // read of 4096 bytes holds 1 MiB when there is room, or just 4096 close to a limit.
  ReservingReader content((*resp)->body(), *room);
  if (auto st = blob->copyFrom(content); !st) {
    // No room, or a write that failed, is this node's failure; a read that failed (kept as
    // the cause) is the transfer's.
    if (st.error().is(errNoRoom())) {
      err = Error(noRoomReason(st.error()));
      return Outcome::LocalFailure;
    }
    err = st.error();
    return err.cause() ? Outcome::PeerFailure : Outcome::LocalFailure;
  }
  (*resp)->close();
  if (auto st = blob->finish(); !st) {
    err = st.error();
    return Outcome::LocalFailure;
  }
  if (blob->hash() != hash) {
    err = Error("hash mismatch on pull: got " + blob->hash() + ", expected " + hash);
    // Unpullable rather than a failure to retry, so one blob with wrong content does not hold the
    // cursor.
    return Outcome::Unpullable;
  }
  auto created = blob->publish();
  if (!created) {
    err = created.error();
    return Outcome::LocalFailure;
  }
  // `room` is released only on return, after the index has counted the blob. For a moment the
  // bytes count twice; the other order would let another writer take the same room.
  auto st = cfg_.index->recordBlob({hash, blob->size(), cfg_.userId, cfg_.deviceId, unixSeconds(*cfg_.clock), "", "", ""});
  if (!st) {
    err = st.error();
    return Outcome::LocalFailure;
  }
  return Outcome::Pulled;
}

}  // namespace cv::storage

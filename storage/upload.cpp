// POST /v1/blobs: a raw body with X-CV-* headers, or a multipart form whose "file" part
// streams straight into the store while it is hashed. The quota and the free-space floor
// are checked on the declared size first, then on the bytes that actually arrive.
#include "base/integer_text.hpp"
#include "base/text.hpp"
#include "hosted/reply.hpp"
#include "storage/hash.hpp"
#include "storage/multipart.hpp"
#include "storage/quota_ledger.hpp"
#include "storage/server.hpp"
#include "storage/server_json.hpp"

namespace cv::storage {

namespace {

constexpr std::string_view kKinds[] = {"photo", "video", "contact", "calendar", "health",
                                       "sms",   "calllog", "apk",   "file"};
constexpr const char* kKindList = "photo, video, contact, calendar, health, sms, calllog, apk, file";
constexpr size_t kFieldLimit = 64 * 1024;

bool validKind(std::string_view kind) {
  if (kind.empty()) return true;
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

int64_t declaredSize(std::string_view text) { return parseInt64(text).value_or(0); }

// Matched with Error::is: the body went past the upload limit.
const Error& errBodyTooLarge() {
  static const Error e = Error::sentinel("http: request body too large");
  return e;
}

// The request body up to a limit; reading past it fails the request.
class LimitedReader final : public net::Reader {
 public:
  LimitedReader(net::Reader& in, int64_t limit) : in_(in), left_(limit) {}
  Result<size_t> read(char* buf, size_t cap) override {
    if (left_ <= 0) {
      char probe;
      auto n = in_.read(&probe, 1);
      if (!n) return n;
      if (*n == 0) return size_t(0);
      return fail(errBodyTooLarge());
    }
    auto n = in_.read(buf, size_t(std::min<int64_t>(int64_t(cap), left_)));
    if (n) left_ -= int64_t(*n);
    return n;
  }

 private:
  net::Reader& in_;
  int64_t left_;
};

struct UploadFields {
  std::string hash;
  std::string size;
  std::string kind;
  std::string filename;
  std::string assetId;
};

struct Refusal {
  int status = 0;
  std::string text;
};

Result<std::string> readField(net::Reader& part) {
  auto v = net::readAll(part, kFieldLimit);
  if (!v) return fail(Error::withCause("multipart: form field: " + v.error().message(), v.error()));
  return v;
}

}  // namespace

void Server::upload(net::Request& req, net::ResponseWriter& w) {
  LimitedReader body(*req.body, cfg_.uploadBodyLimit);
  std::string contentType = req.headers.get("Content-Type");
  bool raw = !req.headers.get("X-CV-SHA256").empty() && !isFormData(contentType);

  auto answer = [&](const Refusal& r) { hosted::writeErr(w, r.status, r.text); };
  // What the client declares, checked in the order clients see their answers.
  auto refuseKind = [&](const std::string& kind) -> std::optional<Refusal> {
    if (validKind(kind)) return std::nullopt;
    return Refusal{400, std::string(raw ? "invalid X-CV-Kind " : "invalid kind ") + goQuote(kind) +
                            " (allowed: " + kKindList + ")"};
  };
  auto refuseFields = [&](const UploadFields& f) -> std::optional<Refusal> {
    if (!isValidHash(f.hash)) return Refusal{400, "invalid hash"};
    return refuseKind(f.kind);
  };
  // Room for the declared size, held while the content arrives and grown with it. The same
  // content stored already is not charged again.
  Reservation room;
  auto reserve = [&](const UploadFields& f, bool hashKnown) -> std::optional<Refusal> {
    int64_t credit = 0;
    if (hashKnown) {
      auto stored = idx_->presentSize(f.hash);
      if (!stored) return Refusal{500, stored.error().message()};
      credit = stored->value_or(0);
    }
    auto r = ledger_->reserve(declaredSize(f.size), credit);
    if (!r) return Refusal{r.error().is(errNoRoom()) ? 507 : 500, noRoomReason(r.error())};
    room = std::move(*r);
    return std::nullopt;
  };
  // Content that could not be taken: no room, a body over the limit, a body that broke off
  // (a read error, kept as the cause) or the node's own disk.
  auto contentFailed = [&](const Error& e) {
    if (e.is(errNoRoom())) return answer({507, noRoomReason(e)});
    if (e.is(errBodyTooLarge())) return answer({413, errBodyTooLarge().message()});
    if (e.cause()) return answer({400, e.cause()->message()});
    answer({500, e.message()});
  };

  UploadFields f;
  std::optional<PendingBlob> blob;
  if (raw) {
    f = {toLower(req.headers.get("X-CV-SHA256")), req.headers.get("X-CV-Size"), toLower(req.headers.get("X-CV-Kind")),
         req.headers.get("X-CV-Filename"), req.headers.get("X-CV-Asset-ID")};
    if (auto r = refuseFields(f)) return answer(*r);
    if (auto r = reserve(f, true)) return answer(*r);
    auto b = store_->begin();
    if (!b) return answer({500, b.error().message()});
    ReservingReader content(body, room);
    if (auto st = b->copyFrom(content); !st) return contentFailed(st.error());
    blob.emplace(std::move(*b));
  } else {
    auto boundary = multipartBoundary(contentType);
    if (!boundary) return answer({400, boundary.error().message()});
    MultipartReader form(body, *boundary);
    bool sawHash = false;
    for (;;) {
      auto part = form.nextPart();
      if (!part) {
        if (part.error().is(errBodyTooLarge())) return answer({413, errBodyTooLarge().message()});
        return answer({400, part.error().message()});
      }
      if (!*part) break;
      const std::string& name = (*part)->name;
      if (name == "file" && !(*part)->filename.empty() && !blob) {
        // Fields sent before the file let a refusal come before any content is read.
        if (sawHash) {
          if (auto r = refuseFields(f)) return answer(*r);
        }
        if (auto r = reserve(f, sawHash)) return answer(*r);
        auto b = store_->begin();
        if (!b) return answer({500, b.error().message()});
        ReservingReader content(form, room);
        if (auto st = b->copyFrom(content); !st) return contentFailed(st.error());
        blob.emplace(std::move(*b));
        continue;
      }
      std::string* target = name == "sha256"     ? &f.hash
                            : name == "size"     ? &f.size
                            : name == "kind"     ? &f.kind
                            : name == "filename" ? &f.filename
                            : name == "asset_id" ? &f.assetId
                                                 : nullptr;
      if (!target || !(*part)->filename.empty() || target->size() > 0) continue;  // first value wins
      auto value = readField(form);
      if (!value) return contentFailed(value.error());
      *target = target == &f.kind ? toLower(*value) : std::move(*value);
      if (target == &f.hash) sawHash = true;
    }
    if (!blob) return answer({400, "http: no such file"});
    // Fields sent after the file were not there when the content came in.
    if (auto r = refuseFields(f)) return answer(*r);
  }

  if (auto st = blob->finish(); !st) return answer({500, st.error().message()});
  if (blob->hash() != f.hash) {
    // The content never reached its name, so a blob stored earlier stays as it was.
    return answer({400, "hash mismatch: got " + blob->hash() + ", declared " + f.hash});
  }
  auto created = blob->publish();
  if (!created) return answer({500, created.error().message()});
  int64_t now = unixSeconds(*cfg_.clock);
  if (auto st = idx_->recordBlob({blob->hash(), blob->size(), cfg_.userId, cfg_.deviceId, now, f.kind, f.filename,
                                  f.assetId});
      !st) {
    return answer({500, st.error().message()});
  }
  room.release();  // the index total counts the blob now
  if (repl_ && req.headers.get("X-CV-Replication") != "true") repl_->push(blob->hash(), blob->size());
  writeUploadReply(w, blob->hash(), blob->size());
}

}  // namespace cv::storage

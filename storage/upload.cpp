// POST /v1/blobs: a raw body with X-CV-* headers, or a multipart form whose "file" part
// streams straight into the store while it is hashed. The quota and the free-space floor
// are checked on the declared size first, then on the bytes that actually arrive.
#include <charconv>

#include "base/text.hpp"
#include "storage/hash.hpp"
#include "storage/multipart.hpp"
#include "storage/quota.hpp"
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

int64_t declaredSize(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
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
      return fail("http: request body too large");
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
  if (!v) return fail("multipart: form field: " + v.error().message());
  return v;
}

}  // namespace

void Server::upload(net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") {
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(405);
    (void)w.write("method not allowed\n");
    return;
  }
  LimitedReader body(*req.body, cfg_.uploadBodyLimit);
  std::string contentType = req.headers.get("Content-Type");
  bool raw = !req.headers.get("X-CV-SHA256").empty() && !startsWith(toLower(contentType), "multipart/");

  Allowance room;
  // The checks on what the client declares, in the order clients see their answers.
  auto refuseKind = [&](const std::string& kind) -> std::optional<Refusal> {
    if (validKind(kind)) return std::nullopt;
    return Refusal{400, std::string(raw ? "invalid X-CV-Kind " : "invalid kind ") + goQuote(kind) +
                            " (allowed: " + kKindList + ")"};
  };
  auto refuse = [&](const UploadFields& f) -> std::optional<Refusal> {
    if (!isValidHash(f.hash)) return Refusal{400, "invalid hash"};
    if (auto r = refuseKind(f.kind)) return r;
    int64_t used = idx_->totalBytes().value_or(0);
    auto free = freeBytes();
    int64_t quota = effectiveQuota(cfg_.maxBytes, free);
    if (auto why = refuseUpload(declaredSize(f.size), used, quota, free); !why.empty()) return Refusal{507, why};
    room = allowance(used, quota, free);
    return std::nullopt;
  };
  auto answer = [&](const Refusal& r) { net::writeErr(w, r.status, r.text); };
  // A write that failed: too many bytes for the quota or the disk, or a read or disk error.
  auto writeFailed = [&](const Error& e, int status) {
    if (e.is(errBlobTooLarge())) return answer({507, room.reason});
    answer({status, e.message()});
  };
  // A form that breaks off is a malformed request (the store keeps the read error as the
  // cause); a disk that fails is the node's fault.
  auto formFailed = [&](const Error& e) {
    if (e.is(errBlobTooLarge())) return answer({507, room.reason});
    if (e.cause()) return answer({400, e.cause()->message()});
    answer({500, e.message()});
  };

  UploadFields f;
  std::optional<PendingBlob> blob;
  bool checked = false;
  if (raw) {
    f = {toLower(req.headers.get("X-CV-SHA256")), req.headers.get("X-CV-Size"), toLower(req.headers.get("X-CV-Kind")),
         req.headers.get("X-CV-Filename"), req.headers.get("X-CV-Asset-ID")};
    if (auto r = refuse(f)) return answer(*r);
    checked = true;
    auto b = store_->begin(room.bytes);
    if (!b) return answer({500, b.error().message()});
    if (auto st = b->copyFrom(body); !st) return writeFailed(st.error(), 500);
    blob.emplace(std::move(*b));
  } else {
    auto boundary = multipartBoundary(contentType);
    if (!boundary) return answer({400, boundary.error().message()});
    MultipartReader form(body, *boundary);
    bool sawHash = false;
    for (;;) {
      auto part = form.nextPart();
      if (!part) return answer({400, part.error().message()});
      if (!*part) break;
      const std::string& name = (*part)->name;
      if (name == "file" && !(*part)->filename.empty() && !blob) {
        // Fields sent before the file let a refusal come before any content is read.
        if (sawHash) {
          if (auto r = refuse(f)) return answer(*r);
          checked = true;
        } else {
          UploadFields none{std::string(64, '0'), f.size, "", "", ""};
          if (auto r = refuse(none)) return answer(*r);
        }
        auto b = store_->begin(room.bytes);
        if (!b) return answer({500, b.error().message()});
        if (auto st = b->copyFrom(form); !st) return formFailed(st.error());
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
      if (!value) return answer({400, value.error().message()});
      *target = target == &f.kind ? toLower(*value) : std::move(*value);
      if (target == &f.hash) sawHash = true;
    }
    if (!blob) return answer({400, "http: no such file"});
    // A kind sent after the file was not there when the fields were checked.
    if (checked) {
      if (auto r = refuseKind(f.kind)) return answer(*r);
    } else {
      if (auto r = refuse(f)) return answer(*r);
      // The file came before its fields: apply the byte limit now.
      if (room.bytes >= 0 && blob->size() > room.bytes) return answer({507, room.reason});
    }
  }

  if (auto st = blob->finish(); !st) return answer({500, st.error().message()});
  if (blob->hash() != f.hash) {
    // The content never reached its name, so a blob stored earlier stays as it was.
    return answer({400, "hash mismatch: got " + blob->hash() + ", declared " + f.hash});
  }
  auto created = blob->publish();
  if (!created) return answer({500, created.error().message()});
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(cfg_.clock->now().time_since_epoch()).count();
  if (auto st = idx_->recordBlob({blob->hash(), blob->size(), cfg_.userId, cfg_.deviceId, now, f.kind, f.filename,
                                  f.assetId});
      !st) {
    return answer({500, st.error().message()});
  }
  if (repl_ && req.headers.get("X-CV-Replication") != "true") repl_->push(blob->hash(), blob->size());
  writeUploadReply(w, blob->hash(), blob->size());
}

}  // namespace cv::storage

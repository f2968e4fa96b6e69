/*
 * Imitates a model server whose state is a list of models shared by its endpoints: a completed
 * pull appends to it, a delete erases from it, and both the native and the OpenAI-style listings
 * are built from it on each request. Tests seed the list and script failures through the public
 * methods, while handlers run for the server, so both sides take the same mutex. Chat requests go
 * straight to the FakeChat member.
 */
#include "testing/fake_ollama.hpp"

#include <nlohmann/json.hpp>

namespace cv::testing {
namespace {
using nlohmann::json;

// Takes "name" and falls back to "model" when it is absent. The parse is told not to throw, so an
// unreadable or malformed body gives a non-object and hence an empty name.
std::string requestedName(net::Request& req) {
  auto body = net::readAll(*req.body);
  json in = json::parse(body ? *body : "", nullptr, false);
  if (!in.is_object()) return {};
  return in.value("name", in.value("model", std::string()));
}

// Headers have to be set before writeHeader() sends them.
void writeJson(net::ResponseWriter& w, int status, const json& j) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(j.dump());
}

}  // namespace

FakeOllama::FakeOllama() {
  http_.on("GET", "/api/version", Reply(200).header("Content-Type", "application/json").body(R"({"version":"0.5.7"})"));
  http_.on("GET", "/api/tags", [this](net::Request& req, net::ResponseWriter& w) { tags(req, w); });
  http_.on("POST", "/api/pull", [this](net::Request& req, net::ResponseWriter& w) { pull(req, w); });
  http_.on("DELETE", "/api/delete", [this](net::Request& req, net::ResponseWriter& w) { remove(req, w); });
  // modelNames() locks and returns a copy, so nothing is locked while the reply is written.
  http_.on("GET", "/v1/models", [this](net::Request&, net::ResponseWriter& w) {
    json data = json::array();
    for (const auto& n : modelNames()) data.push_back({{"id", n}, {"object", "model"}, {"owned_by", "library"}});
    writeJson(w, 200, {{"object", "list"}, {"data", data}});
  });
  http_.on("POST", "/v1/chat/completions", [this](net::Request& req, net::ResponseWriter& w) { chat_.serve(req, w); });
}

// Appends without looking for the name: a model added twice is listed twice, and remove() erases
// only the first.
void FakeOllama::addModel(FakeModel m) {
  std::lock_guard lock(mu_);
  models_.push_back(std::move(m));
}

std::vector<std::string> FakeOllama::modelNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& m : models_) names.push_back(m.name);
  return names;
}

// An empty `text` leaves the pull successful, because pull() takes an empty error as none.
void FakeOllama::failPull(const std::string& model, std::string text) {
  std::lock_guard lock(mu_);
  pullErrors_[model] = std::move(text);
}

// pull() looks only for the key, so the cut applies to each later pull of this model.
void FakeOllama::cutPull(const std::string& model) {
  std::lock_guard lock(mu_);
  pullCuts_[model] = true;
}

// Passing 200 brings the normal list back.
void FakeOllama::failTags(int status) {
  std::lock_guard lock(mu_);
  tagsStatus_ = status;
}

void FakeOllama::tags(net::Request&, net::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  if (tagsStatus_ != 200) return writeJson(w, tagsStatus_, {{"error", "tags failed"}});
  json list = json::array();
  for (const auto& m : models_)
    list.push_back({{"name", m.name},
                    {"model", m.name},
                    {"size", m.size},
                    {"digest", "sha256:00"},
                    {"details",
                     {{"format", "gguf"},
                      {"family", m.family},
                      {"parameter_size", m.parameterSize},
                      {"quantization_level", m.quantization}}}});
  writeJson(w, 200, {{"models", list}});
}

// Streams one JSON object per line. The 200 goes out before the outcome is known to the client, so
// a scripted failure arrives as an error line inside a successful response. If a model has both a
// cut and an error scripted, the cut wins.
void FakeOllama::pull(net::Request& req, net::ResponseWriter& w) {
  std::string name = requestedName(req);
  std::string error;
  bool cut = false;
  {
    // The script is copied out and the lock dropped before streaming: addModel() below locks the
    // same non-recursive mutex, and a slow client must not block the other endpoints.
    std::lock_guard lock(mu_);
    if (auto it = pullErrors_.find(name); it != pullErrors_.end()) error = it->second;
    cut = pullCuts_.contains(name);
  }
  w.headers().set("Content-Type", "application/x-ndjson");
  w.writeHeader(200);
  // Flushes each line so that the client sees progress step by step; false means that the line
  // could not be sent.
  auto send = [&](const json& j) { return w.write(j.dump() + "\n") && w.flush(); };
  send({{"status", "pulling manifest"}});
  // Progress goes 0, 400, 1000 of 1000, so even a cut or failing pull first reports all bytes as
  // completed.
  for (int64_t done : {0, 400, 1000})
    if (!send({{"status", "pulling sha256:00"}, {"digest", "sha256:00"}, {"total", 1000}, {"completed", done}})) return;
  if (cut) {
    w.abort(true);
    return;
  }
  if (!error.empty()) {
    send({{"error", error}});
    return;
  }
  send({{"status", "verifying sha256 digest"}});
  send({{"status", "success"}});
  // Reached only by a pull that was neither cut nor failed; fields other than the name keep their
  // defaults, such as size 1000.
  addModel(FakeModel{name});
}

void FakeOllama::remove(net::Request& req, net::ResponseWriter& w) {
  std::string name = requestedName(req);
  std::lock_guard lock(mu_);
  auto it = std::find_if(models_.begin(), models_.end(), [&](const FakeModel& m) { return m.name == name; });
  // An unknown name, or the empty one from an unreadable body, gets 404 and leaves the list alone.
  if (it == models_.end()) return writeJson(w, 404, {{"error", "model '" + name + "' not found"}});
  models_.erase(it);
  w.writeHeader(200);
}

}  // namespace cv::testing

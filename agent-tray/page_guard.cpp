/*
 * Decides whether a request to a local page may go on, and writes the tray pages' replies. A
 * change passes through admit() first, then the method check, then the secret check, and the first
 * failure answers the request, so a caller that gets false must not reply again. Port and secret
 * are fixed when the guard is built.
 */
#include "agent-tray/page_guard.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace cv::tray {

namespace {

// Reads all bytes instead of stopping at the first difference, so the time taken doesn't tell how
// much matched. Empty values never match, which makes a missing header or form field fail.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Pages contain the run's secret and callback URLs can carry a token, so replies are kept out of
// caches, frames and Referer headers.
void setNoStore(net::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("X-Frame-Options", "DENY");
  w.headers().set("Referrer-Policy", "no-referrer");
}

}  // namespace

std::string newPageSecret() { return hexEncode(net::randomBytes(16)); }

PageGuard::PageGuard(int port) : port_(port), secret_(newPageSecret()) {}

std::string PageGuard::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool PageGuard::admit(const net::Request& req, net::ResponseWriter& w) const {
  const std::string port = ":" + std::to_string(port_);
  const std::string host = req.headers.get("Host");
  const bool hostOk = host == "127.0.0.1" + port || host == "localhost" + port;
  const std::string origin = req.headers.get("Origin");
  // An absent Origin is accepted, as ordinary navigation often sends none; one that is present but
  // empty is refused.
  const bool originOk = !req.headers.has("Origin") || origin == this->origin() || origin == "http://localhost" + port;
  if (hostOk && originOk) return true;
  CV_LOG("[setup] refused a {} {} from another site (Host {}, Origin {})", req.method, req.path, goQuote(host),
         goQuote(origin));
  replyText(w, 403, "forbidden");
  return false;
}

bool PageGuard::admitChange(const net::Request& req, net::ResponseWriter& w, const std::string& formSecret) const {
  if (!admit(req, w)) return false;
  if (req.method != "POST") {
    replyText(w, 405, "method not allowed");
    return false;
  }
  if (sameSecret(req.headers.get("X-Corvane-Secret"), secret_) || sameSecret(formSecret, secret_)) return true;
  replyText(w, 403, "forbidden");
  return false;
}

void replyText(net::ResponseWriter& w, int status, const std::string& text) {
  // Headers have to be set before writeHeader sends them.
  setNoStore(w);
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(text);
}

void replyHtml(net::ResponseWriter& w, int status, const std::string& html) {
  setNoStore(w);
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(html);
}

void redirect(net::ResponseWriter& w, const std::string& location) {
  setNoStore(w);
  w.headers().set("Location", location);
  w.writeHeader(302);
}

}  // namespace cv::tray

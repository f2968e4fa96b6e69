/*
 * Runs a real listener on loopback and hands each accepted connection to a script on its own
 * thread. The acceptor thread takes connections and starts Impl::serve, which does the TLS
 * handshake if there is one, wraps the socket in a Peer and calls the script. Blocking waits are
 * cut into short polls so that the stop and release flags are noticed. The destructor relies on a
 * fixed order: stop the acceptor, shut the open sockets down, join the connection threads, and
 * only then free what they use.
 */
#include "net/script_server_test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/crypto.hpp"

namespace cv::net::testpeer {
namespace {

using Steady = std::chrono::steady_clock;
// The longest one poll waits before its loop looks at the stopping and release flags again.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// The data pointer belongs to the BIO, so the text is copied out before the caller frees it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TestCert makeTestCert(const std::vector<std::string>& ipSans, const std::vector<std::string>& dnsSans) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions such as the
  // alternative names below.
  X509_set_version(cert, 2);
  // Taken from the clock so that certificates made one after another differ; the mask keeps the
  // number non-negative and within 31 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(Steady::now().time_since_epoch().count() & 0x7fffffff));
  // Starts an hour in the past, so a slightly different clock doesn't find the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  std::string san;
  for (const auto& ip : ipSans) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& dns : dnsSans) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  if (!san.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field is set, because the signature covers them all.
  X509_sign(cert, key, EVP_sha256());

  TestCert out;
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  out.certPem = bioText(certBio);
  BIO_free(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(keyBio);
  BIO_free(keyBio);
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  out.fingerprint = sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// State shared by the acceptor, the connection threads and the test's own thread. Flags and
// counters are atomic, so they are read without the mutex.
struct ScriptServer::Impl {
  Script script;
  SSL_CTX* tls = nullptr;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> releaseWaiters{false};
  std::atomic<int> connections{0};
  std::atomic<size_t> bytesReceived{0};
  std::atomic<int> handshakes{0};
  std::mutex mu;  // guards openFds and threads
  std::set<int> openFds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void acceptLoop();
  void serve(int fd);
};

namespace {

// One connection as its script sees it, used on that connection's thread. Bytes that arrive beyond
// what a read asked for stay in buffered_ for the next read. A read that fails leaves its partial
// input there too, so readSome can still fetch it.
class Peer final : public PeerConn {
 public:
  Peer(ScriptServer::Impl& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}

  std::string readHead() override { return readUntil("\r\n\r\n"); }

  std::string readUntil(std::string_view marker) override {
    while (buffered_.find(marker) == std::string::npos)
      if (!fill()) return "";
    size_t end = buffered_.find(marker) + marker.size();
    std::string out = buffered_.substr(0, end);
    buffered_.erase(0, end);
    return out;
  }

  std::string readExactly(size_t n) override {
    while (buffered_.size() < n)
      if (!fill()) return "";
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  std::string readSome() override {
    if (buffered_.empty() && !fill()) return "";
    return std::exchange(buffered_, {});
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        size_t put = 0;
        n = SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1 ? static_cast<ssize_t>(put) : -1;
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes that arrive while waiting are buffered and counted, and the wait goes on. The read
  // time-out doesn't apply here.
  void waitForClientClose() override {
    while (!server_.stopping && !server_.releaseWaiters) {
      if (!fill(/*untilReleased=*/true)) return;
    }
  }

  // Shuts the socket down but leaves the descriptor open: serve() still owns it and closes it
  // after the script returns.
  void cut() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Reads more into the buffer; false at the end, on an error or after the read time-out.
  bool fill(bool untilReleased = false) {
    // The limit starts afresh with each fill, so readUntil and readExactly can take longer in
    // total while bytes keep coming.
    auto giveUp = Steady::now() + kPeerReadTimeout;
    while (!server_.stopping && !(untilReleased && server_.releaseWaiters)) {
      if (!untilReleased && Steady::now() > giveUp) return false;
      // Bytes OpenSSL has already decrypted no longer show on the socket, so polling for them
      // could wait until the time-out with data at hand.
      if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
        if (ready == 0) continue;
        if (ready < 0) return false;
      }
      char buf[16 * 1024];
      ssize_t n;
      if (ssl_) {
        size_t got = 0;
        n = SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1 ? static_cast<ssize_t>(got) : 0;
      } else {
        n = ::recv(fd_, buf, sizeof buf, 0);
      }
      if (n <= 0) return false;
      server_.bytesReceived += static_cast<size_t>(n);
      buffered_.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  ScriptServer::Impl& server_;
  int fd_;
  SSL* ssl_;
  std::string buffered_;
};

}  // namespace

void ScriptServer::Impl::acceptLoop() {
  while (!stopping) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections;
    // Held over both steps, with the descriptor recorded before its thread starts, so the erase at
    // the end of serve() can't come before the insert.
    std::lock_guard lock(mu);
    openFds.insert(fd);
    threads.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptServer::Impl::serve(int fd) {
  // A backstop for blocking TLS calls: no single socket read waits longer than this.
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kPeerReadTimeout).count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    ready = SSL_accept(ssl) == 1;
    if (ready) ++handshakes;
    ERR_clear_error();
  }
  if (ready) {
    Peer peer(*this, fd, ssl);
    // All connections call the same script object, possibly at the same time, so state it captures
    // needs its own locking. The peer lives only for this call.
    script(peer);
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that was closed and reused in between.
  std::lock_guard lock(mu);
  openFds.erase(fd);
  ::close(fd);
}

ScriptServer::ScriptServer(Script script, std::optional<TestCert> tls) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if (tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(tls->certPem.data(), static_cast<int>(tls->certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(tls->keyPem.data(), static_cast<int>(tls->keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    if (!cert || !key || SSL_CTX_use_certificate(impl_->tls, cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->tls, key) != 1)
      throw std::runtime_error("test server: bad certificate");
    // The context holds its own references to the certificate and key, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one. Since listen()
  // has run before the constructor returns, a client can connect at once, even before the
  // acceptor's first poll.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test server: cannot listen");
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the loop and the threads it starts read listenFd and tls without a lock.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  impl_->stopping = true;
  // Once the acceptor has ended, no connection or thread can be added, so the lists below are
  // complete.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock: each needs the mutex at the end of
    // serve(), so joining while holding it would deadlock.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
  SSL_CTX_free(impl_->tls);
}

int ScriptServer::port() const { return impl_->port; }
std::string ScriptServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}
int ScriptServer::connections() const { return impl_->connections; }
size_t ScriptServer::bytesReceived() const { return impl_->bytesReceived; }
int ScriptServer::handshakes() const { return impl_->handshakes; }
// The flag is never cleared, so later calls to waitForClientClose return at once as well.
void ScriptServer::releaseWaiters() { impl_->releaseWaiters = true; }

}  // namespace cv::net::testpeer

/*
 * Applies configuration texts to an in-memory WireGuard device and renders its state back as text.
 * The factory builds a shared state per device, keeps one reference and hands out a thin device
 * object holding another, so a test can still inspect a state after its device is closed or
 * destroyed. Set, get, up and close all act on that state under its mutex. Scripted failures are
 * stored first and consumed or checked by later calls. Hooks run with a mutex held, so a hook must
 * not call back into the object that invokes it.
 */
#include "platform/fake/fake_wireguard.hpp"

#include <algorithm>
#include <charconv>

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::platform {
namespace {

const char* kInvalid = "errno=-22";

// Succeeds only when the whole text is a number: "80x", "" and "+80" fail. A minus sign is
// accepted, so callers check the range themselves.
bool parseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// 64 hex digits in either case, given back in lower case.
bool parseKeyHex(std::string_view s, std::string& out) {
  if (s.size() != 64) return false;
  auto bytes = hexDecode(s);
  if (!bytes) return false;
  out = hexEncode(*bytes);
  return true;
}

// wireguard-go takes only IP literals with a port; IPv6 inside brackets.
bool validEndpoint(std::string_view s) {
  // The last colon splits off the port, because an IPv6 host contains colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0;
  if (!parseInt(s.substr(colon + 1), port) || port < 0 || port > 65535) return false;
  auto host = s.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
  return Ipv4::parse(host).has_value();
}

}  // namespace

Status FakeWireGuardState::set(std::string_view text) {
  std::lock_guard lock(mu_);
  // Recorded before any check, so texts() also lists refused texts.
  texts_.emplace_back(text);
  if (closed_) return fail("device closed");
  if (failSets_ > 0) {
    failSets_--;
    return fail(kInvalid);
  }
  auto lines = split(text, '\n');
  // A final newline leaves one empty piece, which is dropped. Only one is, so a text ending in two
  // newlines still fails as having a blank line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Null means device-level lines are expected; otherwise it is the peer that the following lines
  // configure. Device keys are refused while a peer is selected, which also keeps replace_peers
  // from clearing the map under this pointer.
  FakeWgPeer* peer = nullptr;
  std::string peerKey;
  for (const auto& line : lines) {
    // A blank line ends the operation on the real device: it means a text builder bug.
    if (line.empty()) return fail("fake device: blank line inside a set text");
    auto eq = line.find('=');
    if (eq == std::string::npos) return fail(kInvalid);
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key" && !peer) {
      std::string hex;
      if (!parseKeyHex(value, hex)) return fail(kInvalid);
      auto raw = *hexDecode(hex);
      // Curve25519 clamping: the low three bits of the first byte are cleared, the top bit of the
      // last is cleared and the next one set. A first byte ff becomes f8, a last byte ff becomes
      // 7f.
      raw[0] = char(uint8_t(raw[0]) & 248);
      raw[31] = char((uint8_t(raw[31]) & 127) | 64);
      privateKeyHex_ = hexEncode(raw);
    } else if (key == "listen_port" && !peer) {
      int port = 0;
      if (!parseInt(value, port) || port < 0 || port > 65535) return fail(kInvalid);
      // Port 0 asks for an automatic choice, which here is the port the factory scripted, so tests
      // can predict it.
      listenPort_ = port == 0 ? scriptedPort_ : port;
    } else if (key == "replace_peers" && !peer) {
      if (value != "true") return fail(kInvalid);
      peers_.clear();
    } else if (key == "public_key") {
      if (!parseKeyHex(value, peerKey)) return fail(kInvalid);
      // Selects the peer, creating it if new. Map entries do not move when others are added, so
      // the pointer stays valid.
      peer = &peers_[peerKey];
    } else if (!peer) {
      return fail(kInvalid);
    } else if (key == "remove") {
      if (value != "true") return fail(kInvalid);
      peers_.erase(peerKey);
      // The erased entry must not be reached again; peer lines now fail until another public_key
      // line.
      peer = nullptr;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return fail(kInvalid);
      peer->allowedIps.clear();
    } else if (key == "allowed_ip") {
      auto cidr = Cidr::parse(value);
      if (!cidr) return fail(kInvalid);
      std::string masked = cidr->toString();
      for (auto& [k, other] : peers_) std::erase(other.allowedIps, masked);
      peer->allowedIps.push_back(masked);
    } else if (key == "endpoint") {
      if (!validEndpoint(value)) return fail(kInvalid);
      peer->endpoint = value;
    } else if (key == "persistent_keepalive_interval") {
      int ka = 0;
      if (!parseInt(value, ka) || ka < 0 || ka > 65535) return fail(kInvalid);
      peer->keepalive = ka;
    } else if (key == "preshared_key" || key == "protocol_version") {
      // accepted and ignored
    } else {
      return fail(kInvalid);
    }
  }
  return ok();
}

// The closed check comes first, then the scripted failure, then the scripted empty answer, so a
// failure wins when both are on.
Result<std::string> FakeWireGuardState::get() {
  std::lock_guard lock(mu_);
  if (closed_) return fail("device closed");
  if (failGets_) return fail("fake device: get failed");
  if (emptyGets_) return std::string();
  std::string out;
  if (!privateKeyHex_.empty()) out += "private_key=" + privateKeyHex_ + "\n";
  out += "listen_port=" + std::to_string(listenPort_) + "\n";
  for (const auto& [key, p] : peers_) {  // sorted by key, like a map order would be
    out += "public_key=" + key + "\n";
    if (!p.endpoint.empty()) out += "endpoint=" + p.endpoint + "\n";
    out += "last_handshake_time_sec=" + std::to_string(p.lastHandshakeSec) + "\n";
    out += "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n";
    out += "persistent_keepalive_interval=" + std::to_string(p.keepalive) + "\n";
    for (const auto& a : p.allowedIps) out += "allowed_ip=" + a + "\n";
  }
  return out;
}

void FakeWireGuardState::setHandshake(const std::string& hex, int64_t unixSec) {
  std::lock_guard lock(mu_);
  // Lower case matches the keys that set() stores.
  peers_[toLower(hex)].lastHandshakeSec = unixSec;
}
// Replaces any count still pending; 0 cancels it. Calls on a closed device do not use it up.
void FakeWireGuardState::failNextSet(int n) { std::lock_guard lock(mu_); failSets_ = n; }
void FakeWireGuardState::failGets(bool f) { std::lock_guard lock(mu_); failGets_ = f; }
void FakeWireGuardState::emptyGets(bool e) { std::lock_guard lock(mu_); emptyGets_ = e; }
void FakeWireGuardState::failNextUp() { std::lock_guard lock(mu_); failUp_ = true; }
std::vector<std::string> FakeWireGuardState::texts() { std::lock_guard lock(mu_); return texts_; }
std::string FakeWireGuardState::privateKeyHex() { std::lock_guard lock(mu_); return privateKeyHex_; }
int FakeWireGuardState::listenPort() { std::lock_guard lock(mu_); return listenPort_; }
// Returns a copy, so the caller can read it without the lock while the device changes.
std::map<std::string, FakeWgPeer> FakeWireGuardState::peers() { std::lock_guard lock(mu_); return peers_; }
bool FakeWireGuardState::isUp() { std::lock_guard lock(mu_); return up_; }
bool FakeWireGuardState::closed() { std::lock_guard lock(mu_); return closed_; }

// Forwards to the shared state and holds nothing else. It locks the state's mutex directly in up()
// and close(), so neither may call the state's own locking methods.
class FakeWireGuardDevice final : public WireGuardDevice {
 public:
  explicit FakeWireGuardDevice(std::shared_ptr<FakeWireGuardState> s) : s_(std::move(s)) {}
  ~FakeWireGuardDevice() override { close(); }
  // Needs no lock, as the name is never changed after construction.
  const std::string& interfaceName() const override { return s_->name(); }
  Status ipcSet(const Context&, std::string_view text) override { return s_->set(text); }
  Result<std::string> ipcGet(const Context&) override { return s_->get(); }
  Status up(const Context&) override {
    std::lock_guard lock(s_->mu_);
    // One-shot: the next up() after a failure can succeed.
    if (s_->failUp_) {
      s_->failUp_ = false;
      return fail("fake device: up failed");
    }
    s_->up_ = true;
    if (s_->hook_) s_->hook_(s_->name_, true, true);
    return ok();
  }
  void close() override {
    std::lock_guard lock(s_->mu_);
    // Makes a second close do nothing, so an explicit close followed by the destructor tells the
    // hook once.
    if (s_->closed_) return;
    s_->closed_ = true;
    s_->up_ = false;
    if (s_->hook_) s_->hook_(s_->name_, false, false);
  }

 private:
  std::shared_ptr<FakeWireGuardState> s_;
};

// Unlike the one-shot failures, this one lasts until failEngine(false).
Status FakeWireGuardFactory::ensureEngine(const Context&, const std::string&) {
  std::lock_guard lock(mu_);
  if (failEngine_) return fail("fake: no userspace WireGuard engine");
  return ok();
}

Result<std::unique_ptr<WireGuardDevice>> FakeWireGuardFactory::createTun(const Context&, const std::string& name,
                                                                         int mtu) {
  std::lock_guard lock(mu_);
  // Attempts and MTU are noted before the scripted failure, so failed creations count too.
  attempts_++;
  lastMtu_ = mtu;
  if (failCreates_ > 0) {
    failCreates_--;
    return fail("fake: cannot create TUN " + name);
  }
  // A port is used up only by a successful creation: by default the first device gets 51001, the
  // next 51002.
  auto state = std::make_shared<FakeWireGuardState>(name, nextPort_++);
  // The device keeps its own copy of the hook, so a later setInterfaceHook affects only devices
  // created afterwards.
  state->hook_ = hook_;
  if (failNextSet_) state->failSets_ = 1;
  if (failNextUp_) state->failUp_ = true;
  // Both flags pass to this device alone. A failed creation returns earlier and leaves them for
  // the next success.
  failNextSet_ = failNextUp_ = false;
  devices_.push_back(state);
  if (hook_) hook_(name, true, false);
  return std::unique_ptr<WireGuardDevice>(new FakeWireGuardDevice(state));
}

void FakeWireGuardFactory::failCreates(int n) { std::lock_guard lock(mu_); failCreates_ = n; }
void FakeWireGuardFactory::failEngine(bool f) { std::lock_guard lock(mu_); failEngine_ = f; }
void FakeWireGuardFactory::setNextListenPort(int port) { std::lock_guard lock(mu_); nextPort_ = port; }
void FakeWireGuardFactory::failNextDeviceSet() { std::lock_guard lock(mu_); failNextSet_ = true; }
void FakeWireGuardFactory::failNextDeviceUp() { std::lock_guard lock(mu_); failNextUp_ = true; }
void FakeWireGuardFactory::setInterfaceHook(FakeInterfaceHook hook) { std::lock_guard lock(mu_); hook_ = std::move(hook); }
std::vector<std::shared_ptr<FakeWireGuardState>> FakeWireGuardFactory::devices() {
  std::lock_guard lock(mu_);
  return devices_;
}
std::shared_ptr<FakeWireGuardState> FakeWireGuardFactory::last() {
  std::lock_guard lock(mu_);
  return devices_.empty() ? nullptr : devices_.back();
}
int FakeWireGuardFactory::liveDevices() {
  // Works on a copy of the list, so the factory's lock is free while each device's lock is taken.
  // Holding mu_ across devices() would deadlock.
  auto all = devices();
  return int(std::count_if(all.begin(), all.end(), [](auto& d) { return !d->closed(); }));
}
int FakeWireGuardFactory::createAttempts() { std::lock_guard lock(mu_); return attempts_; }
int FakeWireGuardFactory::lastMtu() { std::lock_guard lock(mu_); return lastMtu_; }

}  // namespace cv::platform

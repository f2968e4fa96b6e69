/*
 * Runs one wireguard-go process per device and controls it through two channels: the Unix socket
 * for the WireGuard configuration and the ip program for link state and MTU. The factory first
 * checks the name and any socket already there, then starts the process, hands it to a device
 * object, waits for the socket to answer and sets the MTU. A failure after the start closes the
 * device before the error is returned. The device owns the process, so closing or destroying it
 * ends the process and then clears up the socket and the interface.
 */
#include "platform/linux/wireguard_go.hpp"

#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace cv::platform {
namespace {

// Bit position in the CapEff mask that hasNetAdmin() tests.
constexpr int kCapNetAdmin = 12;
// How long one round of waitReady() waits for the child to end before it tries the socket again.
constexpr auto kPollStep = std::chrono::milliseconds(25);

// Looks a program up as a shell would. A name with a slash is tested as it stands and PATH is not
// consulted. An empty PATH entry means the current folder, so "/usr/bin::/bin" also tries
// "./wireguard-go".
bool onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// CAP_NET_ADMIN in the effective set: what creating a TUN interface needs.
bool hasNetAdmin() {
  // The capability mask is asked first because a process may hold the capability without being
  // root, or be root in a container without it. The user ID decides only when the file or its
  // CapEff line cannot be read.
  auto status = readFile("/proc/self/status");
  if (!status) return ::geteuid() == 0;
  for (auto& line : split(*status, '\n')) {
    if (!line.starts_with("CapEff:")) continue;
    // The value after the seven characters of "CapEff:" is hexadecimal without a prefix. A mask of
    // 0000000000001000 has just bit 12 set, so the shift leaves 1 and the answer is true.
    auto bits = std::strtoull(std::string(trimSpace(std::string_view(line).substr(7))).c_str(), nullptr, 16);
    return (bits >> kCapNetAdmin) & 1;
  }
  return ::geteuid() == 0;
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// Gives the last line of a log to explain an early exit, or an empty string when there is no path,
// no readable file or no text. Trimming the whole text before the split keeps a final newline from
// producing an empty last line.
std::string lastLine(const std::string& path) {
  if (path.empty()) return {};
  auto text = readFile(path);
  if (!text) return {};
  auto lines = split(trimSpace(*text), '\n');
  return lines.empty() ? std::string() : std::string(trimSpace(lines.back()));
}

// Owns the child process from construction on. The constructor does not wait for anything, so the
// factory calls waitReady() before it gives the device out.
class WireGuardGoDevice final : public WireGuardDevice {
 public:
  WireGuardGoDevice(ProcessRunner& runner, const WireGuardGoOptions& opts, std::string name,
                    std::unique_ptr<ChildProcess> child)
      : runner_(runner), opts_(opts), name_(std::move(name)), socket_(opts.socketDir + "/" + name_ + ".sock"),
        child_(std::move(child)) {}
  ~WireGuardGoDevice() override { close(); }

  const std::string& interfaceName() const override { return name_; }

  Status ipcSet(const Context& ctx, std::string_view text) override { return uapiSet(ctx, socket_, text, opts_.uapi); }
  Result<std::string> ipcGet(const Context& ctx) override { return uapiGet(ctx, socket_, opts_.uapi); }

  Status up(const Context& ctx) override { return ip(ctx, {"link", "set", "dev", name_, "up"}); }

  // Not part of the WireGuardDevice interface: the factory calls it while it still holds the
  // concrete type.
  Status setMtu(const Context& ctx, int mtu) { return ip(ctx, {"link", "set", "dev", name_, "mtu", std::to_string(mtu)}); }

  // Waits until the process answers on its socket, or fails with why it did not.
  Status waitReady(const Context& ctx) {
    // Each round checks for cancellation, then for an early exit, then for an answer. The short
    // wait on the child also paces the loop, so no separate sleep is needed.
    auto deadline = std::chrono::steady_clock::now() + opts_.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ctx.done()) return fail(ctx.err());
      if (auto ended = child_->wait(Context::background().withTimeout(kPollStep))) {
        // Tells close() that the process is already gone, so that it sends no signal to a process
        // ID the system may have given to another process.
        exited_ = true;
        std::string why = lastLine(opts_.logFile);
        auto status = ended->status();  // a clean exit (stopped by a signal it handles) is no error
        std::string how = status ? std::string("exit status 0") : status.error().message();
        return fail("wireguard-go exited at start (" + how + (why.empty() ? std::string(")") : "): " + why));
      }
      // The socket file alone is not enough, as it can exist before the process serves it. Only a
      // successful get counts as ready.
      if (fileExists(socket_) && uapiGet(ctx, socket_, opts_.uapi)) return ok();
    }
    return fail("wireguard-go did not open " + socket_ + " within the start time-out");
  }

  void close() override {
    std::lock_guard lock(mu_);
    // Makes repeated calls harmless, including the destructor's call after an explicit close.
    if (closed_) return;
    closed_ = true;
    if (!exited_) {
      // SIGTERM lets wireguard-go remove its socket and interface itself; SIGKILL is the fallback.
      ::kill(child_->pid(), SIGTERM);
      // stopGrace applies to each wait separately: with the default of 3 seconds, a process that
      // ignores SIGTERM can hold this call for 3 seconds before SIGKILL is sent.
      if (!child_->wait(Context::background().withTimeout(opts_.stopGrace))) {
        (void)child_->kill();
        (void)child_->wait(Context::background().withTimeout(opts_.stopGrace));
      }
      exited_ = true;
    }
    // The error_code form does not throw when removal fails, which matters because the destructor
    // runs this code. A socket that wireguard-go already removed is no error either.
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    // A TUN interface goes with the last descriptor; this covers one that another holder kept.
    if (interfaceExists(name_)) (void)ip(Context::background().withTimeout(opts_.stopGrace), {"link", "del", "dev", name_});
  }

 private:
  // Runs the ip program and reports two kinds of failure: the run itself failed, or the program
  // ended without success, in which case its trimmed output is part of the message.
  Status ip(const Context& ctx, std::vector<std::string> args) {
    args.insert(args.begin(), opts_.ipProgram);
    // The arguments are copied into the spec, not moved, because the error message below still
    // needs them.
    auto r = runner_.run(ctx, ProcessSpec{.argv = args});
    if (!r) return fail(r.error());
    if (!r->success())
      return fail(fmt::format("{}: {}: {}", describeArgv(args), r->status().error().message(), trimSpace(r->output)));
    return ok();
  }

  ProcessRunner& runner_;
  const WireGuardGoOptions opts_;  // a copy: a device may outlive its factory
  // Must stay declared before socket_, whose initialiser reads it: members are initialised in
  // declaration order.
  std::string name_;
  std::string socket_;
  std::unique_ptr<ChildProcess> child_;
  std::mutex mu_;  // guards exited_ and closed_
  bool exited_ = false;
  bool closed_ = false;
};

}  // namespace

// The kernel's name buffer has 16 bytes including the terminating null, hence 15 characters.
// Refusing '/' also keeps the name inside socketDir when it becomes part of the socket path.
Status checkInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..")
    return fail("invalid interface name " + goQuote(name));
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
    if (!okChar) return fail("invalid interface name " + goQuote(name));
  }
  return ok();
}

// Checks without starting anything, and reports the first missing requirement in the order
// program, TUN device, capability.
Status WireGuardGoFactory::ensureEngine(const Context&, const std::string&) {
  if (!onPath(opts_.program)) return fail(opts_.program + " not found on PATH (install the wireguard-go package)");
  if (::access(opts_.tunDevice.c_str(), R_OK | W_OK) != 0)
    return fail(pathError("open", opts_.tunDevice, errno).message() + " (the mesh needs a TUN device)");
  if (!hasNetAdmin()) return fail("creating a TUN interface needs root (CAP_NET_ADMIN)");
  return ok();
}

Result<std::unique_ptr<WireGuardDevice>> WireGuardGoFactory::createTun(const Context& ctx, const std::string& name,
                                                                       int mtu) {
  // Has to come first, since the name goes into a file path and a command line below.
  if (auto st = checkInterfaceName(name); !st) return fail(st.error());
  std::string socket = opts_.socketDir + "/" + name + ".sock";
  if (fileExists(socket)) {
    // A socket nobody answers on is left from a process that was killed; a live one is not ours to take.
    if (uapiGet(ctx, socket, UapiSocketOptions{.timeout = std::chrono::seconds(1)}))
      return fail("a WireGuard device " + goQuote(name) + " is already running");
    std::error_code ec;
    std::filesystem::remove(socket, ec);
  }
  // The log's folder may not exist yet (the key's folder is made best-effort only).
  if (!opts_.logFile.empty()) {
    if (auto st = ensureDir(dirName(opts_.logFile), 0700); !st) return fail(st.error());
  }
  // "-f" and WG_PROCESS_FOREGROUND keep wireguard-go from moving to the background. The child
  // started here therefore remains the process that serves the device, which waitReady() and
  // close() rely on.
  ProcessSpec spec{.argv = {opts_.program, "-f", name},
                   .env = {{"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}},
                   .outputFile = opts_.logFile};
  auto child = runner_.start(spec);
  if (!child) return fail(child.error());
  // From here on the device owns the child, so every later return path ends the process unless the
  // device is handed to the caller.
  auto dev = std::make_unique<WireGuardGoDevice>(runner_, opts_, name, std::move(*child));
  if (auto st = dev->waitReady(ctx); !st) {
    dev->close();
    return fail(st.error());
  }
  // Zero or a negative value leaves the MTU that wireguard-go chose.
  if (mtu > 0) {
    if (auto st = dev->setMtu(ctx, mtu); !st) {
      dev->close();
      return fail(st.error());
    }
  }
  return std::unique_ptr<WireGuardDevice>(std::move(dev));
}

}  // namespace cv::platform

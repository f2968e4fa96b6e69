/*
 * Builds the tray's pages as complete HTML strings. Each builder prepares an inner body, escaping
 * the values it puts in, and page() wraps that body with the head, the style and the card. Nothing
 * is kept between calls, so a page shows just what its arguments held.
 */
#include "agent-tray/pages.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::tray {

namespace {

// Goes into the page as a format argument, not as part of a format string, so its braces stay
// single.
constexpr std::string_view kStyle = R"(<style>
body{margin:0;font-family:system-ui,sans-serif;background:#f3f4f6;color:#111827}
.card{max-width:460px;margin:48px auto;background:#fff;border-radius:12px;padding:32px;box-shadow:0 4px 16px rgba(0,0,0,.08)}
h1{font-size:22px;margin:0 0 8px}h2{font-size:15px;margin:24px 0 8px;color:#374151}
.btn{display:block;width:100%;box-sizing:border-box;text-align:center;padding:12px;border-radius:8px;border:0;font-size:15px;cursor:pointer;text-decoration:none}
.primary{background:#4f46e5;color:#fff}.secondary{background:#e5e7eb;color:#111827;margin-top:8px}
.danger{background:#fff;color:#dc2626;border:1px solid #dc2626}
.row{display:flex;justify-content:space-between;align-items:center;padding:6px 0}
.note{color:#6b7280;font-size:13px}.mark{font-size:48px;text-align:center}
.buttons{display:flex;gap:8px;margin-top:24px}.buttons .btn{width:auto;flex:1}
input[type=text]{width:100%;box-sizing:border-box;padding:8px;border:1px solid #d1d5db;border-radius:6px}
code{background:#f3f4f6;padding:1px 4px;border-radius:4px}
</style>)";

// Title and body are inserted as they are; escaping is up to the builder that calls this.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{}</title>{}</head>"
                     "<body><div class=\"card\">{}</div></body></html>\n",
                     title, kStyle, body);
}

// A JSON text that is safe inside a <script> element.
std::string scriptValue(const Json& v) { return jsonCompact(v); }

}  // namespace

// Escapes both kinds of quote, so the result fits in element text and in quoted attributes. Call
// it once per value: a second pass would turn "&lt;" into "&amp;lt;". UTF-8 text passes unchanged,
// as the bytes of a multi-byte character never equal an ASCII one.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Offers two ways on: the /go link keeps the current server, and the form posts another one to
// /set-server. A plain HTML form can't set a request header, so the secret travels as a hidden
// field and reaches admitChange as `formSecret`.
std::string buildSignInHtml(const std::string& controlUrl, const std::string& formSecret) {
  return page("Corvane — Connect this device",
              fmt::format(R"(<h1>Connect this device</h1><p>Sign in to link this device to your account.</p>
<a class="btn primary" href="/go">Continue — sign in at {domain}</a>
<details style="margin-top:24px"><summary>Advanced: use a self-hosted server</summary>
<form method="POST" action="/set-server">
<p>Current server: <code>{url}</code>. For self-hosted Corvane, enter your server's address.</p>
<input type="hidden" name="secret" value="{secret}">
<input type="text" name="server" placeholder="{example}" autocomplete="off" spellcheck="false">
<button class="btn secondary" type="submit">Use this server and sign in</button>
</form></details>)",
                          fmt::arg("domain", htmlEscape(controlDomain(controlUrl))),
                          fmt::arg("url", htmlEscape(controlUrl)), fmt::arg("secret", htmlEscape(formSecret)),
                          fmt::arg("example", kExampleServer)));
}

// The raw string needs the ~ delimiter because history.back() is followed by a quote, and that
// pair of characters would end a plain R"(...)" literal. The message can hold text from the
// callback's query, hence the escaping.
std::string buildErrorHtml(const std::string& message) {
  return page("Corvane — Error", fmt::format(R"~(<div class="mark">✗</div><h1 style="color:#dc2626">Sign-in failed</h1>
<p>{}</p><a href="javascript:history.back()">Try again</a>)~",
                                             htmlEscape(message)));
}

// The body is fixed text and skips fmt::format, so there is nothing to escape here.
std::string buildConnectedHtml() {
  return page("Corvane — Connected", R"(<div class="mark">✓</div><h1 style="color:#16a34a">Setup complete!</h1>
<p>Corvane is now connecting in the background.</p><p>You can close this window.</p>)");
}

// Builds the variable pieces first and then fills one large template. `server` and `services` are
// finished HTML made from escaped values and must not be escaped again.
std::string buildSettingsHtml(const SettingsSnapshot& s, int port, const std::string& secret) {
  // `domain` stays raw and is escaped at each use, whereas `dashboard` is escaped when it is made
  // and goes into each href as it stands.
  const std::string domain = controlDomain(s.controlUrl);
  // A control URL from the settings file is shown as a link only when it is one.
  const std::string dashboard =
      normalizeServerUrl(s.controlUrl).empty() ? "#" : htmlEscape(s.controlUrl + "/dashboard");
  // Stays empty for the default control server, so the page then has no Server row.
  std::string server;
  if (s.controlUrl != kDefaultControlUrl)
    server = fmt::format(R"(<div class="row"><span>Server</span><span id="server">{}</span></div>)", htmlEscape(domain));
  std::string services;
  for (const auto& t : s.tunnels)
    services += fmt::format(R"(<div class="row tunnel"><span>{}.{}</span><span>→ {}</span></div>)",
                            htmlEscape(t.subdomain), htmlEscape(domain), htmlEscape(t.localAddr));
  // The loop added nothing in this case, so the note is the whole section.
  if (s.tunnels.empty())
    services = fmt::format(R"(<p class="note">No services exposed yet. Open <a href="{}" target="_blank" rel="noopener">dashboard</a> to publish your first service.</p>)",
                           dashboard);
  // 0 gives "0 peers", 1 gives "1 peer" and 2 gives "2 peers".
  std::string peers = s.peerCount == 1 ? "1 peer" : fmt::format("{} peers", s.peerCount);
  // This literal is a format string, so each brace meant for the script is doubled; a single one
  // would be read as a placeholder. `{secret}` has no quotes around it because the JSON encoding
  // brings its own. In the script, Save stops at a blank name, and a failed request enables the
  // button again so the user can retry. Sign out closes the window whether or not its request
  // succeeded. The keys in `edit` are what the /save handler reads, so rename them on both sides.
  std::string body = fmt::format(
      R"(<div style="display:flex;align-items:center;gap:12px"><svg width="40" height="40" viewBox="0 0 32 32"><rect width="32" height="32" rx="6" fill="#312e81"/><g stroke="#fff" stroke-width="1.4"><path d="M16 5v22M5 16h22M8.2 8.2l15.6 15.6M23.8 8.2L8.2 23.8"/></g><circle cx="16" cy="16" r="3" fill="#fff"/></svg><h1>Corvane Settings</h1></div>
<h2>Device</h2><label for="name">Device Name</label><input type="text" id="name" maxlength="48" value="{name}">{server}
<h2>Mesh Networking</h2><div class="row"><label><input type="checkbox" id="mesh"{mesh}> Enable mesh networking</label></div>
<p class="note">Connect this device to your private mesh network</p>
<div class="row"><span>Mesh IP</span><span id="meship">{meshIp}</span></div>
<div class="row"><span>Connected peers</span><span id="peers">{peers}</span></div>
<h2>Internet exposed services</h2>{services}
<h2>Startup</h2><div class="row"><label><input type="checkbox" id="autostart"{auto}> Start on login</label></div>
<p class="note">Launch Corvane automatically when you sign in</p>
<div class="buttons"><button class="btn danger" id="signout">Sign out</button><a class="btn secondary" style="margin-top:0" href="{dashboard}" target="_blank" rel="noopener">Dashboard ↗</a><button class="btn primary" id="save">Save</button></div>
<p id="saved" class="note" hidden>✓ Settings saved</p>
<script>
const base = "http://127.0.0.1:" + {port};
const secret = {secret};
function post(path, body) {{
  return fetch(base + path, {{method: "POST", headers: {{"Content-Type": "application/json", "X-Corvane-Secret": secret}}, body: JSON.stringify(body || {{}})}});
}}
document.getElementById("save").onclick = async () => {{
  const b = document.getElementById("save"), f = document.getElementById("name");
  b.disabled = true; b.textContent = "Saving…";
  const edit = {{DeviceID: f.value.trim(), MeshEnabled: document.getElementById("mesh").checked, AutoStart: document.getElementById("autostart").checked}};
  if (!edit.DeviceID) {{ b.disabled = false; b.textContent = "Save"; f.focus(); return; }}
  try {{
    const r = await post("/save", edit);
    if (!r.ok) throw new Error(r.status);
    document.getElementById("saved").hidden = false; b.textContent = "Saved";
    setTimeout(() => window.close(), 1200);
  }} catch (e) {{ b.disabled = false; b.textContent = "Save"; }}
}};
document.getElementById("signout").onclick = async () => {{
  if (!confirm("Sign out of Corvane on this device?")) return;
  try {{ await post("/signout"); }} finally {{ window.close(); }}
}};
</script>)",
      fmt::arg("name", htmlEscape(s.deviceId)), fmt::arg("server", server), fmt::arg("mesh", s.meshEnabled ? " checked" : ""),
      fmt::arg("meshIp", s.meshIp.empty() ? "Not connected" : htmlEscape(s.meshIp)), fmt::arg("peers", peers),
      fmt::arg("services", services), fmt::arg("auto", s.autoStart ? " checked" : ""), fmt::arg("dashboard", dashboard),
      fmt::arg("port", port), fmt::arg("secret", scriptValue(secret)));
  // The doubled braces are single by now. That does no harm, because page() takes the body as an
  // argument and fmt doesn't parse arguments for placeholders.
  return page("Corvane — Settings", body);
}

}  // namespace cv::tray

// Drives the tray's local pages in headless Chromium over the DevTools protocol.
// node --experimental-websocket drive_pages.js <chromium> <profile-dir> <url> <steps-json>
// Each step: {"eval": js} (run, awaited), or {"waitFor": js} (until truthy, 10 s at most).
const { spawn } = require("child_process");
const [chromium, profile, url, stepsJson] = process.argv.slice(2);
const steps = JSON.parse(stepsJson);

const browser = spawn(chromium, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"], { stdio: ["ignore", "ignore", "pipe"] });

function fail(why) { console.error(why); browser.kill("SIGKILL"); process.exit(1); }
setTimeout(() => fail("timed out"), 30000);

let stderr = "";
browser.stderr.on("data", (d) => {
  stderr += d;
  const m = stderr.match(/DevTools listening on (ws:\/\/\S+)/);
  if (m && !browser.started) { browser.started = true; drive(m[1]).catch((e) => fail(String(e))); }
});

async function drive(wsUrl) {
  const ws = new WebSocket(wsUrl);
  await new Promise((r) => (ws.onopen = r));
  let id = 0; const pending = new Map();
  ws.onmessage = (m) => { const msg = JSON.parse(m.data); if (pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); } };
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    const n = ++id; pending.set(n, resolve); ws.send(JSON.stringify({ id: n, method, params, sessionId }));
  });
  const { result: { targetId } } = await send("Target.createTarget", { url: "about:blank" });
  const { result: { sessionId } } = await send("Target.attachToTarget", { targetId, flatten: true });
  const evaluate = async (expression) => {
    const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
    return r.result && r.result.result ? r.result.result.value : undefined;
  };
  await send("Page.navigate", { url }, sessionId);
  for (const step of steps) {
    if (step.eval !== undefined) { await evaluate(step.eval); continue; }
    const until = Date.now() + 10000;
    while (!(await evaluate(step.waitFor))) {
      if (Date.now() > until) fail("never true: " + step.waitFor + "\npage: " + (await evaluate("document.body && document.body.innerText")));
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  console.log(await evaluate("document.body.innerText"));
  browser.kill("SIGKILL");
  process.exit(0);
}

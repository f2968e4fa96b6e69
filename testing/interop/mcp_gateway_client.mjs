// Drives the MCP gateway with the official SDK client:
// node mcp_gateway_client.mjs URL TOKEN ECHO_TOOL
// Prints one JSON line per step: {"kind": step, ...} or {"kind": "error", "op": step, "message": ...}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, echoTool] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));

async function step(op, fn) {
  try {
    out({ kind: op, ...(await fn()) });
  } catch (e) {
    out({ kind: "error", op, message: String(e?.message ?? e), code: e?.code });
  }
}

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "interop", version: "1.0.0" });
await step("connect", async () => {
  await client.connect(transport);
  return { server: client.getServerVersion()?.name, session: transport.sessionId };
});
await step("tools", async () => ({ names: (await client.listTools()).tools.map((t) => t.name) }));
await step("call", async () => {
  const r = await client.callTool({ name: echoTool, arguments: { text: "mail bob@example.com", n: 7 } });
  return { text: r.content?.[0]?.text, isError: r.isError ?? false };
});
await step("prompts", async () => ({ names: (await client.listPrompts()).prompts.map((p) => p.name) }));
await step("prompt", async () => {
  const r = await client.getPrompt({ name: "greet", arguments: { who: "ann" } });
  return { text: r.messages?.[0]?.content?.text };
});
await step("resources", async () => ({ uris: (await client.listResources()).resources.map((r) => r.uri) }));
await step("read", async () => ({ text: (await client.readResource({ uri: "memo://one" })).contents?.[0]?.text }));
await step("unknown", async () => {
  await client.callTool({ name: "nope__missing", arguments: {} });
  return {};
});
await step("close", async () => {
  await transport.terminateSession();
  await client.close();
  return {};
});

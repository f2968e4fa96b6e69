// A small MCP server written with the official SDK, for the gateway's interop tests and
// benchmark: "node mcp_echo_server.mjs stdio" or "node mcp_echo_server.mjs http PORT [json|sse] [DELAY_MS]".
// Over HTTP it prints "listening PORT" once it accepts connections.
import { randomUUID } from "node:crypto";
import express from "express";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const [mode, port = "0", reply = "json", delayMs = "0"] = process.argv.slice(2);
const delay = () => new Promise((r) => setTimeout(r, Number(delayMs)));

function makeServer() {
  const server = new McpServer({ name: "echo", version: "1.0.0" });
  server.registerTool(
    "echo",
    { description: "Echoes its arguments", inputSchema: { text: z.string(), n: z.number().optional() } },
    async (args) => {
      await delay();
      return { content: [{ type: "text", text: JSON.stringify(args) }] };
    },
  );
  server.registerPrompt("greet", { description: "A greeting", argsSchema: { who: z.string() } }, ({ who }) => ({
    messages: [{ role: "user", content: { type: "text", text: `hello ${who}` } }],
  }));
  server.registerResource("memo", "memo://one", { mimeType: "text/plain" }, async (uri) => ({
    contents: [{ uri: uri.href, text: "memo one" }],
  }));
  return server;
}

if (mode === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else {
  const app = express();
  app.use(express.json({ limit: "8mb" }));
  const sessions = new Map();
  app.post("/mcp", async (req, res) => {
    let transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: reply === "json",
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
  });
  app.delete("/mcp", async (req, res) => {
    const transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport) return res.status(404).end();
    sessions.delete(req.headers["mcp-session-id"]);
    await transport.handleRequest(req, res);
  });
  const listener = app.listen(Number(port), "127.0.0.1", () => console.log(`listening ${listener.address().port}`));
}

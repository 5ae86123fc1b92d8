// The MCP server as the assistant meets it, timed through the reference SDK
// client (the one pinned for the tests): connect + initialize, the search
// tool over every query, a page of a session and a long session's view.
// Prints one JSON object of figures in milliseconds.
//
//   node mcp_bench.mjs BIN QUERIES_FILE PAGE_SESSION LONG_SESSION ROUNDS
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, queriesFile, pageSession, longSession, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || "20");
const queries = readFileSync(queriesFile, "utf8").split("\n").map((q) => q.trim()).filter((q) => q.length > 0);

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
};
const median = (values) => quantile(values, 0.5);

async function connect() {
  const transport = new StdioClientTransport({ command: bin, args: [], env: process.env, stderr: "inherit" });
  const client = new Client({ name: "threadseek-e2e-bench", version: "1.0.0" });
  const started = performance.now();
  await client.connect(transport);
  return { client, ms: performance.now() - started };
}

async function timed(client, name, args) {
  const started = performance.now();
  const result = await client.callTool({ name, arguments: args });
  const ms = performance.now() - started;
  if (result.isError) throw new Error(`${name} failed: ${result.content[0].text}`);
  return ms;
}

// Connect + initialize: a fresh server each time (its start-up pass finds
// nothing to index).
const connects = [];
for (let i = 0; i < 7; ++i) {
  const { client, ms } = await connect();
  connects.push(ms);
  await client.close();
}

const { client } = await connect();
// One round first that is not counted: the server's first search lists the
// log folders and sets its watch on them.
for (const query of queries) await timed(client, "search_conversations", { query });
const searches = [];
for (let r = 0; r < rounds; ++r) {
  for (const query of queries) searches.push(await timed(client, "search_conversations", { query }));
}
const pages = [];
for (let r = 0; r < rounds * 2; ++r) pages.push(await timed(client, "get_session_messages", { session_id: pageSession }));
const views = [];
for (let r = 0; r < Math.max(5, rounds / 2); ++r) {
  views.push(await timed(client, "get_session_messages", { session_id: longSession, limit: 2000 }));
}
await client.close();

// The server's share of the long view: the same request over a bare pipe,
// timed from the request to the reply's last byte (its line feed) without
// parsing the reply. The rest of the figure above is the SDK client's own
// work on a reply of about 1 MiB (joining the pipe's chunks, JSON.parse and
// its schema checks).
async function bareServer() {
  const child = spawn(bin, [], { env: process.env, stdio: ["pipe", "pipe", "inherit"] });
  let waiting = null;
  let bytes = 0;
  child.stdout.on("data", (chunk) => {
    bytes += chunk.length;
    if (waiting && chunk.indexOf(10) >= 0) {
      const done = waiting;
      waiting = null;
      done(bytes);
    }
  });
  let id = 0;
  const request = (method, params) =>
    new Promise((resolve) => {
      bytes = 0;
      waiting = resolve;
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: ++id, method, params }) + "\n");
    });
  await request("initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bare", version: "1" } });
  return {
    request,
    close: () => new Promise((resolve) => { child.on("close", resolve); child.stdin.end(); }),
  };
}
const bare = await bareServer();
const serverViews = [];
let viewBytes = 0;
for (let r = 0; r < Math.max(5, rounds / 2); ++r) {
  const started = performance.now();
  viewBytes = await bare.request("tools/call", { name: "get_session_messages", arguments: { session_id: longSession, limit: 2000 } });
  serverViews.push(performance.now() - started);
}
await bare.close();

console.log(JSON.stringify({
  connect_initialize_ms: median(connects),
  search_p50_ms: median(searches),
  search_p99_ms: quantile(searches, 0.99),
  search_calls: searches.length,
  session_page_ms: median(pages),
  session_view_2000_ms: median(views),
  session_view_2000_server_ms: median(serverViews),
  session_view_2000_reply_bytes: viewBytes,
}));

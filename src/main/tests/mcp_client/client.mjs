// Drives the built server with the reference MCP TypeScript SDK client:
// connect (initialize + initialized), list the tools and compare the
// catalogue with the golden line, call tools, respawn the server and call
// again over the same pipes. Prints the timings it measured.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, goldenDir] = process.argv.slice(2);
const golden = (name) => readFileSync(`${goldenDir}/${name}`, "utf8").trimEnd();
let failures = 0;
const check = (what, ok, detail = "") => {
  if (!ok) {
    failures += 1;
    console.error(`FAIL ${what} ${detail}`);
  }
};

const transport = new StdioClientTransport({ command: bin, args: [], env: process.env, stderr: "inherit" });
const client = new Client({ name: "threadseek-sdk-test", version: "1.0.0" });

// The raw messages as the transport read them from the wire, before the SDK's
// schemas see them (JSON.parse keeps the member order of the line).
const wire = [];
const started = performance.now();
await client.connect(transport);
const connectMs = performance.now() - started;
const deliver = transport.onmessage;
transport.onmessage = (message, extra) => {
  wire.push(message);
  deliver(message, extra);
};

check("server name", client.getServerVersion()?.name === "threadseek", JSON.stringify(client.getServerVersion()));
check("server version", client.getServerVersion()?.version === "1.7.0");
check("tools capability", client.getServerCapabilities()?.tools?.listChanged === true);

const listStarted = performance.now();
const listed = await client.listTools();
const listMs = performance.now() - listStarted;
check("six tools", listed.tools.length === 6, String(listed.tools.length));
const rawList = wire.find((m) => m.result && m.result.tools);
check("catalogue is the golden line", rawList && JSON.stringify(rawList.result) === golden("tools_list_result.json"));

// The methods of the capabilities initialize advertises.
check("ping", JSON.stringify(await client.ping()) === "{}");
check("prompts/list", JSON.stringify((await client.listPrompts()).prompts) === "[]");
check("resources/list", JSON.stringify((await client.listResources()).resources) === "[]");
check("resources/templates/list",
  JSON.stringify((await client.listResourceTemplates()).resourceTemplates) === "[]");
check("logging/setLevel", JSON.stringify(await client.setLoggingLevel("debug")) === "{}");

const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
check("unknown tool is a tool error", unknown.isError === true && unknown.content[0].text === "Unknown tool: no_such_tool");

const text = (result) => result.content[0].text;
check("incremental reindex", text(await client.callTool({ name: "reindex", arguments: {} })) ===
  "Incremental update: 0 stale + 0 new files reindexed");
check("full reindex", text(await client.callTool({ name: "reindex", arguments: { full: true } })) === "Full rebuild complete");
const noIds = await client.callTool({ name: "get_messages", arguments: { ids: [] } });
check("get_messages without ids", noIds.isError === true && text(noIds) === "No message IDs provided");
const badDate = await client.callTool({ name: "search_conversations", arguments: { query: "x", after: "soon" } });
check("search with a bad date", badDate.isError === true && text(badDate) === "Invalid date 'soon': use YYYY-MM-DD or ISO 8601");
try {
  await client.callTool({ name: "get_session_messages", arguments: {} });
  check("missing session_id is an error reply", false);
} catch (e) {
  check("missing session_id is an error reply", String(e.message).includes("Missing 'session_id' parameter"), e.message);
}

const respawn = await client.callTool({ name: "respawn_server", arguments: {} });
check("respawn reply", respawn.content[0].text === "Respawning MCP server..." && !respawn.isError);
// The new image answers on the same pipes.
const again = await client.listTools();
check("tools after respawn", again.tools.length === 6);
check("reindex after respawn", text(await client.callTool({ name: "reindex", arguments: {} })) ===
  "Incremental update: 0 stale + 0 new files reindexed");
const init = await client.request(
  { method: "initialize", params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "x", version: "0" } } },
  (await import("@modelcontextprotocol/sdk/types.js")).InitializeResultSchema,
);
check("initialize after respawn", init.serverInfo.name === "threadseek");
const rawInit = wire.find((m) => m.result && m.result.protocolVersion);
check("initialize is the golden line", rawInit && JSON.stringify(rawInit.result) === golden("initialize_result.json"));

await client.close();
console.log(`connect+initialize ${connectMs.toFixed(1)} ms, tools/list ${listMs.toFixed(1)} ms`);
process.exit(failures === 0 ? 0 : 1);

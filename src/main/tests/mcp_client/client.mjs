// Drives the built server with the reference MCP TypeScript SDK client:
// connect (initialize + initialized), list the tools and compare the
// catalogue with the golden line, call tools, respawn the server and call
// again over the same pipes; then a second server over a log folder, whose
// log is written again within the second of its indexing. Prints the
// timings it measured.
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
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

// A log written again to the same size within the second in which it was
// indexed keeps its size and whole-second time: a fresh server over a log
// folder still counts it modified, reindexes it and finds its new words,
// while a log whose bytes are still those indexed counts as fresh. A time an
// hour ahead stands for "the same second as the indexing" whatever the
// machine's speed; the other log is newer still, so that the first is not
// the live session, whose hits are left out.
{
  const dir = `${process.env.HOME}/.tovran/projects/-home-u-proj`;
  mkdirSync(dir, { recursive: true });
  const logLine = (session, word) => JSON.stringify({
    type: "user", uuid: `${session}-u`, sessionId: session, timestamp: "2025-03-01T10:00:00Z", cwd: "/home/u/proj",
    message: { role: "user", content: `${word} compose` },
  }) + "\n";
  const ahead = Math.floor(Date.now() / 1000) + 3600;
  const write = (session, word, time) => {
    const path = `${dir}/${session}.jsonl`;
    writeFileSync(path, logLine(session, word));
    utimesSync(path, time, time);
  };
  write("s-1", "alphaword", ahead);
  write("s-2", "livewords", ahead + 60);
  const rewritten = new Client({ name: "threadseek-sdk-test", version: "1.0.0" });
  await rewritten.connect(new StdioClientTransport({ command: bin, args: [], env: process.env, stderr: "inherit" }));
  const search = async (query) => text(await rewritten.callTool({ name: "search_conversations", arguments: { query } }));
  const first = await search("alphaword");
  check("same second: the first words", first.includes("alphaword compose"), first);
  check("same second: logs proven by their bytes are not stale", !first.includes("index is stale"), first);
  write("s-1", "bravoword", ahead);
  const stale = await search("bravoword");
  check("same second: the rewrite is counted modified", stale.includes("index is stale (1 modified, 0 new files)"), stale);
  // The live session's time is ahead too, but its bytes are those indexed:
  // reindex counts the rewritten log alone.
  const reindexed = text(await rewritten.callTool({ name: "reindex", arguments: {} }));
  check("same second: reindex takes the rewrite", reindexed === "Incremental update: 1 stale + 0 new files reindexed",
    reindexed);
  const found = await search("bravoword");
  check("same second: the words written after the indexing", found.includes("bravoword compose"), found);
  check("same second: nothing stale after the reindex", !found.includes("index is stale"), found);
  await rewritten.close();
}

console.log(`connect+initialize ${connectMs.toFixed(1)} ms, tools/list ${listMs.toFixed(1)} ms`);
process.exit(failures === 0 ? 0 : 1);

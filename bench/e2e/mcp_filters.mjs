// The search tool of two builds of the MCP server, timed through the
// reference SDK client over the same index: each case of the cases file is
// called once per round on each server in turn, so that both meet the same
// load; a case marked slow runs once on every server but the last, and is
// not warmed there. Prints one JSON object: {case: {label: [ms, ...]}}.
//
//   node mcp_filters.mjs CASES_JSON ROUNDS LABEL=BIN [LABEL=BIN ...]
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [casesFile, roundsText, ...builds] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(casesFile, "utf8"));
const rounds = Number(roundsText || "5");

const servers = [];
for (const build of builds) {
  const [label, bin] = build.split("=");
  const transport = new StdioClientTransport({ command: bin, args: [], env: process.env, stderr: "inherit" });
  const client = new Client({ name: "threadseek-filter-bench", version: "1.0.0" });
  await client.connect(transport);
  servers.push({ label, client });
}

async function timed(client, args) {
  const started = performance.now();
  // The slow cases of the build before took minutes: past the client's default timeout.
  const result = await client.callTool({ name: "search_conversations", arguments: args }, undefined, {
    timeout: 900000,
  });
  const ms = performance.now() - started;
  if (result.isError) throw new Error(`search failed: ${result.content[0].text}`);
  return ms;
}

// One call of each case first, not counted: the first search lists the log
// folders and sets the server's watch.
for (const [k, { client }] of servers.entries()) {
  for (const c of cases) {
    if (!c.slow || k + 1 === servers.length) await timed(client, c.mcp);
  }
}
const out = {};
for (const c of cases) out[c.name] = Object.fromEntries(servers.map((s) => [s.label, []]));
for (let r = 0; r < rounds; ++r) {
  for (const c of cases) {
    for (const [k, { label, client }] of servers.entries()) {
      if (c.slow && k + 1 < servers.length && r > 0) continue;
      out[c.name][label].push(await timed(client, c.mcp));
    }
  }
}
for (const { client } of servers) await client.close();
console.log(JSON.stringify(out));

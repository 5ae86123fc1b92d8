// One server's run through the reference MCP SDK client while its logs change
// under it in ways no folder event tells of, and while a log can never be
// indexed:
//   node live_reindex.mjs SCENARIO PROGRAM [ARG...]
// SCENARIO "changes": a log written through a hard link outside the projects
// folder, one written through a shared mapping, one indexed by a command-line
// search meanwhile, and a log left out of the index (a time before 1970).
// SCENARIO "unsearchable": a project folder made readable but not searchable
// for a while. SCENARIO "mounted": a file system mounted over a watched
// project folder and a log written under it (run in a mount namespace of its
// own). PROGRAM with its ARGs runs the program (the server, and the
// command-line search). $HOME holds the logs, as the script beside this sets
// them up.
import {
  appendFileSync, chmodSync, linkSync, mkdirSync, readFileSync, readdirSync, utimesSync, writeFileSync,
} from "node:fs";
import { execFileSync } from "node:child_process";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [scenario, ...program] = process.argv.slice(2);
const home = process.env.HOME;
const projects = `${home}/.tovran/projects`;
let failures = 0;
const check = (what, ok, detail = "") => {
  if (!ok) {
    failures += 1;
    console.error(`FAIL ${scenario}: ${what} ${detail}`);
  }
};
const count = (text, part) => text.split(part).length - 1;

const transport = new StdioClientTransport({
  command: program[0], args: program.slice(1), env: process.env, stderr: "ignore",
});
const client = new Client({ name: "threadseek-live-reindex-test", version: "1.0.0" });
await client.connect(transport);
const call = async (name, args) => (await client.callTool({ name, arguments: args })).content[0].text;
// Results of the session in progress (the newest log) are kept: a log just
// written is the newest.
const search = (query) => call("search_conversations", { query, include: ["current_session"] });
const reindex = () => call("reindex", {});
const stale = (text) => (text.match(/Note: index is stale[^\n]*/) ?? ["no note"])[0];

// A message of the session of `log`, holding `words`.
const line = (log, words) => {
  const first = JSON.parse(readFileSync(log, "utf8").split("\n")[0]);
  const uuid = `${first.sessionId.slice(0, 8)}-0099-4000-8000-${String(Date.now()).slice(-12).padStart(12, "0")}`;
  return JSON.stringify({ parentUuid: null, isSidechain: false, cwd: first.cwd, sessionId: first.sessionId, type: "user",
    message: { role: "user", content: words }, uuid, timestamp: "2026-11-23T10:00:00.000Z" }) + "\n";
};
const shop = `${projects}/-home-dev-shop-api`;

if (scenario === "changes") {
  const linked = `${shop}/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl`;
  const mapped = `${shop}/5f1c2a9e-3b7d-4c21-9e0a-7d2b1c4e8f30.jsonl`;
  const leftOut = "is left out of the index";

  let text = await search("docker");
  check("the log left out is noted once", count(text, leftOut) === 1, text);
  check("the log left out is not a new file", stale(text) === "no note", stale(text));
  check("reindex over the log left out", (await reindex()) === "Incremental update: 0 stale + 0 new files reindexed");
  check("reindex again", (await reindex()) === "Incremental update: 0 stale + 0 new files reindexed");
  text = await search("docker");
  check("the log left out is not noted again", count(text, leftOut) === 0, text);
  check("nor counted after the passes", stale(text) === "no note", stale(text));

  // Written through a hard link made outside the projects folder, and dated
  // back through it (no event reaches the watched folder).
  mkdirSync(`${home}/outside`);
  const link = `${home}/outside/link.jsonl`;
  linkSync(linked, link);
  appendFileSync(link, line(linked, "quokkaharbor arrives through the link"));
  utimesSync(link, 1_700_000_000, 1_700_000_000);
  check("reindex of the log written through a hard link", (await reindex()) ===
    "Incremental update: 1 stale + 0 new files reindexed");
  check("its new words are found", (await search("quokkaharbor")).includes("quokkaharbor arrives"));

  // Written through a shared mapping: same size, a new time, no event.
  execFileSync("python3", ["-c", `
import mmap, sys
with open(sys.argv[1], "r+b") as f:
    m = mmap.mmap(f.fileno(), 0)
    at = m.find(b"orders")
    m[at:at + 6] = b"wombat"
    m.flush()
    m.close()
`, mapped]);
  check("reindex of the log written through a mapping", (await reindex()) ===
    "Incremental update: 1 stale + 0 new files reindexed");
  check("its new word is found", (await search("wombat")).includes("wombat"));

  // Changed through the link again and indexed by a command-line search:
  // the server's count agrees with the cache it wrote. The mapped log's time
  // is that of the second it was indexed in, which no pass trusts: a second
  // waited first lets the command line's pass take it as indexed for good.
  await new Promise((resolve) => setTimeout(resolve, 1100));
  appendFileSync(link, line(linked, "platypusmeadow after the pass"));
  utimesSync(link, 1_700_000_100, 1_700_000_100);
  execFileSync(program[0], [...program.slice(1), "search", "platypusmeadow"], { stdio: "ignore" });
  text = await search("platypusmeadow");
  check("no stale note once the command line indexed the change", stale(text) === "no note", stale(text));
  check("nothing left to reindex", (await reindex()) === "Incremental update: 0 stale + 0 new files reindexed");
  // The reader follows other processes' commits after a while; a reindex
  // makes it take them at once.
  check("the change is found", (await search("platypusmeadow")).includes("platypusmeadow after"));
} else if (scenario === "unsearchable") {
  // Its logs cannot be examined: no pass can index them, so they are not
  // counted as modified; they are noted once, in one line for the folder.
  const logs = readdirSync(shop).filter((name) => name.endsWith(".jsonl")).length;
  const kept = logs === 1 ? "could not be read; the index keeps it as it was"
                          : `${logs} logs in ${shop} could not be read; the index keeps them as they were`;
  await search("docker");  // the watch is set
  chmodSync(shop, 0o444);
  const during = await reindex();
  let text = await search("docker");
  const again = await reindex();
  const later = await search("docker");
  chmodSync(shop, 0o755);
  check("reindex while the folder cannot be searched", during ===
    "Incremental update: 0 stale + 0 new files reindexed", during);
  check("its logs are not counted as modified", stale(text) === "no note", stale(text));
  check("its logs are noted once", count(text, kept) === 1, text);
  check("reindex again", again === "Incremental update: 0 stale + 0 new files reindexed", again);
  check("nothing noted again", count(later, "Note: ") === 0, later);
  text = await search("docker");
  check("the folder's logs are still known afterwards", stale(text) === "no note", stale(text));
  check("and not indexed again", (await reindex()) === "Incremental update: 0 stale + 0 new files reindexed");
} else if (scenario === "mounted") {
  // What is under the mount is what reindex reads; the logs it hides keep
  // their entries and come back as they were.
  await search("docker");  // the watch is set
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", shop]);
  const log = `${shop}/0d9c1e2f-4a5b-4c6d-8e7f-112233445566.jsonl`;
  writeFileSync(log, JSON.stringify({ parentUuid: null, isSidechain: false, cwd: "/home/dev/shop-api",
    sessionId: "0d9c1e2f-4a5b-4c6d-8e7f-112233445566", type: "user",
    message: { role: "user", content: "numbatgrove under the mount" },
    uuid: "0d9c1e2f-0001-4000-8000-000000000001", timestamp: "2026-11-23T10:00:00.000Z" }) + "\n");
  utimesSync(log, 1_700_000_000, 1_700_000_000);
  let text = await search("docker");
  check("the log under the mount is new, the hidden ones not stale", stale(text) ===
    "Note: index is stale (0 modified, 1 new files). Call reindex tool for fresher results.", stale(text));
  let reindexed = await reindex();
  check("reindex of the log under the mount", reindexed === "Incremental update: 0 stale + 1 new files reindexed",
    reindexed);
  text = await search("numbatgrove");
  check("its words are found", text.includes("numbatgrove under"), text);
  check("nothing stale after it", stale(text) === "no note", stale(text));
  reindexed = await reindex();
  check("reindex again", reindexed === "Incremental update: 0 stale + 0 new files reindexed", reindexed);
  execFileSync("umount", [shop]);
  reindexed = await reindex();
  check("reindex after the unmount", reindexed === "Incremental update: 0 stale + 0 new files reindexed", reindexed);
  text = await search("docker");
  check("nothing stale after the unmount", stale(text) === "no note", stale(text));
} else {
  check("known scenario", false, scenario);
}

await client.close();
process.exit(failures === 0 ? 0 : 1);

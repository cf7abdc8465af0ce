// Drives an EkkE MCP endpoint with the official MCP TypeScript SDK client and checks
// the answers of a short agent session. Usage: node client.mjs <mcp-url> <work-dir>
// (the work directory receives one source file that the saved knowledge refers to).
// Exits with status 1 at the first mismatch.
import { writeFileSync } from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, workDir] = process.argv.slice(2);
if (!url || !workDir) {
  console.error("usage: node client.mjs <mcp-url> <work-dir>");
  process.exit(2);
}

let failures = 0;
function expectEqual(what, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a === e) {
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}\n  expected: ${e}\n  actual:   ${a}`);
  }
}

// The single text of a normal tool result.
async function callText(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  const single = result.isError === false && result.content.length === 1 && result.content[0].type === "text";
  if (!single) {
    failures++;
    console.log(`FAIL ${name}: not a single-text result: ${JSON.stringify(result)}`);
    return "";
  }
  return result.content[0].text;
}

const source = path.resolve(workDir, "lexer.rs");
writeFileSync(source, "fn lex(input: &str) {\n    scan(input);\n}\n");

const client = new Client({ name: "ekke-e2e", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));
await client.connect(transport);

expectEqual("server info", client.getServerVersion(), { name: "EkkE", version: "0.2.8" });
expectEqual("tools capability", client.getServerCapabilities(), { tools: {} });
expectEqual(
  "instructions start",
  client.getInstructions()?.slice(0, 48),
  "For 'where is X' or file-location queries, call "
);

const { tools } = await client.listTools();
expectEqual(
  "tool names",
  tools.map((t) => t.name),
  [
    "add_knowledge", "complete_task", "enqueue", "get_next_task", "locate", "refresh_source", "save_inference",
    "save_plan", "search_context", "search_inferences", "search_keywords", "search_knowledge", "search_plans",
    "spread_search_context",
  ]
);
expectEqual("search_knowledge required", tools.find((t) => t.name === "search_knowledge")?.inputSchema.required, [
  "query",
  "model",
]);

const text = "The lexer splits source text into tokens before parsing.";
const ref = `[source: ${source}:1-2]`;
expectEqual(
  "add_knowledge",
  await callText(client, "add_knowledge", { text, topics: ["lexer"], files: [`${source}:1-2`] }),
  "Added 1 chunk(s). IDs: 1, source refs: 1"
);
expectEqual(
  "spread_search_context",
  await callText(client, "spread_search_context", { query: text }),
  `[1|seed|1.00]\n${text}\n${ref}`
);
expectEqual("locate", await callText(client, "locate", { query: "lexer tokens" }), `[1]\n${ref}`);
writeFileSync(source, "fn lex_all(input: &str) {\n    scan(input);\n}\n");
expectEqual(
  "locate after an edit",
  await callText(client, "locate", { query: "lexer tokens", k: 1 }),
  `[1]\n[source STALE: ${source}:1-2]`
);
expectEqual(
  "search_keywords",
  await callText(client, "search_keywords", { query: "Lexer", k: 1 }),
  `[1|1.00]\n${text}\n[source STALE: ${source}:1-2]`
);

expectEqual(
  "enqueue",
  await callText(client, "enqueue", { topic: "Read the parser", description: "start at parse()" }),
  "Task queued (id:1): Read the parser"
);
expectEqual("get_next_task", await callText(client, "get_next_task", {}), "[TASK:1] Read the parser\nstart at parse()");
expectEqual(
  "complete_task",
  await callText(client, "complete_task", { task_id: 1 }),
  "Task 1 completed. 0 pending tasks remaining."
);
expectEqual("get_next_task on an empty queue", await callText(client, "get_next_task"), "Queue is empty — no pending tasks.");

try {
  await client.callTool({ name: "Locate", arguments: { query: "x" } });
  failures++;
  console.log("FAIL unknown tool did not fail");
} catch (err) {
  expectEqual("unknown tool", [err.code, String(err.message).includes("tool not found")], [-32602, true]);
}

await transport.terminateSession();
await client.close();

if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
console.log("MCP SDK end-to-end checks passed");

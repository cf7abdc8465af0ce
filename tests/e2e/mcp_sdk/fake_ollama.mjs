// A stand-in for the local Ollama server: deterministic embeddings (a hashed bag of
// words scaled to unit length, so equal texts embed equally and texts sharing words
// are similar), a fixed generated document, a fixed model list and a fixed chat answer.
// Listens on 127.0.0.1 at the port given on the command line and prints "ready" once bound;
// a second argument sets the embedding length (64 by default), a third how many
// milliseconds each embedding answer waits first (0 by default).
import http from "node:http";

const port = Number(process.argv[2] ?? 11434);
const DIMS = Number(process.argv[3] ?? 64);
const DELAY_MS = Number(process.argv[4] ?? 0);

function fnv1a(word) {
  let h = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(word, "utf8")) {
    h ^= BigInt(byte);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h;
}

function embedding(text) {
  const v = new Array(DIMS).fill(0);
  for (const word of text.toLowerCase().split(/[^\p{L}\p{N}]+/u)) {
    if (!word) continue;
    const h = fnv1a(word);
    v[Number(h % BigInt(DIMS))] += h >> 63n ? -1 : 1;
  }
  const norm = Math.sqrt(v.reduce((s, x) => s + x * x, 0));
  return norm > 0 ? v.map((x) => x / norm) : v;
}

function reply(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      return reply(res, 400, { error: "invalid JSON" });
    }
    if (req.method === "POST" && req.url === "/api/embeddings") {
      if (typeof body.prompt !== "string") return reply(res, 400, { error: "prompt required" });
      const answer = { embedding: embedding(body.prompt) };
      if (DELAY_MS > 0) return setTimeout(() => reply(res, 200, answer), DELAY_MS);
      return reply(res, 200, answer);
    }
    if (req.method === "POST" && req.url === "/api/generate") {
      return reply(res, 200, { model: body.model ?? "", response: "A hypothetical document.", done: true });
    }
    if (req.method === "POST" && req.url === "/api/chat") {
      const content = "Answer from the fake chat model.";
      return reply(res, 200, { model: body.model ?? "", message: { role: "assistant", content }, done: true });
    }
    if (req.method === "GET" && req.url === "/api/tags") {
      return reply(res, 200, { models: [{ name: "llama3.2:latest", model: "llama3.2:latest", size: 1 }] });
    }
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("404 page not found");
  });
});

server.listen(port, "127.0.0.1", () => console.log("ready"));

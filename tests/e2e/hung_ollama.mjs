// A model server that accepts every request and never answers: it reads the request and
// keeps the connection open. Prints "ready" once bound on 127.0.0.1 at the port given, and
// "held N" each time it holds one more request.
import http from "node:http";

const port = Number(process.argv[2] ?? 11434);
let held = 0;
const server = http.createServer((req) => {
  req.resume();
  req.on("end", () => console.log(`held ${++held}`));
});
server.keepAliveTimeout = 0;
server.requestTimeout = 0;
server.headersTimeout = 0;
server.listen(port, "127.0.0.1", () => console.log("ready"));

// A stand-in agent that starts answering its health endpoint only after LATE_AGENT_DELAY_MS,
// long after the gateway's start has given up on it. It exits on SIGTERM or an exit request.
const http = require("http");
const port = Number(process.env.ORVIA_WS_PORT);
const delay = Number(process.env.LATE_AGENT_DELAY_MS || "1500");
const server = http.createServer((request, response) => {
  if (request.url === "/orvia-agent/health") {
    response.setHeader("Content-Type", "application/json");
    response.end(JSON.stringify({ ok: true, service: "late-agent", process: { id: process.pid, ppid: process.ppid } }));
  } else if (request.url === "/orvia-agent/exit") {
    response.end("bye");
    setImmediate(() => process.exit(0));
  } else {
    response.statusCode = 404;
    response.end();
  }
});
setTimeout(() => server.listen(port, "127.0.0.1"), delay);
process.on("SIGTERM", () => process.exit(0));

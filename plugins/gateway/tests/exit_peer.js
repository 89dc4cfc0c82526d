// A loopback peer for the final clean-up's exit request: node exit_peer.js PORT MODE RECORD.
// MODE "close" closes without answering, "answer" answers one byte and more, "silent" keeps the
// connection open without a byte. What it receives is appended to RECORD; "listening" is
// written there once it listens.
const fs = require("fs");
const net = require("net");
const [port, mode, record] = process.argv.slice(2);
const server = net.createServer((socket) => {
  let received = "";
  socket.on("data", (chunk) => {
    received += chunk.toString("latin1");
    if (!received.includes("\r\n\r\n")) return;
    fs.appendFileSync(record, received);
    if (mode === "close") socket.destroy();
    else if (mode === "answer") socket.end("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  socket.on("error", () => {});
});
server.listen(Number(port), "127.0.0.1", () => fs.appendFileSync(record, "listening\n"));
process.on("SIGTERM", () => process.exit(0));

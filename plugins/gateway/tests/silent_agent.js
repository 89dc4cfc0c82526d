// A stand-in agent that holds its port and never answers, and ignores SIGTERM: the worst agent
// an exit can meet.
const net = require("net");
const held = [];
net.createServer((socket) => held.push(socket)).listen(Number(process.env.ORVIA_WS_PORT), "127.0.0.1");
process.on("SIGTERM", () => {});

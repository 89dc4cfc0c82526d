// Stand-in agent runtime for the host's tests: a WebSocket server on 127.0.0.1 (port chosen by
// the system) that prints "PORT <n>" and answers as the mode says.
//   node runtime_peer.js <mode> [version]
// Modes: runtime (status and echo replies), wrong-type, noise, garbage, close, huge, slow,
// silent (TCP only, never answers the handshake), reject (declines the upgrade).
'use strict';
const http = require('http');
const net = require('net');
const { WebSocketServer } = require('ws');

const mode = process.argv[2] || 'runtime';
const version = process.argv[3] || '1.2.3';
let connections = 0;

function announce(server) {
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
  });
}

if (mode === 'silent') {
  const sockets = [];
  announce(net.createServer((socket) => { sockets.push(socket); socket.on('error', () => {}); }));
  return;
}

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
if (mode === 'reject') {
  server.on('upgrade', (req, socket) => {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
  announce(server);
  return;
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

function reply(ws, req, message) {
  if (message.type === 'runtime.get') {
    const status = { requestId: message.requestId, type: mode === 'wrong-type' ? 'runtime.other' : 'runtime.status' };
    if (version !== 'none') status.payload = { build: { version } };
    return status;
  }
  if (message.type === 'peer.stats') return { requestId: message.requestId, type: 'peer.stats', connections };
  return {
    requestId: message.requestId,
    type: message.replyType || 'runtime.reply',
    payload: message.payload === undefined ? {} : message.payload,
    received: message,
    handshake: { url: req.url, headers: req.rawHeaders },
  };
}

wss.on('connection', (ws, req) => {
  connections += 1;
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const message = JSON.parse(data.toString());
    switch (mode) {
      case 'close':
        ws.terminate();
        return;
      case 'slow':
        process.stdout.write('RECEIVED\n');  // tells the test the request is in flight
        return;  // never answers
      case 'garbage':
        ws.send('this is not JSON');
        break;
      case 'noise':
        ws.ping();
        ws.send(Buffer.from([1, 2, 3]), { binary: true });
        ws.send(JSON.stringify({ requestId: 'someone-else', type: 'runtime.reply' }));
        ws.send(JSON.stringify([message.requestId]));
        ws.send(JSON.stringify({ type: 'runtime.event' }));
        break;
      case 'huge': {
        const answer = reply(ws, req, message);
        answer.blob = 'x'.repeat(1100 * 1024);
        ws.send(JSON.stringify(answer));
        return;
      }
      default:
        break;
    }
    ws.send(JSON.stringify(reply(ws, req, message)));
  });
});
announce(server);

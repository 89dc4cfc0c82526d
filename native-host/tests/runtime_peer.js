// Stand-in agent runtime for the host's tests: a WebSocket server on 127.0.0.1 (port chosen by
// the system) that prints "PORT <n>" and answers as the mode says.
//   node runtime_peer.js <mode> [version]
// Modes: runtime (status and echo replies), wrong-type, noise, garbage, close, huge, slow,
// silent (TCP only, never answers the handshake), reject (declines the upgrade), and the
// hostile ones (below): after the handshake they answer the request with one frame a client
// must fail the connection for, then hold the TCP connection open without a word more.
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

const hostileFrames = {
  'hostile-close': [0x88, 0x02, 0x03, 0xe8],                       // close 1000
  'hostile-utf8': [0x81, 0x02, 0xc3, 0x28],                        // text, invalid UTF-8
  'hostile-masked': [0x81, 0x82, 1, 2, 3, 4, 0x6f ^ 1, 0x6b ^ 2],  // masked frame from a server
  'hostile-opcode': [0x83, 0x00],                                   // reserved opcode 3
  'hostile-rsv': [0xc1, 0x00],                                      // RSV1 without an extension
  'hostile-length': [0x81, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0],       // 2^63 bytes announced
};
if (hostileFrames[mode]) {
  const held = [];
  server.on('upgrade', (req, socket) => {
    held.push(socket);
    socket.on('error', () => {});
    const accept = require('crypto').createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.once('data', () => socket.write(Buffer.from(hostileFrames[mode])));
  });
  announce(server);
  return;
}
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

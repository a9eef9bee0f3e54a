// A Node.js `ws` server for the client's black-box tests. Prints its port, then serves by path:
//   /echo       sends every message back as it came (text or binary)
//   /ping       pings with 0, 1 and 125 bytes, one at a time; reports each pong as text
//               "pong <hex>"
//   /fragments  sends a text and a binary message in two fragments each
//   /close      closes with 1000 "bye"
// Usage: node server.js [CERT KEY]   (with a certificate and key: TLS)
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const [cert, key] = process.argv.slice(2);
const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
                    : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });

wss.on('connection', (ws, request) => {
  const path = new URL(request.url, 'http://localhost').pathname;
  if (path === '/echo') {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  } else if (path === '/ping') {
    const payloads = [Buffer.alloc(0), Buffer.from('!'), Buffer.alloc(125, 'p')];
    const next = () => { if (payloads.length > 0) ws.ping(payloads.shift()); };
    ws.on('pong', (data) => { ws.send('pong ' + data.toString('hex')); next(); });
    next();
  } else if (path === '/fragments') {
    ws.send('Hel', { fin: false });
    ws.send('lo', { fin: true });
    ws.send(Buffer.from([1, 2]), { binary: true, fin: false });
    ws.send(Buffer.from([3]), { binary: true, fin: true });
  } else if (path === '/close') {
    ws.close(1000, 'bye');
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});

'use strict';
// HTTP and WebSocket wiring of the dev host: agents at /agent/socket, pages at /watch/<key> and
// /drive/<key>, the pages' sockets at /watch/<key>/socket and /drive/<key>/socket. The protocol
// itself is in protocol.js.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const {WebSocketServer} = require('ws');
const {reachableHosts, urlHost} = require('./addresses');
const protocol = require('./protocol');
const pages = require('./pages');

// An agent frame is at most 4097 bytes and a hello well under 1 KiB; a drive page sends keystrokes
// and pastes. Anything larger is closed by ws with 1009 "Max payload size exceeded".
const MAX_MESSAGE_BYTES = 64 * 1024;
// Serial output a page gets when it opens, so it does not start blank.
const BACKLOG_BYTES = 64 * 1024;
// A vanished agent whose TCP connection never closed would keep its key taken; a connection that
// has not answered the previous ping by the next one is dropped.
const HEARTBEAT_MS = 15_000;

const ASSETS = {
    'xterm.js': ['text/javascript', require.resolve('@xterm/xterm/lib/xterm.js')],
    'xterm.css': ['text/css', require.resolve('@xterm/xterm/css/xterm.css')],
    'addon-fit.js': ['text/javascript', require.resolve('@xterm/addon-fit/lib/addon-fit.js')],
    'viewer.js': ['text/javascript', path.join(__dirname, '..', 'public', 'viewer.js')],
    'devhost.css': ['text/css', path.join(__dirname, '..', 'public', 'devhost.css')],
};

const DEVICE_PATH = /^\/(watch|drive)\/([^/]+?)(\/socket)?$/;

// Splits /watch/<key>, /drive/<key> and their /socket paths; null for anything else or an
// undecodable key.
function parseDevicePath(pathname) {
    const match = DEVICE_PATH.exec(pathname);
    if (!match)
        return null;
    try {
        return {mode: match[1], key: decodeURIComponent(match[2]), socket: match[3] !== undefined};
    } catch {
        return null;
    }
}

function newDevice(key) {
    return {
        key,
        device: key,
        baud: null,
        agent: null,
        viewers: new Set(),
        bytesFromDevice: 0,
        bytesToDevice: 0,
        backlog: [],
        backlogBytes: 0
    };
}

function createDevHost({
    host = '127.0.0.1',
    port = 4000,
    secret = '',
    log = console.log,
    heartbeatMs = HEARTBEAT_MS,
} = {}) {
    const assets = Object.fromEntries(
        Object.entries(ASSETS).map(
            ([name, [type, file]]) => [name, {type, body: fs.readFileSync(file)}]),
    );
    // A device stays known after its agent leaves, so its pages keep working across the agent's
    // reconnects.
    const devices = new Map();
    // Where browsers reach the pages: one base per reachable host name or address; the first is the
    // one handed to agents.
    let pageBases = [];
    let baseUrl = null;

    const server = http.createServer(handleRequest);
    const agentSockets = new WebSocketServer({noServer: true, maxPayload: MAX_MESSAGE_BYTES});
    const viewerSockets = new WebSocketServer({noServer: true, maxPayload: MAX_MESSAGE_BYTES});
    server.on('upgrade', handleUpgrade);
    server.on('clientError', (_error, socket) => socket.destroy());

    const heartbeat = setInterval(() => {
        for (const ws of [...agentSockets.clients, ...viewerSockets.clients]) {
            if (ws.awaitingPong) {
                ws.terminate();
            } else {
                ws.awaitingPong = true;
                ws.ping();
            }
        }
    }, heartbeatMs);
    heartbeat.unref();

    function watchLiveness(ws) {
        ws.awaitingPong = false;
        ws.on('pong', () => {
            ws.awaitingPong = false;
        });
    }

    function send(ws, message) {
        if (ws.readyState === ws.OPEN)
            ws.send(message);
    }

    function broadcastStatus(device) {
        const status = protocol.statusMessage(device);
        for (const viewer of device.viewers)
            send(viewer, status);
    }

    function onAgent(ws, remote) {
        let device = null;
        let refused = false;
        watchLiveness(ws);
        ws.on('error', (error) => log(`agent ${remote}: ${error.message}`));

        function refuse(reason) {
            refused = true;
            log(`agent ${remote} refused: ${reason}`);
            send(ws, protocol.errorMessage(reason));
            ws.close(1008, 'refused');
        }

        function attach(hello) {
            if (secret !== '' && !protocol.secretMatches(secret, hello.secret))
                return refuse('wrong secret');
            const known = devices.get(hello.key);
            if (known && known.agent !== null) {
                return refuse(`device key "${hello.key}" is already attached by another agent`);
            }
            device = known ?? newDevice(hello.key);
            Object.assign(device, {device: hello.device, baud: hello.baud, agent: ws});
            devices.set(device.key, device);
            send(ws, protocol.attachedMessage(baseUrl, device.key));
            log(`agent ${remote} attached: key=${device.key} device=${device.device} baud=${
                device.baud}`);
            broadcastStatus(device);
        }

        ws.on('message', (data, isBinary) => {
            if (refused)
                return;
            if (device === null) {
                if (isBinary)
                    return refuse('binary message before hello');
                const hello = protocol.parseHello(data.toString('utf8'));
                return hello.ok ? attach(hello.hello) : refuse(hello.reason);
            }
            // After the hello an agent sends only frames; a text message has no meaning here.
            if (isBinary)
                relayFromDevice(device, data);
        });

        ws.on('close', () => {
            if (device === null || device.agent !== ws)
                return;
            device.agent = null;
            log(`agent ${remote} detached: key=${device.key}`);
            broadcastStatus(device);
        });
    }

    function relayFromDevice(device, message) {
        const framed = protocol.unframe(message);
        if (framed === null || framed.payload.length === 0)
            return;
        const bytes = Buffer.from(framed.payload);
        device.bytesFromDevice += bytes.length;
        device.backlog.push(bytes);
        device.backlogBytes += bytes.length;
        while (device.backlogBytes > BACKLOG_BYTES)
            device.backlogBytes -= device.backlog.shift().length;
        for (const viewer of device.viewers)
            send(viewer, bytes);
        broadcastStatus(device);
    }

    function onViewer(ws, mode, device) {
        watchLiveness(ws);
        device.viewers.add(ws);
        ws.on('error', (error) => log(`${mode} page of ${device.key}: ${error.message}`));
        ws.on('close', () => device.viewers.delete(ws));
        send(ws, protocol.statusMessage(device));
        if (device.backlogBytes > 0)
            send(ws, Buffer.concat(device.backlog));

        ws.on('message', (data) => {
            // A watch page is read-only, whatever its script sends; with no agent attached
            // keystrokes go nowhere.
            if (mode !== 'drive' || device.agent === null || data.length === 0)
                return;
            send(device.agent, protocol.frame(protocol.DRIVE_LANE, data));
            device.bytesToDevice += data.length;
            broadcastStatus(device);
        });
    }

    function handleUpgrade(request, socket, head) {
        socket.on('error', () => socket.destroy());
        const {pathname} = new URL(request.url, 'http://devhost');
        if (pathname === '/agent/socket') {
            agentSockets.handleUpgrade(
                request, socket, head, (ws) => onAgent(ws, request.socket.remoteAddress));
            return;
        }
        const target = parseDevicePath(pathname);
        const device = target?.socket ? devices.get(target.key) : undefined;
        if (!device) {
            socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
            return;
        }
        viewerSockets.handleUpgrade(
            request, socket, head, (ws) => onViewer(ws, target.mode, device));
    }

    function reply(response, status, type, body) {
        response.writeHead(status, {'Content-Type': type, 'Cache-Control': 'no-store'});
        response.end(body);
    }

    function replyHtml(response, status, body) {
        reply(response, status, 'text/html; charset=utf-8', body);
    }

    function handleRequest(request, response) {
        if (request.method !== 'GET' && request.method !== 'HEAD') {
            return reply(response, 405, 'text/plain; charset=utf-8', 'method not allowed\n');
        }
        const {pathname} = new URL(request.url, 'http://devhost');
        if (pathname === '/') {
            const list = [...devices.values()].map((d) => {
                const urls = protocol.deviceUrls('', d.key);
                return {
                    key: d.key,
                    device: d.device,
                    attached: d.agent !== null,
                    watchUrl: urls.url,
                    driveUrl: urls.drive_url
                };
            });
            return replyHtml(response, 200, pages.indexPage(list));
        }
        if (pathname === '/favicon.ico') {
            response.writeHead(204);
            return response.end();
        }
        if (pathname === '/agent/socket') {
            return reply(
                response, 426, 'text/plain; charset=utf-8', 'agents connect here over WebSocket\n');
        }
        const asset = pathname.startsWith('/assets/') && assets[pathname.slice('/assets/'.length)];
        if (asset)
            return reply(response, 200, asset.type, asset.body);

        const target = parseDevicePath(pathname);
        if (!target || target.socket)
            return replyHtml(response, 404, pages.notFoundPage(`Nothing here: ${pathname}`));
        if (!devices.has(target.key)) {
            return replyHtml(
                response, 404,
                pages.notFoundPage(`No agent has attached with the device key "${target.key}".`));
        }
        const urls = protocol.deviceUrls('', target.key);
        const otherUrl = target.mode === 'watch' ? urls.drive_url : urls.url;
        const socketPath = `${pathname}/socket`;
        return replyHtml(
            response, 200,
            pages.devicePage({mode: target.mode, key: target.key, socketPath, otherUrl}));
    }

    return {
        devices,
        get baseUrl() { return baseUrl; },
        get pageBases() { return pageBases; },
        // Resolves with the base URL (http://host:port) once listening; port 0 picks a free port.
        listen() {
            return new Promise((resolve, reject) => {
                server.once('error', reject);
                server.listen(port, host, () => {
                    server.off('error', reject);
                    const listening = server.address().port;
                    pageBases =
                        reachableHosts(host).map((name) => `http://${urlHost(name)}:${listening}`);
                    baseUrl = pageBases[0];
                    resolve(baseUrl);
                });
            });
        },
        // Closes every connection with a closing handshake, so agents see an orderly end rather
        // than a reset; whatever has not finished it within a second is cut off.
        close() {
            clearInterval(heartbeat);
            const clients = () => [...agentSockets.clients, ...viewerSockets.clients];
            for (const ws of clients())
                ws.close(1001, 'dev host stopping');
            const cutOff = setTimeout(() => clients().forEach((ws) => ws.terminate()), 1000);
            return new Promise((resolve) => server.close(() => {
                clearTimeout(cutOff);
                resolve();
            }));
        },
    };
}

module.exports = {
    createDevHost,
    parseDevicePath
};

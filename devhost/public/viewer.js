// The watch and drive pages: one xterm.js terminal fed by the page's socket on the dev host.
// Binary messages are the device's serial output; text messages are JSON status updates.
// On a drive page every keystroke goes back over the socket as bytes for the serial line, while the
// device's agent is attached.
(function() {
'use strict';
const page = document.querySelector('main.device');
const drive = page.dataset.mode === 'drive';
const socketUrl = new URL(page.dataset.socket, location.href);
socketUrl.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
const RETRY_MS = 2000;

const terminal = new Terminal({
    convertEol: true,
    // A drive page takes keys once its device is known to be attached.
    disableStdin: true,
    cursorBlink: drive,
    cursorStyle: drive ? 'block' : 'underline',
    scrollback: 5000,
    fontSize: 14,
    theme: {background: '#11161c', foreground: '#d7dde4'},
});
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);
terminal.open(document.getElementById('terminal'));
fit.fit();
window.addEventListener('resize', () => fit.fit());

const field = (id) => document.getElementById(id);
let socket = null;

// The one wording for a device whose agent is away, as on the index page (src/pages.js).
const DETACHED = 'agent not connected';

function showState(text, attached) {
    field('state').textContent = text;
    field('state').className = `state ${attached ? 'state-attached' : 'state-detached'}`;
}

// While nothing would carry them to the device, a drive page takes no keys and says so, rather
// than dropping them unseen.
function acceptKeys(accept, reason) {
    if (!drive)
        return;
    terminal.options.disableStdin = !accept;
    const notice = field('keys-not-sent');
    if (!accept)
        notice.textContent = `${reason} — keys not sent`;
    if (notice.hidden !== accept) {
        notice.hidden = accept;
        fit.fit();
    }
}

function showStatus(status) {
    showState(status.attached ? 'attached' : DETACHED, status.attached);
    acceptKeys(status.attached, DETACHED);
    field('device').textContent = status.device;
    field('device').title = status.device;
    field('baud').textContent = status.baud === null ? '–' : String(status.baud);
    field('bytes-from-device').textContent = status.bytes_from_device.toLocaleString('en');
    field('bytes-to-device').textContent = status.bytes_to_device.toLocaleString('en');
}

function connect() {
    socket = new WebSocket(socketUrl);
    socket.binaryType = 'arraybuffer';
    // The host replays its recent output on every connection, so start from a clean screen.
    socket.onopen = () => terminal.reset();
    socket.onmessage = (event) => {
        if (typeof event.data === 'string')
            showStatus(JSON.parse(event.data));
        else
            terminal.write(new Uint8Array(event.data));
    };
    socket.onclose = () => {
        showState('dev host unreachable; retrying…', false);
        acceptKeys(false, 'dev host unreachable');
        setTimeout(connect, RETRY_MS);
    };
}

function sendBytes(bytes) {
    if (socket && socket.readyState === WebSocket.OPEN)
        socket.send(bytes);
}

if (drive) {
    const encoder = new TextEncoder();
    terminal.onData((text) => sendBytes(encoder.encode(text)));
    // Mouse reports in some encodings are raw bytes rather than text.
    terminal.onBinary((text) => sendBytes(Uint8Array.from(text, (c) => c.charCodeAt(0))));
    terminal.focus();
}
connect();
})();

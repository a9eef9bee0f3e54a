'use strict';
// The HTML the dev host serves. Every value that came from an agent or a URL is escaped on the way
// in.

function escapeHtml(text) {
    return String(text).replace(
        /[&<>"']/g,
        (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;'})[c],
    );
}

function layout(title, body, head = '') {
    return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<link rel="stylesheet" href="/assets/devhost.css">
${head}</head>
<body>
<header class="banner">Korvex dev host <span class="note">local stand-in for the Korvex host service</span></header>
${body}
</body>
</html>
`;
}

const MODES = {
    watch: {label: 'watch', hint: 'read-only view of the serial output'},
    drive: {label: 'drive', hint: 'typing here is sent to the serial line'},
};

// The one wording for a device whose agent is away, here and in public/viewer.js.
const DETACHED = 'agent not connected';

// mode is "watch" or "drive"; socketPath is where the page's script connects. The state sits in the
// heading and the facts hold one row, so that the page keeps its layout on a phone.
function devicePage({mode, key, socketPath, otherUrl}) {
    const {label, hint} = MODES[mode];
    const other = mode === 'watch' ? 'drive' : 'watch';
    // Shown by the script while keys typed here could not reach the device.
    const keysNotSent = mode === 'drive' ?
        `<p id="keys-not-sent" class="keys-not-sent" hidden>${DETACHED} — keys not sent</p>\n` :
        '';
    const title = `<span class="mode mode-${mode}">${label}</span> <span id="key" class="key">${
        escapeHtml(key)}</span> <span id="state" class="state state-connecting">connecting…</span>`;
    const otherLink = `<a href="${escapeHtml(otherUrl)}">${other} instead</a>`;
    const body = `<main class="device" data-mode="${mode}" data-socket="${escapeHtml(socketPath)}">
<section class="summary">
  <h1>${title}</h1>
  <p class="hint"><span class="hint-text">${hint}</span> <span aria-hidden="true">·</span> ${
        otherLink}</p>
  <dl class="facts">
    <div class="fact-device"><dt>device</dt><dd id="device">–</dd></div>
    <div><dt>baud</dt><dd id="baud">–</dd></div>
    <div><dt>from device</dt><dd><span id="bytes-from-device">0</span> bytes</dd></div>
    <div><dt>to device</dt><dd><span id="bytes-to-device">0</span> bytes</dd></div>
  </dl>
</section>
${keysNotSent}<div id="terminal"></div>
</main>
<script src="/assets/xterm.js"></script>
<script src="/assets/addon-fit.js"></script>
<script src="/assets/viewer.js"></script>`;
    return layout(
        `${label} ${key} · Korvex dev host`, body,
        '<link rel="stylesheet" href="/assets/xterm.css">\n');
}

// device: {key, device, attached, watchUrl, driveUrl}
function deviceRow(device) {
    const [state, text] = device.attached ? ['attached', 'attached'] : ['detached', DETACHED];
    const watch = `<a href="${escapeHtml(device.watchUrl)}">watch</a>`;
    const drive = `<a href="${escapeHtml(device.driveUrl)}">drive</a>`;
    return `<li><span class="state state-${state}">${text}</span> <strong class="key">${
        escapeHtml(device.key)}</strong> <span class="device-name">${
        escapeHtml(device.device)}</span> <span class="links">${watch} ${drive}</span></li>`;
}

function indexPage(devices) {
    const list = devices.length ?
        `<ul class="devices">\n${devices.map(deviceRow).join('\n')}\n</ul>` :
        '<p>No agent has attached yet. Point one at this host: <code>korvex-agent --port PORT</code></p>';
    return layout('Korvex dev host', `<main class="index"><h1>Devices</h1>\n${list}\n</main>`);
}

function notFoundPage(message) {
    const body = `<main class="not-found"><h1>404 Not Found</h1><p>${escapeHtml(message)}</p>
<p><a href="/">All devices</a></p></main>`;
    return layout('Not found · Korvex dev host', body);
}

module.exports = {
    devicePage,
    indexPage,
    notFoundPage
};

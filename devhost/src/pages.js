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

// mode is "watch" or "drive"; socketPath is where the page's script connects.
function devicePage({mode, key, socketPath, otherUrl}) {
    const {label, hint} = MODES[mode];
    const other = mode === 'watch' ? 'drive' : 'watch';
    const body = `<main class="device" data-mode="${mode}" data-socket="${escapeHtml(socketPath)}">
<section class="summary">
  <h1><span class="mode mode-${mode}">${label}</span> <span id="key">${escapeHtml(key)}</span></h1>
  <p class="hint">${hint} · <a href="${escapeHtml(otherUrl)}">${other} instead</a></p>
  <dl class="facts">
    <div><dt>state</dt><dd id="state" class="state-connecting">connecting…</dd></div>
    <div><dt>device</dt><dd id="device">–</dd></div>
    <div><dt>baud</dt><dd id="baud">–</dd></div>
    <div><dt>from device</dt><dd><span id="bytes-from-device">0</span> bytes</dd></div>
    <div><dt>to device</dt><dd><span id="bytes-to-device">0</span> bytes</dd></div>
  </dl>
</section>
<div id="terminal"></div>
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
    const state = device.attached ? 'attached' : 'detached';
    const links = `<a href="${escapeHtml(device.watchUrl)}">watch</a> <a href="${
        escapeHtml(device.driveUrl)}">drive</a>`;
    return `<li><span class="state-${state}">${state}</span> <strong>${
        escapeHtml(device.key)}</strong> ${escapeHtml(device.device)} ${links}</li>`;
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

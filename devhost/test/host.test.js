'use strict';
// The dev host over real sockets: agents (stand-ins speaking the agent's protocol) and pages'
// sockets.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const WebSocket = require('ws');
const {createDevHost} = require('../src/server');

const WAIT_MS = 10_000;

function withTimeout(promise, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A WebSocket client whose messages queue up until the test asks for them.
async function connect(url) {
    const ws = new WebSocket(url);
    const queue = [];
    const waiters = [];
    ws.on('message', (data, isBinary) => {
        const message = {data: isBinary ? data : data.toString('utf8'), isBinary};
        const waiter = waiters.shift();
        if (waiter)
            waiter(message);
        else
            queue.push(message);
    });
    const closed = new Promise(
        (resolve) => ws.on('close', (code, reason) => resolve({code, reason: reason.toString()})));
    ws.on('error', () => {});
    await withTimeout(
        new Promise((resolve, reject) => {
            ws.once('open', resolve);
            ws.once(
                'unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
            ws.once('error', reject);
        }),
        `connection to ${url}`);
    return {
        ws,
        closed: withTimeout(closed, 'close'),
        next() {
            if (queue.length)
                return Promise.resolve(queue.shift());
            return withTimeout(new Promise((resolve) => waiters.push(resolve)), 'a message');
        },
        // The next message that is JSON text, parsed; binary messages before it are skipped.
        async nextJson() {
            for (;;) {
                const message = await this.next();
                if (!message.isBinary)
                    return JSON.parse(message.data);
            }
        },
        async nextBinary() {
            for (;;) {
                const message = await this.next();
                if (message.isBinary)
                    return message.data;
            }
        },
    };
}

function hello(key, secret = '') {
    return JSON.stringify({baud: 115200, device: '/dev/ttyV0', key, secret, t: 'hello'});
}

async function startHost(t, options = {}) {
    const host = createDevHost({port: 0, log: () => {}, ...options});
    const base = await host.listen();
    t.after(() => host.close());
    const wsBase = base.replace(/^http/, 'ws');
    return {
        base,
        agentUrl: `${wsBase}/agent/socket`,
        socketUrl: (mode, key) => `${wsBase}/${mode}/${encodeURIComponent(key)}/socket`,
        async attach(key, secret) {
            const agent = await connect(`${wsBase}/agent/socket`);
            agent.ws.send(hello(key, secret));
            return {agent, answer: await agent.nextJson()};
        },
    };
}

test('a hello is answered with the watch and drive URLs of its key', async (t) => {
    const host = await startHost(t);
    const {answer} = await host.attach('plant/line 1');
    assert.deepEqual(answer, {
        t: 'attached',
        device_id: 'plant/line 1',
        url: `${host.base}/watch/plant%2Fline%201`,
        drive_url: `${host.base}/drive/plant%2Fline%201`,
    });
    const page = await fetch(answer.url);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /plant\/line 1/);
});

test('listening on every address, the host hands out URLs that name this machine', async (t) => {
    const host = createDevHost({host: '0.0.0.0', port: 0, log: () => {}});
    const base = await host.listen();
    t.after(() => host.close());
    const {port} = new URL(base);
    assert.equal(base, `http://${os.hostname()}:${port}`);
    assert.equal(host.pageBases[0], base);
    assert.ok(host.pageBases.every((page) => !page.includes('0.0.0.0')), host.pageBases.join());

    const agent = await connect(`ws://127.0.0.1:${port}/agent/socket`);
    agent.ws.send(hello('gw'));
    assert.equal((await agent.nextJson()).url, `${base}/watch/gw`);
});

test('with DEVHOST_SECRET set, only the matching secret attaches', async (t) => {
    const host = await startHost(t, {secret: 's3cret'});
    for (const wrong of ['', 's3cre', 's3cret!']) {
        const {agent, answer} = await host.attach('gw', wrong);
        assert.deepEqual(answer, {t: 'error', reason: 'wrong secret'}, `secret "${wrong}"`);
        assert.equal((await agent.closed).code, 1008);
    }
    const {answer} = await host.attach('gw', 's3cret');
    assert.equal(answer.t, 'attached');
});

test(
    'a second agent with a key already attached is refused, and the key is free again once the first leaves',
    async (t) => {
        const host = await startHost(t);
        const first = await host.attach('gw');
        assert.equal(first.answer.t, 'attached');

        const second = await host.attach('gw');
        assert.equal(second.answer.t, 'error');
        assert.match(second.answer.reason, /"gw" is already attached/);
        await second.agent.closed;

        first.agent.ws.close();
        await first.agent.closed;
        const third = await host.attach('gw');
        assert.equal(third.answer.t, 'attached');
    });

test('frames travel both ways between the agent and the pages', async (t) => {
    const host = await startHost(t);
    const {agent} = await host.attach('gw');
    const watch = await connect(host.socketUrl('watch', 'gw'));
    const drive = await connect(host.socketUrl('drive', 'gw'));
    for (const page of [watch, drive]) {
        const status = await page.nextJson();
        assert.equal(status.attached, true);
        assert.equal(status.device, '/dev/ttyV0');
    }

    // Device to pages: the lane byte is dropped, whatever the lane; empty payloads are not relayed.
    agent.ws.send(Buffer.from([3]));
    agent.ws.send(Buffer.from([3, 0x41, 0x42, 0x00, 0xff]));
    for (const page of [watch, drive]) {
        assert.deepEqual(await page.nextBinary(), Buffer.from([0x41, 0x42, 0x00, 0xff]));
        assert.equal((await page.nextJson()).bytes_from_device, 4);
    }

    // A watch page is read-only: what it sends never reaches the agent.
    watch.ws.send(Buffer.from('ignored'));
    // Drive page to device: lane byte 0, then the typed bytes.
    drive.ws.send(Buffer.from('ls\r'));
    assert.deepEqual(await agent.nextBinary(), Buffer.from([0, 0x6c, 0x73, 0x0d]));
    assert.equal((await watch.nextJson()).bytes_to_device, 3);

    // A page opened later starts with the recent output.
    const late = await connect(host.socketUrl('watch', 'gw'));
    await late.nextJson();
    assert.deepEqual(await late.nextBinary(), Buffer.from([0x41, 0x42, 0x00, 0xff]));

    // The agent leaves: pages are told, and the same key attaches again.
    agent.ws.terminate();
    assert.equal((await watch.nextJson()).attached, false);
    const again = await host.attach('gw');
    assert.equal(again.answer.t, 'attached');
    assert.equal((await watch.nextJson()).attached, true);
});

test('keys from agents are escaped in the pages', async (t) => {
    const host = await startHost(t);
    const {answer} = await host.attach('<img src=x onerror=alert(1)>"');
    for (const url of [answer.url, answer.drive_url, `${host.base}/`]) {
        const html = await (await fetch(url)).text();
        assert.doesNotMatch(html, /<img/, url);
        assert.match(html, /&lt;img src=x onerror=alert\(1\)&gt;&quot;/, url);
    }
});

test('unknown keys get a 404 page and no socket', async (t) => {
    const host = await startHost(t);
    for (const path of ['/watch/nobody', '/drive/nobody', '/watch/%E0%A4%A', '/nowhere']) {
        const page = await fetch(`${host.base}${path}`);
        assert.equal(page.status, 404, path);
        assert.match(await page.text(), /404 Not Found/, path);
    }
    await assert.rejects(connect(host.socketUrl('watch', 'nobody')), /HTTP 404/);
    await assert.rejects(
        connect(`${host.agentUrl.replace('/agent/socket', '/elsewhere')}`), /HTTP 404/);
});

test('an agent that stops answering pings is dropped and its key freed', async (t) => {
    const host = await startHost(t, {heartbeatMs: 50});
    // A stand-in for an agent whose machine vanished: the connection stays open but nothing
    // answers.
    const silent = new WebSocket(host.agentUrl, {autoPong: false});
    silent.on('error', () => {});
    await withTimeout(new Promise((resolve) => silent.once('open', resolve)), 'the connection');
    silent.send(hello('gw'));
    await withTimeout(
        new Promise((resolve) => silent.once('close', resolve)), 'the host to drop it');

    const {answer} = await host.attach('gw');
    assert.equal(answer.t, 'attached');
});

test('malformed input gets an answer and the host keeps serving', async (t) => {
    const host = await startHost(t);
    const refusals = [
        // [what the agent sends, the reason it is told]
        ['not json', /not JSON/],
        ['{"t":"hello"}', /"key" is missing/],
        ['{"t":"data","key":"k"}', /expected a hello/],
        [Buffer.from([0, 1, 2]), /binary message before hello/],
    ];
    for (const [message, reason] of refusals) {
        const agent = await connect(host.agentUrl);
        agent.ws.send(message);
        const answer = await agent.nextJson();
        assert.equal(answer.t, 'error');
        assert.match(answer.reason, reason);
        await agent.closed;
    }

    // Oversized messages, from an agent and from a page, close that connection with 1009.
    const {agent} = await host.attach('gw');
    const drive = await connect(host.socketUrl('drive', 'gw'));
    drive.ws.send(Buffer.alloc(1024 * 1024));
    assert.equal((await drive.closed).code, 1009);
    agent.ws.send(Buffer.alloc(1024 * 1024));
    assert.equal((await agent.closed).code, 1009);

    // Text after the hello, empty frames and agents that vanish mid-handshake change nothing.
    const {agent: next} = await host.attach('gw');
    next.ws.send('{"t":"hello","key":"other"}');
    next.ws.send(Buffer.alloc(0));
    const vanishing = new WebSocket(host.agentUrl);
    vanishing.on('error', () => {});
    vanishing.on('upgrade', () => vanishing.terminate());

    // A text hello that is not UTF-8 is closed by the WebSocket layer (1007).
    const garbled = await connect(host.agentUrl);
    garbled.ws.send(Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), {binary: false});
    assert.equal((await garbled.closed).code, 1007);

    // Pages that vanish mid-stream leave the others served.
    const gone = await connect(host.socketUrl('watch', 'gw'));
    gone.ws.terminate();
    await gone.closed;
    const watch = await connect(host.socketUrl('watch', 'gw'));
    assert.equal((await watch.nextJson()).attached, true);
    next.ws.send(Buffer.from([0, 0x7a]));
    assert.deepEqual(await watch.nextBinary(), Buffer.from('z'));
});

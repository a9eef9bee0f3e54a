'use strict';
// End to end in a real browser: a virtual serial device, the real agent, the dev host, and Chromium
// showing the watch page (what the device writes appears) and typing on the drive page (the keys
// arrive on the device).
const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {chromium} = require('playwright-core');
const {createDevHost} = require('../src/server');

const CHROMIUM = '/usr/bin/chromium';
const AGENT =
    process.env.KORVEX_AGENT_BIN || path.join(__dirname, '..', '..', 'build', 'korvex-agent');
const VIRTUAL_SERIAL = path.join(__dirname, '..', 'tools', 'virtual_serial.py');
// Generous: the machine may be busy building.
const WAIT_MS = 30_000;
// A key that needs URL encoding, so the pages are reached through the URLs the host hands out.
const KEY = 'e2e bench/1';

async function eventually(what, check, describe = () => '') {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
        const value = await check();
        if (value)
            return value;
        if (Date.now() > deadline)
            assert.fail(`timed out waiting for ${what}${describe()}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}

// Clean-up steps, undone last to first after the test, however it ended.
function cleanupStack(t) {
    const steps = [];
    t.after(async () => {
        for (const step of steps.reverse())
            await step();
    });
    return (step) => steps.push(step);
}

// Starts a process and keeps everything it writes; clean-up ends it and waits for its end.
function start(onCleanup, command, args) {
    const child = spawn(command, args, {stdio: ['pipe', 'pipe', 'pipe']});
    const output = {stdout: Buffer.alloc(0), stderr: ''};
    const exited = new Promise((resolve) => child.on('close', resolve));
    child.stdout.on('data', (chunk) => (output.stdout = Buffer.concat([output.stdout, chunk])));
    child.stderr.on('data', (chunk) => (output.stderr += chunk));
    child.on('error', (error) => (output.stderr += `${error.message}\n`));
    onCleanup(() => {
        child.kill('SIGTERM');
        return exited;
    });
    return {child, output};
}

test(
    'the watch page shows what the device writes and keys typed on the drive page reach the device',
    {
        skip: !fs.existsSync(CHROMIUM) &&
            `${CHROMIUM} is missing; scripts/bootstrap installs Debian's chromium package`,
        timeout: 4 * WAIT_MS,
    },
    async (t) => {
        const onCleanup = cleanupStack(t);
        const hostLog = [];
        const host = createDevHost({port: 0, log: (line) => hostLog.push(line)});
        const base = await host.listen();
        onCleanup(() => host.close());

        const device = start(onCleanup, '/usr/bin/python3', [VIRTUAL_SERIAL, '--pipe']);
        const devicePath = await eventually('the virtual serial device', () => {
            const text = device.output.stdout.toString('latin1');
            return text.includes('\n') && text.slice(0, text.indexOf('\n'));
        }, () => `: ${device.output.stderr}`);
        // From here on, the device's standard output is what the agent wrote to the serial line.
        device.output.stdout = Buffer.alloc(0);

        const agent = start(
            onCleanup, AGENT,
            ['--port', devicePath, '--host', base.replace(/^http/, 'ws'), '--key', KEY]);
        const printed = await eventually(
            'the agent to print its watch and drive URLs',
            () => {
                const watch = /Watch\/share: (\S+)/.exec(agent.output.stdout.toString());
                const drive = /Drive: +(\S+)/.exec(agent.output.stdout.toString());
                return watch && drive && {watchUrl: watch[1], driveUrl: drive[1]};
            },
            () => `\nagent stdout: ${agent.output.stdout}\nagent stderr: ${
                agent.output.stderr}\nhost: ${hostLog.join('\n')}`);
        const encoded = encodeURIComponent(KEY);
        assert.deepEqual(
            printed, {watchUrl: `${base}/watch/${encoded}`, driveUrl: `${base}/drive/${encoded}`});

        const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'devhost-e2e-chromium-'));
        onCleanup(() => fs.rmSync(profile, {recursive: true, force: true}));
        const browser = await chromium.launchPersistentContext(profile, {
            executablePath: CHROMIUM,
            headless: true,
            args: [
                '--no-sandbox',
                '--disable-gpu',
                '--disable-quic',
                '--no-first-run',
                '--disable-background-networking',
                '--disable-component-update',
                '--disable-sync',
            ],
        });
        onCleanup(() => browser.close());

        const screenText = (page) => page.locator('.xterm-rows').innerText();

        const watch = await browser.newPage();
        await watch.goto(printed.watchUrl);
        await eventually(
            'the watch page to show the agent attached',
            async () => (await watch.locator('#state').innerText()) === 'attached');
        device.child.stdin.write('temperature 21.5 C\r\n');
        await eventually(
            'the device output on the watch page',
            async () => (await screenText(watch)).includes('temperature 21.5 C'));
        await eventually(
            'the byte counter',
            async () => (await watch.locator('#bytes-from-device').innerText()) === '20');

        // The watch page is read-only: these keys must not reach the device.
        await watch.locator('#terminal').click();
        await watch.keyboard.type('w');

        const drive = await browser.newPage();
        await drive.goto(printed.driveUrl);
        await eventually(
            'the drive page to show the agent attached',
            async () => (await drive.locator('#state').innerText()) === 'attached');
        assert.match(await screenText(drive), /temperature 21\.5 C/);
        await drive.locator('#terminal').click();
        await drive.keyboard.type('read 7');
        await drive.keyboard.press('Enter');
        await eventually(
            'the typed keys on the device', () => device.output.stdout.length >= 7,
            () => `; the device got ${JSON.stringify(device.output.stdout.toString())}`);
        assert.equal(device.output.stdout.toString(), 'read 7\r');
        await eventually(
            'the to-device counter',
            async () => (await watch.locator('#bytes-to-device').innerText()) === '7');
    },
);

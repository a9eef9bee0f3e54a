'use strict';
// End to end in a real browser: a virtual serial device, the real agent, the dev host, and Chromium
// showing the watch page (what the device writes appears), typing on the drive page (the keys
// arrive on the device, or the page says they cannot while the agent is away) and the page's layout
// at a phone's width. The screenshots it takes go to DEVHOST_E2E_SCREENSHOTS (default: a directory
// in the system's temporary directory).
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
const PHONE = {
    width: 390,
    height: 844
};
const SCREENSHOTS =
    process.env.DEVHOST_E2E_SCREENSHOTS || path.join(os.tmpdir(), 'devhost-e2e-screenshots');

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
    const stop = () => {
        child.kill('SIGTERM');
        return exited;
    };
    onCleanup(stop);
    return {child, output, stop};
}

// Whether the element's children sit on one row (none starts below where another ends) and none of
// its text wraps.
function holdsOneRow(page, selector) {
    return page.locator(selector).evaluate((element) => {
        const boxes = [...element.children].map((child) => child.getBoundingClientRect());
        const firstBottom = Math.min(...boxes.map((box) => box.bottom));
        const texts = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        const range = document.createRange();
        for (let text = texts.nextNode(); text; text = texts.nextNode()) {
            range.selectNodeContents(text);
            const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
            if (lines.size > 1)
                return false;
        }
        return boxes.every((box) => box.top < firstBottom);
    });
}

test(
    'the pages in a browser, with the real agent and a virtual serial device',
    {
        skip: !fs.existsSync(CHROMIUM) &&
            `${CHROMIUM} is missing; scripts/bootstrap installs Debian's chromium package`,
        timeout: 8 * WAIT_MS,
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

        const startAgent = () => start(
            onCleanup, AGENT,
            ['--port', devicePath, '--host', base.replace(/^http/, 'ws'), '--key', KEY]);
        let agent = startAgent();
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
        fs.mkdirSync(SCREENSHOTS, {recursive: true});
        const screenshot = async (page, name) => {
            const file = path.join(SCREENSHOTS, name);
            await page.screenshot({path: file});
            t.diagnostic(`screenshot: ${file}`);
        };

        const screenText = (page) => page.locator('.xterm-rows').innerText();
        const stateIs = (page, text) => async () =>
            (await page.locator('#state').innerText()) === text;

        const watch = await browser.newPage();
        const drive = await browser.newPage();

        await t.test('the watch page shows what the device writes', async () => {
            await watch.goto(printed.watchUrl);
            await eventually(
                'the watch page to show the agent attached', stateIs(watch, 'attached'));
            device.child.stdin.write('temperature 21.5 C\r\n');
            await eventually(
                'the device output on the watch page',
                async () => (await screenText(watch)).includes('temperature 21.5 C'));
            await eventually(
                'the byte counter',
                async () => (await watch.locator('#bytes-from-device').innerText()) === '20');
        });

        await t.test('keys typed on the drive page reach the device', async () => {
            // The watch page is read-only: these keys must not reach the device.
            await watch.locator('#terminal').click();
            await watch.keyboard.type('w');

            await drive.goto(printed.driveUrl);
            await eventually(
                'the drive page to show the agent attached', stateIs(drive, 'attached'));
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
        });

        const phone = await browser.newPage();
        await phone.setViewportSize(PHONE);

        await t.test('on a phone the page keeps its layout', async () => {
            await phone.goto(printed.driveUrl);
            await eventually(
                'the phone page to show the agent attached', stateIs(phone, 'attached'));
            await screenshot(phone, 'drive-390px.png');
            // The terminal wraps its lines, as terminals do; the page around it does not.
            for (const row of ['.banner', '.summary h1', '.hint', '.facts'])
                assert.ok(
                    await holdsOneRow(phone, row), `${row} holds one row at ${PHONE.width} px`);
            const pageWidth = await phone.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(pageWidth <= PHONE.width, `the page is ${pageWidth} px wide`);
        });

        await t.test(
            'while the agent is away the drive page takes no keys and says so', async () => {
                await agent.stop();
                device.output.stdout = Buffer.alloc(0);
                for (const page of [drive, phone]) {
                    await eventually(
                        'the drive page to show the agent gone',
                        stateIs(page, 'agent not connected'));
                    assert.equal(
                        await page.locator('#keys-not-sent').innerText(),
                        'agent not connected — keys not sent');
                }
                await drive.locator('#terminal').click();
                await drive.keyboard.type('lost');
                await screenshot(phone, 'drive-390px-agent-away.png');

                // The index page says it in the same words, the name set apart from its links.
                const index = await browser.newPage();
                await index.goto(base);
                const row = index.locator('.devices li', {hasText: KEY});
                assert.equal(await row.locator('.state').innerText(), 'agent not connected');
                const name = await row.locator('.device-name').boundingBox();
                const link = await row.getByRole('link', {name: 'watch'}).boundingBox();
                assert.ok(
                    link.x - (name.x + name.width) >= 8,
                    `${
                        link.x -
                        (name.x + name.width)} px between the device name and its watch link`);
                await index.close();

                // Back again: keys flow, and none typed in between turns up.
                agent = startAgent();
                await eventually(
                    'the drive page to show the agent back', stateIs(drive, 'attached'));
                assert.equal(await drive.locator('#keys-not-sent').isVisible(), false);
                await drive.locator('#terminal').click();
                await drive.keyboard.type('back');
                await drive.keyboard.press('Enter');
                await eventually(
                    'the typed keys on the device', () => device.output.stdout.includes('\r'),
                    () => `; the device got ${JSON.stringify(device.output.stdout.toString())}`);
                assert.equal(device.output.stdout.toString(), 'back\r');
                await eventually(
                    'the to-device counter',
                    async () => (await drive.locator('#bytes-to-device').innerText()) === '12');
            });
    },
);

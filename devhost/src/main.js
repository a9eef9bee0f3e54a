#!/usr/bin/env node
'use strict';
// Starts the dev host: DEVHOST_HOST (127.0.0.1), DEVHOST_PORT (4000), DEVHOST_SECRET (none: any
// secret is taken).

const {createDevHost} = require('./server');

function fail(message) {
    console.error(`devhost: ${message}`);
    process.exit(1);
}

const host = process.env.DEVHOST_HOST || '127.0.0.1';
const portText = process.env.DEVHOST_PORT || '4000';
if (!/^\d+$/.test(portText) || Number(portText) > 65535)
    fail(`DEVHOST_PORT "${portText}" is not a port number`);
const secret = process.env.DEVHOST_SECRET || '';

const devhost = createDevHost(
    {host, port: Number(portText), secret, log: (line) => console.log(`devhost: ${line}`)});

devhost.listen().then(
    (baseUrl) => {
        const agents = `agents: ${baseUrl.replace(/^http/, 'ws')}/agent/socket${
            secret ? ', secret required' : ''}`;
        if (devhost.pageBases.length === 1)
            return console.log(`devhost: listening on ${baseUrl} (${agents})`);
        // A wildcard address: name the addresses a browser elsewhere can open.
        console.log(`devhost: listening on every address (${host}), port ${
            new URL(baseUrl).port}; open the pages at`);
        for (const base of devhost.pageBases)
            console.log(`devhost:   ${base}`);
        console.log(`devhost: ${agents}`);
    },
    (error) => fail(`cannot listen on ${host}:${portText}: ${error.message}`),
);

for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => devhost.close().then(() => process.exit(0)));
}

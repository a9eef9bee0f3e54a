'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {reachableHosts} = require('../src/addresses');

// A gateway with loopback, a LAN interface with IPv4, a global and a link-local IPv6 address, and
// a second interface.
const INTERFACES = {
    lo: [
        {address: '127.0.0.1', family: 'IPv4', internal: true},
        {address: '::1', family: 'IPv6', internal: true},
    ],
    eth0: [
        {address: '192.168.1.20', family: 'IPv4', internal: false},
        {address: '2001:db8::20', family: 'IPv6', internal: false},
        {address: 'fe80::1c2b:3aff:fe4d:5e6f', family: 'IPv6', internal: false},
    ],
    wlan0: [{address: '10.0.0.7', family: 4, internal: false}],
};
const GATEWAY = {
    hostname: 'gw1',
    interfaces: INTERFACES
};

test('reachableHosts names what a browser elsewhere can open', () => {
    const cases = [
        // An address or a name is used as it is.
        ['127.0.0.1', GATEWAY, ['127.0.0.1']],
        ['192.168.1.20', GATEWAY, ['192.168.1.20']],
        ['gw1.example.net', GATEWAY, ['gw1.example.net']],
        // Every IPv4 address: the host name, then the IPv4 addresses other than loopback (the
        // numeric family of Node 18.0 to 18.3 included).
        ['0.0.0.0', GATEWAY, ['gw1', '192.168.1.20', '10.0.0.7']],
        // Every address: IPv6 too, but not link-local, which would need a zone in the URL.
        ['::', GATEWAY, ['gw1', '192.168.1.20', '2001:db8::20', '10.0.0.7']],
        // A machine with only loopback still has its name; with no name either, localhost.
        ['0.0.0.0', {hostname: 'gw1', interfaces: {lo: INTERFACES.lo}}, ['gw1']],
        ['0.0.0.0', {hostname: '', interfaces: {}}, ['localhost']],
    ];
    for (const [listenHost, machine, hosts] of cases)
        assert.deepEqual(reachableHosts(listenHost, machine), hosts, listenHost);
});

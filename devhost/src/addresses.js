'use strict';
// Where a browser can reach the dev host. Listening on a wildcard address (0.0.0.0, ::) serves
// every interface, but a URL naming the wildcard opens nothing on another machine, so the pages are
// offered under the machine's host name and each of its addresses instead.
//
// Also a command for scripts/demo: `node addresses.js HOST` prints one URL host per line.

const os = require('node:os');

// "::" accepts IPv4 connections too (dual stack); "0.0.0.0" accepts only IPv4.
const WILDCARDS = {
    '0.0.0.0': ['IPv4'],
    '::': ['IPv4', 'IPv6']
};

// Node 18.0 to 18.3 reported the family as a number.
function familyName(family) { return typeof family === 'number' ? `IPv${family}` : family; }

// fe80::/10 addresses need a zone ("%eth0") that browsers do not take in URLs.
function isLinkLocalIpv6(address) { return /^fe[89ab]/i.test(address); }

// listenHost as it is when it names one address or name; otherwise the host name followed by the
// address of each interface other than loopback, in the order the system lists them ("localhost"
// when the machine has neither).
function reachableHosts(
    listenHost, {hostname = os.hostname(), interfaces = os.networkInterfaces()} = {}) {
    const families = WILDCARDS[listenHost];
    if (!families)
        return [listenHost];
    const addresses =
        Object.values(interfaces)
            .flat()
            .filter(
                (entry) => !entry.internal && families.includes(familyName(entry.family)) &&
                    !isLinkLocalIpv6(entry.address))
            .map((entry) => entry.address);
    const hosts = [...new Set([hostname, ...addresses].filter(Boolean))];
    return hosts.length ? hosts : ['localhost'];
}

// An IPv6 address goes in brackets in a URL.
function urlHost(host) { return host.includes(':') ? `[${host}]` : host; }

if (require.main === module) {
    for (const host of reachableHosts(process.argv[2]))
        console.log(urlHost(host));
}

module.exports = {
    reachableHosts,
    urlHost
};

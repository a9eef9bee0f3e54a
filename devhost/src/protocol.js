'use strict';
// The agent protocol as the host sees it, as pure functions: no sockets, no clocks.
// An agent opens /agent/socket, sends one JSON text message {"t":"hello",...}, and from then on
// every binary message in either direction is a lane byte followed by serial bytes. The host
// answers the hello with a JSON text message whose "t" is "attached" or "error".

const crypto = require('node:crypto');

// Generous for a device key, small enough that a page or a log line never carries a novel.
const MAX_KEY_LENGTH = 256;
const MAX_DEVICE_LENGTH = 256;

const DRIVE_LANE = 0;

function isPlainObject(value) {
    return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function optionalString(hello, name, maxLength) {
    const value = hello[name];
    if (value === undefined)
        return {ok: true, value: undefined};
    if (typeof value !== 'string')
        return {ok: false, reason: `"${name}" must be a string`};
    if (value.length > maxLength)
        return {ok: false, reason: `"${name}" is longer than ${maxLength} characters`};
    return {ok: true, value};
}

// Returns {ok: true, hello: {key, device, baud, secret}} or {ok: false, reason} with a reason fit
// to send back.
function parseHello(text) {
    let hello;
    try {
        hello = JSON.parse(text);
    } catch {
        return {ok: false, reason: 'malformed hello: not JSON'};
    }
    if (!isPlainObject(hello))
        return {ok: false, reason: 'malformed hello: not a JSON object'};
    if (hello.t !== 'hello')
        return {ok: false, reason: 'expected a hello message ({"t":"hello",...}) first'};

    const key = optionalString(hello, 'key', MAX_KEY_LENGTH);
    if (!key.ok)
        return {ok: false, reason: `malformed hello: ${key.reason}`};
    if (!key.value)
        return {ok: false, reason: 'malformed hello: "key" is missing or empty'};

    const device = optionalString(hello, 'device', MAX_DEVICE_LENGTH);
    if (!device.ok)
        return {ok: false, reason: `malformed hello: ${device.reason}`};

    const secret = optionalString(hello, 'secret', Infinity);
    if (!secret.ok)
        return {ok: false, reason: `malformed hello: ${secret.reason}`};

    const baud = hello.baud;
    if (baud !== undefined && !(Number.isSafeInteger(baud) && baud >= 0)) {
        return {ok: false, reason: 'malformed hello: "baud" must be a non-negative integer'};
    }

    return {
        ok: true,
        hello: {
            key: key.value,
            device: device.value ?? key.value,
            baud: baud ?? null,
            secret: secret.value ?? ''
        },
    };
}

// Compares digests rather than the secrets themselves: timingSafeEqual needs equal lengths, and
// comparing fixed-length digests keeps the secret's length from leaking through an early length
// check.
function secretMatches(expected, given) {
    const digest = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();
    return crypto.timingSafeEqual(digest(expected), digest(given));
}

function deviceUrls(baseUrl, key) {
    const encoded = encodeURIComponent(key);
    return {url: `${baseUrl}/watch/${encoded}`, drive_url: `${baseUrl}/drive/${encoded}`};
}

function attachedMessage(baseUrl, key) {
    return JSON.stringify({t: 'attached', device_id: key, ...deviceUrls(baseUrl, key)});
}

function errorMessage(reason) { return JSON.stringify({t: 'error', reason}); }

// One binary message: the lane byte, then the bytes.
function frame(lane, bytes) {
    if (!Number.isInteger(lane) || lane < 0 || lane > 255)
        throw new RangeError(`lane ${lane} is not in 0..=255`);
    return Buffer.concat([Buffer.of(lane), bytes]);
}

// Splits a binary message into its lane byte and its bytes; an empty message carries no lane and
// yields null.
function unframe(message) {
    if (message.length === 0)
        return null;
    return {lane: message[0], payload: message.subarray(1)};
}

// What a viewer page is told about its device, as one JSON text message.
function statusMessage(device) {
    return JSON.stringify({
        t: 'status',
        key: device.key,
        device: device.device,
        baud: device.baud,
        attached: device.agent !== null,
        bytes_from_device: device.bytesFromDevice,
        bytes_to_device: device.bytesToDevice,
    });
}

module.exports = {
    DRIVE_LANE,
    MAX_KEY_LENGTH,
    attachedMessage,
    deviceUrls,
    errorMessage,
    frame,
    parseHello,
    secretMatches,
    statusMessage,
    unframe,
};

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const protocol = require('../src/protocol');

test('parseHello accepts the agent hello and fills what is optional', () => {
    const cases = [
        // The agent's own hello, byte for byte.
        [
            '{"baud":115200,"device":"/dev/ttyUSB0","key":"agent-dev-ttyUSB0","secret":"","t":"hello"}',
            {key: 'agent-dev-ttyUSB0', device: '/dev/ttyUSB0', baud: 115200, secret: ''},
        ],
        // Member order and surrounding whitespace do not matter.
        [
            ' {"t":"hello","secret":"s3","key":"k","device":"d","baud":9600}\n',
            {key: 'k', device: 'd', baud: 9600, secret: 's3'}
        ],
        // Without device, baud and secret: the key names the device, no baud, an empty secret.
        [
            '{"t":"hello","key":"plant/line 1"}',
            {key: 'plant/line 1', device: 'plant/line 1', baud: null, secret: ''}
        ],
    ];
    for (const [text, hello] of cases)
        assert.deepEqual(protocol.parseHello(text), {ok: true, hello}, text);
});

test('parseHello refuses malformed hellos with a reason', () => {
    const cases = [
        ['', /not JSON/],
        ['{"t":"hello","key":"k"', /not JSON/],
        ['[1,2]', /not a JSON object/],
        ['null', /not a JSON object/],
        ['"hello"', /not a JSON object/],
        ['{"key":"k"}', /expected a hello/],
        ['{"t":"Hello","key":"k"}', /expected a hello/],
        ['{"t":"hello"}', /"key" is missing or empty/],
        ['{"t":"hello","key":""}', /"key" is missing or empty/],
        ['{"t":"hello","key":7}', /"key" must be a string/],
        [
            `{"t":"hello","key":"${'k'.repeat(protocol.MAX_KEY_LENGTH + 1)}"}`,
            /"key" is longer than/
        ],
        ['{"t":"hello","key":"k","device":["d"]}', /"device" must be a string/],
        ['{"t":"hello","key":"k","secret":null}', /"secret" must be a string/],
        ['{"t":"hello","key":"k","baud":-1}', /"baud" must be a non-negative integer/],
        ['{"t":"hello","key":"k","baud":"115200"}', /"baud" must be a non-negative integer/],
        ['{"t":"hello","key":"k","baud":9600.5}', /"baud" must be a non-negative integer/],
    ];
    for (const [text, reason] of cases) {
        const result = protocol.parseHello(text);
        assert.equal(result.ok, false, text);
        assert.match(result.reason, reason, text);
    }
});

test('secretMatches compares whole secrets of any length', () => {
    assert.equal(protocol.secretMatches('s3cret', 's3cret'), true);
    assert.equal(protocol.secretMatches('s3cret', 's3cre'), false);
    assert.equal(protocol.secretMatches('s3cret', 's3cret '), false);
    assert.equal(protocol.secretMatches('s3cret', ''), false);
    assert.equal(protocol.secretMatches('ünï', 'ünï'), true);
});

test('attached and error messages carry what the agent prints', () => {
    assert.deepEqual(
        JSON.parse(protocol.attachedMessage('http://127.0.0.1:4000', 'plant/line 1')), {
            t: 'attached',
            device_id: 'plant/line 1',
            url: 'http://127.0.0.1:4000/watch/plant%2Fline%201',
            drive_url: 'http://127.0.0.1:4000/drive/plant%2Fline%201',
        });
    assert.deepEqual(
        JSON.parse(protocol.errorMessage('wrong secret')), {t: 'error', reason: 'wrong secret'});
});

test('frame and unframe put the lane byte first', () => {
    assert.deepEqual(
        protocol.frame(3, Buffer.from([1, 2, 3, 4, 5])), Buffer.from([3, 1, 2, 3, 4, 5]));
    assert.deepEqual(protocol.frame(0, Buffer.alloc(0)), Buffer.from([0]));
    assert.throws(() => protocol.frame(256, Buffer.from('x')), RangeError);

    const {lane, payload} = protocol.unframe(Buffer.from([7, 0x41, 0x42]));
    assert.equal(lane, 7);
    assert.deepEqual(payload, Buffer.from('AB'));
    assert.equal(protocol.unframe(Buffer.from([9])).payload.length, 0);
    assert.equal(protocol.unframe(Buffer.alloc(0)), null);
});

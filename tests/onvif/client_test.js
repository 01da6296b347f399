// Drives pantilt-onvifd with the npm ONVIF client, against pantiltd on the simulated head,
// and checks every move where it ends in the simulator's trace.
// Usage: node client_test.js PHASE   (PHASE: main | leave-running | after-restart | limits)
// Environment: ONVIF_PORT, ONVIF_USER, ONVIF_PASSWORD, SIM_TRACE, STATE_OUT (a JSON file the
// main phase leaves for the after-restart phase).
'use strict';
const fs = require('fs');
const assert = require('assert');
const net = require('net');
const { Cam } = require('onvif');

const ROTATION = 230400; // microsteps per revolution on the default head
const PAN_90 = 57600; // pan 90 degrees
const TILT_ZERO = 57600; // tilt 0 degrees: its flag edge after homing
const DEADLINE_MS = 20000;

const phase = process.argv[2];
const calls = [];

function log(text) {
    process.stdout.write(text + '\n');
}

// One client call, promised; its name and arguments are logged as the report's record.
function call(cam, name, ...args) {
    calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
    return new Promise((resolve, reject) => {
        cam[name](...args, (err, result) => (err ? reject(err) : resolve(result)));
    });
}

function connect() {
    calls.push('new Cam({hostname, port, username, password}) + connect()');
    return new Promise((resolve, reject) => {
        const cam = new Cam({
            hostname: '127.0.0.1',
            port: Number(process.env.ONVIF_PORT),
            username: process.env.ONVIF_USER,
            password: process.env.ONVIF_PASSWORD,
            timeout: 10000,
            autoconnect: false,
        });
        cam.connect((err) => (err ? reject(err) : resolve(cam)));
    });
}

// The trace grows by a row per millisecond of simulated motion: read only what is needed.
function traceSize() {
    return fs.statSync(process.env.SIM_TRACE).size;
}

function readFrom(offset) {
    const fd = fs.openSync(process.env.SIM_TRACE, 'r');
    try {
        const size = fs.fstatSync(fd).size;
        const start = Math.max(0, Math.min(offset, size));
        const buf = Buffer.alloc(size - start);
        fs.readSync(fd, buf, 0, buf.length, start);
        return buf.toString('utf8');
    } finally {
        fs.closeSync(fd);
    }
}

function rows(text) {
    return text.split('\n').map((l) => l.split(',')).filter((f) => f.length >= 5 && /^[0-9]+$/.test(f[0]));
}

// The last trace row of an axis: {count, vactual}.
function lastRow(axis) {
    for (let back = 4096; ; back *= 4) {
        const size = traceSize();
        const found = rows(readFrom(size - back)).filter((f) => f[1] === String(axis)).pop();
        if (found)
            return { count: Number(found[2]), vactual: Number(found[4]) };
        if (back >= size)
            return null;
    }
}

// Whether the axis moved in a row written after the mark (a traceSize()).
function movedSince(axis, mark) {
    return rows(readFrom(mark)).some((f) => f[1] === String(axis) && Number(f[4]) !== 0);
}

function mod(a, m) {
    return ((a % m) + m) % m;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, test, ms = DEADLINE_MS) {
    const end = Date.now() + ms;
    for (;;) {
        const r = test();
        if (r)
            return r;
        if (Date.now() > end)
            throw new Error(`gave up waiting: ${what}`);
        await sleep(50);
    }
}

// Waits until the axis rests at the position (pan taken within one revolution).
async function restsAt(axis, position) {
    await waitFor(`axis ${axis} at rest at ${position} (trace: ${JSON.stringify(lastRow(axis))})`, () => {
        const r = lastRow(axis);
        if (r === null || r.vactual !== 0)
            return false;
        return axis === 0 ? mod(r.count, ROTATION) === mod(position, ROTATION) : r.count === position;
    });
}

// Waits until the axis has moved since the mark (by default: now).
async function runs(axis, mark = traceSize()) {
    await waitFor(`axis ${axis} running`, () => movedSince(axis, mark));
}

async function rests(axis) {
    await waitFor(`axis ${axis} at rest`, () => {
        const r = lastRow(axis);
        return r !== null && r.vactual === 0;
    });
}

// GetStatus reports pantiltd's last poll (20 Hz): it follows the trace within a poll or two.
async function statusAt(cam, x, y) {
    let last = null;
    const end = Date.now() + DEADLINE_MS;
    for (;;) {
        last = await call(cam, 'getStatus');
        if (Math.abs(last.position.x - x) < 1e-6 && Math.abs(last.position.y - y) < 1e-6 &&
            last.moveStatus.panTilt === 'IDLE')
            return last;
        if (Date.now() > end)
            throw new Error(`status never showed (${x}, ${y}) at rest: ${JSON.stringify(last)}`);
        await sleep(50);
    }
}

async function reads(cam) {
    const caps = await call(cam, 'getCapabilities');
    assert.ok(caps.PTZ && caps.PTZ.XAddr.endsWith('/onvif/ptz_service'), 'PTZ XAddr');
    assert.ok(caps.media && caps.media.XAddr.endsWith('/onvif/media_service'), 'Media XAddr');
    const info = await call(cam, 'getDeviceInformation');
    assert.ok(typeof info.firmwareVersion !== 'undefined', 'firmware version');
    const scopes = await call(cam, 'getScopes');
    assert.ok(scopes.some((s) => String(s.scopeItem).endsWith('/type/ptz')), 'ptz scope');
    const host = await call(cam, 'getHostname');
    assert.ok(host.name !== undefined, 'hostname');
    const profiles = await call(cam, 'getProfiles');
    assert.strictEqual(profiles.length, 1);
    assert.strictEqual(profiles[0].PTZConfiguration.$.token, 'PTZConfig');
    assert.strictEqual(cam.activeSource.profileToken, profiles[0].$.token);
    const nodes = await call(cam, 'getNodes');
    const node = nodes.PTZNode;
    assert.ok(node, 'node PTZNode');
    assert.strictEqual(node.maximumNumberOfPresets, 32);
    assert.strictEqual(node.homeSupported, true);
    assert.strictEqual(node.auxiliaryCommands, 'Reference|Run');
    const configurations = await call(cam, 'getConfigurations');
    assert.strictEqual(configurations.PTZConfig.defaultPTZTimeout, 'PT2S'); // the test's key file
    const options = await call(cam, 'getConfigurationOptions', 'PTZConfig');
    assert.deepStrictEqual(options.ptzTimeout, { min: ['PT0.1S'], max: ['PT60S'] });
    assert.deepStrictEqual([options.spaces.absolute.x.min, options.spaces.absolute.x.max], [-1, 1]);
    assert.ok(options.ptzspaces.some((s) => s.uri.endsWith('SphericalPositionSpaceDegrees')));
    assert.ok(options.ptzspaces.some((s) => s.uri.endsWith('TranslationSpaceFov')), 'the field-of-view space');
    const status = await call(cam, 'getStatus');
    assert.strictEqual(status.moveStatus.panTilt, 'IDLE');
    assert.ok(status.utcTime instanceof Date, 'UtcTime');
    assert.ok(Math.abs(status.position.x) < 1e-6 && Math.abs(status.position.y) < 1e-6,
        `homed head at (0, 0): ${JSON.stringify(status.position)}`);
}

async function moves(cam) {
    // Absolute: pan 0.5 of -1..1 is 90 degrees; tilt 0.5 is 45 degrees of -90..90.
    await call(cam, 'absoluteMove', { x: 0.5, y: 0.5 });
    await restsAt(0, PAN_90);
    await restsAt(1, TILT_ZERO + 28800);
    await statusAt(cam, 0.5, 0.5);
    // Spherical degrees: -45 pan, -30 tilt.
    await call(cam, 'absoluteMove', {
        x: -45, y: -30, xyspace: 'http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees',
    });
    await restsAt(0, -28800);
    await restsAt(1, TILT_ZERO - 19200);
    // A relative move starts from the position pantiltd reports.
    await statusAt(cam, -0.25, -1 / 3);
    // Relative: +0.25 pan (45 degrees) from -45 is 0; -0.25 tilt (a quarter of its half range,
    // 22.5 degrees) from -30 is -52.5.
    await call(cam, 'relativeMove', { x: 0.25, y: -0.25, speed: { x: 0.5, y: 0.5 } });
    await restsAt(0, 0);
    await restsAt(1, TILT_ZERO - 33600);
    await statusAt(cam, 0, -52.5 / 90);
    // Field of view (the test's lens: 60 x 34 degrees, the defaults): +0.5 pan is a quarter of
    // the field, 15 degrees; +0.25 tilt 4.25 degrees, from -52.5 to -48.25.
    await call(cam, 'relativeMove', {
        x: 0.5, y: 0.25, xyspace: 'http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov',
    });
    await restsAt(0, 9600);
    await restsAt(1, TILT_ZERO - 30880);
    await statusAt(cam, 15 / 180, -48.25 / 90);
    // Relative beyond the tilt travel: pantiltd refuses a relative move that would end outside
    // it, on the count it reads at the call, for every client; neither axis moves.
    let mark = traceSize();
    await assert.rejects(call(cam, 'relativeMove', { x: 0.1, y: -0.5 }), /outside the travel/);
    assert.ok(!movedSince(0, mark) && !movedSince(1, mark), 'a refused two-axis move moves neither axis');
    // The tilt's border, by an absolute move.
    await call(cam, 'absoluteMove', { x: 15 / 180, y: -1 });
    await restsAt(1, 0);
    // Out of space: refused, and nothing moves.
    const before = lastRow(0).count;
    await assert.rejects(call(cam, 'absoluteMove', { x: 1.5, y: 0 }), /out|InvalidPosition/i);
    await assert.rejects(call(cam, 'continuousMove', { x: 0.5, y: 0, timeout: 120000 }),
        /timeout/i);
    assert.strictEqual(lastRow(0).count, before);
    assert.strictEqual(lastRow(0).vactual, 0);
}

async function continuous(cam) {
    // Without a stop: it ends at its timeout.
    let mark = traceSize();
    await call(cam, 'continuousMove', { x: 0.5, y: 0, timeout: 1000 });
    await runs(0, mark);
    await rests(0);
    // Without a timeout: it ends at the configuration's DefaultPTZTimeout.
    mark = traceSize();
    await call(cam, 'continuousMove', { x: -0.2, y: 0 });
    await runs(0, mark);
    await rests(0);
    // Tilt runs towards its border and ends there.
    await call(cam, 'continuousMove', { x: 0, y: 0.5, timeout: 60000 });
    await restsAt(1, 115200);
    // Stop ends a long one.
    mark = traceSize();
    await call(cam, 'continuousMove', { x: -0.3, y: 0, timeout: 60000 });
    await runs(0, mark);
    await call(cam, 'stop', { panTilt: true });
    await rests(0, 5000);
}

async function presets(cam) {
    await call(cam, 'absoluteMove', { x: -0.5, y: 0 });
    await restsAt(0, -PAN_90);
    await restsAt(1, TILT_ZERO);
    await statusAt(cam, -0.5, 0); // a preset is refused while pantiltd still reports motion
    const door = await call(cam, 'setPreset', { presetName: 'door' });
    const doorToken = door[0].setPresetResponse[0].presetToken[0];
    await call(cam, 'absoluteMove', { x: 0.25, y: -0.5 });
    await restsAt(0, 28800);
    await restsAt(1, TILT_ZERO - 28800);
    await statusAt(cam, 0.25, -0.5);
    const window = await call(cam, 'setPreset', { presetName: 'window' });
    const windowToken = window[0].setPresetResponse[0].presetToken[0];
    const list = await call(cam, 'getPresets');
    assert.deepStrictEqual(list, { door: doorToken, window: windowToken });
    await call(cam, 'gotoPreset', { preset: doorToken });
    await restsAt(0, -PAN_90);
    await restsAt(1, TILT_ZERO);
    // Home: set at the window's place, reached from elsewhere.
    await call(cam, 'gotoPreset', { preset: windowToken, speed: { x: 1, y: 1 } });
    await restsAt(0, 28800);
    await restsAt(1, TILT_ZERO - 28800);
    await statusAt(cam, 0.25, -0.5);
    await call(cam, 'setHomePosition', {});
    await call(cam, 'absoluteMove', { x: 0, y: 0 });
    await restsAt(0, 0);
    await restsAt(1, TILT_ZERO);
    await call(cam, 'gotoHomePosition', {});
    await restsAt(0, 28800);
    await restsAt(1, TILT_ZERO - 28800);
    await statusAt(cam, 0.25, -0.5);
    // A token the client chooses: digits create the preset in that slot, and the other
    // operations take it.
    const slot = await call(cam, 'setPreset', { presetToken: '1', presetName: 'slot one' });
    assert.strictEqual(slot[0].setPresetResponse[0].presetToken[0], '1');
    // The client reads a token of digits as a number.
    const withSlot = await call(cam, 'getPresets');
    assert.deepStrictEqual(Object.keys(withSlot).sort(), ['door', 'slot one', 'window']);
    assert.strictEqual(String(withSlot['slot one']), '1');
    await call(cam, 'absoluteMove', { x: 0, y: 0 });
    await restsAt(0, 0);
    await restsAt(1, TILT_ZERO);
    await call(cam, 'gotoPreset', { preset: '1' });
    await restsAt(0, 28800);
    await restsAt(1, TILT_ZERO - 28800);
    await call(cam, 'removePreset', { presetToken: '1' });
    await assert.rejects(call(cam, 'gotoPreset', { preset: '1' }), /NoToken|no preset/);
    await assert.rejects(call(cam, 'setPreset', { presetToken: '1a', presetName: 'bad' }), /NoToken|no preset/);
    // Park the head at the flag centre for the second phase.
    await call(cam, 'absoluteMove', { x: 0, y: 0 });
    await restsAt(0, 0);
    await restsAt(1, TILT_ZERO);
    fs.writeFileSync(process.env.STATE_OUT, JSON.stringify({ doorToken, windowToken }));
}

async function afterRestart(cam) {
    const saved = JSON.parse(fs.readFileSync(process.env.STATE_OUT, 'utf8'));
    const list = await call(cam, 'getPresets');
    assert.deepStrictEqual(list, { door: saved.doorToken, window: saved.windowToken });
    await call(cam, 'gotoPreset', { preset: saved.doorToken });
    await restsAt(0, -PAN_90);
    await restsAt(1, TILT_ZERO);
    await call(cam, 'gotoHomePosition', {});
    await restsAt(0, 28800);
    await restsAt(1, TILT_ZERO - 28800);
    await call(cam, 'removePreset', { presetToken: saved.doorToken });
    assert.deepStrictEqual(await call(cam, 'getPresets'), { window: saved.windowToken });
    await assert.rejects(call(cam, 'gotoPreset', { preset: saved.doorToken }), /NoToken|no preset/);
    // A new preset gets a new token: tokens are never reused. The gateway refuses a preset
    // while pantiltd still reports the home move, so its status is the sign to go on.
    await statusAt(cam, 0.25, -0.5);
    const again = await call(cam, 'setPreset', { presetName: 'door' });
    const token = again[0].setPresetResponse[0].presetToken[0];
    assert.ok(token !== saved.doorToken && token !== saved.windowToken, `fresh token ${token}`);
}

// Opens a connection; resolves with it once connected.
function open() {
    return new Promise((resolve, reject) => {
        const s = net.connect(Number(process.env.ONVIF_PORT), '127.0.0.1', () => resolve(s));
        s.on('error', reject);
        s.closedAt = null;
        s.on('close', () => { s.closedAt = Date.now(); });
    });
}

function post(socket) {
    const body = '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>' +
        '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>';
    return new Promise((resolve) => {
        let answer = '';
        socket.on('data', (d) => {
            answer += d;
            if (answer.includes('</env:Envelope>'))
                resolve(answer);
        });
        socket.on('close', () => resolve(answer));
        socket.write(`POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
            `Content-Type: application/soap+xml\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    });
}

// MaxConnections and RequestTimeout of the test's key file (4 and 2 s).
async function limits() {
    const max = Number(process.env.ONVIF_MAX_CONNECTIONS);
    const held = [];
    for (let i = 0; i < max; i++)
        held.push(await open());
    const extra = await open();
    await waitFor('the connection beyond the limit closed', () => extra.closedAt !== null, 5000);
    assert.ok(held.every((s) => s.closedAt === null), 'the first connections stay open');
    // A held connection is served; closing one makes room for another.
    assert.ok((await post(held[0])).includes('GetSystemDateAndTimeResponse'), 'a held connection is served');
    // The gateway sees the end when it sees it: new connections are tried until one is
    // served (each refused one is closed at once), for at most 5 s.
    held[1].destroy();
    let next = null;
    for (const end = Date.now() + 5000; next === null && Date.now() < end;) {
        const s = await open();
        if ((await post(s)).includes('GetSystemDateAndTimeResponse'))
            next = s;
        else
            s.destroy();
    }
    assert.ok(next !== null, 'room after one closed');
    // A slow client: half a request, then nothing; it is shut down after RequestTimeout.
    const t0 = Date.now();
    held[2].write('POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n');
    await waitFor('the slow client shut down', () => held[2].closedAt !== null, 10000);
    assert.ok(held[2].closedAt - t0 < 8000, 'shut down within the request timeout');
    for (const s of held.concat([next]))
        s.destroy();
}

async function main() {
    if (phase === 'limits') {
        await limits();
        log('limits: all checks passed');
        return;
    }
    const cam = await connect();
    if (phase === 'main') {
        await reads(cam);
        await moves(cam);
        await continuous(cam);
        await presets(cam);
    } else if (phase === 'leave-running') {
        // A continuous move that only the gateway's leaving can end (the shell then stops it):
        // pan runs, tilt creeps towards its lower border.
        const mark = traceSize();
        await call(cam, 'continuousMove', { x: 0.3, y: -0.005, timeout: 60000 });
        await runs(0, mark);
        await runs(1, mark);
    } else if (phase === 'after-restart') {
        await afterRestart(cam);
    } else {
        throw new Error(`unknown phase ${phase}`);
    }
    log(`client calls (${phase}):`);
    for (const c of calls)
        log(`  ${c}`);
    log(`${phase}: all client checks passed`);
}

main().catch((err) => {
    process.stderr.write(`FAIL (${phase}): ${err.stack || err}\n`);
    process.stderr.write(`calls so far:\n  ${calls.join('\n  ')}\n`);
    process.exit(1);
});

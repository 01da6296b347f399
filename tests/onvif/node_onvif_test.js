// Drives pantilt-onvifd with the npm package node-onvif (another client stack than "onvif":
// its own SOAP and WS-Security), against pantiltd on the simulated head, and checks every
// move where it ends in the simulator's trace. Run by node_onvif_run.py, which starts both.
// Environment: ONVIF_PORT, ONVIF_USER, ONVIF_PASSWORD, SIM_TRACE.
'use strict';
const fs = require('fs');
const onvif = require('node-onvif');

const ROTATION = 230400;
const TILT_ZERO = 57600;
const DEADLINE_MS = 20000;
const calls = [];
let passed = 0;
let failed = 0;

function check(ok, what) {
    if (ok)
        passed++;
    else
        failed++;
    process.stdout.write(`${ok ? 'ok' : 'FAIL'}: ${what}\n`);
    return ok;
}

// One call of the client, recorded with its outcome for the report.
async function call(name, promise) {
    try {
        const r = await promise;
        calls.push(`${name} -> ok`);
        return r;
    } catch (e) {
        calls.push(`${name} -> ${e.message || e}`);
        throw e;
    }
}

// ---- The trace: time_us,axis,count,mechanical,vactual,... ----

function mark() {
    return fs.statSync(process.env.SIM_TRACE).size;
}

function rowsSince(offset) {
    const fd = fs.openSync(process.env.SIM_TRACE, 'r');
    try {
        const size = fs.fstatSync(fd).size;
        const buf = Buffer.alloc(Math.max(0, size - offset));
        fs.readSync(fd, buf, 0, buf.length, offset);
        return buf.toString('utf8').split('\n').map((l) => l.split(','))
            .filter((f) => f.length >= 5 && /^[0-9]+$/.test(f[0]) && (f[1] === '0' || f[1] === '1'))
            .map((f) => ({ axis: Number(f[1]), count: Number(f[2]), v: Number(f[4]) }));
    } finally {
        fs.closeSync(fd);
    }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mod = (a, m) => ((a % m) + m) % m;

// The axis's count once it has moved since the mark and stands again (null on timeout).
async function rests(axis, since, ms = DEADLINE_MS) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
        const rows = rowsSince(since).filter((r) => r.axis === axis);
        if (rows.some((r) => r.v !== 0) && rows[rows.length - 1].v === 0)
            return rows[rows.length - 1].count;
        await sleep(50);
    }
    return null;
}

async function lands(since, pan, tilt, what) {
    const p = await rests(0, since);
    const t = await rests(1, since);
    return check(p !== null && mod(p, ROTATION) === mod(pan, ROTATION) && t === tilt,
        `${what}: lands at pan ${pan}, tilt ${tilt} (trace: ${p}, ${t})`);
}

// GetStatus until the head rests at (x, y): a relative move starts from what pantiltd reports.
async function statusAt(ptz, token, x, y) {
    const end = Date.now() + DEADLINE_MS;
    let last = null;
    while (Date.now() < end) {
        last = (await call('ptz.getStatus', ptz.getStatus({ ProfileToken: token }))).data.GetStatusResponse.PTZStatus;
        const pt = last.Position.PanTilt.$;
        if (Math.abs(pt.x - x) < 1e-6 && Math.abs(pt.y - y) < 1e-6 && last.MoveStatus.PanTilt === 'IDLE')
            return true;
        await sleep(50);
    }
    return check(false, `status never showed (${x}, ${y}) at rest: ${JSON.stringify(last)}`);
}

// ---- The PTZ use ----

async function setup(device) {
    const info = await call('init (GetSystemDateAndTime, GetCapabilities, GetDeviceInformation, ' +
        'GetProfiles, GetStreamUri, GetSnapshotUri)', device.init());
    check(info.SerialNumber && info.SerialNumber !== '0', `device information: SerialNumber ${info.SerialNumber}`);
    const profile = device.getCurrentProfile();
    check(profile.token === 'PanTiltProfile' && profile.stream.rtsp.startsWith('rtsp://') &&
          profile.snapshot.startsWith('http://'),
    `profile ${profile.token}: stream ${profile.stream.rtsp}, snapshot ${profile.snapshot}`);
    const services = (await call('device.getServices', device.services.device.getServices({ IncludeCapability: true }))).data;
    const namespaces = [].concat(services.GetServicesResponse.Service).map((s) => s.Namespace);
    check(namespaces.includes('http://www.onvif.org/ver20/ptz/wsdl'), 'GetServices lists PTZ');
    const nics = (await call('device.getNetworkInterfaces', device.services.device.getNetworkInterfaces())).data;
    const list = [].concat(nics.GetNetworkInterfacesResponse.NetworkInterfaces);
    check(list.length >= 1 && list.every((n) => /^[0-9a-f]{2}(:[0-9a-f]{2}){5}$/.test(n.Info.HwAddress)),
        `GetNetworkInterfaces: ${list.map((n) => `${n.$.token} ${n.Info.HwAddress}`).join(', ')}`);
    const nodes = (await call('ptz.getNodes', device.services.ptz.getNodes())).data;
    check(nodes.GetNodesResponse.PTZNode.$.token === 'PTZNode', 'GetNodes: PTZNode');
    const options = (await call('ptz.getConfigurationOptions',
        device.services.ptz.getConfigurationOptions({ ConfigurationToken: 'PTZConfig' }))).data;
    check(options.GetConfigurationOptionsResponse.PTZConfigurationOptions.PTZTimeout.Max === 'PT60S',
        'GetConfigurationOptions: PTZTimeout up to PT60S');
    return profile.token;
}

async function moves(ptz, token) {
    // node-onvif puts a zoom into every Position and Speed (z).
    let m = mark();
    await call('ptz.absoluteMove', ptz.absoluteMove({ ProfileToken: token, Position: { x: -0.5, y: 0.5, z: 0 },
        Speed: { x: 0.6, y: 0.6, z: 0.6 } }));
    await lands(m, -57600, TILT_ZERO + 28800, 'absoluteMove (-0.5, 0.5), Speed with zoom');
    await statusAt(ptz, token, -0.5, 0.5);
    m = mark();
    await call('ptz.relativeMove', ptz.relativeMove({ ProfileToken: token, Translation: { x: 0.125, y: -0.25, z: 0 } }));
    await lands(m, -57600 + 14400, TILT_ZERO + 14400, 'relativeMove (0.125, -0.25)');
    await statusAt(ptz, token, -0.375, 0.25);
}

async function presetsByReturnedToken(ptz, token) {
    const set = (await call('ptz.setPreset', ptz.setPreset({ ProfileToken: token, PresetName: 'node gate' }))).data;
    const preset = set.SetPresetResponse.PresetToken;
    check(typeof preset === 'string' && preset.length > 0, `setPreset returns the token ${preset}`);
    let m = mark();
    await call('ptz.absoluteMove', ptz.absoluteMove({ ProfileToken: token, Position: { x: 0.25, y: 0, z: 0 } }));
    await lands(m, 28800, TILT_ZERO, 'absoluteMove (0.25, 0)');
    m = mark();
    await call('ptz.gotoPreset', ptz.gotoPreset({ ProfileToken: token, PresetToken: preset,
        Speed: { x: 1, y: 1, z: 1 } }));
    await lands(m, -43200, TILT_ZERO + 14400, `gotoPreset ${preset}, Speed with zoom`);
    await call('ptz.removePreset', ptz.removePreset({ ProfileToken: token, PresetToken: preset }));
    const left = (await call('ptz.getPresets', ptz.getPresets({ ProfileToken: token }))).data.GetPresetsResponse;
    check(!left || !left.Preset || [].concat(left.Preset).every((p) => p.$.token !== preset), 'removePreset: gone');
}

// SetPreset with a token of the client's choosing ("1") creates it; gotoPreset and
// removePreset take it; a gotoPreset of it once removed is refused.
async function presetsByChosenToken(ptz, token) {
    await statusAt(ptz, token, -0.375, 0.25);
    const set = (await call('ptz.setPreset "1"', ptz.setPreset({ ProfileToken: token, PresetToken: '1',
        PresetName: 'node slot one' }))).data;
    check(set.SetPresetResponse.PresetToken === '1', `setPreset with PresetToken 1: ${set.SetPresetResponse.PresetToken}`);
    let m = mark();
    await call('ptz.absoluteMove', ptz.absoluteMove({ ProfileToken: token, Position: { x: 0.25, y: 0, z: 0 } }));
    await lands(m, 28800, TILT_ZERO, 'absoluteMove (0.25, 0)');
    m = mark();
    await call('ptz.gotoPreset "1"', ptz.gotoPreset({ ProfileToken: token, PresetToken: '1', Speed: { x: 1, y: 1, z: 1 } }));
    await lands(m, -43200, TILT_ZERO + 14400, 'gotoPreset 1');
    await call('ptz.removePreset "1"', ptz.removePreset({ ProfileToken: token, PresetToken: '1' }));
    let refused = null;
    try {
        await call('ptz.gotoPreset "1" (removed)', ptz.gotoPreset({ ProfileToken: token, PresetToken: '1' }));
    } catch (e) {
        refused = String(e.message || e);
    }
    check(refused !== null && /NoToken|no preset/.test(refused), `gotoPreset of the removed preset 1 is refused: ${refused}`);
}

async function home(ptz, token) {
    await statusAt(ptz, token, -0.375, 0.25);
    await call('ptz.setHomePosition', ptz.setHomePosition({ ProfileToken: token }));
    let m = mark();
    await call('ptz.absoluteMove', ptz.absoluteMove({ ProfileToken: token, Position: { x: 0, y: 0, z: 0 } }));
    await lands(m, 0, TILT_ZERO, 'absoluteMove (0, 0)');
    // node-onvif sends this Speed as bare text, without a PanTilt: the default speed.
    m = mark();
    await call('ptz.gotoHomePosition', ptz.gotoHomePosition({ ProfileToken: token, Speed: 0.5 }));
    await lands(m, -43200, TILT_ZERO + 14400, 'gotoHomePosition, Speed as text');
}

async function continuousAndStop(ptz, token) {
    const m = mark();
    await call('ptz.continuousMove', ptz.continuousMove({ ProfileToken: token, Velocity: { x: -0.3, y: 0, z: 0 },
        Timeout: 30 }));
    await call('ptz.stop', ptz.stop({ ProfileToken: token, PanTilt: true, Zoom: true }));
    const stood = await rests(0, m, 3000);
    check(stood !== null, `continuousMove then stop at once: pan stands at ${stood} (the timeout was 30 s)`);
    await sleep(500);
    const after = rowsSince(m).filter((r) => r.axis === 0).pop();
    check(after.v === 0 && after.count === stood, '... and stays there');
}

// node-onvif's relativeMove has no translation space (it always sends the default one), so
// field-of-view moves are the zeep client's and the onvif client's to drive. Its event
// service has GetEventProperties alone: the topic set, as a video system reads it at set-up.
async function eventProperties(device) {
    check(device.services.events !== null, 'GetCapabilities gives node-onvif the event service');
    if (device.services.events === null)
        return;
    const props = (await call('events.getEventProperties', device.services.events.getEventProperties())).data;
    const text = JSON.stringify(props);
    check(/PTZController/.test(text) && /PTZPresets/.test(text) && /Supervision/.test(text) && /Finding/.test(text),
        `getEventProperties: the topic set holds the presets' and the supervision's topics: ${text.slice(0, 300)}`);
}

async function main() {
    const device = new onvif.OnvifDevice({
        xaddr: `http://127.0.0.1:${process.env.ONVIF_PORT}/onvif/device_service`,
        user: process.env.ONVIF_USER,
        pass: process.env.ONVIF_PASSWORD,
    });
    const token = await setup(device);
    const ptz = device.services.ptz;
    await moves(ptz, token);
    await presetsByReturnedToken(ptz, token);
    await presetsByChosenToken(ptz, token);
    await home(ptz, token);
    await continuousAndStop(ptz, token);
    await eventProperties(device);
}

const timer = setTimeout(() => {
    check(false, 'the whole use within 120 s');
    process.exit(1);
}, 120000);
main().catch((e) => check(false, `error: ${e.stack || e}`)).finally(() => {
    clearTimeout(timer);
    process.stdout.write('--- node-onvif calls\n' + calls.join('\n') + '\n');
    process.stdout.write(`${passed} passed, ${failed} failed\n`);
    process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
});

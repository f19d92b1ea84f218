// The bridge between the link and a stand-in of the library's socket, with a small link
// client here playing chats (its device store a Map).
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import { BufferJSON, initAuthCreds, normalizeMessageContent, cleanMessage } from '@whiskeysockets/baileys';
import { startBridge } from '../src/bridge.js';
import { makeLogger, libraryLogger } from '../src/log.js';
import { encryptMedia, decryptMedia, sha256 } from '../src/media.js';
import { FakeWorld } from './fake_socket.js';
import { addHold, handlerFile, holdsReceipts } from '../scripts/hold-receipts.mjs';

const PHONE = '79001234567';
const JID = PHONE + '@s.whatsapp.net';
const ANN = '79005550101@s.whatsapp.net';

async function waitFor(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Plays chats on one connection: requests, events, and the link store it serves.
class Chats {
  constructor(port, store) {
    this.store = store;
    this.events = [];
    this.replies = new Map();
    this.nextId = 0;
    this.ended = false;
    this.autoAck = false;
    this.failStores = false; // store-set answered with an error, as on a full disk
    this.conn = net.connect(port, '127.0.0.1');
    this.conn.setEncoding('utf8');
    let buf = '';
    this.conn.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const j = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        if ('reply' in j) this.replies.set(j.reply, j);
        else if ('op' in j) this.serve(j);
        else {
          this.events.push(j);
          if (this.autoAck && j.seq) this.ack(j.seq);
        }
      }
    });
    this.conn.on('close', () => { this.ended = true; });
  }

  serve(j) {
    const key = (kind, id) => kind + '\u0000' + id;
    const out = { reply: j.id, ok: true };
    if (j.op === 'store-get') {
      out.values = {};
      for (const [k, v] of this.store) {
        const [kind, id] = k.split('\u0000');
        if (kind === j.kind && (!j.ids || j.ids.includes(id))) out.values[id] = v;
      }
    } else if (j.op === 'store-set' && this.failStores) {
      out.ok = false;
      out.error = 'database or disk is full';
    } else if (j.op === 'store-set') {
      for (const e of j.entries) {
        assert.ok(e.value === null || typeof e.value === 'string');
        if (e.value === null) this.store.delete(key(e.kind, e.id));
        else this.store.set(key(e.kind, e.id), e.value);
      }
    } else if (j.op === 'store-clear') {
      this.store.clear();
    } else {
      out.ok = false;
      out.error = 'unknown';
    }
    if (!this.conn.writableEnded) this.conn.write(JSON.stringify(out) + '\n');
  }

  async request(op, fields = {}) {
    const id = ++this.nextId;
    this.conn.write(JSON.stringify({ id, op, ...fields }) + '\n');
    return waitFor('reply to ' + op, () => this.replies.get(id));
  }

  ack(seq) {
    this.conn.write(JSON.stringify({ ack: seq }) + '\n');
  }

  event(name, n = 1) {
    return waitFor('event ' + name, () => {
      const found = this.events.filter((e) => e.event === name);
      return found.length >= n ? found[n - 1] : null;
    });
  }

  close() {
    this.conn.end();
    return waitFor('connection end', () => this.ended);
  }
}

let world, bridge, store, logs;
const deps = () => {
  logs = [];
  const log = makeLogger({ out: (l) => logs.push(JSON.parse(l)), level: 'debug' });
  return {
    log,
    libraryLogger: libraryLogger(log),
    makeSocket: world.makeSocket,
    downloadMedia: world.downloadMedia,
    initAuthCreds,
    replacer: BufferJSON.replacer,
    reviver: BufferJSON.reviver,
    normalizeMessageContent,
    cleanMessage,
    ackWaitMs: 300,
  };
};

beforeEach(async () => {
  world = new FakeWorld();
  store = new Map();
  bridge = await startBridge({ host: '127.0.0.1', port: 0, ...deps() });
});
afterEach(async () => {
  await bridge.close();
});

// Pairs a device and returns the signed-in connection and its identity.
async function pair() {
  const c = new Chats(bridge.port, store);
  assert.equal((await c.request('hello', { os: 'diziviv', version: '2.0.0' })).ok, true);
  const qr = await c.event('qr');
  assert.equal(qr.codes.length, 1);
  assert.match(qr.codes[0], /^2@fake-ref-1,/);
  await world.scan(PHONE);
  const ok = await c.event('pair-success');
  await c.event('connected');
  return { c, jid: ok.jid, secret: ok.secret };
}

async function signIn(id) {
  const c = new Chats(bridge.port, store);
  assert.equal((await c.request('hello', { os: 'diziviv', version: '2.0.0', jid: id.jid, secret: id.secret })).ok, true);
  return c;
}

test('pairing stores the keys with chats and a new connection signs in with them', async () => {
  const { c, jid, secret } = await pair();
  assert.equal(jid, JID);
  assert.ok(secret.length >= 16);
  const creds = JSON.parse(store.get('creds\u0000creds'), BufferJSON.reviver);
  assert.equal(creds.creds.me.id, PHONE + ':7@s.whatsapp.net');
  assert.ok(Buffer.isBuffer(creds.creds.noiseKey.private));
  assert.ok(store.has('pre-key\u00001'));
  await c.close();

  // Nothing of the device stays in the bridge: the store alone signs in.
  await bridge.close();
  bridge = await startBridge({ host: '127.0.0.1', port: 0, ...deps() });
  const again = await signIn({ jid, secret });
  await again.event('connected');
  assert.equal(world.keysChecked, 2, "each sign-in read the keys stored at pairing");
  assert.equal(world.signIns, 2);
  await again.close();

  // A wrong secret, or keys that are gone, unlink the device on connect.
  for (const [name, id, prep] of [
    ['wrong secret', { jid, secret: 'nope' }, () => {}],
    ['another account', { jid: '79990000009@s.whatsapp.net', secret }, () => {}],
    ['no keys', { jid, secret }, () => store.clear()],
  ]) {
    prep();
    const bad = await signIn(id);
    const lo = await bad.event('logged-out');
    assert.equal(lo.on_connect, true, name);
    await waitFor('close after ' + name, () => bad.ended);
  }
});

test('incoming text, image and missed call reach the link and come again until acknowledged', async () => {
  const { c, jid, secret } = await pair();
  const photo = crypto.randomBytes(3000);
  world.incoming({ key: { remoteJid: '123456@lid', remoteJidAlt: ANN, fromMe: false, id: 'M1' }, pushName: 'Ann', messageTimestamp: 1766000001, message: { conversation: 'hello' } });
  world.incoming({
    key: { remoteJid: ANN, fromMe: false, id: 'M2' }, pushName: 'Ann', messageTimestamp: 1766000002,
    media: { directPath: '/v/t62/photo', data: photo.toString('base64') },
    message: { ephemeralMessage: { message: { imageMessage: { url: 'https://mmg.whatsapp.net/v/t62/photo', directPath: '/v/t62/photo', mediaKey: crypto.randomBytes(32), mimetype: 'image/jpeg', fileSha256: sha256(photo), fileEncSha256: crypto.randomBytes(32), fileLength: photo.length, caption: 'look', jpegThumbnail: Buffer.from('thumb'), width: 64, height: 48 } } } },
  });
  world.incoming({ key: { remoteJid: ANN, id: 'M3' }, message: { protocolMessage: { type: 0 } } });
  world.call(ANN, 'CALL1');

  const text = await c.event('message', 1);
  assert.deepEqual(text.info, { chat: ANN, sender: ANN, is_from_me: false, is_group: false, id: 'M1', push_name: 'Ann', timestamp: 1766000001 });
  assert.deepEqual(text.message, { conversation: 'hello' });
  const image = await c.event('message', 2);
  const img = image.message.image;
  assert.equal(img.caption, 'look');
  assert.equal(img.mimetype, 'image/jpeg');
  assert.equal(img.jpeg_thumbnail, Buffer.from('thumb').toString('base64'));
  assert.deepEqual([img.width, img.height, img.file_length], [64, 48, photo.length]);
  const offer = await c.event('call-offer');
  const end = await c.event('call-terminate');
  assert.deepEqual([offer.from, offer.call_id, end.call_id, end.reason], [ANN, 'CALL1', 'CALL1', 'timeout']);
  // The kind chats does not take is not passed on.
  assert.equal(c.events.filter((e) => e.event === 'message').length, 2);

  // The file, fetched and decrypted through the library, comes encrypted in the link's way.
  const dl = await c.request('download', { media_type: 'image', url: img.url, direct_path: img.direct_path });
  assert.equal(dl.ok, true, dl.error);
  const enc = Buffer.from(dl.data, 'base64');
  assert.equal(sha256(enc).toString('base64'), img.file_enc_sha256);
  assert.deepEqual(decryptMedia(enc, Buffer.from(img.media_key, 'base64')), photo);
  assert.equal(sha256(photo).toString('base64'), img.file_sha256);
  const missing = await c.request('download', { media_type: 'image', url: 'https://elsewhere/x', direct_path: '/x' });
  assert.equal(missing.error, 'download failed with status code 404');

  const seqs = c.events.filter((e) => e.seq).map((e) => e.seq);
  assert.equal(seqs.length, 4);
  assert.deepEqual([...seqs].sort((a, b) => a - b), seqs, 'tags grow');
  c.ack(text.seq);
  c.ack(offer.seq);
  await waitFor('acks stored', () => [...store.keys()].filter((k) => k.startsWith('link-inbox')).length === 2);
  await c.close();

  // A new connection (chats restarted) gets what it did not acknowledge, in order.
  const again = await signIn({ jid, secret });
  await again.event('connected');
  await again.event('call-terminate');
  const kept = again.events.filter((e) => e.seq);
  assert.deepEqual(kept.map((e) => e.seq), [image.seq, end.seq]);
  assert.equal(kept[0].message.image.url, img.url);
  kept.forEach((e) => again.ack(e.seq));
  await waitFor('inbox empty', () => ![...store.keys()].some((k) => k.startsWith('link-inbox')));
  await again.close();
});

test('WhatsApp is told a message arrived only once chats has it', async () => {
  const { c } = await pair();
  // Sent from the contact's phone (device 12): the address is cleaned as the library does.
  const first = world.incoming({ key: { remoteJid: '79005550101:12@s.whatsapp.net', fromMe: false, id: 'R1' }, messageTimestamp: 1766000010, message: { conversation: 'one' } });
  const one = await c.event('message', 1);
  assert.equal(one.info.chat, ANN);
  assert.ok(store.has('link-inbox\u0000' + one.seq), 'kept in chats\' store before it is passed on');
  assert.deepEqual(world.receipts, [], 'no receipt before chats acknowledged it');
  c.ack(one.seq);
  await first;
  assert.deepEqual(world.receipts, ['R1']);

  // chats cannot store it: the library refuses the message (WhatsApp sends it again later)
  // and nothing reaches chats.
  c.failStores = true;
  await world.incoming({ key: { remoteJid: ANN, id: 'R2' }, message: { conversation: 'two' } });
  assert.deepEqual(world.refused, ['R2']);
  c.failStores = false;

  // chats slow to acknowledge: the receipt goes once the wait is over, the message being in
  // chats' store by then; the library's later hand-on of it is not passed on twice.
  await world.incoming({ key: { remoteJid: ANN, id: 'R3' }, message: { conversation: 'three' } });
  assert.deepEqual(world.receipts, ['R1', 'R3']);
  const three = await c.event('message', 2);
  assert.equal(three.message.conversation, 'three');
  assert.ok(store.has('link-inbox\u0000' + three.seq));
  await waitFor('the hand-on of R3', async () => (await c.request('presence', { state: 'available' })).ok);
  assert.deepEqual(c.events.filter((e) => e.event === 'message').map((e) => e.info.id), ['R1', 'R3']);
  await c.close();
});

test('the installed library calls the bridge before each delivery receipt', () => {
  assert.ok(holdsReceipts(readFileSync(handlerFile, 'utf8')), 'npm ci adds the hold to the library');
  // A handler other than the one the hold was written for is refused, not patched blindly.
  assert.throws(() => addHold('const handleMessage = async (node) => { await sendReceipt(jid); };'), /cannot be held back/);
});

test('sends reach the socket with the JID, the content and the client id, once', async () => {
  const { c, jid, secret } = await pair();
  const r = await c.request('send', { to: ANN, msg_id: 'CLIENT-ID-1', message: { conversation: 'hi there' } });
  assert.equal(r.ok, true, r.error);
  assert.equal(typeof r.timestamp, 'number');
  assert.deepEqual(world.sent[0], { jid: ANN, content: { text: 'hi there' }, opts: { messageId: 'CLIENT-ID-1' } });
  // The same id again (chats retrying after a restart): the first answer, nothing sent.
  const again = await c.request('send', { to: ANN, msg_id: 'CLIENT-ID-1', message: { conversation: 'hi there' } });
  assert.equal(again.timestamp, r.timestamp);
  assert.equal(world.sent.length, 1);

  // An image: uploaded encrypted, decrypted with the message's key and handed to the library.
  const photo = crypto.randomBytes(5000);
  const key = crypto.randomBytes(32);
  const enc = encryptMedia(photo, key);
  const bad = await c.request('upload', { media_type: 'image', data: enc.toString('base64'), file_enc_sha256: sha256(photo).toString('base64') });
  assert.equal(bad.error, 'invalid media enc sha256');
  const up = await c.request('upload', { media_type: 'image', data: enc.toString('base64'), file_enc_sha256: sha256(enc).toString('base64') });
  assert.equal(up.ok, true);
  const media = { url: up.url, direct_path: up.direct_path, media_key: key.toString('base64'), mimetype: 'image/png', file_enc_sha256: sha256(enc).toString('base64'), file_sha256: sha256(photo).toString('base64'), file_length: photo.length };
  const sentImage = await c.request('send', { to: ANN, msg_id: 'CLIENT-ID-2', message: { image: { ...media, caption: 'see', jpeg_thumbnail: 'dGh1bWI=' } } });
  assert.equal(sentImage.ok, true, sentImage.error);
  const s = world.sent[1];
  assert.equal(s.opts.messageId, 'CLIENT-ID-2');
  assert.deepEqual(s.content.image, photo);
  assert.deepEqual([s.content.caption, s.content.mimetype, s.content.jpegThumbnail], ['see', 'image/png', 'dGh1bWI=']);
  const doc = await c.request('send', { to: ANN, msg_id: 'CLIENT-ID-3', message: { document: { ...media, url: 'link-upload:gone', file_name: 'a.pdf' } } });
  assert.match(doc.error, /not uploaded/);

  // Receipts, the registration check and presence.
  assert.equal((await c.request('mark-read', { ids: ['M1', 'M2'], chat: ANN, sender: ANN, timestamp: 1766000000 })).ok, true);
  assert.deepEqual(world.reads[0], [{ remoteJid: ANN, id: 'M1', participant: undefined, fromMe: false }, { remoteJid: ANN, id: 'M2', participant: undefined, fromMe: false }]);
  world.registered.add('79005550101');
  const reg = await c.request('is-on-whatsapp', { phones: ['+7 900 555-01-01', '79990000009'] });
  assert.deepEqual(reg.results, [
    { query: '+7 900 555-01-01', jid: ANN, is_in: true },
    { query: '79990000009', jid: '79990000009@s.whatsapp.net', is_in: false },
  ]);
  assert.equal((await c.request('presence', { state: 'available' })).ok, true);
  assert.deepEqual(world.presence, ['available']);
  assert.equal((await c.request('presence', { state: 'away' })).ok, false);
  await c.close();

  // The ids of sends older than a week are forgotten at the next sign-in, the others kept.
  const weekAgo = Math.floor(Date.now() / 1000) - 7 * 24 * 3600;
  store.set('sent-id\u0000OLD', JSON.stringify({ timestamp: weekAgo - 60 }));
  store.set('sent-id\u0000RECENT', JSON.stringify({ timestamp: weekAgo + 3600 }));
  const next = await signIn({ jid, secret });
  await next.event('connected');
  await waitFor('old send ids forgotten', () => !store.has('sent-id\u0000OLD'));
  assert.ok(store.has('sent-id\u0000RECENT'));
  await next.close();
});

test('a connection that has not signed in is refused what needs a device', async () => {
  const c = new Chats(bridge.port, store);
  for (const op of ['send', 'mark-read', 'logout']) {
    const r = await c.request(op, { to: ANN, msg_id: 'X', message: { conversation: 'x' } });
    assert.equal(r.error, 'not logged in', op);
  }
  await c.close();
});

test('logout from the phone and from chats unlink the device and clear its keys', async () => {
  const first = await pair();
  world.phoneLogout();
  const lo = await first.c.event('logged-out');
  assert.equal(lo.on_connect, false);
  await waitFor('close', () => first.c.ended);
  assert.equal(store.size, 0);

  world.sockets.length = 0;
  world.qrCount = 0;
  const second = await pair();
  assert.ok(store.size > 0);
  assert.equal((await second.c.request('logout')).ok, true);
  assert.equal(world.logouts, 1);
  await waitFor('close', () => second.c.ended);
  assert.equal(store.size, 0);
  assert.ok(logs.every((l) => typeof l.time === 'string' && typeof l.level === 'string' && typeof l.msg === 'string'));
});

test('a lost connection is made again under the same link; a refusal of the service is reported', async () => {
  const { c } = await pair();
  const cases = [
    { code: 428, event: 'stream-error', check: (e) => assert.equal(e.code, '428'), again: true },
    { code: 408, event: 'stream-error', check: (e) => assert.equal(e.code, '408'), again: true },
    { code: 405, event: 'client-outdated', check: () => {}, again: false },
  ];
  let connected = 1;
  let n = { 'stream-error': 0, 'client-outdated': 0 };
  for (const k of cases) {
    const sockets = world.sockets.length;
    world.drop(k.code);
    k.check(await c.event(k.event, ++n[k.event]));
    if (k.again) {
      await c.event('connected', ++connected);
      assert.equal(world.sockets.length, sockets + 1, String(k.code));
    } else {
      // Nothing may happen: watched for longer than the first pause before a new socket.
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(world.sockets.length, sockets, 'no new socket after ' + k.code);
      const r = await c.request('send', { to: ANN, msg_id: 'after', message: { conversation: 'x' } });
      assert.equal(r.error, 'not connected');
    }
    assert.equal(c.ended, false, 'the link stays after ' + k.code);
  }
  await c.close();
});

test('the program refuses Node.js older than 20 and otherwise listens', async () => {
  const { spawnSync, spawn } = await import('node:child_process');
  const main = new URL('../src/main.js', import.meta.url).pathname;
  const old = 'data:text/javascript,Object.defineProperty(process,"versions",{value:{...process.versions,node:"18.19.0"}});Object.defineProperty(process,"version",{value:"v18.19.0"})';
  const r = spawnSync(process.execPath, ['--import', old, main, '--port', '0'], { encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'whatsapp bridge: Node.js 20 or later is needed, this is v18.19.0\n');

  const p = spawn(process.execPath, [main, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  await waitFor('listening', () => /listening on 127\.0\.0\.1:\d+/.test(out));
  p.kill('SIGTERM');
  await new Promise((res) => p.on('exit', res));
  const lines = out.trim().split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => l.msg), ['listening', 'stopping']);
  assert.ok(lines.every((l) => !Number.isNaN(Date.parse(l.time)) && l.level === 'info'));
});

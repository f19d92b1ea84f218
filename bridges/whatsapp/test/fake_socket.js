// A stand-in for the library's socket: the same event names and call signatures, a small
// in-memory "network" behind them. Used by the unit tests directly and, with
// FAKE_WA_ADMIN_PORT set, by the end-to-end test through an admin HTTP port:
//   GET  /state                      what the sockets were asked to do
//   POST /scan     {phone}           the phone scans the code on offer
//   POST /message  {key, message, pushName, messageTimestamp, media?}
//   POST /call     {from, id}        an offer, then its timeout
//   POST /logout                     the phone unlinks the device
import { EventEmitter } from 'node:events';
import http from 'node:http';

const close = (code, message) => ({ connection: 'close', lastDisconnect: { error: Object.assign(new Error(message), { output: { statusCode: code } }), date: new Date() } });

const plain = (v) => JSON.parse(JSON.stringify(v, (k, x) => {
  if (x && x.type === 'Buffer' && Array.isArray(x.data)) return Buffer.from(x.data).toString('base64');
  if (x instanceof Uint8Array) return Buffer.from(x).toString('base64');
  return x;
}));

export class FakeWorld {
  constructor() {
    this.sockets = []; // every socket made, newest last
    this.devices = new Map(); // jid -> noise public key (base64) of the linked device
    this.media = new Map(); // directPath -> plain bytes
    this.sent = [];
    this.reads = [];
    this.presence = [];
    this.registered = new Set();
    this.signIns = 0;
    this.keysChecked = 0;
    this.qrCount = 0;
    this.logouts = 0;
    this.receipts = []; // ids of messages confirmed to WhatsApp, in order
    this.refused = []; // ids of messages refused because the application could not keep them
  }

  current() {
    return this.sockets[this.sockets.length - 1];
  }

  makeSocket = (config) => {
    const s = new FakeSocket(this, config);
    this.sockets.push(s);
    setImmediate(() => s.start());
    return s;
  };

  downloadMedia = async (type, media) => {
    const data = this.media.get(media.directPath);
    if (!data) throw new Error('download failed with status code 404');
    return data;
  };

  // The phone scans the code of the socket that shows one.
  async scan(phone) {
    const s = this.sockets.filter((x) => x.qrShown && !x.ended).pop();
    if (!s) throw new Error('no code on offer');
    const creds = s.config.auth.creds;
    const me = { id: `${phone}:7@s.whatsapp.net`, name: 'Phone ' + phone };
    await s.config.auth.keys.set({ 'pre-key': { 1: { public: Buffer.from('pre-key-public-' + phone), private: Buffer.from('pre-key-private-' + phone) } } });
    this.devices.set(`${phone}@s.whatsapp.net`, Buffer.from(creds.noiseKey.public).toString('base64'));
    s.ev.emit('creds.update', { me, platform: 'android', registered: true });
    s.ev.emit('connection.update', { isNewLogin: true, qr: undefined });
    s.finish(close(515, 'Stream Errored (restart required)'));
    return { jid: `${phone}@s.whatsapp.net` };
  }

  // As the library does: the application's hook, then the delivery receipt and the message
  // handed on; a failing hook refuses the message instead (WhatsApp sends it again later).
  incoming(msg) {
    const s = this.openSocket();
    if (msg.media) {
      this.media.set(msg.media.directPath, Buffer.from(msg.media.data, 'base64'));
    }
    return this.handOn(s, msg);
  }

  async handOn(s, msg) {
    try {
      if (s.config.beforeDeliveryReceipt) await s.config.beforeDeliveryReceipt(msg);
    } catch {
      this.refused.push(msg.key.id);
      return;
    }
    this.receipts.push(msg.key.id);
    s.ev.emit('messages.upsert', { messages: [msg], type: 'notify' });
  }

  call(from, id) {
    const s = this.openSocket();
    const base = { chatId: from, from, id, date: new Date(), offline: false, isGroup: false };
    s.ev.emit('call', [{ ...base, status: 'offer' }]);
    s.ev.emit('call', [{ ...base, status: 'timeout' }]);
  }

  // The service ends the signed-in connection with `code`.
  drop(code, message = 'Connection Closed') {
    this.openSocket().finish(close(code, message));
  }

  phoneLogout() {
    const s = this.openSocket();
    this.devices.clear();
    s.finish(close(401, 'Connection Failure'));
  }

  openSocket() {
    const s = this.sockets.filter((x) => x.open && !x.ended).pop();
    if (!s) throw new Error('no signed-in socket');
    return s;
  }

  state() {
    return plain({
      sockets: this.sockets.length,
      open: this.sockets.filter((x) => x.open && !x.ended).length,
      devices: [...this.devices.keys()],
      sent: this.sent,
      reads: this.reads,
      presence: this.presence,
      signIns: this.signIns,
      keysChecked: this.keysChecked,
      qrCount: this.qrCount,
      logouts: this.logouts,
      receipts: this.receipts,
      refused: this.refused,
    });
  }
}

export class FakeSocket {
  constructor(world, config) {
    this.world = world;
    this.config = config;
    this.ev = new EventEmitter();
    this.open = false;
    this.ended = false;
    this.qrShown = false;
  }

  async start() {
    if (this.ended) return;
    const creds = this.config.auth.creds;
    this.ev.emit('connection.update', { connection: 'connecting' });
    if (!creds.me) {
      this.qrShown = true;
      this.world.qrCount++;
      this.ev.emit('connection.update', { qr: `2@fake-ref-${this.world.qrCount},${Buffer.from(creds.noiseKey.public).toString('base64')}` });
      return;
    }
    const jid = creds.me.id.split(':')[0] + '@s.whatsapp.net';
    const known = this.world.devices.get(jid);
    if (known !== Buffer.from(creds.noiseKey.public).toString('base64')) {
      return this.finish(close(401, 'Connection Failure'));
    }
    // The keys written at pairing come back from the store.
    const got = await this.config.auth.keys.get('pre-key', ['1']);
    if (got['1'] && Buffer.from(got['1'].public).toString() === 'pre-key-public-' + creds.me.id.split(':')[0]) this.world.keysChecked++;
    this.open = true;
    this.world.signIns++;
    this.ev.emit('connection.update', { connection: 'open', receivedPendingNotifications: true });
  }

  finish(update) {
    if (this.ended) return;
    this.ended = true;
    this.open = false;
    this.ev.emit('connection.update', update);
  }

  async sendMessage(jid, content, opts) {
    if (!this.open) throw new Error('Connection Closed');
    this.world.sent.push({ jid, content, opts });
    return { key: { remoteJid: jid, fromMe: true, id: opts?.messageId }, messageTimestamp: 1766000000 + this.world.sent.length };
  }

  async readMessages(keys) {
    this.world.reads.push(keys);
  }

  async onWhatsApp(...phones) {
    return phones.map((p) => p.replace(/\D/g, '')).filter((p) => this.world.registered.has(p)).map((p) => ({ jid: p + '@s.whatsapp.net', exists: true }));
  }

  async presenceSubscribe() {}

  async sendPresenceUpdate(type, toJid) {
    this.world.presence.push(type);
  }

  async logout() {
    this.world.logouts++;
    this.world.devices.clear();
    this.finish(close(401, 'Intentional Logout'));
  }

  async end(error) {
    this.finish(close(error?.output?.statusCode ?? 428, error?.message ?? 'Connection Closed'));
  }
}

// The world of this process, for the bridge's --socket-module.
export const world = new FakeWorld();
export const makeSocket = world.makeSocket;
export const downloadMedia = world.downloadMedia;

if (process.env.FAKE_WA_ADMIN_PORT) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const answer = (code, obj) => {
        res.writeHead(code, { 'content-type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      try {
        const j = body ? JSON.parse(body) : {};
        if (req.method === 'GET' && req.url === '/state') return answer(200, world.state());
        if (req.url === '/scan') return answer(200, await world.scan(j.phone || '79990000001'));
        if (req.url === '/message') return answer(200, (world.incoming(j), {}));
        if (req.url === '/call') return answer(200, (world.call(j.from, j.id), {}));
        if (req.url === '/logout') return answer(200, (world.phoneLogout(), {}));
        return answer(404, { error: 'unknown call' });
      } catch (e) {
        return answer(500, { error: e.message });
      }
    });
  });
  server.listen(Number(process.env.FAKE_WA_ADMIN_PORT), '127.0.0.1');
  server.unref();
}

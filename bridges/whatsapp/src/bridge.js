import net from 'node:net';
import crypto from 'node:crypto';
import { contentToLink, infoToLink, linkToContent, parseMediaRef } from './translate.js';
import { encryptMedia } from './media.js';

// The library's status codes of a closed connection that the bridge handles itself.
const LOGGED_OUT = 401;
const TEMPORARY_BAN = 402;
const CLIENT_OUTDATED = 405;
const RESTART_REQUIRED = 515;
const CONNECTION_REPLACED = 440;
const MULTIDEVICE_MISMATCH = 411;
const FORBIDDEN = 403;

// How many encrypted uploads wait for their send, at most.
const UPLOADS_KEPT = 32;
const SENT_IDS_KEPT_S = 7 * 24 * 3600; // a week

// Requests served without a signed-in connection.
const OPEN_OPS = new Set(['hello', 'upload', 'download', 'is-on-whatsapp', 'presence']);

// The account's JID of a device JID ("7900:12@s.whatsapp.net" -> "7900@s.whatsapp.net").
function userJid(id) {
  const [user, server] = String(id || '').split('@');
  return user ? user.split(':')[0] + '@' + (server || 's.whatsapp.net') : '';
}

function statusOf(err) {
  return err?.output?.statusCode ?? err?.statusCode ?? 0;
}

// One connection of chats: the link on one side, one socket of the library on the other. The
// socket's credentials and signal keys are read from and written to chats' device store
// through the link ("store-get", "store-set", "store-clear"); nothing is kept on disk here.
export class Session {
  constructor(conn, deps) {
    this.conn = conn;
    this.deps = deps;
    this.log = deps.log;
    this.buf = '';
    this.nextId = 0;
    this.pending = new Map(); // our requests to chats, by id
    this.sock = null;
    this.creds = null;
    this.secret = '';
    this.signedIn = false;
    this.pairing = false;
    this.opened = false; // the socket was open at least once on this connection
    this.closed = false;
    this.uploads = new Map(); // url -> encrypted file, until the send that uses it
    this.unacked = new Map(); // delivery tag -> event line, until chats acknowledges it
    this.lastTag = 0;
    this.retries = 0; // connections lost in a row
    this.retry = null; // the timer of the next connection
    this.answered = new Set(); // calls answered on another device, by id
    this.writes = Promise.resolve(); // store writes, in order
    this.incoming = Promise.resolve(); // incoming events, in order
    this.held = new Set(); // messages passed on while the library held their receipt, by id
    this.ackWaits = new Map(); // delivery tag -> what resolves when chats acknowledges it
    conn.setEncoding('utf8');
    conn.on('data', (d) => this.onData(d));
    conn.on('close', () => this.onClose());
    conn.on('error', (e) => this.log.warn('link connection failed', { error: e }));
  }

  send(obj) {
    if (this.closed || !this.conn.writable) return;
    this.conn.write(JSON.stringify(obj) + '\n');
  }

  event(name, fields = {}) {
    this.send({ event: name, ...fields });
  }

  // A request to chats; resolves with the reply, rejects on an error reply or a closed link.
  request(op, fields = {}) {
    if (this.closed) return Promise.reject(new Error('link closed'));
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send({ id, op, ...fields });
    });
  }

  onData(d) {
    this.buf += d;
    let nl;
    while ((nl = this.buf.indexOf('\n')) >= 0) {
      const line = this.buf.slice(0, nl);
      this.buf = this.buf.slice(nl + 1);
      if (!line.trim()) continue;
      let j;
      try {
        j = JSON.parse(line);
      } catch {
        this.log.warn('ignoring a line that is not JSON');
        continue;
      }
      if (!j || typeof j !== 'object' || Array.isArray(j)) continue;
      if ('ack' in j) {
        this.onAck(j.ack);
      } else if ('reply' in j) {
        const p = this.pending.get(j.reply);
        if (!p) continue;
        this.pending.delete(j.reply);
        if (j.ok === true) p.resolve(j);
        else p.reject(new Error(typeof j.error === 'string' ? j.error : 'request failed'));
      } else if ('op' in j) {
        this.onRequest(j);
      }
    }
  }

  async onRequest(req) {
    const reply = (fields) => this.send({ reply: req.id, ok: true, ...fields });
    const fail = (e) => this.send({ reply: req.id, ok: false, error: String(e?.message ?? e) });
    if (!OPEN_OPS.has(req.op) && !this.signedIn) return fail('not logged in');
    try {
      switch (req.op) {
        case 'hello': return reply(await this.hello(req));
        case 'logout': return reply(await this.logout());
        case 'send': return reply(await this.sendMessage(req));
        case 'upload': return reply(this.upload(req));
        case 'download': return reply(await this.download(req));
        case 'mark-read': return reply(await this.markRead(req));
        case 'is-on-whatsapp': return reply(await this.isOnWhatsApp(req));
        case 'presence': return reply(await this.presence(req));
        default: return fail('unknown request "' + req.op + '"');
      }
    } catch (e) {
      this.log.warn('request failed', { op: req.op, error: e });
      return fail(e);
    }
  }

  // ---- the device store of chats ----

  async storeGet(kind, ids) {
    const r = await this.request('store-get', ids ? { kind, ids } : { kind });
    const out = {};
    for (const [id, v] of Object.entries(r.values || {})) out[id] = JSON.parse(v, this.deps.reviver);
    return out;
  }

  // Writes in the order asked; entries with a null value are removed.
  storeSet(entries) {
    const lines = entries.map(({ kind, id, value }) => ({
      kind,
      id,
      value: value == null ? null : JSON.stringify(value, this.deps.replacer),
    }));
    const w = this.writes.then(() => this.request('store-set', { entries: lines }));
    this.writes = w.catch(() => {});
    return w;
  }

  keyStore() {
    return {
      get: async (type, ids) => this.storeGet(type, ids),
      set: async (data) => {
        const entries = [];
        for (const [kind, byId] of Object.entries(data)) {
          for (const [id, value] of Object.entries(byId || {})) entries.push({ kind, id, value: value ?? null });
        }
        if (entries.length) await this.storeSet(entries);
      },
      clear: async () => { await this.request('store-clear'); },
    };
  }

  saveCreds() {
    return this.storeSet([{ kind: 'creds', id: 'creds', value: { creds: this.creds, secret: this.secret } }]);
  }

  // ---- requests of chats ----

  async hello(req) {
    if (this.sock) throw new Error('hello was already sent');
    if (typeof req.jid === 'string' && req.jid) {
      const stored = (await this.storeGet('creds', ['creds'])).creds;
      const known = stored && stored.creds?.me?.id && userJid(stored.creds.me.id) === req.jid &&
        stored.secret && stored.secret === req.secret;
      if (!known) {
        // A device whose keys are gone: chats forgets it and pairs anew.
        setImmediate(() => {
          this.event('logged-out', { on_connect: true, reason: 'the device keys are not in the store' });
          this.end();
        });
        return {};
      }
      this.creds = stored.creds;
      this.secret = stored.secret;
      this.signedIn = true;
      this.log.info('signing in', { jid: req.jid });
    } else {
      // A pairing starts from new keys.
      await this.request('store-clear');
      this.creds = this.deps.initAuthCreds();
      this.secret = crypto.randomBytes(24).toString('base64');
      this.pairing = true;
      await this.saveCreds();
      this.log.info('pairing a new device');
    }
    setImmediate(() => this.startSocket());
    return {};
  }

  async logout() {
    const sock = this.sock;
    this.signedIn = false;
    this.sock = null;
    try {
      await sock?.logout();
    } finally {
      await this.request('store-clear').catch(() => {});
      setImmediate(() => this.end());
    }
    return {};
  }

  async sendMessage(req) {
    if (typeof req.to !== 'string' || typeof req.msg_id !== 'string' || !req.msg_id) throw new Error('send needs "to" and "msg_id"');
    // A send repeated after a restart of chats is answered with the first one's time.
    const done = (await this.storeGet('sent-id', [req.msg_id]))[req.msg_id];
    if (done) return { timestamp: done.timestamp };
    const content = linkToContent(req.message, (url) => this.uploads.get(url));
    const msg = await this.socket().sendMessage(req.to, content, { messageId: req.msg_id });
    const timestamp = Number(msg?.messageTimestamp ?? Math.floor(Date.now() / 1000));
    for (const type of ['image', 'video', 'audio', 'document']) {
      if (req.message?.[type]?.url) this.uploads.delete(req.message[type].url);
    }
    await this.storeSet([{ kind: 'sent-id', id: req.msg_id, value: { timestamp } }]);
    return { timestamp };
  }

  // Keeps the encrypted file for the send that names it; the library uploads the file itself
  // when it sends the message.
  upload(req) {
    const data = Buffer.from(String(req.data || ''), 'base64');
    const hash = crypto.createHash('sha256').update(data).digest('base64');
    if (hash !== req.file_enc_sha256) throw new Error('invalid media enc sha256');
    const url = 'link-upload:' + crypto.randomBytes(12).toString('hex');
    this.uploads.set(url, data);
    while (this.uploads.size > UPLOADS_KEPT) this.uploads.delete(this.uploads.keys().next().value);
    return { url, direct_path: url };
  }

  // Fetches and decrypts a file through the library, and hands it over encrypted in the
  // link's scheme with the key the message carried.
  async download(req) {
    const ref = parseMediaRef(req.url);
    if (!ref) throw new Error('download failed with status code 404');
    const plain = await this.deps.downloadMedia(ref.type, ref.media, this.sock);
    return { data: encryptMedia(plain, ref.linkKey).toString('base64') };
  }

  async markRead(req) {
    const ids = Array.isArray(req.ids) ? req.ids : [];
    const group = String(req.chat || '').endsWith('@g.us');
    await this.socket().readMessages(ids.map((id) => ({
      remoteJid: req.chat,
      id,
      participant: group ? req.sender : undefined,
      fromMe: false,
    })));
    return {};
  }

  async isOnWhatsApp(req) {
    const phones = Array.isArray(req.phones) ? req.phones.map(String) : [];
    const found = (await this.socket().onWhatsApp(...phones)) || [];
    const byUser = new Map(found.map((r) => [String(r.jid).split('@')[0], r]));
    return {
      results: phones.map((p) => {
        const digits = p.replace(/\D/g, '');
        const r = byUser.get(digits);
        return { query: p, jid: r?.jid || (digits + '@s.whatsapp.net'), is_in: !!r?.exists };
      }),
    };
  }

  async presence(req) {
    if (req.state !== 'available' && req.state !== 'unavailable') throw new Error('unknown presence "' + req.state + '"');
    await this.socket().sendPresenceUpdate(req.state);
    return {};
  }

  // ---- the library's socket ----

  socket() {
    if (!this.sock) throw new Error('not connected');
    return this.sock;
  }

  startSocket() {
    if (this.closed) return;
    const sock = this.deps.makeSocket({
      auth: { creds: this.creds, keys: this.keyStore() },
      logger: this.deps.libraryLogger,
      browser: ['chats', 'Desktop', '2.0.0'],
      markOnlineOnConnect: false,
      syncFullHistory: false,
      beforeDeliveryReceipt: (msg) => this.beforeReceipt(msg),
    });
    this.sock = sock;
    sock.ev.on('creds.update', (update) => {
      Object.assign(this.creds, update);
      this.saveCreds().catch((e) => this.log.error('storing the device keys failed', { error: e }));
    });
    sock.ev.on('connection.update', (u) => this.onConnectionUpdate(sock, u));
    sock.ev.on('messages.upsert', (u) => { this.incoming = this.incoming.then(() => this.onMessages(u)); });
    sock.ev.on('call', (calls) => { this.incoming = this.incoming.then(() => this.onCalls(calls)); });
  }

  meJid() {
    return userJid(this.creds?.me?.id);
  }

  async onConnectionUpdate(sock, u) {
    if (sock !== this.sock) return;
    if (u.qr) this.event('qr', { codes: [u.qr] });
    if (u.connection === 'open') {
      this.opened = true;
      this.retries = 0;
      if (this.pairing) {
        this.pairing = false;
        this.signedIn = true;
        await this.saveCreds().catch(() => {});
        this.event('pair-success', {
          jid: this.meJid(),
          secret: this.secret,
          platform: String(this.creds.platform || ''),
          business_name: String(this.creds.me?.verifiedName || ''),
        });
      }
      this.log.info('signed in', { jid: this.meJid() });
      this.event('connected');
      // Once per link connection: what this connection was sent it still has.
      if (!this.redelivered) {
        this.redelivered = true;
        await this.redeliver();
        await this.forgetOldSends();
      }
    }
    if (u.connection === 'close') {
      const err = u.lastDisconnect?.error;
      const code = statusOf(err);
      const reason = String(err?.message || '');
      this.sock = null;
      this.log.info('whatsapp connection closed', { code, reason });
      if (code === RESTART_REQUIRED) {
        // After a pairing the service asks for a new connection with the new keys.
        return this.startSocket();
      }
      if (code === LOGGED_OUT) {
        if (this.pairing) {
          this.event('pair-error', { jid: this.meJid(), platform: '', business_name: '', error: reason || 'pairing failed' });
        } else {
          await this.request('store-clear').catch(() => {});
          this.event('logged-out', { on_connect: !this.opened, reason: reason || 'logged out' });
        }
        return this.end();
      }
      // The link stays: chats learns what happened. After a refusal of the service the
      // socket stays down (a new one would be refused again, or take the account back from
      // the device that replaced this one); any other end is a lost connection, made again
      // after a pause that grows.
      if (code === CLIENT_OUTDATED) return this.event('client-outdated');
      if (code === TEMPORARY_BAN) return this.event('temporary-ban', { text: reason });
      if (code === CONNECTION_REPLACED || code === FORBIDDEN || code === MULTIDEVICE_MISMATCH) {
        return this.event('connect-failure', { reason: String(code) + ' ' + reason });
      }
      this.event('stream-error', { code: String(code) });
      const pause = Math.min(60000, 1000 * 2 ** this.retries++);
      this.log.warn('connecting to whatsapp again', { pause_ms: pause });
      this.retry = setTimeout(() => this.startSocket(), pause);
    }
  }

  nextTag() {
    // Growing across restarts of the bridge: kept events of an earlier run stay below.
    this.lastTag = Math.max(this.lastTag + 1, Date.now() * 1000);
    return this.lastTag;
  }

  // An incoming event is written to chats' store before it is passed on, and removed when
  // chats acknowledges it: what chats has not acknowledged comes again after the next
  // sign-in, even across a restart of the bridge.
  // With `mustKeep` a failure to store it is thrown (and nothing passed on); otherwise logged.
  async deliver(name, fields, mustKeep = false) {
    const seq = this.nextTag();
    const line = { event: name, seq, ...fields };
    try {
      await this.storeSet([{ kind: 'link-inbox', id: String(seq), value: line }]);
    } catch (e) {
      this.log.error('keeping an incoming event failed', { error: e, event: name });
      if (mustKeep) throw e;
    }
    this.unacked.set(seq, line);
    this.send(line);
    return seq;
  }

  async redeliver() {
    let kept = {};
    try {
      kept = await this.storeGet('link-inbox');
    } catch (e) {
      this.log.error('reading kept events failed', { error: e });
      return;
    }
    const lines = Object.values(kept).filter((l) => l && typeof l.seq === 'number').sort((a, b) => a.seq - b.seq);
    for (const line of lines) {
      this.lastTag = Math.max(this.lastTag, line.seq);
      this.unacked.set(line.seq, line);
      this.send(line);
    }
    if (lines.length) this.log.info('delivering kept events again', { count: lines.length });
  }

  // The ids of sends are kept so that a send chats repeats is not sent twice; chats gives up
  // on a send long before a week, so older ones are forgotten (once per link connection).
  async forgetOldSends() {
    try {
      const sent = await this.storeGet('sent-id');
      const limit = Date.now() / 1000 - SENT_IDS_KEPT_S;
      const old = Object.entries(sent).filter(([, v]) => !(Number(v?.timestamp) >= limit));
      if (old.length) await this.storeSet(old.map(([id]) => ({ kind: 'sent-id', id, value: null })));
    } catch (e) {
      this.log.warn('forgetting old send ids failed', { error: e });
    }
  }

  onAck(tag) {
    if (typeof tag !== 'number') return;
    this.unacked.delete(tag);
    this.ackWaits.get(tag)?.();
    this.storeSet([{ kind: 'link-inbox', id: String(tag), value: null }]).catch((e) => this.log.warn('forgetting an acknowledged event failed', { error: e }));
  }

  async onMessages({ messages, type }) {
    if (type !== 'notify' && type !== 'append') return;
    for (const msg of messages || []) {
      if (msg?.key?.id && this.held.delete(msg.key.id)) continue; // passed on before its receipt
      const link = await this.messageToLink(msg);
      if (link) await this.deliver('message', link);
    }
  }

  // The link's fields of an incoming message, or null for one chats does not take.
  async messageToLink(msg) {
    if (!msg?.message || !msg.key?.id) return null;
    if (msg.key.remoteJid === 'status@broadcast') return null;
    const content = this.deps.normalizeMessageContent(msg.message);
    let link;
    try {
      link = await contentToLink(content, (t, m) => this.deps.downloadMedia(t, m, this.sock));
    } catch (e) {
      this.log.error('converting an incoming message failed', { error: e, id: msg.key.id });
      return null;
    }
    if (!link) {
      this.log.debug('passing over a message of a kind chats does not take', { id: msg.key.id });
      return null;
    }
    return { info: infoToLink(msg, this.meJid()), message: link };
  }

  // The library calls this before it confirms a message to WhatsApp. The message is kept in
  // chats' store and passed on; the confirmation waits for chats' acknowledgement (at most
  // `ackWaitMs`: by then the message is safe in chats' store all the same). A message that
  // cannot be stored throws, and the library refuses it, so WhatsApp sends it again.
  async beforeReceipt(msg) {
    if (!msg?.key?.id) return;
    // The library cleans the message's addresses only after this call: the same on a copy.
    const key = { ...msg.key };
    const me = this.creds?.me || {};
    if (this.deps.cleanMessage) this.deps.cleanMessage({ key }, me.id, me.lid);
    const clean = { ...msg, key };
    const kept = this.incoming.then(async () => {
      const link = await this.messageToLink(clean);
      if (!link) return null;
      this.held.add(msg.key.id);
      if (this.held.size > 10000) this.held.delete(this.held.values().next().value);
      try {
        return await this.deliver('message', link, true);
      } catch (e) {
        this.held.delete(msg.key.id);
        throw e;
      }
    });
    this.incoming = kept.catch(() => {});
    const seq = await kept;
    if (seq === null || !this.unacked.has(seq)) return;
    await new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.ackWaits.delete(seq);
        resolve();
      };
      const timer = setTimeout(done, this.deps.ackWaitMs ?? 10000);
      this.ackWaits.set(seq, done);
    });
  }

  async onCalls(calls) {
    for (const c of calls || []) {
      const from = c.callerPn || c.from;
      const timestamp = Math.floor(new Date(c.date || Date.now()).getTime() / 1000);
      if (c.status === 'offer') {
        await this.deliver('call-offer', { from, call_id: c.id, timestamp });
      } else if (c.status === 'accept') {
        this.answered.add(c.id);
      } else if (c.status === 'timeout' || c.status === 'reject' || c.status === 'terminate') {
        // A call that ends without an answer (the caller hung up, nobody took it) is missed.
        let reason = c.status === 'reject' ? 'rejected' : 'timeout';
        if (this.answered.delete(c.id)) reason = 'accepted';
        await this.deliver('call-terminate', { from, call_id: c.id, timestamp, reason });
      }
    }
  }

  end() {
    if (this.closed) return;
    this.conn.end();
    this.onClose();
  }

  onClose() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.retry);
    for (const p of this.pending.values()) p.reject(new Error('link closed'));
    this.pending.clear();
    for (const done of [...this.ackWaits.values()]) done();
    const sock = this.sock;
    this.sock = null;
    if (sock) sock.end(undefined)?.catch?.(() => {});
    this.log.info('link connection ended');
  }
}

// Listens for chats; each connection gets its own session and socket.
export function startBridge({ host = '127.0.0.1', port = 5380, ...deps }) {
  const sessions = new Set();
  const server = net.createServer((conn) => {
    deps.log.info('chats connected', { peer: conn.remoteAddress + ':' + conn.remotePort });
    const s = new Session(conn, deps);
    sessions.add(s);
    conn.on('close', () => sessions.delete(s));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), host, () => {
      const a = server.address();
      deps.log.info('listening', { address: a.address + ':' + a.port });
      resolve({
        server,
        port: a.port,
        sessions,
        close: () => new Promise((r) => {
          for (const s of sessions) s.end();
          server.close(() => r());
        }),
      });
    });
  });
}

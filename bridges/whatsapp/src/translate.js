import crypto from 'node:crypto';
import { encryptMedia, decryptMedia, sha256 } from './media.js';

const b64 = (v) => (v == null ? '' : Buffer.from(v).toString('base64'));
const num = (v) => (v == null ? 0 : Number(v));
const text = (v) => (v == null ? '' : String(v));

// Prefers the phone-number address of a contact over its hidden ("@lid") one when the
// library knows both.
export function pnJid(jid, alt) {
  if (jid && jid.endsWith('@lid') && alt && alt.endsWith('@s.whatsapp.net')) return alt;
  return jid || '';
}

// The link's media reference of an incoming media message: the library's reference and the
// link's own media key travel in the url, so a later download needs nothing kept here.
export function mediaRef(type, m, linkKey) {
  const ref = {
    t: type,
    u: m.url || '',
    d: m.directPath || '',
    k: b64(m.mediaKey),
    e: b64(m.fileEncSha256),
    l: b64(linkKey),
  };
  return 'wa-media:' + Buffer.from(JSON.stringify(ref)).toString('base64url');
}

export function parseMediaRef(url) {
  if (typeof url !== 'string' || !url.startsWith('wa-media:')) return null;
  try {
    const r = JSON.parse(Buffer.from(url.slice('wa-media:'.length), 'base64url').toString());
    return {
      type: r.t,
      media: {
        url: r.u,
        directPath: r.d,
        mediaKey: Buffer.from(r.k, 'base64'),
        fileEncSha256: Buffer.from(r.e, 'base64'),
      },
      linkKey: Buffer.from(r.l, 'base64'),
    };
  } catch {
    return null;
  }
}

const MEDIA = {
  imageMessage: 'image',
  audioMessage: 'audio',
  documentMessage: 'document',
  videoMessage: 'video',
  stickerMessage: 'sticker',
};

// The media fields of the link for one incoming media message. The file is fetched and
// decrypted by the library (download(type, media) gives the plain bytes), then encrypted again
// in the link's scheme with a fresh key, so chats checks and decrypts it as any link media.
async function linkMedia(type, m, download) {
  const linkKey = crypto.randomBytes(32);
  const out = {
    url: mediaRef(type, m, linkKey),
    direct_path: text(m.directPath),
    media_key: b64(linkKey),
    mimetype: text(m.mimetype),
    file_sha256: b64(m.fileSha256),
    file_length: num(m.fileLength),
    file_enc_sha256: '',
  };
  const plain = await download(type, m);
  const enc = encryptMedia(plain, linkKey);
  out.file_enc_sha256 = sha256(enc).toString('base64');
  out.file_sha256 = sha256(plain).toString('base64');
  out.file_length = plain.length;
  return out;
}

// One message content of the library (already unwrapped of ephemeral/view-once envelopes) in
// the link's form; null for kinds the link has no key for.
export async function contentToLink(c, download) {
  if (!c) return null;
  if (c.conversation != null) return { conversation: text(c.conversation) };
  if (c.extendedTextMessage) {
    const e = c.extendedTextMessage;
    const out = { extended_text: { text: text(e.text) } };
    const ci = e.contextInfo;
    if (ci && (ci.stanzaId || ci.quotedMessage)) {
      const ctx = { stanza_id: text(ci.stanzaId), participant: text(ci.participant) };
      const q = ci.quotedMessage ? await contentToLink(ci.quotedMessage, null).catch(() => null) : null;
      if (q) ctx.quoted_message = q;
      out.extended_text.context_info = ctx;
    }
    return out;
  }
  for (const [key, type] of Object.entries(MEDIA)) {
    const m = c[key];
    if (!m) continue;
    // A quoted media message is passed without its file.
    const fields = download ? await linkMedia(type, m, download) : { mimetype: text(m.mimetype) };
    if (type === 'image') {
      Object.assign(fields, { caption: text(m.caption), jpeg_thumbnail: b64(m.jpegThumbnail), width: num(m.width), height: num(m.height) });
    } else if (type === 'audio') {
      Object.assign(fields, { seconds: num(m.seconds), ptt: !!m.ptt });
    } else if (type === 'document') {
      Object.assign(fields, { caption: text(m.caption), title: text(m.title), file_name: text(m.fileName) });
    } else if (type === 'video') {
      Object.assign(fields, { caption: text(m.caption), seconds: num(m.seconds) });
    }
    return { [type]: fields };
  }
  if (c.locationMessage) {
    const l = c.locationMessage;
    return { location: { name: text(l.name), address: text(l.address), degrees_latitude: Number(l.degreesLatitude || 0), degrees_longitude: Number(l.degreesLongitude || 0) } };
  }
  if (c.contactMessage) return { contact: { display_name: text(c.contactMessage.displayName), vcard: text(c.contactMessage.vcard) } };
  if (c.productMessage) {
    const p = c.productMessage.product || {};
    return { product: { title: text(p.title), url: text(p.url) } };
  }
  if (c.reactionMessage) return { reaction: { text: text(c.reactionMessage.text), target_id: text(c.reactionMessage.key?.id) } };
  const poll = c.pollCreationMessage || c.pollCreationMessageV2 || c.pollCreationMessageV3;
  if (poll) return { poll: { name: text(poll.name), options: (poll.options || []).map((o) => text(o.optionName)) } };
  return null;
}

// The info of the link's "message" event for one incoming message of the library.
export function infoToLink(msg, meJid) {
  const k = msg.key || {};
  const chat = pnJid(k.remoteJid, k.remoteJidAlt);
  const isGroup = chat.endsWith('@g.us');
  let sender = isGroup ? pnJid(k.participant, k.participantAlt) : chat;
  if (k.fromMe) sender = meJid || sender;
  return {
    chat,
    sender,
    is_from_me: !!k.fromMe,
    is_group: isGroup,
    id: text(k.id),
    push_name: text(msg.pushName),
    timestamp: num(msg.messageTimestamp),
  };
}

// The content to hand to the library's sendMessage for one link message; `file(media)` gives
// the encrypted file uploaded for its url. The file is decrypted with the message's key and
// checked, and the library uploads it again on its own.
export function linkToContent(message, file) {
  if (!message || typeof message !== 'object') throw new Error('message has no content');
  if (typeof message.conversation === 'string') return { text: message.conversation };
  if (message.extended_text) return { text: text(message.extended_text.text) };
  if (message.location) {
    const l = message.location;
    return { location: { degreesLatitude: Number(l.degrees_latitude), degreesLongitude: Number(l.degrees_longitude), name: l.name, address: l.address } };
  }
  if (message.contact) {
    return { contacts: { displayName: message.contact.display_name, contacts: [{ displayName: message.contact.display_name, vcard: message.contact.vcard }] } };
  }
  for (const type of ['image', 'video', 'audio', 'document']) {
    const m = message[type];
    if (!m) continue;
    const enc = file(m.url);
    if (!enc) throw new Error('media file not uploaded: ' + m.url);
    const key = Buffer.from(m.media_key || '', 'base64');
    if (m.file_enc_sha256 && !sha256(enc).equals(Buffer.from(m.file_enc_sha256, 'base64'))) throw new Error('invalid media enc sha256');
    const plain = decryptMedia(enc, key);
    if (m.file_sha256 && !sha256(plain).equals(Buffer.from(m.file_sha256, 'base64'))) throw new Error('invalid media sha256');
    const out = { [type]: plain, mimetype: m.mimetype || undefined };
    if (type === 'image') {
      if (m.caption) out.caption = m.caption;
      if (m.jpeg_thumbnail) out.jpegThumbnail = m.jpeg_thumbnail;
    } else if (type === 'video') {
      if (m.caption) out.caption = m.caption;
      if (m.seconds) out.seconds = m.seconds;
    } else if (type === 'audio') {
      out.ptt = !!m.ptt;
      if (m.seconds) out.seconds = m.seconds;
    } else {
      out.fileName = m.file_name || m.title || 'file';
      if (m.caption) out.caption = m.caption;
    }
    return out;
  }
  throw new Error('unsupported message kind: ' + Object.keys(message).join(','));
}

import crypto from 'node:crypto';

// The media file encryption of the link: AES-256-CBC with keys derived from a 32-byte media key
// by SHA-256, and the first 10 bytes of an HMAC-SHA-256 over IV and cipher text appended.
function keys(mediaKey) {
  const h = (label) => crypto.createHash('sha256').update(Buffer.concat([mediaKey, Buffer.from(label)])).digest();
  return { cipher: h('media cipher key'), iv: h('media iv').subarray(0, 16), mac: h('media mac key') };
}

export function encryptMedia(plain, mediaKey) {
  const k = keys(mediaKey);
  const c = crypto.createCipheriv('aes-256-cbc', k.cipher, k.iv);
  const ct = Buffer.concat([c.update(plain), c.final()]);
  const mac = crypto.createHmac('sha256', k.mac).update(Buffer.concat([k.iv, ct])).digest().subarray(0, 10);
  return Buffer.concat([ct, mac]);
}

export function decryptMedia(enc, mediaKey) {
  if (enc.length < 10) throw new Error('failed to decrypt file: too short');
  const k = keys(mediaKey);
  const ct = enc.subarray(0, enc.length - 10);
  const mac = crypto.createHmac('sha256', k.mac).update(Buffer.concat([k.iv, ct])).digest().subarray(0, 10);
  if (!crypto.timingSafeEqual(mac, enc.subarray(enc.length - 10))) throw new Error('failed to decrypt file: mismatching MAC');
  const d = crypto.createDecipheriv('aes-256-cbc', k.cipher, k.iv);
  return Buffer.concat([d.update(ct), d.final()]);
}

export const sha256 = (b) => crypto.createHash('sha256').update(b).digest();

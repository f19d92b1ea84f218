// Lets the bridge hold back WhatsApp's delivery receipt of an incoming message until chats
// has the message. The library sends that receipt inside its own message handler, before it
// hands the message on, and offers no way to defer it; this adds one call, to the function
// given as `beforeDeliveryReceipt` in the socket's configuration, right before the receipt.
// A failure of that function makes the library refuse the message, so WhatsApp sends it again.
//
// Run by `npm ci` (postinstall). It changes only the pinned version it was written for and
// fails loudly on any other, so an upgrade of the library cannot silently drop the hold.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const handlerFile = path.join(here, '..', 'node_modules', '@whiskeysockets', 'baileys',
  'lib', 'Socket', 'messages-recv.js');
export const MARK = 'config.beforeDeliveryReceipt';

const indent = ' '.repeat(24);
const receipt = `${indent}acked = true;\n${indent}await sendReceipt(msg.key.remoteJid, participant, [msg.key.id], type);\n`;
const hold = `${indent}// Held until the application has the message (added by the bridge's install).\n` +
  `${indent}if (${MARK}) {\n${indent}    await ${MARK}(msg);\n${indent}}\n`;

// Whether the handler in `text` calls the hook before the delivery receipt.
export function holdsReceipts(text) {
  const at = text.indexOf(hold + receipt);
  return at >= 0 && text.indexOf(MARK, at + hold.length + receipt.length) < 0;
}

export function addHold(text) {
  if (holdsReceipts(text)) return text;
  const first = text.indexOf(receipt);
  if (first < 0 || text.indexOf(receipt, first + 1) >= 0 || text.includes(MARK)) {
    throw new Error('the library\'s message handler is not the one this bridge was written for ' +
      '(@whiskeysockets/baileys 7.0.0-rc14): its delivery receipts cannot be held back');
  }
  return text.slice(0, first) + hold + text.slice(first);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const before = readFileSync(handlerFile, 'utf8');
    const after = addHold(before);
    if (after !== before) writeFileSync(handlerFile, after);
  } catch (e) {
    process.stderr.write(`whatsapp bridge install: ${e.message}\n`);
    process.exit(1);
  }
}

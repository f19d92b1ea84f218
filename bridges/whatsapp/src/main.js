#!/usr/bin/env node
// The WhatsApp bridge: listens where chats' "whatsapp" host and port point and signs the
// device in to the WhatsApp network.
//
//   node src/main.js [--host 127.0.0.1] [--port 5380] [--log-level info]
//
// Environment: BRIDGE_HOST, BRIDGE_PORT, BRIDGE_LOG_LEVEL (the options win).
// --socket-module PATH replaces the library's socket by the factory that module exports as
// makeSocket (and downloadMedia, when it has one): the tests' stand-in.
const major = Number(process.versions.node.split('.')[0]);
if (major < 20) {
  process.stderr.write(`whatsapp bridge: Node.js 20 or later is needed, this is ${process.version}\n`);
  process.exit(1);
}

const { parseArgs } = await import('node:util');
const { pathToFileURL } = await import('node:url');
const { makeLogger, libraryLogger } = await import('./log.js');
const { startBridge } = await import('./bridge.js');

let args;
try {
  ({ values: args } = parseArgs({
    options: {
      host: { type: 'string', default: process.env.BRIDGE_HOST || '127.0.0.1' },
      port: { type: 'string', default: process.env.BRIDGE_PORT || '5380' },
      'log-level': { type: 'string', default: process.env.BRIDGE_LOG_LEVEL || 'info' },
      'socket-module': { type: 'string' },
    },
  }));
} catch (e) {
  process.stderr.write(`whatsapp bridge: ${e.message}\n`);
  process.exit(2);
}

const log = makeLogger({ level: args['log-level'] });
if (!args['socket-module']) {
  // Without the hold an incoming message could be confirmed to WhatsApp and then lost.
  const { readFileSync } = await import('node:fs');
  const { handlerFile, holdsReceipts } = await import('../scripts/hold-receipts.mjs');
  let text = '';
  try {
    text = readFileSync(handlerFile, 'utf8');
  } catch (e) {
    log.error('the WhatsApp library is not installed: run npm ci in the bridge folder', { error: e });
    process.exit(1);
  }
  if (!holdsReceipts(text)) {
    log.error('the WhatsApp library would confirm messages before chats has them: run npm ci in the bridge folder');
    process.exit(1);
  }
}
const lib = await import('@whiskeysockets/baileys');
const baileys = lib.default?.makeWASocket ? lib.default : lib;
const makeWASocket = lib.makeWASocket || (typeof lib.default === 'function' ? lib.default : baileys.makeWASocket);

const deps = {
  log,
  libraryLogger: libraryLogger(log),
  makeSocket: makeWASocket,
  initAuthCreds: lib.initAuthCreds,
  replacer: lib.BufferJSON.replacer,
  reviver: lib.BufferJSON.reviver,
  normalizeMessageContent: lib.normalizeMessageContent,
  cleanMessage: lib.cleanMessage,
  // Fetched and decrypted by the library.
  downloadMedia: (type, media, sock) =>
    lib.downloadMediaMessage({ key: {}, message: { [type + 'Message']: media } }, 'buffer', {}, {
      logger: deps.libraryLogger,
      reuploadRequest: sock ? (m) => sock.updateMediaMessage(m) : undefined,
    }),
};
if (args['socket-module']) {
  const m = await import(pathToFileURL(args['socket-module']).href);
  deps.makeSocket = m.makeSocket;
  if (m.downloadMedia) deps.downloadMedia = m.downloadMedia;
  log.warn('using a stand-in for the WhatsApp socket', { module: args['socket-module'] });
}

let bridge;
try {
  bridge = await startBridge({ host: args.host, port: args.port, ...deps });
} catch (e) {
  log.error('cannot listen', { error: e, address: `${args.host}:${args.port}` });
  process.exit(1);
}
// The line tests and scripts wait for.
process.stdout.write(`listening on ${args.host}:${bridge.port}\n`);
const stop = async (sig) => {
  log.info('stopping', { signal: sig });
  await bridge.close();
  process.exit(0);
};
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

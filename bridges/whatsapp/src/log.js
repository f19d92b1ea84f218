// JSON lines on stdout with the fields the daemons log: time (RFC 3339), level, msg, then the
// fields of the record.
export function makeLogger({ out = (line) => process.stdout.write(line), level = 'info' } = {}) {
  const order = ['error', 'warning', 'info', 'debug', 'trace'];
  const max = order.indexOf(level) < 0 ? 2 : order.indexOf(level);
  const write = (lvl, msg, fields) => {
    if (order.indexOf(lvl) > max) return;
    const rec = { time: new Date().toISOString(), level: lvl, msg };
    for (const [k, v] of Object.entries(fields || {})) {
      rec[k] = v instanceof Error ? v.message : v;
    }
    out(JSON.stringify(rec) + '\n');
  };
  return {
    error: (msg, f) => write('error', msg, f),
    warn: (msg, f) => write('warning', msg, f),
    info: (msg, f) => write('info', msg, f),
    debug: (msg, f) => write('debug', msg, f),
  };
}

// The library's logger (pino's shape: level, child, trace..fatal with an optional object
// first), writing through ours.
export function libraryLogger(log) {
  const at = (fn) => (obj, msg) => {
    if (typeof obj === 'string') return fn(obj, { source: 'whatsapp' });
    const fields = { source: 'whatsapp' };
    if (obj && obj.err) fields.error = String(obj.err.message || obj.err);
    if (obj && obj.error) fields.error = String(obj.error.message || obj.error);
    return fn(msg || 'whatsapp library', fields);
  };
  const l = {
    level: 'warn',
    child: () => l,
    trace: () => {},
    debug: () => {},
    info: () => {},
    warn: at(log.warn),
    error: at(log.error),
    fatal: at(log.error),
  };
  return l;
}

// The operator panel: loads the current calls and extensions, then follows the long-poll
// stream of every event pbxlink publishes. Plain script, no build step, no framework.
'use strict';

const POLL_SECONDS = 60;        // the server waits at most 120
const BACKOFF_FIRST_MS = 1000;  // after a failed poll; doubles up to BACKOFF_MAX_MS
const BACKOFF_MAX_MS = 30000;
const FINISHED_LINGER_MS = 3000;  // a finished call stays visible this long
const HISTORY_ROWS = 20;
const HISTORY_RELOAD_MS = 2000;  // the stored record follows its "cdr" event shortly

const params = new URLSearchParams(location.search);
if (params.has('token')) sessionStorage.setItem('pbxlink-token', params.get('token'));
const token = sessionStorage.getItem('pbxlink-token') || '';

const state = {
  calls: new Map(),       // call_id -> {call, since}: since is when the call began (server ms)
  extensions: new Map(),  // number -> {extension, number, online, user_agent}
  queues: new Map(),      // queue name -> members
  history: [],
  since: 0,               // server milliseconds of the newest event seen
  skew: 0,                // server clock minus this browser's clock, in milliseconds
  actions: false,
};

// Now by the server's clock, which the calls' start times were taken by.
const serverNow = () => Date.now() + state.skew;

// When a call began, in server milliseconds, or null when it does not say.
function startOf(call) {
  const t = call.started ? Date.parse(call.started) : NaN;
  return Number.isNaN(t) ? null : t;
}

const $ = (sel) => document.querySelector(sel);

function headers(extra = {}) {
  return token ? { ...extra, Authorization: `Bearer ${token}` } : extra;
}

async function getJson(url) {
  const r = await fetch(url, { headers: headers(), cache: 'no-store' });
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
  return r.json();
}

// ---- loading the current state ----

async function loadState() {
  const s = await getJson('/panel/api/state');
  state.since = s.timestamp;
  state.skew = s.timestamp - Date.now();
  state.calls.clear();
  const now = serverNow();
  for (const call of s.calls) state.calls.set(call.call_id, { call, since: startOf(call) ?? now });
  state.extensions.clear();
  for (const e of s.extensions) state.extensions.set(e.number, e);
  // The token that guards the commands guards the history too: when one is required, the
  // actions show only once ours has opened the history.
  const historyOpen = await loadHistory();
  state.actions = !s.token_required || (token !== '' && historyOpen);
  $('#me').hidden = !state.actions;
  renderCalls();
  renderExtensions();
}

// True when the history could be read.
async function loadHistory() {
  let open = true;
  try {
    const h = await getJson('/history/latest?queue-status');
    state.history = h.history;
    for (const rec of h.history) {
      for (const q of rec.queue_status || []) state.queues.set(q.name, q.member || []);
    }
  } catch (err) {
    state.history = [];  // the history may be closed to us (a token is required)
    open = false;
  }
  renderHistory();
  renderQueues();
  return open;
}

// ---- events ----

function apply(event, data) {
  switch (event) {
    case 'calls': {
      const old = state.calls.get(data.call_id);
      const since = startOf(data) ?? (old ? old.since : serverNow());
      state.calls.set(data.call_id, { call: data, since });
      if (data.state === 'Finished') {
        setTimeout(() => {
          const cur = state.calls.get(data.call_id);
          if (cur && cur.call.state === 'Finished') state.calls.delete(data.call_id);
          renderCalls();
          renderExtensions();
        }, FINISHED_LINGER_MS);
      }
      renderCalls();
      renderExtensions();
      break;
    }
    case 'presence': {
      const e = state.extensions.get(data.number) || { extension: data.extension, number: data.number, user_agent: '' };
      e.online = data.online;
      state.extensions.set(data.number, e);
      renderExtensions();
      break;
    }
    case 'queue.status':
      state.queues.set(data.name, data.member || []);
      renderQueues();
      break;
    case 'cdr':
      // Shown at once; the stored record (completed with the CRM's knowledge) replaces it
      // when the history is read again a moment later.
      state.history = state.history.filter((r) => r.entire_id !== data.entire_id);
      state.history.push(data);
      renderHistory();
      setTimeout(loadHistory, HISTORY_RELOAD_MS);
      break;
    default:
      break;
  }
}

function setLink(what, text) {
  const el = $('#link');
  el.dataset.state = what;
  el.textContent = text;
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Follows the long-poll protocol: each poll asks for the events newer than the newest one
// seen (since_time); a time-out answer moves since_time to the server's time. When pbxlink
// goes away the panel retries with a doubling back-off and reloads the state once it answers.
async function follow() {
  let backoff = BACKOFF_FIRST_MS;
  let lost = false;
  for (;;) {
    try {
      if (lost) await loadState();
      const q = `timeout=${POLL_SECONDS}&category=panel&since_time=${state.since}`;
      const body = await getJson(`/events?${q}`);
      if (body.error) throw new Error(body.error);
      if (body.events) {
        for (const e of body.events) {
          state.since = Math.max(state.since, e.timestamp);
          const d = typeof e.data === 'string' ? JSON.parse(e.data) : e.data;
          apply(d.event, d.data);
        }
      } else if (typeof body.timestamp === 'number') {
        state.since = Math.max(state.since, body.timestamp);
      }
      setLink('live', 'Live');
      lost = false;
      backoff = BACKOFF_FIRST_MS;
    } catch (err) {
      lost = true;
      setLink('reconnecting', `Reconnecting in ${Math.round(backoff / 1000)} s…`);
      await sleep(backoff);
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    }
  }
}

// ---- commands ----

function toast(text) {
  const el = $('#toast');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { el.hidden = true; }, 4000);
}

async function invoke(command, body) {
  try {
    const r = await fetch(`/pbx/invoke?command=${encodeURIComponent(command)}`, {
      method: 'POST', headers: headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });
    const answer = r.ok ? await r.json() : { result: `Error: HTTP ${r.status}` };
    toast(answer.result === 'Success' ? 'Done' : answer.result);
    return answer;
  } catch (err) {
    toast(`Error: ${err.message}`);
    return null;
  }
}

function myPhone() {
  const number = $('#my-number').value.trim();
  if (!number) return null;
  const e = state.extensions.get(number);
  return { extension: e ? e.extension : '', number };
}

function transferTo() {
  const dlg = $('#transfer');
  $('#transfer-number').value = '';
  return new Promise((done) => {
    dlg.addEventListener('close', () => {
      done(dlg.returnValue === 'ok' ? $('#transfer-number').value.trim() : '');
    }, { once: true });
    dlg.showModal();
  });
}

async function act(what, call) {
  const id = call.call_id;
  switch (what) {
    case 'hangup':
      return invoke('provider.v1.cmd.calls.hangup', { call_id: id });
    case 'transfer': {
      const to = await transferTo();
      if (to) return invoke('provider.v1.cmd.calls.redirect', { call_id: id, method: 'blind', to_number: to });
      return null;
    }
    case 'hold':
      return invoke('provider.v1.cmd.calls.hold', { call_id: id });
    case 'unhold':
      return invoke('provider.v1.cmd.calls.unhold', { call_id: id });
    case 'listen': {
      const me = myPhone();
      if (!me) {
        toast('Enter your extension first');
        $('#my-number').focus();
        return null;
      }
      return invoke('provider.v1.cmd.spy', { call_id: id, method: 'listen', spy: me });
    }
    default:
      return null;
  }
}

// ---- rendering ----

function party(p) {
  if (!p) return '';
  const td = document.createElement('td');
  td.textContent = p.number || '—';
  if (p.caller_id || p.extension) {
    const small = document.createElement('small');
    small.textContent = [p.caller_id, p.extension].filter(Boolean).join(' · ');
    td.append(small);
  }
  return td;
}

function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

function button(label, what, call, cls = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.className = cls;
  b.dataset.action = what;
  b.setAttribute('aria-label', `${label} call ${call.from.number} to ${call.to.number}`);
  b.addEventListener('click', () => act(what, call));
  return b;
}

function renderCalls() {
  const body = $('#calls tbody');
  body.replaceChildren();
  const rows = [...state.calls.values()].sort((a, b) => b.since - a.since);
  for (const { call, since } of rows) {
    const tr = document.createElement('tr');
    tr.dataset.callId = call.call_id;
    tr.append(party(call.from), party(call.to));
    const st = document.createElement('td');
    st.className = `state ${call.state}`;
    st.textContent = call.state === 'Calling' ? 'Ringing' : call.state === 'OnHold' ? 'On hold' : call.state;
    const dur = document.createElement('td');
    dur.className = 'duration';
    dur.dataset.since = String(since);
    dur.textContent = clock(serverNow() - since);
    const acts = document.createElement('td');
    acts.className = 'actions-cell';
    if (state.actions && call.state !== 'Finished') {
      const box = document.createElement('div');
      box.className = 'actions';
      box.append(button('Hang up', 'hangup', call, 'danger'));
      if (call.state === 'Connected') {
        box.append(button('Transfer', 'transfer', call), button('Hold', 'hold', call),
                   button('Listen', 'listen', call));
      } else if (call.state === 'OnHold') {
        box.append(button('Unhold', 'unhold', call));
      }
      acts.append(box);
    }
    tr.append(st, dur, acts);
    body.append(tr);
  }
  $('#calls-count').textContent = String(rows.filter((r) => r.call.state !== 'Finished').length);
  $('#no-calls').hidden = rows.length > 0;
  $('#calls .actions-col').hidden = !state.actions;
}

function busyness() {
  const by = new Map();
  for (const { call } of state.calls.values()) {
    if (call.state === 'Finished') continue;
    const mark = call.state === 'Calling' ? 'ringing' : 'busy';
    for (const p of [call.from, call.to]) {
      if (!p || !p.number) continue;
      if (by.get(p.number) !== 'busy') by.set(p.number, mark);
    }
  }
  return by;
}

function renderExtensions() {
  const list = $('#extensions');
  const busy = busyness();
  list.replaceChildren();
  const exts = [...state.extensions.values()].sort((a, b) => a.number.localeCompare(b.number, undefined, { numeric: true }));
  for (const e of exts) {
    const li = document.createElement('li');
    const what = busy.get(e.number) || (e.online ? 'online' : 'offline');
    li.className = what;
    li.dataset.number = e.number;
    const words = { online: 'reachable', offline: 'unreachable', ringing: 'ringing', busy: 'on a call' };
    li.setAttribute('aria-label', `Extension ${e.number}, ${words[what]}`);
    const num = document.createElement('div');
    num.className = 'num';
    num.textContent = e.number;
    const w = document.createElement('div');
    w.className = 'what';
    w.textContent = `${words[what]} · ${e.extension}`;
    const ua = document.createElement('div');
    ua.className = 'ua';
    ua.textContent = e.user_agent || '';
    li.append(num, w, ua);
    list.append(li);
  }
}

function renderQueues() {
  const box = $('#queues');
  box.replaceChildren();
  for (const [name, members] of state.queues) {
    const div = document.createElement('div');
    div.className = 'queue';
    const h = document.createElement('h3');
    h.textContent = `Queue ${name}`;
    const t = document.createElement('table');
    t.className = 'grid';
    t.innerHTML = '<thead><tr><th scope="col">Member</th><th scope="col">Status</th>' +
                  '<th scope="col">Calls taken</th><th scope="col">Last call</th></tr></thead>';
    const tb = document.createElement('tbody');
    for (const m of members) {
      const tr = document.createElement('tr');
      for (const v of [m.number, String(m.status), String(m.calls_taken), when(m.last_call)]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.append(td);
      }
      tb.append(tr);
    }
    t.append(tb);
    div.append(h, t);
    box.append(div);
  }
  $('#no-queues').hidden = state.queues.size > 0;
}

function when(ts) {
  if (!ts || ts.startsWith('0001-')) return '—';
  const d = new Date(ts);
  return isNaN(d) ? ts : d.toLocaleString();
}

async function play(recordFile, cell) {
  const id = recordFile.split('/').map(encodeURIComponent).join('/');
  const r = await fetch(`/history/record${recordFile.startsWith('/') ? '' : '/'}${id}?timeout=15`,
                        { headers: headers() });
  const text = await r.text();
  if (!text.startsWith('http')) {
    toast(text || 'Recording not available');
    return;
  }
  const audio = document.createElement('audio');
  audio.controls = true;
  const link = new URL(text);
  audio.src = link.pathname + link.search;  // same server, whatever Host the link names; the
                                            // query carries the link's signature
  audio.setAttribute('aria-label', 'Call recording');
  cell.replaceChildren(audio);
  audio.play().catch(() => {});
}

function renderHistory() {
  const body = $('#history tbody');
  body.replaceChildren();
  const legs = [];
  for (const rec of state.history) for (const d of rec.details || []) legs.push(d);
  legs.sort((a, b) => (b.finished || '').localeCompare(a.finished || ''));
  for (const d of legs.slice(0, HISTORY_ROWS)) {
    const tr = document.createElement('tr');
    const fin = document.createElement('td');
    fin.textContent = when(d.finished);
    const status = document.createElement('td');
    status.textContent = d.status;
    const talk = document.createElement('td');
    talk.className = 'duration';
    talk.textContent = clock(Number(d.conversation || 0) * 1000);
    const rec = document.createElement('td');
    if (d.record_file) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'Play';
      b.setAttribute('aria-label', `Play the recording of ${d.from.number} to ${d.to.number}`);
      b.addEventListener('click', () => play(d.record_file, rec));
      rec.append(b);
    }
    tr.append(fin, party(d.from), party(d.to), status, talk, rec);
    body.append(tr);
  }
  $('#no-history').hidden = legs.length > 0;
}

function tick() {
  const now = serverNow();
  for (const el of document.querySelectorAll('#calls td.duration')) {
    el.textContent = clock(now - Number(el.dataset.since));
  }
}

async function start() {
  // Nothing to act on until the state says the actions are ours.
  $('#calls .actions-col').hidden = true;
  for (let backoff = BACKOFF_FIRST_MS; ; backoff = Math.min(backoff * 2, BACKOFF_MAX_MS)) {
    try {
      await loadState();
      break;
    } catch (err) {
      setLink('reconnecting', `Reconnecting in ${Math.round(backoff / 1000)} s…`);
      await sleep(backoff);
    }
  }
  setLink('live', 'Live');
  setInterval(tick, 1000);
  follow();
}

const mine = localStorage.getItem('pbxlink-my-number');
if (mine) $('#my-number').value = mine;
$('#my-number').addEventListener('change', (e) => localStorage.setItem('pbxlink-my-number', e.target.value.trim()));
$('#me').addEventListener('submit', (e) => e.preventDefault());
start();

// The page's one message stream: a worker reads the WebSocket and decodes;
// this side pulls one batch per animation frame and hands it to every
// subscriber (trace, per-ID, plots), so all views see the same events.
import * as api from './api.js';

const subscribers = new Set();
const stateListeners = new Set();

export const stats = {
  state: 'idle',       // idle, connecting, open, reconnecting, failed, unauthorized
  received: 0,         // events delivered to the page
  gaps: 0,             // gap notices
  lost: 0,             // events the gaps say were lost
  lastEventId: null,
  rate: 0,             // events/s over the last second
  batches: 0,
};

let worker = null;
let pulling = false;
let rateMark = {t: performance.now(), n: 0};

// Accessors for one frame of a batch (columns decoded by the worker).
export function frameAt(b, i) {
  const n = b.len[i];
  const flags = b.flags[i];
  return {
    eventId: b.eid[i], ts: b.ts[i], channel: b.ch[i], bus: b.bus[i], dir: b.dir[i], flags, len: n, id: b.id[i],
    extended: b.bus[i] === 1 && (flags & 1) !== 0, data: b.data.subarray(b.off[i], b.off[i] + n),
  };
}

export const BUS_NAMES = {0: 'other', 1: 'can', 2: 'lin'};
export const FLAG_IDE = 1, FLAG_RTR = 2, FLAG_BRS = 4, FLAG_FDF = 8;

const LEN_TO_DLC = {12: 9, 16: 10, 20: 11, 24: 12, 32: 13, 48: 14, 64: 15};
export function dlcOf(bus, len) {
  return bus === 1 && len > 8 ? (LEN_TO_DLC[len] ?? len) : len;
}

// fn(batch) with batch = {n, gaps:[{at, lost, oldest, newest}], columns...}.
export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function onState(fn) {
  stateListeners.add(fn);
  fn(stats);
  return () => stateListeners.delete(fn);
}

function notifyState() {
  for (const fn of stateListeners) fn(stats);
}

// The last batch's columns go back with the next pull, for the worker to
// fill again (subscribers copy what they keep: nothing holds a batch).
let spent = null;
const COLUMNS = ['eid', 'ts', 'id', 'ch', 'bus', 'dir', 'flags', 'len', 'off', 'data'];

function pull() {
  if (pulling || !worker) return;
  pulling = true;
  requestAnimationFrame(() => {
    if (!worker) return;
    const give = spent;
    spent = null;
    if (give) worker.postMessage({type: 'pull', give}, COLUMNS.map((k) => give[k].buffer));
    else worker.postMessage({type: 'pull'});
  });
}

async function checkRefusal() {
  // The WebSocket never shows its 401; a plain request does, and prompts.
  try {
    await api.get('/api/v1/health');
  } catch (e) {
    if (e.status === 401) {
      stats.state = 'unauthorized';
      notifyState();
    }
  }
}

// Event ids belong to one Web service instance: after a restart the old
// cursor means nothing there (the service would call it a huge gap), so the
// stream starts again at the new history's beginning.
let instance = null;
async function checkInstance() {
  try {
    const info = await api.get('/api/v1/info', {noPrompt: true});
    const changed = instance !== null && info.instance_id !== instance;
    instance = info.instance_id;
    return changed;
  } catch {
    return null;   // not answering: try again later
  }
}

async function resume() {
  if (!worker || !enabled) return;
  const changed = await checkInstance();
  if (changed === null) {
    worker.postMessage({type: 'resume'});   // it fails again and comes back here
    return;
  }
  if (changed) stats.lastEventId = null;
  worker.postMessage({type: 'resume', reset: changed});
}

let enabled = true;
// Stops or resumes the stream; resuming continues after the last event seen
// (a gap shows when the history overflowed meanwhile).
export function setEnabled(on) {
  if (!worker || on === enabled) return;
  enabled = on;
  if (on) connect();
  else worker.postMessage({type: 'close'});
}

export function isEnabled() {
  return enabled;
}

export function start() {
  if (worker) return;
  worker = new Worker(new URL('./trace_worker.js', import.meta.url), {type: 'module'});
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'batch') {
      pulling = false;
      stats.batches++;
      stats.received += m.n;
      stats.lastEventId = m.lastEventId;
      for (const g of m.gaps) {
        if (g.restart) continue;
        stats.gaps++;
        stats.lost += g.lost;
      }
      if (m.gaps.length) notifyState();
      for (const fn of subscribers) {
        try {
          fn(m);
        } catch (err) {
          console.error('frame subscriber failed', err);
        }
      }
      spent = {};
      for (const k of COLUMNS) spent[k] = m[k];
      pull();
    } else if (m.type === 'state') {
      stats.state = m.state;
      if (m.lastEventId !== null) stats.lastEventId = m.lastEventId;
      notifyState();
      if (m.state === 'reconnecting') setTimeout(resume, 500);
      else if (m.state === 'failed') checkRefusal().then(() => setTimeout(resume, 2000));
    } else if (m.type === 'bench' && benchWaiter) {
      benchWaiter(m);
      benchWaiter = null;
    }
  };
  checkInstance();
  connect();
  pull();
  setInterval(() => {
    const now = performance.now();
    stats.rate = (stats.received - rateMark.n) * 1000 / Math.max(1, now - rateMark.t);
    rateMark = {t: now, n: stats.received};
    notifyState();
  }, 1000);
  api.onTokenChange(() => enabled && connect());
}

function connect() {
  const t = api.websocketTarget('/api/v1/messages/ws');
  worker.postMessage({type: 'connect', url: t.url, protocols: t.protocols});
}

let benchWaiter = null;
// The worker's decode rate on synthetic frames (used by the benchmark).
export function benchDecode(frames, len) {
  return new Promise((resolve) => {
    benchWaiter = resolve;
    worker.postMessage({type: 'bench', frames, len});
  });
}

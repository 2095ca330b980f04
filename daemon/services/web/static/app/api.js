// The page's way to the daemon's API. The token (when the service has one)
// lives in sessionStorage only and travels as the Authorization header on
// fetch and as the "zmcli.token.<token>" WebSocket subprotocol: never in a
// URL, never in localStorage, never in a log line. State-changing requests
// are same-origin JSON bodies so the server's Host/Origin/type checks pass.

const TOKEN_KEY = 'zmcli.token';
const listeners = new Set();
let prompting = null;

export function token() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function setToken(t) {
  try {
    if (t) sessionStorage.setItem(TOKEN_KEY, t);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch { /* storage refused: the token lasts this page only */ }
  for (const fn of listeners) fn(t);
}

// fn(token) runs whenever the token changes (the trace reconnects with it).
export function onTokenChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function authHeaders(extra) {
  const h = Object.assign({}, extra || {});
  const t = token();
  if (t) h.Authorization = 'Bearer ' + t;
  return h;
}

// Asks for the token in the page's dialog; one prompt however many requests
// were refused. Resolves true when a token was entered, false when dismissed.
export function askToken(message) {
  if (prompting) return prompting;
  const dlg = document.getElementById('token-dialog');
  const input = document.getElementById('token-input');
  const msg = document.getElementById('token-message');
  const form = document.getElementById('token-form');
  const cancel = document.getElementById('token-cancel');
  msg.textContent = message || 'This Web service requires a token.';
  input.value = '';
  prompting = new Promise((resolve) => {
    const done = (ok) => {
      form.removeEventListener('submit', onSubmit);
      cancel.removeEventListener('click', onCancel);
      if (dlg.open) dlg.close();
      prompting = null;
      resolve(ok);
    };
    const onSubmit = (e) => {
      e.preventDefault();
      const t = input.value.trim();
      if (!t) return;
      setToken(t);
      done(true);
    };
    const onCancel = () => done(false);
    form.addEventListener('submit', onSubmit);
    cancel.addEventListener('click', onCancel);
    if (!dlg.open) dlg.showModal();
    input.focus();
  });
  return prompting;
}

export class ApiError extends Error {
  constructor(status, code, message, details) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details || {};
  }
}

// request('GET', '/api/v1/channels') → parsed JSON body.
// Errors throw ApiError with the API's status, code and message; a 401
// prompts for the token and retries until the token works or the prompt is
// dismissed. opts: {headers, signal, idempotencyKey, noPrompt}.
export async function request(method, path, body, opts = {}) {
  for (;;) {
    const headers = authHeaders(opts.headers);
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (opts.idempotencyKey) headers['Idempotency-Key'] = opts.idempotencyKey;
    let r;
    try {
      r = await fetch(path, {
        method, headers, body: body === undefined ? undefined : JSON.stringify(body),
        signal: opts.signal, cache: 'no-store', credentials: 'same-origin',
      });
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      throw new ApiError(0, 'network_error', 'the daemon does not answer');
    }
    const textBody = await r.text();
    let doc = null;
    try {
      doc = textBody ? JSON.parse(textBody) : null;
    } catch { /* not JSON: reported below */ }
    if (r.status === 401 && !opts.noPrompt) {
      const msg = doc && doc.error ? doc.error.message : 'unauthorized';
      const hadToken = !!token();
      if (await askToken(hadToken ? `401: ${msg}` : 'This Web service requires a token.')) continue;
    }
    if (!r.ok) {
      const err = doc && doc.error ? doc.error : {};
      const e = new ApiError(r.status, err.code || 'http_' + r.status, err.message || r.statusText || 'request failed',
                             err.details);
      e.replayed = r.headers.get('Idempotency-Replayed') === 'true';
      throw e;
    }
    if (doc && typeof doc === 'object') {
      Object.defineProperty(doc, '_status', {value: r.status, enumerable: false});
      Object.defineProperty(doc, '_replayed', {value: r.headers.get('Idempotency-Replayed') === 'true',
                                              enumerable: false});
    }
    return doc;
  }
}

export const get = (path, opts) => request('GET', path, undefined, opts);
export const post = (path, body, opts) => request('POST', path, body === undefined ? {} : body, opts);
export const patch = (path, body, opts) => request('PATCH', path, body, opts);
export const del = (path, opts) => request('DELETE', path, undefined, opts);

// A fresh key for one submission (a double click reuses the form's key).
export function idempotencyKey() {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return 'ui-' + Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Path with a query built from an object (values encoded; never a token).
export function withQuery(path, query) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? path + '?' + s : path;
}

// Server-sent events read through a fetch stream (EventSource cannot carry
// the Authorization header). Resumes after a drop with Last-Event-ID.
// sse(path, {onEvent({event, id, data, json}), onState(state), from})
// → {close()}. States: 'connecting', 'open', 'closed', 'error', 'unauthorized'.
export function sse(path, handlers = {}) {
  let lastId = handlers.from !== undefined && handlers.from !== null ? String(handlers.from) : null;
  let ctrl = null;
  let stopped = false;
  let retry = null;
  const state = (s) => handlers.onState && handlers.onState(s);

  async function run() {
    ctrl = new AbortController();
    state('connecting');
    const headers = authHeaders({Accept: 'text/event-stream'});
    if (lastId !== null) headers['Last-Event-ID'] = lastId;
    let r;
    try {
      r = await fetch(path, {headers, signal: ctrl.signal, cache: 'no-store'});
    } catch {
      return schedule();
    }
    if (r.status === 401) {
      state('unauthorized');
      if (await askToken(token() ? '401: a valid bearer token is required' : undefined)) return schedule(0);
      return;
    }
    if (!r.ok || !r.body) {
      let msg = r.statusText;
      try {
        const d = await r.json();
        if (d && d.error) msg = d.error.message;
      } catch { /* keep the status text */ }
      state('error');
      if (handlers.onError) handlers.onError(r.status, msg);
      return r.status >= 500 || r.status === 429 ? schedule() : undefined;
    }
    state('open');
    const reader = r.body.getReader();
    const dec = new TextDecoder();
    let buf = '';
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buf += dec.decode(value, {stream: true});
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, cut);
          buf = buf.slice(cut + 2);
          const ev = {event: 'message', id: null, data: ''};
          const data = [];
          for (const line of block.split('\n')) {
            if (!line || line.startsWith(':')) continue;
            const i = line.indexOf(':');
            const k = i < 0 ? line : line.slice(0, i);
            const v = i < 0 ? '' : line.slice(i + 1).replace(/^ /, '');
            if (k === 'event') ev.event = v;
            else if (k === 'id') ev.id = v;
            else if (k === 'data') data.push(v);
          }
          if (!data.length && ev.id === null) continue;
          ev.data = data.join('\n');
          if (ev.id !== null) lastId = ev.id;
          try {
            ev.json = JSON.parse(ev.data);
          } catch { ev.json = null; }
          if (handlers.onEvent) handlers.onEvent(ev);
        }
      }
    } catch { /* dropped: resume below */ }
    schedule();
  }

  function schedule(ms = 1000) {
    if (stopped) return;
    state('closed');
    retry = setTimeout(run, ms);
  }

  run();
  return {
    close() {
      stopped = true;
      clearTimeout(retry);
      if (ctrl) ctrl.abort();
      state('closed');
    },
    get lastEventId() {
      return lastId;
    },
  };
}

// The WebSocket endpoint and subprotocols for the message stream; the
// token rides in a subprotocol since a browser cannot set headers here.
export function websocketTarget(path, query) {
  const url = new URL(withQuery(path, query), location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const protocols = ['zmcli.frames.v1'];
  const t = token();
  if (t) protocols.push('zmcli.token.' + t);
  return {url: url.href, protocols};
}

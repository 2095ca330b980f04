// The status bar: stream state, events/s, gaps, the Web service's metrics.
import * as api from './api.js';
import {h, text} from './dom.js';
import * as frames from './frames.js';

let noteEl = null;
let noteTimer = null;

export function note(message) {
  if (!noteEl) return;
  text(noteEl, message);
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => text(noteEl, ''), 6000);
}

export function start() {
  const bar = document.getElementById('statusbar');
  const conn = h('span', {id: 'st-conn', class: 'badge'}, 'idle');
  const rate = h('span', {id: 'st-rate'}, '0');
  const events = h('span', {id: 'st-events'}, '0');
  const gaps = h('span', {id: 'st-gaps'}, '0');
  const web = h('span', {id: 'st-web'}, '–');
  noteEl = h('span', {id: 'st-note', role: 'status', 'aria-live': 'polite'});
  bar.replaceChildren(
    h('span', {class: 'st-item'}, 'Stream ', conn),
    h('span', {class: 'st-item'}, 'Events/s ', rate),
    h('span', {class: 'st-item'}, 'Events ', events),
    h('span', {class: 'st-item'}, 'Gaps ', gaps),
    h('span', {class: 'st-item'}, 'Web ', web),
    noteEl);
  frames.onState((s) => {
    text(conn, s.state);
    conn.dataset.state = s.state;
    text(rate, Math.round(s.rate));
    text(events, s.received);
    text(gaps, s.lost ? `${s.gaps} (${s.lost} lost)` : s.gaps);
  });
  let busy = false;
  const poll = async () => {
    if (busy) return;
    busy = true;
    try {
      const m = await api.get('/api/v1/metrics');
      const w = m.web || {};
      text(web, `requests ${w.requests} · errors ${w.errors} · clients ${w.clients} · history ${w.history_events}` +
                ` · overwrites ${w.history_overwrites}`);
    } catch (e) {
      text(web, e.status ? `${e.status}: ${e.message}` : e.message);
    } finally {
      busy = false;
    }
  };
  poll();
  setInterval(poll, 2000);
}

// Per-ID: one row per channel and identifier with its count, cycle times,
// DLC, last data (bytes changed since the frame before marked) and age.
import {registerView} from '../main.js';
import {h, text, idText} from '../dom.js';
import {subscribe, dlcOf, BUS_NAMES, FLAG_IDE} from '../frames.js';

const LIMIT = 4096;   // identifiers tracked (the rest are counted, not kept)
const table = new Map();
let dropped = 0;

let refresh = null;

function keyOf(ch, bus, ext, id) {
  return ((ch * 4 + bus) * 2 + ext) * 536870912 + id;
}

function onBatch(b) {
  const now = performance.now();
  const bd = b.data;
  for (let k = 0; k < b.n; k++) {
    const bus = b.bus[k];
    const ext = bus === 1 && (b.flags[k] & FLAG_IDE) ? 1 : 0;
    const key = keyOf(b.ch[k], bus, ext, b.id[k]);
    let e = table.get(key);
    const n = b.len[k];
    const off = b.off[k];
    if (!e) {
      if (table.size >= LIMIT) {
        dropped++;
        continue;
      }
      e = {ch: b.ch[k], bus, ext, id: b.id[k], count: 0, lastTs: 0, last: null, sum: 0, cycles: 0, min: Infinity,
           max: 0, len: 0, dir: 0, data: new Uint8Array(64), changed: new Uint8Array(64), seen: 0};
      table.set(key, e);
      for (let i = 0; i < n; i++) e.data[i] = bd[off + i];
    } else {
      const cyc = (b.ts[k] - e.lastTs) / 1000;
      if (cyc >= 0) {
        e.last = cyc;
        e.sum += cyc;
        e.cycles++;
        if (cyc < e.min) e.min = cyc;
        if (cyc > e.max) e.max = cyc;
      }
      // Changed: a byte that differs from the frame before, or that it
      // did not have. Only the bytes either frame had are touched.
      const d = e.data, c = e.changed, old = e.len;
      for (let i = 0; i < n; i++) {
        const v = bd[off + i];
        c[i] = i >= old || d[i] !== v ? 1 : 0;
        d[i] = v;
      }
      for (let i = n; i < old; i++) c[i] = 0;
    }
    e.count++;
    e.lastTs = b.ts[k];
    e.len = n;
    e.dir = b.dir[k];
    e.seen = now;
  }
}

subscribe(onBatch);

const ms = (v) => (v === null || !Number.isFinite(v) ? '' : v.toFixed(1));

registerView({
  id: 'perid',
  title: 'Per ID',
  order: 20,
  mount(root) {
    const body = h('tbody', {id: 'perid-body'});
    const note = h('span', {id: 'perid-note', class: 'muted'});
    const reset = h('button', {id: 'perid-reset', type: 'button'}, 'Reset');
    reset.addEventListener('click', () => {
      table.clear();
      dropped = 0;
    });
    const cols = [['Ch'], ['Bus'], ['ID'], ['Dir'], ['Count', 1], ['Cycle ms', 1], ['Mean ms', 1], ['Min ms', 1],
                  ['Max ms', 1], ['DLC', 1], ['Data'], ['Age s', 1]];
    root.append(
      h('div', {class: 'toolbar'}, reset, note),
      h('div', {class: 'scroll'},
        h('table', {class: 'grid', id: 'perid-table'},
          h('thead', null, h('tr', null, cols.map(([t, num]) => h('th', {class: num ? 'num' : null, scope: 'col'}, t)))),
          body)));
    const rows = new Map();
    const render = () => {
      const now = performance.now();
      const list = [...table.entries()].sort((a, b) => a[0] - b[0]);
      const keep = new Set();
      let prev = null;
      for (const [key, e] of list) {
        keep.add(key);
        let r = rows.get(key);
        if (!r) {
          const cells = cols.map(([, num], i) => h('td', {class: (num ? 'num' : '') + (i === 10 ? ' data' : '')}));
          r = {tr: h('tr', null, cells), cells, bytes: []};
          rows.set(key, r);
        }
        // Rows kept in key order.
        if (prev ? prev.nextSibling !== r.tr : body.firstChild !== r.tr) {
          if (prev) prev.after(r.tr);
          else body.prepend(r.tr);
        }
        prev = r.tr;
        const c = r.cells;
        r.tr.dataset.channel = e.ch;
        r.tr.dataset.id = e.id;
        text(c[0], e.ch);
        text(c[1], BUS_NAMES[e.bus] || e.bus);
        text(c[2], e.bus === 1 ? idText(e.id, !!e.ext) : e.id.toString(16).toUpperCase());
        text(c[3], e.dir ? 'tx' : 'rx');
        text(c[4], e.count);
        text(c[5], ms(e.last));
        text(c[6], e.cycles ? ms(e.sum / e.cycles) : '');
        text(c[7], e.cycles ? ms(e.min) : '');
        text(c[8], e.cycles ? ms(e.max) : '');
        text(c[9], dlcOf(e.bus, e.len));
        while (r.bytes.length < e.len) {
          const s = h('span', {class: 'byte'});
          r.bytes.push(s);
          c[10].append(s);
        }
        for (let i = 0; i < r.bytes.length; i++) {
          const s = r.bytes[i];
          s.hidden = i >= e.len;
          if (i >= e.len) continue;
          const v = e.data[i];
          text(s, (v < 16 ? '0' : '') + v.toString(16).toUpperCase());
          const ch = e.changed[i] === 1;
          if (s.classList.contains('changed') !== ch) s.classList.toggle('changed', ch);
        }
        text(c[11], ((now - e.seen) / 1000).toFixed(1));
      }
      for (const [key, r] of rows) {
        if (!keep.has(key)) {
          r.tr.remove();
          rows.delete(key);
        }
      }
      text(note, `${table.size} identifiers` + (dropped ? ` · ${dropped} frames of further identifiers not tracked`
                                                        : ''));
    };
    render();
    // The table is redrawn four times a second (ages move even without frames).
    const timer = setInterval(render, 250);
    refresh = () => clearInterval(timer);
  },
  unmount() {
    if (refresh) refresh();
    refresh = null;
  },
});

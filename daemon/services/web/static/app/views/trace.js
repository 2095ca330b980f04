// Live trace: every event of the message stream in a bounded ring, shown
// through a virtualised list (only the rows in sight exist as elements).
import {registerView} from '../main.js';
import {h, text, hex, idText, field} from '../dom.js';
import {subscribe, stats, setEnabled, isEnabled, dlcOf, BUS_NAMES, FLAG_IDE, FLAG_RTR, FLAG_BRS, FLAG_FDF} from '../frames.js';

const RING = 50000;      // rows kept
const ROW_H = 20;        // px, as in style.css

// The ring: columns indexed by sequence % RING. kind 1 = gap row (id holds
// the lost count), 2 = the Web service restarted (its ids start anew).
const ring = {
  seq: 0,                // rows ever appended
  kind: new Uint8Array(RING), eid: new Float64Array(RING), ts: new Float64Array(RING), id: new Uint32Array(RING),
  ch: new Uint16Array(RING), bus: new Uint8Array(RING), dir: new Uint8Array(RING), flags: new Uint8Array(RING),
  len: new Uint8Array(RING), data: new Uint8Array(RING * 64),
};
let firstTs = null;
let paused = false;
let skipped = 0;
let filter = null;        // compiled filter or null
let shown = [];           // sequences of the rows that pass the filter, ascending
let shownStart = 0;       // index of the first still-retained entry in shown
let listeners = null;     // the mounted view's refresh

function passes(s) {
  if (!filter) return true;
  const i = s % RING;
  if (ring.kind[i] !== 0) return true;   // gaps always show
  if (filter.ch !== null && ring.ch[i] !== filter.ch) return false;
  if (filter.dir !== null && ring.dir[i] !== filter.dir) return false;
  if (filter.bus !== null && ring.bus[i] !== filter.bus) return false;
  if (filter.mask !== null && ((ring.id[i] & filter.mask) >>> 0) !== ((filter.id & filter.mask) >>> 0)) return false;
  return true;
}

function pushShown(s) {
  shown.push(s);
}

function trimShown() {
  const oldest = ring.seq - RING;
  while (shownStart < shown.length && shown[shownStart] < oldest) shownStart++;
  if (shownStart > 4096 && shownStart * 2 > shown.length) {
    shown = shown.slice(shownStart);
    shownStart = 0;
  }
}

function addGap(g) {
  const i = ring.seq % RING;
  ring.kind[i] = g.restart ? 2 : 1;
  ring.id[i] = Math.min(g.lost, 0xffffffff);
  ring.eid[i] = g.oldest;
  ring.len[i] = 0;
  pushShown(ring.seq++);
}

function onBatch(b) {
  let gi = 0;
  for (let k = 0; k < b.n || gi < b.gaps.length; k++) {
    while (gi < b.gaps.length && b.gaps[gi].at <= k) addGap(b.gaps[gi++]);
    if (k >= b.n) continue;
    if (paused) {
      skipped++;
      continue;
    }
    const i = ring.seq % RING;
    const n = b.len[k];
    ring.kind[i] = 0;
    ring.eid[i] = b.eid[k];
    ring.ts[i] = b.ts[k];
    ring.id[i] = b.id[k];
    ring.ch[i] = b.ch[k];
    ring.bus[i] = b.bus[k];
    ring.dir[i] = b.dir[k];
    ring.flags[i] = b.flags[k];
    ring.len[i] = n;
    // A plain copy: a subarray per frame would be 20 k objects a second
    // for the collector.
    for (let q = 0, src = b.off[k], dst = i * 64; q < n; q++) ring.data[dst + q] = b.data[src + q];
    if (firstTs === null) firstTs = b.ts[k];
    const s = ring.seq++;
    if (passes(s)) pushShown(s);
  }
  trimShown();
  if (listeners) listeners();
}

subscribe(onBatch);

function rebuildShown() {
  shown = [];
  shownStart = 0;
  for (let s = Math.max(0, ring.seq - RING); s < ring.seq; s++) if (passes(s)) shown.push(s);
}

function clearRing() {
  ring.seq = 0;
  shown = [];
  shownStart = 0;
  firstTs = null;
  skipped = 0;
}

function flagText(bus, f) {
  if (bus === 2) return f ? 'err 0x' + f.toString(16).toUpperCase() : '';
  if (bus !== 1) return '';
  const out = [];
  out.push(f & FLAG_IDE ? 'EXT' : 'STD');
  if (f & FLAG_FDF) out.push('FD');
  if (f & FLAG_BRS) out.push('BRS');
  if (f & FLAG_RTR) out.push('RTR');
  return out.join(' ');
}

function timeText(mode, ts) {
  if (mode === 'relative') return ((ts - (firstTs ?? ts)) / 1e6).toFixed(6);
  return (ts / 1e6).toFixed(6);
}

function parseHex(s) {
  s = s.trim().replace(/^0x/i, '');
  if (!s) return null;
  if (!/^[0-9a-f]{1,8}$/i.test(s)) return NaN;
  return parseInt(s, 16) >>> 0;
}

registerView({
  id: 'trace',
  title: 'Trace',
  order: 10,
  mount(root) {
    const timeMode = h('select', {id: 'trace-time'}, h('option', {value: 'absolute'}, 'absolute'),
                       h('option', {value: 'relative'}, 'relative'));
    const fCh = h('input', {id: 'trace-f-channel', inputmode: 'numeric', placeholder: 'any', size: 4});
    const fId = h('input', {id: 'trace-f-id', placeholder: 'any', size: 8});
    const fMask = h('input', {id: 'trace-f-mask', placeholder: '1FFFFFFF', size: 8});
    const fDir = h('select', {id: 'trace-f-dir'}, h('option', {value: ''}, 'any'), h('option', {value: '0'}, 'rx'),
                   h('option', {value: '1'}, 'tx'));
    const fBus = h('select', {id: 'trace-f-bus'}, h('option', {value: ''}, 'any'), h('option', {value: '1'}, 'CAN'),
                   h('option', {value: '2'}, 'LIN'));
    const filterMsg = h('span', {id: 'trace-filter-msg', class: 'error', role: 'alert'});
    const pauseBtn = h('button', {id: 'trace-pause', type: 'button', 'aria-pressed': String(paused)},
                       paused ? 'Resume' : 'Pause');
    const clearBtn = h('button', {id: 'trace-clear', type: 'button'}, 'Clear');
    const streamBtn = h('button', {id: 'trace-stream', type: 'button', 'aria-pressed': String(!isEnabled())},
                        isEnabled() ? 'Disconnect' : 'Connect');
    const follow = h('input', {id: 'trace-follow', type: 'checkbox', checked: true});
    const count = h('span', {id: 'trace-count', class: 'muted'});

    const list = h('div', {id: 'trace-list', class: 'trace-list', tabindex: '0', role: 'log',
                           'aria-label': 'Trace rows'});
    const spacer = h('div', {class: 'trace-spacer'});
    // The rows in sight sit in one block moved by a transform: scrolling
    // and following touch one style, not one per row.
    const block = h('div', {class: 'trace-rows'});
    list.append(spacer, block);
    const head = h('div', {class: 'trace-head', 'aria-hidden': 'true'},
                   ['Time (s)', 'Ch', 'Dir', 'Bus', 'ID', 'Flags', 'DLC', 'Data'].map((t) => h('span', null, t)));
    root.append(
      h('div', {class: 'toolbar'},
        pauseBtn, clearBtn, streamBtn, field('Time', timeMode), field('Channel', fCh), field('ID (hex)', fId),
        field('Mask (hex)', fMask), field('Direction', fDir), field('Bus', fBus),
        h('label', {class: 'field check'}, follow, 'Follow'), count, filterMsg),
      head, list);

    // A fixed pool of rows, each cell one text node whose data is replaced
    // in place (no node made or dropped per redraw); each write is skipped
    // when the value is the same.
    const pool = [];
    const rowEl = () => {
      const texts = [];
      const cells = ['c-time', 'c-ch', 'c-dir', 'c-bus', 'c-id', 'c-flags', 'c-dlc', 'c-data'].map((c) => {
        const t = document.createTextNode('');
        texts.push(t);
        return h('span', {class: c}, t);
      });
      const el = h('div', {class: 'trace-row'}, cells);
      el._texts = texts;
      el._cls = 'trace-row';
      return el;
    };
    const put = (t, v) => {
      const s = String(v);
      if (t.data !== s) t.data = s;
    };
    const setRow = (el, cls, seq, eid) => {
      if (el._cls !== cls) el.className = el._cls = cls;
      if (el._seq !== seq) el.dataset.seq = el._seq = seq;
      if (el._eid !== eid) el.dataset.eid = el._eid = eid;
    };
    // The list's height, kept from resizes: a redraw reads no layout.
    let listH = 0;
    new ResizeObserver(() => {
      listH = list.clientHeight;
      listeners && listeners();
    }).observe(list);

    let spacerH = -1;
    const render = () => {
      delete list.dataset.pending;
      const total = shown.length - shownStart;
      if (!listH) listH = list.clientHeight;
      // Following: the end of the list, computed rather than read back;
      // the rows are written first and the scroll position last, so a
      // redraw lays the list out once.
      const top = follow.checked ? Math.max(0, total * ROW_H - listH) : list.scrollTop;
      const first = Math.max(0, Math.floor(top / ROW_H));
      const visible = Math.ceil(listH / ROW_H) + 1;
      const last = Math.min(total, first + visible);
      while (pool.length < last - first) {
        const el = rowEl();
        pool.push(el);
        block.append(el);
      }
      block.style.transform = `translateY(${first * ROW_H}px)`;
      const mode = timeMode.value;
      for (let p = 0; p < pool.length; p++) {
        const el = pool[p];
        const r = first + p;
        if (r >= last) {
          if (!el.hidden) el.hidden = true;
          continue;
        }
        if (el.hidden) el.hidden = false;
        const s = shown[shownStart + r];
        const i = s % RING;
        const c = el._texts;
        if (ring.kind[i] !== 0) {
          setRow(el, ring.kind[i] === 1 ? 'trace-row gap' : 'trace-row gap restart', s, '');
          for (let q = 1; q < 7; q++) put(c[q], '');
          put(c[0], ring.kind[i] === 1 ? 'gap' : 'restart');
          put(c[7], ring.kind[i] === 1 ? `${ring.id[i]} events lost (history resumes at event ${ring.eid[i]})`
                                       : 'the Web service restarted: its history is shown from its start');
          continue;
        }
        const bus = ring.bus[i];
        const f = ring.flags[i];
        setRow(el, ring.dir[i] ? 'trace-row tx' : 'trace-row', s, ring.eid[i]);
        put(c[0], timeText(mode, ring.ts[i]));
        put(c[1], ring.ch[i]);
        put(c[2], ring.dir[i] ? 'tx' : 'rx');
        put(c[3], BUS_NAMES[bus] || bus);
        put(c[4], bus === 1 ? idText(ring.id[i], (f & FLAG_IDE) !== 0) : ring.id[i].toString(16).toUpperCase());
        put(c[5], flagText(bus, f));
        put(c[6], dlcOf(bus, ring.len[i]));
        put(c[7], hex(ring.data, i * 64, i * 64 + ring.len[i]));
      }
      if (spacerH !== total * ROW_H) {
        spacerH = total * ROW_H;
        spacer.style.height = spacerH + 'px';
      }
      if (follow.checked && list.scrollTop !== top) list.scrollTop = top;
      text(count, `${total} rows` + (paused ? ` · paused (${skipped} not shown)` : '') +
                  (stats.lost ? ` · ${stats.lost} lost` : ''));
    };

    // Redrawn at most every REDRAW_MS (a scroll or a filter at once): a
    // list moving at thousands of rows a second is not read faster, and
    // each redraw costs the page a style, layout and paint of the list.
    // A redraw that took long (a busy machine) spaces the next ones out,
    // so the list never takes more than a few percent of the page's time.
    const REDRAW_MS = 100;
    let scheduled = false;
    let soon = false;
    let lastDraw = -1e9;
    let spacing = REDRAW_MS;
    let timer = null;
    const draw = () => {
      scheduled = false;
      soon = false;
      timer = null;
      const t0 = performance.now();
      render();
      lastDraw = performance.now();
      spacing = Math.min(1000, Math.max(REDRAW_MS, 20 * (lastDraw - t0)));
    };
    const schedule = (now) => {
      if (scheduled) return;
      scheduled = true;
      const wait = soon ? 0 : lastDraw + spacing - now;
      if (wait <= 16) requestAnimationFrame(draw);
      else timer = setTimeout(() => {
        timer = null;
        requestAnimationFrame(draw);
      }, wait - 16);
    };
    listeners = () => schedule(performance.now());
    // What the user did shows at the next frame, not after the spacing.
    const redrawSoon = () => {
      soon = true;
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
        requestAnimationFrame(draw);
      } else if (!scheduled) {
        schedule(performance.now());
      }
    };
    list.addEventListener('scroll', () => {
      const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - ROW_H;
      if (!atEnd && follow.checked && document.activeElement === list) follow.checked = false;
      // Our own scroll (following) needs no second redraw.
      if (!follow.checked) redrawSoon();
    });

    const applyFilter = () => {
      const ch = fCh.value.trim();
      const id = parseHex(fId.value);
      const maskIn = parseHex(fMask.value);
      const f = {ch: null, dir: null, bus: null, id: 0, mask: null};
      let bad = '';
      if (ch) {
        if (/^\d+$/.test(ch)) f.ch = Number(ch);
        else bad = 'channel must be a slot number';
      }
      if (Number.isNaN(id) || Number.isNaN(maskIn)) bad = 'identifier and mask are hexadecimal';
      else if (id !== null || maskIn !== null) {
        f.id = id ?? 0;
        f.mask = maskIn ?? 0x1fffffff;
      }
      if (fDir.value !== '') f.dir = Number(fDir.value);
      if (fBus.value !== '') f.bus = Number(fBus.value);
      text(filterMsg, bad);
      filter = f.ch === null && f.dir === null && f.bus === null && f.mask === null ? null : f;
      rebuildShown();
      list.dataset.pending = 'filter';   // until the next draw shows it
      redrawSoon();
    };
    for (const el of [fCh, fId, fMask]) el.addEventListener('input', applyFilter);
    for (const el of [fDir, fBus]) el.addEventListener('change', applyFilter);
    timeMode.addEventListener('change', redrawSoon);
    follow.addEventListener('change', redrawSoon);
    pauseBtn.addEventListener('click', () => {
      paused = !paused;
      if (!paused) skipped = 0;
      pauseBtn.setAttribute('aria-pressed', String(paused));
      text(pauseBtn, paused ? 'Resume' : 'Pause');
      listeners();
    });
    streamBtn.addEventListener('click', () => {
      setEnabled(!isEnabled());
      streamBtn.setAttribute('aria-pressed', String(!isEnabled()));
      text(streamBtn, isEnabled() ? 'Disconnect' : 'Connect');
    });
    clearBtn.addEventListener('click', () => {
      clearRing();
      listeners();
    });
    filter = null;   // the filter fields start empty
    rebuildShown();
    render();
  },
  unmount() {
    listeners = null;
  },
});

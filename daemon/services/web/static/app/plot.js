// Canvas time plot: several series, each with its unit; series sharing a
// unit share a value scale (the first unit on the left axis, the second on
// the right, further ones named in the legend with their range). Live mode
// keeps the newest sample at the right edge; pause freezes the window; the
// window length is the time zoom; the cursor read-out names each series'
// value nearest to the pointer's time. Drawing happens at most once per
// animation frame and only when something changed.

import {h, text, clear} from './dom.js';

// Distinct, saturated colours (the browser tests look for them on the canvas).
export const COLOURS = ['#d62728', '#1f77b4', '#2ca02c', '#ff7f0e', '#9467bd', '#17becf', '#e377c2', '#8c564b'];

let plotCount = 0;
const MAX_SAMPLES = 20000; // per series; older samples are dropped
const PAD = {left: 64, right: 64, top: 12, bottom: 26};

export class TimePlot {
  // opts: {window_s: seconds shown, label: accessible name}
  constructor(opts = {}) {
    this.windowUs = (opts.window_s || 10) * 1e6;
    this.series = new Map(); // key -> {key, label, unit, colour, t: [], v: []}
    this.paused = false;
    this.endUs = 0;          // right edge while paused
    this.cursorX = null;
    this.dirty = true;
    // Focusable: the arrow keys move the cursor (Home/End to the edges),
    // Escape hides it; the canvas is described by the read-out.
    this.readout = h('output', {class: 'plot-readout', 'aria-live': 'off', id: 'plot-readout-' + (++plotCount)});
    this.canvas = h('canvas', {class: 'plot-canvas', width: 960, height: 300, role: 'img', tabindex: 0,
                               'aria-label': (opts.label || 'time plot') + '; arrow keys move the cursor',
                               'aria-describedby': this.readout.id});
    this.legend = h('ul', {class: 'plot-legend'});
    this.el = h('div', {class: 'plot'}, this.legend, this.canvas, this.readout);
    this.canvas.addEventListener('mousemove', (e) => {
      const r = this.canvas.getBoundingClientRect();
      this.cursorX = (e.clientX - r.left) * (this.canvas.width / r.width);
      this.dirty = true;
    });
    this.canvas.addEventListener('mouseleave', () => { this.cursorX = null; this.dirty = true; });
    this.canvas.addEventListener('keydown', (e) => {
      const x0 = PAD.left, x1 = this.canvas.width - PAD.right;
      const step = (x1 - x0) / 100 * (e.shiftKey ? 10 : 1);
      const at = this.cursorX === null ? x1 : this.cursorX;
      if (e.key === 'ArrowLeft') this.cursorX = Math.max(x0, at - step);
      else if (e.key === 'ArrowRight') this.cursorX = Math.min(x1, at + step);
      else if (e.key === 'Home') this.cursorX = x0;
      else if (e.key === 'End') this.cursorX = x1;
      else if (e.key === 'Escape') this.cursorX = null;
      else return;
      e.preventDefault();
      this.dirty = true;
    });
    this.raf = 0;
    this.stopped = false;
    const loop = () => {
      if (this.stopped) return;
      if (this.dirty && this.canvas.isConnected) this.draw();
      this.raf = requestAnimationFrame(loop);
    };
    this.raf = requestAnimationFrame(loop);
  }

  destroy() {
    this.stopped = true;
    cancelAnimationFrame(this.raf);
  }

  addSeries(key, label, unit) {
    if (this.series.has(key)) return this.series.get(key);
    const used = new Set([...this.series.values()].map((s) => s.colour));
    const colour = COLOURS.find((c) => !used.has(c)) || COLOURS[this.series.size % COLOURS.length];
    const s = {key, label, unit: unit || '', colour, t: [], v: []};
    this.series.set(key, s);
    this.renderLegend();
    this.dirty = true;
    return s;
  }

  removeSeries(key) {
    this.series.delete(key);
    this.renderLegend();
    this.dirty = true;
  }

  setUnit(key, unit) {
    const s = this.series.get(key);
    if (s && unit && s.unit !== unit) {
      s.unit = unit;
      this.renderLegend();
      this.dirty = true;
    }
  }

  // Samples must come in time order per series (a stream's order).
  add(key, tUs, value) {
    const s = this.series.get(key);
    if (!s || !Number.isFinite(value)) return;
    s.t.push(tUs);
    s.v.push(value);
    if (s.t.length > MAX_SAMPLES) {
      s.t.splice(0, s.t.length - MAX_SAMPLES);
      s.v.splice(0, s.v.length - MAX_SAMPLES);
    }
    if (!this.paused) this.dirty = true;
  }

  setPaused(p) {
    this.paused = p;
    if (p) this.endUs = this.latestUs();
    this.dirty = true;
  }

  zoom(factor) {
    this.windowUs = Math.min(3600e6, Math.max(0.1e6, this.windowUs * factor));
    this.dirty = true;
  }

  latestUs() {
    let t = 0;
    for (const s of this.series.values()) if (s.t.length) t = Math.max(t, s.t[s.t.length - 1]);
    return t;
  }

  // The visible window [from, to] in microseconds.
  range() {
    const to = this.paused ? this.endUs : this.latestUs();
    return [to - this.windowUs, to];
  }

  // The samples inside the window, per series: [{series, t, v}], newest last.
  visibleSamples(limit = 500) {
    const [from, to] = this.range();
    const rows = [];
    for (const s of this.series.values()) {
      for (let i = lowerBound(s.t, from); i < s.t.length && s.t[i] <= to; i++) rows.push({series: s, t: s.t[i], v: s.v[i]});
    }
    rows.sort((a, b) => a.t - b.t);
    return rows.slice(Math.max(0, rows.length - limit));
  }

  renderLegend() {
    clear(this.legend);
    for (const s of this.series.values()) {
      this.legend.append(h('li', null, h('span', {class: 'plot-swatch', style: {background: s.colour}}),
                           s.label + (s.unit ? ' [' + s.unit + ']' : '')));
    }
  }

  // Value scale per unit: [min, max] over the visible samples.
  scales(from, to) {
    const scales = new Map();
    for (const s of this.series.values()) {
      const k = s.unit;
      let sc = scales.get(k);
      if (!sc) scales.set(k, (sc = {min: Infinity, max: -Infinity}));
      for (let i = lowerBound(s.t, from); i < s.t.length && s.t[i] <= to; i++) {
        if (s.v[i] < sc.min) sc.min = s.v[i];
        if (s.v[i] > sc.max) sc.max = s.v[i];
      }
    }
    for (const sc of scales.values()) {
      if (!Number.isFinite(sc.min)) { sc.min = 0; sc.max = 1; }
      if (sc.max - sc.min < 1e-12) { sc.min -= 1; sc.max += 1; }
      const m = (sc.max - sc.min) * 0.05;
      sc.min -= m;
      sc.max += m;
    }
    return scales;
  }

  draw() {
    this.dirty = false;
    const c = this.canvas;
    const w = c.clientWidth ? Math.round(c.clientWidth) : c.width;
    if (w > 0 && c.width !== w) c.width = w;
    const ctx = c.getContext('2d');
    const W = c.width, H = c.height;
    const x0 = PAD.left, x1 = W - PAD.right, y0 = PAD.top, y1 = H - PAD.bottom;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, W, H);
    ctx.strokeStyle = '#c8c8c8';
    ctx.lineWidth = 1;
    ctx.strokeRect(x0 + 0.5, y0 + 0.5, x1 - x0, y1 - y0);
    const [from, to] = this.range();
    const scales = this.scales(from, to);
    const units = [...scales.keys()];
    const tx = (t) => x0 + ((t - from) / (to - from)) * (x1 - x0);
    const vy = (v, sc) => y1 - ((v - sc.min) / (sc.max - sc.min)) * (y1 - y0);
    // Axes: time ticks, and the first two units' value ticks.
    ctx.fillStyle = '#333333';
    ctx.font = '11px sans-serif';
    ctx.textAlign = 'center';
    for (let i = 0; i <= 4; i++) {
      const t = from + ((to - from) * i) / 4;
      ctx.fillText(((t - to) / 1e6).toFixed(1) + ' s', x0 + ((x1 - x0) * i) / 4, H - 8);
    }
    units.slice(0, 2).forEach((u, side) => {
      const sc = scales.get(u);
      ctx.textAlign = side ? 'left' : 'right';
      for (let i = 0; i <= 4; i++) {
        const v = sc.min + ((sc.max - sc.min) * i) / 4;
        ctx.fillText(fmt(v), side ? x1 + 4 : x0 - 4, vy(v, sc) + 4);
      }
      ctx.save();
      ctx.translate(side ? W - 6 : 10, (y0 + y1) / 2);
      ctx.rotate(-Math.PI / 2);
      ctx.textAlign = 'center';
      ctx.fillText(u || '(no unit)', 0, 0);
      ctx.restore();
    });
    ctx.save();
    ctx.beginPath();
    ctx.rect(x0, y0, x1 - x0, y1 - y0);
    ctx.clip();
    ctx.lineWidth = 2;
    for (const s of this.series.values()) {
      const sc = scales.get(s.unit);
      const i0 = Math.max(0, lowerBound(s.t, from) - 1);
      ctx.strokeStyle = s.colour;
      ctx.fillStyle = s.colour;
      ctx.beginPath();
      let n = 0;
      for (let i = i0; i < s.t.length && (i === i0 || s.t[i - 1] <= to); i++) {
        const x = tx(s.t[i]), y = vy(s.v[i], sc);
        if (n++) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
      }
      ctx.stroke();
      // Sample marks, so a lone sample still shows.
      for (let i = lowerBound(s.t, from); i < s.t.length && s.t[i] <= to; i++) {
        ctx.fillRect(tx(s.t[i]) - 2, vy(s.v[i], sc) - 2, 4, 4);
      }
    }
    ctx.restore();
    this.drawCursor(ctx, from, to, x0, x1, y0, y1);
  }

  drawCursor(ctx, from, to, x0, x1, y0, y1) {
    if (this.cursorX === null || this.cursorX < x0 || this.cursorX > x1) {
      text(this.readout, '');
      return;
    }
    ctx.strokeStyle = '#555555';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(this.cursorX + 0.5, y0);
    ctx.lineTo(this.cursorX + 0.5, y1);
    ctx.stroke();
    const t = from + ((this.cursorX - x0) / (x1 - x0)) * (to - from);
    const parts = [((t - to) / 1e6).toFixed(3) + ' s'];
    for (const s of this.series.values()) {
      const i = nearest(s.t, t);
      if (i >= 0) parts.push(s.label + ' = ' + fmt(s.v[i]) + (s.unit ? ' ' + s.unit : ''));
    }
    text(this.readout, parts.join('  |  '));
  }
}

export function fmt(v) {
  if (!Number.isFinite(v)) return String(v);
  const a = Math.abs(v);
  if (a !== 0 && (a >= 1e6 || a < 1e-3)) return v.toExponential(3);
  return String(Math.round(v * 1e6) / 1e6);
}

function lowerBound(arr, x) {
  let lo = 0, hi = arr.length;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (arr[m] < x) lo = m + 1;
    else hi = m;
  }
  return lo;
}

function nearest(arr, x) {
  if (!arr.length) return -1;
  const i = lowerBound(arr, x);
  if (i === 0) return 0;
  if (i >= arr.length) return arr.length - 1;
  return x - arr[i - 1] <= arr[i] - x ? i - 1 : i;
}

// Plots: decoded signals (from the signal streams) and, per channel and
// identifier, the cycle time or one data byte (from the page's message
// stream) on one canvas time plot, each series with its unit. The series and
// their samples outlive a visit to another view; the table below the plot
// holds the samples in the window as text for screen readers and copying.

import {registerView} from '../main.js';
import {h, text, clear, field, setChildren} from '../dom.js';
import {get} from '../api.js';
import {refill} from '../view_util.js';
import {subscribe as frameSubscribe} from '../frames.js';
import {subscribe as signalSubscribe, watchPlan, listPlans} from '../signal_hub.js';
import {TimePlot, fmt} from '../plot.js';

const TABLE_ROWS = 200;
const WINDOWS = [1, 5, 10, 30, 60, 300];

// Lives across mounts: the plot, its series and their subscriptions.
const state = {
  plot: null,
  series: new Map(),   // key -> {label, unit, stop()}
};

function plot() {
  if (!state.plot) state.plot = new TimePlot({window_s: 10, label: 'signal and frame plot'});
  return state.plot;
}

function addSignalSeries(planId, message, signal, unit) {
  const key = `sig\u0000${planId}\u0000${signal}`;
  if (state.series.has(key)) return;
  const label = `${message}.${signal}`;
  plot().addSeries(key, label, unit);
  const stop = signalSubscribe(planId, signal, (s) => plot().add(key, s.timestamp_us, s.value));
  state.series.set(key, {label, unit, stop});
}

function addFrameSeries(channel, id, what) {
  const key = `id\u0000${channel}\u0000${id}\u0000${what}`;
  if (state.series.has(key)) return;
  const byte = what === 'cycle' ? -1 : Number(what);
  const label = `ch${channel} 0x${id.toString(16).toUpperCase()} ` + (byte < 0 ? 'cycle' : `byte ${byte}`);
  const unit = byte < 0 ? 'ms' : '';
  plot().addSeries(key, label, unit);
  let last = null;
  const stop = frameSubscribe((b) => {
    for (let i = 0; i < b.n; i++) {
      if (b.ch[i] !== channel || b.id[i] !== id || b.bus[i] === 0) continue;
      const ts = b.ts[i];
      if (byte < 0) {
        if (last !== null && ts > last) plot().add(key, ts, (ts - last) / 1000);
        last = ts;
      } else if (byte < b.len[i]) {
        plot().add(key, ts, b.data[b.off[i] + byte]);
      }
    }
  });
  state.series.set(key, {label, unit, stop});
}

function removeSeries(key) {
  const s = state.series.get(key);
  if (!s) return;
  s.stop();
  state.series.delete(key);
  plot().removeSeries(key);
}

function parseId(s) {
  const t = s.trim();
  if (/^0x[0-9a-f]{1,8}$/i.test(t)) return parseInt(t, 16);
  if (/^[0-9]{1,10}$/.test(t)) return Number(t);
  return null;
}

function createPlotsView() {
  let root = null;
  let timers = [];
  let unwatch = null;
  let plans = [];
  const el = {};

  function say(msg, bad) {
    text(el.status, msg);
    el.status.classList.toggle('error', !!bad);
  }

  async function refreshPlans() {
    try {
      plans = await listPlans();
    } catch (e) {
      say(e.message, true);
      return;
    }
    const keep = el.plan.value;
    refill(el.plan, plans.map((p) => [p.plan_id, p.message, p.channel]), () => plans.map((p) => h('option', {value: p.plan_id}, `${p.message} on ${p.channel} (${p.plan_id})`)));
    if (keep && plans.some((p) => p.plan_id === keep)) el.plan.value = keep;
    if (el.plan.value !== el.plan.dataset.watched) planChanged();
  }

  function planChanged() {
    if (unwatch) unwatch();
    unwatch = null;
    const id = el.plan.value;
    el.plan.dataset.watched = id;
    clear(el.signal);
    if (!id) return;
    delete el.signal.dataset.content;
    unwatch = watchPlan(id, (signals) => {
      const keep = el.signal.value;
      const names = [...signals.keys()].sort();
      // Rebuilt only when the signals differ: a failed poll calls back too,
      // and must not swap the options under a user picking one.
      refill(el.signal, names.map((n) => [n, signals.get(n).unit]), () => names.map((n) =>
        h('option', {value: n, dataset: {unit: signals.get(n).unit}}, n + (signals.get(n).unit ? ` [${signals.get(n).unit}]` : ''))));
      if (keep && names.includes(keep)) el.signal.value = keep;
    });
  }

  async function refreshChannels() {
    try {
      const d = await get('/api/v1/channels');
      const keep = el.channel.value;
      const open = (d.channels || []).filter((c) => c.open);
      refill(el.channel, open.map((c) => [c.slot, c.serial, c.port]), () => open.map((c) =>
        h('option', {value: String(c.slot)}, `${c.slot}: ${c.serial}/${c.port}`)));
      if (keep) el.channel.value = keep;
    } catch (e) {
      say(e.message, true);
    }
  }

  function onAddSignal(ev) {
    ev.preventDefault();
    const p = plans.find((x) => x.plan_id === el.plan.value);
    const opt = el.signal.selectedOptions[0];
    if (!p || !opt) {
      say('Pick a plan and one of its signals (signals appear once a frame was decoded).', true);
      return;
    }
    addSignalSeries(p.plan_id, p.message, opt.value, opt.dataset.unit || '');
    say('');
    renderSeries();
  }

  function onAddFrame(ev) {
    ev.preventDefault();
    const id = parseId(el.frameId.value);
    if (id === null || el.channel.value === '') {
      say('Enter the identifier as decimal or 0x-prefixed hexadecimal.', true);
      el.frameId.focus();
      return;
    }
    addFrameSeries(Number(el.channel.value), id, el.what.value);
    say('');
    renderSeries();
  }

  function renderSeries() {
    const p = plot();
    setChildren(el.seriesList, [...state.series.entries()].map(([key, s]) => {
      const colour = p.series.get(key) ? p.series.get(key).colour : '';
      return h('li', {dataset: {colour}},
        h('span', {class: 'plot-swatch', style: {background: colour}}), `${s.label}${s.unit ? ' [' + s.unit + ']' : ''} `,
        h('button', {type: 'button', class: 'small', 'aria-label': `Remove ${s.label}`,
                     onclick: () => { removeSeries(key); renderSeries(); }}, 'Remove'));
    }));
  }

  function renderTable() {
    const rows = plot().visibleSamples(TABLE_ROWS);
    const [, to] = plot().range();
    setChildren(el.rows, rows.reverse().map((r) => h('tr', {dataset: {series: r.series.label, value: String(r.v), t: String(r.t)}},
      h('td', {class: 'num'}, ((r.t - to) / 1e6).toFixed(3)), h('th', {scope: 'row'}, r.series.label),
      h('td', {class: 'num'}, fmt(r.v)), h('td', null, r.series.unit))));
  }

  function setPaused(pz) {
    plot().setPaused(pz);
    text(el.pause, pz ? 'Resume' : 'Pause');
    el.pause.setAttribute('aria-pressed', pz ? 'true' : 'false');
    renderTable();
  }

  function build() {
    const p = plot();
    el.status = h('p', {class: 'form-status', role: 'status', id: 'plot-status'});
    el.plan = h('select', {id: 'plot-plan', name: 'plan', onchange: planChanged});
    el.signal = h('select', {id: 'plot-signal', name: 'signal'});
    el.channel = h('select', {id: 'plot-channel', name: 'channel'});
    el.frameId = h('input', {id: 'plot-frame-id', name: 'id', type: 'text', placeholder: '0x123', autocomplete: 'off'});
    el.what = h('select', {id: 'plot-what', name: 'quantity'}, h('option', {value: 'cycle'}, 'cycle time (ms)'),
                [0, 1, 2, 3, 4, 5, 6, 7].map((i) => h('option', {value: String(i)}, `data byte ${i}`)));
    el.pause = h('button', {type: 'button', id: 'plot-pause', 'aria-pressed': p.paused ? 'true' : 'false',
                            onclick: () => setPaused(!plot().paused)}, p.paused ? 'Resume' : 'Pause');
    el.window = h('select', {id: 'plot-window', name: 'window', onchange: () => {
      plot().windowUs = Number(el.window.value) * 1e6;
      plot().dirty = true;
      renderTable();
    }}, WINDOWS.map((s) => h('option', {value: String(s)}, `${s} s`)));
    el.window.value = String(Math.round(p.windowUs / 1e6));
    const zoom = (f) => {
      plot().zoom(f);
      const s = plot().windowUs / 1e6;
      if (!WINDOWS.includes(s)) el.window.append(h('option', {value: String(s)}, `${fmt(s)} s`));
      el.window.value = String(s);
      renderTable();
    };
    el.seriesList = h('ul', {class: 'series-list', id: 'plot-series'});
    el.rows = h('tbody', {id: 'plot-rows'});
    const view = h('div', {class: 'view-plots'},
      h('section', {class: 'panel', 'aria-labelledby': 'plot-add-h'}, h('h2', {id: 'plot-add-h'}, 'Series'),
        h('form', {class: 'form-grid', id: 'plot-signal-form', onsubmit: onAddSignal},
          field('Signal plan', el.plan), field('Signal', el.signal),
          h('div', {class: 'form-actions'}, h('button', {type: 'submit', id: 'plot-add-signal'}, 'Plot signal'))),
        h('form', {class: 'form-grid', id: 'plot-frame-form', onsubmit: onAddFrame},
          field('Channel', el.channel), field('Identifier', el.frameId), field('Quantity', el.what),
          h('div', {class: 'form-actions'}, h('button', {type: 'submit', id: 'plot-add-frame'}, 'Plot frame'))),
        el.status, el.seriesList),
      h('section', {class: 'panel', 'aria-labelledby': 'plot-h'}, h('h2', {id: 'plot-h'}, 'Plot'),
        h('div', {class: 'toolbar', role: 'toolbar', 'aria-label': 'plot controls'}, el.pause,
          h('button', {type: 'button', id: 'plot-zoom-in', onclick: () => zoom(0.5)}, 'Zoom in'),
          h('button', {type: 'button', id: 'plot-zoom-out', onclick: () => zoom(2)}, 'Zoom out'),
          field('Window', el.window)),
        p.el),
      h('section', {class: 'panel', 'aria-labelledby': 'plot-table-h'}, h('h2', {id: 'plot-table-h'}, 'Plotted samples'),
        h('div', {class: 'table-scroll'},
          h('table', {class: 'grid data-table', id: 'plot-table'},
            h('caption', null, `The newest ${TABLE_ROWS} samples in the plot's window`),
            h('thead', null, h('tr', null, ['Time (s)', 'Series', 'Value', 'Unit'].map((t) => h('th', {scope: 'col'}, t)))),
            el.rows))));
    return view;
  }

  return {
    id: 'plots',
    title: 'Plots',
    order: 50,
    mount(section) {
      root = section;
      root.append(build());
      plot().dirty = true;
      renderSeries();
      refreshPlans();
      refreshChannels();
      timers.push(setInterval(refreshPlans, 2000), setInterval(refreshChannels, 3000),
                  setInterval(() => { if (!plot().paused) renderTable(); }, 500));
    },
    unmount() {
      for (const t of timers) clearInterval(t);
      timers = [];
      if (unwatch) unwatch();
      unwatch = null;
      if (root) clear(root);
      root = null;
    },
  };
}

registerView(createPlotsView());

// Signals: a DBC by path (inside the daemon's project directory) or one of
// the registered databases, a message on an open channel, and the plan made
// from them; then each signal's latest physical value with its unit,
// quality and age, streamed from the signal SSE route.

import {registerView} from '../main.js';
import {h, text, clear, field, setChildren} from '../dom.js';
import {get, post, del, withQuery} from '../api.js';
import {subscribe, watchPlan, listPlans} from '../signal_hub.js';
import {refill} from '../view_util.js';
import {fmt} from '../plot.js';

function createSignalsView() {
  let root = null;
  let timers = [];
  let current = null;       // plan id shown in the latest table
  let unwatch = null;
  let unsubs = [];
  const rows = new Map();   // signal -> {tr, value, unit, quality, age, raw, at}

  const els = {};

  function build() {
    els.status = h('p', {class: 'form-status', role: 'status', id: 'sig-status'});
    els.channel = h('select', {id: 'sig-channel', name: 'channel'});
    els.registered = h('select', {id: 'sig-database', name: 'database'});
    els.path = h('input', {id: 'sig-path', name: 'path', type: 'text', placeholder: 'examples/body.dbc',
                           autocomplete: 'off', spellcheck: 'false'});
    els.regName = h('input', {id: 'sig-reg-name', name: 'reg-name', type: 'text', placeholder: '(file name)',
                              autocomplete: 'off'});
    els.message = h('input', {id: 'sig-message', name: 'message', type: 'text', list: 'sig-message-list',
                              placeholder: 'name or 0x123', autocomplete: 'off', spellcheck: 'false'});
    els.messageList = h('datalist', {id: 'sig-message-list'});
    els.capacity = h('input', {id: 'sig-capacity', name: 'history_capacity', type: 'number', min: 16, max: 100000,
                               placeholder: '8192'});
    els.load = h('button', {type: 'button', id: 'sig-load', onclick: loadDatabase}, 'Register file');
    els.create = h('button', {type: 'submit', id: 'sig-create'}, 'Create plan');
    els.plans = h('tbody', {id: 'sig-plans'});
    els.latest = h('tbody', {id: 'sig-latest'});
    els.latestCaption = h('caption', null, 'Latest values');
    const form = h('form', {class: 'form-grid', id: 'sig-form', onsubmit: createPlan},
      field('Channel', els.channel),
      field('Registered database', els.registered),
      field('or DBC path in the project', els.path),
      field('Register as', els.regName),
      h('div', {class: 'form-actions'}, els.load),
      field('Message', els.message), els.messageList,
      field('History capacity', els.capacity),
      h('div', {class: 'form-actions'}, els.create));
    return h('div', {class: 'view-signals'},
      h('section', {class: 'panel', 'aria-labelledby': 'sig-plan-h'},
        h('h2', {id: 'sig-plan-h'}, 'Signal plan'), form, els.status),
      h('section', {class: 'panel', 'aria-labelledby': 'sig-plans-h'},
        h('h2', {id: 'sig-plans-h'}, 'Plans'),
        h('table', {class: 'grid data-table', id: 'sig-plan-table'},
          h('thead', null, h('tr', null, ['Plan', 'Database', 'Message', 'ID', 'Channel', 'Signals', 'Decoded',
                                          'Errors', ''].map((t) => h('th', {scope: 'col'}, t)))),
          els.plans)),
      h('section', {class: 'panel', 'aria-labelledby': 'sig-latest-h'},
        h('h2', {id: 'sig-latest-h'}, 'Latest'),
        h('table', {class: 'grid data-table', id: 'sig-latest-table'}, els.latestCaption,
          h('thead', null, h('tr', null, ['Signal', 'Value', 'Unit', 'Quality', 'Age', 'Raw']
            .map((t) => h('th', {scope: 'col'}, t)))),
          els.latest)));
  }

  function say(msg, bad) {
    text(els.status, msg);
    els.status.classList.toggle('error', !!bad);
  }

  async function refreshChannels() {
    try {
      const d = await get('/api/v1/channels');
      const keep = els.channel.value;
      const open = (d.channels || []).filter((c) => c.open && c.bus === 'can');
      refill(els.channel, open.map((c) => [c.slot, c.serial, c.port]), () => open.map((c) => h('option', {value: `${c.serial}/${c.port}`},
        `${c.slot}: ${c.serial}/${c.port}`)));
      if (keep && open.some((c) => `${c.serial}/${c.port}` === keep)) els.channel.value = keep;
    } catch (e) {
      say(e.message, true);
    }
  }

  async function refreshDatabases() {
    try {
      const d = await get(withQuery('/api/v1/databases', {type: 'dbc'}));
      const keep = els.registered.value;
      refill(els.registered, d.resources, () => [h('option', {value: ''}, '(use the path)'),
        ...(d.resources || []).map((r) => h('option', {value: r.name}, `${r.name} — ${r.path}`))]);
      if (keep) els.registered.value = keep;
    } catch (e) {
      say(e.message, true);
    }
  }

  async function refreshPlans() {
    let plans;
    try {
      plans = await listPlans();
    } catch (e) {
      say(e.message, true);
      return;
    }
    const names = new Set(plans.map((p) => p.message));
    refill(els.messageList, [...names], () => [...names].map((n) => h('option', {value: n})));
    refill(els.plans, [plans, current], () => plans.map((p) => h('tr', {dataset: {plan: p.plan_id}, class: p.plan_id === current ? 'selected' : null},
      h('td', null, p.plan_id), h('td', null, p.database), h('td', null, p.message),
      h('td', null, '0x' + p.message_id.toString(16).toUpperCase()), h('td', null, String(p.channel)),
      h('td', null, String(p.signal_count)), h('td', null, String(p.decoded_frames)),
      h('td', null, String(p.decode_errors)),
      h('td', null,
        h('button', {type: 'button', class: 'small', onclick: () => show(p.plan_id, p)}, 'Show'),
        h('button', {type: 'button', class: 'small danger', onclick: () => removePlan(p.plan_id)}, 'Remove')))));
  }

  async function loadDatabase() {
    const file = els.path.value.trim();
    if (!file) {
      say('Enter the DBC file path first.', true);
      els.path.focus();
      return;
    }
    const body = {file, type: 'dbc'};
    if (els.regName.value.trim()) body.name = els.regName.value.trim();
    try {
      const d = await post('/api/v1/databases', body);
      say(`Registered ${d.resource.name} (${d.resource.summary.messages} messages).`);
      await refreshDatabases();
      els.registered.value = d.resource.name;
      els.path.value = '';
    } catch (e) {
      say(`${e.status}: ${e.message}`, true);
    }
  }

  async function createPlan(ev) {
    ev.preventDefault();
    const database = els.path.value.trim() || els.registered.value;
    const body = {channel: els.channel.value, database, message: els.message.value.trim()};
    if (els.capacity.value) body.history_capacity = Number(els.capacity.value);
    try {
      const d = await post('/api/v1/signals/plans', body);
      say(`Plan ${d.plan_id} ${d.created ? 'created' : 'exists already'}.`);
      await refreshPlans();
      show(d.plan_id);
    } catch (e) {
      say(`${e.status}: ${e.message}`, true);
    }
  }

  async function removePlan(id) {
    try {
      await del('/api/v1/signals/plans/' + encodeURIComponent(id));
      if (id === current) show(null);
      say(`Plan ${id} removed.`);
    } catch (e) {
      say(`${e.status}: ${e.message}`, true);
    }
    refreshPlans();
  }

  function release() {
    for (const u of unsubs) u();
    unsubs = [];
    if (unwatch) unwatch();
    unwatch = null;
    rows.clear();
    clear(els.latest);
  }

  function show(id, info) {
    release();
    current = id;
    for (const tr of els.plans.querySelectorAll('tr')) tr.classList.toggle('selected', tr.dataset.plan === id);
    if (!id) {
      text(els.latestCaption, 'Latest values');
      return;
    }
    text(els.latestCaption, `Latest values of ${info ? info.message : id}`);
    els.latest.append(h('tr', {class: 'placeholder'}, h('td', {colspan: 6}, 'Waiting for the first frame…')));
    unwatch = watchPlan(id, (signals, err) => {
      if (err) {
        say(`${err.status}: ${err.message}`, true);
        return;
      }
      for (const [name, meta] of signals) addRow(id, name, meta.unit);
    });
  }

  function addRow(plan, name, unit) {
    if (rows.has(name)) return;
    const ph = els.latest.querySelector('tr.placeholder');
    if (ph) ph.remove();
    const r = {value: h('td', {class: 'num'}), unit: h('td', null, unit), quality: h('td'), age: h('td', {class: 'num'}),
               raw: h('td', {class: 'num'}), at: 0};
    r.tr = h('tr', {dataset: {signal: name}}, h('th', {scope: 'row'}, name), r.value, r.unit, r.quality, r.age, r.raw);
    rows.set(name, r);
    // Rows in name order.
    const after = [...els.latest.children].find((tr) => tr.dataset.signal > name);
    els.latest.insertBefore(r.tr, after || null);
    unsubs.push(subscribe(plan, name, (s) => {
      text(r.value, fmt(s.value));
      r.value.dataset.value = String(s.value);
      text(r.quality, s.quality);
      r.tr.classList.toggle('stale', s.quality !== 'good');
      text(r.raw, String(s.raw));
      r.at = performance.now();
    }, (state) => r.tr.dataset.stream = state));
  }

  function tickAges() {
    const now = performance.now();
    for (const r of rows.values()) text(r.age, r.at ? ((now - r.at) / 1000).toFixed(1) + ' s' : '–');
  }

  return {
    id: 'signals',
    title: 'Signals',
    order: 40,
    mount(el) {
      root = el;
      root.append(build());
      refreshChannels();
      refreshDatabases();
      refreshPlans();
      timers.push(setInterval(refreshPlans, 2000), setInterval(refreshChannels, 3000), setInterval(tickAges, 250));
      if (current) show(current);
    },
    unmount() {
      for (const t of timers) clearInterval(t);
      timers = [];
      release();
      if (root) clear(root);
      root = null;
    },
  };
}

registerView(createSignalsView());

// Logging and replay: the daemon's two host jobs, started and stopped from
// here, their state and counters refreshed each second. Paths are relative
// to the daemon's project directory; the API refuses (403) anything that
// leads out of it, and that refusal is shown as the API words it.

import {registerView} from '../main.js';
import {h, text, clear, field, setChildren} from '../dom.js';
import {get, post, del} from '../api.js';
import {refill} from '../view_util.js';

function statusTable(id, caption) {
  const body = h('tbody');
  return {body, el: h('table', {class: 'grid data-table kv', id}, h('caption', null, caption), body)};
}

function fillStatus(t, obj, keys) {
  setChildren(t.body, keys.filter(([k]) => k in obj).map(([k, title]) =>
    h('tr', {dataset: {key: k}}, h('th', {scope: 'row'}, title), h('td', null, String(obj[k])))));
}

const LOG_KEYS = [['state', 'State'], ['channel_mask', 'Channel mask'], ['output_path', 'Output'], ['format', 'Format'],
                  ['duration_sec', 'Duration (s)'], ['elapsed_sec', 'Elapsed (s)'], ['message_count', 'Messages'],
                  ['gaps', 'Gaps'], ['dropped', 'Dropped'], ['errors', 'Errors'], ['last_error', 'Last error']];
const REPLAY_KEYS = [['state', 'State'], ['channel_slot', 'Channel'], ['file_path', 'File'], ['speed', 'Speed'],
                     ['loop', 'Loop'], ['sent', 'Sent'], ['errors', 'Errors'], ['elapsed_sec', 'Elapsed (s)'],
                     ['last_error', 'Last error']];

function createLoggingView() {
  let root = null;
  let timers = [];
  const log = {};
  const rep = {};

  function say(el, msg, bad) {
    text(el, msg);
    el.classList.toggle('error', !!bad);
  }

  const failure = (e) => (e.status ? `${e.status} ${e.code}: ${e.message}` : e.message);

  async function refreshChannels() {
    try {
      const d = await get('/api/v1/channels');
      const open = (d.channels || []).filter((c) => c.open);
      const checked = new Set([...log.channels.querySelectorAll('input:checked')].map((b) => b.value));
      const content = open.map((c) => [c.slot, c.serial, c.port, c.bus]);
      refill(log.channels, content, () => [h('legend', null, 'Channels'), ...open.map((c) => {
        const sel = `${c.serial}/${c.port}`;
        return h('label', {class: 'check'}, h('input', {type: 'checkbox', name: 'channels', value: sel,
                                                        checked: checked.has(sel)}), `${c.slot}: ${sel} (${c.bus})`);
      })]);
      const keep = rep.channel.value;
      refill(rep.channel, content, () => open.map((c) => h('option', {value: `${c.serial}/${c.port}`},
        `${c.slot}: ${c.serial}/${c.port} (${c.bus})`)));
      if (keep) rep.channel.value = keep;
    } catch (e) {
      say(log.status, failure(e), true);
    }
  }

  async function refreshStatus() {
    try {
      const d = await get('/api/v1/logging');
      fillStatus(log.table, d.logging || {}, LOG_KEYS);
      log.state = (d.logging || {}).state;
    } catch (e) {
      say(log.status, failure(e), true);
    }
    try {
      const d = await get('/api/v1/replay');
      fillStatus(rep.table, d.replay || {}, REPLAY_KEYS);
    } catch (e) {
      say(rep.status, failure(e), true);
    }
  }

  async function startLogging(ev) {
    ev.preventDefault();
    const channels = [...log.channels.querySelectorAll('input:checked')].map((b) => b.value);
    const body = {channels: channels.join(','), output_path: log.path.value.trim(), format: log.format.value};
    if (log.duration.value.trim()) body.duration_sec = Number(log.duration.value);
    try {
      const d = await post('/api/v1/logging', body);
      fillStatus(log.table, d.logging || {}, LOG_KEYS);
      say(log.status, `Logging to ${(d.logging || {}).output_path}.`);
    } catch (e) {
      say(log.status, failure(e), true);
    }
  }

  async function stopLogging() {
    try {
      const d = await del('/api/v1/logging');
      fillStatus(log.table, d.logging || {}, LOG_KEYS);
      say(log.status, 'Logging stopped.');
    } catch (e) {
      say(log.status, failure(e), true);
    }
  }

  async function startReplay(ev) {
    ev.preventDefault();
    const body = {channel: rep.channel.value, file_path: rep.path.value.trim(), loop: rep.loop.checked};
    if (rep.speed.value.trim()) body.speed = Number(rep.speed.value);
    try {
      const d = await post('/api/v1/replay', body);
      fillStatus(rep.table, d.replay || {}, REPLAY_KEYS);
      say(rep.status, `Replaying ${(d.replay || {}).file_path}.`);
    } catch (e) {
      say(rep.status, failure(e), true);
    }
  }

  async function stopReplay() {
    try {
      const d = await del('/api/v1/replay');
      fillStatus(rep.table, d.replay || {}, REPLAY_KEYS);
      say(rep.status, 'Replay stopped.');
    } catch (e) {
      say(rep.status, failure(e), true);
    }
  }

  function build() {
    log.channels = h('fieldset', {class: 'flags', id: 'log-channels'}, h('legend', null, 'Channels'));
    log.path = h('input', {id: 'log-path', name: 'output_path', type: 'text', placeholder: 'logs/bench.blf',
                           autocomplete: 'off', spellcheck: 'false'});
    log.format = h('select', {id: 'log-format', name: 'format'}, h('option', {value: 'asc'}, 'ASC'),
                   h('option', {value: 'blf'}, 'BLF'));
    log.duration = h('input', {id: 'log-duration', name: 'duration_sec', type: 'number', min: 0,
                               placeholder: '0 (until stopped)'});
    log.status = h('p', {class: 'form-status', role: 'status', id: 'log-status'});
    log.table = statusTable('log-state', 'Logging status');
    rep.channel = h('select', {id: 'replay-channel', name: 'channel'});
    rep.path = h('input', {id: 'replay-path', name: 'file_path', type: 'text', placeholder: 'logs/bench.blf',
                           autocomplete: 'off', spellcheck: 'false'});
    rep.speed = h('input', {id: 'replay-speed', name: 'speed', type: 'number', min: 0, step: 'any', placeholder: '1'});
    rep.loop = h('input', {id: 'replay-loop', name: 'loop', type: 'checkbox'});
    rep.status = h('p', {class: 'form-status', role: 'status', id: 'replay-status'});
    rep.table = statusTable('replay-state', 'Replay status');
    return h('div', {class: 'view-logging'},
      h('section', {class: 'panel', 'aria-labelledby': 'log-h'}, h('h2', {id: 'log-h'}, 'Logging'),
        h('form', {class: 'form-grid', id: 'log-form', onsubmit: startLogging}, log.channels,
          field('Output path in the project', log.path), field('Format', log.format),
          field('Duration (s)', log.duration),
          h('div', {class: 'form-actions'}, h('button', {type: 'submit', id: 'log-start'}, 'Start logging'),
            h('button', {type: 'button', id: 'log-stop', onclick: stopLogging}, 'Stop logging'))),
        log.status, log.table.el),
      h('section', {class: 'panel', 'aria-labelledby': 'replay-h'}, h('h2', {id: 'replay-h'}, 'Replay'),
        h('form', {class: 'form-grid', id: 'replay-form', onsubmit: startReplay},
          field('Channel', rep.channel), field('Log file in the project', rep.path), field('Speed', rep.speed),
          h('label', {class: 'check'}, rep.loop, 'Loop'),
          h('div', {class: 'form-actions'}, h('button', {type: 'submit', id: 'replay-start'}, 'Start replay'),
            h('button', {type: 'button', id: 'replay-stop', onclick: stopReplay}, 'Stop replay'))),
        rep.status, rep.table.el));
  }

  return {
    id: 'logging',
    title: 'Logging',
    order: 70,
    mount(el) {
      root = el;
      root.append(build());
      refreshChannels();
      refreshStatus();
      timers.push(setInterval(refreshStatus, 1000), setInterval(refreshChannels, 3000));
    },
    unmount() {
      for (const t of timers) clearInterval(t);
      timers = [];
      if (root) clear(root);
      root = null;
    },
  };
}

registerView(createLoggingView());

// Forms: send a frame (CAN, CAN FD, LIN), and the transmit tasks and
// hardware routes of a channel, listed, added and removed. A refusal is
// shown at the field the API names (error.details.field). Each submission of
// the send form carries its own Idempotency-Key: a double click is one
// submission and sends once; the next key is made only after an answer.

import {registerView} from '../main.js';
import {h, text, clear, field, setChildren} from '../dom.js';
import {get, post, del, withQuery, idempotencyKey} from '../api.js';
import {refill} from '../view_util.js';

const FLAG_BITS = [['IDE', 1, 'extended identifier'], ['RTR', 2, 'remote frame'], ['BRS', 4, 'bit-rate switch'],
                   ['FDF', 8, 'CAN FD frame']];

// A labelled control with its own error line, tied by aria-describedby.
function checked(prefix, name, title, control) {
  const err = h('span', {class: 'field-error', id: `${prefix}-${name}-error`, role: 'alert'});
  control.setAttribute('aria-describedby', err.id);
  return {control, err, el: h('div', {class: 'field-wrap', dataset: {field: name}}, field(title, control), err)};
}

// Shows an ApiError at the field it names, else in the form's status line.
function showError(fields, status, e) {
  for (const f of Object.values(fields)) {
    text(f.err, '');
    f.control.removeAttribute('aria-invalid');
  }
  const name = e.details && e.details.field;
  const msg = e.status ? `${e.message}` : e.message;
  if (name && fields[name]) {
    text(fields[name].err, msg);
    fields[name].control.setAttribute('aria-invalid', 'true');
    text(status, `${e.status} ${e.code}`);
  } else {
    text(status, e.status ? `${e.status} ${e.code}: ${msg}` : msg);
  }
  status.classList.add('error');
}

function clearErrors(fields, status) {
  for (const f of Object.values(fields)) {
    text(f.err, '');
    f.control.removeAttribute('aria-invalid');
  }
  status.classList.remove('error');
}

const hexOf = (s) => s.replace(/[\s:.-]/g, '');

// Numbers the API takes as integers: empty leaves the field out; "0x.." is
// read as hexadecimal; anything else goes as typed so the API says why.
function intOrText(s) {
  const t = s.trim();
  if (!t) return undefined;
  if (/^[0-9]+$/.test(t)) return Number(t);
  if (/^0x[0-9a-f]+$/i.test(t)) return parseInt(t, 16);
  return t;
}

function createFormsView() {
  let root = null;
  let timers = [];
  let channels = [];
  const send = {};
  const task = {};
  const route = {};
  let sendKey = idempotencyKey();
  let sending = false;

  function channelOptions(select, filter) {
    const keep = select.value;
    const list = channels.filter((c) => c.open && (!filter || filter(c)));
    refill(select, list.map((c) => [c.slot, c.serial, c.port, c.bus]), () => list.map((c) =>
      h('option', {value: `${c.serial}/${c.port}`, dataset: {bus: c.bus}}, `${c.slot}: ${c.serial}/${c.port} (${c.bus})`)));
    if (keep && list.some((c) => `${c.serial}/${c.port}` === keep)) select.value = keep;
  }

  async function refreshChannels() {
    try {
      const d = await get('/api/v1/channels');
      channels = d.channels || [];
    } catch (e) {
      text(send.status, e.message);
      return;
    }
    channelOptions(send.f.channel.control);
    channelOptions(task.channel);
    channelOptions(route.f.source.control);
    channelOptions(route.f.target.control);
    busChanged();
    refreshTables();
  }

  function busOf(selector) {
    const c = channels.find((x) => `${x.serial}/${x.port}` === selector);
    return c ? c.bus : 'can';
  }

  function busChanged() {
    const lin = busOf(send.f.channel.control.value) === 'lin';
    send.flagsBox.hidden = lin;
    send.f.checksum.el.hidden = !lin;
    const types = lin ? ['', 'master-write', 'master-read', 'sync-break'] : ['', 'data', 'remote'];
    const keep = send.f.type.control.value;
    refill(send.f.type.control, types, () => types.map((t) => h('option', {value: t}, t || '(default)')));
    if (types.includes(keep)) send.f.type.control.value = keep;
  }

  function buildSend() {
    const P = 'send';
    send.f = {
      channel: checked(P, 'channel', 'Channel', h('select', {id: 'send-channel', name: 'channel', onchange: busChanged})),
      type: checked(P, 'type', 'Type', h('select', {id: 'send-type', name: 'type'})),
      id: checked(P, 'id', 'Identifier', h('input', {id: 'send-id', name: 'id', type: 'text', placeholder: '0x123',
                                                     autocomplete: 'off', spellcheck: 'false', required: true})),
      data: checked(P, 'data', 'Data (hex)', h('input', {id: 'send-data', name: 'data', type: 'text',
                                                          placeholder: '11 22 33', autocomplete: 'off',
                                                          spellcheck: 'false'})),
      dlc: checked(P, 'dlc', 'DLC', h('input', {id: 'send-dlc', name: 'dlc', type: 'text', inputmode: 'numeric',
                                                placeholder: 'from data'})),
      count: checked(P, 'count', 'Count', h('input', {id: 'send-count', name: 'count', type: 'text',
                                                      inputmode: 'numeric', placeholder: '1'})),
      cycle_ms: checked(P, 'cycle_ms', 'Cycle (ms)', h('input', {id: 'send-cycle', name: 'cycle_ms', type: 'text',
                                                                 inputmode: 'numeric', placeholder: '0'})),
      checksum: checked(P, 'checksum', 'LIN checksum', h('select', {id: 'send-checksum', name: 'checksum'},
        ['', 'classic', 'enhanced'].map((c) => h('option', {value: c}, c || '(channel)')))),
    };
    send.flags = FLAG_BITS.map(([name, bit, title]) => {
      const box = h('input', {type: 'checkbox', id: `send-flag-${name.toLowerCase()}`, value: bit});
      return {box, el: h('label', {class: 'check', title}, box, name)};
    });
    send.f.flags = {control: send.flags[0].box, err: h('span', {class: 'field-error', id: 'send-flags-error', role: 'alert'})};
    send.flagsBox = h('fieldset', {class: 'flags', dataset: {field: 'flags'}}, h('legend', null, 'Flags'),
                      send.flags.map((f) => f.el), send.f.flags.err);
    send.status = h('p', {class: 'form-status', role: 'status', id: 'send-status'});
    send.button = h('button', {type: 'submit', id: 'send-submit'}, 'Send');
    send.form = h('form', {class: 'form-grid', id: 'send-form', novalidate: true, onsubmit: submitSend,
                           oninput: () => { if (!sending) sendKey = idempotencyKey(); }},
      Object.entries(send.f).filter(([k]) => k !== 'flags').map(([, f]) => f.el), send.flagsBox,
      h('div', {class: 'form-actions'}, send.button));
    return h('section', {class: 'panel', 'aria-labelledby': 'send-h'}, h('h2', {id: 'send-h'}, 'Send a frame'),
             send.form, send.status);
  }

  async function submitSend(ev) {
    ev.preventDefault();
    if (sending) return; // the same submission: its request is on its way
    const f = send.f;
    const body = {channel: f.channel.control.value};
    const id = f.id.control.value.trim();
    // Decimal and 0x.. identifiers go as typed: the API reads and judges them.
    body.id = id;
    const data = hexOf(f.data.control.value);
    if (data) body.data = data;
    for (const k of ['dlc', 'count', 'cycle_ms']) {
      const v = intOrText(f[k].control.value);
      if (v !== undefined) body[k] = v;
    }
    if (f.type.control.value) body.type = f.type.control.value;
    const lin = busOf(body.channel) === 'lin';
    if (lin && f.checksum.control.value) body.checksum = f.checksum.control.value;
    if (!lin) {
      const flags = send.flags.reduce((a, x) => a | (x.box.checked ? Number(x.box.value) : 0), 0);
      if (flags) body.flags = flags;
    }
    sending = true;
    send.button.disabled = true;
    send.button.setAttribute('aria-busy', 'true');
    clearErrors(send.f, send.status);
    text(send.status, 'Sending…');
    try {
      const d = await post('/api/v1/messages', body, {idempotencyKey: sendKey});
      const r = d.result || {};
      text(send.status, `Sent ${r.sent} on ${r.channel}` + (r.received ? `, received ${r.received}` : '') +
           (r.data ? `, response ${r.data}` : '') + (d._replayed ? ' (answer replayed)' : ''));
      sendKey = idempotencyKey();
    } catch (e) {
      showError(send.f, send.status, e);
      // A definite answer ends this submission; a lost one keeps its key so
      // sending again cannot send twice.
      if (e.status) sendKey = idempotencyKey();
    } finally {
      sending = false;
      send.button.disabled = false;
      send.button.removeAttribute('aria-busy');
    }
  }

  function buildTasks() {
    const P = 'task';
    task.channel = h('select', {id: 'task-channel', name: 'channel', onchange: refreshTables});
    task.f = {
      message_id: checked(P, 'message_id', 'Identifier', h('input', {id: 'task-id', name: 'message_id', type: 'text',
                                                                     placeholder: '0x123', autocomplete: 'off'})),
      data: checked(P, 'data', 'Data (hex)', h('input', {id: 'task-data', name: 'data', type: 'text',
                                                          autocomplete: 'off', spellcheck: 'false'})),
      cycle_ms: checked(P, 'cycle_ms', 'Cycle (ms)', h('input', {id: 'task-cycle', name: 'cycle_ms', type: 'text',
                                                                 inputmode: 'numeric', value: '100'})),
      rounds: checked(P, 'rounds', 'Rounds (0 = endless)', h('input', {id: 'task-rounds', name: 'rounds',
                                                                       type: 'text', inputmode: 'numeric'})),
      delay_ms: checked(P, 'delay_ms', 'Delay (ms)', h('input', {id: 'task-delay', name: 'delay_ms', type: 'text',
                                                                 inputmode: 'numeric'})),
      flags: checked(P, 'flags', 'Flags', h('input', {id: 'task-flags', name: 'flags', type: 'text',
                                                      inputmode: 'numeric'})),
      type: checked(P, 'type', 'Type', h('select', {id: 'task-type', name: 'type'},
        ['', 'fixed', 'incdata', 'incid', 'random', 'randomid'].map((t) => h('option', {value: t}, t || '(fixed)')))),
    };
    task.status = h('p', {class: 'form-status', role: 'status', id: 'task-status'});
    task.rows = h('tbody', {id: 'task-rows'});
    task.form = h('form', {class: 'form-grid', id: 'task-form', novalidate: true, onsubmit: addTask},
      field('Channel', task.channel), Object.values(task.f).map((f) => f.el),
      h('div', {class: 'form-actions'}, h('button', {type: 'submit', id: 'task-add'}, 'Add task')));
    return h('section', {class: 'panel', 'aria-labelledby': 'task-h'}, h('h2', {id: 'task-h'}, 'Transmit tasks'),
             task.form, task.status,
             h('table', {class: 'grid data-table', id: 'task-table'},
               h('thead', null, h('tr', null, ['Task', 'Identifier', 'Flags', 'Cycle', 'Rounds', 'Delay', 'Type', 'Data', '']
                 .map((t) => h('th', {scope: 'col'}, t)))), task.rows));
  }

  async function addTask(ev) {
    ev.preventDefault();
    const body = {channel: task.channel.value};
    for (const k of ['message_id', 'cycle_ms', 'rounds', 'delay_ms', 'flags']) {
      const v = intOrText(task.f[k].control.value);
      if (v !== undefined) body[k] = v;
    }
    const data = hexOf(task.f.data.control.value);
    if (data) body.data = data;
    if (task.f.type.control.value) body.type = task.f.type.control.value;
    clearErrors(task.f, task.status);
    try {
      const d = await post('/api/v1/tx-tasks', body);
      text(task.status, `Task ${d.task_id} added.`);
    } catch (e) {
      showError(task.f, task.status, e);
    }
    refreshTables();
  }

  function buildRoutes() {
    const P = 'route';
    route.f = {
      source: checked(P, 'source', 'Source', h('select', {id: 'route-source', name: 'source', onchange: refreshTables})),
      target: checked(P, 'target', 'Target', h('select', {id: 'route-target', name: 'target'})),
      message_id: checked(P, 'message_id', 'Identifier (empty: all)', h('input', {id: 'route-id', name: 'message_id',
                                                                                  type: 'text', autocomplete: 'off'})),
    };
    route.status = h('p', {class: 'form-status', role: 'status', id: 'route-status'});
    route.rows = h('tbody', {id: 'route-rows'});
    route.form = h('form', {class: 'form-grid', id: 'route-form', novalidate: true, onsubmit: addRoute},
      Object.values(route.f).map((f) => f.el),
      h('div', {class: 'form-actions'}, h('button', {type: 'submit', id: 'route-add'}, 'Add route')));
    return h('section', {class: 'panel', 'aria-labelledby': 'route-h'}, h('h2', {id: 'route-h'}, 'Routes'),
             route.form, route.status,
             h('table', {class: 'grid data-table', id: 'route-table'},
               h('thead', null, h('tr', null, ['Route', 'Source', 'Target', 'Mask', 'Value', '']
                 .map((t) => h('th', {scope: 'col'}, t)))), route.rows));
  }

  async function addRoute(ev) {
    ev.preventDefault();
    const body = {source: route.f.source.control.value, target: route.f.target.control.value};
    const id = intOrText(route.f.message_id.control.value);
    if (id !== undefined) body.message_id = id;
    clearErrors(route.f, route.status);
    try {
      const d = await post('/api/v1/routes', body);
      text(route.status, `Route ${d.route_id} added.`);
    } catch (e) {
      showError(route.f, route.status, e);
    }
    refreshTables();
  }

  const hexId = (n) => '0x' + Number(n).toString(16).toUpperCase();

  async function refreshTables() {
    const tc = task.channel.value;
    if (tc) {
      try {
        const d = await get(withQuery('/api/v1/tx-tasks', {channel: tc}));
        refill(task.rows, [tc, d.tasks], () => (d.tasks || []).map((t) => h('tr', {dataset: {task: t.task_id}},
          h('td', null, String(t.task_id)), h('td', null, hexId(t.message_id)), h('td', null, String(t.flags)),
          h('td', null, String(t.cycle_ms)), h('td', null, String(t.rounds)), h('td', null, String(t.delay_ms)),
          h('td', null, t.type), h('td', {class: 'mono'}, t.data || ''),
          h('td', null, h('button', {type: 'button', class: 'small danger', 'aria-label': `Remove task ${t.task_id}`,
                                     onclick: () => removeTask(tc, t.task_id)}, 'Remove')))));
      } catch (e) {
        text(task.status, `${e.status} ${e.code}: ${e.message}`);
      }
    } else {
      refill(task.rows, null, () => []);
    }
    const rc = route.f.source.control.value;
    if (rc) {
      try {
        const d = await get(withQuery('/api/v1/routes', {channel: rc}));
        refill(route.rows, [rc, d.routes], () => (d.routes || []).map((r) => h('tr', {dataset: {route: r.route_id}},
          h('td', null, String(r.route_id)), h('td', null, String(r.source_slot)), h('td', null, String(r.target_slot)),
          h('td', null, hexId(r.id_mask)), h('td', null, hexId(r.id_value)),
          h('td', null, h('button', {type: 'button', class: 'small danger', 'aria-label': `Remove route ${r.route_id}`,
                                     onclick: () => removeRoute(rc, r.route_id)}, 'Remove')))));
      } catch (e) {
        text(route.status, `${e.status} ${e.code}: ${e.message}`);
      }
    } else {
      refill(route.rows, null, () => []);
    }
  }

  async function removeTask(channel, id) {
    try {
      await del(withQuery('/api/v1/tx-tasks/' + id, {channel}));
      text(task.status, `Task ${id} removed.`);
    } catch (e) {
      text(task.status, `${e.status} ${e.code}: ${e.message}`);
    }
    refreshTables();
  }

  async function removeRoute(channel, id) {
    try {
      await del(withQuery('/api/v1/routes/' + id, {channel}));
      text(route.status, `Route ${id} removed.`);
    } catch (e) {
      text(route.status, `${e.status} ${e.code}: ${e.message}`);
    }
    refreshTables();
  }

  return {
    id: 'forms',
    title: 'Send',
    order: 60,
    mount(el) {
      root = el;
      root.append(h('div', {class: 'view-forms'}, buildSend(), buildTasks(), buildRoutes()));
      refreshChannels();
      timers.push(setInterval(refreshChannels, 3000));
    },
    unmount() {
      for (const t of timers) clearInterval(t);
      timers = [];
      if (root) clear(root);
      root = null;
    },
  };
}

registerView(createFormsView());

// Channels: each daemon channel's bus, bit rates, mode, owner and phase and
// its bus state (active, warning, passive, bus-off) with TEC/REC and rates,
// refreshed every second; open, close and configure (one group per change).
import {registerView} from '../main.js';
import {h, text, field, setChildren} from '../dom.js';

const CAN_MODES = ['normal', 'off', 'internal-loopback', 'listen-only', 'configuration', 'external-loopback',
                   'classic', 'unknown', 'non-iso'];
const LIN_MODES = {8: 'master', 1: 'slave'};

export function busState(can) {
  if (!can) return 'active';
  if (can.bus_off) return 'bus-off';
  if (can.tx_passive || can.rx_passive || can.tec >= 128 || can.rec >= 128) return 'passive';
  if (can.tx_warning || can.rx_warning || can.tec >= 96 || can.rec >= 96) return 'warning';
  return 'active';
}

// The UID names a device whatever its serial holds.
const selectorOf = (c) => (c.uid ? `${c.uid}/${c.port}` : c.serial ? `${c.serial}/${c.port}` : String(c.slot));
const kbit = (bps) => (bps ? (bps >= 1000000 ? bps / 1000000 + ' M' : bps / 1000 + ' k') : '–');

// The configuration groups: each Apply sends one group's fields only.
const GROUPS = {
  can: [
    {id: 'bitrate', title: 'Bit rates', fields: [['nominal_bitrate', 'Nominal (kbit/s)', '500'],
                                                 ['data_bitrate', 'Data (kbit/s)', '2000']]},
    {id: 'mode', title: 'Mode', fields: [['mode', 'Mode', 'normal', ['normal', 'listen-only', 'internal-loopback',
                                                                     'external-loopback', 'classic', 'configuration']]]},
    {id: 'termination', title: 'Termination', fields: [['termination', 'Termination', '120', ['120', 'off']]]},
  ],
  lin: [
    {id: 'bitrate', title: 'Bit rate', fields: [['bitrate', 'Bit rate', '19200']]},
    {id: 'mode', title: 'Mode', fields: [['mode', 'Mode', 'master', ['master', 'slave', 'listen-only', 'off']]]},
    {id: 'pullup', title: 'Pull-up', fields: [['pullup', 'Pull-up', '1k', ['1k', 'off']]]},
    {id: 'power', title: 'Power', fields: [['power', 'Power', 'on', ['on', 'off']]]},
    {id: 'protocol', title: 'Protocol', fields: [['lin_version', 'Version', '2.1'],
                                                 ['checksum', 'Checksum', 'enhanced', ['enhanced', 'classic']]]},
  ],
};

let stop = null;

registerView({
  id: 'channels',
  title: 'Channels',
  order: 30,
  mount(root, ctx) {
    const {api} = ctx;
    const body = h('tbody', {id: 'channels-body'});
    const msg = h('p', {id: 'channels-msg', role: 'alert', class: 'error'});
    const openSel = h('input', {id: 'open-channel', placeholder: 'serial/port', size: 14});
    const openMode = h('input', {id: 'open-mode', placeholder: 'normal', size: 10});
    const openNominal = h('input', {id: 'open-nominal', placeholder: '500', size: 6});
    const openData = h('input', {id: 'open-data', placeholder: '2000', size: 6});
    const openBtn = h('button', {id: 'open-submit', type: 'submit', class: 'primary'}, 'Open');
    const openForm = h('form', {id: 'open-form', class: 'toolbar'},
                       field('Channel', openSel), field('Mode', openMode), field('Nominal kbit/s', openNominal),
                       field('Data kbit/s', openData), openBtn);
    const config = h('div', {id: 'config-panel', class: 'panel', hidden: true});
    const cols = ['Slot', 'Device', 'Serial', 'Port', 'Bus', 'Nominal', 'Data', 'Mode', 'Owner', 'Phase', 'State',
                  'TEC', 'REC', 'Rx/s', 'Tx/s', 'Errors', ''];
    root.append(h('h2', null, 'Channels'), openForm, msg,
                h('div', {class: 'scroll'},
                  h('table', {class: 'grid', id: 'channels-table'},
                    h('thead', null, h('tr', null, cols.map((c) => h('th', {scope: 'col'}, c)))), body)),
                config);

    const show = (e) => {
      // A 409 is someone else holding the channel: shown as busy.
      const t = e.status === 409 ? `busy: ${e.message}` : e.status ? `${e.status} ${e.code}: ${e.message}` : e.message;
      text(msg, t);
      ctx.status.note(t);
    };

    openForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const q = {channel: openSel.value.trim()};
      if (openMode.value.trim()) q.mode = openMode.value.trim();
      if (openNominal.value.trim()) q.nominal_bitrate = openNominal.value.trim();
      if (openData.value.trim()) q.data_bitrate = openData.value.trim();
      openBtn.disabled = true;
      try {
        const r = await api.post('/api/v1/channels', q);
        text(msg, '');
        ctx.status.note(r.created ? `opened as slot ${r.slot}` : `already open as slot ${r.slot}`);
        refresh();
      } catch (e) {
        show(e);
      } finally {
        openBtn.disabled = false;
      }
    });

    let selected = null;   // selector of the channel whose config panel shows
    const openConfig = (c) => {
      selected = selectorOf(c);
      const groups = GROUPS[c.bus === 'lin' ? 'lin' : 'can'];
      const forms = groups.map((g) => {
        const inputs = g.fields.map(([name, title, def, choices]) => {
          const el = choices ? h('select', {name}, choices.map((o) => h('option', {value: o}, o)))
                             : h('input', {name, placeholder: def, size: 8});
          if (choices) el.value = def;
          return field(title, el);
        });
        const apply = h('button', {type: 'submit'}, 'Apply');
        const f = h('form', {class: 'config-form', dataset: {group: g.id}}, h('strong', null, g.title), inputs, apply);
        f.addEventListener('submit', async (ev) => {
          ev.preventDefault();
          const patch = {};
          for (const el of f.querySelectorAll('input,select')) if (el.value.trim()) patch[el.name] = el.value.trim();
          if (!Object.keys(patch).length) return;
          apply.disabled = true;
          try {
            await api.patch('/api/v1/channels/' + encodeURIComponent(selected), patch);
            text(msg, '');
            ctx.status.note(`${selected}: ${g.title.toLowerCase()} applied`);
            refresh();
          } catch (e) {
            show(e);
          } finally {
            apply.disabled = false;
          }
        });
        return f;
      });
      const close = h('button', {type: 'button', id: 'config-close'}, 'Done');
      close.addEventListener('click', () => {
        config.hidden = true;
        selected = null;
      });
      setChildren(config, h('div', {class: 'toolbar'}, h('h2', null, 'Configure ', selected), close), forms);
      config.hidden = false;
    };

    const rows = new Map();
    const rowFor = (c) => {
      let r = rows.get(c.slot);
      if (r) return r;
      const cells = cols.map(() => h('td'));
      const state = h('span', {class: 'badge state'});
      cells[10].append(state);
      const cfg = h('button', {type: 'button', class: 'configure'}, 'Configure');
      const close = h('button', {type: 'button', class: 'close'}, 'Close');
      cells[16].append(h('span', {class: 'channel-actions'}, cfg, close));
      r = {tr: h('tr', {dataset: {slot: c.slot}}, cells), cells, state, cfg, close, c};
      cfg.addEventListener('click', () => openConfig(r.c));
      close.addEventListener('click', async () => {
        close.disabled = true;
        try {
          await api.del('/api/v1/channels/' + encodeURIComponent(selectorOf(r.c)));
          text(msg, '');
          refresh();
        } catch (e) {
          show(e);
        } finally {
          close.disabled = false;
        }
      });
      rows.set(c.slot, r);
      body.append(r.tr);
      return r;
    };

    let busy = false;
    let alive = true;
    const refresh = async () => {
      if (busy || !alive) return;
      busy = true;
      try {
        const list = (await api.get('/api/v1/channels')).channels.filter((c) => c.open);
        const stats = await Promise.all(list.map((c) =>
          api.get(`/api/v1/channels/${encodeURIComponent(selectorOf(c))}/stats`).then((s) => s.stats, () => null)));
        if (!alive) return;
        const seen = new Set();
        list.forEach((c, i) => {
          seen.add(c.slot);
          const r = rowFor(c);
          r.c = c;
          const s = stats[i];
          const x = r.cells;
          text(x[0], c.slot);
          text(x[1], c.name);
          text(x[2], c.serial);
          text(x[3], c.port);
          text(x[4], c.bus);
          text(x[5], kbit(c.nominal_bitrate_bps));
          text(x[6], c.bus === 'can' ? kbit(c.data_bitrate_bps) : '–');
          text(x[7], c.bus === 'lin' ? (LIN_MODES[c.mode] || c.mode) : (CAN_MODES[c.mode] || c.mode));
          text(x[8], c.control_owner);
          text(x[9], c.control_phase);
          const st = s ? (s.can ? busState(s.can) : (s.lin && s.lin.sleep ? 'sleep' : 'active')) : 'unknown';
          text(r.state, st);
          r.state.className = 'badge state ' + st;
          r.tr.dataset.state = st;
          text(x[11], s && s.can ? s.can.tec : '');
          text(x[12], s && s.can ? s.can.rec : '');
          text(x[13], s ? Math.round(s.messages.rx_per_second) : '');
          text(x[14], s ? Math.round(s.messages.tx_per_second) : '');
          text(x[15], s ? `${s.errors.tx_total}/${s.errors.rx_total}` : '');
        });
        for (const [slot, r] of rows) {
          if (!seen.has(slot)) {
            r.tr.remove();
            rows.delete(slot);
          }
        }
      } catch (e) {
        show(e);
      } finally {
        busy = false;
      }
    };
    refresh();
    const timer = setInterval(refresh, 1000);
    stop = () => {
      alive = false;
      clearInterval(timer);
    };
  },
  unmount() {
    if (stop) stop();
    stop = null;
  },
});

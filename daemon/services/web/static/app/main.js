// The dashboard's shell: navigation, the view registry, the status bar.
//
// How a view plugs in: a module in app/views/ calls
//   registerView({id, title, order, mount(root, ctx), unmount()})
// when imported, and its name goes in VIEW_MODULES below. mount() gets an
// empty <section> to fill (build it with dom.js: outside texts only as
// text) and ctx = {api, dom, frames, status}; it may return nothing.
// unmount() must stop the view's timers, streams and subscriptions (the
// section is emptied by the shell). ctx.frames.subscribe(fn) delivers the
// message stream in column batches (frames.frameAt(batch, i) for one frame);
// ctx.api does fetch/SSE with the token; ctx.status.note(text) shows a
// short message in the status bar. Views are reached as #/<id>.
import * as api from './api.js';
import * as dom from './dom.js';
import * as frames from './frames.js';
import * as status from './status.js';

// One entry per file in app/views/ (a missing file would log a 404).
const VIEW_MODULES = ['trace', 'perid', 'channels', 'signals', 'plots', 'forms', 'logging'];

const views = new Map();
let current = null;

export function registerView(v) {
  if (!v || !v.id || typeof v.mount !== 'function') throw new Error('a view needs an id and mount()');
  views.set(v.id, v);
  if (started) buildNav();
}

let started = false;
const ctx = {api, dom, frames, status};

function buildNav() {
  const nav = document.getElementById('nav');
  const list = [...views.values()].sort((a, b) => (a.order ?? 100) - (b.order ?? 100));
  dom.setChildren(nav, list.map((v) =>
    dom.h('a', {href: '#/' + v.id, id: 'nav-' + v.id, class: current && current.id === v.id ? 'active' : null,
                'aria-current': current && current.id === v.id ? 'page' : null}, v.title || v.id)));
}

function show() {
  const id = (location.hash.match(/^#\/([\w-]+)/) || [])[1] || 'trace';
  const v = views.get(id) || views.get('trace') || views.values().next().value;
  if (!v || (current && current.id === v.id)) return;
  const root = document.getElementById('view');
  if (current && current.unmount) {
    try {
      current.unmount();
    } catch (e) {
      console.error('view unmount failed', e);
    }
  }
  root.replaceChildren();
  current = v;
  root.dataset.view = v.id;
  document.title = 'ZMCLI – ' + (v.title || v.id);
  buildNav();
  const section = dom.h('section', {class: 'view', id: 'view-' + v.id, 'aria-label': v.title || v.id});
  root.append(section);
  v.mount(section, ctx);
}

async function boot() {
  await Promise.all(VIEW_MODULES.map((m) =>
    import(`./views/${m}.js`).catch((e) => console.warn(`view ${m} not loaded: ${e.message}`))));
  started = true;
  status.start(ctx);
  frames.start();
  buildNav();
  window.addEventListener('hashchange', show);
  show();
  document.body.dataset.ready = '1';
}

boot();

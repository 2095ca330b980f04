// Element builders. Outside texts (device names, serials, paths, units,
// values) only ever go in as text nodes: nothing here parses markup.

// h('button', {class: 'x', type: 'button', onclick: fn, 'aria-label': 'y'}, 'text', child...)
// Attributes starting with "on" become listeners; "dataset" and "style"
// take objects; everything else goes through setAttribute (never innerHTML).
export function h(tag, attrs, ...children) {
  const el = tag.startsWith('svg:')
    ? document.createElementNS('http://www.w3.org/2000/svg', tag.slice(4))
    : document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
      else if (k === 'value' && 'value' in el) el.value = String(v);
      else if (k === 'checked' && 'checked' in el) el.checked = !!v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// Replaces an element's content with the given children (texts as text).
export function setChildren(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

export function text(el, value) {
  const s = value === undefined || value === null ? '' : String(value);
  if (el.textContent !== s) el.textContent = s;
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A labelled control: <label>Title <input ...></label>, reachable by keyboard.
export function field(title, control) {
  return h('label', {class: 'field'}, h('span', {class: 'field-title'}, title), control);
}

export function hex(bytes, from = 0, to = bytes.length) {
  let s = '';
  for (let i = from; i < to; i++) {
    const b = bytes[i];
    s += (b < 16 ? '0' : '') + b.toString(16).toUpperCase();
    if (i + 1 < to) s += ' ';
  }
  return s;
}

export function idText(id, extended) {
  return extended ? id.toString(16).toUpperCase().padStart(8, '0') : id.toString(16).toUpperCase().padStart(3, '0');
}

// Runs fn at most once per animation frame however often it is asked for.
export function frameScheduler(fn) {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      fn();
    });
  };
}

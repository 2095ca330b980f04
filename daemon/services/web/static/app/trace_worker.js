// The message stream's worker: owns the WebSocket, decodes ZMF1 frames into
// columns and hands the page one batch per pull (the page pulls once per
// animation frame), so decoding never runs on the page's thread. A dropped
// connection is resumed from the last event id seen.

const MAGIC = 0x5a4d4631; // "ZMF1"

// Growable columns of decoded frames; transferred to the page, which hands
// them back to be filled again.
export class Columns {
  constructor(cap = 1024) {
    this.n = 0;
    this.pool = [];
    this.alloc(cap, 8 * cap);
    this.gaps = [];
  }
  alloc(cap, dcap) {
    this.cap = cap;
    // Columns the page handed back after reading them: reused, so the
    // stream costs no allocation (nor the collections it brings) per batch.
    const spare = this.pool && this.pool.findIndex((p) => p.eid.length === cap && p.data.length === dcap);
    if (spare >= 0) {
      Object.assign(this, this.pool[spare]);
      this.pool.splice(spare, 1);
      this.dn = 0;
      return;
    }
    this.eid = new Float64Array(cap);
    this.ts = new Float64Array(cap);
    this.id = new Uint32Array(cap);
    this.ch = new Uint16Array(cap);
    this.bus = new Uint8Array(cap);
    this.dir = new Uint8Array(cap);
    this.flags = new Uint8Array(cap);
    this.len = new Uint8Array(cap);
    this.off = new Uint32Array(cap);
    this.data = new Uint8Array(dcap);
    this.dn = 0;
  }
  grow(needData) {
    const old = this;
    const o = {eid: old.eid, ts: old.ts, id: old.id, ch: old.ch, bus: old.bus, dir: old.dir, flags: old.flags,
               len: old.len, off: old.off, data: old.data};
    const cap = this.n >= this.cap ? this.cap * 2 : this.cap;
    let dcap = this.data.length;
    while (dcap < this.dn + needData) dcap *= 2;
    const dn = this.dn;
    this.alloc(cap, dcap);
    this.dn = dn;
    for (const k of ['eid', 'ts', 'id', 'ch', 'bus', 'dir', 'flags', 'len', 'off']) this[k].set(o[k].subarray(0, this.n));
    this.data.set(o.data.subarray(0, dn));
  }
  // Decodes one ZMF1 frame from an ArrayBuffer; false when it is not one.
  decode(buf) {
    if (buf.byteLength < 32) return false;
    const v = new DataView(buf);
    if (v.getUint32(0) !== MAGIC || v.getUint8(4) !== 1) return false;
    const n = v.getUint8(10);
    if (buf.byteLength < 32 + n) return false;
    if (this.n >= this.cap || this.dn + n > this.data.length) this.grow(n);
    const i = this.n++;
    this.bus[i] = v.getUint8(5);
    this.dir[i] = v.getUint8(6);
    this.flags[i] = v.getUint8(7);
    this.ch[i] = v.getUint16(8);
    this.len[i] = n;
    this.id[i] = v.getUint32(12);
    this.eid[i] = v.getUint32(16) * 4294967296 + v.getUint32(20);
    this.ts[i] = v.getUint32(24) * 4294967296 + v.getUint32(28);
    this.off[i] = this.dn;
    if (n) this.data.set(new Uint8Array(buf, 32, n), this.dn);
    this.dn += n;
    return true;
  }
  // Takes back a batch's columns the page has done with (a few kept).
  give(c) {
    if (!c || !c.eid) return;
    if (this.pool.length >= 4) this.pool.shift();
    this.pool.push({eid: c.eid, ts: c.ts, id: c.id, ch: c.ch, bus: c.bus, dir: c.dir, flags: c.flags, len: c.len,
                    off: c.off, data: c.data});
  }
  // The batch as a message and the buffers to transfer.
  take() {
    const b = {n: this.n, gaps: this.gaps, eid: this.eid, ts: this.ts, id: this.id, ch: this.ch, bus: this.bus,
               dir: this.dir, flags: this.flags, len: this.len, off: this.off, data: this.data};
    const transfer = [this.eid.buffer, this.ts.buffer, this.id.buffer, this.ch.buffer, this.bus.buffer,
                      this.dir.buffer, this.flags.buffer, this.len.buffer, this.off.buffer, this.data.buffer];
    const cap = Math.max(1024, Math.min(this.cap, 65536));
    this.n = 0;
    this.gaps = [];
    this.alloc(cap, 8 * cap);
    return {b, transfer};
  }
}

// Only when run as a worker (the module is also imported for its Columns).
if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  let ws = null;
  let target = null;      // {url, protocols}
  let lastId = null;      // last event id seen: the resume point
  let wanted = false;     // the page asked and got nothing yet
  let retry = null;
  let received = 0;
  let state = 'idle';
  let cols = new Columns();

  const setState = (s, extra) => {
    state = s;
    postMessage(Object.assign({type: 'state', state: s, lastEventId: lastId, received}, extra || {}));
  };

  const flush = () => {
    if (!cols.n && !cols.gaps.length) return false;
    const {b, transfer} = cols.take();
    b.type = 'batch';
    b.received = received;
    b.lastEventId = lastId;
    postMessage(b, transfer);
    return true;
  };

  const connect = () => {
    clearTimeout(retry);
    if (!target) return;
    const u = new URL(target.url);
    if (lastId !== null) u.searchParams.set('from', String(lastId));
    let opened = false;
    setState('connecting');
    try {
      ws = new WebSocket(u.href, target.protocols);
    } catch (e) {
      setState('failed', {reason: String(e && e.message || e)});
      return;
    }
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      opened = true;
      setState('open');
    };
    ws.onmessage = (m) => {
      if (typeof m.data === 'string') {
        let d = null;
        try {
          d = JSON.parse(m.data);
        } catch { return; }
        if (d && d.event === 'gap') {
          // Events after the cursor up to oldest-1 were overwritten.
          const from = lastId === null ? 0 : lastId;
          const lost = Math.max(0, (d.oldest_available || 0) - 1 - from);
          cols.gaps.push({at: cols.n, oldest: d.oldest_available, newest: d.newest_available, lost});
          if (d.oldest_available > 0) lastId = d.oldest_available - 1;
        }
      } else if (cols.decode(m.data)) {
        received++;
        lastId = cols.eid[cols.n - 1];
      } else {
        return;
      }
      if (wanted && flush()) wanted = false;
    };
    ws.onclose = (e) => {
      const me = ws;
      ws = null;
      if (!target) return setState('closed');
      // The page decides how to go on (a 'resume' message): it checks
      // whether the service restarted (a new instance counts its events
      // anew) or refused the token (a WebSocket never sees the 401 itself).
      void me;
      setState(opened ? 'reconnecting' : 'failed', {code: e.code});
    };
  };

  onmessage = (e) => {
    const m = e.data;
    if (m.type === 'connect') {
      target = {url: m.url, protocols: m.protocols};
      if (m.reset && lastId !== null) {
        // Another service instance: its ids are not comparable with ours.
        lastId = null;
        cols.gaps.push({at: cols.n, restart: true, lost: 0});
      }
      if (ws) {
        const old = ws;
        ws = null;
        old.onclose = null;
        old.close();
      }
      connect();
    } else if (m.type === 'resume') {
      // After a drop: continue after the last event seen, or from the start
      // of a restarted service's history.
      if (!target || ws) return;
      if (m.reset && lastId !== null) {
        lastId = null;
        cols.gaps.push({at: cols.n, restart: true, lost: 0});
      }
      connect();
    } else if (m.type === 'pull') {
      cols.give(m.give);
      wanted = !flush();
    } else if (m.type === 'close') {
      target = null;
      clearTimeout(retry);
      if (ws) ws.close();
      else setState('closed');
    } else if (m.type === 'bench') {
      // Decode rate on synthetic frames of the given data length.
      const n = m.frames || 200000;
      const len = m.len === undefined ? 8 : m.len;
      const bufs = [];
      for (let i = 0; i < 1024; i++) {
        const b = new ArrayBuffer(32 + len);
        const v = new DataView(b);
        v.setUint32(0, MAGIC);
        v.setUint8(4, 1);
        v.setUint8(5, 1);
        v.setUint16(8, i & 3);
        v.setUint8(10, len);
        v.setUint32(12, 0x100 + i);
        v.setUint32(20, i + 1);
        v.setUint32(28, i * 50);
        bufs.push(b);
      }
      const c = new Columns();
      const t0 = performance.now();
      let done = 0;
      while (done < n) {
        for (let i = 0; i < bufs.length && done < n; i++, done++) c.decode(bufs[i]);
        if (c.n >= 16384) c.take();
      }
      const ms = performance.now() - t0;
      postMessage({type: 'bench', frames: n, ms, rate: n / (ms / 1000)});
    }
  };
  void state;
}

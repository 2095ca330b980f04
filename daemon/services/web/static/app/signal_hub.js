// Decoded signal samples shared by the views: one SSE stream per (plan,
// signal) however many views watch it, so the page stays well inside the
// service's limit of SSE clients. Signal names and units are learnt from
// the plan's history (the stream's events carry neither); signals beyond
// the stream budget are served from that same history poll.

import {get, sse, withQuery} from './api.js';

// A browser keeps at most 6 connections to one host; a stream holds one for
// good. Three leave room for the page's requests (and the service allows 8
// SSE clients in all).
const STREAM_BUDGET = 3;
const POLL_MS = 1000;

const streams = new Map();   // key -> {handle, subs: Set, last, state}
const plans = new Map();     // plan id -> {cursor, signals: Map(name -> {unit, last}), watchers: Set, timer}

const keyOf = (plan, signal) => plan + '\u0000' + signal;

function planState(plan) {
  let p = plans.get(plan);
  if (!p) {
    p = {cursor: null, signals: new Map(), watchers: new Set(), timer: 0, polled: new Map(), error: null};
    plans.set(plan, p);
  }
  return p;
}

function deliver(key, sample) {
  const st = streams.get(key);
  if (st) {
    st.last = sample;
    for (const fn of st.subs) fn(sample);
  }
}

// One history page of the plan after its cursor: names, units and, for
// signals that have no stream, their samples.
async function poll(plan) {
  const p = planState(plan);
  if (p.cursor === null) {
    const head = await get(withQuery('/api/v1/signals/history', {plan, after: 0, limit: 1}));
    p.cursor = Math.max(0, (head.newest_available || 0) - 500);
  }
  for (let pages = 0; pages < 4; pages++) {
    const d = await get(withQuery('/api/v1/signals/history', {plan, after: p.cursor, limit: 1000}));
    let fresh = false;
    for (const s of d.samples || []) {
      let sig = p.signals.get(s.signal);
      if (!sig) {
        p.signals.set(s.signal, (sig = {unit: s.unit, last: null}));
        fresh = true;
      }
      sig.unit = s.unit;
      sig.last = s;
      const key = keyOf(plan, s.signal);
      const st = streams.get(key);
      if (st && !st.handle) deliver(key, s);
    }
    if (fresh) for (const fn of p.watchers) fn(p.signals);
    const next = d.next_after || p.cursor;
    const more = (d.samples || []).length === 1000 && next > p.cursor;
    p.cursor = next;
    if (!more) break;
  }
}

function schedule(plan) {
  const p = planState(plan);
  if (p.timer) return;
  const tick = async () => {
    try {
      await poll(plan);
      p.error = null;
    } catch (e) {
      p.error = e;
      console.warn('signal history of ' + plan + ': ' + (e && e.message));
      if (e && e.status === 404) {
        // The plan is gone: stop asking.
        p.timer = 0;
        for (const fn of p.watchers) fn(p.signals, e);
        return;
      }
    }
    p.timer = setTimeout(tick, POLL_MS);
  };
  p.timer = setTimeout(tick, 0);
}

// fn(Map name -> {unit, last}) whenever new signals of the plan are seen.
export function watchPlan(plan, fn) {
  const p = planState(plan);
  p.watchers.add(fn);
  schedule(plan);
  if (p.signals.size) fn(p.signals);
  return () => {
    p.watchers.delete(fn);
    maybeStop(plan);
  };
}

export function unitOf(plan, signal) {
  const p = plans.get(plan);
  const s = p && p.signals.get(signal);
  return s ? s.unit : '';
}

function liveStreams() {
  let n = 0;
  for (const st of streams.values()) if (st.handle) n++;
  return n;
}

// fn(sample) for every sample of the signal: {sequence, timestamp_us,
// value, raw, quality}. The last sample seen is replayed at once.
// onState(state) reports the stream ('open', 'closed', 'polled', ...).
export function subscribe(plan, signal, fn, onState) {
  const key = keyOf(plan, signal);
  let st = streams.get(key);
  if (!st) {
    st = {handle: null, subs: new Set(), states: new Set(), last: null, state: 'polled'};
    streams.set(key, st);
    if (liveStreams() < STREAM_BUDGET) {
      st.handle = sse(withQuery('/api/v1/signals/stream', {plan, signal, from: 'now'}), {
        onEvent(ev) {
          if (ev.event === 'signal' && ev.json) deliver(key, ev.json);
        },
        onState(s) {
          st.state = s;
          for (const f of st.states) f(s);
        },
      });
    }
    schedule(plan);
  }
  st.subs.add(fn);
  if (onState) {
    st.states.add(onState);
    onState(st.state);
  }
  if (st.last) fn(st.last);
  else {
    const p = plans.get(plan);
    const sig = p && p.signals.get(signal);
    if (sig && sig.last) fn(sig.last);
  }
  return () => {
    st.subs.delete(fn);
    if (onState) st.states.delete(onState);
    if (!st.subs.size) {
      if (st.handle) st.handle.close();
      streams.delete(key);
      maybeStop(plan);
    }
  };
}

function maybeStop(plan) {
  const p = plans.get(plan);
  if (!p || p.watchers.size) return;
  for (const k of streams.keys()) if (k.startsWith(plan + '\u0000')) return;
  clearTimeout(p.timer);
  plans.delete(plan);
}

// Lists the service's plans.
export async function listPlans() {
  const d = await get('/api/v1/signals');
  return d.plans || [];
}

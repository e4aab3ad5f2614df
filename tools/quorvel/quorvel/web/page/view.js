"use strict";
// The mesh as the page knows it (stations, links, transmissions, floods),
// fed by the event stream, and its drawing on one canvas: the still part
// (links, nodes) is drawn to an off-screen layer only when it changes, the
// frames on the air over it on every animation frame.

const OUTCOME_COLOURS = {};
for (const o of ["received", "collision", "below_sensitivity", "not_listening", "transmitting", "other_channel", "pending"]) {
  OUTCOME_COLOURS[o] = getComputedStyle(document.documentElement).getPropertyValue("--" + o).trim() || "#888";
}
const KEEP_TXS = 3000;          // transmissions kept for the lists and clicks
const KEEP_FLOODS = 200;
// Lines drawn by default: what was received and what collided; the legend shows the rest on demand.
const SHOWN_OUTCOMES = ["received", "collision"];
const MIN_SHOW_S = 0.45;        // shortest time a frame is shown on the air
const FADE_S = 1.2;             // then it fades out

class Model {
  constructor() { this.reset({name: "", stations: [], links: []}); this.kpi = null; this.replay = null; }

  reset(picture) {
    this.picture = picture;
    this.stations = new Map();
    for (const s of picture.stations) this.stations.set(s.station, Object.assign({}, s));
    this.byName = new Map([...this.stations.values()].map(s => [s.name, s]));
    this.modelLinks = new Map();
    for (const l of picture.links) this.modelLinks.set(pairKey(l.a, l.b), l);
    this.heard = new Map();         // "a-b" (a < b) -> {a, b, n, coll, last: {"a>b": {rssi, snr}}}
    this.txs = [];                  // oldest first
    this.byId = new Map();          // hub transmission id -> latest transmission with it
    this.floods = new Map();        // packet hash -> flood
    this.latestFlood = null;
    this.version = (this.version || 0) + 1;
    this.dirty = {still: true, txs: true, floods: true, links: true, kpi: true, node: true};
    layout(this);
  }

  name(st) { const s = this.stations.get(st); return s ? s.name : String(st); }

  station(st) {
    let s = this.stations.get(st);
    if (!s && st !== null && st !== undefined) {
      s = {station: st, name: String(st), kind: "station", x: null, y: null};
      this.stations.set(st, s);
      this.byName.set(s.name, s);
      layout(this);
      this.dirty.still = true;
    }
    return s;
  }

  ingest(events, quiet, now) {
    for (const e of events) {
      if (e.e === "tx") this.onTx(e, quiet, now);
      else if (e.e === "rx") this.onRx(e);
      else if (e.e === "far") this.onFar(e);
    }
  }

  onTx(e, quiet, now) {
    this.station(e.f);
    const tx = {i: e.i, id: e.id, t: e.t, f: e.f, air: e.air, n: e.n, k: e.k, r: e.r, h: e.h, hops: e.hops,
                rx: new Map(), far: {}, born: quiet ? -1e9 : now};
    this.txs.push(tx);
    if (this.txs.length > KEEP_TXS * 1.2) this.txs.splice(0, this.txs.length - KEEP_TXS);
    this.byId.set(e.id, tx);
    if (tx.h && tx.hops !== null && tx.hops !== undefined) {
      let fl = this.floods.get(tx.h);
      if (!fl) {
        fl = {h: tx.h, k: tx.k, origin: tx.f, t: tx.t, sent: 0, hop: new Map([[tx.f, 0]]), maxHop: 0};
        this.floods.set(tx.h, fl);
        if (this.floods.size > KEEP_FLOODS) this.floods.delete(this.floods.keys().next().value);
      }
      fl.sent++;
      tx.flood = fl;
      this.latestFlood = fl;
      this.dirty.floods = true;
    }
    this.dirty.txs = true;
  }

  onRx(e) {
    const tx = this.byId.get(e.id);
    const to = this.station(e.to);
    if (tx) {
      tx.rx.set(e.to, {o: e.o, rssi: e.rssi, snr: e.snr});
      if (e.o === "received" && tx.flood && !tx.flood.hop.has(e.to)) {
        const h = (tx.hops || 0) + 1;
        tx.flood.hop.set(e.to, h);
        tx.flood.maxHop = Math.max(tx.flood.maxHop, h);
        this.dirty.floods = true;
      }
    }
    const from = tx ? tx.f : e.f;
    if (from === null || from === undefined || !to) return;
    const k = pairKey(from, e.to);
    let l = this.heard.get(k);
    if (!l) { l = {a: Math.min(from, e.to), b: Math.max(from, e.to), n: 0, coll: 0, last: {}}; this.heard.set(k, l); this.dirty.still = true; }
    if (e.o === "received") { l.n++; l.last[from + ">" + e.to] = {rssi: e.rssi, snr: e.snr}; }
    else if (e.o === "collision") l.coll++;
    this.dirty.links = true;
    this.dirty.txs = true;
  }

  onFar(e) {
    const tx = this.byId.get(e.id);
    if (!tx) return;
    for (const o in e.o) tx.far[o] = (tx.far[o] || 0) + (typeof e.o[o] === "number" ? e.o[o] : e.o[o].length);
    this.dirty.txs = true;
  }

  txByIndex(i) { return this.txs.find(t => t.i === i); }
}

function pairKey(a, b) { return a < b ? a + "-" + b : b + "-" + a; }

// Stations without positions get places of their own: a spring layout over
// the model's links, the same for the same picture.
function layout(m) {
  const all = [...m.stations.values()];
  const placed = all.filter(s => s.x !== null && s.x !== undefined);
  const free = all.filter(s => !(s.x !== null && s.x !== undefined));
  if (!free.length) return;
  if (placed.length) {
    const xs = placed.map(s => s.x), ys = placed.map(s => s.y);
    const cx = (Math.min(...xs) + Math.max(...xs)) / 2, cy = (Math.min(...ys) + Math.max(...ys)) / 2;
    const r = Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys), 1) * 0.6;
    free.forEach((s, j) => { const a = 2 * Math.PI * j / free.length; s.lx = cx + r * Math.cos(a); s.ly = cy + r * Math.sin(a); });
    return;
  }
  const n = free.length, idx = new Map(free.map((s, j) => [s.station, j]));
  const x = new Float64Array(n), y = new Float64Array(n);
  for (let j = 0; j < n; j++) { const a = 2 * Math.PI * j / n; x[j] = Math.cos(a); y[j] = Math.sin(a); }
  const edges = [];
  for (const l of m.modelLinks.values()) if (idx.has(l.a) && idx.has(l.b)) edges.push([idx.get(l.a), idx.get(l.b)]);
  const k = Math.sqrt(4 / n), iters = n > 120 ? 120 : 300;
  const dx = new Float64Array(n), dy = new Float64Array(n);
  for (let it = 0; it < iters; it++) {
    const temp = 0.1 * (1 - it / iters) + 0.002;
    dx.fill(0); dy.fill(0);
    for (let a = 0; a < n; a++) for (let b = a + 1; b < n; b++) {
      let ex = x[a] - x[b], ey = y[a] - y[b]; const d2 = ex * ex + ey * ey + 1e-9, f = k * k / d2;
      dx[a] += ex * f; dy[a] += ey * f; dx[b] -= ex * f; dy[b] -= ey * f;
    }
    for (const [a, b] of edges) {
      const ex = x[a] - x[b], ey = y[a] - y[b], d = Math.sqrt(ex * ex + ey * ey) + 1e-9, f = d / k;
      dx[a] -= ex * f; dy[a] -= ey * f; dx[b] += ex * f; dy[b] += ey * f;
    }
    for (let a = 0; a < n; a++) {
      const d = Math.sqrt(dx[a] * dx[a] + dy[a] * dy[a]) + 1e-9, s = Math.min(d, temp) / d;
      x[a] += dx[a] * s; y[a] += dy[a] * s;
    }
  }
  free.forEach((s, j) => { s.lx = x[j]; s.ly = y[j]; });
}

class View {
  constructor(canvas, model) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.model = model;
    this.still = document.createElement("canvas");
    this.shownFlood = null;         // null: the latest
    this.selected = null;           // station
    this.hover = null;
    this.speed = 1;
    this.shown = new Set(SHOWN_OUTCOMES);   // outcomes whose lines are drawn
    this.frameMs = [];              // time spent drawing, last frames
    this.frameGap = [];             // time between frames
    this.lastFrame = 0;
    this.lastStill = 0;
    this.resize();
    new ResizeObserver(() => this.resize()).observe(canvas);
  }

  resize() {
    const r = this.canvas.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
    this.w = Math.max(50, r.width); this.h = Math.max(50, r.height); this.dpr = dpr;
    for (const c of [this.canvas, this.still]) { c.width = Math.round(this.w * dpr); c.height = Math.round(this.h * dpr); }
    this.model.dirty.still = true;
  }

  // World (metres or layout units) to screen, keeping the aspect ratio.
  fit() {
    const pts = [...this.model.stations.values()];
    if (!pts.length) { this.sx = () => 0; this.sy = () => 0; return; }
    const X = s => (s.x !== null && s.x !== undefined) ? s.x : s.lx, Y = s => (s.y !== null && s.y !== undefined) ? s.y : s.ly;
    const xs = pts.map(X), ys = pts.map(Y);
    const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
    const pad = 40, sc = Math.min((this.w - 2 * pad) / Math.max(x1 - x0, 1e-9), (this.h - 2 * pad) / Math.max(y1 - y0, 1e-9));
    const ox = (this.w - sc * (x1 - x0)) / 2, oy = (this.h - sc * (y1 - y0)) / 2;
    const flat = x1 - x0 < 1e-9 && y1 - y0 < 1e-9;
    for (const s of pts) {
      s.px = flat ? this.w / 2 : ox + (X(s) - x0) * sc;
      s.py = flat ? this.h / 2 : this.h - (oy + (Y(s) - y0) * sc);      // north up
    }
    const n = pts.length;
    this.radius = n <= 30 ? 10 : n <= 100 ? 7 : 5;
    this.labels = n <= 120;
    this.linkLabels = n <= 12;
  }

  drawStill() {
    const m = this.model, c = this.still.getContext("2d");
    this.fit();
    c.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    c.clearRect(0, 0, this.w, this.h);
    c.lineWidth = 1;
    c.strokeStyle = "#2f3d4d";
    c.setLineDash([4, 4]);
    c.beginPath();
    for (const l of m.modelLinks.values()) {
      const a = m.stations.get(l.a), b = m.stations.get(l.b);
      if (a && b) { c.moveTo(a.px, a.py); c.lineTo(b.px, b.py); }
    }
    c.stroke();
    c.setLineDash([]);
    for (const l of m.heard.values()) {
      if (!l.n) continue;
      const a = m.stations.get(l.a), b = m.stations.get(l.b);
      c.strokeStyle = "rgba(77,184,255," + Math.min(0.9, 0.25 + 0.08 * Math.log2(1 + l.n)) + ")";
      c.lineWidth = Math.min(4, 1 + Math.log2(1 + l.n) / 2);
      c.beginPath(); c.moveTo(a.px, a.py); c.lineTo(b.px, b.py); c.stroke();
    }
    if (this.linkLabels) {
      c.font = "11px system-ui"; c.fillStyle = "#9fb3c8"; c.textAlign = "center";
      const keys = new Set([...m.modelLinks.keys(), ...m.heard.keys()]);
      for (const k of keys) {
        const [sa, sb] = k.split("-").map(Number), a = m.stations.get(sa), b = m.stations.get(sb);
        if (!a || !b) continue;
        const f = linkFigures(m, sa, sb);
        if (f) c.fillText(f, (a.px + b.px) / 2, (a.py + b.py) / 2 - 4);
      }
    }
    for (const s of m.stations.values()) {
      const r = s.kind === "node" ? this.radius : this.radius * 0.8;
      c.fillStyle = s.state && s.state !== "running" && s.state !== "recorded" ? "#555c66"
        : s.kind === "node" ? "#2b6cb0" : s.kind === "traffic" ? "#c05621" : "#805ad5";
      c.strokeStyle = "#cbd5e0"; c.lineWidth = 1.2;
      c.beginPath();
      if (s.kind === "node") c.arc(s.px, s.py, r, 0, 2 * Math.PI); else c.rect(s.px - r, s.py - r, 2 * r, 2 * r);
      c.fill(); c.stroke();
      if (this.labels) {
        c.fillStyle = "#d8e0ea"; c.font = (this.radius >= 10 ? 13 : 10) + "px system-ui"; c.textAlign = "center";
        c.fillText(s.name, s.px, s.py - r - 4);
      }
    }
  }

  flood() { return this.shownFlood ? this.model.floods.get(this.shownFlood) : this.model.latestFlood; }

  frame(now) {
    const t0 = performance.now();
    if (this.lastFrame) { this.frameGap.push(now - this.lastFrame); if (this.frameGap.length > 600) this.frameGap.shift(); }
    this.lastFrame = now;
    const m = this.model;
    if (m.dirty.still && now - this.lastStill > 250) { this.drawStill(); m.dirty.still = false; this.lastStill = now; }
    const c = this.ctx;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, this.canvas.width, this.canvas.height);
    c.drawImage(this.still, 0, 0);
    c.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    this.drawFlood(c);
    this.drawAir(c, now);
    if (this.selected !== null) {
      const s = m.stations.get(this.selected);
      if (s) { c.strokeStyle = "#fff"; c.lineWidth = 2; c.beginPath(); c.arc(s.px, s.py, this.radius + 5, 0, 2 * Math.PI); c.stroke(); }
    }
    this.frameMs.push(performance.now() - t0);
    if (this.frameMs.length > 600) this.frameMs.shift();
  }

  drawFlood(c) {
    const fl = this.flood();
    if (!fl) return;
    const m = this.model, max = Math.max(1, fl.maxHop);
    c.lineWidth = 3;
    c.font = "bold 10px system-ui"; c.textAlign = "center"; c.textBaseline = "middle";
    for (const [st, hop] of fl.hop) {
      const s = m.stations.get(st);
      if (!s) continue;
      c.strokeStyle = "hsl(" + (50 + 250 * hop / max) + ",90%,60%)";
      c.beginPath(); c.arc(s.px, s.py, this.radius + 2, 0, 2 * Math.PI); c.stroke();
      if (this.radius >= 7) { c.fillStyle = "#fff"; c.fillText(String(hop), s.px, s.py); }
    }
    c.textBaseline = "alphabetic";
  }

  // Frames on the air: a ring that grows from the sender over the frame's
  // time on air, a line to each receiver in the colour of its outcome.
  drawAir(c, now) {
    const m = this.model, txs = m.txs, speed = this.speed || 1;
    this.active = [];
    for (let j = txs.length - 1; j >= 0; j--) {
      const tx = txs[j], show = Math.max(tx.air / 1e6 / speed, MIN_SHOW_S) * 1000, age = now - tx.born;
      if (age > show + FADE_S * 1000) { if (age > 60000) break; continue; }
      const s = m.stations.get(tx.f);
      if (!s) continue;
      this.active.push(tx);
      const p = Math.min(1, age / show), alpha = age <= show ? 1 : 1 - (age - show) / (FADE_S * 1000);
      c.globalAlpha = Math.max(0, alpha);
      c.strokeStyle = OUTCOME_COLOURS.pending; c.lineWidth = 1.5;
      c.beginPath(); c.arc(s.px, s.py, this.radius + 4 + 22 * p, 0, 2 * Math.PI); c.stroke();
      for (const [to, r] of tx.rx) {
        const d = m.stations.get(to);
        if (!d || !this.shows(r.o)) continue;
        c.strokeStyle = OUTCOME_COLOURS[r.o] || OUTCOME_COLOURS.other_channel;
        c.lineWidth = r.o === "received" ? 2.5 : 2;
        c.beginPath(); c.moveTo(s.px, s.py);
        c.lineTo(s.px + (d.px - s.px) * p, s.py + (d.py - s.py) * p); c.stroke();
      }
    }
    c.globalAlpha = 1;
  }

  // Outcomes without a legend entry of their own are drawn with other_channel's colour.
  shows(o) { return this.shown.has(o in OUTCOME_COLOURS ? o : "other_channel"); }

  stationAt(x, y) {
    let best = null, bd = (this.radius + 6) ** 2;
    for (const s of this.model.stations.values()) {
      const d = (s.px - x) ** 2 + (s.py - y) ** 2;
      if (d < bd) { bd = d; best = s; }
    }
    return best;
  }

  txAt(x, y) {
    for (const tx of this.active || []) {
      const s = this.model.stations.get(tx.f);
      for (const [to, r] of tx.rx) {
        const d = this.model.stations.get(to);
        if (d && this.shows(r.o) && segDist(x, y, s.px, s.py, d.px, d.py) < 5) return tx;
      }
    }
    return null;
  }
}

function linkFigures(m, a, b) {
  const l = m.heard.get(pairKey(a, b)), ml = m.modelLinks.get(pairKey(a, b));
  const f = (l && (l.last[a + ">" + b] || l.last[b + ">" + a])) || (ml && (ml.ab || ml.ba));
  return f ? fmt(f.rssi) + " dBm / " + fmt(f.snr) + " dB" : "";
}

function fmt(v) { return v === undefined || v === null ? "-" : Number(v).toFixed(1).replace(/\.0$/, ""); }

function segDist(x, y, x1, y1, x2, y2) {
  const dx = x2 - x1, dy = y2 - y1, l2 = dx * dx + dy * dy;
  const t = l2 ? Math.max(0, Math.min(1, ((x - x1) * dx + (y - y1) * dy) / l2)) : 0;
  return Math.hypot(x - x1 - t * dx, y - y1 - t * dy);
}

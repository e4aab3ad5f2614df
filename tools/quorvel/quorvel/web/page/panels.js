"use strict";
// The side panels (node with its console, transmissions, floods, links,
// KPIs), the frame details and the replay controls. Tables are rebuilt at
// most a few times a second and only while their tab is shown.

const SHOWN_TXS = 120;

function esc(s) {
  return String(s === undefined || s === null ? "" : s).replace(/[&<>"']/g,
    c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})[c]);
}

function hhmmss(t) {
  const d = new Date(t * 1000);
  return d.toTimeString().slice(0, 8) + "." + String(d.getMilliseconds()).padStart(3, "0");
}

async function api(path, body) {
  const opt = body === undefined ? {} : {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)};
  const r = await fetch(path, Object.assign({credentials: "same-origin"}, opt));
  const d = await r.json().catch(() => ({error: "HTTP " + r.status}));
  if (!r.ok) throw new Error(d.error || ("HTTP " + r.status));
  return d;
}

class Panels {
  constructor(model, view) {
    this.model = model; this.view = view;
    this.tab = "node";
    this.consoles = new Map();      // node name -> [{cls, text}]
    this.nodeFigures = null;
    this.lastRefresh = 0;
    this.$ = id => document.getElementById(id);
    for (const b of document.querySelectorAll("#tabs button")) b.onclick = () => this.show(b.dataset.tab);
    this.$("console-form").onsubmit = ev => { ev.preventDefault(); this.send(); };
    this.$("frame-close").onclick = () => { this.$("frame").hidden = true; };
    this.$("frame").onclick = ev => { if (ev.target.id === "frame") this.$("frame").hidden = true; };
    this.$("tx-rows").onclick = ev => { const r = ev.target.closest("tr"); if (r) this.openFrame(Number(r.dataset.i)); };
    this.$("flood-rows").onclick = ev => {
      const r = ev.target.closest("tr"); if (!r) return;
      this.$("follow").checked = false; this.view.shownFlood = r.dataset.h; this.model.dirty.floods = true;
    };
    this.$("follow").onchange = () => { if (this.$("follow").checked) this.view.shownFlood = null; this.model.dirty.floods = true; };
    const pick = ev => { const r = ev.target.closest("tr"); if (r && r.dataset.name) this.select(this.model.byName.get(r.dataset.name)); };
    this.$("kpi-nodes").onclick = pick;
    this.replayControls();
    setInterval(() => this.pollNode(), 2000);
  }

  show(tab) {
    this.tab = tab;
    for (const b of document.querySelectorAll("#tabs button")) b.classList.toggle("on", b.dataset.tab === tab);
    for (const s of document.querySelectorAll(".tab")) s.classList.toggle("on", s.id === "tab-" + tab);
    Object.assign(this.model.dirty, {txs: true, floods: true, links: true, kpi: true, node: true});
    this.refresh(true);
  }

  select(s) {
    if (!s) return;
    this.view.selected = s.station;
    this.nodeFigures = null;
    this.model.dirty.node = true;
    this.show("node");
    this.pollNode();
    this.$("console-in").focus();
  }

  refresh(now) {
    const t = performance.now(), d = this.model.dirty;
    if (!now && t - this.lastRefresh < 250) return;
    this.lastRefresh = t;
    if (this.tab === "txs" && d.txs) { this.txRows(); d.txs = false; }
    if (this.tab === "floods" && d.floods) { this.floodRows(); d.floods = false; }
    if (this.tab === "links" && d.links) { this.linkRows(); d.links = false; }
    if (this.tab === "kpi" && d.kpi) { this.kpiRows(); d.kpi = false; }
    if (this.tab === "node" && (d.node || d.kpi)) { this.nodePanel(); d.node = false; }
  }

  // --- node and console ---------------------------------------------------

  node() { return this.view.selected === null ? null : this.model.stations.get(this.view.selected); }

  nodePanel() {
    const s = this.node();
    this.$("node-none").hidden = !!s; this.$("node-panel").hidden = !s;
    if (!s) return;
    this.$("node-name").textContent = s.name;
    const k = this.model.kpi && this.model.kpi.nodes[s.name];
    const rows = [["station", s.station], ["kind", s.kind], ["state", s.state || "-"],
      ["key", s.key ? s.key.slice(0, 8) + "…" : "-"]];
    if (k) {
      rows.push(["sent", k.sent], ["air time", k.airtime_ms.toFixed(1) + " ms"], ["duty cycle", k.duty_pct.toFixed(3) + " %"],
        ["heard", Object.entries(k.outcomes).map(([o, n]) => o.replace("_", " ") + " " + n).join(", ") || "-"],
        ["relays", k.relays]);
    }
    this.$("node-facts").innerHTML = rows.map(([a, b]) => "<tr><td>" + esc(a) + "</td><td" +
      (a === "key" && s.key ? ' title="' + esc(s.key) + '"' : "") + ">" + esc(b) + "</td></tr>").join("");
    const f = this.nodeFigures;
    this.$("node-counters").textContent = f && f.name === s.name ? (f.counters ? JSON.stringify(f.counters) : "(none)") : "";
    this.consoleOut(s.name);
    const live = this.model.picture.mode === "live";
    this.$("console-in").disabled = !live;
    this.$("console-in").placeholder = live ? "command, e.g. get name" : "a recorded run has no console";
  }

  async pollNode() {
    const s = this.node();
    if (!s || s.kind !== "node" || this.tab !== "node") return;
    try {
      this.nodeFigures = await api("/api/node?name=" + encodeURIComponent(s.name));
      if (this.nodeFigures.key) s.key = this.nodeFigures.key;
      this.model.dirty.node = true;
    } catch (e) { /* a stopped node has no counters */ }
  }

  consoleOut(name) {
    const lines = this.consoles.get(name) || [];
    const out = this.$("console-out");
    out.innerHTML = lines.map(l => '<div class="' + l.cls + '">' + esc(l.text) + "</div>").join("");
    out.scrollTop = out.scrollHeight;
  }

  async send() {
    const s = this.node(), input = this.$("console-in"), command = input.value.trim();
    if (!s || !command) return;
    input.value = "";
    const lines = this.consoles.get(s.name) || [];
    this.consoles.set(s.name, lines);
    lines.push({cls: "cmd", text: s.name + "> " + command});
    this.consoleOut(s.name);
    let line;
    try {
      const d = await api("/api/console", {node: s.name, command: command});
      line = {cls: "reply", text: d.reply === "" ? "(no reply)" : d.reply};
    } catch (e) {
      line = {cls: "err", text: "error: " + e.message};
    }
    lines.push(line);
    if (lines.length > 400) lines.splice(0, lines.length - 400);
    if (this.node() === s) this.consoleOut(s.name);
  }

  // --- tables --------------------------------------------------------------

  txRows() {
    const m = this.model, rows = [];
    for (let j = m.txs.length - 1; j >= 0 && rows.length < SHOWN_TXS; j--) {
      const tx = m.txs[j];
      const oc = [...tx.rx].map(([to, r]) => '<span class="oc o-' + esc(r.o) + '" data-to="' + esc(m.name(to)) +
        '" data-outcome="' + esc(r.o) + '" title="' + esc(r.o + (r.rssi !== undefined ? ", " + r.rssi + " dBm, " + r.snr + " dB" : "")) +
        '">' + esc(m.name(to)) + "</span>").join("");
      const far = Object.entries(tx.far).map(([o, n]) => '<span class="far">' + n + " " + esc(o.replace("_", " ")) + "</span>").join(" ");
      rows.push('<tr data-i="' + tx.i + '" data-tx-id="' + tx.id + '" data-from="' + esc(m.name(tx.f)) + '"><td>' + hhmmss(tx.t) +
        "</td><td>" + tx.id + "</td><td>" + esc(m.name(tx.f)) + "</td><td>" + esc((tx.r ? tx.r + " " : "") + tx.k +
        (tx.hops !== null && tx.hops !== undefined ? " h" + tx.hops : "") + (tx.h ? " #" + tx.h : "")) + "</td><td>" + oc + " " + far + "</td></tr>");
    }
    setRows(this.$("tx-rows"), rows.join(""));
  }

  floodRows() {
    const m = this.model, shown = this.view.flood(), rows = [];
    for (const fl of [...m.floods.values()].reverse().slice(0, 60)) {
      rows.push('<tr data-h="' + esc(fl.h) + '"' + (fl === shown ? ' class="sel"' : "") + "><td>#" + esc(fl.h) + "</td><td>" + esc(fl.k) +
        "</td><td>" + esc(m.name(fl.origin)) + "</td><td>" + (fl.hop.size - 1) + "</td><td>" + fl.maxHop + "</td></tr>");
    }
    setRows(this.$("flood-rows"), rows.join(""));
  }

  linkRows() {
    const m = this.model, keys = new Set([...m.modelLinks.keys(), ...m.heard.keys()]), rows = [];
    const dir = f => f ? fmt(f.rssi) + "/" + fmt(f.snr) : "-";
    const list = [...keys].map(k => {
      const [a, b] = k.split("-").map(Number);
      return {a, b, ml: m.modelLinks.get(k), l: m.heard.get(k)};
    }).sort((x, y) => ((y.l && y.l.n) || 0) - ((x.l && x.l.n) || 0) || x.a - y.a || x.b - y.b);
    for (const {a, b, ml, l} of list.slice(0, 500)) {
      const last = l ? [l.last[a + ">" + b], l.last[b + ">" + a]] : [];
      rows.push('<tr data-a="' + esc(m.name(a)) + '" data-b="' + esc(m.name(b)) + '" data-model="' + (ml ? 1 : 0) + '"><td>' +
        esc(m.name(a)) + " – " + esc(m.name(b)) + "</td><td>" + (ml ? dir(ml.ab) + " · " + dir(ml.ba) : "no link") + "</td><td>" +
        (l ? l.n : 0) + "</td><td>" + (l ? dir(last[0]) + " · " + dir(last[1]) : "-") + "</td><td>" + (l ? l.coll : 0) + "</td></tr>");
    }
    setRows(this.$("link-rows"), rows.join(""));
  }

  kpiRows() {
    const k = this.model.kpi;
    if (!k) return;
    this.$("kpi-window").textContent = "over " + k.window_s.toFixed(1) + " s";
    const rows = [];
    for (const [name, n] of Object.entries(k.nodes)) {
      const o = n.outcomes;
      rows.push('<tr data-name="' + esc(name) + '"><td>' + esc(name) + "</td><td>" + n.sent + "</td><td>" + n.airtime_ms.toFixed(1) +
        "</td><td>" + n.duty_pct.toFixed(3) + "</td><td>" + (o.received || 0) + "</td><td>" + (o.collision || 0) + "</td><td>" +
        (o.below_sensitivity || 0) + "</td><td>" + (o.not_listening || 0) + "</td><td>" + n.relays + "</td></tr>");
    }
    setRows(this.$("kpi-nodes"), rows.join(""));
    setRows(this.$("kpi-floods"), k.floods.slice().reverse().map(f => "<tr><td>#" + esc(f.hash) + "</td><td>" + esc(f.type) +
      "</td><td>" + esc(f.origin) + "</td><td>" + f.reached + "/" + f.of + "</td><td>" + (f.hops_max ?? "-") + "</td><td>" +
      (f.time_ms ? f.time_ms.p50.toFixed(1) : "-") + "</td><td>" + (f.time_ms ? f.time_ms.max.toFixed(1) : "-") + "</td></tr>").join(""));
  }

  // --- one frame -----------------------------------------------------------

  async openFrame(i) {
    // A frame just seen on the stream may not be on the server's list yet (a
    // loaded host can take seconds): ask again before giving up.
    let d, err;
    for (let tries = 0; tries < 10 && !d; tries++) {
      try { d = await api("/api/frame?i=" + i); } catch (e) { err = e; await new Promise(r => setTimeout(r, 500)); }
    }
    if (!d) {
      this.$("frame-title").textContent = "Transmission";
      this.$("frame-body").innerHTML = "<p>" + esc("Could not load it: " + err.message) + "</p>";
      this.$("frame").hidden = false;
      return;
    }
    this.$("frame-title").textContent = "Transmission " + d.id + " from " + d.from_name + " at " + hhmmss(d.t);
    const parts = [];
    const r = d.radio;
    parts.push("<p>" + d.len + " bytes, " + (d.airtime_us / 1000).toFixed(1) + " ms on the air, SF" + esc(r.sf) + " " +
      (r.bw / 1000) + " kHz 4/" + esc(r.cr) + ", " + esc(r.power) + " dBm</p>");
    if (d.error) parts.push("<p>" + esc(d.error) + "</p>");
    if (d.header) {
      const h = d.header;
      parts.push('<h3>Header</h3><table class="facts" id="frame-header">' + [
        ["header byte", "0x" + h.byte.toString(16).padStart(2, "0")], ["route", h.route], ["payload type", h.type],
        ["version", h.version], ["transport codes", h.transport_codes ? h.transport_codes.map(c => "0x" + c.toString(16).padStart(4, "0")).join(", ") : "none"],
        ["path length byte", "0x" + h.path_len.toString(16).padStart(2, "0") + " (" + h.hash_count + " × " + h.hash_size + " bytes)"],
        ["packet hash", h.packet_hash]].map(([a, b]) => "<tr><td>" + esc(a) + "</td><td>" + esc(b) + "</td></tr>").join("") + "</table>");
      parts.push('<h3>Path</h3><div id="frame-path">' + (d.path.length ? d.path.map(p => p.hash !== undefined
        ? "<code>" + esc(p.hash) + "</code>" + (p.node ? " " + esc(p.node) : "") : "<code>SNR " + (p.snr_x4 / 4) + " dB</code>").join(" → ") : "empty") + "</div>");
      parts.push('<h3>Payload (' + d.payload.length / 2 + ' bytes)</h3><div class="hex" id="frame-payload">' + hexDump(d.payload) + "</div>");
    }
    parts.push('<h3>Receivers</h3><table class="grid" id="frame-outcomes"><tr><th>station</th><th>outcome</th><th>RSSI</th><th>SNR</th></tr>' +
      d.outcomes.map(o => '<tr><td>' + esc(o.name) + '</td><td><span class="oc o-' + esc(o.outcome) + '">' + esc(o.outcome) + "</span></td><td>" +
        fmt(o.rssi) + "</td><td>" + fmt(o.snr) + "</td></tr>").join("") + "</table>" +
      (d.far ? '<p class="hint">' + d.far + " more stations got nothing (no link, or far below sensitivity)</p>" : ""));
    parts.push('<h3>Frame</h3><div class="hex">' + hexDump(d.hex) + "</div>");
    this.$("frame-body").innerHTML = parts.join("");
    this.$("frame").hidden = false;
  }

  // --- replay ----------------------------------------------------------------

  replayControls() {
    const sel = this.$("speed");
    for (const s of [0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 50]) sel.add(new Option(s + "×", s, false, s === 1));
    const ctl = (op, value) => api("/api/replay", {op: op, value: value}).then(st => this.replayState(st)).catch(() => {});
    this.$("play").onclick = () => ctl("play");
    this.$("pause").onclick = () => ctl("pause");
    this.$("step").onclick = () => ctl("step");
    sel.onchange = () => ctl("speed", Number(sel.value));
    const slider = this.$("slider");
    slider.oninput = () => { this.sliding = true; };
    slider.onchange = () => {
      this.sliding = false;
      const r = this.model.replay;
      if (r) ctl("seek", r.t0 + (r.t1 - r.t0) * slider.value / 1000);
    };
  }

  replayState(r) {
    this.model.replay = r;
    this.view.speed = r.speed;
    this.$("replay").hidden = false;
    this.$("replay").dataset.playing = r.playing ? "1" : "0";
    this.$("replay").dataset.pos = r.pos;
    if (!this.sliding) this.$("slider").value = r.t1 > r.t0 ? Math.round(1000 * (r.t - r.t0) / (r.t1 - r.t0)) : 0;
    if (Number(this.$("speed").value) !== r.speed) this.$("speed").value = r.speed;
    this.$("clock").textContent = (r.playing ? "playing " : "paused ") + (r.t - r.t0).toFixed(2) + " / " + (r.t1 - r.t0).toFixed(2) + " s";
  }
}

// Rebuilds a table body only when its rows changed, so that a row under the
// pointer stays the same element between refreshes.
function setRows(el, html) {
  if (el.lastHtml !== html) { el.innerHTML = html; el.lastHtml = html; }
}

function hexDump(hex) {
  const out = [];
  for (let o = 0; o < hex.length; o += 32) {
    const row = hex.slice(o, o + 32).match(/../g) || [];
    out.push('<span class="off">' + (o / 2).toString(16).padStart(4, "0") + "</span>  " + row.join(" "));
  }
  return out.join("<br>") || "(none)";
}

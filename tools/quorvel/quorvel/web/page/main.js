"use strict";
// Wires the event stream to the model, runs the drawing loop and keeps the
// figures a benchmark reads (window.quorvelView.stats()).

(function () {
  const model = new Model();
  const view = new View(document.getElementById("air"), model);
  const panels = new Panels(model, view);
  const $ = id => document.getElementById(id);
  const stats = {events: 0, batches: 0, delays: [], rateWindow: [], txWindow: [], live: false};

  function picture(p) {
    model.reset(p);
    view.selected = null; view.shownFlood = null;
    $("title").textContent = p.name;
    $("mode").textContent = p.mode === "live" ? "live mesh" : "recorded run";
    document.title = "quorvel: " + p.name;
    if (p.access) $("mode").textContent += " · " + p.access;
    $("replay").hidden = p.mode !== "replay";
    stats.live = false;
  }

  function ingest(events, quiet) {
    const now = performance.now();
    model.ingest(events, quiet, now);
    stats.events += events.length;
    stats.batches++;
    if (now - lastRate > 100) header(now);
    if (!quiet && events.length) {
      stats.rateWindow.push([now, events.length]);
      stats.txWindow.push([now, events.reduce((n, e) => n + (e.e === "tx"), 0)]);
      const last = events[events.length - 1];
      if (model.picture.mode === "live" && last.t) {
        stats.delays.push(Date.now() / 1000 - last.t);
        if (stats.delays.length > 2000) stats.delays.shift();
      }
    }
  }

  function connect() {
    const es = new EventSource("/events");
    es.addEventListener("picture", ev => picture(JSON.parse(ev.data)));
    es.addEventListener("history", ev => ingest(JSON.parse(ev.data), true));
    es.addEventListener("live", () => { stats.live = true; });
    es.addEventListener("batch", ev => ingest(JSON.parse(ev.data), false));
    es.addEventListener("kpi", ev => { model.kpi = JSON.parse(ev.data); model.dirty.kpi = true; });
    es.addEventListener("replay", ev => panels.replayState(JSON.parse(ev.data)));
    es.addEventListener("nodes", ev => {
      for (const [name, v] of Object.entries(JSON.parse(ev.data))) {
        const s = model.byName.get(name);
        if (s) { s.state = v.state; if (v.key) s.key = v.key; }
      }
      model.dirty.still = true; model.dirty.node = true;
    });
    es.onopen = () => { $("conn").textContent = "connected"; $("conn").classList.remove("off"); };
    es.onerror = () => { $("conn").textContent = "disconnected"; $("conn").classList.add("off"); };
  }

  function perSecond(window, now) {
    while (window.length && now - window[0][0] > 2000) window.shift();
    return window.reduce((a, b) => a + b[1], 0) / 2;
  }
  function rate(now) { return perSecond(stats.rateWindow, now); }

  // The header counts what the page holds: its transmissions, and the new ones per second.
  // It is written as events arrive too, so that it never lags what the map shows.
  let lastRate = 0;
  function header(now) {
    lastRate = now;
    $("rate").textContent = model.txs.length + " frames · " + perSecond(stats.txWindow, now).toFixed(1) + " frames/s";
  }

  function loop(now) {
    view.frame(now);
    panels.refresh(false);
    if (now - lastRate > 500) header(now);
    requestAnimationFrame(loop);
  }

  for (const b of document.querySelectorAll("#legend button")) {
    b.classList.toggle("off", !view.shown.has(b.dataset.o));
    b.addEventListener("click", () => {
      if (view.shown.has(b.dataset.o)) view.shown.delete(b.dataset.o); else view.shown.add(b.dataset.o);
      b.classList.toggle("off", !view.shown.has(b.dataset.o));
    });
  }

  const canvas = $("air"), tip = $("tip");
  function local(ev) { const r = canvas.getBoundingClientRect(); return [ev.clientX - r.left, ev.clientY - r.top]; }
  canvas.addEventListener("click", ev => {
    const [x, y] = local(ev), s = view.stationAt(x, y);
    if (s) return panels.select(s);
    const tx = view.txAt(x, y);
    if (tx) panels.openFrame(tx.i);
  });
  canvas.addEventListener("mousemove", ev => {
    const [x, y] = local(ev), s = view.stationAt(x, y);
    if (!s) { tip.hidden = true; return; }
    tip.hidden = false;
    tip.style.left = (x + 12) + "px"; tip.style.top = (y + 12) + "px";
    tip.textContent = s.name + " (station " + s.station + ")" + (s.key ? "\nkey " + s.key.slice(0, 8) + "…" : "");
  });

  function quantile(a, q) {
    if (!a.length) return null;
    const s = a.slice().sort((x, y) => x - y);
    return s[Math.min(s.length - 1, Math.floor(q * s.length))];
  }

  window.quorvelView = {
    model, view, panels,
    stats() {
      return {events: stats.events, batches: stats.batches, live: stats.live, txs: model.txs.length,
        stations: model.stations.size, rate: rate(performance.now()),
        frame_ms: {p50: quantile(view.frameMs, 0.5), p95: quantile(view.frameMs, 0.95), max: quantile(view.frameMs, 1)},
        frame_gap_ms: {p50: quantile(view.frameGap, 0.5), p95: quantile(view.frameGap, 0.95), max: quantile(view.frameGap, 1)},
        delay_s: {p50: quantile(stats.delays, 0.5), p95: quantile(stats.delays, 0.95), n: stats.delays.length}};
    },
    resetStats() { view.frameMs.length = 0; view.frameGap.length = 0; stats.delays.length = 0; },
  };

  connect();
  requestAnimationFrame(loop);
})();

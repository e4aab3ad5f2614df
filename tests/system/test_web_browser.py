#!/usr/bin/python3
"""The workbench's view in headless chromium: a running three-node line
(nodes, the topology's links, an advert and its outcomes, a frame's
details, a console command), the replay of that run (same transmissions in
order; pause stops them), the token of a view bound to 0.0.0.0, and a
screenshot of a flood over the 5x5 grid kept with the test's output.
Skipped (77) when chromium, chromedriver or selenium is missing."""
import collections
import os
import shutil
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import frames, trace, web  # noqa: E402
from quorvel.mesh import wait_until  # noqa: E402
from quorvel.web import scene  # noqa: E402

EXAMPLES = os.path.join(ROOT, "tools", "quorvel", "examples")
WAIT = 15.0
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--window-size=1400,900"]
TOKEN = "a-test-token-of-some-length-0123"


def browser_parts():
    """(chromium, chromedriver) or the reason they cannot be used."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    chromium = os.environ.get("TESSRA_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("TESSRA_CHROMEDRIVER") or shutil.which("chromedriver")
    for what, path, setting in (("chromium", chromium, "TESSRA_CHROMIUM"), ("chromedriver", driver, "TESSRA_CHROMEDRIVER")):
        if not path or not os.access(path, os.X_OK):
            return "%s is not %s" % (what, "at %s (%s)" % (path, setting) if path else "on PATH (or give %s)" % setting)
    return chromium, driver


def bin_dir():
    d = os.environ.get("TESSRA_BIN_DIR") or os.path.join(ROOT, "build", "bin")
    for p in ("tessra-repeater", "zorvic-ether"):
        if not os.access(os.path.join(d, p), os.X_OK):
            raise unittest.SkipTest("%s is not built" % os.path.join(d, p))
    return d


def output_dir():
    d = os.environ.get("TESSRA_TEST_OUTPUT") or os.path.join(os.getcwd(), "test-output", "system_web_browser")
    os.makedirs(d, exist_ok=True)
    return d


class Browser:
    def __init__(self, home):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        chromium, driver = browser_parts()
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for f in FLAGS:
            opts.add_argument(f)
        opts.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=home))
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        # The driver path is given, so selenium looks nothing up on the network.
        self.driver = webdriver.Chrome(service=Service(executable_path=driver), options=opts)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def until(self, fn, what, timeout=WAIT):
        return wait_until(fn, timeout, what)

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def click(self, selector):
        """Clicks the first element of a selector; again when a refresh of
        its table replaced it in between."""
        from selenium.common.exceptions import StaleElementReferenceException
        for _ in range(20):
            try:
                return self.css(selector)[0].click()
            except StaleElementReferenceException:
                time.sleep(0.05)
        raise AssertionError("%s kept changing under the pointer" % selector)

    def tab(self, name):
        self.css('#tabs button[data-tab="%s"]' % name)[0].click()

    def stations(self):
        return self.js("return window.quorvelView ? window.quorvelView.model.stations.size : -1")

    def tx_ids(self):
        """Transmission ids in the page's list, oldest first."""
        return self.js("return [...document.querySelectorAll('#tx-rows tr')].map(r => +r.dataset.txId).reverse()")

    def close(self):
        self.driver.quit()


class BrowserCase(unittest.TestCase):
    topology = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="web-test-")
        os.environ["HOME"] = cls.dir
        cls.mesh = quorvel.Mesh(quorvel.load(os.path.join(EXAMPLES, cls.topology)), bin_dir=bin_dir(),
                                run_dir=os.path.join(cls.dir, "run"), on_death=lambda d: None)
        cls.view = cls.browser = None
        try:
            cls.mesh.start()
            cls.view = web.serve_mesh(cls.mesh)
            cls.browser = Browser(cls.dir)
            cls.browser.driver.get(cls.view.url)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for x in (cls.browser, cls.view, cls.mesh):
            if x:
                x.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def advert(self, name):
        """Sends an advert from a node; the trace's transmission of it."""
        mark = self.mesh.mark()
        self.assertEqual(self.mesh[name].command("advert"), "OK - Advert sent")
        st = self.mesh.station_of(name)
        return self.mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == st, timeout=WAIT, since=mark,
                                    what="the advert of %s" % name)


class Line(BrowserCase):
    topology = "line3.toml"

    def test_1_three_nodes_and_the_topologys_links(self):
        b = self.browser
        b.until(lambda: b.stations() == 3, "three stations on the page")
        names = b.js("return [...window.quorvelView.model.stations.values()].map(s => [s.name, s.key])")
        self.assertEqual(sorted(n for n, _ in names), ["A", "B", "C"])
        self.assertEqual(dict(names)["B"], self.mesh["B"].public_key)
        b.tab("links")
        rows = b.until(lambda: b.css("#link-rows tr"), "the links table")
        pairs = {(r.get_attribute("data-a"), r.get_attribute("data-b")) for r in rows
                 if r.get_attribute("data-model") == "1"}
        self.assertEqual(pairs, {("A", "B"), ("B", "C")})          # A and C are cut

    def test_2_an_advert_flies_with_its_outcomes_and_its_frame_opens(self):
        b = self.browser
        tx = self.advert("A")
        b.tab("txs")
        sel = '#tx-rows tr[data-tx-id="%d"]' % tx["id"]
        b.until(lambda: b.css(sel + ' span[data-to="B"][data-outcome="received"]'), "transmission %d with B's outcome"
                % tx["id"])
        row = b.js("const r = document.querySelector(arguments[0]); return [r.dataset.from, r.textContent]", sel)
        self.assertEqual(row[0], "A")
        self.assertIn("flood advert h0", row[1])
        self.assertIn("1 far", row[1])                             # C does not hear A
        b.click(sel + " td")
        b.until(lambda: b.css("#frame:not([hidden]) #frame-header"), "the frame's details")
        header = b.css("#frame-header")[0].text
        self.assertIn("flood", header)
        self.assertIn("advert", header)
        payload = b.css("#frame-payload")[0].text
        self.assertTrue(payload.replace(" ", "").replace("\n", "").find(self.mesh["A"].public_key[:16].lower()) >= 0,
                        payload)                                   # an advert starts with its sender's key
        b.css("#frame-close")[0].click()
        # B's relay carries B's hash in its path.
        relay = self.mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 2 and e["t"] >= tx["t"], timeout=WAIT)
        b.until(lambda: b.css('#tx-rows tr[data-tx-id="%d"]' % relay["id"]), "B's relay")
        b.click('#tx-rows tr[data-tx-id="%d"] td' % relay["id"])
        b.until(lambda: b.css("#frame:not([hidden]) #frame-path"), "the relay's details")
        self.assertIn(self.mesh["B"].hash, b.css("#frame-path")[0].text)
        self.assertIn("B", b.css("#frame-path")[0].text)
        b.css("#frame-close")[0].click()
        stats = b.js("return window.quorvelView.stats()")
        print("trace-to-page delay: %s" % stats["delay_s"], file=sys.stderr)

    def test_3_a_console_command_typed_in_the_page_gets_the_reply(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        b = self.browser
        b.until(lambda: b.stations() == 3, "three stations")
        canvas = b.css("#air")[0]
        x, y, w, h = b.js("""const s = window.quorvelView.model.byName.get('C'), c = document.getElementById('air');
                             return [s.px, s.py, c.clientWidth, c.clientHeight];""")
        ActionChains(b.driver).move_to_element_with_offset(canvas, int(x - w / 2), int(y - h / 2)).click().perform()
        b.until(lambda: b.css("#node-name") and b.css("#node-name")[0].text == "C", "C's panel")
        box = b.css("#console-in")[0]
        box.send_keys("get owner.info", Keys.ENTER)
        b.until(lambda: "> east end of the line" in b.css("#console-out")[0].text, "C's reply in the console")
        box.send_keys("no-such-command", Keys.ENTER)
        b.until(lambda: len(b.css("#console-out div")) >= 4, "the second reply")
        self.assertIn("C> no-such-command", b.css("#console-out")[0].text)

    def test_4_the_replay_shows_the_same_transmissions_in_order_and_pause_stops_them(self):
        self.advert("B")
        self.mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 3, timeout=WAIT)

        def complete():
            # every frame so far with its outcome at each station it reached
            evs = trace.read(self.mesh.trace_path)
            outcomes = collections.Counter(e["id"] for e in evs if e["ev"] == "rx")
            return evs if all(outcomes[e["id"]] == len(e["near"]) for e in evs if e["ev"] == "tx") else None
        events = wait_until(complete, WAIT, "the outcomes of every frame in the trace")
        ids = [e["id"] for e in events if e["ev"] == "tx"]
        picture = scene.of_run(events, self.mesh.run_dir)
        b = self.browser
        with Served(web.serve_trace(events, picture, speed=2.0, playing=False)) as replay:
            b.driver.get(replay.url)
            b.until(lambda: b.stations() == 3, "the recorded run's stations")
            b.tab("txs")
            self.assertEqual(b.tx_ids(), [])
            b.css("#play")[0].click()
            b.until(lambda: b.tx_ids() == ids, "the replayed transmissions %s" % ids, timeout=WAIT + 10)
            # Slowly from the start, then paused after the first.
            b.css("#step")[0].click()       # a step at the end pauses, and play starts over
            b.js("document.getElementById('speed').value = '0.05'; document.getElementById('speed').onchange()")
            b.until(lambda: replay.source.replay.state()["speed"] == 0.05, "the slow speed")
            b.css("#play")[0].click()
            b.until(lambda: len(b.tx_ids()) == 1, "the first transmission again")
            b.css("#pause")[0].click()
            b.until(lambda: not replay.source.replay.state()["playing"], "the pause")
            state = replay.source.replay.state()
            shown = b.tx_ids()
            nxt = next(e["t"] for e in events[state["pos"]:] if e["ev"] == "tx")
            wait = (nxt - state["t"]) / state["speed"] + 0.5    # when the next would have come
            time.sleep(min(wait, 10))
            self.assertEqual(b.tx_ids(), shown)
            self.assertEqual(replay.source.replay.state()["pos"], state["pos"])
            b.css("#step")[0].click()
            b.until(lambda: len(b.tx_ids()) == len(shown) + 1, "one transmission more after a step")
            self.assertEqual(b.tx_ids(), ids[:len(shown) + 1])

    def test_5_bound_to_any_address_the_page_needs_the_token(self):
        b = self.browser
        with Served(web.serve_mesh(self.mesh, host="0.0.0.0", token=TOKEN)) as v:
            url = "http://127.0.0.1:%d/" % v.port
            b.driver.get(url)
            self.assertIn("requires the token", b.css("body")[0].text)
            self.assertEqual(b.js("return typeof window.quorvelView"), "undefined")
            b.driver.get(url + "?token=" + TOKEN)
            b.until(lambda: b.stations() == 3, "the page after the token")
            self.assertEqual(b.driver.current_url, url)             # the token left the address bar
            self.assertIn("token required", b.css("#mode")[0].text)


class Served:
    def __init__(self, view):
        self.view = view

    def __enter__(self):
        return self.view

    def __exit__(self, *exc):
        self.view.close()


class Grid(BrowserCase):
    topology = "grid5x5.toml"

    def test_a_flood_over_the_grid_is_drawn_hop_by_hop(self):
        b = self.browser
        b.until(lambda: b.stations() == 25, "25 stations")
        self.assertEqual(b.js("return [...window.quorvelView.model.stations.values()].filter(s => s.x === null).length"), 0)
        first = self.advert("A1")
        h = frames.packet_hash(frames.decode(bytes.fromhex(first["hex"]))).hex()[:8]
        spread = "const m = window.quorvelView.model, f = m.floods.get(arguments[0]); " \
                 "return f ? [...f.hop].map(([st, h]) => [m.name(st), h]) : []"
        b.until(lambda: len(b.js(spread, h)) >= 6, "the flood past its first hops")
        path = os.path.join(output_dir(), "grid5x5-flood.png")
        b.driver.save_screenshot(path)
        print("screenshot of the flood: %s" % path, file=sys.stderr)
        # Over when the air has been quiet for a second (every relay is out by then).
        b.until(lambda: time.time() - max(e["t"] for e in self.mesh.trace.since(0)) > 1.0, "the end of the flood",
                timeout=30)
        stations = {n.name: n.station for n in self.mesh.nodes.values()}
        (flood,) = [f for f in quorvel.compute_kpi(self.mesh.trace.since(0), stations).floods if f["hash"] == h]
        want = dict(flood["hops"], A1=0)
        b.until(lambda: dict(b.js(spread, h)) == want, "the page's hops %s" % want)
        if "E5" in want:
            self.assertGreaterEqual(want["E5"], 8)              # the far corner, four neighbours each


if __name__ == "__main__":
    parts = browser_parts()
    if isinstance(parts, str):
        print("skipped: %s (scripts/bootstrap.sh installs chromium, chromium-driver and python3-selenium)" % parts)
        sys.exit(77)
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The operator console (web/) as an operator uses it: headless Chromium,
driven by Selenium, against the real daemon running on the host simulator.

    console_test.py --daemon build/kx-server --web web --sim tests/sim/hostsim.py --out DIR \
                    --cache build/tests/cache [unittest args]

The console is served over HTTP from a loopback port and pointed at the
daemon with its "ws" query parameter; a private MariaDB holds the dial plan
that every tenant update rewrites. Every wait in a test is for something the
page shows. A screenshot of the tenant list goes to DIR, the daemon's debug
log too.
"""

import argparse
import functools
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

OPTIONS = None  # the command line, parsed in main()
WAIT_SECONDS = 60  # generous: a loaded machine with a sanitized daemon is slow
RESELLER_PASSWORD = "Kestrel-Harbour-7391"
# The resources of the Capacity view, with the unit it names them in.
CAPACITY_UNITS = [("cpu", "cores"), ("memory", "GB"), ("diskspace", "GB")]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def figure(value):
    """A figure as the console shows it: two decimals at most, no trailing zeros."""
    return f"{round(value, 2):g}"


def read(path):
    with open(path) as file:
        return file.read()


def mariadb_options(data):
    # Small and unsynchronised: the data lives as long as the test.
    return ["--no-defaults", f"--datadir={data}", "--user=root", "--innodb-buffer-pool-size=16M",
            "--innodb-log-file-size=4M", "--innodb-flush-method=nosync", "--innodb-doublewrite=0"]


class DialPlanDatabase:
    """A private MariaDB on a unix socket with the SIP proxy's tables, which
    every tenant update rewrites; the C++ tests' helper does the same and
    shares its fresh data directory, made once per build."""

    KAMAILIO_TABLES = "/usr/share/kamailio/mysql"

    def __init__(self, scratch):
        os.makedirs(scratch)
        self.socket = os.path.join(scratch, "mysqld.sock")
        data = os.path.join(scratch, "data")
        shutil.copytree(self.fresh_data_directory(), data)
        self.process = subprocess.Popen(
            ["mariadbd", *mariadb_options(data), f"--socket={self.socket}", "--skip-networking",
             f"--pid-file={scratch}/mysqld.pid", f"--log-error={scratch}/error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_until_answering()
            self.sql("", "CREATE DATABASE kamailio")
            self.sql("kamailio", "".join(read(os.path.join(self.KAMAILIO_TABLES, f"{name}-create.sql"))
                                         for name in ("standard", "dialplan", "domain")))
        except BaseException:
            self.stop()
            raise
        self.source = f"root@unix({self.socket})/kamailio"

    @staticmethod
    def fresh_data_directory():
        cache = os.path.join(OPTIONS.cache, "mariadb-data")
        if not os.path.exists(cache):
            os.makedirs(OPTIONS.cache, exist_ok=True)
            fresh = f"{cache}.new-{os.getpid()}"
            subprocess.run(["mariadb-install-db", *mariadb_options(fresh), "--auth-root-authentication-method=normal",
                            "--skip-test-db"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                os.rename(fresh, cache)
            except OSError:
                pass  # another test process made it first; either will do
            shutil.rmtree(fresh, ignore_errors=True)
        return cache

    def wait_until_answering(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            ping = subprocess.run(["mariadb-admin", "--no-defaults", "-S", self.socket, "-uroot", "ping"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ping.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("MariaDB does not answer")

    def sql(self, database, text):
        subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-uroot", *([database] if database else [])],
                       input=text.encode(), check=True, stdout=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


class SimulatedHost:
    """The daemon in a scratch root, with the host simulator's programs and
    one PBX image, as scripts/run prepares its demonstration."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kx-web-")
        self.port = free_port()
        self.prepare_root()
        self.dial_plan = DialPlanDatabase(os.path.join(self.root, "mariadb"))
        self.log = open(os.path.join(self.root, "daemon.log"), "wb")
        try:
            self.start_daemon()
        except BaseException:
            self.stop()
            raise

    def start_daemon(self):
        env = dict(os.environ, KX_SERVER_ROOT=self.root, KX_SERVER_LISTEN=f"127.0.0.1:{self.port}",
                   KX_SERVER_MYSQL=self.dial_plan.source,
                   PATH=f"{self.root}/sim-bin:{os.environ.get('PATH', '/usr/bin:/bin')}")
        self.process = subprocess.Popen([OPTIONS.daemon, "-d", os.path.join(self.root, "kx-server.sqlite")],
                                        cwd=self.root, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.wait_until_listening()

    def prepare_root(self):
        for folder in ("etc/apache2/sites-available", "etc/apache2/sites-enabled", "etc/apache2/includes",
                       "etc/iptables", "proc", "tmp"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        with open(os.path.join(self.root, "proc/meminfo"), "w") as meminfo:
            meminfo.write("MemTotal:       16777216 kB\n")
        self.simulator("install")
        self.simulator("add-image", json.dumps({
            "aliases": [{"name": "pbx"}], "properties": {"description": "PBX on CentOS"},
            "sim": {"family": "centos", "version": "5.2.1", "extensions": 12, "serial": "V7654321"}}))

    def simulator(self, command, *args):
        subprocess.run([sys.executable, OPTIONS.sim, command, self.root, *args], check=True, stdout=subprocess.DEVNULL)

    def container(self, name):
        """The simulated container as the simulator holds it."""
        state = subprocess.run([sys.executable, OPTIONS.sim, "state", self.root], check=True, capture_output=True)
        return json.loads(state.stdout)["containers"][name]

    def api(self, request):
        """One request to the daemon's provisioning API; its reply."""
        call = urllib.request.Request(f"http://127.0.0.1:{self.port}/", data=json.dumps(request).encode(),
                                      headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(call, timeout=WAIT_SECONDS) as reply:
            return json.loads(reply.read())

    # The next call of the program whose arguments hold the words fails.
    def fail_next(self, program, words, stderr):
        self.simulator("fail", json.dumps({"program": program, "words": words, "container": "", "times": 1,
                                           "stderr": stderr, "exit": 1}))

    def wait_until_listening(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"kx-server exited with {self.process.returncode}:\n{self.log_tail()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"kx-server does not listen on {self.port}:\n{self.log_tail()}")

    def restart(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.start_daemon()

    def admin_password(self):
        return read(os.path.join(self.root, "var/lib/kx-server/init_password")).strip()

    def log_tail(self, lines=40):
        with open(os.path.join(self.root, "daemon.log"), "rb") as file:
            return b"\n".join(file.read().splitlines()[-lines:]).decode(errors="replace")

    def stop(self):
        if hasattr(self, "process"):
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        self.dial_plan.stop()
        shutil.copy(os.path.join(self.root, "daemon.log"), os.path.join(OPTIONS.out, "daemon.log"))
        shutil.rmtree(self.root, ignore_errors=True)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=directory))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def chromium():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1500,1000", "--lang=en-US"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OPTIONS.out, exist_ok=True)
        cls.host = SimulatedHost()
        cls.addClassCleanup(cls.host.stop)
        cls.web = serve(OPTIONS.web)
        cls.addClassCleanup(cls.web.server_close)
        cls.addClassCleanup(cls.web.shutdown)
        cls.url = f"http://127.0.0.1:{cls.web.server_address[1]}/?ws=ws://127.0.0.1:{cls.host.port}/"
        cls.browser = chromium()
        cls.addClassCleanup(cls.browser.quit)

    def setUp(self):
        # A fresh page without a stored session: the session is forgotten
        # on a page of the same origin that does not run the console.
        self.browser.get(self.url.replace("/?", "/style.css?"))
        self.browser.execute_script("sessionStorage.clear()")
        self.browser.get(self.url)
        self.visible("login-form")

    def tearDown(self):
        # The page that clears the session asks for a favicon the server
        # does not have.
        errors = [entry["message"] for entry in self.browser.get_log("browser")
                  if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]]
        self.assertEqual(errors, [], "the page logged errors")
        self.assertNotRegex(read(os.path.join(self.host.root, "daemon.log")), "ERROR: AddressSanitizer|runtime error:",
                            "the daemon met a sanitizer")

    # Waiting.

    def wait(self, condition, what, seconds=WAIT_SECONDS):
        """Waits until condition() is truthy; its value."""
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.1,
                                 ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                                 ).until(lambda _: condition())
        except TimeoutException:
            self.fail(f"waited in vain for {what}\npage says: {self.text('flash')!r}\n"
                      f"activity: {self.text('activity')!r}\ndaemon log:\n{self.host.log_tail()}")

    def visible(self, element_id):
        return self.wait(lambda: self.element(element_id) if self.element(element_id).is_displayed() else None,
                         f"#{element_id} to show")

    def element(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def css(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def text(self, element_id):
        try:
            return self.element(element_id).text
        except NoSuchElementException:
            return ""

    def cell(self, tenant, column):
        return self.css(f'#tenants tr[data-name="{tenant}"] td.{column}').text

    def wait_for_cell(self, tenant, column, value):
        self.wait(lambda: self.cell(tenant, column) == value, f"{column} of {tenant} to read {value!r}")

    def activity_entry(self, state, what):
        """The activity entry in that state whose text is exactly `what`."""
        for entry in self.browser.find_elements(By.CSS_SELECTOR, f"#activity li.state-{state}"):
            if entry.find_element(By.CSS_SELECTOR, ".what").text == what:
                return entry
        return None

    def failure_reason(self, what):
        entry = self.activity_entry("failed", what)
        return entry.find_element(By.CSS_SELECTOR, ".reason").text if entry else ""

    # Acting.

    def log_in(self, username, password):
        self.type_into(self.element("login-username"), username)
        self.type_into(self.element("login-password"), password)
        self.element("login-submit").click()

    def log_in_as_admin(self):
        self.log_in("admin", self.host.admin_password())
        self.visible("tenants")

    # The list is drawn anew with each notification, so a row found a moment
    # ago may be gone: find it again until the click lands.
    def click_in_row(self, tenant, button):
        self.wait(lambda: self.css(f'#tenants tr[data-name="{tenant}"] button.{button}').click() or True,
                  f"the {button} button of {tenant}")

    def type_into(self, element, text):
        element.clear()
        element.send_keys(text)

    def open_view(self, name):
        self.css(f'#nav button[data-view="{name}"]').click()

    def screenshot(self, name):
        path = os.path.join(OPTIONS.out, name)
        self.browser.save_screenshot(path)
        print(f"\nscreenshot: {path}", file=sys.stderr)

    # The tests.

    def test_login_failures_show_the_daemons_answer(self):
        for username, password, shown in [("admin", "not-the-password", "Wrong user name or password."),
                                          ("", "whatever", "Username empty"),
                                          ("admin", "", "Password empty")]:
            with self.subTest(username=username, password=password):
                self.log_in(username, password)
                self.wait(lambda: self.text("login-error") == shown, f"the login error {shown!r}")
                self.assertFalse(self.element("workspace").is_displayed())

    def test_session_survives_a_reload_until_logout(self):
        self.log_in_as_admin()
        self.browser.refresh()
        self.visible("tenants")
        self.assertFalse(self.element("login-view").is_displayed())
        self.assertIn("admin", self.text("user-name"))

        self.element("logout").click()
        self.visible("login-form")
        self.browser.refresh()
        self.visible("login-form")
        self.assertEqual(self.text("login-error"), "")

    def test_reconnects_and_resumes_after_a_restart_of_the_daemon(self):
        self.log_in_as_admin()
        self.open_view("events")
        self.visible("events")
        self.host.restart()
        self.wait(lambda: self.text("flash").startswith("Connected again."), "the console to reconnect")
        self.visible("events")
        self.assertFalse(self.element("login-view").is_displayed())
        # While the daemon was away the browser logged its refused connections.
        refused = [entry["message"] for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertTrue(all("WebSocket connection" in message for message in refused), refused)

    def test_tenant_lifecycle(self):
        self.log_in_as_admin()
        # A fresh host has no external interface: the daemon says where to
        # set it.
        self.element("new-tenant").click()
        self.type_into(self.visible("tenant-name"), "acme")
        self.element("tenant-save").click()
        self.wait(lambda: self.css("#tenant-form .form-error").text == "External Interface must be defined in Settings dialog",
                  "the daemon's refusal in the form")
        self.choose_external_interface()
        self.create_tenant("acme")
        self.wait_for_cell("acme", "status", "running")
        self.wait(lambda: self.activity_entry("done", "Create acme"), "the creation to be done")
        self.screenshot("tenants.png")

        self.click_in_row("acme", "stop")
        self.wait_for_cell("acme", "status", "stopped")
        self.wait(lambda: self.activity_entry("done", "Stop acme"), "the stop to be done")

        self.host.fail_next("vorn-lxc", ["start"], "Error: no room for acme")
        self.click_in_row("acme", "start")
        self.wait(lambda: "no room for acme" in self.failure_reason("Start acme"),
                  "the failed start with its reason in the activity list")

        self.change_memory("acme", "2")
        self.wait_for_cell("acme", "memory", "2")
        self.wait(lambda: self.activity_entry("done", "Update acme"), "the update to be done")
        self.wait_for_cell("acme", "status", "stopped")

        self.click_in_row("acme", "remove")
        self.visible("ask-yes").click()
        self.wait(lambda: self.activity_entry("done", "Remove acme"), "the removal to be done")
        self.wait(lambda: not self.browser.find_elements(By.CSS_SELECTOR, '#tenants tr[data-name="acme"]'),
                  "acme to leave the list")

    def test_host_administration(self):
        self.log_in_as_admin()
        self.open_view("resellers")
        for shown in ("", "Name must be unique"):
            self.visible("new-reseller").click()
            form = self.visible("reseller-form")
            for name, value in (("name", "northwind"), ("displayname", "Northwind"), ("company_name", "Northwind Ltd")):
                self.type_into(form.find_element(By.NAME, name), value)
            form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
            if shown:
                self.wait(lambda: self.css("#reseller-form .form-error").text == shown, f"the refusal {shown!r}")
            else:
                self.wait(lambda: self.css('#resellers tr[data-name="northwind"]'), "the new reseller in the list")

        self.open_view("plans")
        self.visible("add-plan").click()
        row = self.browser.find_elements(By.CSS_SELECTOR, "#plans tbody tr")[-1]
        self.type_into(row.find_element(By.NAME, "name"), "XL")
        self.type_into(row.find_element(By.NAME, "diskspace"), "3")
        self.element("plans-save").click()
        self.wait(lambda: self.css(".view-plans .form-error").text == "Disk Space is invalid. Must be at least 4GB",
                  "the refused plan")
        self.type_into(row.find_element(By.NAME, "diskspace"), "40")
        self.element("plans-save").click()
        self.wait(lambda: "XL" in [i.get_attribute("value") for i in self.browser.find_elements(By.CSS_SELECTOR, '#plans input[name="name"]')]
                  and self.text("flash").startswith("Resource plans saved."), "the saved plan")

        self.open_view("did")
        routes = os.path.join(OPTIONS.out, "routes.csv")
        with open(routes, "w") as file:
            file.write('"Tenant name","Pattern"\n"nobody","4420*"\n')
        self.visible("did-file").send_keys(routes)
        self.element("did-import").click()
        self.wait(lambda: "Imported" in self.text("import-result"), "the import's outcome")
        self.assertIn("I: line 1: no container nobody found. Skipping", self.text("import-result"))

        self.open_view("events")
        self.wait(lambda: self.css('#events tr[data-event="reseller-created"]'), "the reseller's creation in the event log")

    def test_tenant_snapshots(self):
        os.makedirs(os.path.join(self.host.root, "var/backups/kx"), exist_ok=True)
        self.log_in_as_admin()
        self.open_view("settings")
        self.type_into(self.visible("setting-snapshot-directory"), "backups")
        self.element("settings-save").click()
        self.wait(lambda: self.css("#settings-form .form-error").text == "Snapshot directory must be an absolute path",
                  "the refused snapshot directory")
        self.choose_external_interface(snapshot_directory="/var/backups/kx")
        self.create_tenant("snappy")
        self.wait_for_cell("snappy", "status", "running")
        uuid = self.css('#tenants tr[data-name="snappy"]').get_attribute("data-uuid")
        self.click_in_row("snappy", "snapshots")
        self.visible("snapshots")
        self.wait(lambda: self.text("snapshots").endswith("No snapshots yet."), "the empty list")

        # Taken by name, again by the same name (refused), and without one.
        self.take_snapshot("before")
        self.wait(lambda: self.snapshot_cell("before", "size") == "16.0 KiB", "the new snapshot with its size")
        self.wait(lambda: self.activity_entry("done", "Snapshot snappy: before"), "the snapshot to be done")
        self.take_snapshot("before")
        self.wait(lambda: self.snapshot_error() == "Snapshot before already exists", "the refused name")
        self.take_snapshot("")
        self.wait(lambda: len(self.snapshot_names()) == 2, "the snapshot named by the time")
        self.assertRegex(self.snapshot_names()[1], r"^\d{8}-\d{6}$")

        # The restore takes away what was written after the snapshot.
        files = dict(self.host.container("snappy").get("files") or {}, **{"/root/later.txt": "later\n"})
        self.host.simulator("set", "containers.snappy.files", json.dumps(files))
        self.click_in_snapshot_row("before", "restore")
        self.visible("ask-yes").click()
        self.wait(lambda: self.activity_entry("done", "Restore snapshot snappy: before"), "the restore to be done")
        self.assertNotIn("/root/later.txt", self.host.container("snappy").get("files") or {})

        # The export's file and size, from its notification; a second
        # export of it would overwrite the first and is refused.
        self.click_in_snapshot_row("before", "export")
        file = "/var/backups/kx/snappy-before.tar.gz"
        self.wait(lambda: self.text("snapshot-exports") != "", "the exported file")
        size = os.path.getsize(os.path.join(self.host.root, file[1:]))
        self.assertLess(size, 1024, "the simulator's export is small: its size shows in bytes")
        self.assertEqual(self.text("snapshot-exports"), f"{file} ({size} B)")
        self.wait(lambda: self.activity_entry("done", f"Export snapshot snappy: before → {file} ({size} B)"),
                  "the export in the activity list")
        self.click_in_snapshot_row("before", "export")
        self.wait(lambda: self.snapshot_error() == f"Export file {file} already exists", "the refused second export")

        # What a provisioning system does shows without a reload.
        token = self.host.api({"action": "authenticate", "username": "admin",
                               "password": self.host.admin_password()})["token"]
        reply = self.host.api({"action": "create-snapshot", "token": token, "id": uuid, "snapshot": "from-api"})
        self.assertEqual(reply["status"], "pending", reply)
        self.wait(lambda: "from-api" in self.snapshot_names(), "the snapshot taken through the API")

        self.click_in_snapshot_row("before", "remove")
        self.visible("ask-yes").click()
        self.wait(lambda: "before" not in self.snapshot_names(), "the removed snapshot to leave the list")
        self.assertEqual(len(self.snapshot_names()), 2)

    def take_snapshot(self, name):
        self.type_into(self.element("snapshot-name"), name)
        self.element("snapshot-create").click()

    def snapshot_names(self):
        return [row.get_attribute("data-name") for row in self.browser.find_elements(By.CSS_SELECTOR, "#snapshots tbody tr[data-name]")]

    def snapshot_cell(self, snapshot, column):
        return self.css(f'#snapshots tr[data-name="{snapshot}"] td.{column}').text

    def snapshot_error(self):
        return self.css(".view-snapshots .form-error").text

    def click_in_snapshot_row(self, snapshot, button):
        self.wait(lambda: self.css(f'#snapshots tr[data-name="{snapshot}"] button.{button}').click() or True,
                  f"the {button} button of snapshot {snapshot}")

    # Named to run after test_tenant_lifecycle, which needs a host without an
    # external interface.
    def test_tenant_shares_in_the_capacity_view_follow_creation_change_and_removal(self):
        self.log_in_as_admin()
        self.choose_external_interface()
        self.open_view("capacity")
        self.visible("capacity")
        memory = '#capacity [data-resource="memory"]'
        # The host of 16 GB, at the default over-provision of 100%.
        self.wait(lambda: self.css(memory).get_attribute("data-allowed") == "16", "the memory allowed")
        # The simulated storage of 100 GiB: disk has no over-provision.
        self.assertEqual(self.css('#capacity [data-resource="diskspace"]').get_attribute("data-allowed"), "100")
        given = {key: float(self.css(f'#capacity [data-resource="{key}"]').get_attribute("data-given"))
                 for key in ("cpu", "memory", "diskspace")}
        # No reload may come between here and the end: it would take this away.
        self.browser.execute_script("window.capacityPageMark = true")

        token = self.api({"action": "authenticate", "username": "admin", "password": self.host.admin_password()})["token"]
        tenant = {"action": "create-tenant", "token": token, "name": "capa", "image": "pbx", "diskspace": 5, "memory": 1.5,
                  "cpu": 0.2}
        created = self.api(tenant)
        self.api_task(token, created["task_id"])
        self.wait_for_given("memory", given["memory"] + 1.5)
        self.wait_for_given("cpu", given["cpu"] + 0.2)
        self.wait_for_given("diskspace", given["diskspace"] + 5)
        self.assertTrue(self.css('#capacity [data-resource="memory"] .share[data-name="capa"]'))
        self.wait(lambda: self.css('#capacity-shares tr[data-name="capa"] td.memory').text.startswith("1.5 ("),
                  "capa's memory share")
        self.screenshot("capacity.png")

        self.api_task(token, self.api({**tenant, "action": "update-tenant", "id": created["id"], "memory": 2.5})["task_id"])
        self.wait_for_given("memory", given["memory"] + 2.5)

        self.api_task(token, self.api({"action": "delete-tenant", "token": token, "id": created["id"]})["task_id"])
        self.wait_for_given("memory", given["memory"])
        self.wait(lambda: not self.browser.find_elements(By.CSS_SELECTOR, '#capacity-shares tr[data-name="capa"]'),
                  "capa to leave the shares")
        self.assertTrue(self.browser.execute_script("return window.capacityPageMark === true"), "the page was reloaded")

    # Named to run after test_tenant_lifecycle, which needs a host without an
    # external interface. Two other tenants at least stand behind "other
    # tenants" at every step, so that no one of them shows through the sum.
    def test_tenant_shares_seen_by_a_reseller_name_only_its_own_tenants(self):
        self.log_in_as_admin()
        self.choose_external_interface()
        self.open_view("resellers")
        for name in ("alder", "birch"):
            self.create_reseller(name, RESELLER_PASSWORD)
        self.element("logout").click()
        self.visible("login-form")
        admin = self.api({"action": "authenticate", "username": "admin", "password": self.host.admin_password()})["token"]
        tokens = {name: self.api({"action": "authenticate", "username": name, "password": RESELLER_PASSWORD})["token"]
                  for name in ("alder", "birch")}
        self.addCleanup(self.remove_tenants_of, admin, tokens.values())
        # The other reseller's processors and memory are odd enough not to
        # turn up in the page by chance; disk comes in whole gigabytes, as
        # times and percentages do.
        tenants = {
            "alder-one": ("alder", 0.2, 1, 4), "alder-two": ("alder", 0.1, 0.5, 4),
            "birch-one": ("birch", 0.35, 1.37, 7), "birch-two": ("birch", 0.45, 2.63, 9),
            "birch-three": ("birch", 0.15, 0.55, 5),
        }
        ids = {}

        def create(name):
            reseller, cpu, memory, diskspace = tenants[name]
            created = self.api({"action": "create-tenant", "token": tokens[reseller], "name": name, "image": "pbx",
                                "cpu": cpu, "memory": memory, "diskspace": diskspace})
            self.api_task(tokens[reseller], created["task_id"])
            ids[name] = created["id"]

        def delete(name):
            reseller = tenants[name][0]
            self.api_task(tokens[reseller],
                          self.api({"action": "delete-tenant", "token": tokens[reseller], "id": ids[name]})["task_id"])

        for name in ("alder-one", "birch-one", "birch-two"):
            create(name)
        self.log_in("alder", RESELLER_PASSWORD)
        self.visible("tenants")
        self.open_view("capacity")
        self.visible("capacity")
        self.browser.execute_script("window.capacityPageMark = true")

        # The daemon tells a reseller nothing of another reseller's tenants,
        # so the view takes in their change with the next change of its own.
        for what, steps in [
            ("as first shown", []),
            ("another reseller's tenant created, then one of its own", [(create, "birch-three"), (create, "alder-two")]),
            ("another reseller's tenant removed, then one of its own", [(delete, "birch-one"), (delete, "alder-two")]),
        ]:
            with self.subTest(what):
                for step, name in steps:
                    step(name)
                everyone = self.api({"action": "tenants", "token": admin})["tenants"]
                own = self.api({"action": "tenants", "token": tokens["alder"]})["tenants"]
                strange_figures = [value for name in ids if name.startswith("birch") for value in tenants[name][1:3]]
                self.check_reseller_capacity(everyone, own, strange_figures)
        self.assertTrue(self.browser.execute_script("return window.capacityPageMark === true"), "the page was reloaded")

    def check_reseller_capacity(self, everyone, own, strange_figures):
        """The reseller's view shows its own tenants by name, and the others
        only as one summed segment: none of their names, ids or owners, nor
        any of `strange_figures`, is in the page."""
        own_names = sorted(tenant["name"] for tenant in own)
        given = {key: sum(tenant[key] for tenant in everyone) for key, _ in CAPACITY_UNITS}

        def shown_as_given():
            names = sorted(row.get_attribute("data-name")
                           for row in self.browser.find_elements(By.CSS_SELECTOR, "#capacity-shares tr[data-name]"))
            return names == own_names and all(
                self.css(f'#capacity [data-resource="{key}"]').get_attribute("data-given") == figure(value)
                for key, value in given.items())
        self.wait(shown_as_given, f"{own_names} and the figures of every tenant given")

        for key, unit in CAPACITY_UNITS:
            bar = self.css(f'#capacity [data-resource="{key}"]')
            segments = bar.find_elements(By.CSS_SELECTOR, ".share:not(.others)")
            self.assertEqual(sorted(segment.get_attribute("data-name") for segment in segments), own_names)
            for tenant in own:
                self.assertEqual(bar.find_element(By.CSS_SELECTOR, f'.share[data-name="{tenant["name"]}"]')
                                 .get_attribute("title"), f"{tenant['name']}: {figure(tenant[key])} {unit}")
            others = bar.find_elements(By.CSS_SELECTOR, ".share.others")
            self.assertEqual(len(others), 1, key)
            rest = given[key] - sum(tenant[key] for tenant in own)
            self.assertEqual(others[0].get_attribute("title"), f"other tenants: {figure(rest)} {unit}")
            self.assertIsNone(others[0].get_attribute("data-name"))
            scale = max(float(bar.get_attribute("data-allowed")), given[key])
            width = float(re.fullmatch(r"width: ([\d.]+)%;?", others[0].get_attribute("style")).group(1))
            self.assertAlmostEqual(width, 100 * rest / scale, delta=0.05)

        page = self.browser.page_source
        strangers = [tenant for tenant in everyone if tenant["name"] not in own_names]
        words = [value for tenant in strangers for value in (tenant["name"], tenant["id"], tenant["owner"]) if value]
        figures = [figure(value) for value in strange_figures]
        shown = [word for word in words if word in page] + [
            shown for shown in figures if re.search(r"(?<![\d.])" + re.escape(shown) + r"(?!\d)", page)]
        self.assertEqual(shown, [], "what the page shows of other resellers' tenants")

    def remove_tenants_of(self, admin, tokens):
        for token in tokens:
            for tenant in self.api({"action": "tenants", "token": token})["tenants"]:
                self.api_task(admin, self.api({"action": "delete-tenant", "token": admin, "id": tenant["id"]})["task_id"])

    def create_reseller(self, name, password):
        self.visible("new-reseller").click()
        form = self.visible("reseller-form")
        for field, value in (("name", name), ("displayname", name.title()), ("company_name", f"{name.title()} Ltd"),
                             ("password", password)):
            self.type_into(form.find_element(By.NAME, field), value)
        form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
        self.wait(lambda: self.css(f'#resellers tr[data-name="{name}"]'), f"the reseller {name} in the list")

    def wait_for_given(self, resource, value):
        shown = figure(value)
        self.wait(lambda: self.css(f'#capacity [data-resource="{resource}"]').get_attribute("data-given") == shown,
                  f"{shown} of {resource} given")

    # The provisioning API, as a provisioning system beside the operator.
    def api(self, request):
        answer = urllib.request.urlopen(f"http://127.0.0.1:{self.host.port}/", json.dumps(request).encode(),
                                        timeout=WAIT_SECONDS + 30)
        reply = json.loads(answer.read())
        self.assertNotEqual(reply.get("status"), "error", f"{request['action']}: {reply}")
        return reply

    def api_task(self, token, task_id):
        outcome = self.api({"action": "task", "token": token, "task_id": task_id, "wait": 60})["task"]
        self.assertEqual(outcome["state"], "done", outcome)

    # Creation needs the external interface: set it as an operator does,
    # keeping the new settings through the confirmation.
    def choose_external_interface(self, snapshot_directory=None):
        self.open_view("settings")
        interface = Select(self.visible("setting-interface"))
        names = [option.get_attribute("value") for option in interface.options if option.get_attribute("value")]
        self.assertTrue(names, "the host offers no network interface")
        interface.select_by_value("eth0" if "eth0" in names else names[0])
        if snapshot_directory is not None:
            self.type_into(self.element("setting-snapshot-directory"), snapshot_directory)
        self.element("settings-save").click()
        self.visible("confirm-keep").click()
        self.wait(lambda: self.text("flash").startswith("Settings saved; the new host whitelist is kept."),
                  "the settings to be kept")
        self.open_view("tenants")
        self.visible("tenants")

    def create_tenant(self, name):
        self.element("new-tenant").click()
        self.type_into(self.visible("tenant-name"), name)
        form = self.element("tenant-form")
        self.css("#tenant-form .add-service").click()
        self.type_into(form.find_element(By.NAME, "service-name"), "Admin")
        self.type_into(form.find_element(By.NAME, "service-port"), "8080")
        self.css("#tenant-form .add-address").click()
        self.type_into(form.find_element(By.NAME, "whitelist-address"), "198.51.100.7")
        form.find_element(By.CSS_SELECTOR, 'input[name="whitelist-service"][title="Admin"]').click()
        form.find_element(By.CSS_SELECTOR, 'input[data-app="frontdesk"]').click()
        self.element("tenant-save").click()
        self.visible("tenants")

    def change_memory(self, name, memory):
        self.click_in_row(name, "edit")
        form = self.visible("tenant-form")
        # What creation stored comes back: the whitelist entry, and the
        # host port forwarded to the tenant's own service.
        self.assertEqual(form.find_element(By.NAME, "whitelist-address").get_attribute("value"), "198.51.100.7")
        self.assertTrue(form.find_element(By.CSS_SELECTOR, 'input[name="whitelist-service"][title="Admin"]').is_selected())
        self.type_into(form.find_element(By.NAME, "memory"), memory)
        self.element("tenant-save").click()
        self.visible("tenants")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cache", required=True, help="where the fresh MariaDB data directory is kept")
    OPTIONS, rest = parser.parse_known_args()
    for name in ("daemon", "web", "sim", "out", "cache"):
        setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

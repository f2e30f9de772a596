#!/usr/bin/env python3
"""The Debian package of the build under test. cpack makes it from the build
tree into a scratch directory (nothing is compiled again); Debian's own
tools then read it, and its files are checked as a host would use them: the
systemd unit by systemd-analyze, the example front site by Apache, the
binary by starting it the way the unit does.

The machine's own /usr and /etc stay untouched: where a check needs the
package installed, it runs in a private mount namespace in which the
unpacked files are laid over /usr (read-only overlay) and scratch copies
stand in for /etc/apache2 and /etc/ssl. Those checks skip where namespaces
or overlays cannot be made.

  package_test.py --build DIR --source DIR --version X.Y.Z --cpack PATH
"""
import argparse
import configparser
import glob
import gzip
import json
import os
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ARGS = None

SITE = "usr/share/doc/kx-server/examples/apache2/000-kx-server.conf"
UNIT = "usr/lib/systemd/system/kx-server.service"
MAN_PAGE = "usr/share/man/man8/kx-server.8.gz"
FRONT_ADDRESS = "192.0.2.10"


def run(command, **options):
    """Runs a command to its end; raises with its output when it fails."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def control_fields(text):
    """The fields of a Debian control file; continuation lines joined."""
    fields, name = {}, None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def package_names(relation):
    """The package names of a Depends-style field, versions and alternatives aside."""
    names = set()
    for item in relation.split(","):
        for alternative in item.split("|"):
            if alternative.strip():
                names.add(re.split(r"[\s(]", alternative.strip(), maxsplit=1)[0])
    return names


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_listening(process, port, log_path, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("kx-server exited early:\n" + read(log_path))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("kx-server did not listen:\n" + read(log_path))


def read(path):
    with open(path, errors="replace") as file:
        return file.read()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def installed_view(root):
    """The shell line that lays the unpacked package over /usr, read-only."""
    return f'mount -t overlay overlay -o "lowerdir={root}/usr:/usr" /usr'


def in_namespace(script, network=False):
    """The command that runs a shell script in private mount (and network) namespaces."""
    command = ["unshare", "--mount", "--propagation", "private"]
    if network:
        command.append("--net")
    return command + ["sh", "-ec", script]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kx-package-")
        out = os.path.join(cls.scratch, "out")
        run([ARGS.cpack, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", out])
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.scratch, "root")
        run(["dpkg", "-x", cls.deb, cls.root])
        cls.unit = configparser.ConfigParser(interpolation=None, strict=False)
        cls.unit.optionxform = str
        cls.unit.read(os.path.join(cls.root, UNIT))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def scratch_dir(self, name):
        return tempfile.mkdtemp(prefix=name + "-", dir=self.scratch)

    def require_namespaces(self):
        probe = subprocess.run(in_namespace(installed_view(self.root) + "\ntrue"), capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace with an overlay here: " + probe.stderr)

    # --- what dpkg sees ---

    def test_control_names_the_package_its_version_and_relations(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"kx-server_{ARGS.version}_{arch}.deb")
        fields = control_fields(run(["dpkg-deb", "-I", self.deb, "control"]).stdout)
        self.assertEqual(fields["Package"], "kx-server")
        self.assertEqual(fields["Version"], ARGS.version)
        self.assertEqual(fields["Architecture"], arch)
        depends = package_names(fields["Depends"])
        # The programs it drives, and (from dpkg-shlibdeps) the libraries it links.
        for name in ("apache2", "iptables", "libmariadb3", "libc6", "libsqlite3-0", "libssl3", "libsodium23"):
            self.assertIn(name, depends, fields["Depends"])
        self.assertNotIn("kamailio", depends)
        self.assertEqual(package_names(fields["Recommends"]), {"kamailio", "kamailio-mysql-modules"})

    def test_maintainer_scripts_are_executable_shell(self):
        info = run(["dpkg-deb", "-I", self.deb]).stdout
        control = self.scratch_dir("control")
        run(["dpkg-deb", "-e", self.deb, control])
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, rf"\*\s+{script}\s", info)
            path = os.path.join(control, script)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
            run(["sh", "-n", path])

    def test_files_owners_and_modes(self):
        listing = {}
        for line in run(["dpkg-deb", "-c", self.deb]).stdout.splitlines():
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            listing[path.removeprefix("./").rstrip("/")] = (mode, owner)
        expected = {
            "usr/sbin/kx-server": "-rwxr-xr-x",
            "usr/sbin/vorn-lxc": "-rwxr-xr-x",
            UNIT: "-rw-r--r--",
            MAN_PAGE: "-rw-r--r--",
            "usr/share/kx-server/web": "drwxr-xr-x",
            "var/lib/kx-server": "drwx------",
            SITE: "-rw-r--r--",
            "usr/share/doc/kx-server/examples/kamailio/kamailio.cfg": "-rw-r--r--",
            "usr/share/doc/kx-server/README.md": "-rw-r--r--",
            "usr/share/doc/kx-server/monitoring.md": "-rw-r--r--",
            "usr/share/doc/kx-server/examples/prometheus/prometheus.yml": "-rw-r--r--",
            "usr/share/doc/kx-server/examples/prometheus/kx-server-alerts.yml": "-rw-r--r--",
        }
        for path, mode in expected.items():
            self.assertIn(path, listing)
            self.assertEqual(listing[path][0], mode, path)
        for path, (mode, owner) in listing.items():
            self.assertEqual(owner, "root/root", path)
            # Everything under /usr but the state directory; nothing in /etc,
            # where the daemon itself writes.
            self.assertTrue(path in ("", "usr", "var", "var/lib", "var/lib/kx-server") or path.startswith("usr/"),
                            path)
            if mode.startswith("d") and path != "var/lib/kx-server":
                self.assertEqual(mode, "drwxr-xr-x", path)

    def test_documentation_is_that_of_docs(self):
        # The README and every page of docs/ with the API's description; the
        # SIP proxy's files only as examples.
        source = os.path.join(ARGS.source, "docs")
        pages = {name for name in os.listdir(source) if name.endswith(".md")} | {"api.json"}
        self.assertIn("configuration.md", pages)
        installed = os.path.join(self.root, "usr/share/doc/kx-server")
        self.assertEqual(sorted(os.listdir(installed)), sorted(pages | {"README.md", "examples"}))
        for name in pages:
            with open(os.path.join(source, name), "rb") as page, open(os.path.join(installed, name), "rb") as copy:
                self.assertEqual(copy.read(), page.read(), name)

    def test_console_files_are_those_of_web(self):
        source = os.path.join(ARGS.source, "web")
        installed = os.path.join(self.root, "usr/share/kx-server/web")
        self.assertTrue(os.path.isdir(installed))
        self.assertEqual(relative_files(installed), relative_files(source))

    # --- the manual page ---

    def man(self, *arguments):
        """man on the packaged page, as lintian runs it: 80 columns, UTF-8."""
        environment = {name: value for name, value in os.environ.items() if not name.startswith("MAN")}
        environment.update({"MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        return subprocess.run(["man", *arguments, "-l", os.path.join(self.root, MAN_PAGE)],
                              env=environment, capture_output=True, text=True)

    def test_manual_page_formats_without_a_warning(self):
        result = self.man("--warnings")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertIn("EXIT STATUS", result.stdout)

    def test_manual_page_is_section_8_compressed_alike_on_every_build(self):
        with open(os.path.join(self.root, MAN_PAGE), "rb") as file:
            packed = file.read()
        # gzip's header: no file name stored, no time, the best compression.
        self.assertEqual(packed[:3], b"\x1f\x8b\x08")
        self.assertEqual(packed[3] & 0x08, 0, "the source file's name is stored")
        self.assertEqual(packed[4:8], b"\0\0\0\0", "the source file's time is stored")
        self.assertEqual(packed[8], 2, "not compressed with -9")
        headers = [shlex.split(line) for line in gzip.decompress(packed).decode().splitlines()
                   if line.startswith(".TH ")]
        self.assertEqual(len(headers), 1, headers)
        self.assertEqual(headers[0][1:3], ["KX-SERVER", "8"])
        # What whatis and apropos will say, read from the NAME section.
        whatis = run(["lexgrog", os.path.join(self.root, MAN_PAGE)]).stdout
        self.assertRegex(whatis, r': "kx-server - \S.*"$')

    def test_manual_page_gives_the_binarys_command_line_and_every_variable_it_reads(self):
        formatted = self.man()
        self.assertEqual(formatted.returncode, 0, formatted.stderr)
        sections = manual_sections(formatted.stdout)
        usage = run([os.path.join(self.root, "usr/sbin/kx-server"), "--help"]).stdout
        forms = [re.sub(r"[<>]", "", line.removeprefix("usage:").strip())
                 for line in usage.splitlines() if line.lstrip().startswith(("usage:", "kx-server"))]
        self.assertEqual(sections["SYNOPSIS"], forms)
        options = re.findall(r"^\s+(-\w)\s", usage, re.MULTILINE)
        self.assertIn("-d", options)
        entries = {line.split()[0] for line in sections["OPTIONS"]}
        self.assertLessEqual(set(options) | {"--help", "--version"}, entries)
        read_by_code = set()
        for path in glob.glob(os.path.join(ARGS.source, "src/**/*.[ch]*"), recursive=True):
            read_by_code.update(re.findall(r"KX_SERVER_[A-Z0-9_]+", read(path)))
        self.assertTrue(read_by_code)
        described = {line for line in sections["ENVIRONMENT"] if re.fullmatch(r"KX_SERVER_[A-Z0-9_]+", line)}
        self.assertEqual(described, read_by_code)

    # --- the systemd unit ---

    def test_unit_runs_the_packaged_binary_on_its_state_directory(self):
        service = self.unit["Service"]
        command = shlex.split(service["ExecStart"])
        self.assertEqual(command[0], "/usr/sbin/kx-server")
        self.assertTrue(os.access(os.path.join(self.root, command[0].lstrip("/")), os.X_OK))
        # The database is named outright and lies in the state directory.
        state = "/var/lib/" + service["StateDirectory"]
        self.assertEqual(state, "/var/lib/kx-server")
        self.assertEqual(service["WorkingDirectory"], state)
        self.assertEqual(os.path.dirname(command[-1]), state)
        self.assertEqual(service["StateDirectoryMode"], "0700")
        self.assertEqual(service["Restart"], "on-failure")
        self.assertEqual(service.get("User", "root"), "root")
        self.assertEqual(service["StandardError"], "journal")
        self.assertEqual(self.unit["Install"]["WantedBy"], "multi-user.target")

    def test_unit_passes_systemd_analyze_verify(self):
        self.require_namespaces()
        # verify needs no running systemd; it resolves ExecStart on this
        # machine's /usr, where the overlay puts the packaged binary. It
        # reports a bad setting but still exits 0, hence the output check.
        result = subprocess.run(
            in_namespace(f"{installed_view(self.root)}\nexec systemd-analyze verify /{UNIT}"),
            capture_output=True, text=True)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("kx-server", output)

    # --- the example front site ---

    def prepare_apache(self):
        """A copy of this machine's /etc/apache2 with the site enabled by
        the steps its own header gives, and a snakeoil pair in an /etc/ssl
        stand-in. Returns the script lines that mount them (with the
        package), the lines that give Apache its environment, and the
        directory of its pid file and logs."""
        apache = self.scratch_dir("apache2")
        shutil.copytree("/etc/apache2", apache, symlinks=True, dirs_exist_ok=True)
        shutil.copy(os.path.join(self.root, SITE), os.path.join(apache, "sites-available"))
        steps = [line.lstrip("# ").split() for line in read(os.path.join(self.root, SITE)).splitlines()
                 if re.match(r"#\s+a2(enmod|dismod|ensite|dissite) ", line)]
        self.assertEqual([step[0] for step in steps], ["a2enmod", "a2dissite", "a2ensite"])
        for step in steps:
            run(step, env={**os.environ, "APACHE_CONFDIR": apache})
        ssl = self.scratch_dir("ssl")
        os.makedirs(os.path.join(ssl, "certs"))
        os.makedirs(os.path.join(ssl, "private"))
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kx-test",
             "-keyout", os.path.join(ssl, "private/ssl-cert-snakeoil.key"),
             "-out", os.path.join(ssl, "certs/ssl-cert-snakeoil.pem")])
        state = self.scratch_dir("apache-run")
        mounts = "\n".join([
            installed_view(self.root),
            f'mount --bind "{apache}" /etc/apache2',
            f'mount --bind "{ssl}" /etc/ssl',
        ])
        environment = "\n".join([
            ". /etc/apache2/envvars",
            f'export APACHE_RUN_DIR="{state}" APACHE_LOCK_DIR="{state}" APACHE_LOG_DIR="{state}"'
            f' APACHE_PID_FILE="{state}/apache2.pid"',
        ])
        return mounts, environment, state

    def test_front_site_passes_apache_check(self):
        self.require_namespaces()
        mounts, environment, _ = self.prepare_apache()
        # The global name keeps a machine without one from warning about it.
        result = subprocess.run(in_namespace(f'{mounts}\n{environment}\nexec apache2 -t -C "ServerName localhost"'),
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        # No warning either, such as a missing DocumentRoot.
        self.assertEqual(result.stderr.strip(), "Syntax OK")

    def test_front_site_serves_console_api_and_websocket(self):
        """The real Apache with the site, and the packaged daemon behind it
        on its default address, in network and mount namespaces of their own."""
        self.require_namespaces()
        mounts, environment, apache_state = self.prepare_apache()
        holder = subprocess.Popen(
            in_namespace(f"ip link set lo up\nip addr add {FRONT_ADDRESS}/32 dev lo\n{mounts}\n"
                         "echo ready\nexec sleep 600", network=True),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(stop, holder)
        if holder.stdout.readline().strip() != "ready":
            holder.wait()
            self.skipTest("no network namespace here: " + holder.stderr.read())
        enter_network = ["nsenter", "-t", str(holder.pid), "-n"]
        enter_both = enter_network + ["-m"]

        daemon_root = self.scratch_dir("front-daemon")
        daemon_log = os.path.join(daemon_root, "daemon.log")
        # No KX_SERVER_LISTEN: the site expects the daemon's default address.
        daemon_environment = without_kx_settings(os.environ)
        daemon_environment["KX_SERVER_ROOT"] = daemon_root
        with open(daemon_log, "w") as log:
            daemon = subprocess.Popen(enter_both + ["/usr/sbin/kx-server", "-n", "-d"], cwd=daemon_root,
                                      env=daemon_environment, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(stop, daemon)
        apache = subprocess.Popen(
            enter_both + ["sh", "-ec", f'{environment}\nexec apache2 -D FOREGROUND -C "ServerName localhost"'],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(stop, apache)

        client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "front_client.py")
        answer = subprocess.run(enter_network + [sys.executable, client, FRONT_ADDRESS],
                                capture_output=True, text=True, timeout=90)
        context = (answer.stderr + "\nApache error log:\n" + read_if_any(os.path.join(apache_state, "error.log")) +
                   "\ndaemon log:\n" + read_if_any(daemon_log)[-3000:])
        self.assertEqual(answer.returncode, 0, context)
        seen = json.loads(answer.stdout)

        # Plain HTTP goes to the same place over HTTPS.
        self.assertEqual(seen["http"]["status"], 301)
        self.assertEqual(seen["http"]["location"], "https://pbx.example.com/ws?x=1")
        # The console's files, the API at /api and the WebSocket at /ws.
        self.assertEqual(seen["console"]["status"], 200)
        index = os.path.join(self.root, "usr/share/kx-server/web/index.html")
        if os.path.exists(index):
            self.assertEqual(seen["console"]["body"], read(index))
        self.assertEqual(seen["api"]["status"], 200)
        self.assertEqual(json.loads(seen["api"]["body"]), {"apiversion": 2})
        self.assertIn(" 101 ", seen["websocket"]["status_line"] + " ")
        self.assertTrue(json.loads(seen["websocket"]["message"])["version"].startswith(ARGS.version))
        # The daemon saw the browser's own address, from X-Forwarded-For.
        self.assertEqual(re.findall(r"ws\.accept\((.*)\)", read(daemon_log)), [FRONT_ADDRESS])

    # --- the binary ---

    def test_binary_starts_as_the_unit_says_and_answers_version(self):
        """The packaged binary on a simulated host: its command line and
        working directory are the unit's, every absolute path moved under a
        scratch root that is also KX_SERVER_ROOT."""
        host = self.scratch_dir("host")
        run(["dpkg", "-x", self.deb, host])
        run([sys.executable, ARGS.simulator, "install", host])
        service = self.unit["Service"]
        command = [host + word if word.startswith("/") else word for word in shlex.split(service["ExecStart"])]
        port = free_port()
        environment = without_kx_settings(os.environ)
        environment.update({"KX_SERVER_ROOT": host, "KX_SERVER_LISTEN": f"127.0.0.1:{port}",
                            "PATH": os.path.join(host, "sim-bin") + os.pathsep + os.environ["PATH"]})
        log_path = os.path.join(self.scratch, "binary.log")
        with open(log_path, "w") as log:
            daemon = subprocess.Popen(command, cwd=host + service["WorkingDirectory"], env=environment,
                                      stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(stop, daemon)
        wait_until_listening(daemon, port, log_path)

        request = urllib.request.Request(f"http://127.0.0.1:{port}/", data=b'{"action":"version"}', method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            self.assertEqual(response.status, 200)
            self.assertEqual(json.loads(response.read()), {"apiversion": 2})
        first_line = read(log_path).splitlines()[0]
        self.assertRegex(first_line, r"Version: " + re.escape(ARGS.version) + r"(-[0-9a-f]+)?$")
        # Its database, password file and reset token all in the state directory.
        state = os.path.join(host, "var/lib/kx-server")
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700)
        self.assertTrue(os.path.isfile(os.path.join(state, "kx-server.sqlite")))
        password = os.path.join(state, "init_password")
        self.assertEqual(stat.S_IMODE(os.stat(password).st_mode), 0o600)
        self.assertEqual(os.path.getsize(password), 15)


def manual_sections(text):
    """The stripped lines of a formatted manual page by section heading."""
    sections, heading = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            heading = line.strip()
            sections[heading] = []
        elif heading and line.strip():
            sections[heading].append(line.strip())
    return sections


def relative_files(top):
    if not os.path.isdir(top):
        return set()
    found = set()
    for directory, subdirectories, files in os.walk(top):
        subdirectories[:] = [name for name in subdirectories if not name.startswith(".")]
        found.update(os.path.relpath(os.path.join(directory, name), top) for name in files if not name.startswith("."))
    return found


def without_kx_settings(environment):
    return {name: value for name, value in environment.items() if not name.startswith("KX_SERVER_")}


def read_if_any(path):
    return read(path) if os.path.exists(path) else ""


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--simulator", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

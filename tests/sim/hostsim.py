#!/usr/bin/env python3
"""A stand-in for the host programs the daemon drives, for tests.

The daemon runs lxc, /usr/sbin/vorn-lxc, /sbin/zfs, /bin/systemctl,
/usr/sbin/kamcmd, /bin/hostname and tcpdump. Tests cannot have LXD or a PBX,
so `install` puts small executables at those places under a test root; they
all call into this module, which answers from one JSON state file and appends
every call to a log the test can read back.

Layout under ROOT:
  sim/hostsim.py     a copy of this module, so the root is self-contained
  sim/state.json     containers, images, storage, host name, faults
  sim/state.lock     flock'ed around every read-modify-write of the state
  sim/calls.jsonl    one JSON line per call: program, argv, stdin
  usr/bin/lxc, usr/sbin/vorn-lxc, sbin/zfs, bin/systemctl, usr/sbin/kamcmd,
  bin/hostname       the programs the daemon runs by absolute path
  sim-bin/lxc, sim-bin/tcpdump
                     the programs it finds through PATH

The scripts know their root, so they work even when the caller's environment
lacks KX_SIM_STATE; when that variable is set it names the state file instead.

Command line (used by the C++ test helper):
  hostsim.py install ROOT
  hostsim.py install-programs ROOT OTHER-ROOT
                                 (the programs under OTHER-ROOT too, sharing
                                 ROOT's state and log)
  hostsim.py add-container ROOT NAME [FIELDS-JSON]
  hostsim.py add-image ROOT IMAGE-JSON
  hostsim.py set ROOT DOTTED.KEY VALUE-JSON
  hostsim.py fail ROOT FAULT-JSON
  hostsim.py calls ROOT          (prints the call log as one JSON array)
  hostsim.py clear-calls ROOT
  hostsim.py state ROOT          (prints the state)
  hostsim.py reset ROOT          (fresh state, empty log)
"""

import copy
import fcntl
import json
import os
import re
import select
import shutil
import signal
import sys
import time

sys.dont_write_bytecode = True

# Where each stand-in goes under the root, and the program name it logs.
# Programs found through PATH log their bare name; the others their host path.
PROGRAMS = [
    ("usr/bin/lxc", "/usr/bin/lxc"),
    ("usr/sbin/vorn-lxc", "/usr/sbin/vorn-lxc"),
    ("sbin/zfs", "/sbin/zfs"),
    ("bin/systemctl", "/bin/systemctl"),
    ("usr/sbin/kamcmd", "/usr/sbin/kamcmd"),
    ("bin/hostname", "/bin/hostname"),
    ("sim-bin/lxc", "lxc"),
    ("sim-bin/tcpdump", "tcpdump"),
]

PATH_DIR = "sim-bin"

METRICS = ("rooms", "wallboard-count", "callvista-agents", "supervision-users", "webdialer", "desktop")

TIMESTAMP = "2024-01-15T10:00:00.000000000Z"
NEVER = "0001-01-01T00:00:00Z"


class Unsupported(Exception):
    """A command line that no caller should produce."""


class Failure(Exception):
    """A command that fails the way the real program would."""

    def __init__(self, stderr, code=1, stdout=""):
        super().__init__(stderr)
        self.stderr = stderr
        self.code = code
        self.stdout = stdout


# ---------------------------------------------------------------- the state


def fresh_state():
    return {
        "containers": {},
        "images": [],
        "storage": {
            "driver": "dir",
            "total": 107374182400,
            "used": 10737418240,
            "zfs_available": 96636764160,
            "zfs_used": 10737418240,
        },
        "hostname": "pbxhost.example.com",
        "reloads": {},
        "faults": [],
        "next_address": 10,
    }


def container_defaults(name, address_number):
    serial = "V%07d" % (1000000 + address_number)
    return {
        "name": name,
        "status": "Running",
        "image": "",
        "ipv4": "10.99.0.%d" % address_number,
        "ipv6": "",
        "hwaddr": "00:16:3e:00:00:%02x" % (address_number % 256),
        # Replaces the whole network map when not null:
        # {"eth0": [{"family": .., "address": .., "scope": ..}], ...}
        "network": None,
        "cpu_allowance": "100ms/100ms",
        "memory": "1024MiB",
        "disk": "10GiB",
        "disk_path": "/",
        # Replaces the whole devices map when not null.
        "devices": None,
        # Extra config keys, shown as they are.
        "config": {},
        # "centos" (has /etc/yum), "debian" (has /etc/apt), "both" or "none".
        "family": "centos",
        "dirs": [],
        "files": {},
        "packages": [],
        # Packages the container's repositories do not have: installing one fails.
        "missing_packages": [],
        "serial": serial,
        "version": "5.1.0",
        "system_name": serial,
        "extensions": 0,
        "metrics": {},
        "configured": False,
        "upgrades": 0,
    }


def image_defaults(number):
    fingerprint = ("%02x" % number) * 32
    return {
        "auto_update": False,
        "properties": {"architecture": "amd64", "description": "", "os": "centos", "version": ""},
        "public": False,
        "expires_at": NEVER,
        "profiles": ["default"],
        "aliases": [],
        "architecture": "x86_64",
        "cached": False,
        "filename": "lxd.tar.xz",
        "fingerprint": fingerprint,
        "size": 512000000,
        "update_source": None,
        "type": "container",
        "created_at": TIMESTAMP,
        "last_used_at": NEVER,
        "uploaded_at": TIMESTAMP,
        # Simulator-only: what a container made from this image starts with
        # (any container field, "family" above all); not printed by lxc.
        "sim": {},
    }


class Root:
    def __init__(self, root, state_path=None):
        self.root = os.path.abspath(root)
        self.sim = os.path.join(self.root, "sim")
        self.state_path = state_path or os.path.join(self.sim, "state.json")
        self.lock_path = os.path.join(os.path.dirname(self.state_path), "state.lock")
        self.calls_path = os.path.join(os.path.dirname(self.state_path), "calls.jsonl")

    def locked(self):
        return Locked(self)


class Locked:
    """Holds the state lock and the loaded state; saves on a clean exit."""

    def __init__(self, root):
        self.root = root
        self.state = None
        self.dirty = False

    def __enter__(self):
        self.lock = open(self.root.lock_path, "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            with open(self.root.state_path) as f:
                self.state = json.load(f)
        except FileNotFoundError:
            self.state = fresh_state()
            self.dirty = True
        return self

    def save(self):
        self.dirty = True

    def __exit__(self, kind, value, trace):
        try:
            if self.dirty and kind is None:
                write_json(self.root.state_path, self.state)
        finally:
            fcntl.flock(self.lock, fcntl.LOCK_UN)
            self.lock.close()
        return False

    def log(self, program, argv, stdin):
        with open(self.root.calls_path, "a") as f:
            f.write(json.dumps({"program": program, "argv": argv, "stdin": stdin}) + "\n")


def write_json(path, value):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        json.dump(value, f, indent=1)
    os.replace(temporary, path)


# ------------------------------------------------------------------- faults


def word_matches(word, arg):
    return word == arg or os.path.basename(arg) == word


def fault_matches(fault, program, args):
    if not word_matches(fault.get("program", ""), program):
        return False
    position = 0
    for word in fault.get("words", []):
        while position < len(args) and not word_matches(word, args[position]):
            position += 1
        if position == len(args):
            return False
        position += 1
    container = fault.get("container", "")
    return not container or container in args


def take_fault(state, program, args):
    """The first fault for this call, used up once when it has a count."""
    for index, fault in enumerate(state["faults"]):
        if fault_matches(fault, program, args):
            taken = dict(fault)
            times = fault.get("times")
            if times is not None:
                if times <= 1:
                    del state["faults"][index]
                else:
                    fault["times"] = times - 1
            return taken
    return None


# ------------------------------------------------------------ lxc rendering


def address_list(container):
    addresses = []
    if container.get("ipv4"):
        addresses.append({"family": "inet", "address": container["ipv4"], "netmask": "24", "scope": "global"})
    if container.get("ipv6"):
        addresses.append({"family": "inet6", "address": container["ipv6"], "netmask": "64", "scope": "global"})
    mac = container.get("hwaddr", "00:16:3e:00:00:00").split(":")
    link = "fe80::216:3eff:fe%s:%s%s" % (mac[3], mac[4], mac[5])
    addresses.append({"family": "inet6", "address": link, "netmask": "64", "scope": "link"})
    return addresses


def render_interface(addresses, hwaddr, host_name):
    return {
        "addresses": [
            {"family": a.get("family", ""), "address": a.get("address", ""), "netmask": a.get("netmask", "24"),
             "scope": a.get("scope", "")}
            for a in addresses
        ],
        "counters": {"bytes_received": 1024, "bytes_sent": 2048, "packets_received": 10, "packets_sent": 20},
        "hwaddr": hwaddr,
        "host_name": host_name,
        "mtu": 1500,
        "state": "up",
        "type": "broadcast",
    }


def render_network(container):
    if container.get("network") is not None:
        return {
            name: render_interface(addresses, container.get("hwaddr", ""), "veth" + name)
            for name, addresses in container["network"].items()
        }
    loopback = [
        {"family": "inet", "address": "127.0.0.1", "netmask": "8", "scope": "local"},
        {"family": "inet6", "address": "::1", "netmask": "128", "scope": "local"},
    ]
    return {
        "eth0": render_interface(address_list(container), container.get("hwaddr", ""), "veth1a2b3c4d"),
        "lo": render_interface(loopback, "", ""),
    }


def render_devices(container):
    if container.get("devices") is not None:
        return copy.deepcopy(container["devices"])
    root = {"path": container.get("disk_path", "/"), "pool": "default", "type": "disk"}
    if container.get("disk"):
        root["size"] = container["disk"]
    return {"root": root}


def render_container(container):
    running = container["status"] == "Running"
    config = {
        "image.architecture": "amd64",
        "image.description": container.get("image", ""),
        "image.os": container.get("family", ""),
        "volatile.base_image": "ab" * 32,
        "volatile.eth0.hwaddr": container.get("hwaddr", ""),
        "volatile.last_state.power": "RUNNING" if running else "STOPPED",
    }
    if container.get("cpu_allowance"):
        config["limits.cpu.allowance"] = container["cpu_allowance"]
    if container.get("memory"):
        config["limits.memory"] = container["memory"]
    config.update(container.get("config") or {})
    devices = render_devices(container)
    expanded_devices = {"eth0": {"name": "eth0", "network": "lxdbr0", "type": "nic"}}
    expanded_devices.update(devices)
    state = {
        "status": container["status"],
        "status_code": 103 if running else 102,
        "disk": {},
        "memory": {"usage": 123456789 if running else 0, "usage_peak": 0, "swap_usage": 0, "swap_usage_peak": 0},
        # LXD has no network facts for a stopped container.
        "network": render_network(container) if running else None,
        "pid": 4242 if running else 0,
        "processes": 37 if running else 0,
        "cpu": {"usage": 1000000000 if running else 0},
    }
    return {
        "architecture": "x86_64",
        "config": config,
        "devices": devices,
        "ephemeral": False,
        "profiles": ["default"],
        "stateful": False,
        "description": "",
        "created_at": TIMESTAMP,
        "expanded_config": dict(config),
        "expanded_devices": expanded_devices,
        "name": container["name"],
        "status": container["status"],
        "status_code": 103 if running else 102,
        "last_used_at": TIMESTAMP,
        "location": "none",
        "type": "container",
        "project": "default",
        "backups": None,
        "state": state,
        "snapshots": None,
    }


def render_image(image):
    shown = copy.deepcopy(image)
    shown.pop("sim", None)
    return shown


def dumps(value):
    return json.dumps(value, separators=(",", ":")) + "\n"


# ---------------------------------------------------------------- programs


def need(condition):
    if not condition:
        raise Unsupported()


def find_container(state, name, missing_text):
    container = state["containers"].get(name)
    if container is None:
        raise Failure(missing_text % {"name": name})
    return container


def run_lxc(locked, args):
    state = locked.state
    need(args)
    if args[:3] == ["list", "--format", "json"]:
        need(len(args) <= 4)
        names = sorted(state["containers"])
        if len(args) == 4:
            # A bare filter word matches names from their start, as a
            # regular expression, just as LXD's does: "c1" lists "c10" too.
            pattern = re.compile(args[3])
            names = [n for n in names if pattern.match(n)]
        return dumps([render_container(state["containers"][n]) for n in names])
    if args == ["image", "list", "--format", "json"]:
        return dumps([render_image(i) for i in state["images"]])
    if args == ["storage", "info", "default", "--bytes"]:
        return storage_info(state)
    if args[0] == "exec":
        need(len(args) >= 4 and args[2] == "--")
        return run_in_container(locked, args[1], args[3:])
    raise Unsupported()


def storage_info(state):
    storage = state["storage"]
    names = sorted(state["containers"])
    lines = [
        "info:",
        '  description: ""',
        "  driver: %s" % storage["driver"],
        "  name: default",
        '  space used: "%d"' % storage["used"],
        '  total space: "%d"' % storage["total"],
        "used by:",
        "  instances:",
    ]
    lines += ["  - %s" % n for n in names]
    lines += ["  profiles:", "  - default"]
    return "\n".join(lines) + "\n"


def container_dirs(container):
    family = container.get("family") or "none"
    dirs = set(container.get("dirs") or [])
    if family in ("centos", "both"):
        dirs.add("/etc/yum")
    if family in ("debian", "both"):
        dirs.add("/etc/apt")
    return dirs


def container_files(container):
    files = {}
    if container.get("serial") is not None:
        files["/etc/vorn/serial"] = container["serial"] + "\n"
    if container.get("version") is not None:
        files["/etc/vorn/vorn-version"] = container["version"] + "\n"
    files.update(container.get("files") or {})
    return files


def require_tool(container, family_dir, tool):
    if family_dir not in container_dirs(container):
        raise Failure('exec: "%s": executable file not found in $PATH' % tool, 127)


APT_UPGRADE = ["-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", "full-upgrade", "-y"]
APT_INSTALL = ["-o", "Dpkg::Options::=--force-confold", "-o", "Dpkg::Options::=--force-confdef", "-y", "install"]


def run_in_container(locked, name, command):
    container = find_container(locked.state, name, "Error: Instance not found")
    if container["status"] != "Running":
        raise Failure("Error: Instance is not running")
    program, args = command[0], command[1:]

    if program == "sh":
        need(len(args) == 2 and args[0] == "-c")
        test = re.fullmatch(r"\[ -d (\S+) \] && echo 1", args[1])
        need(test)
        if test.group(1) in container_dirs(container):
            return "1\n"
        raise Failure("", 1)

    if program in ("yum", "/usr/bin/yum"):
        require_tool(container, "/etc/yum", program)
        if program == "yum" and args in (["clean", "all"], ["upgrade", "-y"]):
            if args[0] == "upgrade":
                container["upgrades"] = container.get("upgrades", 0) + 1
                locked.save()
            return "Complete!\n"
        if program == "/usr/bin/yum" and len(args) == 3 and args[:2] == ["-y", "install"]:
            return install_package(locked, container, args[2], "Complete!\n", program)
        if program == "/usr/bin/yum" and len(args) == 3 and args[:2] == ["-y", "remove"]:
            return remove_package(locked, container, args[2], "Complete!\n")
        raise Unsupported()

    if program == "apt":
        require_tool(container, "/etc/apt", program)
        if args == ["update"]:
            return "Reading package lists... Done\n"
        if args == APT_UPGRADE:
            container["upgrades"] = container.get("upgrades", 0) + 1
            locked.save()
            return "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n"
        raise Unsupported()

    if program == "/usr/bin/apt-get":
        require_tool(container, "/etc/apt", program)
        if len(args) == len(APT_INSTALL) + 1 and args[:-1] == APT_INSTALL:
            return install_package(locked, container, args[-1], "Setting up %s ...\n" % args[-1], program)
        if len(args) == 3 and args[:2] == ["-y", "remove"]:
            return remove_package(locked, container, args[2], "Removing %s ...\n" % args[2])
        raise Unsupported()

    if program == "/usr/bin/orvil":
        need(args)
        if args == ["system-name"]:
            if container.get("system_name") is None:
                raise Failure("orvil: System name is not set")
            return container["system_name"] + "\n"
        if args[0] == "set-system-name":
            need(len(args) == 2)
            if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}", args[1]):
                raise Failure("System name is invalid. System names use letters, digits, blanks, dots, "
                              "dashes and underscores.\n", 1, "System name unchanged\n")
            container["system_name"] = args[1]
            locked.save()
            return ""
        if args[0] == "metric":
            need(len(args) == 2)
            if args[1] not in METRICS:
                raise Failure("orvil: unknown metric %s" % args[1])
            return "%d\n" % int((container.get("metrics") or {}).get(args[1], 0))
        raise Unsupported()

    if program == "/bin/cat":
        need(len(args) == 1)
        files = container_files(container)
        if args[0] not in files:
            raise Failure("/bin/cat: %s: No such file or directory" % args[0])
        return files[args[0]]

    if program == "/usr/bin/mysql":
        need(args == ["zarocore", "-BNe", "select count(1) from zaro_extensions"])
        return "%d\n" % int(container.get("extensions", 0))

    raise Unsupported()


MISSING_PACKAGE = {
    "/usr/bin/yum": "Error: Unable to find a match: %s",
    "/usr/bin/apt-get": "E: Unable to locate package %s",
}


def install_package(locked, container, package, output, tool):
    if package in (container.get("missing_packages") or []):
        raise Failure(MISSING_PACKAGE[tool] % package, 1 if tool.endswith("yum") else 100)
    packages = container.setdefault("packages", [])
    if package not in packages:
        packages.append(package)
        locked.save()
    return output


def remove_package(locked, container, package, output):
    packages = container.setdefault("packages", [])
    if package in packages:
        packages.remove(package)
        locked.save()
    return output


LIMITS = re.compile(r"--cpu (\d+\.\d) --hd (\d+)GiB --mem (\d+)MiB")


def parse_limits(words):
    """The three limits, exactly in the order and form the daemon writes."""
    need(len(words) == 6)
    limits = LIMITS.fullmatch(" ".join(words))
    need(limits)
    cores = float(limits.group(1))
    return {
        # The daemon reads the allowance as the second figure over the first.
        "cpu_allowance": "100ms/%dms" % round(cores * 100),
        "disk": limits.group(2) + "GiB",
        "memory": limits.group(3) + "MiB",
    }


def find_image(state, reference):
    for image in state["images"]:
        if any(a.get("name") == reference for a in image.get("aliases", [])):
            return image
    for image in state["images"]:
        if len(reference) >= 12 and image.get("fingerprint", "").startswith(reference):
            return image
    return None


def run_vorn_lxc(locked, args):
    state = locked.state
    containers = state["containers"]
    need(args)
    missing = "Error: Container %(name)s not found"
    command = args[0]

    if command == "init":
        need(len(args) == 9)
        image_name, name = args[1], args[2]
        limits = parse_limits(args[3:])
        image = find_image(state, image_name)
        if image is None:
            raise Failure("Error: Image %s does not exist" % image_name)
        if name in containers:
            raise Failure("Error: Container %s already exists" % name)
        container = new_container(state, name, dict(image.get("sim") or {}))
        container.update(limits)
        container["image"] = image_name
        container["status"] = "Stopped"
        containers[name] = container
        locked.save()
        return "Container %s created\n" % name

    if command == "res":
        need(len(args) == 9 and args[1] == "cfg")
        limits = parse_limits(args[3:])
        container = find_container(state, args[2], missing)
        container.update(limits)
        locked.save()
        return ""

    if command in ("start", "stop", "config", "delete"):
        need(len(args) == 2)
        container = find_container(state, args[1], missing)
        if command == "start":
            if container["status"] == "Running":
                raise Failure("Error: The container is already running")
            container["status"] = "Running"
        elif command == "stop":
            if container["status"] != "Running":
                raise Failure("Error: The container is already stopped")
            container["status"] = "Stopped"
        elif command == "config":
            if container["status"] != "Running":
                raise Failure("Error: The container %s is not running" % args[1])
            container["configured"] = True
        else:
            del containers[args[1]]
        locked.save()
        return ""

    if command == "rename":
        need(len(args) == 3)
        old, new = args[1], args[2]
        container = find_container(state, old, missing)
        if new in containers:
            raise Failure("Error: Container %s already exists" % new)
        if container["status"] == "Running":
            raise Failure("Error: The container %s must be stopped before it is renamed" % old)
        container["name"] = new
        containers[new] = containers.pop(old)
        locked.save()
        return ""

    raise Unsupported()


def run_zfs(locked, args):
    need(len(args) == 7 and args[:5] == ["get", "-H", "-p", "-o", "value"] and args[6] == "default")
    need(args[5] in ("available", "used"))
    return "%d\n" % locked.state["storage"]["zfs_" + args[5]]


def run_systemctl(locked, args):
    need(args == ["reload", "apache2"])
    count_reload(locked, "apache2")
    return ""


def run_kamcmd(locked, args):
    need(len(args) == 1 and args[0] in ("dispatcher.reload", "domain.reload", "dialplan.reload"))
    count_reload(locked, args[0])
    return ""


def count_reload(locked, what):
    reloads = locked.state.setdefault("reloads", {})
    reloads[what] = reloads.get(what, 0) + 1
    locked.save()


def run_hostname(locked, args):
    need(args == ["-f"])
    if not locked.state.get("hostname"):
        raise Failure("hostname: Name or service not known")
    return locked.state["hostname"] + "\n"


def new_container(state, name, fields):
    number = state.get("next_address", 10)
    state["next_address"] = number + 1
    container = container_defaults(name, number)
    container.update(fields)
    container["name"] = name
    return container


PCAP_HEADER = bytes.fromhex("d4c3b2a1" "0200" "0400" "00000000" "00000000" "00000400" "71000000")


def run_tcpdump(args):
    """Writes an empty capture and waits, like tcpdump, for SIGINT."""
    need(len(args) == 5 and args[:4] == ["-i", "any", "-s0", "-w"])
    stopped = []
    signal.signal(signal.SIGINT, lambda number, frame: stopped.append(number))
    with open(args[4], "wb") as f:
        f.write(PCAP_HEADER)
    sys.stderr.write("tcpdump: listening on any, link-type LINUX_SLL (Linux cooked v1), snapshot length 262144 bytes\n")
    sys.stderr.flush()
    # A capture left behind by a failed test ends by itself after a while.
    deadline = time.monotonic() + 900
    while not stopped and time.monotonic() < deadline:
        time.sleep(0.05)
    sys.stderr.write("0 packets captured\n")
    return ""


HANDLERS = {
    "lxc": run_lxc,
    "vorn-lxc": run_vorn_lxc,
    "zfs": run_zfs,
    "systemctl": run_systemctl,
    "kamcmd": run_kamcmd,
    "hostname": run_hostname,
}


def read_stdin():
    """What the caller fed on standard input, without waiting on a terminal
    or on an inherited pipe that nobody writes to."""
    try:
        if sys.stdin is None or os.isatty(0):
            return ""
        ready, _, _ = select.select([0], [], [], 0.05)
        if not ready:
            return ""
        os.set_blocking(0, False)
        chunks = []
        while True:
            try:
                chunk = os.read(0, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks).decode("utf-8", "replace")
    except (OSError, ValueError):
        return ""


def main_tool(program, root, argv):
    """Entry point of every stand-in: `program` is the name it logs."""
    state_path = os.environ.get("KX_SIM_STATE") or None
    paths = Root(root, state_path)
    args = list(argv)
    stdin = read_stdin()
    with paths.locked() as locked:
        locked.log(program, [program] + args, stdin)
        fault = take_fault(locked.state, program, args)
        if fault is not None:
            locked.save()
    if fault is not None:
        if fault.get("hang"):
            time.sleep(float(fault["hang"]))
        if fault.get("exit") is not None:
            sys.stdout.write(fault.get("stdout", ""))
            sys.stderr.write(fault.get("stderr", ""))
            return int(fault["exit"])
    name = os.path.basename(program)
    try:
        if name == "tcpdump":
            # Never holds the lock while it waits for its signal.
            output = run_tcpdump(args)
        else:
            with paths.locked() as locked:
                output = HANDLERS[name](locked, args)
    except Unsupported:
        sys.stderr.write("hostsim: unsupported command line: %s\n" % json.dumps([program] + args))
        return 2
    except Failure as failure:
        sys.stdout.write(failure.stdout)
        sys.stderr.write(failure.stderr + ("\n" if failure.stderr and not failure.stderr.endswith("\n") else ""))
        return failure.code
    sys.stdout.write(output)
    return 0


# ------------------------------------------------------------- the helper


# The stand-ins run under the interpreter that installed them: a version
# manager's shim in front of python3 would add most of a second to every call.
SCRIPT = """#!{python}
# Test stand-in for {program}, installed by hostsim.py.
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, {sim!r})
import hostsim
sys.exit(hostsim.main_tool({program!r}, {root!r}, sys.argv[1:]))
"""


def install(root):
    paths = Root(root)
    os.makedirs(paths.sim, exist_ok=True)
    here = os.path.abspath(__file__)
    target = os.path.join(paths.sim, "hostsim.py")
    if here != os.path.abspath(target):
        shutil.copyfile(here, target)
    write_programs(paths.root, paths)
    reset(paths)
    print(os.path.join(paths.root, PATH_DIR))


def write_programs(place, paths):
    """The stand-ins under `place`, answering from the state of `paths`: a
    second root (a daemon's own scratch root, say) can share one state."""
    for where, program in PROGRAMS:
        path = os.path.join(os.path.abspath(place), where)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(SCRIPT.format(python=sys.executable, program=program, sim=paths.sim, root=paths.root))
        os.chmod(path, 0o755)


def reset(paths):
    with paths.locked() as locked:
        locked.state = fresh_state()
        locked.save()
        open(paths.calls_path, "w").close()


def read_calls(paths):
    try:
        with open(paths.calls_path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def set_path(state, dotted, value):
    keys = dotted.split(".")
    target = state
    for key in keys[:-1]:
        if isinstance(target, list):
            target = target[int(key)]
        else:
            target = target.setdefault(key, {})
    if isinstance(target, list):
        target[int(keys[-1])] = value
    else:
        target[keys[-1]] = value


FAULT_KEYS = {"program", "words", "container", "stderr", "stdout", "exit", "times", "hang"}


def add_fault(state, fault):
    unknown = set(fault) - FAULT_KEYS
    if unknown or not fault.get("program"):
        raise SystemExit("hostsim: a fault needs a program and only knows %s" % sorted(FAULT_KEYS))
    fault.setdefault("words", [])
    fault.setdefault("container", "")
    fault.setdefault("times", None)
    state["faults"].append(fault)


def add_image(state, fields):
    image = image_defaults(len(state["images"]) + 1)
    properties = dict(image["properties"])
    properties.update(fields.get("properties") or {})
    image.update(fields)
    image["properties"] = properties
    image["aliases"] = [dict(alias, description=alias.get("description", "")) for alias in image.get("aliases") or []]
    state["images"].append(image)


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    command, paths, rest = argv[0], Root(argv[1]), argv[2:]
    if command == "install":
        install(argv[1])
        return 0
    os.makedirs(paths.sim, exist_ok=True)
    if command == "reset":
        reset(paths)
        return 0
    if command == "install-programs" and len(rest) == 1:
        write_programs(rest[0], paths)
        print(os.path.join(os.path.abspath(rest[0]), PATH_DIR))
        return 0
    if command == "calls":
        print(json.dumps(read_calls(paths)))
        return 0
    if command == "clear-calls":
        with paths.locked():
            open(paths.calls_path, "w").close()
        return 0
    with paths.locked() as locked:
        state = locked.state
        if command == "state":
            print(json.dumps(state))
            return 0
        if command == "add-container" and len(rest) in (1, 2):
            fields = json.loads(rest[1]) if len(rest) == 2 else {}
            state["containers"][rest[0]] = new_container(state, rest[0], fields)
        elif command == "add-image" and len(rest) == 1:
            add_image(state, json.loads(rest[0]))
        elif command == "set" and len(rest) == 2:
            set_path(state, rest[0], json.loads(rest[1]))
        elif command == "fail" and len(rest) == 1:
            add_fault(state, json.loads(rest[0]))
        else:
            raise SystemExit("hostsim: unknown command %s\n%s" % (json.dumps(argv), __doc__))
        locked.save()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

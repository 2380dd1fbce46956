#!/usr/bin/python3
"""Lorvane side by side with WeeChat on this machine, in one run.

Each client runs in a pseudo-terminal of its own (200x60 by default) whose screen is kept by
pyte: lorvane signed in as alice to the local lorvane-test-server (lobby open), WeeChat
connected to a local ngIRCd and joined to #bench. The two alternate, round by round, through
the same measurements:

  idle      CPU time (ms/s) and wake-ups (of all threads, per second: how often a thread that
            slept was woken, its voluntary context switches; preemptions of a running thread
            are printed apart, as they follow the machine's load) with both clients signed
            in and untouched at the same time, measured over the same windows so that both
            see the same machine: --idle-seconds cut into --idle-windows windows, the median
            window of each client;
  flood     CPU per incoming line: a second client (bob with bench/side_by_side's
            lorvane_flood; an IRC client for WeeChat) sends --flood-lines lines at
            --flood-rate lines/s; the receiver's CPU from the first line until it has drawn the
            last one, less its idle rate over the same time, divided by the lines;
  echo      key press to echo: one printable key at a time into the (empty) input line, the time
            until the screen shows it (median of --keys presses);
  startup   start-up to the first full screen: from the start of the process to the first
            screen that shows the client's own first screen (lorvane's login form, WeeChat's
            status bar), --startups times each.

Every figure is printed with both sides and the ratio lorvane / WeeChat. The script installs what
it needs itself (weechat-curses, ngircd, python3-pyte; apt-get, as root or through sudo), never
through scripts/install-deps.

  bench/side_by_side/run_compare.py --build build/release [--rounds 3] ...
"""

import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

PACKAGES = {"weechat": "weechat-curses", "ngircd": "ngircd"}
PASSWORD = "correct horse battery"


def ensure_packages():
    missing = [pkg for exe, pkg in PACKAGES.items() if shutil.which(exe) is None and
               not os.path.exists("/usr/sbin/" + exe)]
    try:
        import pyte  # noqa: F401
    except ImportError:
        missing.append("python3-pyte")
    if not missing:
        return
    prefix = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(prefix + ["apt-get", "install", "-y", "-q"] + missing, check=True, env=env,
                   stdout=subprocess.DEVNULL)
    if "python3-pyte" in missing:
        sys.path.append("/usr/lib/python3/dist-packages")


# ---- process figures from /proc ----

def task_ids(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return []


def cpu_ns(pid):
    """CPU time of every thread of the process, in nanoseconds (schedstat)."""
    total = 0
    for tid in task_ids(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return total


def thread_switches(pid, tid):
    """(voluntary, preempted) context switches of one thread: a voluntary one is a sleep, and
    so a wake-up; a preemption happens to a thread that was running."""
    voluntary = preempted = 0
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches"):
                voluntary = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches"):
                preempted = int(line.split()[1])
    return voluntary, preempted


def switches(pid):
    """Wake-ups and preemptions of every thread together."""
    wakeups = preempted = 0
    for tid in task_ids(pid):
        try:
            v, p = thread_switches(pid, tid)
        except (FileNotFoundError, ProcessLookupError):
            continue
        wakeups += v
        preempted += p
    return wakeups, preempted


def per_thread_switches(pid):
    out = {}
    for tid in task_ids(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[f"{name}/{tid}"] = thread_switches(pid, tid)[0]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


# ---- a client in its own pseudo-terminal ----

CSI = re.compile(rb"\x1b\[[0-9;?<=>]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78DEHMc]|"
                 rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b_[^\x1b]*\x1b\\|\x1bP[^\x1b]*\x1b\\")


class PtyClient:
    def __init__(self, argv, env, cols, rows, cwd=None):
        import pyte
        self.cols, self.rows = cols, rows
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.master = master
        self.screen = pyte.Screen(cols, rows)
        # Answers the terminal queries (device attributes, status) as a terminal would.
        self.screen.write_process_input = lambda data: os.write(master, data.encode())
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Condition()
        self.raw_mode = False   # while set, output is only scanned for a marker
        self.raw_marker = None
        self.raw_seen_at = None
        self.raw_tail = b""
        self.bytes_out = 0
        self.started_at = time.monotonic()
        self.last_output_at = self.started_at
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     cwd=cwd, start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.alive = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            if not data:
                with self.lock:
                    self.alive = False
                    self.lock.notify_all()
                return
            now = time.monotonic()
            with self.lock:
                self.bytes_out += len(data)
                if self.raw_mode:
                    text = CSI.sub(b"", self.raw_tail + data)
                    if self.raw_marker is not None and self.raw_marker in text:
                        if self.raw_seen_at is None:
                            self.raw_seen_at = now
                    self.raw_tail = data[-256:]
                else:
                    self.stream.feed(data)
                self.last_output_at = now
                self.lock.notify_all()

    def text(self):
        return "\n".join(self.screen.display)

    def rows_text(self, first, last):
        """Rows first..last-1 (negative: from the bottom), without building the whole screen."""
        lines = []
        for y in range(self.rows)[first:last]:
            row = self.screen.buffer[y]
            lines.append("".join(row[x].data for x in range(self.cols)))
        return "\n".join(lines)

    def wait_for(self, predicate, timeout=20.0):
        """Waits until predicate(screen text) holds; when the output that made it hold arrived
        (before the emulator read it), or None."""
        limit = time.monotonic() + timeout
        with self.lock:
            while True:
                if predicate(self.text()):
                    return self.last_output_at
                left = limit - time.monotonic()
                if left <= 0 or not self.alive:
                    return None
                self.lock.wait(left)

    def wait_rows(self, predicate, timeout=20.0):
        """As wait_for, for a predicate that reads the rows it needs itself."""
        limit = time.monotonic() + timeout
        with self.lock:
            while True:
                if predicate():
                    return self.last_output_at
                left = limit - time.monotonic()
                if left <= 0 or not self.alive:
                    return None
                self.lock.wait(left)

    def wait_text(self, needle, timeout=20.0):
        return self.wait_for(lambda t: needle in t, timeout)

    def write(self, data):
        os.write(self.master, data)

    def scan_raw(self, marker):
        with self.lock:
            self.raw_mode = True
            self.raw_marker = marker.encode()
            self.raw_seen_at = None
            self.raw_tail = b""

    def raw_seen(self):
        with self.lock:
            return self.raw_seen_at

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)


# ---- servers ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Servers:
    def __init__(self, build, work):
        self.work = work
        # A build with tests has it among them; a benchmark-only build beside bench/net.
        server = next((p for p in (os.path.join(build, "client/tests/support/lorvane-test-server"),
                                   os.path.join(build, "bench/net/support/lorvane-test-server"))
                       if os.path.exists(p)), None)
        if server is None:
            raise SystemExit(f"no lorvane-test-server in {build}")
        self.chat = subprocess.Popen([server], stdout=subprocess.PIPE, text=True,
                                     stderr=subprocess.DEVNULL)
        self.chat_port = None
        self.ca = None
        for line in self.chat.stdout:
            if line.startswith("port "):
                self.chat_port = int(line.split()[1])
            elif line.startswith("ca "):
                self.ca = line.split(None, 1)[1].strip()
            elif line.startswith("try:"):
                break
        if self.chat_port is None or self.ca is None:
            raise SystemExit("lorvane-test-server did not start")

        self.irc_port = free_port()
        conf = os.path.join(work, "ngircd.conf")
        motd = os.path.join(work, "motd")
        with open(motd, "w") as f:
            f.write("bench\n")
        with open(conf, "w") as f:
            f.write(f"""[Global]
Name = bench.local
Info = bench
Listen = 127.0.0.1
Ports = {self.irc_port}
MotdFile = {motd}
PidFile = {os.path.join(work, 'ngircd.pid')}
[Limits]
MaxPenaltyTime = 0
PingTimeout = 600
PongTimeout = 600
[Options]
DNS = no
Ident = no
PAM = no
""")
        ngircd = shutil.which("ngircd") or "/usr/sbin/ngircd"
        self.irc = subprocess.Popen([ngircd, "-n", "-f", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        limit = time.monotonic() + 10
        while time.monotonic() < limit:
            try:
                socket.create_connection(("127.0.0.1", self.irc_port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        for p in (self.chat, self.irc):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def irc_flood(port, channel, lines, rate, prefix, last):
    """Joins `channel` as a second IRC client and sends `lines` messages at `rate` per second."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"NICK flooder\r\nUSER flooder 0 * :flooder\r\n")
    buf = b""
    while b" 001 " not in buf:
        buf += s.recv(4096)
    s.sendall(f"JOIN {channel}\r\n".encode())
    while b" 366 " not in buf:
        buf += s.recv(4096)
    start = time.monotonic()
    s.setblocking(False)
    for i in range(1, lines + 1):
        due = start + (i - 1) / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        text = last if i == lines else f"{prefix} {i}"
        s.setblocking(True)
        s.sendall(f"PRIVMSG {channel} :{text}\r\n".encode())
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            pass
    time.sleep(0.2)
    s.sendall(b"QUIT :done\r\n")
    s.close()


# ---- the two clients ----

class Lorvane:
    name = "lorvane"
    first_screen = "Log in"

    def __init__(self, args, servers, work):
        self.args, self.servers = args, servers
        self.home = os.path.join(work, "lorvane-home")
        os.makedirs(self.home, exist_ok=True)
        self.exe = args.lorvane or os.path.join(args.build, "client/src/main/lorvane")

    def env(self):
        return {"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
                "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
                "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "xterm-256color"}

    def argv(self):
        return [self.exe, "--server", f"127.0.0.1:{self.servers.chat_port}",
                "--ca-cert", self.servers.ca, "--username", "alice",
                "--config", os.path.join(self.home, "config.toml")]

    def start(self):
        return PtyClient(self.argv(), self.env(), self.args.cols, self.args.rows)

    def sign_in(self, c):
        if c.wait_text(self.first_screen) is None:
            raise SystemExit("lorvane: no login screen\n" + c.text())
        c.write(PASSWORD.encode() + b"\r")
        # Signed in: the composer's frame says so (the lobby's history may have scrolled).
        if c.wait_text("connected ─ alice@") is None:
            raise SystemExit("lorvane: not signed in\n" + c.text())

    def flood(self, lines, rate, prefix, last):
        flood = os.path.join(self.args.build, "bench/side_by_side/lorvane_flood")
        subprocess.run([flood, "127.0.0.1", str(self.servers.chat_port), self.servers.ca, "bob",
                        PASSWORD, "lobby", str(lines), str(rate), prefix, last], check=True,
                       stdout=subprocess.DEVNULL)

    def input_row(self, c):
        # The composer and the rows around it, at the bottom of the screen.
        return c.rows_text(-6, None)


class WeeChat:
    name = "weechat"
    first_screen = "[core]"

    def __init__(self, args, servers, work):
        self.args, self.servers = args, servers
        self.home = os.path.join(work, "weechat-home")
        os.makedirs(self.home, exist_ok=True)

    def env(self):
        return {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                "TERM": "xterm-256color"}

    def argv(self, connect=True):
        # Start-up runs use a folder of their own: the first screen of a WeeChat without servers.
        argv = ["weechat", "--dir", self.home if connect else self.home + "-plain"]
        if connect:
            argv += ["-r", f"/server add bench 127.0.0.1/{self.servers.irc_port};"
                           "/set irc.server.bench.nicks bencher;"
                           "/set irc.server.bench.autojoin #bench;/connect bench"]
        return argv

    def start(self, connect=True):
        return PtyClient(self.argv(connect), self.env(), self.args.cols, self.args.rows)

    def sign_in(self, c):
        if c.wait_text("#bench", timeout=20) is None:
            raise SystemExit("weechat: not joined\n" + c.text())
        time.sleep(0.5)

    def flood(self, lines, rate, prefix, last):
        irc_flood(self.servers.irc_port, "#bench", lines, rate, prefix, last)

    def input_row(self, c):
        return c.rows_text(-1, None)


# ---- measurements ----

class IdleFigures:
    """One client's idle windows: CPU ms/s, wake-ups/s and preemptions/s of each."""

    def __init__(self):
        self.cpu, self.wakeups, self.preempted, self.by_thread = [], [], [], {}

    def median(self):
        return (statistics.median(self.cpu), statistics.median(self.wakeups),
                statistics.median(self.preempted))


def idle_snapshot(pid):
    return cpu_ns(pid), switches(pid), per_thread_switches(pid), time.monotonic()


def measure_idle(sessions, seconds, windows):
    """Both clients at once, untouched, over the same `windows` windows of `seconds` in all;
    each client's figures window by window."""
    figures = {client.name: IdleFigures() for client, _ in sessions}
    for w in range(windows):
        # Read in turn, so neither side is always read first.
        order = sessions if w % 2 == 0 else list(reversed(sessions))
        before = {client.name: idle_snapshot(c.pid) for client, c in order}
        time.sleep(seconds / windows)
        after = {client.name: idle_snapshot(c.pid) for client, c in order}
        for client, _ in sessions:
            (cpu0, (w0, p0), threads0, t0) = before[client.name]
            (cpu1, (w1, p1), threads1, t1) = after[client.name]
            span = t1 - t0
            f = figures[client.name]
            f.cpu.append((cpu1 - cpu0) / 1e6 / span)
            f.wakeups.append((w1 - w0) / span)
            f.preempted.append((p1 - p0) / span)
            for k in threads1:
                f.by_thread.setdefault(k, []).append((threads1[k] - threads0.get(k, 0)) / span)
    return figures


def measure_flood(client, c, lines, rate, idle_ms_per_s, round_no):
    prefix = f"bench{round_no}x"
    # The last line shares no character with the others, column by column, so a writer that
    # skips unchanged cells still writes it in one run.
    marker = chr(ord("Q") + round_no % 8) * 24
    pid = c.pid
    c.scan_raw(marker)
    cpu0, t0 = cpu_ns(pid), time.monotonic()
    client.flood(lines, rate, prefix, marker)
    limit = time.monotonic() + 60
    while c.raw_seen() is None and time.monotonic() < limit:
        time.sleep(0.01)
    seen = c.raw_seen()
    # Let the last frame finish: wait until the CPU has settled for 300 ms.
    last = cpu_ns(pid)
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 0.3 and time.monotonic() < limit:
        time.sleep(0.05)
        now_cpu = cpu_ns(pid)
        if now_cpu - last > 2e6:  # more than 2 ms in 50 ms: still working
            quiet_since = time.monotonic()
        last = now_cpu
    cpu1, t1 = cpu_ns(pid), time.monotonic()
    with c.lock:
        c.raw_mode = False
    if seen is None:
        print(f"  warning: {client.name} never showed the flood's last line", file=sys.stderr)
    net_ms = (cpu1 - cpu0) / 1e6 - idle_ms_per_s * (t1 - t0)
    return net_ms * 1000 / lines, (cpu1 - cpu0) / 1e3 / lines


def redraw_screen(client, c):
    # After a raw scan the emulator missed bytes: start its screen over from a full redraw.
    import pyte
    with c.lock:
        c.screen.reset()
    if client.name == "lorvane":
        # A resize makes lorvane draw the whole screen again.
        fcntl.ioctl(c.master, termios.TIOCSWINSZ, struct.pack("HHHH", c.rows, c.cols - 1, 0, 0))
        os.kill(c.pid, signal.SIGWINCH)
        time.sleep(0.3)
        with c.lock:
            c.screen.resize(c.rows, c.cols)
            c.screen.reset()
        fcntl.ioctl(c.master, termios.TIOCSWINSZ, struct.pack("HHHH", c.rows, c.cols, 0, 0))
        os.kill(c.pid, signal.SIGWINCH)
    else:
        c.write(b"\x0c")  # Ctrl+L: WeeChat redraws
    time.sleep(0.5)
    del pyte


def measure_echo(client, c, keys):
    latencies = []
    typed = ""
    letters = "qwertyuiopasdfghjklzxcvbnm"
    for i in range(keys):
        ch = letters[i % len(letters)]
        typed += ch
        sent = time.monotonic()
        c.write(ch.encode())
        seen = c.wait_rows(lambda want=typed: want in client.input_row(c), timeout=5)
        if seen is None:
            print(f"  warning: {client.name} did not echo {typed!r}", file=sys.stderr)
            break
        latencies.append((seen - sent) * 1000)
        time.sleep(0.05)
        if len(typed) >= 20:
            c.write(b"\x7f" * len(typed))
            c.wait_rows(lambda: typed not in client.input_row(c), timeout=5)
            typed = ""
            time.sleep(0.1)
    if typed:
        c.write(b"\x7f" * len(typed))
        c.wait_rows(lambda: typed not in client.input_row(c), timeout=5)
    return statistics.median(latencies) if latencies else float("nan")


def measure_startup(client):
    if client.name == "weechat":
        c = client.start(connect=False)
    else:
        c = client.start()
    try:
        seen = c.wait_text(client.first_screen, timeout=20)
        return (seen - c.started_at) * 1000 if seen else float("nan")
    finally:
        c.stop()


def ratio(a, b):
    return a / b if b else float("inf")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release",
                    help="a build folder with lorvane, lorvane-test-server and lorvane_flood")
    ap.add_argument("--lorvane", help="the lorvane executable, when not the build's own (an "
                    "earlier version, say)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle-seconds", type=float, default=30,
                    help="idle time measured per round (both clients at once)")
    ap.add_argument("--idle-windows", type=int, default=6)
    ap.add_argument("--flood-lines", type=int, default=1000)
    ap.add_argument("--flood-rate", type=float, default=500)
    ap.add_argument("--keys", type=int, default=40)
    ap.add_argument("--startups", type=int, default=10)
    ap.add_argument("--cols", type=int, default=200)
    ap.add_argument("--rows", type=int, default=60)
    ap.add_argument("--threads", action="store_true", help="print idle wake-ups per thread")
    args = ap.parse_args()

    ensure_packages()
    work = tempfile.mkdtemp(prefix="lorvane-vs-weechat-")
    servers = Servers(args.build, work)
    clients = [Lorvane(args, servers, work), WeeChat(args, servers, work)]
    results = {c.name: {"idle_ms": [], "wakeups": [], "line_us": [], "line_raw_us": [],
                        "echo_ms": [], "startup_ms": []} for c in clients}
    try:
        for r in range(args.rounds):
            order = clients if r % 2 == 0 else list(reversed(clients))
            sessions = []
            try:
                for client in order:
                    c = client.start()
                    sessions.append((client, c))
                    client.sign_in(c)
                # Past start-up's work (history, the first frames) before the idle windows.
                time.sleep(3)
                idle = measure_idle(sessions, args.idle_seconds, args.idle_windows)
                for client, c in sessions:
                    idle_ms, wakeups, preempted = idle[client.name].median()
                    line_us, line_raw_us = measure_flood(client, c, args.flood_lines,
                                                         args.flood_rate, idle_ms, r)
                    redraw_screen(client, c)
                    echo_ms = measure_echo(client, c, args.keys)
                    res = results[client.name]
                    res["idle_ms"].append(idle_ms)
                    res["wakeups"].append(wakeups)
                    res["line_us"].append(line_us)
                    res["line_raw_us"].append(line_raw_us)
                    res["echo_ms"].append(echo_ms)
                    windows = " ".join(f"{x:.2f}" for x in idle[client.name].cpu)
                    print(f"round {r + 1} {client.name}: idle {idle_ms:.2f} ms/s (windows "
                          f"{windows}), {wakeups:.1f} wake-ups/s, {preempted:.1f} "
                          f"preemptions/s; {line_us:.0f} us/line ({line_raw_us:.0f} with "
                          f"idle); echo {echo_ms:.2f} ms", flush=True)
                    if args.threads:
                        by_thread = idle[client.name].by_thread
                        for name, rates in sorted(by_thread.items(),
                                                  key=lambda kv: -statistics.median(kv[1])):
                            if statistics.median(rates) >= 0.1:
                                print(f"    {name}: {statistics.median(rates):.1f} wake-ups/s")
            finally:
                for _, c in sessions:
                    c.stop()
        for i in range(args.startups):
            order = clients if i % 2 == 0 else list(reversed(clients))
            for client in order:
                results[client.name]["startup_ms"].append(measure_startup(client))
    finally:
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)

    rows = [("idle CPU, signed in, untouched (ms/s)", "idle_ms"),
            ("idle wake-ups, all threads (1/s)", "wakeups"),
            ("CPU per incoming line, less idle (us)", "line_us"),
            ("CPU per incoming line, with idle (us)", "line_raw_us"),
            ("key press to echo, median (ms)", "echo_ms"),
            ("start-up to the first full screen, median (ms)", "startup_ms")]
    print(f"\n{args.cols}x{args.rows}, {args.rounds} rounds, medians of the rounds")
    print(f"| figure | lorvane | WeeChat | ratio |\n|---|---|---|---|")
    for label, key in rows:
        a = statistics.median(results["lorvane"][key])
        b = statistics.median(results["weechat"][key])
        print(f"| {label} | {a:.3g} | {b:.3g} | {ratio(a, b):.2f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fault campaign: restarts, kills, floods and bad input against the real daemons.

Runs each fault against pbxlink in production mode with a real nats-server, ami-replay (or a
hostile AMI peer of our own) and a real history file, or against chats with a real
nats-server, wa-emulator and its store files, and prints one table:
fault, count, survived, lost, peak RSS. BUILD_DIR holds pbxlink/pbxlink, chats/chats,
tools/ami-replay and tools/wa-emulator.

usage: faults/campaign.py BUILD_DIR [--scale S] [--only NAME]
  S multiplies every count (2 took 25 minutes on a shared 2-core machine at a load of 12 to 17;
  0.05 is a smoke run).
"""
import argparse
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(SOURCE, "testdata", "ami", "samples", "internal-answered.jsonl")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, test, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        v = test()
        if v:
            return v
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def wait_progress(count, target, idle=60.0):
    """Waits until count() reaches target, as long as it keeps growing: gives up after `idle`
    seconds without progress (or when count() is negative). Returns the last count."""
    last, since = count(), time.time()
    while 0 <= last < target and time.time() - since < idle:
        time.sleep(0.2)
        now = count()
        if now != last:
            last, since = now, time.time()
    return last


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def proc_status(pid):
    """(RSS in KiB, threads) of a live process, or None."""
    try:
        text = open(f"/proc/{pid}/status").read()
    except OSError:
        return None
    rss = int(re.search(r"VmRSS:\s+(\d+)", text).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    return rss, threads


def calls_session(path, calls, first=0):
    """`calls` copies of a recorded answered call, each with ids of its own (numbered from
    `first`, so that sessions made for later rounds hold new calls)."""
    lines = open(SAMPLE).read().splitlines()
    with open(path, "w") as out:
        for k in range(first, first + calls):
            base = str(1797335050 + 10 * (k + 1))
            for line in lines:
                out.write(line.replace("1797335050", base).replace("1797335051", str(int(base) + 1)) + "\n")


def busy_session(path, calls, rate, talk):
    """`calls` answered calls, one starting every 1/`rate` seconds, each talking `talk` seconds:
    about rate * talk of them are in progress at any moment. Paced by their "Time"."""
    def t(sec):
        whole = int(sec)
        return "2026-12-15T10:%02d:%02d.%06d+00:00" % (whole // 60, whole % 60,
                                                       int((sec - whole) * 1e6))
    events = []
    for k in range(calls):
        start = k / rate
        lid = "1797500000.%d" % k
        a, b = "SIP/2%02d-%08x" % (k % 100, 2 * k), "SIP/3%02d-%08x" % (k % 100, 2 * k + 1)
        na, nb = "2%02d" % (k % 100), "3%02d" % (k % 100)
        s = [
            {"Event": "Newchannel", "Channel": a, "ChannelState": "4", "ChannelStateDesc": "Ring",
             "CallerIDNum": na, "CallerIDName": "", "Exten": nb, "Context": "internal",
             "Uniqueid": lid, "Linkedid": lid},
            {"Event": "Newchannel", "Channel": b, "ChannelState": "0", "ChannelStateDesc": "Down",
             "CallerIDNum": nb, "CallerIDName": "", "Exten": "s", "Context": "internal",
             "Uniqueid": lid + "1", "Linkedid": lid},
            {"Event": "DialBegin", "Channel": a, "DestChannel": b, "CallerIDNum": na,
             "DestCallerIDNum": nb, "Linkedid": lid},
            {"Event": "Newstate", "Channel": b, "ChannelState": "5", "ChannelStateDesc": "Ringing",
             "CallerIDNum": nb, "Linkedid": lid, "Uniqueid": lid + "1"},
        ]
        up = [
            {"Event": "Newstate", "Channel": b, "ChannelState": "6", "ChannelStateDesc": "Up",
             "CallerIDNum": nb, "Linkedid": lid, "Uniqueid": lid + "1"},
            {"Event": "Newstate", "Channel": a, "ChannelState": "6", "ChannelStateDesc": "Up",
             "CallerIDNum": na, "Linkedid": lid, "Uniqueid": lid},
            {"Event": "BridgeEnter", "Channel": a, "BridgeUniqueid": "br-" + lid, "Linkedid": lid},
            {"Event": "BridgeEnter", "Channel": b, "BridgeUniqueid": "br-" + lid, "Linkedid": lid},
        ]
        hang = lambda ch, uid, num, other: {
            "Event": "Hangup", "Channel": ch, "ChannelState": "6", "ChannelStateDesc": "Up",
            "CallerIDNum": num, "CallerIDName": "", "ConnectedLineNum": other, "Uniqueid": uid,
            "Linkedid": lid, "Cause": "16", "Cause-txt": "Normal Clearing"}
        end = [
            {"Event": "BridgeLeave", "Channel": b, "BridgeUniqueid": "br-" + lid, "Linkedid": lid},
            hang(b, lid + "1", nb, na),
            {"Event": "BridgeLeave", "Channel": a, "BridgeUniqueid": "br-" + lid, "Linkedid": lid},
            {"Event": "Cdr", "Source": na, "Destination": nb, "Channel": a,
             "DestinationChannel": b, "Duration": str(int(talk + 1)),
             "BillableSeconds": str(int(talk)), "Disposition": "ANSWERED", "UniqueID": lid},
            hang(a, lid, na, nb),
        ]
        events += [(start, e) for e in s] + [(start + 1, e) for e in up] + \
                  [(start + 1 + talk, e) for e in end]
    events.sort(key=lambda x: x[0])
    with open(path, "w") as out:
        for sec, e in events:
            e["Time"] = t(sec)
            out.write(json.dumps(e, separators=(",", ":")) + "\n")


def record_segments(log_dir):
    """The day's AMI records of pbxlink, split per process (a process's first login starts a
    segment): for each, the linked ids whose caller's Hangup it read, and the entire ids it
    published as Finished and in a "cdr" event."""
    segments = []
    for name in sorted(os.listdir(log_dir)):
        if not name.endswith(".ami.log"):
            continue
        for line in open(os.path.join(log_dir, name), errors="replace"):
            head, _, rest = line.partition(" ")
            kind, _, body = rest.partition(" ")
            if head.startswith("AMI[") and kind == "LinkUp" and '"LostAt"' not in body:
                segments.append({"hangups": set(), "finished": set(), "cdr": set(), "at": {},
                                 "lines": 0})
            if not segments:
                continue
            seg = segments[-1]
            seg["lines"] += 1
            try:
                j = json.loads(body)
            except ValueError:
                continue
            if head.startswith("AMI[") and kind == "Hangup" and j.get("Uniqueid") == j.get("Linkedid"):
                seg["hangups"].add(j.get("Linkedid"))
                seg["at"][j.get("Linkedid")] = seg["lines"]
            elif head.startswith("UNI[") and kind == "calls" and j.get("state") == "Finished":
                seg["finished"].add(j.get("entire_id"))
            elif head.startswith("UNI[") and kind == "cdr":
                seg["cdr"].add(j.get("entire_id"))
    return segments


def busy_restarts(build, n, rate=50, talk=10.0):
    """A replayed busy PBX (rate calls a second, each talking `talk` seconds: hundreds in
    progress), pbxlink stopped with SIGTERM and started again at once n times. Every call whose
    caller's Hangup reached a process must be published Finished and in a "cdr" event by that
    process, and stored. (A stopping process stops reading first and handles every event it
    read: a hang-up in its record and not handled is counted lost. CAMPAIGN_DEBUG=1 shows where
    in each process's record they are.)"""
    rig = Rig(build)
    calls = int(rate * (2.5 * n + 2 * talk))
    try:
        session = os.path.join(rig.dir, "busy.jsonl")
        busy_session(session, calls, rate, talk)
        rig.nats()
        rig.start("ami", [os.path.join(build, "tools", "ami-replay"), session, "--user", "f",
                          "--secret", "f-secret", "--port", str(rig.ami_port), "--speed", "1",
                          "--live-channels"])
        wait_for("ami-replay", lambda: port_open(rig.ami_port))
        logs = os.path.join(rig.dir, "logs")
        rig.pbxlink(extra={"log_path": logs})
        stops = []
        for _ in range(n):
            time.sleep(random.uniform(1.5, 3.0))
            rig.sample()
            p = rig.procs.pop("pbxlink")
            t0 = time.time()
            p.send_signal(signal.SIGTERM)
            p.wait(30)
            stops.append(time.time() - t0)
            rig.pbxlink(extra={"log_path": logs})
        wait_progress(lambda: latest_no(rig.http_port) if rig.alive() else -1, calls, idle=30)
        stored = stored_records(rig.http_port)
        segs = record_segments(logs)
        seen = lost = 0
        for seg in segs:
            seen += len(seg["hangups"])
            missing = seg["hangups"] - (seg["finished"] & seg["cdr"])
            lost += len(missing)
            if missing and os.environ.get("CAMPAIGN_DEBUG"):
                where = sorted(seg["at"][m] for m in missing)
                print(f"  segment of {seg['lines']} lines: lost at lines {where[:10]}...{where[-5:]};"
                      f" finished-only {len(seg['finished'] - seg['cdr'])}", flush=True)
        stops.sort()
        detail = (f"{calls} calls, {len(segs)} processes, {seen} hangups read, {stored} stored; "
                  f"stop median {stops[len(stops) // 2]:.2f} s max {stops[-1]:.2f} s")
        return n, rig.alive() and lost == 0, lost, rig.peak_rss, detail
    finally:
        rig.close()


def http_get(port, path, timeout=5):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.status, r.read()


def stored_records(port):
    """Every history record, paging 20 at a time."""
    seen, offset = 0, 1
    while True:
        _, body = http_get(port, f"/history/{offset}")
        page = json.loads(body)["history"]
        if not page:
            return seen
        seen += len(page)
        offset = int(page[-1]["no"]) + 1


class Rig:
    """nats-server, an AMI peer and pbxlink, in one temporary directory."""

    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="faults-")
        self.procs = {}
        self.nats_port = free_port()
        self.ami_port = free_port()
        self.http_port = free_port()
        self.peak_rss = 0

    def start(self, name, argv):
        log = open(os.path.join(self.dir, name + ".log"), "ab")
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        return self.procs[name]

    def stop(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name, None)
        if p and p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def nats(self):
        self.start("nats", ["/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", str(self.nats_port)])
        wait_for("nats-server", lambda: port_open(self.nats_port))

    def replay(self, session, speed="0", repeat=1):
        self.start("ami", [os.path.join(self.build, "tools", "ami-replay"), session, "--user", "f",
                           "--secret", "f-secret", "--port", str(self.ami_port), "--speed", speed,
                           "--repeat", str(repeat)])
        wait_for("ami-replay", lambda: port_open(self.ami_port))

    def pbxlink(self, extra=None):
        cfg = {"ami": {"user": "f", "password": "f-secret", "host": "127.0.0.1",
                       "port": str(self.ami_port)},
               "mq": {"host": "127.0.0.1", "port": str(self.nats_port)},
               "database": {"path": os.path.join(self.dir, "history.db")},
               "files": os.path.join(self.dir, "files"),
               "http": {"port": str(self.http_port)}, "log_level": 4}
        cfg.update(extra or {})
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        with open(os.path.join(self.dir, "headers.json"), "w") as f:
            f.write("[]")
        p = self.start("pbxlink", [os.path.join(self.build, "pbxlink", "pbxlink"), "-c",
                                   os.path.join(self.dir, "config.json")])
        wait_for("pbxlink's HTTP port", lambda: port_open(self.http_port) or p.poll() is not None)
        return p

    def sample(self):
        p = self.procs.get("pbxlink")
        st = proc_status(p.pid) if p else None
        if st:
            self.peak_rss = max(self.peak_rss, st[0])
        return st

    def alive(self):
        p = self.procs.get("pbxlink")
        return p is not None and p.poll() is None

    def log(self, name):
        try:
            return open(os.path.join(self.dir, name + ".log"), errors="replace").read()
        except OSError:
            return ""

    def close(self):
        for name in list(self.procs):
            self.stop(name, signal.SIGKILL)
        subprocess.run(["rm", "-rf", self.dir])


# ---- the faults ----

def ami_restarts(build, n):
    """ami-replay killed and restarted n times while pbxlink runs."""
    rig = Rig(build)
    try:
        rig.nats()
        rig.replay(SAMPLE)
        rig.pbxlink()
        first = None

        def logins():
            pattern = r"\bconnected\b.*127\.0\.0\.1:%d\b" % rig.ami_port
            return len(re.findall(pattern, rig.log("pbxlink")))
        for i in range(n):
            wait_for("login %d" % (i + 1), lambda: logins() >= i + 1 or not rig.alive(), timeout=90)
            if not rig.alive():
                break
            st = rig.sample()
            first = first or st
            rig.stop("ami", signal.SIGKILL)
            rig.replay(SAMPLE)
        wait_for("the last login", lambda: logins() >= n + 1 or not rig.alive(), timeout=90)
        last = rig.sample()
        got = logins()
        detail = f"{got - 1} reconnects; RSS KiB/threads first {first} last {last}"
        return n, rig.alive(), max(0, n + 1 - got), rig.peak_rss, detail
    finally:
        rig.close()


def nats_restarts(build, n):
    """nats-server stopped and started n times during a stream of distinct calls."""
    rig = Rig(build)
    calls = 40 * n
    try:
        session = os.path.join(rig.dir, "calls.jsonl")
        calls_session(session, calls)
        rig.nats()
        rig.replay(session, speed="20")
        rig.pbxlink()
        for _ in range(n):
            time.sleep(random.uniform(0.5, 2.0))
            rig.stop("nats", signal.SIGKILL)
            time.sleep(random.uniform(0.2, 1.5))
            rig.sample()
            rig.nats()
        stored = wait_progress(lambda: latest_no(rig.http_port) if rig.alive() else -1, calls)
        stored = stored_records(rig.http_port)
        return n, rig.alive(), calls - stored, rig.peak_rss, f"{stored}/{calls} calls stored"
    finally:
        rig.close()


def latest_no(port):
    """The number of the newest history record (0 when there is none)."""
    _, body = http_get(port, "/history/latest")
    return max((int(r["no"]) for r in json.loads(body)["history"]), default=0)


def kills(build, n):
    """pbxlink killed with SIGKILL n times while it stores CDRs. Each round replays new calls,
    waits until records are being written, and kills at a random moment after that. Every
    start must open the file, and every record readable before a kill must be readable after
    it."""
    rig = Rig(build)
    per_round = 100
    try:
        rig.nats()
        bad_starts, lost, committed = 0, 0, 0
        for k in range(n):
            session = os.path.join(rig.dir, "calls.jsonl")
            calls_session(session, per_round, first=k * per_round)
            rig.stop("ami", signal.SIGKILL)
            rig.replay(session, speed="0")
            p = rig.pbxlink()
            try:
                readable = stored_records(rig.http_port)
                lost += max(0, committed - readable)
                committed = max(committed, readable)
                newest = latest_no(rig.http_port)
                wait_for("CDR writes", lambda: latest_no(rig.http_port) > newest
                         or p.poll() is not None, timeout=60)
                time.sleep(random.uniform(0.0, 0.3))
                committed = max(committed, stored_records(rig.http_port))
            except Exception:  # noqa: BLE001 - the start failed or the history is unreadable
                bad_starts += 1
            rig.sample()
            p.send_signal(signal.SIGKILL)
            p.wait()
            rig.procs.pop("pbxlink", None)
        p = rig.pbxlink()
        final = stored_records(rig.http_port) if p.poll() is None else 0
        lost += max(0, committed - final)
        ok = p.poll() is None and bad_starts == 0 and lost == 0
        return n, ok, lost, rig.peak_rss, (f"{committed} records committed before the kills, "
                                           f"{final} readable at the end, {bad_starts} bad starts")
    finally:
        rig.close()


class ChatsRig:
    """nats-server, wa-emulator and chats, in one temporary directory."""

    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="faults-chats-")
        self.procs = {}
        self.nats_port = free_port()
        self.http_port = free_port()
        self.peak_rss = 0
        self.admin = None

    start = Rig.start
    stop = Rig.stop
    log = Rig.log
    close = Rig.close

    def emulator(self):
        self.start("emu", [os.path.join(self.build, "tools", "wa-emulator")])
        text = wait_for("wa-emulator", lambda: re.search(
            r"listening on 127\.0\.0\.1:(\d+) admin 127\.0\.0\.1:(\d+)", self.log("emu")))
        self.link_port, self.admin = int(text.group(1)), int(text.group(2))

    def nats(self):
        self.start("nats", ["/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", str(self.nats_port)])
        wait_for("nats-server", lambda: port_open(self.nats_port))

    def chats(self, test=None):
        cfg = {"log_level": 4, "log_path": self.dir, "database": {"path": self.dir},
               "mq": {"host": "127.0.0.1", "port": str(self.nats_port)},
               "whatsapp": {"host": "127.0.0.1", "port": str(self.link_port)}}
        if test:
            cfg["test"] = test
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        p = self.start("chats", [os.path.join(self.build, "chats", "chats"), "-c",
                                 os.path.join(self.dir, "config.json"), "-a", "faults",
                                 "-p", str(self.http_port)])
        wait_for("chats' HTTP port", lambda: port_open(self.http_port) or p.poll() is not None)
        return p

    def status(self):
        _, body = http_get(self.http_port, "/chats/status")
        return json.loads(body)["result"]["status"]

    def admin_post(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.admin}{path}",
                                     data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def stored(self):
        _, body = http_get(self.http_port, "/chats/messages")
        return {m["id"] for m in json.loads(body)["result"]["messages"]}

    def acknowledge(self, ids):
        req = urllib.request.Request(f"http://127.0.0.1:{self.http_port}/chats/markRead",
                                     data=json.dumps({"ids": sorted(ids), "mark_read": False})
                                     .encode(), method="POST")
        urllib.request.urlopen(req, timeout=10).read()

    def sample(self):
        p = self.procs.get("chats")
        st = proc_status(p.pid) if p else None
        if st:
            self.peak_rss = max(self.peak_rss, st[0])
        return st


def answers(call):
    """True when the request succeeds (an HTTP error or a refused connection is False)."""
    try:
        call()
        return True
    except OSError:
        return False


def chats_kills(build, n):
    """chats killed with SIGKILL n times while it stores incoming messages. Every start must
    open its files and come back signed in, and every message readable through the API before
    a kill must be readable after it."""
    rig = ChatsRig(build)
    per_round = 20
    try:
        rig.nats()
        rig.emulator()
        p = rig.chats()
        wait_for("a pairing code", lambda: answers(lambda: http_get(rig.http_port, "/chats/qrcode")))
        wait_for("the scan", lambda: answers(lambda: rig.admin_post("/admin/scan",
                                                                    {"phone": "79001234567"})))
        bad_starts, lost, committed, pushed, checked = 0, 0, set(), 0, 0
        for k in range(n + 1):
            try:
                wait_for("sign-in", lambda: rig.status() in ("authenticated", "ok")
                         or p.poll() is not None)
                readable = rig.stored()
                lost += len(committed - readable)
                if readable:
                    rig.acknowledge(readable)  # keeps the store under the API's page size
            except Exception:  # noqa: BLE001 - the start failed or the store is unreadable
                bad_starts += 1
            if k == n:
                break
            ids = [f"kill{k}-{i}" for i in range(per_round)]
            info = {"chat": "79005550101@s.whatsapp.net", "sender": "79005550101@s.whatsapp.net",
                    "push_name": "Ann"}
            pusher = threading.Thread(target=lambda: [
                rig.admin_post("/admin/message", {"info": dict(info, id=i),
                                                  "message": {"conversation": "m " + i}})
                for i in ids])
            pusher.start()
            try:
                wait_for("stores under way", lambda: rig.stored() or p.poll() is not None)
                time.sleep(random.uniform(0.0, 0.2))
                committed = rig.stored()
                checked += len(committed)
            except Exception:  # noqa: BLE001
                bad_starts += 1
                committed = set()
            rig.sample()
            p.send_signal(signal.SIGKILL)
            p.wait()
            rig.procs.pop("chats", None)
            pusher.join()
            pushed += per_round
            p = rig.chats()
        ok = p.poll() is None and bad_starts == 0 and lost == 0
        return n, ok, lost, rig.peak_rss, (f"{pushed} messages pushed, {checked} stored before "
                                           f"a kill, {bad_starts} bad starts")
    finally:
        rig.close()


class BusTail:
    """A NATS subscriber of its own (the text protocol over one socket): appends the payload of
    every message on `subject` to a list."""

    def __init__(self, port, subject):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b'CONNECT {"verbose":false}\r\nSUB ' + subject.encode() + b" 1\r\nPING\r\n")
        self.payloads, self.ready = [], threading.Event()
        threading.Thread(target=self.read, daemon=True).start()
        self.ready.wait(10)

    def read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while True:
                end = buf.find(b"\r\n")
                if end < 0:
                    break
                line = buf[:end]
                if line.startswith(b"MSG "):
                    size = int(line.split()[-1])
                    if len(buf) < end + 2 + size + 2:
                        break
                    self.payloads.append(buf[end + 2:end + 2 + size].decode("utf-8", "replace"))
                    buf = buf[end + 2 + size + 2:]
                    continue
                buf = buf[end + 2:]
                if line == b"PING":
                    self.sock.sendall(b"PONG\r\n")
                elif line == b"PONG":
                    self.ready.set()

    def close(self):
        self.sock.close()


def chats_bursts(build, n, per_pusher, sends):
    """chats killed with SIGKILL n times during bursts of incoming messages (4 pushers on the
    emulator's admin API) and queued sends. Every message the emulator accepted must be stored
    exactly once and published; every send chats accepted must reach the emulator exactly once
    and have exactly one final delivery event."""
    rig = ChatsRig(build)
    test = {"send_pause_ms": 0}
    try:
        rig.nats()
        rig.emulator()
        tail = BusTail(rig.nats_port, "messenger.v1.event")
        p = rig.chats(test)
        wait_for("a pairing code", lambda: answers(lambda: http_get(rig.http_port, "/chats/qrcode")))
        wait_for("the scan", lambda: answers(lambda: rig.admin_post("/admin/scan",
                                                                    {"phone": "79001234567"})))
        wait_for("sign-in", lambda: rig.status() == "authenticated")
        accepted_in, accepted_out, lock = set(), set(), threading.Lock()
        info = {"chat": "79005550101@s.whatsapp.net", "sender": "79005550101@s.whatsapp.net",
                "push_name": "Ann", "timestamp": 1713867243}

        def push(k, w):
            for i in range(per_pusher):
                mid = f"b{k}-{w}-{i}"
                try:
                    r = rig.admin_post("/admin/message", {"info": dict(info, id=mid),
                                                          "message": {"conversation": mid}})
                    if r.get("kept") == 1:
                        with lock:
                            accepted_in.add(mid)
                except OSError:
                    pass

        def send(k):
            for i in range(sends):
                cid = f"s{k}-{i}"
                body = json.dumps({"id": cid, "remote_jid": "79005550101@s.whatsapp.net",
                                   "text": cid}).encode()
                req = urllib.request.Request(f"http://127.0.0.1:{rig.http_port}/chats/sendMessage",
                                             data=body, method="POST")
                try:
                    with urllib.request.urlopen(req, timeout=10) as r:
                        if json.loads(r.read()).get("ok"):
                            with lock:
                                accepted_out.add(cid)
                except OSError:
                    time.sleep(0.05)

        bad_starts = 0
        for k in range(n):
            workers = [threading.Thread(target=push, args=(k, w)) for w in range(4)]
            workers.append(threading.Thread(target=send, args=(k,)))
            for w in workers:
                w.start()
            time.sleep(random.uniform(0.2, 1.0))
            rig.sample()
            p.send_signal(signal.SIGKILL)
            p.wait()
            rig.procs.pop("chats", None)
            p = rig.chats(test)
            try:
                wait_for("sign-in", lambda: rig.status() == "authenticated" or p.poll() is not None)
            except Exception:  # noqa: BLE001
                bad_starts += 1
            for w in workers:
                w.join()

        def events():
            msgs, finals = {}, {}
            for payload in list(tail.payloads):
                if True:
                    kind, _, body = payload.partition(",")
                    try:
                        j = json.loads(body)
                    except ValueError:
                        continue
                    if kind == "message":
                        msgs[j["id"]] = msgs.get(j["id"], 0) + 1
                    elif kind == "delivery" and j.get("status") in ("sent", "error"):
                        finals.setdefault(j["id"], []).append(body)
            return msgs, finals

        def published():
            msgs, finals = events()
            return len(accepted_in & msgs.keys()) + len(accepted_out & finals.keys())

        wait_progress(published, len(accepted_in) + len(accepted_out), idle=60)
        msgs, finals = events()
        # Everything stored, page by page (each page acknowledged to reach the next).
        stored, handed_twice = {}, 0
        while True:
            page = rig.stored()
            if not page:
                break
            for mid in page:
                handed_twice += mid in stored
                stored[mid] = 1
            rig.acknowledge(page)
        sent = {}
        with urllib.request.urlopen(f"http://127.0.0.1:{rig.admin}/admin/sent", timeout=10) as r:
            for rec in json.loads(r.read()):
                if "error" not in rec:
                    text = rec["message"].get("conversation", "")
                    sent[text] = sent.get(text, 0) + 1
        unstored = len(accepted_in - stored.keys())
        unpublished = len(accepted_in - msgs.keys())
        repeated_msgs = sum(c - 1 for m, c in msgs.items() if m in accepted_in)
        not_sent = len([c for c in accepted_out if sent.get(c, 0) == 0])
        sent_twice = len([c for c in accepted_out if sent.get(c, 0) > 1])
        no_final = len(accepted_out - finals.keys())
        differing_finals = len([c for c in accepted_out if len(set(finals.get(c, []))) > 1])
        repeated_finals = sum(len(v) - 1 for c, v in finals.items() if c in accepted_out)
        lost = unstored + unpublished + not_sent + no_final
        ok = (p.poll() is None and bad_starts == 0 and lost == 0 and sent_twice == 0
              and differing_finals == 0 and handed_twice == 0)
        return n, ok, lost, rig.peak_rss, (
            f"{len(accepted_in)} in accepted: {unstored} unstored, {unpublished} unpublished, "
            f"{repeated_msgs} republished; {len(accepted_out)} sends accepted: {not_sent} not "
            f"sent, {sent_twice} sent twice, {no_final} without a final event, "
            f"{differing_finals} with two different ones, {repeated_finals} repeated; "
            f"{bad_starts} bad starts")
    finally:
        rig.close()


class HostilePeer:
    """An AMI peer that logs pbxlink in, then sends what `payload` yields."""

    def __init__(self, port, payload):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.payload = payload
        self.sent = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        conn.sendall(b"Asterisk Call Manager/9.0.0\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += conn.recv(4096)
        action_id = re.search(rb"ActionID: *([^\r\n]*)", buf)
        conn.sendall(b"Response: Success\r\nActionID: " + (action_id.group(1) if action_id else b"")
                     + b"\r\nMessage: Authentication accepted\r\n\r\n")
        try:
            for chunk in self.payload():
                conn.sendall(chunk)
                self.sent += len(chunk)
        except OSError:
            pass
        conn.close()


def flood(build, name, payload, check_rss=True):
    rig = Rig(build)
    try:
        rig.nats()
        peer = HostilePeer(rig.ami_port, payload)
        rig.pbxlink()
        while peer.thread.is_alive() and rig.alive():
            rig.sample()
            time.sleep(0.2)
        time.sleep(1)
        rig.sample()
        ok = rig.alive() and http_get(rig.http_port, "/history/latest")[0] == 200
        return 1, ok, 0, rig.peak_rss, f"{peer.sent / 1e6:.1f} MB sent"
    finally:
        rig.close()


def random_frames(megabytes):
    def gen():
        rnd = random.Random(7)
        frames = [b"Event: Newchannel\r\nChannel: SIP/201-0000000%d\r\nLinkedid: 1.%d\r\n\r\n",
                  b"Event: Hangup\r\nChannel: SIP/201-0000000%d\r\nCause: %d\r\n\r\n",
                  b"Event: DialBegin\r\nDestChannel: SIP/20%d-1\r\nLinkedid: %d\r\n",  # truncated
                  b"\r\n\r\n%d:%d\r\n"]
        sent = 0
        while sent < megabytes * 1_000_000:
            parts = []
            for _ in range(100):
                if rnd.random() < 0.3:
                    parts.append(rnd.randbytes(rnd.randint(1, 600)))
                else:
                    parts.append(rnd.choice(frames) % (rnd.randint(0, 9), rnd.randint(0, 99)))
            chunk = b"".join(parts)[:65536]
            sent += len(chunk)
            yield chunk
    return gen


def long_lines(count):
    def gen():
        for i in range(count):
            yield b"Event: VarSet\r\nValue: " + b"v" * (1 << 20) + b"\r\n\r\n"
    return gen


def one_channel(count):
    def gen():
        yield (b"Event: Newchannel\r\nChannel: SIP/201-00000001\r\nChannelState: 0\r\n"
               b"CallerIDNum: 201\r\nExten: 202\r\nUniqueid: 9.1\r\nLinkedid: 9.1\r\n\r\n")
        for i in range(count):
            yield (b"Event: VarSet\r\nChannel: SIP/201-00000001\r\nVariable: V%d\r\nValue: %d\r\n"
                   b"Uniqueid: 9.1\r\nLinkedid: 9.1\r\n\r\n" % (i % 50, i))
    return gen


def http_abuse(build, connections):
    """Deep JSON, CR/LF in command fields, range abuse, and many connections at once."""
    rig = Rig(build)
    try:
        rig.nats()
        rig.start("ami", [os.path.join(build, "tools", "ami-replay"), SAMPLE, "--user", "f",
                          "--secret", "f-secret", "--port", str(rig.ami_port), "--speed", "0",
                          "--action-log", os.path.join(rig.dir, "actions.jsonl")])
        wait_for("ami-replay", lambda: port_open(rig.ami_port))
        rig.pbxlink()
        bad = 0
        deep = ("[" * 10000 + "]" * 10000).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{rig.http_port}/pbx/invoke?command="
                                     "provider.v1.cmd.calls.hangup", data=deep, method="POST")
        try:
            urllib.request.urlopen(req, timeout=10).read()
        except urllib.error.HTTPError:
            pass
        for field in ("call_id", "digit", "to_number", "method"):
            body = json.dumps({field: "x\r\nAction: Originate\r\nChannel: SIP/666", "call_id": "1-1"})
            for cmd in ("calls.hangup", "calls.dtmf", "calls.redirect", "spy"):
                req = urllib.request.Request(f"http://127.0.0.1:{rig.http_port}/pbx/invoke?command="
                                             f"provider.v1.cmd.{cmd}", data=body.encode(), method="POST")
                try:
                    urllib.request.urlopen(req, timeout=10).read()
                except urllib.error.HTTPError:
                    pass
        actions = open(os.path.join(rig.dir, "actions.jsonl")).read() \
            if os.path.exists(os.path.join(rig.dir, "actions.jsonl")) else ""
        if "SIP/666" in actions or '"Originate"' in actions:
            bad += 1  # a line break smuggled an action through
        for rng in ("bytes=0-", "bytes=-5", "bytes=99999999999999999999-", "bytes=5-1",
                    "bytes=" + "1" * 5000 + "-", "bytes=0-0,1-1,2-2" * 500):
            req = urllib.request.Request(f"http://127.0.0.1:{rig.http_port}/history/files/none.mp3",
                                         headers={"Range": rng})
            try:
                urllib.request.urlopen(req, timeout=10).read()
            except urllib.error.HTTPError as e:
                if e.code >= 500:
                    bad += 1
        socks = []
        for _ in range(connections):
            try:
                socks.append(socket.create_connection(("127.0.0.1", rig.http_port), timeout=2))
            except OSError:
                break
        rig.sample()
        opened = len(socks)
        status, _ = http_get(rig.http_port, "/history/latest", timeout=30)
        for s in socks:
            s.close()
        rig.sample()
        ok = rig.alive() and status == 200 and bad == 0
        return opened, ok, bad, rig.peak_rss, f"{opened} idle connections held, deep JSON, CR/LF, ranges"
    finally:
        rig.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", default="", help="run only the faults whose name contains this")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    s = args.scale

    def count(n):
        return max(1, int(n * s))

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    runs = [
        ("AMI peer restarts", lambda: ami_restarts(build, count(100))),
        ("NATS restarts", lambda: nats_restarts(build, count(10))),
        ("kill -9 during CDR writes", lambda: kills(build, count(50))),
        ("SIGTERM restarts under a busy PBX", lambda: busy_restarts(build, count(20))),
        ("kill -9 of chats during message stores", lambda: chats_kills(build, count(50))),
        ("kill -9 of chats during incoming bursts and sends",
         lambda: chats_bursts(build, count(20), count(250), count(40))),
        ("random and truncated AMI frames", lambda: flood(build, "random", random_frames(count(1000)))),
        ("1 MiB header lines", lambda: flood(build, "long", long_lines(count(200)))),
        ("10,000 events for one channel", lambda: flood(build, "one", one_channel(count(10000)))),
        ("HTTP abuse", lambda: http_abuse(build, min(count(10000), hard - 100))),
    ]
    rows = []
    runs = [r for r in runs if args.only.lower() in r[0].lower()]
    for name, run in runs:
        t0 = time.time()
        try:
            n, ok, lost, rss, detail = run()
        except Exception as e:  # noqa: BLE001 - a fault that breaks the rig is a failure too
            n, ok, lost, rss, detail = 0, False, "?", 0, f"error: {e}"
        rows.append((name, n, "yes" if ok else "NO", lost, f"{rss / 1024:.0f} MiB", detail,
                     f"{time.time() - t0:.0f} s"))
        print(f"  {name}: {rows[-1][2]} ({detail})", flush=True)
    head = ("fault", "count", "survived", "lost", "peak RSS", "detail", "time")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print()
    for r in [head] + rows:
        print(" | ".join(str(v).ljust(w) for v, w in zip(r, widths)))
    return 0 if all(r[2] == "yes" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

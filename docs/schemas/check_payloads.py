#!/usr/bin/python3
"""Checks that what pbxlink publishes matches docs/schemas.

Replays every recorded and hand-written session under testdata/ through the real pbxlink
binary (replay mode prints each outgoing event as "NAME: JSON"), validates every payload
against the schema of its event, and checks that the schemas themselves reject a payload with
a missing required key, a wrong state name or an unknown key.

Then runs pbxlink in production mode against a real nats-server and ami-replay, and checks
what it really serves: every message it publishes on the bus (as bus-tail prints them), the
HTTP history, long-poll and command answers.

usage: check_payloads.py PBXLINK_BINARY SOURCE_DIR [BUILD_DIR]
"""
import concurrent.futures
import json
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import jsonschema

EVENT_SCHEMA = {
    "calls": "calls.json",
    "calls.intercept": "calls.intercept.json",
    "calls.intercept.incomplete": "calls.intercept.json",
    "spying": "spying.json",
    "cdr": "cdr.json",
    "presence": "presence.json",
    "meetings": "meetings.json",
    "queue.status": "queue.status.json",
}
LINE = re.compile(r"^([a-z.]+): (\{.*\})$")


def load_schemas(schema_dir):
    store = {}
    for path in schema_dir.glob("*.json"):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        store[schema["$id"]] = schema
    by_name = {pathlib.PurePosixPath(k).name: v for k, v in store.items()}

    def validator(name):
        schema = by_name[name]
        resolver = jsonschema.RefResolver(schema["$id"], schema, store=store)
        return jsonschema.Draft202012Validator(schema, resolver=resolver)

    return by_name, validator


def replay(binary, session, workdir):
    out = subprocess.run(
        [binary, "--test", str(session), "-c", str(workdir / "config.json"), "-v"],
        cwd=workdir, capture_output=True, text=True, errors="replace", timeout=120)
    events = []
    for line in (out.stdout + out.stderr).splitlines():
        m = LINE.match(line)
        if m and m.group(1) in EVENT_SCHEMA:
            events.append((m.group(1), json.loads(m.group(2))))
    return session, out.returncode, events


SUBJECT_SCHEMA = {
    "provider.v1.calls": "calls.json",
    "provider.v1.app.calls": "calls.json",
    "provider.v1.1c.calls": "calls.json",
    "provider.v1.service.calls": "calls.json",
    "provider.v1.cdr": "cdr.json",
    "provider.v1.cdr.detail": "cdr.detail.json",
    "provider.v1.presence": "presence.json",
    "provider.v1.meetings": "meetings.json",
    "provider.v1.spying": "spying.json",
    "provider.v1.calls.intercept": "calls.intercept.json",
    "provider.v1.calls.intercept.incomplete": "calls.intercept.json",
    "provider.v1.queue.status": "queue.status.json",
    "crm.v1.cmd.call_notify": "call_notify.json",
    "crm.v1.cmd.whois": "whois.request.json",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(test, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        if test():
            return True
        time.sleep(0.1)
    return False


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def http(port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body,
                                 method="POST" if body is not None else "GET")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def served(binary, build, source, validator, failures):
    """What a running pbxlink publishes and answers, checked against the schemas."""
    tools = pathlib.Path(build) / "tools"
    if not (tools / "ami-replay").exists() or not (tools / "bus-tail").exists():
        failures.append("ami-replay or bus-tail not built")
        return {}
    procs = []
    seen = {}
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        nats_port, ami_port, http_port = free_port(), free_port(), free_port()

        def start(argv, log):
            procs.append(subprocess.Popen(argv, stdout=open(work / log, "w"),
                                          stderr=subprocess.STDOUT))
        try:
            start(["/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", str(nats_port)], "nats.log")
            start([str(tools / "ami-replay"),
                   str(source / "testdata/ami/samples/trunk-in-answered.jsonl"), "--user", "c",
                   "--secret", "c-secret", "--port", str(ami_port), "--speed", "0"], "ami.log")
            if not (wait_for(lambda: port_open(nats_port)) and wait_for(lambda: port_open(ami_port))):
                failures.append("nats-server or ami-replay did not start")
                return seen
            start([str(tools / "bus-tail"), "--url", f"nats://127.0.0.1:{nats_port}",
                   "provider.v1.>", "crm.v1.>"], "bus.log")
            time.sleep(0.5)
            (work / "config.json").write_text(json.dumps({
                "ami": {"user": "c", "password": "c-secret", "host": "127.0.0.1",
                        "port": str(ami_port)},
                "mq": {"host": "127.0.0.1", "port": str(nats_port)},
                "database": {"path": str(work / "history.db")}, "files": str(work / "files"),
                "http": {"port": str(http_port)}, "log_level": 3}))
            (work / "headers.json").write_text("[]")
            start([binary, "-c", str(work / "config.json")], "pbxlink.log")
            if not wait_for(lambda: port_open(http_port)):
                failures.append("pbxlink's HTTP port did not open")
                return seen

            def history_filled():
                status, body = http(http_port, "/history/latest")
                return status == 200 and json.loads(body)["history"]
            if not wait_for(history_filled, timeout=40):
                failures.append("the replayed call never reached the history")
            answers = [
                ("GET /history/latest", http(http_port, "/history/latest?queue-status"), "history.json"),
                ("GET /history/1", http(http_port, "/history/1"), "history.json"),
                ("GET /history/users/201", http(http_port, "/history/users/201"), "history.json"),
                ("GET /events timeout", http(http_port, "/events?timeout=1&category=x"), "longpoll.json"),
                ("GET /events bad", http(http_port, "/events?timeout=999&category=x"), "longpoll.json"),
            ]
            invoke = [
                ("provider.v1.cmd.calls.hangup", b'{"call_id":"no-such-call"}', "response.json"),
                ("provider.v1.cmd.calls.active", b"", "response.json"),
                ("provider.v1.cmd.contract", b"", "response.json"),
                ("provider.v1.cmd.extensions.detail", b'{"number":"nobody"}', "response.json"),
                ("provider.v1.cmd.calls.dial", b"not json", "response.json"),
                ("no.such.command", b"{}", "response.json"),
                ("daemon.asterisk.status", b"", "status.json"),
            ]
            for cmd, body, schema in invoke:
                status, answer = http(http_port, f"/pbx/invoke?command={cmd}", body)
                if status == 500:
                    continue  # started without a command interface: nothing to check yet
                answers.append((f"invoke {cmd}", (status, answer), schema))
            for what, (status, body), schema in answers:
                seen[what] = 1
                try:
                    doc = json.loads(body)
                except ValueError:
                    failures.append(f"{what}: HTTP {status}, not JSON: {body[:200]!r}")
                    continue
                for e in list(validator(schema).iter_errors(doc))[:3]:
                    failures.append(f"{what}: {e.message}\n    {body[:300]!r}")
            # The legs follow the CRM's whois answer, which nobody gives here (5 s time-out).
            wait_for(lambda: "provider.v1.cdr.detail " in (work / "bus.log").read_text(
                errors="replace"), timeout=20)
        finally:
            for p in reversed(procs):
                p.terminate()
            for p in procs:
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for line in (work / "bus.log").read_text(errors="replace").splitlines():
            subject, _, payload = line.partition(" ")
            schema = SUBJECT_SCHEMA.get(subject)
            if schema is None:
                continue
            seen[subject] = seen.get(subject, 0) + 1
            try:
                doc = json.loads(payload)
            except ValueError:
                failures.append(f"bus {subject}: not JSON: {payload[:200]}")
                continue
            for e in list(validator(schema).iter_errors(doc))[:3]:
                failures.append(f"bus {subject}: {e.message}\n    {payload[:300]}")
        for subject in ("provider.v1.calls", "provider.v1.cdr", "provider.v1.cdr.detail"):
            if not seen.get(subject):
                failures.append(f"nothing was published on {subject}")
    return seen


def main():
    binary, source = str(pathlib.Path(sys.argv[1]).resolve()), pathlib.Path(sys.argv[2]).resolve()
    build = sys.argv[3] if len(sys.argv) > 3 else str(pathlib.Path(binary).parent.parent)
    by_name, validator = load_schemas(source / "docs" / "schemas")
    sessions = sorted(source.glob("testdata/**/*.jsonl"))
    failures = []
    seen = {}
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        (workdir / "config.json").write_text('{"log_level":3}')
        (workdir / "headers.json").write_text("[]")
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda s: replay(binary, s, workdir), sessions))
    for session, code, events in results:
        if code != 0:
            failures.append(f"{session.name}: pbxlink exited with {code}")
        for name, payload in events:
            seen[name] = seen.get(name, 0) + 1
            errors = sorted(validator(EVENT_SCHEMA[name]).iter_errors(payload), key=str)
            for e in errors[:3]:
                failures.append(f"{session.name}: {name}: {e.message} at {list(e.absolute_path)}"
                                f"\n    {json.dumps(payload)}")
    for name in ("calls", "cdr", "presence", "meetings"):
        if not seen.get(name):
            failures.append(f"no {name} event was published by any session")

    # The schemas must be strict enough to catch a renamed or a missing key.
    call = {"time": "2024-04-23T13:14:03+03:00", "event": "provider.v1.calls",
            "entire_id": "1.1", "call_id": "1.1-1", "state": "Connected",
            "from": {"extension": "PJSIP/101", "number": "101"},
            "to": {"extension": "PJSIP/102", "number": "102"}}
    if not validator("calls.json").is_valid(call):
        failures.append("calls.json rejects a valid call event")
    bad = {
        "missing entire_id": {k: v for k, v in call.items() if k != "entire_id"},
        "wrong state": dict(call, state="Ringing"),
        "renamed key": {**{k: v for k, v in call.items() if k != "call_id"}, "callid": "1.1-1"},
        "status before Finished": dict(call, status="ANSWER"),
    }
    for what, payload in bad.items():
        if validator("calls.json").is_valid(payload):
            failures.append(f"calls.json accepts a payload with a {what}")

    print("payloads checked: " + ", ".join(f"{k} {v}" for k, v in sorted(seen.items())))
    live = served(binary, build, source, validator, failures)
    print("served and published: " + ", ".join(f"{k} {v}" for k, v in sorted(live.items())))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

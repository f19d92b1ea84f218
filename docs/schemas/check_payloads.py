#!/usr/bin/python3
"""Checks that what pbxlink publishes matches docs/schemas.

Replays every recorded and hand-written session under testdata/ through the real pbxlink
binary (replay mode prints each outgoing event as "NAME: JSON"), validates every payload
against the schema of its event, and checks that the schemas themselves reject a payload with
a missing required key, a wrong state name or an unknown key.

Then runs pbxlink in production mode against a real nats-server and ami-replay, and checks
what it really serves: every message it publishes on the bus (as bus-tail prints them), the
HTTP history, long-poll, panel and command answers, and the bus answers of its commands.

Then runs chats against a real nats-server and wa-emulator, pairs it, and checks every route
of its HTTP API, errors included, every "messenger.v1.event" it publishes and its bus answers.

Every HTTP answer is checked against docs/openapi.yaml: its status must be declared for its
route, its content type declared for that status, and its body must match the declared schema.
Every bus answer to a command is checked against the answers docs/asyncapi.yaml lists for it.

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
import yaml

SCHEMA_BASE = "https://pbxlink.invalid/schemas/"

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


def absolute_refs(node):
    """A copy of an OpenAPI or AsyncAPI schema fragment whose "schemas/x.json" references name
    the schemas' own ids, so the schema store resolves them."""
    if isinstance(node, dict):
        out = {}
        for k, v in node.items():
            if k == "$ref" and isinstance(v, str) and v.startswith("schemas/"):
                out[k] = SCHEMA_BASE + v[len("schemas/"):]
            else:
                out[k] = absolute_refs(v)
        return out
    if isinstance(node, list):
        return [absolute_refs(v) for v in node]
    return node


class Contract:
    """The two contract documents, asked what they declare for one answer."""

    def __init__(self, source):
        docs = source / "docs"
        self.openapi = yaml.safe_load((docs / "openapi.yaml").read_text())
        self.asyncapi = yaml.safe_load((docs / "asyncapi.yaml").read_text())
        self.store = {}
        for path in (docs / "schemas").glob("*.json"):
            schema = json.loads(path.read_text())
            self.store[schema["$id"]] = schema

    def _errors(self, schema, instance):
        schema = absolute_refs(schema)
        resolver = jsonschema.RefResolver(SCHEMA_BASE, schema, store=self.store)
        v = jsonschema.Draft202012Validator(schema, resolver=resolver)
        return [e.message for e in sorted(v.iter_errors(instance), key=str)[:3]]

    def _local(self, doc, ref):
        node = doc
        for part in ref.lstrip("#/").split("/"):
            node = node[part]
        return node

    def http(self, method, route, status, content_type, body):
        """The problems of one HTTP answer to `method` on the declared path `route`."""
        ops = self.openapi["paths"].get(route, {})
        op = ops.get(method.lower())
        if op is None and status == 405:
            # Another method than the route's own: the route's own declares the refusal.
            op = next((o for o in ops.values() if isinstance(o, dict) and "405" in o.get("responses", {})), None)
        if op is None:
            return [f"{method} {route} is not declared"]
        answer = op["responses"].get(str(status))
        if answer is None:
            return [f"status {status} is not declared (declared: {', '.join(op['responses'])})"]
        if "$ref" in answer:
            answer = self._local(self.openapi, answer["$ref"])
        content = answer.get("content")
        if not content:
            return [] if not body else [f"status {status} declares no body, got {body[:80]!r}"]
        media = (content_type or "").split(";")[0].strip()
        if media not in content and "*/*" in content:
            media = "*/*"
        if media not in content:
            return [f"status {status}: content type {media!r} is not declared "
                    f"(declared: {', '.join(content)})"]
        schema = content[media].get("schema")
        if schema is None:
            return []
        if media == "application/json":
            try:
                instance = json.loads(body)
            except ValueError:
                return [f"status {status}: not JSON: {body[:120]!r}"]
        elif media.startswith("text/") and media != "*/*":
            instance = body.decode("utf-8", "replace")
        else:
            return []
        return self._errors(schema, instance)

    def bus_reply_schemas(self, subject):
        """The payload schemas of the answers declared for requests on `subject`."""
        for op in self.asyncapi["operations"].values():
            channel = self._local(self.asyncapi, op["channel"]["$ref"])
            if channel.get("address") != subject or "reply" not in op:
                continue
            out = []
            for m in op["reply"]["messages"]:
                msg = self._local(self.asyncapi, m["$ref"])
                if "$ref" in msg:
                    msg = self._local(self.asyncapi, msg["$ref"])
                out.append((msg["name"], msg["payload"]["schema"], msg.get("contentType")))
            return out
        return None

    def bus_reply(self, subject, payload):
        """The problems of one answer on the bus to a request on `subject`."""
        declared = self.bus_reply_schemas(subject)
        if declared is None:
            return [f"no answer is declared for {subject}"]
        tried = []
        for name, schema, content_type in declared:
            if content_type == "text/plain":
                instance = payload.decode("utf-8", "replace")
            else:
                try:
                    instance = json.loads(payload)
                except ValueError:
                    tried.append(f"{name}: not JSON")
                    continue
            errors = self._errors(schema, instance)
            if not errors:
                return []
            tried.append(f"{name}: {errors[0]}")
        return [f"matches none of the declared answers ({'; '.join(tried)}): {payload[:200]!r}"]

    def schema(self, name, instance):
        return self._errors({"$ref": SCHEMA_BASE + name}, instance)


def nats_request(port, subject, payload=b"", wait=5.0, pieces=False):
    """Sends one request over a plain NATS connection; the answers (for a list command every
    piece and the final answer)."""
    answers = []
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        f = s.makefile("rb")
        f.readline()  # INFO
        inbox = "_INBOX.contract." + str(time.monotonic_ns())
        s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n'
                  + f"SUB {inbox} 1\r\n".encode()
                  + f"PUB {subject} {inbox} {len(payload)}\r\n".encode() + payload + b"\r\n"
                  + b"PING\r\n")
        end = time.time() + wait
        while time.time() < end:
            try:
                line = f.readline()
            except (socket.timeout, TimeoutError):
                break
            if not line:
                break
            if line.startswith(b"PING"):
                s.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG "):
                size = int(line.split()[-1])
                data = f.read(size + 2)[:size]
                answers.append(data)
                if not pieces or b'"no":' not in data:
                    break
    return answers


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


def http_full(port, path, body=None, method=None):
    """Status, content type and body of one request."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body,
                                 method=method or ("POST" if body is not None else "GET"))
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


def raw_http(port, request):
    """Status, content type and body of a hand-made request (a too-large body announced)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            if not chunk:
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            m = re.search(rb"(?i)content-length: *(\d+)", head)
            if sep and m and len(rest) >= int(m.group(1)):
                break
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    ctype = next((l.split(":", 1)[1].strip() for l in lines[1:]
                  if l.lower().startswith("content-type:")), "")
    return status, ctype, rest


def served(binary, build, source, contract, failures):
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
            # what, method, declared route, path with query, body
            rows = [
                ("history", "GET", "/history/{offset}", "/history/latest?queue-status", None),
                ("history page", "GET", "/history/{offset}", "/history/1", None),
                ("user history", "GET", "/history/users/{user}", "/history/users/201", None),
                ("long-poll time-out", "GET", "/events", "/events?timeout=1&category=x", None),
                ("long-poll bad timeout", "GET", "/events", "/events?timeout=999&category=x", None),
                ("panel page", "GET", "/panel/", "/panel/", None),
                ("panel file", "GET", "/panel/{file}", "/panel/panel.js", None),
                ("panel missing file", "GET", "/panel/{file}", "/panel/nothing.js", None),
                ("panel state", "GET", "/panel/api/state", "/panel/api/state", None),
                ("health", "GET", "/healthz", "/healthz", None),
                ("metrics", "GET", "/metrics", "/metrics", None),
            ]
            invoke = [
                ("provider.v1.cmd.calls.hangup", b'{"call_id":"no-such-call"}'),
                ("provider.v1.cmd.calls.active", b""),
                ("provider.v1.cmd.contract", b""),
                ("provider.v1.cmd.extensions.detail", b'{"number":"nobody"}'),
                ("provider.v1.cmd.calls.dial", b"not json"),
                ("provider.v1.cmd.meetings.details", b'{"room":"none"}'),
                ("provider.v1.cmd.records.get", b'{"record":"no-such-record"}'),
                ("no.such.command", b"{}"),
                ("daemon.asterisk.status", b""),
                ("daemon.asterisk.ping", b""),
            ]
            rows += [(f"invoke {cmd}", "POST", "/pbx/invoke", f"/pbx/invoke?command={cmd}", body)
                     for cmd, body in invoke]
            for what, method, route, target, body in rows:
                status, ctype, answer = http_full(http_port, target, body)
                seen[what] = 1
                for e in contract.http(method, route, status, ctype, answer):
                    failures.append(f"pbxlink {what}: HTTP {status}: {e}\n    {answer[:300]!r}")
            # The same commands on the bus, the list commands with their pieces.
            bus_requests = [
                ("daemon.asterisk.ping", b""),
                ("daemon.asterisk.status", b""),
                ("provider.v1.cmd.contract", b""),
                ("provider.v1.cmd.calls.active", b""),
                ("provider.v1.cmd.extensions.presence", b""),
                ("provider.v1.cmd.calls.history", b'{"number":"201","limit":5}'),
                ("provider.v1.cmd.extensions.detail", b'{"number":"nobody"}'),
                ("provider.v1.cmd.calls.hangup", b'{"call_id":"no-such-call"}'),
                ("provider.v1.cmd.meetings.details", b'{"room":"none"}'),
                ("provider.v1.cmd.calls.dial", b"not json"),
            ]
            for subject, body in bus_requests:
                answers = nats_request(nats_port, subject, body)
                if not answers:
                    failures.append(f"bus {subject}: no answer")
                seen[f"bus answer {subject}"] = len(answers)
                for a in answers:
                    for e in contract.bus_reply(subject, a):
                        failures.append(f"bus answer {subject}: {e}")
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
            for e in contract.schema(schema, doc):
                failures.append(f"bus {subject}: {e}\n    {payload[:300]}")
        for subject in ("provider.v1.calls", "provider.v1.cdr", "provider.v1.cdr.detail"):
            if not seen.get(subject):
                failures.append(f"nothing was published on {subject}")
    return seen


CHATS_JID = "79001112233@s.whatsapp.net"


def chats_served(build, source, contract, failures):
    """What a running chats, paired with wa-emulator, publishes and answers, every route and
    its errors, checked against the contract documents."""
    build = pathlib.Path(build)
    binaries = {"chats": build / "chats" / "chats", "wa-emulator": build / "tools" / "wa-emulator",
                "bus-tail": build / "tools" / "bus-tail"}
    for name, path in binaries.items():
        if not path.exists():
            failures.append(f"{name} not built")
            return {}
    procs = []
    seen = {}
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        nats_port, http_port = free_port(), free_port()

        def start(argv, log, **kw):
            out = kw["stdout"] if "stdout" in kw else open(work / log, "w")
            p = subprocess.Popen(argv, stdout=out,
                                 stderr=subprocess.STDOUT, text=True)
            procs.append(p)
            return p
        try:
            start(["/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", str(nats_port)], "nats.log")
            emu = start([str(binaries["wa-emulator"]), "--port", "0", "--admin-port", "0",
                         "--registered", CHATS_JID.split("@")[0]], "", stdout=subprocess.PIPE)
            first = emu.stdout.readline()
            m = re.search(r":(\d+) admin [^:]+:(\d+)", first)
            if not m or not wait_for(lambda: port_open(nats_port)):
                failures.append(f"wa-emulator or nats-server did not start: {first!r}")
                return seen
            link_port, admin_port = int(m.group(1)), int(m.group(2))

            def admin(path, body=None):
                status, _, answer = http_full(admin_port, path,
                                              None if body is None else json.dumps(body).encode())
                if status != 200:
                    failures.append(f"wa-emulator {path}: HTTP {status} {answer[:200]!r}")
                    return {}
                return json.loads(answer or b"{}")

            start([str(binaries["bus-tail"]), "--url", f"nats://127.0.0.1:{nats_port}",
                   "messenger.v1.>"], "bus.log")
            # One message may wait in the outgoing queue and the queue rests a minute after a
            # send, so the next send finds it full.
            (work / "config.json").write_text(json.dumps({
                "log_level": 4,
                "mq": {"host": "127.0.0.1", "port": str(nats_port)},
                "database": {"path": str(work)},
                "whatsapp": {"host": "127.0.0.1", "port": str(link_port)},
                "test": {"send_pause_ms": 60000, "queue_capacity": 1}}))
            start([str(binaries["chats"]), "-c", str(work / "config.json"), "-a", "contract",
                   "-p", str(http_port)], "chats.log")
            if not wait_for(lambda: port_open(http_port)):
                failures.append("chats' HTTP port did not open")
                return seen

            def check(what, method, route, target, body=None):
                status, ctype, answer = http_full(http_port, target, body, method)
                seen[what] = status
                for e in contract.http(method, route, status, ctype, answer):
                    failures.append(f"chats {what}: HTTP {status}: {e}\n    {answer[:300]!r}")
                return status, answer

            def status_now():
                _, _, answer = http_full(http_port, "/chats/status")
                try:
                    return json.loads(answer)["result"]["status"]
                except (ValueError, KeyError, TypeError):
                    return ""

            check("status before pairing", "GET", "/chats/status", "/chats/status")
            check("qrcode", "GET", "/chats/qrcode", "/chats/qrcode")
            admin("/admin/scan", {})
            if not wait_for(lambda: status_now() == "authenticated", timeout=20):
                failures.append("chats did not pair with wa-emulator")
                return seen
            check("status", "GET", "/chats/status", "/chats/status")

            # Incoming: a text, a photo and a missed call.
            info = {"chat": CHATS_JID, "sender": CHATS_JID, "push_name": "Ivan",
                    "timestamp": 1713867243}
            admin("/admin/message", {"info": dict(info, id="in-text"),
                                     "message": {"conversation": "Hello"}})
            admin("/admin/message", {"info": dict(info, id="in-photo"),
                                     "message": {"image": {"data": "SlBFRyBieXRlcw==",
                                                           "mimetype": "image/jpeg",
                                                           "caption": "photo"}}})
            admin("/admin/call", {"from": CHATS_JID, "call_id": "in-call", "reason": "timeout",
                                  "timestamp": 1713867300})

            def stored():
                _, _, answer = http_full(http_port, "/chats/messages")
                try:
                    return json.loads(answer)["result"]["messages"]
                except (ValueError, KeyError, TypeError):
                    return []
            if not wait_for(lambda: len(stored()) >= 3, timeout=20):
                failures.append(f"chats stored {len(stored())} of 3 incoming messages")
            check("messages", "GET", "/chats/messages", "/chats/messages")
            media = next((m.get("media") for m in stored() if m.get("id") == "in-photo"), None)
            if media:
                check("getMedia", "GET", "/chats/getMedia/{media}", "/chats/getMedia/" + media)
            else:
                failures.append("the photo carries no media string")
            check("getMedia unknown", "GET", "/chats/getMedia/{media}", "/chats/getMedia/bm9uZQ==")
            check("markRead", "POST", "/chats/markRead", "/chats/markRead",
                  json.dumps({"ids": ["in-text"], "mark_read": True}).encode())
            check("markRead list", "POST", "/chats/markRead", "/chats/markRead", b'["in-call"]')
            check("markRead not JSON", "POST", "/chats/markRead", "/chats/markRead", b"{")
            check("markRead GET", "GET", "/chats/markRead", "/chats/markRead")

            # Outgoing: one goes out, one waits, the next finds the queue full.
            def send(id_, **extra):
                return json.dumps(dict({"id": id_, "remote_jid": CHATS_JID, "text": "hi"},
                                       **extra)).encode()
            check("sendMessage", "POST", "/chats/sendMessage", "/chats/sendMessage", send("out-1"))
            wait_for(lambda: '"out-1"' in (work / "bus.log").read_text(errors="replace"))
            check("sendMessage queued", "POST", "/chats/sendMessage", "/chats/sendMessage",
                  send("out-2"))
            status, _ = check("sendMessage queue full", "POST", "/chats/sendMessage",
                              "/chats/sendMessage", send("out-3"))
            if status != 503:
                failures.append(f"chats sendMessage on a full queue answered {status}, not 503")
            check("sendMessage not JSON", "POST", "/chats/sendMessage", "/chats/sendMessage", b"[")
            check("sendMessage bad attachment", "POST", "/chats/sendMessage", "/chats/sendMessage",
                  send("out-4", attachments=[{"content_type": "text/plain", "data": "*not base64*",
                                              "file_name": "a.txt"}]))
            check("sendMessage GET", "GET", "/chats/sendMessage", "/chats/sendMessage")
            status, ctype, answer = raw_http(
                http_port, b"POST /chats/sendMessage HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n")
            seen["sendMessage too large"] = status
            for e in contract.http("POST", "/chats/sendMessage", status, ctype, answer):
                failures.append(f"chats sendMessage too large: HTTP {status}: {e}")
            check("sendStatus", "POST", "/chats/sendStatus", "/chats/sendStatus",
                  b'["out-1","out-2","never-sent"]')
            check("sendStatus not JSON", "POST", "/chats/sendStatus", "/chats/sendStatus", b"{")
            check("sendStatus GET", "GET", "/chats/sendStatus", "/chats/sendStatus")
            check("checkPhone", "GET", "/chats/checkPhone/{phone}",
                  "/chats/checkPhone/" + CHATS_JID.split("@")[0])
            check("checkPhone bad number", "GET", "/chats/checkPhone/{phone}",
                  "/chats/checkPhone/not-a-number")
            check("health", "GET", "/healthz", "/healthz")
            check("metrics", "GET", "/metrics", "/metrics")
            # Answers every route may give: a bad escape, a path that is no route.
            status, ctype, answer = http_full(http_port, "/chats/%zz")
            seen["bad escape"] = status
            errors = (contract.schema("chats.envelope.json", json.loads(answer))
                      if status == 400 and ctype.startswith("application/json")
                      else [f"answered {status} {ctype}"])
            failures.extend(f"chats bad escape: {e}" for e in errors)
            status, _, answer = http_full(http_port, "/chats/nothing")
            seen["no route"] = status
            if status != 404 or answer != b"404 page not found\n":
                failures.append(f"chats no route: {status} {answer[:100]!r}")

            for subject in ("daemon.chats.contract.ping", "daemon.chats.contract.status"):
                answers = nats_request(nats_port, subject)
                seen[f"bus answer {subject}"] = len(answers)
                if not answers:
                    failures.append(f"chats {subject}: no answer")
                for a in answers:
                    failures.extend(f"chats {subject}: {e}"
                                    for e in contract.bus_reply(subject.replace(".contract.", ".{area}."), a))
            check("exit", "GET", "/chats/exit", "/chats/exit")
        finally:
            for p in reversed(procs):
                p.terminate()
            for p in procs:
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        kinds = {"message": "chats.message.json", "delivery": "chats.message.status.json"}
        for line in (work / "bus.log").read_text(errors="replace").splitlines():
            subject, _, payload = line.partition(" ")
            if subject != "messenger.v1.event":
                continue
            kind, _, record = payload.partition(",")
            seen[f"bus {kind}"] = seen.get(f"bus {kind}", 0) + 1
            if kind not in kinds:
                failures.append(f"chats bus: unknown kind {kind!r}: {payload[:200]}")
                continue
            try:
                doc = json.loads(record)
            except ValueError:
                failures.append(f"chats bus {kind}: not JSON: {record[:200]}")
                continue
            for e in contract.schema(kinds[kind], doc):
                failures.append(f"chats bus {kind}: {e}\n    {record[:300]}")
        for kind, want in (("message", 3), ("delivery", 1)):
            if seen.get(f"bus {kind}", 0) < want:
                failures.append(f"chats published {seen.get(f'bus {kind}', 0)} {kind} records, "
                                f"expected at least {want}")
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
    contract = Contract(source)
    live = served(binary, build, source, contract, failures)
    print("pbxlink served and published: " + ", ".join(f"{k} {v}" for k, v in sorted(live.items())))
    chats = chats_served(build, source, contract, failures)
    print("chats served and published: " + ", ".join(f"{k} {v}" for k, v in sorted(chats.items())))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

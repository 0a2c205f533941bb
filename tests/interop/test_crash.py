"""Crash consistency of vesk-server: a client process uploads, overwrites and deletes
files while the server is killed with SIGKILL at random moments, several times, and
restarted on the same data folder. After every restart:

- PRAGMA integrity_check says ok;
- every body that an entry or stored version names exists with the recorded size and
  SHA-1, and no other body and no temporary file is left (the start-up sweep);
- every change the client saw acknowledged is there (the file with its content, or
  its absence after a delete); a change cut off by the kill may have happened or not.

    test_crash.py SERVER_BIN            the test (starts and kills its own servers)
    test_crash.py --client ...          the client process (started by the test)

Everything on loopback, bounded: ROUNDS kills, each after at most a few seconds.
"""

import hashlib
import http.client
import json
import os
import random
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from oauthlib import oauth1

ROUNDS = 8
PATHS = [f"/crash/{d}/file {i}.bin" for d in ("a", "b 文") for i in range(6)]
TIMEOUT = 20


def encode(text):
    return urllib.parse.quote(text, safe="~")


# The client process: a bounded loop of signed changes; one journal line per step.
def client_main(port, key, secret, token, token_secret, journal, seed):
    rng = random.Random(seed)
    signer = oauth1.Client(
        key,
        client_secret=secret,
        resource_owner_key=token,
        resource_owner_secret=token_secret,
        signature_type=oauth1.SIGNATURE_TYPE_QUERY,
    )
    out = open(journal, "a", buffering=1)

    def send(method, target, body=None, headers=None):
        uri, _, _ = signer.sign(f"http://127.0.0.1:{port}{target}", http_method=method)
        parts = urllib.parse.urlsplit(uri)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        try:
            conn.request(method, parts.path + "?" + parts.query, body=body, headers=headers or {})
            reply = conn.getresponse()
            reply.read()
            return reply.status
        finally:
            conn.close()

    for step in range(2000):
        path = rng.choice(PATHS)
        if rng.random() < 0.2:
            op, digest = "delete", None
        else:
            size = rng.choice([0, 1, 1000, 70000, 1 << 20, 4 << 20, 8 << 20]) + rng.randrange(100)
            content = rng.randbytes(size)
            op, digest = "upload", hashlib.sha1(content).hexdigest()
        out.write(json.dumps({"step": step, "start": op, "path": path}) + "\n")
        try:
            if op == "delete":
                status = send("GET", "/1/fileops/delete?root=kuaipan&to_recycle=True&path=" + encode(path))
            else:
                boundary = "--------Xalvoru" + str(rng.randrange(2**31))
                body = (
                    f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                    f"filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + content + f"\r\n--{boundary}--\r\n\r\n".encode()
                status = send(
                    "POST",
                    "/1/fileops/upload_file?overwrite=True&root=kuaipan&path=" + encode(path),
                    body,
                    {"Content-Type": "multipart/form-data; boundary=" + boundary},
                )
        except OSError as e:
            out.write(json.dumps({"step": step, "error": str(e), "path": path}) + "\n")
            return
        # A delete of a missing file answers 404: it is still absent.
        ok = status == 200 or (op == "delete" and status == 404)
        out.write(json.dumps({"step": step, "status": status, "path": path, "sha1": digest, "ok": ok}) + "\n")


class Server:
    """One vesk-server process on free loopback ports over a given data folder."""

    def __init__(self, binary, data, log):
        self.binary = binary
        self.data = data
        self.log = log
        self.proc = None
        self.ports = {}

    def start(self):
        ready = os.path.join(self.data, "..", "ready")
        if os.path.exists(ready):
            os.remove(ready)
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [self.binary, "serve", "--data", self.data, "--http", "127.0.0.1:0",
                 "--https", "127.0.0.1:0", "--test-control", "127.0.0.1:0", "--ready-file", ready],
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        # The ready file is the server's only sign; look for it for at most 20 s.
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                with open(self.log, errors="replace") as f:
                    raise AssertionError("vesk-server did not start: " + f.read()[-2000:])
            time.sleep(0.02)
        with open(ready) as f:
            lines = f.readlines()
        for line in lines:
            name, _, value = line.strip().partition("=")
            self.ports[name] = value.strip("'")

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=TIMEOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.kill()

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", int(self.ports["VESK_CONTROL_PORT"]), timeout=TIMEOUT)
        try:
            conn.request(method, path, body=json.dumps(body or {}), headers={"Content-Type": "application/json"})
            reply = conn.getresponse()
            data = reply.read()
            if reply.status != 200:
                raise AssertionError(f"control {method} {path}: {reply.status} {data!r}")
            return json.loads(data) if data else {}
        finally:
            conn.close()


class TestCrashConsistency(unittest.TestCase):
    binary = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vesk-crash.")
        self.data = os.path.join(self.tmp, "data")
        self.server = Server(self.binary, self.data, os.path.join(self.tmp, "server.log"))
        self.server.start()
        app = subprocess.run([self.binary, "add-app", "--data", self.data, "crash-test"],
                             capture_output=True, text=True, check=True, timeout=TIMEOUT).stdout
        self.app = dict(line.split("=", 1) for line in app.split() if "=" in line)
        subprocess.run([self.binary, "add-user", "--data", self.data, "demo"], input="demo-password\n",
                       capture_output=True, text=True, check=True, timeout=TIMEOUT)
        self.token = self.server.control("POST", "/control/tokens",
                                         {"user": "demo", "consumer_key": self.app["consumer_key"]})

    def tearDown(self):
        self.server.stop()
        if getattr(self, "client", None) and self.client.poll() is None:
            self.client.kill()
            self.client.wait(timeout=TIMEOUT)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_client(self, journal, seed):
        self.client = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--client", self.server.ports["VESK_HTTP_PORT"],
             self.app["consumer_key"], self.app["consumer_secret"], self.token["oauth_token"],
             self.token["oauth_token_secret"], journal, str(seed)],
        )

    def read_journal(self, journal):
        """(acknowledged {path: sha1 or None}, paths whose last change is uncertain)"""
        acked, uncertain = {}, set()
        if not os.path.exists(journal):
            return acked, uncertain
        with open(journal) as f:
            lines = f.readlines()
        for line in lines:
            try:
                rec = json.loads(line)
            except ValueError:
                continue  # the line the kill cut short
            if "start" in rec:
                uncertain.add(rec["path"])
            elif rec.get("ok"):
                uncertain.discard(rec["path"])
                acked[rec["path"]] = rec["sha1"]
            elif "status" in rec:
                uncertain.discard(rec["path"])  # refused: nothing changed
        return acked, uncertain

    def check_store(self):
        db = sqlite3.connect(f"file:{self.data}/vesk.db?mode=ro", uri=True, timeout=TIMEOUT)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            bodies = db.execute(
                "SELECT blob, size, sha1 FROM entries WHERE is_folder = 0 AND blob IS NOT NULL "
                "UNION ALL SELECT blob, size, sha1 FROM versions").fetchall()
        finally:
            db.close()
        referenced = set()
        for blob, size, sha1 in bodies:
            path = os.path.join(self.data, "blobs", blob[:2], blob)
            self.assertTrue(os.path.isfile(path), f"missing body {blob}")
            self.assertEqual(os.path.getsize(path), size, blob)
            with open(path, "rb") as f:
                self.assertEqual(hashlib.sha1(f.read()).hexdigest(), sha1, blob)
            referenced.add(blob)
        on_disk = {name for _, _, files in os.walk(os.path.join(self.data, "blobs")) for name in files}
        self.assertEqual(on_disk - referenced, set(), "bodies no entry refers to")
        self.assertEqual(os.listdir(os.path.join(self.data, "tmp")), [], "temporary files left")
        return len(bodies)

    def test_kill_during_changes(self):
        rng = random.Random(int(os.environ.get("VESK_CRASH_SEED", secrets.randbits(32))))
        expected = {}  # path -> sha1 of the content that must be there, None: absent
        killed_with_temps = 0
        for round_ in range(ROUNDS):
            journal = os.path.join(self.tmp, f"journal-{round_}")
            self.run_client(journal, rng.randrange(2**32))
            time.sleep(rng.uniform(0.3, 2.5))  # the random moment of the kill
            self.server.kill()
            self.client.wait(timeout=60)  # its next request fails and it stops
            temps = os.listdir(os.path.join(self.data, "tmp"))
            killed_with_temps += bool(temps)
            # What a crash between writing a body and recording it leaves behind.
            planted_blob = "0" * 32
            os.makedirs(os.path.join(self.data, "blobs", "00"), exist_ok=True)
            with open(os.path.join(self.data, "blobs", "00", planted_blob), "wb") as f:
                f.write(b"orphan")
            with open(os.path.join(self.data, "tmp", "f" * 32), "wb") as f:
                f.write(b"half written")

            self.server.start()
            bodies = self.check_store()

            acked, uncertain = self.read_journal(journal)
            expected.update(acked)
            tree = {e["path"]: e.get("sha1") for e in self.server.control("GET", "/control/tree?user=demo")["entries"]
                    if e["type"] == "file"}
            for path in uncertain:
                expected[path] = tree.get(path)
            for path, sha1 in expected.items():
                self.assertEqual(tree.get(path), sha1, f"round {round_}: {path}")
            with open(journal) as f:
                steps = sum(1 for line in f if '"start"' in line)
            print(f"round {round_}: {steps} changes sent, {len(temps)} temporary "
                  f"files at the kill, {bodies} bodies consistent", file=sys.stderr)
        self.assertGreater(len([s for s in expected.values() if s]), 0, "no upload ever succeeded")
        print(f"kills that left temporary files: {killed_with_temps} of {ROUNDS}", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        port, key, secret, token, token_secret, journal, seed = sys.argv[2:9]
        client_main(int(port), key, secret, token, token_secret, journal, int(seed))
        sys.exit(0)
    TestCrashConsistency.binary = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

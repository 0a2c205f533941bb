"""The authorisation page in a real browser: Debian's headless chromium, driven by
playwright-core (browser_authorise.mjs), signs in and approves; the access-token
exchange, signed by python3-oauthlib, then succeeds.

Chromium verifies the server's certificate: the test CA goes into the NSS database of a
temporary HOME ($HOME/.pki/nssdb, with certutil from libnss3-tools); a second run with
a HOME that lacks it must fail on the certificate. The node packages are installed with
`npm ci` from the committed lock file into the build folder when they are missing.

Run under tests/support/with-server with /usr/bin/python3.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vesk_interop as v  # noqa: E402

CHROMIUM = os.environ.get("VESK_CHROMIUM", "/usr/bin/chromium")


def node_folder():
    """A folder with browser_authorise.mjs and its node_modules (npm ci when missing)."""
    build = os.environ.get("VESK_BUILD_DIR") or tempfile.gettempdir()
    folder = os.path.join(build, "interop-node")
    os.makedirs(folder, exist_ok=True)
    stale = False
    for name in ("package.json", "package-lock.json", "browser_authorise.mjs"):
        source = os.path.join(HERE, name)
        target = os.path.join(folder, name)
        with open(source, "rb") as f:
            new = f.read()
        old = open(target, "rb").read() if os.path.exists(target) else None
        if old != new:
            with open(target, "wb") as f:
                f.write(new)
            stale = stale or name != "browser_authorise.mjs"
    if stale or not os.path.isdir(os.path.join(folder, "node_modules", "playwright-core")):
        subprocess.run(
            ["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
            cwd=folder,
            check=True,
            timeout=300,
        )
    return folder


def run_browser(folder, home, url, expect_untrusted=False):
    profile = tempfile.mkdtemp(prefix="chromium-profile.", dir=home)
    env = dict(os.environ, HOME=home, VESK_CHROMIUM=CHROMIUM)
    if expect_untrusted:
        env["VESK_EXPECT_UNTRUSTED"] = "1"
    done = subprocess.run(
        ["node", "browser_authorise.mjs", url, profile],
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=180,
    )
    if done.returncode != 0:
        raise AssertionError(f"browser run failed:\n{done.stdout}\n{done.stderr}")
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    print("browser saw:", seen, file=sys.stderr)
    return seen


class TestBrowserAuthorise(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (CHROMIUM, shutil.which("certutil"), shutil.which("node"), shutil.which("npm")):
            if not tool or not os.access(tool, os.X_OK):
                raise AssertionError("chromium, certutil, node and npm are needed: scripts/install-deps --test")
        cls.node = node_folder()
        cls.tmp = tempfile.mkdtemp(prefix="vesk-browser.")
        cls.trusting = os.path.join(cls.tmp, "trusting")
        cls.bare = os.path.join(cls.tmp, "bare")
        nssdb = os.path.join(cls.trusting, ".pki", "nssdb")
        os.makedirs(nssdb)
        os.makedirs(cls.bare)
        subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True, timeout=60)
        subprocess.run(
            ["certutil", "-A", "-d", "sql:" + nssdb, "-n", "vesk-server test CA", "-t", "C,,", "-i", v.CA_FILE],
            check=True,
            timeout=60,
        )

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def authorise_url(self, token):
        return v.WEB_TLS + "/api.php?ac=open&op=authorise&oauth_token=" + token

    def test_untrusted_certificate_is_refused(self):
        token, _ = v.request_token()
        seen = run_browser(self.node, self.bare, self.authorise_url(token), expect_untrusted=True)
        self.assertIn("ERR_CERT", seen["untrustedError"])

    def test_sign_in_approve_and_exchange(self):
        token, secret = v.request_token()
        # Before approval the exchange is refused.
        self.assertEqual(v.access_token(token, secret).status, 401)
        seen = run_browser(self.node, self.trusting, self.authorise_url(token))
        self.assertEqual(seen["wrongPasswordStatus"], 401)
        self.assertEqual(seen["approveStatus"], 200)
        self.assertEqual(seen["xFrameOptions"].upper(), "DENY")

        reply = v.access_token(token, secret)
        self.assertEqual(reply.status, 200, reply)
        access = reply.json()
        self.assertEqual(access["charged_dir"], "kuaipan")
        c = v.client(access["oauth_token"], access["oauth_token_secret"])
        info = v.request(v.signed(c, v.API + "/1/account_info"))
        self.assertEqual(info.status, 200, info)
        self.assertEqual(info.json()["user_name"], v.USER)


if __name__ == "__main__":
    unittest.main(verbosity=2)

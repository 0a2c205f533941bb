"""vesk-server against an OAuth 1.0 client nobody here wrote: Debian's python3-oauthlib
(HMAC-SHA1, signature in the query) and urllib. The whole linking flow, the data calls
the desktop client makes, and the signature checks that must refuse.

Run under tests/support/with-server with /usr/bin/python3.
"""

import hashlib
import os
import secrets
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vesk_interop as v  # noqa: E402


class TestOAuthlibFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.access = v.link_account()
        cls.token = cls.access["oauth_token"]
        cls.secret = cls.access["oauth_token_secret"]

    def setUp(self):
        v.control("POST", "/control/reset", {})

    def call(self, endpoint, params=None, base=None, method="GET", **kwargs):
        """A data call signed by oauthlib; params go in the query with the client's encoding."""
        url = (base or v.API) + endpoint
        if params:
            url += "?" + "&".join(f"{k}={v.encode(str(x))}" for k, x in params.items())
        return v.request(v.signed(v.client(self.token, self.secret), url, method), method, **kwargs)

    def test_access_token_answer(self):
        # What the desktop client relies on in the exchange's answer.
        self.assertEqual(self.access["charged_dir"], "kuaipan")
        self.assertIsInstance(self.access["user_id"], int)
        for key in ("oauth_token", "oauth_token_secret"):
            self.assertRegex(self.access[key], r"^[A-Za-z0-9\-._~]+$")

    def test_account_info(self):
        reply = self.call("/1/account_info")
        self.assertEqual(reply.status, 200, reply)
        info = reply.json()
        self.assertEqual(info["user_name"], v.USER)
        for key in ("quota_total", "quota_used", "max_file_size"):
            self.assertIsInstance(info[key], int, key)

    def test_folder_listing_with_encoded_path(self):
        # A name that needs encoding in the URL path: blank, plus, ampersand, percent,
        # equals and Chinese. The listing URL carries it percent-encoded ("/" as %2F),
        # so the base string has it twice encoded; oauthlib keeps the path as given.
        folder = "/文档 a+b&c=%d"
        reply = self.call("/1/fileops/create_folder", {"root": "kuaipan", "path": folder})
        self.assertEqual(reply.status, 200, reply)
        v.control("PUT", "/control/files?user=demo&path=" + v.encode(folder + "/x y.txt"), raw=b"12345")
        url = v.API + "/1/metadata/kuaipan" + v.encode(folder)
        self.assertIn("%2F%E6%96%87%E6%A1%A3%20a%2Bb%26c%3D%25d", url)
        signed = v.signed(v.client(self.token, self.secret), url + "?page=1&page_size=10")
        self.assertTrue(signed.startswith(url + "?"), "oauthlib rewrote the path")
        reply = v.request(signed)
        self.assertEqual(reply.status, 200, reply)
        listing = reply.json()
        self.assertEqual(listing["path"], folder)
        self.assertEqual(listing["files_total"], 1)
        entry = listing["files"][0]
        self.assertEqual(entry["name"], "x y.txt")
        for key in ("type", "is_deleted", "rev", "file_id", "create_time", "modify_time", "size"):
            self.assertIn(key, entry)
        root = self.call("/1/metadata/kuaipan%2F")
        self.assertEqual(root.status, 200, root)
        self.assertEqual([f["name"] for f in root.json()["files"]], [folder[1:]])

    def upload(self, path, content, name="file.bin"):
        locate = self.call("/1/fileops/upload_locate", base=v.CONTENT)
        self.assertEqual(locate.status, 200, locate)
        base = locate.json()["url"]
        self.assertTrue(base.endswith("/"), base)
        boundary = "--------Xalvoru" + str(secrets.randbelow(2**31))
        body = (
            f"--{boundary}\r\n"
            f'Content-Disposition: form-data; name="file"; filename="{name}"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n"
        ).encode() + content + f"\r\n--{boundary}--\r\n\r\n".encode()
        # The body is not form-encoded, so it is not part of the signature: oauthlib
        # signs the POST over the URL alone.
        url = base + "1/fileops/upload_file?overwrite=True&root=kuaipan&path=" + v.encode(path)
        signed = v.signed(v.client(self.token, self.secret), url, "POST")
        return v.request(
            signed,
            "POST",
            body,
            {"Content-Type": "multipart/form-data; boundary=" + boundary},
        )

    def test_upload_download_history_delete(self):
        path = "/up load/数据 1.bin"
        first = os.urandom(70000) + b"\r\n--not-the-boundary--\r\n"
        second = b"second version"
        for content in (first, second):
            reply = self.upload(path, content)
            self.assertEqual(reply.status, 200, reply)
        entry = [e for e in v.control("GET", "/control/tree?user=demo", raw=b"")["entries"] if e["path"] == path]
        self.assertEqual(entry[0]["sha1"], hashlib.sha1(second).hexdigest())

        # download_file: a 302 whose Location, fetched plainly, gives the content.
        redirect = self.call(
            "/1/fileops/download_file", {"root": "kuaipan", "path": path}, base=v.CONTENT, follow=False
        )
        self.assertEqual(redirect.status, 302, redirect)
        location = redirect.headers["Location"]
        self.assertIn("no-store", redirect.headers.get("Cache-Control", ""))
        content = v.request(location)
        self.assertEqual(content.status, 200)
        self.assertEqual(content.body, second)
        followed = self.call("/1/fileops/download_file", {"root": "kuaipan", "path": path}, base=v.CONTENT)
        self.assertEqual(followed.body, second)

        history = self.call("/1/history/", {"root": "kuaipan", "path": path})
        self.assertEqual(history.status, 200, history)
        versions = history.json()["files"]
        self.assertEqual(len(versions), 2)
        for version in versions:
            for key in ("file_id", "rev", "create_time"):
                self.assertIn(key, version)
        old = self.call(
            "/1/fileops/download_file",
            {"root": "kuaipan", "path": path, "rev": versions[0]["rev"]},
            base=v.CONTENT,
        )
        self.assertEqual(old.body, first)

        missing = self.call("/1/history/", {"root": "kuaipan", "path": "/no such file"})
        self.assertEqual(missing.json()["msg"], "file not exist")

        deleted = self.call("/1/fileops/delete", {"root": "kuaipan", "path": path, "to_recycle": "True"})
        self.assertEqual(deleted.status, 200, deleted)
        live = [e["path"] for e in v.control("GET", "/control/tree?user=demo", raw=b"")["entries"]]
        binned = [e["path"] for e in v.control("GET", "/control/recycle?user=demo", raw=b"")["entries"]]
        self.assertNotIn(path, live)
        self.assertTrue(any(p.endswith("数据 1.bin") for p in binned), binned)

    def assertRefused(self, reply, words):
        self.assertEqual(reply.status, 401, reply)
        msg = reply.json()["msg"]
        self.assertIn(words, msg)

    def test_refusals(self):
        url = v.API + "/1/account_info"
        good = v.signed(v.client(self.token, self.secret), url)

        # One character of the signature changed.
        parts = urllib.parse.urlsplit(good)
        query = urllib.parse.parse_qsl(parts.query)
        tampered = []
        for name, value in query:
            if name == "oauth_signature":
                value = ("B" if value[0] == "A" else "A") + value[1:]
            tampered.append((name, value))
        bad = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(tampered)))
        self.assertRefused(v.request(bad), "signature")

        # Signed with the wrong token secret.
        self.assertRefused(v.request(v.signed(v.client(self.token, "x" * 32), url)), "signature")

        # A properly signed request from an hour ago.
        stale = v.client(self.token, self.secret, timestamp=str(int(time.time()) - 3600))
        self.assertRefused(v.request(v.signed(stale, url)), "timestamp")

        # The same signed request twice: the first passes, the exact replay does not.
        self.assertEqual(v.request(good).status, 200)
        self.assertRefused(v.request(good), "nonce")

        # A request token is not an access token, and an unapproved one cannot be exchanged.
        rt, rs = v.request_token()
        self.assertRefused(v.request(v.signed(v.client(rt, rs), url)), "access token")
        self.assertRefused(v.access_token(rt, rs), "not authorised")

    def test_request_token_is_single_use(self):
        rt, rs = v.request_token()
        opener, page, parser = v.authorise_page(rt)
        self.assertEqual(page.status, 200)
        self.assertEqual(v.post_authorise(opener, parser.fields, v.USER, v.PASSWORD).status, 200)
        self.assertEqual(v.access_token(rt, rs).status, 200)
        self.assertRefused(v.access_token(rt, rs), "already used")


if __name__ == "__main__":
    unittest.main(verbosity=2)

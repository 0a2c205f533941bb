"""Shared helpers of the interoperability tests: a client of vesk-server written with
Debian's python3-oauthlib and the standard library only, nothing of our own signing code.

Runs under tests/support/with-server, which exports VESK_* (the client's settings) and
VESK_TEST_* (the fixture's). Every request has a timeout; every address is loopback.
"""

import http.cookiejar
import json
import os
import ssl
import urllib.error
import urllib.parse
import urllib.request
from html.parser import HTMLParser

from oauthlib import oauth1

TIMEOUT = 30


def env(name):
    value = os.environ.get(name)
    if not value:
        raise SystemExit(f"{name} is not set: run this under tests/support/with-server")
    return value


API = "http://" + env("VESK_API_SERVER")
API_TLS = "https://" + env("VESK_API_SERVER_TLS")
CONTENT = "http://" + env("VESK_CONTENT_SERVER")
WEB_TLS = "https://" + env("VESK_WEB_SITE_TLS")
CONTROL = "http://" + env("VESK_TEST_CONTROL")
CONSUMER_KEY = env("VESK_CONSUMER_KEY")
CONSUMER_SECRET = env("VESK_CONSUMER_SECRET")
CA_FILE = env("VESK_CA_FILE")
USER = env("VESK_TEST_USER")
PASSWORD = env("VESK_TEST_PASSWORD")

TLS = ssl.create_default_context(cafile=CA_FILE)


def encode(text):
    """The interface's percent-encoding: UTF-8, everything but A-Z a-z 0-9 - . _ ~."""
    return urllib.parse.quote(text, safe="~")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


def request(url, method="GET", data=None, headers=None, follow=True, opener=None):
    handlers = [urllib.request.HTTPSHandler(context=TLS)]
    if not follow:
        handlers.append(NoRedirect())
    opener = opener or urllib.request.build_opener(*handlers)
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with opener.open(req, timeout=TIMEOUT) as r:
            return Reply(r.status, r.headers, r.read())
    except urllib.error.HTTPError as e:
        return Reply(e.code, e.headers, e.read())


def control(method, path, body=None, raw=None):
    """A call of the server's test control interface; raw is sent as it is."""
    data = raw if raw is not None else json.dumps(body if body is not None else {}).encode()
    reply = request(CONTROL + path, method, data, {"Content-Type": "application/json"})
    if reply.status != 200:
        raise AssertionError(f"control {method} {path}: {reply}")
    return reply.json() if reply.body else {}


def client(token=None, secret=None, **kwargs):
    return oauth1.Client(
        CONSUMER_KEY,
        client_secret=CONSUMER_SECRET,
        resource_owner_key=token,
        resource_owner_secret=secret,
        signature_method=oauth1.SIGNATURE_HMAC_SHA1,
        signature_type=oauth1.SIGNATURE_TYPE_QUERY,
        **kwargs,
    )


def signed(c, url, method="GET"):
    uri, _, _ = c.sign(url, http_method=method)
    return uri


class FormFields(HTMLParser):
    """The hidden and named inputs of the first form of a page."""

    def __init__(self):
        super().__init__()
        self.fields = {}
        self.action = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = a.get("action")
        if tag == "input" and a.get("name"):
            self.fields[a["name"]] = a.get("value") or ""


def request_token():
    reply = request(signed(client(), API_TLS + "/open/requestToken"))
    if reply.status != 200:
        raise AssertionError(f"request token refused: {reply}")
    body = reply.json()
    return body["oauth_token"], body["oauth_token_secret"]


def authorise_page(token):
    """Opens the authorisation page with a fresh cookie jar: (opener, reply, fields)."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(
        urllib.request.HTTPSHandler(context=TLS), urllib.request.HTTPCookieProcessor(jar)
    )
    url = WEB_TLS + "/api.php?ac=open&op=authorise&oauth_token=" + token
    reply = request(url, opener=opener)
    parser = FormFields()
    parser.feed(reply.body.decode("utf-8"))
    return opener, reply, parser


def post_authorise(opener, fields, user, password, action="approve"):
    form = {
        "oauth_token": fields["oauth_token"],
        "csrf": fields["csrf"],
        "user": user,
        "password": password,
        "action": action,
    }
    return request(
        WEB_TLS + "/api.php?ac=open&op=authorise",
        "POST",
        urllib.parse.urlencode(form).encode(),
        {"Content-Type": "application/x-www-form-urlencoded"},
        opener=opener,
    )


def access_token(token, secret):
    return request(signed(client(token, secret), API_TLS + "/open/accessToken"))


def link_account():
    """The whole flow: request token, approval on the page, access token."""
    token, secret = request_token()
    opener, page, parser = authorise_page(token)
    if page.status != 200:
        raise AssertionError(f"authorise page: {page}")
    approved = post_authorise(opener, parser.fields, USER, PASSWORD)
    if approved.status != 200:
        raise AssertionError(f"approval refused: {approved}")
    reply = access_token(token, secret)
    if reply.status != 200:
        raise AssertionError(f"access token refused: {reply}")
    return reply.json()

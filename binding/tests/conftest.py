"""Shared fixtures: stand-in HTTP servers on 127.0.0.1 (an engine, an OpenID
Connect issuer, or any routes a test gives) and an environment without the
user's configuration, credentials or proxies.

    def test_x(engine):                      # a stand-in engine
        engine.reply(json={"result": [1]})   # the next answers (the last one repeats)
        ... TavloConfig(url=engine.url) ...
        engine.requests[0].json()            # what was received

    def test_y(stub_server):                 # any routes
        srv = stub_server(lambda req: Answer(200, json={"ok": True}))

    def test_t(stub_server, tls_cert):       # a stand-in over TLS
        srv = stub_server(route, tls=tls_cert)

    def test_z(oidc_issuer):                 # discovery + token endpoint
        issuer = oidc_issuer(tokens=[{"access_token": "t1", "expires_in": 3600}])
        issuer.url, issuer.token_url, issuer.token_requests
"""

from __future__ import annotations

import json as _json
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

import pytest


@dataclass
class RecordedRequest:
    method: str
    path: str  # path and query as sent
    headers: dict[str, str]  # names lower-cased; a repeated name keeps the last value
    body: bytes

    def json(self) -> Any:
        return _json.loads(self.body)

    def form(self) -> dict[str, str]:
        return dict(urllib.parse.parse_qsl(self.body.decode(), keep_blank_values=True))


@dataclass
class Answer:
    status: int = 200
    json: Any = None  # sent as JSON when `body` and `text` are None
    text: str | None = None
    body: bytes | None = None
    # A list of pairs sends a name more than once; a value None sends no such
    # field (and no Content-Type of its own for that name).
    headers: dict[str, str | None] | list[tuple[str, str | None]] = field(default_factory=dict)
    delay: float = 0.0  # seconds before the answer is written
    close: bool = False  # the connection is closed without an answer once the request was read
    # Trailer fields: the body goes chunked (no Content-Length), and these follow it.
    trailers: list[tuple[str, str]] | None = None

    def encoded(self) -> tuple[bytes, list[tuple[str, str]]]:
        headers = list(self.headers.items()) if isinstance(self.headers, dict) else list(self.headers)
        if self.body is not None:
            data, content_type = self.body, "application/octet-stream"
        elif self.text is not None:
            data, content_type = self.text.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            data, content_type = _json.dumps(self.json).encode("utf-8"), "application/json"
        if not any(name.lower() == "content-type" for name, _ in headers):
            headers.append(("Content-Type", content_type))
        return data, [(name, value) for name, value in headers if value is not None]


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that resets or drops its connection (while the handler
        # waits for its next request, say) is no fault of the server.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)):
            return
        super().handle_error(request, client_address)


class StubServer:
    """A threaded HTTP/1.1 server on 127.0.0.1 at a free port. `route` maps
    each recorded request to an Answer."""

    def __init__(self, route: Callable[[RecordedRequest], Answer], tls: tuple[str, str] | None = None):
        self.route = route
        self.scheme = "https" if tls else "http"
        self.requests: list[RecordedRequest] = []
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = RecordedRequest(
                    self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body
                )
                with outer._lock:
                    outer.requests.append(req)
                answer = outer.route(req)
                if answer.close:
                    self.close_connection = True
                    return
                if answer.delay:
                    time.sleep(answer.delay)
                data, headers = answer.encoded()
                try:
                    self.send_response(answer.status)
                    for k, v in headers:
                        self.send_header(k, v)
                    if answer.trailers is None:
                        self.send_header("Content-Length", str(len(data)))
                        self.end_headers()
                        self.wfile.write(data)
                    else:
                        self.send_header("Transfer-Encoding", "chunked")
                        self.end_headers()
                        chunk = b"%x\r\n%s\r\n" % (len(data), data) if data else b""
                        trailer = "".join(f"{k}: {v}\r\n" for k, v in answer.trailers).encode()
                        self.wfile.write(chunk + b"0\r\n" + trailer + b"\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (timeouts)

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        self._server = _Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        if tls:
            import ssl

            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()


class StubEngine(StubServer):
    """The engine: answers POSTs with queued answers (the last one repeats).
    The first answer is {"result": {"ok": true}}."""

    def __init__(self):
        self._answers: list[Answer] = [Answer(json={"result": {"ok": True}})]
        super().__init__(self._next)

    def _next(self, req: RecordedRequest) -> Answer:
        with self._lock:
            return self._answers.pop(0) if len(self._answers) > 1 else self._answers[0]

    def reply(self, *answers: Answer, **one) -> None:
        """reply(Answer(...), ...) or reply(status=..., json=..., text=..., body=...)."""
        with self._lock:
            self._answers = list(answers) if answers else [Answer(**one)]

    @property
    def calculate_url(self) -> str:
        return self.url + "/api/v1/calculate/single"


class StubIssuer(StubServer):
    """An OpenID Connect issuer: GET /.well-known/openid-configuration gives
    {"token_endpoint": <url>/token}; POST /token answers with the queued token
    responses (dicts sent as JSON with status 200, or Answer objects; the last
    one repeats)."""

    def __init__(self, tokens: list[Any] | None = None, discovery: Any = None):
        self._tokens = list(tokens or [{"access_token": "issued-token", "token_type": "Bearer", "expires_in": 3600}])
        self._discovery = discovery
        super().__init__(self._route)

    @property
    def token_url(self) -> str:
        return self.url + "/token"

    @property
    def token_requests(self) -> list[RecordedRequest]:
        return [r for r in self.requests if r.path.startswith("/token")]

    def _route(self, req: RecordedRequest) -> Answer:
        if req.path == "/.well-known/openid-configuration":
            if isinstance(self._discovery, Answer):
                return self._discovery
            return Answer(json=self._discovery if self._discovery is not None else {"issuer": self.url, "token_endpoint": self.token_url})
        if req.path.startswith("/token"):
            with self._lock:
                item = self._tokens.pop(0) if len(self._tokens) > 1 else self._tokens[0]
            return item if isinstance(item, Answer) else Answer(json=item)
        return Answer(status=404, text="not found")


_PROXY_AND_CONFIG_VARS = (
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
)


@pytest.fixture
def isolated_env(tmp_path, monkeypatch):
    """HOME in a fresh directory (no tavloctl store, no ~/.tavlo), the working
    directory there too, and no TAVLO_API_* or proxy variables."""
    import os

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(home)
    for name in list(os.environ):
        if name.upper().startswith("TAVLO_API_") or name in _PROXY_AND_CONFIG_VARS:
            monkeypatch.delenv(name, raising=False)
    return home


@pytest.fixture
def stub_server():
    servers: list[StubServer] = []

    def start(route: Callable[[RecordedRequest], Answer], tls: tuple[str, str] | None = None) -> StubServer:
        srv = StubServer(route, tls)
        servers.append(srv)
        return srv

    yield start
    for srv in servers:
        srv.close()


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory) -> tuple[str, str]:
    """A self-signed certificate for 127.0.0.1 and its key (paths)."""
    import shutil
    import subprocess

    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    where = tmp_path_factory.mktemp("tls")
    cert, key = str(where / "cert.pem"), str(where / "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True)
    return cert, key


@pytest.fixture
def engine(isolated_env):
    srv = StubEngine()
    yield srv
    srv.close()


@pytest.fixture
def oidc_issuer():
    issuers: list[StubIssuer] = []

    def start(tokens: list[Any] | None = None, discovery: Any = None) -> StubIssuer:
        srv = StubIssuer(tokens, discovery)
        issuers.append(srv)
        return srv

    yield start
    for srv in issuers:
        srv.close()

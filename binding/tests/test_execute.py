"""TableBuilder.execute and execute_nodes against a stand-in engine."""

from __future__ import annotations

import datetime
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _tavlo_rs
from _tavlo_rs import DataType, TableBuilder, TavloConfig, execute_nodes, sql_column

from conftest import Answer


def builder() -> TableBuilder:
    return TableBuilder([sql_column("a", DataType.Int, "view", "a_col")])


def compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.fixture
def config(engine):
    return TavloConfig(url=engine.url, auth_token="Bearer static-token", tenant="acme")


# ---- Results -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, expected",
    [
        (b'{"result":[1,2],"meta":{"rows":2}}', [1, 2]),
        (b'{"result":null}', None),
        (b'{"z":1,"a":{"b":[]}}', {"z": 1, "a": {"b": []}}),
        (b"[1,{}]", [1, {}]),
        (b'"text"', "text"),
    ],
)
def test_json_answer_takes_the_result_member(engine, config, body, expected):
    engine.reply(body=body)
    got = builder().execute(config=config)
    assert got == expected
    if isinstance(got, dict):
        assert list(got) == list(expected)  # document order


def test_json_numbers(engine, config):
    engine.reply(body=b"[18446744073709551615, 9223372036854775808, 9223372036854775807, "
                      b"-9223372036854775808, 1.0, 1e2]")
    got = builder().execute(config=config)
    assert got == [1.8446744073709552e19, 9.223372036854776e18, 9223372036854775807,
                   -9223372036854775808, 1.0, 100.0]
    assert [type(v) for v in got] == [float, float, int, int, float, float]


def test_text_and_bytes_formats(engine, config):
    engine.reply(body="id,name\n1,Zoë ☃\n".encode(), headers={"Content-Type": "text/csv"})
    assert builder().execute(config=config, output_format="CSV") == "id,name\n1,Zoë ☃\n"
    engine.reply(body="café".encode("latin-1"), headers={"Content-Type": "text/plain; charset=ISO-8859-1"})
    assert builder().execute(config=config, output_format="table") == "café"
    data = b"PAR1\x00\xff" * 1000
    # Received straight into the result, and (with a content encoding) copied into it.
    for headers in ({"Content-Type": "text/plain"}, {"Content-Encoding": "identity"}):
        engine.reply(body=data, headers=headers)
        got = builder().execute(config=config, output_format="parquet")
        assert type(got) is bytes and got == data
    assert [r.headers["accept"] for r in engine.requests] == ["text/csv", "text/plain"] + ["application/parquet"] * 2


@pytest.mark.parametrize(
    "charset, body, expected",
    [
        ("windows-1251", b"\xc0", "\u0410"),
        ("iso-2022-kr", b"id,name\n1,a\n", "\ufffd"),  # a label of the replacement encoding
    ],
)
def test_text_answer_charsets(engine, config, charset, body, expected):
    engine.reply(body=body, headers={"Content-Type": f"text/csv; charset={charset}"})
    assert builder().execute(config=config, output_format="csv") == expected


def test_charset_in_the_trailer_only_is_not_the_bodys(engine, config):
    # Trailer fields after a chunked body are no header fields: the text is UTF-8.
    engine.reply(body=b"a\n1\n", headers={"Content-Type": None},
                 trailers=[("Content-Type", "text/csv; charset=utf-16le")])
    assert builder().execute(config=config, output_format="csv") == "a\n1\n"


# ---- The request ---------------------------------------------------------------------------------


def test_request_url_headers_and_body(engine):
    config = TavloConfig(url=engine.url + "/", auth_token="Bearer static-token", tenant="acme")
    b = builder().filter(_tavlo_rs.col("a") > _tavlo_rs.lit_int(1))
    graph = b.build_json()
    b.execute(params={"b": 2, "a": [1.5, None, "x"]}, config=config)
    req = engine.requests[0]
    assert req.method == "POST" and req.path == "/api/v1/calculate/single"
    assert req.headers["content-type"] == "application/json"
    assert req.headers["accept"] == "application/json"
    assert req.headers["x-tenant-id"] == "acme"
    assert req.headers["authorization"] == "Bearer static-token"
    expected = {"graph_nodes": json.loads(graph), "target_node_name": b.current_table_name(),
                "params": {"a": [1.5, None, "x"], "b": 2}}
    assert req.body == compact(expected)
    assert b.build_json() == graph  # the builder is unchanged


def test_params_and_output(engine, config):
    builder().execute(config=config)
    builder().execute(params={}, config=config, write_to="warehouse")
    builder().execute(params={"é": 1, "b": 2, "Z": 3, "a": 4}, config=config)
    bodies = [r.json() for r in engine.requests]
    assert bodies[0]["params"] == {} and "output" not in bodies[0]
    assert bodies[1]["params"] == {} and bodies[1]["output"] == "warehouse"
    assert list(bodies[1]) == ["graph_nodes", "target_node_name", "params", "output"]
    assert b'"params":{"Z":3,"a":4,"b":2,"\xc3\xa9":1}' in engine.requests[2].body


def test_date_params_are_sent_as_iso_text(engine, config):
    params = {"d": datetime.date(1, 2, 3), "e": datetime.date(2024, 12, 31),
              "t": datetime.datetime(1, 2, 3, 4, 5, 6)}
    builder().execute(params=params, config=config)
    execute_nodes(builder().build_json(), "t", params, config)
    for request in engine.requests:
        assert request.json()["params"] == {"d": "0001-02-03", "e": "2024-12-31", "t": "0001-02-03T04:05:06"}


def test_per_call_url_token_and_timeout(engine, stub_server, config):
    other = stub_server(lambda req: Answer(json={"result": "other"}))
    assert builder().execute(config=config, url=other.url + "//", api_token="per-call") == "other"
    assert other.requests[0].headers["authorization"] == "per-call"
    assert builder().execute(config=config) == {"ok": True}  # the configuration is unchanged
    assert len(engine.requests) == 1

    engine.reply(json={"result": 1}, delay=3)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=config, timeout_seconds=1)
    assert time.monotonic() - start < 2.8
    assert str(info.value).startswith(
        f"API request failed: Request failed: error sending request for url ({engine.calculate_url})")


def test_status_errors(engine, config):
    engine.reply(status=500, text="boom")
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=config, output_format="parquet")
    assert str(info.value) == "API request failed: API request failed with status 500 Internal Server Error: boom"
    engine.reply(status=404, text="no such view")
    with pytest.raises(RuntimeError) as info:
        execute_nodes(builder().build_json(), "t", config=config)
    assert str(info.value) == "Engine request failed: API request failed with status 404 Not Found: no such view"
    engine.reply(status=200, text="not json")
    with pytest.raises(RuntimeError, match=r"^API request failed: Failed to parse JSON response: "):
        builder().execute(config=config)


def test_connection_and_url_failures(isolated_env):
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=TavloConfig(url="http://127.0.0.1:1"))
    assert str(info.value).startswith(
        "API request failed: Request failed: error sending request for url (http://127.0.0.1:1/api/v1/calculate/single)")
    with pytest.raises(RuntimeError, match=r"^API request failed: Request failed: builder error"):
        builder().execute(config=TavloConfig(url="http://127.0.0.1:1"), url="ftp://127.0.0.1:1")


@pytest.mark.parametrize("url, named, fault", [
    ("http://u:Secret1@127.0.0.1:1/b?x=1", "http://u:***@127.0.0.1:1/b?x=1", "a base URL cannot have a query"),
    ("http://127.0.0.1:1/b/#f", "http://127.0.0.1:1/b/#f", "a base URL cannot have a fragment"),
])
def test_refused_per_call_url_is_named_as_given(engine, config, url, named, fault):
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=config, url=url)
    assert str(info.value) == f"API request failed: Request failed: builder error for url ({named}): {fault}"
    assert engine.requests == []


@pytest.mark.parametrize(
    "location, path, authorization",
    [
        # Read as the URL Standard reads a Location against the URL that answered.
        ("http:host.test/p", "/api/v1/calculate/host.test/p", True),
        ("http:u:pw@host.test/p", "/api/v1/calculate/u:pw@host.test/p", True),
        ("/p?a b#f", "/p?a%20b", True),
        # Another origin (127.0.0.1 and localhost are two): no credentials.
        ("http://localhost:{port}/elsewhere", "/elsewhere", False),
    ],
)
def test_redirect_goes_where_the_url_standard_reads_its_location(engine, config, location, path, authorization):
    engine.reply(Answer(status=307, headers={"Location": location.format(port=engine.port)}, json=None),
                 Answer(json={"result": "moved"}))
    assert builder().execute(config=config, params={"n": 1}) == "moved"
    first, second = engine.requests
    assert second.method == "POST" and second.path == path and second.body == first.body
    assert ("authorization" in second.headers) == authorization


@pytest.mark.parametrize("locations, followed", [
    (["/a", "/b"], None),
    (["/a", "http://127.0.0.1:{port}/a"], None),
    (["/a", "/a"], "/a"),
])
def test_a_redirect_with_two_different_locations_is_not_followed(engine, config, locations, followed):
    # Two different Location fields mean a split or tampered answer: neither
    # is asked for. One value repeated is one Location.
    engine.reply(Answer(status=302, headers=[("Location", loc.format(port=engine.port)) for loc in locations]),
                 Answer(json={"result": "moved"}))
    if followed:
        assert builder().execute(config=config) == "moved"
        assert [r.path for r in engine.requests] == ["/api/v1/calculate/single", followed]
        return
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=config)
    assert str(info.value) == ("API request failed: Request failed: error following redirect for url "
                               f"({engine.calculate_url}): multiple Location headers")
    assert [r.path for r in engine.requests] == ["/api/v1/calculate/single"]


def test_request_dropped_unanswered_on_a_kept_connection_is_not_sent_again(engine, config):
    # The engine answers a call on a connection, then reads the next request
    # on that connection and closes it without an answer: the request may
    # have been acted on, so it goes out no second time and the call fails.
    engine.reply(Answer(json={"result": 1}), Answer(close=True), Answer(json={"result": 3}))
    assert builder().execute(config=config) == 1
    with pytest.raises(RuntimeError) as info:
        execute_nodes(builder().build_json(), "t", config=config, params={"n": 2})
    assert str(info.value) == (
        f"Engine request failed: Request failed: error sending request for url ({engine.calculate_url}): "
        "the HTTP/1.1 connection closed before a response arrived; the request was not sent again")
    assert [r.json()["params"] for r in engine.requests] == [{}, {"n": 2}]
    assert builder().execute(config=config) == 3  # the next call goes out on a new connection


def test_argument_errors_send_nothing(engine, config):
    b = builder()
    cases = [
        (dict(params=[1]), TypeError, "argument 'params': 'list' object cannot be converted to 'dict'"),
        (dict(config="x"), TypeError, "argument 'config': 'str' object cannot be converted to 'TavloConfig'"),
        (dict(url=1), TypeError, "argument 'url': 'int' object cannot be converted to 'str'"),
        (dict(params={1: "x"}), TypeError, "'int' object cannot be converted to 'str'"),
        (dict(params={"a": (1, 2)}), TypeError, "Cannot convert Python type 'tuple' to JSON"),
        (dict(params={"a": float("nan")}), ValueError, "Invalid float value for JSON"),
        (dict(output_format="xml"), ValueError,
         "Invalid response format: xml. Must be one of: json, csv, table, parquet"),
        (dict(output_format=" json"), ValueError,
         "Invalid response format:  json. Must be one of: json, csv, table, parquet"),
    ]
    for kwargs, exc, message in cases:
        kwargs.setdefault("config", config)
        with pytest.raises(exc) as info:
            b.execute(**kwargs)
        assert str(info.value) == message, kwargs
    with pytest.raises(OverflowError):
        b.execute(config=config, timeout_seconds=-1)
    assert engine.requests == []


def test_failed_request_leaves_builder_usable_and_client_cached(engine, config, caplog):
    caplog.set_level(logging.INFO, logger="_tavlo_rs")
    _tavlo_rs.reset_rust_log_filter()
    b = builder()
    engine.reply(Answer(status=503, text="down"), Answer(json={"result": "ok"}))
    with pytest.raises(RuntimeError):
        b.execute(config=config)
    b.limit(5)
    assert b.execute(config=config) == "ok"
    created = [r for r in caplog.records if r.getMessage().startswith("Tavlo API client created")]
    assert len(created) == 1
    assert created[0].name == "_tavlo_rs.api_client"
    assert created[0].getMessage() == (
        f"Tavlo API client created — server={engine.url}, timeout=120s, auth=static token, tls_verify=true")


# ---- URLs: one parse decides where a request goes and what is shown ------------------------------


@pytest.fixture
def proxy(isolated_env, stub_server, monkeypatch):
    """A recording HTTP proxy on 127.0.0.1 that every http:// request goes
    through: each record's path is the absolute URL the request asked for, so
    nothing is looked up or sent off this machine whatever the host. It answers
    discovery with `token_endpoint`, token requests with a token, and anything
    else with `engine_answer`."""

    def route(req):
        if req.path.endswith("/.well-known/openid-configuration"):
            return Answer(json={"token_endpoint": srv.token_endpoint})
        if req.path.endswith("/token"):
            return Answer(json={"access_token": "issued", "token_type": "Bearer", "expires_in": 3600})
        return srv.engine_answer

    srv = stub_server(route)
    srv.token_endpoint = srv.url + "/token"
    srv.engine_answer = Answer(json={"result": "ok"})
    monkeypatch.setenv("HTTP_PROXY", srv.url)
    return srv


def api_records(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "_tavlo_rs.api_client"]


CALC = "/api/v1/calculate/single"


# (URL as written; the request URL that records show; the absolute URL the
# request asks for, or the start of the builder error that refuses it; the
# Authorization header sent)
URL_SPELLINGS = [
    ("http://example.com\\@127.0.0.1:9/", "http://example.com/@127.0.0.1:9" + CALC,
     "http://example.com/@127.0.0.1:9" + CALC, None),
    ("http://127.0.0.1:9\\@example.com/", "http://127.0.0.1:9/@example.com" + CALC,
     "http://127.0.0.1:9/@example.com" + CALC, None),
    ("http://h\\u:Secret6@127.0.0.1:9/", "http://h/u:Secret6@127.0.0.1:9" + CALC,
     "http://h/u:Secret6@127.0.0.1:9" + CALC, None),
    ("HTTP://u:P\tW@127.0.0.1:9/a/../", "http://u:***@127.0.0.1:9" + CALC, "http://127.0.0.1:9" + CALC,
     "Basic dTpQVw=="),
    # User "127.0.0.1", password "9\0:pw", host example.com: libcurl sends no
    # NUL in credentials, so the request is refused.
    ("http://127.0.0.1:9\0:pw@example.com/", "http://127.0.0.1:***@example.com" + CALC,
     "builder error for url (http://127.0.0.1:***@example.com" + CALC + ")", None),
]


@pytest.mark.parametrize("via", ["argument", "tavlo.toml", "per-call url", "execute_nodes"])
@pytest.mark.parametrize("url, shown, asked, authorization", URL_SPELLINGS)
def test_request_goes_where_the_url_parser_reads_it(proxy, caplog, url, shown, asked, authorization, via):
    caplog.set_level(logging.INFO, logger="_tavlo_rs")
    _tavlo_rs.reset_rust_log_filter()
    if via == "tavlo.toml":
        # JSON's escapes (\\, \t, \u0000) are TOML's too.
        with open("tavlo.toml", "w") as f:
            f.write(f"[engine]\nurl = {json.dumps(url)}\n")
        config = TavloConfig()
        assert config.url == url
    elif via == "per-call url":
        config = TavloConfig(url="http://configured.invalid")
    else:
        config = TavloConfig(url=url)

    def run():
        if via == "execute_nodes":
            return execute_nodes(builder().build_json(), "t", None, config)
        return builder().execute(config=config, url=url if via == "per-call url" else None)

    if asked.startswith("builder error"):
        with pytest.raises(RuntimeError) as info:
            run()
        assert str(info.value).startswith(f"{'Engine' if via == 'execute_nodes' else 'API'} request failed: "
                                          f"Request failed: {asked}")
        assert proxy.requests == []
    else:
        assert run() == "ok"
        assert [r.path for r in proxy.requests] == [asked]
        assert proxy.requests[0].headers.get("authorization") == authorization
    assert any(m.startswith(f"POST {shown} — ") for m in api_records(caplog))


@pytest.mark.parametrize("settings, discovered, asked", [
    ({"oauth_issuer": "http://127.0.0.1:9\\@example.com//"}, "http://example.com\\@127.0.0.1:9/token",
     ["http://127.0.0.1:9/@example.com/.well-known/openid-configuration", "http://example.com/@127.0.0.1:9/token"]),
    ({"oauth_token_endpoint": "HTTP://127.0.0.1:9\\@example.com/x/../token"}, None,
     ["http://127.0.0.1:9/@example.com/token"]),
    ({"oauth_authorize_endpoint": "http://example.com\\@127.0.0.1:9/token"}, None,
     ["http://example.com/@127.0.0.1:9/token"]),
])
def test_oidc_requests_go_where_the_url_parser_reads_them(proxy, settings, discovered, asked):
    if discovered:
        proxy.token_endpoint = discovered
    config = TavloConfig(url="http://engine.invalid", oauth_client_id="c", **settings)
    assert builder().execute(config=config) == "ok"
    assert [r.path for r in proxy.requests] == [*asked, "http://engine.invalid" + CALC]
    assert proxy.requests[-1].headers["authorization"] == "Bearer issued"


# (spelling, the fault that refuses it: the URL parser's, or the HTTP client's
# for a scheme it does not speak; None when it is sent)
PASSWORD_SPELLINGS = [
    ("//u:Secret1@127.0.0.1:9/", "relative URL without a base"),
    ("file://u:Secret1@host/x", "invalid domain character"),
    ("u:Secret1@127.0.0.1:9", "URL scheme is not allowed"),
    ("http://u:Secret1@127.0.0.1:99999/", "invalid port number"),
    ("HTTP:\\\\u:Secret1@127.0.0.1:9/", None),
]


@pytest.mark.parametrize("spelling, fault", PASSWORD_SPELLINGS)
def test_url_password_is_masked_in_repr_records_and_errors(proxy, caplog, spelling, fault):
    # Whether the URL parses or not, the password after the user part's
    # first ':' shows as *** in every text, and the rest stays as written
    # (or as serialized, for a URL that is sent).
    caplog.set_level(logging.DEBUG, logger="_tavlo_rs")
    _tavlo_rs.reset_rust_log_filter()
    proxy.engine_answer = Answer(status=503, text="down")
    masked = spelling.replace("Secret1", "***")
    shown = masked.rstrip("/") + CALC if fault else "http://u:***@127.0.0.1:9" + CALC
    texts = []

    def fails(config, expected, **kwargs):
        with pytest.raises(RuntimeError) as info:
            builder().execute(config=config, **kwargs)
        assert str(info.value) == expected
        texts.append(str(info.value))

    request_failure = f"builder error for url ({shown}): {fault}"
    if fault:
        expected = f"API request failed: Request failed: {request_failure}"
        records = [f"Request to {shown} failed: {request_failure}"]
    else:
        expected = "API request failed: API request failed with status 503 Service Unavailable: down"
        records = [f"Response from {shown} — status=503 Service Unavailable",
                   f"API request failed — url={shown}, status=503 Service Unavailable, body=down"]

    # As the per-call URL: one that the URL parser refuses is named as given.
    caplog.clear()
    if fault not in (None, "URL scheme is not allowed"):
        refused = f"builder error for url ({masked}): {fault}"
        fails(TavloConfig(url="http://configured.invalid", auth_token="t"),
              f"API request failed: Request failed: {refused}", url=spelling)
        assert api_records(caplog)[2:] == [f"Request to {shown} failed: {refused}"]
    else:
        fails(TavloConfig(url="http://configured.invalid", auth_token="t"), expected, url=spelling)
        assert api_records(caplog)[2:] == records
    assert api_records(caplog)[1].startswith(f"POST {shown} — ")

    # As the configured URL: refused by the URL check, or shown in repr.
    caplog.clear()
    if fault not in (None, "URL scheme is not allowed"):
        with pytest.raises(ValueError) as refused:
            TavloConfig(url=spelling, auth_token="t")
        assert str(refused.value) == f"Invalid API URL: {fault}"
        texts.append(str(refused.value))
    else:
        config = TavloConfig(url=spelling, auth_token="t")
        assert repr(config).startswith(f"TavloConfig(url='{masked}', ")
        texts.append(repr(config))
        fails(config, expected)
        assert api_records(caplog)[0] == (f"Tavlo API client created — server={masked}, timeout=120s, "
                                          "auth=static token, tls_verify=true")
        assert api_records(caplog)[1].startswith(f"POST {shown} — ")
        assert api_records(caplog)[2:] == records

    # As the OpenID Connect issuer.
    discovery = masked.rstrip("/") + "/.well-known/openid-configuration"
    config = TavloConfig(url="http://configured.invalid", oauth_client_id="c", oauth_issuer=spelling)
    if fault:
        fails(config, "API request failed: OAuth token acquisition failed: OIDC discovery failed: "
                      f"failed to reach OIDC issuer at {discovery}: builder error for url ({discovery}): {fault}")
    else:
        fails(config, expected)
        assert "http://127.0.0.1:9/.well-known/openid-configuration" in [r.path for r in proxy.requests]

    texts += [r.getMessage() for r in caplog.records]
    for text in texts:
        assert "Secret1" not in text


# ---- Threads -------------------------------------------------------------------------------------


def test_interpreter_lock_is_released_while_waiting(engine, config):
    engine.reply(json={"result": "late"}, delay=1.0)
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        before = ticks
        assert builder().execute(config=config) == "late"
        during = ticks - before
    finally:
        stop.set()
        t.join()
    assert during > 50


def test_builder_is_held_during_the_request(engine, config):
    engine.reply(json={"result": "late"}, delay=1.0)
    b = builder()
    results = []
    t = threading.Thread(target=lambda: results.append(b.execute(config=config)))
    t.start()
    deadline = time.monotonic() + 10
    while not engine.requests:
        assert time.monotonic() < deadline, "the engine got no request within 10 s of the call's start"
        time.sleep(0.01)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.limit(1)
    t.join(timeout=30)
    assert not t.is_alive(), "the call did not return within 30 s"
    assert results == ["late"]


def test_concurrent_requests_share_one_client(engine, config):
    engine.reply(json={"result": 1}, delay=0.3)
    out = []
    threads = [threading.Thread(target=lambda: out.append(builder().execute(config=config))) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [1] * 12


# ---- execute_nodes -------------------------------------------------------------------------------

SPEC = '{"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int"}'


def test_execute_nodes_sends_nodes_rewritten(engine, config):
    text = ('[{"comment":"dropped","name":"n","_priv":null,"spec":' + SPEC + ',"metadata":{}},'
            '["m",' + SPEC + '],{"name":"k","spec":' + SPEC + ',"metadata":null}]')
    assert execute_nodes(text, "nowhere", {"b": 1, "a": 2}, config, "json", "sink", "tok") == {"ok": True}
    req = engine.requests[0]
    node = {"type": "SqlValueNode", "sql_projection": "x", "data_view_name": "s", "data_type": "Int",
            "column_name": None}
    assert req.body == compact({
        "graph_nodes": [{"name": "n", "spec": node, "metadata": {}}, {"name": "m", "spec": node},
                        {"name": "k", "spec": node}],
        "target_node_name": "nowhere", "params": {"a": 2, "b": 1}, "output": "sink"})
    assert req.headers["authorization"] == "tok"


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "Failed to parse nodes JSON: "),
        ('{"name":"n"}', "Failed to parse nodes JSON: invalid type: map, expected a sequence at line 1 column 1"),
        ('[{"spec":' + SPEC + "}]", "Failed to parse nodes JSON: missing field `name`"),
        ('[{"name":"n"}]', "Failed to parse nodes JSON: missing field `spec`"),
        ('[{"name":"n","spec":' + SPEC + ',"spec":' + SPEC + "}]", "Failed to parse nodes JSON: duplicate field `spec`"),
        ('[{"name":"n","spec":' + SPEC + ',"_priv":1}]', "Failed to parse nodes JSON: invalid type: "),
        ('[["n"]]', "Failed to parse nodes JSON: invalid length 1, expected struct Node with 4 elements"),
        ("[] x", "Failed to parse nodes JSON: trailing characters"),
    ],
)
def test_execute_nodes_reading_errors(engine, config, text, message):
    with pytest.raises(ValueError) as info:
        execute_nodes(text, "t", config=config, output_format="xml")
    assert str(info.value).startswith(message)
    assert " at line " in str(info.value)
    if text == "":
        assert str(info.value).endswith(" at line 1 column 0")
    if "_priv" in text:
        assert "unit" in str(info.value)
    assert engine.requests == []


def test_execute_nodes_large_node_list(engine, config):
    # Large lists are read with the interpreter lock released: same nodes,
    # same errors with their positions.
    nodes = [{"name": f"n{i}", "spec": json.loads(SPEC)} for i in range(1500)]
    text = json.dumps(nodes)
    assert len(text) > 100_000
    assert execute_nodes(text, "n0", config=config) == {"ok": True}
    assert [n["name"] for n in engine.requests[0].json()["graph_nodes"]] == [n["name"] for n in nodes]
    with pytest.raises(ValueError) as info:
        execute_nodes(text[:-1] + ", 1]", "n0", config=config)
    assert str(info.value) == ("Failed to parse nodes JSON: invalid type: integer `1`, expected struct Node"
                               f" at line 1 column {len(text) + 2}")
    assert len(engine.requests) == 1


def test_execute_nodes_argument_and_order_errors(engine, config):
    with pytest.raises(ValueError, match="^Cannot execute: no graph nodes provided$"):
        execute_nodes(" [ ] ", "t", config=config)
    with pytest.raises(TypeError, match="^argument 'nodes_json': 'int' object cannot be converted to 'str'$"):
        execute_nodes(1, "t")
    with pytest.raises(TypeError, match="^argument 'config': 'dict' object cannot be converted to 'TavloConfig'$"):
        execute_nodes("[]", "t", None, {})
    with pytest.raises(TypeError, match="^argument 'params'"):
        execute_nodes("[]", "t", [])
    with pytest.raises(TypeError):
        execute_nodes("[]")
    nodes = builder().build_json()
    with pytest.raises(ValueError, match="^Invalid response format: xml. Must be one of"):
        execute_nodes(nodes, "t", {1: 2}, config, "xml")
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'str'$"):
        execute_nodes(nodes, "t", {1: 2}, config)
    assert execute_nodes(nodes, "t", config=config, output_format="JSON") == {"ok": True}
    assert len(engine.requests) == 1


def test_execute_nodes_docstring_and_signature():
    doc = execute_nodes.__doc__
    assert doc.startswith("Execute pre-built graph nodes against the Tavlo Engine API.\n\n")
    assert "* `output_format` - Optional response format: \"json\" (default), \"csv\", \"table\", \"parquet\"\n" in doc
    assert doc.endswith("# Returns\nParsed result based on output_format")
    assert execute_nodes.__text_signature__ == (
        "(nodes_json, target_node_name, params=None, config=None, output_format=None, output=None, api_token=None)")


def test_execute_nodes_publishes_annotations():
    import inspect
    import pickle
    import typing
    expected = {"nodes_json": str, "target_node_name": str, "params": typing.Any | None,
                "config": TavloConfig | None, "output_format": str | None, "output": str | None,
                "api_token": str | None, "return": typing.Any}
    assert execute_nodes.__annotations__ == expected
    assert typing.get_type_hints(execute_nodes) == expected
    assert str(inspect.signature(execute_nodes)) == (
        "(nodes_json: str, target_node_name: str, params: typing.Any | None = None, "
        "config: TavloConfig | None = None, output_format: str | None = None, output: str | None = None, "
        "api_token: str | None = None) -> Any")
    # Otherwise it stays what a builtin module function is.
    assert (execute_nodes.__name__, execute_nodes.__qualname__, execute_nodes.__module__) == (
        "execute_nodes", "execute_nodes", "_tavlo_rs")
    assert execute_nodes.__self__ is _tavlo_rs and repr(execute_nodes) == "<built-in function execute_nodes>"
    assert inspect.isroutine(execute_nodes) and pickle.loads(pickle.dumps(execute_nodes)) is execute_nodes
    holder = type("Holder", (), {"run": execute_nodes})
    assert holder().run is execute_nodes
    with pytest.raises(TypeError):
        type(execute_nodes)()


def test_execute_nodes_log_records(engine, config, caplog):
    caplog.set_level(logging.DEBUG, logger="_tavlo_rs")
    _tavlo_rs.reset_rust_log_filter()
    execute_nodes(builder().build_json(), "target", {"secret_name": "secret-value"}, config, "CSV")
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert ("_tavlo_rs.table_builder", "INFO", "execute_nodes — target=target, nodes=2, format=CSV") in records
    assert ("_tavlo_rs.api_client", "INFO",
            f"POST {engine.calculate_url} — target=target, nodes=2, format=Csv") in records
    assert ("_tavlo_rs.api_client", "DEBUG", '  params: ["secret_name"]') in records
    assert ("_tavlo_rs.api_client", "DEBUG", f"Response from {engine.calculate_url} — status=200 OK") in records
    for _, _, message in records:
        assert "secret-value" not in message and "static-token" not in message


def test_execute_nodes_without_config_uses_the_default(engine, tmp_path):
    # The default configuration is loaded once per process: run in a fresh one.
    script = textwrap.dedent(f"""
        import logging, _tavlo_rs
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))
        logging.getLogger("_tavlo_rs").addHandler(H())
        logging.getLogger("_tavlo_rs").setLevel(logging.DEBUG)
        _tavlo_rs.reset_rust_log_filter()
        b = _tavlo_rs.TableBuilder([_tavlo_rs.sql_column("a", _tavlo_rs.DataType.Int, "v", "a")])
        print(_tavlo_rs.execute_nodes(b.build_json(), "t"))
        print(("_tavlo_rs.table_builder", "DEBUG", "No config provided, using default") in records)
    """)
    env = dict(os.environ, TAVLO_API_URL=engine.url, TAVLO_API_AUTH_TOKEN="env-token",
               PYTHONPATH=os.path.dirname(os.path.abspath(_tavlo_rs.__file__)))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["{'ok':", "True}", "True"]
    assert engine.requests[0].headers["authorization"] == "env-token"


def test_handler_that_calls_in_again_during_a_request(engine, config):
    # A handler on the api_client logger makes an engine call of its own when
    # it sees the "POST " record. It runs under its handler lock on the calling
    # thread, and the nested call runs inline there, so its own records reach
    # the handler on the thread that holds that lock.
    nodes = builder().build_json()
    seen = []
    inner = []

    class CallsIn(logging.Handler):
        def emit(self, record):
            seen.append((threading.get_ident(), record.getMessage()))
            if record.getMessage().startswith("POST ") and not inner:
                inner.append(None)
                inner[0] = execute_nodes(nodes, "inner", config=config)

    logger = logging.getLogger("_tavlo_rs.api_client")
    handler = CallsIn()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    _tavlo_rs.reset_rust_log_filter()
    engine.reply(Answer(json={"result": "first"}), Answer(json={"result": "second"}))
    outer = []
    t = threading.Thread(target=lambda: outer.append(execute_nodes(nodes, "outer", config=config)), daemon=True)
    try:
        t.start()
        t.join(timeout=30)
        assert not t.is_alive(), "the outer call did not return"
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        _tavlo_rs.reset_rust_log_filter()
    assert outer == ["second"] and inner == ["first"]
    assert [r.json()["target_node_name"] for r in engine.requests] == ["inner", "outer"]
    assert {thread for thread, _ in seen} == {t.ident}
    url = engine.calculate_url
    assert [message for _, message in seen] == [
        f"Tavlo API client created — server={engine.url}, timeout=120s, auth=static token, tls_verify=true",
        f"POST {url} — target=outer, nodes=2, format=Json",
        f"POST {url} — target=inner, nodes=2, format=Json",
        f"Response from {url} — status=200 OK",
        f"Response from {url} — status=200 OK",
    ]


def test_a_handler_that_never_returns_does_not_stop_the_exit():
    # The request's "POST " record is in delivery on a daemon thread when the
    # main thread ends; the interpreter still exits. (The handler blocks in
    # handle(), outside its own lock: logging.shutdown would wait for a handler
    # stuck in emit() whatever this module does.)
    script = textwrap.dedent("""
        import logging, threading, _tavlo_rs
        started = threading.Event()
        class Stuck(logging.Handler):
            def handle(self, record):
                if record.getMessage().startswith("POST "):
                    started.set()
                    threading.Event().wait()
        logger = logging.getLogger("_tavlo_rs.api_client")
        logger.addHandler(Stuck())
        logger.setLevel(logging.INFO)
        b = _tavlo_rs.TableBuilder([_tavlo_rs.sql_column("a", _tavlo_rs.DataType.Int, "v", "a")])
        config = _tavlo_rs.TavloConfig(url="http://127.0.0.1:1", auth_token="t")
        threading.Thread(target=lambda: _tavlo_rs.execute_nodes(b.build_json(), "t", config=config),
                         daemon=True).start()
        assert started.wait(30)
        print("exiting")
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_tavlo_rs.__file__)))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["exiting"]


def test_tenant_header_values(engine):
    builder().execute(config=TavloConfig(url=engine.url, tenant=""))
    assert engine.requests[0].headers["x-tenant-id"] == ""
    with pytest.raises(RuntimeError, match=r"^API request failed: Request failed: builder error"):
        builder().execute(config=TavloConfig(url=engine.url, tenant="a\nb"))
    assert len(engine.requests) == 1


@pytest.mark.parametrize("token, tenant", [("\t", "  "), (" \t ", "\t")])
def test_blank_header_values_are_sent_empty(engine, token, tenant):
    # Valid header values that are only blanks reach the engine as present
    # and empty, as a receiver reads them after trimming.
    builder().execute(config=TavloConfig(url=engine.url, auth_token=token, tenant=tenant))
    headers = engine.requests[0].headers
    assert headers["authorization"] == "" and headers["x-tenant-id"] == ""

"""Authentication of engine requests end to end: per-call token, OAuth client
credentials at a stand-in OpenID Connect issuer, and tavloctl credentials
read, refreshed and saved in a temporary home directory."""

from __future__ import annotations

import base64
import datetime as dt
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from _tavlo_rs import DataType, TableBuilder, TavloConfig, sql_column

from conftest import Answer


def builder() -> TableBuilder:
    return TableBuilder([sql_column("a", DataType.Int, "v", "a")])


def stamp(delta_seconds: int) -> str:
    t = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S+00:00")


def write_store(home, server: str, oidc: str | None, credentials: str | None) -> str:
    store = home / ".tavloctl"
    store.mkdir()
    text = f"currentContext: dev\ncontexts:\n  dev:\n    server: {server}\n"
    if oidc:
        text += oidc
    (store / "config").write_text(text)
    creds = store / "credentials" / "dev"
    if credentials is not None:
        creds.parent.mkdir(mode=0o700)
        creds.write_text(credentials)
    return str(creds)


def test_per_call_token_is_sent_unchanged_and_skips_oauth(engine, oidc_issuer):
    issuer = oidc_issuer()
    config = TavloConfig(url=engine.url, oauth_client_id="svc", oauth_issuer=issuer.url)
    builder().execute(config=config, api_token="plain-token")
    assert engine.requests[0].headers["authorization"] == "plain-token"
    assert issuer.requests == []

    with pytest.raises(RuntimeError) as info:
        builder().execute(config=config, api_token="bad\ntoken")
    assert str(info.value) == "API request failed: Invalid auth token override: failed to parse header value"
    assert len(engine.requests) == 1


def test_oauth_client_credentials_fetched_once_and_reused(engine, oidc_issuer):
    issuer = oidc_issuer()
    config = TavloConfig(url=engine.url, oauth_client_id="svc id", oauth_client_secret="s:cret",
                         oauth_issuer=issuer.url + "///", oauth_scopes=["a", "b"])
    builder().execute(config=config)
    builder().execute(config=config)
    assert [r.headers["authorization"] for r in engine.requests] == ["Bearer issued-token"] * 2
    assert [r.path for r in issuer.requests] == ["/.well-known/openid-configuration", "/token"]
    token_request = issuer.token_requests[0]
    assert token_request.body == b"grant_type=client_credentials&scope=a+b"
    assert token_request.headers["authorization"] == "Basic " + base64.b64encode(b"svc+id:s%3Acret").decode()
    assert token_request.headers["content-type"] == "application/x-www-form-urlencoded"


def test_oauth_failure_ends_the_request_before_sending(engine, oidc_issuer):
    issuer = oidc_issuer(tokens=[Answer(401, json={"error": "invalid_client",
                                                   "error_description": "wrong credentials"})])
    config = TavloConfig(url=engine.url, oauth_client_id="svc", oauth_token_endpoint=issuer.token_url)
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=config)
    assert str(info.value) == (
        "API request failed: OAuth token acquisition failed: Failed fetching token: "
        "Server returned error response: invalid_client: wrong credentials")
    assert engine.requests == []
    assert issuer.requests[0].form() == {"grant_type": "client_credentials", "client_id": "svc"}


def test_tavloctl_expired_token_is_refreshed_and_saved(engine, oidc_issuer, isolated_env):
    issuer = oidc_issuer(tokens=[{"access_token": "fresh", "token_type": "Bearer", "expires_in": 600}])
    path = write_store(
        isolated_env, engine.url,
        f"    oidc:\n      issuer: {issuer.url}\n      clientId: cli\n      clientSecret: never-sent\n",
        f"accessToken: stale\nrefreshToken: r1\nexpiresAt: {stamp(-60)}\n")
    config = TavloConfig()
    builder().execute(config=config)
    builder().execute(config=config)
    assert [r.headers["authorization"] for r in engine.requests] == ["Bearer fresh"] * 2
    assert len(issuer.token_requests) == 1
    assert issuer.token_requests[0].form() == {"grant_type": "refresh_token", "refresh_token": "r1",
                                               "client_id": "cli"}
    assert "authorization" not in issuer.token_requests[0].headers
    saved = open(path).read()
    assert "accessToken: fresh\n" in saved and "refreshToken: r1\n" in saved
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_tavloctl_fresh_token_from_disk(engine, isolated_env):
    write_store(isolated_env, engine.url, None, f"accessToken: on-disk\nexpiresAt: {stamp(600)}\n")
    builder().execute(config=TavloConfig())
    assert engine.requests[0].headers["authorization"] == "Bearer on-disk"


def test_tavloctl_without_credentials_or_secret(engine, isolated_env):
    write_store(isolated_env, engine.url, "    oidc:\n      issuer: http://127.0.0.1:1\n      clientId: cli\n",
                None)
    with pytest.raises(RuntimeError) as info:
        builder().execute(config=TavloConfig())
    assert str(info.value) == (
        "API request failed: tavloctl token acquisition failed: No tavloctl credentials available for "
        "context 'dev' and no way to acquire them")
    assert engine.requests == []


def run_in_child(code: str, home) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with HOME at `home`; the timeout only
    turns a hang into a failure."""
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=str(home),
                          capture_output=True, text=True, timeout=60)


def test_store_files_that_are_fifos_do_not_block(engine, isolated_env):
    # A FIFO without a writer in the place of a store file: opening it for
    # reading would wait for a writer forever.
    store = isolated_env / ".tavloctl"
    store.mkdir()
    os.mkfifo(store / "config")
    out = run_in_child("""
        from _tavlo_rs import TavloConfig
        print(TavloConfig().url)
    """, isolated_env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "https://engine.tavlo.io\n"

    os.unlink(store / "config")
    (store / "config").write_text(f"currentContext: dev\ncontexts:\n  dev:\n    server: {engine.url}\n")
    (store / "credentials").mkdir(mode=0o700)
    os.mkfifo(store / "credentials" / "dev")
    out = run_in_child("""
        from _tavlo_rs import DataType, TableBuilder, TavloConfig, sql_column
        try:
            TableBuilder([sql_column("a", DataType.Int, "v", "a")]).execute(config=TavloConfig())
        except RuntimeError as e:
            print(e)
    """, isolated_env)
    assert out.returncode == 0, out.stderr
    path = store / "credentials" / "dev"
    assert out.stdout == (f"API request failed: tavloctl token acquisition failed: Failed to load tavloctl "
                          f"credentials: failed to read {path}: not a regular file\n")
    assert engine.requests == []

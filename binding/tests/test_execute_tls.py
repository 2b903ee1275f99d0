"""Engine requests over TLS: certificate verification, SSL_CERT_FILE / SSL_CERT_DIR, tls_no_verify."""

from __future__ import annotations

import shutil
import subprocess

import pytest

from _tavlo_rs import DataType, TableBuilder, TavloConfig, sql_column

from conftest import Answer

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


@pytest.fixture
def tls_engine(stub_server, isolated_env, tls_cert):
    srv = stub_server(lambda req: Answer(json={"result": "secure"}), tls=tls_cert)
    return srv, tls_cert[0]


def run(url: str, **config) -> object:
    return TableBuilder([sql_column("a", DataType.Int, "v", "a")]).execute(config=TavloConfig(url=url, **config))


def test_unknown_certificate_is_refused(tls_engine):
    srv, _ = tls_engine
    with pytest.raises(RuntimeError) as info:
        run(srv.url)
    assert str(info.value).startswith(
        f"API request failed: Request failed: error sending request for url ({srv.url}/api/v1/calculate/single)")
    assert srv.requests == []


def test_tls_no_verify_accepts_any_certificate(tls_engine):
    srv, _ = tls_engine
    assert run(srv.url.replace("127.0.0.1", "localhost"), tls_no_verify=True) == "secure"


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_ssl_cert_variables_name_the_roots(tls_engine, monkeypatch, tmp_path, variable):
    srv, cert = tls_engine
    if variable == "SSL_CERT_FILE":
        monkeypatch.setenv(variable, cert)
    else:
        # A directory of roots is looked up by subject hash, as c_rehash names them.
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert],
                                      check=True, capture_output=True, text=True).stdout.strip()
        roots = tmp_path / "roots"
        roots.mkdir()
        (roots / f"{subject_hash}.0").symlink_to(cert)
        monkeypatch.setenv(variable, str(roots))
    assert run(srv.url) == "secure"


def test_ca_file_that_cannot_be_loaded_is_not_blamed_on_an_https_proxy(stub_server, isolated_env, tls_cert,
                                                                        monkeypatch, tmp_path):
    cert, _ = tls_cert
    # An https proxy: http:// requests reach it in absolute form, so the
    # engine's host is never looked up.
    proxy = stub_server(lambda req: Answer(json={"result": "proxied"}), tls=tls_cert)
    monkeypatch.setenv("HTTP_PROXY", proxy.url.replace("https://", "https://pu:Secret1@"))
    monkeypatch.setenv("SSL_CERT_FILE", cert)
    assert run("http://engine.invalid") == "proxied"
    assert [r.path for r in proxy.requests] == ["http://engine.invalid/api/v1/calculate/single"]

    missing = str(tmp_path / "missing.pem")
    monkeypatch.setenv("SSL_CERT_FILE", missing)
    with pytest.raises(RuntimeError) as info:
        run("http://engine.invalid")
    assert str(info.value) == ("API request failed: Request failed: error sending request for url "
                               "(http://engine.invalid/api/v1/calculate/single): "
                               f"error setting certificate file: {missing}")
    # The same text as without a proxy.
    monkeypatch.delenv("HTTP_PROXY")
    engine = stub_server(lambda req: Answer(json={"result": "direct"}), tls=tls_cert)
    with pytest.raises(RuntimeError) as direct:
        run(engine.url)
    assert str(direct.value).endswith(f"): error setting certificate file: {missing}")
    assert len(proxy.requests) == 1 and engine.requests == []

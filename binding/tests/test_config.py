import errno
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import _tavlo_rs
from _tavlo_rs import TavloConfig

DEFAULT_URL = "https://engine.tavlo.io"
SIGNATURE = ("(url=None, timeout_seconds=None, auth_token=None, tenant=None, config_path=None, "
             "tls_no_verify=None, oauth_client_id=None, oauth_client_secret=None, oauth_issuer=None, "
             "oauth_authorize_endpoint=None, oauth_token_endpoint=None, oauth_scopes=None)")


@pytest.fixture(autouse=True)
def isolated(tmp_path, monkeypatch):
    """No configuration file, no TAVLO_API_ variables and no tavloctl store."""
    for name in list(os.environ):
        if name.strip().upper().startswith("TAVLO_API_"):
            monkeypatch.delenv(name)
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return home, work


def default_repr(**over):
    fields = {"url": f"'{DEFAULT_URL}'", "timeout_seconds": "120", "auth_token": "None", "tenant": "None",
              "tls_no_verify": "false", "oauth": "None"}
    fields.update(over)
    return "TavloConfig(" + ", ".join(f"{k}={v}" for k, v in fields.items()) + ")"


def test_class_shape():
    names = list(_tavlo_rs.__all__)
    assert names[names.index("PyDataType") + 1] == "TavloConfig"
    assert str(inspect.signature(TavloConfig)) == SIGNATURE
    assert TavloConfig.__doc__.startswith("Python wrapper for `TavloClientConfig`")
    assert "**Note:**" in TavloConfig.__doc__ and "cached_client" in TavloConfig.__doc__
    props = [n for n, v in vars(TavloConfig).items() if isinstance(v, type(TavloConfig.url))]
    assert props == ["url", "timeout_seconds", "auth_token", "tenant", "tls_no_verify"]
    for name in props:
        assert not getattr(TavloConfig, name).__doc__
    assert not hasattr(TavloConfig(), "oauth_client_id")


def test_defaults():
    c = TavloConfig()
    assert repr(c) == default_repr()
    assert (c.url, c.timeout_seconds, c.auth_token, c.tenant, c.tls_no_verify) == (DEFAULT_URL, 120, None, None,
                                                                                   False)


def test_arguments_and_repr():
    c = TavloConfig("HTTPS://Engine.Example/", 0, "secret-token", "acme", None, False,
                    oauth_issuer="https://id", oauth_client_secret="s3cret")
    assert c.url == "HTTPS://Engine.Example/"
    assert c.timeout_seconds == 0
    assert c.auth_token == "secret-token"
    assert c.tenant == "acme"
    assert c.tls_no_verify is False
    shown = repr(c)
    assert shown == default_repr(url="'HTTPS://Engine.Example/'", timeout_seconds="0", auth_token="'***'",
                                 tenant="'acme'")
    assert "secret-token" not in shown and "s3cret" not in shown
    assert repr(TavloConfig(oauth_client_id="cli", tls_no_verify=True)) == default_repr(
        oauth="configured", tls_no_verify="true")
    assert TavloConfig(auth_token="").auth_token == ""
    assert repr(TavloConfig(tenant="it's")) == default_repr(tenant="'it's'")
    assert TavloConfig(timeout_seconds=2**64 - 1).timeout_seconds == 2**64 - 1
    # Sequences of any kind for the scopes.
    TavloConfig(oauth_scopes=("openid",))
    TavloConfig(oauth_scopes=[])


@pytest.mark.parametrize("kwargs,message", [
    ({"url": 5}, "argument 'url': 'int' object cannot be converted to 'str'"),
    ({"timeout_seconds": 1.5}, "argument 'timeout_seconds': "),
    ({"timeout_seconds": "30"}, "argument 'timeout_seconds': "),
    ({"auth_token": b"x"}, "argument 'auth_token': 'bytes' object cannot be converted to 'str'"),
    ({"tenant": 1}, "argument 'tenant': "),
    ({"config_path": 1}, "argument 'config_path': "),
    ({"tls_no_verify": 1}, "argument 'tls_no_verify': 'int' object cannot be converted to 'bool'"),
    ({"oauth_client_id": 1}, "argument 'oauth_client_id': "),
    ({"oauth_client_secret": 1}, "argument 'oauth_client_secret': "),
    ({"oauth_issuer": 1}, "argument 'oauth_issuer': "),
    ({"oauth_authorize_endpoint": 1}, "argument 'oauth_authorize_endpoint': "),
    ({"oauth_token_endpoint": 1}, "argument 'oauth_token_endpoint': "),
    ({"oauth_scopes": "openid"}, "argument 'oauth_scopes': 'str' object cannot be converted to 'Sequence'"),
    ({"oauth_scopes": 5}, "argument 'oauth_scopes': 'int' object cannot be converted to 'Sequence'"),
    ({"oauth_scopes": ["a", 1]}, "argument 'oauth_scopes': 'int' object cannot be converted to 'str'"),
    ({"url": 5, "tenant": 5}, "argument 'url': "),  # the first wrong argument is reported
])
def test_wrong_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        TavloConfig(**kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("value", [-1, 2**64])
def test_timeout_out_of_range(value):
    with pytest.raises(OverflowError) as info:
        TavloConfig(timeout_seconds=value)
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("url,fault", [
    ("", "relative URL without a base"),
    ("/api/v1", "relative URL without a base"),
    ("https://", "empty host"),
    ("https://host:99999", "invalid port number"),
    ("https://exa mple.com", "invalid domain character"),
    ("https://1.2.3.256", "invalid IPv4 address"),
    ("https://[::1", "invalid IPv6 address"),
    ("https://xn--a.\u00df", "invalid international domain name"),
    ("https://www\u00a0.example", "invalid domain character"),
    # The request path would be joined to the query or fragment.
    ("https://h/?x=1", "a base URL cannot have a query"),
    ("https://h?", "a base URL cannot have a query"),
    ("https://h/x#frag", "a base URL cannot have a fragment"),
    ("https://h/#", "a base URL cannot have a fragment"),
])
def test_invalid_url(url, fault):
    with pytest.raises(ValueError) as info:
        TavloConfig(url=url)
    assert str(info.value) == f"Invalid API URL: {fault}"


def test_invalid_url_from_the_environment(monkeypatch):
    monkeypatch.setenv("TAVLO_API_URL", "not a url")
    with pytest.raises(ValueError, match="^Invalid API URL: relative URL without a base$"):
        TavloConfig()
    assert TavloConfig(url="https://ok.example").url == "https://ok.example"


def test_layers(isolated, monkeypatch):
    home, work = isolated
    (work / "tavlo.toml").write_text("[engine]\ntimeout_seconds = 60\ntenant = 'file'\n")
    (home / ".tavlo").mkdir()
    (home / ".tavlo" / "config.toml").write_text("[engine]\ntenant = 'home'\n")
    assert TavloConfig().tenant == "file"
    monkeypatch.setenv("TAVLO_API_TIMEOUT_SECONDS", "30")
    monkeypatch.setenv("tavlo_api_auth_token", "env-token")
    c = TavloConfig()
    assert (c.timeout_seconds, c.tenant, c.auth_token) == (30, "file", "env-token")
    assert TavloConfig(timeout_seconds=5, tenant="arg").tenant == "arg"
    # A malformed value drops every configured key.
    monkeypatch.setenv("TAVLO_API_TLS_NO_VERIFY", "True")
    assert repr(TavloConfig()) == default_repr()
    monkeypatch.delenv("TAVLO_API_TLS_NO_VERIFY")
    # config_path is looked up in the parents too, and is not kept.
    (work / "sub").mkdir()
    monkeypatch.chdir(work / "sub")
    (work / "other.toml").write_text("[engine]\ntenant = 'other'\n")
    c = TavloConfig(config_path="other.toml")
    assert c.tenant == "other"
    assert "other.toml" not in repr(c)


def test_store_server(isolated):
    home, _ = isolated
    (home / ".tavloctl").mkdir()
    (home / ".tavloctl" / "config").write_text(
        "currentContext: dev\ncontexts:\n  dev:\n    server: https://dev.example\n")
    assert TavloConfig().url == "https://dev.example"


def test_properties_are_read_only():
    c = TavloConfig(tenant="acme")
    for name in ["url", "timeout_seconds", "auth_token", "tenant", "tls_no_verify"]:
        with pytest.raises(AttributeError):
            setattr(c, name, "x")
        with pytest.raises(AttributeError):
            delattr(c, name)
    assert c.tenant == "acme"


def test_wrong_receiver():
    with pytest.raises(TypeError):
        TavloConfig.url.__get__(object())
    with pytest.raises(TypeError):
        TavloConfig.__repr__(object())


def test_malformed_setting_warns_without_its_value(monkeypatch, caplog):
    monkeypatch.setenv("TAVLO_API_TENANT", "42")
    monkeypatch.setenv("TAVLO_API_AUTH_TOKEN", "tok-1234")
    caplog.set_level(logging.WARNING, logger="_tavlo_rs")
    _tavlo_rs.reset_rust_log_filter()
    assert repr(TavloConfig()) == default_repr()
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [(
        "_tavlo_rs.api_client", "WARNING",
        "Configuration setting tenant from environment variable TAVLO_API_TENANT is malformed; "
        "using the default configuration")]
    caplog.clear()
    monkeypatch.setenv("TAVLO_API_TENANT", '"42"')
    assert TavloConfig().tenant == "42"
    assert caplog.records == []


def test_deeply_dotted_variable_names(isolated):
    """Two names of 40,000 dotted levels that differ only in letter case, then
    one of 400,000 levels set in the process: the loader neither fails nor
    crashes, and the rules still hold."""
    _, work = isolated
    levels = "a." * 40_000 + "a"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(_tavlo_rs.__file__), env.get("PYTHONPATH", "")])
    env.update({"TAVLO_API_" + levels: "1", "tavlo_api_" + levels.upper(): "2", "TAVLO_API_TENANT": "kept"})
    code = textwrap.dedent("""
        import os
        from _tavlo_rs import TavloConfig
        print(TavloConfig().tenant)
        os.environ["TAVLO_API_URL." + "x." * 400_000 + "x"] = "1"
        print(TavloConfig().tenant)
    """)
    child = subprocess.run([sys.executable, "-c", code], env=env, cwd=work, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    # The URL below which a name of 400,000 levels reaches is a table: the defaults.
    assert child.stdout.splitlines() == ["kept", "None"]


def nest(opening, closing, levels, inner=""):
    return opening * levels + inner + closing * levels


def test_deeply_nested_file(isolated):
    """Arrays and inline tables share 256 levels. A file nested deeper, up to
    hundreds of thousands of levels, is invalid: the environment is lost with
    it and TavloConfig() gives the defaults. Run in a child process, so that a
    crash shows in its exit status."""
    _, work = isolated
    cases = [
        ("x = " + nest("[{a = ", "}]", 128, "1"), "('kept', 'file')"),
        ("x = " + nest("{a = ", "}", 256, "1"), "('kept', 'file')"),
        ("x = " + nest("[{a = ", "}]", 128, "{}"), None),
        ("x = " + nest("{a = ", "}", 257, "1"), None),
        ("x = " + nest("{a = ", "}", 300_000, "1"), None),
        ("x = " + nest("[{a = ", "}]", 200_000, "1"), None),
        ("x = " + "[{a = " * 40_000, None),
        ("x = " + nest("[", "]", 500_000), None),
    ]
    for k, (value, _) in enumerate(cases):
        (work / f"case{k}.toml").write_text("[engine]\nauth_token = 'file'\n" + value + "\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(_tavlo_rs.__file__), env.get("PYTHONPATH", "")])
    env["TAVLO_API_TENANT"] = "kept"
    code = textwrap.dedent(f"""
        import os
        from _tavlo_rs import TavloConfig
        for k in range({len(cases)}):
            os.replace(f"case{{k}}.toml", "tavlo.toml")
            c = TavloConfig()
            print(repr(c) if c.tenant is None else (c.tenant, c.auth_token), flush=True)
    """)
    child = subprocess.run([sys.executable, "-c", code], env=env, cwd=work, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == [result or default_repr() for _, result in cases]


def test_broken_file_warns_without_its_text(monkeypatch, caplog):
    """A file that cannot be read or is not TOML gives the defaults and one
    warning: the file and the reason, with the place of a syntax error, and
    nothing of the file's text."""
    monkeypatch.setenv("TAVLO_API_AUTH_TOKEN", "tok-1234")
    caplog.set_level(logging.WARNING, logger="_tavlo_rs")
    _tavlo_rs.reset_rust_log_filter()
    path = os.path.join(os.getcwd(), "tavlo.toml")
    not_toml = f"Configuration file {path} is not valid TOML"
    cases = [
        ("[engine]\ntenant = 'secret\n", None, f"{not_toml} (unexpected end of line at line 2, column 17)"),
        ("[engine]\n\ttenant = 'secret'\n[engine]\n", None,
         f"{not_toml} (key or table defined twice at line 3, column 2)"),
        ("[engine]\ntenant = 'caf\u00e9 \\secret'\n", None, None),  # a literal string: valid
        ("[engine]\ntenant = \"caf\u00e9 \\secret\"\n", None,
         f"{not_toml} (invalid escape sequence at line 2, column 16)"),
        ("[engine]\nx = " + nest("{a = ", "}", 257, "'secret'") + "\n", None,
         f"{not_toml} (arrays and inline tables nested deeper than 256 levels at line 2, column {5 + 256 * 5})"),
        ("[engine]\ntenant = 'secret'\n#" + "x" * (4 << 20), None,
         f"Configuration file {path} cannot be read (larger than 4 MiB)"),
        ("", "/proc/self/mem", f"Configuration file /proc/self/mem cannot be read ({os.strerror(errno.EIO)})"),
    ]
    for text, config_path, warning in cases:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        caplog.clear()
        c = TavloConfig(config_path=config_path)
        records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
        if warning is None:
            assert (c.tenant, records) == ("caf\u00e9 \\secret", [])
            continue
        assert repr(c) == default_repr()
        assert records == [("_tavlo_rs.api_client", "WARNING", warning + "; using the default configuration")]
        # Outside the file's path, which names pytest's temporary directory.
        assert "secret" not in records[0][2].replace(path, "<path>")

"""The module in a process's life: many threads with log handlers, signals,
fork() and interpreter exit. Each case runs in a child interpreter with a time
bound, since the faults it guards against are freezes and aborts."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import _tavlo_rs

from conftest import Answer

# Puts the module under test first on the child's path, then reads the
# stand-in servers' addresses from the environment.
PRELUDE = """
import logging, os, signal, sys, threading, time
import _tavlo_rs
from _tavlo_rs import DataType, TableBuilder, TavloConfig, execute_nodes, sql_column
URL = os.environ.get("ENGINE_URL", "")
NODES = TableBuilder([sql_column("a", DataType.Int, "v", "a")]).build_json()
"""


def run_child(script: str, timeout: float = 90, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    full_env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_tavlo_rs.__file__)))
    full_env.update(env or {})
    try:
        return subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
            env=full_env, capture_output=True, text=True, timeout=timeout,
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child process did not finish within {timeout}s (frozen); stderr: {e.stderr!r}")


def tag_echo(req) -> Answer:
    """An engine that answers each request with its own "tag" parameter."""
    return Answer(json={"result": req.json()["params"]["tag"]})


# ---- Locks and log handlers ----------------------------------------------------------------------


def test_first_concurrent_use_with_handlers_that_release_the_interpreter_lock(stub_server, isolated_env):
    # Eight threads meet each new configuration (and, in the first round, the
    # default one) while a handler lets the interpreter lock go as it handles
    # "Tavlo API client created". The record is logged once per build.
    srv = stub_server(lambda req: Answer(json={"result": 1}))
    script = """
        class Yields(logging.Handler):
            def __init__(self):
                super().__init__()
                self.created = 0
            def emit(self, record):
                if record.getMessage().startswith("Tavlo API client created"):
                    self.created += 1
                time.sleep(0.0005)  # lets the interpreter lock go
        handler = Yields()
        logger = logging.getLogger("_tavlo_rs.api_client")
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        rounds = 60
        for i in range(rounds):
            config = TavloConfig(url=URL, auth_token="t") if i else None
            results = []
            go = threading.Barrier(8)
            def call():
                go.wait()
                results.append(execute_nodes(NODES, "t", config=config))
            threads = [threading.Thread(target=call) for _ in range(8)]
            for t in threads: t.start()
            for t in threads: t.join()
            assert results == [1] * 8, results
        print(handler.created)
    """
    out = run_child(script, env={"TAVLO_API_URL": srv.url, "TAVLO_API_AUTH_TOKEN": "t", "ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["60"]


def test_handler_that_calls_in_again_on_the_client_record(stub_server, isolated_env):
    srv = stub_server(tag_echo)
    script = """
        config = TavloConfig(url=URL, auth_token="t")
        inner = []
        class CallsIn(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("Tavlo API client created") and not inner:
                    inner.append(execute_nodes(NODES, "t", params={"tag": "inner"}, config=config))
        logger = logging.getLogger("_tavlo_rs.api_client")
        logger.addHandler(CallsIn())
        logger.setLevel(logging.INFO)
        outer = execute_nodes(NODES, "t", params={"tag": "outer"}, config=config)
        print(outer, inner)
    """
    out = run_child(script, timeout=30, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["outer", "['inner']"]


# ---- Signals -------------------------------------------------------------------------------------


def silent_listener_script(body: str) -> str:
    """A listener that accepts and never answers, at SILENT."""
    return textwrap.dedent("""
        import socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        SILENT = "http://127.0.0.1:%d" % listener.getsockname()[1]
    """) + textwrap.dedent(body)


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_ctrl_c_during_a_silent_engine_is_raised_by_the_call(level):
    # The request fails by its timeout and logs it; the KeyboardInterrupt that
    # Python raises inside that record's handler is the call's exception, with
    # the request's own failure as its context.
    script = silent_listener_script(f"""
        logging.basicConfig(level=logging.{level}, stream=sys.stdout, format="%(message)s")
        config = TavloConfig(url=SILENT, auth_token="t", timeout_seconds=2)
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            execute_nodes(NODES, "t", config=config)
        except KeyboardInterrupt as e:
            print("RESULT", type(e).__name__, type(e.__context__).__name__, time.monotonic() - start > 1.5)
        else:
            print("RESULT returned")
    """)
    out = run_child(script, timeout=60)
    assert out.returncode == 0, out.stderr
    [result] = [line for line in out.stdout.splitlines() if line.startswith("RESULT")]
    assert result == "RESULT KeyboardInterrupt RuntimeError True"
    assert "Exception ignored" not in out.stderr


def test_ctrl_c_during_a_slow_successful_answer_with_a_debug_handler(stub_server, isolated_env):
    srv = stub_server(lambda req: Answer(json={"result": 1}, delay=1.5))
    script = """
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(message)s")
        config = TavloConfig(url=URL, auth_token="t")
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            execute_nodes(NODES, "t", config=config)
        except KeyboardInterrupt as e:
            print("RESULT", type(e).__name__, e.__context__)
        else:
            print("RESULT returned")
    """
    out = run_child(script, timeout=60, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert [line for line in out.stdout.splitlines() if line.startswith("RESULT")] == ["RESULT KeyboardInterrupt None"]


def test_sigterm_handler_that_exits_stops_the_process(stub_server, isolated_env):
    srv = stub_server(lambda req: Answer(json={"result": 1}, delay=1.5))
    script = """
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(message)s")
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
        config = TavloConfig(url=URL, auth_token="t")
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGTERM)).start()
        execute_nodes(NODES, "t", config=config)
        print("RESULT returned")
    """
    out = run_child(script, timeout=60, env={"ENGINE_URL": srv.url})
    assert out.returncode == 3, (out.stdout, out.stderr)
    assert "RESULT" not in out.stdout


# ---- Exit ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("output_format", ["json", "csv", "table", "parquet"])
def test_exit_with_daemon_threads_inside_calls(stub_server, isolated_env, output_format):
    # The main thread returns while 24 daemon threads are receiving answers;
    # the interpreter ends them as they ask for its lock back.
    body = b"[" + b"1," * 200_000 + b"1]"
    srv = stub_server(lambda req: Answer(body=body, headers={"Content-Type": "application/json"}))
    script = f"""
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
        config = TavloConfig(url=URL, auth_token="t")
        def loop():
            while True:
                execute_nodes(NODES, "t", config=config, output_format="{output_format}")
        for _ in range(24):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.7)
        print("exiting")
    """
    for _ in range(2):
        out = run_child(script, timeout=60, env={"ENGINE_URL": srv.url})
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout.split() == ["exiting"]


# ---- fork ----------------------------------------------------------------------------------------


def test_fork_after_a_call_keeps_each_process_on_its_own_connections(stub_server, isolated_env):
    srv = stub_server(tag_echo)
    script = """
        config = TavloConfig(url=URL, auth_token="t")
        assert execute_nodes(NODES, "t", params={"tag": "warm"}, config=config) == "warm"
        pid = os.fork()
        role = "child" if pid == 0 else "parent"
        wrong = 0
        for i in range(300):
            tag = "%s-%d" % (role, i)
            if execute_nodes(NODES, "t", params={"tag": tag}, config=config) != tag:
                wrong += 1
        if pid == 0:
            os._exit(min(wrong, 100))
        _, status = os.waitpid(pid, 0)
        print(wrong, os.waitstatus_to_exitcode(status))
    """
    out = run_child(script, timeout=120, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0"]
    assert len(srv.requests) == 601


def test_fork_start_pool_over_the_default_configuration(stub_server, isolated_env):
    srv = stub_server(tag_echo)
    script = """
        import multiprocessing
        def job(i):
            return execute_nodes(NODES, "t", params={"tag": "job-%d" % i}) == "job-%d" % i
        if __name__ == "__main__":
            assert execute_nodes(NODES, "t", params={"tag": "warm"}) == "warm"
            with multiprocessing.get_context("fork").Pool(4) as pool:
                results = pool.map(job, range(400), chunksize=5)
            print(results.count(True), execute_nodes(NODES, "t", params={"tag": "after"}))
    """
    out = run_child(script, timeout=120, env={"TAVLO_API_URL": srv.url, "TAVLO_API_AUTH_TOKEN": "t"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["400", "after"]


def test_fork_during_a_blocked_token_fetch(stub_server, oidc_issuer, isolated_env):
    # A thread waits for the issuer's first token (held across the fetch by
    # the provider) when the process forks; the child's own call fetches a
    # token of its own instead of waiting for a lock nobody will release.
    issuer = oidc_issuer(tokens=[
        Answer(json={"access_token": "slow", "token_type": "Bearer", "expires_in": 3600}, delay=3),
        {"access_token": "fast", "token_type": "Bearer", "expires_in": 3600},
    ])
    srv = stub_server(lambda req: Answer(json={"result": req.headers.get("authorization")}))
    script = f"""
        config = TavloConfig(url=URL, oauth_client_id="cid", oauth_client_secret="s",
                             oauth_token_endpoint="{issuer.token_url}")
        first = []
        t = threading.Thread(target=lambda: first.append(execute_nodes(NODES, "t", config=config)))
        t.start()
        time.sleep(0.7)
        pid = os.fork()
        if pid == 0:
            ok = execute_nodes(NODES, "t", config=config) == "Bearer fast"
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        t.join()
        print(os.waitstatus_to_exitcode(status), first)
    """
    out = run_child(script, timeout=30, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "['Bearer", "slow']"]

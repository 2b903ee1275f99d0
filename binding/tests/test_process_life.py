"""The module in a process's life: many threads with log handlers, signals,
fork() and interpreter exit. Each case runs in a child interpreter with a time
bound, since the faults it guards against are freezes and aborts."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import _tavlo_rs

from conftest import Answer

# Puts the module under test first on the child's path, then reads the
# stand-in servers' addresses from the environment. SIGINT gets Python's own
# handler even when the suite was started with it ignored (a background job),
# which the child would otherwise inherit.
PRELUDE = """
import logging, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import _tavlo_rs
from _tavlo_rs import DataType, TableBuilder, TavloConfig, execute_nodes, sql_column
URL = os.environ.get("ENGINE_URL", "")
NODES = TableBuilder([sql_column("a", DataType.Int, "v", "a")]).build_json()

def engine_sockets(established_only=False):
    # Descriptors of this process's TCP connections to the engine at URL.
    port = int(URL.rsplit(":", 1)[1])
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and (not established_only or fields[3] == "01"):
                    inodes.add("socket:[%s]" % fields[9])
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + name) in inodes:
                fds.add(int(name))
        except OSError:
            pass
    return fds
"""


def run_child(script: str, timeout: float = 90, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs the script in a child interpreter in a session of its own; when
    the time bound ends, the child and every process it started are killed."""
    full_env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_tavlo_rs.__file__)))
    full_env.update(env or {})
    with subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
        env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    ) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, stderr = proc.communicate()
            pytest.fail(f"the child process did not finish within {timeout}s (frozen); stderr: {stderr!r}")
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # whatever the child left behind
            except ProcessLookupError:
                pass
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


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


# What a call raises when log handlers raise during it, many rounds each. A
# SIGINT handler that raises one pre-made KeyboardInterrupt lands twice or
# more in one failing call (the same object may be kept only once, or the
# chain of contexts loops and raising it never ends); fresh interrupts are
# chained newest first, down to the call's own error; an ordinary exception
# of a handler is reported as unraisable and the call returns its result.
# An object kept earlier than the newest one, raised again, stays where it
# was; objects whose contexts earlier calls, or Python code, linked are
# chained without a loop (cut where an old link leads back into the newer
# chain), and a chain that loops by itself must not hang the call. A case
# may define call() in place of the plain call with `config`.
HANDLER_CASES = {
    "same interrupt object, failing call": (500, """
        PREMADE = KeyboardInterrupt("pre-made")
        def on_sigint(*_):
            raise PREMADE
        signal.signal(signal.SIGINT, on_sigint)
        class Signals(logging.Handler):
            def emit(self, record):
                os.kill(os.getpid(), signal.SIGINT)
    """, "KeyboardInterrupt:pre-made RuntimeError"),
    "fresh interrupts, failing call": (500, """
        raised = []
        def on_sigint(*_):
            raised.append(KeyboardInterrupt("n%d" % len(raised)))
            raise raised[-1]
        signal.signal(signal.SIGINT, on_sigint)
        class Signals(logging.Handler):
            def emit(self, record):
                if not raised or raised[-1].args[0] != "n1":
                    os.kill(os.getpid(), signal.SIGINT)
    """, "KeyboardInterrupt:n1 KeyboardInterrupt:n0 RuntimeError"),
    "fresh interrupts, successful call": (200, """
        raised = []
        class Signals(logging.Handler):
            def emit(self, record):
                if len(raised) < 2:
                    raised.append(KeyboardInterrupt("n%d" % len(raised)))
                    raise raised[-1]
    """, "KeyboardInterrupt:n1 KeyboardInterrupt:n0"),
    "ordinary exception of a handler": (200, """
        class Signals(logging.Handler):
            def emit(self, record):
                raise ValueError("handler fault")
    """, "returned:1 unraisable:ValueError"),
    "pre-made interrupts A, B, C, then B again, failing call": (500, """
        raised = []
        class Signals(logging.Handler):
            def emit(self, record):
                if not raised:
                    a, b, c = (KeyboardInterrupt(name) for name in "ABC")
                    self.order = [a, b, c, b]
                if len(raised) < 4:
                    raised.append(self.order[len(raised)])
                    raise raised[-1]
    """, "KeyboardInterrupt:C KeyboardInterrupt:B KeyboardInterrupt:A RuntimeError"),
    "pre-made pair raised again in reverse order, successful call": (200, """
        P, Q = KeyboardInterrupt("P"), KeyboardInterrupt("Q")
        raised, order = [], []
        class Signals(logging.Handler):
            def emit(self, record):
                if len(raised) < 2:
                    raised.append(order[len(raised)])
                    raise raised[-1]
        def call():
            # The first call leaves Q's context at P; the second raises Q, then P.
            order[:] = [P, Q]
            try:
                execute_nodes(NODES, "t", config=config)
            except KeyboardInterrupt:
                pass
            order[:] = [Q, P]
            raised.clear()
            return execute_nodes(NODES, "t", config=config)
    """, "KeyboardInterrupt:P KeyboardInterrupt:Q"),
    "call failing with the earlier of two kept interrupts": (200, """
        import datetime
        raised = []
        class Signals(logging.Handler):
            def emit(self, record):
                if len(raised) < 2:
                    raised.append(KeyboardInterrupt("n%d" % len(raised)))
                    raise raised[-1]
        class Day(datetime.date):
            def isoformat(self):
                raise raised[0]
        def call():
            # Two records (the default configuration's among them) come
            # before the parameters are read.
            return execute_nodes(NODES, "t", params={"day": Day(2024, 1, 2)})
    """, "KeyboardInterrupt:n1 KeyboardInterrupt:n0"),
    "interrupt whose context chain loops, failing call": (500, """
        raised = []
        class Signals(logging.Handler):
            def emit(self, record):
                if not raised:
                    x, y, z = (KeyboardInterrupt(name) for name in "XYZ")
                    x.__context__, y.__context__ = y, x
                    self.order = [x, z, y]
                if len(raised) < 3:
                    raised.append(self.order[len(raised)])
                    raise raised[-1]
    """, "KeyboardInterrupt:Y KeyboardInterrupt:Z KeyboardInterrupt:X RuntimeError"),
}


@pytest.mark.parametrize("case", HANDLER_CASES)
def test_exceptions_raised_in_log_handlers_during_a_call(stub_server, isolated_env, case):
    status, handler, expected = HANDLER_CASES[case]
    handler = textwrap.indent(textwrap.dedent(handler), " " * 8)
    srv = stub_server(lambda req: Answer(status=status, json={"result": 1}))
    script = handler + """
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
        logger = logging.getLogger("_tavlo_rs")
        logger.addHandler(Signals())
        logger.setLevel(logging.DEBUG)
        config = TavloConfig(url=URL, auth_token="t")
        call = globals().get("call", lambda: execute_nodes(NODES, "t", config=config))
        outcomes = set()
        for _ in range(20):
            if "raised" in globals():
                raised.clear()
            unraisable.clear()
            try:
                outcome = ["returned:%s" % call()]
                outcome += ["unraisable:" + name for name in sorted(set(unraisable))]
            except BaseException as e:
                outcome, seen = [], set()
                while e is not None and id(e) not in seen:
                    seen.add(id(e))
                    outcome.append(type(e).__name__ + (":%s" % e if isinstance(e, KeyboardInterrupt) else ""))
                    e = e.__context__
                if e is not None:
                    outcome.append("LOOP")
            outcomes.add(" ".join(outcome))
        for outcome in sorted(outcomes):
            print("RESULT", outcome)
    """
    env = {"ENGINE_URL": srv.url, "TAVLO_API_URL": srv.url, "TAVLO_API_AUTH_TOKEN": "t"}
    out = run_child(script, timeout=30, env=env)
    assert out.returncode == 0, out.stderr
    assert [line for line in out.stdout.splitlines() if line.startswith("RESULT")] == ["RESULT " + expected], out.stdout


def test_interrupt_from_a_handler_of_the_configuration_warning(isolated_env):
    (isolated_env / "tavlo.toml").write_text("[engine")
    script = """
        class Interrupts(logging.Handler):
            def emit(self, record):
                raise KeyboardInterrupt(record.getMessage()[:40])
        logger = logging.getLogger("_tavlo_rs.api_client")
        logger.addHandler(Interrupts())
        logger.setLevel(logging.WARNING)
        try:
            TavloConfig(url="http://127.0.0.1:9")
        except KeyboardInterrupt as e:
            print("RESULT", e)
        else:
            print("RESULT returned")
    """
    out = run_child(script, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().startswith("RESULT Configuration file"), out.stdout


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
    # The child finds none of its parent's connections open. It then opens
    # sockets of its own, which take the descriptor numbers those had: a
    # request written through a handle pooled before the fork would go into
    # them. Each process then makes its calls, and the child makes a new
    # configuration (new locks) as well.
    srv = stub_server(tag_echo)
    script = """
        import socket
        config = TavloConfig(url=URL, auth_token="t", timeout_seconds=10)
        before = engine_sockets()
        assert execute_nodes(NODES, "t", params={"tag": "warm"}, config=config) == "warm"
        connections = engine_sockets() - before
        assert connections
        pid = os.fork()
        role = "child" if pid == 0 else "parent"
        faults = []
        if pid == 0:
            faults += ["parent's socket %d open" % fd for fd in connections & engine_sockets()]
            pairs = [socket.socketpair() for _ in range(4)]
        for i in range(300):
            tag = "%s-%d" % (role, i)
            if execute_nodes(NODES, "t", params={"tag": tag}, config=config) != tag:
                faults.append("crossed answer")
        if pid == 0:
            fresh = TavloConfig(url=URL, auth_token="t", timeout_seconds=10)
            if execute_nodes(NODES, "t", params={"tag": "fresh"}, config=fresh) != "fresh":
                faults.append("crossed answer")
            for a, b in pairs:
                for end in (a, b):
                    end.setblocking(False)
                    try:
                        faults.append("bytes in a socket of the child's own: %r" % end.recv(100)[:40])
                    except BlockingIOError:
                        pass
            print(*faults, sep="; ")
            sys.stdout.flush()
            os._exit(1 if faults else 0)
        _, status = os.waitpid(pid, 0)
        print(len(faults), os.waitstatus_to_exitcode(status))
    """
    out = run_child(script, timeout=60, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0"], out.stdout
    assert len(srv.requests) == 602


@pytest.mark.parametrize("scheme", ["https", "http"])
def test_forked_child_dropping_inherited_connections_leaves_its_own_sockets_alone(
        stub_server, isolated_env, tls_cert, scheme):
    # The parent keeps connections to the engine. Its forked child makes no
    # call, opens sockets of its own to a silent listener (they take the
    # numbers the inherited connections had), drops the configuration that
    # holds those connections and exits. Nothing made before the fork may
    # read, write or close the child's sockets: over TLS a closing read would
    # wait for ever, and a closing alert would reach the listener.
    srv = stub_server(lambda req: Answer(json={"result": 1}), tls=tls_cert if scheme == "https" else None)
    script = """
        import gc, socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        config = TavloConfig(url=URL, auth_token="t", tls_no_verify=True, timeout_seconds=10)
        for _ in range(3):
            assert execute_nodes(NODES, "t", config=config) == 1
        inherited = engine_sockets(established_only=True)
        assert inherited, "no connection kept"
        pid = os.fork()
        if pid == 0:
            own = [socket.create_connection(listener.getsockname()) for _ in range(len(inherited) + 2)]
            faults = ["socket %d not taken" % fd for fd in inherited - {s.fileno() for s in own}]
            names = {s.fileno(): os.readlink("/proc/self/fd/%d" % s.fileno()) for s in own}
            del config
            gc.collect()
            for fd, name in names.items():
                try:
                    if os.readlink("/proc/self/fd/%d" % fd) != name:
                        faults.append("socket %d replaced" % fd)
                except OSError:
                    faults.append("socket %d closed" % fd)
            print(*faults, sep="; ")
            sys.stdout.flush()
            sys.exit(1 if faults else 0)
        deadline = time.monotonic() + 10
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("frozen")
                break
            time.sleep(0.01)
        else:
            print("ended")
        listener.setblocking(False)
        received = b""
        while True:
            try:
                conn, _ = listener.accept()
            except BlockingIOError:
                break
            conn.settimeout(5)
            while chunk := conn.recv(4096):
                received += chunk
        print(len(received))
    """
    out = run_child(script, timeout=60, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ended", "0"], out.stdout


@pytest.mark.parametrize("scheme", ["https", "http"])
def test_dropping_a_used_configuration_closes_its_connections(stub_server, isolated_env, tls_cert, scheme):
    # Outside a forked child the pooled handles are cleaned up: every
    # connection a dropped configuration kept is closed, round after round.
    srv = stub_server(lambda req: Answer(json={"result": 1}), tls=tls_cert if scheme == "https" else None)
    script = """
        import gc
        left = []
        for _ in range(5):
            config = TavloConfig(url=URL, auth_token="t", tls_no_verify=True, timeout_seconds=10)
            assert execute_nodes(NODES, "t", config=config) == 1
            assert engine_sockets(established_only=True), "no connection kept"
            del config
            gc.collect()
            left.append(len(engine_sockets()))
        print(*left)
    """
    out = run_child(script, timeout=60, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0"] * 5, "connections to the engine left open after each drop: " + out.stdout


# Built with the tests beside the module (absent where the module was
# installed): preloaded, it makes every first construction of a function-local
# static take a few milliseconds, and reports one made by a thread that does
# not hold the interpreter lock (see slow_static_init.cpp).
SLOW_STATIC_INIT = os.path.join(os.path.dirname(os.path.abspath(_tavlo_rs.__file__)), "libtavlo_slow_static_init.so")
UNLOCKED_STATIC = "static constructed without the interpreter lock"


def slow_static_env() -> dict[str, str]:
    """LD_PRELOAD for the library above, when it was built."""
    if not os.path.exists(SLOW_STATIC_INIT):
        return {}
    return {"LD_PRELOAD": " ".join(filter(None, [SLOW_STATIC_INIT, os.environ.get("LD_PRELOAD")]))}


def name_unlocked_statics(stderr: str) -> str:
    """The probe's reports in `stderr`, each "<file>+<offset>" named by
    addr2line (where present) after the function whose static it is."""
    lines = []
    for line in stderr.splitlines():
        if not line.startswith(UNLOCKED_STATIC):
            continue
        place = line.rsplit(" ", 1)[-1]
        if "+0x" in place and shutil.which("addr2line"):
            file, offset = place.rsplit("+", 1)
            named = subprocess.run(["addr2line", "-f", "-C", "-e", file, offset], capture_output=True, text=True)
            line += " = " + named.stdout.split("\n")[0]
        lines.append(line)
    return "\n".join(lines)


def test_first_calls_construct_no_static_without_the_interpreter_lock(stub_server, isolated_env, tmp_path):
    # A static that a call first constructs with the interpreter lock
    # released may be under construction when another thread forks; the child
    # then waits for ever on it. Each path of a first call, taken first in a
    # fresh process: the default configuration, a configuration's client, the
    # table builder's call and a node list large enough to be read with the
    # lock released; and, in a process of its own, a first call whose URL
    # and token come from the tavloctl store.
    if not os.path.exists(SLOW_STATIC_INIT):
        pytest.skip("the preloaded static-construction probe is built only in the build tree")
    srv = stub_server(lambda req: Answer(json={"result": 1}))
    configured = """
        import json
        assert execute_nodes(NODES, "t") == 1
        config = TavloConfig(url=URL, auth_token="t")
        assert execute_nodes(NODES, "t", config=config) == 1
        builder = TableBuilder([sql_column("a", DataType.Int, "v", "a")])
        assert builder.execute(config=TavloConfig(url=URL), api_token="t") == 1
        wide = TableBuilder([sql_column("c%d_" % i + "x" * 200, DataType.Int, "v", "a") for i in range(400)])
        nodes = wide.build_json()
        assert len(nodes) > 64 * 1024
        assert execute_nodes(nodes, json.loads(nodes)[-1]["name"], config=config) == 1
        print("done")
    """
    from_store = """
        assert execute_nodes(NODES, "t") == 1
        print("done")
    """

    def first_calls(script, env):
        out = run_child(script, env={**env, "ENGINE_URL": srv.url, "TAVLO_SLOW_STATIC_MS": "0", **slow_static_env()})
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == ["done"]
        assert UNLOCKED_STATIC not in out.stderr, name_unlocked_statics(out.stderr)

    first_calls(configured, {"TAVLO_API_URL": srv.url, "TAVLO_API_AUTH_TOKEN": "t"})
    store = isolated_env / ".tavloctl"
    (store / "credentials").mkdir(parents=True, mode=0o700)
    (store / "config").write_text(f"currentContext: dev\ncontexts:\n  dev:\n    server: {srv.url}\n")
    (store / "credentials" / "dev").write_text("accessToken: from-store\n")
    first_calls(from_store, {})
    assert srv.requests[-1].headers["authorization"] == "Bearer from-store"


def test_fork_while_another_thread_makes_the_first_call(stub_server, isolated_env):
    # A fresh process forks while another thread is inside its first call
    # (execute_nodes, or a table builder's execute), 0.1 to 4 ms in, while
    # process-wide statics would be under construction; the child's own call
    # must not wait for them. Where the probe library is built, each first
    # construction of a static is slowed, so that a fork lands inside a
    # lazily made one nearly every time. The call takes milliseconds: a
    # child gets 30 s, which load does not reach and a freeze does. Past them
    # its native stack is taken with gdb (where present), it is sent SIGUSR1,
    # on which faulthandler (registered before the fork) writes its Python
    # stack, and it is given 5 s more: a child that ends in them was slow,
    # one that does not is frozen. The first failure ends the run.
    srv = stub_server(lambda req: Answer(json={"result": 1}))
    per_process = """
        import faulthandler, shutil, subprocess
        faulthandler.register(signal.SIGUSR1, all_threads=True)
        BOUND, GRACE = 30, 5
        config = TavloConfig(url=URL, auth_token="t", timeout_seconds=5)
        delay, kind = float(sys.argv[1]), sys.argv[2]

        def call():
            if kind == "builder":
                return TableBuilder([sql_column("a", DataType.Int, "v", "a")]).execute(config=config)
            return execute_nodes(NODES, "t", config=config)

        t = threading.Thread(target=call)
        start = time.perf_counter()
        t.start()
        while time.perf_counter() - start < delay:
            pass
        pid = os.fork()
        if pid == 0:
            os._exit(0 if call() == 1 else 1)
        forked = time.monotonic()

        def wait_until(seconds_after_fork):
            # The child's wait status, or None if it is still running then.
            while time.monotonic() - forked < seconds_after_fork:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    return status
                time.sleep(0.005)
            return None

        def native_stack():
            gdb = shutil.which("gdb")
            if gdb is None:
                return "(no gdb here for the native stack)"
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            try:
                out = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                                     capture_output=True, text=True, timeout=60, env=env)
            except subprocess.TimeoutExpired:
                return "(gdb did not finish)"
            frames = [l[:400] for l in out.stdout.splitlines() if l.startswith(("#", "Thread"))]
            return "native stack:\\n" + "\\n".join(frames)

        status = wait_until(BOUND)
        if status is None:
            print(native_stack())
            os.kill(pid, signal.SIGUSR1)
            status = wait_until(BOUND + GRACE)
            if status is None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("frozen: the child was still running %d s after the fork; its Python stack:" % (BOUND + GRACE))
            else:
                print("slow: the child ended %.1f s after the fork, past the %d s bound; its Python stack then:"
                      % (time.monotonic() - forked, BOUND))
        elif os.waitstatus_to_exitcode(status) != 0:
            print("the child's call failed (exit status %d):" % os.waitstatus_to_exitcode(status))
        t.join()
    """
    script = f"""
        import subprocess
        failures = []
        env = dict(os.environ, **{slow_static_env()!r})
        for i in range(40):
            delay, kind = 0.0001 * 40 ** (i // 2 % 10 / 9), ("nodes", "builder")[i % 2]
            try:
                out = subprocess.run(
                    [sys.executable, "-c", {PRELUDE + textwrap.dedent(per_process)!r}, str(delay), kind],
                    capture_output=True, text=True, timeout=150, env=env)
            except subprocess.TimeoutExpired:
                failures.append("%s, delay %.4f: the forking process did not end within 150 s" % (kind, delay))
                break
            unlocked = [l for l in out.stderr.splitlines() if l.startswith({UNLOCKED_STATIC!r})]
            if out.returncode != 0 or out.stdout.strip() or unlocked:
                failures.append("%s, delay %.4f (forking process: exit status %d): %s\\n%s"
                                % (kind, delay, out.returncode, out.stdout.strip(), out.stderr[-3000:]))
                break
        print(len(failures))
        print(*failures, sep="\\n")
    """
    out = run_child(script, timeout=300, env={"ENGINE_URL": srv.url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == "0", out.stdout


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

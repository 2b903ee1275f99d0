"""The engine path side by side with its peers, against one fast local HTTP
server, all figures measured in the same run. Ratios above 1 mean ours is
better. Run through bench_engine.sh, which builds the module and the peers'
private environment.

    python bench_engine.py [--quick] [--small]    # --small: only the small-call figures
                                                  # and the response-head figures

The HTTP/2 figures go through nghttpx (Debian's nghttp2-proxy) in front of
the server, with a certificate made for the run; they are left out when
nghttpx or openssl is missing.

Internal modes (each runs in a fresh process):
    python bench_engine.py --serve WORKERS              # the server; prints its port and pids
    python bench_engine.py --peak ours|requests URL ROUTE  # peak RSS, address space and time of one answer
    python bench_engine.py --kept ours|requests URL     # RSS kept after eight answers
    python bench_engine.py --calls ours|pycurl N        # N small calls against a server of its own
                                                        # (bench_engine_profile.sh counts them)
"""

from __future__ import annotations

import gc
import io
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import threading
import time

CALC = "/api/v1/calculate/single"
MIB = 1024 * 1024

# ---- The server ----------------------------------------------------------------------------------


def small_body() -> bytes:
    body = b'{"result":{"rows":[[1,"a",1.5],[2,"b",2.5]],"columns":["id","name","value"],"n":2,"pad":"'
    return body + b"x" * (100 - len(body) - 3) + b'"}}'


def table_body(size: int) -> bytes:
    """A tabular JSON answer of about `size` bytes: {"result": [row, ...]},
    every row an object with the same keys."""
    rnd = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    parts = [b'{"result":[']
    total = len(parts[0])
    i = 0
    while total < size:
        row = (b'{"id":%d,"name":"row-%07d","value":%r,"count":%d,"ok":%s,"tag":"%s","note":null}'
               % (i, i, rnd.random() * 1000, rnd.randrange(-10**6, 10**6),
                  b"true" if i % 3 else b"false", words[i % 8].encode()))
        if i:
            row = b"," + row
        parts.append(row)
        total += len(row)
        i += 1
    parts.append(b'],"meta":{"rows":%d}}' % i)
    return b"".join(parts)


def sized_body(name: str) -> tuple[bytes, bytes] | None:
    """The body of a route "bytes-N" (N random bytes, a block of 1 MiB
    repeated) or "json-N" (a tabular JSON answer of about N bytes, a block of
    rows repeated), with its content type; None for any other name."""
    kind, _, size = name.partition("-")
    if kind not in ("bytes", "json") or not size.isdigit():
        return None
    n = int(size)
    if kind == "bytes":
        block = random.Random(6).randbytes(MIB)
        return (block * (n // MIB + 1))[:n], b"application/octet-stream"
    block = table_body(min(n, 8 * MIB))
    rows = block[block.index(b"[") + 1:block.rindex(b"]")]
    count = max(1, n // (len(rows) + 1))
    return b'{"result":[' + b",".join([rows] * count) + b'],"meta":{}}', b"application/json"


# Routes whose small answer carries (count, value size) more header fields:
# a head of 100 five-byte fields (as many as a call reads), one of 4,000
# (which a call refuses; pycurl's libcurl takes up to 5,000) and one of
# about 20 KiB.
FIELD_ROUTES = {"fields100": (98, 5), "fields4000": (3998, 5), "head20k": (50, 400)}


def serve(workers: int) -> None:
    bodies: dict[str, tuple[bytes, bytes]] = {}
    lock = threading.Lock()

    def body_for(path: str) -> tuple[bytes, bytes]:
        name = path.split("/")[1]
        with lock:
            if name not in bodies:
                if name == "small":
                    data, kind = small_body(), b"application/json"
                elif name == "json10":
                    data, kind = table_body(10 * 1000 * 1000), b"application/json"
                elif name == "json100":
                    data, kind = table_body(100 * 1000 * 1000), b"application/json"
                elif name == "bytes10":
                    data, kind = random.Random(3).randbytes(10 * 1000 * 1000), b"application/octet-stream"
                elif name in FIELD_ROUTES:
                    data, kind = small_body(), b"application/json"
                elif sized := sized_body(name):
                    data, kind = sized
                else:
                    data, kind = b"no such path", b"text/plain"
                count, size = FIELD_ROUTES.get(name, (0, 0))
                extra = b"".join(b"X-%03d: %s\r\n" % (i, b"v" * size) for i in range(count))
                head = (b"HTTP/1.1 200 OK\r\nContent-Type: " + kind + b"\r\n" + extra + b"Content-Length: "
                        + str(len(data)).encode() + b"\r\n\r\n")
                bodies[name] = (head, data)
            return bodies[name]

    def handle(conn: socket.socket) -> None:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                path = lines[0].split(b" ")[1].decode()
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[length:]
                head_bytes, data = body_for(path)
                if len(data) < 65536:
                    conn.sendall(head_bytes + data)
                else:
                    conn.sendall(head_bytes)
                    conn.sendall(memoryview(data))
        except OSError:
            pass
        finally:
            conn.close()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    for name in ("/small/", "/json10/", "/json100/", "/bytes10/", *(f"/{r}/" for r in FIELD_ROUTES)):
        body_for(name)
    # Several processes accept on the one listener, so that the server's own
    # interpreter lock does not bound the multi-threaded figures.
    pids = [os.getpid()]
    for _ in range(workers - 1):
        pid = os.fork()
        if pid == 0:
            pids = []
            break
        pids.append(pid)
    if pids:
        print(listener.getsockname()[1], *pids, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


# ---- The clients ---------------------------------------------------------------------------------


def our_call_maker(base: str):
    """A function that runs one execute_nodes call against `base` + route
    (an https base's certificate is not verified)."""
    import _tavlo_rs

    builder = _tavlo_rs.TableBuilder([_tavlo_rs.sql_column("a", _tavlo_rs.DataType.Int, "view", "a_col")])
    nodes = builder.build_json()
    target = builder.current_table_name()
    configs: dict[str, object] = {}

    def call(route: str, output_format: str | None = None):
        config = configs.get(route)
        if config is None:
            config = configs[route] = _tavlo_rs.TavloConfig(url=base + "/" + route, auth_token="Bearer bench",
                                                            tls_no_verify=base.startswith("https:"))
        return _tavlo_rs.execute_nodes(nodes, target, config=config, output_format=output_format)

    request_body = json.dumps({"graph_nodes": json.loads(nodes), "target_node_name": target, "params": {}},
                              separators=(",", ":")).encode()
    call.nodes = nodes
    call.target = target
    return call, request_body


HEADERS = {"content-type": "application/json", "accept": "application/json", "authorization": "Bearer bench"}


def pycurl_caller(url: str, body: bytes, accept: str = "application/json"):
    """A pycurl handle reused across calls; each call returns the body bytes."""
    import pycurl

    c = pycurl.Curl()
    c.setopt(pycurl.URL, url)
    c.setopt(pycurl.POST, 1)
    c.setopt(pycurl.POSTFIELDS, body)
    c.setopt(pycurl.HTTPHEADER, ["content-type: application/json", f"accept: {accept}",
                                 "authorization: Bearer bench", "Expect:"])

    def call() -> bytes:
        out = io.BytesIO()
        c.setopt(pycurl.WRITEDATA, out)
        c.perform()
        return out.getvalue()

    return call


def pycurl_engine_caller(url: str, nodes: str, target: str):
    """pycurl with a reused handle doing what one execute_nodes call does: the
    graph text read, the request body written (orjson), the answer read."""
    import orjson
    import pycurl

    c = pycurl.Curl()
    c.setopt(pycurl.URL, url)
    c.setopt(pycurl.POST, 1)
    c.setopt(pycurl.HTTPHEADER, ["content-type: application/json", "accept: application/json",
                                 "authorization: Bearer bench", "Expect:"])
    if url.startswith("https:"):  # HTTP/2 by ALPN, as ours; the run's own certificate
        c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS)
        c.setopt(pycurl.SSL_VERIFYPEER, 0)
        c.setopt(pycurl.SSL_VERIFYHOST, 0)

    def call():
        body = orjson.dumps({"graph_nodes": orjson.loads(nodes), "target_node_name": target, "params": {}})
        c.setopt(pycurl.POSTFIELDS, body)
        out = io.BytesIO()
        c.setopt(pycurl.WRITEDATA, out)
        c.perform()
        answer = orjson.loads(out.getvalue())
        return answer["result"] if isinstance(answer, dict) and "result" in answer else answer

    return call


def rss_kib(field: str = "VmRSS") -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def answer_runner(who: str, base: str, route: str):
    """A function that fetches `route`'s answer, ours or with requests, after
    one small call has set up the client: a bytes route's as bytes (ours in
    the parquet format, requests' .content), any other's JSON as objects
    (requests + json.loads)."""
    as_bytes = route.startswith("bytes")
    if who == "ours":
        call, _ = our_call_maker(base)
        call("small")
        return lambda: call(route, "parquet" if as_bytes else None)
    import requests

    session = requests.Session()
    session.post(base + "/small" + CALC, data=b"{}", headers=HEADERS).content

    def fetch():
        content = session.post(base + "/" + route + CALC, data=b"{}", headers=HEADERS).content
        return content if as_bytes else json.loads(content)["result"]

    return fetch


def peak_mode(who: str, base: str, route: str) -> None:
    """One answer of `route` (answer_runner); prints peak RSS, its rise, the
    rise of the address space (VmSize) to its peak, the call's seconds and
    CPU seconds (user and system, of every thread), and the answer's length
    (of a bytes answer, in KiB). The process's address space only grew
    before, in one small call: its peak is the call's."""
    run = answer_runner(who, base, route)
    gc.collect()
    before = rss_kib()
    before_vm = rss_kib("VmSize")
    reset_peak()
    start, cpu_start = time.perf_counter(), time.process_time()
    result = run()
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    peak = rss_kib("VmHWM")
    assert len(result) > 1000
    size = len(result) // 1024 if isinstance(result, bytes) else len(result)
    print(json.dumps({"peak": peak, "rise": peak - before, "vm_rise": rss_kib("VmPeak") - before_vm,
                      "seconds": seconds, "cpu": cpu, "size": size}))


def kept_mode(who: str, base: str) -> None:
    """Eight 10 MB answers, results dropped; prints the RSS kept, in KiB."""
    run = answer_runner(who, base, "json10")
    gc.collect()
    before = rss_kib()
    for _ in range(8):
        result = run()
        assert len(result) > 1000
        del result
    gc.collect()
    print(json.dumps({"kept": rss_kib() - before}))


def in_fresh_process(mode: str, who: str, base: str, *more: str) -> dict:
    out = subprocess.run([sys.executable, __file__, mode, who, base, *more], capture_output=True, text=True,
                         timeout=600, check=False)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


# ---- Timing --------------------------------------------------------------------------------------


def interleaved(fns: dict, repeat: int, rounds: int) -> dict:
    """Median seconds of each function, measured in alternating rounds."""
    samples: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            for _ in range(repeat):
                start = time.perf_counter()
                result = fn()
                samples[name].append(time.perf_counter() - start)
                del result
    return {name: statistics.median(s) for name, s in samples.items()}


def pin(pids: list[int], cpus: set[int]) -> None:
    """Every thread of these processes on `cpus` (threads started later inherit it)."""
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass  # a thread that just ended


def throughput(callers: list, seconds: float) -> float:
    """Calls per second of len(callers) threads, each running its own caller."""
    counts = [0] * len(callers)
    start = threading.Barrier(len(callers) + 1)
    stop = threading.Event()

    def loop(i: int) -> None:
        fn = callers[i]
        start.wait()
        n = 0
        while not stop.is_set():
            fn()
            n += 1
        counts[i] = n

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(len(callers))]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - began)


def start_server(workers: int) -> tuple[subprocess.Popen, str, list[int]]:
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(workers)], stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    port, *pids = (int(x) for x in server.stdout.readline().split())
    return server, f"http://127.0.0.1:{port}", pids


def stop_server(server: subprocess.Popen) -> None:
    os.killpg(server.pid, 9)
    server.wait()


def start_h2_proxy(base: str, folder: str) -> tuple[subprocess.Popen, str] | None:
    """nghttpx offering HTTP/2 over TLS in front of `base`, or None when
    nghttpx or openssl is missing."""
    import shutil

    if shutil.which("nghttpx") is None or shutil.which("openssl") is None:
        return None
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    backend_port = base.rsplit(":", 1)[1]
    # --conf=/dev/null: the package's own configuration adds a listener.
    proxy = subprocess.Popen(["nghttpx", "--conf=/dev/null", f"--frontend=127.0.0.1,{port}",
                              f"--backend=127.0.0.1,{backend_port}", "--workers=1", "--log-level=ERROR",
                              f"--errorlog-file={os.path.join(folder, 'nghttpx.log')}", key, cert],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proxy, f"https://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    os.killpg(proxy.pid, 9)
    proxy.wait()
    return None


def main() -> None:
    import tempfile

    quick = "--quick" in sys.argv
    server, base, pids = start_server(4)
    with tempfile.TemporaryDirectory() as folder:
        proxy = start_h2_proxy(base, folder)
        try:
            run(base, pids, quick, "--small" in sys.argv, proxy[1] if proxy else None)
        finally:
            if proxy:
                os.killpg(proxy[0].pid, 9)
                proxy[0].wait()
            stop_server(server)


def calls_mode(who: str, n: int) -> None:
    """n small calls after a warm-up, against a server of its own (not traced
    by valgrind, which follows no child)."""
    server, base, _ = start_server(1)
    try:
        if who == "ours":
            call, _ = our_call_maker(base)
            fn = lambda: call("small")  # noqa: E731
        else:
            ours, _ = our_call_maker(base)
            fn = pycurl_engine_caller(base + "/small" + CALC, ours.nodes, ours.target)
        for _ in range(20):
            fn()
        for _ in range(n):
            fn()
    finally:
        stop_server(server)


def run(base: str, server_pids: list[int], quick: bool, small_only: bool, h2_base: str | None) -> None:
    import orjson
    import requests

    call, request_body = our_call_maker(base)
    rows = []

    def report(name: str, ours: float, theirs: float, unit: str, goal: str) -> None:
        rows.append((name, ours, theirs, theirs / ours, unit, goal))
        print(f"{name:<48} ours {ours:10.3f} {unit:<4} theirs {theirs:10.3f} {unit:<4} "
              f"ratio {theirs / ours:6.2f}  (goal {goal})", flush=True)

    # Small call, 100-byte answer: median latency against pycurl with a reused
    # handle doing the same work, client and server on one CPU.
    all_cpus = os.sched_getaffinity(0)
    one_cpu = {max(all_cpus)}
    pin(server_pids + [os.getpid()], one_cpu)
    small_pycurl = pycurl_engine_caller(base + "/small" + CALC, call.nodes, call.target)
    assert call("small") == small_pycurl()
    for _ in range(200):
        call("small")
        small_pycurl()
    n = 300 if quick else 2000
    t = interleaved({"ours": lambda: call("small"), "pycurl": small_pycurl}, n, 5)
    report("small call (100 B JSON), median latency, 1 CPU", t["ours"] * 1e6, t["pycurl"] * 1e6, "us", ">= 0.9")
    pin(server_pids + [os.getpid()], all_cpus)

    # The same call from 8 threads: ours share one configuration (one client
    # and its handle pool), pycurl has a handle per thread. Then the same with
    # everything on one CPU, where throughput is the CPU time of a call.
    threads = 8
    ours_callers = [lambda: call("small")] * threads
    pycurl_callers = [pycurl_engine_caller(base + "/small" + CALC, call.nodes, call.target) for _ in range(threads)]
    seconds = 1.0 if quick else 2.0
    for cpus, name, goal in ((all_cpus, "small call, 8 threads, time per call", ">= 1.2"),
                             (one_cpu, "small call, 8 threads on 1 CPU, time per call", "none")):
        pin(server_pids + [os.getpid()], cpus)
        throughput(ours_callers, 0.5)
        throughput(pycurl_callers, 0.5)
        samples: dict[str, list[float]] = {"ours": [], "pycurl": []}
        for _ in range(3 if quick else 5):
            samples["ours"].append(throughput(ours_callers, seconds))
            samples["pycurl"].append(throughput(pycurl_callers, seconds))
        ours_rate, their_rate = statistics.median(samples["ours"]), statistics.median(samples["pycurl"])
        # Inverted so that, as everywhere here, a ratio above 1 means ours is better.
        report(name, 1e6 / ours_rate, 1e6 / their_rate, "us", goal)
    pin(server_pids + [os.getpid()], all_cpus)

    # The response head: a call whose head holds many fields beside one with
    # few (the cost of reading an answer's fields, which is to grow with
    # their number, not its square), and over HTTP/2 on a kept connection a
    # head of about 20 KiB beside a small one. Each ratio is the call with
    # the larger head over the other (1 is no cost at all), ours beside
    # pycurl's in the same run.
    import logging

    logging.getLogger("_tavlo_rs").setLevel(logging.CRITICAL)  # the refusals' warnings

    def refused(ours, route: str):
        try:
            return ours(route)
        except RuntimeError as e:
            return e

    def growth(name: str, url_base: str, large: str, small: str, goal: str) -> None:
        ours = call if url_base == base else our_call_maker(url_base)[0]
        fns = {"ours " + large: lambda: refused(ours, large), "ours " + small: lambda: ours(small)}
        for route in (large, small):
            fns["pycurl " + route] = pycurl_engine_caller(url_base + "/" + route + CALC, call.nodes, call.target)
        for fn in fns.values():
            fn()
        n = 50 if quick else 300
        t = interleaved(fns, n, 5)
        ours = t["ours " + large] / t["ours " + small]
        theirs = t["pycurl " + large] / t["pycurl " + small]
        print(f"{name:<48} ours {ours:6.2f} ({t['ours ' + large] * 1e6:8.1f} us / {t['ours ' + small] * 1e6:6.1f} us)"
              f"  pycurl {theirs:6.2f} ({t['pycurl ' + large] * 1e6:8.1f} us / {t['pycurl ' + small] * 1e6:6.1f} us)"
              f"  (goal {goal})", flush=True)

    growth("head of 100 fields / head of 2, HTTP/1.1", base, "fields100", "small", "bounded")
    assert isinstance(refused(call, "fields4000"), RuntimeError)
    # A refused answer closes its connection: the next call connects anew.
    growth("head of 4,000 fields (ours refuse) / of 2", base, "fields4000", "small", "none: ends at the 101st")
    if h2_base is None:
        print("HTTP/2 head figures left out: nghttpx or openssl is missing", flush=True)
    else:
        growth("20 KiB head / small head, HTTP/2, kept", h2_base, "head20k", "small", "near pycurl's")
    if small_only:
        return

    # 10 MB JSON answer to objects, end to end.
    session = requests.Session()
    url10 = base + "/json10" + CALC

    def with_requests(loads):
        return loads(session.post(url10, data=request_body, headers=HEADERS).content)["result"]

    assert call("json10") == with_requests(json.loads)
    reps = 3 if quick else 7
    t = interleaved({"ours": lambda: call("json10"),
                     "json": lambda: with_requests(json.loads),
                     "orjson": lambda: with_requests(orjson.loads)}, 1, reps)
    report("10 MB JSON to objects vs requests+json.loads", t["ours"] * 1e3, t["json"] * 1e3, "ms", "> 1")
    report("10 MB JSON to objects vs requests+orjson.loads", t["ours"] * 1e3, t["orjson"] * 1e3, "ms", ">= 1")

    # 10 MB bytes (parquet format) answer against pycurl.
    bytes_pycurl = pycurl_caller(base + "/bytes10" + CALC, request_body, "application/parquet")
    assert call("bytes10", "parquet") == bytes_pycurl()
    reps = 5 if quick else 15
    t = interleaved({"ours": lambda: call("bytes10", "parquet"), "pycurl": bytes_pycurl}, 1, reps)
    report("10 MB bytes (parquet) vs pycurl", t["ours"] * 1e3, t["pycurl"] * 1e3, "ms", ">= 0.9")

    # Memory, each figure from a fresh process.
    def peak_rss(name: str, route: str) -> None:
        ours = in_fresh_process("--peak", "ours", base, route)
        theirs = in_fresh_process("--peak", "requests", base, route)
        report(f"peak RSS, {name}", ours["peak"] / 1024, theirs["peak"] / 1024, "MiB", ">= 1")
        print(f"{'  (rise over the RSS before the call)':<48} ours {ours['rise'] / 1024:10.1f} MiB  "
              f"theirs {theirs['rise'] / 1024:10.1f} MiB", flush=True)

    peak_rss("100 MB JSON vs requests+json.loads", "json100")
    ours = in_fresh_process("--kept", "ours", base)
    theirs = in_fresh_process("--kept", "requests", base)
    print(f"{'RSS kept after eight 10 MB answers, dropped':<48} ours {ours['kept'] / 1024:10.1f} MiB  "
          f"theirs {theirs['kept'] / 1024:10.1f} MiB  (goal ours <= 64 MiB)", flush=True)
    # A bytes answer is received into the bytes object it becomes: its peak
    # rise is its size once, also past the 128 MiB that an announced length
    # may reserve ahead of the bytes that arrived.
    peak_rss("100 MB bytes vs requests .content", "bytes-100000000")
    if not quick:
        ours = in_fresh_process("--peak", "ours", base, "bytes-1073741824")
        theirs = in_fresh_process("--peak", "requests", base, "bytes-1073741824")
        print(f"{'peak RSS rise, 1 GiB bytes, over its size':<48} ours {ours['rise'] / ours['size']:10.2f}  "
              f"theirs {theirs['rise'] / theirs['size']:10.2f}  (goal ours <= 1.5)", flush=True)

    # Large answers, from a server of one process that makes each body once,
    # before the figures, and keeps it.
    sizes = (("300 MB", 300 * 1000 * 1000),) if quick else (("300 MB", 300 * 1000 * 1000), ("1 GiB", 1024 * MIB))
    large_server, large_base, _ = start_server(1)
    try:
        for _, size in sizes:
            for kind in ("bytes", "json"):
                with session.post(f"{large_base}/{kind}-{size}{CALC}", data=b"{}", headers=HEADERS, stream=True) as r:
                    for _ in r.iter_content(MIB):
                        pass
        large_answers(large_base, sizes, report)
    finally:
        stop_server(large_server)


def large_answers(base: str, sizes, report) -> None:
    """Answers longer than an announced length may reserve before their first
    bytes (a bytes answer is held apart until a quarter of it arrived, then
    copied once into its bytes object; a JSON answer likewise into its
    buffer): each call in a fresh process, its time and the rise of its
    address space to the peak, against requests."""
    for label, size in sizes:
        for kind, peer in (("bytes", "requests .content"), ("json", "requests+json.loads")):
            route = f"{kind}-{size}"
            ours = in_fresh_process("--peak", "ours", base, route)
            theirs = in_fresh_process("--peak", "requests", base, route)
            name = f"{label} {'bytes' if kind == 'bytes' else 'JSON'}"
            report(f"{name}, time vs {peer}", ours["seconds"], theirs["seconds"], "s", "none")
            report(f"{name}, CPU time", ours["cpu"], theirs["cpu"], "s", "none")
            report(f"{name}, address-space rise", ours["vm_rise"] / 1024, theirs["vm_rise"] / 1024, "MiB", "none")
            if kind == "bytes":
                print(f"{'  (ours over its size)':<48} {ours['vm_rise'] / ours['size']:10.2f}  (goal <= 1.35)",
                      flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(int(sys.argv[2]))
    elif sys.argv[1:2] == ["--calls"]:
        calls_mode(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--peak"]:
        peak_mode(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1:2] == ["--kept"]:
        kept_mode(sys.argv[2], sys.argv[3])
    else:
        main()

import ctypes
import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import _tavlo_rs

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


@pytest.fixture(scope="module")
def probe():
    """The test-only module (built with the test suites): its own copy of the
    bridge, and an entry point to emit records through it. The shipped module
    exports nothing but its init function."""
    return pytest.importorskip("_tavlo_log_probe")


@pytest.fixture(scope="module")
def emit(probe):
    """Emits a record through the probe's log facade. ctypes releases the
    interpreter lock for the call, as the runtime's worker threads hold none."""
    lib = ctypes.CDLL(probe.__file__)
    fn = lib.tavlo_emit_log_record
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
    fn.restype = None
    return lambda level, target, message: fn(level, target.encode(), message.encode())


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def logger_for(probe):
    made = []

    def make(name, level):
        logger = logging.getLogger(name)
        handler = Collect()
        logger.addHandler(handler)
        logger.setLevel(level)
        logger.propagate = False
        made.append((logger, handler))
        probe.reset_rust_log_filter()
        return handler

    yield make
    for logger, handler in made:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    probe.reset_rust_log_filter()


def test_record_reaches_the_logger_named_after_its_target(emit, logger_for):
    handler = logger_for("_tavlo_rs.table_builder", logging.DEBUG)
    emit(DEBUG, "_tavlo_rs::table_builder", "built table t@abc")
    emit(ERROR, "_tavlo_rs::table_builder", "failed")
    [debug, error] = handler.records
    assert (debug.name, debug.levelno, debug.getMessage()) == ("_tavlo_rs.table_builder", 10, "built table t@abc")
    assert (error.levelno, error.levelname) == (40, "ERROR")
    assert debug.args == ()
    assert debug.exc_info is None


@pytest.mark.parametrize("level,number", [(ERROR, 40), (WARN, 30), (INFO, 20), (DEBUG, 10)])
def test_levels_map_to_python_numbers(emit, logger_for, level, number):
    handler = logger_for("_tavlo_rs.levels", 1)
    emit(level, "_tavlo_rs::levels", "m")
    assert [r.levelno for r in handler.records] == [number]


def test_trace_never_reaches_python(emit, logger_for):
    handler = logger_for("_tavlo_rs.trace", 1)
    emit(TRACE, "_tavlo_rs::trace", "too verbose")
    emit(DEBUG, "_tavlo_rs::trace", "shown")
    assert [r.getMessage() for r in handler.records] == ["shown"]


def test_cached_level_holds_until_reset(probe, emit, logger_for):
    handler = logger_for("_tavlo_rs.api_client", logging.WARNING)
    emit(INFO, "_tavlo_rs::api_client", "dropped")
    emit(WARN, "_tavlo_rs::api_client", "kept")
    logging.getLogger("_tavlo_rs.api_client").setLevel(logging.DEBUG)
    emit(INFO, "_tavlo_rs::api_client", "still dropped: the level is cached")
    assert probe.reset_rust_log_filter() is None
    emit(INFO, "_tavlo_rs::api_client", "after reset")
    assert [r.getMessage() for r in handler.records] == ["kept", "after reset"]


def test_reset_takes_no_arguments():
    with pytest.raises(TypeError):
        _tavlo_rs.reset_rust_log_filter(1)


def test_records_from_many_threads(probe, emit, logger_for):
    handler = logger_for("_tavlo_rs.threads", logging.INFO)

    def work():
        for i in range(200):
            emit(INFO, "_tavlo_rs::threads", "record")
            if i % 50 == 0:
                probe.reset_rust_log_filter()

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(handler.records) == 1200


def test_pending_exception_survives_a_record(emit, logger_for):
    handler = logger_for("_tavlo_rs.pending", logging.INFO)
    try:
        raise KeyError("outer")
    except KeyError:
        emit(INFO, "_tavlo_rs::pending", "inside except")
        assert sys.exc_info()[0] is KeyError
    assert len(handler.records) == 1


def test_failing_handler_does_not_break_the_caller(emit, logger_for, monkeypatch):
    logger_for("_tavlo_rs.broken", logging.INFO)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    class Broken(logging.Handler):
        def handle(self, record):
            raise RuntimeError("handler failed")

    logger = logging.getLogger("_tavlo_rs.broken")
    broken = Broken()
    logger.addHandler(broken)
    try:
        emit(INFO, "_tavlo_rs::broken", "x")  # reported as unraisable, not raised
    finally:
        logger.removeHandler(broken)
    assert [str(e) for e in reported] == ["handler failed"]


def test_records_during_interpreter_shutdown_are_dropped(probe):
    code = textwrap.dedent("""
        import ctypes, logging, threading, _tavlo_log_probe
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
        fn = ctypes.CDLL(_tavlo_log_probe.__file__).tavlo_emit_log_record
        fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
        def spam():
            while True:
                fn(3, b"_tavlo_rs::api_client", b"busy")
        for _ in range(4):
            threading.Thread(target=spam, daemon=True).start()
        import time; time.sleep(0.05)
        print("exiting")
    """)
    for _ in range(5):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "exiting"

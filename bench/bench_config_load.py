"""Times TavloConfig() construction against large configuration sources:
a 1 MiB tavlo.toml with 100,000 keys, 40,000 TAVLO_API_* variables, and an
ordinary environment with every setting given as an argument. Each case runs
in a child process with its own environment and working directory.

    PYTHONPATH=build/tests/binding:python python3 bench/bench_config_load.py
"""
import os
import subprocess
import sys
import tempfile
import textwrap

CHILD = textwrap.dedent("""
    import sys, time
    from _tavlo_rs import TavloConfig
    n = int(sys.argv[1])
    kwargs = {"url": "https://e.example", "auth_token": "t"} if sys.argv[2] == "args" else {}
    TavloConfig(**kwargs)
    t = time.perf_counter()
    for _ in range(n):
        c = TavloConfig(**kwargs)
    print(f"{(time.perf_counter() - t) / n * 1e6:.1f}")
""")


def run(name, env, cwd, n, mode="none"):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), mode], env=env, cwd=cwd, check=True,
                         capture_output=True, text=True).stdout.strip()
    print(f"{name:<44} {out:>12} us per TavloConfig()")


def main():
    import _tavlo_rs  # the children import the same module, whatever their working directory
    base = {k: v for k, v in os.environ.items() if not k.upper().startswith("TAVLO_API_")}
    base["PYTHONPATH"] = os.path.dirname(os.path.abspath(_tavlo_rs.__file__))
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        big = os.path.join(tmp, "big")
        empty = os.path.join(tmp, "empty")
        for d in (home, big, empty):
            os.mkdir(d)
        base["HOME"] = home
        with open(os.path.join(big, "tavlo.toml"), "w") as f:
            f.write("[engine]\n")
            for i in range(100_000):
                f.write(f"k{i:05} = 1\n")
        print(f"tavlo.toml: {os.path.getsize(os.path.join(big, 'tavlo.toml'))} bytes")
        run("1 MiB tavlo.toml, 100,000 keys", base, big, 3)
        env = dict(base)
        for i in range(40_000):
            env[f"TAVLO_API_KEY_{i}"] = str(i)
        run("40,000 TAVLO_API_* variables", env, empty, 3)
        run("ordinary environment, url and token given", base, empty, 20000, "args")


if __name__ == "__main__":
    main()

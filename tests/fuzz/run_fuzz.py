"""Runs every fuzz target of a fuzz build at once, one libFuzzer process per target, for a given
time, and prints a table of targets, executions and findings at the end.

Each target keeps going past a crash, a leak, a timeout or running out of memory (fork mode with
those ignored): every such input lands in findings/<target>/ of the build folder, named by its kind
(crash-, leak-, timeout-, oom-). A target starts from its corpus of earlier runs, the seeds its
script tests/fuzz/<target minus _fuzz>_seeds.py writes (run with this interpreter, which can import
tarvik), the seeds the target writes itself when started with TARVIK_FUZZ_SEEDS set, and the
regression inputs of tests/fuzz/regress/<target>/.

Usage: run_fuzz.py BUILD_DIR SECONDS [TARGET ...]   (no target: every *_fuzz binary of BUILD_DIR)
Exits with 1 when any target has a finding or did not run.
"""

import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
KINDS = ("crash", "leak", "timeout", "oom")
# A status line of libFuzzer's fork mode: "#<executions>: cov: ... oom/timeout/crash: a/b/c ...". The
# children's output may run into it, so it is not looked for at a line's start only.
FORK_STATUS = re.compile(rb"#(\d+): cov: [^\n]*oom/timeout/crash: (\d+)/(\d+)/(\d+)")
# A status line of a single process: "#<executions>\t<event> cov: ...".
PLAIN_STATUS = re.compile(rb"^#(\d+)\s", re.M)


def write_seeds(build, target, folder):
    folder.mkdir(parents=True, exist_ok=True)
    script = HERE / (target.removesuffix("_fuzz") + "_seeds.py")
    if script.exists():
        subprocess.run([sys.executable, str(script), str(folder)], check=True)
    # A target that makes seeds of its own writes them when started so, and ends.
    subprocess.run([str(build / target), "-runs=0"], env=dict(os.environ, TARVIK_FUZZ_SEEDS=str(folder)),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def start(build, target, seconds):
    work = build / "fuzz-work"
    corpus, seeds, findings = work / "corpus" / target, work / "seeds" / target, build / "findings" / target
    for folder in (corpus, findings):
        folder.mkdir(parents=True, exist_ok=True)
    write_seeds(build, target, seeds)
    inputs = [corpus, seeds]
    regress = HERE / "regress" / target
    if regress.is_dir():
        inputs.append(regress)
    log = open(work / f"{target}.log", "wb")
    command = [
        str(build / target), "-fork=1", "-ignore_crashes=1", "-ignore_timeouts=1", "-ignore_ooms=1",
        "-rss_limit_mb=2048", "-timeout=10", "-print_funcs=0", f"-max_total_time={seconds}", f"-artifact_prefix={findings}/",
        *map(str, inputs),
    ]
    env = dict(os.environ, UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=1"))
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, cwd=work, env=env), work / f"{target}.log"


def summary(build, target, log_path, returncode):
    text = log_path.read_bytes()
    executions = 0
    for match in (*PLAIN_STATUS.finditer(text), *FORK_STATUS.finditer(text)):
        executions = max(executions, int(match.group(1)))
    findings = {kind: 0 for kind in KINDS}
    for path in (build / "findings" / target).iterdir():
        for kind in KINDS:
            if path.name.startswith(kind + "-"):
                findings[kind] += 1
    statuses = FORK_STATUS.findall(text)
    if statuses:
        _, ooms, timeouts, crashes = statuses[-1]
        # Fork mode counts what it met even where no input could be kept.
        findings["oom"] = max(findings["oom"], int(ooms))
        findings["timeout"] = max(findings["timeout"], int(timeouts))
        findings["crash"] = max(findings["crash"], int(crashes) - findings["leak"])
    ran = executions > 0 and returncode == 0
    return executions, findings, ran


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = int(float(sys.argv[2]))
    targets = sys.argv[3:] or sorted(p.name for p in build.glob("*_fuzz") if os.access(p, os.X_OK))
    (build / "fuzz-work").mkdir(exist_ok=True)
    running = {target: start(build, target, seconds) for target in targets}
    rows, failed = [], False
    for target, (process, log_path) in running.items():
        returncode = process.wait()
        executions, findings, ran = summary(build, target, log_path, returncode)
        failed |= not ran or any(findings.values())
        rows.append((target, executions, findings, "yes" if ran else f"no (exit {returncode}, see {log_path})"))
    header = ("target", "executions", *KINDS, "ran to the end")
    table = [header] + [(t, f"{e:,}", *(str(f[k]) for k in KINDS), r) for t, e, f, r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(cell.rjust(width) if 0 < i < len(header) - 1 else cell.ljust(width)
                        for i, (cell, width) in enumerate(zip(row, widths))))
    if failed:
        print(f"findings are in {build / 'findings'}; each is mended with its input kept in tests/fuzz/regress/")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

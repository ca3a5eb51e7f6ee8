# SPDX-License-Identifier: GPL-3.0-or-later
"""The measuring instruments: hyperfine for repeated commands, /usr/bin/time -v for peak resident
memory, callgrind for instruction counts, wrk for HTTP rates, and a wall clock for batches.

Each call is bounded in time; commands alternate between tools in every round so that a slow
phase of the machine hits all of them alike. Single-threaded use only.
"""
import json
import os
import re
import shlex
import subprocess
import tempfile

import procs


class MeasureError(Exception):
    pass


def hyperfine_rounds(commands, rounds, runs, warmup, timeout_per_round=600):
    """commands: list of (key, argv). Returns {key: [seconds, ...]} over all rounds.

    Every round is one hyperfine invocation over all commands (each with its warm-up runs); the
    order rotates from round to round, so that no tool always runs first.
    """
    times = {key: [] for key, _ in commands}
    with tempfile.TemporaryDirectory(prefix="compare-hf-") as tmp:
        for round_index in range(rounds):
            shift = round_index % len(commands)
            order = commands[shift:] + commands[:shift]
            export = os.path.join(tmp, "round%d.json" % round_index)
            args = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs",
                    str(runs), "--export-json", export] + [shlex.join(argv) for _, argv in order]
            status, _, err, _ = procs.run(args, timeout=timeout_per_round)
            if status != 0:
                raise MeasureError("hyperfine failed: %s" % _last_line(err))
            with open(export) as f:
                results = json.load(f)["results"]
            for (key, _), result in zip(order, results):
                times[key].extend(result["times"])
    return times


def peak_rss_kib(argv, timeout=300):
    """Maximum resident set size of argv (the largest of its processes) in KiB."""
    status, _, err, _ = procs.run(["/usr/bin/time", "-v"] + argv, timeout=timeout)
    if status != 0:
        raise MeasureError("%s failed under /usr/bin/time: %s" % (argv[0], _last_line(err)))
    match = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", err)
    if not match:
        raise MeasureError("/usr/bin/time -v printed no maximum resident set size")
    return int(match.group(1))


def callgrind_instructions(argv, timeout=600):
    """Instructions that argv executes, all threads together, counted by callgrind.

    OpenMP runs with one passive thread, so that no spinning worker adds a varying count.
    """
    env = dict(os.environ, OMP_NUM_THREADS="1", OMP_WAIT_POLICY="PASSIVE")
    status, _, err, _ = procs.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
        timeout=timeout, env=env)
    if status != 0:
        raise MeasureError("callgrind run failed: %s" % _last_line(err))
    match = re.search(rb"Collected\s*:\s*(\d+)", err)
    if not match:
        raise MeasureError("callgrind printed no instruction count")
    return int(match.group(1))


WRK_REPORT = """\
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
      + summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.3f %.3f %d %d\\n", summary.requests / seconds,
                         summary.bytes / seconds, errors, summary.requests))
end
"""


def wrk(url, threads, connections, seconds, workdir):
    """One wrk run; returns (requests per second, bytes per second, errors)."""
    script = os.path.join(workdir, "wrk-report.lua")
    if not os.path.exists(script):
        with open(script, "w") as f:
            f.write(WRK_REPORT)
    args = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s",
            "-s", script, url]
    status, out, err, _ = procs.run(args, timeout=seconds + 60, stdout=subprocess.PIPE)
    match = re.search(rb"^RESULT (\S+) (\S+) (\d+) (\d+)$", out or b"", re.M)
    if status != 0 or not match:
        raise MeasureError("wrk failed on %s: %s" % (url, _last_line(err)))
    return float(match.group(1)), float(match.group(2)), int(match.group(3))


def wall_seconds(argv, timeout, env=None, stdin=None):
    """Wall time of one run of argv, which must succeed."""
    status, _, err, elapsed = procs.run(argv, timeout=timeout, env=env, stdin=stdin)
    if status != 0:
        raise MeasureError("%s failed (%s): %s" % (argv[0], status, _last_line(err)))
    return elapsed


def _last_line(err):
    lines = (err or b"").decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else "no message"

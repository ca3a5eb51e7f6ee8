# SPDX-License-Identifier: GPL-3.0-or-later
"""A memory cgroup of its own below this process's (v1 or v2), with a limit; for benchmarks
that run a server as a unit with MemoryMax= would. Removed again by remove()."""

import os
import re
import time

import procs


class Group:
    def __init__(self, limit, name="bench"):
        text = open("/proc/self/cgroup").read()
        v1 = re.search(r"^\d+:[^:]*\bmemory\b[^:]*:(.*)$", text, re.M)
        if v1:
            self.v2 = False
            parent = "/sys/fs/cgroup/memory" + v1.group(1)
        else:
            self.v2 = True
            parent = "/sys/fs/cgroup" + re.search(r"^0::(.*)$", text, re.M).group(1)
        self.path = os.path.join(parent.rstrip("/"), "%s-%d" % (name, os.getpid()))
        os.mkdir(self.path)
        self.write("memory.max" if self.v2 else "memory.limit_in_bytes", str(limit))

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def read(self, name):
        try:
            with open(os.path.join(self.path, name)) as f:
                return f.read()
        except OSError:
            return ""

    def oom_kills(self):
        found = re.search(r"^oom_kill (\d+)", self.read("memory.events" if self.v2 else
                                                        "memory.oom_control"), re.M)
        return int(found.group(1)) if found else 0

    def failcnt(self):
        text = self.read("memory.events" if self.v2 else "memory.failcnt")
        if self.v2:
            found = re.search(r"^max (\d+)", text, re.M)
            return int(found.group(1)) if found else 0
        return int(text or 0)

    def peak(self):
        return int(self.read("memory.peak" if self.v2 else "memory.max_usage_in_bytes") or 0)

    def reset_peak(self):
        # v2's memory.peak is reset by any write; v1's max_usage_in_bytes by writing 0.
        self.write("memory.peak" if self.v2 else "memory.max_usage_in_bytes", "0")

    def spawn(self, argv, **kwargs):
        """Starts argv inside the group: the shell joins it, then becomes the program, so the
        program reads the group's limit from its first moment."""
        procs_file = os.path.join(self.path, "cgroup.procs")
        return procs.spawn(["sh", "-c", 'echo $$ > "$0" && exec "$@"', procs_file] + argv,
                           **kwargs)

    def remove(self):
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)

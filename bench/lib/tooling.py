# SPDX-License-Identifier: GPL-3.0-or-later
"""What the comparison needs on the machine: the tools (installed with apt-get when missing, with
sudo when not root), sharp (npm's prebuilt libvips for Node, in bench/.node, never in the
project's own node folders) and a Release build of the project.

Run once at the start, before any measurement.
"""
import os
import shutil
import subprocess

import procs

# Program to look for, and the Debian packages that bring it (the first that installs wins).
TOOLS = [
    ("hyperfine", ["hyperfine"]),
    ("wrk", ["wrk"]),
    ("nginx", ["nginx-light", "nginx"]),
    ("vipsthumbnail", ["libvips-tools"]),
    ("pngquant", ["pngquant"]),
    ("/usr/bin/convert", ["imagemagick"]),
    ("valgrind", ["valgrind"]),
    ("ffmpeg", ["ffmpeg"]),
    ("/usr/bin/time", ["time"]),
    ("curl", ["curl"]),
    ("cmake", ["cmake"]),
    ("npm", ["npm"]),
]

SHARP = "sharp@0.35.6"
NODE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), ".node")


def sharp_present():
    return os.path.exists(os.path.join(NODE_DIR, "node_modules", "sharp", "package.json"))


def ensure_sharp():
    if sharp_present():
        return
    print("compare: installing %s into %s" % (SHARP, NODE_DIR), flush=True)
    os.makedirs(NODE_DIR, exist_ok=True)
    subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", NODE_DIR, SHARP],
                   timeout=1800)
    if not sharp_present():
        raise RuntimeError("could not install %s with npm" % SHARP)


def _present(program):
    if program.startswith("/"):
        return os.access(program, os.X_OK)
    # nginx lives in /usr/sbin, which a user's PATH may lack.
    return shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is not None


def _apt(sudo, *args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(sudo + ["apt-get"] + list(args), env=env, timeout=1800).returncode


def ensure_tools():
    missing = [(program, packages) for program, packages in TOOLS if not _present(program)]
    if not missing:
        ensure_sharp()
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("compare: installing %s" % ", ".join(p[0] for _, p in missing), flush=True)
    _apt(sudo, "update", "-q")
    for program, packages in missing:
        for package in packages:
            if _apt(sudo, "install", "-y", "-q", "--no-install-recommends", package) == 0:
                break
        if not _present(program):
            raise RuntimeError("could not install %s (tried %s)" % (program, ", ".join(packages)))
    if "/usr/sbin" not in os.environ.get("PATH", "").split(":"):
        os.environ["PATH"] += ":/usr/sbin"
    ensure_sharp()


def build(root, build_dir):
    """Release build of ostrel and pellik; returns the list of targets that failed to build."""
    configure = ["cmake", "-S", root, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"]
    status, _, err, _ = procs.run(configure, timeout=600)
    if status != 0:
        raise RuntimeError("cmake configure failed (scripts/install-deps installs the build "
                           "packages): %s" % (err or b"").decode(errors="replace")[-800:])
    jobs = str(os.cpu_count() or 2)
    failed = []
    for target in ("pellik", "ostrel"):
        status, _, err, _ = procs.run(
            ["cmake", "--build", build_dir, "-j", jobs, "--target", target], timeout=1800)
        if status != 0:
            failed.append(target)
            lines = (err or b"").decode(errors="replace").strip().splitlines()
            print("compare: building %s failed: %s" % (target, lines[-1] if lines else status),
                  flush=True)
    return failed

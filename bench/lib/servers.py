# SPDX-License-Identifier: GPL-3.0-or-later
"""The two HTTP servers under comparison, each on a free port of 127.0.0.1.

Ostrel serves a base directory; nginx serves a document root with its own prefix, pid file and
config, written here. Both are stopped by their process id (and their process group).
Single-threaded use only.
"""
import base64
import os
import subprocess

import procs


def token(relative_path):
    return base64.b64encode(relative_path.encode()).decode()


class Ostrel:
    def __init__(self, binary, basedir, log_path):
        self.port = procs.free_port()
        self.log = open(log_path, "ab")
        self.proc = procs.spawn(
            [binary, "-Basedir", basedir, "-Listen", "127.0.0.1:%d" % self.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        if not procs.wait_port(self.port, self.proc):
            self.stop()
            raise RuntimeError("ostrel did not start on 127.0.0.1:%d (log: %s)" %
                               (self.port, log_path))

    def url(self, route, relative_path):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, route, token(relative_path))

    def stop(self):
        procs.stop(self.proc)
        self.log.close()


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes auto;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
# Room for the many-connections rows: 18,000 open at once, however the workers share them.
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  # wrk keeps its connections open; like ostrel, never close them after a number of requests.
  keepalive_requests 100000000;
  types {{ image/png png; image/jpeg jpg; application/octet-stream bin; }}
  default_type application/octet-stream;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    autoindex on;
    location = /thumb.png {{ root {extra}; }}
  }}
}}
"""


class Nginx:
    """nginx serving root (with autoindex), plus extra_dir/thumb.png as /thumb.png."""

    def __init__(self, prefix, root, extra_dir):
        os.makedirs(prefix, exist_ok=True)
        self.port = procs.free_port()
        # As root, the workers read the files as root too, the same user that ostrel runs as.
        user = "user root root;" if os.geteuid() == 0 else ""
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(user=user, prefix=prefix, port=self.port, root=root,
                                      extra=extra_dir))
        self.log_path = os.path.join(prefix, "error.log")
        self.proc = procs.spawn(
            ["nginx", "-p", prefix, "-c", conf, "-e", self.log_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not procs.wait_port(self.port, self.proc):
            self.stop()
            raise RuntimeError("nginx did not start on 127.0.0.1:%d (log: %s)" %
                               (self.port, self.log_path))

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        procs.stop(self.proc)

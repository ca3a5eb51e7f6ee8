#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Listing of a directory of 10,000 entries, ostrel beside nginx's autoindex: time per listing
# from one client and requests per second from 64 (wrk). See bench/listing.py for the options.
# Usage: bench/listing.sh [path to ostrel] [bench/listing.py options]
#   (needs wrk and nginx: apt-get install wrk nginx-light)
set -eu
here=$(dirname "$0")
ostrel=${1:-build/ostrel}
[ $# -gt 0 ] && shift
exec python3 "$here/listing.py" --ostrel "$ostrel" "$@"

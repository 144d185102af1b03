#!/bin/bash
# Start-up cost of the program: the median wall time of `korvel --help`,
# `korvel status` (no engine running) and `korvel version` against /bin/true,
# measured in the same run, the four alternating. Runs in private mount and
# network namespaces with a fresh home: no socket at /var/run/korvel.sock, no
# traffic out, and a recent update check on record so none is due. Run as root.
# The last line is "ratio: N.NN" (the mean of the three medians over
# /bin/true's). A `korvel --help` or `korvel version` that fails fails it.
#
#   bench/startup.sh [runs of each, default 20]
#   bench/startup.sh --smoke
set -euo pipefail
source "$(dirname "$0")/common.sh"

[ "$SMOKE" = 1 ] && set -- 3
RUNS=${1:-20}
bench_require python3

bench_build korvel
KORVEL=$BUILD/korvel
bench_program "$KORVEL"

WORK=$(mktemp -d /tmp/korvel-startup-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home/.config/korvel"
/usr/bin/python3 -c '
import datetime, json, sys
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
json.dump({"last_check_time": now}, open(sys.argv[1], "w"))
' "$WORK/home/.config/korvel/korvel-update-check.json"

echo "shared libraries loaded at start: $(ldd "$KORVEL" | grep -c '=>')"
unshare --mount --net --propagation private -- env -i PATH=/usr/bin:/bin HOME="$WORK/home" \
  sh -c 'mount -t tmpfs tmpfs /run && exec /usr/bin/python3 - "$@"' startup "$RUNS" "$KORVEL" <<'PY'
import os, statistics, subprocess, sys, time

runs, korvel = int(sys.argv[1]), sys.argv[2]
commands = {
    "/bin/true": ["/bin/true"],
    "korvel --help": [korvel, "--help"],
    "korvel status": [korvel, "status"],
    "korvel version": [korvel, "version"],
}
for name, argv in commands.items():  # warm the page cache
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Without an engine `status` fails; the others must work, or the times are a crash's.
    if done.returncode != 0 and name != "korvel status":
        sys.exit(f"bench/startup.sh failed: {name} exited with {done.returncode}: {done.stderr.decode()[-500:]}")
times = {name: [] for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
median = {name: statistics.median(t) * 1000 for name, t in times.items()}
for name, ms in median.items():
    print(f"{name + ':':16} {ms:7.2f} ms")
ours = [median[name] for name in commands if name != "/bin/true"]
print("ratio: %.2f" % (statistics.mean(ours) / median["/bin/true"]))
PY

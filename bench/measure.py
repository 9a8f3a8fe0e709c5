#!/usr/bin/python3
"""Time one command as a whole process and append a JSON line with the result.

Usage: measure.py --out FILE [--tag K=V ...] [--threads] [--drop-caches]
                  [--stdout FILE] -- CMD ARG...

The timing itself is done by the small static launcher built from spawn.c
(bench/run builds it as KELVARIN_BENCH_DIR/spawn): wall time is taken
around fork..wait4 of CMD only (the caller's setup, such as mounts or
interpreter start-up, is outside it); peak RSS is ru_maxrss from wait4, which
covers CMD and every descendant it reaped; with --threads, "Threads:" of
CMD's /proc status is sampled every 2 ms and the maximum kept. With
--drop-caches the page, dentry and inode caches are synced and dropped just
before the launcher starts. Exits with CMD's exit status.
"""
import json
import os
import sys


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit("usage: measure.py --out FILE [options] -- CMD ARG...")
    split = argv.index("--")
    opts, cmd = argv[:split], argv[split + 1:]
    out = None
    stdout_path = None
    tags = {}
    sample_threads = False
    drop = False
    i = 0
    while i < len(opts):
        o = opts[i]
        if o == "--out":
            out = opts[i + 1]
            i += 1
        elif o == "--stdout":
            stdout_path = opts[i + 1]
            i += 1
        elif o == "--tag":
            k, _, v = opts[i + 1].partition("=")
            tags[k] = v
            i += 1
        elif o == "--threads":
            sample_threads = True
        elif o == "--drop-caches":
            drop = True
        else:
            sys.exit("measure.py: unknown option %s" % o)
        i += 1
    if not cmd or out is None:
        sys.exit("usage: measure.py --out FILE [options] -- CMD ARG...")

    actions = []
    if stdout_path:
        actions.append((os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        actions.append((os.POSIX_SPAWN_DUP2, 1, 2))

    if drop:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")

    spawn = os.environ.get("KELVARIN_BENCH_SPAWN",
                           os.path.join(os.environ.get("KELVARIN_BENCH_DIR", "/var/tmp/kelvarin-bench"), "spawn"))
    result = out + ".last"
    argv = [spawn] + (["-t"] if sample_threads else []) + [result] + cmd
    pid = os.posix_spawn(spawn, argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    with open(result) as f:
        wall_ns, rss, threads, rc, utime, stime = f.read().split()
    os.unlink(result)
    rc = int(rc)
    rec = dict(tags)
    rec.update(wall=int(wall_ns) / 1e9, rss_kib=int(rss), rc=rc,
               utime=float(utime), stime=float(stime))
    if sample_threads:
        rec["threads"] = int(threads)
    with open(out, "a") as f:
        f.write(json.dumps(rec) + "\n")
    sys.exit(rc)


if __name__ == "__main__":
    main()

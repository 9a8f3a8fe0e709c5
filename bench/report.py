#!/usr/bin/python3
"""Turn the JSON lines written by bench/run into one markdown table.

Usage: report.py RESULTS.jsonl
"""
import json
import statistics
import sys
from collections import OrderedDict

# scenario -> (ratio bar for the scenario's subject vs cp -a, or None; extra
# bars). The subject is kelvarin-init unless the scenario's meta record names
# another ("subject": "treecopy" for B11).
BARS = {
    "B1": (0.45, {}),
    "B2": (0.40, {}),
    "B3": (0.30, {}),
    "B4": (0.45, {"rss_mib": 32, "threads": 24}),
    "B5": (1.00, {}),
    "B6-docs": (0.20, {}),
    "B6-big": (1.00, {}),
    "B9": (0.45, {"rss_mib": 64, "threads": 24}),
    "B10": (1.00, {"alloc_slack_mib": 1, "identical": True}),
    "B11-warm": (0.55, {}),
    "B11M": (None, {"rss_mib": 64}),
    # Against rsync -a --delete (the scenario's "peer"), for both treecopy rows.
    "B12M-same": (0.25, {"rss_mib": 64}),
    "B12K-same": (0.35, {"rss_mib": 16}),
    "B12K-changed": (None, {"rss_mib": 16}),
}
MIRROR = "treecopy -a --delete --skip-unchanged"
INPLACE = MIRROR + " --inplace"
PEER_X = "rsync -aHAX --delete"
# Further paired ratios of wall time, one row each: scenario -> [(tool,
# against, bar or None)], the median over the rounds both ran in.
PAIR_RATIOS = {
    "B12-same": [(MIRROR, PEER_X, None), ("treecopy -a --skip-unchanged", PEER_X, None)],
    "B12-changed": [(MIRROR, INPLACE, None), (MIRROR, PEER_X, None)],
    "B12K-same": [(MIRROR, PEER_X, 0.22)],
    "B12K-changed": [(MIRROR, INPLACE, 1.10)],
    "B12M-same": [(MIRROR, PEER_X, None), ("treecopy -a --skip-unchanged", PEER_X, None)],
}
SYSCALL_BAR = 10.0
# B8: CPU time (user + system of the whole process) in B1's runs, paired
# against cp -a's in the same round.
CPU_BAR = 0.85
KEL = "kelvarin-init"
PEER = "cp -a"
MIB = 1 << 20

# Whether the table has the "allocated" column: only when some scenario (B10)
# recorded the allocated size of its copies. Set by main().
alloc_col = False


def row(*cells, alloc="–"):
    """Print one table row; ALLOC goes into the "allocated" column if shown."""
    cells = list(cells)
    if alloc_col:
        cells.insert(7, alloc)
    print("| %s |" % " | ".join(str(c) for c in cells))


def fmt_t(s):
    return "%.3f s" % s if s < 100 else "%.1f s" % s


def is_subject(tool, subject):
    """B12 has two treecopy rows (plain and mirror form); both are its subject."""
    return tool == subject or (subject == "treecopy" and tool.startswith("treecopy "))


def print_cpu_rows(label, tools, by_tool, load, subject, cpu_bar=None, peer_tool=PEER):
    """User + system CPU time of a scenario's runs, each tool's paired against
    the peer's (cp -a unless the scenario names another) of the same round
    (B8: B1's runs, kelvarin-init against cp -a)."""
    def cpu(r):
        return r["utime"] + r["stime"]
    peer = {r["round"]: cpu(r) for r in by_tool.get(peer_tool, [])}
    for tool in tools:
        trs = by_tool.get(tool, [])
        if not trs:
            continue
        cpus = [cpu(r) for r in trs]
        ratios = [cpu(r) / peer[r["round"]] for r in trs if peer.get(r["round"])]
        ratio = statistics.median(ratios) if ratios else None
        bar = res = ""
        if tool == subject and cpu_bar is not None:
            bar = "CPU ratio ≤ %g" % cpu_bar
            res = "PASS" if ratio is not None and ratio <= cpu_bar else "FAIL"
        row(label, tool.replace("|", "\\|"), fmt_t(statistics.median(cpus)),
            "%s – %s" % (fmt_t(min(cpus)), fmt_t(max(cpus))),
            ("**%.3f**" if is_subject(tool, subject) else "%.3f") % ratio if ratio is not None else "–",
            "–", "–", load, bar, res)


def print_memcg_rows(label, runs, checks, skip, notes, subject):
    """B9-memcg, B11M-memcg: one untimed run per tool in a 64 MiB memory cgroup."""
    if skip:
        row(label, "–", "–", "–", "–", "–", "–", "–", "–", "skipped: %s" % skip)
    for tool in [subject] + sorted(t for t in checks if t != subject):
        c = checks.get(tool)
        if c is None:
            continue
        r = runs.get(tool, {})
        rc = int(c["rc"])
        done = c["complete"] == "yes"
        status = "exit %d%s, %s (%s of %s entries)" % (
            rc, " (signal %d)" % (rc - 128) if rc > 128 else "",
            "complete" if done else "**incomplete**", c["entries"], c["want"])
        bar = res = ""
        if tool == subject:
            bar = "completes"
            res = "PASS" if done else "FAIL"
        row(label, tool, status, "–", "–", "%.1f MiB" % (r["rss_kib"] / 1024.0) if r else "–",
            r.get("threads", "–") if tool == subject and r else "–", "–", bar, res)
        notes.append("%s, %s: wall %s, cgroup peak %.1f MiB, limit reached %s times" % (
            label.split()[0], tool, fmt_t(r["wall"]) if r else "–", int(c["peak_kib"]) / 1024.0, c["limit_hits"]))


def alloc_cell(sizes, source):
    """The copies' allocated sizes (min–max if they differ) and the source's."""
    lo, hi = min(sizes) / MIB, max(sizes) / MIB
    text = "%.1f MiB" % hi if "%.1f" % lo == "%.1f" % hi else "%.1f–%.1f MiB" % (lo, hi)
    return text + (" (source %.1f MiB)" % (source / MIB) if source is not None else "")


def main():
    global alloc_col
    recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
    meta = OrderedDict()
    runs = {}
    failures = {}
    syscalls = {}
    loads = {}
    memcg_runs, memcg_checks, memcg_skip = {}, {}, {}
    allocs, src_alloc, identical = {}, {}, set()
    tool_fails, checks, extra_notes = {}, [], []
    for r in recs:
        kind = r.get("kind")
        sc = r.get("scenario")
        if kind == "meta":
            meta[sc] = r
        elif kind == "run" and int(r.get("round", 0)) > 0 and int(r.get("rc", 0)) == 0:
            runs.setdefault(sc, []).append(r)
        elif kind == "fail":
            failures[sc] = r["why"]
        elif kind == "tool-fail":
            tool_fails.setdefault(sc, OrderedDict()).setdefault(r["tool"], []).append(r["why"])
        elif kind == "check":
            checks.append(r)
        elif kind == "note":
            extra_notes.append("%s: %s" % (sc, r["text"]))
        elif kind == "syscalls":
            syscalls.setdefault(sc, {})[r["tool"]] = r
        elif kind == "load":
            loads[sc] = "%s–%s" % (r["start"], r["end"])
        elif kind == "memcg":
            memcg_runs.setdefault(sc, {})[r["tool"]] = r
        elif kind == "memcg-check":
            memcg_checks.setdefault(sc, {})[r["tool"]] = r
        elif kind == "memcg-skip":
            memcg_skip[sc] = r["why"]
        elif kind == "alloc":
            allocs.setdefault(sc, {}).setdefault(r["tool"], []).append(int(r["bytes"]))
        elif kind == "src-alloc":
            src_alloc[sc] = int(r["bytes"])
        elif kind == "cmp" and r.get("result") == "identical":
            identical.add(sc)

    alloc_col = bool(allocs or src_alloc)

    # One table per tool the ratios are against (cp -a; rsync -a --delete for B12).
    peers = OrderedDict()
    for sc, m in meta.items():
        peers.setdefault(m.get("peer", PEER), []).append(sc)
    notes = []
    for n_table, (peer_tool, scs) in enumerate(peers.items()):
        if n_table:
            print()
        row("scenario", "tool", "median", "min–max", "ratio vs %s (paired median)" % peer_tool, "peak RSS",
            "peak threads", "load", "bar", "result", alloc="allocated (copy, after each run)")
        print("|" + "---|" * (11 if alloc_col else 10))
        for sc in scs:
            print_scenario(sc, meta[sc], peer_tool, runs, failures, syscalls, loads, memcg_runs, memcg_checks,
                           memcg_skip, allocs, src_alloc, identical, tool_fails.get(sc, {}), notes)
    print()
    for sc, m in meta.items():
        print("- %s: %s" % (sc, m.get("desc", "")))
    for sc, rs in runs.items():
        cached = [int(r["src_cached"]) for r in rs if "src_cached" in r]
        if cached:
            notes.append("%s: source files in page cache at the start of a timed run (1 in 1,000 sampled): %d%%–%d%%"
                         % (sc, min(cached), max(cached)))
    for c in checks:
        notes.append("%s: %s: **%s**%s" % (c["scenario"], c["what"], "YES" if c["result"] == "yes" else "NO",
                                           "" if c["result"] == "yes" else " (%s)" % c.get("detail", "").strip()))
    seen = OrderedDict()
    for n in extra_notes:
        seen[n] = seen.get(n, 0) + 1
    for n in notes + ["%s (%d run%s)" % (n, c, "s" if c > 1 else "") for n, c in seen.items()]:
        print("- %s." % n)


def print_scenario(sc, m, peer_tool, runs, failures, syscalls, loads, memcg_runs, memcg_checks, memcg_skip,
                   allocs, src_alloc, identical, tool_fails, notes):
    label = "%s %s" % (sc, m.get("label", ""))
    subject = m.get("subject", KEL)
    if sc in memcg_checks or sc in memcg_skip:
        print_memcg_rows(label, memcg_runs.get(sc, {}), memcg_checks.get(sc, {}), memcg_skip.get(sc), notes,
                         subject)
        return
    if sc in failures:
        row(label, subject, "–", "–", "–", "–", "–", "–", "–", "FAIL: %s" % failures[sc])
        return
    if sc in syscalls:
        entries = None
        for tool in (KEL, PEER):
            r = syscalls[sc].get(tool)
            if not r:
                continue
            per = int(r["syscalls"]) / int(r["entries"])
            entries = int(r["entries"])
            bar = "≤ %g/entry" % SYSCALL_BAR if tool == KEL else ""
            res = ("PASS" if per <= SYSCALL_BAR else "FAIL") if tool == KEL else ""
            row(label, tool, "%d syscalls / %d entries = **%.2f**/entry" % (int(r["syscalls"]), entries, per),
                "–", "–", "–", "–", "–", bar, res)
        return
    rs = runs.get(sc, [])
    by_tool = OrderedDict()
    for r in rs:
        by_tool.setdefault(r["tool"], []).append(r)
    peer_by_round = {r["round"]: r["wall"] for r in by_tool.get(peer_tool, [])}
    ratio_bar, extra = BARS.get(sc, (None, {}))
    for tool, trs in by_tool.items():
        walls = [r["wall"] for r in trs]
        ratios = [r["wall"] / peer_by_round[r["round"]] for r in trs if r["round"] in peer_by_round]
        ratio = statistics.median(ratios) if ratios else None
        rss = max(r["rss_kib"] for r in trs) / 1024.0
        thr = max((r.get("threads", 0) for r in trs), default=0)
        sizes = allocs.get(sc, {}).get(tool)
        bar, res = "", ""
        if is_subject(tool, subject) and (ratio_bar is not None or extra):
            ok, parts = True, []
            if ratio_bar is not None:
                ok = ratio is not None and ratio <= ratio_bar
                parts.append("ratio ≤ %g" % ratio_bar)
            if "rss_mib" in extra:
                parts.append("RSS ≤ %d MiB" % extra["rss_mib"])
                ok = ok and rss <= extra["rss_mib"]
            if "threads" in extra:
                parts.append("threads ≤ %d" % extra["threads"])
                ok = ok and 0 < thr <= extra["threads"]
            if "alloc_slack_mib" in extra:
                parts.append("allocated ≤ source + %g MiB" % extra["alloc_slack_mib"])
                ok = ok and bool(sizes) and sc in src_alloc and \
                    max(sizes) <= src_alloc[sc] + extra["alloc_slack_mib"] * MIB
            if extra.get("identical"):
                parts.append("identical (cmp)")
                ok = ok and sc in identical
            bar = ", ".join(parts)
            res = "PASS" if ok else "FAIL"
        row(label, tool.replace("|", "\\|"), fmt_t(statistics.median(walls)),
            "%s – %s" % (fmt_t(min(walls)), fmt_t(max(walls))),
            ("**%.3f**" if is_subject(tool, subject) else "%.3f") % ratio if ratio is not None else "–",
            "%.1f MiB" % rss, thr if is_subject(tool, subject) else "–", loads.get(sc, "–"), bar, res,
            alloc=alloc_cell(sizes, src_alloc.get(sc)) if sizes else "–")
    for tool, whys in tool_fails.items():
        row(label, tool.replace("|", "\\|"), "–", "–", "–", "–", "–", loads.get(sc, "–"), "",
            "FAIL: %d run(s): %s" % (len(whys), whys[0].replace("|", "\\|")))
    for tool, against, pair_bar in PAIR_RATIOS.get(sc, []):
        mine = {r["round"]: r["wall"] for r in by_tool.get(tool, [])}
        theirs = {r["round"]: r["wall"] for r in by_tool.get(against, [])}
        ratios = [mine[k] / theirs[k] for k in mine if theirs.get(k)]
        if not ratios:
            continue
        bar = res = ""
        if pair_bar is not None:
            bar = "ratio ≤ %g" % pair_bar
            res = "PASS" if statistics.median(ratios) <= pair_bar else "FAIL"
        row("%s paired ratio" % sc, "%s / %s" % (tool, against), "–",
            "%.3f – %.3f" % (min(ratios), max(ratios)), "**%.3f**" % statistics.median(ratios),
            "–", "–", loads.get(sc, "–"), bar, res)
    if sc == "B1":
        print_cpu_rows("B8 CPU time (B1 runs)", (PEER, KEL), by_tool, loads.get(sc, "–"), KEL, CPU_BAR)
    elif subject != KEL and by_tool:
        # Scenarios of other programs show every tool's CPU time.
        print_cpu_rows("%s CPU time" % sc, list(by_tool), by_tool, loads.get(sc, "–"), subject,
                       peer_tool=peer_tool)


if __name__ == "__main__":
    main()

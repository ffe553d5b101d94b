"""Gathers the figures of one benchmark run into one table, each beside the floor or peer it is
compared with, the ratio and the bar it has to meet. scripts/bench-report.sh runs the benchmarks
and calls this; see bench/README.md.

  report.py pick-cpus N          the N CPUs of this process's set that were least busy over the
                                 last half second, as a taskset list ("3,5,8")
  report.py table DIR [KEY VALUE ...]
                                 the table, from the Google Benchmark JSON files in DIR
                                 (event_bus.json, data_store.json, delivery_*.json, ...); the
                                 KEY VALUE pairs are printed above it

Every figure is the median of the repetitions in the JSON file (one value when a case ran once).
A figure whose benchmark did not run (a filter, a benchmark not built yet) shows as "not run".
"""
import json
import os
import statistics
import sys
import time

# ---- Reading the JSON of Google Benchmark ---------------------------------------------------

_UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Runs:
    """The iteration rows of every JSON file of a directory, by run name."""

    def __init__(self, directory):
        self.rows = {}
        self.context = None
        for name in sorted(os.listdir(directory)):
            if not name.endswith(".json"):
                continue
            try:
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    data = json.load(f)
            except (OSError, ValueError):
                continue
            self.context = self.context or data.get("context")
            for row in data.get("benchmarks", []):
                if row.get("run_type", "iteration") != "iteration" or row.get("error_occurred"):
                    continue
                self.rows.setdefault(row["run_name"], []).append(row)

    def _values(self, run, field):
        values = []
        for row in self.rows.get(run, []):
            if field == "time_ns":
                values.append(row["real_time"] * _UNIT_NS.get(row.get("time_unit", "ns"), 1.0))
            elif field in row:
                values.append(float(row[field]))
        return values

    def median(self, run, field="time_ns"):
        values = self._values(run, field)
        return statistics.median(values) if values else None

    def spread(self, run, field="time_ns"):
        """Half the range of the repetitions, as a share of their median."""
        values = self._values(run, field)
        if len(values) < 2:
            return None
        m = statistics.median(values)
        return (max(values) - min(values)) / 2 / m if m else None

    def named(self, *candidates):
        """The first of `candidates` that ran (a case's name changes with its options)."""
        for name in candidates:
            if name in self.rows:
                return name
        return candidates[0]

    def maximum(self, run, field):
        values = self._values(run, field)
        return max(values) if values else None

    def count(self, run):
        return len(self.rows.get(run, []))


# ---- Formatting -----------------------------------------------------------------------------


def fmt_time(ns):
    if ns is None:
        return "not run"
    if ns < 1e3:
        return "%.0f ns" % ns if ns >= 100 else "%.1f ns" % ns
    if ns < 1e6:
        return "%.2f us" % (ns / 1e3)
    if ns < 1e9:
        return "%.2f ms" % (ns / 1e6)
    return "%.2f s" % (ns / 1e9)


def fmt_rate(per_second):
    return "not run" if per_second is None else "{:,.0f}/s".format(per_second)


def fmt_kib(kib):
    if kib is None:
        return "not run"
    return "%.2f MiB" % (kib / 1024) if abs(kib) >= 1024 else "%.0f KiB" % kib


def fmt_plain(value, suffix=""):
    return "not run" if value is None else ("%.2f%s" % (value, suffix))


class Table:
    HEAD = ("figure", "QVCore", "spread", "compared with", "its value", "ratio", "bar", "")

    def __init__(self):
        self.lines = []  # ("section", title) or ("row", cells)

    def section(self, title):
        self.lines.append(("section", title))

    def row(self, figure, ours, peer_name="", peer="", ratio=None, bar="", verdict="", spread=None):
        self.lines.append(("row", (figure, ours, "" if spread is None else "+-%.0f%%" % (100 * spread), peer_name,
                                   peer, "" if ratio is None else "%.2fx" % ratio, bar, verdict)))

    def render(self):
        rows = [cells for kind, cells in self.lines if kind == "row"]
        widths = [max(len(self.HEAD[i]), *(len(r[i]) for r in rows)) if rows else len(self.HEAD[i])
                  for i in range(len(self.HEAD))]
        right = {1, 2, 4, 5}

        def line(cells):
            out = []
            for i, cell in enumerate(cells):
                out.append(cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]))
            return "  ".join(out).rstrip()

        text = [line(self.HEAD), "-" * len(line(self.HEAD))]
        for kind, cells in self.lines:
            if kind == "section":
                text.extend(["", cells])
            else:
                text.append(line(cells))
        return "\n".join(text)


def fmt_allocs(allocs):
    if allocs is None:
        return "not run"
    return "%.2f allocs/post" % allocs if allocs == 0 or allocs >= 0.01 else "%.1e allocs/post" % allocs


def allocs_verdict(allocs):
    # A rare allocation spread over a million posts (a table growing once) is not one per post.
    return "meets" if allocs < 0.01 else "MISSES"


def verdict(value, bar_op, bar):
    """"meets" or "MISSES"; "meets (near)" / "MISSES (near)" within 5% of the bar, where the
    noise of a shared machine can tip it either way."""
    if value is None:
        return ""
    ok = value <= bar if bar_op == "<=" else value >= bar
    near = abs(value - bar) <= 0.05 * abs(bar)
    word = "meets" if ok else "MISSES"
    return word + (" (near)" if near else "")


# ---- The figures ----------------------------------------------------------------------------


def ratio_of(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def compare_time(t, runs, figure, ours_run, peer_name, peer_run, bar_op=None, bar=None, note=""):
    ours, peer = runs.median(ours_run), runs.median(peer_run)
    r = ratio_of(ours, peer)
    bar_text = "" if bar is None else "%s %gx" % ("<=" if bar_op == "<=" else ">=", bar)
    t.row(figure, fmt_time(ours), peer_name, fmt_time(peer), r, bar_text + note,
          verdict(r, bar_op, bar) if bar is not None else "", spread=runs.spread(ours_run))
    return ours, peer


def event_bus(t, runs):
    t.section("Event delivery (prebuilt event; floor: mutex-guarded unordered_map of handler vectors, copy, call)")
    for receivers in (1, 10):
        for threads in (1, 4):
            ours = "BM_QVCorePost/receivers:%d/names:8/real_time/threads:%d" % (receivers, threads)
            floor = "BM_FloorPost/receivers:%d/names:8/real_time/threads:%d" % (receivers, threads)
            boost = "BM_BoostSignals2Post/receivers:%d/real_time/threads:%d" % (receivers, threads)
            label = "post, %d receiver%s, %d thread%s" % (receivers, "s" if receivers > 1 else "",
                                                          threads, "s" if threads > 1 else "")
            compare_time(t, runs, label, ours, "floor", floor, "<=", 1.0)
            compare_time(t, runs, "", ours, "Boost.Signals2", boost, "<=", 1.0)
            allocs = runs.median(ours, "allocs/post")
            calls = runs.median(ours, "calls/post")
            if allocs is not None:
                t.row("", fmt_allocs(allocs), "calls/post", "%.2f" % calls if calls is not None else "",
                      None, "0 allocs", allocs_verdict(allocs))
    for names in (10, 10000):
        compare_time(t, runs, "post, 1 receiver, %s names" % "{:,}".format(names),
                     "BM_QVCorePost/receivers:1/names:%d/real_time" % names, "floor",
                     "BM_FloorPost/receivers:1/names:%d/real_time" % names, "<=", 1.0)
    build = runs.median("BM_RealisticPostBuildOnly/real_time")
    ours, floor = compare_time(t, runs, "hit's event built per post", "BM_QVCoreRealisticPost/real_time", "floor",
                               "BM_FloorRealisticPost/real_time", "<=", 1.0)
    if build is not None and ours is not None:
        t.row("  of which building the event", fmt_time(build), "the whole post", fmt_time(ours), ratio_of(build, ours))

    t.section("Registration (one registration and one removal; floor as above)")
    ours_at = {}
    for names in (10, 1000, 10000, 100000):
        ours, _ = compare_time(t, runs, "register + remove, %s names" % "{:,}".format(names),
                               "BM_QVCoreRegisterRemove/names:%d/real_time" % names, "floor",
                               "BM_FloorRegisterRemove/names:%d/real_time" % names, "<=", 3.0)
        ours_at[names] = ours
    growth = ratio_of(ours_at.get(100000), ours_at.get(10))
    t.row("growth from 10 to 100,000 names", fmt_time(ours_at.get(100000)), "QVCore at 10", fmt_time(ours_at.get(10)),
          growth, "<= 2x", verdict(growth, "<=", 2.0))

    t.section("Posting while 2 other threads register and close observers")
    for receivers in (1, 10):
        ours = "BM_QVCorePostUnderChurn/receivers:%d/real_time" % receivers
        compare_time(t, runs, "post under churn, %d receiver%s" % (receivers, "s" if receivers > 1 else ""), ours,
                     "floor under churn", "BM_FloorPostUnderChurn/receivers:%d/real_time" % receivers, "<=", 1.0)
        floor = "BM_FloorPostUnderChurn/receivers:%d/real_time" % receivers
        allocs = runs.median(ours, "allocs/post")
        if allocs is not None:
            t.row("", fmt_allocs(allocs), "the floor's", fmt_allocs(runs.median(floor, "allocs/post")), None,
                  "0 allocs", allocs_verdict(allocs))
        churn, floor_churn = runs.median(ours, "churn/post"), runs.median(floor, "churn/post")
        if churn is not None and floor_churn is not None:
            # How much registering and closing each post met: the two sides only compare when it
            # is of the same order.
            t.row("  churn rounds met per post", "%.2f" % churn, "the floor's", "%.2f" % floor_churn,
                  ratio_of(churn, floor_churn))

    t.section("A listener made, registered for one name, posted to and closed per post (default center)")
    for threads in (1, 2):
        compare_time(t, runs, "listener per post, %d thread%s" % (threads, "s" if threads > 1 else ""),
                     "BM_QVCoreListenerPerPost/ownCenter:0/real_time/threads:%d" % threads, "floor",
                     "BM_FloorListenerPerPost/real_time/threads:%d" % threads, "<=", 2.0)


def data_store(t, runs):
    t.section("Store reads (dynamic store of 50 variables; peer: unordered_map without a lock, same copy out)")
    compare_time(t, runs, "getData, 1 thread", "BM_DynamicStore_getData", "unlocked map",
                 "BM_UnorderedMap_lookupWithoutLock", "<=", 2.0)
    compare_time(t, runs, "getData, 4 threads", "BM_DynamicStore_getData/real_time/threads:4", "unlocked map, 1 thread",
                 "BM_UnorderedMap_lookupWithoutLock")
    compare_time(t, runs, "addData_withValue, 1 thread", "BM_DynamicStore_addData_withValue", "unlocked map read",
                 "BM_UnorderedMap_lookupWithoutLock")


def delivery(t, runs):
    for body, label, hits_in_run in ((400, "400 B", "20,000"), (65536, "64 KB", "5,000")):
        delivery_throughput(t, runs, body, label, hits_in_run)
    delivery_memory_and_offline(t, runs)


def delivery_throughput(t, runs, body, label, hits_in_run):
    t.section("Hit throughput, %s bodies (%s hits by event until every outcome; peer: plain libcurl loop on one "
              "reused handle, same requests, same collector)" % (label, hits_in_run))

    def case(name):
        return "BM_%s/body:%d/iterations:1/real_time" % (name, body)

    loop = runs.median(case("PlainCurlLoop"), "items_per_second")
    hits = runs.median(case("ManagerHits"), "items_per_second")
    r = ratio_of(hits, loop)
    n = runs.count(case("ManagerHits"))
    t.row("hits through the network manager", fmt_rate(hits), "plain libcurl loop", fmt_rate(loop), r, ">= 0.9x",
          verdict(r, ">=", 0.9), spread=runs.spread(case("ManagerHits"), "items_per_second"))
    if hits and loop:
        overhead = (1.0 / hits - 1.0 / loop) * 1e9
        allowed = (1.0 / (0.9 * loop) - 1.0 / loop) * 1e9
        t.row("worker's overhead per hit", fmt_time(overhead), "0.9x leaves", fmt_time(allowed), ratio_of(overhead, allowed),
              "<= 1x", verdict(ratio_of(overhead, allowed), "<=", 1.0))
    loop_cpu = runs.median(case("PlainCurlLoop"), "cpu_us_per_request")
    worker_cpu = runs.median(case("ManagerHits"), "cpu_us_per_request")
    if loop_cpu is not None and worker_cpu is not None:
        # Steadier than rates on a busy machine: what the sending thread itself spent.
        t.row("sending thread's CPU per hit", fmt_time(worker_cpu * 1e3), "the loop's", fmt_time(loop_cpu * 1e3),
              ratio_of(worker_cpu, loop_cpu))
    failures = runs.maximum(case("ManagerHits"), "failures")
    if failures is not None:
        t.row("hits failed (most in one of %d runs)" % n, "%.0f" % failures, "", "", None, "0",
              "meets" if failures == 0 else "MISSES")
    instant = runs.median(case("ManagerHitsInstantClient"), "items_per_second")
    intake = runs.median(case("IntakeOnly"), "items_per_second")
    worker = runs.median(case("WorkerOnly"), "items_per_second")
    if instant:
        t.row("library's own cost per hit (no network)", fmt_time(1e9 / instant), "a hit at the loop's rate",
              fmt_time(1e9 / loop) if loop else "not run", ratio_of(1e9 / instant, 1e9 / loop if loop else None))
    if intake and worker:
        t.row("  intake (posting thread) / worker", fmt_time(1e9 / intake), "worker", fmt_time(1e9 / worker))


def delivery_memory_and_offline(t, runs):
    t.section("Queued-hit memory (operation queue held)")
    held = "BM_HeldHitsMemory/iterations:1"
    rss = runs.median(held, "rss_beyond_bodies_KiB")
    heap = runs.median(held, "heap_beyond_bodies_KiB")
    bodies_kib = 2000 * 400 / 1024
    t.row("2,000 hits of 400 B, resident beyond bodies", fmt_kib(rss), "bar", "4.00 MiB", ratio_of(rss, 4096), "<= 1x",
          verdict(ratio_of(rss, 4096), "<=", 1.0))
    t.row("  heap beyond bodies", fmt_kib(heap), "the bodies", fmt_kib(bodies_kib), ratio_of(heap, bodies_kib))
    beyond = "BM_HeldQueueBeyondItsLimit/iterations:1"
    at2k, at20k = runs.median(beyond, "heap_at_2000_KiB"), runs.median(beyond, "heap_at_20000_KiB")
    t.row("20,000 posts, queue limit 2,000: heap", fmt_kib(at20k), "at 2,000 posts", fmt_kib(at2k),
          ratio_of(at20k, at2k), "bounded")
    at100k = runs.median(beyond, "heap_at_100000_KiB")
    if at100k is not None:
        t.row("100,000 posts, queue limit 2,000: heap", fmt_kib(at100k), "at 2,000 posts", fmt_kib(at2k),
              ratio_of(at100k, at2k), "<= 1.1x", verdict(ratio_of(at100k, at2k), "<=", 1.1))
    per_cancelled = runs.median(beyond, "per_cancelled_op_B")
    per_hit = runs.median(held, "heap_per_hit_B")
    if per_cancelled is not None:
        t.row("  per cancelled operation", "%.0f B" % per_cancelled, "per waiting hit",
              "%.0f B" % per_hit if per_hit is not None else "not run", ratio_of(per_cancelled, per_hit))

    t.section("Offline file, 2,000 hits of 400 B (peer: libplist on the same archive, same run)")
    def offline(name):
        return runs.named("BM_%s/min_time:1.000/real_time" % name, "BM_%s/min_time:1.000" % name)

    save, to_bin = runs.median(offline("SaveAllHits")), runs.median(offline("PlistToBin"))
    restore, from_bin = runs.median(offline("RestoreStockedHit")), runs.median(offline("PlistFromBin"))
    r = ratio_of(save, to_bin)
    t.row("saveAllHits (atomic write with fsync)", fmt_time(save), "plist_to_bin", fmt_time(to_bin), r, "<= 1.5x",
          verdict(r, "<=", 1.5), spread=runs.spread(offline("SaveAllHits")))
    t.row("", fmt_time(save), "bar", "40 ms", ratio_of(save, 40e6), "<= 1x", verdict(ratio_of(save, 40e6), "<=", 1.0))
    atomic = runs.median(offline("WriteAtomically"))
    plain = runs.median(offline("WriteWithoutFsync"))
    if save is not None and atomic is not None and plain is not None:
        # libplist's writer only encodes; the save also makes the file durable.
        t.row("  less fsync's share", fmt_time(save - (atomic - plain)), "plist_to_bin", fmt_time(to_bin),
              ratio_of(save - (atomic - plain), to_bin))
    r = ratio_of(restore, from_bin)
    t.row("restoreStockedHit", fmt_time(restore), "plist_from_bin", fmt_time(from_bin), r, "<= 1.5x",
          verdict(r, "<=", 1.5), spread=runs.spread(offline("RestoreStockedHit")))
    t.row("", fmt_time(restore), "bar", "20 ms", ratio_of(restore, 20e6), "<= 1x",
          verdict(ratio_of(restore, 20e6), "<=", 1.0))
    decode = runs.median(offline("DecodeOfflineFile"))
    if decode is not None:
        t.row("  its decoding of the file alone", fmt_time(decode), "plist_from_bin", fmt_time(from_bin),
              ratio_of(decode, from_bin), spread=runs.spread(offline("DecodeOfflineFile")))
    if atomic is not None and plain is not None:
        t.row("  fsync's share of the atomic write", fmt_time(atomic - plain), "write without fsync", fmt_time(plain),
              ratio_of(atomic, plain))


def configuration(t, runs):
    t.section("Configuration set-up (shipped and stored copies of 200 KB JSON; peer: parsing the 200 KB text once, "
              "ParseOnly)")
    parse = runs.median("BM_ParseOnly")
    if parse is None and not any(name.startswith("BM_SetUp/") for name in runs.rows):
        t.row("set-up of a 200 KB configuration", "not run", "no benchmark in this build yet")
        return
    # What each case has to parse: the shipped copy, the stored copy, and the winner again when
    # the versions differ; equal texts stop after one parse.
    cases = ((0, "shipped newer: stored, durably", 3), (1, "shipped older: kept", 3), (2, "equal texts", 1))
    for case, label, parses in cases:
        peer = parse * parses if parse is not None else None
        peer_name = "%d parse%s" % (parses, "s" if parses > 1 else "")
        sqlite_run = "BM_SetUp/sqlite:1/case:%d" % case
        memory_run = "BM_SetUp/sqlite:0/case:%d" % case
        ours = runs.median(sqlite_run)
        t.row("set-up, %s (SQLite)" % label, fmt_time(ours), peer_name, fmt_time(peer), ratio_of(ours, peer),
              spread=runs.spread(sqlite_run))
        memory = runs.median(memory_run)
        t.row("  on the in-memory settings store", fmt_time(memory), peer_name, fmt_time(peer), ratio_of(memory, peer),
              spread=runs.spread(memory_run))
    leaf = runs.median("BM_getJsonLeafFromPath/sqlite:1")
    t.row("getJsonLeafFromPath (SQLite; parses anew)", fmt_time(leaf), "1 parse", fmt_time(parse), ratio_of(leaf, parse),
          spread=runs.spread("BM_getJsonLeafFromPath/sqlite:1"))
    memory = runs.median("BM_getJsonLeafFromPath/sqlite:0")
    t.row("  on the in-memory settings store", fmt_time(memory), "1 parse", fmt_time(parse), ratio_of(memory, parse),
          spread=runs.spread("BM_getJsonLeafFromPath/sqlite:0"))


def table(directory, heading):
    runs = Runs(directory)
    t = Table()
    event_bus(t, runs)
    data_store(t, runs)
    delivery(t, runs)
    configuration(t, runs)
    out = []
    for key, value in heading.items():
        out.append("%s: %s" % (key, value))
    if runs.context:
        ctx = runs.context
        out.append("host: %s, %s CPUs at %s MHz (Google Benchmark from Debian's package)" % (
            ctx.get("host_name", "?"), ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?")))
    out.append("")
    out.append(t.render())
    out.append("")
    out.append("spread: half the range of the repetitions, as a share of their median.")
    out.append("n threads: time per operation of all threads together (wall time / all threads' operations);")
    out.append("one caller's own cost is n times that. Ratios compare like with like in the same run.")
    out.append('"(near)": within 5% of the bar, where the noise of a shared machine can tip the verdict.')
    return "\n".join(out)


# ---- CPUs -------------------------------------------------------------------------------------


def cpu_times():
    times = {}
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                values = [int(v) for v in fields[1:]]
                idle = values[3] + (values[4] if len(values) > 4 else 0)
                times[int(fields[0][3:])] = (sum(values), idle)
    return times


def pick_cpus(n):
    allowed = sorted(os.sched_getaffinity(0))
    before = cpu_times()
    time.sleep(0.5)
    after = cpu_times()
    busy = {}
    for cpu in allowed:
        if cpu in before and cpu in after:
            total = after[cpu][0] - before[cpu][0]
            idle = after[cpu][1] - before[cpu][1]
            busy[cpu] = 1.0 - idle / total if total > 0 else 0.0
    chosen = sorted(sorted(busy, key=lambda c: busy[c])[:n])
    return ",".join(str(c) for c in chosen)


def main(argv):
    if len(argv) >= 3 and argv[1] == "pick-cpus":
        print(pick_cpus(int(argv[2])))
        return 0
    if len(argv) >= 3 and argv[1] == "table":
        pairs = argv[3:]
        heading = dict(zip(pairs[0::2], pairs[1::2]))
        print(table(argv[2], heading))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

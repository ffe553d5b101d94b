#!/usr/bin/env bash
# Builds the benchmarks (default preset) and prints one table of the figures the library is held
# to, each beside its floor or peer, the ratio and the bar, all measured in this run. About 90 s
# of measuring, loopback only. See bench/README.md.
#
# Usage: scripts/bench-report.sh [--embedded-collector] [--out DIR]
#   --embedded-collector  answer the delivery benchmark's hits with the tests' cpp-httplib server
#                         (TCP_NODELAY, unlimited keep-alive) inside the benchmark process, instead
#                         of Debian's nginx (installed by scripts/bench-collector.sh if missing)
#   --out DIR             where the JSON files, logs and the table go (default build/default/bench-report)
# Environment: QV_BENCH_CPUS (taskset list for the benchmarks; default: the 4 least busy CPUs),
#   QV_BENCH_COLLECTOR_CPUS (for nginx; default: the next 2), QV_BENCH_JOBS (build jobs, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

collector_kind=nginx
out=build/default/bench-report
while [ $# -gt 0 ]; do
  case "$1" in
    --embedded-collector) collector_kind=embedded ;;
    --out) out="$2"; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-report: unknown argument: $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done

python=/usr/bin/python3  # Debian's, by its full path: another python3 may come first on PATH

./scripts/install-deps.sh >&2
cmake --preset default >/dev/null
# The benchmarks behind the table; a program whose source is not in this tree yet is left out,
# and its rows say "not run".
programs=()
for name in event_bus data_store delivery configuration_file; do
  if [ -f "bench/$name.cpp" ]; then programs+=("$name"); fi
done
targets=()
for name in "${programs[@]}"; do targets+=("qvcore_bench_$name"); done
echo "bench-report: building ${targets[*]}" >&2
cmake --build --preset default --parallel "${QV_BENCH_JOBS:-4}" --target "${targets[@]}" >/dev/null
have() { [[ " ${programs[*]} " == *" $1 "* ]]; }

mkdir -p "$out"
out="$(cd "$out" && pwd)"
# Only what an earlier report wrote: --out may name a directory that holds other things too.
rm -f "$out"/*.json "$out"/*.log "$out/report.txt"
rm -rf "$out/nginx"

# Pinning: the benchmarks on the CPUs that were least busy a moment ago, nginx on others, so the
# poster, the queue's worker and the collector do not take turns on one core. On a small machine
# nothing is pinned.
pin=()
collector_pin=()
cpus_note="not pinned"
if [ -n "${QV_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$QV_BENCH_CPUS")
  collector_pin=(taskset -c "${QV_BENCH_COLLECTOR_CPUS:-$QV_BENCH_CPUS}")
  cpus_note="benchmarks on CPUs $QV_BENCH_CPUS, nginx on ${QV_BENCH_COLLECTOR_CPUS:-$QV_BENCH_CPUS} (set by hand)"
elif [ "$(nproc)" -ge 6 ]; then
  picked="$("$python" bench/report.py pick-cpus 6)"
  IFS=, read -r -a list <<<"$picked"
  collector_cpus="${list[0]},${list[1]}"
  bench_cpus="$(IFS=,; echo "${list[*]:2}")"
  pin=(taskset -c "$bench_cpus")
  collector_pin=(taskset -c "$collector_cpus")
  cpus_note="benchmarks on CPUs $bench_cpus, nginx on $collector_cpus (the least busy of $(nproc) at the start)"
fi

url=""
collector_note="embedded cpp-httplib server (TCP_NODELAY, unlimited keep-alive), in the benchmark process"
nginx_prefix="$out/nginx"
stop_nginx() {
  if [ -f "$nginx_prefix/nginx.pid" ]; then
    QV_BENCH_NGINX_PREFIX="$nginx_prefix" scripts/bench-collector.sh stop >/dev/null 2>&1 || true
  fi
}
trap stop_nginx EXIT
if have delivery && [ "$collector_kind" = nginx ]; then
  # A port free now; nginx cannot be told to pick one itself.
  port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  if url="$(QV_BENCH_NGINX_PREFIX="$nginx_prefix" "${collector_pin[@]}" scripts/bench-collector.sh start "$port" | tail -n 1)" &&
     [ -n "$url" ]; then
    collector_note="nginx on 127.0.0.1 ($url)"
  else
    echo "bench-report: nginx did not start; the embedded collector answers instead" >&2
    url=""
  fi
fi
if [ "$collector_kind" = embedded ]; then collector_note="$collector_note (asked for)"; fi

status=0
# run LABEL PROGRAM OUTPUT [benchmark flags...]
run() {
  local label="$1" program="$2" file="$3"
  shift 3
  echo "bench-report: $label" >&2
  local begun=$SECONDS
  if ! QV_BENCH_COLLECTOR_URL="$url" timeout 150 "${pin[@]}" "build/default/bench/qvcore_bench_$program" \
       --benchmark_out="$out/$file.json" --benchmark_out_format=json "$@" >"$out/$file.log" 2>&1; then
    echo "bench-report: $program did not finish (see $out/$file.log); its rows are missing" >&2
    status=1
  fi
  echo "bench-report:   $((SECONDS - begun)) s" >&2
}

interleaved=(--benchmark_enable_random_interleaving=true)
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started=$SECONDS
if have event_bus; then
  run "event bus (about 15 s)" event_bus event_bus "${interleaved[@]}" --benchmark_repetitions=5 \
    --benchmark_min_time=0.05 \
    --benchmark_filter='^BM_((QVCore|Floor|BoostSignals2)(Post|RegisterRemove|PostUnderChurn)/|(QVCore|Floor)RealisticPost/|RealisticPostBuildOnly/|QVCoreListenerPerPost/ownCenter:0/|FloorListenerPerPost/)'
fi
if have data_store; then
  run "dynamic store (about 5 s)" data_store data_store "${interleaved[@]}" --benchmark_repetitions=5 \
    --benchmark_min_time=0.1
fi
if have delivery; then
  run "hit throughput (about 30 s)" delivery delivery_throughput "${interleaved[@]}" --benchmark_repetitions=5 \
    --benchmark_filter='^BM_(PlainCurlLoop|ManagerHits|ManagerHitsInstantClient|IntakeOnly|WorkerOnly)/'
  # In a process of their own, so that no earlier case has grown the heap they measure.
  run "queued-hit memory (about 5 s)" delivery delivery_memory \
    --benchmark_filter='^BM_(HeldHitsMemory|HeldQueueBeyondItsLimit)/'
  run "offline save, restore and background mode (about 60 s)" delivery delivery_offline "${interleaved[@]}" --benchmark_repetitions=3 \
    --benchmark_filter='^BM_(SaveAllHits|RestoreStockedHit|PlistFromBin|PlistToBin|WriteAtomically|WriteWithoutFsync|BareAppendSync|BackgroundPostWith2000Waiting|WholeFileSaveOf2000|BareAppends2000|BareGroupCommit2000|BackgroundOfflinePosts2000|RestoreWithJournal)/'
fi
if have configuration_file; then
  run "configuration set-up (about 10 s)" configuration_file configuration_file "${interleaved[@]}" \
    --benchmark_repetitions=3 --benchmark_min_time=0.2
fi
elapsed=$((SECONDS - started))
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/default/CMakeCache.txt)"
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then commit="$commit (with local changes)"; fi

"$python" bench/report.py table "$out" \
  "run" "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, build $build_type, $elapsed s of measuring" \
  "machine" "$(nproc) CPUs, shared: load average $load_before before, $load_after after (other work ran beside this)" \
  "pinning" "$cpus_note" \
  "collector" "$collector_note" \
  "figures" "medians of the repetitions; ratio = QVCore / compared value (for rates: QVCore / peer)" \
  | tee "$out/report.txt"
echo "bench-report: JSON, logs and this table in $out" >&2
exit "$status"

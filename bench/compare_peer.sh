#!/usr/bin/env bash
# Runs krill_bench and RocksDB's db_bench side by side on the same work and prints one
# table of their figures. Every step is a new process over its own temporary directory,
# so reads start with cold caches and nothing carries over between the two engines.
#
#   1. writeSequential (krill_bench) against fillseq (db_bench): N documents of 16-byte
#      keys and 100-byte incompressible values in batches of 100, one thread; both sync
#      the log at the end of every batch (krill's default WALSyncTime of 0; db_bench
#      --sync=1). db_bench's unsynced fillseq is shown as well.
#   2. readRandom against readrandom: N random point reads in a new process over the data
#      step 1 left, every key present.
#   3. scanSequence against seekrandom with 100 nexts: S scans of 100 records.
#   4. Peak memory (max RSS) of krill_bench with 8 readers on its do-nothing engine: what
#      the harness itself weighs.
#
# Both engines get 256 MiB: krill_bench --memquota 268435456; db_bench a 192 MiB block
# cache plus two 32 MiB memory tables. db_bench compresses with snappy, as krill does,
# and --compression_ratio=1 makes its values incompressible, like krill_bench's.
#
# db_bench comes with Debian's rocksdb-tools; it is used for measuring only. Without it
# the krill figures are printed alone.
#
# Usage: bench/compare_peer.sh [path to krill_bench]
# Knobs: NDOCS (default 1000000), NSCANS (default 1000), WORKDIR (default: a new
# temporary directory under ${TMPDIR:-/tmp}, removed at exit), DB_BENCH (default: db_bench
# on PATH).
set -euo pipefail
cd "$(dirname "$0")/.."

krill_bench=${1:-$PWD/build/release/tools/krill_bench/krill_bench}
ndocs=${NDOCS:-1000000}
nscans=${NSCANS:-1000}
db_bench=${DB_BENCH:-$(command -v db_bench || true)}

if [[ ! -x $krill_bench ]]; then
  echo "krill_bench not found at $krill_bench; build it first:" >&2
  echo "  cmake --build build/release --target krill_bench" >&2
  exit 1
fi
if [[ -z $db_bench || ! -x $db_bench ]]; then
  echo "db_bench not found (apt-get install rocksdb-tools); running krill_bench only." >&2
  db_bench=
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "/usr/bin/time not found; peak memory is not measured." >&2
fi

if [[ -n ${WORKDIR:-} ]]; then
  work=$WORKDIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

krill_common=(--keylen 16 --vallen 100 --ndocs "$ndocs" --batch-size 100 --memquota 268435456
  --engine-config '{"log_level":"warn"}')
peer_common=(--key_size=16 --value_size=100 --num="$ndocs" --batch_size=100 --threads=1
  --compression_type=snappy --compression_ratio=1 --cache_size=201326592
  --write_buffer_size=33554432 --max_write_buffer_number=2 --histogram=0)

# krill_bench <label> <options...>: runs it, prints its report, and leaves the figure
# asked for by the label's caller in $figure ("Throughput" of the writer or the reader).
krill_run() {
  local side=$1; shift
  echo "+ krill_bench $*" >&2
  "$krill_bench" "$work/krill" "$@" --stats "$work/stats.json" >"$work/krill.log" 2>&1 ||
    { cat "$work/krill.log" >&2; exit 1; }
  figure=$(jq -r ".$side.Throughput | floor" "$work/stats.json")
}

# db_bench <benchmark> <options...>: leaves ops/s of the benchmark's report line in $figure.
peer_run() {
  local name=$1; shift
  echo "+ db_bench --benchmarks=$name $*" >&2
  "$db_bench" --benchmarks="$name" "$@" >"$work/peer.log" 2>&1 ||
    { cat "$work/peer.log" >&2; exit 1; }
  figure=$(awk -v name="$name" '$1 == name { for (i = 1; i < NF; i++) if ($(i + 1) == "ops/sec") print $i }' \
    "$work/peer.log" | head -n 1)
}

ratio() { # krill figure, peer figure
  if [[ ! $1 =~ ^[0-9]+$ || ! $2 =~ ^[0-9]+$ || $2 == 0 ]]; then echo "-"; else awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; fi
}

krill_run writer --benchmark writeSequential --nwrites "$ndocs" "${krill_common[@]}"
krill_write=$figure
krill_run reader --benchmark readRandom --nreads "$ndocs" "${krill_common[@]}"
krill_read=$figure
krill_run reader --benchmark scanSequence --nreads "$nscans" "${krill_common[@]}"
krill_scan=$figure  # records/s
krill_rss=-
if [[ -x /usr/bin/time ]]; then
  echo "+ /usr/bin/time -v krill_bench --engine none --benchmark readRandom --nreaders 8" >&2
  /usr/bin/time -v "$krill_bench" "$work/none" --engine none --benchmark readRandom --nreaders 8 \
    --nreads "$ndocs" --keylen 16 --vallen 100 --ndocs "$ndocs" >"$work/none.log" 2>&1 ||
    { cat "$work/none.log" >&2; exit 1; }
  krill_rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f MB", $2 / 1024 }' "$work/none.log")
fi

peer_sync_write=- peer_write=- peer_read=- peer_scan=-
if [[ -n $db_bench ]]; then
  peer_run fillseq --db="$work/peer" --sync=1 "${peer_common[@]}"
  peer_sync_write=$figure
  peer_run readrandom --db="$work/peer" --use_existing_db=1 --reads="$ndocs" "${peer_common[@]}"
  peer_read=$figure
  # ops/s of seekrandom count seeks; each seek and its 100 nexts return 100 records.
  peer_run seekrandom --db="$work/peer" --use_existing_db=1 --reads="$nscans" --seek_nexts=100 \
    "${peer_common[@]}"
  peer_scan=$((${figure:-0} * 100))
  peer_run fillseq --db="$work/peer-nosync" --sync=0 "${peer_common[@]}"
  peer_write=$figure
fi

echo
echo "$ndocs documents, 16-byte keys, 100-byte values, batches of 100, one thread"
printf '%-44s %14s %14s %8s\n' "" "krill_bench" "db_bench" "ratio"
printf '%-44s %14s %14s %8s\n' "writeSequential / fillseq --sync=1 (puts/s)" \
  "$krill_write" "$peer_sync_write" "$(ratio "$krill_write" "$peer_sync_write")"
printf '%-44s %14s %14s %8s\n' "  db_bench fillseq, log not synced (puts/s)" "" "$peer_write" ""
printf '%-44s %14s %14s %8s\n' "readRandom / readrandom (reads/s)" \
  "$krill_read" "$peer_read" "$(ratio "$krill_read" "$peer_read")"
printf '%-44s %14s %14s %8s\n' "scanSequence / seekrandom 100 (records/s)" \
  "$krill_scan" "$peer_scan" "$(ratio "$krill_scan" "$peer_scan")"
printf '%-44s %14s\n' "krill_bench peak RSS, 8 readers, no engine" "$krill_rss"

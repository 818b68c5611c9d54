#!/usr/bin/env bash
# Runs every fuzz target (or those named) for FUZZ_RUNS executions each
# (10 million), or for at most FUZZ_SECONDS when that is set, starting
# from the checked-in seeds; new inputs go to build/fuzz/corpus/<target>, so
# the checked-in corpus stays small. Any crash, leak, timeout or allocation
# above the limits fails the run and leaves its input in build/fuzz/findings.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${FUZZ_BUILD:-$here/../build/fuzz}"
runs="${FUZZ_RUNS:-10000000}"
seconds="${FUZZ_SECONDS:-0}"  # 0: no time limit
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(proto_messages connect_codec grpc_codec retry_after data_pack_index path_intent_frames)

mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  echo "== fuzz_$t: $runs runs$([ "$seconds" = 0 ] || echo ", at most ${seconds}s")"
  # -malloc_limit_mb: from inputs of at most 64 KiB, a single allocation
  # beyond 256 MiB can only come from a length the decoder did not check (the
  # largest legitimate one is a gzip answer growing to its 64 MiB cap).
  log="$build/fuzz_$t.log"
  rc=0
  "$build/fuzz_$t" -runs="$runs" -max_total_time="$seconds" -max_len=65536 -timeout=5 \
    -rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$here/corpus/$t" >"$log" 2>&1 || rc=$?
  grep -E "^#[0-9]+ +DONE|^Done [0-9]+ runs" "$log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$log"
    echo "fuzz_$t failed (exit $rc): see $log"
    exit 1
  fi
done

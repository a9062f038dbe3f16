#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for $FUZZ_SECONDS seconds, all at once, on a scratch copy of
# the seed corpus. Fails if any target finds a crash, leak, hang or
# broken invariant; the reproducer is left in $FUZZ_BUILD/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
FUZZ_BUILD=${FUZZ_BUILD:-build/fuzz}
TARGETS=(decode_fuzz reader_fuzz columns_fuzz find_files_fuzz hparams_fuzz tensor_values_fuzz summaries_fuzz embedding_fuzz follow_fuzz png_fuzz media_fuzz zlib_stream_fuzz scalar_fast_path_fuzz)

bash scripts/install_sysdeps.sh
# -fsanitize=fuzzer-no-link gives the library the coverage instrumentation
# that the targets' -fsanitize=fuzzer gives to themselves.
CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLOTWICK_FUZZ=ON -DPLOTWICK_SANITIZE=ON -DPLOTWICK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$FUZZ_BUILD" -j2 --target "${TARGETS[@]}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$FUZZ_BUILD/artifacts"
pids=()
for t in "${TARGETS[@]}"; do
  seeds=fuzz/seeds/${t%_fuzz}
  corpus=$FUZZ_BUILD/corpus/$t
  mkdir -p "$corpus"
  cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  "$FUZZ_BUILD/$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$FUZZ_BUILD/artifacts/$t-" "$corpus" \
    >"$FUZZ_BUILD/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: no findings in ${FUZZ_SECONDS}s"
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$FUZZ_BUILD/$t.log" || true
  else
    status=1
    echo "$t: FAILED (log: $FUZZ_BUILD/$t.log)"
    tail -n 60 "$FUZZ_BUILD/$t.log"
  fi
done
exit $status

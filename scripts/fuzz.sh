#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, ASan+UBSan) in their own build
# directory and runs them one after another, each from its checked-in corpus.
#
#   scripts/fuzz.sh [SECONDS] [SURFACE...]
#
# SECONDS per target (default 60); SURFACE names such as dockerfile or
# pipeline (default: every directory under fuzz/corpus). New inputs go to a
# temporary corpus, so the checked-in seeds stay small; crash, leak and
# timeout inputs go to a temporary artifact directory, kept and named when
# something is found. Exit status 1 on a finding, 2 on a usage error.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_CXX (clang++-19),
# JOBS (build jobs, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [SURFACE...]" >&2
  exit 2
fi
shift || true
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-19}
jobs=${JOBS:-2}

if ! command -v "$cxx" >/dev/null; then
  echo "$cxx not found: run scripts/install-deps.sh fuzz" >&2
  exit 1
fi

surfaces=("$@")
if [[ ${#surfaces[@]} -eq 0 ]]; then
  for dir in fuzz/corpus/*/; do
    surfaces+=("$(basename "$dir")")
  done
fi
for surface in "${surfaces[@]}"; do
  if [[ ! -d "fuzz/corpus/$surface" ]]; then
    echo "unknown fuzz target '$surface' (no fuzz/corpus/$surface)" >&2
    exit 2
  fi
done

# -O1 keeps the targets fast without losing assertions (no NDEBUG); clang
# flags libstdc++ 12's own use of get_temporary_buffer as deprecated.
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -D_GLIBCXX_ASSERTIONS" \
  -DCMAKE_CXX_FLAGS="-Wno-deprecated-declarations" \
  -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_targets

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=()
for surface in "${surfaces[@]}"; do
  dir="$work/$surface"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  args=(
    "$dir/corpus" "fuzz/corpus/$surface"
    -max_total_time="$seconds"
    -timeout=20
    -rss_limit_mb=2048
    -artifact_prefix="$dir/artifacts/"
    -close_fd_mask=1
    -print_final_stats=1
  )
  if [[ -f "fuzz/dict/$surface.dict" ]]; then
    args+=(-dict="fuzz/dict/$surface.dict")
  fi
  echo "== fuzz_$surface: ${seconds}s"
  status=0
  nice -n 19 "$build_dir/fuzz/fuzz_$surface" "${args[@]}" >"$dir/log" 2>&1 || status=$?
  grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$dir/log" || true
  if [[ $status -ne 0 ]] || [[ -n "$(ls -A "$dir/artifacts")" ]]; then
    tail -n 60 "$dir/log"
    echo "fuzz_$surface: finding (exit status $status); inputs in $dir/artifacts, log in $dir/log"
    found+=("$surface")
  else
    rm -rf "$dir"
  fi
done

if [[ ${#found[@]} -ne 0 ]]; then
  echo "Findings in: ${found[*]} (kept under $work)"
  exit 1
fi
rmdir "$work"
echo "No findings in ${#surfaces[@]} target(s)."

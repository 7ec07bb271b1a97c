#!/usr/bin/env bash
# Memory checks of tavrek's compiled code, each on its own build made from a
# private copy of the tree in a temporary directory:
#
#   valgrind    the testthat suite and a short fuzz run under R -d valgrind
#               (memcheck, --leak-check=full); a finding is any invalid read,
#               write or free, any use of an uninitialised value with a frame
#               in tavrek.so or tavrek_kernels.so, and any definite leak with a
#               frame in either
#               (R itself keeps and leaks blocks of its own at exit).
#   sanitizers  the package built with AddressSanitizer and
#               UndefinedBehaviorSanitizer (-fno-sanitize-recover=all), the
#               flags in a user Makevars written here; R is not built with
#               ASan, so its runtime is preloaded. The reliability tests
#               (test-reliability.R, its costly loops included: NOT_CRAN=true)
#               and the fuzz subset must run clean; `make test` runs the rest
#               of the suite.
#
#   bash tests/fuzz/memcheck.sh [valgrind|sanitizers|all]    (default: all)
#
# Environment: MEMCHECK_DIR keeps the build and logs there (default: a fresh
# temporary directory, removed at exit unless a check failed);
# MEMCHECK_FUZZ_CASES sets the fuzz cases per mode under valgrind (default 150).
# The exit status is non-zero when any check finds something.
set -euo pipefail

what="${1:-all}"
case "$what" in
  valgrind|sanitizers|all) ;;
  *) echo "usage: $0 [valgrind|sanitizers|all]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/tests/fuzz"
work="${MEMCHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/tavrek-memcheck.XXXXXX")}"
mkdir -p "$work"
keep_work=${MEMCHECK_DIR:+1}
fuzz_cases="${MEMCHECK_FUZZ_CASES:-150}"
failed=0
cleanup() {
  if [ -z "$keep_work" ] && [ "$failed" -eq 0 ]; then rm -rf "$work"; else echo "memcheck: logs in $work"; fi
}
trap cleanup EXIT

# A private copy of the package (no build products, no git data) for each
# build, so that nothing is written into the work tree.
copy_tree() {
  local dest="$1"
  mkdir -p "$dest"
  (cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude=src/Makevars \
     -cf - .) | (cd "$dest" && tar -xf -)
}

# The testthat suite, or the files whose names match the regular expression
# $1, against the installed package; testthat's own summary ends the output.
suite_script() {
  local filter="${1:-}"
  cat > "$work/suite.R" <<EOF
library(testthat)
filter <- if (nzchar("$filter")) "$filter" else NULL
res <- as.data.frame(test_dir("$root/tests/testthat", package = "tavrek",
                              load_package = "installed", reporter = "summary",
                              filter = filter, stop_on_failure = FALSE))
bad <- sum(res\$failed) + sum(res\$error)
cat(sprintf("memcheck suite: %d expectations, %d failed\n", sum(res\$nb), bad))
quit(save = "no", status = if (bad > 0) 1L else 0L)
EOF
}

elapsed() { echo $(( $(date +%s) - $1 )); }

run_valgrind() {
  local start lib src logs status=0
  start=$(date +%s)
  src="$work/valgrind/tavrek"; lib="$work/valgrind/lib"; logs="$work/valgrind/logs"
  mkdir -p "$lib" "$logs"
  copy_tree "$src"
  R CMD INSTALL --no-test-load -l "$lib" "$src" > "$work/valgrind/install.log" 2>&1 \
    || { tail -20 "$work/valgrind/install.log"; echo "memcheck valgrind: build failed"; return 1; }
  suite_script
  local vg="valgrind --leak-check=full --show-leak-kinds=definite --track-origins=yes --fullpath-after="
  vg="$vg --num-callers=30 --log-file=$logs/%q{MEMCHECK_PART}.%p.log"

  echo "memcheck valgrind: test suite"
  MEMCHECK_PART=suite R_LIBS="$lib" R -d "$vg" --vanilla --no-echo --file="$work/suite.R" \
    > "$work/valgrind/suite.out" 2>&1 || status=1
  tail -3 "$work/valgrind/suite.out"

  echo "memcheck valgrind: fuzz, $fuzz_cases cases in each of the plain and warn = 2 modes"
  for mode in plain warn2; do
    MEMCHECK_PART="fuzz-$mode" R_LIBS="$lib" R -d "$vg" --vanilla --no-echo \
      --file="$here/fuzz.R" --args --child --mode="$mode" --from=1 --to="$fuzz_cases" \
      --log="$work/valgrind/fuzz-$mode.log" > "$work/valgrind/fuzz-$mode.out" 2>&1 || status=1
    local done_calls
    done_calls=$(grep -c '^END' "$work/valgrind/fuzz-$mode.log" || true)
    echo "  $mode: $done_calls of $fuzz_cases calls completed"
    [ "$done_calls" -eq "$fuzz_cases" ] || status=1
  done

  Rscript --vanilla "$here/valgrind-report.R" "$logs" "$src/src" || status=1
  echo "memcheck valgrind: $(elapsed "$start") s, $([ $status -eq 0 ] && echo clean || echo FINDINGS)"
  return $status
}

run_sanitizers() {
  local start lib src status=0 cxx asan
  start=$(date +%s)
  src="$work/sanitizers/tavrek"; lib="$work/sanitizers/lib"
  mkdir -p "$lib"
  copy_tree "$src"
  cxx="$(R CMD config CXX | awk '{print $1}')"
  asan="$("$cxx" -print-file-name=libasan.so)"
  if [ ! -e "$asan" ]; then
    echo "memcheck sanitizers: no libasan for $cxx"; return 1
  fi
  # The user Makevars: R adds these to its own flags for this build only.
  local flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
  cat > "$work/sanitizers/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF
  R_MAKEVARS_USER="$work/sanitizers/Makevars" R CMD INSTALL --no-test-load -l "$lib" "$src" \
    > "$work/sanitizers/install.log" 2>&1 \
    || { tail -20 "$work/sanitizers/install.log"; echo "memcheck sanitizers: build failed"; return 1; }
  grep -q -- "-fsanitize=address" "$work/sanitizers/install.log" \
    || { echo "memcheck sanitizers: the build did not take the sanitizer flags"; return 1; }
  suite_script reliability
  # R keeps and frees memory of its own at exit: leaks are valgrind's part.
  # A failed malloc returns NULL, as it does without ASan, for R to report.
  # A report ends the process with a non-zero status.
  local san_env=(
    "LD_PRELOAD=$asan"
    "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0:log_path=$work/sanitizers/asan"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$work/sanitizers/ubsan"
    "R_LIBS=$lib"
    "NOT_CRAN=true"
  )
  echo "memcheck sanitizers: reliability tests"
  env "${san_env[@]}" Rscript --vanilla "$work/suite.R" > "$work/sanitizers/suite.out" 2>&1 || status=1
  tail -3 "$work/sanitizers/suite.out"
  echo "memcheck sanitizers: fuzz subset"
  env "${san_env[@]}" Rscript --vanilla "$here/fuzz.R" --quick --out="$work/sanitizers/fuzz" \
    > "$work/sanitizers/fuzz.out" 2>&1 || status=1
  grep -E '^(calls made|crashes|wrong results|stack imbalance)' "$work/sanitizers/fuzz.out" | sed 's/^/  /'
  local reports
  reports=$(cat "$work"/sanitizers/asan.* "$work"/sanitizers/ubsan.* 2>/dev/null | grep -cE 'ERROR: AddressSanitizer|runtime error:' || true)
  echo "  sanitizer reports: $reports"
  if [ "$reports" -gt 0 ]; then
    status=1
    cat "$work"/sanitizers/asan.* "$work"/sanitizers/ubsan.* 2>/dev/null | grep -E -A12 'ERROR: AddressSanitizer|runtime error:' | head -60
  fi
  echo "memcheck sanitizers: $(elapsed "$start") s, $([ $status -eq 0 ] && echo clean || echo FINDINGS)"
  return $status
}

if [ "$what" = valgrind ] || [ "$what" = all ]; then run_valgrind || failed=1; fi
if [ "$what" = sanitizers ] || [ "$what" = all ]; then run_sanitizers || failed=1; fi
exit $failed

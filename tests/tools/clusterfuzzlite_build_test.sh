#!/usr/bin/env bash
# .clusterfuzzlite/build.sh run as ClusterFuzzLite and OSS-Fuzz run it for libFuzzer with
# AddressSanitizer: a clean environment holding only the engine's variables (and PATH), the checkout
# at $SRC/smmvar, an empty $OUT. Then every target it built runs once over its seed corpus.
# usage: clusterfuzzlite_build_test.sh SOURCE_DIR SCRATCH_DIR. Exit 77 (skipped) without clang or zip.
set -euo pipefail
src=$(cd "$1" && pwd)
dir=$2
for tool in clang clang++ zip unzip cmake ninja; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
rm -rf "$dir" && mkdir -p "$dir/src" "$dir/out" && cd "$dir"
ln -s "$src" "$dir/src/smmvar"

# The flags the engines set for libFuzzer with AddressSanitizer (without their libc++).
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
flags="$flags -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
if ! env -i PATH="$PATH" CMAKE_BUILD_PARALLEL_LEVEL=4 \
     CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
     SRC="$dir/src" OUT="$dir/out" bash "$src/.clusterfuzzlite/build.sh" > build.log 2>&1; then
  tail -40 build.log
  echo "FAILED: build.sh"
  exit 1
fi
echo "ok: build.sh built with the engine's variables only"

status=0
for source in "$src"/fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  if [ ! -x "out/$target" ]; then echo "FAILED: no $target in \$OUT"; status=1; continue; fi
  seeds="corpus/$target"
  mkdir -p "$seeds"
  if [ -d "$src/fuzz/corpus/$target" ]; then
    if [ ! -f "out/${target}_seed_corpus.zip" ]; then echo "FAILED: no ${target}_seed_corpus.zip"; status=1; continue; fi
    unzip -q "out/${target}_seed_corpus.zip" -d "$seeds"
    want=$(find "$src/fuzz/corpus/$target" -type f | wc -l)
    got=$(find "$seeds" -type f | wc -l)
    [ "$want" -eq "$got" ] || { echo "FAILED: ${target}_seed_corpus.zip holds $got files, the corpus $want"; status=1; }
  fi
  count=$(find "$seeds" -type f | wc -l)
  if ASAN_OPTIONS=detect_leaks=1 "out/$target" -runs=0 "$seeds" > "$target.log" 2>&1; then
    echo "ok: $target over its $count seeds"
  else
    tail -30 "$target.log"
    echo "FAILED: $target over its seed corpus"
    status=1
  fi
done
exit $status

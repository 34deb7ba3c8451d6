#!/bin/bash -eu
# Builds the fuzz targets as OSS-Fuzz and ClusterFuzzLite build them: the compilers and flags the
# engine sets ($CC $CXX $CFLAGS $CXXFLAGS), linked with $LIB_FUZZING_ENGINE, from the checkout in
# $SRC/smmvar; every target and its seed corpus (fuzz/corpus/<target>, zipped as
# <target>_seed_corpus.zip) lands in $OUT.
project="$SRC/smmvar"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

cmake -S "$project" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_BUILD_TYPE= \
  -DSMMVAR_FUZZ=ON -DSMMVAR_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DSMMVAR_WERROR=OFF
cmake --build "$build"

for source in "$project"/fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  cp "$build/fuzz/$target" "$OUT/"
  if [ -d "$project/fuzz/corpus/$target" ]; then
    rm -f "$OUT/${target}_seed_corpus.zip"
    (cd "$project/fuzz/corpus/$target" && zip -q -r "$OUT/${target}_seed_corpus.zip" .)
  fi
done

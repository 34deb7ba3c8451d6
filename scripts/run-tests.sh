#!/usr/bin/env bash
# Builds everything and runs every test: the main build (g++), the same tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (halting on the first error), and the fuzz build
# (clang, libFuzzer, AddressSanitizer), whose targets each run for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"

#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer and runs it for a bounded time on a copy of its
# seed corpus. Usage: run_fuzz.sh <clang++> <source top> <work folder> <target> <seconds> <sources...>
set -euo pipefail
clangxx=$1 top=$2 work=$3 target=$4 seconds=$5
shift 5
if [ -z "$clangxx" ] || ! command -v "$clangxx" >/dev/null; then
  echo "clang++ is not installed (scripts/setup installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
mkdir -p "$work"
binary="$work/$target"
sources=()
for source in "$@"; do sources+=("$top/$source"); done
"$clangxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top" -o "$binary" "$top/native-host/fuzz/$target.cpp" "${sources[@]}" -lfmt

corpus="$work/$target-corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$top/native-host/fuzz/corpus/${target%_fuzz}/"* "$corpus/"
cd "$work"
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"

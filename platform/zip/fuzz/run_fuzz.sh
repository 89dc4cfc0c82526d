#!/usr/bin/env bash
# Builds the ZIP reader's fuzz target with clang's libFuzzer and runs it for a bounded time on a
# seed corpus of archives made by Info-ZIP zip and Python's zipfile.
# Usage: run_fuzz.sh <clang++> <source top> <work folder> <seconds>
set -euo pipefail
clangxx=$1 top=$2 work=$3 seconds=$4
if [ -z "$clangxx" ] || ! command -v "$clangxx" >/dev/null; then
  echo "clang++ is not installed (scripts/setup installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
mkdir -p "$work"
binary="$work/zip_reader_fuzz"
"$clangxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top" -o "$binary" "$top/platform/zip/fuzz/reader_fuzz.cpp" \
  "$top"/platform/zip/{reader,decoder,extract,create,compress_pipeline,writer}.cpp \
  "$top"/platform/fs/{error,user_file,read_user_file,folders,write_all,temporary,atomic_write,path_parts,dir_listing}.cpp \
  "$top"/platform/text/{utf8,escape,io_error}.cpp -lfmt -lz -lbz2 -lzstd -pthread

corpus="$work/zip-corpus"
rm -rf "$corpus" "$work/zip-seed"
mkdir -p "$corpus" "$work/zip-seed"
cd "$work/zip-seed"
printf 'hello hello hello\n' > a.txt
head -c 3000 /dev/urandom > b.bin
mkdir -p d && printf 'x' > d/c.txt
zip -q -X "$corpus/deflate.zip" a.txt b.bin d/c.txt
zip -q -X -0 "$corpus/stored.zip" a.txt d/c.txt
zip -q -X -Z bzip2 "$corpus/bzip2.zip" a.txt
zip -q -X - a.txt | cat > "$corpus/descriptor.zip"
{ head -c 4096 /dev/urandom; cat "$corpus/deflate.zip"; } > "$corpus/stub-in-front.zip"
python3 - "$corpus" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/zip64.zip", "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    with z.open("big.txt", "w", force_zip64=True) as f:
        f.write(b"abc" * 100)
    z.writestr("dos/ro.txt", b"read only")
PY
cd "$work"
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"

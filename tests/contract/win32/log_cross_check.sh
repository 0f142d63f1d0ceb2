#!/bin/sh
# The log cross-check: the Windows log writer (under Wine) writes a file, the Linux
# nimbo-log-reader reads it with collector key 0's private half, and the bodies must come back
# exactly as logged, in order.
#   log_cross_check.sh WINE_RUN WRITER_EXE LOG_READER KEY_FILE WORK_DIR
set -eu
wine_run=$1 writer=$2 reader=$3 key=$4 work=$5
rm -rf "$work"
mkdir -p "$work/log"
"$wine_run" "$writer" "Z:$work/log" "Z:$work/expected.txt"
"$reader" --key "$key" "$work/log" > "$work/read.txt"
# A line is "[local time][tid=N]" and the body.
sed 's/^\[[^]]*\]\[tid=[0-9]*\] \{0,1\}//' "$work/read.txt" > "$work/bodies.txt"
if ! cmp -s "$work/expected.txt" "$work/bodies.txt"; then
  echo "log cross-check: the reader's lines differ from what the writer logged" >&2
  diff "$work/expected.txt" "$work/bodies.txt" | cut -c1-160 | head -20 >&2
  exit 1
fi
echo "log cross-check: $(wc -l < "$work/bodies.txt") lines read back"

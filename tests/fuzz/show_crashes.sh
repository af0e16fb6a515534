#!/usr/bin/env bash
# Prints each input the fuzz run left in DIR (name, size, SHA-256, gzip + base64), so that a CI log
# alone is enough to reproduce a failure: decode with `base64 -d | gunzip > input`, then run the
# fuzz target or build/dev/tests/fuzz/zor_model_replay on it.
set -uo pipefail
dir="$1"
shopt -s nullglob
files=("$dir"/*)
if ((${#files[@]} == 0)); then
  echo "fuzz: the run failed without leaving an input in $dir" >&2
  exit 0
fi
for f in "${files[@]}"; do
  echo "fuzz: input left in $f ($(stat -c %s "$f") bytes, sha256 $(sha256sum "$f" | cut -d' ' -f1))" >&2
  echo "----- begin gzip+base64 $(basename "$f")" >&2
  gzip -9 -c "$f" | base64 -w 100 >&2
  echo "----- end $(basename "$f")" >&2
done

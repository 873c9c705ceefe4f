#!/usr/bin/env bash
# Checks the TypeScript declarations: node/test/types/usage.ts (the whole surface) must compile
# under --strict, and node/test/types/misuse.ts must fail on exactly its lines marked
# "// expect-error" and on no other line.
set -euo pipefail
cd "$(dirname "$0")/.."
tsc=node_modules/.bin/tsc
if [ ! -x "$tsc" ]; then
  echo "typecheck: $tsc is missing; run npm install (typescript is a devDependency)" >&2
  exit 1
fi
types=node/test/types

"$tsc" -p "$types/tsconfig.json" --strict --noEmit --pretty false
echo "typecheck: usage compiles"

set +e
output=$("$tsc" -p "$types/tsconfig.misuse.json" --strict --noEmit --pretty false 2>&1)
status=$?
set -e
if [ "$status" -eq 0 ]; then
  echo "typecheck: $types/misuse.ts compiled, but every marked line should have failed" >&2
  exit 1
fi
expected=$(grep -n '// expect-error' "$types/misuse.ts" | cut -d: -f1 | sort -n | uniq)
# tsc --pretty false reports "file(line,column): error TSnnnn: message", continuations indented.
errors=$(printf '%s\n' "$output" | grep -E '^[^ ]+\([0-9]+,[0-9]+\): error' || true)
reported=$(printf '%s\n' "$errors" | sed -n 's/^[^ (]*misuse\.ts(\([0-9]*\),.*/\1/p' |
  sort -n | uniq)
others=$(printf '%s\n' "$errors" | grep -v 'misuse\.ts(' || true)
if [ "$expected" != "$reported" ] || [ -n "$others" ]; then
  echo "typecheck: misuse.ts did not fail as marked" >&2
  echo "  marked lines:   $(echo $expected)" >&2
  echo "  reported lines: $(echo $reported)" >&2
  printf '%s\n' "$output" >&2
  exit 1
fi
echo "typecheck: misuse fails on its $(echo "$expected" | wc -l) marked lines"

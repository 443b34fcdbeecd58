#!/usr/bin/env bash
# Line coverage of the programs' sources (NAME/src/NAME.cpp) from the counters the tests left in
# a build configured with COVERAGE=ON: a row a program, the totals with branches, and an HTML
# report in BUILD_DIR/coverage/index.html; fails when the total line coverage is under 95% or
# one program's under 90%. Branches are counted as the source writes them, without the
# exception edges g++ adds to calls. Needs gcovr.
# Usage: tools/coverage.sh BUILD_DIR   (the coverage preset's last step runs it on build-coverage)
set -euo pipefail
build=$(cd "${1:?usage: tools/coverage.sh BUILD_DIR}" && pwd)
cd "$(dirname "$0")/.."
rm -rf "$build/coverage"
mkdir -p "$build/coverage"
status=0
gcovr --root . --filter '[^/]+/src/[^/]+\.cpp$' --exclude-throw-branches -j "$(nproc)" \
    --txt --print-summary --fail-under-line 95 --json-summary "$build/coverage/summary.json" \
    --html-details "$build/coverage/index.html" --html-title "sysdemos coverage" "$build" ||
    status=$?
# A program no test reached at all would be missing from the summary, so the list is the tree's.
python3 - "$build/coverage/summary.json" ./*/src/*.cpp << 'EOF' || status=1
import json, sys
cover = {f["filename"]: f["line_percent"] for f in json.load(open(sys.argv[1]))["files"]}
low = [f"{s[2:]} {cover.get(s[2:], 0)}%" for s in sys.argv[2:] if cover.get(s[2:], 0) < 90]
for s in low:
    print(f"coverage: {s} of lines, under 90%", file=sys.stderr)
sys.exit(1 if low else 0)
EOF
echo "HTML report: $build/coverage/index.html"
exit "$status"

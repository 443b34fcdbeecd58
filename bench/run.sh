#!/usr/bin/env bash
# Times, with hyperfine, filecopy against `dd bs=100` (the same read/write pattern) and
# linestats against the equivalent mawk one-liner, and, when clang++ is there, against a
# clang++ -O2 build of its own source; checks first that each pair's outputs are identical,
# prints the ratios of the median times, then linestats' peak memory.
# Usage: bench/run.sh [BIN_DIR]   (default: build/bin of this repository; RUNS=5 timed runs of
# each after a warm-up run; needs hyperfine, mawk and GNU time)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd) # the repository's own build, wherever this runs from
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" # hyperfine's commands name their files from here, and the programs from PATH
export LC_ALL=C PATH=$bin:$PATH

compare() { # RATIO NAME1 COMMAND1 NAME2 COMMAND2: hyperfine's report, then NAME1's median over NAME2's
    hyperfine --style basic --warmup 1 --runs "${RUNS:-5}" --export-csv times.csv -n "$2" "$3" -n "$4" "$5"
    awk -F, -v what="$1" 'NR > 1 { median[NR] = $4 }
        END { printf "%s %.2f (ratio of the medians)\n", what, median[2] / median[3] }' times.csv
}

echo "== filecopy vs dd bs=100, 32 MiB of random bytes"
head -c $((32 << 20)) /dev/urandom > src
filecopy src dst1 > /dev/null && dd if=src of=dst2 bs=100 status=none && cmp src dst1 && cmp src dst2
compare filecopy/dd filecopy 'filecopy src dst1 > /dev/null' dd 'dd if=src of=dst2 bs=100 status=none'

echo "== linestats vs mawk, lines of 0 to 160 bytes"
mawk 'BEGIN {
    srand(1)
    for (i = 0; i < 160; i++) pad = pad sprintf("%c", 33 + (i * 7) % 90)
    while (total < 52 * 1048576) { n = int(rand() * 161); print substr(pad, 1, n); total += n + 1 }
}' > lines
cat > stats.awk << 'EOF'
{ n++; s += length($0); printf "Length of the last line: %d\nAvg length up to now: %.2f\n", length($0), s / n }
EOF
linestats < lines > out1 && mawk -f stats.awk < lines > out2 && cmp out1 out2
echo "input $(($(wc -c < lines) >> 20)) MiB, identical output"
compare mawk/linestats mawk 'mawk -f stats.awk < lines > out2' linestats 'linestats < lines > out1'

if command -v clang++ > /dev/null; then
    echo "== linestats vs the same source built by clang++ -O2"
    clang++ -std=c++20 -O2 "$src/linestats/src/linestats.cpp" -o linestats-clang
    ./linestats-clang < lines > out3 && cmp out1 out3 && echo "identical output"
    compare linestats/clang++ linestats 'linestats < lines > out1' clang++ './linestats-clang < lines > out3'
fi

echo "== linestats peak memory"
mawk 'BEGIN { for (i = 0; i < 64; i++) s = s "0123456789abcdef"; for (i = 0; i < 10; i++) s = s s
              for (i = 0; i < 20; i++) print s }' > long
peak_kb() { /usr/bin/time -f %M linestats < "$1" 2>&1 > /dev/null | tail -n 1; }
echo "20 lines of $(($(head -n 1 long | wc -c) >> 10)) KiB: $(peak_kb long) KiB; 52 MiB of short lines: $(peak_kb lines) KiB"

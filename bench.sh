#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs every benchmark
# once, then prints all their figures in one table: figure, ours, reference
# (measured in the same run), ratio, goal and whether it is met.
#   ./bench.sh                  release build (build/release)
#   ./bench.sh --preset NAME    another preset's build, e.g. default
#   ./bench.sh --no-build       run what is built, without set-up and build
# Each benchmark's own output and the table go to build/<preset>/bench-results/.
# Exits 0 when every benchmark ran, whatever the figures; non-zero when one
# could not run (its row in the table says so).
set -uo pipefail
cd "$(dirname "$0")"
preset=release
build=1
while (($#)); do
    case "$1" in
        --preset)
            preset="${2:?--preset needs a name}"
            shift 2
            ;;
        --no-build)
            build=0
            shift
            ;;
        --help | -h)
            sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "bench.sh: unknown option $1 (see ./bench.sh --help)" >&2
            exit 2
            ;;
    esac
done

if ((build)); then
    scripts/setup.sh || exit 1
    scripts/build.sh "$preset" || exit 1
fi
list="build/$preset/bench/benchmarks.txt"
if [ ! -s "$list" ]; then
    echo "bench.sh: no benchmarks in $list (is EXAMCLIENT_BENCH on?)" >&2
    exit 1
fi
results="build/$preset/bench-results"
rm -rf "$results"
mkdir -p "$results"
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

figures="$results/figures.tsv"
: >"$figures"
broken=()
while IFS= read -r program; do
    [ -n "$program" ] || continue
    name="$(basename "$program")"
    echo
    echo "=== $name"
    "$program" 2>&1 | tee "$results/$name.txt"
    rc=${PIPESTATUS[0]}
    if ((rc != 0)) || ! grep -q '^figure	' "$results/$name.txt"; then
        broken+=("$name")
        printf 'figure\t%s\t%s\t-\t-\t-\tNOT RUN\n' "$name" "exit $rc" >>"$figures"
    else
        grep '^figure	' "$results/$name.txt" >>"$figures"
    fi
done <"$list"

# One table, columns as wide as their longest value.
awk -F'\t' '
    { for (i = 2; i <= 7; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
        split("figure ours reference ratio goal result", head, " ")
        for (i = 2; i <= 7; ++i) if (length(head[i - 1]) > w[i]) w[i] = length(head[i - 1])
        line = ""
        for (i = 2; i <= 7; ++i) line = line sprintf("%-" w[i] "s  ", head[i - 1])
        sub(/ +$/, "", line)
        print line
        line = ""
        for (i = 2; i <= 7; ++i) { dash = sprintf("%" w[i] "s", ""); gsub(/ /, "-", dash); line = line dash "  " }
        sub(/ +$/, "", line)
        print line
        for (r = 1; r <= NR; ++r) {
            line = ""
            for (i = 2; i <= 7; ++i) line = line sprintf("%-" w[i] "s  ", cell[r, i])
            sub(/ +$/, "", line)
            print line
        }
    }' "$figures" >"$results/table.txt"
misses=$(awk -F'\t' '$7 == "FAIL"' "$figures" | wc -l)
echo
echo "=== every figure ($(date -u '+%Y-%m-%d %H:%M UTC'), $preset build, $(nproc) CPUs)"
cat "$results/table.txt"
echo
if ((misses)); then echo "figures missing their goal: $misses"; else echo "every figure with a goal meets it"; fi
if ((${#broken[@]})); then
    echo "benchmarks that could not run: ${broken[*]} (their output is in $results/)" >&2
    exit 1
fi
exit 0

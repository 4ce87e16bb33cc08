#!/usr/bin/env bash
# Static checks over our own sources (the files git tracks; build folders are
# never looked at): clang-format's check with the repository's .clang-format,
# then clang-tidy with .clang-tidy over every translation unit of the default
# build. Exits non-zero when either finds anything.
#   scripts/lint.sh                  both
#   scripts/lint.sh --format         clang-format only
#   scripts/lint.sh --tidy [regex]   clang-tidy only; regex narrows the files (e.g. 'engines/')
# LINT_JOBS sets clang-tidy's parallel jobs (2 at most: the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

run_format=1
run_tidy=1
narrow=""
case "${1:-}" in
    --format) run_tidy=0 ;;
    --tidy)
        run_format=0
        narrow="${2:-}"
        ;;
    "") ;;
    *)
        echo "usage: $0 [--format | --tidy [regex]]" >&2
        exit 2
        ;;
esac

pick() {
    local p
    for p in "$@"; do
        if command -v "$p" >/dev/null; then
            echo "$p"
            return
        fi
    done
    echo "lint: none of $* found (scripts/setup.sh installs them)" >&2
    exit 2
}

mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.h' '*.c')
# The top folders that hold our sources, for the file and header filters.
folders=$(printf '%s\n' "${sources[@]}" | grep / | cut -d/ -f1 | sort -u | paste -sd'|')
root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')

status=0

if ((run_format)); then
    clang_format=$(pick clang-format-14 clang-format)
    echo "lint: $clang_format over ${#sources[@]} files"
    if ! "$clang_format" --dry-run --Werror "${sources[@]}"; then
        echo "lint: clang-format found differences (clang-format -i <file> fixes them)" >&2
        status=1
    fi
fi

if ((run_tidy)); then
    run_clang_tidy=$(pick run-clang-tidy-14 run-clang-tidy)
    clang_tidy=$(pick clang-tidy-14 clang-tidy)
    if [ ! -f build/default/compile_commands.json ]; then
        cmake --preset default >/dev/null
    fi
    jobs="${LINT_JOBS:-2}"
    if ((jobs > 2)); then jobs=2; fi
    files_re="^$root_re/($folders)/"
    if [ -n "$narrow" ]; then files_re="^$root_re/($folders)/.*$narrow"; fi
    echo "lint: $clang_tidy, $jobs jobs"
    # Findings are errors (WarningsAsErrors in .clang-tidy), so the run fails on any.
    if ! "$run_clang_tidy" -clang-tidy-binary "$(command -v "$clang_tidy")" -p build/default -j "$jobs" -quiet \
        -header-filter="^$root_re/($folders)/" "$files_re"; then
        echo "lint: clang-tidy found problems" >&2
        status=1
    fi
fi

exit "$status"

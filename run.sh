#!/usr/bin/env bash
# Installs what is missing, builds, lays out the demo seat installation and
# runs the demo exam on it.
#   ./run.sh               with a display ($DISPLAY): the full-screen seat for a person;
#                          without one: the simulated examinee (--autopilot)
#   ./run.sh --autopilot   the simulated examinee on a private virtual display, printing its
#                          progress and at the end the answer package, the final status,
#                          every answer's score and the screenshots' folder
#   ./run.sh --help        all options
set -euo pipefail
cd "$(dirname "$0")"

usage() {
    cat <<'TEXT'
usage: ./run.sh [--seat | --autopilot [autopilot options] | --build-only | --help]

Installs the missing Debian packages, builds, lays out the demo seat installation in
build/default/seat and runs the demo exam on it.

  (no option)     with a display: the full-screen seat for a person to sit the demo exam;
                  without a display: the same as --autopilot
  --seat          the full-screen seat for a person (needs $DISPLAY)
  --autopilot     the simulated examinee sits the exam on a copy of the installation on a
                  private virtual display (Xvfb); prints its progress, then the answer
                  package's path, the final status, each answer's score and the screenshots'
                  folder. Further options go to the autopilot, e.g.
                    --display :0        watch it on your display instead
                    --natural           wait for every timer (the exam takes about 6 minutes)
                    --wrong L001_Q2     answer that listening question wrong
                    --silent S001_Q1    stay silent through that spoken answer
                  (build/default/tools/autopilot/examclient-autopilot --help lists them all)
  --build-only    install and build, run nothing
  --help          this text
TEXT
}

mode=""
extra=()
for a in "$@"; do
    case "$a" in
        --help | -h) usage; exit 0 ;;
        --seat) mode=seat ;;
        --autopilot) mode=autopilot ;;
        --build-only) mode=build ;;
        *)
            if [ "$mode" != autopilot ]; then
                echo "run.sh: unknown option $a (see ./run.sh --help)" >&2
                exit 2
            fi
            extra+=("$a")
            ;;
    esac
done
if [ -z "$mode" ]; then
    if [ -n "${DISPLAY:-}" ]; then mode=seat; else mode=autopilot; fi
fi

scripts/setup.sh
scripts/build.sh default
seat="$PWD/build/default/seat"
echo "Seat installation: $seat"

case "$mode" in
    build) ;;
    seat)
        if [ -z "${DISPLAY:-}" ]; then
            echo "run.sh: --seat needs a display (\$DISPLAY); try ./run.sh --autopilot" >&2
            exit 2
        fi
        cfg="$seat/bin/ExamClient.config"
        value() { sed -n "s:.*<$1>\(.*\)</$1>.*:\1:p" "$cfg" | head -n 1; }
        prefix="$(value examIdPrefix)"
        digits="$(value examIdPostfixCount)"
        postfix="$(printf "%0${digits:-4}d" 1)"
        echo
        echo "Demo examinee number: ${prefix}${postfix}"
        echo "  (the login page shows ${prefix:-nothing} fixed: type ${postfix} and press Enter)"
        if [ "$(value isEvalMode)" != 2 ]; then
            echo "  note: $cfg has isEvalMode $(value isEvalMode): the recordings will not be scored"
            echo "        (set it to 2, or delete the file and run again for the demo default)"
        fi
        echo "Close the seat with its close button (top right), Ctrl+C here, or $seat/bin/examclient-close"
        echo
        # A person's seat never opens the browser's DevTools port.
        unset QT_QPA_PLATFORM QTWEBENGINE_REMOTE_DEBUGGING
        exec "$seat/bin/ExamClient"
        ;;
    autopilot)
        command -v Xvfb > /dev/null || { echo "run.sh: Xvfb is missing (scripts/setup.sh installs xvfb)" >&2; exit 1; }
        exec build/default/tools/autopilot/examclient-autopilot --seat "$seat" "${extra[@]}"
        ;;
esac

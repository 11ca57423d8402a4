#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it must not use.
# The layers, from the bottom up:
#   base      the standard library only
#   dsp       base
#   spectrum  base
#   presets   base, dsp (a preset is applied into the processors' state)
#   platform  base
#   device    base, platform
#   engine    base, presets, device, dsp, spectrum, and the public header
#   tools, tests, bench, fuzz: anything
# Keeping the lower layers free of the engine is what lets the processors,
# the readers and the backends be built, tested and fuzzed on their own.
#
# A few includes of the device layer still reach up: the stream runs the
# block processor and fills the spectrum capture from its callback, and the
# public header gives the result codes. They are listed below by
# file, so that no new one comes in unseen; one that is no longer there must
# be taken off the list, so the list only shrinks.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
    case $1 in
        base) echo "base" ;;
        dsp) echo "base dsp" ;;
        spectrum) echo "base spectrum" ;;
        presets) echo "base dsp presets" ;;
        platform) echo "base platform" ;;
        device) echo "base platform device" ;;
        engine) echo "base presets device dsp spectrum engine public" ;;
        *) echo "*" ;;
    esac
}

known_exceptions='
device/routing.cpp public/BTEDriverLib.h
device/stream.cpp public/BTEDriverLib.h
device/stream.cpp dsp/block.h
device/stream.cpp spectrum/capture.h
'

status=0
seen=''
while IFS= read -r file; do
    layer=${file%%/*}
    ok=$(allowed "$layer")
    [ "$ok" = "*" ] && continue
    while IFS= read -r header; do
        case $header in
            */*) used=${header%%/*} ;;
            BTEDriverLibVersion.h) continue ;;  # generated, macros only: the bottom may use it
            BTEDriverLib.h) used=public; header=public/$header ;;
            *) continue ;;  # a header of the same folder, written without it
        esac
        case " $ok " in *" $used "*) continue ;; esac
        if printf '%s\n' "$known_exceptions" | grep -qxF "$file $header"; then
            seen+="$file $header"$'\n'
            continue
        fi
        echo "$file: includes $header, but $layer may use only: $ok" >&2
        status=1
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.c' '*.in')

while IFS= read -r entry; do
    [ -z "$entry" ] && continue
    if ! printf '%s' "$seen" | grep -qxF "$entry"; then
        echo "scripts/check-layering.sh: '$entry' is no longer included; take it off the list" >&2
        status=1
    fi
done <<< "$known_exceptions"

[ $status -eq 0 ] && echo "layering: every include goes down the allowed direction"
exit $status

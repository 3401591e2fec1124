#!/usr/bin/env bash
# The bash completion: subcommands, each subcommand's options, and the values an option takes, all
# read from the program's --help.
set -u
bootsim="$1"; src="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work/dir.d"; : >"$work/file.json"
. "$src/tools/bootsim/bootsim-completion.bash"
passed=0; failed=0
# complete_as EXPECTED WORD...: the reply for the command line whose last word is being completed.
complete_as() {
  local want="$1"; shift
  COMP_WORDS=("$bootsim" "$@"); COMP_CWORD=$#
  _bootsim 2>/dev/null
  # Compared as sets: file names come in directory order.
  local got; got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' $want | sort | tr '\n' ' ')
  if [ "$got" = "$want" ]; then passed=$((passed+1)); else
    echo "FAIL completing '$*': got '$got', expected '$want'"; failed=$((failed+1)); fi
}
complete_as "run show verify hash --help --version" ""
complete_as "verify" "ve"
complete_as "--origin" verify --or
complete_as "removable fixed option-rom firmware" verify IMAGE --origin ""
complete_as "option-rom" verify --origin o
complete_as "0 1" verify --secure-boot ""
complete_as "sha1 sha256 sha384 sha512" hash --alg ""
complete_as "--json" verify --js
complete_as "--efi" run --ef
complete_as "$work/dir.d" run --nvram "$work/"
complete_as "$work/dir.d $work/file.json" verify --db "$work/"
complete_as "$work/dir.d $work/file.json" run "$work/"
complete_as "" run --boots ""
# Every option of every subcommand is offered.
for sub in run show verify hash; do
  COMP_WORDS=("$bootsim" "$sub" "--"); COMP_CWORD=2; _bootsim 2>/dev/null
  for option in $("$bootsim" "$sub" --help 2>/dev/null | grep -oE -- '^  (-h,)?--[a-z-]+' | sed 's/.*,//; s/ //g'); do
    if [[ " ${COMPREPLY[*]} " == *" $option "* ]]; then passed=$((passed+1)); else
      echo "FAIL $sub: $option not offered"; failed=$((failed+1)); fi
  done
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

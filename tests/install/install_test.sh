#!/usr/bin/env bash
# install_test.sh BUILD_DIR: installs the build into a fresh prefix with cmake --install and
# runs each installed program by its plain name through PATH, from a directory whose only file
# is the installed sample configuration: the program must start from there (nothing of the
# build tree needed), read the sample without a complaint and stop at the usage line with
# errorlevel 3. The wire is slirp with outbound connections kept on loopback; nothing connects.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }

# Exactly the two programs and the sample configuration, nothing of the tests or benchmarks.
got=$(cd "$tmp/prefix" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
want="./bin/zolmar ./bin/zolmarr ./share/doc/zolmar/ZOLMAR.CFG "
[ "$got" = "$want" ] || fail "installed files: $got (expected $want)"
for p in zolmar zolmarr; do
  [ -x "$tmp/prefix/bin/$p" ] || fail "$p is not installed as an executable"
done

for p in zolmar zolmarr; do
  P=${p^^}
  work=$tmp/run-$p
  mkdir "$work"
  cp "$tmp/prefix/share/doc/zolmar/ZOLMAR.CFG" "$work/ZOLMAR.CFG"
  path=$tmp/prefix/bin:/usr/bin:/bin
  found=$(cd "$work" && PATH=$path command -v "$p") || true
  [ "$found" = "$tmp/prefix/bin/$p" ] || fail "$p through PATH is '$found', not the installed one"
  rc=0
  out=$(cd "$work" && env PATH="$path" PKTDRV=slirp:local "$p" 2>&1) || rc=$?
  [ $rc -eq 3 ] || fail "$p: errorlevel $rc, expected 3"
  # The banner's date is today's; the rest is fixed: the banner, the blank line that ends
  # ctime's text, the usage line.
  shown=$(printf '%s\n' "$out" | sed -E '1s/Date:  .*$/Date:  DATE/')
  if [ "$P" = ZOLMARR ]; then banner="ZOLMARR v3.07d initializing . . .  Date:  DATE"
  else banner="ZOLMAR v3.07d initializing . . . Date:  DATE"; fi
  expected=$(printf '%s\n\n%s' "$banner" "Usage:  $P Userid Password")
  [ "$shown" = "$expected" ] || fail "$p printed:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"
done

[ $failed -eq 0 ] && echo "PASSED: both programs installed and run from PATH"
exit $failed

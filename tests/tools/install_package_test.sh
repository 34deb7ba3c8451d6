#!/usr/bin/env bash
# smmvar installed as users install it: `cmake --install` into a temporary prefix, and the Debian
# package `cpack -G DEB` builds, unpacked with dpkg-deb -x and its control fields read with dpkg-deb -I.
# From each: --version, the demo, the man page through man -l (one section per command of
# `smmvar help`, no roff warnings) and the bash completion; and the source revision without git.
# When the build made smmvar.efi (SMMVAR_EFI), it is installed in share/smmvar/, and the installed
# smmvar vm boots it from there (when QEMU, OVMF, mtools and dosfstools are installed).
# usage: install_package_test.sh BUILD_DIR SCRATCH_DIR [SMMVAR_EFI]
set -euo pipefail
build=$1
dir=$2
efi=${3:-}
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"
status=0
fail() { echo "FAILED: $*"; status=1; }
ok() { echo "ok: $*"; }

# Checks an installed tree: the binary at BIN, the man page MAN, the completion COMPLETION.
check_tree() {
  local what=$1 bin=$2 man=$3 completion=$4
  local version
  version=$("$bin" --version)
  [[ "$version" =~ ^smmvar\ [0-9]+\.[0-9]+\.[0-9]+\ \(revision\ [^\)]+\)$ ]] && ok "$what: $version" || fail "$what: --version printed '$version'"
  if (cd "$dir" && "$bin" demo > "$dir/$what-demo.log" 2>&1); then ok "$what: smmvar demo"; else fail "$what: smmvar demo (see $dir/$what-demo.log)"; tail -20 "$dir/$what-demo.log"; fi
  if MANWIDTH=100 MANPAGER=cat man --warnings -l "$man" > "$what-man.txt" 2> "$what-man.err" && [ ! -s "$what-man.err" ]; then
    ok "$what: man -l $(basename "$man")"
  else
    fail "$what: man -l $man"; cat "$what-man.err"
  fi
  local missing=0
  while read -r words; do
    grep -q "^SMMVAR ${words^^}\$" "$what-man.txt" || { fail "$what: no man section for '$words'"; missing=1; }
  done < <("$bin" help | sed -n '/^commands:/,/^$/p' | sed -n 's/^  \([a-z-]*\( [a-z]\+\)\?\)  .*/\1/p' | sed 's/ *$//')
  [ $missing -eq 0 ] && ok "$what: a man section for every command"
  local words
  words=$(bash -c 'source "$1"; COMP_WORDS=(smmvar convert --format ""); COMP_CWORD=3; _smmvar; echo "${COMPREPLY[*]}"' _ "$completion")
  [ "$words" = "nvar edk2" ] && ok "$what: completion of convert --format" || fail "$what: completion of 'convert --format' gave '$words'"
  words=$(bash -c 'source "$1"; COMP_WORDS=(smmvar conv); COMP_CWORD=1; _smmvar; echo "${COMPREPLY[*]}"' _ "$completion")
  [ "$words" = "convert" ] && ok "$what: completion of a command" || fail "$what: completion of 'conv' gave '$words'"
  [ -n "$efi" ] && check_efi "$what" "$bin"
  return 0
}

# smmvar.efi beside the installed binary, the one smmvar vm loads without --efi and $SMMVAR_EFI.
check_efi() {
  local what=$1 bin=$2
  local installed
  installed=$(dirname "$(dirname "$bin")")/share/smmvar/smmvar.efi
  cmp -s "$efi" "$installed" && ok "$what: smmvar.efi in share/smmvar" || { fail "$what: no smmvar.efi at $installed"; return 0; }
  for need in qemu-system-x86_64 mcopy mkfs.vfat; do command -v $need >/dev/null || { echo "skipped: $what: smmvar vm needs $need"; return 0; }; done
  [ -r /usr/share/OVMF/OVMF_CODE_4M.fd ] || { echo "skipped: $what: smmvar vm needs OVMF (package ovmf)"; return 0; }
  printf 'setvar Installed -guid 0b5e7f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b -nv -bs -rt =0x01\n' > "$what-vm.nsh"
  if (unset SMMVAR_EFI; "$bin" vm --image "$dir/$what-vm.img" --shell "$what-vm.nsh" > "$what-vm.log" 2>&1) &&
     grep -qF "driver $installed" "$what-vm.log" && "$bin" get --image "$what-vm.img" 0b5e7f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b Installed > /dev/null; then
    ok "$what: smmvar vm boots the installed smmvar.efi"
  else
    fail "$what: smmvar vm with the installed smmvar.efi (see $dir/$what-vm.log)"; tail -n 5 "$what-vm.log"
  fi
}

# Without git (a source tarball, a build machine without it) the revision is the configured fallback.
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p nogit && ln -s "$(command -v cmake)" nogit/cmake
PATH="$dir/nogit" cmake -DSOURCE_DIR="$src" -DOUTPUT="$dir/revision.cpp" -DFALLBACK=unknown -P "$src/cmake/source_revision.cmake"
grep -q 'kSourceRevision = "unknown"' revision.cpp && ok "the revision without git is the fallback" || fail "revision without git: $(cat revision.cpp)"

cmake --install "$build" --prefix "$dir/prefix" > install.log
check_tree install "$dir/prefix/bin/smmvar" "$dir/prefix/share/man/man1/smmvar.1" \
  "$dir/prefix/share/bash-completion/completions/smmvar"
[ -f "$dir/prefix/share/doc/smmvar/README.md" ] && [ -f "$dir/prefix/share/doc/smmvar/FORMAT.md" ] && ok "install: the docs" || fail "install: docs missing"

cpack -G DEB -B "$dir/package" --config "$build/CPackConfig.cmake" > cpack.log 2>&1 || { cat cpack.log; fail "cpack -G DEB"; exit 1; }
deb=$(ls "$dir"/package/smmvar_*.deb)
dpkg-deb -I "$deb" > control.txt
depends=$(sed -n 's/^ Depends: //p' control.txt)
recommends=$(sed -n 's/^ Recommends: //p' control.txt)
for p in libfuse3-3 libssl3; do [[ ", $depends" == *", $p "* ]] && ok "package depends on $p" || fail "package lacks Depends $p: $depends"; done
for p in efitools qemu-system-x86; do [[ "$recommends" == *"$p"* ]] && ok "package recommends $p" || fail "package lacks Recommends $p: $recommends"; done
dpkg-deb -x "$deb" "$dir/root"
check_tree package "$dir/root/usr/bin/smmvar" "$dir/root/usr/share/man/man1/smmvar.1" \
  "$dir/root/usr/share/bash-completion/completions/smmvar"
[ -f "$dir/root/usr/share/doc/smmvar/README.md" ] && ok "package: the docs" || fail "package: docs missing"
exit $status

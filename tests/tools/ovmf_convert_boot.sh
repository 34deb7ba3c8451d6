#!/usr/bin/env bash
# Real-firmware check of smmvar convert: OVMF's Secure Boot VARS file goes to NVAR, gets a variable
# written by the service, and comes back to OVMF's format; Debian's OVMF (without our driver) then
# boots from it under QEMU:
#   1. with Secure Boot switched off in the NVAR store (SecureBootEnable 0), OVMF reaches its Shell,
#      whose dmpstore shows PK, KEK, db and dbx with their sizes and the service's variable;
#   2. the round trip alone (Secure Boot on) refuses to start the Shell, which no enrolled key signed:
#      the keys arrived enrolled and OVMF checks against them;
#   3. with Secure Boot off, the Shell starts Debian's kernel with an initramfs of busybox and mokutil:
#      efivarfs lists the variables, mokutil --sb-state reads the Secure Boot state and mokutil --pk,
#      --kek, --db the enrolled certificates (skipped, saying why, without a kernel, busybox or mokutil);
#   4. a store our driver wrote inside OVMF (smmvar vm: the Shell's setvar and bcfg, then OVMF's boot
#      manager with its Boot#### options), converted to OVMF's format, boots OVMF without our driver,
#      whose dmpstore shows each of those variables with the data the image holds (the boot options
#      OVMF makes for the devices it finds are refreshed by its boot manager: those by name) (skipped,
#      saying why, without smmvar.efi or dosfstools).
# usage: ovmf_convert_boot.sh SMMVAR SCRATCH_DIR [SMMVAR_EFI]. Exit 77 (skipped) when QEMU, OVMF or
# mtools is missing.
set -euo pipefail
smmvar=$1
dir=$2
efi=${3:-}
code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars=/usr/share/OVMF/OVMF_VARS_4M.ms.fd
for tool in qemu-system-x86_64 mformat mcopy; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (packages qemu-system-x86, mtools)"; exit 77; }
done
for f in "$code" "$vars"; do
  [ -r "$f" ] || { echo "skipped: $f is missing (package ovmf)"; exit 77; }
done
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"

global=8be4df61-93ca-11d2-aa0d-00e098032b8c
sb_enable_guid=f0a30bc7-af08-4556-99c4-001009c93a44
check_guid=5d1f0c42-8f3a-4b6e-9a21-7c3e2b9d0e11

"$smmvar" convert --from "$vars" --to ms.nvar --format nvar >/dev/null
"$smmvar" set --image ms.nvar --attrs 7 --hex 68656c6c6f20657566 "$check_guid" ConvertCheck >/dev/null
"$smmvar" convert --from ms.nvar --to roundtrip.fd --format edk2 >/dev/null
cp ms.nvar sb-off.nvar
"$smmvar" set --image sb-off.nvar --attrs 3 --hex 00 "$sb_enable_guid" SecureBootEnable >/dev/null
"$smmvar" convert --from sb-off.nvar --to sb-off.fd --format edk2 >/dev/null

mformat -C -i esp.img -h 1 -t 16 -s 1024 ::
printf 'dmpstore -all\r\nreset -s\r\n' > startup.nsh
mcopy -i esp.img startup.nsh ::/

# Boots OVMF with the VARS file; the Shell's countdown is skipped by carriage returns on the serial line.
# Stops at `until` in the console text (ANSI codes removed) or after 120 s.
boot() {
  local varsFile=$1 log=$2 until=$3
  : > "$log.raw"
  (for _ in $(seq 1 120); do printf '\r'; sleep 1; done) | \
    qemu-system-x86_64 -machine q35,accel=tcg -m 256 -display none -serial stdio -monitor none -net none -no-reboot \
      -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
      -drive if=pflash,format=raw,unit=1,file="$varsFile" \
      -drive if=none,id=esp,format=raw,file="$(pwd)/esp-$log.img" -device virtio-blk-pci,drive=esp > "$log.raw" 2>&1 &
  local qemu=$!
  trap 'kill "$qemu" 2>/dev/null || true' EXIT  # the VM ends with this check, however it ends
  for _ in $(seq 1 240); do
    sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' "$log.raw" | tr -d '\r' > "$log"
    if grep -aq "$until" "$log" || ! kill -0 "$qemu" 2>/dev/null; then break; fi
    sleep 0.5
  done
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' "$log.raw" | tr -d '\r' > "$log"
}
cp esp.img esp-shell.log.img
cp esp.img esp-secure.log.img

# Linux in the VM: the kernel's EFI stub started by the Shell, an initramfs that lists what efivarfs and
# mokutil show, then powers off.
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
efivarfs=/lib/modules/${kernel#/boot/vmlinuz-}/kernel/fs/efivarfs/efivarfs.ko
linux=""
for need in "$kernel" "$efivarfs" /usr/bin/busybox /usr/bin/mokutil; do
  [ -n "$need" ] && [ -r "$need" ] || linux="skipped: Linux in the VM needs ${need:-a kernel in /boot} (packages linux-image-amd64, busybox-static, mokutil)"
done
command -v cpio >/dev/null || linux="skipped: Linux in the VM needs cpio"
if [ -z "$linux" ]; then
  mkdir -p initramfs/bin initramfs/proc initramfs/sys initramfs/dev
  cp /usr/bin/busybox /usr/bin/mokutil initramfs/bin/
  cp "$efivarfs" initramfs/
  for lib in $(ldd /usr/bin/mokutil | grep -o '/[^ ]*'); do
    mkdir -p "initramfs$(dirname "$lib")" && cp -L "$lib" "initramfs$lib"
  done
  cat > initramfs/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
insmod /efivarfs.ko
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
echo "== efivars"
ls /sys/firmware/efi/efivars
echo "== sb-state"
mokutil --sb-state
for k in pk kek db; do echo "== $k"; mokutil --$k 2>&1 | grep -E "^\[key|Subject:"; done
echo "== done"
poweroff -f
INIT
  chmod +x initramfs/init
  (cd initramfs && find . | cpio -o -H newc 2>/dev/null | gzip -1) > initrd.img
  cp "$kernel" vmlinuz.efi
  mformat -C -i esp-linux.log.img -T 65536 -h 64 -s 32 ::
  printf 'fs0:\\vmlinuz.efi initrd=\\initrd.img console=ttyS0 panic=-1 quiet\r\n' > linux.nsh
  mcopy -i esp-linux.log.img vmlinuz.efi initrd.img ::/
  mcopy -i esp-linux.log.img linux.nsh ::/startup.nsh
  cp sb-off.fd linux.fd
fi

# The store our driver wrote in the VM: the Shell sets, overwrites and deletes variables of its own,
# then leaves for OVMF's boot manager, which writes its boot options through the driver too.
driver_guid=6a0e2f3c-8d41-4b7a-b5c2-91e3d4f70a28
driver=""
[ -n "$efi" ] && [ -r "$efi" ] || driver="skipped: the driver's store needs smmvar.efi (built with clang and lld-link)"
command -v mkfs.vfat >/dev/null || driver="skipped: the driver's store needs mkfs.vfat (package dosfstools)"
driver_names="DriverText DriverBytes Overwritten"
if [ -z "$driver" ]; then
  cat > driver.nsh <<NSH
setvar DriverText -guid $driver_guid -nv -bs -rt =L"written by smmvar.efi"
setvar DriverBytes -guid $driver_guid -nv -bs -rt =0x0123456789ABCDEF
setvar Overwritten -guid $driver_guid -nv -bs -rt =0x11111111
setvar Overwritten -guid $driver_guid -nv -bs -rt =0x22222222
setvar Deleted -guid $driver_guid -nv -bs -rt =0x01
setvar Deleted -guid $driver_guid =
bcfg boot add 9 fs0:\\marker.efi "Written through smmvar.efi"
NSH
  printf 'not an image: only its path matters\n' > marker.efi
  cp esp.img esp-driver.log.img
fi
# smmvar vm, smmvar convert, then plain OVMF with the converted store.
driver_leg() {
  "$smmvar" vm --image driver.img --shell driver.nsh --efi "$efi" --file marker.efi --timeout 200 > vm.log 2>&1 || {
    echo "smmvar vm failed: $(tail -n 1 vm.log)" > driver.log; return 0; }
  "$smmvar" convert --from driver.img --to driver.fd --format edk2 > driver-convert.log 2>&1 || {
    echo "smmvar convert failed: $(cat driver-convert.log)" > driver.log; return 0; }
  boot driver.fd driver.log "Shell> reset -s"
}

boot sb-off.fd shell.log "Shell> reset -s" &
boot roundtrip.fd secure.log "No bootable option" &
[ -z "$linux" ] && boot linux.fd linux.log "== done" &
[ -z "$driver" ] && driver_leg &
wait

status=0
expect() {  # LOG TEXT WHAT
  if grep -aqF -- "$2" "$1"; then echo "ok: $3"; else echo "FAILED: $3 (no '$2' in $1)"; status=1; fi
}
expect shell.log "Shell> dmpstore -all" "OVMF reached its Shell from the converted store"
expect shell.log "Variable NV+RT+BS+AT 'EFIGlobalVariable:PK' DataSize = 0x3ED" "dmpstore shows PK"
expect shell.log "Variable NV+RT+BS+AT 'EFIGlobalVariable:KEK' DataSize = 0xA05" "dmpstore shows KEK"
expect shell.log "Variable NV+RT+BS+AT 'D719B2CB-3D3A-4596-A3BC-DAD00E67656F:db' DataSize = 0xC47" "dmpstore shows db"
expect shell.log "Variable NV+RT+BS+AT 'D719B2CB-3D3A-4596-A3BC-DAD00E67656F:dbx' DataSize = 0x4C" "dmpstore shows dbx"
expect shell.log "Variable NV+RT+BS '5D1F0C42-8F3A-4B6E-9A21-7C3E2B9D0E11:ConvertCheck' DataSize = 0x09" \
  "dmpstore shows the variable the service wrote"
expect shell.log "68 65 6C 6C 6F 20 65 75-66" "with its data"
grep -aA1 "'EFIGlobalVariable:SetupMode' DataSize = 0x01" shell.log | tail -n 1 > setup-mode.log
expect setup-mode.log "00000000: 00 " "OVMF is in User Mode: PK is enrolled"
expect secure.log "\"EFI Internal Shell\"" "OVMF tried its Shell with Secure Boot on"
expect secure.log "Security Violation" "the enrolled keys refused the unsigned Shell"
if [ -z "$linux" ]; then
  expect linux.log "ConvertCheck-5d1f0c42-8f3a-4b6e-9a21-7c3e2b9d0e11" "Linux lists the variable the service wrote"
  for key in PK-8be4df61-93ca-11d2-aa0d-00e098032b8c KEK-8be4df61-93ca-11d2-aa0d-00e098032b8c \
             db-d719b2cb-3d3a-4596-a3bc-dad00e67656f dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f; do
    expect linux.log "$key" "Linux lists ${key%%-*}"
  done
  expect linux.log "SecureBoot disabled" "mokutil --sb-state reads the state (Secure Boot switched off for the Shell)"
  expect linux.log "CN=Debian UEFI Secure Boot (PK" "mokutil --pk shows the enrolled Platform Key"
  expect linux.log "CN=Microsoft Corporation KEK CA 2011" "mokutil --kek shows the enrolled KEK"
  expect linux.log "CN=Microsoft Windows Production PCA 2011" "mokutil --db shows the enrolled db"
else
  echo "$linux"
fi
if [ -z "$driver" ]; then
  expect vm.log "smmvar vm: the script ran" "smmvar vm ran the Shell's writes on the driver"
  expect driver.log "Shell> dmpstore -all" "OVMF without our driver reached its Shell from the driver's store"
  # The Shell's variables and its boot option with their data; the boot manager's options by name.
  boot_names=$("$smmvar" list --image driver.img | awk -v g="$global" '$1 == g {print $NF}' | grep -E '^Boot[0-9A-F]{4}$' || true)
  user_option=""
  for name in $boot_names; do
    "$smmvar" get --image driver.img --raw "$global" "$name" | iconv -f UTF-16LE -t ASCII -c | grep -aq "Written through smmvar" &&
      user_option=$name
  done
  [ -n "$user_option" ] && echo "ok: bcfg wrote $user_option through the driver" || { echo "FAILED: no bcfg option in the driver's image"; status=1; }
  [ "$(echo $boot_names | wc -w)" -ge 2 ] && echo "ok: the driver's image holds the boot options $(echo $boot_names)" ||
    { echo "FAILED: the boot manager wrote no option of its own through the driver: $boot_names"; status=1; }
  for name in $boot_names; do
    expect driver.log "'EFIGlobalVariable:$name' DataSize" "dmpstore shows $name"
  done
  for name in $driver_names $user_option; do
    guid=$driver_guid label="${driver_guid^^}:$name"
    case $name in Boot*) guid=$global label="EFIGlobalVariable:$name" ;; esac
    want=$("$smmvar" get --image driver.img --raw "$guid" "$name" | od -An -v -tx1 | tr -d ' \n')
    # dmpstore: "Variable ATTRS 'LABEL' DataSize = 0xNN", then lines "  OFFSET: XX XX ...-XX ...  *ASCII*".
    got=$(awk -v l="'$label'" 'index($0, l) && /^Variable / {on = 1; next}
                               on && /^  [0-9A-F]+: / {sub(/^  [0-9A-F]+: /, ""); sub(/ *\*.*$/, ""); printf "%s ", $0; next}
                               {on = 0}' driver.log | tr -d ' -' | tr 'A-F' 'a-f')
    if [ -n "$want" ] && [ "$got" = "$want" ]; then echo "ok: dmpstore shows $label with its data"
    else echo "FAILED: $label: the driver's image holds '$want', dmpstore shows '$got'"; status=1; fi
  done
  text=$(printf 'written by smmvar.efi' | iconv -f ASCII -t UTF-16LE | od -An -v -tx1 | tr -d ' \n')
  [ "$("$smmvar" get --image driver.img --raw "$driver_guid" DriverText | od -An -v -tx1 | tr -d ' \n')" = "$text" ] &&
    echo "ok: the driver stored the Shell's text" || { echo "FAILED: DriverText is not the Shell's text"; status=1; }
  grep -aqF "${driver_guid^^}:Deleted'" driver.log && { echo "FAILED: a deleted variable came back"; status=1; } ||
    echo "ok: the deleted variable stays deleted"
else
  echo "$driver"
fi
if [ $status -ne 0 ]; then
  echo "--- shell.log"; tail -n 60 shell.log; echo "--- secure.log"; tail -n 30 secure.log
  [ -f linux.log ] && { echo "--- linux.log"; tail -n 60 linux.log; }
  [ -f vm.log ] && { echo "--- vm.log"; tail -n 40 vm.log; }
  [ -f driver.log ] && { echo "--- driver.log"; tail -n 60 driver.log; }
fi
exit $status

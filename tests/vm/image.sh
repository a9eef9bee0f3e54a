#!/usr/bin/env bash
# Builds the test bed's Debian 12 guest image with mmdebstrap from Debian's archive and prints the
# directory that holds it: root.raw (ext4, the whole root file system), vmlinuz and initrd.img.
# The image is cached under $KORVEX_VM_CACHE (default /var/cache/korvex-vm), keyed by a hash of
# its recipe: the architecture, the package list, the hooks and the archive. A foreign
# architecture's maintainer scripts run through qemu-user-static, registered with binfmt_misc here
# when the kernel does not know that architecture's binaries yet.
#   tests/vm/image.sh [amd64|arm64]
set -euo pipefail
arch=${1:-amd64}
cache=${KORVEX_VM_CACHE:-/var/cache/korvex-vm}

# Enough for systemd, udev and the serial drivers (the kernel's modules), the agent's libraries,
# the test host (python3-websockets) and the TLS-terminating reverse proxy in front of it
# (nginx-light). passwd: the package's postinst creates its account.
packages=(
  systemd-sysv udev kmod initramfs-tools passwd procps
  libssl3 libstdc++6 python3 python3-websockets nginx-light linux-image-$arch
)

# The guest's side of the bed: the host name, the root file system on the first virtio disk, the
# bed's shared directory (9p) and the command channel (a virtio serial port) that the driver
# outside uses to run commands. Nothing in the image talks to a network.
hooks=(
  'echo korvex-vm >"$1/etc/hostname"'
  'printf "127.0.1.1 korvex-vm\n" >>"$1/etc/hosts"'
  'printf "/dev/vda / ext4 rw,errors=remount-ro 0 1\nbed /bed 9p trans=virtio,version=9p2000.L,msize=262144,nofail 0 0\n" >"$1/etc/fstab"'
  'mkdir -p "$1/bed"'
  'printf "[Unit]\nDescription=Test bed command channel\nRequiresMountsFor=/bed\n[Service]\nExecStart=/usr/bin/python3 /bed/guest/channel.py /dev/virtio-ports/bed\nRestart=always\nRestartSec=1\n[Install]\nWantedBy=multi-user.target\n" >"$1/etc/systemd/system/bed-channel.service"'
  'printf "[Unit]\nDescription=Test bed Korvex host on the loopback\nRequiresMountsFor=/bed\n[Service]\nExecStart=/usr/bin/python3 /bed/guest/host.py\nRestart=always\nRestartSec=1\n[Install]\nWantedBy=multi-user.target\n" >"$1/etc/systemd/system/bed-host.service"'
  'chroot "$1" systemctl enable bed-channel.service bed-host.service'
  'passwd --root "$1" -d root'
  'cp "$1"/boot/vmlinuz-* "$1/../vmlinuz" && cp "$1"/boot/initrd.img-* "$1/../initrd.img"'
)
sources=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)

key=$(printf '%s\n' "$arch" "${packages[@]}" "${hooks[@]}" "${sources[@]}" | sha256sum | cut -c1-16)
image=$cache/$arch-$key
if [[ -f $image/root.raw ]]; then
  echo "$image"
  exit 0
fi

# The image's binaries must run on this machine while mmdebstrap configures them.
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  binfmt=/proc/sys/fs/binfmt_misc
  case $arch in
    arm64) qemu_arch=aarch64 ;;
    *) qemu_arch=$arch ;;
  esac
  if [[ ! -f $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  if [[ ! -f $binfmt/qemu-$qemu_arch ]]; then
    # qemu-user-static's registration: the interpreter opened now (flag F), so it works in a chroot.
    cat "/usr/lib/binfmt.d/qemu-$qemu_arch.conf" >"$binfmt/register"
  fi
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root"
customize=()
for hook in "${hooks[@]}"; do
  customize+=(--customize-hook="$hook")
done
IFS=,
mmdebstrap --quiet --variant=apt --architectures="$arch" --include="${packages[*]}" \
  "${customize[@]}" bookworm "$work/root" "${sources[@]}"
unset IFS
rm -rf "$work/root/var/cache/apt/archives"/*.deb
# To standard error: mke2fs says "Creating regular file" even when quiet, and standard output
# carries only the image's path.
mkfs.ext4 -q -L root -d "$work/root" "$work/root.raw" 3G >&2
rm -rf "$work/root"
mv "$work" "$image"
trap - EXIT
echo "$image"

"""Boots one of our aarch64 images on the real firmware under QEMU, for people and for tests.

    import machine
    with machine.boot("Shell.efi", files=[("startup.nsh", "startup.nsh")], args="-nostartup") as vm:
        vm.expect("Shell> ")
        vm.sendline("ver")
        vm.expect("UEFI")
        vm.wait_exit()

The firmware (Debian's u-boot-qemu) reads a prepared environment from pflash, loads the image from
the disk's FAT partition and powers off when the image returns, so a run takes about a second.
Console text is compared with carriage returns removed: the serial line sends "\\r\\n" as "\\r\\r\\n".
"""

import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import disk  # noqa: E402
import ubootenv  # noqa: E402

QEMU = "qemu-system-aarch64"
FIRMWARE = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"


class MachineError(Exception):
    pass


def check_host():
    """Fails with the missing package's name when QEMU or the firmware is absent."""
    if shutil.which(QEMU) is None:
        raise MachineError(f"{QEMU} not found: install the qemu-system-arm package")
    if not os.path.isfile(FIRMWARE):
        raise MachineError(f"{FIRMWARE} not found: install the u-boot-qemu package")


def prepare(workdir, image, files=(), args=None, size_mib=64):
    """Writes disk.img and env.fd into workdir; returns their paths."""
    disk_path = os.path.join(workdir, "disk.img")
    env_path = os.path.join(workdir, "env.fd")
    try:
        disk.make_disk(disk_path, image, files, size_mib)
        ubootenv.make_environment(env_path, args)
    except (disk.DiskError, ubootenv.EnvImageError) as error:
        raise MachineError(str(error)) from None
    return disk_path, env_path


def command_line(disk_path, env_path, memory_mib=512, network=False, snapshot=False):
    """The QEMU command for the prepared files, with the serial console on standard input and output.
    A chardev with signal=off passes Ctrl-C to the guest; -no-reboot makes a reset end QEMU."""
    command = [QEMU, "-M", "virt", "-cpu", "cortex-a57", "-m", str(memory_mib), "-bios", FIRMWARE,
               "-drive", f"if=pflash,unit=1,format=raw,file={env_path},readonly=on",
               "-drive", f"if=none,id=disk0,format=raw,file={disk_path}",
               "-device", "virtio-blk-device,drive=disk0",
               "-display", "none", "-monitor", "none",
               "-chardev", "stdio,id=c0,signal=off", "-serial", "chardev:c0", "-no-reboot"]
    if network:
        command += ["-netdev", "user,id=n0,restrict=on", "-device", "virtio-net-device,netdev=n0"]
    else:
        command += ["-nic", "none"]
    if snapshot:
        command.append("-snapshot")
    return command


def _pattern(text):
    # re.escape writes a newline as backslash-newline; let any carriage returns precede it.
    return re.compile(re.escape(text).replace("\\\n", "\r*\n"))


class Session:
    """A running machine driven through its serial console with pexpect."""

    def __init__(self, command, workdir, owns_workdir):
        try:
            import pexpect
        except ImportError:
            raise MachineError("python3 pexpect not found: install the python3-pexpect package") from None
        self._pexpect = pexpect
        self.workdir = workdir
        self._owns_workdir = owns_workdir
        self.transcript = []
        self.child = pexpect.spawn(command[0], command[1:], encoding="utf-8", codec_errors="replace",
                                   echo=False, timeout=30)
        self.child.logfile_read = self

    # pexpect writes everything it reads here, so a failure can show what the console said.
    def write(self, text):
        self.transcript.append(text)

    def flush(self):
        pass

    def output(self):
        """Everything the console printed so far, without carriage returns."""
        return "".join(self.transcript).replace("\r", "")

    def expect(self, text, timeout=30):
        """Waits for `text` (line ends may arrive as \\r\\r\\n); returns the console text before it."""
        try:
            self.child.expect(_pattern(text), timeout=timeout)
        except self._pexpect.TIMEOUT:
            raise MachineError(f"timed out after {timeout} s waiting for {text!r}\n--- console ---\n"
                               f"{self.output()[-3000:]}") from None
        except self._pexpect.EOF:
            raise MachineError(f"the machine stopped before printing {text!r}\n--- console ---\n"
                               f"{self.output()[-3000:]}") from None
        return self.child.before.replace("\r", "")

    def send(self, text, delay=0.01):
        """Types `text`, one character at a time: the firmware polls the UART and keeps no deep queue."""
        for character in text:
            self.child.send(character)
            if delay:
                time.sleep(delay)

    def sendline(self, text=""):
        self.send(text + "\r")

    def wait_exit(self, timeout=30):
        """Waits for QEMU to end (the firmware powers off when the image returns); returns its status."""
        try:
            self.child.expect(self._pexpect.EOF, timeout=timeout)
        except self._pexpect.TIMEOUT:
            raise MachineError(f"the machine did not power off within {timeout} s\n--- console ---\n"
                               f"{self.output()[-3000:]}") from None
        self.child.close()
        return self.child.exitstatus

    def close(self):
        if self.child.isalive():
            self.child.terminate(force=True)
        self.child.close()
        if self._owns_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def boot(image, files=(), args=None, workdir=None, memory_mib=512, network=False):
    """Prepares a disk and environment for `image` (in workdir, or a temporary folder removed at close)
    and starts the machine; returns the Session."""
    check_host()
    owns = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="qemu-")
    try:
        disk_path, env_path = prepare(workdir, image, files, args)
        return Session(command_line(disk_path, env_path, memory_mib, network), workdir, owns)
    except BaseException:
        if owns:
            shutil.rmtree(workdir, ignore_errors=True)
        raise

#!/usr/bin/env python3
"""Boot tests: run the image in QEMU through scripts/boot and assert on what
the test kernel reports (or on the halt screen for the bad images).

    boot_test.py --build-dir BUILD --case NAME [--keep DIR]
    boot_test.py --list

A case is named CASE-ROAD after the road it runs, one of scripts/boot's
(scripts/boot --list-roads), so that scripts/boot --road ROAD reruns it by
hand; it may run no other.  The table CASES at the end maps every name to
its function.  --list prints every case as a "ROAD CASE" line, from which
CMake makes the test boot.ROAD.CASE.
"""

import argparse
import functools
import lzma
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOOT = os.path.join(ROOT, "scripts", "boot")
HALTED = " -- System halted"
LINKED_VIRTUAL_BASE = 0xFFFFFFFF81000000
KERNEL_LINK_BASE = 0x1000000

# The command line exercises spaces, double quotes, a comma (which QEMU's
# module list needs escaped) and "nokaslr", which fixes the placement so the
# addresses can be compared exactly.
CMDLINE = 'nokaslr console=ttyS0 rig.marker=12345 rig.list=a,b "quoted value" last'

# Where the test loader puts the protected-mode part, per road: the classic
# 1 MiB for the 32-bit entry, an address above 16 MiB for the 64-bit one.
ROAD_PM = {"direct32": 0x100000, "direct64": 0x3000000}


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------------------
def header_fields(image):
    data = open(image, "rb").read(0x1000)
    setup_sectors = data[0x1F1] or 4
    fields = {
        "pm_offset": (setup_sectors + 1) * 512,
        "load_alignment": struct.unpack_from("<I", data, 0x230)[0],
        "compressed_offset": struct.unpack_from("<I", data, 0x248)[0],
        "compressed_length": struct.unpack_from("<I", data, 0x24C)[0],
        "work_area_size": struct.unpack_from("<I", data, 0x260)[0],
    }
    expect(data[0x202:0x206] == b"HdrS", f"{image}: no HdrS header")
    # The PE header's SizeOfImage runs from the file's start to the end of
    # the protected-mode part's memory image.
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] == b"PE\0\0":
        fields["image_memory_size"] = struct.unpack_from("<I", data, pe + 24 + 56)[0] - fields["pm_offset"]
    return fields


def boot(args, work, road, image, append="", initrd=None, pm=None, timeout=60, qemu_args=(), memory=None,
         loader_args=None, keys=(), loader_config=None, boot_args=(), transcript=None):
    """Runs scripts/boot; returns its exit status, its result, the serial
    output and the final screen.  scripts/boot's own output is printed, and
    appended to the list transcript when one is given."""
    expect(CASE_ROAD in (None, road), f"the case is named for the {CASE_ROAD} road but boots the {road} road")
    out = os.path.join(work, "out-" + road)
    command = [sys.executable, BOOT, "--road", road, "--build-dir", args.build_dir,
               "--image", image, "--timeout", str(timeout), "--out-dir", out, "--quiet"]
    if memory:
        command += ["--memory", memory]
    if loader_args is not None:
        command += ["--disk-loader-args", loader_args]
    command += ["--keys=" + k for k in keys]
    command += ["--qemu-arg=" + a for a in qemu_args]
    if loader_config:
        command += ["--loader-config", loader_config]
    command += list(boot_args)
    if append:
        command += ["--append", append]
    if initrd:
        command += ["--initrd", initrd]
    if pm is not None:
        command += ["--pm", hex(pm)]
    print("+ " + " ".join(command), flush=True)
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(proc.stdout, flush=True)
    if transcript is not None:
        transcript.append(proc.stdout)
    serial = open(os.path.join(out, "serial.log"), encoding="latin-1").read() \
        if os.path.exists(os.path.join(out, "serial.log")) else ""
    screen = open(os.path.join(out, "screen.txt"), encoding="latin-1").read() \
        if os.path.exists(os.path.join(out, "screen.txt")) else ""
    if serial:
        print("--- serial ---\n" + serial, flush=True)
    result = re.search(r"boot: result=(\S+)", proc.stdout)
    return proc.returncode, (result.group(1) if result else None), serial, screen


def unquote(text):
    """Reverses the kernel's quoting of the command line."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c == "\\" and text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif c == "\\":
            out.append(ord(text[i + 1]))
            i += 2
        else:
            out.append(ord(c))
            i += 1
    return bytes(out)


def report_value(serial, key_line, field):
    """The value of field=... on the first report line that starts with key_line."""
    for line in serial.splitlines():
        if line.startswith("TESTKERNEL: " + key_line):
            m = re.search(r"(?:^| )" + re.escape(field) + r"=(\S+)", line[len("TESTKERNEL: "):])
            if m:
                return m.group(1)
    raise Failure(f"report has no {field}= on a '{key_line}' line")


def write_initrd(work, size, seed):
    """An initial RAM disk of size bytes drawn from seed, and its path."""
    rng = random.Random(seed)
    payload = bytes(rng.getrandbits(8) for _ in range(size))
    path = os.path.join(work, "initrd.bin")
    with open(path, "wb") as f:
        f.write(payload)
    return path, payload


def reported_cmdline(serial):
    """The command line the kernel reports, still in its quoted form."""
    m = re.search(r"^TESTKERNEL: cmdline=\"(.*)\"$", serial, re.M)
    expect(m is not None, "no command line in the report")
    return m.group(1)


def expect_cmdline(serial, cmdline):
    quoted = reported_cmdline(serial)
    expect(unquote(quoted) == cmdline.encode(), f"command line differs: {quoted!r}")


def expect_nokaslr_placement(serial, output):
    """Under "nokaslr" the kernel sits at output, runs at its link address and
    is not relocated."""
    physical = int(report_value(serial, "physical", "physical"), 16)
    virtual = int(report_value(serial, "physical", "virtual"), 16)
    expect(physical == output, f"physical {physical:#x}, expected {output:#x}")
    expect(virtual == LINKED_VIRTUAL_BASE, f"virtual {virtual:#x}, expected the link address")
    expect(report_value(serial, "placement", "relocated") == "no", "relocated under nokaslr")
    expect(report_value(serial, "loader", "randomised") == "no", "placement flag set under nokaslr")


def expect_initrd(serial, payload):
    expect(int(report_value(serial, "initrd", "size")) == len(payload), "initrd size differs")
    crc = int(report_value(serial, "initrd", "crc32"), 16)
    expect(crc == zlib.crc32(payload), f"initrd checksum {crc:#x} != {zlib.crc32(payload):#x}")


# ---------------------------------------------------------------------------
def case_report(args, work, road, pm=None):
    image = os.path.join(args.build_dir, "bootimage")
    hdr = header_fields(image)
    initrd, payload = write_initrd(work, 300_001, 20261217)
    pm = ROAD_PM[road] if pm is None else pm
    status, result, serial, _ = boot(args, work, road, image, CMDLINE, initrd, pm)

    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")

    expect_cmdline(serial, CMDLINE)
    expect_initrd(serial, payload)

    # With "nokaslr" the kernel lands at the entries' output address and is
    # not relocated.
    alignment = hdr["load_alignment"] or 0x200000
    output = max((pm + alignment - 1) // alignment * alignment, KERNEL_LINK_BASE)
    expect_nokaslr_placement(serial, output)

    expect(int(report_value(serial, "memory count", "count")) > 0, "empty memory table")
    expect(report_value(serial, "memory kernel-in-usable-ram", "kernel-in-usable-ram") == "ok",
           "kernel outside usable RAM")
    expect(report_value(serial, "loader", "id") == "0xff", "loader id not passed on")
    expect(report_value(serial, "firmware", "kind") == "none", "firmware block set without EFI")
    expect(report_value(serial, "display", "columns") == "80", "text screen not passed on")
    expect(report_value(serial, "setup-record", "type") == "0x7e57", "setup record not passed on")
    expect('body="test loader record"' in serial, "setup record body differs")
    # The loader presets no root pointer: the image finds SeaBIOS's.
    expect_root_pointer(serial)


def expect_root_pointer(serial):
    rsdp = int(report_value(serial, "acpi", "rsdp"), 16)
    expect(rsdp != 0, "no ACPI root pointer found")
    expect(report_value(serial, "acpi", "signature") == "ok", "ACPI root pointer without signature")


# Without "nokaslr" the placement is random; assert only what always holds,
# and that the virtual address moves in at least one of a few boots (it
# stays at the link address with a chance of about 1 in 500 per boot).
RANDOM_CMDLINE = 'console=ttyS0 rig.marker=12345 "quoted value" last'
RANDOM_BOOTS = 3


def expect_randomised_report(serial, initrd_bytes, limit=None):
    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(report_value(serial, "loader", "randomised") == "yes", "placement flag not set")
    physical = int(report_value(serial, "physical", "physical"), 16)
    span = int(report_value(serial, "physical", "span"), 16)
    expect(physical % 0x200000 == 0, f"physical {physical:#x} not 2 MiB aligned")
    expect(physical >= KERNEL_LINK_BASE, f"physical {physical:#x} below the link base")
    if limit is not None:
        expect(physical + span <= limit, f"kernel [{physical:#x}, +{span:#x}) beyond the mem= limit {limit:#x}")
    expect(report_value(serial, "memory kernel-in-usable-ram", "kernel-in-usable-ram") == "ok",
           "kernel outside usable RAM")
    expect(int(report_value(serial, "initrd", "size")) == initrd_bytes, "initrd size differs")
    for kind in ("64-bit", "sign-extended-32", "pc-relative-absolute"):
        expect(f"TESTKERNEL: relocation kind={kind} " in serial and
               re.search(r"^TESTKERNEL: relocation kind=" + re.escape(kind) + r" fields=\d+ ok$", serial, re.M),
               f"{kind} relocations not ok")
    expect_root_pointer(serial)
    return report_value(serial, "placement", "relocated") == "yes"


def case_randomised(args, work, road):
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 200_000, 7)
    pm = ROAD_PM.get(road, 0x3000000)
    relocated = 0
    for _ in range(RANDOM_BOOTS):
        status, result, serial, _ = boot(args, work, road, image, RANDOM_CMDLINE, initrd, pm)
        expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
        relocated += expect_randomised_report(serial, len(payload))
    expect(relocated > 0, f"virtual address at the link address in all {RANDOM_BOOTS} boots")
    # A memory limit keeps the whole kernel below it.
    limit = 0x8000000
    status, result, serial, _ = boot(args, work, road, image, RANDOM_CMDLINE + " mem=128M", initrd, pm)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass with mem= (result={result})")
    expect_randomised_report(serial, len(payload), limit)
    # A user range keeps the kernel out of [16 MiB, 384 MiB).
    status, result, serial, _ = boot(args, work, road, image, RANDOM_CMDLINE + " memmap=368M$16M", initrd, pm)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass with memmap= (result={result})")
    expect_randomised_report(serial, len(payload))
    physical = int(report_value(serial, "physical", "physical"), 16)
    expect(physical >= 384 << 20, f"physical {physical:#x} inside the memmap range")


def case_five_level(args, work):
    """The loader enters with five-level paging on: the image leaves it, and
    the kernel runs with four levels, at the entries' output address under
    "nokaslr" and placed at random without it."""
    road = "direct64-la57"
    image = os.path.join(args.build_dir, "bootimage")
    pm = 0x3000000
    status, result, serial, _ = boot(args, work, road, image, "nokaslr console=ttyS0", None, pm)
    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect(report_value(serial, "paging", "levels") == "4", "kernel entered with five-level paging")
    expect(int(report_value(serial, "physical", "physical"), 16) == pm, "kernel not at the output address")
    expect(report_value(serial, "placement", "relocated") == "no", "relocated under nokaslr")
    expect_root_pointer(serial)
    status, result, serial, _ = boot(args, work, road, image, "console=ttyS0", None, pm)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass without nokaslr (result={result})")
    expect(report_value(serial, "paging", "levels") == "4", "kernel entered with five-level paging")
    expect_randomised_report(serial, 0)


def expect_halt(args, work, road, image, message):
    status, result, serial, screen = boot(args, work, road, image, "nokaslr",
                                          None, ROAD_PM[road], timeout=60)
    expect(status != 0, "a bad image passed")
    expect("TESTKERNEL:" not in serial, "the test kernel ran from a bad image")
    expect(result == "halted", f"expected a halt, got result={result}")
    expect(message in screen, f"screen lacks {message!r}")
    expect(HALTED in screen, f"screen lacks {HALTED!r}")


def corrupt_payload_image(args, work):
    """The default image with one byte flipped in the middle of its XZ
    stream, which the stream's checks must catch."""
    image = os.path.join(args.build_dir, "bootimage")
    hdr = header_fields(image)
    data = bytearray(open(image, "rb").read())
    at = hdr["pm_offset"] + hdr["compressed_offset"] + (hdr["compressed_length"] - 4) // 2
    data[at] ^= 0xFF
    bad = os.path.join(work, "corrupt.img")
    with open(bad, "wb") as f:
        f.write(data)
    return bad


def case_corrupt_payload(args, work, road):
    expect_halt(args, work, road, corrupt_payload_image(args, work), "XZ-compressed data is corrupt")


def case_misaligned_segment(args, work, road):
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_misaligned.elf")
    bad = pack_unchecked(args, work, kernel, "misaligned")
    expect_halt(args, work, road, bad, "Alignment of LOAD segment isn't multiple of 2MB")


def pack_kernel(args, work, kernel, name, unchecked=False):
    """Packs a kernel file with make-image (with its checks, or --unchecked)
    and returns the image."""
    tool = os.path.join(args.build_dir, "image/build/make-image")
    pm_link = os.path.join(args.build_dir, "image/pm-link.txt")
    for path in (kernel, tool, pm_link):
        expect(os.path.exists(path), f"missing {path}")
    out = os.path.join(work, name + ".img")
    command = [tool, "--kernel", kernel, "--out", out, "--pm-link", pm_link,
               "--work-dir", os.path.join(work, "pack-" + name)] + (["--unchecked"] if unchecked else [])
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, check=True)
    return out


def pack_unchecked(args, work, kernel, name):
    return pack_kernel(args, work, kernel, name, unchecked=True)


def damaged_kernel(args, work, name, damage):
    """The test kernel's ELF file with damage(data, program_headers) applied;
    program_headers lists (offset of the header, p_type, p_flags) per entry."""
    source = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel.elf")
    data = bytearray(open(source, "rb").read())
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phnum = struct.unpack_from("<H", data, 0x38)[0]
    headers = [(phoff + 56 * i,) + struct.unpack_from("<II", data, phoff + 56 * i) for i in range(phnum)]
    damage(data, headers)
    path = os.path.join(work, name + ".elf")
    with open(path, "wb") as f:
        f.write(data)
    return path


def entry_in_read_only_data(data, headers):
    """e_entry moved into the loadable segment that is not executable."""
    at = next(h for h, kind, flags in headers if kind == 1 and not flags & 1)
    struct.pack_into("<Q", data, 0x18, struct.unpack_from("<Q", data, at + 0x18)[0])


def segment_past_its_memory(data, headers):
    """The last loadable segment keeps its file bytes but gets memory size 0
    and a physical address 16 MiB past the link base: the work area is sized
    from memory sizes, so its file bytes would land beyond it."""
    at = [h for h, kind, _ in headers if kind == 1][-1]
    struct.pack_into("<Q", data, at + 0x18, KERNEL_LINK_BASE + 0x1000000)
    struct.pack_into("<Q", data, at + 0x28, 0)


def loadable_headers(headers):
    return [h for h, kind, _ in headers if kind == 1]


def destination_over_earlier_destination(data, headers):
    """The second loadable segment's destination starts 4 KiB into the
    first's, which is placed before it."""
    first, second = loadable_headers(headers)[:2]
    struct.pack_into("<Q", data, second + 0x18, struct.unpack_from("<Q", data, first + 0x18)[0] + 0x1000)


def later_file_data_under_earlier_destination(data, headers):
    """The second loadable segment's file data moved to file offset 0x1000,
    which the first segment's destination (offset 0 on) covers before the
    second is moved."""
    first, second = loadable_headers(headers)[:2]
    expect(struct.unpack_from("<Q", data, first + 0x20)[0] > 0x1000, "the first segment is too short")
    struct.pack_into("<Q", data, second + 8, 0x1000)


def destination_over_relocation_table(data, headers):
    """The last loadable segment's destination starts 4 KiB below the end of
    the file, where the relocation table of an unchecked pack begins."""
    last = loadable_headers(headers)[-1]
    struct.pack_into("<Q", data, last + 0x18, KERNEL_LINK_BASE + len(data) - 0x1000)


def case_unchecked_kernel(args, work, road):
    """Kernels that make-image refuses, packed with --unchecked: the unpacker
    halts with the ELF message instead of jumping or writing wild, or of
    moving a segment onto bytes it has yet to use."""
    for name, damage in (("entry-outside-code", entry_in_read_only_data),
                         ("segment-past-memory", segment_past_its_memory),
                         ("over-earlier-destination", destination_over_earlier_destination),
                         ("over-later-file-data", later_file_data_under_earlier_destination),
                         ("over-relocation-table", destination_over_relocation_table)):
        print(f"--- {name}", flush=True)
        image = pack_unchecked(args, work, damaged_kernel(args, work, name, damage), name)
        expect_halt(args, work, road, image, "Kernel is not a valid ELF file")


def decoded_payload(image):
    """The image's payload, decoded: the executable and the relocation table."""
    hdr = header_fields(image)
    data = open(image, "rb").read()
    start = hdr["pm_offset"] + hdr["compressed_offset"]
    return lzma.decompress(data[start:start + hdr["compressed_length"] - 4], format=lzma.FORMAT_XZ)


def program_headers(elf):
    phoff = struct.unpack_from("<Q", elf, 0x20)[0]
    phnum = struct.unpack_from("<H", elf, 0x38)[0]
    # (p_type, p_offset, p_paddr, p_filesz, p_memsz) per entry.
    return [struct.unpack_from("<I4xQ8xQQQ", elf, phoff + 56 * i) for i in range(phnum)]


def expect_packed_kernel_boots(args, work, road, image):
    """Under "nokaslr" and at random places: the kernel runs and checks
    itself, its relocations included, and is relocated in at least one of
    RANDOM_BOOTS boots."""
    status, result, serial, _ = boot(args, work, road, image, CMDLINE, None, ROAD_PM[road])
    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    for _ in range(RANDOM_BOOTS):
        status, result, serial, _ = boot(args, work, road, image, RANDOM_CMDLINE, None, ROAD_PM[road])
        expect(result == "pass" and status == 0, f"scripts/boot did not pass at random (result={result})")
        if expect_randomised_report(serial, 0):
            return
    expect(False, f"virtual address at the link address in all {RANDOM_BOOTS} boots")


def case_debug_kernel(args, work, road):
    """The test kernel built with debug information: make-image packs what is
    loaded, so the payload is the plain test kernel's, byte for byte, and the
    image boots."""
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_debug.elf")
    elf = open(kernel, "rb").read()
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", elf, 0x3C)
    names_at = struct.unpack_from("<Q", elf, shoff + 64 * shstrndx + 0x18)[0]
    names = [elf[names_at + struct.unpack_from("<I", elf, shoff + 64 * i)[0]:].split(b"\0", 1)[0]
             for i in range(shnum)]
    debug = [n for n in names if n.startswith(b".debug_") or n.startswith(b".rela.debug_")]
    expect(debug, "the debug test kernel carries no debug sections")
    image = pack_kernel(args, work, kernel, "debug")
    payload = decoded_payload(image)
    plain = decoded_payload(os.path.join(args.build_dir, "bootimage"))
    print(f"kernel file {len(elf)} bytes ({len(debug)} debug sections), payload {len(payload)} bytes", flush=True)
    expect(payload == plain, "the payload differs from the plain test kernel's")
    expect(struct.unpack_from("<Q", payload, 0x28)[0] == 0, "the payload's executable has section headers")
    expect_packed_kernel_boots(args, work, road, image)


def case_bss_segment_kernel(args, work, road):
    """The test kernel linked with its zero-initialised data in a loadable
    segment of its own (file offset 0, no file data): make-image packs it
    with its checks, and it boots."""
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_bss.elf")
    loads = [h for h in program_headers(open(kernel, "rb").read()) if h[0] == 1]
    expect(loads[-1][1] == 0 and loads[-1][3] == 0 and loads[-1][4] > 0,
           "the last loadable segment is not zero-initialised memory only")
    expect_packed_kernel_boots(args, work, road, pack_kernel(args, work, kernel, "bss"))


def loadable_segments(elf):
    """(p_offset, p_vaddr, p_paddr, p_filesz, p_memsz) of every loadable header."""
    phoff = struct.unpack_from("<Q", elf, 0x20)[0]
    phnum = struct.unpack_from("<H", elf, 0x38)[0]
    headers = [struct.unpack_from("<I4xQQQQQ", elf, phoff + 56 * i) for i in range(phnum)]
    return [h[1:] for h in headers if h[0] == 1]


def case_moving_up_kernel(args, work, road):
    """The test kernel linked with 4 MiB more between its read-only and its
    writable data in memory than in the file: the unpacker moves the last
    segment up from its file offset, over the end of the decoded executable,
    which make-image pads for it; the kernel boots and checks itself."""
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_moving_up.elf")
    last = loadable_segments(open(kernel, "rb").read())[-1]
    expect(last[2] - KERNEL_LINK_BASE > last[0], "the last loadable segment does not move up")
    expect_packed_kernel_boots(args, work, road, pack_kernel(args, work, kernel, "moving-up"))


def case_empty_segment_kernel(args, work, road):
    """The test kernel linked with a program header that no section goes
    into, which ld makes a loadable segment with nothing in it at address 0:
    make-image packs it with its checks, and unchecked, and both boot."""
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_empty.elf")
    loads = loadable_segments(open(kernel, "rb").read())
    expect(any(h[1:] == (0, 0, 0, 0) for h in loads), "the kernel has no empty loadable segment")
    expect_packed_kernel_boots(args, work, road, pack_kernel(args, work, kernel, "empty"))
    expect_packed_kernel_boots(args, work, road, pack_unchecked(args, work, kernel, "empty-unchecked"))


ROAD_TIMEOUT = {"ovmf": 60, "grub-efi": 90}


# The relocation groups that every test kernel reports.
RELOCATION_KINDS = ("64-bit", "sign-extended-32", "pc-relative-absolute")


def expect_kernel_checks_itself(args, work, road, image, kinds):
    """Under "nokaslr" and placed at random (until one boot is relocated, at
    most RANDOM_BOOTS): the kernel passes, with every relocation group of
    kinds reported ok."""
    timeout = ROAD_TIMEOUT.get(road, 60)

    def boot_and_check(cmdline):
        status, result, serial, _ = boot(args, work, road, image, cmdline, None, ROAD_PM.get(road), timeout=timeout)
        expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
        expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
        for kind in kinds:
            expect(re.search(r"^TESTKERNEL: relocation kind=" + re.escape(kind) + r" fields=\d+ ok$", serial, re.M),
                   f"{kind} relocations not ok")
        return report_value(serial, "placement", "relocated") == "yes"

    expect(not boot_and_check(CMDLINE), "relocated under nokaslr")
    for boots in range(1, RANDOM_BOOTS + 1):
        if boot_and_check(RANDOM_CMDLINE):
            break
    else:
        expect(False, f"virtual address at the link address in all {RANDOM_BOOTS} boots")
    print(f"relocated at random in boot {boots}", flush=True)


def case_percpu_kernel(args, work, road):
    """The test kernel with per-processor data in a loadable segment of its
    own linked at virtual 0 and loaded behind the read-only data: make-image
    packs it with its checks, and the kernel checks every reference to and
    from its per-processor data."""
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_percpu.elf")
    loads = loadable_segments(open(kernel, "rb").read())
    expect(any(vaddr == 0 and paddr > KERNEL_LINK_BASE and filesz > 0 for _, vaddr, paddr, filesz, _ in loads),
           "the kernel has no loadable segment with data linked at virtual 0")
    expect_kernel_checks_itself(args, work, road, pack_kernel(args, work, kernel, "percpu"),
                                RELOCATION_KINDS + ("per-processor",))


R_X86_64_GOTPCRELX = 41
R_X86_64_REX_GOTPCRELX = 42


def relaxed_instructions(elf):
    """The opcode in front of the field of every kept R_X86_64_GOTPCRELX and
    R_X86_64_REX_GOTPCRELX relocation, and how often it occurs."""
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shnum, = struct.unpack_from("<H", elf, 0x3C)
    counts = {}
    for i in range(shnum):
        sh_type, = struct.unpack_from("<I", elf, shoff + 64 * i + 4)
        offset, size = struct.unpack_from("<QQ", elf, shoff + 64 * i + 0x18)
        if sh_type != 4:  # SHT_RELA
            continue
        for at in range(offset, offset + size, 24):
            r_offset, r_info = struct.unpack_from("<QQ", elf, at)
            if r_info & 0xFFFFFFFF not in (R_X86_64_GOTPCRELX, R_X86_64_REX_GOTPCRELX):
                continue
            for file_offset, vaddr, _, filesz, _ in loadable_segments(elf):
                if vaddr + 2 <= r_offset < vaddr + filesz:
                    opcode = elf[file_offset + r_offset - vaddr - 2]
                    counts[opcode] = counts.get(opcode, 0) + 1
    return counts


def case_lld_kernel(args, work, road):
    """The test kernel compiled by clang with -fPIE and linked by ld.lld,
    which turned its references through the global offset table into direct
    instructions but kept their old kinds: make-image sorts each by the
    instruction in front of its field, and the kernel checks those fields
    (lea, direct call and jump, and the immediates of arithmetic and test)."""
    kernel = os.path.join(args.build_dir, "tests/boot/kernel/test_kernel_lld.elf")
    forms = relaxed_instructions(open(kernel, "rb").read())
    print("relaxed references by opcode: " + ", ".join(f"{op:02x}: {n}" for op, n in sorted(forms.items())), flush=True)
    for opcode, form in ((0x8D, "lea"), (0x67, "addr32 call"), (0xE9, "jmp"), (0x81, "arithmetic immediate"),
                         (0xF7, "test immediate")):
        expect(forms.get(opcode), f"the kernel holds no relaxed reference made into {form}")
    expect_kernel_checks_itself(args, work, road, pack_kernel(args, work, kernel, "lld"),
                                RELOCATION_KINDS + ("got-relaxed",))


# ---------------------------------------------------------------------------
# A loader that puts the initial RAM disk inside the work area [output,
# output + work_area_size): the image must neither move onto it nor unpack
# into it, and must name it and both ranges before it halts.
INITRD_OVERLAP = re.compile(r"Initial RAM disk (0x[0-9a-f]+)-(0x[0-9a-f]+) overlaps the work area "
                            r"(0x[0-9a-f]+)-(0x[0-9a-f]+)")


def flat_screen(screen):
    """The screen's rows run together, so that a message wrapped at the
    80th column reads as one."""
    return "".join(row.ljust(80) for row in screen.splitlines())


def expect_initrd_overlap_refusal(work, road, outcome, payload, output, work_size, saved_from, by_setup=False):
    """Checks the refusal and its message, and that the disk's bytes, read
    back from guest memory saved from saved_from on, are still the loader's.
    The decompressor halts with the message on the text screen; the setup
    program writes it to its console, the screen and the serial port, and
    stops with interrupts on, in the BIOS's world, so that such a run ends
    by the time-out."""
    status, result, serial, screen = outcome
    expect(status != 0, "the image ran on with the disk in its work area")
    expect("TESTKERNEL:" not in serial, "the test kernel ran with the disk in the work area")
    m = INITRD_OVERLAP.search(flat_screen(screen))
    expect(m is not None, "screen lacks the initial RAM disk message")
    if by_setup:
        expect(result == "timeout", f"expected the setup program to stop, got result={result}")
    else:
        expect(result == "halted", f"expected a halt, got result={result}")
        expect(HALTED in screen, f"screen lacks {HALTED!r}")
    first, last, area_first, area_last = (int(g, 16) for g in m.groups())
    print(f"initrd [{first:#x}, {last:#x}], work area [{area_first:#x}, {area_last:#x}]", flush=True)
    expect(last - first + 1 == len(payload), f"message names {last - first + 1} disk bytes, not {len(payload)}")
    expect((area_first, area_last) == (output, output + work_size - 1), "message names another work area")
    expect(output <= first < output + work_size, "the disk does not start inside the work area")
    # The relocated copy and its page tables sit at the work area's end; the
    # case puts the disk over that end so that any write there shows.
    expect(last >= output + work_size - 1, "the disk does not cover the work area's end")
    memory = open(os.path.join(work, "out-" + road, "memory.bin"), "rb").read()
    seen = memory[first - saved_from:first - saved_from + len(payload)]
    expect(len(seen) == len(payload), "guest memory was not saved")
    expect(seen == payload, "the initial RAM disk was written to")


def initrd_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def case_initrd_in_work_area_seabios(args, work):
    """QEMU's -kernel loader on SeaBIOS puts the disk at the top of low
    memory, whatever the work area: with 32 MiB and a disk of about 12 MiB,
    which reaches down to the work area's middle, the two overlap.  The
    setup program refuses before it changes the video mode, so the refusal
    shows on its serial console even when a graphics mode was asked for."""
    image = os.path.join(args.build_dir, "bootimage")
    work_size = header_fields(image)["work_area_size"]
    memory = 32 << 20
    size = memory - KERNEL_LINK_BASE - work_size // 2
    payload = initrd_bytes(size, 105)
    initrd = os.path.join(work, "initrd.bin")
    with open(initrd, "wb") as f:
        f.write(payload)
    print(f"-m 32M, initrd {size} bytes, work area {work_size:#x}", flush=True)
    saved_from = KERNEL_LINK_BASE
    memory_bin = os.path.join(work, "out-seabios", "memory.bin")
    for line in ("nokaslr", "vga=0x318 earlyprintk=ttyS0,115200"):
        print(f"--- {line}", flush=True)
        if os.path.exists(memory_bin):
            os.remove(memory_bin)
        outcome = boot(args, work, "seabios", image, line, initrd, timeout=10, memory="32M",
                       boot_args=("--save-memory", f"{saved_from:#x},{memory - saved_from:#x}"))
        expect_initrd_overlap_refusal(work, "seabios", outcome, payload, KERNEL_LINK_BASE, work_size, saved_from,
                                      by_setup=True)
        on_serial = INITRD_OVERLAP.search(outcome[2])
        if "earlyprintk" in line:
            expect(on_serial is not None and on_serial.group(0) in flat_screen(outcome[3]),
                   "serial output lacks the screen's initial RAM disk message")
        else:
            expect(on_serial is None, "serial output without a serial console")


def case_initrd_in_work_area_direct(args, work, road):
    """The test loader puts a 1 MiB disk over the last half MiB of the work
    area, where the copy and its tables go; the entries' own tests (32-bit and
    64-bit head, or the 64-bit head alone) keep the image in place."""
    image = os.path.join(args.build_dir, "bootimage")
    hdr = header_fields(image)
    pm = ROAD_PM[road]
    alignment = hdr["load_alignment"] or 0x200000
    output = max((pm + alignment - 1) // alignment * alignment, KERNEL_LINK_BASE)
    work_size = hdr["work_area_size"]
    size = 1 << 20
    at = (output + work_size - size // 2) & ~0xFFF
    payload = initrd_bytes(size, 106)
    initrd = os.path.join(work, "initrd.bin")
    with open(initrd, "wb") as f:
        f.write(payload)
    memory_bin = os.path.join(work, "out-" + road, "memory.bin")
    if os.path.exists(memory_bin):
        os.remove(memory_bin)
    outcome = boot(args, work, road, image, "nokaslr", initrd, pm, timeout=60,
                   boot_args=("--loader-word", f"initrd_at={at:#x}", "--save-memory", f"{at:#x},{size:#x}"))
    expect_initrd_overlap_refusal(work, road, outcome, payload, output, work_size, at)
    # The same loader with the disk high: the image boots and the disk
    # arrives whole.
    status, result, serial, _ = boot(args, work, road, image, CMDLINE, initrd, pm)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect_initrd(serial, payload)


def relocate_payload(image, delta):
    """Unpacks the image's payload the way the image does (segments placed
    from the link base, relocation table applied for a virtual offset of
    delta) and returns the kernel's memory image and entry offset."""
    hdr = header_fields(image)
    data = open(image, "rb").read()
    start = hdr["pm_offset"] + hdr["compressed_offset"]
    stream = data[start:start + hdr["compressed_length"] - 4]
    decoded = lzma.decompress(stream, format=lzma.FORMAT_XZ)
    size = struct.unpack_from("<I", data, start + hdr["compressed_length"] - 4)[0]
    expect(size == len(decoded), "payload trailer differs from the decoded length")
    expect(decoded[:4] == b"\x7fELF", "payload is not an ELF file")
    entry, phoff = struct.unpack_from("<QQ", decoded, 0x18)
    phnum = struct.unpack_from("<H", decoded, 0x38)[0]
    memory = bytearray(len(decoded) + 0x400000)
    for i in range(phnum):
        p_type, _, p_offset, _, p_paddr, p_filesz, _, _ = struct.unpack_from("<IIQQQQQQ", decoded, phoff + 56 * i)
        if p_type == 1:
            dest = p_paddr - KERNEL_LINK_BASE
            memory[dest:dest + p_filesz] = decoded[p_offset:p_offset + p_filesz]
    # The table, read from its end: 32-bit, inverse 32-bit, then 64-bit lists.
    at = len(decoded) - 4
    counts = []
    for width, sign in ((4, 1), (4, -1), (8, 1)):
        n = 0
        while True:
            word = struct.unpack_from("<i", decoded, at)[0]
            at -= 4
            if word == 0:
                break
            target = (0x7F000000 + word) & 0xFFFFFFFFFFFFFFFF
            fmt = "<I" if width == 4 else "<Q"
            mask = (1 << (8 * width)) - 1
            value = struct.unpack_from(fmt, memory, target)[0]
            struct.pack_into(fmt, memory, target, (value + sign * delta) & mask)
            n += 1
        counts.append(n)
    print(f"relocations applied: {counts[0]} 32-bit, {counts[1]} inverse, {counts[2]} 64-bit", flush=True)
    return bytes(memory), entry - KERNEL_LINK_BASE


def case_relocated_payload(args, work, road):
    """The image's own payload, relocated here for another virtual address
    and started by a minimal image whose 64-bit entry jumps to it: checks the
    builder's relocation table against the test kernel's own checks, ahead of
    a randomising placement."""
    image = os.path.join(args.build_dir, "bootimage")
    delta = 0x2000000
    memory, entry_offset = relocate_payload(image, delta)
    kernel_at = 0x200000                  # 2 MiB into the part
    part = bytearray(kernel_at)
    part[0x200] = 0xE9                    # jmp rel32 to the kernel's entry
    struct.pack_into("<i", part, 0x201, kernel_at + entry_offset - (0x200 + 5))
    part += memory
    part += bytes(-len(part) % 16)
    head = bytearray(0x400)
    head[0x1F1] = 1
    struct.pack_into("<I", head, 0x1F4, len(part) // 16)
    head[0x1FE:0x200] = b"\x55\xaa"
    head[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", head, 0x206, 0x020F)
    struct.pack_into("<I", head, 0x22C, 0x7FFFFFFF)
    struct.pack_into("<I", head, 0x230, 0x200000)
    struct.pack_into("<I", head, 0x238, 2047)
    struct.pack_into("<I", head, 0x260, len(part) + 0x400000)
    synthetic = os.path.join(work, "relocated.img")
    with open(synthetic, "wb") as f:
        f.write(head + part)
    pm = ROAD_PM[road]
    status, result, serial, _ = boot(args, work, road, synthetic, "relocated", None, pm)
    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    virtual = int(report_value(serial, "physical", "virtual"), 16)
    expect(virtual == LINKED_VIRTUAL_BASE + delta, f"virtual {virtual:#x} is not the relocated address")
    expect(report_value(serial, "placement", "relocated") == "yes", "kernel does not see its relocation")


# QEMU's -kernel loader puts the protected-mode part at 1 MiB, the setup
# sectors and the command line below 1 MiB, and names itself 0xb0.
QEMU_LOADER_ID = "0xb0"


def case_report_bios_loader(args, work, road, line, expected_line, loader_id):
    """A BIOS loader enters the 16-bit setup program, which builds the page."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 300_001, 20261218)
    status, result, serial, _ = boot(args, work, road, image, line, initrd)

    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect_cmdline(serial, expected_line)
    expect_initrd(serial, payload)

    # The part sits at 1 MiB; under "nokaslr" the kernel is unpacked at the
    # link base and not relocated.
    expect_nokaslr_placement(serial, KERNEL_LINK_BASE)
    expect(report_value(serial, "loader", "id") == loader_id, "not the loader's id")
    expect(report_value(serial, "loader", "protocol") == "0x20f", "header copy lacks the protocol")

    # The page is the setup program's own, in its segment below 1 MiB.
    page = int(report_value(serial, "page", "address"), 16)
    expect(0 < page < 0xA0000, f"page at {page:#x} is not the setup program's")

    # The memory table is the BIOS's E820 map: conventional memory from 0
    # and usable RAM from 1 MiB that holds the kernel.
    count = int(report_value(serial, "memory count", "count"))
    expect(0 < count <= 128, f"memory count {count}")
    ranges = []
    for line in serial.splitlines():
        mm = re.match(r"TESTKERNEL: memory index=(\d+) base=(0x[0-9a-f]+) length=(0x[0-9a-f]+) type=(\d+)", line)
        if mm:
            ranges.append((int(mm.group(2), 16), int(mm.group(3), 16), int(mm.group(4))))
    expect(len(ranges) == count, "memory entries differ from the count")
    expect(any(b == 0 and 0x80000 <= n <= 0xA0000 and t == 1 for b, n, t in ranges),
           "no usable conventional memory at 0")
    expect(any(b == 0x100000 and t == 1 for b, n, t in ranges), "no usable range from 1 MiB")
    expect(report_value(serial, "memory kernel-in-usable-ram", "kernel-in-usable-ram") == "ok",
           "kernel outside usable RAM")

    expect(report_value(serial, "firmware", "kind") == "none", "firmware block set without EFI")
    expect(report_value(serial, "display", "type") == "0x1", "VGA text display not recorded")
    expect(report_value(serial, "display", "columns") == "80", "text screen not passed on")
    expect(report_value(serial, "display", "rows") == "25", "text screen not passed on")
    expect(report_value(serial, "setup-records", "count") == "0", "setup records from nowhere")
    rsdp = int(report_value(serial, "acpi", "rsdp"), 16)
    expect(rsdp != 0 and report_value(serial, "acpi", "signature") == "ok", "no ACPI root pointer")


def case_early_console_seabios(args, work):
    image = os.path.join(args.build_dir, "bootimage")
    line = "nokaslr earlyprintk=serial,ttyS0,115200 debug"
    status, result, serial, _ = boot(args, work, "seabios", image, line)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    lines = serial.splitlines()
    first_report = next(i for i, text in enumerate(lines) if text.startswith("TESTKERNEL:"))
    setup_lines = [text.rstrip("\r") for text in lines[:first_report]]
    expect("early console in setup code" in setup_lines, "no early console line from the setup program")
    expect(any(text.startswith("Probing EDD (edd=off to disable)... ok") for text in setup_lines),
           "no disk probe line on the serial console")


# ---------------------------------------------------------------------------
# A BIOS boot-sector loader of our own (tests/boot/bios_loader) on SeaBIOS,
# with the habits the boot protocol allows a loader.
DISK_CMDLINE = "nokaslr earlyprintk=serial,ttyS0,115200 rig.marker=12345"
MENU_KEYS = ("or wait 30 sec=ret", "additional modes: =3,1,8,ret")
SETUP_SEGMENT = 0x10000


def setup_end(args):
    """The setup program's end (its zero-initialised data's), from its link."""
    elf = os.path.join(args.build_dir, "image/setup/setup.elf")
    symbols = subprocess.run(["nm", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"^([0-9a-f]+) \S setup_bss_end$", symbols, re.M)
    expect(m is not None, "no setup_bss_end in the setup program's link")
    return int(m.group(1), 16)


def video_menu(serial):
    """The entries of the last video menu on the serial console: (key, id,
    width, rest, driver) per entry, 25 characters each, up to three a row."""
    text = serial.replace("\r", "")
    start = text.rfind("Mode: Resolution:")
    end = text.find("Enter a video mode", start)
    expect(start >= 0 and end > start, "no video menu on the serial console")
    entries = []
    for row in text[start:end].split("\n")[1:]:
        for at in range(0, len(row.rstrip()), 25):
            cell = row[at:at + 25]
            m = re.fullmatch(r"(.) ([0-9A-F]{3}) ([ \d]{4})x(\S+) *(\S+) *", cell)
            expect(m is not None, f"menu entry {cell!r} is not one of the menu's form")
            entries.append((m.group(1), int(m.group(2), 16), int(m.group(3)), m.group(4), m.group(5)))
    return entries


def expect_sane_menu(entries):
    expect(entries, "the menu lists no mode")
    ids = [entry[1] for entry in entries]
    expect(len(ids) == len(set(ids)), f"a mode listed twice: {ids}")
    for _, mode, width, rest, driver in entries:
        shown = f"{mode:03X} {width}x{rest} {driver}"
        if "x" in rest:
            height, depth = (int(v) for v in rest.split("x"))
            expect(driver == "VESA" and 0x200 <= mode < 0x400, f"graphics mode {shown} not from the VESA driver")
            expect(320 <= width <= 3840 and 200 <= height <= 2160 and depth in (8, 15, 16, 24, 32),
                   f"nonsense mode {shown}")
        else:
            expect(width in (40, 80, 132) and 25 <= int(rest) <= 60, f"nonsense text mode {shown}")
    vga = [(width, rest) for _, mode, width, rest, driver in entries if driver == "VGA"]
    expect(vga[:1] == [(80, "25")], f"the VGA driver's first mode is not 80x25: {vga}")


def case_loader_habits_bios_disk(args, work, habit):
    """The setup program entered as loaders of the old kind may enter it:
    with SS different from DS and no heap (its stack is then the 1 KiB above
    setup end), or with a heap that ends right under the stack the loader
    set.  The loader paints the stack's lowest KiB and its real-mode hook
    counts what the setup program left untouched; the video menu is asked
    for, answered over the keyboard (Enter, then "318"), and must list sane
    modes; the kernel's report must come through with the old protocol's
    command line and the chosen VESA mode."""
    image = os.path.join(args.build_dir, "bootimage")
    end = setup_end(args)
    keys = MENU_KEYS
    if habit == "other-stack-segment":
        top = (end + 0x400) & ~3
        low, cmdline_at, cmdline_address = end, 0x7800, SETUP_SEGMENT + 0x7800
        loader = "ss=other"
    else:
        # Just room for the saved screen and the VESA list under the stack;
        # with "scan", room for the BIOS driver's list too, which it can only
        # fill by setting every BIOS mode it tries.
        top = (end + (0x1700 if habit == "heap-under-stack" else 0x2800)) & ~0xF
        low, cmdline_at, cmdline_address = top - 0x400, 0x9800, 0x90000 + 0x9800
        loader = f"sp={top:#x} heap={top - 0x200:#x}"
        if habit == "heap-under-stack-scan":
            keys = (MENU_KEYS[0], "additional modes: =s,c,a,n,ret", MENU_KEYS[1])
    expect(top < cmdline_at, "the command line would lie in the stack")
    loader += f" cmdline=old cmdline-at={cmdline_at:#x} hook=1 vga=ask paint={low:#x}:{top:#x}"
    status, result, serial, _ = boot(args, work, "bios-disk", image, DISK_CMDLINE, timeout=60,
                                     loader_args=loader, keys=keys)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    m = re.search(r"^BIOSLOADER: real-mode hook called, untouched (0x[0-9a-f]+) deepest (0x[0-9a-f]+)", serial, re.M)
    expect(m is not None, "the real-mode hook was not called")
    untouched, deepest = int(m.group(1), 16), int(m.group(2), 16)
    print(f"stack: top {top:#x}, deepest {deepest:#x}, {top - deepest} bytes used, "
          f"{untouched} bytes above {low:#x} untouched", flush=True)
    expect(untouched > 0, f"the stack reached below {low:#x}")
    entries = video_menu(serial)
    expect_sane_menu(entries)
    if habit == "other-stack-segment":
        expect(all(e[4] == "VGA" for e in entries), "modes from the heap without a heap")
    else:
        expect(any(e[1:] == (0x318, 1024, "768x24", "VESA") for e in entries), "no 1024x768x24 VESA entry")
    if habit == "heap-under-stack-scan":
        expect(serial.count("Mode: Resolution:") >= 2, "the menu was not shown again after the scan")
    expect_cmdline(serial, DISK_CMDLINE)
    expect(int(report_value(serial, "cmdline", "address"), 16) == cmdline_address,
           "the command line is not where the old protocol puts it")
    expect(report_value(serial, "loader", "id") == "0xff", "not the loader's id")
    expect(report_value(serial, "display", "geometry") == "1024x768x24", "mode 318 not applied")
    expect_nokaslr_placement(serial, KERNEL_LINK_BASE)


def case_few_sectors_bios_disk(args, work):
    """Our loader loads only the first setup sector, or the old default of
    four, of the 39 the header names: the setup program still reports the
    missing signature."""
    image = os.path.join(args.build_dir, "bootimage")
    for sectors in (1, 4):
        status, result, serial, screen = boot(args, work, "bios-disk", image, "nokaslr", timeout=5,
                                              loader_args=f"sectors={sectors}")
        expect(f"BIOSLOADER: setup sectors loaded 0x{sectors:04x}" in serial, f"{sectors} sectors not loaded")
        expect("TESTKERNEL:" not in serial, "the test kernel ran")
        expect(result == "timeout", f"expected the setup program to stop, got result={result}")
        expect("No setup signature found..." in screen.splitlines(), "screen lacks the no-signature message")


def case_initrd_behind_part_bios_disk(args, work):
    """Our loader puts the initial RAM disk right behind the protected-mode
    part's file contents at 1 MiB, on the next page boundary, where the
    header gives it no way to know that the part needs more memory: the
    image refuses with the initrd message, naming the part's memory image.
    Right behind that memory image the same disk arrives whole."""
    image = os.path.join(args.build_dir, "bootimage")
    hdr = header_fields(image)
    part = 0x100000
    at = (part + os.path.getsize(image) - hdr["pm_offset"] + 0xFFF) & ~0xFFF
    payload = initrd_bytes(100_003, 107)
    initrd = os.path.join(work, "initrd.bin")
    with open(initrd, "wb") as f:
        f.write(payload)
    status, result, serial, screen = boot(args, work, "bios-disk", image, "nokaslr", initrd, timeout=30,
                                          loader_args="initrd-at=end")
    expect(f"BIOSLOADER: initial RAM disk at {at:#010x}" in serial, f"the loader did not put the disk at {at:#x}")
    expect("TESTKERNEL:" not in serial, "the test kernel ran with the disk in the image's memory")
    expect(result == "halted", f"expected a halt, got result={result}")
    m = INITRD_OVERLAP.search(flat_screen(screen))
    expect(m is not None, "screen lacks the initial RAM disk message")
    named = tuple(int(g, 16) for g in m.groups())
    expected = (at, at + len(payload) - 1, part, part + hdr["image_memory_size"] - 1)
    expect(named == expected, f"message names {[hex(v) for v in named]}, not {[hex(v) for v in expected]}")
    behind = part + hdr["image_memory_size"]
    status, result, serial, _ = boot(args, work, "bios-disk", image, "nokaslr", initrd, timeout=30,
                                     loader_args=f"initrd-at={behind:#x}")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect(int(report_value(serial, "initrd", "address"), 16) == behind, "the disk is not where the loader put it")
    expect_initrd(serial, payload)


def case_no_e820_bios_disk(args, work):
    """Our loader plays a BIOS whose E820 call fails (carry set): the memory
    table stays empty, and the setup program measures the work area against
    the E801 size instead: on 20 MiB it stops with its message, with a MiB
    more than the message asks for the kernel runs, with no memory table."""
    image = os.path.join(args.build_dir, "bootimage")
    work_area = header_fields(image)["work_area_size"]
    needed = (KERNEL_LINK_BASE + work_area + 0xFFFFF) >> 20
    expect(needed > 20, f"a work area of {work_area:#x} fits a machine of 20 MiB")
    message = f"Not enough memory: the kernel needs RAM up to {needed} MiB."
    status, result, serial, screen = boot(args, work, "bios-disk", image, "nokaslr", timeout=10, memory="20M",
                                          loader_args="e820=fail")
    expect("BIOSLOADER: INT 15h AX=E820h now fails" in serial, "the loader did not take over INT 15h")
    expect("TESTKERNEL:" not in serial, "the test kernel ran")
    expect(result == "timeout", f"expected the setup program to stop, got result={result}")
    expect(message in screen.splitlines(), f"screen lacks {message!r}")
    status, result, serial, _ = boot(args, work, "bios-disk", image, "nokaslr", timeout=30, memory=f"{needed + 1}M",
                                     loader_args="e820=fail")
    expect(result == "pass" and status == 0, f"no boot with {needed + 1} MiB (result={result})")
    expect(report_value(serial, "memory count", "count") == "0", "a memory table without E820")
    expect_nokaslr_placement(serial, KERNEL_LINK_BASE)


def root_pointer(xsdt, rsdt=0, good=True):
    """A 36-byte ACPI root pointer of revision 2 with both checksums right,
    or the first one off by one."""
    rsdp = bytearray(b"RSD PTR " + bytes(28))
    rsdp[15] = 2
    struct.pack_into("<IIQ", rsdp, 16, rsdt, 36, xsdt)
    rsdp[8] = (-sum(rsdp[:20]) + (0 if good else 1)) & 0xFF
    rsdp[32] = -sum(rsdp[:36]) & 0xFF
    return bytes(rsdp)


# Root pointers for "acpi_rsdp=" in a disk that our loader puts at a known
# address: offset in the disk, and its contents.
NON_CANONICAL = 0x8000000000000000
BEYOND_40_BITS = 0x7FFFFFFFF000


def acpi_rsdp_disk(at):
    """A disk for address `at` holding a root pointer whose XSDT address is
    not canonical (at 0), one whose XSDT (at 0x100) lists a table that is not
    canonical and one beyond the processor's reach (at 0x40), and one with a
    broken checksum over a non-canonical XSDT (at 0x80); zeros elsewhere."""
    disk = bytearray(0x1000)
    disk[0x00:0x24] = root_pointer(NON_CANONICAL)
    disk[0x40:0x64] = root_pointer(at + 0x100)
    disk[0x80:0xA4] = root_pointer(NON_CANONICAL, good=False)
    xsdt = bytearray(b"XSDT" + struct.pack("<I", 36 + 16) + bytes(28) + struct.pack("<QQ", 0xDEAD000000000000,
                                                                                     BEYOND_40_BITS))
    xsdt[9] = -sum(xsdt) & 0xFF
    disk[0x100:0x100 + len(xsdt)] = xsdt
    return bytes(disk)


def case_acpi_rsdp_bios_disk(args, work):
    """"acpi_rsdp=" values that lead nowhere the image can read, or to a
    root pointer whose table pointers do: randomised placement looks for the
    SRAT and goes on without it, the kernel runs (it used to be a triple
    fault or a page fault the handler cannot mend)."""
    image = os.path.join(args.build_dir, "bootimage")
    at = 0x4000000
    payload = acpi_rsdp_disk(at)
    initrd = os.path.join(work, "initrd.bin")
    with open(initrd, "wb") as f:
        f.write(payload)
    values = (NON_CANONICAL, 0xFFFF800000000000, BEYOND_40_BITS, at, at + 0x40, at + 0x80, at + 0x200)
    for value in values:
        line = f"console=ttyS0 acpi_rsdp={value:x}"
        print(f"--- {line}", flush=True)
        status, result, serial, _ = boot(args, work, "bios-disk", image, line, initrd, timeout=30,
                                         loader_args=f"initrd-at={at:#x}")
        expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
        expect_cmdline(serial, line)
        expect(report_value(serial, "loader", "randomised") == "yes", "placement did not randomise")
        expect_initrd(serial, payload)


# Our loader runs at 0x7C00 with its parameter sector behind it and its stack
# below, and reads through a bounce buffer at 0x20000-0x27FFF; the setup
# segment's 64 KiB must stay clear of both.
SETUP_SEGMENTS = ((0x08D0, False), (0x08E0, True), (0x1810, False), (0x27F0, False), (0x2800, True))
SEGMENT_REFUSED = "BIOSLOADER: FAIL the setup segment overlaps the loader or its bounce buffer"


def case_setup_segment_bios_disk(args, work):
    """A setup segment over the loader or its bounce buffer is refused with
    a message before anything is loaded there; one clear of both, on either
    side of the limits, boots with the page in that segment."""
    image = os.path.join(args.build_dir, "bootimage")
    for segment, boots in SETUP_SEGMENTS:
        print(f"--- segment {segment:#06x}", flush=True)
        status, result, serial, _ = boot(args, work, "bios-disk", image, "nokaslr", timeout=30,
                                         loader_args=f"segment={segment:#x}")
        if boots:
            expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
            page = int(report_value(serial, "page address", "address"), 16)
            expect(segment * 16 <= page < segment * 16 + 0x10000, f"page at {page:#x}, not in the setup segment")
            continue
        expect(SEGMENT_REFUSED in serial, "the loader did not refuse the segment")
        expect("BIOSLOADER: setup sectors loaded" not in serial, "the loader loaded the setup sectors")
        expect(result == "loader-failed", f"expected the loader to give up, got result={result}")


# ---------------------------------------------------------------------------
# 64-bit OVMF starts the image through its PE entry: the command line comes
# from the load options, the initial RAM disk through the firmware's LoadFile2
# device path, the memory table from the final EFI memory map.
EFI_MESSAGES_CORRUPT = ("EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt",
                        "EFI stub: ERROR: Failed to decompress kernel",
                        "EFI stub: ERROR: efi_stub_entry() failed!")


def memory_table(serial):
    entries = []
    for m in re.finditer(r"^TESTKERNEL: memory index=(\d+) base=(\S+) length=(\S+) type=(\d+)$", serial, re.M):
        entries.append((int(m.group(2), 16), int(m.group(3), 16), int(m.group(4))))
    return entries


def expect_efi_report(serial, initrd_payload, kind="EL64", map_sorted=True):
    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(report_value(serial, "firmware", "kind") == kind, f"firmware kind is not {kind}")
    expect(int(report_value(serial, "firmware", "system_table"), 16) != 0, "no EFI system table")
    descriptor_size = int(report_value(serial, "firmware", "descriptor_size"))
    map_bytes = int(report_value(serial, "firmware", "memory_map_bytes"))
    expect(descriptor_size >= 40 and map_bytes >= descriptor_size and map_bytes % descriptor_size == 0,
           f"EFI memory map of {map_bytes} bytes in descriptors of {descriptor_size}")
    expect(report_value(serial, "loader", "id") == "0x21", "the stub's loader id is not in the page")
    # OVMF's plain build has Secure Boot off.
    expect(report_value(serial, "firmware", "secure_boot") == "2", "Secure Boot state is not 'disabled'")

    expect_initrd(serial, initrd_payload)

    # The memory table is the merged EFI map: ascending, no overlap, no two
    # touching entries of the same type, only the types the map converts to.
    entries = memory_table(serial)
    count = int(report_value(serial, "memory count", "count"))
    expect(count == len(entries) and 0 < count <= 128, f"memory table count {count}, {len(entries)} entries")
    for (base, length, kind), (next_base, _, next_kind) in zip(entries, entries[1:]):
        if map_sorted:
            expect(base + length <= next_base, f"memory entries overlap or are out of order at {base:#x}")
        expect(not (base + length == next_base and kind == next_kind), f"unmerged entries at {next_base:#x}")
    # The table keeps the firmware's order (32-bit OVMF lists some reserved
    # ranges last); in any order no two entries overlap.
    ordered = sorted(entries)
    for (base, length, _), (next_base, _, _) in zip(ordered, ordered[1:]):
        expect(base + length <= next_base, f"memory entries overlap at {base:#x}")
    expect(all(kind in (1, 2, 3, 4, 5, 7) for _, _, kind in entries), "memory type outside the EFI mapping")
    expect(report_value(serial, "memory kernel-in-usable-ram", "kernel-in-usable-ram") == "ok",
           "kernel outside usable RAM")
    physical = int(report_value(serial, "physical", "physical"), 16)
    expect(physical % 0x200000 == 0 and physical >= KERNEL_LINK_BASE,
           f"physical {physical:#x} not a 2 MiB slot at or above 16 MiB")
    for kind in ("64-bit", "sign-extended-32", "pc-relative-absolute"):
        expect(re.search(r"^TESTKERNEL: relocation kind=" + re.escape(kind) + r" fields=\d+ ok$", serial, re.M),
               f"{kind} relocations not ok")


def expect_efi_cmdline(serial, cmdline):
    # QEMU's kernel loader on OVMF names the initial RAM disk in the options.
    got = unquote(reported_cmdline(serial))
    expect(got in (cmdline.encode(), cmdline.encode() + b" initrd=initrd"), f"command line differs: {got!r}")


def case_report_ovmf(args, work):
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 300_001, 20261217)
    status, result, serial, _ = boot(args, work, "ovmf", image, CMDLINE, initrd, timeout=60)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect_efi_cmdline(serial, CMDLINE)
    expect_efi_report(serial, payload)
    # "nokaslr": linked virtual address, no relocation.
    expect(int(report_value(serial, "physical", "virtual"), 16) == LINKED_VIRTUAL_BASE,
           "virtual address moved under nokaslr")
    expect(report_value(serial, "placement", "relocated") == "no", "relocated under nokaslr")
    # The framebuffer of the firmware's graphics output device, in the mode
    # the firmware set.
    expect(report_value(serial, "display", "type") == "0x70", "no EFI framebuffer described")
    width, height, depth = (int(v) for v in report_value(serial, "display", "geometry").split("x"))
    line = int(report_value(serial, "display", "line_bytes"))
    expect(int(report_value(serial, "display", "fb"), 16) != 0, "framebuffer address 0")
    expect(depth == 32 and line >= width * 4 and width > 0 and height > 0,
           f"framebuffer {width}x{height}x{depth}, line {line}")
    expect(int(report_value(serial, "display", "fb_size"), 16) == line * height, "framebuffer size differs")
    # The VGA card's option ROM, in a PCI ROM record that starts with its
    # vendor and device words (1234:1111).
    m = re.search(r'^TESTKERNEL: setup-record address=\S+ type=0x3 length=(\d+) body="4\\x12\\x11\\x11', serial, re.M)
    expect(m is not None and int(m.group(1)) > 48, "no PCI option ROM record for the VGA card")


def case_randomised_ovmf(args, work):
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 200_000, 7)
    relocated = 0
    for _ in range(RANDOM_BOOTS):
        status, result, serial, _ = boot(args, work, "ovmf", image, RANDOM_CMDLINE, initrd, timeout=60)
        expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
        expect_efi_cmdline(serial, RANDOM_CMDLINE)
        expect_efi_report(serial, payload)
        relocated += report_value(serial, "placement", "relocated") == "yes"
    expect(relocated > 0, f"virtual address at the link address in all {RANDOM_BOOTS} boots")


def case_corrupt_payload_efi(args, work, road, timeout):
    """The stub reports the decoder's message on the firmware's console
    (64-bit or, through the thunk, 32-bit) and returns to the firmware.  The
    run ends by the time-out, which leaves room for a busy machine."""
    status, result, serial, _ = boot(args, work, road, corrupt_payload_image(args, work), "nokaslr", None,
                                     timeout=timeout)
    expect(status != 0 and result != "pass", "a bad image passed")
    expect("TESTKERNEL:" not in serial, "the test kernel ran from a bad image")
    at = 0
    for message in EFI_MESSAGES_CORRUPT:
        found = serial.find(message, at)
        expect(found >= 0, f"serial lacks {message!r} (in order)")
        at = found + len(message)


def case_video_seabios(args, work):
    image = os.path.join(args.build_dir, "bootimage")
    # VBE mode 0x118 (1024x768, 24 bits) through the VESA driver.
    status, result, serial, _ = boot(args, work, "seabios", image, "nokaslr vga=0x318")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect(report_value(serial, "display", "type") == "0x23", "no VESA framebuffer recorded")
    expect(report_value(serial, "display", "geometry") == "1024x768x24", "framebuffer geometry differs")
    expect(report_value(serial, "display", "line_bytes") == "3072", "framebuffer line length differs")
    expect(int(report_value(serial, "display", "fb"), 16) != 0, "no framebuffer address")
    # The extended request: the VGA driver's 80x50 text mode.
    status, result, serial, _ = boot(args, work, "seabios", image, "nokaslr vga=ext")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect(report_value(serial, "display", "type") == "0x1", "VGA text display not recorded")
    expect(report_value(serial, "display", "columns") == "80", "columns differ")
    expect(report_value(serial, "display", "rows") == "50", "the 8x8 font's 50 rows not recorded")


def case_tpm_ovmf(args, work, road="ovmf"):
    """With a TPM (swtpm) the firmware offers TCG2: the stub measures the
    initial RAM disk from the LoadFile2 device path into PCR 9."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 50_000, 9)
    state = os.path.join(work, "tpm")
    os.makedirs(state, exist_ok=True)
    sock = os.path.join(state, "swtpm.sock")
    pid_file = os.path.join(state, "swtpm.pid")
    subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                    "--ctrl", f"type=unixio,path={sock}", "--daemon", "--pid", f"file={pid_file}"], check=True)
    try:
        for _ in range(50):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        qemu_args = ("-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                     "-device", "tpm-tis,tpmdev=tpm0")
        status, result, serial, _ = boot(args, work, road, image, "nokaslr", initrd, timeout=60,
                                         qemu_args=qemu_args)
    finally:
        # swtpm ends when QEMU disconnects; make sure of it.
        try:
            os.kill(int(open(pid_file).read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("EFI stub: Measured initrd data into PCR 9" in serial, "initial RAM disk not measured")
    expect(int(report_value(serial, "initrd", "size")) == len(payload), "initrd size differs")


def expect_loader_page(serial, cmdline, payload):
    """The command line, loader id and initial RAM disk are the loader's."""
    m = re.search(r"^TESTKERNEL: cmdline=\"(.*)\"$", serial, re.M)
    expect(m is not None and unquote(m.group(1)) == cmdline.encode(), "command line is not the loader's")
    expect(report_value(serial, "loader", "id") == "0xff", "loader id is not the loader's")
    expect(report_value(serial, "firmware", "kind") == "EL64", "firmware kind is not EL64")
    expect_initrd(serial, payload)


def case_handover_ovmf(args, work):
    """A UEFI loader of our own starts the image through the 64-bit EFI
    hand-over entry with its own page: the command line and the initial RAM
    disk are the loader's, since the firmware offers none of its own."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 123_457, 11)
    cmdline = "nokaslr console=ttyS0 handover=yes"
    status, result, serial, _ = boot(args, work, "ovmf-loader", image, cmdline, initrd, timeout=60,
                                     loader_config="road=handover")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("HANDOVER-LOADER: entering" in serial, "the loader did not reach the hand-over entry")
    expect_loader_page(serial, cmdline, payload)


def loader_value(serial, prefix, field):
    """A number the loader printed as field=VALUE on the first line that
    starts with prefix."""
    for text in serial.splitlines():
        if text.startswith(prefix):
            m = re.search(r"(?:^|[\s:])" + re.escape(field) + r"=(0x[0-9a-f]+|\d+)", text)
            if m:
                return int(m.group(1), 0)
    raise Failure(f"the loader printed no {field}= on a '{prefix}' line")


def case_handover_five_level_ovmf(args, work, high_table=False):
    """The loader turns five-level paging on under the firmware (its own
    top-level table over the firmware's four-level one) before the 64-bit
    hand-over entry.  The firmware keeps answering, and the stub leaves
    five-level paging through its switch page just before the kernel: the
    kernel is entered with four levels, on the stub's three-entry descriptor
    table inside the image (code selector 0x10) and with the firmware's
    four-level table, or, when the loader put that table above 4 GiB, with a
    copy of it below 4 GiB."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 65_537, 13)
    cmdline = "nokaslr console=ttyS0 handover=five-level"
    qemu_args = ("-cpu", "max,+la57") + (("-m", "6G") if high_table else ())
    status, result, serial, _ = boot(args, work, "ovmf-loader", image, cmdline, initrd, timeout=90,
                                     qemu_args=qemu_args,
                                     loader_config="road=handover five-level" + (" high-table" if high_table else ""))
    expect("HANDOVER-LOADER: five-level paging on" in serial, "the loader did not turn five-level paging on")
    expect("HANDOVER-LOADER: boot services answer under five-level paging" in serial,
           "the firmware did not answer under five-level paging")
    expect("HANDOVER-LOADER: entering" in serial, "the loader did not reach the hand-over entry")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    four_level = loader_value(serial, "HANDOVER-LOADER: five-level paging on", "four-level")
    expect(report_value(serial, "paging", "levels") == "4", "kernel entered with five-level paging")
    pm = loader_value(serial, "HANDOVER-LOADER: entering", "pm")
    pm_bytes = loader_value(serial, "HANDOVER-LOADER: entering", "pm_bytes")
    gdt_base, gdt_limit = (int(v, 16) for v in report_value(serial, "paging", "entry_gdt").split("/"))
    expect(gdt_limit == 0x17 and pm <= gdt_base < pm + pm_bytes and
           int(report_value(serial, "paging", "entry_cs"), 16) == 0x10,
           f"kernel entered on descriptor table {gdt_base:#x}/{gdt_limit:#x}, not the stub's switch table")
    entry_cr3 = int(report_value(serial, "paging", "entry_cr3"), 16) & ~0xFFF
    if high_table:
        expect(four_level >= FOUR_GIB, f"the loader's four-level table {four_level:#x} is not above 4 GiB")
        expect(entry_cr3 < FOUR_GIB and entry_cr3 != four_level,
               f"kernel entered with top-level table {entry_cr3:#x}, not a copy below 4 GiB")
    else:
        expect(entry_cr3 == four_level,
               f"kernel entered with top-level table {entry_cr3:#x}, not the firmware's {four_level:#x}")
    expect_loader_page(serial, cmdline, payload)


# The loader that enters the 64-bit protected-mode entry prints what it hands
# over: the place of the part, the page, the ACPI tables of the firmware's
# configuration table, the final EFI map's free descriptors and the memory
# table it made from that map.
ENTRY64_PREFIX = "ENTRY64-LOADER: "


def entry64_loader_report(serial):
    expect(ENTRY64_PREFIX + "entering the 64-bit entry" in serial, "the loader did not reach the 64-bit entry")
    first = ENTRY64_PREFIX + "pm="
    ended = ENTRY64_PREFIX + "boot services ended"
    report = {name: loader_value(serial, first, name) for name in ("pm", "page", "system_table", "acpi20")}
    report.update({name: loader_value(serial, ended, name) for name in ("map", "map_bytes", "descriptor_size")})
    report["free"] = [(int(b, 16), int(p, 16) * 4096) for b, p in
                      re.findall(r"^" + ENTRY64_PREFIX + r"free base=(\S+) pages=(\S+)", serial, re.M)]
    report["table"] = [(int(b, 16), int(n, 16), int(t)) for b, n, t in
                       re.findall(r"^" + ENTRY64_PREFIX + r"table index=\d+ base=(\S+) length=(\S+) type=(\d+)",
                                  serial, re.M)]
    expect(report["free"] and report["table"], "the loader printed no memory map")
    return report


def expect_entry64_report(serial, loader):
    """What the decompressor's EFI branches make of the loader's page: the
    firmware block and the memory table as the loader filled them, and the
    ACPI root pointer of the firmware's configuration table (the loader
    presets none)."""
    expect("TESTKERNEL: PASS" in serial.splitlines(), "no TESTKERNEL: PASS line")
    expect(int(report_value(serial, "page address", "address"), 16) == loader["page"], "not the loader's page")
    expect(report_value(serial, "firmware", "kind") == "EL64", "firmware kind is not EL64")
    for field, key in (("system_table", "system_table"), ("memory_map", "map"),
                       ("memory_map_bytes", "map_bytes"), ("descriptor_size", "descriptor_size")):
        expect(int(report_value(serial, "firmware", field), 0) == loader[key], f"firmware {field} is not the loader's")
    expect(memory_table(serial) == loader["table"], "the memory table is not the one the loader made")
    rsdp = int(report_value(serial, "acpi", "rsdp"), 16)
    expect(loader["acpi20"] != 0 and not 0xE0000 <= loader["acpi20"] < 0x100000,
           f"the firmware's ACPI 2.0 table {loader['acpi20']:#x} lies in the BIOS area")
    expect(rsdp == loader["acpi20"], f"ACPI root pointer {rsdp:#x}, not the configuration table's {loader['acpi20']:#x}")
    expect(report_value(serial, "acpi", "signature") == "ok", "ACPI root pointer without signature")


def case_entry64_ovmf(args, work, five_level=False):
    """A UEFI loader of our own ends boot services itself and enters the
    64-bit protected-mode entry under the firmware's identity map, with the
    EFI memory map and system table in its page.  Under "nokaslr" the kernel
    is unpacked where the loader put the part, and runs on the image's own
    tables, which lie in the work area behind it.  With five-level paging
    turned on by the loader the image leaves it on its own (its trampoline
    placed by the EFI rule from the loader's memory table) and the kernel
    still runs with four levels."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 300_001, 17)
    cmdline = "nokaslr console=ttyS0 entry=64"
    status, result, serial, _ = boot(args, work, "ovmf-loader", image, cmdline, initrd, timeout=60,
                                     loader_config="road=entry64" + (" five-level" if five_level else ""),
                                     qemu_args=("-cpu", "max,+la57") if five_level else ())
    if five_level:
        expect(ENTRY64_PREFIX + "five-level paging on" in serial, "the loader did not turn five-level paging on")
        expect(ENTRY64_PREFIX + "boot services answer under five-level paging" in serial,
               "the firmware did not answer under five-level paging")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    loader = entry64_loader_report(serial)
    hdr = header_fields(image)
    expect(loader["pm"] % hdr["load_alignment"] == 0 and loader["pm"] >= KERNEL_LINK_BASE,
           f"the loader put the part at {loader['pm']:#x}")
    expect_entry64_report(serial, loader)
    expect_nokaslr_placement(serial, loader["pm"])
    expect(report_value(serial, "paging", "levels") == "4", "kernel entered with five-level paging")
    cr3 = int(report_value(serial, "paging", "entry_cr3"), 16) & ~0xFFF
    expect(loader["pm"] <= cr3 < loader["pm"] + hdr["work_area_size"],
           f"kernel entered with top-level table {cr3:#x}, outside the image's work area")
    m = re.search(r"^TESTKERNEL: cmdline=\"(.*)\"$", serial, re.M)
    expect(m is not None and unquote(m.group(1)) == cmdline.encode(), "command line is not the loader's")
    expect(report_value(serial, "loader", "id") == "0xff", "loader id is not the loader's")
    expect_initrd(serial, payload)


def case_entry64_randomised_ovmf(args, work):
    """Without "nokaslr" placement walks the EFI memory map of the loader's
    page: the kernel lands inside free (conventional) memory of the final
    map, never in memory the firmware or the loader holds."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 200_000, 7)
    relocated = 0
    for _ in range(RANDOM_BOOTS):
        status, result, serial, _ = boot(args, work, "ovmf-loader", image, "console=ttyS0 entry=64", initrd,
                                         timeout=60, loader_config="road=entry64")
        expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
        loader = entry64_loader_report(serial)
        expect_entry64_report(serial, loader)
        relocated += expect_randomised_report(serial, len(payload))
        physical = int(report_value(serial, "physical", "physical"), 16)
        span = int(report_value(serial, "physical", "span"), 16)
        expect(any(base <= physical and physical + span <= base + size for base, size in loader["free"]),
               f"kernel [{physical:#x}, +{span:#x}) outside the free memory of the EFI map")
    expect(relocated > 0, f"virtual address at the link address in all {RANDOM_BOOTS} boots")


def case_video_ovmf(args, work):
    """video=efifb:800x600 switches the firmware's graphics device to that
    mode before the framebuffer is described."""
    image = os.path.join(args.build_dir, "bootimage")
    status, result, serial, _ = boot(args, work, "ovmf", image, "nokaslr video=efifb:800x600", None, timeout=60)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect(report_value(serial, "display", "type") == "0x70", "no EFI framebuffer described")
    expect(report_value(serial, "display", "geometry") == "800x600x32", "mode not switched to 800x600")
    expect(int(report_value(serial, "display", "line_bytes")) >= 3200, "line length below 800 pixels")


def case_initrd_files_ovmf(args, work):
    """Without -initrd the firmware offers no LoadFile2 device path: the stub
    reads the files that "initrd=" names from its own volume, which QEMU's
    kernel loader provides with the image as the file "kernel"; two names
    give the file twice, back to back."""
    image = os.path.join(args.build_dir, "bootimage")
    cmdline = "nokaslr initrd=kernel initrd=/kernel"
    status, result, serial, _ = boot(args, work, "ovmf", image, cmdline, None, timeout=60)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("EFI stub: Loaded initrd from command line option" in serial, "no file-road message")
    expect_efi_cmdline(serial, cmdline)
    # QEMU patches the loader fields of the file it serves, so only the size
    # is compared.
    size = int(report_value(serial, "initrd", "size"))
    expect(size == 2 * os.path.getsize(image), f"initrd of {size} bytes, expected twice the image")


def expect_setup_stop(args, work, image, message_lines, qemu_args=(), memory=None):
    # The setup program's halt loop keeps interrupts on (it waits in the
    # BIOS's world), so the boot ends by the time-out with the screen read.
    status, result, serial, screen = boot(args, work, "seabios", image, "nokaslr", timeout=5,
                                          qemu_args=qemu_args, memory=memory)
    expect("TESTKERNEL:" not in serial, "the test kernel ran")
    expect(result == "timeout", f"expected the setup program to stop, got result={result}")
    rows = screen.splitlines()
    for line in message_lines:
        expect(line in rows, f"screen lacks {line!r}")


def case_no_signature_seabios(args, work):
    data = bytearray(open(os.path.join(args.build_dir, "bootimage"), "rb").read())
    expect(struct.unpack_from("<I", data, 0x4658)[0] == 0x5A5AAA55, "no end signature in the image")
    data[0x4658] ^= 0xFF
    bad = os.path.join(work, "nosignature.img")
    with open(bad, "wb") as f:
        f.write(data)
    expect_setup_stop(args, work, bad, ["No setup signature found..."])


def case_low_memory_seabios(args, work):
    """With RAM that ends inside the protected-mode part's work area (16 MiB
    up to the header's work area size from 16 MiB on), the setup program
    stops with a message instead of the head building its tables where no
    RAM is; with a MiB more than the message asks for, the boot goes on."""
    image = os.path.join(args.build_dir, "bootimage")
    data = open(image, "rb").read(0x1000)
    work_area = struct.unpack_from("<I", data, 0x260)[0]
    needed = (KERNEL_LINK_BASE + work_area + 0xFFFFF) >> 20
    expect(needed > 16, f"a work area of {work_area:#x} fits any machine of 16 MiB")
    message = f"Not enough memory: the kernel needs RAM up to {needed} MiB."
    for mib in (16, needed - 1):
        expect_setup_stop(args, work, image, [message], memory=f"{mib}M")
    status, result, serial, _ = boot(args, work, "seabios", image, "nokaslr", memory=f"{needed + 1}M")
    expect(result == "pass" and status == 0, f"no boot with {needed + 1} MiB (result={result})")
    expect_nokaslr_placement(serial, KERNEL_LINK_BASE)


def case_few_sectors_seabios(args, work):
    """A loader that loads fewer setup sectors than the header asks for (the
    header says 1, or 0, which loaders take as the old default of 4): the
    signature is not loaded, and the first sector alone must still report
    it."""
    data = open(os.path.join(args.build_dir, "bootimage"), "rb").read()
    for sectors in (1, 0):
        short = bytearray(data)
        short[0x1F1] = sectors
        bad = os.path.join(work, f"sectors-{sectors}.img")
        with open(bad, "wb") as f:
            f.write(short)
        expect_setup_stop(args, work, bad, ["No setup signature found..."])


def case_old_cpu_seabios(args, work):
    image = os.path.join(args.build_dir, "bootimage")
    unable = "Unable to boot - please use a kernel appropriate for your CPU."
    expect_setup_stop(args, work, image,
                      ["This kernel requires an x86-64 CPU, but only detected an i686 CPU.", unable],
                      ("-cpu", "qemu32"))
    expect_setup_stop(args, work, image,
                      ["This kernel requires the following features not present on the CPU:",
                       "cmov sse2", unable],
                      ("-cpu", "qemu64,-sse2,-cmov,vendor=GenuineIntel"))


# ---------------------------------------------------------------------------
# 32-bit OVMF: the image runs in mixed mode, entered by a 32-bit loader of
# our own (tests/boot/efi_test_loader.c, IA-32 build) through the 32-bit PE entry or the
# 32-bit hand-over entry.
FOUR_GIB = 1 << 32


def expect_below_4gib(serial):
    """Everything the stub handed over lies where 32-bit firmware and the
    thunk can reach it."""
    physical = int(report_value(serial, "physical", "physical"), 16)
    span = int(report_value(serial, "physical", "span"), 16)
    expect(physical + span <= FOUR_GIB, f"kernel [{physical:#x}, +{span:#x}) reaches beyond 4 GiB")
    for line, field in (("page address", "address"), ("cmdline", "address"), ("initrd", "address"),
                        ("firmware", "memory_map"), ("firmware", "system_table")):
        value = int(report_value(serial, line, field), 16)
        expect(value < FOUR_GIB, f"{line} {field} {value:#x} above 4 GiB")


def case_report_ovmf_ia32(args, work):
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 300_001, 20261217)
    status, result, serial, _ = boot(args, work, "ovmf-ia32", image, CMDLINE, initrd, timeout=60)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("MIXED-LOADER: entering the 32-bit PE entry" in serial, "the loader did not reach the 32-bit PE entry")
    expect("EFI stub: Loaded initrd from" in serial, "initial RAM disk not loaded through the device path")
    expect_efi_cmdline(serial, CMDLINE)
    expect_efi_report(serial, payload, "EL32", map_sorted=False)
    expect_below_4gib(serial)
    expect(int(report_value(serial, "physical", "virtual"), 16) == LINKED_VIRTUAL_BASE,
           "virtual address moved under nokaslr")
    # The IA-32 layouts of the graphics output and PCI I/O protocols.
    expect(report_value(serial, "display", "type") == "0x70", "no EFI framebuffer described")
    width, height, depth = (int(v) for v in report_value(serial, "display", "geometry").split("x"))
    line = int(report_value(serial, "display", "line_bytes"))
    expect(depth == 32 and line >= width * 4 and width > 0 and height > 0,
           f"framebuffer {width}x{height}x{depth}, line {line}")
    m = re.search(r'^TESTKERNEL: setup-record address=\S+ type=0x3 length=(\d+) body="4\\x12\\x11\\x11', serial, re.M)
    expect(m is not None and int(m.group(1)) > 48, "no PCI option ROM record for the VGA card")


def case_randomised_ovmf_ia32(args, work):
    """With 6 GiB of guest memory, most of it above 4 GiB, every randomised
    placement still ends below 4 GiB."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 200_000, 7)
    relocated = 0
    for _ in range(RANDOM_BOOTS):
        status, result, serial, _ = boot(args, work, "ovmf-ia32", image, RANDOM_CMDLINE, initrd, timeout=60,
                                         qemu_args=("-m", "6G"))
        expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
        expect(any(base >= FOUR_GIB for base, _, _ in memory_table(serial)), "no memory above 4 GiB")
        expect_efi_cmdline(serial, RANDOM_CMDLINE)
        expect_efi_report(serial, payload, "EL32", map_sorted=False)
        expect_below_4gib(serial)
        relocated += report_value(serial, "placement", "relocated") == "yes"
    expect(relocated > 0, f"virtual address at the link address in all {RANDOM_BOOTS} boots")


def case_handover_ovmf_ia32(args, work):
    """The 32-bit hand-over entry with the loader's own page: command line,
    loader id and initial RAM disk are the loader's."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 123_457, 11)
    cmdline = "nokaslr console=ttyS0 handover=ia32"
    status, result, serial, _ = boot(args, work, "ovmf-ia32", image, cmdline, initrd, timeout=60,
                                     loader_config="road=handover")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("MIXED-LOADER: entering the 32-bit hand-over entry" in serial,
           "the loader did not reach the 32-bit hand-over entry")
    m = re.search(r"^TESTKERNEL: cmdline=\"(.*)\"$", serial, re.M)
    expect(m is not None and unquote(m.group(1)) == cmdline.encode(), "command line is not the loader's")
    expect(report_value(serial, "loader", "id") == "0xff", "loader id is not the loader's")
    expect(report_value(serial, "firmware", "kind") == "EL32", "firmware kind is not EL32")
    expect_initrd(serial, payload)
    expect_below_4gib(serial)


def case_low_image_ovmf_ia32(args, work):
    """Firmware that loads the image below 16 MiB: the 32-bit head keeps its
    tables in the image's own pool and the image runs where it lies."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 65_536, 3)
    status, result, serial, _ = boot(args, work, "ovmf-ia32", image, CMDLINE, initrd, timeout=60,
                                     loader_config="road=pe load-below=0x1000000")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    m = re.search(r"^MIXED-LOADER: image at (0x[0-9a-f]+)", serial, re.M)
    expect(m is not None and int(m.group(1), 16) < KERNEL_LINK_BASE, "the image was not loaded below 16 MiB")
    expect_efi_cmdline(serial, CMDLINE)
    expect_efi_report(serial, payload, "EL32", map_sorted=False)


def case_handover_no_page_ovmf_ia32(args, work):
    """The 32-bit hand-over entry given a page of 0 goes the PE road: the
    stub builds its own page from the loader's loaded-image record."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, 4097, 5)
    status, result, serial, _ = boot(args, work, "ovmf-ia32", image, CMDLINE, initrd, timeout=60,
                                     loader_config="road=handover page=none")
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("MIXED-LOADER: entering the 32-bit hand-over entry" in serial,
           "the loader did not reach the 32-bit hand-over entry")
    expect_efi_cmdline(serial, CMDLINE)
    expect_efi_report(serial, payload, "EL32", map_sorted=False)


def case_old_cpu_ovmf_ia32(args, work):
    """A processor without long mode: the 32-bit PE entry returns
    0x80000003 (EFI_UNSUPPORTED) to its caller with EBX, EDI and EBP as they
    were; the loader then gives up."""
    image = os.path.join(args.build_dir, "bootimage")
    status, result, serial, _ = boot(args, work, "ovmf-ia32", image, "nokaslr", None, timeout=40,
                                     qemu_args=("-cpu", "qemu64,-lm"))
    expect("TESTKERNEL:" not in serial, "the test kernel ran")
    expect(result == "loader-failed", f"expected the loader to give up, got result={result}")
    expect("MIXED-LOADER: returned status=0x80000003" in serial, "the entry did not return 0x80000003")
    expect("MIXED-LOADER: registers kept" in serial, "the entry did not keep EBX, EDI and EBP")


# Our UEFI test loader giving up: its settings (and the QEMU arguments) per
# road, and the reason it prints.
LOADER_GIVES_UP = {
    "ovmf-loader": (("road=handover bogus", None, (), "HANDOVER-LOADER: unknown word in \\loader.cfg"),
                    ("road=handover five-level high-table", "1G", ("-cpu", "max,+la57"),
                     "HANDOVER-LOADER: no memory above 4 GiB")),
    "ovmf-ia32": (("road=entry64", None, (), "MIXED-LOADER: unknown word in \\loader.cfg"),),
}


def case_loader_gives_up(args, work, road):
    """When our UEFI test loader gives up, QEMU ends at once through
    isa-debug-exit with the loader's own code, and scripts/boot names the
    reason, where the run used to wait out its time-out in the firmware's
    shell."""
    image = os.path.join(args.build_dir, "bootimage")
    for config, memory, qemu_args, reason in LOADER_GIVES_UP[road]:
        print(f"--- {config}", flush=True)
        transcript = []
        status, result, serial, _ = boot(args, work, road, image, "nokaslr", None, timeout=60, memory=memory,
                                         qemu_args=qemu_args, loader_config=config, transcript=transcript)
        expect(result == "loader-failed", f"expected the loader to give up, got result={result}")
        expect("qemu-status=41 " in transcript[0], "QEMU did not end with the UEFI test loader's code")
        expect(f"boot: the UEFI test loader gave up: {reason}" in transcript[0].splitlines(),
               f"scripts/boot does not name the reason {reason!r}")


# ---------------------------------------------------------------------------
# A standalone GRUB on 64-bit OVMF chainloads the image from a FAT directory.
# The road quotes the command line as one word of GRUB's script language, and
# GRUB joins it with the road's "initrd=" argument for the file it copied next
# to the image.
GRUB_INITRD_WORD = " initrd=\\initrd.bin"


def boot_grub_efi_with_initrd(args, work, cmdline, size, seed):
    """Boots the image through GRUB with cmdline and a disk of size bytes
    from seed, which the road puts next to the image: the stub, started
    through its PE entry, must read the disk from that volume, and the
    kernel report the exact line with the road's "initrd=" word behind it.
    Returns the serial output and the disk's bytes."""
    image = os.path.join(args.build_dir, "bootimage")
    initrd, payload = write_initrd(work, size, seed)
    status, result, serial, _ = boot(args, work, "grub-efi", image, cmdline, initrd, timeout=90)
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("EFI stub: Loaded initrd from command line option" in serial, "initrd not read from the volume")
    expect_cmdline(serial, cmdline + GRUB_INITRD_WORD)
    return serial, payload


def case_report_grub_efi(args, work):
    """The stub takes the command line from GRUB's load options and reads
    the "initrd=" file from the volume GRUB loaded it from."""
    serial, payload = boot_grub_efi_with_initrd(args, work, CMDLINE, 300_001, 20261219)
    expect_efi_report(serial, payload)
    expect(int(report_value(serial, "physical", "virtual"), 16) == LINKED_VIRTUAL_BASE,
           "virtual address moved under nokaslr")
    expect(report_value(serial, "placement", "relocated") == "no", "relocated under nokaslr")


# Every character that GRUB's script language reads as its own: a command
# end, a comment, variables, an escape, braces, both quotes, and spaces that
# words would lose.
GRUB_SCRIPT_CMDLINE = ("nokaslr console=ttyS0 a;b #c $d ${e} f\\g {h i} \"j  k\" l'm  two  spaces "
                       "trailing  ")


def case_script_characters_grub_efi(args, work):
    """A command line full of GRUB's script characters, with an initial RAM
    disk: the kernel reports the exact line, the road's "initrd=" word
    behind it, and the disk whole.  What the road cannot carry through GRUB
    is refused before QEMU starts."""
    serial, payload = boot_grub_efi_with_initrd(args, work, GRUB_SCRIPT_CMDLINE, 70_001, 20261221)
    expect_initrd(serial, payload)
    image = os.path.join(args.build_dir, "bootimage")
    for line in ("nokaslr\nboot", "nokaslr \x01", "nokaslr caf\u00e9"):
        proc = subprocess.run([sys.executable, BOOT, "--road", "grub-efi", "--build-dir", args.build_dir,
                               "--image", image, "--append", line], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        print(proc.stdout, flush=True)
        expect(proc.returncode != 0 and "boot: the grub-efi road cannot pass" in proc.stdout,
               f"the road did not refuse {line!r}")
        expect("qemu-system" not in proc.stdout, "QEMU ran for a line the road refuses")


# A second FAT directory, on the next port of the same SATA controller, as
# 64-bit OVMF names its volume (its shell's `map` prints this text for a
# QEMU FAT directory disk on q35).
SECOND_VOLUME_PATH = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"


def case_initrd_device_path_grub_efi(args, work, file_path="initrd.bin"):
    """An "initrd=" name that is a device-path text: the firmware converts
    it, the path leads to the second volume, and the stub reads the file
    that the rest of the path names from there.  The image's own volume (the
    one GRUB loaded it from) has no such file.  A file path with '/' in it
    reaches the stub as one file-path node per piece, which it joins."""
    image = os.path.join(args.build_dir, "bootimage")
    volume = os.path.join(work, "volume")
    initrd, payload = write_initrd(work, 200_003, 20261220)
    os.makedirs(os.path.dirname(os.path.join(volume, file_path)), exist_ok=True)
    shutil.copyfile(initrd, os.path.join(volume, file_path))
    cmdline = f"nokaslr console=ttyS0 initrd={SECOND_VOLUME_PATH}/{file_path}"
    status, result, serial, _ = boot(args, work, "grub-efi", image, cmdline, None, timeout=90,
                                     qemu_args=("-drive", f"file=fat:rw:{volume},format=raw"))
    expect(result == "pass" and status == 0, f"scripts/boot did not pass (result={result})")
    expect("EFI stub: Loaded initrd from command line option" in serial, "initrd not read from the named volume")
    expect_cmdline(serial, cmdline)
    expect_efi_report(serial, payload)


# Both roads of the multiboot test loader run these three: on the 64-bit
# road the halt message also proves that the image maps the text screen on
# first touch.
CASES = {}
for _road in ROAD_PM:
    CASES["report-" + _road] = lambda a, w, r=_road: case_report(a, w, r)
    CASES["corrupt-payload-" + _road] = lambda a, w, r=_road: case_corrupt_payload(a, w, r)
    CASES["misaligned-segment-" + _road] = lambda a, w, r=_road: case_misaligned_segment(a, w, r)
# A part that the loader places above 16 MiB but off a 2 MiB boundary is
# unpacked at the next boundary up (0x1100000 -> 0x1200000).
CASES["report-unaligned-direct32"] = lambda a, w: case_report(a, w, "direct32", 0x1100000)
CASES["report-unaligned-direct64"] = lambda a, w: case_report(a, w, "direct64", 0x1100000)
CASES["randomised-direct32"] = lambda a, w: case_randomised(a, w, "direct32")
CASES["randomised-direct64"] = lambda a, w: case_randomised(a, w, "direct64")
CASES["five-level-direct64-la57"] = lambda a, w: case_five_level(a, w)
# The synthetic image has only a 64-bit entry.
CASES["unchecked-kernel-direct64"] = lambda a, w: case_unchecked_kernel(a, w, "direct64")
CASES["initrd-in-work-area-direct32"] = lambda a, w: case_initrd_in_work_area_direct(a, w, "direct32")
CASES["initrd-in-work-area-direct64"] = lambda a, w: case_initrd_in_work_area_direct(a, w, "direct64")
CASES["initrd-in-work-area-seabios"] = case_initrd_in_work_area_seabios
CASES["relocated-payload-direct64"] = lambda a, w: case_relocated_payload(a, w, "direct64")
CASES["debug-kernel-direct64"] = lambda a, w: case_debug_kernel(a, w, "direct64")
CASES["bss-segment-kernel-direct64"] = lambda a, w: case_bss_segment_kernel(a, w, "direct64")
CASES["moving-up-kernel-direct64"] = lambda a, w: case_moving_up_kernel(a, w, "direct64")
CASES["empty-segment-kernel-direct64"] = lambda a, w: case_empty_segment_kernel(a, w, "direct64")
# The per-processor kernel on the test loader, QEMU's loader on SeaBIOS, the
# EFI stub on OVMF and GRUB on OVMF.
for _road in ("direct64", "seabios", "ovmf", "grub-efi"):
    CASES["percpu-kernel-" + _road] = lambda a, w, r=_road: case_percpu_kernel(a, w, r)
# The kernel that clang and ld.lld build, on QEMU's loader on SeaBIOS and
# the EFI stub on OVMF.
for _road in ("seabios", "ovmf"):
    CASES["lld-kernel-" + _road] = lambda a, w, r=_road: case_lld_kernel(a, w, r)
# QEMU's own loader on SeaBIOS enters the setup program.
CASES["report-seabios"] = lambda a, w: case_report_bios_loader(a, w, "seabios", CMDLINE, CMDLINE, QEMU_LOADER_ID)
CASES["early-console-seabios"] = case_early_console_seabios
CASES["video-seabios"] = case_video_seabios
CASES["no-signature-seabios"] = case_no_signature_seabios
CASES["old-cpu-seabios"] = case_old_cpu_seabios
CASES["few-sectors-seabios"] = case_few_sectors_seabios
CASES["low-memory-seabios"] = case_low_memory_seabios
# Our BIOS boot-sector loader on SeaBIOS.
CASES["other-stack-segment-bios-disk"] = lambda a, w: case_loader_habits_bios_disk(a, w, "other-stack-segment")
CASES["heap-under-stack-bios-disk"] = lambda a, w: case_loader_habits_bios_disk(a, w, "heap-under-stack")
CASES["heap-under-stack-scan-bios-disk"] = lambda a, w: case_loader_habits_bios_disk(a, w, "heap-under-stack-scan")
CASES["few-sectors-bios-disk"] = case_few_sectors_bios_disk
CASES["initrd-behind-part-bios-disk"] = case_initrd_behind_part_bios_disk
CASES["no-e820-bios-disk"] = case_no_e820_bios_disk
CASES["setup-segment-bios-disk"] = case_setup_segment_bios_disk
CASES["acpi-rsdp-bios-disk"] = case_acpi_rsdp_bios_disk
# 64-bit OVMF through the PE entry.
CASES["report-ovmf"] = case_report_ovmf
CASES["randomised-ovmf"] = case_randomised_ovmf
CASES["corrupt-payload-ovmf"] = lambda a, w: case_corrupt_payload_efi(a, w, "ovmf", 40)
CASES["initrd-files-ovmf"] = case_initrd_files_ovmf
CASES["video-ovmf"] = case_video_ovmf
CASES["tpm-ovmf"] = case_tpm_ovmf
# 64-bit OVMF: our x64 UEFI test loader enters the hand-over or the 64-bit
# entry.
CASES["handover-ovmf-loader"] = case_handover_ovmf
CASES["handover-five-level-ovmf-loader"] = case_handover_five_level_ovmf
CASES["handover-five-level-high-table-ovmf-loader"] = lambda a, w: case_handover_five_level_ovmf(a, w, True)
CASES["entry64-ovmf-loader"] = case_entry64_ovmf
CASES["entry64-five-level-ovmf-loader"] = lambda a, w: case_entry64_ovmf(a, w, True)
CASES["entry64-randomised-ovmf-loader"] = case_entry64_randomised_ovmf
# 32-bit OVMF: mixed mode through the 32-bit PE and hand-over entries.
CASES["report-ovmf-ia32"] = case_report_ovmf_ia32
CASES["randomised-ovmf-ia32"] = case_randomised_ovmf_ia32
CASES["handover-ovmf-ia32"] = case_handover_ovmf_ia32
CASES["corrupt-payload-ovmf-ia32"] = lambda a, w: case_corrupt_payload_efi(a, w, "ovmf-ia32", 40)
CASES["old-cpu-ovmf-ia32"] = case_old_cpu_ovmf_ia32
CASES["low-image-ovmf-ia32"] = case_low_image_ovmf_ia32
# TCG2's HashLogExtendEvent takes eight argument words on 32-bit firmware.
CASES["tpm-ovmf-ia32"] = lambda a, w: case_tpm_ovmf(a, w, "ovmf-ia32")
CASES["handover-no-page-ovmf-ia32"] = case_handover_no_page_ovmf_ia32
CASES["loader-gives-up-ovmf-loader"] = lambda a, w: case_loader_gives_up(a, w, "ovmf-loader")
CASES["loader-gives-up-ovmf-ia32"] = lambda a, w: case_loader_gives_up(a, w, "ovmf-ia32")
# A standalone GRUB chainloads the image on 64-bit OVMF.
CASES["report-grub-efi"] = case_report_grub_efi
CASES["initrd-device-path-grub-efi"] = case_initrd_device_path_grub_efi
CASES["initrd-device-path-directory-grub-efi"] = lambda a, w: case_initrd_device_path_grub_efi(a, w, "sub/d.img")
CASES["script-characters-grub-efi"] = case_script_characters_grub_efi


# The road of the case being run, which boot() holds it to.
CASE_ROAD = None


@functools.cache
def roads():
    """The roads, as scripts/boot lists them."""
    listed = subprocess.run([sys.executable, BOOT, "--list-roads"], stdout=subprocess.PIPE, text=True, check=True)
    return tuple(line.split()[0] for line in listed.stdout.splitlines() if line.strip())


def road_and_case(name):
    """A case name splits at the longest road it ends with."""
    for road in sorted(roads(), key=len, reverse=True):
        if name.endswith("-" + road):
            return road, name[:-len(road) - 1]
    raise ValueError(f"case {name} names no road")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir")
    p.add_argument("--case", choices=sorted(CASES))
    p.add_argument("--list", action="store_true", help="print every case as a 'ROAD CASE' line")
    p.add_argument("--keep", help="keep the work files in this directory")
    args = p.parse_args()
    if args.list:
        for name in CASES:
            print(*road_and_case(name))
        return 0
    if not args.case or not args.build_dir:
        p.error("--case and --build-dir are required")
    global CASE_ROAD
    CASE_ROAD = road_and_case(args.case)[0]
    work = args.keep or tempfile.mkdtemp(prefix="boot-test-")
    os.makedirs(work, exist_ok=True)
    try:
        CASES[args.case](args, work)
    except Failure as e:
        print(f"boot test {args.case}: FAIL: {e}", flush=True)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"boot test {args.case}: PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

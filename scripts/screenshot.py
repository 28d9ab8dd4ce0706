#!/usr/bin/env python3
"""Saves what an X display shows as a PNG file: screenshot.py DISPLAY FILE [--watch SECONDS].

With --watch it keeps looking for SECONDS (or until stopped with SIGTERM) and keeps the latest
picture that is not all black, so a window that closes at the end of a session stays in the
file. Exit status: 0 when a picture was saved, 1 when there was nothing to save."""

import signal
import struct
import subprocess
import sys
import time
import zlib


def grab(display):
    """The root window as (width, height, rows of RGB bytes), or None."""
    try:
        data = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True,
                              check=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    step = bits_per_pixel // 8
    if step not in (3, 4) or width == 0 or bytes_per_line < step * width:
        return None
    pixels = data[header_size + 12 * ncolors:]
    # Pixels 0x(00)RRGGBB in the file's byte order.
    if byte_order == 0:
        red, green, blue = 2, 1, 0
    else:
        red, green, blue = (step - 3, step - 2, step - 1)
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
        row = bytearray(3 * width)
        row[0::3] = line[red::step]
        row[1::3] = line[green::step]
        row[2::3] = line[blue::step]
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def main():
    if len(sys.argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    display, path = sys.argv[1], sys.argv[2]
    watch = float(sys.argv[4]) if len(sys.argv) == 5 else 0
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    deadline = time.monotonic() + watch
    saved = False
    while True:
        shot = grab(display)
        if shot and any(any(row) for row in shot[2]):
            write_png(path, *shot)
            saved = True
        if stopped or time.monotonic() >= deadline:
            break
        time.sleep(1)
    return 0 if saved else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The comparison readers of bench/run_bench.py: GDAL's /vsicurl/ and fsspec's
HTTP filesystem, each with its default settings, doing the same reads as
bench/remote_bench.cpp and printing the same kind of JSON line.

    /usr/bin/python3 python_readers.py gdal|fsspec URL --seq BYTES
    /usr/bin/python3 python_readers.py gdal|fsspec URL --random OFFSETS_FILE [--length 4096]
    /usr/bin/python3 python_readers.py gdal|fsspec --version

For GDAL, URL may also be a GDAL path of its own (/vsis3/..., /vsiaz/...),
configured through the environment. The timed part runs from opening the object (which learns its size) to the
last read; importing the library is not timed. CPU time covers the same
part; the peak resident memory (VmHWM) is reset just before it and reported
with the resident size at that moment. The checksum is the driver's:
each byte at an object offset that is a multiple of 4096 enters
h = h * 31 + byte (64-bit), in the order read.
"""

import argparse
import json
import resource
import sys
import time

STRIDE = 4096
MASK = (1 << 64) - 1


def add_samples(h, data, offset):
    first = -offset % STRIDE
    for b in data[first::STRIDE]:
        h = (h * 31 + b) & MASK
    return h


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


class Gdal:
    def __init__(self):
        from osgeo import gdal
        gdal.UseExceptions()
        self.gdal = gdal

    def version(self):
        return "GDAL " + self.gdal.__version__

    def open(self, url):
        g = self.gdal
        path = url if url.startswith("/vsi") else "/vsicurl/" + url
        f = g.VSIFOpenL(path, "rb")
        if f is None:
            raise RuntimeError("GDAL could not open " + url)
        g.VSIFSeekL(f, 0, 2)
        size = g.VSIFTellL(f)
        g.VSIFSeekL(f, 0, 0)
        return f, size

    def seek(self, f, offset):
        self.gdal.VSIFSeekL(f, offset, 0)

    def read(self, f, n):
        return self.gdal.VSIFReadL(1, n, f) or b""

    def close(self, f):
        self.gdal.VSIFCloseL(f)


class Fsspec:
    def __init__(self):
        import fsspec
        self.fsspec = fsspec
        self.fs = fsspec.filesystem("http")

    def version(self):
        import aiohttp
        return "fsspec %s (aiohttp %s)" % (self.fsspec.__version__, aiohttp.__version__)

    def open(self, url):
        f = self.fs.open(url, "rb")
        return f, f.size

    def seek(self, f, offset):
        f.seek(offset)

    def read(self, f, n):
        return f.read(n)

    def close(self, f):
        f.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool", choices=["gdal", "fsspec"])
    parser.add_argument("url", nargs="?")
    parser.add_argument("--seq", type=int)
    parser.add_argument("--random")
    parser.add_argument("--length", type=int, default=4096)
    parser.add_argument("--version", action="store_true")
    args = parser.parse_args()
    reader = Gdal() if args.tool == "gdal" else Fsspec()
    if args.version:
        print(reader.version())
        return 0
    offsets = []
    if args.random:
        with open(args.random) as f:
            offsets = [int(line) for line in f if line.strip()]

    rss_before = status_kib("VmRSS")
    reset_peak()
    cpu_start = cpu_seconds()
    start = time.monotonic()
    f, size = reader.open(args.url)
    h = total = reads = 0
    ok = True
    if args.seq:
        while total < size:
            data = reader.read(f, args.seq)
            if not data:
                ok = False
                break
            h = add_samples(h, data, total)
            total += len(data)
            reads += 1
    else:
        for offset in offsets:
            reader.seek(f, offset)
            data = reader.read(f, args.length)
            if not data:
                ok = False
                break
            h = add_samples(h, data, offset)
            total += len(data)
            reads += 1
    seconds = time.monotonic() - start
    cpu = cpu_seconds() - cpu_start
    hwm = status_kib("VmHWM")
    reader.close(f)
    print(json.dumps({"tool": args.tool, "mode": "seq" if args.seq else "random", "size": size,
                      "bytes_read": total, "reads": reads, "seconds": seconds,
                      "cpu_seconds": cpu, "checksum": "%016x" % h, "rss_before_kib": rss_before,
                      "hwm_kib": hwm, "ok": ok}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs the benchmark suite and, in the same run, the same work through Java's
javax.imageio TIFF plugin, and prints one table: operation, this library's
throughput, the peer's, memcpy of the same decoded bytes, and the ratios.

    bench/compare.py [--build DIR] [--iterations N] [--min-time SECONDS]

DIR is a release build directory (default build/release) holding
bench/quelva_bench and tests/interop/classes (the compiled Java peer).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def java_times(java, classes, mode, inputs_dir, iterations):
    out = run([java, "-cp", classes, "TiffPeer", mode, inputs_dir, str(iterations)])
    times = {}
    for line in out.splitlines():
        name, value = line.split()
        times[name] = None if value == "unsupported" else int(value)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--iterations", type=int, default=10, help="timed runs per input in Java (best is kept)")
    parser.add_argument("--min-time", default="0.5", help="Google Benchmark's minimum time per benchmark")
    parser.add_argument("--java", default="java")
    args = parser.parse_args()

    bench = os.path.join(args.build, "bench", "quelva_bench")
    classes = os.path.join(args.build, "tests", "interop", "classes")
    if not os.path.exists(bench) or not os.path.isdir(classes):
        sys.exit(f"compare.py: build {args.build} first (cmake --preset release && cmake --build --preset release)")

    with tempfile.TemporaryDirectory(prefix="quelva-compare-") as inputs_dir:
        run([bench, f"--export-inputs={inputs_dir}"])
        inputs = {}
        with open(os.path.join(inputs_dir, "inputs.txt")) as f:
            for line in f:
                name, kind, decoded, pixels = line.split()
                inputs[name] = (kind, int(decoded), int(pixels))
        ours = json.loads(run([bench, "--benchmark_format=json", f"--benchmark_min_time={args.min_time}",
                               "--benchmark_filter=^(decode|encode|rgba|memcpy)/"]))
        java_decode = java_times(args.java, classes, "bench-dir", inputs_dir, args.iterations)
        java_encode = java_times(args.java, classes, "bench-encode-dir", inputs_dir, args.iterations)

    seconds = {}
    for b in ours["benchmarks"]:
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        seconds[b["name"]] = b["real_time"] * unit

    def mbps(nbytes, s):
        return nbytes / s / 1e6 if s else None

    rows = []
    for name, (kind, decoded, pixels) in inputs.items():
        ops = [("rgba", java_decode)] if kind == "rgba" else [("decode", java_decode), ("encode", java_encode)]
        for op, peer in ops:
            s = seconds.get(f"{op}/{name}")
            if s is None:
                continue
            peer_ns = peer.get(name)
            rows.append((f"{op} {name}", mbps(decoded, s), pixels / s / 1e6,
                         mbps(decoded, peer_ns * 1e-9) if peer_ns else None,
                         mbps(decoded, seconds.get(f"memcpy/{name}"))))

    def fmt(v, width, digits=0):
        return f"{v:{width}.{digits}f}" if v is not None else f"{'-':>{width}}"

    print(f"{'operation':32} {'quelva MB/s':>12} {'Mpixel/s':>9} {'Java MB/s':>10} {'memcpy MB/s':>12} "
          f"{'vs Java':>8} {'vs memcpy':>10}")
    for op, ours_mb, mpx, java_mb, copy_mb in rows:
        ratio_java = ours_mb / java_mb if java_mb else None
        ratio_copy = ours_mb / copy_mb if copy_mb else None
        print(f"{op:32} {fmt(ours_mb, 12)} {fmt(mpx, 9)} {fmt(java_mb, 10)} {fmt(copy_mb, 12)} "
              f"{fmt(ratio_java, 7, 1)}x {fmt(ratio_copy, 9, 3)}x")


if __name__ == "__main__":
    main()

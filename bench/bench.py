#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Measures a tintwalk run against decoding the picture alone and against
ImageMagick and Pillow doing the same palette mapping.

Run through bench/run.sh, which installs what it needs (ImageMagick and
Pillow) and builds the Release binaries. Prints one Markdown table per picture size, with medians
of CPU time (user+sys), wall time and peak resident memory, and the ratios
tintwalk/floor and tintwalk/peer.
"""
import argparse
import os
import platform
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image

SIZES = [("1 MP", 1000, 1000, "png"), ("4 MP", 2000, 2000, "png"),
         ("16 MP", 4000, 4000, "png"), ("16 MP", 4000, 4000, "jpg")]
RATE = "64"
BASELINE = "tintwalk, decoding in process (before the sandbox)"

PILLOW_SCRIPT = r"""
import sys
from PIL import Image
palette = Image.open(sys.argv[2])
image = Image.open(sys.argv[1]).convert("RGB")
image.quantize(palette=palette, dither=Image.Dither.NONE).save(sys.argv[3], format="BMP")
"""


def make_picture(path, width, height):
    """A deterministic, colourful picture that compresses like a photo:
    gradients and a Mandelbrot set, one per channel."""
    red = Image.linear_gradient("L").rotate(90).resize((width, height))
    green = Image.linear_gradient("L").resize((width, height))
    blue = Image.effect_mandelbrot((width, height), (-2.0, -1.25, 0.75, 1.25), 60)
    Image.merge("RGB", (red, green, blue)).save(path, quality=90)


def bmp_palette(path, count):
    """The first count colours of an 8-bit BMP's colour table."""
    with open(path, "rb") as f:
        data = f.read()
    table = 14 + struct.unpack_from("<I", data, 14)[0]
    return [(data[table + 4 * i + 2], data[table + 4 * i + 1], data[table + 4 * i])
            for i in range(count)]


def make_palette_pictures(tintwalk, workdir):
    """The reference colours as tintwalk itself writes them (rate 0), as a
    64x1 PNG for ImageMagick and a P-mode PNG for Pillow."""
    probe = os.path.join(workdir, "probe.png")
    Image.new("RGB", (4, 4), (10, 20, 30)).save(probe)
    subprocess.run([tintwalk, "probe.png", "-w", "0"], cwd=workdir, check=True,
                   env=dict(os.environ, SDL_VIDEODRIVER="dummy"), stdout=subprocess.DEVNULL)
    colours = bmp_palette(os.path.join(workdir, "fade_w0_probe.bmp"), 256)
    swatch = Image.new("RGB", (64, 1))
    swatch.putdata(colours[:64])
    remap = os.path.join(workdir, "palette.png")
    swatch.save(remap)
    indexed = Image.new("P", (1, 1))
    indexed.putpalette([c for rgb in colours for c in rgb])
    pillow_palette = os.path.join(workdir, "palette-p.png")
    indexed.save(pillow_palette)
    return remap, pillow_palette


def measure(launcher, command, cwd, env=None):
    """CPU seconds (user+sys) of the whole process tree, wall seconds, peak
    RSS and peak summed PSS of the tree in MiB of one run, read by the small
    launcher (see measure.cpp)."""
    start = time.perf_counter()
    result = subprocess.run([launcher] + command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}: {result.stderr}")
    user, system, rss_kib, pss_kib = result.stderr.split()[-4:]
    return float(user) + float(system), wall, int(rss_kib) / 1024.0, int(pss_kib) / 1024.0


BREAKDOWN = [
    ("decoding the picture (IMG_Load)", "IMG_Load"),
    ("conversion to the window's format (SDL_DisplayFormat)", "SDL_DisplayFormat"),
    ("the copy that takes the faded palette (SDL_ConvertSurface)", "SDL_ConvertSurface"),
    ("the two blits: redraw in faded colours, draw to the window", "SDL_UpperBlit"),
    ("writing the BMP, temporary file and rename", "save_picture("),
    ("the palette fade (build_fade_colors)", "build_fade_colors("),
    ("loading the program and its libraries", "_dl_start"),
]


def instruction_breakdown(tintwalk, picture, workdir):
    """Where one run's instructions go, counted by callgrind: exact and
    repeatable where seconds are not. Returns Markdown, or None without
    valgrind."""
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode != 0:
        return None
    out = os.path.join(workdir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", tintwalk,
                    picture, "-w", RATE], cwd=workdir, check=True, capture_output=True,
                   env=dict(os.environ, SDL_VIDEODRIVER="dummy"))
    report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                            capture_output=True, text=True, check=True).stdout
    inclusive = {}
    total = 0
    for line in report.splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3 or not fields[0].replace(",", "").isdigit():
            continue
        count = int(fields[0].replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = count
        for _, needle in BREAKDOWN:
            if f":{needle}" in fields[2] and needle not in inclusive:
                inclusive[needle] = count
    # SDL_DisplayFormat calls SDL_ConvertSurface itself.
    inclusive["SDL_ConvertSurface"] = inclusive.get("SDL_ConvertSurface", 0) - inclusive.get(
        "SDL_DisplayFormat", 0)
    decode = inclusive.get("IMG_Load", 1)
    lines = ["| stage | instructions (M) | relative to decoding |", "|---|---:|---:|"]
    for title, needle in BREAKDOWN:
        count = inclusive.get(needle, 0)
        lines.append(f"| {title} | {count / 1e6:.1f} | {count / decode:.3f} |")
    rest = total - sum(inclusive.get(needle, 0) for _, needle in BREAKDOWN)
    lines.append(f"| everything else | {rest / 1e6:.1f} | {rest / decode:.3f} |")
    lines.append(f"| whole run | {total / 1e6:.1f} | {total / decode:.3f} |")
    return "\n".join(lines)


def machine_description():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    convert = subprocess.run(["/usr/bin/convert", "-version"], capture_output=True, text=True)
    import PIL
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}; "
            f"{convert.stdout.splitlines()[0].strip()}; Pillow {PIL.__version__}; "
            f"Python {platform.python_version()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tintwalk", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--baseline", required=True,
                        help="tintwalk as it was before the decoder sandbox")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tintwalk-bench-") as workdir:
        remap, pillow_palette = make_palette_pictures(args.tintwalk, workdir)
        dummy = dict(os.environ, SDL_VIDEODRIVER="dummy")
        print("# tintwalk benchmark\n")
        print(f"Machine: {machine_description()}.\n")
        print(f"Each contender maps the picture onto the 64 reference colours and writes a BMP "
              f"(tintwalk with -w {RATE}); medians of {args.runs} runs after one warm-up, "
              f"the contenders alternating. CPU is user+sys of the whole process tree, the "
              f"decoder child included: tintwalk's 500 ms display wait is sleep and shows "
              f"only in wall time. Peak summed PSS is the largest sum of the proportional set "
              f"sizes of a contender's processes, sampled every 2 ms, so that pages a forked "
              f"child shares with its parent count once. The in-process build is the tool "
              f"as of the revision before the decoder sandbox, built side by side.\n")
        sandbox_cost = []
        for label, width, height, ext in SIZES:
            name = f"pic{width}x{height}.{ext}"
            make_picture(os.path.join(workdir, name), width, height)
            stem = name.split(".")[0]
            contenders = [
                ("tintwalk", [args.tintwalk, name, "-w", RATE], dummy),
                (BASELINE, [args.baseline, name, "-w", RATE], dummy),
                ("decode floor (IMG_Load only)", [args.floor, name], None),
                ("ImageMagick", ["/usr/bin/convert", name, "+dither", "-remap", remap,
                                 f"BMP3:im_{stem}.bmp"], None),
                ("Pillow", ["/usr/bin/python3", "-c", PILLOW_SCRIPT, name, pillow_palette,
                            f"pil_{stem}.bmp"], None),
            ]
            samples = {c[0]: [] for c in contenders}
            for run in range(args.runs + 1):
                for title, command, env in contenders:
                    result = measure(args.measure, command, workdir, env)
                    if run > 0:
                        samples[title].append(result)
            medians = {title: tuple(statistics.median(s[i] for s in runs) for i in range(4))
                       for title, runs in samples.items()}
            mp = width * height / 1e6
            print(f"## {label} {ext.upper()} ({width}x{height})\n")
            print("| contender | CPU s | CPU ms/MP | wall s | peak RSS MiB | peak summed PSS MiB |")
            print("|---|---:|---:|---:|---:|---:|")
            for title, (cpu, wall, rss, pss) in medians.items():
                print(f"| {title} | {cpu:.3f} | {1000 * cpu / mp:.1f} | {wall:.3f} | {rss:.1f} "
                      f"| {pss:.1f} |")
            ours = medians["tintwalk"]
            print("\n| ratio | CPU | peak RSS | peak summed PSS |")
            print("|---|---:|---:|---:|")
            for title in list(medians)[1:]:
                other = medians[title]
                print(f"| tintwalk / {title} | {ours[0] / other[0]:.2f} | {ours[2] / other[2]:.2f} "
                      f"| {ours[3] / other[3]:.2f} |")
            print()
            sys.stdout.flush()
            if width * height >= 16_000_000:
                sandbox_cost.append((f"{label} {ext.upper()}", ours[0] / medians[BASELINE][0],
                                     ours[3] / medians["decode floor (IMG_Load only)"][3]))
            if (width, ext) == (2000, "png"):
                # Counted on the in-process build: there every stage runs in
                # the one process callgrind follows.
                breakdown = instruction_breakdown(args.baseline, name, workdir)
                if breakdown:
                    print(f"### Where a {label} run's instructions go (callgrind)\n")
                    print(breakdown)
                    print()
        print("## What the decoder sandbox costs\n")
        print("Targets: at 16 MP, CPU at most 1.03x the in-process run's, and the peak summed "
              "PSS of the tool and its decoder child at most 1.35x the decode floor's.\n")
        print("| picture | CPU vs in-process | peak summed PSS vs decode floor |")
        print("|---|---:|---:|")
        for title, cpu, pss in sandbox_cost:
            print(f"| {title} | {cpu:.2f} | {pss:.2f} |")
        print()


if __name__ == "__main__":
    main()

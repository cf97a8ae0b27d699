#!/usr/bin/python3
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
    """CPU seconds (user+sys), wall seconds and peak RSS in MiB of one run,
    read by the small launcher (see measure.cpp)."""
    start = time.perf_counter()
    result = subprocess.run([launcher] + command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}: {result.stderr}")
    user, system, rss_kib = result.stderr.split()[-3:]
    return float(user) + float(system), wall, int(rss_kib) / 1024.0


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
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tintwalk-bench-") as workdir:
        remap, pillow_palette = make_palette_pictures(args.tintwalk, workdir)
        dummy = dict(os.environ, SDL_VIDEODRIVER="dummy")
        print("# tintwalk benchmark\n")
        print(f"Machine: {machine_description()}.\n")
        print(f"Each contender maps the picture onto the 64 reference colours and writes a BMP "
              f"(tintwalk with -w {RATE}); medians of {args.runs} runs after one warm-up, "
              f"the contenders alternating. CPU is user+sys: tintwalk's 500 ms display wait "
              f"is sleep and shows only in wall time.\n")
        for label, width, height, ext in SIZES:
            name = f"pic{width}x{height}.{ext}"
            make_picture(os.path.join(workdir, name), width, height)
            stem = name.split(".")[0]
            contenders = [
                ("tintwalk", [args.tintwalk, name, "-w", RATE], dummy),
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
            medians = {title: tuple(statistics.median(s[i] for s in runs) for i in range(3))
                       for title, runs in samples.items()}
            mp = width * height / 1e6
            print(f"## {label} {ext.upper()} ({width}x{height})\n")
            print("| contender | CPU s | CPU ms/MP | wall s | peak RSS MiB |")
            print("|---|---:|---:|---:|---:|")
            for title, (cpu, wall, rss) in medians.items():
                print(f"| {title} | {cpu:.3f} | {1000 * cpu / mp:.1f} | {wall:.3f} | {rss:.1f} |")
            ours = medians["tintwalk"]
            print("\n| ratio | CPU | peak RSS |")
            print("|---|---:|---:|")
            for title in list(medians)[1:]:
                other = medians[title]
                print(f"| tintwalk / {title} | {ours[0] / other[0]:.2f} | {ours[2] / other[2]:.2f} |")
            print()
            sys.stdout.flush()


if __name__ == "__main__":
    main()

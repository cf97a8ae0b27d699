#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Measures a tintwalk run against decoding the picture alone and against
ImageMagick and Pillow doing the same palette mapping.

Run through bench/run.sh, which installs what it needs (ImageMagick, Pillow
and valgrind) and builds the Release binaries. Prints one Markdown table per
picture size, with medians of CPU time (user+sys), wall time and peak
memory, and the ratios tintwalk/floor and tintwalk/peer; against the
in-process build also the median of paired ratios, each pair run back to
back. Ends with what the decoder sandbox costs against its targets.
"""
import argparse
import glob
import os
import resource
import platform
import re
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
TOOL = "tintwalk"
BASELINE = "tintwalk, decoding in process (before the sandbox)"
FLOOR = "decode floor (IMG_Load only)"

# What the decoder sandbox may cost: CPU against the in-process build, as
# the median of paired ratios, per picture; peak summed PSS against the
# decode floor, for every one of these pictures.
CPU_TARGETS = {("1 MP", "png"): 1.10, ("16 MP", "png"): 1.03, ("16 MP", "jpg"): 1.03}
PSS_TARGET = 1.35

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


def measure(launcher, command, cwd, env=None, status=0):
    """CPU seconds (user+sys) of the whole process tree, wall seconds, peak
    RSS and peak summed PSS of the tree in MiB, then user and system seconds
    apart, of one run that must end with status, read by the small launcher
    (see measure.cpp)."""
    start = time.perf_counter()
    result = subprocess.run([launcher] + command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != status:
        sys.exit(f"failed: {' '.join(command)}: status {result.returncode}: {result.stderr}")
    user, system, rss_kib, pss_kib = result.stderr.split()[-4:]
    return (float(user) + float(system), wall, int(rss_kib) / 1024.0, int(pss_kib) / 1024.0,
            float(user), float(system))


# Where instructions go, as (stage, function, callers): a function's
# inclusive count, or, with callers named, only what the calls from those
# callers cost. SDL_ConvertSurface does two jobs, told apart by caller: the
# conversion to the window's format (in the decoder child, or inside
# SDL_DisplayFormat in the in-process build; in the child it is called
# from convert_picture, which the compiler may fold into its callers) and
# the faded copy (from make_faded_image, which the compiler folds into
# run_pipeline).
BREAKDOWN = [
    ("decoding the picture (IMG_LoadTyped_RW)", "IMG_LoadTyped_RW", None),
    ("conversion to the window's format (SDL_ConvertSurface from run_decoder_child; "
     "from SDL_DisplayFormat in process)", "SDL_ConvertSurface",
     ("convert_picture", "decode_in_child", "run_decoder_child", "SDL_DisplayFormat")),
    ("the copy that takes the faded palette (SDL_ConvertSurface from make_faded_image)",
     "SDL_ConvertSurface", ("make_faded_image", "run_pipeline")),
    ("the two blits: redraw in faded colours, draw to the window (SDL_UpperBlit)",
     "SDL_UpperBlit", None),
    ("the sandbox: limits and seccomp filter (enter_sandbox)", "enter_sandbox", None),
    ("taking the pixels from the child (decode_picture)", "decode_picture", None),
    ("writing the BMP (save_picture)", "save_picture", None),
    ("the palette fade (build_fade_colors)", "build_fade_colors", None),
    ("loading the program and its libraries (_dl_start)", "_dl_start", None),
]

# One cost line of callgrind_annotate --tree=caller: "N (p%)  < file:function
# (Kx) [object]" for a caller, "N (p%)  *  file:function [object]" for the
# function itself.
TREE_LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+([<*])\s+(.*)$")
FUNCTION_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def function_name(entry):
    """The bare name of the function in "file:function(arguments) [object]"."""
    function = entry.split(":", 1)[1] if ":" in entry else entry
    function = function.replace("(anonymous namespace)::", "")
    match = FUNCTION_NAME.match(function)
    return match.group(0) if match else ""


def callgrind_counts(out_file):
    """The total, each function's inclusive count and what each caller's
    calls to it cost, from one callgrind file."""
    report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=caller",
                             "--threshold=100", out_file],
                            capture_output=True, text=True, check=True).stdout
    total = 0
    inclusive = {}
    from_caller = {}
    callers = []
    for line in report.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
            continue
        match = TREE_LINE.match(line)
        if not match:
            callers = []
            continue
        count = int(match.group(1).replace(",", ""))
        name = function_name(match.group(3))
        if match.group(2) == "<":
            callers.append((name, count))
            continue
        inclusive[name] = inclusive.get(name, 0) + count
        for caller, cost in callers:
            from_caller[(name, caller)] = from_caller.get((name, caller), 0) + cost
        callers = []
    return total, inclusive, from_caller


def stage_counts(out_file):
    """Each stage's count and the whole file's, in one process's file."""
    total, inclusive, from_caller = callgrind_counts(out_file)
    counts = []
    for _, function, callers in BREAKDOWN:
        if callers is None:
            counts.append(inclusive.get(function, 0))
        else:
            counts.append(sum(from_caller.get((function, c), 0) for c in callers))
    return counts + [total - sum(counts), total], "run_decoder_child" in inclusive


def callgrind_run(command, shim, prefix, workdir):
    """Counts one run and any process it forks, each into its own file; the
    forked decoder child's counters start from zero as it enters
    run_decoder_child, or else it would carry a copy of all the run did
    before the fork. Returns the files."""
    for old in glob.glob(f"{prefix}.*"):
        os.remove(old)
    subprocess.run(["valgrind", "--tool=callgrind", "--zero-before=run_decoder_child*",
                    f"--callgrind-out-file={prefix}.%p"] + command, cwd=workdir, check=True,
                   capture_output=True,
                   env=dict(os.environ, SDL_VIDEODRIVER="dummy", LD_PRELOAD=shim))
    return sorted(glob.glob(f"{prefix}.*"))


def instruction_breakdown(tintwalk, baseline, shim, picture, workdir):
    """Where one run's instructions go, counted by callgrind in the run and
    in its decoder child, beside the in-process build's: exact and
    repeatable where seconds are not. Returns Markdown, or None without
    valgrind."""
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode != 0:
        return None
    arguments = [picture, "-w", RATE]
    run = child = None
    for out_file in callgrind_run([tintwalk] + arguments, shim,
                                  os.path.join(workdir, "callgrind-tintwalk"), workdir):
        counts, is_child = stage_counts(out_file)
        if is_child:
            child = counts
        else:
            run = counts
    if run is None or child is None:
        sys.exit("callgrind did not count both the run and its decoder child")
    in_process_files = callgrind_run([baseline] + arguments, shim,
                                     os.path.join(workdir, "callgrind-baseline"), workdir)
    if len(in_process_files) != 1:
        sys.exit("the in-process build forked under callgrind")
    in_process, _ = stage_counts(in_process_files[0])
    lines = ["| stage | run (M) | decoder child (M) | tintwalk (M) | in-process build (M) "
             "| difference (M) |", "|---|---:|---:|---:|---:|---:|"]
    titles = [title for title, _, _ in BREAKDOWN] + ["everything else", "whole run"]
    for title, ours, theirs, old in zip(titles, run, child, in_process):
        both = ours + theirs
        lines.append(f"| {title} | {ours / 1e6:.1f} | {theirs / 1e6:.1f} | {both / 1e6:.1f} "
                     f"| {old / 1e6:.1f} | {(both - old) / 1e6:+.1f} |")
    return "\n".join(lines)


def fork_cost(args, picture, workdir):
    """The fork that starts the decoder, timed inside the run by the
    preloaded fork_timer over as many runs as the other samples: medians
    of its CPU and wall milliseconds and of the mappings it copies."""
    log = os.path.join(workdir, "fork-timer.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", LD_PRELOAD=args.fork_timer,
               TINTWALK_FORK_TIMER_LOG=log)
    for _ in range(args.runs):
        subprocess.run([args.tintwalk, picture, "-w", RATE], cwd=workdir, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(log) as f:
        rows = [line.split() for line in f]
    return tuple(statistics.median(float(row[i]) for row in rows) for i in range(3))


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


def measure_contenders(args, contenders, workdir):
    """Every contender's samples, and per repetition the ratios that pair
    tintwalk with the in-process build (CPU) and with the decode floor
    (peak summed PSS), and the in-process build with the floor (PSS).
    Each repetition runs tintwalk and the in-process build back to back,
    the first of them alternating, then the floor, then the others; the
    first repetition warms the caches and is not counted. Runs that close
    together share whatever else the machine is doing, so their ratio is
    steadier than the ratio of two medians: the PSS of a small picture is
    mostly shared libraries, whose share moves with the other processes
    that map them."""
    samples = {title: [] for title, _, _ in contenders}
    paired = {"cpu": [], "pss": [], "baseline pss": []}
    for run in range(args.runs + 1):
        pair = contenders[:2] if run % 2 == 0 else contenders[1::-1]
        for title, command, env in pair + contenders[2:]:
            result = measure(args.measure, command, workdir, env)
            if run > 0:
                samples[title].append(result)
        if run > 0:
            ours, theirs, floor = (samples[t][-1] for t in (TOOL, BASELINE, FLOOR))
            paired["cpu"].append(ours[0] / theirs[0])
            paired["pss"].append(ours[3] / floor[3])
            paired["baseline pss"].append(theirs[3] / floor[3])
    return samples, paired


def quartiles(values):
    low, _, high = statistics.quantiles(values, n=4, method="inclusive")
    return low, high


def print_size_tables(label, ext, width, height, medians, paired):
    mp = width * height / 1e6
    print(f"## {label} {ext.upper()} ({width}x{height})\n")
    print("| contender | CPU s | CPU ms/MP | wall s | peak RSS MiB | peak summed PSS MiB |")
    print("|---|---:|---:|---:|---:|---:|")
    for title, (cpu, wall, rss, pss, _, _) in medians.items():
        print(f"| {title} | {cpu:.3f} | {1000 * cpu / mp:.1f} | {wall:.3f} | {rss:.1f} "
              f"| {pss:.1f} |")
    ours = medians[TOOL]
    print(f"\nCPU apart, user + system, medians: tintwalk {1000 * ours[4]:.1f} + "
          f"{1000 * ours[5]:.1f} ms, in-process build {1000 * medians[BASELINE][4]:.1f} + "
          f"{1000 * medians[BASELINE][5]:.1f} ms.")
    print("\n| ratio of medians | CPU | peak RSS | peak summed PSS |")
    print("|---|---:|---:|---:|")
    for title in list(medians)[1:]:
        other = medians[title]
        print(f"| tintwalk / {title} | {ours[0] / other[0]:.2f} | {ours[2] / other[2]:.2f} "
              f"| {ours[3] / other[3]:.2f} |")
    print()
    for what, ratios in (("CPU, tintwalk / in-process build", paired["cpu"]),
                         ("peak summed PSS, tintwalk / decode floor", paired["pss"]),
                         ("peak summed PSS, in-process build / decode floor",
                          paired["baseline pss"])):
        low, high = quartiles(ratios)
        print(f"- Paired {what}: median **{statistics.median(ratios):.3f}** of {len(ratios)} "
              f"repetitions, interquartile range {low:.3f} to {high:.3f}, all "
              f"{min(ratios):.3f} to {max(ratios):.3f}.")
    print()


def verdict(value, target):
    return f"{target:.2f}: {'met' if value <= target else 'NOT met'}"


def print_sandbox_cost(rows):
    print("## What the decoder sandbox costs\n")
    print("Targets: CPU against the in-process build, as the median of the paired ratios, "
          "at most "
          + ", ".join(f"{t:.2f} at {label} {ext.upper()}" for (label, ext), t in
                      CPU_TARGETS.items())
          + f"; the peak summed PSS of the tool and its decoder child at most {PSS_TARGET:.2f} "
          "times the decode floor's, at each of these pictures, likewise the median of the "
          "ratios within a repetition. The in-process build's own PSS against the floor is "
          "there for comparison.\n")
    print("| picture | repetitions | CPU vs in-process, median of paired ratios "
          "| interquartile range | CPU target | peak summed PSS vs decode floor "
          "| interquartile range | PSS target | in-process build's PSS vs floor |")
    print("|---|---:|---:|---|---|---:|---|---|---:|")
    for title, paired, target in rows:
        cpu = statistics.median(paired["cpu"])
        pss = statistics.median(paired["pss"])
        cpu_low, cpu_high = quartiles(paired["cpu"])
        pss_low, pss_high = quartiles(paired["pss"])
        print(f"| {title} | {len(paired['cpu'])} | {cpu:.3f} | {cpu_low:.3f} to {cpu_high:.3f} "
              f"| {verdict(cpu, target)} | {pss:.3f} | {pss_low:.3f} to {pss_high:.3f} "
              f"| {verdict(pss, PSS_TARGET)} | {statistics.median(paired['baseline pss']):.3f} |")
    print()


# The window's two libraries, run on a virtual X server: classic SDL 1.2
# and sdl12-compat (SDL 1.2 over SDL 2, Debian 13's only SDL 1.2) as the
# tool sets it up, and sdl12-compat with the user asking for SDL 2's OpenGL
# renderer, which is what it draws through when nobody says otherwise.
CLASSIC = "classic SDL 1.2"
COMPAT = "sdl12-compat"
COMPAT_GL = "sdl12-compat, SDL_RENDER_DRIVER=opengl"
DISPLAY_RUNS = [("whole run, 1 MP PNG", "pic1000x1000.png", 0),
                ("picture missing", "missing.png", 1)]


def start_xvfb():
    """A virtual X server that never resets (a reset between runs would
    refuse the next one); its process and DISPLAY, or None without Xvfb."""
    if subprocess.run(["which", "Xvfb"], capture_output=True).returncode != 0:
        return None
    ready_read, ready_write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(ready_write), "-noreset", "-nolisten",
                               "tcp", "-screen", "0", "1024x768x24"], pass_fds=(ready_write,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(ready_write)
    with os.fdopen(ready_read) as ready:
        number = ready.readline().strip()
    if not number:
        server.kill()
        server.wait()
        return None
    return server, f":{number}"


def measure_display(args, workdir, display):
    """Samples of each library's runs, and per repetition the ratios of
    sdl12-compat's wall and CPU time to classic SDL's, each run close to
    the other. The order of the libraries turns with every repetition; the
    first repetition is a warm-up."""
    home = os.path.join(workdir, "home")
    os.makedirs(home, exist_ok=True)
    base = {name: value for name, value in os.environ.items()
            if not name.startswith("SDL_") and name != "LD_LIBRARY_PATH"}
    base.update(SDL_VIDEODRIVER="x11", DISPLAY=display, HOME=home)
    compat = dict(base, LD_LIBRARY_PATH=args.compat)
    libraries = [(CLASSIC, base), (COMPAT, compat),
                 (COMPAT_GL, dict(compat, SDL_RENDER_DRIVER="opengl"))]
    samples = {(run, title): [] for run, _, _ in DISPLAY_RUNS for title, _ in libraries}
    paired = {(run, what): [] for run, _, _ in DISPLAY_RUNS for what in ("wall", "CPU")}
    for repetition in range(args.display_runs + 1):
        turn = repetition % len(libraries)
        for title, env in libraries[turn:] + libraries[:turn]:
            for run, picture, status in DISPLAY_RUNS:
                result = measure(args.measure, [args.tintwalk, picture, "-w", RATE], workdir,
                                 env, status)
                if repetition > 0:
                    samples[(run, title)].append(result)
        if repetition > 0:
            for run, _, _ in DISPLAY_RUNS:
                ours, theirs = samples[(run, COMPAT)][-1], samples[(run, CLASSIC)][-1]
                paired[(run, "wall")].append(ours[1] / theirs[1])
                paired[(run, "CPU")].append(ours[0] / theirs[0])
    return samples, paired


def print_display_tables(args, workdir):
    print("## The window: classic SDL 1.2 and sdl12-compat\n")
    if not args.compat:
        print("Not measured: no sdl12-compat was given (--compat); where the system's SDL 1.2 "
              "is sdl12-compat itself, there is no classic library to set beside it.\n")
        return
    started = start_xvfb()
    if started is None:
        print("Not measured: no Xvfb to show the window on.\n")
        return
    server, display = started
    try:
        samples, paired = measure_display(args, workdir, display)
    finally:
        server.terminate()
        server.wait()
    print(f"The same tintwalk binary, its window on an Xvfb started with -noreset, run "
          f"against classic SDL 1.2 and, through LD_LIBRARY_PATH, against sdl12-compat "
          f"(SDL 1.2 over SDL 2, the only SDL 1.2 of Debian 13), once as the tool sets SDL 2 "
          f"up and once with the user's SDL_RENDER_DRIVER=opengl, SDL 2's own default "
          f"path: through Mesa's llvmpipe where there is no GPU. Each of "
          f"{args.display_runs} repetitions after one warm-up runs all three, in an order "
          f"that turns with each repetition, each with the picture and with a picture that "
          f"does not exist; medians. Wall time includes the 500 ms the picture is shown. "
          f"CPU and memory as above.\n")
    print("| run | library | wall s | CPU s | peak RSS MiB | peak summed PSS MiB |")
    print("|---|---|---:|---:|---:|---:|")
    for (run, title), runs in samples.items():
        cpu, wall, rss, pss = (statistics.median(s[i] for s in runs) for i in range(4))
        print(f"| {run} | {title} | {wall:.3f} | {cpu:.3f} | {rss:.1f} | {pss:.1f} |")
    print()
    for (run, what), ratios in paired.items():
        low, high = quartiles(ratios)
        print(f"- Paired {what} time, sdl12-compat / classic SDL 1.2, {run}: median "
              f"**{statistics.median(ratios):.3f}** of {len(ratios)} repetitions, interquartile "
              f"range {low:.3f} to {high:.3f}.")
    print()


# A loop over a folder of pictures, as a batch job on a server runs the
# tool: once with no display (no DISPLAY, no SDL_VIDEODRIVER: the tool
# takes the dummy driver and skips the half-second wait) and once with its
# window on Xvfb (the tool takes X11 and shows each picture for half a
# second).
BATCH_PICTURES = 10
BATCH_NO_DISPLAY = "no display"
BATCH_WINDOW = "window on Xvfb"


def run_batch(tintwalk, folder, pictures, env):
    """Wall and CPU seconds (user+sys of every run and its decoder child)
    of one loop over the pictures."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    for picture in pictures:
        result = subprocess.run([tintwalk, picture, "-w", RATE], cwd=folder, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit(f"failed: {picture}: status {result.returncode}: {result.stderr}")
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def print_batch_tables(args, workdir):
    print("## A folder of pictures: no display against a window\n")
    started = start_xvfb()
    if started is None:
        print("Not measured: no Xvfb to show the window on.\n")
        return
    server, display = started
    folder = os.path.join(workdir, "batch")
    os.makedirs(folder, exist_ok=True)
    pictures = []
    for i in range(BATCH_PICTURES):
        name = f"photo{i:02d}.png"
        make_picture(os.path.join(folder, name), 1000 + 8 * i, 1000 - 8 * i)
        pictures.append(name)
    base = {name: value for name, value in os.environ.items()
            if not name.startswith("SDL_") and name not in
            ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH")}
    loops = [(BATCH_NO_DISPLAY, base), (BATCH_WINDOW, dict(base, DISPLAY=display))]
    samples = {title: [] for title, _ in loops}
    ratios = []
    try:
        for repetition in range(args.batch_runs + 1):
            order = loops if repetition % 2 == 0 else loops[::-1]
            results = {title: run_batch(args.tintwalk, folder, pictures, env)
                       for title, env in order}
            if repetition > 0:
                for title, result in results.items():
                    samples[title].append(result)
                ratios.append(results[BATCH_NO_DISPLAY][0] / results[BATCH_WINDOW][0])
    finally:
        server.terminate()
        server.wait()
    print(f"A loop over a folder of {BATCH_PICTURES} PNG pictures of about 1 MP, each run "
          f"with -w {RATE} in turn, as a batch job runs the tool: with no display (DISPLAY "
          f"and SDL_VIDEODRIVER unset, so the tool takes SDL's dummy driver and does not "
          f"wait) and with the window on Xvfb (DISPLAY set, the tool takes X11 and shows "
          f"each picture for its half second). The system's SDL 1.2. {args.batch_runs} "
          f"repetitions after one warm-up, the two loops back to back, the first of them "
          f"alternating; medians. CPU is user+sys of every run and its decoder child.\n")
    print("| loop | wall s | wall s per picture | CPU s | CPU s per picture |")
    print("|---|---:|---:|---:|---:|")
    for title, runs in samples.items():
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        print(f"| {title} | {wall:.3f} | {wall / BATCH_PICTURES:.3f} | {cpu:.3f} "
              f"| {cpu / BATCH_PICTURES:.3f} |")
    low, high = quartiles(ratios)
    print(f"\n- Paired wall time, no display / window: median **{statistics.median(ratios):.3f}** "
          f"of {len(ratios)} repetitions, interquartile range {low:.3f} to {high:.3f}.\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tintwalk", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--baseline", required=True,
                        help="tintwalk as it was before the decoder sandbox")
    parser.add_argument("--shim", required=True,
                        help="the library preloaded for callgrind (callgrind_shim.cpp)")
    parser.add_argument("--runs", type=int, default=21,
                        help="repetitions per picture, each one pair and every other contender")
    parser.add_argument("--fork-timer", required=True,
                        help="the library preloaded to time the decoder's fork (fork_timer.cpp)")
    parser.add_argument("--compat", default="",
                        help="the folder of sdl12-compat's libSDL-1.2.so.0, for the window's "
                        "side-by-side runs")
    parser.add_argument("--display-runs", type=int, default=15,
                        help="repetitions of the window's side-by-side runs")
    parser.add_argument("--batch-runs", type=int, default=7,
                        help="repetitions of the loop over a folder, with no display and with "
                        "a window")
    parser.add_argument("--batch-only", action="store_true",
                        help="measure only the loop over a folder")
    args = parser.parse_args()

    if args.batch_only:
        with tempfile.TemporaryDirectory(prefix="tintwalk-bench-") as workdir:
            print_batch_tables(args, workdir)
        return

    with tempfile.TemporaryDirectory(prefix="tintwalk-bench-") as workdir:
        remap, pillow_palette = make_palette_pictures(args.tintwalk, workdir)
        dummy = dict(os.environ, SDL_VIDEODRIVER="dummy")
        print("# tintwalk benchmark\n")
        print(f"Machine: {machine_description()}.\n")
        print(f"Each contender maps the picture onto the 64 reference colours and writes a BMP "
              f"(tintwalk with -w {RATE}); medians of {args.runs} repetitions after one "
              f"warm-up. Each repetition runs tintwalk and the in-process build back to back, "
              f"alternating which goes first, then the decode floor and the other "
              f"contenders; the sandbox's cost is the median of the per-repetition ratios, "
              f"CPU of that pair and peak summed PSS of tintwalk and the floor, runs close "
              f"enough to share whatever else the machine was doing at the time. The tables "
              f"of ratios divide medians instead. CPU is user+sys of the whole "
              f"process tree, the decoder child included. Both builds run with the dummy "
              f"driver: tintwalk shows no window there and skips its 500 ms display wait, "
              f"which the in-process build, older, still sleeps; sleep shows only in wall "
              f"time. Peak summed PSS is the largest sum of the "
              f"proportional set sizes of a contender's processes, sampled every 2 ms, so that "
              f"pages a forked child shares with its parent count once. The in-process build "
              f"is the tool as of the revision before the decoder sandbox, built side by "
              f"side.\n")
        sandbox_cost = []
        for label, width, height, ext in SIZES:
            name = f"pic{width}x{height}.{ext}"
            make_picture(os.path.join(workdir, name), width, height)
            stem = name.split(".")[0]
            contenders = [
                (TOOL, [args.tintwalk, name, "-w", RATE], dummy),
                (BASELINE, [args.baseline, name, "-w", RATE], dummy),
                (FLOOR, [args.floor, name], None),
                ("ImageMagick", ["/usr/bin/convert", name, "+dither", "-remap", remap,
                                 f"BMP3:im_{stem}.bmp"], None),
                ("Pillow", ["/usr/bin/python3", "-c", PILLOW_SCRIPT, name, pillow_palette,
                            f"pil_{stem}.bmp"], None),
            ]
            samples, paired = measure_contenders(args, contenders, workdir)
            medians = {title: tuple(statistics.median(s[i] for s in runs) for i in range(6))
                       for title, runs in samples.items()}
            print_size_tables(label, ext, width, height, medians, paired)
            sys.stdout.flush()
            if (width, ext) in ((1000, "png"), (4000, "png")):
                cpu, wall, mappings = fork_cost(args, name, workdir)
                print(f"The fork that starts the decoder, timed in the run: median {cpu:.2f} ms "
                      f"CPU ({wall:.2f} ms wall) over {args.runs} runs, copying "
                      f"{mappings:.0f} mappings; {100 * cpu / 1000 / medians[BASELINE][0]:.1f}% "
                      f"of the in-process build's CPU.\n")
            if (label, ext) in CPU_TARGETS:
                sandbox_cost.append((f"{label} {ext.upper()}", paired, CPU_TARGETS[(label, ext)]))
            if (width, ext) in ((1000, "png"), (2000, "png")):
                breakdown = instruction_breakdown(args.tintwalk, args.baseline, args.shim, name,
                                                  workdir)
                if breakdown:
                    print(f"### Where a {label} run's instructions go (callgrind)\n")
                    print("Counted in the run and in its decoder child, beside the in-process "
                          "build; both preload the benchmark's callgrind_shim, which stands in "
                          "for the pidfd calls valgrind 3.19 lacks and leaves the child's "
                          "seccomp filter compiled but unloaded, so that callgrind can write "
                          "the child's counts. Instructions are user space only: what the "
                          "kernel does for a run (fork, pipes, page faults) is not in them.\n")
                    print(breakdown)
                    print()
                    sys.stdout.flush()
        print_sandbox_cost(sandbox_cost)
        print_display_tables(args, workdir)
        print_batch_tables(args, workdir)


if __name__ == "__main__":
    main()

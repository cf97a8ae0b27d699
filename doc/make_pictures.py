#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Draws the README's pictures from the tool's real output: the sample
faded at several rates side by side, and a swatch of the 64 reference
colours read from the colour table of a file the tool wrote.

Run through doc/make_pictures.sh, which builds the tool first.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "samples", "sample.png")
STEPS = [("-b", "128"), ("-b", "64"), ("-w", "0"), ("-w", "64"), ("-w", "128")]

# The captions' font, drawn here rather than taken from Pillow or the
# system, whose fonts differ between releases: 5 by 9 pixels a character
# (the last two rows for descenders), advanced by 6.
GLYPHS = {
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
    "-": [".....", ".....", ".....", ".....", ".###.", ".....", "....."],
    "0": [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
    "1": ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "2": [".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"],
    "3": ["#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."],
    "4": ["...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."],
    "5": ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    "6": ["..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."],
    "7": ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    "8": [".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."],
    "9": [".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####"],
    "b": ["#....", "#....", "####.", "#...#", "#...#", "#...#", "####."],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
    "g": [".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###."],
    "i": ["..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."],
    "l": [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "n": [".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#"],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."],
    "p": [".....", ".....", "####.", "#...#", "#...#", "#...#", "####.", "#....", "#...."],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
    "t": [".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##."],
    "w": [".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."],
}
ADVANCE = 6


def draw_text(picture, x, y, text, colour):
    for character in text:
        for row, line in enumerate(GLYPHS[character]):
            for column, pixel in enumerate(line):
                if pixel == "#":
                    picture.putpixel((x + column, y + row), colour)
        x += ADVANCE


def run_tool(tintwalk, workdir, option, rate):
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    subprocess.run([tintwalk, "sample.png", option, rate], cwd=workdir, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(workdir, f"fade_{option[1]}{rate}_sample.bmp")


def colour_table(bmp_path):
    with open(bmp_path, "rb") as f:
        data = f.read()
    table = 14 + struct.unpack_from("<I", data, 14)[0]
    return [(data[table + 4 * i + 2], data[table + 4 * i + 1], data[table + 4 * i])
            for i in range(256)]


def main():
    tintwalk = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="tintwalk-doc-") as workdir:
        shutil.copy(SAMPLE, os.path.join(workdir, "sample.png"))
        faded = [Image.open(run_tool(tintwalk, workdir, o, r)).convert("RGB") for o, r in STEPS]
        reference = colour_table(run_tool(tintwalk, workdir, "-w", "0"))

    width, height = faded[0].size
    gap, label_height = 8, 20
    strip = Image.new("RGB", (len(faded) * width + (len(faded) - 1) * gap, height + label_height),
                      (255, 255, 255))
    for i, (picture, (option, rate)) in enumerate(zip(faded, STEPS)):
        x = i * (width + gap)
        strip.paste(picture, (x, label_height))
        draw_text(strip, x + 4, 6, "original palette" if rate == "0" else f"{option} {rate}",
                  (0, 0, 0))
    strip.save(os.path.join(HERE, "fade-strip.png"))

    cell = 24
    swatch = Image.new("RGB", (16 * cell, 4 * cell))
    draw = ImageDraw.Draw(swatch)
    for index in range(64):
        row, column = divmod(index, 16)
        draw.rectangle([column * cell, row * cell, column * cell + cell - 1, row * cell + cell - 1],
                       fill=reference[index])
    swatch.save(os.path.join(HERE, "palette.png"))


if __name__ == "__main__":
    main()

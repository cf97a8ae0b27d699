#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""Draws samples/sample.png: a colour wheel over a light-to-dark ramp, so
that every fade shows. Run with Debian's python3 and python3-pil."""
import colorsys
import math
import os

from PIL import Image

SIZE = 256


def main():
    img = Image.new("RGB", (SIZE, SIZE))
    px = img.load()
    centre = (SIZE - 1) / 2
    for y in range(SIZE):
        for x in range(SIZE):
            dx, dy = x - centre, y - centre
            radius = math.hypot(dx, dy) / centre
            if radius <= 1.0:
                hue = (math.atan2(dy, dx) / (2 * math.pi)) % 1.0
                r, g, b = colorsys.hsv_to_rgb(hue, min(1.0, radius * 1.2), 1.0 - 0.5 * y / SIZE)
            else:
                v = 1.0 - y / SIZE
                r, g, b = v, v * 0.9, v * 0.8
            px[x, y] = (round(r * 255), round(g * 255), round(b * 255))
    img.save(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.png"))


if __name__ == "__main__":
    main()

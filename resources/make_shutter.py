#!/usr/bin/env python3
"""Synthesises the camera-shutter click played when a screen region has been picked.

Two clicks, the shutter opening and closing 110 ms later, each a burst of filtered noise
with a fast decay over a short low thump. 44100 Hz, 16-bit, mono, about 0.26 s.
Standard library only; the fixed seed makes every build write the same file.

Usage: make_shutter.py OUTPUT.wav
"""
import math
import random
import struct
import sys
import wave

RATE = 44100
LENGTH = 0.26  # seconds


def click(out, start, loudness, rng):
    """Adds one shutter click beginning at `start` seconds to the sample list `out`."""
    first = int(start * RATE)
    low = 0.0   # one-pole low-pass state: the body of the click
    prev = 0.0  # last noise value, for the bright edge (first difference)
    for i in range(int(0.09 * RATE)):
        if first + i >= len(out):
            break
        t = i / RATE
        noise = rng.uniform(-1.0, 1.0)
        low += 0.35 * (noise - low)
        edge = noise - prev
        prev = noise
        attack = min(1.0, t / 0.0006)
        body = low * math.exp(-t / 0.012) * 0.9
        tick = edge * math.exp(-t / 0.0025) * 0.45
        # the low thump of the blades hitting their stop, with a falling pitch
        pitch = 95.0 + 60.0 * math.exp(-t / 0.01)
        thump = math.sin(2.0 * math.pi * pitch * t) * math.exp(-t / 0.02) * 0.6
        out[first + i] += loudness * attack * (body + tick + thump)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_shutter.py OUTPUT.wav\n")
        return 2
    rng = random.Random(20150312)
    samples = [0.0] * int(LENGTH * RATE)
    click(samples, 0.005, 0.9, rng)   # opening
    click(samples, 0.115, 0.7, rng)   # closing, a little softer
    peak = max(abs(s) for s in samples) or 1.0
    scale = 0.8 * 32767 / peak
    frames = b"".join(struct.pack("<h", int(round(s * scale))) for s in samples)
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Figures of a recording of the sync clip (a box that flashes white and a
beep, both starting at every whole second): the pictures in the file, the
lengths of its streams, and how far the sound lies from the picture over its
first and its last stretch.

    sync_offset.py FILE --fps 25 --box X,Y,W,H [--window 30]

The box is where the flash lies in the recorded picture. Prints key=value
lines; offsets are sound minus picture in milliseconds (positive: the sound
comes late): the mean of the offsets within 60 ms of their median. The
picture is sampled at the file's own frame rate, so a flash is seen in the
first picture taken after it appeared: the offset carries a constant part of
up to one picture period, which drops out of the drift.
"""

import argparse
import array
import os
import statistics
import subprocess
import sys
import tempfile

RATE = 44100


def run(argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def stream_durations(path):
    out = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0", path])
    durations = {}
    for line in out.decode().splitlines():
        kind, _, value = line.partition(",")
        try:
            durations.setdefault(kind, float(value))
        except ValueError:
            pass
    return durations


def video_packets(path):
    """(packets with a picture, all packets): an AVI marks a skipped picture
    with an empty packet."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of",
               "csv=p=0", path])
    sizes = [int(s) for s in out.decode().split() if s.strip().isdigit()]
    return sum(1 for s in sizes if s > 0), len(sizes)


def flash_onsets(path, fps, box):
    x, y, w, h = box
    # The middle half of the box, so that the pointer or a blurred edge does
    # not count.
    crop = "crop=%d:%d:%d:%d" % (w // 2, h // 2, x + w // 4, y + h // 4)
    pictures = run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                    crop + ",scale=1:1:flags=area,format=gray", "-fps_mode", "cfr", "-r", str(fps), "-f",
                    "rawvideo", "-"])
    onsets = []
    for i in range(1, len(pictures)):
        if pictures[i] > 128 and pictures[i - 1] <= 128:
            onsets.append(i / fps)
    return onsets, len(pictures)


def beep_onsets(pcm_path, start, end):
    """Beep starts between `start` and `end` seconds: a sample above the
    threshold after half a second of quiet."""
    first = max(0, int(start * RATE))
    count = max(0, int(end * RATE) - first)
    samples = array.array("h")
    with open(pcm_path, "rb") as f:
        f.seek(first * 2)
        samples.frombytes(f.read(count * 2))
    if sys.byteorder != "little":
        samples.byteswap()
    onsets = []
    quiet_since = -RATE
    for i, s in enumerate(samples):
        if s > 4000 or s < -4000:
            if i - quiet_since > RATE // 2:
                onsets.append((first + i) / RATE)
            quiet_since = i
    return onsets


def offsets(beeps, flashes):
    found = []
    for beep in beeps:
        nearest = min(flashes, key=lambda f: abs(beep - f), default=None)
        if nearest is not None and abs(beep - nearest) < 0.5:
            found.append(beep - nearest)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--fps", type=int, required=True)
    parser.add_argument("--box", required=True)
    parser.add_argument("--window", type=float, default=30.0)
    args = parser.parse_args()
    box = [int(v) for v in args.box.split(",")]

    durations = stream_durations(args.file)
    written, slots = video_packets(args.file)
    print("video_duration=%.3f" % durations.get("video", 0))
    print("audio_duration=%.3f" % durations.get("audio", 0))
    print("frames_written=%d" % written)
    print("frame_slots=%d" % slots)

    flashes, pictures = flash_onsets(args.file, args.fps, box)
    with tempfile.NamedTemporaryFile(suffix=".s16") as pcm:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", args.file, "-map", "0:a:0", "-ac", "1", "-ar",
                        str(RATE), "-f", "s16le", pcm.name], check=True)
        length = os.path.getsize(pcm.name) / 2 / RATE
        span = min(length, pictures / args.fps)
        window = min(args.window, span / 2)
        for name, a, b in (("start", 0.0, window), ("end", span - window, span)):
            found = offsets(beep_onsets(pcm.name, a, b), [f for f in flashes if a - 0.5 <= f < b + 0.5])
            if len(found) >= 3:
                # A flash is seen one picture late now and then (the player
                # or the capture ran late): the mean of the offsets near the
                # median, which also resolves less than a picture period
                # where the flashes fall close to the edge between two.
                median = statistics.median(found)
                near = [o for o in found if abs(o - median) <= 0.06]
                print("offset_%s_ms=%.1f" % (name, statistics.mean(near) * 1000))
                print("offset_%s_median_ms=%.1f" % (name, median * 1000))
                print("offset_%s_spread_ms=%.1f" % (name, (max(found) - min(found)) * 1000))
            print("offset_%s_matched=%d" % (name, len(found)))
        print("offset_window_s=%.1f" % window)


if __name__ == "__main__":
    main()

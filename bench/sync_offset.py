#!/usr/bin/env python3
"""Figures of a recording of the sync source (bench/sync_source): the pictures
in the file, the lengths of its streams, and how far the sound lies from the
picture, measured against the moments the source logged.

    sync_offset.py FILE --log SYNC_LOG [--window 30] [--csv OUT]

Every picture of the file carries the source's time code: the millisecond of
the monotonic clock it shows. So each picture says where the file's picture
time line stands on the monotonic clock (the moment shown minus the picture's
time in the file); the median over the pictures around a moment places it in
the picture, to a millisecond, whatever the phase of the recorder's ticks.
Each tone burst the source played has its true moment in the log; where its
onset lies in the file's sound, against where the picture puts that moment,
is the offset (sound minus picture, in milliseconds: positive, the sound
comes late). A viewer sees the picture that was taken at or after a moment,
so a picture taken a little after its tick shows the moment early and counts
toward the sound being late, as it looks.

Prints key=value lines: the offsets over the first and the last `window`
seconds of each sink's bursts (the mean of those within 5 ms of their median)
and their drift; the picture time line's and the sound's own drift against the
monotonic clock over the file; the source's own figures (bursts played late,
underruns, how far the played moments lay from the planned ones, the sinks'
clocks against the monotonic clock); and the flashes, checked against the
time code drawn with it (pictures whose box disagrees with their code).
"""

import argparse
import array
import os
import re
import statistics
import subprocess
import sys
import tempfile

RATE = 44100
SEARCH_US = 150000  # a burst is looked for this far around where the last one of its sink lay
THRESHOLD = 13000   # half the bursts' amplitude (0.8 of full scale)
QUIET_US = 40000    # before an onset, at least this much quiet in the window
FIRST_US = 30000000  # the first stretch of sound, searched whole for the first guess


def run(argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def stream_durations(path):
    out = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0",
               path]).stdout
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
               "csv=p=0", path]).stdout
    sizes = [int(s) for s in out.decode().split() if s.strip().isdigit()]
    return sum(1 for s in sizes if s > 0), len(sizes)


class SyncLog:
    def __init__(self, path):
        self.epoch = self.origin = None
        self.box = self.code = None
        self.bits = 0
        self.sinks = {}       # name -> (rate, shift_us, frequency)
        self.beeps = []       # (sink, n, frame, target, planned, played)
        self.flashes = {}     # n -> (sent, done)
        self.clocks = {}      # sink -> [(at, base)]
        self.flash_ms = 200
        self.late = self.skipped = self.underruns = 0
        self.errors = []
        with open(path) as f:
            for line in f:
                w = line.split()
                if not w:
                    continue
                if w[0] == "epoch_us":
                    self.epoch, self.origin = int(w[1]), int(w[3])
                elif w[0] == "layout":
                    self.box = [int(v) for v in w[2:6]]
                    self.code = [int(v) for v in w[7:11]]
                    self.bits = int(w[12])
                elif w[0] == "sink":
                    self.sinks[w[1]] = (int(w[3]), int(w[5]), int(w[7]))
                elif w[0] == "beep":
                    self.beeps.append((w[1], int(w[2]), int(w[3]), int(w[4]), int(w[5]), int(w[6])))
                elif w[0] == "beep_ms":
                    self.flash_ms = int(w[3])
                elif w[0] == "flash":
                    self.flashes[int(w[1])] = (int(w[2]), int(w[3]))
                elif w[0] == "clock":
                    self.clocks.setdefault(w[1], []).append((int(w[2]), float(w[3])))
                elif w[0] == "late":
                    self.late += 1
                elif w[0] == "skipped":
                    self.skipped += 1
                elif w[0] == "underrun":
                    self.underruns += 1
                elif w[0] == "error":
                    self.errors.append(line.strip())
        if self.epoch is None or self.box is None:
            sys.exit("sync_offset: %s is not a sync source log" % path)


def pictures(path, log):
    """[(file time in µs, flash box white, moment shown in µs or None)]."""
    bx, by, bw, bh = log.box
    cx, cy, cw, ch = log.code
    bits = log.bits
    # Four columns a bit; the middle two tell it, clear of the edges.
    graph = ("[0:v]split=2[a][b];"
             "[a]crop=%d:%d:%d:%d,scale=1:1:flags=area,format=gray[f];"
             "[b]crop=%d:%d:%d:%d,scale=%d:1:flags=area,format=gray[c];"
             "[f][c]hstack=inputs=2,showinfo" % (bw // 2, bh // 2, bx + bw // 4, by + bh // 4,
                                                 cw, ch // 2, cx, cy + ch // 4, 4 * bits))
    p = run(["ffmpeg", "-hide_banner", "-v", "info", "-i", path, "-filter_complex", graph, "-fps_mode",
             "passthrough", "-f", "rawvideo", "-"])
    times = [float(m.group(1)) for m in
             re.finditer(rb"Parsed_showinfo.*? n:\s*\d+ pts:\s*-?\d+ pts_time:\s*(-?[0-9.]+)", p.stderr)]
    size = 1 + 4 * bits
    raw = p.stdout
    count = min(len(times), len(raw) // size)
    out = []
    for i in range(count):
        row = raw[i * size:(i + 1) * size]
        code = 0
        sure = True
        for b in range(bits):
            level = (row[1 + 4 * b + 1] + row[1 + 4 * b + 2]) / 2
            if 64 < level < 192:
                sure = False
            code = code * 2 + (1 if level >= 128 else 0)
        shown = log.origin + code * 1000 + 500 if sure else None
        out.append((round(times[i] * 1e6), row[0] > 128, shown))
    return out


def read_samples(pcm, first, count):
    pcm.seek(first * 2)
    samples = array.array("h")
    samples.frombytes(pcm.read(count * 2))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def onsets(samples, first, quiet, frequency):
    """Sample indices (from `first`) where the sound rises past the threshold
    after at least `quiet` samples below it into a tone of about `frequency`
    (by its zero crossings over the next 4 ms)."""
    found = []
    last = -quiet - 1
    span = RATE // 250
    for i, s in enumerate(samples):
        if s > THRESHOLD or s < -THRESHOLD:
            if i - last > quiet:
                tone = samples[i:i + span]
                crossings = sum(1 for a, b in zip(tone, tone[1:]) if (a < 0) != (b < 0))
                if len(tone) == span and abs(crossings * 125 - frequency) <= 0.3 * frequency:
                    found.append(first + i)
            last = i
    return found


def first_guess(pcm, expected, frequency):
    """Where a sink's sound lies against the picture, roughly (µs): the median
    distance of its onsets in the first stretch from the nearest moment one of
    its bursts was due; 0 when none is found."""
    count = FIRST_US * RATE // 1000000
    found = onsets(read_samples(pcm, 0, count), 0, RATE // 5, frequency)
    distances = []
    for i in found:
        t = i * 1000000 / RATE
        nearest = min(expected, key=lambda e: abs(e - t), default=None)
        if nearest is not None and abs(nearest - t) < 500000:
            distances.append(t - nearest)
    return statistics.median(distances) if distances else 0


def beep_onset(pcm, at_us, frequency):
    """The onset of a burst near `at_us` (file time) in the mono samples, in µs;
    None when there is none, or no quiet before it within the window."""
    first = max(0, (at_us - SEARCH_US) * RATE // 1000000)
    samples = read_samples(pcm, first, 2 * SEARCH_US * RATE // 1000000)
    found = onsets(samples, first, len(samples), frequency)
    if not found or found[0] - first < QUIET_US * RATE // 1000000:
        return None
    return found[0] * 1000000 / RATE


def near_median_mean(values, spread):
    median = statistics.median(values)
    near = [v for v in values if abs(v - median) <= spread]
    return statistics.mean(near)


def slope_ppm(points):
    """Least-squares slope of (x µs, y µs) points, in parts per million."""
    if len(points) < 2:
        return None
    mx = statistics.mean(p[0] for p in points)
    my = statistics.mean(p[1] for p in points)
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if sxx == 0:
        return None
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--log", required=True)
    parser.add_argument("--window", type=float, default=30.0)
    parser.add_argument("--csv")
    args = parser.parse_args()
    log = SyncLog(args.log)

    durations = stream_durations(args.file)
    written, slots = video_packets(args.file)
    print("video_duration=%.3f" % durations.get("video", 0))
    print("audio_duration=%.3f" % durations.get("audio", 0))
    print("frames_written=%d" % written)
    print("frame_slots=%d" % slots)

    # Where the picture time line stands on the monotonic clock, picture by
    # picture: the moment shown minus the picture's time in the file.
    pics = pictures(args.file, log)
    placed = [(t, shown - t) for t, _, shown in pics if shown is not None]
    print("pictures_decoded=%d" % len(pics))
    print("pictures_unreadable=%d" % (len(pics) - len(placed)))
    if len(placed) < 10:
        sys.exit("sync_offset: the time code is not in the pictures of %s" % args.file)
    # Pictures that show a moment far from the others' are misread.
    overall = statistics.median(p[1] for p in placed)
    placed = [p for p in placed if abs(p[1] - overall) < 1000000]

    def picture_line(t_us):
        """The monotonic moment of file time 0 by the pictures within 10 s of t."""
        near = [d for t, d in placed if abs(t - t_us) <= 10000000]
        return statistics.median(near) if near else overall

    # The flash box against the time code drawn with it: white for the first
    # flash_ms of every second from the epoch on.
    flashes_seen = flashes_off = 0
    for i, (t, white, shown) in enumerate(pics):
        if shown is None:
            continue
        since = (shown - 500 - log.epoch) // 1000
        due = since >= 0 and since % 1000 < log.flash_ms
        if white and (i == 0 or not pics[i - 1][1]):
            flashes_seen += 1
        if white != due:
            flashes_off += 1
    print("flashes_seen=%d" % flashes_seen)
    print("pictures_flash_off_the_code=%d" % flashes_off)

    with tempfile.NamedTemporaryFile(suffix=".s16") as tmp:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", args.file, "-map", "0:a:0", "-ac", "1", "-ar",
                        str(RATE), "-f", "s16le", tmp.name], check=True)
        length_us = os.path.getsize(tmp.name) // 2 * 1000000 // RATE
        first_pic, last_pic = placed[0][0], placed[-1][0]
        rows = []  # (sink, n, file time of the burst, offset ms, sound line µs)
        due = []
        for sink, n, _frame, _target, _planned, played in log.beeps:
            expected = played - picture_line(played - overall)  # where the picture puts the moment
            if first_pic <= expected <= min(last_pic, length_us - SEARCH_US):
                due.append((sink, n, played, expected))
        with open(tmp.name, "rb") as pcm:
            last = {}
            for sink, (_rate, _shift, frequency) in log.sinks.items():
                last[sink] = first_guess(pcm, [d[3] for d in due if d[0] == sink and d[3] < FIRST_US], frequency)
            for sink, n, played, expected in due:
                onset = beep_onset(pcm, round(expected + last[sink]), log.sinks[sink][2])
                if onset is None:
                    continue
                last[sink] = onset - expected
                rows.append((sink, n, expected, (onset - expected) / 1000, played - onset))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("sink,n,file_s,offset_ms\n")
            for sink, n, t, off, _ in rows:
                f.write("%s,%d,%.3f,%.2f\n" % (sink, n, t / 1e6, off))

    print("beeps_logged=%d" % len(log.beeps))
    print("beeps_found=%d" % len(rows))
    for sink in log.sinks:
        mine = [r for r in rows if r[0] == sink]
        key = sink.replace("-", "_").replace(".", "_")
        print("%s_beeps=%d" % (key, len(mine)))
        if len(mine) < 3:
            continue
        span_start, span_end = mine[0][2], mine[-1][2]
        window = min(args.window * 1e6, (span_end - span_start) / 2)
        parts = {}
        for name, a, b in (("start", span_start, span_start + window), ("end", span_end - window, span_end)):
            offs = [r[3] for r in mine if a <= r[2] <= b]
            if offs:
                parts[name] = near_median_mean(offs, 5.0)
                print("%s_offset_%s_ms=%.1f" % (key, name, parts[name]))
                print("%s_offset_%s_spread_ms=%.1f" % (key, name, max(offs) - min(offs)))
                print("%s_offset_%s_matched=%d" % (key, name, len(offs)))
        if len(parts) == 2:
            print("%s_drift_ms=%+.1f" % (key, parts["end"] - parts["start"]))
        offs = [r[3] for r in mine]
        print("%s_offset_min_ms=%.1f" % (key, min(offs)))
        print("%s_offset_max_ms=%.1f" % (key, max(offs)))
        # The sound's own time line against the monotonic clock.
        ppm = slope_ppm([(r[2], r[4]) for r in mine])
        if ppm is not None:
            print("%s_sound_line_ppm=%+.2f" % (key, ppm))
        print("%s_window_s=%.1f" % (key, window / 1e6))
    ppm = slope_ppm(placed)
    if ppm is not None:
        print("picture_line_ppm=%+.2f" % ppm)
    print("picture_line_start_end_ms=%+.1f" % ((picture_line(last_pic) - picture_line(first_pic)) / 1000))

    # The source's own figures.
    residuals = [abs(b[5] - b[4]) / 1000 for b in log.beeps]
    if residuals:
        print("source_played_vs_planned_max_ms=%.2f" % max(residuals))
        print("source_played_vs_planned_mean_ms=%.3f" % statistics.mean(residuals))
    print("source_late=%d" % log.late)
    print("source_skipped=%d" % log.skipped)
    print("source_underruns=%d" % log.underruns)
    print("source_errors=%d" % len(log.errors))
    for sink, points in log.clocks.items():
        ppm = slope_ppm(points)
        if ppm is not None:
            # The moment frame 0 plays moves back when the sink plays fast.
            print("%s_sink_clock_ppm=%+.2f" % (sink.replace("-", "_").replace(".", "_"), -ppm))


if __name__ == "__main__":
    main()

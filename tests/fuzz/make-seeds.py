#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzzers into corpus/<fuzzer>/.
Small JPEG pictures are made with ffmpeg. Seeds of crashes found are kept
beside these under names of their own; this script leaves them alone."""
import os
import struct
import subprocess
import tempfile

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def seed(fuzzer, name, data):
    folder = os.path.join(top, fuzzer)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Settings file: u8 key length, key, u16 value length, value, u8 other key
# length, other key, contents.
def config(key, value, other, text):
    k, v, o = key.encode(), value.encode(), other.encode()
    return (struct.pack("<B", len(k)) + k + struct.pack("<H", len(v)) + v + struct.pack("<B", len(o)) + o
            + text)


settings = (b"# Quorvix\nvideo.folder=/home/user/Videos/Quorvix/\nvideo.fps=25\ncapture.mode = x11\n"
            b"audio.mic={0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\n\nportal.token=abc\n")
seed("config_file", "settings-lf", config("video.fps", "30", "video.folder", settings))
seed("config_file", "settings-crlf", config("video.folder", "/tmp/out/", "capture.mode",
                                            settings.replace(b"\n", b"\r\n")))
seed("config_file", "new-key", config("region", "0,0,640,480", "video.fps", settings))
seed("config_file", "longer-key-first", config("video.folder", "/v/", "video.folders_old",
                                               b"video.folders_old=/o/\nvideo.folder=/a/\n"))
seed("config_file", "no-final-break", config("A", "1", "B", b"A=0\nB=2"))
seed("config_file", "long-value", config("video.folder", "/" + "录像/" * 800, "k", b"k=1\n"))
seed("config_file", "far-line", config("video.folder", "/far/", "last", b"# filler line\n" * 700
                                       + b"video.folder=/x/\nlast=1\n"))
seed("config_file", "binary", config("K", "9", "\xff", b"K\x00=1\n\xff\xfe=\r\nK=2\n"))
seed("config_file", "empty", config("K", "", "", b""))


# Device identifier: u8 field size, then the text.
for name, size, text in [
    ("guid-upper", 128, b"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"),
    ("guid-lower", 39, b"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"),
    ("guid-no-brace", 38, b"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"),
    ("guid-long", 40, b"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F90}"),
    ("guid-bad-digit", 128, b"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}"),
    ("guid-dash-moved", 128, b"{0A1B2C3D4-E5F-6071-8293-A4B5C6D7E8F9}"),
    ("source-name", 128, b"alsa_input.pci-0000_00_1f.3.analog-stereo"),
    ("utf8-cut", 8, "麦克风 (USB)".encode()),
    ("empty", 1, b""),
]:
    seed("sound_device_id", name, struct.pack("<B", size) + text)


# Preview renderer: i16 w, i16 h, u8 format, u8 bits, u8 area w, u8 area h, picture.
def renderer(w, h, fmt, bits, aw, ah, picture):
    return struct.pack("<hhBBBB", w, h, fmt, bits, aw, ah) + picture


def ramp(n):
    return bytes(i * 7 % 256 for i in range(n))


seed("video_renderer", "yv12-8x6", renderer(8, 6, 0, 12, 32, 24, ramp(8 * 6 + 2 * 4 * 3)))
seed("video_renderer", "yv12-odd", renderer(5, 3, 0, 12, 9, 7, ramp(15 + 2 * 3 * 2)))
seed("video_renderer", "yuy2-4x4", renderer(4, 4, 1, 16, 40, 30, ramp(4 * 2 * 4)))
seed("video_renderer", "yuy2-odd", renderer(3, 2, 1, 16, 3, 2, ramp(4 * 2 * 2)))
seed("video_renderer", "yuy2-short", renderer(16, 16, 1, 16, 16, 16, ramp(100)))
seed("video_renderer", "rgb", renderer(4, 4, 2, 24, 8, 8, ramp(48)))
seed("video_renderer", "other-fourcc", renderer(4, 4, 3, 12, 8, 8, b"NV12" + ramp(24)))


# Scaler: i16 sw, i16 sh, u8 format, u8 bits, i16 dw, i16 dh, picture.
def scaler(sw, sh, fmt, bits, dw, dh, picture):
    return struct.pack("<hhBBhh", sw, sh, fmt, bits, dw, dh) + picture


seed("video_scaler", "bgr24", scaler(8, 4, 0, 24, 8, 4, ramp(8 * 4 * 3)))
seed("video_scaler", "bgra-down", scaler(16, 8, 0, 32, 6, 4, ramp(16 * 8 * 4)))
seed("video_scaler", "yuy2-up", scaler(4, 2, 1, 16, 10, 6, ramp(4 * 2 * 2)))
seed("video_scaler", "yuy2-odd", scaler(5, 3, 1, 16, 5, 3, ramp(6 * 2 * 3)))
seed("video_scaler", "rgb-odd", scaler(3, 3, 0, 16, 7, 1, ramp(27)))
seed("video_scaler", "short", scaler(8, 8, 0, 32, 8, 8, ramp(10)))

# MJPEG: u16 w, u16 h, JPEG data, made by ffmpeg from its test pattern.
with tempfile.TemporaryDirectory() as work:
    for w, h, fmt in [(16, 16, "yuvj420p"), (32, 24, "yuvj422p"), (8, 8, "yuvj444p"),
                      (24, 16, "gray"), (18, 10, "yuvj420p"), (2, 2, "yuvj420p"), (2, 1, "yuvj422p"),
                      (6, 4, "yuvj444p"), (10, 2, "yuvj422p")]:
        out = os.path.join(work, "p.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={w}x{h}:rate=1",
                        "-frames:v", "1", "-pix_fmt", fmt, "-c:v", "mjpeg", "-q:v", "8", out], check=True)
        jpeg = open(out, "rb").read()
        seed("mjpeg_decoder", f"{fmt}-{w}x{h}", struct.pack("<HH", w, h) + jpeg)
    seed("mjpeg_decoder", "size-mismatch", struct.pack("<HH", 16, 8) + jpeg)


# Repair of unfinished recordings: AVI files as the program writes them
# (MPEG-4 pictures and MP3 sound, packets flushed one by one), made small
# with ffmpeg and cut where a killed program or a damaged disk leaves them.
def record(path, seconds, sound=True, kill_at=None):
    """Writes a recording; with kill_at, ffmpeg is killed once the file holds
    that many bytes, so the header keeps the sizes of an empty file."""
    args = ["ffmpeg", "-v", "error", "-y"]
    if kill_at:
        args += ["-re"]
    args += ["-f", "lavfi", "-i", "testsrc=size=32x24:rate=25"]
    if sound:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2",
                 "-c:a", "libmp3lame", "-b:a", "32k"]
    args += ["-t", str(seconds), "-c:v", "mpeg4", "-g", "12", "-b:v", "100k", "-flush_packets", "1",
             "-fflags", "+bitexact", "-flags:v", "+bitexact", path]
    if not kill_at:
        subprocess.run(args, check=True)
        return open(path, "rb").read()
    p = subprocess.Popen(args)
    import time
    while p.poll() is None and (not os.path.exists(path) or os.path.getsize(path) < kill_at):
        time.sleep(0.01)
    p.kill()
    p.wait()
    data = open(path, "rb").read()
    if len(data) < kill_at:
        raise SystemExit("ffmpeg ended before the recording was long enough")
    return data[:kill_at]


def riff_size(data, size):
    return data[:4] + struct.pack("<I", size) + data[8:]


with tempfile.TemporaryDirectory() as work:
    finished = record(os.path.join(work, "finished.avi"), 0.4)
    movi = finished.index(b"movi") + 4
    killed = record(os.path.join(work, "killed.avi"), 10, kill_at=movi + 5000)
    kmovi = killed.index(b"movi") + 4
    silent = record(os.path.join(work, "silent.avi"), 10, sound=False, kill_at=kmovi + 3000)
    seed("avi_repair", "killed", killed)
    seed("avi_repair", "killed-mid-packet", killed[:kmovi + 1501])
    seed("avi_repair", "killed-header-only", killed[:kmovi])
    seed("avi_repair", "killed-mid-header", killed[:300])
    seed("avi_repair", "killed-no-sound", silent)
    seed("avi_repair", "finished", finished)
    seed("avi_repair", "no-idx1", finished[:finished.index(b"idx1")])
    seed("avi_repair", "riff-size-long", riff_size(finished, len(finished) - 8 + 4096))
    seed("avi_repair", "riff-size-short", riff_size(finished, len(finished) - 8 - 1000))
    seed("avi_repair", "avix-cut", finished + b"RIFF" + struct.pack("<I", 5000) + b"AVIXLIST"
         + struct.pack("<I", 4980) + b"movi" + killed[kmovi:kmovi + 600])
    # Single header fields set to edge values (found by a sweep over every
    # field to reach paths the cut files do not): (file, offset, value, bytes).
    bases = {"killed": killed, "killed-no-sound": silent}
    for base, offset, value, width in [
        ("killed", 100, 0xffff, 2), ("killed", 110, 1, 4), ("killed", 132, 1, 4), ("killed", 138, 1, 4),
        ("killed", 216, 0x7fffffff, 4), ("killed", kmovi + 4, 0x8000, 4),
        ("killed-no-sound", 2, 0xffffffff, 4), ("killed-no-sound", 8, 0x8000, 4),
        ("killed-no-sound", 88, 1, 4), ("killed-no-sound", 132, 0x8000, 4), ("killed-no-sound", 136, 0xffff, 2),
        ("killed-no-sound", 164, 0x8000, 4), ("killed-no-sound", 5724, 0x8000, 2),
        ("killed-no-sound", 5742, 0xffff, 2)]:
        data = bytearray(bases[base])
        data[offset:offset + width] = value.to_bytes(width, "little")
        seed("avi_repair", f"field-{base}-{offset}-{value:x}", bytes(data))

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


# Settings file: u16 capacity, u8 key length, key, u8 value length, value, contents.
def config(capacity, key, value, text):
    k, v = key.encode(), value.encode()
    return struct.pack("<HB", capacity, len(k)) + k + struct.pack("<B", len(v)) + v + text


settings = (b"FrameRate=25\nOutputFolder=/home/user/Videos/Quorvix/\nAudioSource=3\n"
            b"MicGuid={0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\nHotKeyStart=Ctrl+F7\n")
seed("config_file", "settings-lf", config(8192, "FrameRate", "30", settings))
seed("config_file", "settings-crlf", config(8192, "OutputFolder", "/tmp/out/", settings.replace(b"\n", b"\r\n")))
seed("config_file", "new-key", config(8192, "Quality", "high", settings))
seed("config_file", "no-final-break", config(256, "A", "1", b"A=0\nB=2"))
seed("config_file", "tight", config(24, "Key", "value", b"Key=v\nOther=1\n"))
seed("config_file", "binary", config(64, "K", "9", b"K\x00=1\n\xff\xfe=\r\nK=2\n"))
seed("config_file", "empty", config(2, "K", "", b""))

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

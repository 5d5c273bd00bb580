#!/usr/bin/env python3
"""Checks the program's include graph against its layers.

Each source folder is a layer; a file may include headers of its own folder
and of folders in lower layers only. Folders of one layer (the three kinds
of source, for instance) do not include each other, so no loop can form
between folders. Prints every include that breaks the order and exits 1.
"""
import os
import re
import sys

# Lowest first. Folders on one line form one layer.
LAYERS = [
    ["runtime"],
    ["codec", "settings"],
    ["capture", "audio", "camera"],
    ["recording"],
    ["ui"],
    ["app"],
]
# The driver installer stands on the runtime alone.
EXTRA = {"installer": 1}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def main(top):
    level = {}
    for i, folders in enumerate(LAYERS):
        for f in folders:
            level[f] = i
    level.update(EXTRA)

    owner = {}  # header name -> folder
    for folder in level:
        path = os.path.join(top, folder)
        if not os.path.isdir(path):
            continue
        for name in os.listdir(path):
            if name.endswith(".h"):
                if name in owner:
                    print(f"{name} is in both {owner[name]}/ and {folder}/")
                    return 1
                owner[name] = folder

    faults = []
    for folder in level:
        path = os.path.join(top, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                base = os.path.basename(included)
                target = owner.get(base)
                if target is None or target == folder:
                    continue  # generated forms (ui_*.h) and the folder's own headers
                if folder == "installer":
                    ok = target == "runtime"
                else:
                    ok = level[target] < level[folder]
                if not ok:
                    faults.append(f"{folder}/{name} includes {target}/{base}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} includes against the layers (lowest first): "
              + " < ".join("/".join(l) for l in LAYERS))
        return 1
    print("include graph follows the layers: " + " < ".join("/".join(l) for l in LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")))

#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# The layout table in docs/hacking.md says which libraries each folder uses; CMake's link lists say
# what it really links. Here the two must agree: every folder under src/ with a library has its
# row, each row's Tresk libraries (in backticks, in its "Uses" column) are exactly the ones its
# CMakeLists.txt links, and a folder uses only folders listed above it.
import os
import re
import sys

source = os.environ["SOURCE"]
faults = []


def links_of(folder):
    """The Tresk folders the libraries and programs of src/<folder> link directly."""
    with open(os.path.join(source, "src", folder, "CMakeLists.txt"), encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    own = set(re.findall(r"add_(?:library|executable)\((tresk[\w-]*)", text))
    used = set()
    for args in re.findall(r"target_link_libraries\(([^)]*)\)", text, flags=re.S):
        words = args.split()
        if words and words[0] in own:
            used.update(w for w in words[1:] if w.startswith("tresk_"))
    return {folder_of(lib) for lib in used - own} - {None, folder}


def folder_of(lib):
    # tresk_<folder>, but for the few folders that build more than one target.
    special = {"tresk_cli_core": "cli", "tresk_startup": "app", "tresk_heapwipe": "app", "tresk_version": None}
    if lib in special:
        return special[lib]
    return lib[len("tresk_"):]


folders = sorted(name for name in os.listdir(os.path.join(source, "src"))
                 if os.path.isfile(os.path.join(source, "src", name, "CMakeLists.txt")))

with open(os.path.join(source, "docs", "hacking.md"), encoding="utf-8") as f:
    doc = f.read()
section = re.search(r"^## The layout\n(.*?)^## ", doc, flags=re.S | re.M)
if not section:
    sys.exit("FAIL: docs/hacking.md has no section \"The layout\"")
rows = []
for line in section.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if not line.startswith("|") or len(cells) != 3 or cells[0] in ("Folder", "") or set(cells[0]) <= set("-: "):
        continue
    named = re.findall(r"`src/([\w-]+)/`", cells[0])
    if len(named) != 1:
        faults.append(f"the row \"{cells[0]}\" should name one folder, as `src/NAME/`")
        continue
    rows.append((named[0], set(re.findall(r"`([\w-]+)`", cells[2]))))

order = [name for name, _ in rows]
for name in sorted(set(folders) - set(order)):
    faults.append(f"src/{name}/ has a CMakeLists.txt but no row in the table")
for name in order:
    if name not in folders:
        faults.append(f"the table lists src/{name}/, which has no CMakeLists.txt")
    if order.count(name) > 1:
        faults.append(f"the table lists src/{name}/ more than once")
for index, (name, said) in enumerate(rows):
    if name not in folders:
        continue
    linked = links_of(name)
    for lib in sorted(linked - said):
        faults.append(f"src/{name}/ links {lib}, which its row does not name")
    for lib in sorted(said - linked):
        faults.append(f"the row of src/{name}/ names {lib}, which its CMakeLists.txt does not link")
    for lib in sorted(said & linked):
        if lib not in order[:index]:
            faults.append(f"src/{name}/ uses {lib}, which the table lists below it")

for fault in faults:
    print("FAIL:", fault, file=sys.stderr)
if faults:
    sys.exit(1)
print(f"PASS: {len(rows)} folders")

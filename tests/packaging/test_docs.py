#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# The README and the pages under docs/ point only at files that exist and at headings those
# files have, so that a moved file or a renamed section shows up here and not in a reader's 404.
import os
import re
import sys

source = os.environ["SOURCE"]
pages = ["README.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs")) if name.endswith(".md"))
link = re.compile(r"\]\(([^)\s]+)\)")


def slug(heading):
    # GitHub's anchors: lower case, punctuation dropped, spaces as dashes.
    text = re.sub(r"`", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", text, flags=re.M)}


faults = []
for page in pages:
    with open(os.path.join(source, page), encoding="utf-8") as f:
        text = f.read()
    for target in link.findall(text):
        if re.match(r"[a-z]+:", target):
            continue  # a web address
        path, _, anchor = target.partition("#")
        full = os.path.normpath(os.path.join(source, os.path.dirname(page), path)) if path \
            else os.path.join(source, page)
        if not os.path.exists(full):
            faults.append(f"{page}: {target}: there is no {os.path.relpath(full, source)}")
        elif anchor and full.endswith(".md") and anchor not in anchors(full):
            faults.append(f"{page}: {target}: {os.path.relpath(full, source)} has no heading #{anchor}")

for fault in faults:
    print("FAIL:", fault, file=sys.stderr)
if faults:
    sys.exit(1)
print("PASS")

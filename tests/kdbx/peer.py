#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A KeePass peer for the tests, built on pykeepass: makes files of every cipher and key
derivation pykeepass can write, and prints what a file (or KeePassXC's XML export) holds as
JSON, so that the tests compare with a reader nobody here wrote.

  peer.py make FILE [--format 3.1] --cipher aes|chacha20 --kdf argon2d|argon2id|aeskdf [--keyfile KF]
          --entries N [--seed S]     (the password is the first line of standard input)
  peer.py dump FILE [--keyfile KF]   (the same)
  peer.py xml FILE.xml                what keepassxc-cli export --format xml wrote
"""
import argparse
import base64
import hashlib
import json
import os
import random
import sys
import xml.etree.ElementTree as ET

from lxml import etree as ET_lxml
from construct import Container
from pykeepass import PyKeePass, create_database

STANDARD = {"Title", "UserName", "Password", "URL", "Notes"}
ARGON2D = bytes.fromhex("ef636ddf8c29444b91f7a9a403e30a0c")
ARGON2ID = bytes.fromhex("9e298b1956db4773b23dfc3ec6f0a1e6")
AESKDF = bytes.fromhex("c9d9f39a628a4460bf740d08c18a4fea")

# Letters from several scripts, quotes, XML's special characters and a tab: what trips
# careless encoders.
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 <>&\"'\\/-_.,;:!?%$#@" \
           "\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u0142\u017c\u03b1\u03b2\u0436\u044f\u05d0" \
           "\u0627\u4e2d\u6587\u65e5\u672c\u2603\u20ac\U0001F511"


def text(rng, lo, hi, lines=False):
    n = rng.randint(lo, hi)
    out = "".join(rng.choice(ALPHABET) for _ in range(n))
    if lines and n > 4:
        out = out[: n // 2] + "\n" + out[n // 2:]
    # Code points beyond the BMP count twice in Tresk's limits.
    while len(out.encode("utf-16-le")) // 2 > hi:
        out = out[:-1]
    return out


def make_kdbx3(kp):
    """pykeepass writes KDBX 3.1 when its header says so: AES-256, AES-KDF, Salsa20 inside."""
    h = kp.kdbx.header.value
    item = lambda k, v: Container(id=k, data=v)
    dyn = Container(
        cipher_id=item("cipher_id", "aes256"),
        compression_flags=item("compression_flags", h.dynamic_header.compression_flags.data),
        master_seed=item("master_seed", os.urandom(32)),
        transform_seed=item("transform_seed", os.urandom(32)),
        transform_rounds=item("transform_rounds", 100),
        encryption_iv=item("encryption_iv", os.urandom(16)),
        protected_stream_key=item("protected_stream_key", os.urandom(32)),
        stream_start_bytes=item("stream_start_bytes", os.urandom(32)),
        protected_stream_id=item("protected_stream_id", "salsa20"),
        end=item("end", b"\r\n\r\n"))
    kp.kdbx.header = Container(value=Container(magic1=h.magic1, magic2=h.magic2, minor_version=1,
                                               major_version=3, dynamic_header=dyn))
    kp.kdbx.body = Container(payload=Container(xml=kp.tree))
    # KDBX 3.1 keeps attachments in Meta.
    ET_lxml.SubElement(kp.tree.getroot().find("Meta"), "Binaries")


def make(args, password):
    rng = random.Random(args.seed)
    kp = create_database(args.file, password=password, keyfile=args.keyfile)
    h = kp.kdbx.header.value.dynamic_header
    if args.format == "3.1":
        make_kdbx3(kp)
    elif args.cipher == "chacha20":
        h.cipher_id.data = "chacha20"
        h.encryption_iv.data = os.urandom(12)
    d = h.kdf_parameters.data.dict if args.format != "3.1" else {}
    if args.format == "3.1":
        pass
    elif args.kdf == "aeskdf":
        d["$UUID"].value = AESKDF
        for k in ("I", "M", "P", "V"):
            del d[k]
        d["R"] = Container(type=0x05, key="R", value=16, next_byte=0)
    else:
        d["$UUID"].value = ARGON2ID if args.kdf == "argon2id" else ARGON2D
        d["M"].value = 1024 * 1024
        d["I"].value = 1
        d["P"].value = 1
    groups = [kp.root_group]
    for i in range(4):
        g = kp.add_group(rng.choice(groups), "Group %d %s" % (i, text(rng, 1, 8)))
        groups.append(g)
    blob = kp.add_binary(os.urandom(300))
    for i in range(args.entries):
        title = "%04d %s" % (i, text(rng, 0, 30))
        # add_entry looks the title up with XPath, which quotes would break: set it afterwards.
        e = kp.add_entry(rng.choice(groups), "e%d" % i, "u", text(rng, 1, 39),
                         url=text(rng, 0, 60) if rng.random() < 0.7 else None,
                         notes=text(rng, 0, 488, lines=True) if rng.random() < 0.6 else None,
                         tags=["t%d" % rng.randint(0, 3)] if rng.random() < 0.3 else None)
        e.title = title
        e.username = text(rng, 0, 39)
        if rng.random() < 0.4:
            e.set_custom_property("Custom %d" % rng.randint(0, 9), text(rng, 0, 80, lines=True))
        if rng.random() < 0.25:
            e.otp = "otpauth://totp/Issuer%d:me?secret=JBSWY3DPEHPK3PXP&period=30&digits=%d&issuer=Issuer%d" % (
                i, rng.choice([6, 8]), i)
        if rng.random() < 0.1:
            e.add_attachment(kp.add_binary(text(rng, 1, 200).encode()), "note %d.txt" % i)
        if rng.random() < 0.05:
            e.add_attachment(blob, "shared.bin")
        if rng.random() < 0.1:
            # Another program's settings, which no reader here understands.
            cd = e._element.find("CustomData")
            if cd is None:
                cd = ET_lxml.SubElement(e._element, "CustomData")
            item = ET_lxml.SubElement(cd, "Item")
            ET_lxml.SubElement(item, "Key").text = "org.example.%d" % i
            ET_lxml.SubElement(item, "Value").text = text(rng, 0, 60, lines=True) + " {\"k\": [1, 2]}"
        if rng.random() < 0.3:
            e.save_history()
            e.password = text(rng, 1, 39)
            if rng.random() < 0.5:
                e.save_history()
                e.username = text(rng, 0, 39)
    # The header is written again from its values only without the bytes it was read from.
    if "data" in kp.kdbx.header:
        del kp.kdbx.header["data"]
    kp.save()
    return kp


def custom_data(element):
    return [[i.findtext("Key") or "", i.findtext("Value") or ""] for i in element.findall("CustomData/Item")]


def entry_json(title, user, password, url, notes, custom, attachments, history, tags, uuid, path, otp, data):
    return {"customdata": data, "uuid": uuid, "path": path, "title": title or "", "username": user or "", "otp": otp or "",
            "password": password or "", "url": url or "", "notes": notes or "", "strings": custom,
            "attachments": attachments, "history": history, "tags": tags}


def strings_of(e):
    return {k: v or "" for k, v in e.custom_properties.items()}


def dump_entry(e, history=True):
    atts = {a.filename: base64.b64encode(a.data).decode() for a in e.attachments}
    hist = [dump_entry(h, False) for h in e.history] if history else []
    path = e.parentgroup.path if history else []
    return entry_json(e.title, e.username, e.password, e.url, e.notes, strings_of(e), atts, hist,
                      sorted(e.tags or []), e.uuid.hex if history else "", [p or "" for p in path], e.otp,
                      custom_data(e._element))


def in_bin(kp, e):
    try:
        binuuid = kp.recyclebin_group.uuid
    except Exception:
        return False
    g = e.parentgroup
    while g is not None:
        if g.uuid == binuuid:
            return True
        g = g.parentgroup
    return False


def dump(args, password):
    kp = PyKeePass(args.file, password=password, keyfile=args.keyfile)
    out = [dump_entry(e) for e in kp.entries if not e.is_a_history_entry and not in_bin(kp, e)]
    return sorted(out, key=lambda x: x["uuid"])


def xml_dump(path):
    # KeePassXC writes a value's CR as it is, which an XML parser would turn into a line feed;
    # its layout uses LF alone, so every CR here belongs to a value.
    with open(path, "rb") as f:
        root = ET.fromstring(f.read().replace(b"\r", b"&#13;"))
    binaries = {}
    for b in root.iter("Binary"):
        if b.get("ID") is not None:
            data = base64.b64decode(b.text or "")
            if b.get("Compressed") == "True":
                import gzip
                data = gzip.decompress(data)
            binaries[b.get("ID")] = base64.b64encode(data).decode()

    def entry(e, path, history=True):
        s = {}
        for st in e.findall("String"):
            s[st.findtext("Key")] = st.findtext("Value") or ""
        atts = {}
        for b in e.findall("Binary"):
            # KeePassXC leaves the attachments of a KDBX 4 file out of its XML: names only then.
            atts[b.findtext("Key")] = binaries.get(b.find("Value").get("Ref"), "")
        hist = [entry(h, [], False) for h in e.findall("History/Entry")] if history else []
        tags = sorted(t for t in (e.findtext("Tags") or "").replace(",", ";").split(";") if t)
        custom = {k: v for k, v in s.items() if k not in STANDARD and k != "otp"}
        return entry_json(s.get("Title"), s.get("UserName"), s.get("Password"), s.get("URL"), s.get("Notes"),
                          custom, atts, hist, tags,
                          base64.b64decode(e.findtext("UUID")).hex() if history else "", path, s.get("otp"),
                          # KeePassXC stamps items it exports with its own _LAST_MODIFIED.
                          [kv for kv in custom_data(e) if kv[0] != "_LAST_MODIFIED"])

    meta = root.find("Meta")
    binuuid = meta.findtext("RecycleBinUUID") if meta.findtext("RecycleBinEnabled") == "True" else None
    out = []

    def walk(g, path):
        if binuuid and g.findtext("UUID") == binuuid:
            return
        for e in g.findall("Entry"):
            out.append(entry(e, path))
        for c in g.findall("Group"):
            walk(c, path + [c.findtext("Name") or ""])

    walk(root.find("Root/Group"), [])
    return sorted(out, key=lambda x: x["uuid"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("action", choices=["make", "dump", "xml"])
    p.add_argument("file")
    p.add_argument("--cipher", default="aes")
    p.add_argument("--format", default="4.0", choices=["3.1", "4.0"])
    p.add_argument("--kdf", default="argon2d")
    p.add_argument("--keyfile")
    p.add_argument("--entries", type=int, default=10)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    if args.action == "xml":
        result = xml_dump(args.file)
    else:
        password = sys.stdin.readline().rstrip("\n") or None
        if args.action == "make":
            make(args, password)
        result = dump(args, password)
    json.dump(result, sys.stdout, ensure_ascii=False, sort_keys=True)


main()

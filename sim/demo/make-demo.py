#!/usr/bin/python3
"""Writes the demonstration scenario and key-store template from the cross-check's fixtures
(tools/crosscheck/golden): the VornDESv3, VornDESv1 and VornLUC cards with the SAM keys they were
made with. The keys are DEMONSTRATION KEYS, published here: never use them on a real device.

    /usr/bin/python3 sim/demo/make-demo.py     (rewrites sim/demo/*.json)
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "..", "..", "tools", "crosscheck", "golden")


def lines(name):
    for line in open(os.path.join(GOLDEN, name)):
        parts = line.split()
        if len(parts) < 2 or line.startswith("#"):
            continue
        yield parts[0], dict(p.split("=", 1) for p in parts[1:])


def image(name):
    for kind, f in lines("desfire_cards.txt"):
        if kind == "image" and f["name"] == name:
            return json.loads(bytes.fromhex(f["json"]))
    raise KeyError(name)


def golden_read(name):
    for kind, f in lines("desfire_cards.txt"):
        if kind == "read" and f["name"] == name:
            return json.loads(bytes.fromhex(f["json"]))
    raise KeyError(name)


def entry(key_id, pos, key="", set_="0000", ext="00"):
    # A key given here is given for its three versions (the tool derives only keys left empty).
    other = key
    return {"id": key_id, "pos": pos, "keyA": key, "keyB": other, "keyC": other, "verA": 0, "verB": 1, "verC": 2,
            "dfAID": "000000", "dfKeyNo": 0, "keyNoCEK": 0, "keyVCEK": 0, "refNoKUC": 255, "SET": set_,
            "extSET": ext}


def main():
    v3sam = {e["no"]: e["keyA"] for e in image("vorndesv3_sam")["entries"]}
    luc = {}
    luc_card = {}
    for kind, f in lines("limiteduse.txt"):
        if kind == "sam_entry":
            luc[int(f["no"])] = f["key"]
        elif kind == "password" and f["tag"] == "luc":
            luc_card.update(pwd=f["pwd"], pack=f["pack"])
        elif kind == "tag" and f["tag"] == "luc":
            luc_card.update(uid=f["uid"], pages=f["pages"])

    # The SAM's own keys (master key and unlock key) are derived from the master key by the
    # key-store tool; the card keys are the fixtures' ones. SET as the key-store field holds it
    # (the SAM's two bytes exchanged): 0024 AES-128 that may unlock the SAM, 0020 AES-128,
    # 0000 2-key 3DES of the DESFire kind.
    template = {
        "comment": "DEMONSTRATION KEYS, published with the sources: never use them on a real device",
        "masterKey": "44454D4F2D4F4E4C592D4E4F542D5345",
        "salt": "vorn-demo",
        "sams": {"DEMO": [
            entry("MSK", 0, set_="0024"),
            entry("SUK1", 1, set_="0024"),
            entry("DFFACTORY", 0x0E, v3sam[0x0E]),
            entry("V3PICC", 0x10, v3sam[0x10]),
            entry("V3APP0", 0x11, v3sam[0x11]),
            entry("V3APP1", 0x12, v3sam[0x12]),
            entry("V3APP2", 0x13, v3sam[0x13]),
            entry("LUCPWD", 0x15, luc[0x15], "0020", "04"),
            entry("LUCMAC", 0x16, luc[0x16], "0020", "04"),
            entry("LUCDATA", 0x17, luc[0x17], "0020", "04"),
        ]},
    }
    pages = bytes.fromhex(luc_card["pages"])
    luc_pages = ["00000000"] * 3 + [pages[i:i + 4].hex().upper() for i in range(0, len(pages), 4)]
    cards = {
        "vorndesv3": image("vorndesv3"),
        "vorndesv1": image("vorndesv1"),
        "vornluc": {"kind": "ultralight-ev1", "uid": luc_card["uid"], "pageCount": 41, "pages": luc_pages,
                    "pwd": luc_card["pwd"], "pack": luc_card["pack"]},
        "blank": {"kind": "desfire", "uid": "04D3E0000000A1", "applications": []},
    }
    # A SAM as delivered: AV1 mode, the factory host key (16 zero bytes, "samFactoryKey") at
    # entry 0, no template.
    sam = {"kind": "mifaresam", "variant": "av2", "mode": "av1", "uid": "04DE0000000001",
           "entries": [{"no": 0, "keyA": "00" * 16, "va": 0, "set": 0}],
           "kucs": [{"no": n, "limit": 0xFFFFFFFF, "kce": 0, "kcv": 0} for n in range(12, 16)]}
    scenario = {
        "comment": "The demonstration: a SAM as delivered in slot 0 (personalised by tagsrvd at start-up from "
                   "demo-keys.json, DEMONSTRATION KEYS), and the cards scripts/run.sh prints place lines for",
        "commands": [{"cmd": "insertSam", "slot": 0, "sam": sam}],
        "cards": cards,
    }
    # A debit of 10 on the VornDESv3 card: its data as read, the balance 10 lower and the one
    # usage record to append (a write appends every record it is given).
    debit = golden_read("vorndesv3")
    debit["balance"] -= 10
    debit["usageLog"] = [dict(debit["usageLog"][0], transType=1, transAmount=10, transTimestamp="2026-12-17T08:15:00Z",
                              initialTimestamp="2026-12-17T08:15:00Z", deviceId=4242, deviceType=7)]
    with open(os.path.join(HERE, "vorndesv3-debit.json"), "w") as f:
        json.dump({"data": debit}, f, sort_keys=True, separators=(",", ":"))
        f.write("\n")
    with open(os.path.join(HERE, "demo-keys.json"), "w") as f:
        json.dump(template, f, indent=4)
        f.write("\n")
    with open(os.path.join(HERE, "demo-scenario.json"), "w") as f:
        json.dump(scenario, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

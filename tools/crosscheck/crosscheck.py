#!/usr/bin/python3
"""Independent cross-check of the NFC library: writes golden files of expected results.

Written from the description of the system alone, with the primitives of Debian's
python3-cryptography; it imports nothing from the C++ code. The C++ tests replay the golden
files; `--check` regenerates them in memory and fails on any difference (a ctest test runs
that), so neither side can drift alone.

    /usr/bin/python3 tools/crosscheck/crosscheck.py           # rewrite the golden files
    /usr/bin/python3 tools/crosscheck/crosscheck.py --check   # compare, exit 1 on a difference
    /usr/bin/python3 tools/crosscheck/crosscheck.py --decipher-dat KEYHEX FILE   # a DAT file's text

Golden file format: one case per line, `<op> <field>=<value> ...`; values are upper-case hex
without separators (empty allowed) unless the field is a decimal number; a list of byte
strings is joined with ':'. Lines starting with '#' are comments.

To add transcripts, write a generator `def gen_<name>() -> list[str]` and list it in
GENERATORS; it becomes golden/<name>.txt.
"""

import difflib
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives import cmac as _cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
except ImportError:  # newer versions moved it
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")


# --- deterministic test bytes ------------------------------------------------------------

def det_bytes(label, n):
    """n bytes that depend only on the label (stable across Python versions)."""
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


def hx(b):
    return b.hex().upper()


def line(op, **fields):
    parts = [op]
    for k, v in fields.items():
        if isinstance(v, (bytes, bytearray)):
            v = hx(v)
        elif isinstance(v, list):
            v = ":".join(hx(x) for x in v)
        parts.append(f"{k}={v}")
    return " ".join(parts)


# --- the primitives, as described --------------------------------------------------------

def tdes_cbc(key, iv8, data, encrypt):
    """One mode-7 call: 8-byte blocks, a short last block zero-filled; returns (out, new IV).
    Decryption returns as many bytes as it was given."""
    out = b""
    iv = iv8
    for i in range(0, len(data), 8):
        chunk = data[i:i + 8]
        block = chunk + b"\0" * (8 - len(chunk))
        c = Cipher(TripleDES(key), modes.CBC(iv))
        op = c.encryptor() if encrypt else c.decryptor()
        r = op.update(block) + op.finalize()
        if encrypt:
            out += r
            iv = r
        else:
            out += r[:len(chunk)]
            iv = block
    return out, iv


def iso_pad(data, bs):
    if len(data) % bs == 0:
        return data
    data = data + b"\x80"
    while len(data) % bs:
        data += b"\0"
    return data


def iso_unpad(data, bs):
    if not data or len(data) % bs or data[-1] not in (0x00, 0x80):
        return data
    i = len(data) - 1
    while i > 0 and data[i] == 0:
        i -= 1
    if data[i] != 0x80 or i == 0:
        return data
    return data[:i]


def aes_cbc(key, iv16, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv16))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def aes_cmac(key, data):
    c = _cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def sha256n(text, n):
    d = hashlib.sha256(text).digest()
    if n == 0:
        return d
    return d[:n] if n < 32 else d + b"\0" * (n - 32)


def hkdf(ikm, length, salt, info):
    prk = hmac.new(salt if salt else b"\0" * 32, ikm, hashlib.sha256).digest()
    return hkdf_expand(prk, info, length)


def hkdf_expand(prk, info, length):
    okm, t, i = b"", b"", 1
    while len(okm) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        okm += t
        i += 1
    return okm[:length]


def crc_a(data):
    crc = 0x6363
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def crc32_desfire(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


# --- generators --------------------------------------------------------------------------

def gen_nfc_crypto():
    out = ["# NFC::Crypto primitives on the cases of their description, plus seeded inputs."]

    # Mode 7: two calls continue one CBC chain from a zero IV; decryption likewise.
    for keylen in (16, 24):
        for n1, n2 in ((8, 8), (16, 5), (8, 24), (0, 16), (24, 0)):
            label = f"3des/{keylen}/{n1}/{n2}"
            key = det_bytes(label + "/key", keylen)
            p1 = det_bytes(label + "/p1", n1)
            p2 = det_bytes(label + "/p2", n2)
            c1, iv1 = tdes_cbc(key, b"\0" * 8, p1, True)
            c2, iv2 = tdes_cbc(key, iv1, p2, True)
            out.append(line("cbc3des_encrypt", key=key, part1=p1, part2=p2, out1=c1, out2=c2, iv1=iv1, iv2=iv2))
            d1, jv1 = tdes_cbc(key, b"\0" * 8, c1, False)
            d2, jv2 = tdes_cbc(key, jv1, c2, False)
            out.append(line("cbc3des_decrypt", key=key, part1=c1, part2=c2, out1=d1, out2=d2, iv1=jv1, iv2=jv2))

    # Mode 10: unaligned data gets 0x80 0x00..; aligned data nothing; decryption removes nothing.
    for keylen in (16, 24, 32):
        for n in (0, 1, 15, 16, 17, 31, 32, 33):
            label = f"aes/{keylen}/{n}"
            key = det_bytes(label + "/key", keylen)
            data = det_bytes(label + "/data", n)
            ct = aes_cbc(key, b"\0" * 16, iso_pad(data, 16), True)
            out.append(line("aes_encrypt", key=key, data=data, out=ct))
            if ct:
                out.append(line("aes_decrypt", key=key, data=ct, out=aes_cbc(key, b"\0" * 16, ct, False)))
    # A plaintext block ending in 0x80, and in 0x80 0x00 0x00, comes back whole.
    key = det_bytes("aes/pt80/key", 16)
    for tail in (b"\x80", b"\x80\0\0"):
        pt = det_bytes("aes/pt80/" + hx(tail), 16 - len(tail)) + tail
        out.append(line("aes_decrypt", key=key, data=aes_cbc(key, b"\0" * 16, pt, True), out=pt))

    # CMAC and its EV2 truncation (odd bytes).
    for keylen in (16, 24, 32):
        for n in (0, 1, 16, 17, 40, 64):
            label = f"cmac/{keylen}/{n}"
            key = det_bytes(label + "/key", keylen)
            data = det_bytes(label + "/data", n)
            mac = aes_cmac(key, data)
            out.append(line("cmac", key=key, data=data, mac=mac))
            out.append(line("mact", key=key, data=data, mac=mac[1::2]))

    for n in (0, 1, 16, 31, 32, 40):
        for text in (b"", b"abc", det_bytes(f"sha/{n}", 70)):
            out.append(line("sha256", text=text, n=n, out=sha256n(text, n)))

    for keylen in (8, 16, 24, 32):
        key = det_bytes(f"kcv/{keylen}", keylen)
        out.append(line("kcv", key=key, out=hashlib.sha256(key).digest()[:3]))

    for length in (0, 1, 32, 33, 64, 100):
        ikm = det_bytes(f"hkdf/{length}/ikm", 16)
        for salt, info in ((b"", b""), (b"VORN", b"key store"), (det_bytes("hkdf/salt", 40), b"\x01\x02")):
            out.append(line("hkdf", ikm=ikm, length=length, salt=salt, info=info, out=hkdf(ikm, length, salt, info)))

    # HKDF-Expand under an empty PRK is plain HMAC with an empty key.
    for prk in (b"", det_bytes("hkdf/prk", 32)):
        info = b"expand"
        out.append(line("hkdf_expand", prk=prk, info=info, length=40, out=hkdf_expand(prk, info, 40)))

    pad_cases = [(b"", 16), (det_bytes("pad/8", 8), 8), (det_bytes("pad/9", 9), 8), (det_bytes("pad/17", 17), 16),
                 (det_bytes("pad/32", 32), 16), (b"\x11", 3)]
    for data, bs in pad_cases:
        out.append(line("pad", data=data, bs=bs, out=iso_pad(data, bs)))
    unpad_cases = [(b"\x11\x80\x00", 3), (b"\x11\x00\x00", 3), (b"\x80\x00\x00", 3), (b"\x11\x80\x00\x00", 3),
                   (b"", 16), (b"\x11\x22\x80", 3), (b"\x11\x22\x33", 3),
                   # more zero bytes than one block, all removed
                   (b"\x11\x80" + b"\0" * 30, 16), (iso_pad(det_bytes("unpad/13", 13), 16), 16),
                   (det_bytes("unpad/16", 15) + b"\x80", 16)]
    for data, bs in unpad_cases:
        out.append(line("unpad", data=data, bs=bs, out=iso_unpad(data, bs)))

    for data in (b"\x01\x02\x03", b"", det_bytes("rot", 16)):
        for n in (0, 1, 2, 3, 4, 15, 16, 17):
            rl = data[n:] + data[:n] if n < len(data) else data
            rr = data[len(data) - n:] + data[:len(data) - n] if n < len(data) else data
            out.append(line("rotate", data=data, n=n, left=rl, right=rr))

    # Key shares from a fixed uniform sequence: shares 1..n-1 are the sequence, the last the XOR.
    for n in (1, 2, 3, 5):
        key = det_bytes(f"split/{n}/key", 16)
        uniform = det_bytes(f"split/{n}/uniform", 16 * (n - 1))
        shares = [uniform[16 * i:16 * (i + 1)] for i in range(n - 1)]
        last = key
        for s in shares:
            last = xor(last, s)
        out.append(line("split", key=key, uniform=uniform, n=n, shares=shares + [last]))
        out.append(line("join", shares=shares + [last], out=key))

    for data in (b"123456789", b"\0\0", b"", det_bytes("crc", 33)):
        out.append(line("crc", data=data, crc16=f"{crc_a(data):04X}", crc32=f"{crc32_desfire(data):08X}"))
    return out


def desfire_session_key(key, rnd_a, rnd_b):
    """Session key of the card's ISO authentication with a 3DES key."""
    if key[:8] == key[8:16]:
        return rnd_a[:4] + rnd_b[:4] + rnd_a[:4] + rnd_b[:4]
    return rnd_a[:4] + rnd_b[:4] + rnd_a[-4:] + rnd_b[-4:]


def desfire_ev1_full(session, header, value):
    """Value, CRC-32 (no final XOR) of header and value little-endian, zeros to 8; 3DES CBC, zero IV."""
    plain = value + crc32_desfire(header + value).to_bytes(4, "little")
    plain += b"\0" * (-len(plain) % 8)
    return tdes_cbc(session, b"\0" * 8, plain, True)[0]


def gen_desfire():
    out = ["# DESFire EV1: ISO authentication (1A) with a host key, EV1 enciphered encoding, key changes."]

    # 1A: the card enciphers RndB from a zero vector; the host deciphers it and enciphers
    # RndA + RndB rotated left by one, continuing the chain; the card answers RndA rotated left
    # by one, enciphered after the host's last block; the host deciphers and rotates back.
    keys = [("split", det_bytes("1a/key/split", 16)),
            ("single", det_bytes("1a/key/single", 8) * 2),
            ("zero", b"\0" * 16)]
    for name, key in keys:
        for n in range(2):
            rnd_a = det_bytes(f"1a/{name}/{n}/rndA", 8)
            rnd_b = det_bytes(f"1a/{name}/{n}/rndB", 8)
            rnd_b_enc, iv = tdes_cbc(key, b"\0" * 8, rnd_b, True)
            _, host_iv = tdes_cbc(key, b"\0" * 8, rnd_b_enc, False)
            host, host_iv = tdes_cbc(key, host_iv, rnd_a + rnd_b[1:] + rnd_b[:1], True)
            card, _ = tdes_cbc(key, host[-8:], rnd_a[1:] + rnd_a[:1], True)
            out.append(line("auth1a", key=key, keyNo=n, rndA=rnd_a, rndB=rnd_b,
                            frame1=bytes([0x1A, n]), answer1=b"\xAF" + rnd_b_enc,
                            frame2=b"\xAF" + host, answer2=b"\x00" + card,
                            session=desfire_session_key(key, rnd_a, rnd_b)))

    for n in (1, 3, 4, 5, 16, 24):
        session = det_bytes(f"ev1full/{n}/session", 16)
        header = bytes([0xC4, n & 0x0F]) if n >= 16 else b"\x54"
        value = det_bytes(f"ev1full/{n}/value", n)
        out.append(line("ev1full", session=session, header=header, value=value,
                        out=desfire_ev1_full(session, header, value)))

    # ChangeKey: the new key, or new XOR old when an old key is given and differs.
    session = det_bytes("changekey/session", 16)
    new_key = det_bytes("changekey/new", 16)
    other = det_bytes("changekey/old", 16)
    for key_no, old in ((0, b""), (1, other), (2, new_key), (3, other + b"\x01\x02")):
        data = xor(new_key, old) if old and old != new_key else new_key
        header = bytes([0xC4, key_no])
        out.append(line("changekey", session=session, keyNo=key_no, newKey=new_key, oldKey=old,
                        frame=header + desfire_ev1_full(session, header, data)))
    return out


# --- MIFARE SAM --------------------------------------------------------------------------

def rotl(b, n):
    return b[n:] + b[:n]


def rotr(b, n):
    return b[-n:] + b[:-n]


def sam_mact(data, key):
    """The SAM's truncated MAC: the input zero-filled or cut to one block, CMAC, odd bytes."""
    block = (data + b"\0" * 16)[:16]
    return aes_cmac(key, block)[1::2]


def sam_av2_session_key(key, rnd1, rnd2):
    def sv(a, x, tag):
        return rnd1[a:a + 5] + rnd2[a:a + 5] + xor(rnd1[x:x + 5], rnd2[x:x + 5]) + bytes([tag])
    z = b"\0" * 16
    if len(key) == 16:
        return aes_cbc(key, z, sv(7, 0, 0x91), True)
    e1 = aes_cbc(key, z, sv(7, 0, 0x93), True)
    e2 = aes_cbc(key, z, sv(6, 1, 0x94), True)
    return e1[:8] + xor(e1[8:], e2[:8]) + e2[8:]


def sam_av2_transcript(ins, p1, key, key_no, key_ver, data1, mac_suffix, seed):
    """Host authentication (A4) or LockUnlock (10): the host's frames and the SAM's answers.
    The SAM: Rnd2; MACt(Rnd1) and E(SK, RndB); E(SK, RndA rotated left by 2)."""
    z = b"\0" * 16
    rnd2 = det_bytes(seed + "/rnd2", 12)
    rnd_b = det_bytes(seed + "/rndB", 16)
    random = det_bytes(seed + "/host", 32)   # the host's draws: Rnd1 from the first 16 (12 used), RndA
    rnd1, rnd_a = random[:12], random[16:]
    sk = sam_av2_session_key(key, rnd1, rnd2)
    frame2 = sam_mact(rnd2 + mac_suffix, key) + rnd1
    answer2 = sam_mact(rnd1, key) + aes_cbc(sk, z, rnd_b, True)
    frame3 = aes_cbc(sk, z, rnd_a + rotl(rnd_b, 2), True)
    answer3 = aes_cbc(sk, z, rotl(rnd_a, 2), True)
    return dict(ins=f"{ins:02X}", p1=f"{p1:02X}", key=key, keyNo=key_no, keyVer=key_ver, random=random,
                rnd2=rnd2, rndB=rnd_b, frame1=data1, answer1=rnd2, frame2=frame2, answer2=answer2,
                frame3=frame3, answer3=answer3, session=sk)


def sam_av1_transcript(key, key_no, key_ver, seed):
    """AV1-mode host authentication: 3DES for a key of equal halves, else AES-128; every
    cipher step from a zero vector."""
    des = key[:8] == key[8:16]
    n = 8 if des else 16

    def enc(data):
        return tdes_cbc(key, b"\0" * 8, data, True)[0] if des else aes_cbc(key, b"\0" * 16, data, True)

    rnd_b = det_bytes(seed + "/rndB", n)
    random = det_bytes(seed + "/host", 16)
    rnd_a = random[:n]
    answer1 = enc(rnd_b)
    frame2 = enc(rnd_a + rotl(rnd_b, 1))
    answer2 = enc(rotl(rnd_a, 1))
    if des:
        session = rnd_a[:4] + rnd_b[:4] + rnd_a[:4] + rnd_b[:4]
    else:
        session = rnd_a[:4] + rnd_b[:4] + rnd_a[-4:] + rnd_b[-4:]
    return dict(key=key, keyNo=key_no, keyVer=key_ver, random=random, rndB=rnd_b,
                frame1=bytes([key_no, key_ver]), answer1=answer1, frame2=frame2, answer2=answer2, session=session)


def sam_key_entry_bytes(e):
    """The 61 bytes of ChangeKeyEntry: keys, AID high byte first, SET high byte first."""
    return (e["keyA"] + e["keyB"] + e["keyC"] + e["aid"].to_bytes(3, "big")
            + bytes([e["dfKeyNo"], e["kce"], e["kcv"], e["kuc"]]) + e["set"].to_bytes(2, "big")
            + bytes([e["va"], e["vb"], e["vc"], e["ext"]]))


def an10922(encrypt, bs, data, minimum):
    """CMAC over a block cipher with the input padded (80 00 ..) to at least `minimum` bytes,
    with the padded-block subkey whenever padding was added (AN10922)."""
    rb = 0x87 if bs == 16 else 0x1B

    def dbl(b):
        v = int.from_bytes(b, "big") << 1
        if v >> (8 * bs):
            v = (v & ((1 << (8 * bs)) - 1)) ^ rb
        return v.to_bytes(bs, "big")
    k1 = dbl(encrypt(b"\0" * bs))
    k2 = dbl(k1)
    target = max(minimum, -(-len(data) // bs) * bs)
    if data and len(data) == target:
        d, k = data, k1
    else:
        d, k = data + b"\x80" + b"\0" * (target - len(data) - 1), k2
    d = d[:-bs] + xor(d[-bs:], k)
    return encrypt(d)[-bs:]


def an10922_aes128(key, m):
    return an10922(lambda d: aes_cbc(key, b"\0" * 16, d, True), 16, b"\x01" + m, 32)


def an10922_2tdea(key, m):
    enc = lambda d: tdes_cbc(key, b"\0" * 8, d, True)[0]
    return an10922(enc, 8, b"\x21" + m, 16) + an10922(enc, 8, b"\x22" + m, 16)


def gen_mifaresam():
    out = ["# MIFARE SAM AV2/AV3: host authentication, LockUnlock, AV1-mode authentication and key entry."]
    for keylen in (16, 24):
        key = det_bytes(f"sam/av2/{keylen}/key", keylen)
        t = sam_av2_transcript(0xA4, 0x00, key, 0, 0, bytes([0, 0, 0]), b"", f"sam/av2/{keylen}")
        out.append(line("hostauth", **t))
    key = det_bytes("sam/lock/key", 16)
    for name, p1, data, suffix, lock in (("unlock", 0x00, b"", b"", 0), ("switch", 0x03, b"\0\0\0", b"\x03\0\0\0", 0),
                                         ("lock", 0x01, b"", b"\x01", 1)):
        t = sam_av2_transcript(0x10, p1, key, 2, 1, bytes([2, 1]) + data, suffix, f"sam/lock/{name}")
        out.append(line("lockunlock", form=name, lock=lock, **t))
    for name, key in (("des", det_bytes("sam/av1/des", 8) * 2), ("aes", det_bytes("sam/av1/aes", 16))):
        out.append(line("av1auth", cipher=name, **sam_av1_transcript(key, 0, 0, f"sam/av1/{name}")))

    entry = dict(keyA=det_bytes("sam/entry/a", 16), keyB=det_bytes("sam/entry/b", 16),
                 keyC=det_bytes("sam/entry/c", 16), aid=0x123456, dfKeyNo=3, kce=0, kcv=0, kuc=0xFF,
                 set=0x2104, va=1, vb=2, vc=3, ext=0x01)
    session = det_bytes("sam/entry/session", 16)
    plain = sam_key_entry_bytes(entry)[:60]
    crc = crc_a(plain)
    blob = tdes_cbc(session, b"\0" * 8, plain + bytes([crc & 0xFF, crc >> 8, 0, 0]), True)[0]
    out.append(line("av1entry", session=session, entry=sam_key_entry_bytes(entry), blob=blob))

    # Key diversification (AN10922): AES-128, and 2TDEA as two 3DES CMACs (parity bits aside).
    k = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    for m in (bytes.fromhex("04782E21801D803042F54E585020416275"), b"", det_bytes("an10922/30", 30),
              det_bytes("an10922/31", 31), det_bytes("an10922/15", 15)):
        out.append(line("div_aes128", key=k, m=m, out=an10922_aes128(k, m)))
    for m in (bytes.fromhex("04782E21801D803042F54E58502041"), b"", det_bytes("an10922/7", 7)):
        out.append(line("div_2tdea", key=k, m=m, out=an10922_2tdea(k, m)))
    # The 8-byte 3DES CMAC of the native secure messaging.
    for n in (0, 1, 8, 9, 16, 40):
        key = det_bytes(f"cmac3des/{n}/key", 16)
        data = det_bytes(f"cmac3des/{n}/data", n)
        c = _cmac.CMAC(TripleDES(key))
        c.update(data)
        out.append(line("cmac3des", key=key, data=data, mac=c.finalize()))
    return out


def gen_ultralight():
    """Ultralight C mutual authentication, frame by frame, as the chip runs it: one 3DES-CBC
    chain over the whole exchange starting from a zero IV."""
    out = ["# Ultralight C AUTHENTICATE transcripts: frames with their CRC_A, the card's RndB and the",
           "# host's RndA fixed. A host with another key than the card's gets NAK 00 at part 2."]

    def sealed(body):
        c = crc_a(body)
        return body + bytes([c & 0xFF, c >> 8])

    def rotl(b):
        return b[1:] + b[:1]

    factory = bytes.fromhex("49454D4B41455242214E4143554F5946")  # the chip maker's factory key
    cases = [(factory, factory, bytes(range(1, 9)), bytes(range(0x11, 0x19)))]
    for i in range(4):
        key = det_bytes(f"ulc/{i}/key", 16)
        cases.append((key, key, det_bytes(f"ulc/{i}/rndb", 8), det_bytes(f"ulc/{i}/rnda", 8)))
    # The host holds the factory key, the card another one.
    cases.append((factory, det_bytes("ulc/other/key", 16), det_bytes("ulc/other/rndb", 8),
                  det_bytes("ulc/other/rnda", 8)))

    for host_key, card_key, rndb, rnda in cases:
        # card, part 1: ek(RndB) from a zero IV
        ek_rndb, card_iv = tdes_cbc(card_key, b"\0" * 8, rndb, True)
        # host: decipher from a zero IV, then encipher RndA || rot(RndB) continuing the chain
        host_rndb, host_iv = tdes_cbc(host_key, b"\0" * 8, ek_rndb, False)
        token, host_iv = tdes_cbc(host_key, host_iv, rnda + rotl(host_rndb), True)
        # card, part 2: decipher continuing from ek(RndB), check, answer ek(rot(RndA))
        plain, card_iv = tdes_cbc(card_key, card_iv, token, False)
        if plain[8:] == rotl(rndb):
            reply, _ = tdes_cbc(card_key, card_iv, rotl(plain[:8]), True)
            ans2 = sealed(b"\0" + reply)
            # host: decipher continuing its chain; must give rot(RndA)
            check, _ = tdes_cbc(host_key, host_iv, reply, False)
            assert check == rotl(rnda)
        else:
            ans2 = b"\0"
        out.append(line("ulc_auth", hostkey=host_key, cardkey=card_key, rndb=rndb, rnda=rnda,
                        req1=sealed(b"\x1a\x00"), ans1=sealed(b"\xaf" + ek_rndb),
                        req2=sealed(b"\xaf" + token), ans2=ans2))
    return out


# --- DESFire EV2 ---------------------------------------------------------------------------

def ev2_sv(mac_key, rnd_a, rnd_b):
    """Session vector: label, RndA 0-1, RndA 2-7 XOR RndB 0-5, RndB 6-15, RndA 8-15."""
    label = bytes.fromhex("5AA500010080" if mac_key else "A55A00010080")
    return label + rnd_a[0:2] + xor(rnd_a[2:8], rnd_b[0:6]) + rnd_b[6:16] + rnd_a[8:16]


def ev2_auth(key, key_no, rnd_a, rnd_b, ti, pdcap2=b"\0" * 6, pcdcap2=b"\0" * 6):
    """Both halves of EV2First with an AES-128 key, each cipher step from a zero vector."""
    zero = b"\0" * 16
    answer1 = b"\xAF" + aes_cbc(key, zero, rnd_b, True)
    frame2 = b"\xAF" + aes_cbc(key, zero, rnd_a + rotl(rnd_b, 1), True)
    answer2 = b"\x00" + aes_cbc(key, zero, ti + rotl(rnd_a, 1) + pdcap2 + pcdcap2, True)
    return dict(key=key, keyNo=key_no, rndA=rnd_a, rndB=rnd_b, ti=ti,
                frame1=bytes([0x71, key_no, 0x00]), answer1=answer1, frame2=frame2, answer2=answer2,
                sesEnc=aes_cmac(key, ev2_sv(False, rnd_a, rnd_b)), sesMac=aes_cmac(key, ev2_sv(True, rnd_a, rnd_b)))


def ev2_mact(key, data):
    return aes_cmac(key, data)[1::2]


class Ev2Card:
    """The card's side of MAC-mode messaging: checks request MACs, MACs its answers."""

    def __init__(self, mac_key, ti):
        self.key, self.ti, self.ctr = mac_key, ti, 0

    def head(self, first):
        return bytes([first]) + self.ctr.to_bytes(2, "little") + self.ti

    def request_mac(self, body):
        return ev2_mact(self.key, self.head(body[0]) + body[1:])

    def answer_mac(self, data):
        self.ctr = (self.ctr + 1) & 0xFFFF
        return ev2_mact(self.key, self.head(0x00) + data)


def le(v, n):
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")


def ev2_read(card, cmd, file_no, offset, n, data, mac=True):
    """A read in MAC mode, or in plain (a plain file, a free right), which advances the counter
    all the same."""
    body = bytes([cmd, file_no]) + le(offset, 3) + le(n, 3)
    if mac:
        request = body + card.request_mac(body)
        payload = data + card.answer_mac(data)
    else:
        request = body
        card.ctr = (card.ctr + 1) & 0xFFFF
        payload = data
    answers = []
    for i in range(0, len(payload), 59):
        chunk = payload[i:i + 59]
        answers.append((b"\x00" if i + 59 >= len(payload) else b"\xAF") + chunk)
    frames = [request] + [b"\xAF"] * (len(answers) - 1)
    return frames, answers


def ev2_write(card, cmd, file_no, offset, data):
    body = bytes([cmd, file_no]) + le(offset, 3) + le(len(data), 3) + data
    request = body + card.request_mac(body)
    frames = [request[:60]]
    rest = request[60:]
    while rest:
        frames.append(b"\xAF" + rest[:59])
        rest = rest[59:]
    answers = [b"\xAF"] * (len(frames) - 1) + [b"\x00" + card.answer_mac(b"")]
    return frames, answers


def ev2_short(card, body):
    request = body + card.request_mac(body)
    return [request], [b"\x00" + card.answer_mac(b"")]


def ev2_settings_first(card, seen, file_no, settings, run):
    """The host learns a file's mode once per session: GetFileSettings, always in MAC mode
    inside the session, before the first access to the file."""
    def go():
        frames, answers = [], []
        if file_no not in seen:
            seen.add(file_no)
            body = bytes([0xF5, file_no])
            frames.append(body + card.request_mac(body))
            answers.append(b"\x00" + settings + card.answer_mac(settings))
        f, a = run()
        return frames + f, answers + a
    return go


def gen_desfire_ev2():
    out = ["# DESFire EV2: EV2First (71) with AES keys, session vectors and keys, MAC-mode messaging."]

    # The session vectors of the worked example.
    rnd_a = bytes(range(16))
    rnd_b = bytes(range(16, 32))
    out.append(line("sv", rndA=rnd_a, rndB=rnd_b, sv1=ev2_sv(False, rnd_a, rnd_b), sv2=ev2_sv(True, rnd_a, rnd_b)))
    for n in range(2):
        a, b = det_bytes(f"ev2/sv/{n}/a", 16), det_bytes(f"ev2/sv/{n}/b", 16)
        out.append(line("sv", rndA=a, rndB=b, sv1=ev2_sv(False, a, b), sv2=ev2_sv(True, a, b)))

    # NXP AN12196, key 0 all zero: the published frames must come out of the description.
    an = ev2_auth(b"\0" * 16, 0, bytes.fromhex("13C5DB8A5930439FC3DEF9A4C675360F"),
                  bytes.fromhex("B9E2FC789B64BF237CCCAA20EC7E6E48"), bytes.fromhex("9D00C4DF"))
    assert an["answer1"] == bytes.fromhex("AFA04C124213C186F22399D33AC2A30215")
    assert an["frame2"] == bytes.fromhex("AF35C3E05A752E0144BAC0DE51C1F22C56B34408A23D8AEA266CAB947EA8E0118D")
    assert an["answer2"] == bytes.fromhex("003FA64DB5446D1F34CD6EA311167F5E4985B89690C04A05F17FA7AB2F08120663")
    assert an["sesEnc"] == bytes.fromhex("1309C877509E5A215007FF0ED19CA564")
    assert an["sesMac"] == bytes.fromhex("4C6626F5E72EA694202139295C7A7FC7")
    out.append(line("auth", name="an12196", **an))
    cfs = bytes.fromhex("5F01009D00C4DF0261B6D97903566E84C3AE5274467E89EA")
    assert ev2_mact(an["sesMac"], cfs) == bytes.fromhex("D799B7C1A0EF7A04")
    out.append(line("mact", key=an["sesMac"], data=cfs, mac=ev2_mact(an["sesMac"], cfs)))
    resp = bytes.fromhex("0002009D00C4DF")
    assert ev2_mact(an["sesMac"], resp) == bytes.fromhex("57BFF87B1241E93D")
    out.append(line("mact", key=an["sesMac"], data=resp, mac=ev2_mact(an["sesMac"], resp)))
    # The same ChangeFileSettings in Full mode from the card's side: the settings (file option
    # 40 with SDM, rights 00 E0, the SDM fields) padded 80 00.., enciphered under SesAuthENCKey
    # from the vector E(SesAuthENCKey, A5 5A || TI || CmdCtr || zeros); the MAC covers the cipher.
    settings = bytes.fromhex("4000E0C1F121200000430000430000")
    iv = aes_cbc(an["sesEnc"], b"\0" * 16, bytes.fromhex("A55A") + an["ti"] + le(1, 2) + b"\0" * 8, True)
    cipher = aes_cbc(an["sesEnc"], iv, settings + b"\x80", True)
    assert cipher == bytes.fromhex("61B6D97903566E84C3AE5274467E89EA")
    assert cfs == bytes.fromhex("5F0100") + an["ti"] + b"\x02" + cipher
    out.append(line("changefilesettings", ctr=1, fileNo=2, settings=settings,
                    frame=b"\x5F\x02" + cipher + ev2_mact(an["sesMac"], cfs), answer=b"\x00" + ev2_mact(an["sesMac"], resp)))

    # Beyond the published run: a non-zero key, RndB ending in 80 and RndA starting with 80 (the
    # card's plaintext then ends in 80 and twelve zero bytes: padding to a careless unpadder).
    key = det_bytes("ev2/key", 16)
    cases = [("nonzero", key, 3, det_bytes("ev2/a/1", 16), det_bytes("ev2/b/1", 16)),
             ("rndb80", key, 1, det_bytes("ev2/a/2", 16), det_bytes("ev2/b/2", 15) + b"\x80"),
             ("rnda80", b"\0" * 16, 0, b"\x80" + det_bytes("ev2/a/3", 15), det_bytes("ev2/b/3", 16))]
    auths = {}
    for name, k, key_no, a, b in cases:
        auths[name] = ev2_auth(k, key_no, a, b, det_bytes(f"ev2/ti/{name}", 4))
        out.append(line("auth", name=name, **auths[name]))

    # A run of commands in the session of the non-zero key: counter from 0, MACs both ways, the
    # mode of each file asked first.
    s = auths["nonzero"]
    card = Ev2Card(s["sesMac"], s["ti"])
    data100 = det_bytes("ev2/write100", 100)
    # File settings as the card answers them: type, mode, rights (all key 0 but file 3, which is
    # plain with free rights), then size, or record size, maximum and count.
    settings = {1: b"\x00\x01\x00\x00" + le(160, 3), 2: b"\x01\x01\x00\x00" + le(32, 3),
                3: b"\x00\x00\xEE\xEE" + le(16, 3), 4: b"\x04\x01\x00\x00" + le(16, 3) + le(4, 3) + le(0, 3)}
    seen = set()

    def first(file_no, run):
        return ev2_settings_first(card, seen, file_no, settings[file_no], run)
    steps = [("read", dict(fileNo=2, offset=0, length=32),
              first(2, lambda: ev2_read(card, 0xBD, 2, 0, 32, det_bytes("ev2/r32", 32))), det_bytes("ev2/r32", 32)),
             ("read", dict(fileNo=1, offset=4, length=120),
              first(1, lambda: ev2_read(card, 0xBD, 1, 4, 120, det_bytes("ev2/r120", 120))), det_bytes("ev2/r120", 120)),
             ("write", dict(fileNo=1, offset=5, data=data100), first(1, lambda: ev2_write(card, 0x3D, 1, 5, data100)), b""),
             ("write", dict(fileNo=1, offset=0, data=det_bytes("ev2/w52", 52)),
              first(1, lambda: ev2_write(card, 0x3D, 1, 0, det_bytes("ev2/w52", 52))), b""),
             ("read", dict(fileNo=3, offset=0, length=16),
              first(3, lambda: ev2_read(card, 0xBD, 3, 0, 16, det_bytes("ev2/plain16", 16), mac=False)),
              det_bytes("ev2/plain16", 16)),
             ("writerecord", dict(fileNo=4, offset=0, data=det_bytes("ev2/rec", 16)),
              first(4, lambda: ev2_write(card, 0x3B, 4, 0, det_bytes("ev2/rec", 16))), b""),
             ("records", dict(fileNo=4, offset=0, count=1, length=16),
              first(4, lambda: ev2_read(card, 0xBB, 4, 0, 1, det_bytes("ev2/rec", 16))), det_bytes("ev2/rec", 16)),
             ("clear", dict(fileNo=5), lambda: ev2_short(card, b"\xEB\x05"), b""),
             ("commit", {}, lambda: ev2_short(card, b"\xC7"), b""),
             ("abort", {}, lambda: ev2_short(card, b"\xA7"), b"")]
    for op, args, run, data in steps:
        before = card.ctr
        frames, answers = run()
        out.append(line("cmd", session="nonzero", command=op, ctr=before, **args, frames=frames, answers=answers,
                        out=data, ctrAfter=card.ctr))
    out += gen_ev2_reader_images()
    return out


def gen_ev2_reader_images():
    """Images for the EV2 application-reader base: a MIFARE SAM with the host key (entry 0) and
    the AES offline base key (entry 0x20), and an EV2 card whose application E20001 has both
    keys the base key diversified with the UID (AN10922, no prefix) and MAC-mode files behind
    key 1; application E20002 keeps key 0 all zero for the reader without a SAM."""
    out = ["# EV2 reader base: card and SAM images (image name=... json=<hex of the JSON text>)"]
    uid = bytes.fromhex("04A1B2C3D4E5F6")
    host = det_bytes("ev2reader/host", 16)
    base = det_bytes("ev2reader/base", 16)
    app_key = an10922_aes128(base, uid)
    file1 = det_bytes("ev2reader/file1", 32)
    record = det_bytes("ev2reader/record", 16)
    sam = {"kind": "mifaresam", "mode": "av2",
           "entries": [{"no": 0, "keyA": hx(host), "set": 0x2400}, {"no": 0x20, "keyA": hx(base), "set": 0x2000}]}
    card = {"kind": "desfire-ev2", "uid": hx(uid), "applications": [
        {"aid": 0xE20001, "keySettings": 0x0F, "numberOfKeys": 0x82,
         "keys": [{"key": hx(app_key)}, {"key": hx(app_key)}],
         "files": [{"no": 1, "type": "data", "commSet": 1, "accessRights": 0x1111, "size": 32, "data": hx(file1)},
                   {"no": 2, "type": "backup", "commSet": 1, "accessRights": 0x1111, "size": 100},
                   {"no": 4, "type": "linear", "commSet": 1, "accessRights": 0x1111, "recordSize": 16,
                    "maxRecords": 4, "records": [hx(record)]}]},
        {"aid": 0xE20002, "keySettings": 0x0F, "numberOfKeys": 0x81, "keys": [{"key": hx(b"\0" * 16)}]}]}
    out.append(_image_line("ev2reader_sam", sam))
    out.append(line("key", name="ev2reader_host", key=host))
    out.append(line("key", name="ev2reader_app", key=app_key))
    out.append(_image_line("ev2reader_card", card))
    out.append(line("file", name="ev2reader_file1", data=file1))
    out.append(line("file", name="ev2reader_record", data=record))
    return out


# --- key stores and the key-store tool -----------------------------------------------------

# The store cipher key a deployment gets when it sets none.
STORE_KEY_DEFAULT = bytes.fromhex("5E1D9A7B3C0F6248E2A9D71B4C8F0E3A6B5D2C19F7048E6A")


def key_csv_line(k):
    """One key-store line: fifteen ':'-separated fields, versions A before and B, C after the keys."""
    return ":".join([k["id"], str(k["pos"]), str(k.get("va", 0)), hx(k.get("A", b"")), hx(k.get("B", b"")),
                     hx(k.get("C", b"")), str(k.get("vb", 0)), str(k.get("vc", 0)), "%06x" % k.get("aid", 0),
                     str(k.get("dfKeyNo", 0)), str(k.get("kce", 0)), str(k.get("kcev", 0)), str(k.get("kuc", 0)),
                     "%04x" % k.get("set", 0), "%02x" % k.get("ext", 0)])


def store_csv(keys):
    """The CSV text of a store: lines in byte order of the identifiers, each ending in a line feed."""
    return "".join(key_csv_line(k) + "\n" for k in sorted(keys, key=lambda k: k["id"].encode()))


def dat_encipher(key, text):
    data = text.encode()
    data += b"\0" * (-len(data) % 8)
    c = Cipher(TripleDES(key), modes.ECB()).encryptor()
    return c.update(data) + c.finalize()


def dat_decipher(key, data):
    """The text of a DAT file: every trailing zero byte removed."""
    c = Cipher(TripleDES(key), modes.ECB()).decryptor()
    return (c.update(data) + c.finalize()).rstrip(b"\0")


def normalize_key(text, n):
    if all(c in "0123456789abcdefABCDEF" for c in text):
        key = bytes.fromhex(("0" + text) if len(text) % 2 else text)
    else:
        key = hashlib.sha256(text.encode()).digest()[:16]
    return b"\0" * max(0, n - len(key)) + key


def kcv(key):
    return hashlib.sha256(key).digest()[:3]


def derive_store(keys, master_key, salt):
    """The tool's derivation on one SAM's key list (dicts changed in place)."""
    order = sorted(keys, key=lambda k: (k["pos"], k["id"].encode()))
    master = next(k for k in sorted(keys, key=lambda k: k["id"].encode()) if k["pos"] == 0)
    if not master.get("A"):
        master["A"] = master_key
    for v, name in ((1, "B"), (2, "C")):
        if not master.get(name):
            master[name] = hkdf(master_key, len(master_key), f"msk-{v}-{salt}".encode(), master["id"].encode())
    for k in order[order.index(master) + 1:]:
        if k.get("A"):
            continue
        for v, name in ((0, "A"), (1, "B"), (2, "C")):
            x = master.get(name, b"")
            if len(x) == 16 and not any(x):
                continue
            k[name] = hkdf(x, len(x), f"key-{v}-{salt}".encode(), k["id"].encode())


def key_form2(k):
    return {"id": k["id"], "pos": k["pos"], "keyA": hx(k.get("A", b"")), "keyB": hx(k.get("B", b"")),
            "keyC": hx(k.get("C", b"")), "verA": k.get("va", 0), "verB": k.get("vb", 0), "verC": k.get("vc", 0),
            "dfAID": "%06x" % k.get("aid", 0), "dfKeyNo": k.get("dfKeyNo", 0), "keyNoCEK": k.get("kce", 0),
            "keyVCEK": k.get("kcev", 0), "refNoKUC": k.get("kuc", 0), "SET": "%04x" % k.get("set", 0),
            "extSET": "%02x" % k.get("ext", 0)}


def key_form1(k):
    f = key_form2(k)
    return [f["id"], f["pos"], f["keyA"], f["keyB"], f["keyC"], f["verA"], f["verB"], f["verC"], f["dfAID"],
            f["dfKeyNo"], f["keyNoCEK"], f["keyVCEK"], f["refNoKUC"], f["SET"], f["extSET"]]


def gen_keystore():
    import copy
    import json
    out = ["# Key-store files (DAT encipherment), the key-store tool's key normalisation, template",
           "# derivation with HKDF-SHA-256, and the XOR-joined master key with its check values.",
           "# Texts are written as hex (they may hold spaces)."]

    # DAT: the CSV text enciphered with 3-key 3DES-ECB, zero-filled, under the default and another key.
    stores = {
        "three": [dict(id="MSK", pos=0, va=1, A=det_bytes("ks/msk/a", 16), B=det_bytes("ks/msk/b", 16),
                       C=det_bytes("ks/msk/c", 16), vb=2, vc=3, set=0x2001, ext=0x0a, aid=1),
                  dict(id="K1", pos=5),
                  dict(id="SUK1", pos=0x11, va=7, A=det_bytes("ks/suk1/a", 24), aid=0xA9C002, dfKeyNo=2, kce=1,
                       kcev=4, kuc=0xFF, set=0x3000, ext=0x04)],
        "one": [dict(id="K1", pos=5)],
        "long": [dict(id=f"KEY{i:03d}", pos=i, va=i % 256, A=det_bytes(f"ks/long/{i}", 16)) for i in range(40)],
    }
    for key_name, key in (("default", STORE_KEY_DEFAULT), ("other", det_bytes("ks/otherkey", 24))):
        for name, keys in stores.items():
            text = store_csv(keys)
            data = dat_encipher(key, text)
            assert dat_decipher(key, data) == text.encode()
            out.append(line("dat", store=name, cipher=key_name, key=key, csv=text.encode(), data=data))

    # KST::normalizeKey with n = 16.
    for text in ("00112233445566778899AABBCCDDEEFF", "abc", "0123456789abcdef0123456789ABCDEF01234567", "",
                 "00", "7", "open sesame", "0011223344556677889900112233445G", "Grüezi"):
        out.append(line("normalize", text=text.encode(), n=16, key=normalize_key(text, 16)))

    # Templates: the JSON a user writes, and every SAM's keys and DAT file after derivation.
    templates = [
        ("site1", dict(masterKey="000102030405060708090A0B0C0D0E0F", salt="s1", sams={
            "SAM01": [dict(id="MSK", pos=0, va=1),
                      dict(id="K1", pos=1, va=2, set=0x2001),
                      dict(id="K2", pos=2, A=det_bytes("tpl/k2/a", 16)),
                      dict(id="K4", pos=3, B=det_bytes("tpl/k4/b", 16)),
                      dict(id="K3", pos=5, aid=0xA9C003, dfKeyNo=1, ext=0x01)],
            "Spare": [dict(id="M", pos=0, A=det_bytes("tpl/spare/a", 16), B=b"\0" * 16),
                      dict(id="X1", pos=1, B=det_bytes("tpl/x1/b", 16)),
                      dict(id="X2", pos=2)]})),
        ("phrase", dict(masterKey="open sesame", salt="salt with spaces", sams=[
            [dict(id="0M", pos=0, A=det_bytes("tpl/p/a", 24)), dict(id="A", pos=7), dict(id="B", pos=7)],
            [dict(id="Z", pos=0), dict(id="Y", pos=1, va=9, vb=8, vc=7)]])),
        ("shorthex", dict(masterKey="abc", salt="", sams={"Q": [dict(id="Q0", pos=0), dict(id="Q1", pos=1)]})),
    ]
    for tag, t in templates:
        master_key = normalize_key(t["masterKey"], 16)
        sams = t["sams"] if isinstance(t["sams"], dict) else {str(i): keys for i, keys in enumerate(t["sams"])}
        # The first key of every list in the array form, the others in the object form.
        doc = {"masterKey": t["masterKey"], "salt": t["salt"],
               "sams": {n: [key_form1(k) if i == 0 else key_form2(k) for i, k in enumerate(keys)]
                        for n, keys in t["sams"].items()} if isinstance(t["sams"], dict) else
               [[key_form2(k) for k in keys] for keys in t["sams"]]}
        out.append(line("template", name=tag, master=master_key, json=json.dumps(doc, indent=2).encode()))
        for sam, keys in sorted(sams.items(), key=lambda s: s[0].encode()):
            derived = copy.deepcopy(keys)
            derive_store(derived, master_key, t["salt"])
            for k in sorted(derived, key=lambda k: k["id"].encode()):
                out.append(line("derived", template=tag, sam=sam.encode(), id=k["id"].encode(), pos=k["pos"],
                                A=k.get("A", b""), B=k.get("B", b""), C=k.get("C", b"")))
            out.append(line("datfile", template=tag, sam=sam.encode(), suffix=("-" + sam.lower() + ".dat").encode(),
                            data=dat_encipher(STORE_KEY_DEFAULT, store_csv(derived))))

    # -m: the dialogue's answers, the joined key and the exact table printed.
    border = "+----------+----------------------------------+--------+"
    for count, seeds in (("", ["00112233445566778899AABBCCDDEEFF", "open sesame", "abc"]),
                         ("2", ["0123456789abcdef0123456789ABCDEF01234567", "FEDCBA9876543210FEDCBA9876543210FFFFFFFF"]),
                         ("1", ["Grüezi"])):
        n = int(count) if count else 3
        keys = [normalize_key(s, 16) for s in seeds[:n]]
        joined = keys[0]
        for k in keys[1:]:
            joined = xor(joined, k[:len(joined)])
        text = "# of seeds (default=3) : " + "".join("Seed #%-2d : " % (i + 1) for i in range(n))
        rows = [border, "|          | Value                            | KCV    |", border]
        rows += ["| Seed #%2d | %32s | %6s |" % (i + 1, hx(k), hx(kcv(k))) for i, k in enumerate(keys)]
        rows += [border, "| KEY      | %32s | %6s |" % (hx(joined), hx(kcv(joined))), border]
        text += "\n".join(rows) + "\n"
        out.append(line("msk", count=count.encode(), seeds=[s.encode() for s in seeds], key=joined,
                        kcvs=[kcv(k) for k in keys], out=text.encode()))
    return out


# --- limited-use cards (VornLUC, VornLUCv2) and the Ultralight C SAM key -----------------

def lu_datec(y, m, d):
    return ((y - 1990) << 9 | m << 5 | d).to_bytes(2, "little")


def lu_dtc(text):
    """DateTimeC of a "%Y-%m-%dT%H:%M:%SZ" text: the DateC word, then hour, minute, second / 2."""
    date, time = text.rstrip("Z").split("T")
    y, mo, d = (int(x) for x in date.split("-"))
    h, mi, sec = (int(x) for x in time.split(":"))
    return lu_datec(y, mo, d) + (h << 11 | mi << 5 | sec // 2).to_bytes(2, "little")


def lu_encode(fields, values, size, filler=b""):
    """The record of `size` bytes: the fields in card order from the values, then `filler`
    (zeros behind it). The VornDESv3 flags byte also carries bits 4 and 7 when
    values["state/flags/_junk"] is set, to show a reader ignores them."""
    out = b""
    for key, kind in fields:
        if kind == "u8":
            out += bytes([values[key]])
        elif kind == "u16":
            out += values[key].to_bytes(2, "little")
        elif kind == "u32":
            out += values[key].to_bytes(4, "little")
        elif kind == "v3flags":
            byte = sum(1 << bit for name, bit in V3_FLAGS if values["state/flags/" + name])
            out += bytes([byte | (0x90 if values.get("state/flags/_junk") else 0)])
        elif kind == "dtc":
            out += lu_dtc(values[key])
        elif kind == "datec":
            out += lu_datec(*(int(x) for x in values[key].split("-")))
        elif kind == "res":
            out += b"\0"
        elif kind == "flags":
            prefix, bits = key
            byte = sum(1 << bit for name, bit in bits if values[prefix + name])
            out += bytes([byte | values.get(prefix + "_junk", 0)])
        elif kind == "cdate":
            y, mo, d = (int(x) for x in values[key].split("-"))
            out += ((y - 1900) * 16 + mo).to_bytes(2, "little") + bytes([d << 3])
        elif kind == "prodbyte":
            unit = {"trips": 0, "minutes": 1}.get(values[key + "valueUnit"], 2)
            out += bytes([unit << 4 | values[key + "productType"] & 0x0F])
        elif kind == "cardtype":
            out += bytes([(0x80 if values["state/cardType/hasStoredJourneys"] else 0)
                          | (0x20 if values["state/cardType/hasPeriodPass"] else 0) | (values["info/version"] & 0x0F)])
        elif kind == "nibbles":
            hi, lo = key
            out += bytes([(values[hi] & 0x0F) << 4 | (values[lo] & 0x0F)])
    assert len(out) <= size
    out += filler[:size - len(out)]
    return out + b"\0" * (size - len(out))


LUC_FIELDS = [
    ("state/status", "u8"), ("state/statusDeviceType", "u8"), ("state/statusDeviceId", "u16"),
    ("state/statusTimestamp", "dtc"), (None, "cardtype"), ("state/passengerType", "u8"), ("info/issuerId", "u16"),
    ("info/issueTimestamp", "dtc"), ("info/expiryDate", "datec"), ("periodPass/productId", "u16"),
    ("periodPass/status", "u8"), ("periodPass/days", "u8"), ("periodPass/issueTimestamp", "dtc"),
    ("periodPass/activationTimestamp", "dtc"), ("storedJourneys/productId", "u16"), ("storedJourneys/status", "u8"),
    ("storedJourneys/journeys", "u8"), ("storedJourneys/issueTimestamp", "dtc"),
    ("storedJourneys/activationTimestamp", "dtc"), ("usageLog/deviceType", "u8"), ("usageLog/productType", "u8"),
    ("usageLog/journeysBefore", "u8"), ("usageLog/journeysAfter", "u8"), ("usageLog/timestamp", "dtc"),
    ("usageLog/deviceId", "u16"), ("usageLog/productId", "u16"), ("usageLog/routeId", "u16"),
    ("usageLog/routeExecutionId", "u16"), ("usageLog/fromStopId", "u16"), ("usageLog/toStopId", "u16"),
    ("usageLog/vehicleId", "u16"), ("info/carrierId", "u8"), (None, "res"), ("topupLog/deviceType", "u8"),
    ("topupLog/productType", "u8"), ("topupLog/journeysBefore", "u8"), ("topupLog/journeysAfter", "u8"),
    ("topupLog/timestamp", "dtc"), ("topupLog/deviceId", "u16"), ("topupLog/productId", "u16"),
]

LUC2_HEADER = [
    ("state/status", "u8"), ("state/passengerType", "u8"), ("state/statusDeviceId", "u16"),
    ("state/statusTimestamp", "dtc"), (("state/statusDeviceType", "info/version"), "nibbles"),
    ("info/carrierId", "u8"), ("info/issuerId", "u16"), ("info/issueTimestamp", "dtc"),
    ("topupLog/transactionType", "u8"), ("topupLog/deviceType", "u8"), ("topupLog/deviceId", "u16"),
    ("topupLog/transactionAmount", "u8"), (None, "res"), ("topupLog/productId", "u16"),
    ("topupLog/transactionTimestamp", "dtc"),
]

LUC2_LAYOUT = [
    ("product0/productId", "u16"), ("product0/initialValue", "u8"), ("product0/remainingValue", "u8"),
    ("product0/activationTimestamp", "dtc"), ("product0/productType", "u8"), ("product0/status", "u8"),
    ("product1/status", "u8"), ("product1/productType", "u8"), ("product1/activationTimestamp", "dtc"),
    ("product1/productId", "u16"), ("product1/initialValue", "u8"), ("product1/remainingValue", "u8"),
    ("usageLog/transactionType", "u8"), ("usageLog/deviceType", "u8"), ("usageLog/deviceId", "u16"),
    ("usageLog/productId", "u16"), ("usageLog/vehicleId", "u16"), ("usageLog/routeId", "u16"),
    ("usageLog/routeExecutionId", "u16"), ("usageLog/fromStopId", "u16"),
    (("usageLog/zone0Id", "usageLog/zone0Count"), "nibbles"), (("usageLog/zone1Id", "usageLog/zone1Count"), "nibbles"),
    ("usageLog/transactionTimestamp", "dtc"), ("usageLog/initialTimestamp", "dtc"),
]


def lu_values(fields, seed):
    """Values for every field: integers from the seed, even seconds (TimeC keeps no odd ones)."""
    values = {}
    r = det_bytes(seed, 256)
    i = 0
    for key, kind in fields:
        if kind == "cardtype":
            values["state/cardType/hasStoredJourneys"] = True
            values["state/cardType/hasPeriodPass"] = False
            values["info/version"] = 1
            continue
        keys = key if isinstance(key, tuple) else (key,)
        for k in keys:
            if k is None:
                continue
            b = r[i % 256:i % 256 + 4]
            i += 4
            if kind == "u8":
                values[k] = b[0]
            elif kind == "u16":
                values[k] = 256 + int.from_bytes(b[:2], "little") % 65000
            elif kind == "nibbles":
                values[k] = b[0] % 16
            elif kind == "dtc":
                values[k] = "%04d-%02d-%02dT%02d:%02d:%02dZ" % (2015 + b[0] % 20, 1 + b[1] % 12, 1 + b[2] % 28,
                                                                b[3] % 24, b[0] % 60, 2 * (b[1] % 30))
            elif kind == "datec":
                values[k] = "%04d-%02d-%02d" % (2020 + b[0] % 20, 1 + b[1] % 12, 1 + b[2] % 28)
    return values


def lu_value_lines(tag, values):
    out = []
    for k in sorted(values):
        v = values[k]
        if isinstance(v, bool):
            out.append(line("value", tag=tag, key=k, bool=int(v)))
        elif isinstance(v, int):
            out.append(line("value", tag=tag, key=k, int=v))
        else:
            out.append(line("value", tag=tag, key=k, text=v))
    return out


def gen_limiteduse():
    """The SAM image of the limited-use cards, their card images and what the readers must
    derive from them: the password (the UID padded 80 00.. and enciphered AES-CBC under offline
    key 0x15 diversified with the UID, bytes 0-3) and PACK (bytes 4-5), the VornLUC certificate
    (AES CMAC under key 0x16 diversified, 8 bytes) and the VornLUCv2 MAC (the same, 4 bytes); and
    the Ultralight C key that a 2TDEA entry diversified with the UID gives."""
    out = ["# Limited-use cards: SAM entries (AES host key 0; AES offline keys 0x15 password, 0x16 MAC,",
           "# 0x17 data; 2TDEA ISO entry 0x20 for the Ultralight C), card images as pages 3 to 40,",
           "# passwords, PACKs, MACs, and every decoded field of the images."]
    entries = [(0x00, det_bytes("luc/sam/host", 16), 0x2400, 0), (0x15, det_bytes("luc/sam/pwd", 16), 0x2000, 4),
               (0x16, det_bytes("luc/sam/mac", 16), 0x2000, 4), (0x17, det_bytes("luc/sam/data", 16), 0x2000, 4),
               (0x20, det_bytes("luc/sam/ulc", 16), 0x0800, 1)]
    keys = {}
    for no, key, set_, ext in entries:
        keys[no] = key
        out.append(line("sam_entry", no=no, key=key, set=set_, ext=ext))

    def password(uid):
        p = aes_cbc(an10922_aes128(keys[0x15], uid), b"\0" * 16, iso_pad(uid, 16), True)
        return p[0:4], p[4:6]

    def mac(uid, data, n):
        return aes_cmac(an10922_aes128(keys[0x16], uid), data)[:n]

    def config(pwd, pack):
        return bytes.fromhex("00000004") + bytes.fromhex("80050000") + pwd + pack + b"\0\0"

    uids = {name: bytes.fromhex("04") + det_bytes(f"luc/uid/{name}", 6)
            for name in ("blank", "luc", "v2a", "v2b", "v2other", "ulc")}
    for name, uid in uids.items():
        pwd, pack = password(uid)
        out.append(line("password", tag=name, uid=uid, pwd=pwd, pack=pack))

    # What create writes: VornLUC 80 bytes with byte 8 = 01 and their certificate; VornLUCv2 a
    # zero layout and its MAC.
    blank = uids["blank"]
    data = bytearray(80)
    data[8] = 0x01
    out.append(line("mac", tag="blank", uid=blank, data=bytes(data), mac=mac(blank, bytes(data), 8)))
    out.append(line("mac", tag="blank", uid=blank, data=b"\0" * 44, mac=mac(blank, b"\0" * 44, 4)))

    # A VornLUC card: data, certificate, pages 26-35 zero, the dynamic lock page, configuration.
    uid = uids["luc"]
    values = lu_values(LUC_FIELDS, "luc/values")
    data = lu_encode(LUC_FIELDS, values, 80)
    pwd, pack = password(uid)
    pages = b"\0" * 4 + data + mac(uid, data, 8) + b"\0" * 40 + bytes.fromhex("000000BD") + config(pwd, pack)
    out.append(line("tag", tag="luc", uid=uid, pages=pages))
    out += lu_value_lines("luc", values)

    # VornLUCv2 cards: one header; layouts A and B with other values, both with valid MACs;
    # the selector names A or B. The last one has a password of another SAM.
    header_values = lu_values(LUC2_HEADER, "luc2/header")
    header_values["info/version"] = 3
    header = lu_encode(LUC2_HEADER, header_values, 28)
    layouts = {name: lu_values(LUC2_LAYOUT, f"luc2/layout/{name}") for name in ("A", "B")}
    for tag, current in (("v2a", "A"), ("v2b", "B"), ("v2other", "A")):
        uid = uids[tag]
        pwd, pack = password(uid)
        if tag == "v2other":
            pwd, pack = det_bytes("luc/other/pwd", 4), det_bytes("luc/other/pack", 2)
        image = bytes.fromhex("02000000") + header + bytes([0 if current == "A" else 1, 0, 0, 0])
        for name in ("A", "B"):
            layout = lu_encode(LUC2_LAYOUT, layouts[name], 44)
            image += layout + mac(uid, layout, 4)
        image += bytes.fromhex("000000BD") + config(pwd, pack)
        out.append(line("tag", tag=tag, uid=uid, pages=image))
        if tag != "v2other":
            out += lu_value_lines(tag, {**header_values, **layouts[current]})

    # The Ultralight C key of entry 0x20 diversified with the card's UID (AN10922 2TDEA).
    uid = uids["ulc"]
    out.append(line("ulc_key", tag="ulc", uid=uid, key=an10922_2tdea(keys[0x20], uid)))
    return out


# --- UrbiLUCv1: the ZQ SAM's Ultralight functions as the SAM model documents them ---------------
#
# 3DES below is two-key 3DES in CBC mode from a zero vector over data zero-filled to whole
# blocks; mac(K, d) is its last block. The card key of a record bound to a counter is
# Kc = 3DES(K, uid || counter) cut to 16; TVALUE is bound to no counter (counter input FF FF FF
# FF). A record of 12 plain bytes is enciphered to 3DES(Kc, plain || mac(Km, plain)[:4]), Km
# being Kc with its halves swapped; 80 E4
# enciphers 3DES(K, IDep || data) without its first block; the issuer certificate is
# mac(K, uid || issueDate)[:2]. Keys by (IDcenter, VKSETissuer, IDkey): 32 certificate, 33
# records, 35 password and TTRANS_OD. IDep is the prefix byte 00 and the UID.

def zq_3des(key, data):
    data = data + b"\0" * (-len(data) % 8)
    c = Cipher(TripleDES(key), modes.CBC(b"\0" * 8)).encryptor()
    return c.update(data) + c.finalize()


def zq_mac(key, data):
    return zq_3des(key, data)[-8:] if data else zq_3des(key, b"\0" * 8)


def zq_card_key(key, uid, counter):
    return zq_3des(key, uid + counter)[:16]


def zq_seal(kc, plain):
    """The check bytes take the card key with its halves swapped."""
    return zq_3des(kc, plain + zq_mac(kc[8:] + kc[:8], plain)[:4])


URBI_UID = bytes.fromhex("04") + det_bytes("urbi/uid", 6)
URBI_NO_COUNTER = b"\xFF" * 4


def urbi_keys():
    return {(1, v, n): det_bytes(f"urbi/sam/{v}/{n}", 16) for v in (0, 1) for n in (32, 33, 35)}


def urbi_dtc2(text):
    date, time = text.rstrip("Z").split("T")
    y, mo, d = (int(x) for x in date.split("-"))
    h, mi, sec = (int(x) for x in time.split(":"))
    return ((y - 2010) << 26 | mo << 22 | d << 17 | h << 12 | mi << 6 | sec).to_bytes(4, "big")


def urbi_datec2(y, m, d):
    return ((y - 2010) << 9 | m << 5 | d).to_bytes(2, "big")


def urbi_bits(*fields):
    """Fields (value, width), most significant first, packed into whole bytes."""
    v, n = 0, 0
    for value, width in fields:
        assert 0 <= value < 1 << width
        v, n = v << width | value, n + width
    assert n % 8 == 0
    return v.to_bytes(n // 8, "big")


def urbi_records(new):
    """The plain records of the written card; `new` the values of the write that follows."""
    keys = urbi_keys()
    date = urbi_datec2(2024, 3, 15)
    cert = zq_mac(keys[(1, 1, 32)], URBI_UID + date)[:2]
    issue = (bytes([0x18, 0x80 | date[0], date[1], 0x61]) + cert + b"\0\0" + bytes([7, 5 << 1 | 1, 0x27, 0x3B]))
    permitted_count = 11 if new else 12
    tpass = (urbi_bits((3, 4), (2, 2), (1, 1), (0, 1), (30, 8), (permitted_count, 8), (0, 8), (0, 3), (1, 1), (5, 4),
                       (3, 4), (4, 4), (9, 8), (201, 8)) + urbi_dtc2("2024-03-15T08:30:00Z"))
    ttrans = (urbi_bits((2, 4), (19, 5), (1, 2), (3, 5), (5, 3), (17, 5), (6, 4), (2, 4), (1, 2), (0, 2), (1, 2),
                        (200, 8), (700, 10), (12, 8), (4321, 16), (1234, 16))
              + urbi_dtc2("2024-03-16T07:45:10Z") + urbi_bits((9000, 14), (512, 10))
              + urbi_dtc2("2024-03-16T07:40:00Z")[:1] + (3000000000).to_bytes(4, "big") + (77).to_bytes(2, "big")
              + b"\0\0" + (4000000000).to_bytes(4, "big") + urbi_dtc2("2024-03-15T18:00:00Z")
              + urbi_dtc2("2024-03-16T07:40:00Z")[1:])
    ttrans += bytes([0])
    x = 0
    for b in ttrans[:39]:
        x ^= b
    ttrans = ttrans[:39] + bytes([x])
    od = bytearray(urbi_dtc2("2024-03-16T07:40:00Z") + b"\0" * 4 + (1200).to_bytes(2, "big")
                   + urbi_bits((3, 4), (2500, 12)) + (1200).to_bytes(2, "big") + (1234).to_bytes(2, "big"))
    x = 0
    for b in od:
        x ^= b
    od[7] = x
    used, balance, counter = (1100, 190000, 74566) if new else (1000, 200000, 74565)
    tvalue = urbi_bits((1, 4), (9, 4), (2, 3), (0, 3), (600, 10), (5, 8), (used, 14), (balance, 18), (counter, 24),
                       (33, 6), (1, 1), (0, 1))
    treload = (urbi_bits((2, 4), (9, 4), (10, 6), (150000, 18)) + urbi_dtc2("2024-03-10T12:00:00Z")
               + (3500000000).to_bytes(4, "big"))
    return issue, tpass, ttrans, bytes(od), tvalue, treload


def gen_urbilucv1():
    """UrbiLUCv1 cards: the ZQ SAM keys, the passwords and certificate the SAM gives, and card
    images (pages 4 to 35) with their counters: blank, issued, written (TPASS for the current
    counter #3), the cut states of a write that changes TPASS and TVALUE, and the signature
    of that write."""
    out = ["# UrbiLUCv1: ZQ SAM keys (IDcenter 1), password and certificate for the UID, card images",
           "# as pages 4 to 35 with chip counters 1 (c2) and 2 (c3)."]
    keys = urbi_keys()
    for (centre, vkset, no), key in sorted(keys.items()):
        out.append(line("zq_key", center=centre, vkset=vkset, keyno=no, key=key))
    uid = URBI_UID
    idep = b"\0" + uid
    for vkset in (0, 1):
        reply = zq_3des(keys[(1, vkset, 35)], idep + idep)[8:]
        out.append(line("password", uid=uid, vkset=vkset, pwd=reply[0:4], pack=reply[6:8]))
    date = urbi_datec2(2024, 3, 15)
    out.append(line("cert", uid=uid, vkset=1, date=date, cert=zq_mac(keys[(1, 1, 32)], uid + date)[:2]))

    c2, c3 = 4, 6
    k33, k35 = keys[(1, 1, 33)], keys[(1, 1, 35)]

    def image(records, pass_counter):
        issue, tpass, ttrans, od, tvalue, treload = records
        enc_pass = zq_seal(zq_card_key(k33, uid, pass_counter.to_bytes(4, "big")), tpass)
        enc_value = zq_seal(zq_card_key(k33, uid, URBI_NO_COUNTER), tvalue)
        enc_od = zq_3des(k35, idep + od)[8:]
        return issue, enc_pass, ttrans, enc_od, enc_value, treload

    def pages(issue, tpass, ttrans, od, tvalue, backup, treload):
        data = issue + tpass + ttrans + od + tvalue + backup + treload
        assert len(data) == 128
        return data

    old = image(urbi_records(False), c3)
    new = image(urbi_records(True), c3 + 1)
    issue, p_old, ttrans, od_old, v_old, reload_old = old
    _, p_new, _, od_new, v_new, reload_new = new
    # The last write left TVALUE in TBACKUP.
    cards = {
        "written": pages(issue, p_old, ttrans, od_old, v_old, v_old, reload_old),
        "pass_next": pages(issue, p_new, ttrans, od_old, v_old, p_new, reload_old),
        "pass_torn": pages(issue, p_new[:8] + p_old[8:], ttrans, od_old, v_old, p_new, reload_old),
        "both_torn": pages(issue, p_new[:8] + p_old[8:], ttrans, od_old, v_old, p_new[:4] + v_old[4:], reload_old),
        "value_torn": pages(issue, p_new, ttrans, od_old, v_new[:8] + v_old[8:], v_new, reload_old),
        # What create writes: centre 1 and holder 1 (byte 0 0x10), the certificate; no data.
        "issued": bytes([0x10]) + issue[1:8] + b"\0" * 120,
    }
    for name, data in cards.items():
        out.append(line("card", tag=name, c2=c2, c3=c3, pages=data))
    # The write to the new values: trt 9 takes permittedCount (11) as remaining value, the pass
    # price is reloadOrPassAmt (150000); the signature is bytes 55-58 of the SAM's answer.
    tvalue_new = urbi_records(True)[4]
    kv = zq_card_key(k33, uid, URBI_NO_COUNTER)
    tail = zq_3des(kv, (150000).to_bytes(4, "big") + (11).to_bytes(4, "big") + bytes([9]) + uid + tvalue_new
                   + b"\0" * 20)[:44]
    out.append(line("write", tag="new", tpass=p_new, tvalue=v_new, od=od_new, sign=tail[39:43]))
    return out


# --- DESFire EV1 card side: the chip's secure messaging ----------------------------------------
#
# Written from the chip's public description (the EV1 command set as open implementations use
# it against real cards, SP 800-38B), not from the host rules of gen_desfire: after 1A and AA
# one running IV per session and every command and answer in the CMAC chain; after 0A the
# legacy scheme, where the card only enciphers.

def block_cipher(aes, key, block, encrypt):
    alg = algorithms.AES(key) if aes else TripleDES(key)
    c = Cipher(alg, modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(block) + op.finalize()


def chain_encrypt(aes, key, iv, data):
    """CBC encryption from iv over whole blocks; returns (cipher, new iv = last cipher block)."""
    bs = 16 if aes else 8
    out = b""
    for i in range(0, len(data), bs):
        iv = block_cipher(aes, key, xor(data[i:i + bs], iv), True)
        out += iv
    return out, iv


def chain_decrypt(aes, key, iv, data):
    bs = 16 if aes else 8
    out = b""
    for i in range(0, len(data), bs):
        y = data[i:i + bs]
        out += xor(block_cipher(aes, key, y, False), iv)
        iv = y
    return out, iv


def cmac_from(aes, key, iv, data):
    """SP 800-38B CMAC whose CBC starts from iv instead of zero; returns the whole last block."""
    bs = 16 if aes else 8
    rb = 0x87 if aes else 0x1B

    def dbl(b):
        v = int.from_bytes(b, "big") << 1
        if v >> (8 * bs):
            v = (v & ((1 << (8 * bs)) - 1)) ^ rb
        return v.to_bytes(bs, "big")
    k1 = dbl(block_cipher(aes, key, b"\0" * bs, True))
    k2 = dbl(k1)
    if data and len(data) % bs == 0:
        m = data[:-bs] + xor(data[-bs:], k1)
    else:
        p = data + b"\x80" + b"\0" * ((-len(data) - 1) % bs)
        m = p[:-bs] + xor(p[-bs:], k2)
    return chain_encrypt(aes, key, iv, m)[1]


def zero_pad(data, bs):
    return data + b"\0" * (-len(data) % bs)


def des_version(key):
    """A DES or 3DES key's version: the low bit of each of its first 8 bytes, byte 0 highest."""
    v = 0
    for b in key[:8]:
        v = (v << 1) | (b & 1)
    return v


def with_des_version(key, version):
    return bytes((b & 0xFE) | ((version >> (7 - i)) & 1) if i < 8 else b for i, b in enumerate(key))


class Ev1Chain:
    """The running IV of an EV1 session (1A, AA), kept alike by card and host."""

    def __init__(self, aes, session):
        self.aes, self.key = aes, session
        self.iv = b"\0" * (16 if aes else 8)

    def copy(self):
        other = Ev1Chain(self.aes, self.key)
        other.iv = self.iv
        return other

    def cmac(self, data):
        self.iv = cmac_from(self.aes, self.key, self.iv, data)
        return self.iv[:8]

    def encrypt(self, plain):
        out, self.iv = chain_encrypt(self.aes, self.key, self.iv, plain)
        return out

    def decrypt(self, cipher):
        out, self.iv = chain_decrypt(self.aes, self.key, self.iv, cipher)
        return out


def crc32_le(data):
    return crc32_desfire(data).to_bytes(4, "little")


def crc16_le(data):
    return crc_a(data).to_bytes(2, "little")


def legacy_mac(session, data):
    """First 4 bytes of the last block of the CBC encryption (zero IV) of the zero-padded data."""
    return chain_encrypt(False, session, b"\0" * 8, zero_pad(data, 8) or b"\0" * 8)[1][:4]


def legacy_card_sends(session, plain):
    return chain_encrypt(False, session, b"\0" * 8, plain)[0]


def legacy_host_sends(session, plain):
    """The host of a legacy session deciphers to send: Y_i = D(X_i XOR Y_(i-1)), zero start."""
    out, prev = b"", b"\0" * 8
    for i in range(0, len(plain), 8):
        prev = block_cipher(False, session, xor(plain[i:i + 8], prev), False)
        out += prev
    return out


def legacy_card_reads(session, cipher):
    """What the card makes of it: X_i = E(Y_i) XOR Y_(i-1)."""
    out, prev = b"", b"\0" * 8
    for i in range(0, len(cipher), 8):
        y = cipher[i:i + 8]
        out += xor(block_cipher(False, session, y, True), prev)
        prev = y
    return out


def chip_transcript(kind, seed):
    """One session on the card model's application: select, authenticate with key 0, then
    GetKeyVersion of key 1 (plain), an enciphered read (file 1), a MACed write (file 2), an
    enciphered credit (value file 3) with its commit, ChangeKey of key 1 (another key than the
    authenticated one) and GetKeyVersion of key 1 again. changeKeyWithoutCrc: the same key
    change without the CRC of the new key, in place of the real one (the card refuses it)."""
    aes = kind == "AA"
    legacy = kind == "0A"
    keylen = 24 if kind == "1A3K" else 16
    n = 16 if kind in ("1A3K", "AA") else 8
    bs = 16 if aes else 8
    flags = {"1A2K": 0x00, "0A": 0x00, "1A3K": 0x40, "AA": 0x80}[kind]
    aid = 0x0C0B0A
    key0 = det_bytes(seed + "/key0", keylen)
    old1 = det_bytes(seed + "/key1", keylen)
    new1 = det_bytes(seed + "/new1", keylen)
    if aes:
        old_ver, new_ver = 0x10, 0x2A
    else:
        new1 = with_des_version(new1, 0x2A)
        old_ver, new_ver = des_version(old1), 0x2A
    rnd_a = det_bytes(seed + "/rndA", n)
    rnd_b = det_bytes(seed + "/rndB", n)
    file1 = det_bytes(seed + "/file1", 32)
    written = det_bytes(seed + "/write", 24)
    value, amount = 500, 250

    frames, answers = [], []

    def step(frame, answer):
        frames.append(frame)
        answers.append(answer)

    step(b"\x5A" + aid.to_bytes(3, "little"), b"\x00")

    # The authentication.
    cmd = {"AA": 0xAA, "0A": 0x0A}.get(kind, 0x1A)
    if legacy:
        b_enc = block_cipher(False, key0, rnd_b, True)
        host_b = block_cipher(False, key0, b_enc, False)
        token = legacy_host_sends(key0, rnd_a + rotl(host_b, 1))
        plain = legacy_card_reads(key0, token)
        assert plain == rnd_a + rotl(rnd_b, 1)
        answer = block_cipher(False, key0, rotl(rnd_a, 1), True)
    else:
        b_enc, card_iv = chain_encrypt(aes, key0, b"\0" * bs, rnd_b)
        host_b, host_iv = chain_decrypt(aes, key0, b"\0" * bs, b_enc)
        token, host_iv = chain_encrypt(aes, key0, host_iv, rnd_a + rotl(host_b, 1))
        plain, card_iv = chain_decrypt(aes, key0, card_iv, token)
        assert plain == rnd_a + rotl(rnd_b, 1)
        answer, _ = chain_encrypt(aes, key0, card_iv, rotl(rnd_a, 1))
        check, _ = chain_decrypt(aes, key0, host_iv, answer)
        assert check == rotl(rnd_a, 1)
    step(bytes([cmd, 0x00]), b"\xAF" + b_enc)
    step(b"\xAF" + token, b"\x00" + answer)

    if aes:
        session = rnd_a[0:4] + rnd_b[0:4] + rnd_a[12:16] + rnd_b[12:16]
    elif n == 16:
        session = rnd_a[0:4] + rnd_b[0:4] + rnd_a[6:10] + rnd_b[6:10] + rnd_a[12:16] + rnd_b[12:16]
    elif key0[:8] == key0[8:16]:
        session = rnd_a[0:4] + rnd_b[0:4] + rnd_a[0:4] + rnd_b[0:4]
    else:
        session = rnd_a[0:4] + rnd_b[0:4] + rnd_a[4:8] + rnd_b[4:8]

    enc_read = b"\xBD\x01" + le(4, 3) + le(20, 3)
    write_head = b"\x3D\x02" + le(2, 3) + le(len(written), 3)
    credit_head = b"\x0C\x03"
    key_head = b"\xC4\x01"
    key_data = xor(new1, old1) + (bytes([new_ver]) if aes else b"")

    if legacy:
        # Plain answers carry no MAC; the card enciphers what it sends; MACs cover the data.
        step(b"\x64\x01", bytes([0x00, old_ver]))
        data = file1[4:24]
        step(enc_read, b"\x00" + legacy_card_sends(session, zero_pad(data + crc16_le(data), 8)))
        step(write_head + written + legacy_mac(session, written), b"\x00")
        v = le(amount, 4)
        step(credit_head + legacy_host_sends(session, zero_pad(v + crc16_le(v), 8)), b"\x00")
        step(b"\xC7", b"\x00")
        # The same change without the CRC of the new key, as a host might send it.
        short = key_head + legacy_host_sends(session, zero_pad(key_data + crc16_le(key_data), 8))
        sealed = zero_pad(key_data + crc16_le(key_data) + crc16_le(new1), 8)
        step(key_head + legacy_host_sends(session, sealed), b"\x00")
        step(b"\x64\x01", bytes([0x00, new_ver]))
    else:
        # Card and host run the same chain; one object stands for both.
        sm = Ev1Chain(aes, session)

        def plain_cmd(request, data):
            sm.cmac(request)
            step(request, b"\x00" + data + sm.cmac(data + b"\x00"))

        plain_cmd(b"\x64\x01", bytes([old_ver]))
        sm.cmac(enc_read)
        data = file1[4:24]
        step(enc_read, b"\x00" + sm.encrypt(zero_pad(data + crc32_le(data + b"\x00"), bs)))
        request = write_head + written
        request += sm.cmac(request)
        step(request, b"\x00" + sm.cmac(b"\x00"))
        v = le(amount, 4)
        request = credit_head + sm.encrypt(zero_pad(v + crc32_le(credit_head + v), bs))
        step(request, b"\x00" + sm.cmac(b"\x00"))
        plain_cmd(b"\xC7", b"")
        without = zero_pad(key_data + crc32_le(key_head + key_data), bs)
        short = key_head + Ev1Chain.copy(sm).encrypt(without)
        sealed = zero_pad(key_data + crc32_le(key_head + key_data) + crc32_le(new1), bs)
        step(key_head + sm.encrypt(sealed), b"\x00" + sm.cmac(b"\x00"))
        plain_cmd(b"\x64\x01", bytes([new_ver]))

    file2 = b"\0" * 2 + written + b"\0" * 6
    return line("session", kind=kind, aid=f"{aid:06X}", keyFlags=f"{flags:02X}", key0=key0, key1=old1,
                version1=old_ver, newKey1=new1, newVersion1=new_ver, rndA=rnd_a, rndB=rnd_b, session=session,
                file1=file1, file2=file2, value=value, valueAfter=value + amount, frames=frames, answers=answers,
                changeKeyWithoutCrc=short)


def gen_desfire_chip():
    out = ["# DESFire EV1 card side: one session per authentication kind (1A with 2K3DES and 3K3DES,",
           "# AA, 0A) on application 0C0B0A: key 0 authenticated, file 1 enciphered data (32 bytes),",
           "# file 2 MACed data (32 bytes, zero), file 3 enciphered value (0..100000), rights 0000.",
           "# frames/answers: every exchange in order, AF chaining aside (all fit one frame)."]
    # The CMAC from a zero vector is the library's.
    for aes, keylen in ((True, 16), (False, 16), (False, 24)):
        key = det_bytes(f"chip/cmac/{keylen}/{aes}", keylen)
        for m in (b"", b"\x00", det_bytes("chip/cmac/m", 21), det_bytes("chip/cmac/m", 32)):
            c = _cmac.CMAC(algorithms.AES(key) if aes else TripleDES(key))
            c.update(m)
            assert cmac_from(aes, key, b"\0" * (16 if aes else 8), m) == c.finalize()
    for kind in ("1A2K", "1A3K", "AA", "0A"):
        out.append(chip_transcript(kind, f"chip/{kind}"))
    return out



# --- DESFire card images: VornDESv1 and personalised SAM cards ----------------------------
#
# Card images in the JSON form of the DESFire card model, encoded here from the layout
# tables alone, with the values a reader must decode from them. Lines:
#   image name=<name> json=<image as hex of its UTF-8 text>
#   read name=<name> <field>=<value as hex of its text> ...   (what the reader must report)

import json as _json

VORNDES_UID = bytes.fromhex("04A1B2C3D4E5F6")


def _be16(v):
    return v.to_bytes(2, "big")


def _text(t, n):
    return t.encode()[:n].ljust(n, b"\0")


def _vorndes_entry(terminal, y, mo, d, h, mi, s, amount):
    return (_text(terminal, 5) + bytes([d, mo]) + _be16(y) + bytes([h, mi, s])
            + (amount & 0xFFFFFFFF).to_bytes(4, "big"))


def _image_line(name, image):
    return line("image", name=name, json=_json.dumps(image, separators=(",", ":")).encode())


def _read_line(name, **values):
    return line("read", name=name, **{k: str(v).encode() for k, v in values.items()})


def gen_desfire_cards():
    out = ["# DESFire card images encoded from the layout tables, and what a reader decodes"]
    out.append(_image_line("blank", {"kind": "desfire", "uid": hx(VORNDES_UID)}))

    # VornDESv1: application 3, one default key, plain files with free access.
    passenger = (bytes([1]) + _text("ANNA MUSTER", 30) + _text("S-12345", 20)
                 + bytes([30, 6]) + _be16(2027))
    entries = [
        _vorndes_entry("T0001", 2026, 12, 1, 8, 0, 0, 2000),
        _vorndes_entry("T02", 2026, 12, 5, 12, 30, 15, -250),
        _vorndes_entry("BUS7", 2026, 12, 10, 17, 45, 59, -150),
    ]
    log = _be16(115) + _be16(3) + _be16(3) + b"".join(entries)
    log = log.ljust(6 + 115 * 16, b"\0")
    block = bytes([15, 1]) + _be16(2025) + bytes([0]) + b"\0" * 30
    free = 0xEEEE
    image = {"kind": "desfire", "uid": hx(VORNDES_UID), "applications": [{
        "aid": 3, "keySettings": 0x0F, "numberOfKeys": 1, "files": [
            {"no": 0, "type": "value", "commSet": 0, "accessRights": free, "lowerLimit": 0,
             "upperLimit": 0xFFFFFF, "value": 1000, "limitedCreditEnabled": True, "freeGetValue": True},
            {"no": 1, "type": "data", "commSet": 0, "accessRights": free, "size": 55, "data": hx(passenger)},
            {"no": 2, "type": "data", "commSet": 0, "accessRights": free, "size": 1846, "data": hx(log)},
            {"no": 3, "type": "data", "commSet": 0, "accessRights": free, "size": 35, "data": hx(block)},
        ]}]}
    out.append(_image_line("vorndesv1", image))
    out.append(_read_line("vorndesv1", balance=1000, userGroup=1, passengerName="ANNA MUSTER",
                          studentSN="S-12345", expiryDate="2027-06-30", blocked="false",
                          blockDate="2025-01-15", capacity=115, size=3, next=3, amount=-150,
                          terminalID="BUS7", timestamp="20261210174559"))

    # A card personalised for a MIFARE SAM: card keys 0-2 are SAM entries 0x11-0x13
    # diversified with the UID (no 0x88 prefix); file 1 enciphered under key 1.
    host = det_bytes("cards/mifaresam/host", 16)
    sam_keys = {n: det_bytes(f"cards/mifaresam/{n}", 16) for n in (0x11, 0x12, 0x13)}
    secret = det_bytes("cards/mifaresam/file1", 32)
    sam = {"kind": "mifaresam", "mode": "av2", "entries": [{"no": 0, "keyA": hx(host), "set": 0x2400}]
           + [{"no": n, "keyA": hx(k)} for n, k in sam_keys.items()]}
    card = {"kind": "desfire", "uid": hx(VORNDES_UID), "applications": [{
        "aid": 0x010203, "keySettings": 0x0F, "numberOfKeys": 3,
        "keys": [{"key": hx(an10922_2tdea(sam_keys[0x11 + i], VORNDES_UID)), "version": 0} for i in range(3)],
        "files": [{"no": 1, "type": "data", "commSet": 3, "accessRights": 0x1111, "size": 32, "data": hx(secret)}]}]}
    out.append(_image_line("mifaresam_sam", sam))
    out.append(line("key", name="mifaresam_host", key=host))
    out.append(_image_line("mifaresam_card", card))
    out.append(line("file", name="mifaresam_card", data=secret))

    # A card for the ZQ SAM: file 2 holds the issuer parameters (VKSETissuer at file byte 6,
    # IDcenter at 7, divinput at 9-16: bytes 7, 8 and 10-17 of the answer behind its status);
    # card key 1 is 3DES(K, divinput || ~divinput).
    zq_key = det_bytes("cards/zqsam/key", 16)
    divinput = det_bytes("cards/zqsam/divinput", 8)
    issuer = bytearray(det_bytes("cards/zqsam/issuer", 48))
    issuer[6], issuer[7] = 3, 1
    issuer[9:17] = divinput
    card_key = tdes_cbc(zq_key, b"\0" * 8, divinput + xor(divinput, b"\xff" * 8), True)[0]
    secret = det_bytes("cards/zqsam/file1", 32)
    zq = {"kind": "zqsam", "keys": [{"idCenter": 1, "vkset": 3, "keyNo": 5, "key": hx(zq_key)}]}
    card = {"kind": "desfire", "uid": hx(VORNDES_UID), "applications": [{
        "aid": 0x010203, "keySettings": 0x0F, "numberOfKeys": 2,
        "keys": [{"key": hx(b"\0" * 16), "version": 0}, {"key": hx(card_key), "version": 0}],
        "files": [{"no": 1, "type": "data", "commSet": 3, "accessRights": 0x1111, "size": 32, "data": hx(secret)},
                  {"no": 2, "type": "data", "commSet": 0, "accessRights": free, "size": 48, "data": hx(bytes(issuer))}]}]}
    out.append(_image_line("zqsam_sam", zq))
    out.append(_image_line("zqsam_card", card))
    out.append(line("file", name="zqsam_card", data=secret))
    out += gen_vorndesv3_cards()
    out += gen_vorndesv2_cards()
    out += gen_vorndesv4_cards()
    return out


# --- VornDESv3: the SAM key plan, the layout tables, the personalised card and NDC carriers ---

V3_STATE = [("state/status", "u8"), ("state/statusTimestamp", "dtc"), ("state/statusDeviceType", "u8"),
            ("state/statusDeviceId", "u16"), (None, "v3flags"), ("state/passengerType", "u8")]
V3_INFO = [("info/version", "u8"), ("info/issuerId", "u16"), ("info/issueTimestamp", "dtc"),
           ("info/carrierId", "u16"), ("info/passengerTypeExpiryDate", "datec"), ("info/passengerId", "u32")]
V3_PRODUCT = [("productType", "u8"), ("productId", "u16"), ("status", "u8"), ("issueTimestamp", "dtc"),
              ("activationTimestamp", "dtc"), ("initialValue", "u16"), ("remainingValue", "u16")]
V3_USAGE = [("transType", "u8"), ("transTimestamp", "dtc"), ("transCounter", "u16"), ("transAmount", "u32"),
            ("deviceId", "u16"), ("deviceType", "u8"), ("productId", "u16"), ("initialTimestamp", "dtc"),
            ("routeExecutionId", "u16"), ("routeId", "u16"), ("vehicleId", "u16"), ("boardingStopId", "u16"),
            ("alightingStopId", "u16")]
V3_TOPUP = V3_USAGE[:7]
V3_FLAGS = [("hasEPurse", 0), ("hasProduct0", 1), ("hasProduct1", 2), ("hasProduct2", 3), ("personalized", 5),
            ("employee", 6)]


def v3_values(fields, seed, prefix=""):
    values = {}
    r = det_bytes(seed, 4 * len(fields) + 4)
    for i, (key, kind) in enumerate(fields):
        b = r[4 * i:4 * i + 4]
        if kind == "u8":
            values[prefix + key] = b[0]
        elif kind == "u16":
            values[prefix + key] = int.from_bytes(b[:2], "little")
        elif kind == "u32":
            values[prefix + key] = int.from_bytes(b, "little") | 0x80000000  # above the signed range
        elif kind == "dtc":
            values[prefix + key] = "%04d-%02d-%02dT%02d:%02d:%02dZ" % (2015 + b[0] % 30, 1 + b[1] % 12, 1 + b[2] % 28,
                                                                       b[3] % 24, b[0] % 60, 2 * (b[1] % 30))
        elif kind == "datec":
            values[prefix + key] = "%04d-%02d-%02d" % (2020 + b[0] % 20, 1 + b[1] % 12, 1 + b[2] % 28)
        elif kind == "cdate":
            values[prefix + key] = "%04d-%02d-%02d" % (1940 + b[0] % 80, 1 + b[1] % 12, 1 + b[2] % 28)
    return values


def v3_nested(values):
    """The card map as clients see it: slash keys nested, numeric parts as array positions."""
    root = {}
    for key, v in values.items():
        parts = key.split("/")
        node = root
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        node[parts[-1]] = v

    def arrays(node):
        if not isinstance(node, dict):
            return node
        node = {k: arrays(v) for k, v in node.items()}
        if node and all(k.isdigit() for k in node):
            return [node.get(str(i)) for i in range(max(int(k) for k in node) + 1)]
        return node
    return arrays(root)


def gen_vorndesv3_cards():
    out = ["# VornDESv3: SAM key plan (0x0E the DESFire factory key, 0x10-0x13 3DES keys of the DESFire type)"]
    uid = VORNDES_UID
    host = det_bytes("cards/vorndesv3/host", 16)
    keys = {n: det_bytes(f"cards/vorndesv3/sam{n:02X}", 16) for n in (0x10, 0x11, 0x12, 0x13)}
    sam = {"kind": "mifaresam", "mode": "av2", "entries": [{"no": 0, "keyA": hx(host), "set": 0x2400},
                                                           {"no": 0x0E, "keyA": hx(b"\0" * 16)}]
           + [{"no": n, "keyA": hx(k)} for n, k in keys.items()]}
    out.append(_image_line("vorndesv3_sam", sam))
    out.append(line("key", name="vorndesv3_host", key=host))
    # What the card holds after personalisation: the keys diversified with the UID, version 0.
    card_keys = {n: with_des_version(an10922_2tdea(k, uid), 0) for n, k in keys.items()}
    for n, k in card_keys.items():
        out.append(line("key", name=f"vorndesv3_card{n:02X}", key=k))
    out.append(line("dtc", name="vorndesv3", text=b"2024-03-15T13:45:30Z", data=lu_dtc("2024-03-15T13:45:30Z")))

    junk = det_bytes("cards/vorndesv3/junk", 32)

    def app(files, records_usage, records_topup):
        return {"aid": 0xA9C003, "keySettings": 0x0B, "numberOfKeys": 3,
                "keys": [{"key": hx(card_keys[0x11 + i])} for i in range(3)],
                "files": files + [
                    {"no": 10, "type": "cyclic", "commSet": 3, "accessRights": 0x1120, "recordSize": 32,
                     "maxRecords": 10, "records": [hx(r) for r in records_usage]},
                    {"no": 11, "type": "cyclic", "commSet": 3, "accessRights": 0x1120, "recordSize": 32,
                     "maxRecords": 10, "records": [hx(r) for r in records_topup]}]}

    def card_image(name, flags, balance, counter, n_usage, n_topup):
        values = v3_values(V3_STATE, f"cards/vorndesv3/{name}/state")
        values.update({"state/flags/" + f: f in flags for f, _ in V3_FLAGS})
        values.update(v3_values(V3_INFO, f"cards/vorndesv3/{name}/info"))
        files = [{"no": 0, "type": "backup", "commSet": 3, "accessRights": 0x1120, "size": 16,
                  "data": hx(lu_encode(V3_STATE, dict(values, **{"state/flags/_junk": True}), 16, junk))},
                 {"no": 1, "type": "data", "commSet": 3, "accessRights": 0x1220, "size": 16,
                  "data": hx(lu_encode(V3_INFO, values, 16, junk))}]
        for slot in range(3):
            pv = v3_values(V3_PRODUCT, f"cards/vorndesv3/{name}/product{slot}", f"product{slot}/")
            data = lu_encode([(f"product{slot}/" + k, t) for k, t in V3_PRODUCT], pv, 16, junk)
            files.append({"no": 2 + slot, "type": "backup", "commSet": 3, "accessRights": 0x1120, "size": 16,
                          "data": hx(data)})
            if f"hasProduct{slot}" in flags:
                values.update(pv)
        for no in (5, 6, 7, 8):
            files.append({"no": no, "type": "value", "commSet": 3, "accessRights": 0x1120, "lowerLimit": 0,
                          "upperLimit": 0x7FFFFFFF, "value": balance if no == 8 else 0})
        files.append({"no": 9, "type": "value", "commSet": 3, "accessRights": 0x1FF0, "lowerLimit": 0,
                      "upperLimit": 0xFFFF, "value": counter})
        if "hasEPurse" in flags:
            values["balance"] = balance
        values["transactionCounter"] = counter
        usage, topup = [], []
        # Records are listed oldest first; entry 0 of the map is the newest.
        for i in range(n_usage):
            rv = v3_values(V3_USAGE, f"cards/vorndesv3/{name}/usage{i}")
            usage.append(lu_encode(V3_USAGE, rv, 32, junk))
            for k, v in rv.items():
                values[f"usageLog/{n_usage - 1 - i}/{k}"] = v
        for i in range(n_topup):
            rv = v3_values(V3_TOPUP, f"cards/vorndesv3/{name}/topup{i}")
            topup.append(lu_encode(V3_TOPUP, rv, 32, junk))
            for k, v in rv.items():
                values[f"topupLog/{n_topup - 1 - i}/{k}"] = v
        image = {"kind": "desfire", "uid": hx(uid),
                 "picc": {"keySettings": 0x0B, "keys": [{"key": hx(card_keys[0x10])}]},
                 "applications": [app(files, usage, topup)]}
        out.append(_image_line(name, image))
        images[name] = image
        # What read with counts 5 and 5 gives, as JSON.
        out.append(line("read", name=name, json=_json.dumps(v3_nested(values), sort_keys=True).encode()))
        return values

    images = {}
    values = card_image("vorndesv3", ["hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2", "personalized"],
                        100, 65000, 3, 0)
    card_image("vorndesv3_product1", ["hasProduct1", "employee"], 0, 65535, 0, 2)
    # File 0 as a write of the read state with status 7 encodes it: bits 4 and 7 and the bytes
    # behind the fields zero.
    changed = dict(values, **{"state/status": 7})
    out.append(line("file", name="vorndesv3_state7", data=lu_encode(V3_STATE, changed, 16, b"\0" * 16)))
    # A usage entry with only transType 1 and routeId missing: zeros elsewhere.
    # transType 1, transCounter 3, transAmount 250, vehicleId 4660; no timestamps, no routeId.
    rec = (bytes([1]) + b"\0" * 4 + (3).to_bytes(2, "little") + (250).to_bytes(4, "little") + b"\0" * 11
           + b"\0\0" + (4660).to_bytes(2, "little") + b"\0" * 6)
    assert len(rec) == 32 and rec[24:26] == (4660).to_bytes(2, "little")
    out.append(line("file", name="vorndesv3_usage_partial", data=rec))

    # National disability cards: another PICC key, free directory list; free create/delete
    # (0x0F) or not (0x0B); one with the VornDESv3 application among others.
    ndc_key = det_bytes("cards/vorndesv3/ndc_picc", 16)
    other = {"aid": 0x4E4443, "keySettings": 0x0F, "numberOfKeys": 1}
    for name, settings, apps in (("ndc", 0x0F, [other]), ("ndc_closed", 0x0B, [other]),
                                 ("ndc_v3", 0x0F, [other] + images["vorndesv3"]["applications"])):
        out.append(_image_line(name, {"kind": "desfire", "uid": hx(uid),
                                      "picc": {"keySettings": settings, "keys": [{"key": hx(ndc_key)}]},
                                      "applications": apps}))
    return out


# --- VornDESv2 and VornDESv4: the key plan of VornDESv3, their own layouts --------------------------

V2_FLAGS = [("hasEPurse", 0), ("hasPeriodPass0", 1), ("hasPeriodPass1", 2), ("hasStoredJourneys", 3),
            ("personalized", 5)]
V2_STATE = [("state/status", "u8"), ("state/statusTimestamp", "dtc"), ("state/statusDeviceType", "u8"),
            ("state/statusDeviceId", "u16"), (("state/cardType/", V2_FLAGS), "flags"), ("state/passengerType", "u8")]
V2_INFO = [("info/version", "u8"), ("info/issuerId", "u16"), ("info/issueTimestamp", "dtc"),
           ("info/expiryDate", "datec"), ("info/passengerTypeExpiryDate", "datec"), ("info/passengerId", "u32")]
V2_CONTRACT = [("productId", "u16"), ("status", "u8"), ("issueTimestamp", "dtc"), ("activationTimestamp", "dtc")]
V2_USAGE = [("deviceType", "u8"), ("deviceId", "u16"), ("productType", "u8"), ("productId", "u16"),
            ("timestamp", "dtc"), ("transactionCounter", "u16"), ("balanceBefore", "u32"), ("balanceAfter", "u32"),
            ("journeysBefore", "u16"), ("journeysAfter", "u16"), ("routeId", "u16"), ("routeExecutionId", "u16"),
            ("fromStopId", "u16"), ("toStopId", "u16")]
V2_TOPUP = V2_USAGE[:10]

V4_FLAGS = V3_FLAGS + [("hasAbt", 7)]
V4_STATE = [("state/status", "u8"), ("state/statusTimestamp", "dtc"), ("state/statusDeviceType", "u8"),
            ("state/statusDeviceId", "u16"), (("state/flags/", V4_FLAGS), "flags"), ("state/passengerType", "u8"),
            ("state/passengerTypeExpiryDate", "datec")]
V4_INFO = [("info/version", "u8"), ("info/issuerId", "u16"), ("info/issueTimestamp", "dtc"),
           ("info/carrierId", "u16"), ("info/passengerBirthDate", "cdate"), ("info/passengerId", "u32")]
V4_PRODUCT_REST = V3_PRODUCT[1:]
V4_CAPPING = [("date", "datec")] + [(f"zone{i}{k}", "u16") for i in range(5) for k in ("Id", "Count")]
V4_TOPUP = V3_TOPUP + [("actionId", "u32")]
V4_UNITS = ["trips", "minutes", "days"]


def _vorndes_keys():
    keys = {n: det_bytes(f"cards/vorndesv3/sam{n:02X}", 16) for n in (0x10, 0x11, 0x12, 0x13)}
    return {n: with_des_version(an10922_2tdea(k, VORNDES_UID), 0) for n, k in keys.items()}


def _file(no, kind, access, **rest):
    return dict({"no": no, "type": kind, "commSet": 3, "accessRights": access}, **rest)


def _logs(seed, fields, n, size, junk, key):
    """n records oldest first, and their map entries (entry 0 the newest)."""
    records, values = [], {}
    for i in range(n):
        rv = v3_values(fields, f"{seed}/{key}{i}")
        records.append(lu_encode(fields, rv, size, junk))
        for k, v in rv.items():
            values[f"{key}Log/{n - 1 - i}/{k}"] = v
    return records, values


def _card(name, aid, files, values, out):
    card_keys = _vorndes_keys()
    image = {"kind": "desfire", "uid": hx(VORNDES_UID),
             "picc": {"keySettings": 0x0B, "keys": [{"key": hx(card_keys[0x10])}]},
             "applications": [{"aid": aid, "keySettings": 0x0B, "numberOfKeys": 3,
                               "keys": [{"key": hx(card_keys[0x11 + i])} for i in range(3)], "files": files}]}
    out.append(_image_line(name, image))
    # What read with counts 5 and 5 gives, as JSON.
    out.append(line("read", name=name, json=_json.dumps(v3_nested(values), sort_keys=True).encode()))


def gen_vorndesv2_cards():
    out = ["# VornDESv2: period passes and stored journeys, 48-byte log records"]
    junk = det_bytes("cards/vorndesv2/junk", 48)

    def card(name, flags, balance, journeys, counter, n_usage, n_topup):
        seed = f"cards/vorndesv2/{name}"
        values = v3_values(V2_STATE, seed + "/state")
        values.update({"state/cardType/" + f: f in flags for f, _ in V2_FLAGS})
        values["state/cardType/_junk"] = 0xD0  # bits 4, 6 and 7: ignored
        values.update(v3_values(V2_INFO, seed + "/info"))
        state = lu_encode(V2_STATE, values, 10)
        del values["state/cardType/_junk"]
        files = [_file(0, "backup", 0x1120, size=10, data=hx(state)),
                 _file(1, "data", 0x1220, size=16, data=hx(lu_encode(V2_INFO, values, 16, junk)))]
        for no, prefix, last, flag in ((2, "periodPass/0/", "days", "hasPeriodPass0"),
                                       (3, "periodPass/1/", "days", "hasPeriodPass1"),
                                       (4, "storedJourneys/", "journeys", "hasStoredJourneys")):
            layout = [(prefix + k, t) for k, t in V2_CONTRACT + [(last, "u16")]]
            cv = v3_values(layout, f"{seed}/file{no}")
            files.append(_file(no, "backup", 0x1120, size=13, data=hx(lu_encode(layout, cv, 13))))
            if flag in flags:
                values.update(cv)
        files += [_file(5, "value", 0x1FF0, lowerLimit=0, upperLimit=0xFFFF, value=counter),
                  _file(6, "value", 0x1120, lowerLimit=0, upperLimit=0x7FFFFFFF, value=balance),
                  _file(7, "value", 0x1120, lowerLimit=0, upperLimit=0x7FFFFFFF, value=journeys)]
        values["transactionCounter"] = counter
        if "hasEPurse" in flags:
            values["balance"] = balance
        if "hasStoredJourneys" in flags:
            values["remainingJourneys"] = journeys
        usage, uv = _logs(seed, V2_USAGE, n_usage, 48, junk, "usage")
        topup, tv = _logs(seed, V2_TOPUP, n_topup, 48, junk, "topup")
        values.update(uv)
        values.update(tv)
        files += [_file(8, "cyclic", 0x1120, recordSize=48, maxRecords=10, records=[hx(r) for r in usage]),
                  _file(9, "cyclic", 0x1120, recordSize=48, maxRecords=10, records=[hx(r) for r in topup])]
        _card(name, 0xA9C002, files, values, out)

    # Only period pass 1: file 3 alone among the contracts; the purse holds 40 though unused.
    card("vorndesv2_pass1", ["hasPeriodPass1"], 40, 0, 65535, 0, 0)
    card("vorndesv2_journeys", ["hasEPurse", "hasPeriodPass0", "hasStoredJourneys", "personalized"], 100, 12,
         65000, 3, 2)
    # File 0 of a new card, and the 10 bytes of a state with status 7 written back.
    out.append(line("file", name="vorndesv2_new_state", data=bytes([1]) + b"\0" * 9))
    return out


def gen_vorndesv4_cards():
    out = ["# VornDESv4: action counter, account token, capping, birth date, value units"]
    junk = det_bytes("cards/vorndesv4/junk", 32)

    def card(name, flags, balance, action, counter, n_usage, n_topup):
        seed = f"cards/vorndesv4/{name}"
        values = v3_values(V4_STATE, seed + "/state")
        values.update({"state/flags/" + f: f in flags for f, _ in V4_FLAGS})
        values["state/flags/_junk"] = 0x10  # bit 4: ignored
        values.update(v3_values(V4_INFO, seed + "/info"))
        state = lu_encode(V4_STATE, values, 16, junk)
        del values["state/flags/_junk"]
        files = [_file(0, "backup", 0x1120, size=16, data=hx(state)),
                 _file(1, "data", 0x1220, size=16, data=hx(lu_encode(V4_INFO, values, 16)))]
        for slot in range(3):
            prefix = f"product{slot}/"
            pv = v3_values([(k, t) for k, t in V4_PRODUCT_REST], f"{seed}/product{slot}", prefix)
            r = det_bytes(f"{seed}/product{slot}/byte0", 2)
            pv[prefix + "productType"] = r[0] % 16
            pv[prefix + "valueUnit"] = V4_UNITS[slot]
            layout = [(prefix, "prodbyte")] + [(prefix + k, t) for k, t in V4_PRODUCT_REST]
            files.append(_file(2 + slot, "backup", 0x1120, size=16, data=hx(lu_encode(layout, pv, 16))))
            values.update(pv) if f"hasProduct{slot}" in flags else values.update({f"product{slot}": {}})
        files += [_file(5, "value", 0x2210, lowerLimit=0, upperLimit=0x7FFFFFFF, value=action),
                  _file(8, "value", 0x1120, lowerLimit=0, upperLimit=0x7FFFFFFF, value=balance),
                  _file(9, "value", 0x1FF0, lowerLimit=0, upperLimit=0xFFFF, value=counter)]
        values["actionCounter"] = action
        values["balance"] = balance if "hasEPurse" in flags else {}
        values["transactionCounter"] = counter
        usage, uv = _logs(seed, V3_USAGE, n_usage, 32, junk, "usage")
        topup, tv = _logs(seed, V4_TOPUP, n_topup, 32, junk, "topup")
        values.update(uv)
        values.update(tv)
        token = det_bytes(seed + "/token", 16)
        files += [_file(10, "cyclic", 0x1120, recordSize=32, maxRecords=10, records=[hx(r) for r in usage]),
                  _file(11, "cyclic", 0x1120, recordSize=32, maxRecords=10, records=[hx(r) for r in topup]),
                  _file(12, "data", 0x1220, size=16, data=hx(token))]
        values["accountToken"] = hx(token) if "hasAbt" in flags else {}
        for no, branch in ((13, "capping-trips"), (14, "capping-epurse")):
            layout = [(f"{branch}/{k}", t) for k, t in V4_CAPPING]
            cv = v3_values(layout, f"{seed}/{branch}")
            files.append(_file(no, "backup", 0x1120, size=24, data=hx(lu_encode(layout, cv, 24, junk))))
            values.update(cv)
        _card(name, 0xA9C004, files, values, out)

    card("vorndesv4_all", [f for f, _ in V4_FLAGS], 100, 7, 65000, 3, 2)
    card("vorndesv4_none", [], 0, 0, 65535, 0, 0)
    return out


# --- QuedarDES: the EV2 transit application 000005 (little-endian files, top-up records MACed) ---

# (offset, width, name, kind): "u" unsigned little-endian, "s" signed (two's complement), "hex"
# bytes as hex text. Offsets as the layout tables give them; qd_encode checks they never overlap.
QD_INFO = [(0, 7, "cardElectronicId", "hex"), (7, 1, "cardIteration", "u"), (8, 1, "cardType", "u"),
           (9, 1, "cardVersion", "u"), (10, 4, "riderTypeExpirationTimestamp", "u"),
           (14, 4, "cardExpirationTimestamp", "u"), (18, 1, "riderTypeExternalId", "u"),
           (19, 2, "preferredLanguage", "u"), (21, 4, "cardLastInitializationTimestamp", "u"),
           (25, 2, "issuerId", "u"), (27, 2, "currencyCode", "u"), (29, 4, "refundableDeposit", "u")]
QD_STATE = [(0, 1, "blockStatus", "u"), (1, 4, "blockTimestamp", "u")]
QD_COUNTERS = [(0, 4, "transactionCounter", "u"), (4, 4, "alic", "u"), (8, 4, "alwc", "u"),
               (12, 4, "countersTimestamp", "u"), (16, 4, "storedValue", "s"), (20, 1, "contractValue2", "u"),
               (21, 1, "contractValue3", "u"), (22, 1, "contractValue4", "u"), (23, 1, "contractValue5", "u"),
               (24, 4, "dailyCumulativeSpending", "u"), (28, 4, "weeklyCumulativeSpending", "u"),
               (32, 4, "monthlyCumulativeSpending", "u"), (36, 4, "riderTypeExpirationTimestamp", "u")]
QD_CONTRACT = [(0, 4, "contractId", "u"), (4, 5, "instanceId", "hex"), (9, 1, "contractCategory", "u"),
               (10, 1, "contractState", "u"), (11, 4, "contractStateChangeDateTime", "u"),
               (15, 4, "startDateTime", "u"), (19, 4, "expirationDateTime", "u")]
QD_USAGE = [(0, 4, "transactionDate", "u"), (4, 2, "secondsValid", "u"), (6, 1, "transfersLeft", "u"),
            (7, 1, "contractCategory", "u"), (8, 4, "contractId", "u"), (12, 1, "usageLogContractPointer", "u"),
            (13, 1, "activeTransitTypeId", "u"), (14, 1, "fareItemCategory", "u"), (15, 1, "fareItemType", "u"),
            (16, 1, "activityType", "u"), (17, 1, "boardingActivity", "u"),
            (18, 1, "passengerRiderTypeExternalId1", "u"), (19, 1, "noOfPassengers1", "u"),
            (20, 1, "passengerRiderTypeExternalId2", "u"), (21, 1, "noOfPassengers2", "u"),
            (22, 1, "passengerRiderTypeExternalId3", "u"), (23, 1, "noOfPassengers3", "u"),
            (24, 2, "routeMachineId", "u"), (26, 4, "boardingStopMachineId", "u"), (30, 4, "journeyId", "u"),
            (34, 1, "journeySequenceCounter", "u"), (35, 2, "terminalId", "u"), (37, 1, "terminalType", "u"),
            (38, 4, "transactionId", "u"), (42, 4, "amountDebited", "u"), (46, 2, "merchantShortNumber", "u"),
            (48, 1, "ptoReference", "u"), (49, 4, "alightingStopMachineId", "u"),
            (53, 2, "boardingZoneStageMachineId", "u"), (55, 2, "alightingZoneStageMachineId", "u"),
            (57, 2, "tripDistanceTraveled", "u"), (59, 1, "tripStagesOrZonesTraveled", "u"),
            (60, 2, "journeyDistanceTraveled", "u"), (62, 1, "journeyStagesOrZonesTraveled", "u")]
QD_TOPUP = [(0, 4, "transactionDate", "u"), (4, 1, "contractCategory", "u"), (5, 4, "contractId", "u"),
            (9, 1, "topupLogContractPointer", "u"), (10, 1, "fareItemCategory", "u"), (11, 1, "fareItemType", "u"),
            (12, 1, "activityType", "u"), (13, 2, "terminalId", "u"), (15, 1, "terminalType", "u"),
            (16, 4, "transactionId", "u"), (20, 4, "amountCredited", "u"), (24, 2, "merchantShorthNumber", "u"),
            (26, 1, "ptoReference", "u")]
QD_UID = bytes.fromhex("045A6B7C8D9EAF")


def qd_encode(table, values, size, base=b""):
    """The record of `size` bytes: `base` (reserved bytes as they are on the card, else zeros)
    with each field written over it; a field the values lack is written 0."""
    out = bytearray(base.ljust(size, b"\0")[:size])
    end = 0
    for off, width, name, kind in table:
        assert off >= end and off + width <= size, name
        end = off + width
        v = values.get(name, 0)
        if kind == "hex":
            b = bytes.fromhex(v)
            assert len(b) == width, name
        else:
            b = (v & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
        out[off:off + width] = b
    return bytes(out)


def qd_topup(values, mac_key, base=b""):
    """A top-up record: the fields, then at bytes 27-30 the first four bytes of the AES CMAC of
    bytes 0-26 under the SAM's offline key (four zero bytes without one)."""
    rec = bytearray(qd_encode(QD_TOPUP, values, 64, base))
    rec[27:31] = aes_cmac(mac_key, bytes(rec[:27]))[:4] if mac_key else b"\0" * 4
    return bytes(rec)


QD_INFO_VALUES = {"cardElectronicId": "04A1B2C3D4E5F6", "cardIteration": 2, "cardType": 1, "cardVersion": 3,
                  "riderTypeExpirationTimestamp": 1798761600, "cardExpirationTimestamp": 4102444800,
                  "riderTypeExternalId": 4, "preferredLanguage": 1033, "cardLastInitializationTimestamp": 1704067200,
                  "issuerId": 513, "currencyCode": 840, "refundableDeposit": 500}
QD_STATE_VALUES = {"blockStatus": 1, "blockTimestamp": 1717171717}
QD_COUNTER_VALUES = {"transactionCounter": 42, "alic": 7, "alwc": 9, "countersTimestamp": 1717000000,
                     "storedValue": -5, "contractValue2": 5, "contractValue3": 0, "contractValue4": 200,
                     "contractValue5": 255, "dailyCumulativeSpending": 250, "weeklyCumulativeSpending": 1250,
                     "monthlyCumulativeSpending": 4800, "riderTypeExpirationTimestamp": 1798761600}
QD_CONTRACT_VALUES = [
    {"contractId": 1001, "instanceId": "0102030405", "contractCategory": 1, "contractState": 1,
     "contractStateChangeDateTime": 1704067200, "startDateTime": 1704067200, "expirationDateTime": 1735689600},
    {"instanceId": "0000000000"},
    {"contractId": 3003, "instanceId": "A1A2A3A4A5", "contractCategory": 3, "contractState": 2,
     "contractStateChangeDateTime": 1711929600, "startDateTime": 1711929600, "expirationDateTime": 1743465600},
    {"instanceId": "0000000000"},
    {"contractId": 4294967295, "instanceId": "FFFFFFFFFF", "contractCategory": 255, "contractState": 255,
     "contractStateChangeDateTime": 4294967295, "startDateTime": 4294967295, "expirationDateTime": 4294967295},
]
QD_USAGE_VALUES = {"transactionDate": 1717200000, "secondsValid": 5400, "transfersLeft": 2, "contractCategory": 1,
                   "contractId": 1001, "usageLogContractPointer": 0, "activeTransitTypeId": 3, "fareItemCategory": 4,
                   "fareItemType": 5, "activityType": 6, "boardingActivity": 7,
                   "passengerRiderTypeExternalId1": 8, "noOfPassengers1": 1, "passengerRiderTypeExternalId2": 9,
                   "noOfPassengers2": 2, "passengerRiderTypeExternalId3": 10, "noOfPassengers3": 3,
                   "routeMachineId": 4660, "boardingStopMachineId": 305419896, "journeyId": 2864434397,
                   "journeySequenceCounter": 11, "terminalId": 4097, "terminalType": 12, "transactionId": 3000000001,
                   "amountDebited": 250, "merchantShortNumber": 8080, "ptoReference": 13,
                   "alightingStopMachineId": 305419897, "boardingZoneStageMachineId": 21,
                   "alightingZoneStageMachineId": 22, "tripDistanceTraveled": 1500, "tripStagesOrZonesTraveled": 2,
                   "journeyDistanceTraveled": 3500, "journeyStagesOrZonesTraveled": 4}
QD_TOPUP_VALUES = [  # oldest first
    {"transactionDate": 1716000000, "contractCategory": 1, "contractId": 1001, "topupLogContractPointer": 0,
     "fareItemCategory": 2, "fareItemType": 3, "activityType": 4, "terminalId": 513, "terminalType": 5,
     "transactionId": 2000000001, "amountCredited": 2000, "merchantShorthNumber": 7070, "ptoReference": 6},
    {"transactionDate": 1717100000, "contractCategory": 3, "contractId": 3003, "topupLogContractPointer": 2,
     "fareItemCategory": 7, "fareItemType": 8, "activityType": 9, "terminalId": 514, "terminalType": 10,
     "transactionId": 2000000002, "amountCredited": 3000, "merchantShorthNumber": 7071, "ptoReference": 11},
    {"transactionDate": 1717150000, "contractCategory": 1, "contractId": 1001, "topupLogContractPointer": 0,
     "fareItemCategory": 2, "fareItemType": 3, "activityType": 4, "terminalId": 513, "terminalType": 5,
     "transactionId": 2000000003, "amountCredited": 1000, "merchantShorthNumber": 7070, "ptoReference": 6},
]


def gen_quedardes():
    out = ["# QuedarDES: SAM and card images, records as a write encodes them (entry name=... json=<hex> data=...)"]
    host = det_bytes("quedardes/host", 16)
    base = det_bytes("quedardes/sam3C", 16)
    mac_key = det_bytes("quedardes/sam71", 16)
    aes = 0x2000
    sam = {"kind": "mifaresam", "mode": "av2",
           "entries": [{"no": 0, "keyA": hx(host), "set": aes | 0x0400}, {"no": 0x3C, "keyA": hx(base), "set": aes},
                       {"no": 0x71, "keyA": hx(mac_key), "set": aes}]}
    out.append(_image_line("quedardes_sam", sam))
    out.append(line("key", name="quedardes_host", key=host))

    # Fourteen AES keys; key 10 ("AppRwLimited") is what EV2First through SAM entry 0x3C derives:
    # the entry's key diversified with the UID.
    keys = [det_bytes(f"quedardes/key{n}", 16) for n in range(14)]
    keys[10] = an10922_aes128(base, QD_UID)
    out.append(line("key", name="quedardes_card10", key=keys[10]))
    junk = det_bytes("quedardes/reserved", 448)  # what the reserved bytes hold: never decoded
    info = qd_encode(QD_INFO, QD_INFO_VALUES, 64, junk)
    state = qd_encode(QD_STATE, QD_STATE_VALUES, 32, junk)
    counters = qd_encode(QD_COUNTERS, QD_COUNTER_VALUES, 64, junk)
    assert info[:7] == bytes.fromhex("04A1B2C3D4E5F6") and counters[16:20] == bytes.fromhex("FBFFFFFF")
    contracts = bytearray(junk)
    for slot, values in enumerate(QD_CONTRACT_VALUES):
        contracts[23 * slot:23 * slot + 23] = qd_encode(QD_CONTRACT, values, 23)
    usage = qd_encode(QD_USAGE, QD_USAGE_VALUES, 64, junk[64:])
    topups = [qd_topup(v, mac_key, junk[128 + 64 * i:]) for i, v in enumerate(QD_TOPUP_VALUES)]

    def card(name, usage_records, topup_records):
        def backup(no, data):
            return {"no": no, "type": "backup", "commSet": 0, "accessRights": 0xEEEE, "size": len(data), "data": hx(data)}

        def cyclic(no, records):
            return {"no": no, "type": "cyclic", "commSet": 0, "accessRights": 0xEEEE, "recordSize": 64,
                    "maxRecords": 5, "records": [hx(r) for r in records]}
        image = {"kind": "desfire-ev2", "uid": hx(QD_UID), "applications": [{
            "aid": 0x000005, "keySettings": 0x0F, "numberOfKeys": 0x80 | 14, "keys": [{"key": hx(k)} for k in keys],
            "files": [backup(1, info), backup(2, state), backup(3, counters), backup(6, bytes(contracts)),
                      cyclic(7, usage_records), cyclic(8, topup_records)]}]}
        out.append(_image_line(name, image))

    # One usage record, two top-up records (oldest first).
    card("quedardes_card", [usage], topups[:2])
    # No usage record; three top-up records, the middle one (record offset 1 as read) with a
    # flipped MAC byte.
    bad = bytearray(topups[1])
    bad[29] ^= 0x01
    card("quedardes_badmac", [], [topups[0], bytes(bad), topups[2]])
    # A card as delivered (PICC master key DES, all zero) with an old application on it.
    out.append(_image_line("quedardes_blank", {"kind": "desfire-ev2", "uid": hx(QD_UID), "applications": [
        {"aid": 0x123456, "keySettings": 0x0F, "numberOfKeys": 1}]}))

    # Entries as a write encodes them: a top-up entry with the SAM's MAC, a usage entry that lacks
    # most fields and has one wider than its field (secondsValid 70000 keeps 4464), and slot 3.
    topup = {"transactionDate": 1718000000, "contractCategory": 3, "contractId": 3003, "topupLogContractPointer": 2,
             "fareItemCategory": 7, "fareItemType": 8, "activityType": 9, "terminalId": 515, "terminalType": 10,
             "transactionId": 2000000004, "amountCredited": 1500, "merchantShorthNumber": 7072, "ptoReference": 11}
    partial = {"transactionDate": 1718000001, "secondsValid": 70000, "amountDebited": 300, "merchantShortNumber": 8081}
    slot3 = {"contractId": 5005, "instanceId": "0A0B0C0D0E", "contractCategory": 5, "contractState": 1,
             "contractStateChangeDateTime": 1718000002, "startDateTime": 1718000003, "expirationDateTime": 1749536000}
    for name, values, data in (("quedardes_topup", topup, qd_topup(topup, mac_key)),
                               ("quedardes_topup_nosam", topup, qd_topup(topup, None)),
                               ("quedardes_usage_partial", partial, qd_encode(QD_USAGE, partial, 64)),
                               ("quedardes_contract3", slot3, qd_encode(QD_CONTRACT, slot3, 23))):
        out.append(line("entry", name=name, json=_json.dumps(values, separators=(",", ":")).encode(), data=data))
    assert qd_encode(QD_USAGE, partial, 64)[4:6] == (4464).to_bytes(2, "little")
    return out


# --- TovasDESv1: its own MSB-first bit encoder, the records, the production layout ------------

import datetime as _dt

TOVAS_UID = bytes.fromhex("04C5D6E7F80912")
TOVAS_AID = 0xF01010


class TovasBits:
    """Fields of any width one after the other, most significant bit first, no alignment."""

    def __init__(self):
        self.bits = []

    def put(self, value, n):
        self.bits += [(value >> i) & 1 for i in range(n - 1, -1, -1)]

    def raw(self, data, n):
        """A text or byte field as the card keeps it: floor(n/8) whole bytes, then the low
        n mod 8 bits of the next byte."""
        data = data.ljust(-(-n // 8), b"\0")
        for b in data[:n // 8]:
            self.put(b, 8)
        if n % 8:
            self.put(data[n // 8] & ((1 << (n % 8)) - 1), n % 8)

    def record(self, size=29):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        out = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
        assert len(out) <= size, len(out)
        return out.ljust(size, b"\0")


def _tovas_put(w, kind, n, value):
    if kind == "u":
        w.put(value, n)
    elif kind == "days":  # days since 1997-01-01, modulo 2^14
        w.put((_dt.date.fromisoformat(value) - _dt.date(1997, 1, 1)).days & 0x3FFF, 14)
    elif kind == "min":  # minutes since midnight
        w.put(int(value[0:2]) * 60 + int(value[3:5]), 11)
    elif kind == "bcd":
        w.put(int(value.replace("-", ""), 16), 32)
    elif kind == "text":
        w.raw(value.encode("ascii"), n)
    elif kind == "hex":
        w.raw(bytes.fromhex(value), n)
    elif kind == "net":
        w.put(int(value, 16), n)


def _tovas_present(v, group):
    return any(key in v for _, _, key in group)


def _tovas_bitmap(v, groups, extra=()):
    """Bit k set when group k has a key in v; `extra` adds (bit, present) pairs."""
    bitmap = sum(1 << i for i, g in enumerate(groups) if _tovas_present(v, g))
    return bitmap | sum(1 << bit for bit, p in extra if p)


def _tovas_groups(w, v, groups):
    for g in groups:
        if _tovas_present(v, g):
            for kind, n, key in g:
                _tovas_put(w, kind, n, v[key])


def _tovas_group(w, v, groups):
    """A bitmap of one bit per group, then the groups present."""
    w.put(_tovas_bitmap(v, groups), len(groups))
    _tovas_groups(w, v, groups)


def _one(kind, n, key):
    return [(kind, n, key)]


TOVAS_ENV = [_one("net", 24, "env/networkId"), _one("u", 8, "env/applicationIssuerId"),
             _one("days", 14, "env/applicationValidityEndDate"), _one("u", 11, "env/payMethod"),
             _one("u", 16, "env/authenticator"), _one("u", 32, "env/selectList")]
TOVAS_ENV_DATA = [_one("u", 1, "env/dataCardStatus"), _one("hex", 10, "env/data2")]
TOVAS_NAME = [_one("text", 85, "holder/surname"), _one("text", 85, "holder/forename")]
TOVAS_BIRTH = [_one("bcd", 32, "holder/birthDate"), _one("text", 115, "holder/birthPlace")]
TOVAS_HOLDER = [_one("text", 85, "holder/birthName"), _one("u", 32, "holder/idNumber"),
                _one("u", 24, "holder/countryAlpha"), _one("u", 32, "holder/company")]
TOVAS_HOLDER_DATA = ([_one("u", 4, "holder/dataCardStatus"), _one("u", 4, "holder/dataTeleReglement"),
                      _one("u", 17, "holder/dataResidence"), _one("u", 6, "holder/dataCommercialID"),
                      _one("u", 17, "holder/dataWorkPlace"), _one("u", 17, "holder/dataStudyPlace"),
                      _one("u", 16, "holder/dataSaleDevice"), _one("u", 16, "holder/dataAuthenticator")]
                     + [_one("days", 14, f"holder/dataProfileStartDate{i}") for i in range(1, 5)])
TOVAS_PROFILE = [_one("u", 24, "networkId"), _one("u", 8, "profileNumber"), _one("days", 14, "profileValidityEndDate")]


def tovas_env(v, profiles=()):
    """Record 0 from map keys; `profiles` are the profile maps (bare sub-keys)."""
    w = TovasBits()
    w.put(v["env/applicationVersionNumber"], 6)
    env_data = _tovas_present(v, sum(TOVAS_ENV_DATA, []))
    w.put(_tovas_bitmap(v, TOVAS_ENV, [(6, env_data)]), 7)
    _tovas_groups(w, v, TOVAS_ENV)
    if env_data:
        _tovas_group(w, v, TOVAS_ENV_DATA)
    name, birth = _tovas_present(v, sum(TOVAS_NAME, [])), _tovas_present(v, sum(TOVAS_BIRTH, []))
    data = _tovas_present(v, sum(TOVAS_HOLDER_DATA, []))
    holder = _tovas_bitmap(v, TOVAS_HOLDER) << 2
    holder |= name | birth << 1 | ("holder/profilesNr" in v) << 6 | data << 7
    w.put(holder, 8)
    if name:
        _tovas_group(w, v, TOVAS_NAME)
    if birth:
        _tovas_group(w, v, TOVAS_BIRTH)
    _tovas_groups(w, v, TOVAS_HOLDER)
    if "holder/profilesNr" in v:
        w.put(v["holder/profilesNr"], 4)
        for p in profiles:
            _tovas_group(w, p, TOVAS_PROFILE)
    if data:
        _tovas_group(w, v, TOVAS_HOLDER_DATA)
    return w.record()


def tovas_list(entries):
    """Entries (bitmap, provider, type, priority, index); bit 0 of a bitmap announces nothing."""
    w = TovasBits()
    w.put(len(entries), 4)
    for bitmap, provider, ctype, priority, index in entries:
        w.put(bitmap, 3)
        if bitmap & 2:
            w.put(provider, 4)
        if bitmap & 4:
            w.put(ctype, 8)
        w.put(priority, 4)
        w.put(index, 5)
    return w.record()


TOVAS_EVENT = [_one("u", n, k) for n, k in (
    (8, "eventDisplayData"), (24, "eventNetworkId"), (8, "eventCode"), (8, "eventResult"),
    (8, "eventServiceProvider"), (8, "eventNotokCounter"), (24, "eventSerialNumber"), (16, "eventDestination"),
    (16, "eventLocationId"), (8, "eventLocationGate"), (16, "eventDevice"), (16, "eventRouteNumber"),
    (8, "eventRouteVariant"), (16, "eventJourneyRun"), (16, "eventVehicleId"), (8, "eventVehicleClass"),
    (5, "eventLocationType"), (10, "eventEmployee"), (10, "eventLocationReference"),
    (8, "eventJourneyInterchanges"), (16, "eventPeriodJourneys"), (16, "eventTotalJourneys"),
    (16, "eventJourneyDistance"), (16, "eventPriceAmount"), (16, "eventPriceUnit"), (5, "eventContractPointer"),
    (16, "eventAuthenticator"))]
TOVAS_EVENT_DATA = [_one("days", 14, "eventData/dateFirstStamp"), _one("min", 11, "eventData/timeFirstStamp"),
                    _one("u", 1, "eventData/simulation"), _one("u", 2, "eventData/trip"),
                    _one("u", 2, "eventData/routeDirection")]
TOVAS_SPECIAL = [_one("u", 24, "specialEvent/networkId"), _one("u", 8, "specialEvent/provider"),
                 _one("u", 2, "specialEvent/seriousness"), _one("u", 5, "specialEvent/pointer")]


def tovas_event(v, tail):
    """An event log record (tail) or a special event record; keys without their prefix."""
    w = TovasBits()
    _tovas_put(w, "days", 14, v["eventDateStamp"])
    _tovas_put(w, "min", 11, v["eventTimeStamp"])
    data = _tovas_present(v, sum(TOVAS_EVENT_DATA, []))
    w.put(_tovas_bitmap(v, TOVAS_EVENT, [(27, data)]), 28)
    _tovas_groups(w, v, TOVAS_EVENT)
    if data:
        _tovas_group(w, v, TOVAS_EVENT_DATA)
    if tail:
        w.put(v.get("specialEventNumber", 0), 4)
        _tovas_group(w, v, TOVAS_SPECIAL)
    return w.record()


TOVAS_CONTRACT = [_one("u", 8, "provider"), _one("u", 16, "tariff"), _one("u", 32, "serialNumber"),
                  _one("u", 8, "passengerClass")]
TOVAS_VALIDITY = [_one("days", 14, "validityStartDate"), _one("days", 14, "validityEndDate")]
TOVAS_CONTRACT_DATA = [
    [("u", 16, "dataValidityZones48_1"), ("u", 16, "dataValidityZones48_2"), ("u", 16, "dataValidityZones48_3")],
    [("u", 16, "dataJourneyOrigin2"), ("u", 16, "dataJourneyDestination2")],
    [("u", 8, "dataValidityZone1"), ("u", 8, "dataValidityZone2")],
    [("days", 14, "dataSaleDate"), ("u", 16, "dataSaleDevice"), ("u", 8, "dataSaleAgent")],
    [("u", 11, "dataPayMethod"), ("u", 16, "dataPriceAmount"), ("u", 1, "dataReceiptDelivered")],
    _one("u", 6, "dataPassengerTotal"),
    [("u", 14, "dataEndPeriod"), ("u", 8, "dataSoldPeriod2")],  # a number, not a day count
    [("u", 8, "dataSoldX"), ("u", 5, "dataDebitSoldX")],
    _one("u", 4, "dataVehicleAllowed"), _one("u", 5, "dataLinkedContract"),
    _one("min", 11, "validityStartTime"), _one("min", 11, "validityEndTime"),
    _one("days", 14, "dataEndInhibitionDate"), _one("days", 14, "dataValidityLimitDate"),
    _one("u", 14, "dataJourneyLine1"), _one("u", 14, "dataJourneyLine2"), _one("u", 16, "dataValidityJourneys")]


def tovas_contract(v):
    """A contract record; keys without their prefix."""
    w = TovasBits()
    validity = _tovas_present(v, sum(TOVAS_VALIDITY, []))
    data = _tovas_present(v, sum(TOVAS_CONTRACT_DATA, []))
    w.put(_tovas_bitmap(v, TOVAS_CONTRACT, [(4, validity), (5, "status" in v), (6, data)]), 7)
    _tovas_groups(w, v, TOVAS_CONTRACT)
    if validity:
        _tovas_group(w, v, TOVAS_VALIDITY)
    if "status" in v:
        w.put(v["status"], 8)
    if data:
        _tovas_group(w, v, TOVAS_CONTRACT_DATA)
    return w.record()


# Record fixtures, named as the tests name them.
TOVAS_ENV_FIXTURES = {
    "env_network": ({"env/applicationVersionNumber": 5, "env/networkId": "250"}, []),
    "env_profile": ({"env/applicationVersionNumber": 1, "holder/surname": "ABC", "holder/profilesNr": 1},
                    [{"networkId": 592, "profileNumber": 3, "profileValidityEndDate": "2030-12-31"}]),
    "env_full": ({"env/applicationVersionNumber": 63, "env/networkId": "A1B2C3", "env/applicationIssuerId": 200,
                  "env/applicationValidityEndDate": "2031-06-30", "env/payMethod": 2047, "env/authenticator": 0xBEEF,
                  "env/selectList": 0x80000001, "env/dataCardStatus": 1, "env/data2": "AB03",
                  "holder/dataCardStatus": 9, "holder/dataTeleReglement": 15, "holder/dataResidence": 131071,
                  "holder/dataProfileStartDate1": "2024-10-27", "holder/dataProfileStartDate4": "2025-03-30"}, []),
    "env_birth": ({"env/applicationVersionNumber": 3, "holder/birthDate": "1985-07-14", "holder/birthPlace": "LYON",
                   "holder/idNumber": 123456789, "holder/countryAlpha": 0x465241}, []),
    # The eleventh character keeps only its low five bits on the card.
    "env_names": ({"env/applicationVersionNumber": 4, "holder/forename": "JEAN-PIERRE",
                   "holder/birthName": "DUPONT", "holder/company": 4000000000}, []),
    "env_profiles": ({"env/applicationVersionNumber": 0, "holder/profilesNr": 3},
                     [{"profileNumber": 1}, {}, {"networkId": 0xFFFFFF, "profileValidityEndDate": "2041-11-09"}]),
}
TOVAS_EVENT_LOG1 = {"eventDateStamp": "2025-03-01", "eventTimeStamp": "08:15", "eventCode": 33}
TOVAS_EVENT_LOG2 = {"eventDateStamp": "2024-10-27", "eventTimeStamp": "23:59", "eventDisplayData": 255,
                    "eventNetworkId": 592, "eventResult": 1, "eventSerialNumber": 0xFFFFFF, "eventLocationType": 31,
                    "eventEmployee": 1023, "eventContractPointer": 17, "eventData/dateFirstStamp": "2024-10-26",
                    "eventData/timeFirstStamp": "00:01", "eventData/simulation": 1, "eventData/trip": 3,
                    "eventData/routeDirection": 2, "specialEventNumber": 2, "specialEvent/networkId": 1,
                    "specialEvent/provider": 200, "specialEvent/seriousness": 3, "specialEvent/pointer": 31}
TOVAS_SPECIAL1 = {"eventDateStamp": "2041-11-09", "eventTimeStamp": "12:00", "eventCode": 7, "eventDestination": 65535,
                  "eventLocationId": 1234, "eventLocationGate": 5, "eventDevice": 4321, "eventRouteNumber": 77,
                  "eventRouteVariant": 2, "eventJourneyRun": 999, "eventVehicleId": 4242, "eventVehicleClass": 3}
TOVAS_CONTRACT1 = {"tariff": 0x1234, "serialNumber": 0xDEADBEEF, "passengerClass": 2, "validityEndDate": "2026-02-28",
                   "status": 1, "dataValidityZones48_1": 1, "dataValidityZones48_2": 2, "dataValidityZones48_3": 3,
                   "dataSaleDate": "2025-12-24", "dataSaleDevice": 513, "dataSaleAgent": 9, "dataVehicleAllowed": 15,
                   "dataLinkedContract": 4, "validityEndTime": "23:30", "dataValidityJourneys": 60}
TOVAS_CONTRACT2 = {"provider": 18, "validityStartDate": "2025-01-01", "validityEndDate": "2025-12-31",
                   "dataEndPeriod": 1000, "dataSoldPeriod2": 12, "validityStartTime": "06:30"}


def _tovas_production(keys, records, counters, free_get_value=False):
    """The production application: the files in creation order, MAC mode, the given keys
    (0 to 5), records by file number (zeros elsewhere) and the four counters."""
    layout = ([(0, "backup", 29, 0xE11F), (1, "linear", 1, 0xE31F), (2, "backup", 29, 0xE32F)]
              + [(n, "backup", 29, 0xE32F) for n in (3, 4, 5, 6)] + [(8, "data", 32, 0xEFFF)]
              + [(n, "backup", 29, 0xE32F) for n in (9, 10, 11)] + [(n, "value", 4, 0x332F) for n in (12, 13, 14, 15)]
              + [(n, "backup", 29, 0xE22F) for n in range(16, 24)]
              + [(24, "backup", 31, 0xE32F), (25, "backup", 30, 0xE32F), (27, "backup", 32, 0x344F),
                 (28, "backup", 32, 0x344F), (29, "linear", 1, 0xE34F), (30, "data", 2, 0xE32F)])
    files = []
    for no, kind, size, access in layout:
        f = {"no": no, "type": kind, "commSet": 1, "accessRights": access}
        if kind == "value":
            f.update(lowerLimit=0, upperLimit=0x7FFFFFFF, value=counters[no - 12], limitedCreditEnabled=False,
                     freeGetValue=free_get_value)
        elif kind == "linear":
            f.update(recordSize=1, maxRecords=10)
        else:
            f.update(size=size, data=hx(records.get(no, b"\0" * size)))
        files.append(f)
    return {"aid": TOVAS_AID, "keySettings": 0x0B, "numberOfKeys": 6,
            "keys": [{"key": hx(k)} for k in keys], "files": files}


def gen_tovasdesv1():
    out = ["# TovasDESv1: records from the bit encoder above (the fixtures of the tests), the MIFARE SAM",
           "# (native 2TDEA entries: 0x22 version FF for the counters, version 0 for the contract list;",
           "# 0x13 the reset key; 0x06 the PICC key of a personalised card) and the cards"]
    for name, (values, profiles) in TOVAS_ENV_FIXTURES.items():
        out.append(line("file", name=name, data=tovas_env(values, profiles)))
    fixtures = {"list": tovas_list([(6, 1, 0x47, 9, 1)]), "list_entry_bit0": tovas_list([(1, 0, 0, 9, 1)]),
                "event_log1": tovas_event(TOVAS_EVENT_LOG1, True), "event_log2": tovas_event(TOVAS_EVENT_LOG2, True),
                "special_event1": tovas_event(TOVAS_SPECIAL1, False), "contract1": tovas_contract(TOVAS_CONTRACT1),
                "contract2": tovas_contract(TOVAS_CONTRACT2)}
    for name, data in fixtures.items():
        out.append(line("file", name=name, data=data))

    host = det_bytes("cards/tovasdesv1/host", 16)
    counters_key = det_bytes("cards/tovasdesv1/sam22/vFF", 16)
    list_key = det_bytes("cards/tovasdesv1/sam22/v00", 16)
    reset_key = det_bytes("cards/tovasdesv1/sam13", 16)
    picc_key = det_bytes("cards/tovasdesv1/sam06", 16)
    sam = {"kind": "mifaresam", "mode": "av2",
           "entries": [{"no": 0, "keyA": hx(host), "set": 0x2400},
                       {"no": 0x22, "keyA": hx(counters_key), "va": 0xFF, "keyB": hx(list_key), "vb": 0},
                       {"no": 0x13, "keyA": hx(reset_key)}, {"no": 0x06, "keyA": hx(picc_key)}]}
    out.append(_image_line("tovasdesv1_sam", sam))
    out.append(line("key", name="tovasdesv1_host", key=host))

    uid = TOVAS_UID
    out.append(_image_line("tovasdesv1_blank", {"kind": "desfire", "uid": hx(uid)}))
    records = {0: tovas_env(*TOVAS_ENV_FIXTURES["env_profile"]), 2: fixtures["list"], 3: fixtures["event_log1"],
               4: fixtures["event_log2"], 9: fixtures["special_event1"], 16: fixtures["contract1"],
               17: fixtures["contract2"]}
    counters = [1000, 0, 7, 0x7FFFFFFF]
    # Card key 3 as SAM entry 0x22 gives it to the counters; key 5 is not entry 0x13's; the
    # PICC key is none the reader knows.
    app_keys = [det_bytes(f"cards/tovasdesv1/app{k}", 16) for k in range(6)]
    app_keys[3] = an10922_2tdea(counters_key, b"\x88" + uid)
    other_picc = {"keySettings": 0x0F, "keys": [{"key": hx(det_bytes("cards/tovasdesv1/picc", 16))}]}
    out.append(_image_line("tovasdesv1", {"kind": "desfire", "uid": hx(uid), "picc": other_picc,
                                          "applications": [_tovas_production(app_keys, records, counters)]}))
    # Card key 3 as entry 0x22 in version 0 with the plain UID: the contract list's form.
    list_keys = list(app_keys)
    list_keys[3] = an10922_2tdea(list_key, uid)
    out.append(_image_line("tovasdesv1_list", {"kind": "desfire", "uid": hx(uid), "picc": other_picc,
                                               "applications": [_tovas_production(list_keys, records, counters)]}))
    # Read without a SAM: application key 0 the default, the counters free to GetValue.
    free_keys = [b"\0" * 16] + app_keys[1:]
    out.append(_image_line("tovasdesv1_free", {"kind": "desfire", "uid": hx(uid), "applications": [
        _tovas_production(free_keys, records, counters, free_get_value=True)]}))
    # Personalised before: the PICC key is SAM entry 0x06 diversified with the UID.
    out.append(_image_line("tovasdesv1_picc06", {
        "kind": "desfire", "uid": hx(uid),
        "picc": {"keySettings": 0x0F, "keys": [{"key": hx(an10922_2tdea(picc_key, uid))}]},
        "applications": [_tovas_production(app_keys, records, counters)]}))
    return out

# --- NDC: carrier cards of several applications, the names their applications are listed by ---

NDC_NAMES = {0x415431: "UrbiDESv1-Dummy", 0xA9C002: "VornDESv2", 0xA9C003: "VornDESv3", 0xA9C004: "VornDESv4",
             0xF01010: "UrbiDESv1"}


def ndc_name(aid):
    if aid in NDC_NAMES:
        return NDC_NAMES[aid]
    if 0xA9D000 <= aid <= 0xA9DFFF:
        return "DRAV#%d" % (aid - 0xA9D000)
    return "Unknown"


def gen_ndc():
    out = ["# NDC: the card master key of prepared carriers, blank, prepared and foreign cards, and what a",
           "# read lists for each (the card model answers GetApplicationIDs in ascending AID order)"]
    master = det_bytes("cards/ndc/master", 16)
    foreign = det_bytes("cards/ndc/foreign", 16)
    out.append(line("key", name="ndc_master", key=master))
    twenty = [0xF0EEF0, 0x000005, 0xA9E000, 0xA9DFFF, 0xA9D000, 0xF01010, 0x415431, 0xA9C002, 0xA9C003, 0xA9C004,
              0xA9CFFF, 0xA9D00C] + [int.from_bytes(det_bytes(f"cards/ndc/aid{i}", 3), "big") | 1 for i in range(8)]
    assert len(set(twenty)) == 20
    cards = (("ndc_blank", None, 0x0F, [0x123456]),            # the chip's default key
             ("ndc_carrier", master, 0x0F, [0xA9D00C]),       # prepared with the card master key
             ("ndc_two", master, 0x0F, [0xA9D00C, 0xA9C003]),
             ("ndc_twenty", master, 0x0F, twenty),
             ("ndc_foreign", foreign, 0x0F, [0x123456]))      # neither key
    for name, key, settings, aids in cards:
        image = {"kind": "desfire", "uid": hx(VORNDES_UID)}
        if key is not None:
            image["picc"] = {"keySettings": settings, "keys": [{"key": hx(key)}]}
        image["applications"] = [{"aid": a, "keySettings": 0x0F, "numberOfKeys": 1} for a in aids]
        out.append(_image_line(name, image))
        listed = {"templates": [{"name": ndc_name(a), "aid": "%06x" % a} for a in sorted(aids)]}
        out.append(line("read", name=name, json=_json.dumps(listed, sort_keys=True).encode()))
    return out


# --- UrbiDESv1: application 415431 of the first operator (big-endian files, ZQ SAM keys) ---

URBI_AID = 0x415431
URBIDES_UID = bytes.fromhex("04C1D2E3F40516")
URBI_CARD_ID = bytes.fromhex("0102030405060708")
URBI_KEY_VERSION = 2
URBI_ID_CENTER = 1


def ur_datec(text):
    """DateC big-endian: year - 1990 in bits 15-9, month 8-5, day 4-0; empty is 00 00."""
    if not text:
        return b"\0\0"
    y, m, d = (int(x) for x in text.split("-"))
    return (((y - 1990) << 9) | (m << 5) | d).to_bytes(2, "big")


def ur_dtc2_value(text):
    """DateTimeC2 bit field of "%Y-%m-%dT%H:%M:%SZ": year - 2010 in bits 31-26."""
    date, time = text.rstrip("Z").split("T")
    y, mo, d = (int(x) for x in date.split("-"))
    h, mi, s = (int(x) for x in time.split(":"))
    return ((y - 2010) << 26) | (mo << 22) | (d << 17) | (h << 12) | (mi << 6) | s


def ur_dtc2(text):
    return ur_dtc2_value(text).to_bytes(4, "big")


def ur_bcd(text):
    return bytes.fromhex(text.replace("-", ""))


def ur_card_info(v):
    b = bytes([0x01, 0x2E, v["version"], v["cardType"] | (v["mediaType"] << 4), v["userClass"] | (v["staffType"] << 4),
               v["algorithm"], v["keyVersion"], v["idCenter"], v["provider"]])
    b += v["cardId"] + v["alterCardId"] + ur_bcd(v["issueDate"]) + ur_bcd(v["expireDate"])
    b += bytes([v["userCode"], v["cardState"]]) + v["controlFlag"] + bytes([v["regionCode"], v["deposit"]])
    b += v["maxBalance"].to_bytes(4, "big") + v["maxTransAmount"].to_bytes(4, "big")
    b += v["productCode"].to_bytes(2, "big") + bytes([v["extraInfo"], 0x00])
    assert len(b) == 48
    return b


def ur_profile(v, junk):
    b = bytes([0xB2, 0x30, v["issueStatus"]]) + ur_datec(v["startDate"]) + ur_datec(v["expireDate"])
    b += bytes([v["language"], v["profileCode"], v["urbiCode"]]) + ur_datec(v["urbiExpire"])
    b += bytes([v["lokomarCode"]]) + ur_datec(v["lokomarExpire"]) + bytes([v["saleStatus"], v["agencyId"]])
    b += junk[:17] + v["profileId"].to_bytes(4, "big") + ur_bcd(v["birthDate"]) + junk[17:25]
    assert len(b) == 50
    return b


def ur_product(v):
    b = bytes([v["head"], v["productType"], v["regionCode"], v["agencyId"], v["groupId"], v["productCode"]])
    b += ur_dtc2(v["issueDate"]) + bytes([v["useStartDate"]]) + ur_datec(v["startDate"])
    b += b"".join(v[k].to_bytes(2, "big") for k in ("permtDaysCnt", "permtTripsCnt", "permitMins"))
    b += bytes(v["zone"]) + v["expDaysCnt"].to_bytes(2, "big") + v["deviceId"].to_bytes(4, "big")
    b += bytes([v["discountCode"]]) + v["startStation"].to_bytes(2, "big") + v["stopStation"].to_bytes(2, "big")
    assert len(b) == 32
    return b


def ur_util1(v, junk):
    b = bytes([v["statusCode"], v["transGroupCode"], v["transTypeCode"]]) + v["routeId"].to_bytes(2, "big")
    b += v["stopId"].to_bytes(2, "big") + v["vehicleId"].to_bytes(4, "big") + v["driverConsoleId"].to_bytes(4, "big")
    b += ur_dtc2(v["loginTime"]) + junk[:13]
    assert len(b) == 32
    return b


def ur_topup(i):
    """Top-up record i (0 the oldest): type 08, length 24, then the fields."""
    b = bytes([0x08, 0x24, 2 if i % 2 == 0 else 9]) + (1000 + 100 * i).to_bytes(4, "big")
    b += (500 + i).to_bytes(4, "big") + (100 * (i + 1)).to_bytes(4, "big") + bytes.fromhex("5A51000000000001")
    b += (70 + i).to_bytes(4, "big") + ur_dtc2(f"2026-11-{10 + i:02d}T09:{i:02d}:30Z")
    b += bytes([i, 2 * i, 3, 4, 5, 6 + i, 0xEE])
    assert len(b) == 38
    return b


def ur_usage(i):
    """Usage record i (0 the oldest)."""
    b = bytes([0x07, 0x32, 0x40 | 0x20 | (i + 1), i, 0xEE, (2 << 5) | 3, 4, 5]) + (600 + i).to_bytes(2, "big")
    b += (700 + i).to_bytes(2, "big") + (800 + i).to_bytes(2, "big") + (90000 + i).to_bytes(4, "big")
    b += bytes([0x12, 1, 2, 3, 4]) + ur_dtc2(f"2026-12-{1 + i:02d}T07:{i:02d}:00Z")
    b += (150 + i).to_bytes(2, "big") + (0).to_bytes(2, "big") + (20 - i).to_bytes(2, "big") + b"\xEE"
    b += (5000 + i).to_bytes(4, "big") + ur_dtc2(f"2026-12-{1 + i:02d}T06:{i:02d}:00Z")
    b += (0x5A510001).to_bytes(4, "big") + (300 + i).to_bytes(2, "big") + bytes([0x34, 0x12, i % 2, 0xEE])
    assert len(b) == 52
    return b


URBI_CARD_INFO = {"version": 1, "cardType": 0x02, "mediaType": 5, "userClass": 0x01, "staffType": 3,
                  "algorithm": 0x1A, "keyVersion": URBI_KEY_VERSION, "idCenter": URBI_ID_CENTER, "provider": 5,
                  "cardId": URBI_CARD_ID, "alterCardId": bytes.fromhex("A1B2C3D4E5"), "issueDate": "2024-03-15",
                  "expireDate": "2029-12-31", "userCode": 7, "cardState": 1, "controlFlag": b"\x00\xFF",
                  "regionCode": 3, "deposit": 10, "maxBalance": 10000, "maxTransAmount": 1000, "productCode": 258,
                  "extraInfo": 1}
URBI_PROFILE = {"issueStatus": 1, "startDate": "2024-03-15", "expireDate": "2030-12-31", "language": 0x2C,
                "profileCode": 6, "urbiCode": 3, "urbiExpire": "2026-06-30", "lokomarCode": 4,
                "lokomarExpire": "2027-01-31", "saleStatus": 1, "agencyId": 9, "profileId": 305419896,
                "birthDate": "1990-05-17"}
URBI_PRODUCTS = [
    {"head": 0x11, "productType": ord("A"), "regionCode": 3, "agencyId": 4, "groupId": 5, "productCode": 6,
     "issueDate": "2025-03-01T10:30:00Z", "useStartDate": 0, "startDate": "2025-03-01", "permtDaysCnt": 30,
     "permtTripsCnt": 60, "permitMins": 90, "zone": [0xFF, 0x03], "expDaysCnt": 365, "deviceId": 0xA0B0C0D0,
     "discountCode": 7, "startStation": 1001, "stopStation": 1002},
    {"head": 0x20, "productType": 0, "regionCode": 1, "agencyId": 2, "groupId": 3, "productCode": 4,
     "issueDate": "2024-12-31T23:59:58Z", "useStartDate": 1, "startDate": "2025-01-01", "permtDaysCnt": 1,
     "permtTripsCnt": 2, "permitMins": 3, "zone": [0x02, 0x05], "expDaysCnt": 10, "deviceId": 42,
     "discountCode": 0, "startStation": 0, "stopStation": 65535},
]
URBI_UTIL1 = {"statusCode": 1, "transGroupCode": 2, "transTypeCode": 3, "routeId": 300, "stopId": 400,
              "vehicleId": 5000, "driverConsoleId": 6000, "loginTime": "2026-12-17T08:15:30Z"}


def ur_sam_keys():
    return {n: det_bytes(f"cards/urbidesv1/sam{n:02X}", 16) for n in (0x33, 0x34, 0x35)}


def ur_card_key(sam_key, divinput):
    """The key a card holds for a ZQ SAM key: 3DES(K, divinput || divinput XOR FF..FF)."""
    return tdes_cbc(sam_key, b"\0" * 8, divinput + xor(divinput, b"\xff" * 8), True)[0]


def gen_urbidesv1():
    out = ["# UrbiDESv1: the card of application 415431 encoded from its layout tables, and the ZQ SAM",
           "# holding entries 33-35 (IDcenter 1, key version 2) from which card keys 2-4 derive"]
    junk = det_bytes("cards/urbidesv1/junk", 32)
    sam_keys = ur_sam_keys()
    card_keys = {n - 0x31: ur_card_key(k, URBI_CARD_ID) for n, k in sam_keys.items()}
    keys = [b"\0" * 16, b"\0" * 16, card_keys[2], card_keys[3], card_keys[4]]
    for n in (2, 3, 4):
        out.append(line("key", name=f"urbidesv1_card_key{n}", key=card_keys[n]))

    files = {
        "card_info": ur_card_info(URBI_CARD_INFO),
        "profile": ur_profile(URBI_PROFILE, junk),
        "products": ur_product(URBI_PRODUCTS[0]) + ur_product(URBI_PRODUCTS[1]),
        "util1": ur_util1(URBI_UTIL1, junk),
    }
    assert files["card_info"].hex().upper() == (
        "012E0152311A020105" "0102030405060708" "A1B2C3D4E5" "20240315" "20291231" "0701" "00FF" "030A"
        "00002710" "000003E8" "0102" "0100")
    for name, data in files.items():
        out.append(line("file", name=f"urbidesv1_{name}", data=data))

    def data(no, kind, size, access, content):
        return {"no": no, "type": kind, "commSet": 1, "accessRights": access, "size": size, "data": hx(content)}

    def value(no, access, v):
        return {"no": no, "type": "value", "commSet": 1, "accessRights": access, "lowerLimit": 0,
                "upperLimit": 0x7FFFFFFF, "value": v, "limitedCreditEnabled": False, "freeGetValue": True}

    values = {26: 2099999990, 5: 1000, 12: 5, 13: 3, 14: ur_dtc2_value("2025-03-01T10:30:00Z"), 15: 0}
    assert values[14] == 0x3CC2A780
    app = {"aid": URBI_AID, "keySettings": 0x0B, "numberOfKeys": 5, "keys": [{"key": hx(k)} for k in keys], "files": [
        data(2, "data", 48, 0xEFF0, files["card_info"]),
        data(4, "backup", 50, 0xE220, files["profile"]),
        data(16, "backup", 64, 0xE440, files["products"]),
        data(27, "data", 32, 0xEFF0, files["util1"]),
        value(5, 0x4440, values[5]), value(12, 0x4440, values[12]), value(13, 0x4440, values[13]),
        value(14, 0x4440, values[14]), value(15, 0x4440, values[15]), value(26, 0x3330, values[26]),
        {"no": 20, "type": "cyclic", "commSet": 1, "accessRights": 0xE330, "recordSize": 38, "maxRecords": 11,
         "records": [hx(ur_topup(i)) for i in range(3)]},
        {"no": 6, "type": "cyclic", "commSet": 1, "accessRights": 0xEFF0, "recordSize": 52, "maxRecords": 16,
         "records": [hx(ur_usage(i)) for i in range(12)]},
    ]}
    random = [hx(det_bytes(f"cards/urbidesv1/rndB{i}", 8)) for i in range(8)]
    out.append(_image_line("urbidesv1_card", {"kind": "desfire", "uid": hx(URBIDES_UID), "random": random,
                                               "applications": [app]}))
    sam = {"kind": "zqsam", "uid": "5A51000000000001", "signKey": hx(det_bytes("cards/urbidesv1/sign", 16)),
           "samTransSN": 77,
           "balances": {"value": 50000, "count": 100, "days": 30, "minutes": 600},
           "keys": [{"idCenter": URBI_ID_CENTER, "vkset": URBI_KEY_VERSION, "keyNo": n, "key": hx(k)}
                    for n, k in sam_keys.items()]}
    out.append(_image_line("urbidesv1_sam", sam))
    # The signature of a purse top-up to 1500 with transSN 10 as the SAM's first reload (its
    # transaction number 77 + 1): the first 4 bytes of the last 3DES-CBC block (zero IV, zero
    # fill) over samTransSN || amount || transCnt, each big-endian, under the SAM's sign key.
    record = (78).to_bytes(4, "big") + (1500).to_bytes(4, "big") + (9).to_bytes(4, "big")
    sign = tdes_cbc(det_bytes("cards/urbidesv1/sign", 16), b"\0" * 8, record, True)[0][-8:][:4]
    out.append(line("sign", name="urbidesv1_purse_1500", record=record, sign=sign))
    return out


# --- Pavik, PavikFac and PavikAcc: profile files under named SAM keys, the access-key card --------

PAVIK_UID = bytes.fromhex("04B1C2D3E4F5A6")


def pavik_profile3(academic, first, last, first_latin, last_latin, tail):
    """File 2 of both Pavik formats: five texts of 40, 80, 80, 40 and 40 bytes, then 3 bytes."""
    def field(t, n):
        t = t if isinstance(t, bytes) else t.encode()
        return t[:n].ljust(n, b"\0")
    data = (field(academic, 40) + field(first, 80) + field(last, 80) + field(first_latin, 40)
            + field(last_latin, 40) + tail)
    assert len(data) == 283
    return data


def gen_pavik():
    out = ["# Pavik, PavikFac and PavikAcc: the MIFARE SAM (native 2TDEA entries 0x10-0x15, version 0),",
           "# issued cards whose keys 0-4 are entries 0x10, 0x12-0x15 diversified with the UID (files",
           "# enciphered, file N read under key N + 1, written under key 4), the test cards that create",
           "# builds without a SAM, the access card and a card with other applications"]
    host = det_bytes("cards/pavik/host", 16)
    entries = {n: det_bytes(f"cards/pavik/sam{n:02X}", 16) for n in range(0x10, 0x16)}
    sam = {"kind": "mifaresam", "mode": "av2", "entries": [{"no": 0, "keyA": hx(host), "set": 0x2400}]
           + [{"no": n, "keyA": hx(k)} for n, k in entries.items()]}
    out.append(_image_line("pavik_sam", sam))
    out.append(line("key", name="pavik_host", key=host))
    uid = PAVIK_UID
    card_keys = [with_des_version(an10922_2tdea(entries[n], uid), 0) for n in (0x10, 0x12, 0x13, 0x14, 0x15)]

    # Pavik: the worked example of the layout; file 2 with blanks around a text, a first name cut
    # inside a two-byte UTF-8 sequence and a last name in an 8-bit code page of an older card.
    first = (b"A" + ("\u039c" * 40).encode())[:80]  # an 81-byte name cut inside its last letter
    pavik = [b"ABC123" + b"\0" * 6 + bytes.fromhex("21450000"),
             bytes.fromhex("020734122C0105001000200000000000"),
             pavik_profile3("  A-1234", first, b"\xcd\xe9\xea\xef\xeb\xdc\xef\xf5 ",
                            " Maria ", "Nikolaou", bytes.fromhex("6F4405"))]
    # PavikFac: the 12 bytes of the unique code, studentshipType 3, grade 2.
    fac = [bytes(range(1, 13)) + bytes.fromhex("03020000"),
           bytes.fromhex("0734122C010500") + b"\0" * 9,
           pavik_profile3("F-77", "Eleni", "Papadopoulou", "Eleni", "Papadopoulou", bytes.fromhex("FFFFFF"))]

    def issued(aid, files):
        # Read key N + 1, write and read-write key 4, change key 0.
        return {"aid": aid, "keySettings": 0x0B, "numberOfKeys": 5, "keys": [{"key": hx(k)} for k in card_keys],
                "files": [{"no": n, "type": "data", "commSet": 3, "accessRights": ((n + 1) << 12) | 0x0440,
                           "size": len(d), "data": hx(d)} for n, d in enumerate(files)]}

    def test_card(aid, files):
        # As create builds it without a SAM: one default key, plain files with free access.
        return {"aid": aid, "keySettings": 0x0F, "numberOfKeys": 1,
                "files": [{"no": n, "type": "data", "commSet": 0, "accessRights": 0xEEEE, "size": len(d),
                           "data": hx(d)} for n, d in enumerate(files)]}

    picc = {"keySettings": 0x0B, "keys": [{"key": hx(det_bytes("cards/pavik/picc", 16))}]}
    for name, aid, files in (("pavik", 0xF0EEF0, pavik), ("pavikfac", 0xF2EEF0, fac)):
        out.append(_image_line(name, {"kind": "desfire", "uid": hx(uid), "picc": picc,
                                      "applications": [issued(aid, files)]}))
        out.append(_image_line(name + "_test", {"kind": "desfire", "uid": hx(uid),
                                                "applications": [test_card(aid, files)]}))
        for n, d in enumerate(files):
            out.append(line("file", name=f"{name}{n}", data=d))

    # PavikAcc: key 0 of the application is the test access key (16 bytes, ISO authentication).
    access = with_des_version(det_bytes("cards/pavik/access", 16), 0)
    out.append(line("key", name="pavikacc_access", key=access))
    out.append(_image_line("pavikacc", {"kind": "desfire", "uid": hx(uid), "picc": picc, "applications": [
        {"aid": 0xF1EEF0, "keySettings": 0x0B, "numberOfKeys": 1, "keys": [{"key": hx(access)}]}]}))
    # A card as delivered (default PICC key) holding other applications.
    out.append(_image_line("pavik_other", {"kind": "desfire", "uid": hx(uid), "applications": [
        {"aid": 0x123456, "keySettings": 0x0F, "numberOfKeys": 1,
         "files": [{"no": 0, "type": "data", "commSet": 0, "accessRights": 0xEEEE, "size": 8, "data": "0102030405060708"}]},
        {"aid": 0x4E4443, "keySettings": 0x0F, "numberOfKeys": 1}]}))
    return out


# --- QuedarLUC and QuedarLUCv2: signed alternating layouts on an Ultralight C ------------------
#
# Pages 4-31: block status (4), the info record (26 bytes, its 4-byte MAC, 00 00 in v1; 28 bytes
# and the MAC in v2), the selector (page 13: B when bit 0 of byte 3 is set in v1, of byte 0 in
# v2), the signatures of layouts A (page 14) and B (page 15), layout A (16-23), layout B (24-31).
# Every MAC is the 3DES CMAC under the SAM's entry 0x61, cut to 4 bytes; the info MAC covers the
# info record (v1: followed by 00 00), a layout's MAC the 72 bytes block status, info, info MAC,
# (v1: 00 00,) page 13 and the layout. The card key is entry 0x60 diversified with the UID
# (AN10922 2TDEA), the bits 0 of its first 8 bytes cleared.

QL_INFO = [("info/cardExpirationTimestamp", "u32"), ("info/contractId", "u32"), ("info/contractCategory", "u8"),
           ("info/cardElectronicId", "hex7"), ("info/cardType", "u8"), ("info/cardVersion", "u8"),
           ("info/issuerId", "u16"), ("info/terminalId", "u16"), ("info/terminalTypeShortNumber", "u8"),
           ("info/merchantShorthNumber", "u16"), ("info/ptoReference", "u8")]
QL_LAYOUT = [("counters/transactionCounterShort", "u16"), ("counters/alicShort", "u8"),
             ("counters/contractValue", "u8"), ("usageLog/transactionDate", "u32"),
             ("usageLog/fareItemCategoryShortNumber", "u8"), ("usageLog/fareItemTypeShortNumber", "u8"),
             ("usageLog/activityTypeShortNumber", "u8"), ("usageLog/boardingActivityShortNumber", "u8"),
             ("usageLog/boardingStopMachineId", "u32"), ("usageLog/routeMachineId", "u16"),
             ("usageLog/terminalId", "u16"), ("usageLog/transactionIdShort", "u16"),
             ("usageLog/merchantShortNumber", "u16"), ("usageLog/terminalTypeShortNumber", "u8"),
             ("usageLog/ptoReference", "u8")]
QL_WIDTH = {"u8": 1, "u16": 2, "u32": 4, "hex7": 7}


def ql_version(v2):
    """Fields of the info record and of the layout, the info filler, the selector values."""
    info = QL_INFO + ([("info/riderType", "u8"), (None, "res")] if v2 else [])
    first = "contract/contractExpirationOrStoredValue" if v2 else "contract/contractExpirationDateTime"
    layout = [(first, "u32")] + QL_LAYOUT + [(None, "res"), (None, "res")]
    filler = b"" if v2 else b"\0\0"
    sel_a, sel_b = bytes(4), (bytes.fromhex("01000000") if v2 else bytes.fromhex("00000001"))
    return info, layout, filler, sel_a, sel_b


def ql_encode(fields, values):
    out = b""
    for key, kind in fields:
        if kind == "res":
            out += b"\0"
        elif kind == "hex7":
            out += bytes.fromhex(values[key])
        else:
            out += (values[key] % (1 << (8 * QL_WIDTH[kind]))).to_bytes(QL_WIDTH[kind], "little")
    return out


def ql_values(fields, seed):
    values = {}
    for key, kind in fields:
        if key is None:
            continue
        raw = det_bytes(f"{seed}/{key}", QL_WIDTH[kind])
        values[key] = hx(raw) if kind == "hex7" else int.from_bytes(raw, "little")
    return values


def ql_value_lines(tag, values, op="value"):
    out = []
    for key in sorted(values):
        v = values[key]
        if isinstance(v, str):
            out.append(line(op, tag=tag, key=key, text=v))
        elif key == "blockStatusShortNumber" or any(k == key and kind == "u32" for k, kind in QL_INFO + QL_LAYOUT) \
                or key.startswith("contract/"):
            out.append(line(op, tag=tag, key=key, uint=v))
        else:
            out.append(line(op, tag=tag, key=key, int=v))
    return out


def ql_mac(key, data):
    c = _cmac.CMAC(TripleDES(key))
    c.update(data)
    return c.finalize()[:4]


def ql_image(v2, mac_key, block, info, layouts, current, older=None):
    """Pages 4-31 with both layouts signed as if each were the selected one; `current` the
    selected layout ("A" or "B"). With `older`, the other layout was signed under that older
    block status, as after a write that changed the header."""
    _, _, filler, sel_a, sel_b = ql_version(v2)
    sign = (lambda d: ql_mac(mac_key, d)) if mac_key else (lambda d: bytes(4))
    info_mac = sign(info + filler)
    head = block + info + info_mac + filler
    heads = {"A": head, "B": head}
    if older is not None:
        heads["A" if current == "B" else "B"] = older + info + info_mac + filler
    sig = {name: sign(heads[name] + sel + layouts[name]) for name, sel in (("A", sel_a), ("B", sel_b))}
    return head + (sel_b if current == "B" else sel_a) + sig["A"] + sig["B"] + layouts["A"] + layouts["B"]


def ql_subkeys(l):
    def dbl(b):
        v = int.from_bytes(b, "big") << 1
        if v >> 64:
            v = (v & ((1 << 64) - 1)) ^ 0x1B
        return v.to_bytes(8, "big")
    k1 = dbl(l)
    return k1, dbl(k1)


def ql_card_key(base, uid):
    kd = an10922_2tdea(base, uid)
    return bytes(b & 0xFE for b in kd[:8]) + kd[8:]


def gen_quedarluc():
    out = ["# QuedarLUC and QuedarLUCv2: SAM images (AES host key 0; 2TDEA ISO entries 0x60, the card-key",
           "# base, and 0x61, the MACs), CMAC subkeys, diversified card keys, card images as pages 4 to 31,",
           "# and every decoded field; 'written' the image after a write of the 'request' values."]
    enc = lambda k, d: tdes_cbc(k, b"\0" * 8, d, True)[0]
    # Two SAM images: in "a" the base key's L = E(0) has its top bit clear, in "b" set.
    sams = {}
    for name, top in (("a", 0), ("b", 1)):
        n = 0
        while True:
            base = det_bytes(f"quedar/sam/{name}/base/{n}", 16)
            if enc(base, bytes(8))[0] >> 7 == top:
                break
            n += 1
        sams[name] = {0x00: det_bytes(f"quedar/sam/{name}/host", 16), 0x60: base,
                      0x61: det_bytes(f"quedar/sam/{name}/mac", 16)}
        for no, key in sams[name].items():
            out.append(line("sam_entry", sam=name, no=no, key=key, set=0x2400 if no == 0 else 0x0800,
                            ext=0 if no == 0 else 1))

    # CMAC subkeys of a 64-bit block cipher.
    for l in (bytes(8), bytes.fromhex("8000000000000000"), bytes.fromhex("4000000000000000"),
              bytes.fromhex("FFFFFFFFFFFFFFFF"), det_bytes("quedar/l", 8),
              enc(sams["a"][0x60], bytes(8)), enc(sams["b"][0x60], bytes(8))):
        k1, k2 = ql_subkeys(l)
        out.append(line("subkeys", l=l, k1=k1, k2=k2))

    # Diversified card keys, with the intermediate values the reader computes.
    uids = {"blank": bytes.fromhex("04") + det_bytes("quedar/uid/blank", 6),
            "card": bytes.fromhex("04") + det_bytes("quedar/uid/card", 6),
            "other": bytes.fromhex("04") + det_bytes("quedar/uid/other", 6)}
    for sam, keys in sams.items():
        for tag, uid in uids.items():
            l = enc(keys[0x60], bytes(16))[:8]
            k1, k2 = ql_subkeys(l)
            last = xor(bytes.fromhex("8000000000000000"), k2)
            d1, d2 = b"\x21" + uid + last, b"\x22" + uid + last
            key = ql_card_key(keys[0x60], uid)
            assert key[8:] == enc(keys[0x60], d2)[8:]
            out.append(line("card_key", sam=sam, tag=tag, uid=uid, l=l, k1=k1, k2=k2, key=key))

    # 3DES offline services of the SAM model: CBC from zero or a loaded vector, the CMAC.
    for n, iv in ((16, bytes(8)), (32, det_bytes("quedar/iv", 8)), (48, bytes(8))):
        key = det_bytes(f"quedar/offline/{n}/key", 16)
        data = det_bytes(f"quedar/offline/{n}/data", n)
        c = _cmac.CMAC(TripleDES(key))
        c.update(data)
        out.append(line("offline", key=key, iv=iv, data=data, enc=tdes_cbc(key, iv, data, True)[0],
                        mac=c.finalize()))

    mac_key = sams["a"][0x61]
    for v2 in (False, True):
        ver = "v2" if v2 else "v1"
        info_fields, layout_fields, filler, sel_a, sel_b = ql_version(v2)
        first = layout_fields[0][0]
        # What create writes.
        # What create writes: the signature of the selected layout B in both signature pages.
        image = bytearray(ql_image(v2, mac_key, bytes(4), bytes(28 if v2 else 26), {"A": bytes(32), "B": bytes(32)},
                                   "B"))
        image[40:44] = image[44:48]
        out.append(line("default", tag=ver, pages=bytes(image)))

        # A card with values: the fixed ones below, the others from the seed; B selected, A an
        # older layout. Unsigned for the readers without SAMs, signed under "a" otherwise.
        info_values = ql_values(info_fields, f"quedar/{ver}/info")
        info_values["info/cardElectronicId"] = "04112233445566"
        info_values["info/merchantShorthNumber"] = 12345
        block = 305419896
        layouts = {name: ql_values(layout_fields, f"quedar/{ver}/layout/{name}") for name in ("A", "B")}
        layouts["B"][first] = 3000000000
        info = ql_encode(info_fields, info_values)
        data = {name: ql_encode(layout_fields, layouts[name]) for name in ("A", "B")}
        values = {"blockStatusShortNumber": block, **info_values, **layouts["B"]}
        blk = block.to_bytes(4, "little")
        out.append(line("tag", tag=ver, pages=ql_image(v2, None, blk, info, data, "B")))
        older = (block - 1).to_bytes(4, "little")
        out.append(line("tag", tag=ver + "s", pages=ql_image(v2, mac_key, blk, info, data, "B", older)))
        out += ql_value_lines(ver, values)
        out += ql_value_lines(ver + "s", values)

        # A write of new layout values onto the signed card: layout A, its signature (page 14)
        # over the header and selector A, page 13 selecting A; layout B and page 15 stay.
        request = dict(values)
        request.update(ql_values(layout_fields, f"quedar/{ver}/layout/new"))
        new_layout = ql_encode(layout_fields, request)
        head = blk + info + ql_mac(mac_key, info + filler) + filler
        written = bytearray(ql_image(v2, mac_key, blk, info, data, "B", older))
        written[36:40] = sel_a
        written[40:44] = ql_mac(mac_key, head + sel_a + new_layout)
        written[48:80] = new_layout
        out.append(line("written", tag=ver + "s", pages=bytes(written)))
        out += ql_value_lines(ver + "s", request, "request")
    return out


GENERATORS = {
    "nfc_crypto": gen_nfc_crypto,
    "ultralight": gen_ultralight,
    "desfire": gen_desfire,
    "mifaresam": gen_mifaresam,
    "desfire_ev2": gen_desfire_ev2,
    "keystore": gen_keystore,
    "desfire_chip": gen_desfire_chip,
    "desfire_cards": gen_desfire_cards,
    "limiteduse": gen_limiteduse,
    "quedardes": gen_quedardes,
    "tovasdesv1": gen_tovasdesv1,
    "ndc": gen_ndc,
    "urbilucv1": gen_urbilucv1,
    "urbidesv1": gen_urbidesv1,
    "pavik": gen_pavik,
    "quedarluc": gen_quedarluc,
}


def main(argv):
    if argv[:1] == ["--decipher-dat"] and len(argv) == 3:
        # A peer for the C++ tests: the CSV text of a DAT file, as hex.
        with open(argv[2], "rb") as f:
            print(hx(dat_decipher(bytes.fromhex(argv[1]), f.read())))
        return 0
    check = "--check" in argv
    failed = False
    os.makedirs(GOLDEN, exist_ok=True)
    for name, gen in GENERATORS.items():
        text = "\n".join(gen()) + "\n"
        path = os.path.join(GOLDEN, name + ".txt")
        if check:
            try:
                with open(path) as f:
                    old = f.read()
            except FileNotFoundError:
                old = ""
            if old != text:
                failed = True
                sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), text.splitlines(True),
                                                           path, "regenerated", n=1))
        else:
            with open(path, "w") as f:
                f.write(text)
    if check:
        print("golden files differ" if failed else f"{len(GENERATORS)} golden file(s) up to date")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

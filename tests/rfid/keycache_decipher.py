#!/usr/bin/python3
"""Prints the CSV text of an enciphered key-store file ("ks.dat").

Independent of the daemon's key store: three-key 3DES in ECB mode with the given 24-byte key,
the zero bytes that fill the last block removed.

    keycache_decipher.py FILE KEYHEX
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    path, key_hex = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    if len(data) % 8:
        sys.exit("not a whole number of 8-byte blocks")
    decryptor = Cipher(algorithms.TripleDES(bytes.fromhex(key_hex)), modes.ECB()).decryptor()
    plain = (decryptor.update(data) + decryptor.finalize()).rstrip(b"\0")
    sys.stdout.write(plain.decode("ascii"))


if __name__ == "__main__":
    main()

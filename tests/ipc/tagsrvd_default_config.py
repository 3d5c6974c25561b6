#!/usr/bin/python3
"""The default configuration file of tagsrvd, written independently of the C++ code from the
documented default tables of the "mqtt", "tcp" and "rfid" sections. Prints the file exactly
as the daemon must create it: indent 4, keys sorted, UTF-8 unescaped, no final line break."""
import json
import sys

DEFAULTS = {
    "mqtt": {
        "enabled": True,
        "url": "localhost:1883",
        "username": "",
        "password": "",
        "base": "vorn/rfid",
    },
    "tcp": {
        "enabled": False,
        "listen_port": 1415,
        "localonly": True,
    },
    "rfid": {
        "device": "/dev/rfid",
        "baudrate": 115200,
        "tagTypes": {"highFreq": 1, "lowFreq": 0},
        "samCheckMsec": 600000,
        "samEnabled": True,
        "samKeyStorePath": "./keystore",
        "firmwarePath": ".",
        "initReTries": 0,
        "cardTypes": {
            "ultralight": ["VornLUC", "VornLUCv2"],
            "desfire": {"A9C002": "VornDESv2", "A9C003": "VornDESv3", "A9C004": "VornDESv4"},
        },
        "samServer": {
            "broker": "",
            "username": "",
            "password": "",
            "topics": ["vorn/rfid", "vorn/+/rfid", "vorn/+/+/rfid"],
        },
        "hsm": {
            "host": "",
            "user": "",
            "pass": "",
            "path": "",
            "mode": "passive",
            "template": "",
            "cert": "",
            "verbose": False,
            "verifyPeer": True,
            "verifyHost": True,
            "useTLS": False,
        },
    },
}

if __name__ == "__main__":
    sys.stdout.write(json.dumps(DEFAULTS, indent=4, sort_keys=True, ensure_ascii=False))

#!/usr/bin/python3
"""Places a card of the demonstration in the simulated reader's field, or takes it away.

    sim/demo/card.py place vorndesv3|vorndesv1|vornluc|blank
    sim/demo/card.py remove

It sends one control line to the simulated reader's control socket in the run folder of
scripts/run.sh (build/release/run, or $VORN_RUN_DIR): twn4.ctl of twn4sim, yarus.ctl of
yarussim (READER_SIM=yarus), cvend.ctl of cvendsim (READER_SIM=cvend) or monet.ctl of monetsim
(READER_SIM=monet), and prints the simulator's answer. The cards are those of
sim/demo/demo-scenario.json.
"""
import json
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("place", "remove") or (sys.argv[1] == "place" and len(sys.argv) != 3):
        sys.exit(__doc__)
    if sys.argv[1] == "place":
        cards = json.load(open(os.path.join(HERE, "demo-scenario.json")))["cards"]
        if sys.argv[2] not in cards:
            sys.exit("no card %r; the cards: %s" % (sys.argv[2], ", ".join(cards)))
        line = {"cmd": "place", "card": cards[sys.argv[2]]}
    else:
        line = {"cmd": "remove"}
    rundir = os.environ.get("VORN_RUN_DIR") or os.path.join(HERE, "..", "..", "build", "release", "run")
    control = os.path.join(rundir, "twn4.ctl")
    for other in ("yarus.ctl", "cvend.ctl", "monet.ctl"):
        if not os.path.exists(control) and os.path.exists(os.path.join(rundir, other)):
            control = os.path.join(rundir, other)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(control)
        except OSError as e:
            sys.exit("%s: %s (is scripts/run.sh running?)" % (os.path.normpath(control), e.strerror))
        s.sendall((json.dumps(line) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    print(answer.decode().strip())
    return 0 if json.loads(answer or b"{}").get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""An outside MQTT peer (paho) that floods a broker and counts what comes back.

    mqtt_flood.py --port P [--qos Q] [--expect FILTER N]... [--send TOPIC PAYLOAD COUNT]...
                  [--timeout S] [--refusal TEXT]

Subscribes every --expect filter (QoS 2, so each answer arrives at the QoS it was sent with),
then publishes every --send batch as fast as the library takes it ("{i}" in TOPIC becomes the
message's number), then waits until each filter has seen its N messages or the time-out
passed. Prints one line per filter: "<filter> <received>", then "sent <n> in <seconds>"; with
--refusal, first "refused <n>": the messages received whose payload holds TEXT.
"""
import argparse
import sys
import threading
import time

import paho.mqtt.client as mqtt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--qos", type=int, default=0)
    ap.add_argument("--expect", nargs=2, action="append", default=[], metavar=("FILTER", "N"))
    ap.add_argument("--send", nargs=3, action="append", default=[], metavar=("TOPIC", "PAYLOAD", "COUNT"))
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--refusal", default=None)
    a = ap.parse_args()

    lock = threading.Lock()
    counts = {f: 0 for f, _ in a.expect}
    refused = [0]
    subscribed = threading.Event()
    pending = set()

    def on_connect(client, userdata, flags, rc):
        for f, _ in a.expect:
            pending.add(client.subscribe(f, 2)[1])
        if not pending:
            subscribed.set()

    def on_subscribe(client, userdata, mid, granted):
        pending.discard(mid)
        if not pending:
            subscribed.set()

    def on_message(client, userdata, msg):
        with lock:
            for f in counts:
                if mqtt.topic_matches_sub(f, msg.topic):
                    counts[f] += 1
            if a.refusal is not None and a.refusal.encode() in msg.payload:
                refused[0] += 1

    c = mqtt.Client(client_id="flood-%d" % time.time_ns(), clean_session=True)
    # Everything queued is sent, however many messages wait.
    c.max_queued_messages_set(0)
    c.max_inflight_messages_set(0)
    c.on_connect = on_connect
    c.on_subscribe = on_subscribe
    c.on_message = on_message
    c.connect("127.0.0.1", a.port, keepalive=60)
    c.loop_start()
    if not subscribed.wait(20):
        print("not subscribed", file=sys.stderr)
        return 1

    t0 = time.monotonic()
    sent = 0
    for topic, payload, count in a.send:
        for i in range(int(count)):
            c.publish(topic.replace("{i}", str(i)), payload, a.qos)
            sent += 1
    took = time.monotonic() - t0

    end = time.monotonic() + a.timeout
    want = {f: int(n) for f, n in a.expect}
    while time.monotonic() < end:
        with lock:
            if all(counts[f] >= want[f] for f in counts):
                break
        time.sleep(0.05)
    # A moment for anything beyond the expected numbers.
    time.sleep(0.3)
    c.loop_stop()
    c.disconnect()
    with lock:
        if a.refusal is not None:
            print("refused", refused[0])
        for f, _ in a.expect:
            print(f, counts[f])
    print("sent %d in %.3f" % (sent, took))
    return 0


if __name__ == "__main__":
    sys.exit(main())

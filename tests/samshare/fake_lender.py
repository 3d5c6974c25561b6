#!/usr/bin/python3
"""A lending daemon as far as the borrower sees it: answers SAM command requests on
<prefix>/sam/command/request/<id> with exactly the text it was told, and prints every request.

Usage: fake_lender.py PORT PREFIX [CAFILE]

Lines printed (flushed at once):
  READY                      subscribed, taking requests
  REQUEST <command> <payload> one per request, the payload as received
  CTL <n>                    the n-th control message has taken effect

Control: a message on <prefix>/fake/ctl, JSON {"replies": {command or "*": reply text or null}};
a command without a reply text (or with null) gets no answer. Replies go to the request topic
with "/request/" made "/response/".
"""
import json
import sys

import paho.mqtt.client as mqtt

port = int(sys.argv[1])
prefix = sys.argv[2]
cafile = sys.argv[3] if len(sys.argv) > 3 else None
replies = {}
controls = 0


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_connect(client, userdata, flags, rc):
    client.subscribe([(prefix + "/sam/command/request/+", 0), (prefix + "/fake/ctl", 0)])


def on_subscribe(client, userdata, mid, granted):
    say("READY")


def on_message(client, userdata, msg):
    global replies, controls
    payload = msg.payload.decode("utf-8", "replace")
    if msg.topic == prefix + "/fake/ctl":
        replies = json.loads(payload)["replies"]
        controls += 1
        say("CTL %d" % controls)
        return
    try:
        command = json.loads(payload).get("command", "")
    except ValueError:
        command = ""
    say("REQUEST %s %s" % (command, payload))
    reply = replies.get(command, replies.get("*"))
    if reply is not None:
        client.publish(msg.topic.replace("/request/", "/response/", 1), reply, qos=0)


client = mqtt.Client()
if cafile:
    client.tls_set(ca_certs=cafile)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port)
client.loop_forever()

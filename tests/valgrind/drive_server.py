#!/usr/bin/env python3
"""Drives a running server on 127.0.0.1 with requests of every form from three sockets and
checks each reply; used by the memcheck session. Usage: drive_server.py PORT ROUNDS.
Prints the number of requests sent; exits 1 on the first wrong or missing reply."""
import random
import socket
import sys

HELP_START = b"\n---------- HELP PAGE ----------\n"
VERSION = b"Quorbell's Tessaline_Ledger Version 1.4"
REFUSAL = b"You tried to create a 'version' key value pair\nThis isn't allowed."


def expected(records, request):
    if request == b"/help":
        return None  # checked by its start: the page is long
    if request == b"version":
        return VERSION
    if b"version=" in request:
        return REFUSAL
    if b"=" not in request:
        if request in records:
            return request + b"=" + records[request]
        return b"ERROR: Query '" + request + b"' not found."
    key, value = request.split(b"=", 1)
    records[key] = value
    return b"INSERTED VALUE '" + value + b"'"


def main():
    port, rounds = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(6)
    peers = []
    for _ in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.connect(("127.0.0.1", port))
        s.settimeout(10)
        peers.append(s)
    notice = b"127.0.0.1 set value for "
    records = {}
    sent = 0
    for i in range(rounds):
        key = b"k%d" % (i % 23)
        requests = [b"/help", b"version", key + b"=version=1", key + b"=" + b"v" * (i % 300),
                    key, b"missing%d" % i, b"", key + b"=", bytes(rng.randrange(256) for _ in range(i % 64))]
        for request in requests:
            peer = peers[sent % 3]
            want = expected(records, request)
            peer.send(request)
            sent += 1
            while True:
                reply = peer.recv(65536)
                if reply.startswith(notice) and not (want or b"").startswith(notice):
                    continue
                break
            if (want is None and not reply.startswith(HELP_START)) or (want is not None and reply != want):
                print("wrong reply to %r: %r" % (request, reply[:80]), file=sys.stderr)
                return 1
        if i % 10 == 0:  # now and then a datagram too large to be a request
            peers[0].send(b"x" * (4097 + i))
            sent += 1
    print(sent)
    return 0


if __name__ == "__main__":
    sys.exit(main())

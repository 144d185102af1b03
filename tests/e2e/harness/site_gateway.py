#!/usr/bin/python3
"""The tunnel echo of a site's gateway: answers the engine's in-tunnel probes.

    site_gateway.py ADDRESS PORT

A probe is 13 bytes: DE AD BE EF, 1, and the send time; the answer is the same
datagram with byte 4 set to 2. Anything else is ignored.
"""

import socket
import sys


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    while True:
        data, sender = sock.recvfrom(2048)
        if len(data) == 13 and data[:4] == b"\xde\xad\xbe\xef" and data[4] == 1:
            sock.sendto(data[:4] + b"\x02" + data[5:], sender)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What a browser and a provisioning system see of the host's front site:
run inside the network namespace where Apache and the daemon listen, it asks
the site at ADDRESS over plain HTTP, over HTTPS at /api and for a WebSocket
at /ws, and prints what it got as one JSON object.

  front_client.py ADDRESS
"""
import base64
import http.client
import json
import os
import socket
import ssl
import sys
import time

HOST_NAME = "pbx.example.com"


def tls_context():
    # The site runs on a throw-away self-signed certificate.
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def wait_for_port(address, port, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def plain_http(address):
    connection = http.client.HTTPConnection(address, 80, timeout=10)
    connection.request("GET", "/ws?x=1", headers={"Host": HOST_NAME})
    response = connection.getresponse()
    return {"status": response.status, "location": response.getheader("Location")}


def api_version(address):
    connection = http.client.HTTPSConnection(address, 443, timeout=10, context=tls_context())
    connection.request("POST", "/api", body=json.dumps({"action": "version"}),
                       headers={"Host": HOST_NAME, "Content-Type": "application/json"})
    response = connection.getresponse()
    return {"status": response.status, "body": response.read().decode()}


def console_page(address):
    connection = http.client.HTTPSConnection(address, 443, timeout=10, context=tls_context())
    connection.request("GET", "/", headers={"Host": HOST_NAME})
    response = connection.getresponse()
    return {"status": response.status, "body": response.read().decode(errors="replace")}


def websocket_first_message(address):
    """Upgrades /ws and returns the status line and the first text frame."""
    raw = socket.create_connection((address, 443), timeout=10)
    with tls_context().wrap_socket(raw) as stream:
        key = base64.b64encode(os.urandom(16)).decode()
        stream.sendall((f"GET /ws HTTP/1.1\r\nHost: {HOST_NAME}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += recv_some(stream)
        head, rest = data.split(b"\r\n\r\n", 1)
        status_line = head.split(b"\r\n", 1)[0].decode()
        if " 101 " not in status_line + " ":
            return {"status_line": status_line, "message": None}
        while len(rest) < 2:
            rest += recv_some(stream)
        # A short unmasked server frame: the length sits in the second byte.
        length = rest[1] & 0x7F
        while len(rest) < 2 + length:
            rest += recv_some(stream)
        return {"status_line": status_line, "message": rest[2:2 + length].decode()}


def recv_some(stream):
    chunk = stream.recv(4096)
    if not chunk:
        raise ConnectionError("the front site closed the connection")
    return chunk


def main():
    address = sys.argv[1]
    wait_for_port(address, 443)
    wait_for_port("127.0.0.1", 8080)
    print(json.dumps({
        "http": plain_http(address),
        "api": api_version(address),
        "console": console_page(address),
        "websocket": websocket_first_message(address),
    }))


if __name__ == "__main__":
    main()

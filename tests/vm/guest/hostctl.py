"""Sends one control request to the bed's host and prints its answer: hostctl.py send KEY FILE"""
import socket
import sys

with socket.socket(socket.AF_UNIX) as control:
    control.connect("/run/bedhost/control")
    control.sendall((" ".join(sys.argv[1:]) + "\n").encode())
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = control.recv(4096)
        if not chunk:
            break
        answer += chunk
print(answer.decode().strip())
sys.exit(0 if answer.startswith(b"sent") else 1)

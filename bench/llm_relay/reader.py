#!/usr/bin/env python3
"""Reads a stream on standard input (server-sent events or the daemon's JSON lines), takes the
nanosecond stamp out of each delta, and prints: events, seconds from first to last byte, events per
second, and the p50/p99 of (arrival - stamp) in milliseconds."""
import json
import sys
import time

lat = []
first = None
for raw in sys.stdin.buffer:
    now = time.time_ns()
    if first is None:
        first = now
    line = raw.decode().strip()
    if line.startswith("data:"):
        payload = line[5:].strip()
        if payload == "[DONE]":
            continue
        content = json.loads(payload)["choices"][0]["delta"]["content"]
    elif line.startswith("{"):
        event = json.loads(line)
        if event.get("type") != "delta":
            continue
        content = event["content"]
    else:
        continue
    lat.append((now - int(content)) / 1e6)
last = time.time_ns()
lat.sort()
n = len(lat)
secs = (last - first) / 1e9 if first else 0
print(f"{n} {secs:.3f} {n / secs if secs else 0:.0f} {lat[n // 2]:.3f} {lat[int(n * 0.99)]:.3f}")

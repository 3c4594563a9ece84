"""Sixteen clients at once send one costly query while one client asks GET /api/ver every 10 ms. Prints the
burst's duration, the slowest and the median version answer, and the statuses, each prefixed by LABEL.
  burst.py BASE_URL TOKEN LABEL MODE QUERY"""
import json
import statistics
import sys
import threading
import time
import urllib.error
import urllib.request

base, token, label, mode, query = sys.argv[1:6]
body = json.dumps({"mode": mode, "search_content": query, "case_sensitive": False, "kind": 0,
                   "search_by": "name", "sort_by": "name", "sort_asc": True, "start": 0, "end": 9}).encode()
statuses = []


def client():
    request = urllib.request.Request(base + "/api/search", data=body,
                                     headers={"Content-Type": "application/json", "Authorization": token})
    try:
        with urllib.request.urlopen(request, timeout=120) as reply:
            statuses.append(reply.status)
    except urllib.error.HTTPError as e:
        statuses.append(e.code)
    except OSError:
        statuses.append(0)


started = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(16)]
for t in threads:
    t.start()
ver_ms = []
while any(t.is_alive() for t in threads) and time.monotonic() - started < 120:
    t0 = time.monotonic()
    urllib.request.urlopen(base + "/api/ver", timeout=120).read()
    ver_ms.append((time.monotonic() - t0) * 1000)
    time.sleep(0.01)
for t in threads:
    t.join()
print(f"{label}_seconds {time.monotonic() - started:.3f}")
print(f"{label}_ver_max_ms {max(ver_ms) if ver_ms else 0:.1f}")
print(f"{label}_ver_median_ms {statistics.median(ver_ms) if ver_ms else 0:.1f}")
print(f"{label}_statuses " + ",".join(f"{s}x{statuses.count(s)}" for s in sorted(set(statuses))))

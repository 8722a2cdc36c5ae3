#!/usr/bin/env python3
"""A scripted client of `tolvane mcp`: runs the server over pipes, plays a plan
of messages and prints what came back as one JSON document.

    mcp_client.py PROGRAM PLAN.json

The plan is {"steps": [...]}; each step is one of
    {"send": MESSAGE}       a request (it has an "id") waits for the reply with
                            that id; a notification waits for nothing
    {"raw": TEXT}           one line sent as it is; waits for the next reply
                            whose id is null
    {"flip": PATH, "at": N} flips the low bit of byte N of a file (no message)
A request step may add "cancelAfter": SECONDS: the client waits until the
server has a child, lets it run that long, sends notifications/cancelled and
then watches the child and the reply (which must not come).
A request step may instead add "terminateWhenTemp": DIR: the client waits until
the server's child holds a temporary file of DIR open (its output being
written), sends the server SIGTERM, and records the server's exit, the reply
and the children left; the plan ends there.
    {"sendAll": [MESSAGES], "closeStdin": true}
                            sends them all at once, closes standard input and
                            then waits for each request's reply ("replies")
A text "$ref:STEP:a.b.0.c" anywhere in a message stands for that value of an
earlier step's reply.

Output: {"steps": [{"reply": ..., ...}], "lines": [every line the server
wrote], "exit": CODE, "stderr": TEXT}.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

REPLY_TIMEOUT = 60.0


def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(name))
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:].split()[0] != "Z"


def holds_temp(pid, folder):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if os.path.dirname(target) == folder and ".tmp" in os.path.basename(target):
            return True
    return False


def resolve(value, replies):
    if isinstance(value, str) and value.startswith("$ref:"):
        _, step, path = value.split(":", 2)
        v = replies[int(step)]
        for part in path.split("."):
            v = v[int(part)] if isinstance(v, list) else v[part]
        return v
    if isinstance(value, dict):
        return {k: resolve(v, replies) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve(v, replies) for v in value]
    return value


def main():
    program, plan_path = sys.argv[1], sys.argv[2]
    with open(plan_path) as f:
        plan = json.load(f)
    proc = subprocess.Popen([program, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    lines = []
    incoming = queue.Queue()

    def read_stdout():
        for raw in proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(text)
            try:
                incoming.put(json.loads(text))
            except ValueError:
                incoming.put({"unparsable": text})
        incoming.put(None)

    stderr_chunks = []
    readers = [threading.Thread(target=read_stdout, daemon=True),
               threading.Thread(target=lambda: stderr_chunks.append(proc.stderr.read()), daemon=True)]
    for t in readers:
        t.start()

    pending = {}  # replies that came for another id than the one awaited

    def await_reply(want_id, timeout=REPLY_TIMEOUT):
        key = json.dumps(want_id)
        if key in pending:
            return pending.pop(key)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                msg = incoming.get(timeout=left)
            except queue.Empty:
                return None
            if msg is None:
                incoming.put(None)
                return None
            got = json.dumps(msg.get("id"))
            if got == key:
                return msg
            pending[got] = msg

    def send(obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
        proc.stdin.write(text.encode() + b"\n")
        proc.stdin.flush()

    results, replies = [], []
    stdin_open = True
    for step in plan["steps"]:
        res = {}
        if "sendAll" in step:
            msgs = [resolve(m, replies) for m in step["sendAll"]]
            for m in msgs:
                send(m)
            if step.get("closeStdin"):
                proc.stdin.close()
                stdin_open = False
            res["replies"] = [await_reply(m["id"]) for m in msgs if "id" in m]
            results.append(res)
            replies.append(None)
            continue
        if "terminateWhenTemp" in step:
            msg = resolve(step["send"], replies)
            send(msg)
            folder = step["terminateWhenTemp"]
            kids, deadline = [], time.monotonic() + 30
            while time.monotonic() < deadline:
                kids = children_of(proc.pid)
                if any(holds_temp(k, folder) for k in kids):
                    break
                time.sleep(0.01)
            res["children"] = kids
            res["tempOpenAtSignal"] = any(holds_temp(k, folder) for k in kids)
            proc.send_signal(15)
            try:
                res["serverExit"] = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                res["serverExit"] = proc.wait()
            res["childrenLeft"] = [k for k in kids if alive(k)]
            res["reply"] = await_reply(msg["id"], timeout=2.0)
            results.append(res)
            replies.append(res["reply"])
            break
        if "flip" in step:
            with open(step["flip"], "r+b") as f:
                f.seek(step["at"])
                b = f.read(1)
                f.seek(step["at"])
                f.write(bytes([b[0] ^ 1]))
        elif "raw" in step:
            send(step["raw"])
            res["reply"] = await_reply(None)
        else:
            msg = resolve(step["send"], replies)
            send(msg)
            if "id" not in msg:
                res["reply"] = None
            elif "cancelAfter" in step:
                kids = []
                deadline = time.monotonic() + 10
                while not kids and time.monotonic() < deadline:
                    kids = children_of(proc.pid)
                    time.sleep(0.02)
                res["children"] = kids
                time.sleep(step["cancelAfter"])
                res["childrenBeforeCancel"] = [k for k in kids if alive(k)]
                started = time.monotonic()
                send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                      "params": {"requestId": msg["id"], "reason": "scripted client"}})
                while any(alive(k) for k in kids) and time.monotonic() - started < 10:
                    time.sleep(0.02)
                res["childrenLeft"] = [k for k in kids if alive(k)]
                res["secondsToEnd"] = time.monotonic() - started
                res["reply"] = await_reply(msg["id"], timeout=2.0)
            else:
                res["reply"] = await_reply(msg["id"])
        results.append(res)
        replies.append(res.get("reply"))

    if stdin_open:
        try:
            proc.stdin.close()
        except OSError:
            pass
    try:
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    for t in readers:
        t.join(timeout=10)
    json.dump({"steps": results, "lines": lines, "exit": code,
               "stderr": b"".join(c for c in stderr_chunks if c).decode("utf-8", "replace")}, sys.stdout)


if __name__ == "__main__":
    main()

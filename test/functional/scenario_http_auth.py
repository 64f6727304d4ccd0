"""HTTP authentication against the daemon: the cookie (its file, its owner-only mode, gone after
stop), -rpcuser/-rpcpassword beside -rpcauth entries whose salted HMAC is computed here,
-rpcwhitelist with its default, and wrong passwords answered 401 after their pause without
keeping the only worker from an authenticated client."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import select
import socket
import stat
import time

from framework import WAIT_SECONDS, check

PAUSE = 0.25


def call(node, credentials, method="getblockcount", params=()):
    """(status, reply JSON or None, headers) of one JSON-RPC call; credentials None sends none."""
    connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=WAIT_SECONDS)
    try:
        headers = {"Content-Type": "application/json"}
        if credentials is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
        connection.request("POST", "/", body, headers)
        reply = connection.getresponse()
        data = reply.read()
        return reply.status, (json.loads(data) if data else None), reply
    finally:
        connection.close()


def rpcauth_entry(user, password, salt):
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return "%s:%s$%s" % (user, salt, digest)


def check_cookie(scenario):
    node = scenario.add_node()
    node.start()
    node.wait_ready()
    cookie_path = node.path(".cookie")
    with open(cookie_path) as f:
        cookie = f.read()
    user, _, password = cookie.partition(":")
    check(user == "__cookie__" and len(password) == 64 and all(c in "0123456789abcdef" for c in password),
          "cookie text %r" % cookie)
    check(stat.S_IMODE(os.stat(cookie_path).st_mode) == 0o600, "the cookie is owner-only")
    status, reply, _ = call(node, cookie)
    check(status == 200 and reply["result"] == 0, "the cookie logs in")
    status, _, headers = call(node, None)
    check(status == 401 and headers.getheader("WWW-Authenticate") == 'Basic realm="jsonrpc"', "no credentials")
    status, _, _ = call(node, "__cookie__:" + "0" * 64)
    check(status == 401, "a wrong cookie")
    node.stop()
    check(not os.path.exists(cookie_path), "the cookie goes with the node")


def check_users_and_lists(scenario):
    entries = [rpcauth_entry("alice", "alicepw", "5a1t"), rpcauth_entry("bob", "bobpw", "0ther5alt")]
    node = scenario.add_node(["-rpcuser=op", "-rpcpassword=oppw", "-rpcauth=" + entries[0], "-rpcauth=" + entries[1],
                              "-rpcwhitelist=bob:getblockcount,getbestblockhash", "-rpcwhitelistdefault=0"])
    node.start()
    wait_for_login(node, "op:oppw")
    check(not os.path.exists(node.path(".cookie")), "no cookie with a password set")
    rows = [
        ("op:oppw", "getblockcount", 200),
        ("alice:alicepw", "getblockcount", 200),
        # Unlisted users may call anything with the default off.
        ("alice:alicepw", "getblockchaininfo", 200),
        ("bob:bobpw", "getbestblockhash", 200),
        ("bob:bobpw", "getblockchaininfo", 403),
        ("alice:bobpw", "getblockcount", 401),
        ("bob:alicepw", "getblockcount", 401),
        ("op:wrong", "getblockcount", 401),
        ("nobody:oppw", "getblockcount", 401),
    ]
    for credentials, method, status in rows:
        got, reply, _ = call(node, credentials, method)
        check(got == status, "%s %s: %d, not %d" % (credentials, method, got, status))
        if status == 200:
            check("result" in reply and "error" not in reply, "%s %s reply %r" % (credentials, method, reply))
    stop(node, "op:oppw")

    # With a list given and the default left alone, users without a list may call nothing.
    strict = scenario.add_node(["-rpcuser=op", "-rpcpassword=oppw", "-rpcauth=" + entries[1],
                                "-rpcwhitelist=bob:getblockcount,stop"])
    strict.start()
    wait_for_login(strict, "bob:bobpw")
    check(call(strict, "op:oppw")[0] == 403, "an unlisted user is refused")
    check(call(strict, "bob:bobpw")[0] == 200, "a listed method")
    check(call(strict, "bob:bobpw", "getblockchaininfo")[0] == 403, "a method off the list")
    stop(strict, "bob:bobpw")


def stop(node, credentials):
    status, reply, _ = call(node, credentials, "stop")
    check(status == 200 and reply["result"] == "Vorlent-Kiv Zuve stopping", "stop as %s" % credentials)
    check(node.wait_exit() == 0, "exit status")


def wait_for_login(node, credentials):
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        check(node.process.poll() is None, "node exited while starting")
        try:
            status, reply, _ = call(node, credentials)
            if status == 200 and reply.get("error") is None:
                return
        except OSError:
            pass
        check(time.monotonic() < deadline, "node never answered")
        time.sleep(0.05)


def raw_post(port, credentials):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
    body = b'{"method":"getblockcount","id":1}'
    auth = base64.b64encode(credentials.encode())
    s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + auth +
              b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    return s


def check_pause(scenario):
    node = scenario.add_node(["-rpcuser=op", "-rpcpassword=oppw", "-rpcthreads=1"])
    node.start()
    wait_for_login(node, "op:oppw")
    sent = []
    wrong = []
    for _ in range(10):
        sent.append(time.monotonic())
        wrong.append(raw_post(node.rpc_port, "op:wrong"))
    # Each is read and refused at once; only its 401 waits.
    deadline = time.monotonic() + WAIT_SECONDS
    while node.log().count("incorrect password attempt") < 10:
        check(time.monotonic() < deadline, "the wrong logins never reached the node")
        time.sleep(0.01)
    status, reply, _ = call(node, "op:oppw")
    check(status == 200 and reply["result"] == 0, "the authenticated call")
    readable, _, _ = select.select(wrong, [], [], 0)
    check(not readable, "the authenticated call was answered after a refusal")
    pending = dict(zip(wrong, sent))
    while pending:
        readable, _, _ = select.select(list(pending), [], [], WAIT_SECONDS)
        check(readable, "a refusal never came")
        now = time.monotonic()
        for s in readable:
            check(now - pending.pop(s) >= PAUSE, "a 401 came before the pause")
            head = s.recv(4096)
            check(head.startswith(b"HTTP/1.1 401 "), "refusal status %r" % head[:20])
            s.close()
    stop(node, "op:oppw")


def run(scenario):
    check_cookie(scenario)
    check_users_and_lists(scenario)
    check_pause(scenario)

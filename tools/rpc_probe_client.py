"""The client side of rpc_probe: a node answering one JSON-RPC request per line.

The RPC models in this directory start the probe with the options they need, send requests
and compare the answers with what they compute themselves.
"""
import json
import subprocess


class RpcError(Exception):
    def __init__(self, error):
        super().__init__("%d: %s" % (error["code"], error["message"]))
        self.code = error["code"]
        self.message = error["message"]


class Probe:
    def __init__(self, path, *args, parse_float=float):
        """`parse_float=str` keeps amounts as the text the node wrote."""
        self.parse_float = parse_float
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=120)
        if code != 0:
            raise RuntimeError("probe exited with %d" % code)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        else:
            self.proc.kill()
            self.proc.wait()

    def reply(self, method, params=None):
        """The whole reply object of one call."""
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": [] if params is None else params}
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("probe ended while answering %s" % method)
        reply = json.loads(line, parse_float=self.parse_float)
        if reply.get("id") != self.next_id:
            raise RuntimeError("reply id %r for request %d" % (reply.get("id"), self.next_id))
        return reply

    def call(self, method, *params):
        """The result of a call with positional params; an error is raised as RpcError."""
        reply = self.reply(method, list(params))
        if reply["error"] is not None:
            raise RpcError(reply["error"])
        return reply["result"]

    def error(self, method, params=None):
        """(code, message) of a call that must fail."""
        reply = self.reply(method, params)
        if reply["error"] is None:
            raise AssertionError("%s %r answered %r" % (method, params, reply["result"]))
        return reply["error"]["code"], reply["error"]["message"]


class Checker:
    """Collects mismatches instead of stopping at the first one."""

    def __init__(self):
        self.failures = []
        self.checks = 0

    def eq(self, what, got, want):
        self.checks += 1
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def close(self, what, got, want):
        """Floating-point answers, to the digits the JSON text carries."""
        self.checks += 1
        if got is None or abs(got - want) > 1e-14 * abs(want):
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, what, cond):
        self.eq(what, bool(cond), True)

    def finish(self, name):
        for f in self.failures:
            print("FAIL " + f)
        print("%s: %d passed, %d failed" % (name, self.checks - len(self.failures), len(self.failures)))
        return 1 if self.failures else 0

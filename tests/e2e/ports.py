"""Ports that a test must name before its server starts."""
import socket


class HeldPort:
    """A loopback port that the test holds for as long as it lives: a socket bound to it with SO_REUSEADDR that
    never listens. Nobody else can take the port meanwhile (a bind without SO_REUSEADDR fails, and the kernel
    hands it to no port-0 bind nor to an outgoing connection), while a server that binds with SO_REUSEADDR, as
    qx-server, PostgreSQL and nginx do, may listen on it, again and again. Connecting to it while no server
    listens is refused.

    For the few tests that must name a port before the server starts: the same address across a restart, one
    address given twice, an address nobody answers on. Every other server listens on port 0 and the test reads
    the port it was given."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


def held_port(case):
    """A port held until the end of the test `case`."""
    held = HeldPort()
    case.addCleanup(held.close)
    return held.port

#!/usr/bin/python3
"""A DNS-SD responder for tests, on a loopback UDP port only. Packets are parsed and built by
python3-zeroconf's own DNS classes, so it shares nothing with the querier under test.

argv: service type (e.g. _x._tcp.local.), instance label, port, mode, log file.
Modes: full (PTR with SRV, TXT and A as additionals), split (PTR only; SRV, TXT and A answer a
follow-up question for the instance), garbage (junk and a foreign service first, then full),
zero (SRV port 0), silent (never answers).
Prints the UDP port it listens on, then answers until killed; each question is logged as
"<name> <type> <qu>" to the log file."""
import socket
import sys

from zeroconf import DNSAddress, DNSIncoming, DNSOutgoing, DNSPointer, DNSService, DNSText
from zeroconf import const

service, label, port, mode, log = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
instance = "%s.%s" % (label, service)
host = "desk-host.local."
TTL = 120

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)


def records(name, srv_port):
    ptr = DNSPointer(service, const._TYPE_PTR, const._CLASS_IN, TTL, instance)
    srv = DNSService(instance, const._TYPE_SRV, const._CLASS_IN | const._CLASS_UNIQUE, TTL, 0, 0, srv_port, host)
    txt = DNSText(instance, const._TYPE_TXT, const._CLASS_IN | const._CLASS_UNIQUE, TTL, b"\x07version\x05a=b c")
    addr = DNSAddress(host, const._TYPE_A, const._CLASS_IN | const._CLASS_UNIQUE, TTL, socket.inet_aton("127.0.0.1"))
    return ptr, srv, txt, addr


def send(out, dest):
    for packet in out.packets():
        sock.sendto(packet, dest)


while True:
    data, src = sock.recvfrom(9000)
    msg = DNSIncoming(data)
    if not msg.valid or not msg.is_query():
        continue
    with open(log, "a") as f:
        for q in msg.questions:
            f.write("%s %d %d\n" % (q.name, q.type, 1 if q.unicast else 0))
    if mode == "silent":
        continue
    ptr, srv, txt, addr = records(instance, 0 if mode == "zero" else port)
    if mode == "garbage":
        sock.sendto(b"\x00\x00\x84\x00\x00\x00\x00\x05\x00\x00\x00\x00\xc0\x0c\xc0", src)
        other = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA, multicast=False)
        other.add_answer_at_time(DNSService("x._other._tcp.local.", const._TYPE_SRV, const._CLASS_IN, TTL, 0, 0, 9, host), 0)
        send(other, src)
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA, multicast=False)
    for q in msg.questions:
        if q.name.lower() == service.lower() and q.type == const._TYPE_PTR:
            out.add_answer_at_time(ptr, 0)
            if mode != "split":
                out.add_additional_answer(srv)
                out.add_additional_answer(txt)
                out.add_additional_answer(addr)
        elif q.name.lower() == instance.lower() and q.type in (const._TYPE_SRV, const._TYPE_ANY):
            out.add_answer_at_time(srv, 0)
            out.add_additional_answer(addr)
        elif q.name.lower() == instance.lower() and q.type == const._TYPE_TXT:
            out.add_answer_at_time(txt, 0)
    send(out, src)

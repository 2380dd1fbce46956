#!/usr/bin/env python3
"""Writes the small seed corpora of the protocol fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 protocol/fuzz/make_seeds.py. The output is deterministic, so
re-running it leaves the committed files unchanged.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def field(tag, typ, value):
    return bytes([tag, typ]) + struct.pack(">H", len(value)) + value


def uint(tag, value, width=8):
    return field(tag, 1, value.to_bytes(width, "big"))


def boolean(tag, value):
    return field(tag, 2, bytes([1 if value else 0]))


def text(tag, s):
    return field(tag, 3, s.encode("utf-8"))


def raw(tag, b):
    return field(tag, 4, b)


def nested(tag, b):
    return field(tag, 5, b)


def frame(opcode, request_id, payload):
    return struct.pack(">IHI", len(payload) + 6, opcode, request_id) + payload


def message_record(mid, author, body, reply=True, reactions=True):
    out = uint(1, mid) + text(2, author) + text(3, body) + uint(4, 1700000000000)
    if reply:
        out += nested(5, uint(1, mid - 1) + text(2, "bob") + text(3, "earlier"))
    if reactions:
        out += nested(6, text(1, "thumbsup") + text(2, "bob") + text(2, "cid"))
    return out


def gif_hit(n=0, url="https://media2.giphy.com/media/abc/giphy.gif"):
    return (text(1, "abc%d" % n) + text(2, "A cat") + text(3, url) + uint(4, 480, 4)
            + uint(5, 270, 4) + uint(6, 123456))


def room_info(rid, name):
    return uint(1, rid) + text(2, name) + text(3, "topic") + text(4, "ann") + uint(5, 3, 4)


def track(tid):
    return uint(1, tid) + text(2, "Song") + text(3, "ann") + uint(4, 180000) + uint(5, 1)


SERVER_MESSAGES = {
    "gif_results": (0x0910, nested(1, gif_hit(1)) + nested(1, gif_hit(2))),
    "welcome": (0x0002, uint(1, 1, 2) + text(2, "srv") + uint(3, 4000, 4) + uint(4, 1048576, 4)),
    "pong": (0x0004, b""),
    "voice_joined": (0x0710, uint(1, 5) + uint(2, 9) + text(3, "tok") + uint(4, 4433, 2)
                     + nested(5, uint(1, 9) + text(2, "ann") + boolean(3, False)
                              + boolean(4, False))),
    "capabilities": (0x0008, text(1, "gif") + text(1, "voice")),
    "ack_with_fields": (0x0005, text(7, "ignored") + nested(9, b"")),
    "error": (0x0006, uint(1, 9, 2) + text(2, "no such room")),
    "authenticated": (0x0103, text(1, "ann") + nested(2, room_info(1, "lobby"))
                      + nested(3, text(1, "bob") + uint(2, 1))),
    "room_joined": (0x0204, nested(1, room_info(2, "dev")) + nested(2, text(1, "bob")
                                                                   + boolean(2, True))),
    "member_left": (0x0211, uint(1, 2) + text(2, "dan") + uint(3, 1, 1)),
    "history": (0x0304, nested(1, message_record(77, "ann", "hi"))
                + nested(1, message_record(78, "bob", "yo", False, False)) + boolean(2, True)),
    "room_message": (0x0310, uint(1, 2) + nested(2, message_record(77, "ann", "hello there"))),
    "direct_message": (0x0410, text(1, "bob") + nested(2, message_record(5, "bob", "psst"))),
    "typing_changed": (0x0510, nested(1, text(2, "bob")) + text(2, "bob") + boolean(3, True)),
    "reactions_changed": (0x0511, nested(1, uint(1, 2)) + uint(2, 77)
                          + nested(3, text(1, "heart") + text(2, "ann"))),
    "radio_queue": (0x0610, nested(1, uint(1, 2) + nested(2, track(1)) + nested(3, track(2))
                                   + uint(4, 1000) + uint(5, 4, 4) + uint(6, 1, 4)
                                   + uint(7, 3, 4) + boolean(8, False))),
    "media_ticket": (0x0611, text(1, "ticket") + uint(2, 0)),
    "radio_audio": (0x0613, uint(1, 1) + uint(2, 2) + uint(3, 3) + uint(4, 48000, 4)
                    + uint(5, 2, 4) + raw(6, bytes(range(16)))),
    "truncated_unknown": (0x0009, text(1, "abc")[:-1]),
}


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    frames = [frame(op, 1 + i, payload) for i, (op, payload) in
              enumerate(SERVER_MESSAGES.values())]
    stream = b"".join(frames)

    for name, (opcode, payload) in SERVER_MESSAGES.items():
        write("server_message", name, struct.pack(">H", opcode) + payload)

    write("decode_frame", "empty_payload", frame(5, 9, b""))
    write("decode_frame", "room_message", frame(0x0310, 0, SERVER_MESSAGES["room_message"][1]))
    write("decode_frame", "too_short_length", struct.pack(">I", 5) + bytes(6))
    write("decode_frame", "trailing", frame(4, 1, b"") + b"\x00")

    # Two chunk-size bytes, then the stream.
    write("frame_decoder", "stream_small_chunks", bytes([0, 1]) + stream)
    write("frame_decoder", "stream_large_chunks", bytes([200, 255]) + stream)
    write("frame_decoder", "bad_prefix_after_frame",
          bytes([7, 3]) + frame(4, 1, b"") + struct.pack(">I", 0x00100001))

    def voice(session, kind, payload, magic=b"LRV1"):
        return magic + struct.pack(">QII", session, 1, 960) + bytes([kind]) + payload

    write("voice_packet", "audio", voice(7, 0, bytes(range(40))))
    write("voice_packet", "empty", voice(7, 1, b""))
    write("voice_packet", "zero_session", voice(0, 1, b""))
    write("voice_packet", "bad_magic", voice(7, 1, b"", b"LRV2"))

    link = "lorvane://attachment/" + "a" * 32 + "/cat%20photo%2Epng"
    other = "lorvane://attachment/" + "0123456789abcdef" * 2 + "/%C3%A9t%C3%A9"
    write("attachment_links", "one_link", link.encode())
    write("attachment_links", "in_text",
          ("see (" + link + "). and \u3000[" + other + "], " + link).encode())
    write("attachment_links", "near_miss", (link.replace("%2E", "%2e") + " " + link + "/").encode())

    write("gif_hit", "valid", gif_hit())
    write("gif_hit", "bad_link", gif_hit(url="https://media.giphy.com:8443/a.gif"))
    write("gif_hit", "link_text", b"https://media2.giphy.com/media/abc/giphy.gif?cid=1")
    write("gif_hit", "query_text", "  cats \u00e9  ".encode())


if __name__ == "__main__":
    main()

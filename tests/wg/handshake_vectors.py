#!/usr/bin/env python3
"""Known-answer vectors for the handshake tests, from a second, independent model of the
protocol written in Python (hashlib's BLAKE2s; the `cryptography` package's X25519 and
ChaCha20-Poly1305). Run it to print the constants that handshake_vectors_test.cc holds."""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, public):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(public))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def fixed(byte):
    return bytes([byte]) * 31 + bytes([0x40 | byte & 0x3f])


def main():
    s_i, s_r = fixed(0x11), fixed(0x22)
    e_i, e_r = fixed(0x33), fixed(0x44)
    psk = bytes(range(0x60, 0x80))
    idx_i, idx_r = 0x01020304, 0xa0b0c0d0
    timestamp = bytes.fromhex("400000006553f1000000000a")  # any 12 bytes, big-endian TAI64N
    S_i, S_r, E_i, E_r = pub(s_i), pub(s_r), pub(e_i), pub(e_r)

    # Initiation: e, es, s, ss, {t}
    C = HASH(CONSTRUCTION)
    H = HASH(HASH(C, IDENTIFIER), S_r)
    C = KDF(1, C, E_i)[0]
    H = HASH(H, E_i)
    C, k = KDF(2, C, DH(e_i, S_r))
    enc_static = AEAD(k, 0, S_i, H)
    H = HASH(H, enc_static)
    C, k = KDF(2, C, DH(s_i, S_r))
    enc_time = AEAD(k, 0, timestamp, H)
    H = HASH(H, enc_time)
    init = struct.pack("<I", 1) + struct.pack("<I", idx_i) + E_i + enc_static + enc_time
    init += MAC(HASH(b"mac1----", S_r), init) + bytes(16)
    assert len(init) == 148

    # Response: e, ee, se, psk, {}
    C = KDF(1, C, E_r)[0]
    H = HASH(H, E_r)
    C = KDF(1, C, DH(e_r, E_i))[0]
    C = KDF(1, C, DH(e_r, S_i))[0]
    C, t, k = KDF(3, C, psk)
    H = HASH(H, t)
    enc_nothing = AEAD(k, 0, b"", H)
    H = HASH(H, enc_nothing)
    resp = struct.pack("<III", 2, idx_r, idx_i) + E_r + enc_nothing
    resp += MAC(HASH(b"mac1----", S_i), resp) + bytes(16)
    assert len(resp) == 92
    send_i, recv_i = KDF(2, C, b"")

    # A cookie reply from the responder to the initiation, and the initiation sent again
    # (same bytes before mac2) carrying mac2 under that cookie.
    cookie = bytes(range(0xc0, 0xd0))
    nonce = bytes(range(0xe0, 0xf8))
    enc_cookie = xaead(HASH(b"cookie--", S_r), nonce, cookie, init[116:132])
    reply = struct.pack("<II", 3, idx_i) + nonce + enc_cookie
    assert len(reply) == 64
    mac2 = MAC(cookie, init[:132])

    for name, value in [("kStaticI", s_i), ("kStaticR", s_r), ("kEphemeralI", e_i),
                        ("kEphemeralR", e_r), ("kPsk", psk), ("kTimestamp", timestamp),
                        ("kInitiation", init), ("kResponse", resp), ("kSendI", send_i),
                        ("kRecvI", recv_i), ("kCookieReply", reply), ("kMac2", mac2)]:
        print(f'const char* {name} = "{value.hex()}";')


def xaead(key, nonce, plain, ad):
    # XChaCha20-Poly1305: HChaCha20 subkey from the first 16 nonce bytes, then the IETF
    # construction with 4 zero bytes and the last 8 nonce bytes.
    def rotl(v, c):
        return ((v << c) & 0xffffffff) | (v >> (32 - c))

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 7)

    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce[:16]))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    subkey = struct.pack("<8I", *(s[0:4] + s[12:16]))
    return ChaCha20Poly1305(subkey).encrypt(b"\0" * 4 + nonce[16:], plain, ad)


if __name__ == "__main__":
    main()

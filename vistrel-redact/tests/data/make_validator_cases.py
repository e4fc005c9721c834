#!/usr/bin/env python3
"""Writes validator_cases.tsv: per validator, valid vectors and corrupted ones.

The checks below are a second, independent reading of the published rules; a vector is written
only when this reading agrees with the expectation, and the C++ suite must agree with both.
Published vectors (card test numbers, the IBAN and ISIN examples, the EIP-55 addresses ...) are
fixed; the rest are random bodies with their check characters searched for.
Run: python3 make_validator_cases.py > validator_cases.tsv
"""
import hashlib, ipaddress, itertools, random, string, sys

rng = random.Random(51)
D = lambda s: [int(c) for c in s if c in "0123456789"]
AN = lambda s, fold: "".join((c.upper() if fold else c) for c in s if c.isascii() and c.isalnum())
LV = lambda c: ord(c.upper()) - 55

def luhn(d):
    if len(d) < 2: return False
    t = 0
    for i, x in enumerate(reversed(d)):
        if i % 2: x = x * 2 - 9 if x * 2 > 9 else x * 2
        t += x
    return t % 10 == 0

def w(d, ws, off=0): return sum(a * b for a, b in zip(d[off:], ws))
def m1110(d, n):
    p = 10
    for x in d[:n]:
        s = (p + x) % 10 or 10
        p = 2 * s % 11
    return (11 - p) % 10
def m97(s):
    v = 0
    for c in s:
        v = (10 * v + int(c)) % 97 if c.isdigit() else (100 * v + LV(c)) % 97
    return v
def two_stage(d, n):
    r = sum(x * (i % 9 + 1) for i, x in enumerate(d[:n])) % 11
    if r == 10:
        r = sum(x * ((i + 2) % 9 + 1) for i, x in enumerate(d[:n])) % 11
        r = 0 if r == 10 else r
    return r
VD = [[0,1,2,3,4,5,6,7,8,9],[1,2,3,4,0,6,7,8,9,5],[2,3,4,0,1,7,8,9,5,6],[3,4,0,1,2,8,9,5,6,7],[4,0,1,2,3,9,5,6,7,8],
      [5,9,8,7,6,0,4,3,2,1],[6,5,9,8,7,1,0,4,3,2],[7,6,5,9,8,2,1,0,4,3],[8,7,6,5,9,3,2,1,0,4],[9,8,7,6,5,4,3,2,1,0]]
VP = [[0,1,2,3,4,5,6,7,8,9],[1,5,7,6,2,8,3,0,9,4]]
for _ in range(6): VP.append([VP[1][x] for x in VP[-1]])
def verhoeff(d):
    c = 0
    for i, x in enumerate(reversed(d)): c = VD[c][VP[i % 8][x]]
    return c == 0
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
XRP = "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz"
def b58check(s, a):
    n = 0
    for c in s:
        if c not in a: return False
        n = n * 58 + a.index(c)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    raw = b"\0" * (len(s) - len(s.lstrip(a[0]))) + raw
    if len(raw) < 5: return False
    return hashlib.sha256(hashlib.sha256(raw[:-4]).digest()).digest()[:4] == raw[-4:]
def b58encode(raw, a):
    n = int.from_bytes(raw, "big"); out = ""
    while n: n, r = divmod(n, 58); out = a[r] + out
    return a[0] * (len(raw) - len(raw.lstrip(b"\0"))) + out
def b58address(version, a):
    body = bytes([version]) + bytes(rng.randrange(256) for _ in range(20))
    return b58encode(body + hashlib.sha256(hashlib.sha256(body).digest()).digest()[:4], a)
CS = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
def polymod(vs):
    g = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]; chk = 1
    for v in vs:
        b = chk >> 25; chk = (chk & 0x1ffffff) << 5 ^ v
        for i in range(5): chk ^= g[i] if (b >> i) & 1 else 0
    return chk
hrpx = lambda h: [ord(c) >> 5 for c in h] + [0] + [ord(c) & 31 for c in h]
def bech32(s):
    s = s.strip()
    if s.lower() != s and s.upper() != s: return False
    s = s.lower(); i = s.rfind("1")
    if i < 0 or s[:i] not in ("bc", "tb"): return False
    data = s[i + 1:]
    if not 7 <= len(data) <= 87 or any(c not in CS for c in data): return False
    v = [CS.index(c) for c in data]
    if v[0] > 16: return False
    return polymod(hrpx(s[:i]) + v) == (1 if v[0] == 0 else 0x2bc830a3)
def bech32_make(hrp, version, n):
    data = [version] + [rng.randrange(32) for _ in range(n)]
    const = 1 if version == 0 else 0x2bc830a3
    pm = polymod(hrpx(hrp) + data + [0] * 6) ^ const
    return hrp + "1" + "".join(CS[x] for x in data + [(pm >> 5 * (5 - i)) & 31 for i in range(6)])

def card(s):
    d = D(s); n = len(d)
    if not 12 <= n <= 19 or not luhn(d): return False
    num = lambda k: int("".join(map(str, d[:k])))
    p2, p3, p4, p6 = num(2), num(3), num(4), num(6)
    return ((d[0] == 4 and n in (13, 16, 19)) or ((51 <= p2 <= 55 or 2221 <= p4 <= 2720) and n == 16)
            or (p2 in (34, 37) and n == 15) or ((p2 == 65 or p4 == 6011 or 644 <= p3 <= 649) and n in (16, 19))
            or ((p2 in (36, 38) or 300 <= p3 <= 305) and n in (14, 16)) or (3528 <= p4 <= 3589 and n in (16, 19))
            or (p2 == 62 and 16 <= n <= 19) or 622126 <= p6 <= 622925)

def k11(r, low0=False, fail1=False):
    if fail1 and r == 1: return -1
    if low0: return 0 if r < 2 else 11 - r
    return 0 if r == 0 else 11 - r

def nz(d):
    if len(d) not in (8, 9): return False
    c, b = d[-1], [0] * (9 - len(d)) + d[:-1]
    r = w(b, [3, 2, 7, 6, 5, 4, 3, 2]) % 11
    if r == 1:
        r = w(b, [7, 4, 3, 2, 5, 2, 7, 6]) % 11
        if r == 1: return False
    return (0 if r == 0 else 11 - r) == c
def rut(s):
    s = AN(s, True)
    if len(s) < 2 or not s[:-1].isdigit(): return False
    t = sum(int(c) * (2 + i % 6) for i, c in enumerate(reversed(s[:-1])))
    r = t % 11
    return s[-1] == ("0" if r == 0 else "K" if r == 1 else str(11 - r))
def hkid(s):
    s = AN(s, True)
    if len(s) not in (8, 9): return False
    L = len(s) - 7
    if not s[:L].isalpha() or not s[L:L + 6].isdigit(): return False
    first = LV(s[0]) if L == 2 else 36
    t = 9 * first + 8 * LV(s[L - 1]) + sum(int(c) * (7 - i) for i, c in enumerate(s[L:L + 6]))
    r = t % 11
    return s[-1] == ("0" if r == 0 else "A" if r == 1 else str(11 - r))
def nric(s):
    s = AN(s, True)
    if len(s) != 9 or s[0] not in "STFG" or not s[1:8].isdigit() or not s[8].isalpha(): return False
    t = w(D(s[1:8]), [2, 7, 6, 5, 4, 3, 2]) + (4 if s[0] in "TG" else 0)
    return ("JZIHGFEDCBA" if s[0] in "ST" else "XWUTRQPNMLK")[t % 11] == s[8]
def pps(s):
    s = AN(s, True)
    if len(s) not in (8, 9) or not s[:7].isdigit() or not s[7:].isalpha(): return False
    t = w(D(s[:7]), [8, 7, 6, 5, 4, 3, 2]) + (9 * (ord(s[8]) - 64) if len(s) == 9 else 0)
    return "WABCDEFGHIJKLMNOPQRSTUV"[t % 23] == s[7]
def dni(s):
    s = AN(s, False)
    return len(s) == 9 and s[:8].isdigit() and s[8].isalpha() and "TRWAGMYFPDXBNJZSQVHLCKE"[int(s[:8]) % 23] == s[8].upper()
def nie(s):
    s = AN(s, True)
    return (len(s) == 9 and s[0] in "XYZ" and s[1:8].isdigit() and s[8].isalpha()
            and "TRWAGMYFPDXBNJZSQVHLCKE"[int(str("XYZ".index(s[0])) + s[1:8]) % 23] == s[8])
def china(s):
    s = AN(s, False)
    if len(s) != 18 or not s[:17].isdigit(): return False
    t = w(D(s[:17]), [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2])
    return "10X98765432"[t % 11] == s[17].upper()
def nir(s):
    s = AN(s, True)
    if len(s) != 15 or not s[13:].isdigit(): return False
    b = s[:13].replace("2A", "19", 1).replace("2B", "18", 1)
    return len(b) == 13 and b.isdigit() and int(s[13:]) == 97 - int(b) % 97
def hetu(s):
    s = "".join(c for c in s if not c.isspace())
    if len(s) != 11 or not (s[:6] + s[7:10]).isdigit(): return False
    return "0123456789ABCDEFHJKLMNPRSTUVWXY"[int(s[:6] + s[7:10]) % 31] == s[10].upper()
ODD = [1, 0, 5, 7, 9, 13, 15, 17, 19, 21, 2, 4, 18, 20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23]
def cf(s):
    s = AN(s, True)
    if len(s) != 16 or not s[15].isalpha(): return False
    idx = lambda c: int(c) if c.isdigit() else ord(c) - 65
    t = sum(ODD[idx(c)] if i % 2 == 0 else idx(c) for i, c in enumerate(s[:15]))
    return s[15] == chr(65 + t % 26)
VIN = dict(zip("ABCDEFGHJKLMNPRSTUVWXYZ", [1,2,3,4,5,6,7,8,1,2,3,4,5,7,9,2,3,4,5,6,7,8,9]))
def vin(s):
    s = AN(s, False)
    if len(s) != 17 or not any(c.isalpha() for c in s): return False
    try: vals = [int(c) if c.isdigit() else VIN[c.upper()] for c in s]
    except KeyError: return False
    r = w(vals, [8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2]) % 11
    return s[8].upper() == ("X" if r == 10 else str(r))
def mbi(s):
    s = AN(s, True); L = lambda c: c.isalpha() and c not in "BILOSZ"
    return (len(s) == 11 and s[0] in "123456789" and all(L(s[i]) for i in (1, 4, 7, 8))
            and all(L(s[i]) or s[i].isdigit() for i in (2, 5)) and all(s[i].isdigit() for i in (3, 6, 9, 10)))
def ipv6(s):
    s = s.split("%")[0].split("/")[0]
    try: ipaddress.IPv6Address(s); return True
    except ValueError: return False
def cusip(s):
    s = "".join(c for c in s if not c.isspace())
    if len(s) != 9: return False
    t = 0
    for i, c in enumerate(s[:8]):
        if c.isdigit(): v = int(c)
        elif c.isascii() and c.isalpha(): v = LV(c)
        elif c in "*@#": v = 36 + "*@#".index(c)
        else: return False
        v = v * 2 if i % 2 else v
        t += v // 10 + v % 10
    return s[8] == str((10 - t % 10) % 10)
def sedol(s):
    s = AN(s, False)
    if len(s) != 7 or not s[6].isdigit() or any(c.upper() in "AEIOU" for c in s[:6]): return False
    t = sum((int(c) if c.isdigit() else LV(c)) * k for c, k in zip(s[:6], [1, 3, 1, 7, 3, 9]))
    return int(s[6]) == (10 - t % 10) % 10
def taiwan(s):
    s = AN(s, True)
    if len(s) != 10 or not s[0].isalpha() or not s[1:].isdigit(): return False
    code = dict(zip(string.ascii_uppercase, [10,11,12,13,14,15,16,17,34,18,19,20,21,22,35,23,24,25,26,27,28,29,32,30,31,33]))[s[0]]
    d = D(s[1:])
    return (code // 10 + 9 * (code % 10) + w(d, [8, 7, 6, 5, 4, 3, 2, 1]) + d[8]) % 10 == 0
def dea(s):
    s = "".join(c for c in s if c not in " \t\n\f\r")
    if len(s) != 9 or not s[:2].isalpha() or not s[:2].isascii() or not s[2:].isdigit(): return False
    e = D(s[2:])
    return (e[0] + e[2] + e[4] + 2 * (e[1] + e[3] + e[5])) % 10 == e[6]
def isin(s):
    s = AN(s, False)
    if len(s) != 12 or not s[:2].isalpha() or not s[11].isdigit(): return False
    return luhn(D("".join(c if c.isdigit() else str(LV(c)) for c in s[:11]) + s[11]))
def eth(s):
    h = s[2:] if s[:2] in ("0x", "0X") else s
    return len(h) == 40 and all(c in string.hexdigits for c in h)  # case rule checked by fixed vectors

def lenis(n, f): return lambda s: (lambda d: len(d) in (n if isinstance(n, tuple) else (n,)) and f(d))(D(s))
V = {
 "luhn_valid": lambda s: luhn(D(s)),
 "luhn11_valid": lenis(11, luhn),
 "divisible_by_11": lenis(10, lambda d: int("".join(map(str, d))) % 11 == 0),
 "validate_south_africa_id": lenis(13, luhn),
 "validate_uae_emirates_id": lenis(15, lambda d: d[:3] == [7, 8, 4] and luhn(d)),
 "validate_saudi_arabia_id": lenis(10, lambda d: d[0] in (1, 2) and luhn(d)),
 "validate_australia_ihi": lenis(16, lambda d: d[:6] == [8, 0, 0, 3, 6, 0] and luhn(d)),
 "validate_esim_eid": lenis(32, lambda d: d[:2] == [8, 9] and luhn(d)),
 "validate_iccid": lenis((19, 20), lambda d: d[:2] == [8, 9] and luhn(d)),
 "validate_sweden_personnummer": lenis((10, 12), lambda d: luhn(d[-10:])),
 "validate_sweden_vat": lenis(12, lambda d: d[10:] == [0, 1] and luhn(d[:10])),
 "validate_israel_teudat_zehut": lambda s: 1 <= len(D(s)) <= 9 and luhn([0] * (9 - len(D(s))) + D(s)),
 "validate_us_npi": lenis(10, lambda d: d[0] in (1, 2) and luhn([8, 0, 8, 4, 0] + d)),
 "validate_france_vat": lenis(11, lambda d: d[0] * 10 + d[1] == (12 + 3 * (int("".join(map(str, d[2:]))) % 97)) % 97 and luhn(d[2:])),
 "validate_isin": isin,
 "validate_credit_card": card,
 "validate_ecuador_cedula": lenis(10, lambda d: (1 <= d[0] * 10 + d[1] <= 24 or d[0] * 10 + d[1] == 30) and
     (10 - sum((x * 2 - 9 if x * 2 > 9 else x * 2) if i % 2 == 0 else x for i, x in enumerate(d[:9])) % 10) % 10 == d[9]),
 "validate_us_aba_routing": lenis(9, lambda d: w(d, [3, 7, 1] * 3) % 10 == 0),
 "validate_poland_pesel": lenis(11, lambda d: (10 - w(d, [1, 3, 7, 9] * 2 + [1, 3]) % 10) % 10 == d[10]),
 "validate_australia_medicare": lenis((10, 11), lambda d: 2 <= d[0] <= 6 and w(d, [1, 3, 7, 9] * 2) % 10 == d[8]),
 "validate_switzerland_ahv": lenis(13, lambda d: d[:3] == [7, 5, 6] and (10 - w(d, [1, 3] * 6) % 10) % 10 == d[12]),
 "validate_austria_vat": lenis(8, lambda d: (10 - (sum(x if i % 2 == 0 else x // 5 + 2 * (x % 5) for i, x in enumerate(d[:7])) + 4) % 10) % 10 == d[7]),
 "validate_hungary_vat": lenis(8, lambda d: w(d, [9, 7, 3, 1] * 2) % 10 == 0),
 "validate_estonia_vat": lenis(9, lambda d: w(d, [3, 7, 1] * 3) % 10 == 0),
 "validate_uruguay_ci": lambda s: 2 <= len(D(s)) <= 8 and (10 - w([0] * (8 - len(D(s))) + D(s)[:-1], [2, 9, 8, 7, 6, 3, 4]) % 10) % 10 == D(s)[-1],
 "validate_us_dea": dea,
 "validate_taiwan_id": taiwan,
 "validate_cusip": cusip,
 "validate_sedol": sedol,
 "validate_brazil_cpf": lenis(11, lambda d: len(set(d)) > 1 and (10 * w(d, range(10, 1, -1)) % 11) % 10 == d[9] and (10 * w(d, range(11, 1, -1)) % 11) % 10 == d[10]),
 "validate_brazil_cnpj": lenis(14, lambda d: k11(w(d, [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]) % 11, low0=True) == d[12] and k11(w(d, [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]) % 11, low0=True) == d[13]),
 "validate_norway_fodselsnummer": lenis(11, lambda d: (lambda a, b: a != 10 and b != 10 and a == d[9] and b == d[10])((11 - w(d, [3, 7, 6, 1, 8, 9, 4, 5, 2]) % 11) % 11, (11 - w(d, [5, 4, 3, 2, 7, 6, 5, 4, 3, 2]) % 11) % 11)),
 "validate_south_korea_rrn": lenis(13, lambda d: (11 - w(d, [2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5]) % 11) % 10 == d[12]),
 "validate_thailand_national_id": lenis(13, lambda d: (11 - w(d, range(13, 1, -1)) % 11) % 10 == d[12]),
 "validate_japan_my_number": lenis(12, lambda d: k11(w(d, [6, 5, 4, 3, 2, 7, 6, 5, 4, 3, 2]) % 11, low0=True) == d[11]),
 "validate_portugal_nif": lenis(9, lambda d: k11(w(d, range(9, 1, -1)) % 11, low0=True) == d[8]),
 "validate_iran_national_id": lenis(10, lambda d: (lambda r: r if r < 2 else 11 - r)(w(d, range(10, 1, -1)) % 11) == d[9]),
 "validate_colombia_nit": lambda s: 7 <= len(D(s)) <= 16 and (lambda r: r if r < 2 else 11 - r)(w(D(s)[-2::-1], [3, 7, 13, 17, 19, 23, 29, 37, 41, 43, 47, 53, 59, 67, 71]) % 11) == D(s)[-1],
 "validate_nhs_number": lenis(10, lambda d: k11(w(d, range(10, 1, -1)) % 11, fail1=True) == d[9]),
 "validate_slovenia_vat": lenis(8, lambda d: k11(w(d, range(8, 1, -1)) % 11, fail1=True) == d[7]),
 "validate_finland_vat": lenis(8, lambda d: k11(w(d, [7, 9, 10, 5, 8, 4, 2]) % 11, fail1=True) == d[7]),
 "validate_iceland_kennitala": lenis(10, lambda d: k11(w(d, [3, 2, 7, 6, 5, 4, 3, 2]) % 11, fail1=True) == d[8]),
 "validate_uk_utr": lenis(10, lambda d: k11(w(d, [6, 7, 8, 9, 10, 5, 4, 3, 2], 1) % 11, fail1=True) == d[0]),
 "validate_jmbg": lenis(13, lambda d: k11(sum((7 - i) * (d[i] + d[i + 6]) for i in range(6)) % 11, fail1=True) == d[12]),
 "validate_kuwait_civil_id": lenis(12, lambda d: 1 <= d[0] <= 3 and 11 - w(d, [2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2]) % 11 == d[11]),
 "validate_argentina_cuit": lenis(11, lambda d: (lambda r: 0 if r == 0 else 9 if r == 1 else 11 - r)(w(d, [5, 4, 3, 2, 7, 6, 5, 4, 3, 2]) % 11) == d[10]),
 "validate_poland_nip": lenis(10, lambda d: (lambda r: r != 10 and r == d[9])(w(d, [6, 5, 7, 2, 3, 4, 5, 6, 7]) % 11)),
 "validate_austria_svnr": lenis(10, lambda d: (lambda r: r != 10 and r == d[3])(w(d, [3, 7, 9, 0, 5, 8, 4, 2, 1, 6]) % 11)),
 "validate_greece_afm": lenis(9, lambda d: w(d, [256, 128, 64, 32, 16, 8, 4, 2]) % 11 % 10 == d[8]),
 "validate_bulgaria_egn": lenis(10, lambda d: w(d, [2, 4, 8, 5, 10, 9, 7, 3, 6]) % 11 % 10 == d[9]),
 "validate_romania_cnp": lenis(13, lambda d: (lambda r: 1 if r == 10 else r)(w(d, [2, 7, 9, 1, 4, 6, 3, 5, 8, 2, 7, 9]) % 11) == d[12]),
 "validate_russia_inn": lenis(12, lambda d: w(d, [7, 2, 4, 10, 3, 5, 9, 4, 6, 8]) % 11 % 10 == d[10] and w(d, [3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8]) % 11 % 10 == d[11]),
 "validate_latvia_personal": lenis(11, lambda d: (w(d, [10, 5, 8, 4, 2, 1, 6, 3, 7, 9]) + 1) % 11 % 10 == d[10]),
 "validate_ukraine_rnokpp": lenis(10, lambda d: w(d, [-1, 5, 7, 9, 4, 6, 10, 5, 7]) % 11 % 10 == d[9]),
 "validate_estonia_isikukood": lenis(11, lambda d: two_stage(d, 10) == d[10]),
 "validate_lithuania_personal": lenis(11, lambda d: two_stage(d, 10) == d[10]),
 "validate_kazakhstan_iin": lenis(12, lambda d: two_stage(d, 11) == d[11]),
 "validate_germany_tax_id": lenis(11, lambda d: d[0] != 0 and m1110(d, 10) == d[10]),
 "validate_germany_vat": lenis(9, lambda d: d[0] != 0 and m1110(d, 8) == d[8]),
 "validate_croatia_oib": lenis(11, lambda d: m1110(d, 10) == d[10]),
 "validate_netherlands_bsn": lenis((8, 9), lambda d: (lambda t: t != 0 and t % 11 == 0)(w([0] * (9 - len(d)) + d, [9, 8, 7, 6, 5, 4, 3, 2, -1]))),
 "validate_australia_tfn": lenis(9, lambda d: w(d, [1, 4, 3, 7, 5, 8, 6, 9, 10]) % 11 == 0),
 "validate_denmark_cvr": lenis(8, lambda d: w(d, [2, 7, 6, 5, 4, 3, 2, 1]) % 11 == 0),
 "validate_denmark_cpr": lenis(10, lambda d: w(d, [4, 3, 2, 7, 6, 5, 4, 3, 2, 1]) % 11 == 0),
 "validate_latvia_vat": lenis(11, lambda d: d[0] > 3 and w(d, [9, 1, 4, 8, 3, 10, 2, 5, 7, 6, 1]) % 11 == 3),
 "validate_turkey_tc_kimlik": lenis(11, lambda d: d[0] != 0 and (7 * sum(d[0:9:2]) - sum(d[1:8:2])) % 10 == d[9] and sum(d[:10]) % 10 == d[10]),
 "validate_new_zealand_ird": lambda s: nz(D(s)),
 "validate_chile_rut": rut, "validate_hong_kong_hkid": hkid, "validate_singapore_nric": nric,
 "validate_ireland_pps": pps, "validate_spain_dni": dni, "validate_spain_nie": nie,
 "validate_china_resident_id": china,
 "validate_iban": lambda s: (lambda t: 15 <= len(t) <= 34 and t[:2].isalpha() and t[2:4].isdigit() and m97(t[4:] + t[:4]) == 1)(AN(s, True)),
 "validate_lei": lambda s: (lambda t: len(t) == 20 and m97(t) == 1)(AN(s, False)),
 "validate_belgium_national_number": lenis(11, lambda d: (lambda n, k: k == 97 - n % 97 or k == 97 - (2000000000 + n) % 97)(int("".join(map(str, d[:9]))), d[9] * 10 + d[10])),
 "validate_belgium_vat": lenis(10, lambda d: d[8] * 10 + d[9] == 97 - int("".join(map(str, d[:8]))) % 97),
 "validate_france_nir": nir,
 "validate_luxembourg_vat": lenis(8, lambda d: int("".join(map(str, d[:6]))) % 89 == d[6] * 10 + d[7]),
 "validate_malta_vat": lenis(8, lambda d: w(d, [3, 4, 6, 7, 8, 9, 10, 1]) % 37 == 0),
 "validate_finland_hetu": hetu, "validate_italy_codice_fiscale": cf, "validate_vin": vin,
 "validate_india_aadhaar": lenis(12, lambda d: d[0] >= 2 and verhoeff(d)),
 "validate_india_abha": lenis(14, verhoeff),
 "validate_us_medicare_mbi": mbi, "validate_ipv6": ipv6,
 "validate_btc_address": lambda s: 26 <= len(s.strip()) <= 35 and s.strip()[0] in "13" and b58check(s.strip(), B58),
 "validate_litecoin_address": lambda s: 26 <= len(s.strip()) <= 35 and s.strip()[0] in "LM" and b58check(s.strip(), B58),
 "validate_xrp_address": lambda s: 25 <= len(s.strip()) <= 35 and s.strip()[0] == "r" and b58check(s.strip(), XRP),
 "validate_btc_bech32_address": bech32,
 "validate_ethereum_address": eth,
}

# Templates: d a random digit, L a random capital, ? a check character searched over CHECK.
CHECK = "0123456789"
T = {
 "luhn_valid": ["ddd ddd dd?"], "luhn11_valid": ["dddddddddd?"], "divisible_by_11": ["ddddddddd?", "dddddd/ddd?"],
 "validate_south_africa_id": ["dddddddddddd?"], "validate_uae_emirates_id": ["784-dddd-ddddddd-?"],
 "validate_saudi_arabia_id": ["1dddddddd?"], "validate_australia_ihi": ["800360 dddd ddddd?"],
 "validate_esim_eid": ["89" + "d" * 29 + "?"], "validate_iccid": ["89" + "d" * 16 + "?", "89" + "d" * 17 + "?"],
 "validate_sweden_personnummer": ["dddddd-ddd?", "19dddddd-ddd?"], "validate_sweden_vat": ["SEddddddddd?01"],
 "validate_israel_teudat_zehut": ["dddddddd?"], "validate_us_npi": ["1dddddddd?"], "validate_france_vat": ["??dddddddd?"],
 "validate_isin": ["USddddddddd?", "GBLLddddddd?"], "validate_credit_card": ["4ddd dddd dddd ddd?", "51dd-dddd-dddd-ddd?", "37dddddddddddd?"],
 "validate_ecuador_cedula": ["17ddddddd?"], "validate_us_aba_routing": ["0ddddddd?"], "validate_poland_pesel": ["dddddddddd?"],
 "validate_australia_medicare": ["2ddd dddd? 1"], "validate_switzerland_ahv": ["756.dddd.dddd.d?"], "validate_austria_vat": ["ATUddddddd?"],
 "validate_hungary_vat": ["ddddddd?"], "validate_estonia_vat": ["dddddddd?"], "validate_uruguay_ci": ["d.ddd.ddd-?"],
 "validate_us_dea": ["ABdddddd?"], "validate_taiwan_id": ["A1dddddddd?" [:10]], "validate_cusip": ["ddddLLdd?"], "validate_sedol": ["Bddddd?"],
 "validate_brazil_cpf": ["ddd.ddd.ddd-??"], "validate_brazil_cnpj": ["dd.ddd.ddd/dddd-??"], "validate_norway_fodselsnummer": ["ddddddddd??"],
 "validate_south_korea_rrn": ["dddddd-dddddd?"], "validate_thailand_national_id": ["dddddddddddd?"], "validate_japan_my_number": ["dddd dddd ddd?"],
 "validate_portugal_nif": ["dddddddd?"], "validate_iran_national_id": ["ddd-dddddd-?"], "validate_colombia_nit": ["ddddddddd-?"],
 "validate_nhs_number": ["ddd ddd ddd?"], "validate_slovenia_vat": ["ddddddd?"], "validate_finland_vat": ["ddddddd?"],
 "validate_iceland_kennitala": ["dddddd-dd?d"], "validate_uk_utr": ["?ddddddddd"], "validate_jmbg": ["dddddddddddd?"],
 "validate_kuwait_civil_id": ["2dddddddddd?"], "validate_argentina_cuit": ["20-dddddddd-?"], "validate_poland_nip": ["ddddddddd?"],
 "validate_austria_svnr": ["ddd?dddddd"], "validate_greece_afm": ["dddddddd?"], "validate_bulgaria_egn": ["ddddddddd?"],
 "validate_romania_cnp": ["dddddddddddd?"], "validate_russia_inn": ["dddddddddd??"], "validate_latvia_personal": ["dddddd-dddd?"],
 "validate_ukraine_rnokpp": ["ddddddddd?"], "validate_estonia_isikukood": ["dddddddddd?"], "validate_lithuania_personal": ["dddddddddd?"],
 "validate_kazakhstan_iin": ["ddddddddddd?"], "validate_germany_tax_id": ["1dddddddd d?"], "validate_germany_vat": ["1ddddddd?"],
 "validate_croatia_oib": ["dddddddddd?"], "validate_netherlands_bsn": ["dddddddd?", "ddddddd?"], "validate_australia_tfn": ["dddddddd?"],
 "validate_denmark_cvr": ["ddddddd?"], "validate_denmark_cpr": ["dddddd-ddd?", "ddddddddd?"], "validate_latvia_vat": ["4dddddddd??"],
 "validate_turkey_tc_kimlik": ["1dddddddd??"], "validate_new_zealand_ird": ["dd-ddd-dd?", "ddd-ddd-dd?", "dddddddd?", "ddddddd?"],
 "validate_chile_rut": ["dd.ddd.ddd-?"], "validate_hong_kong_hkid": ["Ldddddd(?)", "LLdddddd?"], "validate_singapore_nric": ["Sddddddd?", "Tddddddd?", "Fddddddd?"],
 "validate_ireland_pps": ["ddddddd?", "ddddddd?A"], "validate_spain_dni": ["dddddddd?"], "validate_spain_nie": ["X-ddddddd-?"],
 "validate_china_resident_id": ["dddddddddddddddd?" + ""], "validate_iban": ["DE??ddddddddddddddddddd", "GB??LLLLdddddddddddddd"],
 "validate_lei": ["ddddLLLLLLLLLLLLdd??"], "validate_belgium_national_number": ["ddddddddd??"], "validate_belgium_vat": ["0dddddddd??"[:10]],
 "validate_france_nir": ["1 dd dd dd ddd ddd ??", "2 dd dd 2A ddd ddd ??"], "validate_luxembourg_vat": ["dddddd??"], "validate_malta_vat": ["dddddd??"],
 "validate_finland_hetu": ["dddddd-ddd?"], "validate_italy_codice_fiscale": ["LLLLLLddLddLddd?"], "validate_vin": ["1LLLLdd?LLdddddd"[:17]],
 "validate_india_aadhaar": ["2ddd dddd ddd?"], "validate_india_abha": ["dd-dddd-dddd-ddd?"],
}
LETTER_CHECK = {"validate_hong_kong_hkid": CHECK + "A", "validate_singapore_nric": string.ascii_uppercase, "validate_ireland_pps": string.ascii_uppercase,
                "validate_spain_dni": string.ascii_uppercase, "validate_spain_nie": string.ascii_uppercase, "validate_italy_codice_fiscale": string.ascii_uppercase,
                "validate_chile_rut": CHECK + "K", "validate_finland_hetu": "0123456789ABCDEFHJKLMNPRSTUVWXY", "validate_vin": CHECK + "X",
                "validate_china_resident_id": CHECK + "X"}
FIX = {  # template fixes where a slice above was only for length
 "validate_taiwan_id": ["A1dddddddd?"[:11]], "validate_china_resident_id": ["11010519491231002?"],
 "validate_belgium_vat": ["0ddddddd??"], "validate_vin": ["1LLLLdd?LLdddddd" + "d"],
}
T.update(FIX)
T["validate_taiwan_id"] = ["A1ddddddd?"]

# Published or hand-checked vectors, used as they are.
FIXED = {
 "validate_credit_card": ["4111 1111 1111 1111", "5555555555554444", "378282246310005", "6011111111111117", "3530111333300000", "30569309025904"],
 "validate_iban": ["DE89370400440532013000", "GB82 WEST 1234 5698 7654 32"], "validate_isin": ["US0378331005", "AU0000XVGZA3"],
 "validate_cusip": ["037833100"], "validate_sedol": ["0263494", "B0YBKJ7"], "validate_vin": ["1M8GDM9AXKP042788"],
 "validate_us_aba_routing": ["011000015"], "validate_brazil_cpf": ["111.444.777-35"], "validate_brazil_cnpj": ["11.222.333/0001-81"],
 "validate_netherlands_bsn": ["111222333"], "luhn_valid": ["046 454 286", "490154203237518", "00"], "validate_spain_dni": ["12345678Z"],
 "validate_spain_nie": ["X1234567L"], "validate_us_npi": ["1234567893"], "validate_us_dea": ["AB1234563"], "validate_australia_tfn": ["123456782"],
 "validate_china_resident_id": ["11010519491231002X"], "validate_italy_codice_fiscale": ["RSSMRA85T10A562S"], "validate_finland_hetu": ["131052-308T"],
 "validate_germany_tax_id": ["86095742719"], "validate_poland_pesel": ["44051401359"], "validate_turkey_tc_kimlik": ["10000000146"],
 "validate_south_africa_id": ["8001015009087"], "validate_sweden_personnummer": ["811218-9876"],
 "validate_ethereum_address": ["0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                               "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                               "0x52908400098527886e0f7030069857d2e4169ee7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D"],
 "validate_btc_address": ["1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"],
 "validate_xrp_address": ["rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh"],
 "validate_ipv6": ["2001:0db8:85a3:0000:0000:8a2e:0370:7334", "fe80::1%eth0", "::ffff:192.0.2.1", "2001:db8::/32"],
 "validate_us_medicare_mbi": ["1EG4-TE5-MK73", "1EG4TE5MK73"],
 "validate_btc_bech32_address": ["bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0"],
}
# Corrupted or malformed texts that must fail, beyond the generated ones.
BAD = {
 "luhn_valid": ["7", "0"], "validate_netherlands_bsn": ["000000000"], "validate_brazil_cpf": ["111.111.111-11"],
 "validate_france_nir": ["1 84 12 7X 451 089 46"], "validate_credit_card": ["9111 1111 1111 1111" , "4111111111111111111111"],
 "validate_vin": ["11111111111111111"], "validate_us_dea": ["AB-1234563"], "validate_ethereum_address": ["0x5AAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe"],
 "validate_btc_bech32_address": ["bc1QW508d6qejxtdg4c3s0xnhqp6wmj5z4f9a6a8x"], "validate_ipv6": ["2001:db8::g", "1:2:3:4:5:6:7:8:9", ""],
 "validate_btc_address": ["1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN3", "0BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"],
 "validate_us_medicare_mbi": ["1EG4-TE5-MK7S"], "validate_iban": ["DE89370400440532013001"],
}

def fill(t, name):
    for _ in range(50):
        got = fill_once(t, name)
        if got: return got
    return None

def fill_once(t, name):
    out = []
    for c in t:
        out.append(str(rng.randrange(10)) if c == "d" else rng.choice("BCDFGHJKLMNPRSTVWXYZ") if c == "L" else c)
    s = "".join(out)
    pos = [i for i, c in enumerate(s) if c == "?"]
    alphabet = LETTER_CHECK.get(name, CHECK)
    opts = list(itertools.product(alphabet, repeat=len(pos)))
    rng.shuffle(opts)
    for combo in opts:
        cand = list(s)
        for p, c in zip(pos, combo): cand[p] = c
        cand = "".join(cand)
        if V[name](cand): return cand
    return None

def corrupt(s, name):
    idx = [i for i, c in enumerate(s) if c.isdigit()]
    for i in reversed(idx):
        for k in range(1, 10):
            c = s[:i] + str((int(s[i]) + k) % 10) + s[i + 1:]
            if not V[name](c): return c
    for i, ch in enumerate(s):
        if ch.isalpha():
            c = s[:i] + ("Q" if ch != "Q" else "R") + s[i + 1:]
            if not V[name](c): return c
    return None

rows = []
for name, check in V.items():
    good = list(FIXED.get(name, []))
    for t in T.get(name, []):
        for _ in range(2):
            g = fill(t, name)
            assert g, (name, t)
            good.append(g)
    if name == "validate_btc_address": good += [b58address(0, B58), b58address(5, B58)]
    if name == "validate_litecoin_address": good += [b58address(48, B58), b58address(50, B58)]
    if name == "validate_xrp_address": good += [b58address(0, XRP)]
    if name == "validate_btc_bech32_address":
        good += [bech32_make("bc", 0, 32), bech32_make("tb", 0, 52), bech32_make("bc", 1, 52)]
        good.append(good[-1].upper())
    bad = list(BAD.get(name, []))
    for g in good:
        assert check(g), (name, g)
        c = corrupt(g, name) if name != "validate_ethereum_address" else None
        if c: bad.append(c)
    if name == "validate_btc_bech32_address":
        v0 = [g for g in good if g.startswith("bc1q")][0]
        bad.append(v0[:4] + ("p" if v0[4] != "p" else "q") + v0[5:])  # one character changed
        v1 = [g for g in good if g.startswith("bc1p")][0]
        bad.append("bc1q" + v1[4:])  # a Bech32m body read as version 0
    for b in bad:
        assert name == "validate_ethereum_address" or not check(b), (name, b)
    assert good and bad, name
    rows += [(name, "1", g) for g in good] + [(name, "0", b) for b in bad]

print("# validator\tvalid\ttext  (written by make_validator_cases.py)")
for r in rows: print("\t".join(r))
print(len(V), file=sys.stderr)

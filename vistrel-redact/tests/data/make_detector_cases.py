#!/usr/bin/env python3
"""Writes detector_cases.tsv: per detector row, a text the row alone redacts and a near miss.

Positives of validator rows take a valid vector of validator_cases.tsv in the row's written form;
others are the shortest text the pattern describes (or a value given below). Keyword rows get
their first keyword before the value; their near miss is the value with no keyword in reach,
or a corrupted vector. Token-shaped values are written as {piece*count} and expanded by the
suite at run time, so no token literal sits in the tree.
Run: python3 make_detector_cases.py > detector_cases.tsv
"""
import re, sys
from re import _parser as P, _constants as K

rows = re.findall(r'^\{R\(R"\((.*?)\)"\), (?:R"\((.*?)\)"|""), "(.*?)", "(.*?)", "(.*?)", C::(\w+), "(.*?)", (\w+)\},$',
                  open(sys.path[0] + "/../../src/adapters/regex/detector_rows.inc", encoding="utf-8").read(), re.M)
assert len(rows) == 202
vectors = {}
for line in open(sys.path[0] + "/validator_cases.tsv", encoding="utf-8"):
    if line.startswith("#"): continue
    name, ok, text = line.rstrip("\n").split("\t")
    vectors.setdefault((name, ok), []).append(text)

def example(pattern):
    """The shortest string of a pattern, taking the first alternative and the first class member."""
    def cls(items):
        neg = any(op == K.NEGATE for op, _ in items)
        if neg: return "a"
        for op, av in items:
            if op == K.LITERAL: return chr(av)
            if op == K.RANGE: return chr(av[0]) if chr(av[0]).isalnum() else chr(av[0])
            if op == K.CATEGORY:
                return {K.CATEGORY_DIGIT: "5", K.CATEGORY_SPACE: " ", K.CATEGORY_WORD: "a",
                        K.CATEGORY_NOT_SPACE: "a"}.get(av, "a")
        return "a"
    def walk(seq):
        out = ""
        for op, av in seq:
            if op == K.LITERAL: out += chr(av)
            elif op == K.IN: out += cls(av)
            elif op == K.ANY: out += "a"
            elif op in (K.MAX_REPEAT, K.MIN_REPEAT, K.POSSESSIVE_REPEAT):
                lo, hi, sub = av; out += walk(sub) * lo
            elif op == K.SUBPATTERN: out += walk(av[-1])
            elif op == K.ATOMIC_GROUP: out += walk(av)
            elif op == K.BRANCH: out += walk(av[1][0])
            elif op == K.CATEGORY: out += {K.CATEGORY_DIGIT: "5", K.CATEGORY_SPACE: " "}.get(av, "a")
            elif op in (K.AT, K.ASSERT, K.ASSERT_NOT): pass
            else: raise ValueError(op)
        return out
    return walk(P.parse(pattern.replace("(*SKIP)", "")))

def expand(t): return re.sub(r"\{([^{}*]+)\*(\d+)\}", lambda m: m.group(1) * int(m.group(2)), t)

# Values given by hand: where the shortest form reads badly or a vendor token needs its length.
GIVEN = {
    0: "-----BEGIN RSA PRIVATE KEY-----", 1: "-----BEGIN AGE SECRET-----", 2: "-----BEGIN ENCRYPTED PRIVATE KEY-----",
    3: "postgres://app:s3cret@db.internal:5432/main", 4: "https://user:pw@example.org/x",
    5: "sk-proj-{Ab3*8}", 6: "sk_live_{Zq9*6}", 7: "ghp_{x7Y*12}", 8: "xoxb-{12-*6}", 9: "AKIA{Q7*8}", 10: "ya29.{a_B*5}",
    11: "hf_{k9*16}", 12: "eyJ{hbG*4}.eyJ{zdW*4}.{sIg*4}", 13: "jane.doe@example.com", 14: "(415) 555-0132", 15: "192.168.10.7",
    16: "00:1a:2B:3c:4D:5e", 17: "078-05-1120",
    167: "AIza{Sy9*11}Q0", 168: "glpat-{Xy2z*5}", 169: "npm_{a1B2*9}", 170: "SG.{Ab*11}.{c_D*14}e",
    171: "https://hooks.slack.com/services/T{0A*5}/B{1B*5}/{aZ*12}", 172: "dop_v1_{ab12*16}", 173: "dp.pt.{Zx*21}",
    174: "lin_api_{Mn*20}", 175: "PMAK-{ab*12}-{cd*17}", 176: "shpat_{0f*16}", 177: "whsec_{Qr*18}", 178: "sq0atp-{a_-*8}",
    179: "dapi{9e*16}", 180: "AGE-SECRET-KEY-1{QZ*29}", 181: "github_pat_{A_b*27}c", 182: "https://{ab*16}@o1.ingest.sentry.io/42",
    183: "ATATT3{xY_*55}", 184: "hvs.{tok*9}", 185: "figd_{Ff-*14}", 186: "NRAK-{A1*13}B", 187: "rzp_live_{Kp*8}",
    188: "pscale_tkn_{a.b=*9}", 189: "sbp_{0a*20}", 190: "tskey-auth-kAbc-{Pq*11}", 191: "FLWSECK_{T-*7}", 192: "fo1_{Fl_*14}",
    193: "ntn_{N1*21}", 194: "pul-{a0*20}", 195: "phc_{Ph*21}q", 196: "dckr_pat_{D-k*8}", 197: "xapp-1-A1B2-12345-{3f*32}",
    198: "pypi-{AgE*18}",
}
# Near misses given by hand (the rest: one character short, or the keyword out of reach).
MISS = {
    0: "-----BEGIN RSA PUBLIC KEY-----", 1: "-----BEGIN SECRETS----", 2: "-----BEGIN ENCRYPTED MESSAGE-----",
    3: "postgres://app@db.internal", 4: "https://example.org/user:pw", 12: "eyJhbG.eyJzdW", 13: "jane.doe@localhost",
    14: "(415) 55-0132", 160: "2001:0db8:85a3:0000:0000:8a2e:0370", 15: "192.168.10.300", 16: "00:1a:2B:3c:4D", 17: "078-05-112", 182: "https://{ab*16}@o1.ingest.example.io/42",
}

out = ["# row\tsubtype\tpositive\tnear miss  (written by make_detector_cases.py; {x*n} repeats x n times)"]
for i, (pat, ref, kws, sub, val, cat, anyof, dig) in enumerate(rows):
    rx = re.compile((ref or pat).replace("(*SKIP)", ""))
    kw = kws.split("|")[0] if kws else ""
    if i in GIVEN: value = GIVEN[i]
    elif val:
        cands = [v for v in vectors.get((val, "1"), []) if rx.fullmatch(v)]
        if not cands:
            print(f"row {i} {sub} {val}: no valid vector in its pattern's form", file=sys.stderr); continue
        value = cands[0]
    else: value = example(pat)
    assert rx.search(expand(value)), (i, sub, value)
    if i in MISS: miss = MISS[i]
    elif val and any(rx.fullmatch(v) for v in vectors.get((val, "0"), [])):
        miss = (kw + ": " if kw else "") + [v for v in vectors[(val, "0")] if rx.fullmatch(v)][0]
    elif kw: miss = "no context here at all, the number stands alone: " + value
    elif "{" in value:
        m = list(re.finditer(r"\{([^{}*]+)\*(\d+)\}", value))[-1]
        for n in range(int(m.group(2)) - 1, -1, -1):
            miss = value[:m.start()] + "{%s*%d}" % (m.group(1), n) + value[m.end():]
            if not rx.search(expand(miss)): break
        else: sys.exit(f"row {i} {sub}: no near miss for {value}")
    else:
        miss = value[:-1]
        if rx.search(expand(miss)): miss = value[1:]
        if rx.search(expand(miss)): sys.exit(f"row {i} {sub}: no near miss for {value}")
    if kw and not (val and miss.startswith(kw)) and rx.search(expand(miss)) is None: pass
    positive = (kw + ": " if kw else "") + value
    out.append(f"{i}\t{sub or '-'}\t{positive}\t{miss}")
print("\n".join(out))

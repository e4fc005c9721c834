#!/usr/bin/python3
"""A small WordPiece tokenizer written apart from the C++ one, for the comparison in the tests.

  wordpiece_reference.py TOKENIZER_JSON TEXTS_JSON

TEXTS_JSON is a JSON array of texts; one JSON line per text is printed: {"ids": [...], "offsets":
[[start, end], ...]} with UTF-8 byte offsets. Handles what a BERT tokenizer.json declares: the
BertNormalizer (clean text, CJK spacing, accents, lower case), the BertPreTokenizer, WordPiece and
a [CLS] $A [SEP] template. Added tokens are not matched (the generated texts hold none).
"""
import json
import sys
import unicodedata

WHITE_SPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
                  + list(range(0x2000, 0x200B)))


def is_whitespace(c):
    return ord(c) in WHITE_SPACE


def is_control(c):
    if c in "\t\n\r":
        return False
    return unicodedata.category(c) in ("Cc", "Cf", "Co", "Cn")


def is_punct(c):
    o = ord(c)
    if 33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126:
        return True
    return unicodedata.category(c).startswith("P")


def is_cjk(c):
    o = ord(c)
    return (0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x20000 <= o <= 0x2A6DF or 0x2A700 <= o <= 0x2B73F
            or 0x2B740 <= o <= 0x2B81F or 0x2B820 <= o <= 0x2CEAF or 0xF900 <= o <= 0xFAFF
            or 0x2F800 <= o <= 0x2FA1F)


def chars_with_bytes(text):
    out, pos = [], 0
    for c in text:
        n = len(c.encode("utf-8"))
        out.append((c, pos, pos + n))
        pos += n
    return out


def normalize(chars, cfg):
    lower = cfg.get("lowercase", True)
    strip = cfg.get("strip_accents")
    if strip is None:
        strip = lower
    if cfg.get("clean_text", True):
        chars = [(" " if is_whitespace(c) else c, a, b) for c, a, b in chars
                 if not (ord(c) == 0 or ord(c) == 0xFFFD or is_control(c))]
    if cfg.get("handle_chinese_chars", True):
        spaced = []
        for c, a, b in chars:
            if is_cjk(c):
                spaced += [(" ", a, b), (c, a, b), (" ", a, b)]
            else:
                spaced.append((c, a, b))
        chars = spaced
    if strip:
        chars = [(d, a, b) for c, a, b in chars for d in unicodedata.normalize("NFD", c)
                 if unicodedata.category(d) != "Mn"]
    if lower:
        chars = [(d, a, b) for c, a, b in chars for d in c.lower()]
    return chars


def pre_tokenize(chars):
    words, cur = [], []
    for ch in chars:
        c = ch[0]
        if is_whitespace(c):
            if cur:
                words.append(cur)
            cur = []
        elif is_punct(c):
            if cur:
                words.append(cur)
            words.append([ch])
            cur = []
        else:
            cur.append(ch)
    if cur:
        words.append(cur)
    return words


def wordpiece(word, model):
    vocab, prefix = model["vocab"], model.get("continuing_subword_prefix", "##")
    unk = model.get("unk_token", "[UNK]")
    if len(word) > model.get("max_input_chars_per_word", 100):
        return [(vocab[unk], word[0][1], word[-1][2])]
    out, start = [], 0
    while start < len(word):
        end, hit = len(word), None
        while end > start:
            piece = "".join(c for c, _, _ in word[start:end])
            if start > 0:
                piece = prefix + piece
            if piece in vocab:
                hit = vocab[piece]
                break
            end -= 1
        if hit is None:
            return [(vocab[unk], word[0][1], word[-1][2])]
        out.append((hit, word[start][1], word[end - 1][2]))
        start = end
    return out


def main():
    tok = json.load(open(sys.argv[1], encoding="utf-8"))
    texts = json.load(open(sys.argv[2], encoding="utf-8"))
    model = tok["model"]
    single = tok["post_processor"]["single"]
    specials = tok["post_processor"]["special_tokens"]
    first = specials[single[0]["SpecialToken"]["id"]]["ids"][0]
    last = specials[single[2]["SpecialToken"]["id"]]["ids"][0]
    for text in texts:
        tokens = []
        for word in pre_tokenize(normalize(chars_with_bytes(text), tok["normalizer"])):
            tokens += wordpiece(word, model)
        ids = [first] + [t[0] for t in tokens] + [last]
        offsets = [[0, 0]] + [[t[1], t[2]] for t in tokens] + [[0, 0]]
        print(json.dumps({"ids": ids, "offsets": offsets}))


main()

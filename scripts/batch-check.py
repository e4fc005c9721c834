#!/usr/bin/env python3
"""Finds what the compiler does not report when source files share a unit (cmake/Vistrel.cmake's
batches of library and test files). Two files that define the same internal name with the same
signature fail to compile; these compile and may change what a later file means:

  macro      a macro a file defines (and does not #undef) that a later file of its batch names
  overload   an internal name (anonymous namespace or file-scope `static`) defined in two files of
             a batch (and not renamed for the file by the batch): an overload, a later call may
             pick the earlier file's one
  using      a file-scope `using namespace` of a project namespace before other files of its batch
             that do not have it

  scripts/batch-check.py [BUILD_DIR]     (default build/) every *_batches/batch_*.cpp under it

Prints one line per finding, `<kind> <batch>: <file> ... <name>`, and exits 1 if there is any. A
finding that is harmless is silenced by compiling the file on its own (VISTREL_LIBRARY_SOLO_SOURCES
or VISTREL_TEST_SOLO_SOURCES) or by a unique name. The scan reads the text, not the parse: it is
meant for review, and reads literal namespaces (`std::literals` and the like) and Asio's
awaitable operators as harmless.
"""
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
HARMLESS_USING = re.compile(r"^(std::)?(literals|chrono_literals|string_literals|string_view_literals|"
                            r"std::literals::\w+|literals::\w+|chrono)(::\w+)?$|_literals$|awaitable_operators$")
KEYWORDS = set("""alignas alignof auto bool break case catch char class const consteval constexpr
constinit continue decltype default delete do double else enum explicit export extern false final float
for friend goto if inline int long mutable namespace new noexcept nullptr operator override private
protected public return short signed sizeof static static_assert struct switch template this
thread_local throw true try typedef typename union unsigned using virtual void volatile while
std size_t""".split())


def strip(text):
    """Comments, string and character literals blanked (newlines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(path):
    """The file's leaked macros, internal names and file-scope project `using namespace`s."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    macros = {}
    for m in re.finditer(r"^\s*#\s*(define|undef)\s+(\w+)", text, re.M):
        if m.group(1) == "define":
            macros[m.group(2)] = True
        else:
            macros.pop(m.group(2), None)
    code = re.sub(r"^\s*#.*?(?<!\\)$", "", text, flags=re.M | re.S)
    usings = [m.group(1) for m in re.finditer(r"^using\s+namespace\s+([\w:]+)\s*;", code, re.M)
              if not HARMLESS_USING.search(m.group(1))]
    # Walk the braces: a stack of "ns" (named namespace), "anon", "other". A statement that starts
    # at namespace scope with an anonymous namespace open, or with `static`, declares an internal
    # name: the identifier before its first '(' (a function), or before '=', '{' or ';'.
    names = set()
    stack, stmt = [], ""
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == "{" or c == "}" or c == ";":
            at_ns = all(k != "other" for k in stack)
            head = " ".join(stmt.split())
            if c == "{":
                m = re.match(r"^(inline\s+)?namespace(\s+[\w:]+)?\s*$", head)
                if m:
                    stack.append("ns" if m.group(2) else "anon")
                else:
                    stack.append("other")
            elif c == "}":
                if stack:
                    stack.pop()
            if at_ns and head and (c != "}"):
                internal = "anon" in stack[:-1 if c == "{" else None] or head.startswith("static ")
                if c == "{" and stack and stack[-1] in ("ns", "anon"):
                    internal = False
                if internal:
                    name = declared(head)
                    if name:
                        names.add(name)
            stmt = ""
        else:
            stmt += c
        i += 1
    return macros.keys(), names, usings, set(IDENT.findall(code)) | set(IDENT.findall(text))


def declared(head):
    head = re.sub(r"\btemplate\s*<.*?>\s*", "", head)
    head = re.sub(r"\[\[.*?\]\]", "", head)
    m = re.match(r"^(?:typedef\s+.*\b|using\s+)(\w+)\s*(=|$)", head)
    if head.startswith("using namespace") or head.startswith("namespace ") or head.startswith("static_assert"):
        return None
    if m and head.startswith("using"):
        return m.group(1)
    m = re.match(r"^(?:(?:static|inline|constexpr|const)\s+)*(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)", head)
    if m:
        return m.group(1)
    if head.startswith("extern"):
        return None
    cut = len(head)
    for ch in "(={":
        j = head.find(ch)
        if 0 <= j < cut:
            cut = j
    words = [w for w in IDENT.findall(head[:cut]) if w not in KEYWORDS]
    if "operator" in head[:cut]:
        return None
    return words[-1] if words else None


def batches(build):
    for root, _, files in os.walk(build):
        if not root.endswith("_batches"):
            continue
        for f in sorted(files):
            if re.fullmatch(r"batch_\d+\.cpp", f):
                path = os.path.join(root, f)
                # The names the batch renames for a file (#define before its include) are its own.
                files, renamed = [], set()
                for m in re.finditer(r'^#(define (\w+) \w+|include "([^"]+)"|undef \w+)$', open(path).read(), re.M):
                    if m.group(2):
                        renamed.add(m.group(2))
                    elif m.group(3):
                        files.append((os.path.normpath(os.path.join(root, m.group(3))), renamed))
                        renamed = set()
                yield path, files


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    src = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    rel = lambda p: os.path.relpath(p, src)
    found = 0
    for batch, files in batches(build):
        scanned = []
        for f, renamed in files:
            macros, names, usings, idents = scan(f)
            scanned.append((f, macros, names - renamed, usings, idents))
        label = rel(batch)
        for i, (f, macros, names, usings, _) in enumerate(scanned):
            later = scanned[i + 1:]
            for mac in sorted(macros):
                for g, *_, idents in later:
                    if mac in idents:
                        print(f"macro {label}: {rel(f)} defines {mac}, which {rel(g)} names")
                        found += 1
            for u in usings:
                if all(u in g_usings for _, _, _, g_usings, _ in later):
                    continue  # every later file reads the namespace too
                print(f"using {label}: {rel(f)} has `using namespace {u};` before {len(later)} more file(s)")
                found += 1
            for g, _, other, *_ in later:
                for name in sorted(names & other):
                    print(f"overload {label}: {rel(f)} and {rel(g)} both define internal {name}")
                    found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

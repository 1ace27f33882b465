#!/usr/bin/env python3
"""Puts the sources of one library or test program into batches for a batched build.

A batch is one translation unit made of several source files, so a helper that two files of one
target define at file scope under the same name (in an unnamed namespace, or static) no longer
compiles: a redefinition, or worse, a call that now picks the other file's overload. This reads
what each file declares at namespace scope (types, aliases, functions, variables and constants,
however the file indents them), what its using-declarations and using-directives bring in, the
macros it defines and the headers of the tree it includes, and fills each batch only with files
that cannot meet on a name:
- a name two files declare, or one declares and the other brings in;
- a name two files bring in from different places, where either file uses it;
- a macro of one file that the other uses;
- a helper of one file named as a declaration of a header it does not include, where the other
  file includes that header.
Files listed in the alone list (a clash this reading misses) are compiled alone.

Usage: unity_batches.py ROOT SIZE DIR [ALONE_LIST]: the sources under ROOT/DIR; the alone list
(default ROOT/unity-alone.txt) names files relative to ROOT. Prints "GROUP|ABSOLUTE_PATH" lines,
one a file that is batched with at least one other.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# where the tree's quoted includes are looked up, after the including file's own folder
INCLUDE_ROOTS = [os.path.join(TOP, d) for d in ("libzorv", "libzorv_client", "daemon", "i18n", "proxy",
                                                "proxy/webrtc", "tests/common", "tests/libzorv", "tests")]
HEADER_ROOTS = [os.path.join(TOP, d) for d in ("libzorv", "libzorv_client", "daemon", "proxy", "tests")]

SKIP = re.compile(r"^(TEST|TYPED_TEST|INSTANTIATE_|REGISTER_|MATCHER|ACTION|template\s*<[^>]*>\s*$|"
                  r"public:|private:|protected:|friend\b|static_assert\b)")
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)")
ALIAS = re.compile(r"^(?:template\s*<.*>\s*)?using\s+(\w+)\s*=")
USE = re.compile(r"^using\s+((?:\w+::)+(\w+))\s*;")
# the last name before the first "(", "=", "{", "[" or ";" of a declaration
DECL = re.compile(r"^(?:template\s*<.*?>\s*)?[\w:<>,\s\*&]*?\b(\w+)\s*(?:\(|=|\{|\[|;)")
KEYWORDS = {"return", "if", "for", "while", "switch", "else", "do", "operator", "main", "PrintTo",
            "sizeof", "decltype", "static_assert", "alignas"}
USING_NAMESPACE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
NAMESPACE_HEAD = re.compile(r'^(?:inline\s+)?namespace\b\s*([\w:]*)\s*$|^extern\s*""$')
DEFINE = re.compile(r"^#\s*define\s+(\w+)")
INCLUDE = re.compile(r'^#\s*include\s*"([^"]+)"')
WORD = re.compile(r"[A-Za-z_]\w*")


def strip_code(text):
    """The text without comments, with string and character literals emptied (their quotes
    kept) and preprocessor lines dropped; with the macros and quoted includes of those lines."""
    out, macros, includes, i, n = [], set(), [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while True:  # the directive with its continued lines
                k = text.find("\n", j)
                k = n if k < 0 else k
                if k > j and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            line = text[i:k]
            m = DEFINE.match(line)
            if m:
                macros.add(m.group(1))
            m = INCLUDE.match(line)
            if m:
                includes.append(m.group(1))
            i = k
            continue
        at_line_start = c == "\n"
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k < 0 else k + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            k = text.find(")" + delim + '"', open_paren)
            i = n if k < 0 else k + len(delim) + 2
            out.append('""')
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):  # not a digit separator
            k = i + 1
            while k < n and text[k] != c:
                k += 2 if text[k] == "\\" else 1
            i = k + 1
            out.append(c + c)
        else:
            out.append(c)
            i += 1
    return "".join(out), macros, includes


def statements(code):
    """The declarations at namespace scope with their namespace, whitespace made single: each up
    to the ";" that ends it or the "{" that opens its body (a body, class or initializer is not
    read further)."""
    out, stack, buf = [], [], []
    for c in code:
        if c == "{":
            head = " ".join("".join(buf).split())
            buf = []
            if all(s is not None for s in stack):
                m = NAMESPACE_HEAD.match(head)
                if m:
                    stack.append(m.group(1) or "")
                    continue
                out.append(("::".join(s for s in stack if s), head + " {"))
            stack.append(None)
        elif c == "}":
            if stack:
                stack.pop()
            buf = []
        elif c == ";":
            if all(s is not None for s in stack):
                out.append(("::".join(s for s in stack if s), " ".join("".join(buf).split()) + ";"))
            buf = []
        else:
            buf.append(c)
    return [(ns, s) for ns, s in out if s not in (";", " {")]


def declared_name(st):
    """The unqualified name a namespace-scope declaration declares, or None (a definition of a
    class member or of a qualified name declares none here)."""
    if SKIP.match(st):
        return None
    for rx in (TYPE, ALIAS, DECL):
        m = rx.match(st)
        if m:
            if m.group(1) in KEYWORDS or st[:m.start(1)].endswith("::"):
                return None
            return m.group(1)
    return None


def resolve(include, here):
    for d in [os.path.dirname(here)] + INCLUDE_ROOTS:
        p = os.path.normpath(os.path.join(d, include))
        if os.path.isfile(p):
            return p
    return None


class Source:
    """What one file declares, brings in, defines and includes."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as f:
            code, self.macros, includes = strip_code(f.read())
        self.includes = [p for p in (resolve(i, path) for i in includes) if p]
        self.words = set(WORD.findall(code))
        self.stmts = statements(code)


SOURCES = {}


def source(path):
    if path not in SOURCES:
        SOURCES[path] = Source(path)
    return SOURCES[path]


HEADERS = {}       # namespace -> names its headers declare
NAME_HEADERS = {}  # name -> headers that declare it at namespace scope


def index_headers():
    for root in HEADER_ROOTS:
        for d, _, fs in os.walk(root):
            for f in fs:
                if f.endswith(".h"):
                    path = os.path.join(d, f)
                    for ns, st in source(path).stmts:
                        n = declared_name(st)
                        if n and not USE.match(st) and not USING_NAMESPACE.match(st):
                            HEADERS.setdefault(ns, set()).add(n)
                            NAME_HEADERS.setdefault(n, set()).add(path)


def closure(path):
    seen, todo = set(), list(source(path).includes)
    while todo:
        h = todo.pop()
        if h not in seen:
            seen.add(h)
            todo += source(h).includes
    return seen


class Unit:
    """A source file as the batching sees it."""

    def __init__(self, path):
        s = source(path)
        self.path, self.words, self.macros = path, s.words, s.macros
        self.headers = closure(path)
        self.own, self.used = set(s.macros), {}
        for _, st in s.stmts:
            m = USING_NAMESPACE.match(st)
            if m:
                for n in HEADERS.get(m.group(1).lstrip(":"), ()):
                    self.used.setdefault(n, "~" + m.group(1).lstrip(":"))
                continue
            m = USE.match(st)
            if m:
                self.used[m.group(2)] = m.group(1).lstrip(":")
                continue
            n = declared_name(st)
            if n:
                self.own.add(n)
        # helpers named as a declaration of a header this file does not see
        self.hazards = set()
        for n in self.own:
            hs = NAME_HEADERS.get(n, set())
            if hs and not hs & self.headers:
                self.hazards |= hs

    def alone(self):
        # a helper named as one of a namespace the file uses: ambiguous as soon as a batch-mate
        # includes the header that declares it
        return bool(self.own & {n for n, q in self.used.items() if q.startswith("~")})


def clash(a, b):
    if a.own & b.own or a.own & b.used.keys() or b.own & a.used.keys():
        return True
    for n, q in a.used.items():
        r = b.used.get(n, q)
        if r != q:
            # two using-declarations of different things clash outright; a directive's name
            # only where either file uses it
            if not (q + r).count("~") or n in a.words or n in b.words:
                return True
    if a.macros & b.words or b.macros & a.words:
        return True
    return bool(a.hazards & b.headers or b.hazards & a.headers)


def batches(files, size, alone):
    """Files in batches of at most `size`, no two of a batch clashing; `alone` stays out."""
    out = []
    for f in files:
        if f in alone:
            continue
        u = Unit(f)
        if u.alone():
            continue
        for b in out:
            if len(b) < size and not any(clash(u, v) for v in b):
                b.append(u)
                break
        else:
            out.append([u])
    return [[u.path for u in b] for b in out]


def main():
    root, size, program = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    index_headers()
    alone = set()
    listed = sys.argv[4] if len(sys.argv) > 4 else os.path.join(root, "unity-alone.txt")
    if os.path.exists(listed):
        with open(listed) as f:
            alone = {os.path.join(root, l.strip()) for l in f if l.strip() and not l.startswith("#")}
    files = []
    for d, _, fs in os.walk(os.path.join(root, program)):
        files += [os.path.join(d, f) for f in fs if f.endswith(".cpp")]
    for i, b in enumerate(batches(sorted(files), size, alone)):
        if len(b) > 1:
            for f in b:
                print(f"{program.replace(os.sep, '_')}_{i}|{os.path.abspath(f)}")


if __name__ == "__main__":
    main()

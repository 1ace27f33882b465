#!/usr/bin/env python3
"""Puts the test sources of one program into batches for a batched build.

A batch is one translation unit made of several test files, so a helper that two files of one
program define at file scope under the same name (in an unnamed namespace, or static) no longer
compiles: a redefinition, or an ambiguous call between two overloads. This reads the names each
file declares at the start of a line (types, aliases, functions, variables and constants) and
fills each batch only with files that share none. Files listed in unity-alone.txt (a clash this
reading misses, such as a name brought in by a using-directive) are compiled alone.

Usage: unity_batches.py TESTS_DIR SIZE PROGRAM_DIR; prints "GROUP|ABSOLUTE_PATH" lines, one a
file that is batched with at least one other.
"""
import os
import re
import sys

SKIP = re.compile(r"^(#|//|/\*|\*|}|TEST|TYPED_TEST|INSTANTIATE_|REGISTER_|MATCHER|ACTION|"
                  r"namespace\b|using\s+namespace\b|extern\s+\"C\"|template\s*<[^>]*>\s*$|public:|private:|protected:)")
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)")
ALIAS = re.compile(r"^using\s+(\w+)\s*=")
USE = re.compile(r"^using\s+((?:\w+::)+(\w+))\s*;")
# the last name before the first "(", "=", "{", "[" or ";" of a declaration
DECL = re.compile(r"^(?:template\s*<.*?>\s*)?[\w:<>,\s\*&]*?\b(\w+)\s*(?:\(|=|\{|\[|;)")
KEYWORDS = {"return", "if", "for", "while", "switch", "else", "do", "operator", "main", "PrintTo",
            "sizeof", "decltype", "static_assert"}


NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{")
END_NAMESPACE = re.compile(r"^\}\s*//\s*namespace")
USING_NAMESPACE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")


def header_names(roots):
    """Names declared at namespace scope (at the start of a line) in the headers under `roots`,
    by namespace: what a using-directive of that namespace brings into a batch."""
    out = {}
    for root in roots:
        for d, _, fs in os.walk(root):
            for f in fs:
                if not f.endswith(".h"):
                    continue
                stack = []
                with open(os.path.join(d, f), encoding="utf-8", errors="replace") as h:
                    for line in h:
                        m = NAMESPACE.match(line)
                        if m:
                            stack.append(m.group(1))
                            continue
                        if END_NAMESPACE.match(line):
                            stack = stack[:-1]
                            continue
                        if not stack or not line or line[0].isspace() or SKIP.match(line):
                            continue
                        for rx in (TYPE, ALIAS, DECL):
                            m = rx.match(line)
                            if m:
                                out.setdefault("::".join(stack), set()).add(m.group(1))
                                break
    return out


HEADERS = {}


def names(path):
    """Names a file declares ("Name") and brings in by using-declarations ("Name=qualified")."""
    found = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = USING_NAMESPACE.match(line)
            if m:
                found.update(f"{n}=~{m.group(1)}" for n in HEADERS.get(m.group(1).lstrip(":"), ()))
                continue
            if not line or line[0].isspace() or SKIP.match(line):
                continue
            m = USE.match(line)
            if m:
                found.add(f"{m.group(2)}={m.group(1)}")
                continue
            for rx in (TYPE, ALIAS, DECL):
                m = rx.match(line)
                if m:
                    if m.group(1) not in KEYWORDS:
                        found.add(m.group(1))
                    break
    return found


def clash(a, b):
    """Two files clash on a name both declare, or that one declares and the other brings in, or
    that both bring in from different places; the same using-declaration twice is fine."""
    def split(ns):
        own = {n for n in ns if "=" not in n}
        used = dict(n.split("=", 1) for n in ns if "=" in n)
        return own, used
    own_a, used_a = split(a)
    own_b, used_b = split(b)
    return bool(own_a & own_b or own_a & used_b.keys() or own_b & used_a.keys() or
                any(used_b.get(n, q) != q and not (q + used_b[n]).count("~") for n, q in used_a.items()))


def batches(files, size, alone):
    """Files in batches of at most `size`, no two of a batch declaring one name; `alone` stays out."""
    out = []
    for f in files:
        if f in alone:
            continue
        ns = names(f)
        own = {n for n in ns if "=" not in n}
        if own & {n.split("=", 1)[0] for n in ns if "=~" in n}:
            # a helper named as one of a namespace the file uses: ambiguous as soon as a
            # batch-mate includes the header that declares it
            continue
        for b in out:
            if len(b[0]) < size and not clash(b[1], ns):
                b[0].append(f)
                b[1].update(ns)
                break
        else:
            out.append(([f], set(ns)))
    return [b[0] for b in out]


def main():
    root, size, program = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    top = os.path.dirname(os.path.abspath(root))
    HEADERS.update(header_names([os.path.join(top, d) for d in ("libzorv", "libzorv_client", "daemon", "proxy")] + [root]))
    alone = set()
    listed = os.path.join(root, "unity-alone.txt")
    if os.path.exists(listed):
        with open(listed) as f:
            alone = {os.path.join(root, l.strip()) for l in f if l.strip() and not l.startswith("#")}
    files = []
    for d, _, fs in os.walk(os.path.join(root, program)):
        files += [os.path.join(d, f) for f in fs if f.endswith(".cpp")]
    for i, b in enumerate(batches(sorted(files), size, alone)):
        if len(b) > 1:
            for f in b:
                print(f"{program}_{i}|{os.path.abspath(f)}")


if __name__ == "__main__":
    main()

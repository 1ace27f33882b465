# Prints, for each file named on the command line, one line: the canonical text of its bencoded
# content as decoded by the decoder named first (fastbencode or libtorrent), in the form of
# BencodeTestUtil.h, or "<invalid>" when the decoder refuses it.
import sys


def canon(v):
    if isinstance(v, dict):
        return "{" + ",".join('"%s":%s' % (k.hex(), canon(v[k])) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, int):
        return str(v)
    return '"%s"' % bytes(v).hex()


def main():
    which = sys.argv[1]
    if which == "fastbencode":
        from fastbencode import bdecode
    else:
        import libtorrent
        bdecode = libtorrent.bdecode
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            data = f.read()
        try:
            v = bdecode(data)
            print("<invalid>" if v is None else canon(v))
        except Exception:
            print("<invalid>")


main()

"""One name of each kind that matters to a terminal, and how a terminal shows
it: the end-to-end tests of the tool write these through the scripted
library and through the real service."""

# what, the name's bytes, the form written to a terminal
NAMES = [
    ("escape sequence", b"\x1b[2J\x1b]0;title\x07clear", b"$'\\e[2J\\e]0;title\\aclear'"),
    ("line end", b"new\nline.pdf", b"$'new\\nline.pdf'"),
    ("tab", b"tab\there", b"$'tab\\there'"),
    ("invalid UTF-8", b"caf\xe9 it's", b"$'caf\\xe9 it\\'s'"),
    ("plain", b"it's plain.txt", b"it's plain.txt"),
    ("non-ASCII UTF-8", "café ß €.txt".encode(), "café ß €.txt".encode()),
]


def shown(folder, name, form):
    """How the path folder/name appears on a terminal: a quoted form starts
    with $' and takes the folder inside the quotes."""
    if form.startswith(b"$'"):
        return b"$'" + folder.replace(b"\\", b"\\\\").replace(b"'", b"\\'") + b"/" + form[2:]
    return folder + b"/" + name

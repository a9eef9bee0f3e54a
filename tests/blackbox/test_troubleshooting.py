"""Every line the agent can print has a row in the troubleshooting tables of README.md and of
README.Debian, which both promise that they list them all.

The texts are read from the source itself: every string literal of src/ that holds words (two or
more, with a space between) is a fixed text, or the fixed part of one, that a line can show, unless
the table below says why it is never printed. Each must appear, word for word, in the text column
of some row of both tables: the line as the operator finds it in the journal, or its fixed
beginning. A new message in the code without its row fails here, and so does a row removed while
the code can still print its line."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ROOT / "src"

# Files whose texts are not lines of the running agent: the help and its option table, printed
# by --help and checked by the command-line tests.
NOT_LINES = {"cli/help_text.cpp", "cli/option_table.hpp"}

# Literals with words that are never printed (or never on their own), with the reason.
NEVER_PRINTED = {
    "PRIVATE KEY-----",  # the end of a PEM key's header, looked for in the key file
    "tls socket",  # the name OpenSSL gives the agent's own BIO method
}

# Fixed texts that hold no space, and so escape the rule above, but are lines of their own: the
# Status: line while a session starts.
ALSO_PRINTED = ["connecting"]

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# A row of the HTTP reason phrases, {404, "Not Found"}: each shows as "HTTP error: 404 Not Found",
# which the tables cover by the status (404, 3xx, 400, 403, 407) and one row for the others.
REASON_PHRASE = re.compile(r'^\s*\{\d{3}, "')


def unescaped(literal):
    return (literal.encode("latin-1", "backslashreplace").decode("unicode_escape")
            if "\\" in literal else literal)


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def fixed_texts():
    """(file:line, text) of every literal of src/ that a line can show."""
    found = []
    for path in sorted(SOURCES.rglob("*.[ch]pp")):
        name = path.relative_to(SOURCES).as_posix()
        if name in NOT_LINES:
            continue
        for number, line in enumerate(without_comments(path.read_text()).splitlines(), 1):
            if line.lstrip().startswith("#include") or REASON_PHRASE.match(line):
                continue
            for match in LITERAL.finditer(line):
                text = unescaped(match.group(1))
                if "\r\n" in text:  # a line of a request the agent sends
                    continue
                text = " ".join(text.split())
                if (" " in text and len(re.findall(r"[A-Za-z]+", text)) >= 2
                        and text not in NEVER_PRINTED):
                    found.append((f"{name}:{number}", text))
    return found + [("(status)", text) for text in ALSO_PRINTED]


def readme_rows():
    """The first cell (the line the agent prints) of each row of README.md's table."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n### Troubleshooting\n", 1)[1].split("\n## ", 1)[0]
    cells = [row.split(" | ")[0].removeprefix("| ") for row in section.splitlines()
             if row.startswith("| ") and not row.startswith("| Line the agent prints")]
    return [" ".join(cell.replace("`", "").split()) for cell in cells]


def readme_debian_rows():
    """The quoted line at the head of each entry of README.Debian's troubleshooting: the lines
    indented by one space, before the explanation indented by three."""
    text = (ROOT / "packaging" / "debian" / "README.Debian").read_text()
    section = text.split("\n10. Troubleshooting\n", 1)[1]
    heads, head = [], []
    for line in section.splitlines():
        if re.match(r" \S", line):
            head.append(line)
        elif head:
            heads.append(" ".join(" ".join(head).split()))
            head = []
    if head:
        heads.append(" ".join(" ".join(head).split()))
    return heads


def missing_from(rows):
    return [f"{where}: {text!r}" for where, text in fixed_texts()
            if not any(text in row for row in rows)]


def test_the_sources_yield_the_texts_the_tables_are_checked_for():
    # A reader that found nothing would pass everything: a few known texts, from several layers.
    texts = {text for _, text in fixed_texts()}
    for known in ["serial port closed (EOF)", "cannot read the credential", "host did not answer "
                  "a ping within", "HTTP version must be 1.1 or higher", "connecting",
                  "cannot add a certificate to the trust store",
                  "a value is required for '", "No \"Upgrade: websocket\" header"]:
        assert known in texts, known
    assert len(readme_rows()) > 40 and len(readme_debian_rows()) > 40


def test_every_fixed_text_has_a_row_in_readme():
    assert missing_from(readme_rows()) == []


def test_every_fixed_text_has_a_row_in_readme_debian():
    assert missing_from(readme_debian_rows()) == []

"""Groups the sources of one target into batches, each compiled as one unit that includes them, and
writes the batch units. CMakeLists.txt runs it at configure time:

    python3 tools/unity_batches.py --root SRC --out DIR --prefix NAME --batch N
        [--solo FILE ...] [--shadow DIR ...] FILE ...

and compiles what it prints: a CMake list of the batch units written to DIR (NAME_0.cc, ...) and
of the sources that compile on their own.

A batch unit names its files as found through the include path (relative to SRC), so that it reads
the same in every clone and the compiler cache reuses its object; it is rewritten only when its
text changes. The files of a batch share one translation unit, so two of them must not define the
same file-local name (in an anonymous namespace, `static`, or a namespace-scope constant): the
second would be a redefinition or, worse, an overload the other file's calls could pick. A file
joins the first batch of its top folder with fewer than N files and none of its file-local names;
files come in path order, so that a batch holds neighbours that read the same headers. A file left
alone in its folder then joins the first batch of any folder that would take it. A file compiles on
its own when it is named by --solo, when it defines a macro it does not undefine or has a
file-scope `using namespace` (either would reach the files after it, and a macro meant for a header
would miss it if an earlier file of the batch read it first), or when a file of the same path under
a --shadow folder would be found first through the include path.
"""

import argparse
import os
import re
import sys

KEYWORDS = {
    "alignas", "auto", "case", "class", "const", "constexpr", "consteval", "constinit", "decltype",
    "default", "else", "enum", "extern", "for", "friend", "if", "inline", "namespace", "noexcept",
    "operator", "private", "protected", "public", "return", "sizeof", "static", "static_assert",
    "struct", "switch", "template", "thread_local", "typedef", "union", "using", "void", "while",
}
TYPE_NAME = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)")
ALIAS_NAME = re.compile(r"^using\s+(\w+)\s*=")
# A name after `::` is a member's definition (or a qualified call), not a new name of the file.
FUNCTION_NAME = re.compile(r"^[^=(]*?(?<![\w:])(\w+)\s*\(")
VARIABLE_NAME = re.compile(r"^[^=(;]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)")
ATTRIBUTES = re.compile(r"^(?:\[\[.*?\]\]\s*)+")
# A template head alone on its line: `template <Expr (*Build)(Expr)>` names no function.
TEMPLATE_HEAD = re.compile(r"^template\s*<.*>\s*$")
CONSTANT = re.compile(r"^(?:inline\s+)?(?:static\s+)?(?:constexpr|const)\b")


def file_local_names(text):
    """Names a source file defines with internal linkage, as written at the start of a line (the
    code does not indent namespace bodies). Unnamed namespaces nest in named ones."""
    names = set()
    unnamed_depth = 0
    enum_body = None  # the text of an unscoped enumeration's braces, gathered over its lines
    for line in text.split("\n"):
        if enum_body is not None:
            enum_body += " " + line
            if "}" in line:
                names.update(enumerators(enum_body))
                enum_body = None
            continue
        if re.match(r"^namespace\s*\{", line):
            unnamed_depth += 1
            continue
        if unnamed_depth and re.match(r"^\}\s*//\s*namespace\s*$", line):
            unnamed_depth -= 1
            continue
        if not line or line[0] in " \t#/{}":
            continue
        if TEMPLATE_HEAD.match(line):
            continue  # the declaration it introduces starts on the next line
        line = ATTRIBUTES.sub("", line)  # `[[gnu::target("avx2")]] void f(` defines f
        if not (unnamed_depth or line.startswith("static ") or CONSTANT.match(line)):
            continue
        if re.match(r"^enum\b(?!\s+class\b|\s+struct\b)", line) and "{" in line:
            enum_body = line[line.index("{"):]
            if "}" in line:
                names.update(enumerators(enum_body))
                enum_body = None
        for pattern in (TYPE_NAME, ALIAS_NAME, FUNCTION_NAME, VARIABLE_NAME):
            match = pattern.match(line)
            if match:
                if match.group(1) not in KEYWORDS:
                    names.add(match.group(1))
                break
    return names


def enumerators(body):
    """The enumerator names of an unscoped enumeration's braces: they belong to the enclosing
    namespace."""
    body = body[body.index("{") + 1:body.index("}")] if "}" in body else body[body.index("{") + 1:]
    return {match.group(1) for match in re.finditer(r"(?:^|,)\s*(\w+)", re.sub(r"//[^\n]*", "", body))}


CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)


def words(text):
    """Every identifier the text's code names (not its comments, strings and characters)."""
    return set(re.findall(r"[A-Za-z_]\w*", CODE_NOISE.sub(" ", text)))


def read(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return source.read()


class Vocabulary:
    """The identifiers a source names, with those of the project headers it reads (a name the
    source defines file-locally makes a name of one of them ambiguous to a later file of the batch
    that reads the header, even where only the header's own code uses it)."""

    def __init__(self, root):
        self.root = root
        self.header_words = {}

    def header(self, path):
        if path not in self.header_words:
            self.header_words[path] = set()  # a header that includes itself ends here
            found = self.of_text(read(path), os.path.dirname(path))
            self.header_words[path] = found
        return self.header_words[path]

    def of_text(self, text, folder):
        found = words(text)
        for name in re.findall(r'^#\s*include\s+"([^"]+)"', text, re.MULTILINE):
            for base in (folder, self.root):
                path = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(path):
                    found = found | self.header(path)
                    break
        return found


def must_stand_alone(text):
    """Whether the file's own text rules out sharing a unit with the files before or after it."""
    defined = set(re.findall(r"^#\s*define\s+(\w+)", text, re.MULTILINE))
    undefined = set(re.findall(r"^#\s*undef\s+(\w+)", text, re.MULTILINE))
    if defined - undefined:
        return True
    return re.search(r"^using\s+namespace\b", text, re.MULTILINE) is not None


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def join_batch(batches, folder, names, named, files, size):
    """Adds the files (their file-local names and the identifiers they name) to the first batch
    of the folder (any folder for None) that has room for them and shares no name with them;
    answers whether one took them."""
    for batch in batches:
        batch_folder, batch_locals, batch_words, batch_files = batch
        if ((folder is None or batch_folder == folder) and len(batch_files) + len(files) <= size
                and not (names & batch_words) and not (batch_locals & named)):
            batch_locals |= names
            batch_words |= named
            batch_files.extend(files)
            return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--batch", type=int, required=True)
    parser.add_argument("--solo", nargs="*", default=[])
    parser.add_argument("--shadow", nargs="*", default=[])
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    solo_paths = {os.path.abspath(path) for path in args.solo}
    vocabulary = Vocabulary(root)
    alone = []
    batches = []  # [folder, file-local names, identifiers named, files]
    for path in sorted(os.path.abspath(path) for path in args.files):
        relative = os.path.relpath(path, root).replace(os.sep, "/")
        text = read(path)
        shadowed = any(os.path.exists(os.path.join(folder, relative)) for folder in args.shadow)
        if args.batch <= 1 or path in solo_paths or shadowed or must_stand_alone(text):
            alone.append(path)
            continue
        names = file_local_names(text)
        named = vocabulary.of_text(text, os.path.dirname(path))
        folder = relative.split("/")[0] if "/" in relative else ""
        if not join_batch(batches, folder, names, named, [relative], args.batch):
            batches.append([folder, set(names), set(named), [relative]])
    # A file that found no batch of its own folder joins one of another folder rather than compile
    # alone: the batch still reads the standard and the common headers once for it.
    lone = [batch for batch in batches if len(batch[3]) == 1]
    batches = [batch for batch in batches if len(batch[3]) > 1]
    for folder, names, named, files in lone:
        if not join_batch(batches, None, names, named, files, args.batch):
            batches.append([folder, names, named, files])

    os.makedirs(args.out, exist_ok=True)
    units = []
    for _, _, _, batch_files in batches:
        if len(batch_files) == 1:
            alone.append(os.path.join(root, batch_files[0]))
            continue
        unit = os.path.join(args.out, f"{args.prefix}_{len(units)}.cc")
        includes = "".join(f'#include "{name}"\n' for name in batch_files)
        write_if_changed(unit, f"// Generated by tools/unity_batches.py: one batch of {args.prefix} sources.\n{includes}")
        units.append(unit)
    # Batch units of an earlier run that this one no longer has would be stale, not compiled.
    pattern = re.compile(re.escape(args.prefix) + r"_(\d+)\.cc$")
    for name in os.listdir(args.out):
        match = pattern.match(name)
        if match and int(match.group(1)) >= len(units):
            os.remove(os.path.join(args.out, name))
    sys.stdout.write(";".join(units + sorted(alone)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the dynamic symbols of the shared library against its public headers, both ways.

Usage: check-exports.py <libqvcore.so> <libqvcore_internal.a> <source dir>

The public interface is what the installed headers define: every header under qvcore/ outside an
internal/ folder (the install rule installs exactly those). From them this script collects the
classes that are defined there (with their nested classes that are defined there too) and the
functions and variables declared at namespace scope. Nothing in namespace qv::detail is public,
and neither is a nested class that a public header only declares (a pimpl's Impl).

1. Every exported symbol is public: a member of a public class, or a public function or variable.
   This catches internals let out (qv::detail, a nested Impl, a helper of a .cpp file) and
   instantiations of the standard or the JSON library.
2. Every public symbol is exported: every symbol of a public class or function that the library
   defines for good (not an inline copy) or compiles with default visibility is in the dynamic
   table, and every function or variable that a public header marks QV_EXPORT is exported. This
   catches a public class without QV_EXPORT and a name that the version script would drop.
3. The objects agree with the version script: no internal symbol carries default visibility.
"""
import os
import re
import subprocess
import sys

WRAPPERS = re.compile(
    r"^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for |"
    r"non-virtual thunk to |virtual thunk to |covariant return thunk to |guard variable for |"
    r"reference temporary #\d+ for |TLS init function for |TLS wrapper function for )")
CLASS_WRAPPERS = re.compile(r"^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for )")
FOREIGN = re.compile(r"^(std|__gnu_cxx|nlohmann|__cxxabiv1)::")
# The return type that the demangled name of a function template instantiation starts with.
BUILTIN_RETURN = re.compile(
    r"^(?:(?:unsigned|signed|const|volatile|void|bool|char|wchar_t|char8_t|char16_t|char32_t|short|int|"
    r"long|float|double)[\s*&]+)+")
KEYWORDS = {"class", "struct", "union", "enum", "namespace", "template", "typename", "using", "typedef",
            "public", "private", "protected", "friend", "static", "inline", "constexpr", "extern",
            "const", "virtual", "explicit", "return", "operator", "final", "override", "noexcept"}


# ---- the public headers -------------------------------------------------------------------------

def strip_source(text):
    """The header's text without comments, string and character literals, or preprocessor lines."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'R"(\w*)\(.*?\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    lines = []
    continued = False
    for line in text.split("\n"):
        if continued or line.lstrip().startswith("#"):
            continued = line.rstrip().endswith("\\")
            lines.append("")
        else:
            lines.append(line)
    return "\n".join(lines)


TOKEN = re.compile(r"[A-Za-z_]\w*|::|[{}();=<>,:\[\]]|\S")


class Interface:
    def __init__(self):
        self.classes = set()       # qualified names of classes defined in public headers
        self.names = set()         # qualified names declared at namespace scope
        self.exported_free = {}    # QV_EXPORT function or variable -> header


def scan_header(path, rel, interface):
    tokens = TOKEN.findall(strip_source(open(path, encoding="utf-8").read()))
    # Each entry: (kind, qualified name parts); kind is "namespace", "class" or "block".
    scopes = []
    statement = []
    i = 0

    def prefix():
        parts = []
        for kind, name in scopes:
            if kind == "block":
                return None
            parts.extend(name)
        return parts

    while i < len(tokens):
        t = tokens[i]
        if t == "{":
            head = statement
            kind, name = "block", []
            if head and head[0] == "namespace":
                kind = "namespace"
                name = [x for x in head[1:] if x != "::" and x != "inline"]
            else:
                # class|struct|union [attributes] Name [final] [: bases] {
                for k, word in enumerate(head):
                    if word in ("class", "struct", "union"):
                        rest = [w for w in head[k + 1:] if w not in ("QV_EXPORT", "QV_NO_EXPORT")]
                        if rest and re.match(r"^[A-Za-z_]\w*$", rest[0]) and (len(rest) == 1 or rest[1] in (":", "final")):
                            kind, name = "class", [rest[0]]
            if kind == "class":
                outer = prefix()
                if outer is not None:
                    interface.classes.add("::".join(outer + name))
            scopes.append((kind, name))
            statement = []
        elif t == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif t == ";":
            outer = prefix()
            if outer is not None and (not scopes or scopes[-1][0] == "namespace"):
                declare(statement, outer, rel, interface)
            statement = []
        elif t in (":",) and statement and statement[-1] in ("public", "private", "protected"):
            statement = []
        else:
            statement.append(t)
        i += 1


def declare(statement, outer, rel, interface):
    """Records the names a namespace-scope declaration declares (functions, variables)."""
    if not statement or statement[0] in ("using", "typedef", "friend", "namespace", "static_assert"):
        return
    if statement[0] in ("class", "struct", "union", "enum"):
        return  # a forward declaration defines nothing a program can use
    depth = 0
    name = None
    for k, word in enumerate(statement):
        if word in ("<",):
            depth += 1
        elif word in (">",):
            depth -= 1
        elif word in ("(", "=", "[", "{") and depth <= 0:
            break
        elif depth <= 0 and re.match(r"^[A-Za-z_]\w*$", word) and word not in KEYWORDS:
            name = word
    if name:
        qualified = "::".join(outer + [name])
        interface.names.add(qualified)
        if "QV_EXPORT" in statement:
            interface.exported_free[qualified] = rel


def public_interface(source):
    interface = Interface()
    root = os.path.join(source, "qvcore")
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "internal")
        for f in sorted(files):
            if f.endswith(".h"):
                path = os.path.join(directory, f)
                scan_header(path, os.path.relpath(path, source), interface)
    return interface


# ---- the symbols --------------------------------------------------------------------------------

def split_top(text, sep):
    """Splits at `sep` outside <...>, (...) and [...]."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "<([":
            depth += 1
        elif c in ">)]":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            i += len(sep)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return parts


def entity(demangled):
    """(is a class itself, qualified components) of what a demangled symbol belongs to."""
    wrapped = CLASS_WRAPPERS.match(demangled) is not None
    name = BUILTIN_RETURN.sub("", WRAPPERS.sub("", demangled)).strip()
    # The entity's qualified name ends at its first top-level '(' (a function's parameters; a
    # local entity's enclosing function).
    depth, cut = 0, len(name)
    for i, c in enumerate(name):
        if c in "<[":
            depth += 1
        elif c in ">]":
            depth -= 1
        elif c == "(" and depth == 0 and not name[:i].endswith("operator"):
            cut = i
            break
    local = cut < len(name) and "::{" in name[cut:] or re.search(r"\)\s*(const\s*)?::", name[cut:]) is not None
    head = name[:cut]
    # A template's return type stands before the name, separated by a top-level space.
    spaced = split_top(head, " ")
    if len(spaced) > 1 and not head.startswith("operator"):
        head = spaced[-1] if not spaced[-1].startswith("operator") else " ".join(spaced[-2:])
    parts = [re.sub(r"\[abi:\w+\]", "", p) for p in split_top(head, "::")]
    parts = [p.split("<", 1)[0] if not p.startswith("operator") else p for p in parts]
    return (wrapped and not local), parts


def is_public(demangled, interface):
    is_class, parts = entity(demangled)
    qualified = "::".join(parts)
    if qualified.startswith("qv::detail") or not parts or not parts[0]:
        return False
    if is_class:
        return qualified in interface.classes
    scope = "::".join(parts[:-1])
    if scope in interface.classes:
        return True
    if scope == "" or scope == "qv":
        return qualified in interface.names
    return False


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[: len(names)]


def symbols(path, dynamic):
    """{mangled name: (bind, visibility)} of the symbols defined in `path`."""
    args = ["readelf", "-sW"] + (["--dyn-syms"] if dynamic else []) + [path]
    text = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    found = {}
    for line in text.splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) < 8 or not f[0].endswith(":"):
            continue
        kind, bind, vis, ndx, name = f[3], f[4], f[5], f[6], f[7]
        if ndx == "UND" or bind not in ("GLOBAL", "WEAK", "UNIQUE") or kind in ("FILE", "SECTION"):
            continue
        if dynamic and (vis != "DEFAULT" or "@" in name):
            continue  # versioned references of other libraries
        if name.startswith("_GLOBAL_") or name.startswith("__"):
            continue
        previous = found.get(name)
        # One object's strong definition wins over another's inline copy.
        if previous is None or (previous[0] != "GLOBAL" and bind == "GLOBAL") or (vis == "DEFAULT" and previous[1] != "DEFAULT"):
            found[name] = (bind, vis)
    return found


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    shared, archive, source = sys.argv[1], sys.argv[2], sys.argv[3]
    interface = public_interface(source)
    exported = symbols(shared, True)
    compiled = symbols(archive, False)
    failures = []

    exported_names = sorted(exported)
    for mangled, name in zip(exported_names, demangle(exported_names)):
        if not is_public(name, interface):
            failures.append(f"exported but not public (internal, or not defined in a public header): {name}")

    compiled_names = sorted(compiled)
    exported_roots = set()
    for mangled, name in zip(compiled_names, demangle(compiled_names)):
        if FOREIGN.match(BUILTIN_RETURN.sub("", WRAPPERS.sub("", name))):
            continue
        bind, vis = compiled[mangled]
        public = is_public(name, interface)
        if public and (bind == "GLOBAL" or vis == "DEFAULT") and mangled not in exported:
            failures.append(f"public but not exported (QV_EXPORT missing, or cmake/qvcore.map drops it): {name}")
        if not public and vis == "DEFAULT":
            failures.append(f"internal but compiled with default visibility (drop QV_EXPORT, or mark QV_NO_EXPORT): {name}")
        if mangled in exported:
            exported_roots.add("::".join(entity(name)[1]))

    for qualified, header in sorted(interface.exported_free.items()):
        if qualified not in exported_roots:
            failures.append(f"{header} exports {qualified}, which the library does not export")

    for f in failures:
        print(f)
    print(f"{len(exported)} exported symbols, {len(interface.classes)} public classes, "
          f"{len(interface.exported_free)} public functions and variables, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

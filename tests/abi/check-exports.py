#!/usr/bin/env python3
"""Checks the dynamic symbols of the installed library against its interface.

Usage: check-exports.py <libqvcore.so> <libqvcore_internal.a>

The shared library must export exactly the library's own names: every defined dynamic symbol
belongs to a public name of the library (QV..., IQV..., qv::..., kQV..., Quillmark), and every
symbol that the objects compile with default visibility (what carries QV_EXPORT) and that is not
an instantiation of the standard or the JSON library is exported. The first half catches leaks
(standard-library instantiations, globals outside the library's names); the second catches a
public class whose name the linker's export list would drop.
"""
import re
import subprocess
import sys

OWN = re.compile(r"^(QV|IQV|qv::|kQV|Quillmark)")
WRAPPERS = re.compile(
    r"^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for |"
    r"non-virtual thunk to |virtual thunk to |covariant return thunk to |guard variable for )")
FOREIGN = re.compile(r"^(std|__gnu_cxx|nlohmann|__cxxabiv1)::")
# The return type that the demangled name of a function template instantiation starts with.
BUILTIN_RETURN = re.compile(
    r"^(?:(?:unsigned|signed|const|volatile|void|bool|char|wchar_t|char8_t|char16_t|char32_t|short|int|"
    r"long|float|double)[\s*&]+)+")


def root(demangled):
    return BUILTIN_RETURN.sub("", WRAPPERS.sub("", demangled))


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[: len(names)]


def symbols(path, dynamic):
    args = ["readelf", "-sW"] + (["--dyn-syms"] if dynamic else []) + [path]
    text = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    found = set()
    for line in text.splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) < 8 or not f[0].endswith(":"):
            continue
        bind, vis, ndx, name = f[4], f[5], f[6], f[7]
        if ndx == "UND" or bind not in ("GLOBAL", "WEAK", "UNIQUE") or vis != "DEFAULT":
            continue
        if dynamic and "@" in name:
            continue  # versioned references of other libraries
        found.add(name)
    return found


def main():
    shared, archive = sys.argv[1], sys.argv[2]
    exported = symbols(shared, True)
    compiled = symbols(archive, False)
    failures = []

    for mangled, name in zip(sorted(exported), demangle(sorted(exported))):
        if not OWN.match(root(name)):
            failures.append(f"exported but not the library's own: {name}")

    for mangled, name in zip(sorted(compiled), demangle(sorted(compiled))):
        r = root(name)
        if FOREIGN.match(r) or mangled.startswith("_GLOBAL_") or mangled.startswith("__"):
            continue
        if mangled not in exported:
            failures.append(f"public (QV_EXPORT) but not exported, add it to cmake/qvcore.map: {name}")

    for f in failures:
        print(f)
    print(f"{len(exported)} exported symbols, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

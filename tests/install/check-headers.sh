#!/usr/bin/env bash
# Compiles every public header of an installed QVCore alone, as the first include of a
# translation unit, under the warnings a strict consumer turns on (-Wall -Wextra -Wpedantic
# -Wshadow -Werror), with g++ and with clang++ (both must be installed). Internal headers
# (*/internal/) are not installed and not checked.
# Usage: tests/install/check-headers.sh <build dir>   (installs that build into a temporary prefix)
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
include="$work/prefix/include"
json_cflags="$(pkg-config --cflags nlohmann_json 2>/dev/null || true)"
mapfile -t headers < <(cd "$include" && find qvcore -name '*.h' | sort)
if [ ${#headers[@]} -eq 0 ]; then
  echo "check-headers: no headers installed under $include" >&2
  exit 1
fi

compilers=(g++ clang++)
for compiler in "${compilers[@]}"; do
  if ! command -v "$compiler" >/dev/null; then
    echo "check-headers: $compiler is not installed (scripts/install-deps.sh test installs it)" >&2
    exit 1
  fi
done

# One compiler run per header, a few at a time; each prints its complaint and fails alone.
check_one() {
  local compiler="$1" header="$2"
  local out
  # shellcheck disable=SC2086
  if ! out="$(printf '#include <%s>\n' "$header" |
      "$compiler" -x c++ -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Werror -fsyntax-only \
        -I"$include" $json_cflags - 2>&1)"; then
    printf 'check-headers: %s: <%s> does not compile cleanly:\n%s\n' "$compiler" "$header" "$(head -n 20 <<<"$out")" >&2
    return 1
  fi
}
export -f check_one
export include json_cflags

failed=0
for compiler in "${compilers[@]}"; do
  printf '%s\n' "${headers[@]}" | xargs -P "${CHECK_HEADERS_JOBS:-4}" -I{} bash -c 'check_one "$0" "$1"' "$compiler" {} ||
    failed=1
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "check-headers: ${#headers[@]} headers compile alone without a warning under ${compilers[*]}"

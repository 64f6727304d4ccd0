#!/usr/bin/env bash
# Compiles one source with another compiler than the project's. CMake runs a target's
# launcher in front of its compiler:
#   compile-with.sh <project compiler> <command...> <project compiler> <arguments...>
# and this runs <command...> <arguments...>.
set -euo pipefail
project=$1
shift
command=()
while [[ $# -gt 0 && $1 != "$project" ]]; do
  command+=("$1")
  shift
done
if [[ $# -eq 0 || ${#command[@]} -eq 0 ]]; then
  echo "compile-with.sh: expected <project compiler> <command...> <project compiler> <arguments...>" >&2
  exit 2
fi
shift
exec "${command[@]}" "$@"

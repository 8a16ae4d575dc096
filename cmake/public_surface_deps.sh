#!/usr/bin/env bash
# The compiler launcher of the targets marked with ot_public_surface_only: runs the compile, then
# refuses it when the compiler read an internal header of the database, whatever spelling
# reached it. The stand-ins stop an include that goes through the include path; a relative
# include ("../db/storage/journal.h", "./../db/sql/rowstore.h") or an absolute one opens the
# header itself, and only the list of files the compiler read (its dependency file) shows it.
#   bash public_surface_deps.sh <source dir> <stand-ins dir> [launcher...] <compiler> <arguments...>
# A header is internal when the stand-ins dir holds a stand-in of its path (ot_internal_headers).
set -uo pipefail
source_dir=$(realpath "$1")
stand_ins=$2
shift 2

depfile=
object=
previous=
for argument in "$@"; do
  case "$previous" in
    -MF) depfile=$argument ;;
    -o) object=$argument ;;
  esac
  case "$argument" in
    -MF?*) depfile=${argument#-MF} ;;
  esac
  previous=$argument
done
extra=()
if [ -z "$depfile" ]; then
  depfile=$(mktemp)
  trap 'rm -f "$depfile"' EXIT
  extra=(-MD -MF "$depfile")
fi
"$@" "${extra[@]}" || exit

# The dependency file: "target: source header header \" lines; the source comes first.
mapfile -t read_files < <(sed -e 's/\\$//' -e '1s/^[^:]*://' "$depfile" | tr -s ' \t' '\n' | sed '/^$/d')
[ ${#read_files[@]} -gt 0 ] || exit 0
status=0
while read -r path; do
  relative=${path#"$source_dir"/}
  if [ "$relative" != "$path" ] && [ "${relative#db/}" != "$relative" ] && [ -f "$stand_ins/$relative" ]; then
    echo "${read_files[0]}: $relative is internal to the database engine: include its public headers" \
      "(db/sql/CMakeLists.txt lists them); it was reached by a relative or absolute path, past the" \
      "include path's stand-ins" >&2
    status=1
  fi
done < <(realpath -m -- "${read_files[@]}")
if [ "$status" != 0 ] && [ -n "$object" ]; then
  rm -f "$object"
fi
exit "$status"

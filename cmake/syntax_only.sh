#!/bin/sh
# The compiler launcher of the sources-alone check (KelvoOptions.cmake): compiles one source for
# its syntax only, its dependency file written as usual, and leaves the object the build expects
# empty, so that the build checks the source again only once it or a header it reads changes.
#   syntax_only.sh <compiler> <arguments...> -o <object> ...
object=
previous=
for argument in "$@"; do
  [ "$previous" = "-o" ] && object=$argument
  previous=$argument
done
"$@" -fsyntax-only || exit
: >"$object"

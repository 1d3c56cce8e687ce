# Source formatting, checked, never rewritten.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
files=$(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
[ -z "$files" ] || clang-format-14 --dry-run --Werror $files
echo "clang-format: $(echo "$files" | wc -w) files clean"

# Includes point down the layers of the README's Layout: each folder of src/ may include
# only itself and the folders listed after it; the process entry sits on the window, the
# command runner on the command table, and the page packer (a build tool) on nothing.
checked=()
for rule in base: zip:base prepare:base,zip upload:base,zip,prepare discovery:base http:base \
  device:base,zip,prepare,upload,http ftp:base,zip,prepare,upload \
  app:base,zip,prepare,upload,discovery,http,device,ftp shell:base,app main.cpp:shell \
  tools:base,zip,prepare,upload,discovery,http,device,ftp,app shell/tools:; do
  place=${rule%%:*} ok=${rule#*:}
  case $place in
    *.cpp) sources=(src/"$place") ;;
    *) sources=(src/"$place"/*.[ch]pp) ok="$place,$ok" ;;
  esac
  ok=${ok%,}
  checked+=("${sources[@]}")
  if grep -HnE '^#include "[a-z_]+/' "${sources[@]}" | grep -vE "#include \"(${ok//,/|})/"; then
    echo "include against the layers in src/$place (allowed: $ok)"; exit 1
  fi
done
unchecked=$(git ls-files 'src/*.[ch]pp' | grep -vxFf <(printf '%s\n' "${checked[@]}") || true)
if [ -n "$unchecked" ]; then
  echo "sources outside every layer rule (add their folder above):"; echo "$unchecked"; exit 1
fi
echo "includes: every folder includes only the layers below it"

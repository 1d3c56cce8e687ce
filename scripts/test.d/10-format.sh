# Source formatting, checked, never rewritten.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
files=$(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
[ -z "$files" ] || clang-format-14 --dry-run --Werror $files
echo "clang-format: $(echo "$files" | wc -w) files clean"

# Includes point down the layers of the README's Layout: each folder of src/ may include
# only itself and the folders listed after it.
for rule in base: zip:base prepare:base,zip discovery:base http:base,zip,prepare ftp:base,prepare \
  app:base,zip,prepare,discovery,http,ftp shell:base,app; do
  dir=${rule%%:*} ok="$dir,${rule#*:}"
  if grep -HnE '^#include "[a-z_]+/' src/"$dir"/*.[ch]pp | grep -vE "#include \"(${ok//,/|})/"; then
    echo "include against the layers in src/$dir (allowed: $ok)"; exit 1
  fi
done
echo "includes: every folder includes only the layers below it"

# Source formatting, checked, never rewritten.
set -euo pipefail
cd "$KESTRUM_ROOT"
files=$(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
[ -z "$files" ] || clang-format-14 --dry-run --Werror $files
echo "clang-format: $(echo "$files" | wc -w) files clean"

#!/usr/bin/env bash
# Style and static checks over the whole tree: clang-format, clang-tidy (with the compile
# commands of BUILD_DIR), shellcheck, the programs' copies of die, the manual pages, and the
# fragments of tools/mutants.txt.
# Usage: tools/lint.sh [BUILD_DIR]
set -u
cd "$(dirname "$0")/.." || exit 1
build=${1:-build}
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}" || status=1

mapfile -t units < <(git ls-files '*.cpp')
# Every finding is an error (.clang-tidy), so a failing run is a finding.
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> /dev/null ||
    status=1

mapfile -t scripts < <(git ls-files '*.sh' .ci/run)
shellcheck "${scripts[@]}" || status=1

# The programs share no code, so each carries its own diagnostic exit: the eleven copies of
# die, its declaration and its definition, must stay the same text.
die_text() {
    grep -Fx '[[noreturn]] void die(const char *msg, int error = errno);' "$1"
    awk '/^\[\[noreturn\]\] void die\(const char \*msg, int error\)$/ { on = 1 }
         on { print } on && /^}$/ { exit }' "$1"
}
mapfile -t programs < <(git ls-files '*/src/*.cpp')
reference=$(die_text "${programs[0]}")
[ -n "$reference" ] || { echo "${programs[0]}: no die found"; status=1; }
for program in "${programs[@]}"; do
    [ "$(die_text "$program")" = "$reference" ] ||
        { echo "$program: die differs from ${programs[0]}'s"; status=1; }
done

for page in $(git ls-files '*.1'); do
    warnings=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$warnings" ] || { printf '%s: %s\n' "$page" "$warnings"; status=1; }
done

# A mutant whose fragment moved with the code would only show as no-match hours into a run of
# tools/mutate.sh; each must occur exactly once in its file, as mutate.sh applies it.
perl -F'\t' -ne 'next if /^(#|\s*$)/; chomp(@F); my ($id, $file, $frag) = @F; $frag =~ s/<NL>/\n/g;
    my $text = do { local $/; my $in; open($in, "<", $file) ? <$in> : "" };
    my $n = () = $text =~ /\Q$frag\E/g;
    $n == 1 or $bad = print "tools/mutants.txt: $id: the fragment occurs $n times in $file\n";
    END { exit 1 if $bad }' tools/mutants.txt || status=1

[ "$status" -eq 0 ] && echo "lint: format, tidy, shellcheck, die copies, manual pages and mutants clean"
exit "$status"

#!/usr/bin/env bash
# What the package gives the desktop, checked as its tools read it:
#   bash check_desktop_files.sh SOURCE_DIR
# the window's manual page renders without a warning; the desktop entry and
# the AppStream metainfo validate and name each other; the MIME definition,
# merged with shared-mime-info's, gives .rmi its type and every other glob once.
set -u
src=$1
packaging=$src/packaging
failed=0
fail() { echo "FAIL: $*"; failed=1; }

warnings=$(man --warnings -E UTF-8 -l -Tutf8 "$src/frontend/qt/sorvane.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man sorvane.1: $warnings"
page=$(man -E UTF-8 -l -Tutf8 "$src/frontend/qt/sorvane.1" 2>/dev/null | sed 's/.\x08//g')
for part in SYNOPSIS DESCRIPTION "EXIT STATUS" "sorvane-convert(1)"; do
    [[ $page == *"$part"* ]] || fail "the rendered sorvane.1 lacks '$part'"
done

desktops=("$packaging"/*.desktop)
metainfos=("$packaging"/*.metainfo.xml)
[ ${#desktops[@]} -eq 1 ] && [ ${#metainfos[@]} -eq 1 ] || fail "want one desktop entry and one metainfo file"
desktop=${desktops[0]}
metainfo=${metainfos[0]}
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
id=$(basename "$desktop" .desktop)
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $id.desktop"
grep -q "setDesktopFileName(QStringLiteral(\"$id\"))" "$src/frontend/qt/converter_app.cpp" ||
    fail "the window does not call itself $id (Wayland finds its icon by that name)"
# The screenshot is published from the repository: the file must be there.
shot=$(sed -n 's|.*<image type="source"[^>]*>https://[^<]*/main/\([^<]*\)</image>.*|\1|p' "$metainfo")
[ -n "$shot" ] && [ -f "$src/$shot" ] || fail "the screenshot '${shot:-?}' is not in the sources"

# Globs that shared-mime-info lists twice on its own are not ours to judge.
mime=$(mktemp -d)
trap 'rm -rf "$mime"' EXIT
mkdir -p "$mime/alone/packages" "$mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$mime/alone/packages/"
cp /usr/share/mime/packages/freedesktop.org.xml "$packaging/sorvane-midi.xml" "$mime/packages/"
update-mime-database "$mime/alone" >/dev/null 2>&1
update-mime-database "$mime" >/dev/null 2>&1 || fail "update-mime-database rejects sorvane-midi.xml"
doubled() { grep -v "^#" "$1/globs2" | sort | uniq -d; }
added=$(comm -13 <(doubled "$mime/alone") <(doubled "$mime"))
[ -z "$added" ] || fail "globs listed twice: $added"
grep -qx '50:audio/x-rmid:\*.rmi' "$mime/globs2" || fail "*.rmi has no type"
# Every type the entry offers to open is one the database knows.
types=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' '\n')
for type in $types; do
    [ -f "$mime/$type.xml" ] || fail "the desktop entry offers $type, which no MIME definition has"
done
exit $failed

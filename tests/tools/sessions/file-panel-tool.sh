#!/bin/sh
# Drives the controller's file panel on the controller's display for the session scripts: the
# session window's overlay, the panel's controls at their places in a 1180 x 720 window (pixels
# from the window's top-left corner), and checks of where the panel window is.
set -eu
# The session window: the visible one whose title begins "Corvessa" and is not the panel's.
session() {
    for w in $(xdotool search --sync --onlyvisible --name '^Corvessa'); do
        case "$(xdotool getwindowname "$w")" in "Corvessa - "*) ;; *) echo "$w"; return ;; esac
    done
}
panel() { xdotool search --onlyvisible --name '^Corvessa - ' | head -1; }
click_in() {  # window x y [count]
    xdotool mousemove --window "$1" "$2" "$3" sleep 0.2 click --repeat "${4:-1}" --delay 120 1
    sleep 0.5
}
row_y() { echo $((113 + 20 * $1 + 10)); }
case "$1" in
open)  # the overlay's glyph, then its files button
    w=$(session); test -n "$w"; eval "$(xdotool getwindowgeometry --shell "$w")"
    echo "session window $w: $(xdotool getwindowname "$w") ${WIDTH}x$HEIGHT"
    click_in "$w" $((WIDTH / 2)) 41
    click_in "$w" $(((WIDTH - 720) / 2 + 595)) 145 ;;
session-click)  # a click into the session window, at a corner the panel leaves uncovered
    w=$(session); test -n "$w"; eval "$(xdotool getwindowgeometry --shell "$w")"
    sx=$X; sy=$Y; sw=$WIDTH; sh=$HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$(panel)")"
    for point in "$((sx + 20)) $((sy + sh - 20))" "$((sx + sw - 20)) $((sy + sh - 20))" "$((sx + 20)) $((sy + 60))"; do
        set -- $point
        if [ "$1" -lt "$X" ] || [ "$1" -ge $((X + WIDTH)) ] || [ "$2" -lt "$Y" ] || [ "$2" -ge $((Y + HEIGHT)) ]; then
            echo "session window $w clicked at $1,$2"
            xdotool mousemove --sync "$1" "$2" sleep 0.2 click 1
            sleep 0.5
            exit 0
        fi
    done
    echo "the panel covers the session window's corners"; exit 1 ;;
no-panel)
    sleep 2; test -z "$(panel)" ;;
geometry)  # expected: X Y WIDTH HEIGHT
    w=""; for i in $(seq 1 100); do w=$(panel); [ -n "$w" ] && break; sleep 0.2; done
    test -n "$w"
    eval "$(xdotool getwindowgeometry --shell "$w")"
    echo "panel at $X,$Y size ${WIDTH}x$HEIGHT"
    test "$X $Y $WIDTH $HEIGHT" = "$2 $3 $4 $5" ;;
type-path)  # local|remote PATH
    w=$(panel); x=412; [ "$2" = remote ] && x=1064
    click_in "$w" "$x" 71
    # The field keeps no selection to type over: it is emptied from its end, one key after another.
    xdotool key --window "$w" ctrl+a End; xdotool key --delay 1 --repeat 200 --repeat-delay 1 BackSpace
    xdotool type --delay 20 "$3"; xdotool key Return; sleep 1 ;;
row)  # local|remote N [count]: click (or double-click) a row
    w=$(panel); x=100; [ "$2" = remote ] && x=752
    click_in "$w" "$x" "$(row_y "$3")" "${4:-1}" ;;
button)  # back|up|refresh of local|remote, or copy-right|copy-left|move-right|move-left|new-folder
    w=$(panel)
    case "$2" in
    back) x=57; [ "$3" = remote ] && x=709; click_in "$w" "$x" 70 ;;
    up) x=203; [ "$3" = remote ] && x=855; click_in "$w" "$x" 70 ;;
    refresh) x=273; [ "$3" = remote ] && x=925; click_in "$w" "$x" 70 ;;
    copy-right) click_in "$w" 590 269 ;;
    copy-left) click_in "$w" 590 309 ;;
    move-right) click_in "$w" 590 349 ;;
    move-left) click_in "$w" 590 389 ;;
    new-folder) click_in "$w" 590 442 ;;
    esac ;;
new-folder-name)  # NAME typed into the alert's field, then its first button (a 420 x 132 alert
    # a little above the middle: the field at 400..780 x 285..309, the button at 684..780 x 319..347)
    w=$(panel); click_in "$w" 590 297
    xdotool type --delay 20 "$2"; click_in "$w" 732 333 ;;
ctrl-row)  # local|remote N: Ctrl+click a row, adding it to the selection
    w=$(panel); x=100; [ "$2" = remote ] && x=752
    xdotool mousemove --window "$w" "$x" "$(row_y "$3")" sleep 0.2 keydown ctrl sleep 0.2 click 1 sleep 0.2 keyup ctrl
    sleep 0.5 ;;
drag-out)  # local|remote N X Y: press on a row (a selected one takes the selection along), leave
    # the window and let go at the screen point X Y
    w=$(panel); x=100; [ "$2" = remote ] && x=752
    y=$(row_y "$3")
    xdotool mousemove --window "$w" "$x" "$y" sleep 0.3 mousedown 1 sleep 0.2 mousemove --window "$w" $((x + 30)) "$y" \
        sleep 0.3 mousemove $(($4 - 50)) $(($5 + 250)) sleep 0.3 mousemove "$4" "$5" sleep 0.5 \
        mousemove $(($4 + 2)) $(($5 + 2)) sleep 1 mouseup 1
    sleep 1 ;;
drag)  # local|remote N: drag a row onto the other pane's table
    w=$(panel); x=100; tx=752; [ "$2" = remote ] && x=752 && tx=100
    y=$(row_y "$3")
    xdotool mousemove --window "$w" "$x" "$y" sleep 0.2 mousedown 1 sleep 0.2 \
        mousemove --window "$w" $((x + 20)) "$y" sleep 0.2 mousemove --window "$w" "$tx" 600 sleep 0.2 mouseup 1
    sleep 0.5 ;;
keys)  # KEY...: keys pressed in turn on the panel, which has the keyboard (xdotool key names)
    shift; xdotool key --delay 150 "$@"; sleep 0.7 ;;
type-keys)  # TEXT typed on the panel
    xdotool type --delay 60 "$2"; sleep 0.7 ;;
title)  # the panel window's title is TEXT
    w=$(panel); test -n "$w"; echo "panel title: $(xdotool getwindowname "$w")"
    test "$(xdotool getwindowname "$w")" = "$2" ;;
shot)  # NAME: the panel window's picture, kept in $SHARED. The panel redraws when the answers
    # it waits for arrive, later on a loaded machine: with a judge, the picture is taken again
    # until it shows what the step leaves, for 45 s at most; the test judges the last one kept.
    w=$(panel); test -n "$w"
    hosthome=$(cat "$SHARED/hosthome" 2>/dev/null || true)
    until=$(($(date +%s) + 45))
    while :; do
        import -window "$w" "$SHARED/$2.png"
        [ -z "${PANEL_JUDGE:-}" ] && break
        "$PANEL_JUDGE" "$2" "$SHARED/$2.png" "$HOME" "$hosthome" > "$SHARED/$2.judged" && break
        [ "$(date +%s)" -ge "$until" ] && break
        sleep 0.5
    done
    if [ -s "$SHARED/$2.judged" ]; then cat "$SHARED/$2.judged"; fi ;;
esac

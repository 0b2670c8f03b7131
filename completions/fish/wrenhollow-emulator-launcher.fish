# fish completion for wrenhollow-emulator-launcher

# Prints where the word under the cursor stands: "option" (a global option or the command word),
# "value OPTION" (the value of that global option) or "command NAME FIRST" (after the command word,
# FIRST being the index of its first argument).
function __wrenhollow_emulator_launcher_position
    set -l words (commandline -opc)
    set -l i 2
    while test $i -le (count $words)
        if contains -- $words[$i] -q -v --quiet --verbose; or string match -q -- '--*=*' $words[$i]
            # The switches take no value, nor does an option given as --name=value.
            set i (math $i + 1)
        else if string match -q -- '-*' $words[$i]
            set i (math $i + 2)
        else
            echo command $words[$i] (math $i + 1)
            return
        end
    end
    if test $i -gt (math (count $words) + 1)
        echo value $words[-1]
    else
        echo option
    end
end

function __wrenhollow_emulator_launcher_at
    set -l position (string split ' ' -- (__wrenhollow_emulator_launcher_position))
    test "$position[1..2]" = "$argv"
end

# Succeeds when the word under the cursor is the first argument of the command.
function __wrenhollow_emulator_launcher_first_argument
    set -l position (string split ' ' -- (__wrenhollow_emulator_launcher_position))
    test "$position[1]" = command; and contains -- $position[2] $argv
    and test (count (commandline -opc)) -lt $position[3]
end

# Succeeds when the word under the cursor is the image of "info": no other word but --json yet.
function __wrenhollow_emulator_launcher_info_id
    set -l position (string split ' ' -- (__wrenhollow_emulator_launcher_position))
    test "$position[1..2]" = "command info"; or return 1
    set -l words (commandline -opc)
    for word in $words[$position[3]..-1]
        test $word = --json; or return 1
    end
end

# Prints the state directory the launcher would use for the words on the line.
function __wrenhollow_emulator_launcher_state
    set -l words (commandline -opc)
    set -l state
    set -l i 2
    while test $i -lt (count $words)
        string match -q -- '-*' $words[$i]; or break
        if string match -q -- '--state=*' $words[$i]
            set state (string replace -- --state= '' $words[$i])
        end
        if contains -- $words[$i] -q -v --quiet --verbose; or string match -q -- '--*=*' $words[$i]
            set i (math $i + 1)
            continue
        end
        test $words[$i] = --state; and set state $words[(math $i + 1)]
        set i (math $i + 2)
    end
    if test -n "$state"
        # The shell expands ~ before the launcher sees it; the line still holds it unexpanded.
        string replace -r '^~(?=/|$)' -- $HOME $state
    else if test -n "$WRENHOLLOW_EMULATOR_HOME"
        echo $WRENHOLLOW_EMULATOR_HOME
    else if test -n "$XDG_DATA_HOME"
        echo $XDG_DATA_HOME/wrenhollow-emulator
    else if set -q HOME
        echo $HOME/.local/share/wrenhollow-emulator
    else
        echo ./.local/share/wrenhollow-emulator
    end
end

# Succeeds for a word the launcher accepts as an image id; only such words are offered.
function __wrenhollow_emulator_launcher_is_id
    string match -qr '^[A-Za-z0-9_+-][A-Za-z0-9._+-]{0,63}$' -- $argv[1]; and test $argv[1] != local
end

function __wrenhollow_emulator_launcher_installed
    set -l state (__wrenhollow_emulator_launcher_state)
    for dir in $state/images/*/
        set -l name (basename $dir)
        test -f $dir/base.qcow2; and __wrenhollow_emulator_launcher_is_id $name; and echo $name
    end
end

# Prints the ids published by the cached index; never contacts the server.
function __wrenhollow_emulator_launcher_published
    set -l index (__wrenhollow_emulator_launcher_state)/index.json
    test -f $index; or return 0
    for id in (grep -o '"id"[[:space:]]*:[[:space:]]*"[^"]*"' $index 2>/dev/null | string replace -r '.*"([^"]*)"$' '$1')
        contains -- $id legacy custom; and continue
        __wrenhollow_emulator_launcher_is_id $id; and echo $id
    end
end

set -l c wrenhollow-emulator-launcher
complete -c $c -f

complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a gui -d 'choose an image in a window'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a fetch -d 'make sure an image is downloaded'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a list -d 'show images and their status'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a info -d 'show everything known of one image'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a verify -d 'compare installed images with their checksum files'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a repair -d "download a damaged image's bytes again, keeping its saved state"
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a prune -d 'delete unfinished downloads and unused images'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a remove -d 'delete an image and its saved state'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a reset -d "delete an image's saved state"
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a migrate -d 'convert an old state directory'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -a help -d 'show the usage of a command'

complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l state -d 'state directory'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l index-url -d 'image index URL'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l default-id -d 'image to preselect when none was used before'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l fallback-url -d 'image to offer when the index cannot be fetched'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l app-version -d 'emulator version, shown in the window title'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l ca-bundle -d 'CA certificates to use if the host has none'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l mirror -d 'download image URLs beginning with FROM from TO (FROM=TO)'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l trust-key -d 'minisign key or key file the index must be signed by'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l retry -d 'retries of a failed image download (default 3)'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l retry-max-time -d 'seconds of retrying at most (0: no limit)'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l limit-rate -d 'most bytes per second of an image download (500K, 20M)'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l connections -d 'connections of an image download (default 4 for 256 MiB or more, else 1)'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l netrc-file -d 'server credentials (default ~/.netrc)'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -s q -l quiet -d 'no progress and no notices'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -s v -l verbose -d 'show each HTTP request and response status'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -s h -l help -d 'show the usage'
complete -c $c -n '__wrenhollow_emulator_launcher_at option' -l version -d 'show the version'
complete -c $c -n '__wrenhollow_emulator_launcher_at value --state' -xa '(__fish_complete_directories)'
complete -c $c -n '__wrenhollow_emulator_launcher_at value --ca-bundle' -F
complete -c $c -n '__wrenhollow_emulator_launcher_at value --trust-key' -F
complete -c $c -n '__wrenhollow_emulator_launcher_at value --netrc-file' -F

complete -c $c -n '__wrenhollow_emulator_launcher_at command gui' -l ssh-port -xa off -d 'SSH port'
complete -c $c -n '__wrenhollow_emulator_launcher_at command gui' -l verbose -d 'show what the display libraries said'
complete -c $c -n '__wrenhollow_emulator_launcher_at command fetch' -l auto -d 'choose the image automatically'
complete -c $c -n '__wrenhollow_emulator_launcher_at command fetch' -l url -x -d 'download an image from a URL'
complete -c $c -n '__wrenhollow_emulator_launcher_at command fetch' -l sha256 -x -d 'digest of the --url image (64 hex)'
complete -c $c -n '__wrenhollow_emulator_launcher_at command fetch' -l update -d 'download a newer version if published'
complete -c $c -n '__wrenhollow_emulator_launcher_at command fetch' -a '(__wrenhollow_emulator_launcher_installed; __wrenhollow_emulator_launcher_published)'
complete -c $c -n '__wrenhollow_emulator_launcher_at command list' -l json -d 'print JSON'
complete -c $c -n '__wrenhollow_emulator_launcher_at command list' -l offline -d 'use only the cached index'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -l dry-run -d 'show what would be deleted'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -l all-partials -d 'unfinished downloads (the default)'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -l unpublished -d 'installed images the index no longer publishes'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -l unused-for -x -d 'installed images not used for DAYS days'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -l with-saved-state -d 'remove picked images with saved state too'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -l json -d 'print JSON'
complete -c $c -n '__wrenhollow_emulator_launcher_at command prune' -a '(__wrenhollow_emulator_launcher_installed)'
complete -c $c -n '__wrenhollow_emulator_launcher_at command verify' -l json -d 'print JSON'
complete -c $c -n '__wrenhollow_emulator_launcher_at command info' -l json -d 'print JSON'
complete -c $c -n '__wrenhollow_emulator_launcher_info_id' -a '(__wrenhollow_emulator_launcher_installed; __wrenhollow_emulator_launcher_published)'
complete -c $c -n '__wrenhollow_emulator_launcher_first_argument verify repair remove reset' -a '(__wrenhollow_emulator_launcher_installed)'
complete -c $c -n '__wrenhollow_emulator_launcher_first_argument help' -a 'gui fetch list info verify repair prune remove reset migrate help'
# "--help" asks for help only as the one argument after the command word.
complete -c $c -n '__wrenhollow_emulator_launcher_first_argument gui fetch list info verify repair prune remove reset migrate' -s h -l help -d 'show the usage of the command'

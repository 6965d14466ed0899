# fish completion for xtrov: its switches, and paths after -d=, -e= and -o=.

function __xtrov_complete
    set -l token (commandline -ct | string unescape)
    if string match -qr -- '^-[dDeEoO]=' $token
        set -l lead (string sub -l 3 -- $token)
        set -l value (string sub -s 4 -- $token)
        for path in $value*
            if test -d $path
                printf '%s%s/\n' $lead $path
            else if string match -qi -- '-o=' $lead
                printf '%s%s\n' $lead $path
            end
        end
        return
    end
    printf '%s\t%s\n' \
        -d= 'only entries below DIR' \
        -e= 'leave out DIR and everything below it' \
        -w 'whole words only' \
        -or 'any one of the words instead of all' \
        -c 'letter case counts' \
        -dd 'directories only' \
        -df 'directories and files' \
        -t= 'at most N results (default 100)' \
        -b= 'start at the N-th match' \
        -all 'every result, from the first' \
        -count 'print only the number of matches' \
        -o= 'write the results to FILE' \
        -quote=d 'double quotes around each path' \
        -quote=s 'single quotes around each path' \
        -p 'pause after every screenful' \
        -0 'end each result with a NUL byte' \
        -h 'show the help' \
        --help 'show the help' \
        -v 'show the version' \
        --version 'show the version'
end

complete -c xtrov -f -a '(__xtrov_complete)'

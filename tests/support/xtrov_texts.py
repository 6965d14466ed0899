"""What xtrov writes in its own words, byte for byte, as every end-to-end
suite expects it."""

PAUSE = b"\nPress anykey to continue...\n\n"
LAUNCH_PROMPT = b"Trovex is not running, do you wish to run trovex now? <Y/N>"
ADDRESS = b"https://quorvex.example/"
# The line of each status the library returns; a status without a message of
# its own is written as the empty line.
STATUS_LINES = {
    1: b"Search timeout, no result returned",
    2: b"Trovex is not running",
    3: b"Communication with trovex failed",
    4: b"Trovex version is too old, please update Trovex first at " + ADDRESS,
    9: b"Trovex is not installed please install Trovex first at " + ADDRESS,
    99: b"Opps, unknown error occured.",
    5: b"",
    10: b"",  # the service refused the search text: the reason is on standard error
}

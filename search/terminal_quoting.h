// Paths made safe to show on a terminal. Any user can give a file a name that
// holds escape sequences or line ends; written raw to a terminal, such a name
// could clear the screen, recolour the text or fake other lines. At a
// terminal those names are written in the quoted form that bash reads back,
// $'...', so nothing in them acts on the terminal and the exact bytes can
// still be recovered.
#pragma once
#include <string>
#include <string_view>

// True when `text` holds a control character (bytes 0x00-0x1F and 0x7F) or,
// for a terminal that decodes UTF-8 (`utf8`), a C1 control (U+0080-U+009F,
// which some terminals act on as well) or bytes that are not valid UTF-8.
bool NeedsTerminalQuoting(std::string_view text, bool utf8);

// Appends `text` to `out` as $'...': \a \b \t \n \v \f \r \e for those
// controls, \\ and \' for backslash and apostrophe, \xNN for every other byte
// of a control or of invalid UTF-8; valid characters stay as they are.
void AppendTerminalQuoted(std::string& out, std::string_view text, bool utf8);

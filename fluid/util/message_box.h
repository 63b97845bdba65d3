// The module's own message boxes: a template built in memory (buildMessageBoxDialog) run as a
// modal dialog of the window layer, with an icon, the button sets or up to five custom
// buttons, an optional web link, a "Do not show this message again" check box and an optional
// countdown; and messages that the user can mute for good through an integer table.
#pragma once

#include "fluid/util/host_answers.h"

#include <cstdint>

namespace TRNUtils {

// type: the button set in bits 0-2 (0 OK, 2 Abort/Retry/Ignore, 4 Yes/No, 7 the labels; other
// values: no button), the icon in bits 4-6 (0x10 error, 0x20 question, 0x30 warning, 0x40
// information). labels: five texts or null (ids 63..67), may be null. Answers the id of the
// button that closed the box, 0 when it was closed otherwise (Escape), 6 when the countdown ran
// out, 2 when no box could be shown (off a GUI thread, or a quiet host: 5 there for the
// Abort/Retry/Ignore set). The link opens only http:// and https:// targets.
int trnMessageBox(const char* message, uint32_t type, const char* linkText, const char* linkTarget,
                  int* checked, int countdown, const char16_t* const labels[5]);

// kind 0 information, 1 warning, 2 error. A message whose bit is set in the table is logged as
// muted and not shown (2); ticking the check box sets the bit. Bits below 0 or at 32 x 4096 and
// above show the box unmuted and leave the table alone.
int showMutableMessage(const char* message, IntTableParam* table, int param, int bit, int kind,
                       const char* linkText, const char* linkTarget);
// No table: true; a table without the bit's entry: false; else the bit.
bool isMessageMuted(IntTableParam* table, int param, int bit);

// Whether the link button may open target: http:// or https:// (ASCII case ignored) and no
// control characters.
bool isOpenableLink(const char* target);

} // namespace TRNUtils

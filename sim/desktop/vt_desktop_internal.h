// vt_desktop: what the stand-in's own files share and nothing else sees.
#pragma once

// Clears the keyboard side (hooks, hotkeys, key logs, time-out rule, armed failures, hold), as
// vtd_reset does.
void vtd_keyboard_reset_internal();

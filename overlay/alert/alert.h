// The quit alert: a two-button alert whose second button quits the
// application, shown as a sheet on the game's window (or on its own when the
// application has no window), at most one at a time.
//
// Main thread only: the exports run there and so does the sheet's
// completion, so the state has no lock.
#pragma once

#include <cstdint>

namespace overlay::alert {

// Shows the alert unless one is open; always 1. Each text is UTF-8 or null;
// null or malformed texts take their defaults ("", "", "OK", "Quit").
int32_t Show(const char* message, const char* information, const char* firstButton,
             const char* secondButton);
// Closes the open alert without quitting; nothing when none is open.
void Close();
bool IsOpen();

}  // namespace overlay::alert

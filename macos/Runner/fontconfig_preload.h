// fontconfig's set-up, started on a thread of its own as the program starts.
//
// The first text Qt lays out makes fontconfig read its configuration files and map its font
// caches, some milliseconds of work. That first text comes only after the application object,
// the window and the App library exist, which leave the second core idle. Started here, the
// set-up runs beside them, and Qt's own call finds it done. fontconfig allows the concurrent
// call: whichever finishes second drops its copy.
#pragma once

#include <thread>

namespace merlon {

// The thread doing the set-up; keep it until the program ends, whose end waits for it. Without
// a thread to spare, an empty one: Qt sets fontconfig up itself when it first needs it.
[[nodiscard]] std::jthread startFontconfigSetUp();

} // namespace merlon

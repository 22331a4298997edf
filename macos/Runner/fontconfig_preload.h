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

class FontconfigPreload {
public:
    FontconfigPreload();
    // Waits for the set-up: the process must not end under it.
    ~FontconfigPreload();
    FontconfigPreload(const FontconfigPreload &) = delete;
    FontconfigPreload &operator=(const FontconfigPreload &) = delete;

private:
    std::thread m_thread;
};

} // namespace merlon

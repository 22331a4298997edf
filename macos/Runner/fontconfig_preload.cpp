#include "fontconfig_preload.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace merlon {

FontconfigPreload::FontconfigPreload()
{
    try {
        m_thread = std::thread([] { (void)FcInit(); });
    } catch (const std::system_error &) {
        // No thread to spare: Qt sets fontconfig up itself when it first needs it.
    }
}

FontconfigPreload::~FontconfigPreload()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace merlon

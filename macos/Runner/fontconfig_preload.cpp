/*
 * Runs FcInit on its own thread, or returns an empty jthread when none starts.
 */
#include "fontconfig_preload.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace merlon {

std::jthread startFontconfigSetUp()
{
    try {
        return std::jthread([] { (void)FcInit(); });
    } catch (const std::system_error &) {
        return {};
    }
}

} // namespace merlon

/*
 * Holds the single AppContext as a function-local static, built on first use.
 */
#include "app_context.h"

namespace merlon {

AppContext &AppContext::instance()
{
    static AppContext context;
    return context;
}

} // namespace merlon

/*
 * Pairs each plug-in name with a function that registers it on the shared LibraryPlugins object,
 * then runs such a list against an engine.
 */
#include "plugin_registration.h"

#include "errors.h"
#include "library_plugins.h"

#include <cstdio>

namespace merlon {

QList<LibraryPlugin> libraryPlugins()
{
    return {
        {QStringLiteral("path_provider"),
         [](engine::Engine *) { LibraryPlugins::instance().registerPathProvider(); }},
        {QStringLiteral("shared_preferences"),
         [](engine::Engine *e) { LibraryPlugins::instance().registerPreferences(e); }},
        {QStringLiteral("url_launcher"),
         [](engine::Engine *e) { LibraryPlugins::instance().registerUrlLauncher(e); }},
    };
}

QStringList registerLibraryPlugins(engine::Engine *engine, const QList<LibraryPlugin> &plugins)
{
    QStringList registered;
    for (const LibraryPlugin &plugin : plugins) {
        // The guard sits inside the loop so one failure costs one plug-in. With a null engine, the
        // preferences and URL entries throw, while path_provider ignores the engine, so the result
        // is just "path_provider".
        try {
            plugin.registerWith(engine);
            // Reached only when registerWith returned normally.
            registered.append(plugin.name);
        } catch (...) {
            std::fprintf(stderr, "Plugin %s failed to register: %s\n",
                         plugin.name.toUtf8().constData(),
                         errorText(std::current_exception()).toUtf8().constData());
            std::fflush(stderr);
        }
    }
    return registered;
}

} // namespace merlon

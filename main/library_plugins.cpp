/*
 * Keeps, in one process-wide object, the application's data folder and two method channels made
 * over the engine's messenger. Each register call fills one member, whose getter gives an empty
 * path or null until then.
 */
#include "library_plugins.h"

#include "channel_names.h"
#include "engine.h"
#include "method_channel.h"

#include <QStandardPaths>
#include <stdexcept>

namespace merlon {

LibraryPlugins &LibraryPlugins::instance()
{
    static LibraryPlugins plugins;
    return plugins;
}

void LibraryPlugins::registerPathProvider()
{
    m_supportPath = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void LibraryPlugins::registerPreferences(engine::Engine *engine)
{
    // Thrown before anything is assigned, so a channel registered earlier stays in place.
    if (!engine)
        throw std::runtime_error("no engine to register with");
    m_preferences = std::make_shared<engine::MethodChannel>(
        engine->messenger(), channels::preferences);
}

void LibraryPlugins::registerUrlLauncher(engine::Engine *engine)
{
    if (!engine)
        throw std::runtime_error("no engine to register with");
    m_urlOpener = std::make_shared<engine::MethodChannel>(engine->messenger(),
                                                          channels::urlOpener);
}

} // namespace merlon

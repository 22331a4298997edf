// The library-side halves of the plug-ins whose native halves the host registers: file-system
// locations, preferences store and URL opening. The engine runs this registration before main.
#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace merlon {

namespace engine {
class Engine;
}

struct LibraryPlugin {
    QString name;
    std::function<void(engine::Engine *)> registerWith;
};

// The three plug-ins, in registration order.
QList<LibraryPlugin> libraryPlugins();

// Registers each plug-in in a guard of its own: a failing one prints a line naming it with the
// error's text, and the following ones still register. Returns the names that registered.
QStringList registerLibraryPlugins(engine::Engine *engine, const QList<LibraryPlugin> &plugins);

} // namespace merlon
